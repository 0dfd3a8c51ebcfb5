// The server's unidirectional streams, read on the connection's loop thread.
//
// Each stream is read through its readiness callback with TryRead, as far as its type needs,
// by a small state machine that keeps what it has of a varint and nothing of skipped payloads,
// so a stream costs a few dozen bytes whatever the server sends (the SETTINGS payload, at most
// 8192 bytes, is the only thing collected).
//
// Threads: the accept callback and each stream's read callback run on the loop thread; the
// first accept and the first read of each stream also run on the thread that installs the
// callbacks (streams that arrived before), possibly at the same time as the loop's. A stream's
// mutex serialises its two readers; what a reader decides to do to the connection (close it)
// is done after the mutex is released, since closing from another thread waits for the loop,
// which may be about to call into this stream.

#include <array>
#include <cstring>
#include <mutex>

#include "http3/client.h"
#include "http3/frames.h"

namespace quic::http3 {

namespace {

// A varint collected byte by byte.
struct varintReader {
  std::array<uint8_t, 8> b{};
  size_t have = 0;

  // Takes bytes from in (advancing it) until the varint is complete: true then.
  bool feed(std::span<const uint8_t>& in) {
    while (!in.empty()) {
      b[have++] = in.front();
      in = in.subspan(1);
      if (have == size_t(1) << (b[0] >> 6)) return true;
    }
    return false;
  }
  uint64_t value() {
    uint64_t v = b[0] & 0x3f;
    for (size_t i = 1; i < have; i++)
      v = v << 8 | b[i];
    have = 0;
    return v;
  }
};

// What a reader does after releasing the stream's mutex.
struct action {
  enum kind { none, closeConn, cancelRead } what = none;
  ErrCode code;
  std::string reason;
  bool finished = false;  // nothing more is read: remove the callback
};

class uniStream : public std::enable_shared_from_this<uniStream> {
 public:
  uniStream(std::shared_ptr<ReceiveStream> str, std::weak_ptr<EarlyConnection> conn,
            bool enableDatagram, utils::Logger logger)
      : str(std::move(str)),
        conn(std::move(conn)),
        enableDatagram(enableDatagram),
        logger(std::move(logger)) {}

  void start() {
    str->SetReadReadyCallback([self = shared_from_this()] { self->onReadable(); });
    onReadable();  // what arrived before the callback
  }

 private:
  enum class phase { streamType, frameType, frameLength, skipPayload, settings, done };

  void onReadable() {
    // The callback may be removed (and with it the lambda holding this) while it runs.
    auto self = shared_from_this();
    action a;
    {
      std::lock_guard lock(mu);
      if (p == phase::done) return;
      a = readLocked();
      if (a.finished) p = phase::done;
    }
    if (a.finished) str->SetReadReadyCallback(nullptr);
    if (a.what == action::cancelRead) str->CancelRead(a.code);
    if (a.what == action::closeConn) {
      if (auto c = conn.lock()) (void)c->CloseWithError(a.code, std::move(a.reason));
    }
  }

  action readLocked() {
    std::array<uint8_t, 256> buf;
    for (;;) {
      IOResult r = str->TryRead(buf);
      std::span<const uint8_t> in(buf.data(), r.n);
      if (action a = consume(in); a.finished) return a;
      if (r.err) {
        if (p == phase::streamType) {
          logger.Debugf("reading stream type on stream {} failed: {}", str->StreamID(), r.err);
          return {.finished = true};
        }
        return {.what = action::closeConn, .code = ErrCodeFrameError, .finished = true};
      }
      if (r.n < buf.size()) return {};  // all there is for now; the callback re-arms
    }
  }

  // Runs the state machine over in.
  action consume(std::span<const uint8_t> in) {
    while (!in.empty()) {
      switch (p) {
        case phase::streamType:
          if (!v.feed(in)) break;
          switch (uint64_t t = v.value()) {
            case streamTypeControlStream:
              p = phase::frameType;
              break;
            case streamTypePushStream:
              return {.what = action::closeConn, .code = ErrCodeIDError, .finished = true};
            case streamTypeQPACKEncoderStream:
            case streamTypeQPACKDecoderStream:
              return {.finished = true};
            default:
              (void)t;
              return {
                  .what = action::cancelRead, .code = ErrCodeStreamCreationError, .finished = true};
          }
          break;
        case phase::frameType:
          if (!v.feed(in)) break;
          frameType = v.value();
          p = phase::frameLength;
          break;
        case phase::frameLength: {
          if (!v.feed(in)) break;
          remaining = v.value();
          if (frameType == 0x0 || frameType == 0x1) {
            return {.what = action::closeConn, .code = ErrCodeMissingSettings, .finished = true};
          }
          if (frameType != 0x4) {
            p = remaining == 0 ? phase::frameType : phase::skipPayload;
            break;
          }
          if (remaining > maxSettingsFrameLen) {
            return {.what = action::closeConn, .code = ErrCodeFrameError, .finished = true};
          }
          p = phase::settings;
          settings.reserve(size_t(remaining));
          if (remaining == 0) return settingsDone();
          break;
        }
        case phase::skipPayload: {
          const size_t n = size_t(std::min<uint64_t>(remaining, in.size()));
          in = in.subspan(n);
          remaining -= n;
          if (remaining == 0) p = phase::frameType;
          break;
        }
        case phase::settings: {
          const size_t n = size_t(std::min<uint64_t>(remaining, in.size()));
          settings.insert(settings.end(), in.begin(), in.begin() + ptrdiff_t(n));
          in = in.subspan(n);
          remaining -= n;
          if (remaining == 0) return settingsDone();
          break;
        }
        case phase::done:
          return {.finished = true};
      }
    }
    return {};
  }

  action settingsDone() {
    auto f = parseSettingsPayload(settings);
    if (!f.ok()) return {.what = action::closeConn, .code = ErrCodeFrameError, .finished = true};
    if (f->Datagram && enableDatagram) {
      // The connection's state is read on the loop thread here, which its contract allows.
      auto c = conn.lock();
      if (c && !c->ConnectionState().SupportsDatagrams) {
        return {.what = action::closeConn,
                .code = ErrCodeSettingsError,
                .reason = "missing QUIC Datagram support",
                .finished = true};
      }
    }
    return {.finished = true};
  }

  const std::shared_ptr<ReceiveStream> str;
  const std::weak_ptr<EarlyConnection> conn;
  const bool enableDatagram;
  const utils::Logger logger;

  std::mutex mu;  // guards everything below
  phase p = phase::streamType;
  varintReader v;
  uint64_t frameType = 0;
  uint64_t remaining = 0;  // payload bytes of the current frame still to come
  std::vector<uint8_t> settings;
};

void acceptUniStreams(const std::weak_ptr<EarlyConnection>& weak, bool enableDatagram,
                      const utils::Logger& logger) {
  auto c = weak.lock();
  if (!c) return;
  for (;;) {
    auto str = c->TryAcceptUniStream();
    if (!str.ok()) {
      logger.Debugf("accepting unidirectional stream failed: {}", str.error());
      return;
    }
    if (!*str) return;  // none waiting; the callback re-arms
    std::make_shared<uniStream>(std::move(*str), weak, enableDatagram, logger)->start();
  }
}

}  // namespace

void handleUnidirectionalStreams(const std::shared_ptr<EarlyConnection>& conn, bool enableDatagram,
                                 const utils::Logger& logger) {
  std::weak_ptr<EarlyConnection> weak = conn;
  conn->SetAcceptUniStreamReadyCallback(
      [weak, enableDatagram, logger] { acceptUniStreams(weak, enableDatagram, logger); });
  acceptUniStreams(weak, enableDatagram, logger);  // streams that arrived before
}

}  // namespace quic::http3
