#pragma once

// The JSON forms of records: members in declaration order, every member every time (absent
// values as null), enumerations by variant name. Reading skips unknown members, rejects a
// member given twice, and takes defaults for missing members unless they are required.
//
// A type's form is given by a specialisation of Codec<T> with
//   static Value encode(const T&);
//   static base::Result<T> decode(const Value&, const ReadContext&);
// Records list their members once (member(), required_member()) and use encode_object and
// decode_members. Include this header only where JSON is written or read.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "tessarin_core/enum_table.hpp"

namespace tessarin_core::json_form {

// Objects keep their members in the order written.
using Value = nlohmann::ordered_json;

// The member names that occurred more than once in objects of a parsed document.
class Repeats {
 public:
  void add(const Value::object_t* object, std::vector<std::string> names) {
    repeated_[object] = std::move(names);
  }
  // The repeated names of an object of the document; null when it has none.
  const std::vector<std::string>* of(const Value& object) const;

 private:
  std::unordered_map<const Value::object_t*, std::vector<std::string>> repeated_;
};

// A parsed JSON text with the repeated members of its objects. Keep it in place while reading:
// the repeats refer to its objects.
struct Document {
  Value root;
  Repeats repeats;
};

// Parses one JSON text, noting repeated members instead of failing on them.
base::Result<Document> parse(std::string_view text);
// Compact text (no white space); non-ASCII written as UTF-8; never fails.
std::string dump(const Value& value);

struct ReadContext {
  // The repeated members of the document being read; null for a value tree built in memory.
  const Repeats* repeats = nullptr;
};

// "expected <what>, found <JSON type>".
base::Error type_error(std::string_view expected, const Value& found);

template <class T>
struct Codec;

template <class T>
Value encode(const T& value) {
  return Codec<T>::encode(value);
}

template <class T>
base::Result<T> decode(const Value& value, const ReadContext& context = {}) {
  return Codec<T>::decode(value, context);
}

template <>
struct Codec<std::string> {
  static Value encode(const std::string& v) { return v; }
  static base::Result<std::string> decode(const Value& v, const ReadContext&);
};
template <>
struct Codec<bool> {
  static Value encode(bool v) { return v; }
  static base::Result<bool> decode(const Value& v, const ReadContext&);
};
template <>
struct Codec<std::int64_t> {
  static Value encode(std::int64_t v) { return v; }
  static base::Result<std::int64_t> decode(const Value& v, const ReadContext&);
};
template <>
struct Codec<std::uint32_t> {
  static Value encode(std::uint32_t v) { return v; }
  static base::Result<std::uint32_t> decode(const Value& v, const ReadContext&);
};
// A number; a value that is not finite is written as null.
template <>
struct Codec<double> {
  static Value encode(double v);
  static base::Result<double> decode(const Value& v, const ReadContext&);
};

// A variant name, read from a string or from an object whose one member is the name with null.
base::Result<std::string_view> decode_variant_name(const Value& v);
// "unknown variant `x`, expected one of `A`, `B`".
base::Error unknown_variant(std::string_view name, const std::vector<std::string_view>& names);

template <enums::Enumeration E>
struct Codec<E> {
  static Value encode(E v) { return std::string(enums::variant_name(v)); }
  static base::Result<E> decode(const Value& v, const ReadContext&) {
    auto name = decode_variant_name(v);
    if (!name) return name.error();
    if (auto e = enums::from_variant_name<E>(*name)) return *e;
    std::vector<std::string_view> names;
    for (const auto& variant : enums::Table<E>::variants) names.push_back(variant.name);
    return unknown_variant(*name, names);
  }
};

// Null for an absent value.
template <class T>
struct Codec<std::optional<T>> {
  static Value encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : Value(); }
  static base::Result<std::optional<T>> decode(const Value& v, const ReadContext& context) {
    if (v.is_null()) return std::optional<T>();
    auto inner = Codec<T>::decode(v, context);
    if (!inner) return inner.error();
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Value encode(const std::vector<T>& v) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(Codec<T>::encode(item));
    return out;
  }
  static base::Result<std::vector<T>> decode(const Value& v, const ReadContext& context) {
    if (!v.is_array()) return type_error("an array", v);
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto inner = Codec<T>::decode(item, context);
      if (!inner) return inner.error();
      out.push_back(std::move(*inner));
    }
    return out;
  }
};

// One member of a record's JSON form.
template <class R, class T>
struct Member {
  std::string_view name;
  T R::*field;
  bool required = false;
};

template <class R, class T>
constexpr Member<R, T> member(std::string_view name, T R::*field) {
  return {name, field, false};
}
template <class R, class T>
constexpr Member<R, T> required_member(std::string_view name, T R::*field) {
  return {name, field, true};
}

template <class R, class... Ts>
Value encode_object(const R& record, const std::tuple<Member<R, Ts>...>& members) {
  Value out = Value::object();
  std::apply(
      [&](const auto&... m) {
        (out.emplace(std::string(m.name), Codec<Ts>::encode(record.*m.field)), ...);
      },
      members);
  return out;
}

// The external-tag form of a variant: an object with exactly one member.
base::Result<std::pair<std::string_view, const Value*>> decode_single_member(const Value& v);

namespace detail {

base::Error duplicate_field(std::string_view name);
base::Error missing_field(std::string_view name);
base::Error in_field(base::Error error, std::string_view name);

template <class R, class T>
base::Result<void> decode_member(const Value& object, R& record, const Member<R, T>& m,
                                 const std::vector<std::string>* repeated,
                                 const ReadContext& context) {
  if (repeated && std::ranges::find(*repeated, m.name) != repeated->end()) {
    return duplicate_field(m.name);
  }
  auto it = object.find(m.name);
  if (it == object.end()) {
    if (m.required) return missing_field(m.name);
    return base::ok();
  }
  auto value = Codec<T>::decode(*it, context);
  if (!value) return in_field(std::move(value.error()), m.name);
  record.*m.field = std::move(*value);
  return base::ok();
}

}  // namespace detail

// Reads the listed members of an object into `record`; members left out keep their value.
template <class R, class... Ts>
base::Result<void> decode_members(const Value& v, R& record,
                                  const std::tuple<Member<R, Ts>...>& members,
                                  const ReadContext& context) {
  if (!v.is_object()) return type_error("an object", v);
  const auto* repeated = context.repeats ? context.repeats->of(v) : nullptr;
  base::Result<void> result;
  std::apply(
      [&](const auto&... m) {
        (void)(... &&
               (result = detail::decode_member(v, record, m, repeated, context)).has_value());
      },
      members);
  return result;
}

template <class R, class... Ts>
base::Result<R> decode_object(const Value& v, const std::tuple<Member<R, Ts>...>& members,
                              const ReadContext& context) {
  R record{};
  auto result = decode_members(v, record, members, context);
  if (!result) return result.error();
  return record;
}

// A record whose members are listed in kMembers.
template <class R, const auto& kMembers>
struct RecordCodec {
  static Value encode(const R& r) { return encode_object(r, kMembers); }
  static base::Result<R> decode(const Value& v, const ReadContext& context) {
    return decode_object(v, kMembers, context);
  }
};

// The compact JSON text of a value.
template <class T>
std::string to_text(const T& value) {
  return dump(Codec<T>::encode(value));
}

// Reads a value from one JSON text, repeated members included in the checks.
template <class T>
base::Result<T> from_text(std::string_view text) {
  auto document = parse(text);
  if (!document) return document.error();
  return Codec<T>::decode(document->root, ReadContext{&document->repeats});
}

}  // namespace tessarin_core::json_form
