/*
 * Plays a QUIC peer in memory, so server code can be driven without a network. A test's Send or
 * OpenUni changes state under the object's mutex and posts a closure to the shared fakeLoop. That
 * closure calls the server's callback, which is expected to drain with TryRead or TryAccept until
 * a short or empty result arms the next notification. A connection passes its loop to the streams
 * it opens and fails them when it closes. Locks nest in the order connection, stream, loop, and
 * callbacks run with none of them held. The loop must outlive streams and connections, which keep
 * a plain reference to it.
 */
#pragma once
// Fakes of the transport for the server's tests: a loop thread, streams, connections and a
// listener that keep the readiness contract of quic/interface.h and quic/stream_interfaces.h.
//
//   - fakeLoop: one thread running posted closures in order; every readiness callback runs
//     there, as on a connection's loop thread.
//   - fakePeerStream: a request stream (or a unidirectional receive stream): the test plays the
//     peer (Send, Fin, Reset); reads block (Read) or not (TryRead); notifications coalesce
//     until a read comes back short; what the server writes is recorded, with its FIN, reset
//     and read cancel.
//   - fakeServerConn: the peer opens streams (OpenStream, OpenUniStream); accept notifications
//     coalesce until a TryAccept finds nothing; closing records the code and reason and fails
//     every stream.
//   - fakeListener: hands out queued connections; Close makes Accept fail with "quic: server
//     closed".
//
// Thread safety: every method of every fake may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/qerr/errors.h"
#include "platform/task/context.h"
#include "quic/interface.h"
#include "quic/server.h"

namespace quic::http3 {

using namespace std::chrono_literals;

// Polls pred until it holds or timeout passes; gives its last value.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = 5000ms) {
  // The predicate is tested before the clock, so it runs at least once even with a zero timeout,
  // and a condition that became true during the last sleep still counts.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// The flag stopping ends the loop, not the jthread's stop token. Closures still queued when it is
// set are destroyed without having run, and later posts are dropped.
class fakeLoop {
 public:
  fakeLoop() : t([this](std::stop_token st) { run(st); }) {}
  ~fakeLoop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    // Joins before the queue, mutex and condition variable are destroyed, since run uses them
    // until it returns. The destructor must therefore not run on the loop thread itself.
    t.join();
  }

  void Post(std::function<void()> f) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      q.push_back(std::move(f));
    }
    cv.notify_all();
  }
  // Waits until everything posted before has run (and what that posted in turn).
  void Sync() {
    // Each pass waits for one more generation. If A is queued and posts B, which posts C, the
    // first pass ends after A, the second after B and the third after C; anything C posts may
    // still be pending. Calling this on the loop thread would hang, because the marker could never
    // run.
    for (int i = 0; i < 3; i++) {
      std::atomic<bool> done{false};
      Post([&] { done = true; });
      while (!done)
        std::this_thread::sleep_for(50us);
    }
  }
  bool OnLoop() const { return std::this_thread::get_id() == t.get_id(); }

 private:
  void run(const std::stop_token&) {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !q.empty(); });
      if (stopping) return;
      auto f = std::move(q.front());
      q.pop_front();
      // The closure runs unlocked so that it can call Post, which takes the same mutex.
      lock.unlock();
      f();
      // Drops the captures before the mutex is taken again: they may hold the last reference to an
      // object whose destructor posts to this loop.
      f = nullptr;
      lock.lock();
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> q;
  bool stopping = false;
  // Declared last so that the mutex, queue and flag are initialized before the new thread touches
  // them.
  std::jthread t;
};

// Must be owned by a shared_ptr, since notifications take shared_from_this to keep the stream
// alive until they have run. The two directions end separately: the receive side by FIN or by the
// first error stored in readErr, the send side by finWritten, writeReset or writeErr.
class fakePeerStream final : public quic::Stream,
                             public std::enable_shared_from_this<fakePeerStream> {
 public:
  fakePeerStream(fakeLoop& loop, protocol::StreamID id) : loop(loop), id(id) {
    auto [c, cancel] = platform::task::WithCancel(platform::task::Background());
    ctx = c;
    cancelCtx = cancel;
  }

  // The peer's side.
  void Send(std::string_view b) { Send(std::vector<uint8_t>(b.begin(), b.end())); }
  void Send(const std::vector<uint8_t>& b) {
    std::lock_guard lock(mu);
    in.insert(in.end(), b.begin(), b.end());
    arrivedLocked(false);
  }
  void Fin() {
    std::lock_guard lock(mu);
    fin = true;
    arrivedLocked(false);
  }
  // RESET_STREAM from the peer.
  void Reset(StreamErrorCode code) {
    std::lock_guard lock(mu);
    // Bytes not yet read become unreachable here, because read checks readErr before it copies. An
    // earlier cancel or connection error is kept.
    if (!readErr) readErr = StreamError{id, code, true};
    arrivedLocked(true);
  }
  // The connection closed.
  void shutdown(Error err) {
    std::lock_guard lock(mu);
    shutDown = true;
    if (!readErr) readErr = err;
    if (!writeErr) writeErr = err;
    arrivedLocked(true);
  }

  // What the server did.
  std::vector<uint8_t> Written() const {
    std::lock_guard lock(mu);
    return out;
  }
  bool Finished() const {  // FIN or reset of the send side
    std::lock_guard lock(mu);
    return finWritten || writeReset.has_value();
  }
  bool FinWritten() const {
    std::lock_guard lock(mu);
    return finWritten;
  }
  std::optional<StreamErrorCode> WriteReset() const {
    std::lock_guard lock(mu);
    return writeReset;
  }
  std::optional<StreamErrorCode> ReadCancel() const {
    std::lock_guard lock(mu);
    return readCancel;
  }
  size_t Unread() const {
    std::lock_guard lock(mu);
    return in.size() - pos;
  }

  // ReceiveStream.
  void CancelRead(StreamErrorCode code) override {
    std::lock_guard lock(mu);
    if (shutDown) return;  // after the connection closed nothing is done
    if (!readCancel) readCancel = code;
    if (!readErr) readErr = StreamError{id, code, false};
    // A notification already posted looks cb up when it runs, so clearing it here also silences
    // that one.
    cb = nullptr;
    cv.notify_all();
  }
  IOResult Read(std::span<uint8_t> p) override { return read(p, true); }
  IOResult TryRead(std::span<uint8_t> p) override { return read(p, false); }
  Error SetReadDeadline(monotime t) override {
    std::lock_guard lock(mu);
    readDeadline = t;
    // Wakes a blocked Read so that it waits again with the new deadline instead of the one it
    // started with.
    cv.notify_all();
    return nullptr;
  }
  void SetReadReadyCallback(ReadyCallback c) override {
    std::lock_guard lock(mu);
    cb = std::move(c);
  }
  protocol::StreamID StreamID() const override { return id; }

  // SendStream.
  void CancelWrite(StreamErrorCode code) override {
    std::lock_guard lock(mu);
    // The first ending of the send side wins: a reset after FIN or after another reset changes
    // nothing, so the recorded code is the first one.
    if (finWritten || writeReset) return;
    writeReset = code;
    cancelCtx();
  }
  Error Close() override {
    std::lock_guard lock(mu);
    if (writeErr) return nullptr;  // after the connection closed nothing is done
    if (writeReset) return NewError("close called for canceled stream");
    finWritten = true;
    cancelCtx();
    return nullptr;
  }
  platform::task::Context Context() override { return ctx; }
  Error SetWriteDeadline(monotime) override { return nullptr; }
  // Only the read side needs a deadline, as Write never waits.
  Error SetDeadline(monotime t) override { return SetReadDeadline(t); }
  IOResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu);
    // The connection's error takes precedence over a reset, and a reset over FIN. Otherwise all
    // bytes are accepted at once, without flow control.
    if (writeErr) return {0, writeErr};
    if (writeReset) return {0, StreamError{id, *writeReset, false}};
    if (finWritten) return {0, NewError("write on closed stream")};
    out.insert(out.end(), p.begin(), p.end());
    return {p.size(), nullptr};
  }

 private:
  // Shared by Read and TryRead. With 10 bytes buffered, no FIN and a 4-byte buffer, calls give 4,
  // 4 and 2 bytes, and only the third arms the notification. With exactly 8 bytes buffered, a
  // third TryRead gives 0 bytes and no error, meaning nothing yet, and arms it.
  IOResult read(std::span<uint8_t> p, bool block) {
    std::unique_lock lock(mu);
    if (p.empty()) return {0, readErr};
    for (;;) {
      if (readErr) return {0, readErr};
      const size_t n = std::min(p.size(), in.size() - pos);
      if (n > 0) std::memcpy(p.data(), in.data() + pos, n);
      pos += n;
      // The end is reported together with the last bytes: 5 bytes and a FIN read into an 8-byte
      // buffer give 5 and ErrEOF at once, and later reads give 0 and ErrEOF. Callers must use the
      // bytes before acting on the error.
      if (fin && pos == in.size()) {
        cb = nullptr;  // nothing more to report
        return {n, ErrEOF};
      }
      if (n == p.size() && !p.empty()) return {n, nullptr};
      if (n > 0 || !block) {
        armed = true;  // a short read: the next arrival is notified
        return {n, nullptr};
      }
      // Reached only by a blocking read with nothing to copy, so buffered bytes are delivered even
      // after the deadline. A zero deadline means none. After any other wakeup the loop checks
      // errors, data and FIN afresh.
      if (readDeadline != monotime{}) {
        if (cv.wait_until(lock, readDeadline) == std::cv_status::timeout) return {0, errDeadline};
      } else {
        cv.wait(lock);
      }
    }
  }

  // Wakes a blocked Read and notifies the callback on the loop (always for a final event).
  void arrivedLocked(bool final) {
    cv.notify_all();
    // Without a callback the arrival is not remembered as a notification, so whoever installs one
    // must read afterwards to find what came earlier.
    if (!cb || !(armed || final)) return;
    // Cleared when posting, not when the callback runs, so several Sends before the loop gets to
    // it cause a single call.
    armed = false;
    loop.Post([self = shared_from_this(), final] {
      ReadyCallback c;
      {
        std::lock_guard lock(self->mu);
        c = self->cb;
        // A final event is reported once: if a reset and a connection close both posted, the
        // second finds no callback. Clearing it also releases whatever the callback holds.
        if (final) self->cb = nullptr;
      }
      if (c) c();
    });
  }

  fakeLoop& loop;
  const protocol::StreamID id;
  platform::task::Context ctx;
  platform::task::CancelFunc cancelCtx;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Keeps everything the peer sent, even after it was read; pos is the index of the first unread
  // byte and never exceeds the size.
  std::vector<uint8_t> in;
  size_t pos = 0;
  bool fin = false;
  bool shutDown = false;
  Error readErr;
  monotime readDeadline;
  ReadyCallback cb;
  // Starts true so that the first arrival after a callback is installed is notified without an
  // earlier short read.
  bool armed = true;
  std::vector<uint8_t> out;
  bool finWritten = false;
  Error writeErr;
  std::optional<StreamErrorCode> writeReset;
  std::optional<StreamErrorCode> readCancel;
};

// The server's own unidirectional stream.
class fakeControlStream final : public quic::SendStream {
 public:
  std::vector<uint8_t> Written() const {
    std::lock_guard lock(mu);
    return out;
  }
  void CancelWrite(StreamErrorCode) override {}
  Error Close() override {
    std::lock_guard lock(mu);
    closed = true;
    return nullptr;
  }
  platform::task::Context Context() override { return {}; }
  Error SetWriteDeadline(monotime) override { return nullptr; }
  // 3 is the first ID QUIC gives to a unidirectional stream opened by the server.
  protocol::StreamID StreamID() const override { return 3; }
  IOResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu);
    out.insert(out.end(), p.begin(), p.end());
    return {p.size(), nullptr};
  }
  bool Closed() const {
    std::lock_guard lock(mu);
    return closed;
  }

 private:
  mutable std::mutex mu;
  std::vector<uint8_t> out;
  bool closed = false;
};

// Must be owned by a shared_ptr, as its notifications take shared_from_this. The first close, from
// either side, fixes closeErr; from then on accepting and opening streams fail with it, even if
// streams are still queued.
class fakeServerConn final : public quic::EarlyConnection,
                             public std::enable_shared_from_this<fakeServerConn> {
 public:
  explicit fakeServerConn(fakeLoop& loop) : loop(loop) {
    auto [c, cancel] = platform::task::WithCancel(platform::task::Background());
    ctx = c;
    cancelCtx = cancel;
  }

  bool supportsDatagrams = false;  // set before serving
  Error openUniErr;                // OpenUniStream fails with it

  // The peer opens a request stream.
  std::shared_ptr<fakePeerStream> OpenStream2() { return open(bidi, nextBidi, bidiCb, bidiArmed); }
  // The peer opens a unidirectional stream.
  std::shared_ptr<fakePeerStream> OpenUni() { return open(uni, nextUni, uniCb, uniArmed); }
  // The peer closes the connection.
  void PeerClose(ApplicationErrorCode code) { close(qerr::ApplicationError{true, code, ""}); }

  std::shared_ptr<fakeControlStream> Control() const {
    std::lock_guard lock(mu);
    return control;
  }
  bool Closed() const {
    std::lock_guard lock(mu);
    return closeErr != nullptr;
  }
  // The code and reason of our CloseWithError; nullopt when we did not close.
  std::optional<std::pair<ApplicationErrorCode, std::string>> LocalClose() const {
    std::lock_guard lock(mu);
    return localClose;
  }

  // Connection.
  Result<std::shared_ptr<Stream>> AcceptStream(const platform::task::Context&) override {
    // Fails at once instead of waiting: streams are handed out only by TryAcceptStream, prompted
    // by its callback.
    return NewError("fakeServerConn: AcceptStream would block a thread");
  }
  Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const platform::task::Context&) override {
    return NewError("fakeServerConn: AcceptUniStream would block a thread");
  }
  Error CloseWithError(ApplicationErrorCode code, std::string desc) override {
    {
      std::lock_guard lock(mu);
      if (!localClose && !closeErr) localClose = {code, desc};  // a closed connection ignores it
    }
    close(qerr::ApplicationError{false, code, desc});
    // Sync waits for the accept and stream callbacks that the close posted, so a caller off the
    // loop must not hold a mutex one of them takes. On the loop thread it would wait for itself;
    // there the callbacks run after the current closure.
    if (!loop.OnLoop()) loop.Sync();  // off the loop, the close has finished on return
    return nullptr;
  }
  quic::ConnectionState ConnectionState() override {
    quic::ConnectionState s;
    s.TLS.negotiatedProtocol = "h3";
    s.TLS.handshakeComplete = true;
    s.SupportsDatagrams = supportsDatagrams;
    s.Version = protocol::Version1;
    return s;
  }
  platform::task::Context Context() override { return ctx; }
  platform::net::Addr LocalAddr() override {
    return platform::net::Addr::IPv4({127, 0, 0, 1}, 443);
  }
  Result<std::shared_ptr<Stream>> OpenStream() override { return NewError("not used"); }
  Result<std::shared_ptr<Stream>> OpenStreamSync(const platform::task::Context&) override {
    return NewError("not used");
  }
  Result<std::shared_ptr<SendStream>> OpenUniStream() override {
    std::lock_guard lock(mu);
    if (openUniErr) return openUniErr;
    if (closeErr) return closeErr;
    // Control gives null until this point, and the latest stream if the server opens more than
    // one.
    control = std::make_shared<fakeControlStream>();
    return std::shared_ptr<SendStream>(control);
  }
  Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const platform::task::Context&) override {
    return NewError("not used");
  }
  Result<std::vector<uint8_t>> ReceiveMessage(const platform::task::Context&) override {
    return NewError("not used");
  }
  platform::net::Addr RemoteAddr() override {
    return platform::net::Addr::IPv4({192, 0, 2, 1}, 4433);
  }
  Error SendMessage(std::span<const uint8_t>) override { return NewError("not used"); }
  void SetAcceptStreamReadyCallback(ReadyCallback cb) override {
    std::lock_guard lock(mu);
    bidiCb = std::move(cb);
  }
  void SetAcceptUniStreamReadyCallback(ReadyCallback cb) override {
    std::lock_guard lock(mu);
    uniCb = std::move(cb);
  }
  Result<std::shared_ptr<Stream>> TryAcceptStream() override {
    std::lock_guard lock(mu);
    if (closeErr) return closeErr;
    if (bidi.empty()) {
      // Only this empty result, a null stream without an error, arms the next notification. Two
      // streams opened before the loop runs cause one call, so the callback must go on accepting
      // until it gets null.
      bidiArmed = true;
      return std::shared_ptr<Stream>();
    }
    auto s = bidi.front();
    bidi.pop_front();
    return std::shared_ptr<Stream>(s);
  }
  Result<std::shared_ptr<ReceiveStream>> TryAcceptUniStream() override {
    std::lock_guard lock(mu);
    if (closeErr) return closeErr;
    if (uni.empty()) {
      uniArmed = true;
      return std::shared_ptr<ReceiveStream>();
    }
    auto s = uni.front();
    uni.pop_front();
    return std::shared_ptr<ReceiveStream>(s);
  }

  // EarlyConnection.
  platform::task::Context HandshakeComplete() override { return ctx; }
  std::shared_ptr<Connection> NextConnection() override { return nullptr; }

 private:
  void close(Error err) {
    std::vector<std::shared_ptr<fakePeerStream>> streams;
    {
      std::lock_guard lock(mu);
      if (closeErr) return;
      closeErr = err;
      // Copied under the mutex together with setting closeErr: a stream opened earlier is in the
      // copy, and one opened later is shut down by open, so none is missed.
      streams = all;
      notifyLocked(bidiCb, bidiArmed, true);
      notifyLocked(uniCb, uniArmed, true);
    }
    for (auto& s : streams)
      s->shutdown(err);
    // Comes last, so whoever wakes on the connection's context finds the streams already failed.
    cancelCtx(err);
  }

  std::shared_ptr<fakePeerStream> open(std::deque<std::shared_ptr<fakePeerStream>>& q,
                                       protocol::StreamID& next, ReadyCallback& cb, bool& armed) {
    std::lock_guard lock(mu);
    auto s = std::make_shared<fakePeerStream>(loop, next);
    next = next + 4;
    all.push_back(s);
    // A stream opened after the close is returned already failed and is never queued for
    // accepting.
    if (closeErr) {
      s->shutdown(closeErr);
      return s;
    }
    q.push_back(s);
    notifyLocked(cb, armed, false);
    return s;
  }

  void notifyLocked(ReadyCallback& cb, bool& armed, bool final) {
    if (!cb || !(armed || final)) return;
    armed = false;
    // Captures cb by reference, so it must be a member of this connection; self keeps that member
    // alive until the closure has run.
    loop.Post([self = shared_from_this(), &cb, final] {
      ReadyCallback c;
      {
        std::lock_guard lock(self->mu);
        c = cb;
        // A callback may hold an object that itself holds this connection; dropping it after the
        // final event breaks that cycle.
        if (final) cb = nullptr;
      }
      if (c) c();
    });
  }

  fakeLoop& loop;
  platform::task::Context ctx;
  platform::task::CancelFunc cancelCtx;

  mutable std::mutex mu;
  std::deque<std::shared_ptr<fakePeerStream>> bidi, uni;
  // Also keeps streams that were already accepted, so that close can reach them.
  std::vector<std::shared_ptr<fakePeerStream>> all;
  // QUIC stream IDs carry initiator and direction in the low two bits, so client streams advance
  // by 4: 0, 4, 8 for bidirectional and 2, 6, 10 for unidirectional ones.
  protocol::StreamID nextBidi = 0;
  protocol::StreamID nextUni = 2;
  ReadyCallback bidiCb, uniCb;
  bool bidiArmed = true, uniArmed = true;
  Error closeErr;
  std::optional<std::pair<ApplicationErrorCode, std::string>> localClose;
  std::shared_ptr<fakeControlStream> control;
};

class fakeListener final : public quic::EarlyListener {
 public:
  void Push(std::shared_ptr<quic::EarlyConnection> c) {
    {
      std::lock_guard lock(mu);
      q.push_back(std::move(c));
    }
    cv.notify_all();
  }
  Result<std::shared_ptr<EarlyConnection>> Accept(const platform::task::Context&) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !q.empty(); });
    // Closing wins over the queue: connections pushed but not yet accepted are not handed out any
    // more. The context argument is not watched, so only Push or Close ends the wait.
    if (closed) return serverClosed();
    auto c = q.front();
    q.pop_front();
    return c;
  }
  platform::net::Addr Addr() override { return platform::net::Addr::IPv4({127, 0, 0, 1}, 443); }
  Error Close() override {
    {
      std::lock_guard lock(mu);
      closed = true;
      // Counts each call, including repeated ones, so a test can check how often the server closed
      // its listener.
      closes++;
    }
    cv.notify_all();
    return nullptr;
  }
  int Closes() const {
    std::lock_guard lock(mu);
    return closes;
  }
  static const Error& serverClosed() { return quic::ErrServerClosed; }

 private:
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<EarlyConnection>> q;
  bool closed = false;
  int closes = 0;
};

}  // namespace quic::http3
