#pragma once
// The response side of a client request: the response record built from the received field
// section, and the bodies handed to the caller.
//
// A response body is a hijackableBody over the request stream's DATA payload (limited to the
// response's Content-Length when it declares one), or a gzipReader over that when the client
// asked for gzip and the server used it. Reads pass straight through to the QUIC stream (no
// copy, nothing allocated per read). The body ends the request when it ends (its end of data
// or an error) or is closed: the request's watcher is removed then, so a context cancelled
// afterwards no longer touches the stream.
//
// Threads: one reader per body (Read and Close from one thread at a time).

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "http3/body.h"
#include "platform/base/result.h"
#include "platform/http/gzip.h"
#include "platform/http/io.h"
#include "platform/http/request.h"
#include "platform/qpack/field.h"
#include "platform/task/context.h"
#include "quic/stream_interfaces.h"

namespace quic::http3 {

// Resets a request stream both ways with H3_REQUEST_CANCELLED when the request's context ends,
// for as long as it exists. Runs the reset at once when the context has already ended.
// Destroying it removes the watch and waits for a reset under way on another thread, so the
// request is finished for the watcher once the destructor returns.
class requestWatcher {
 public:
  requestWatcher(const platform::task::Context& ctx, std::shared_ptr<quic::Stream> str);
  requestWatcher(const requestWatcher&) = delete;
  requestWatcher& operator=(const requestWatcher&) = delete;

 private:
  struct cancelStream {
    std::shared_ptr<quic::Stream> str;
    void operator()() const;
  };
  std::stop_callback<cancelStream> cb;
};

// The response body over the request stream.
class hijackableBody final : public platform::http::ReadCloser {
 public:
  // reqDone: the request's watcher, ended with the body (null: nothing to end).
  hijackableBody(std::shared_ptr<Stream> str, std::unique_ptr<requestWatcher> reqDone);

  // Reads through the stream; any error, the end of data included, ends the request.
  IOResult Read(std::span<uint8_t> p) override;
  // Ends the request and stops reading (STOP_SENDING with H3_REQUEST_CANCELLED; nothing is
  // sent once the stream's end was read). Always succeeds.
  Error Close() override;

 private:
  void requestDone();

  body body_;
  std::unique_ptr<requestWatcher> reqDone;
};

// A gzip-compressed body, decompressed. The gzip decoder is made on the first read (which reads
// the gzip header); its failure is kept and returned by every read.
class gzipReader final : public platform::http::ReadCloser {
 public:
  explicit gzipReader(std::shared_ptr<platform::http::ReadCloser> body) : body(std::move(body)) {}

  IOResult Read(std::span<uint8_t> p) override;
  // Closes the compressed body.
  Error Close() override { return body->Close(); }

 private:
  std::shared_ptr<platform::http::ReadCloser> body;
  std::unique_ptr<platform::http::GzipReader> zr;
  Error zerr;
};

// The response record of a received field section: Status ("200 OK": the :status text, a space
// and the reason phrase, which may be empty), StatusCode, Proto "HTTP/3.0", the header map and
// ContentLength (the Content-Length value, 0 without one). Errors: those of the field rules
// (lower-case names, field values, pseudo-header fields of responses only and before the other
// fields, one Content-Length), "missing status field", "invalid status code: ..." (wrapping the
// number's error).
[[nodiscard]] Result<platform::http::Response> responseFromHeaders(
    const std::vector<platform::qpack::HeaderField>& fields);

}  // namespace quic::http3
