#pragma once
// Error values: the failure half of every fallible operation in corvane.
//
// An `Error` is a small, copyable handle to an immutable error object; a null handle means
// success. Any type with a `std::string message() const` member can be an error: wrap it with
// `Error(value)`. Such a type may also declare
//   - `Error unwrap() const`               the cause it wraps, walked by `Is` and `As`;
//   - `bool is(const Error& target) const` matching beyond identity (a class of errors);
//   - `bool timeout() const`, `bool temporary() const` the network classification.
//
// Sentinel errors are named constants made once with `NewError` and compared by identity through
// `Is`. Typed errors are plain structs, found in a chain with `As<T>`.
//
// Thread safety: error objects are immutable after construction; handles may be copied and read
// from any thread.

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace platform::base {

class Error;

template <class T>
concept ErrorValue = requires(const T& v) {
  { v.message() } -> std::convertible_to<std::string>;
};
// An error value other than an Error handle itself.
template <class T>
concept WrappableError = ErrorValue<T> && !std::same_as<std::decay_t<T>, Error>;

class [[nodiscard]] Error {
 public:
  // The null error: success.
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: allows `return nullptr;` for success.

  // Wraps a copy of an error value.
  template <WrappableError T>
  Error(T&& value)  // NOLINT: implicit on purpose, `return TransportError{...};`
      : p_(std::make_shared<const Model<std::decay_t<T>>>(std::forward<T>(value))) {}

  explicit operator bool() const { return p_ != nullptr; }

  // The error text; "<nil>" for the null error.
  std::string message() const { return p_ ? p_->message() : std::string("<nil>"); }
  // The wrapped cause, or the null error.
  Error unwrap() const { return p_ ? p_->unwrap() : Error(); }
  bool timeout() const { return p_ && p_->timeout(); }
  bool temporary() const { return p_ && p_->temporary(); }

  // Identity: two handles are equal when they refer to the same error object.
  friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }

  // The typed value of this link when it holds a T, else null. Use `As` to search a chain.
  template <class T>
  const T* get_if() const {
    if (!p_) return nullptr;
    return static_cast<const T*>(p_->target(typeid(T)));
  }

  // Custom matching of this link against a target (see the file comment).
  bool matches(const Error& target) const { return p_ && p_->is(target); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string message() const = 0;
    virtual Error unwrap() const = 0;
    virtual bool is(const Error& target) const = 0;
    virtual bool timeout() const = 0;
    virtual bool temporary() const = 0;
    virtual const void* target(const std::type_info& t) const = 0;
  };

  template <class T>
  struct Model final : Concept {
    template <class U>
    explicit Model(U&& v) : value(std::forward<U>(v)) {}
    std::string message() const override { return value.message(); }
    Error unwrap() const override {
      if constexpr (requires { value.unwrap(); }) {
        return value.unwrap();
      } else {
        return Error();
      }
    }
    bool is(const Error& target) const override {
      if constexpr (requires { value.is(target); }) {
        return value.is(target);
      } else {
        return false;
      }
    }
    bool timeout() const override {
      if constexpr (requires { value.timeout(); }) {
        return value.timeout();
      } else {
        return false;
      }
    }
    bool temporary() const override {
      if constexpr (requires { value.temporary(); }) {
        return value.temporary();
      } else {
        return false;
      }
    }
    const void* target(const std::type_info& t) const override {
      return t == typeid(T) ? &value : nullptr;
    }
    T value;
  };

  std::shared_ptr<const Concept> p_;
};

// A new error with a fixed text. Each call makes a distinct identity: sentinels are made once.
Error NewError(std::string message);

// A new error with a formatted text ({fmt} syntax).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}

// `context: cause`, unwrapping to cause. Returns the null error when cause is null.
Error Wrap(Error cause, std::string context);

// Whether err, or any error it wraps, is target (by identity) or matches it (see `is`).
bool Is(const Error& err, const Error& target);

// The first link of err's chain that holds a T, or null. The pointer lives as long as err.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.unwrap()) {
    if (const T* v = e.get_if<T>()) return v;
  }
  return nullptr;
}

// Sentinels shared by the byte readers and the network code.
extern const Error ErrEOF;               // "EOF": the input ended where a new item could start.
extern const Error ErrUnexpectedEOF;     // "unexpected EOF": the input ended inside an item.
extern const Error ErrClosed;            // "use of closed network connection"
extern const Error ErrDeadlineExceeded;  // "i/o timeout": an I/O deadline passed

// Ends the process after writing the message to standard error: for internal inconsistencies
// only, never for anything a peer can cause.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
  fatal(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace platform::base

template <>
struct fmt::formatter<platform::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const platform::base::Error& e, Ctx& ctx) const {
    std::string s = e.message();
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};

// The error vocabulary is the transport's own: every package under `quic` uses it unqualified.
namespace quic {
using platform::base::As;
using platform::base::ErrClosed;
using platform::base::ErrDeadlineExceeded;
using platform::base::ErrEOF;
using platform::base::Error;
using platform::base::Errorf;
using platform::base::ErrUnexpectedEOF;
using platform::base::fatal;
using platform::base::Is;
using platform::base::NewError;
using platform::base::Wrap;
}  // namespace quic
