// Error values and Result<T>: every fallible operation returns one of these instead of throwing.
// An Error is a chain of messages, outermost context first; shown to a user they are joined by ":
// ".
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace varnel {

class Error {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}
  Error(std::string message, Error cause) : chain_(std::move(cause.chain_)) {
    chain_.insert(chain_.begin(), std::move(message));
  }

  // The top-level message; retry rules and callers that classify errors look only at this.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  // Wraps this error in an outer context.
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  // "message: cause: cause ...", as shown to a user.
  std::string to_string() const {
    std::string out;
    for (const auto& part : chain_) {
      if (!out.empty())
        out += ": ";
      out += part;
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

// A value or an Error, shaped like std::expected (which our MinGW toolchain cannot use).
template <class T>
class [[nodiscard]] Result {
 public:
  template <class U = T>
  requires std::is_convertible_v<U&&, T> Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return has_value(); }

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace varnel
