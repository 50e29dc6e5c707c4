#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// What a caller may branch on. Most errors are Other: they are reported, not told apart. Code
// that reacts to a particular failure asks for its kind, never matches its text.
enum class ErrorKind : std::uint8_t {
  Other,
  TimedOut,  // a time limit passed
  Closed,    // the other side is gone: a stopped actor, a closed pool or channel
  Full,      // no room now; a later attempt may succeed
};

// An error with a chain of human-readable messages, outermost first:
// Error("disk full").context("write settings") prints as "write settings: disk full".
// Its kind stays as the contexts are added.
//
// An error may also carry typed markers: values of any copyable type that say what failed in
// terms a caller can branch on (the device without a usable bundle, the library's result code).
// They stay as contexts are added, and a caller finds one by its type with find<T>(), however
// deep the message it belongs to now sits in the chain.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(ErrorKind kind, std::string message) : kind_(kind) { chain_.push_back(std::move(message)); }

  ErrorKind kind() const { return kind_; }

  // Wraps this error in an outer context.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && { return std::move(context(std::move(outer))); }

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // The innermost message: what went wrong before any context was added.
  const std::string& root_cause() const { return chain_.back(); }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": ".
  std::string to_string() const;

  // Attaches a typed marker; a later marker of the same type is found first.
  template <class T>
  Error& mark(T value) & {
    markers_.insert(markers_.begin(), std::make_shared<const Marker<T>>(std::move(value)));
    return *this;
  }
  template <class T>
  Error&& mark(T value) && {
    return std::move(mark(std::move(value)));
  }
  // The marker of type T, or nullptr when the error carries none.
  template <class T>
  const T* find() const {
    for (const auto& marker : markers_) {
      if (auto typed = dynamic_cast<const Marker<T>*>(marker.get())) return &typed->value;
    }
    return nullptr;
  }
  template <class T>
  bool has() const {
    return find<T>() != nullptr;
  }

  // Equal kind and messages; markers do not take part.
  bool operator==(const Error& other) const {
    return kind_ == other.kind_ && chain_ == other.chain_;
  }

 private:
  struct MarkerBase {
    virtual ~MarkerBase() = default;
  };
  template <class T>
  struct Marker final : MarkerBase {
    explicit Marker(T v) : value(std::move(v)) {}
    T value;
  };

  ErrorKind kind_ = ErrorKind::Other;
  std::vector<std::string> chain_;
  // Shared between copies: a marker never changes once attached.
  std::vector<std::shared_ptr<const MarkerBase>> markers_;
};

// A value or an error. It is a std::expected, with helpers to add context to the error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
  Result(Error e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}

  // Adds an outer context to the error, if there is one.
  Result context(std::string outer) && {
    if (!this->has_value()) this->error().context(std::move(outer));
    return std::move(*this);
  }
  // As context(), with the message built only when there is an error.
  template <class F>
  Result with_context(F&& make) && {
    if (!this->has_value()) this->error().context(std::string(make()));
    return std::move(*this);
  }
};

// The error value of a Result, for `return base::fail("...")`.
inline Error fail(std::string message) {
  return Error(std::move(message));
}
inline Error fail(ErrorKind kind, std::string message) {
  return Error(kind, std::move(message));
}

// A successful Result<void>.
inline Result<void> ok() {
  return {};
}

}  // namespace base
