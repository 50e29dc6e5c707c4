#pragma once

// Key material in memory: private keys, key pairs, prekey, signed prekey and session records,
// decrypted message keys. The buffer is overwritten with zeros over its whole capacity before
// its memory goes back to the allocator: when it is dropped, replaced, cleared or grows.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessarin_crypto::secret {

// Allocator whose deallocation wipes the block first; a vector that reallocates therefore
// wipes its old buffer too.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept;
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Overwrites the bytes so that the compiler cannot drop the stores.
void wipe(void* data, std::size_t size) noexcept;

template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  wipe(p, n * sizeof(T));
  std::allocator<T>{}.deallocate(p, n);
}

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  // Replaces the content; the old content is wiped first, also beyond the new length.
  void assign(std::span<const std::uint8_t> bytes) {
    clear();
    bytes_.assign(bytes.begin(), bytes.end());
  }
  // Wipes the whole capacity and empties the buffer (the capacity stays).
  void clear() noexcept {
    wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }
  void append(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> view() const { return {bytes_.data(), bytes_.size()}; }
  std::span<std::uint8_t> mutable_view() { return {bytes_.data(), bytes_.size()}; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  // Content comparison (not constant-time: for tests and change detection, never for MACs).
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

}  // namespace tessarin_crypto::secret
