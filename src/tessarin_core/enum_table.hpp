#pragma once

// The textual and numeric forms of the shared enumerations, driven by one table per enumeration.
//
// Every enumeration has a numeric value (its position, from 0: the QML enum singletons and the
// compact binary form use it), a variant name (debug and JSON forms) and, for some, a protocol
// word (database, settings file, wire). Reading a word compares the whole text exactly.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarin_core::enums {

// One variant: its value, its variant name and its protocol word (null when it has none).
template <class E>
struct Variant {
  E value;
  std::string_view name;
  const char* word = nullptr;
};

// A further protocol word that reads as a variant.
template <class E>
struct Alias {
  std::string_view word;
  E value;
};

// Specialised for each enumeration, with
//   static constexpr std::array<Variant<E>, N> variants;  every variant, in value order from 0
// and optionally
//   static constexpr std::array<Alias<E>, M> aliases;     more words that read as a variant
//   static constexpr E fallback;                          what every other word reads as
template <class E>
struct Table;

template <class E>
concept Enumeration = requires {
  Table<E>::variants;
};

template <class E>
concept HasFallback = Enumeration<E> && requires {
  { Table<E>::fallback } -> std::convertible_to<E>;
};

template <class E>
concept HasAliases = Enumeration<E> && requires {
  Table<E>::aliases;
};

template <Enumeration E>
constexpr bool table_in_value_order() {
  const auto& v = Table<E>::variants;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (static_cast<std::size_t>(v[i].value) != i) return false;
  }
  return true;
}

template <Enumeration E>
constexpr std::size_t variant_count() {
  static_assert(table_in_value_order<E>(), "variants must be listed in value order from 0");
  return Table<E>::variants.size();
}

template <Enumeration E>
constexpr std::uint32_t to_value(E e) {
  return static_cast<std::uint32_t>(e);
}

// The variant of a numeric value; none at or above the number of variants.
template <Enumeration E>
constexpr std::optional<E> from_value(std::uint32_t value) {
  if (value >= variant_count<E>()) return std::nullopt;
  return static_cast<E>(value);
}

template <Enumeration E>
constexpr std::string_view variant_name(E e) {
  return Table<E>::variants[to_value(e)].name;
}

template <Enumeration E>
constexpr std::optional<E> from_variant_name(std::string_view name) {
  for (const auto& v : Table<E>::variants) {
    if (v.name == name) return v.value;
  }
  return std::nullopt;
}

// The protocol word of a variant; empty for a variant that has none.
template <Enumeration E>
constexpr std::string_view as_protocol(E e) {
  const char* word = Table<E>::variants[to_value(e)].word;
  return word ? std::string_view(word) : std::string_view();
}

// The variant whose protocol word (or alias) is exactly `text`.
template <Enumeration E>
constexpr std::optional<E> parse_protocol(std::string_view text) {
  for (const auto& v : Table<E>::variants) {
    if (v.word && std::string_view(v.word) == text) return v.value;
  }
  if constexpr (HasAliases<E>) {
    for (const auto& a : Table<E>::aliases) {
      if (a.word == text) return a.value;
    }
  }
  return std::nullopt;
}

// Reads a protocol word: an enumeration with a fallback gives it for every other text; one
// without gives none.
template <Enumeration E>
constexpr auto from_protocol(std::string_view text) {
  if constexpr (HasFallback<E>) {
    return parse_protocol<E>(text).value_or(Table<E>::fallback);
  } else {
    return parse_protocol<E>(text);
  }
}

}  // namespace tessarin_core::enums
