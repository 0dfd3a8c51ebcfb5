#pragma once
// Result<T>: a value or an error, for operations that produce something or fail.

#include <utility>
#include <variant>

#include "platform/base/error.h"

namespace platform::base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  // A failed result; err must not be null.
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {  // NOLINT: implicit
    if (!std::get<1>(v_)) fatal("Result constructed from a null error");
  }
  template <WrappableError E>
  requires(!std::convertible_to<E, T>) Result(E&& err)
      : Result(Error(std::forward<E>(err))) {}  // NOLINT: implicit

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The error; null when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  // The value; calling these on a failed result is a programming error.
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void check() const {
    if (!ok()) fatal("value of a failed Result: {}", std::get<1>(v_).message());
  }
  std::variant<T, Error> v_;
};

}  // namespace platform::base

namespace quic {
using platform::base::Result;
}  // namespace quic
