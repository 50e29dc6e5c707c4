#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// An error with a chain of human-readable messages, outermost first:
// Error("disk full").context("write settings") prints as "write settings: disk full".
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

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

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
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

// A successful Result<void>.
inline Result<void> ok() {
  return {};
}

}  // namespace base
