/*
 * Defines the HTTP layer's shared error values; the file server throws ErrAbortHandler inside a
 * HandlerFault when a file ends before its declared length.
 */
#include "platform/http/errors.h"

namespace platform::http {

const Error ErrServerClosed = base::NewError("http: Server closed");
const Error ErrBodyNotAllowed =
    base::NewError("http: request method or response status code does not allow body");
const Error ErrContentLength = base::NewError("http: wrote more than the declared Content-Length");
const Error ErrAbortHandler = base::NewError("http: abort Handler");

}  // namespace platform::http
