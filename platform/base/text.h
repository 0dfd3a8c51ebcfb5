#pragma once
// Text helpers shared by log lines and error texts.
//
// Any type with a `std::string String() const` member, or a free `String(value)` found by
// argument-dependent lookup (the enumerations), prints with {fmt}'s "{}" as that text.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform::base {

template <class T>
concept HasMemberString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFreeString = !HasMemberString<T> && requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string>;
};

// Lower-case hexadecimal, two digits per byte, no prefix.
std::string Hex(std::span<const uint8_t> b);

}  // namespace platform::base

template <platform::base::HasMemberString T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    std::string s = v.String();
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};

template <platform::base::HasFreeString T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    std::string s = String(v);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
