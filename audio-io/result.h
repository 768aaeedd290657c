// A value or one of the layer's typed errors. The layer's errors are
// enumerations with fixed texts (errors.h) that callers match on (a lost
// device is handled differently from any other failure), so they are carried
// as themselves rather than as a common Error.
//
//   Result<std::string, DeviceNameError> name = device.name();
//   if (!name) return Error("Cannot read the name", name.error().to_error());
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

namespace orvena::audio_io {

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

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
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const {
    assert(!has_value() && "error() on a value");
    return std::get<1>(state_);
  }

 private:
  std::variant<T, E> state_;
};

// Success, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::in_place, std::move(error)) {}
  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const E& error() const {
    assert(!has_value() && "error() on success");
    return *error_;
  }

 private:
  std::optional<E> error_;
};

}  // namespace orvena::audio_io
