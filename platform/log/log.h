#pragma once
// The process's standard log: the one sink that every log line of the process goes to.
//
// Each line is "YYYY/MM/DD HH:MM:SS " (local date and time), the text, and a newline (added
// unless the text already ends with one). A line is handed to the kernel with a single write(2)
// and nothing is buffered in the process, so every line printed before a harness kills the
// process is in the output, and lines of concurrent callers never interleave. A full output (a
// pipe nobody reads yet) delays the caller, also when the descriptor is non-blocking: lines are
// never dropped for it.
//
// Output goes to standard error until `SetOutput` or `SetOutputFile` points it elsewhere.
//
// Thread safety: every function may be called from any thread at any time; one mutex
// serialises whole lines and changes of the output.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/base/error.h"

namespace platform::log {

// Writes one line. Errors of the write are dropped: the log has nowhere to report them.
void Print(std::string_view text);

// Writes one line formatted with {fmt}.
void vPrintf(fmt::string_view format, fmt::format_args args);
template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  vPrintf(format, fmt::make_format_args(args...));
}

// Points the log at an open file descriptor that the caller keeps open (and closes) for as
// long as the log uses it; `SetOutput(STDERR_FILENO)` restores the default. A descriptor
// opened by an earlier `SetOutputFile` is closed.
void SetOutput(int fd);

// Creates or truncates the file at path (read and write, mode 0666 less the process's umask,
// appending) and points the log at it; the log owns and keeps the descriptor. On failure the
// output is unchanged and the error reads "open <path>: <reason>".
[[nodiscard]] base::Error SetOutputFile(const std::string& path);

}  // namespace platform::log
