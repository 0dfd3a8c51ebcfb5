#pragma once
// Test support for the Transport, the server and the dial: a fake connection with the
// contexts the endpoints watch, constructors that make and record fakes, a UDP peer on
// loopback, and builders and readers of the datagrams a client and a server exchange.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/handshake/initial_aead.h"
#include "internal/handshake/retry.h"
#include "internal/protocol/connection_id.h"
#include "internal/protocol/version.h"
#include "internal/qerr/errors.h"
#include "internal/wire/connection_close_frame.h"
#include "internal/wire/extended_header.h"
#include "internal/wire/frame_parser.h"
#include "internal/wire/header.h"
#include "logging/tracer.h"
#include "platform/base/reader.h"
#include "platform/base/time.h"
#include "platform/task/context.h"
#include "quic/packet_unpacker.h"
#include "quic/packing_testing.h"
#include "quic/quic_conn.h"
#include "quic/server.h"
#include "quic/socket_test_helpers.h"
#include "quic/transport.h"
#include "quic/udp_conn.h"

namespace quic::testing {

using platform::task::Background;
using platform::task::CancelFunc;
using platform::task::WithCancel;

// A connection that does nothing but what a test tells it: it records what reaches it, and
// becomes ready, completes its handshake or ends on cue, cancelling its contexts the way the
// real connection does (readiness without a cause, then the end with the close error).
class fakeQuicConn final : public quicConn {
 public:
  explicit fakeQuicConn(protocol::Perspective p) : perspective(p) {
    std::tie(early_, earlyCancel_) = WithCancel(Background());
    std::tie(handshake_, handshakeCancel_) = WithCancel(Background());
    std::tie(ctx_, ctxCancel_) = WithCancel(Background());
  }

  // ---- What the constructor was given.
  protocol::ConnectionID origDestConnID, clientDestConnID, destConnID, srcConnID;
  std::optional<protocol::ConnectionID> retrySrcConnID;
  bool clientAddressValidated = false;
  protocol::VersionNumber version;
  protocol::PacketNumber initialPacketNumber = 0;
  bool hasNegotiatedVersion = false;
  std::shared_ptr<const Config> conf;
  std::shared_ptr<const platform::tls::Config> tlsConf;
  connEndpoint ep;
  uint64_t tracingID = 0;

  // Runs inside run(), on the caller's thread (the server's packet thread or the dialer).
  std::function<void(fakeQuicConn&)> onRun;
  // Runs when the connection ends (destroy, shutdown, end), before Context() is cancelled.
  std::function<void(fakeQuicConn&)> onEnd;
  // On its end the connection removes its IDs from the map, as a real one does (which also
  // breaks the map's reference cycle through the connection's endpoint), unless this is set.
  bool keepIDsOnEnd = false;

  // ---- Driving it.
  void becomeEarlyReady() { earlyCancel_(); }
  void completeHandshake() {
    earlyCancel_();
    handshakeCancel_();
  }
  void end(Error err) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      endErr_ = err;
    }
    earlyCancel_(err);
    handshakeCancel_(err);
    if (onEnd) onEnd(*this);
    if (ep.runner && !keepIDsOnEnd) {
      ep.runner->Remove(srcConnID);
      if (perspective == protocol::PerspectiveServer) ep.runner->Remove(clientDestConnID);
    }
    ctxCancel_(err);
  }

  // ---- What happened to it.
  // The size of each datagram received, in order.
  std::vector<size_t> packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }
  bool waitPackets(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return packets_.size() >= n; });
  }
  bool ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  int shutdowns() {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }
  Error destroyedWith() {
    std::lock_guard lock(mu_);
    return destroyErr_;
  }
  bool waitEnded() { return ctx_.WaitDone(platform::base::Now() + std::chrono::seconds(5)); }

  // ---- quicConn.
  protocol::VersionNumber GetVersion() override { return version; }
  platform::task::Context earlyConnReady() override { return early_; }
  void run(platform::task::LoopPool&) override {
    {
      std::lock_guard lock(mu_);
      ran_ = true;
    }
    if (onRun) onRun(*this);
  }
  void destroyImpl(Error err) override {
    {
      std::lock_guard lock(mu_);
      if (!destroyErr_) destroyErr_ = err;
    }
    end(err);
  }

  // ---- packetHandler.
  void destroy(Error err) override { destroyImpl(err); }
  protocol::Perspective getPerspective() const override { return perspective; }
  void handlePacket(receivedPacket p) override {
    std::lock_guard lock(mu_);
    packets_.push_back(p.data.size());
    cv_.notify_all();
  }
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      shutdowns_++;
    }
    end(qerr::ApplicationError{});
  }

  // ---- EarlyConnection (nothing of it is used by the endpoints).
  platform::task::Context HandshakeComplete() override { return handshake_; }
  std::shared_ptr<Connection> NextConnection() override { return nullptr; }
  Result<std::shared_ptr<Stream>> AcceptStream(const platform::task::Context&) override {
    return ErrClosed;
  }
  Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const platform::task::Context&) override {
    return ErrClosed;
  }
  Error CloseWithError(ApplicationErrorCode code, std::string desc) override {
    end(qerr::ApplicationError{.ErrorCode = code, .ErrorMessage = std::move(desc)});
    return nullptr;
  }
  quic::ConnectionState ConnectionState() override { return {}; }
  platform::task::Context Context() override { return ctx_; }
  platform::net::Addr LocalAddr() override { return {}; }
  Result<std::shared_ptr<Stream>> OpenStream() override { return ErrClosed; }
  Result<std::shared_ptr<Stream>> OpenStreamSync(const platform::task::Context&) override {
    return ErrClosed;
  }
  Result<std::shared_ptr<SendStream>> OpenUniStream() override { return ErrClosed; }
  Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const platform::task::Context&) override {
    return ErrClosed;
  }
  Result<std::vector<uint8_t>> ReceiveMessage(const platform::task::Context&) override {
    return ErrClosed;
  }
  platform::net::Addr RemoteAddr() override {
    return ep.conn ? ep.conn->RemoteAddr() : platform::net::Addr();
  }
  Error SendMessage(std::span<const uint8_t>) override { return ErrClosed; }
  void SetAcceptStreamReadyCallback(ReadyCallback) override {}
  void SetAcceptUniStreamReadyCallback(ReadyCallback) override {}
  Result<std::shared_ptr<Stream>> TryAcceptStream() override { return ErrClosed; }
  Result<std::shared_ptr<ReceiveStream>> TryAcceptUniStream() override { return ErrClosed; }

  const protocol::Perspective perspective;

 private:
  platform::task::Context early_, handshake_, ctx_;
  CancelFunc earlyCancel_, handshakeCancel_, ctxCancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> packets_;
  bool ran_ = false;
  bool ended_ = false;
  int shutdowns_ = 0;
  Error endErr_, destroyErr_;
};

// Makes fake connections for the server or the dial and keeps them, in order.
class fakeConnFactory {
 public:
  // Runs on each new connection before it is handed over (set onRun, onEnd there).
  std::function<void(fakeQuicConn&)> onCreate;

  newConnectionFunc server() {
    return [this](connEndpoint ep, const protocol::ConnectionID& origDestConnID,
                  const protocol::ConnectionID* retrySrcConnID,
                  const protocol::ConnectionID& clientDestConnID,
                  const protocol::ConnectionID& destConnID, const protocol::ConnectionID& srcConnID,
                  std::shared_ptr<ConnectionIDGenerator>, const protocol::StatelessResetToken&,
                  std::shared_ptr<const Config> conf,
                  std::shared_ptr<const platform::tls::Config> tlsConf,
                  std::shared_ptr<handshake::TokenGenerator>, bool clientAddressValidated,
                  std::shared_ptr<logging::ConnectionTracer>, uint64_t tracingID, utils::Logger,
                  protocol::VersionNumber v) {
      auto c = std::make_shared<fakeQuicConn>(protocol::PerspectiveServer);
      c->ep = std::move(ep);
      c->origDestConnID = origDestConnID;
      if (retrySrcConnID) c->retrySrcConnID = *retrySrcConnID;
      c->clientDestConnID = clientDestConnID;
      c->destConnID = destConnID;
      c->srcConnID = srcConnID;
      c->conf = std::move(conf);
      c->tlsConf = std::move(tlsConf);
      c->clientAddressValidated = clientAddressValidated;
      c->tracingID = tracingID;
      c->version = v;
      return add(c);
    };
  }

  newClientConnectionFunc client() {
    return [this](connEndpoint ep, const protocol::ConnectionID& destConnID,
                  const protocol::ConnectionID& srcConnID, std::shared_ptr<ConnectionIDGenerator>,
                  std::shared_ptr<const Config> conf,
                  std::shared_ptr<const platform::tls::Config> tlsConf,
                  protocol::PacketNumber initialPacketNumber, bool hasNegotiatedVersion,
                  std::shared_ptr<logging::ConnectionTracer>, uint64_t tracingID, utils::Logger,
                  protocol::VersionNumber v) {
      auto c = std::make_shared<fakeQuicConn>(protocol::PerspectiveClient);
      c->ep = std::move(ep);
      c->destConnID = destConnID;
      c->srcConnID = srcConnID;
      c->conf = std::move(conf);
      c->tlsConf = std::move(tlsConf);
      c->initialPacketNumber = initialPacketNumber;
      c->hasNegotiatedVersion = hasNegotiatedVersion;
      c->tracingID = tracingID;
      c->version = v;
      return add(c);
    };
  }

  std::vector<std::shared_ptr<fakeQuicConn>> conns() {
    std::lock_guard lock(mu_);
    return conns_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  // Waits until n connections were made and started (run), so that the server has done
  // everything it does for a new connection.
  bool waitCount(size_t n) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return conns_.size() >= n; })) {
        return false;
      }
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (size_t i = 0; i < n; i++) {
      while (!conns()[i]->ran()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    return true;
  }
  // Forgets the connections made so far.
  void clear() {
    std::lock_guard lock(mu_);
    conns_.clear();
  }
  // Ends every connection still running (so that nothing waits at the end of a test).
  void endAll() {
    for (auto& c : conns())
      c->end(qerr::ApplicationError{});
  }

 private:
  std::shared_ptr<quicConn> add(const std::shared_ptr<fakeQuicConn>& c) {
    if (onCreate) onCreate(*c);
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    cv_.notify_all();
    return c;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<fakeQuicConn>> conns_;
};

// A UDP socket on loopback that plays the remote side.
class udpPeer {
 public:
  explicit udpPeer(const char* bind = "127.0.0.1:0") : c_(listen(bind)) {}
  ~udpPeer() { (void)c_->Close(); }
  platform::net::Addr addr() const { return c_->LocalAddr(); }
  void send(std::span<const uint8_t> b, const platform::net::Addr& to) {
    auto n = c_->WriteTo(b, to);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // The next datagram, or none after timeout.
  std::optional<std::vector<uint8_t>> recv(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    std::vector<uint8_t> b(65536);
    (void)c_->SetReadDeadline(platform::base::Now() + timeout);
    auto r = c_->ReadFrom(b);
    (void)c_->SetReadDeadline({});
    if (!r) return std::nullopt;
    b.resize(r->N);
    return b;
  }
  // Nothing arrives within the time (a short wait: only where nothing is expected).
  bool silent(std::chrono::milliseconds timeout = std::chrono::milliseconds(200)) {
    return !recv(timeout).has_value();
  }

 private:
  std::shared_ptr<UDPConn> c_;
};

inline protocol::ConnectionID connID(std::initializer_list<uint8_t> b) {
  std::vector<uint8_t> v(b);
  return protocol::ParseConnectionID(v);
}
inline protocol::ConnectionID connIDOfLen(int n, uint8_t seed) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    v[size_t(i)] = uint8_t(seed + i);
  return protocol::ParseConnectionID(v);
}

// A client's Initial of exactly `size` bytes (payload PING and padding), protected with the
// client Initial keys of dest, so that the server can decrypt it.
inline std::vector<uint8_t> clientInitial(protocol::VersionNumber v,
                                          const protocol::ConnectionID& dest,
                                          const protocol::ConnectionID& src,
                                          std::vector<uint8_t> token = {}, size_t size = 1200,
                                          protocol::PacketNumber pn = 0) {
  auto aead = handshake::NewInitialAEAD(dest, protocol::PerspectiveClient, v);
  wire::ExtendedHeader hdr = testLongHeader(protocol::EncryptionInitial, dest, src, pn, 4, v);
  hdr.Header.Token = std::move(token);
  std::vector<uint8_t> payload(size - size_t(hdr.GetLength(v)) - aead.sealer->Overhead(), 0);
  payload[0] = 0x01;  // PING, then PADDING
  auto b = sealLongHeaderPacket(*aead.sealer, std::move(hdr), payload, v);
  EXPECT_EQ(b.size(), size);
  return b;
}

// A long header of the given version and type bits (0 Initial ... 3; bits 5 and 4) with
// connection IDs and a body of zeros up to size bytes. Nothing is protected: for the checks
// that come before decryption.
inline std::vector<uint8_t> longHeader(uint32_t version, uint8_t typeBits,
                                       const protocol::ConnectionID& dest,
                                       const protocol::ConnectionID& src, size_t size) {
  std::vector<uint8_t> b;
  b.push_back(uint8_t(0xc0 | (typeBits << 4)));
  for (int i = 3; i >= 0; i--)
    b.push_back(uint8_t(version >> (8 * i)));
  b.push_back(uint8_t(dest.Len()));
  b.insert(b.end(), dest.Bytes().begin(), dest.Bytes().end());
  b.push_back(uint8_t(src.Len()));
  b.insert(b.end(), src.Bytes().begin(), src.Bytes().end());
  b.resize(std::max(size, b.size()), 0);
  return b;
}

// A 0-RTT packet (type bits of v) for dest, marked with tag in its last byte.
inline std::vector<uint8_t> zeroRTTPacket(protocol::VersionNumber v,
                                          const protocol::ConnectionID& dest, size_t size = 100,
                                          uint8_t tag = 0) {
  const uint8_t bits = v == protocol::Version2 ? 2 : 1;
  auto b = longHeader(v, bits, dest, connIDOfLen(8, 0x50), size);
  b.back() = tag;
  return b;
}

// A short header for dest with a body of filler up to size bytes.
inline std::vector<uint8_t> shortHeader(const protocol::ConnectionID& dest, size_t size,
                                        uint8_t filler = 0x5a) {
  std::vector<uint8_t> b(size, filler);
  b[0] = 0x40;
  std::memcpy(b.data() + 1, dest.Bytes().data(), size_t(dest.Len()));
  return b;
}

// The error code of the CONNECTION_CLOSE in a server's Initial answering a client whose first
// Initial went to origDest; none when the datagram is not such a packet.
inline std::optional<uint64_t> connectionCloseCode(std::vector<uint8_t> d,
                                                   const protocol::ConnectionID& origDest,
                                                   protocol::VersionNumber v) {
  wire::Header hdr;
  std::span<const uint8_t> packet, rest;
  if (wire::ParsePacket(d, hdr, packet, rest)) return std::nullopt;
  if (hdr.Type != protocol::PacketTypeInitial) return std::nullopt;
  auto aead = handshake::NewInitialAEAD(origDest, protocol::PerspectiveClient, v);
  std::span<uint8_t> all(d.data(), packet.size());
  wire::ExtendedHeader eh;
  if (unpackLongHeader(*aead.opener, hdr, all, v, eh)) return std::nullopt;
  EXPECT_EQ(eh.PacketNumber, 0);
  EXPECT_EQ(eh.PacketNumberLen, 4);
  const size_t extLen = size_t(eh.ParsedLen());
  auto n = aead.opener->Open(all.subspan(extLen), all.subspan(extLen), eh.PacketNumber,
                             all.first(extLen));
  if (!n) return std::nullopt;
  platform::base::Reader fr(all.subspan(extLen, *n));
  auto typ = fr.ReadByte();
  if (!typ || *typ != 0x1c) return std::nullopt;
  auto f = wire::parseConnectionCloseFrame(fr, *typ, v);
  if (!f) return std::nullopt;
  return f->ErrorCode;
}

// An endpoint tracer that records what it is told.
class recordingTracer final : public logging::Tracer {
 public:
  struct drop {
    logging::PacketType type;
    protocol::ByteCount size;
    logging::PacketDropReason reason;
    friend bool operator==(const drop&, const drop&) = default;
  };
  void DroppedPacket(const platform::net::Addr&, logging::PacketType pt, protocol::ByteCount size,
                     logging::PacketDropReason reason) override {
    std::lock_guard lock(mu_);
    drops_.push_back({pt, size, reason});
    cv_.notify_all();
  }
  void SentPacket(const platform::net::Addr&, const wire::Header& hdr, protocol::ByteCount,
                  std::vector<logging::Frame> frames) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(hdr.Type, frames.size());
  }
  void SentVersionNegotiationPacket(const platform::net::Addr&,
                                    const protocol::ArbitraryLenConnectionID&,
                                    const protocol::ArbitraryLenConnectionID&,
                                    std::span<const logging::VersionNumber>) override {
    std::lock_guard lock(mu_);
    versionNegotiations_++;
  }
  std::vector<drop> drops() {
    std::lock_guard lock(mu_);
    return drops_;
  }
  size_t countDrops(logging::PacketType pt, logging::PacketDropReason reason) {
    std::lock_guard lock(mu_);
    return size_t(std::count_if(drops_.begin(), drops_.end(),
                                [&](const drop& d) { return d.type == pt && d.reason == reason; }));
  }
  bool waitDrops(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return drops_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<drop> drops_;
  std::vector<std::pair<protocol::PacketType, size_t>> sent_;
  int versionNegotiations_ = 0;
};

}  // namespace quic::testing

namespace quic {

// Reaches into a Transport and its server.
struct transportTestPeer {
  static Error init(Transport& t, bool allowZeroLengthConnIDs = false) {
    return t.init(allowZeroLengthConnIDs);
  }
  static std::shared_ptr<packetHandlerMap> handlers(Transport& t) { return t.handlerMap; }
  static bool readerEnded(Transport& t) { return t.listening.Closed(); }
};

struct serverTestPeer {
  static baseServer& server(EarlyListener& l) { return *dynamic_cast<earlyListener&>(l).server_; }
  static int64_t pendingHandshakes(EarlyListener& l) { return server(l).pendingHandshakes.load(); }
  static int32_t acceptQueueLen(EarlyListener& l) { return server(l).connQueueLen.load(); }
  static std::shared_ptr<handshake::TokenGenerator> tokens(EarlyListener& l) {
    return server(l).tokenGenerator;
  }
};

}  // namespace quic
