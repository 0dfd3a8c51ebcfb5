/*
 * Lets a test play the server from memory: it queues bytes, ends and resets, the client reads them
 * through the QUIC interfaces, and what the client writes or cancels is kept for checking. A dial
 * yields a fakeConn, which keeps the pipeStreams it opens so that closing it can fail their
 * waiting reads and writes. Ready callbacks are copied under a mutex and run after its release,
 * because they may call back into the same object. Settings such as newStream are assigned without
 * a lock, so they belong before the client starts using the connection.
 */
#pragma once
// Fakes for the client's tests: a request stream with a scripted server side (pipeStream), the
// server's unidirectional streams (fakeUniStream), the control stream (fakeSendStream) and a
// connection (fakeConn) that hands them out. Thread-safe where the concurrency tests need it.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "http3/client.h"
#include "http3/frames.h"
#include "internal/qerr/errors.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/qpack/encoder.h"
#include "platform/task/context.h"
#include "quic/interface.h"

namespace quic::http3 {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts)
    b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline Bytes str2b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A GET request for url, with the background context.
inline platform::http::Request get(std::string_view url = "https://h/") {
  platform::http::Request r;
  r.Method = "GET";
  r.URL = *platform::http::ParseURL(url);
  return r;
}

// A HEADERS frame with the QPACK encoding of fields.
inline Bytes headersOf(const std::vector<platform::qpack::HeaderField>& fields) {
  Bytes section;
  // The section is encoded first because the frame header in front of it carries its length.
  platform::qpack::AppendFieldSection(section, fields);
  Bytes b;
  headersFrame{.Length = section.size()}.Append(b);
  return cat({b, section});
}

// For the payload "body" this gives a frame header with Length 4 and then the four bytes; an empty
// payload gives a header with Length 0.
inline Bytes dataOf(const Bytes& payload) {
  Bytes b;
  dataFrame{.Length = payload.size()}.Append(b);
  return cat({b, payload});
}

class pipeStream;
std::shared_ptr<pipeStream> answered(const Bytes& b);

// A bidirectional request stream: what the client writes is kept; what it reads comes from
// the test (the server side), and a read waits until there is something.
class pipeStream final : public quic::Stream {
 public:
  explicit pipeStream(protocol::StreamID id = 0) : id(id) {
    // The context stands for the client's sending side: Close and CancelWrite end it.
    auto [ctx, cancel] = platform::task::WithCancel(platform::task::Background());
    sendCtx = ctx;
    sendCancel = cancel;
  }

  // Server side.
  void serverWrite(const Bytes& b) {
    std::lock_guard lock(mu);
    // Bytes are added at the end and not removed after reading; pos marks how far the client has
    // come.
    in.insert(in.end(), b.begin(), b.end());
    cv.notify_all();
  }
  void serverFin() {
    std::lock_guard lock(mu);
    // A read reports the FIN once the bytes before it have been taken, so data already queued is
    // not lost.
    fin = true;
    cv.notify_all();
  }
  void serverReset(StreamErrorCode code) {
    std::lock_guard lock(mu);
    // Queued bytes can still be read before the reset is reported. Remote marks it as the peer's
    // doing, unlike the error that CancelRead stores.
    readErr = StreamError{.StreamID = id, .ErrorCode = code, .Remote = true};
    cv.notify_all();
  }
  // The connection closed.
  void closeForShutdown(Error err) {
    std::lock_guard lock(mu);
    // A reset that came first stays the read error, while the write error is replaced in any case.
    // The notification wakes reads and writes that are waiting.
    if (!readErr) readErr = err;
    writeErr = err;
    cv.notify_all();
  }
  // Writes after the first n wait (no flow-control credit) until cancelled or the connection
  // closes.
  void blockWritesAfter(size_t n) {
    std::lock_guard lock(mu);
    // Compared with the total number of writes so far: with n = 1 and one write done, the next one
    // waits. Raising n lets waiting writes go on.
    blockAfter = n;
    cv.notify_all();
  }

  Bytes written() const {
    std::lock_guard lock(mu);
    return out;
  }
  size_t writeCalls() const {
    std::lock_guard lock(mu);
    return writes;
  }
  bool finSent() const {
    std::lock_guard lock(mu);
    return closed;
  }
  std::vector<StreamErrorCode> readCancels() const {
    std::lock_guard lock(mu);
    return readCancels_;
  }
  std::vector<StreamErrorCode> writeCancels() const {
    std::lock_guard lock(mu);
    return writeCancels_;
  }
  // Waits until the client ended its side (FIN or reset).
  bool waitSendDone(std::chrono::milliseconds d = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu);
    // Returns false when the time runs out first. Close and CancelWrite notify cv, so the wait
    // ends as soon as either has taken effect.
    return cv.wait_for(lock, d, [&] { return closed || !writeCancels_.empty(); });
  }
  bool waitReadCancel(std::chrono::milliseconds d = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return !readCancels_.empty(); });
  }

  // quic::Stream.
  IOResult Read(std::span<uint8_t> p) override {
    std::unique_lock lock(mu);
    // A local cancel is part of the condition, so CancelRead from another thread wakes a read that
    // would otherwise wait for the server.
    cv.wait(lock, [&] { return pos < in.size() || fin || readErr || localReadErr; });
    return readLocked(p);
  }
  IOResult TryRead(std::span<uint8_t> p) override {
    std::lock_guard lock(mu);
    // Zero bytes without an error means nothing has come yet, not the end of the stream.
    if (pos == in.size() && !fin && !readErr && !localReadErr) return {0, nullptr};
    return readLocked(p);
  }
  void SetReadReadyCallback(ReadyCallback) override {}
  Error SetReadDeadline(monotime) override { return nullptr; }
  void CancelRead(StreamErrorCode code) override {
    std::lock_guard lock(mu);
    readCancels_.push_back(code);
    // The first cancel decides the error that reads report, but the list above records repeated
    // calls too, so a test can detect a double cancel.
    if (!localReadErr) localReadErr = StreamError{.StreamID = id, .ErrorCode = code};
    cv.notify_all();
  }
  void CancelWrite(StreamErrorCode code) override {
    std::lock_guard lock(mu);
    writeCancels_.push_back(code);
    if (!writeErr) writeErr = StreamError{.StreamID = id, .ErrorCode = code};
    cv.notify_all();
    // Passes on the stored error, which after an earlier cancel or shutdown is not this call's
    // code. It runs with mu held, so nothing it triggers directly may call into this stream.
    sendCancel(writeErr);
  }
  Error Close() override {
    std::lock_guard lock(mu);
    // Once the sending side is cancelled no FIN can follow: closed stays false, and so does
    // finSent().
    if (!writeCancels_.empty()) return Errorf("close called for canceled stream {}", id);
    closed = true;
    cv.notify_all();
    sendCancel(nullptr);
    return nullptr;
  }
  platform::task::Context Context() override { return sendCtx; }
  Error SetWriteDeadline(monotime) override { return nullptr; }
  Error SetDeadline(monotime) override { return nullptr; }
  protocol::StreamID StreamID() const override { return id; }
  IOResult Write(std::span<const uint8_t> p) override {
    std::unique_lock lock(mu);
    // The limit counts calls, not bytes. An error also ends the wait, which is how a blocked write
    // gets out after a cancel or a connection close.
    cv.wait(lock, [&] { return writes < blockAfter || writeErr; });
    if (writeErr) return {0, writeErr};
    if (closed) return {0, Errorf("write on closed stream {}", id)};
    writes++;
    out.insert(out.end(), p.begin(), p.end());
    return {p.size(), nullptr};
  }

 private:
  IOResult readLocked(std::span<uint8_t> p) {
    // A local cancel wins over queued bytes, which are dropped; the server's reset and FIN wait
    // until those bytes are read.
    if (localReadErr) return {0, localReadErr};
    const size_t n = std::min(p.size(), in.size() - pos);
    // With nothing to copy, the pointers may be null, which memcpy does not allow even for a
    // length of zero.
    if (n > 0) std::memcpy(p.data(), in.data() + pos, n);
    pos += n;
    // The end comes together with the last bytes: with 10 bytes and a FIN queued, a 4-byte buffer
    // gets 4, 4, then 2 with ErrEOF. A reset or close takes precedence over a FIN.
    if (pos == in.size()) {
      if (readErr) return {n, readErr};
      if (fin) return {n, ErrEOF};
    }
    return {n, nullptr};
  }

  const protocol::StreamID id;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Bytes in;
  size_t pos = 0;
  bool fin = false;
  Error readErr;       // the peer's reset or the connection's close
  Error localReadErr;  // CancelRead
  Bytes out;
  size_t writes = 0;
  bool closed = false;
  // In effect no limit, until blockWritesAfter sets one.
  size_t blockAfter = SIZE_MAX;
  Error writeErr;
  std::vector<StreamErrorCode> readCancels_, writeCancels_;
  platform::task::Context sendCtx;
  platform::task::CancelFunc sendCancel;
};

// A request stream whose server side has sent b and its FIN.
inline std::shared_ptr<pipeStream> answered(const Bytes& b) {
  // Keeps the default id 0, so several answered streams on one connection share that id.
  auto p = std::make_shared<pipeStream>();
  p->serverWrite(b);
  p->serverFin();
  return p;
}

// A unidirectional stream from the server, read only through TryRead and its callback, which
// deliver() calls the way the loop thread would.
class fakeUniStream final : public ReceiveStream {
 public:
  explicit fakeUniStream(protocol::StreamID id = 3) : id(id) {}

  // New bytes (and the end or a reset) arrive; the callback runs as the loop would run it.
  void deliver(const Bytes& b, Error end = nullptr) {
    ReadyCallback c;
    {
      std::lock_guard lock(mu);
      in.insert(in.end(), b.begin(), b.end());
      if (end) this->end = end;
      // Copied here and called after the lock is released, since the callback is expected to call
      // TryRead, which takes mu itself. The copy also stays valid if the callback replaces cb.
      c = cb;
    }
    if (c) c();
    // Like a QUIC stream, it drops the callback once it has reported its end or reset.
    if (end) {
      std::lock_guard lock(mu);
      cb = nullptr;
    }
  }
  bool hasCallback() const {
    std::lock_guard lock(mu);
    return cb != nullptr;
  }
  std::vector<StreamErrorCode> readCancels() const {
    std::lock_guard lock(mu);
    return cancels;
  }
  // Zero means the client has taken all the bytes delivered so far.
  size_t unread() const {
    std::lock_guard lock(mu);
    return in.size() - pos;
  }

  void CancelRead(StreamErrorCode code) override {
    std::lock_guard lock(mu);
    // Just recorded: bytes already queued stay readable after a cancel.
    cancels.push_back(code);
  }
  // Does not wait, unlike pipeStream's Read: with nothing queued it returns zero bytes and no
  // error.
  IOResult Read(std::span<uint8_t> p) override { return TryRead(p); }
  IOResult TryRead(std::span<uint8_t> p) override {
    std::lock_guard lock(mu);
    const size_t n = std::min(p.size(), in.size() - pos);
    if (n > 0) std::memcpy(p.data(), in.data() + pos, n);
    pos += n;
    if (pos == in.size() && end) return {n, end};
    return {n, nullptr};
  }
  Error SetReadDeadline(monotime) override { return nullptr; }
  void SetReadReadyCallback(ReadyCallback c) override {
    std::lock_guard lock(mu);
    // The callback is not run for bytes that are already queued, so whoever installs it must also
    // call TryRead to pick those up.
    cb = std::move(c);
  }
  protocol::StreamID StreamID() const override { return id; }

 private:
  const protocol::StreamID id;
  mutable std::mutex mu;
  Bytes in;
  size_t pos = 0;
  Error end;
  ReadyCallback cb;
  std::vector<StreamErrorCode> cancels;
};

// The client's control stream.
class fakeSendStream final : public SendStream {
 public:
  // These members have no lock, so read them only when no other thread can be writing.
  Bytes written;
  size_t writes = 0;
  bool closed = false;
  void CancelWrite(StreamErrorCode) override {}
  Error Close() override {
    closed = true;
    return nullptr;
  }
  platform::task::Context Context() override { return {}; }
  Error SetWriteDeadline(monotime) override { return nullptr; }
  // In QUIC, 2 is the id of the first unidirectional stream a client opens.
  protocol::StreamID StreamID() const override { return 2; }
  IOResult Write(std::span<const uint8_t> p) override {
    writes++;
    written.insert(written.end(), p.begin(), p.end());
    return {p.size(), nullptr};
  }
};

// One entry for each CloseWithError call, including calls after the connection is closed.
struct closeRecord {
  ApplicationErrorCode code = 0;
  std::string reason;
};

// A connection that hands out request streams from newStream (pipeStreams by default).
class fakeConn final : public EarlyConnection {
 public:
  explicit fakeConn(bool handshakeDone = true) {
    auto [hc, cancel] = platform::task::WithCancel(platform::task::Background());
    hsCtx = hc;
    hsCancel = cancel;
    auto [cc, ccancel] = platform::task::WithCancel(platform::task::Background());
    connCtx = cc;
    connCancel = ccancel;
    // With false, the handshake context stays open until completeHandshake() or a close, so a test
    // can hold a client at that point.
    if (handshakeDone) completeHandshake();
  }

  void completeHandshake() { hsCancel(); }

  // What OpenStreamSync hands out; null: a new pipeStream. anyStream, when set, is used
  // instead (its streams are not tracked).
  std::function<std::shared_ptr<pipeStream>()> newStream;
  // A close does not reach these streams, because they are not in pipes.
  std::function<std::shared_ptr<quic::Stream>()> anyStream;
  Error openUniErr;
  bool supportsDatagrams = false;
  std::shared_ptr<fakeSendStream> control = std::make_shared<fakeSendStream>();

  // The server opens a unidirectional stream: queued, then the accept callback runs.
  void openUni(std::shared_ptr<ReceiveStream> s) {
    ReadyCallback c;
    {
      std::lock_guard lock(mu);
      uniQueue.push_back(std::move(s));
      // If no callback is installed yet, the stream just stays queued until TryAcceptUniStream
      // takes it.
      c = acceptCb;
    }
    if (c) c();
  }

  std::vector<closeRecord> closes() const {
    std::lock_guard lock(mu);
    return closes_;
  }
  std::vector<std::shared_ptr<pipeStream>> streams() const {
    std::lock_guard lock(mu);
    return pipes;
  }
  int opened() const {
    std::lock_guard lock(mu);
    return openCount;
  }
  bool hasAcceptCallback() const {
    std::lock_guard lock(mu);
    return acceptCb != nullptr;
  }

  // EarlyConnection.
  Result<std::shared_ptr<quic::Stream>> AcceptStream(const platform::task::Context&) override {
    return NewError("not supported");
  }
  Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const platform::task::Context&) override {
    return NewError("not supported");
  }
  Error CloseWithError(ApplicationErrorCode code, std::string desc) override {
    ReadyCallback c;
    std::vector<std::shared_ptr<pipeStream>> ps;
    {
      std::lock_guard lock(mu);
      // Recorded before the check for an earlier close, so repeated closes are visible although
      // only the first has an effect.
      closes_.push_back({code, desc});
      if (closeErr) return nullptr;
      closeErr = qerr::ApplicationError{.ErrorCode = code, .ErrorMessage = desc};
      // Taken out of the member, so that a later openUni cannot run it again.
      c = std::exchange(acceptCb, nullptr);
      ps = pipes;
    }
    // closeErr can be read without the lock here: the first close sets it, and later ones return
    // before changing it. Streams fail first, then the contexts end, and the callback runs last,
    // when the closed state is visible everywhere.
    for (auto& p : ps)
      p->closeForShutdown(closeErr);
    hsCancel(closeErr);
    connCancel(closeErr);
    if (c) c();  // the close is notified, as the last notification
    return nullptr;
  }
  quic::ConnectionState ConnectionState() override {
    quic::ConnectionState s;
    s.SupportsDatagrams = supportsDatagrams;
    s.TLS.negotiatedProtocol = "h3";
    s.TLS.handshakeComplete = true;
    return s;
  }
  platform::task::Context Context() override { return connCtx; }
  platform::net::Addr LocalAddr() override { return {}; }
  Result<std::shared_ptr<quic::Stream>> OpenStream() override { return NewError("not supported"); }
  Result<std::shared_ptr<quic::Stream>> OpenStreamSync(
      const platform::task::Context& ctx) override {
    // A request whose context has already ended opens no stream and does not count in opened().
    if (Error err = ctx.Err()) return err;
    std::lock_guard lock(mu);
    if (closeErr) return closeErr;
    openCount++;
    if (anyStream) return anyStream();
    // newStream, like anyStream, runs with mu held, so it must not call methods of this connection
    // that take the lock. By default the ids are 0, 4, 8: openCount is already raised, so the
    // third stream gets 4 * (3 - 1) = 8.
    auto p = newStream ? newStream()
                       : std::make_shared<pipeStream>(protocol::StreamID(4 * (openCount - 1)));
    pipes.push_back(p);
    return std::shared_ptr<quic::Stream>(p);
  }
  Result<std::shared_ptr<SendStream>> OpenUniStream() override {
    if (openUniErr) return openUniErr;
    // Repeated calls return the same stream, so all such writes gather in control.
    return std::shared_ptr<SendStream>(control);
  }
  Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const platform::task::Context&) override {
    return NewError("not supported");
  }
  Result<std::vector<uint8_t>> ReceiveMessage(const platform::task::Context&) override {
    return NewError("not supported");
  }
  platform::net::Addr RemoteAddr() override { return {}; }
  Error SendMessage(std::span<const uint8_t>) override { return NewError("not supported"); }
  void SetAcceptStreamReadyCallback(ReadyCallback) override {}
  void SetAcceptUniStreamReadyCallback(ReadyCallback cb) override {
    std::lock_guard lock(mu);
    // Streams queued earlier do not trigger the new callback; the installer has to fetch them with
    // TryAcceptUniStream.
    acceptCb = std::move(cb);
  }
  Result<std::shared_ptr<quic::Stream>> TryAcceptStream() override {
    return std::shared_ptr<quic::Stream>();
  }
  Result<std::shared_ptr<ReceiveStream>> TryAcceptUniStream() override {
    std::lock_guard lock(mu);
    // After a close the error comes even if streams are still queued. A null stream without an
    // error means none is waiting.
    if (closeErr) return closeErr;
    if (uniQueue.empty()) return std::shared_ptr<ReceiveStream>();
    auto s = uniQueue.front();
    uniQueue.pop_front();
    return s;
  }
  platform::task::Context HandshakeComplete() override { return hsCtx; }
  std::shared_ptr<Connection> NextConnection() override { return nullptr; }

 private:
  mutable std::mutex mu;
  std::vector<closeRecord> closes_;
  Error closeErr;
  ReadyCallback acceptCb;
  std::deque<std::shared_ptr<ReceiveStream>> uniQueue;
  std::vector<std::shared_ptr<pipeStream>> pipes;
  // Counts streams from anyStream too, so it can be larger than the size of pipes.
  int openCount = 0;
  platform::task::Context hsCtx, connCtx;
  platform::task::CancelFunc hsCancel, connCancel;
};

// A dial function that hands out conn and counts its calls.
struct fakeDialer {
  // Successful dials all return this one connection; a test that needs a fresh one must replace it
  // between dials.
  std::shared_ptr<fakeConn> conn = std::make_shared<fakeConn>();
  std::atomic<int> dials{0};
  Error err;
  std::string lastAddr;
  std::shared_ptr<const Config> lastConf;
  std::shared_ptr<const platform::tls::Config> lastTLS;

  dialFunc func() {
    // The function holds a pointer to this dialer, so the dialer must outlive any client that may
    // still dial.
    return [this](const platform::task::Context&, const std::string& addr,
                  std::shared_ptr<const platform::tls::Config> tls,
                  std::shared_ptr<const Config> conf) -> Result<std::shared_ptr<EarlyConnection>> {
      dials++;
      lastAddr = addr;
      lastConf = conf;
      lastTLS = tls;
      // Checked after the recording, so failed dials are counted and their arguments kept as well.
      if (err) return err;
      return std::shared_ptr<EarlyConnection>(conn);
    };
  }
};

}  // namespace quic::http3
