/*
 * Builds text errors and context wrappers on the Error handle, and walks the resulting chains to
 * answer whether one error stands for another. A wrapper holds its cause by handle, so chains
 * share links instead of copying them.
 */
#include "platform/base/error.h"

#include <unistd.h>

#include <cstdlib>

namespace platform::base {
namespace {

struct textError {
  std::string text;
  std::string message() const { return text; }
};

struct wrappedError {
  std::string context;
  Error cause;
  std::string message() const { return context + ": " + cause.message(); }
  Error unwrap() const { return cause; }
};

}  // namespace

Error NewError(std::string message) { return Error(textError{std::move(message)}); }

Error Wrap(Error cause, std::string context) {
  // Success stays success, so a caller may wrap an outcome without testing it first.
  if (!cause) return cause;
  return Error(wrappedError{std::move(context), std::move(cause)});
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  // A link without a cause unwraps to the null error, which ends the walk. Identity is tried
  // before the link's own is().
  for (Error e = err; e; e = e.unwrap()) {
    if (e == target || e.matches(target)) return true;
  }
  return false;
}

const Error ErrEOF = NewError("EOF");
const Error ErrUnexpectedEOF = NewError("unexpected EOF");
const Error ErrClosed = NewError("use of closed network connection");
const Error ErrDeadlineExceeded = NewError("i/o timeout");

void fatal(std::string_view message) {
  // One write, so the line survives even when several threads fail at once.
  std::string line = "fatal: ";
  line.append(message);
  line.push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace platform::base
