#pragma once
// Handlers: what a server calls for each request, the response writer it hands them, and the
// request multiplexer that picks a handler by path.
//
// A handler runs on a task of the server's; it may block (reading the body, writing the
// response). It ends its response by returning; the server then completes and flushes it. To
// end it abnormally (so the peer sees a reset, not a short response), it throws HandlerFault.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/io.h"
#include "platform/http/header.h"
#include "platform/http/request.h"

namespace platform::http {

// What a handler writes its response through. One response writer belongs to one request and
// is used by one task at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response's header map; changes after the final status was written have no effect.
  virtual http::Header& Header() = 0;
  // Body bytes; the first write sends the final header (status 200 unless one was set). Fails
  // with ErrBodyNotAllowed after a status without a body, ErrContentLength beyond a declared
  // Content-Length, or the stream's error.
  [[nodiscard]] virtual base::IOResult Write(std::span<const uint8_t> p) = 0;
  // Sets the status: informational statuses (1xx) are sent at once and may repeat; the first
  // final status is kept and later calls are ignored. A code outside 100-999 throws
  // HandlerFault.
  virtual void WriteHeader(int statusCode) = 0;
};

// Implemented by response writers that can push buffered data out before the handler returns.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual void Flush() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// A function as a handler.
class HandlerFunc final : public Handler {
 public:
  using Func = std::function<void(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Func f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  Func f_;
};

// Writes a plain-text error response: status code, "text/plain; charset=utf-8", no sniffing,
// and text followed by a line feed as the body. The handler writes nothing else afterwards.
void WriteError(ResponseWriter& w, std::string_view text, int code);
// WriteError(w, "404 page not found", 404).
void NotFound(ResponseWriter& w, Request& r);

// Picks the handler for a request by its URL path. A pattern that ends in "/" names a subtree
// ("/" matches every path, "/static/" everything below it); any other pattern names one path.
// An exact pattern wins, then the longest subtree; no match answers 404.
//
// Threads: Handle may run while requests are being served; lookups take a shared lock.
class ServeMux final : public Handler {
 public:
  // Registers handler for pattern. An empty pattern, a pattern not starting with "/", a null
  // handler or a second registration of a pattern is a programming error (fatal).
  void Handle(std::string pattern, std::shared_ptr<Handler> handler);
  void HandleFunc(std::string pattern, HandlerFunc::Func f);
  // The handler for path; NotFound's handler when none matches.
  std::shared_ptr<Handler> HandlerFor(std::string_view path) const;
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  struct entry {
    std::string pattern;
    std::shared_ptr<Handler> handler;
  };
  mutable std::shared_mutex mu_;  // guards entries_; a leaf lock
  std::vector<entry> entries_;
};

// The process's default multiplexer: what a server with no handler of its own serves with.
// Made on first use and never destroyed.
ServeMux& DefaultServeMux();
// DefaultServeMux().Handle / HandleFunc.
void Handle(std::string pattern, std::shared_ptr<Handler> handler);
void HandleFunc(std::string pattern, HandlerFunc::Func f);

}  // namespace platform::http
