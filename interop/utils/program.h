#pragma once
// What both interop programs' entry points share: their settings come from the environment,
// their messages go to standard output.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quic::interop::utils {

// The environment variable name, "" when unset.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A message on standard output, complete before the process ends.
template <class... Args>
void Say(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(format, std::forward<Args>(args)...);
  std::fflush(stdout);
}

}  // namespace quic::interop::utils
