#pragma once
// The server's work per connection, inside the http3 package: what runs on the connection's
// loop thread (accepting streams, reading stream types, the peer's SETTINGS and each request's
// first frame, all without waiting) and what runs on a handler thread (the request itself).
//
// Loop-thread readers read with TryRead until a read comes back short, which re-arms the
// stream's readiness notification (quic/stream_interfaces.h), and keep partial frame headers
// across notifications. Each reader guards its state with its own mutex, since the first read
// after installing a callback may run on another thread at the same time as the callback; the
// effects that reach the connection (closing it, resetting a stream, handing a request to a
// handler thread) run after that mutex is released.
//
// Lifetimes: the connection's accept callbacks hold the connHandler, a stream's read callback
// holds its reader; the connection drops them after its close notification, a stream once it
// reports nothing more or the reader removed itself. The connHandler holds the connection, so
// the two live until the connection closes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "http3/body.h"
#include "http3/server.h"
#include "http3/server_workers.h"
#include "platform/qpack/decoder.h"

namespace quic::http3 {

// Runs one function on behalf of callers from several threads, and of re-entrant calls, one
// round at a time and without holding a lock while it runs: a call that finds a round running
// makes it run once more. The state a round touches needs no lock of its own (each round starts
// after the previous one ended, ordered by mu).
class serialRunner {
 public:
  template <class F>
  void run(F&& f) {
    {
      std::lock_guard lock(mu);
      if (running) {
        again = true;
        return;
      }
      running = true;
    }
    for (;;) {
      f();
      std::lock_guard lock(mu);
      if (!again) {
        running = false;
        return;
      }
      again = false;
    }
  }

 private:
  std::mutex mu;  // a leaf lock
  bool running = false;
  bool again = false;
};

// What the loop-thread readers and handler threads share of a Server: its settings as they
// were when serving began, its logger and its handler threads.
class serverCore {
 public:
  serverCore(Server& s, utils::Logger logger);

  Server* const server;                                    // the value of ServerContextKey
  const std::shared_ptr<platform::http::Handler> handler;  // never null
  const bool enableDatagrams;
  const int64_t maxHeaderBytes;
  const std::vector<uint8_t> controlStream;  // type 0x00, then our SETTINGS frame
  const streamHijackerFunc streamHijacker;
  const uniStreamHijackerFunc uniStreamHijacker;
  const utils::Logger logger;
  workerPool workers;
};

// One served connection.
class connHandler : public std::enable_shared_from_this<connHandler> {
 public:
  connHandler(std::shared_ptr<serverCore> core, std::shared_ptr<quic::EarlyConnection> conn);

  // Opens and writes the control stream, installs the accept callbacks and accepts what
  // arrived before them. Error: "opening the control stream failed: %w".
  [[nodiscard]] Error start();

  const std::shared_ptr<serverCore> core;
  const std::shared_ptr<quic::EarlyConnection> conn;
  // Shared by the connection's requests; decodes from any number of threads at once.
  const platform::qpack::Decoder decoder;
  // Closes the connection with code and an empty reason (a body's framing broke).
  const frameErrorFunc onFrameError;
  // The peer's control stream was seen.
  std::atomic<bool> sawControlStream{false};

 private:
  void acceptStreams();
  void acceptUniStreams();

  std::shared_ptr<quic::SendStream> controlStr;
  serialRunner streamsRunner;
  serialRunner uniStreamsRunner;
  bool streamsEnded = false;     // touched only within streamsRunner's rounds
  bool uniStreamsEnded = false;  // touched only within uniStreamsRunner's rounds
};

// A request after its first frame (a HEADERS frame with its whole field section), on a handler
// thread: decoding, request mapping, the handler, the response. The caller ends the stream by
// the result (finishRequest).
requestError handleRequest(connHandler& ch, const std::shared_ptr<quic::Stream>& str,
                           std::vector<uint8_t> section);

// Acts on a request's outcome: nothing for errHijacked; with an error or a code, logs "Handling
// request failed: %s" at debug level, resets the send side with streamErr and closes the
// connection with connErr (the error's text as reason) where set; otherwise FIN.
void finishRequest(connHandler& ch, quic::Stream& str, const requestError& re);

}  // namespace quic::http3
