#pragma once
// FileServer: a handler that serves the regular files under one directory, as a user of a web
// server expects and without ever reaching outside that directory.
//
// Requests:
//   - GET and HEAD only; any other method gets 405 with "Allow: GET, HEAD".
//   - The path is the request URL's Path, already decoded once by the URL parser; it is never
//     decoded again. A path that holds a NUL byte, has a ".." segment or does not start with
//     "/" gets 400. Empty and "." segments are skipped.
//   - The path is opened one segment at a time below the directory without following symbolic
//     links (openat with O_NOFOLLOW), so no symbolic link is ever served or traversed, inside
//     the directory or out of it (404). The directory itself may be reached through links.
//   - Only regular files are served (anything else: 404). A directory is served by its
//     regular "index.html"; without one it gets 404 (there are no listings). A directory named
//     without a trailing "/" is redirected (301) to the same path with one, so relative links
//     in its index resolve; a file named with a trailing "/" gets 404.
//   - Missing: 404; permission denied: 403; other failures to open: 500.
// Responses of files:
//   - Content-Length; Content-Type from the extension table, else sniffed from the file's
//     first 512 bytes (a Content-Type the handler's caller already set is kept);
//     Last-Modified (the file's modification time); Accept-Ranges: bytes.
//   - If-Modified-Since (a single valid date, ignored when If-None-Match is present): 304
//     without a body when the file is not newer than the date (to the second), with
//     Last-Modified and the Content-Length a 200 would have had (RFC 9110 section 8.6).
//   - Range: a single byte range ("bytes=a-b", "bytes=a-", "bytes=-n") gives 206 with
//     Content-Range; an unsatisfiable one (starting at or past the end, a zero suffix, any range
//     of an empty file) gives 416 with "Content-Range: bytes */size". A malformed Range, or one
//     with several ranges, is ignored and the whole file is sent (RFC 9110 section 14.2).
//   - HEAD gets the headers GET would get and no body.
//   - The body is streamed: read in chunks of fileChunkSize bytes into a pooled buffer and
//     written to the response writer one chunk per write, so a file of any size costs one
//     buffer. A file that shrinks while it is sent ends the response with
//     HandlerFault(ErrAbortHandler) (the peer sees a reset, never a short body that looks
//     complete); a failed write ends it quietly.
//
// Threads: one file server may serve any number of requests at once.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/pool.h"
#include "platform/http/handler.h"

namespace platform::http {

// The body's read and write size.
inline constexpr size_t fileChunkSize = 256 * 1024;

// The file server over root (a directory path; it is opened for each request, so it may appear
// after the server starts).
std::shared_ptr<Handler> FileServer(std::string root);

// The process-wide pool of chunk buffers (for tests and benchmarks: its stats show the reuse).
struct fileChunk {
  uint8_t bytes[fileChunkSize];
};
base::BoundedPool<fileChunk>& fileChunkPool();

}  // namespace platform::http
