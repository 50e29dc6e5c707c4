/*
 * Implements the parts of Value that need its complete type: comparing variants, building common
 * containers and deriving signatures. The builders set the element signatures themselves, so even
 * empty results are typed.
 */
#include "tessarin_data/dbus/value.hpp"

namespace tessarin_data::dbus {

// Compares the wrapped values, not the pointers, so separately built variants can be equal. An
// empty variant equals only another empty one.
bool Variant::operator==(const Variant& other) const {
  if (!value || !other.value) return value == other.value;
  return *value == *other.value;
}

// The inner value is const because copies of the variant share it.
Value Value::variant(Value inner) {
  return Value(Variant{std::make_shared<const Value>(std::move(inner))});
}

Value Value::string_array(std::vector<std::string> items) {
  Array array{"s", {}};
  array.items.reserve(items.size());
  for (auto& item : items) array.items.emplace_back(std::move(item));
  return Value(std::move(array));
}

Value Value::string_dict(std::vector<std::pair<std::string, Value>> entries) {
  Dict dict{"s", "v", {}};
  dict.entries.reserve(entries.size());
  // Entries keep their order, and duplicate keys are not merged.
  for (auto& [key, value] : entries) {
    dict.entries.push_back(DictEntry{Value(std::move(key)), variant(std::move(value))});
  }
  return Value(std::move(dict));
}

std::string Value::signature() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Array>) {
          return "a" + v.element_signature;
        } else if constexpr (std::is_same_v<T, Dict>) {
          return "a{" + v.key_signature + v.value_signature + "}";
        } else if constexpr (std::is_same_v<T, Struct>) {
          // Joins the field signatures, so a text and an int32 give "(si)"; type_code() would give
          // 'r', which is not valid in a signature.
          std::string sig = "(";
          for (const auto& field : v.fields) sig += field.signature();
          return sig + ")";
        } else {
          return std::string(1, type_code<T>());
        }
      },
      storage_);
}

}  // namespace tessarin_data::dbus
