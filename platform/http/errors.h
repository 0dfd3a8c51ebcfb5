#pragma once
// The error values of the HTTP layer that servers and response writers return, and the fault
// a handler raises to end its response abnormally.
//
// All are sentinels made once, compared with platform::base::Is.

#include <exception>
#include <string>

#include "platform/base/error.h"

namespace platform::http {

using base::Error;

// Serving was refused or ended because the server was closed.
extern const Error ErrServerClosed;  // "http: Server closed"
// A write of body bytes after a final status that allows no body (1xx, 204, 304).
extern const Error
    ErrBodyNotAllowed;  // "http: request method or response status code does not allow body"
// A write beyond the Content-Length the handler declared.
extern const Error ErrContentLength;  // "http: wrote more than the declared Content-Length"
// The value of the fault that aborts a handler without a log line.
extern const Error ErrAbortHandler;  // "http: abort Handler"

// A handler's abnormal end. A handler (or a response writer on a programming error, such as
// an invalid status) throws it; the server catches it at the handler boundary, sends nothing
// more of the response and resets the stream instead of ending it normally. A fault whose value
// is ErrAbortHandler is expected and not logged; any other is logged with its text. This is the
// only exception the HTTP layers throw, and it never crosses the server's handler boundary.
class HandlerFault : public std::exception {
 public:
  explicit HandlerFault(Error value) : value_(std::move(value)), text_(value_.message()) {}
  const Error& value() const { return value_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Error value_;
  std::string text_;
};

}  // namespace platform::http
