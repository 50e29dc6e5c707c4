/*
 * Reads JSON text into a tree and gives the codecs their checked conversions and error texts. The
 * tree holds one value for each member name, so `parse` notes repeated names while reading and
 * files them under the address of their object, where `Repeats::of` finds them. This works only
 * with the tree that `parse` built, since a copy has its objects at other addresses. Failures come
 * back as `base::Error` values, and each decoder checks the type of a value before reading it.
 */
#include "tessarin_core/json_form.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/core.h>

namespace tessarin_core::json_form {

// Gives null when no name was repeated. A value that is not an object yields a null key, which
// `parse` never files.
const std::vector<std::string>* Repeats::of(const Value& object) const {
  auto it = repeated_.find(object.get_ptr<const Value::object_t*>());
  return it == repeated_.end() ? nullptr : &it->second;
}

base::Result<Document> parse(std::string_view text) {
  Document document;
  // For each open object: the member names seen so far and those seen twice.
  struct Open {
    std::unordered_set<std::string> seen;
    std::vector<std::string> repeated;
  };
  // Works as a stack: the last entry belongs to the innermost open object, so a name used in both
  // an outer and an inner object is no repeat.
  std::vector<Open> open;
  auto note = [&](int, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Value::parse_event_t::key: {
        auto& top = open.back();
        const auto& name = parsed.get_ref<const std::string&>();
        // Each occurrence after the first is noted, so a name that stands three times is listed
        // twice.
        if (!top.seen.insert(name).second) top.repeated.push_back(name);
        break;
      }
      case Value::parse_event_t::object_end:
        // The object stays where it is in the finished tree, so its address identifies it.
        if (!open.back().repeated.empty()) {
          document.repeats.add(parsed.get_ptr<const Value::object_t*>(),
                               std::move(open.back().repeated));
        }
        open.pop_back();
        break;
      default:
        break;
    }
    // Returning false would drop the value from the tree.
    return true;
  };
  try {
    document.root = Value::parse(text.begin(), text.end(), note);
  } catch (const Value::exception& e) {
    return base::fail(e.what());
  }
  return document;
}

std::string dump(const Value& value) {
  // Compact output on one line; malformed UTF-8 becomes U+FFFD where the library would otherwise
  // throw.
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

base::Error type_error(std::string_view expected, const Value& found) {
  return base::Error(fmt::format("expected {}, found {}", expected, found.type_name()));
}

base::Result<std::string> Codec<std::string>::decode(const Value& v, const ReadContext&) {
  if (!v.is_string()) return type_error("a string", v);
  return v.get<std::string>();
}

base::Result<bool> Codec<bool>::decode(const Value& v, const ReadContext&) {
  if (!v.is_boolean()) return type_error("a boolean", v);
  return v.get<bool>();
}

base::Result<std::int64_t> Codec<std::int64_t>::decode(const Value& v, const ReadContext&) {
  // The parser holds integers without a minus sign as unsigned. 9223372036854775808, one past the
  // signed maximum, is refused here, where a plain cast would make it negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return base::fail(fmt::format("integer {} does not fit a signed 64-bit integer", u));
    }
    return static_cast<std::int64_t>(u);
  }
  if (!v.is_number_integer()) return type_error("an integer", v);
  return v.get<std::int64_t>();
}

base::Result<std::uint32_t> Codec<std::uint32_t>::decode(const Value& v, const ReadContext&) {
  if (!v.is_number_integer()) return type_error("an integer", v);
  // The unsigned test comes first because reading -1 as `std::uint64_t` would give a huge number.
  // 4294967295 passes and 4294967296 is refused.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFu) {
    return base::fail(fmt::format("integer {} does not fit an unsigned 32-bit integer", v.dump()));
  }
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Value Codec<double>::encode(double v) {
  // JSON has no form for infinity or NaN, so both are written as null.
  return std::isfinite(v) ? Value(v) : Value();
}

base::Result<double> Codec<double>::decode(const Value& v, const ReadContext&) {
  if (!v.is_number()) return type_error("a number", v);
  return v.get<double>();
}

// The name and the pointer refer into `v`, so they hold only while it lives unchanged.
base::Result<std::pair<std::string_view, const Value*>> decode_single_member(const Value& v) {
  if (!v.is_object() || v.size() != 1) return type_error("an object with one member", v);
  auto it = v.begin();
  return std::pair<std::string_view, const Value*>(it.key(), &it.value());
}

// Takes both `"Name"` and `{"Name": null}`; a member with any other value is a type error.
base::Result<std::string_view> decode_variant_name(const Value& v) {
  if (v.is_string()) return std::string_view(v.get_ref<const std::string&>());
  auto single = decode_single_member(v);
  if (!single || !single->second->is_null()) return type_error("a variant name", v);
  return single->first;
}

base::Error unknown_variant(std::string_view name, const std::vector<std::string_view>& names) {
  std::string expected;
  for (auto n : names) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", n);
  return base::Error(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
}

namespace detail {

base::Error duplicate_field(std::string_view name) {
  return base::Error(fmt::format("duplicate field `{}`", name));
}

base::Error missing_field(std::string_view name) {
  return base::Error(fmt::format("missing field `{}`", name));
}

// Takes the error over and hands it back with the field's name added, so nested fields can each
// add theirs.
base::Error in_field(base::Error error, std::string_view name) {
  return std::move(error).context(fmt::format("field `{}`", name));
}

}  // namespace detail

}  // namespace tessarin_core::json_form
