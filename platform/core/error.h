#pragma once
// The one error type of the code base: a message and an optional cause. What callers show, log
// and report is the outermost message alone; the chain is there for diagnostics.
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace nuvela {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The message followed by each cause, "outer: inner: innermost", for logs that want detail.
  std::string chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value or an Error. Small on purpose: ok(), value(), error(), and a void form.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<1>(v_); }
  Error&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  Error take_error() { return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace nuvela
