#pragma once

// D-Bus values as plain C++ data: what a message carries, built and read without libdbus
// types. A Value knows its own D-Bus signature; containers carry the signatures of their
// elements so that an empty array or dictionary still has a type.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tessarin_data::dbus {

class Value;
struct DictEntry;

namespace detail {
template <class T, class V>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};
}  // namespace detail

struct ObjectPath {
  std::string value;
  bool operator==(const ObjectPath&) const = default;
};

struct Signature {
  std::string value;
  bool operator==(const Signature&) const = default;
};

// An array of values that all have the signature `element_signature`.
struct Array {
  std::string element_signature;
  std::vector<Value> items;
  bool operator==(const Array&) const = default;
};

// A dictionary: an array of key/value entries. The key is of a basic type.
struct Dict {
  std::string key_signature;
  std::string value_signature;
  std::vector<DictEntry> entries;
  bool operator==(const Dict&) const = default;
};

struct Struct {
  std::vector<Value> fields;
  bool operator==(const Struct&) const = default;
};

// A value wrapped with its own type ("v").
struct Variant {
  std::shared_ptr<const Value> value;
  bool operator==(const Variant& other) const;
};

class Value {
 public:
  using Storage = std::variant<std::uint8_t, bool, std::int16_t, std::uint16_t, std::int32_t,
                               std::uint32_t, std::int64_t, std::uint64_t, double, std::string,
                               ObjectPath, Signature, Array, Dict, Struct, Variant>;

  // A value of exactly one of the alternative types; an int literal is an int32, a char
  // pointer or string view a string.
  template <class T>
  requires detail::IsAlternative<std::decay_t<T>, Storage>::value Value(T&& v)
      : storage_(std::forward<T>(v)) {}
  Value(const char* text);
  Value(std::string_view text);

  // A variant ("v") holding `inner`.
  static Value variant(Value inner);
  // An array of texts ("as").
  static Value string_array(std::vector<std::string> items);
  // A dictionary of text to variant ("a{sv}"); each value is wrapped in a variant.
  static Value string_dict(std::vector<std::pair<std::string, Value>> entries);

  // The D-Bus signature of this one value, such as "s", "as" or "a{sv}".
  std::string signature() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&storage_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(storage_);
  }
  const Storage& storage() const { return storage_; }

  bool operator==(const Value&) const = default;

 private:
  Storage storage_;
};

struct DictEntry {
  Value key;
  Value value;
  bool operator==(const DictEntry&) const = default;
};
inline Value::Value(const char* text) : storage_(std::string(text)) {}
inline Value::Value(std::string_view text) : storage_(std::string(text)) {}

// The signature code of an alternative type ('a' for arrays and dictionaries, 'r' for
// structures).
template <class T>
constexpr char type_code() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return 'y';
  else if constexpr (std::is_same_v<T, bool>)
    return 'b';
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return 'n';
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return 'q';
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return 'i';
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return 'u';
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return 'x';
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return 't';
  else if constexpr (std::is_same_v<T, double>)
    return 'd';
  else if constexpr (std::is_same_v<T, std::string>)
    return 's';
  else if constexpr (std::is_same_v<T, ObjectPath>)
    return 'o';
  else if constexpr (std::is_same_v<T, Signature>)
    return 'g';
  else if constexpr (std::is_same_v<T, Array> || std::is_same_v<T, Dict>)
    return 'a';
  else if constexpr (std::is_same_v<T, Struct>)
    return 'r';
  else
    return 'v';
}

// The argument at `index` as a T: an error when it is missing or of another type. The text
// names the position and both signatures.
template <class T>
base::Result<T> arg(const std::vector<Value>& args, std::size_t index) {
  if (index >= args.size()) {
    return base::fail("D-Bus reply has no argument " + std::to_string(index));
  }
  if (const T* v = args[index].get_if<T>()) return *v;
  return base::fail("D-Bus argument type mismatch at position " + std::to_string(index) +
                    ": expected '" + std::string(1, type_code<T>()) + "', found '" +
                    args[index].signature() + "'");
}

}  // namespace tessarin_data::dbus
