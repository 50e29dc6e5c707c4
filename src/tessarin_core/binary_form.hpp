#pragma once

// The compact positional binary form: fields in declaration order with no names or tags;
// booleans one byte; fixed-width integers little-endian; texts and lists prefixed by an
// unsigned 64-bit little-endian length or count; optional values by one tag byte (0 absent,
// 1 present); enumerations as their value in an unsigned 32-bit little-endian integer.
//
// A type's form is given by a specialisation of Binary<T> with
//   template <class W> static void write(W&, const T&);   W is Writer or SizeCounter
//   static base::Result<T> read(Reader&);

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "tessarin_core/enum_table.hpp"

namespace tessarin_core::binary_form {

// Appends to a byte buffer.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) { little_endian(v, 4); }
  void u64(std::uint64_t v) { little_endian(v, 8); }
  void bytes(std::string_view v) { out_.insert(out_.end(), v.begin(), v.end()); }

 private:
  void little_endian(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t>& out_;
};

// Counts the bytes a Writer would append.
class SizeCounter {
 public:
  void u8(std::uint8_t) { size_ += 1; }
  void u32(std::uint32_t) { size_ += 4; }
  void u64(std::uint64_t) { size_ += 8; }
  void bytes(std::string_view v) { size_ += v.size(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Reads from a byte buffer; running out of bytes is an "unexpected end" error.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  base::Result<std::uint8_t> u8();
  base::Result<std::uint32_t> u32();
  base::Result<std::uint64_t> u64();
  base::Result<std::string> bytes(std::uint64_t length);
  std::size_t remaining() const { return data_.size() - position_; }

 private:
  base::Result<std::uint64_t> little_endian(int n);
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
};

template <class T>
struct Binary;

template <>
struct Binary<bool> {
  template <class W>
  static void write(W& w, bool v) {
    w.u8(v ? 1 : 0);
  }
  static base::Result<bool> read(Reader& r);
};

template <>
struct Binary<std::int64_t> {
  template <class W>
  static void write(W& w, std::int64_t v) {
    w.u64(static_cast<std::uint64_t>(v));
  }
  static base::Result<std::int64_t> read(Reader& r);
};

// UTF-8 text; reading rejects invalid UTF-8.
template <>
struct Binary<std::string> {
  template <class W>
  static void write(W& w, const std::string& v) {
    w.u64(v.size());
    w.bytes(v);
  }
  static base::Result<std::string> read(Reader& r);
};

base::Error invalid_variant(std::uint32_t value, std::size_t count);

template <enums::Enumeration E>
struct Binary<E> {
  template <class W>
  static void write(W& w, E v) {
    w.u32(enums::to_value(v));
  }
  static base::Result<E> read(Reader& r) {
    auto value = r.u32();
    if (!value) return value.error();
    if (auto e = enums::from_value<E>(*value)) return *e;
    return invalid_variant(*value, enums::variant_count<E>());
  }
};

// Reads an option's tag byte: whether a value follows.
base::Result<bool> read_option_tag(Reader& r);

template <class T>
struct Binary<std::optional<T>> {
  template <class W>
  static void write(W& w, const std::optional<T>& v) {
    w.u8(v ? 1 : 0);
    if (v) Binary<T>::write(w, *v);
  }
  static base::Result<std::optional<T>> read(Reader& r) {
    auto present = read_option_tag(r);
    if (!present) return present.error();
    if (!*present) return std::optional<T>();
    auto value = Binary<T>::read(r);
    if (!value) return value.error();
    return std::optional<T>(std::move(*value));
  }
};

// The fewest bytes any value of T takes, where its Binary declares it (kMinEncodedSize); 0
// when unknown.
template <class T>
constexpr std::size_t min_encoded_size() {
  if constexpr (requires { Binary<T>::kMinEncodedSize; }) {
    return Binary<T>::kMinEncodedSize;
  } else {
    return 0;
  }
}

template <class T>
struct Binary<std::vector<T>> {
  template <class W>
  static void write(W& w, const std::vector<T>& v) {
    w.u64(v.size());
    for (const auto& item : v) Binary<T>::write(w, item);
  }
  static base::Result<std::vector<T>> read(Reader& r) {
    auto count = r.u64();
    if (!count) return count.error();
    // The count is not trusted, running out of bytes ends the read: at most as many items are
    // reserved as the bytes left can hold, and none when an item's least size is unknown.
    std::vector<T> out;
    if constexpr (min_encoded_size<T>() > 0) {
      out.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(*count, r.remaining() / min_encoded_size<T>())));
    }
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto item = Binary<T>::read(r);
      if (!item) return item.error();
      out.push_back(std::move(*item));
    }
    return out;
  }
};

// The fields of a record, in order, as member pointers.
template <class W, class R, class... Ts>
void write_fields(W& w, const R& record, const std::tuple<Ts R::*...>& fields) {
  std::apply(
      [&](auto... f) {
        (Binary<std::remove_cvref_t<decltype(record.*f)>>::write(w, record.*f), ...);
      },
      fields);
}

template <class R, class... Ts>
base::Result<void> read_fields(Reader& r, R& record, const std::tuple<Ts R::*...>& fields) {
  base::Result<void> result;
  auto read_one = [&](auto field) -> bool {
    auto value = Binary<std::remove_cvref_t<decltype(record.*field)>>::read(r);
    if (!value) {
      result = value.error();
      return false;
    }
    record.*field = std::move(*value);
    return true;
  };
  std::apply([&](auto... f) { (void)(... && read_one(f)); }, fields);
  return result;
}

// The bytes of a value, in a buffer allocated once at the exact size.
template <class T>
std::vector<std::uint8_t> to_bytes(const T& value) {
  SizeCounter counter;
  Binary<T>::write(counter, value);
  std::vector<std::uint8_t> out;
  out.reserve(counter.size());
  Writer writer(out);
  Binary<T>::write(writer, value);
  return out;
}

// Reads one value from the start of `data`; bytes after it are not looked at.
template <class T>
base::Result<T> from_bytes(std::span<const std::uint8_t> data) {
  Reader reader(data);
  return Binary<T>::read(reader);
}

}  // namespace tessarin_core::binary_form
