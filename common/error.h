// Error values: a message plus an optional cause, wrapped on the way up.
//
//   Expected<Config> load(path) {
//     auto bytes = read_file(path);
//     if (!bytes) return Error("Failed to load config", bytes.error());
//     ...
//   }
//
// Callers show `message()` (the outermost text); logs get `chain()`.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace orvena {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The text shown to a user or returned by a command.
  const std::string& message() const { return message_; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // "outer: inner: innermost", for logs.
  std::string chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an Error. `Expected<void>` carries only success or an Error.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value() && "value() on an error");
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value() && "value() on an error");
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value() && "value() on an error");
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!has_value() && "error() on a value");
    return std::get<1>(state_);
  }
  Error&& error() && {
    assert(!has_value() && "error() on a value");
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::make_unique<Error>(std::move(error))) {}
  Expected(const Expected& other) : error_(other.error_ ? std::make_unique<Error>(*other.error_) : nullptr) {}
  Expected(Expected&&) noexcept = default;
  Expected& operator=(const Expected& other) {
    error_ = other.error_ ? std::make_unique<Error>(*other.error_) : nullptr;
    return *this;
  }
  Expected& operator=(Expected&&) noexcept = default;

  bool has_value() const { return error_ == nullptr; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const& {
    assert(!has_value() && "error() on success");
    return *error_;
  }
  Error&& error() && {
    assert(!has_value() && "error() on success");
    return std::move(*error_);
  }

 private:
  std::unique_ptr<Error> error_;
};

using Status = Expected<void>;

}  // namespace orvena
