#pragma once
// Test support for the connection: a client and a server connection over an in-memory network,
// with real crypto (generated certificates), real packet handler maps and a small stand-in for
// the endpoints (routing by connection ID, stateless-reset detection, the server's creation of
// connections for new Initials, optionally with a Retry).
//
// Two ways to run it:
//   - virtual time (the default): one thread, the test's, runs every connection's loop on a
//     virtual clock that jumps to the next deadline or delivery when nothing else is ready.
//     Deterministic (impairments come from a seeded generator) and fast even for time-outs of
//     minutes. Application calls must not block (small writes, TryRead, TryAccept...).
//   - real time: the connections run on a LoopPool, their send queues on socket writers, the
//     network delivers on the writer threads; applications use blocking calls from their own
//     threads.
//
// Threads: the pair's methods from the test's thread; the network's internals lock themselves.

#include <pthread.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/handshake/token_generator.h"
#include "internal/protocol/connection_id.h"
#include "internal/protocol/version.h"
#include "internal/utils/log.h"
#include "logging/null_tracer.h"
#include "logging/tracer.h"
#include "platform/base/pool.h"
#include "platform/task/loop_pool.h"
#include "platform/tls/config.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/fake_timer_scheduler.h"
#include "quic/packet_handler_map.h"
#include "quic/socket_writer.h"

namespace quic {

// The connection's private state, for tests. Only while its loop does not run on another
// thread: under virtual time, or after the loop ended.
struct connectionPeer {
  static bool handshakeConfirmed(const connection& c) { return c.handshakeConfirmed; }
  static bool handshakeComplete(const connection& c) { return c.handshakeComplete; }
  static size_t undecryptablePackets(const connection& c) { return c.undecryptablePackets.size(); }
  static monotime deadline(const connection& c) { return c.timer.deadline; }
  static protocol::ByteCount maxPacketSize(const connection& c) { return c.maxPacketSize(); }
  static ackhandler::SentPacketHandler& sentPacketHandler(connection& c) {
    return *c.sentPacketHandler;
  }
  static handshake::CryptoSetup& cryptoSetup(connection& c) { return *c.cryptoStreamHandler; }
  static framer& framerOf(connection& c) { return *c.framer_; }
  static std::chrono::nanoseconds idleTimeout(const connection& c) { return c.idleTimeout; }
  static std::chrono::nanoseconds keepAliveInterval(const connection& c) {
    return c.keepAliveInterval;
  }
  static void onStreamCompleted(connection& c, protocol::StreamID id) { c.onStreamCompleted(id); }
};

}  // namespace quic

namespace quic::testing {

enum class side { client, server };
inline side other(side s) { return s == side::client ? side::server : side::client; }

// What happens to datagrams on the way, per direction.
struct linkOptions {
  double loss = 0;       // dropped
  double duplicate = 0;  // delivered twice
  double reorder = 0;    // held back behind the next datagram of the direction
  uint64_t seed = 1;
  std::chrono::nanoseconds delay{0};  // one-way delay (virtual time only)
};

struct pairOptions {
  bool virtualTime = true;
  protocol::VersionNumber version = protocol::Version1;
  Config client;  // populated by the pair
  Config server;
  // Null: the test certificates, ALPN "h3", the client without verification.
  std::shared_ptr<platform::tls::Config> clientTLS;
  std::shared_ptr<platform::tls::Config> serverTLS;
  // The server answers a client's first Initial without a token with a Retry.
  bool retry = false;
  linkOptions link;
  bool gso = false;  // the send connections report segmentation offload
  bool df = true;    // the send connections report don't-fragment (path MTU discovery)
  int connIDLen = 4;
  size_t loopThreads = 2;  // real time
  // Real time: each side's connections on a loop pool of their own (one thread each), so that
  // each side's loop thread can be measured.
  bool loopPerSide = false;
  // Keep every datagram for Sent() (false for long transfers: only counted).
  bool recordSent = true;
  // A tracer per connection; empty: none.
  std::function<std::shared_ptr<logging::ConnectionTracer>(side)> tracer;
  // Changes what a connection of side receives as its peer's transport parameters.
  std::function<void(side, wire::TransportParameters&)> peerTransportParameters;
  // The endpoints answer a short-header datagram for an unknown connection ID with a
  // stateless reset (as a transport with a reset key does).
  bool statelessResets = true;
  utils::Logger logger;
};

// A datagram as it left one side.
struct datagram {
  side from;
  std::vector<uint8_t> bytes;
};

// The largest send of one side: bytes, and datagrams (GSO segments) in it.
struct batchSize {
  size_t bytes = 0, segments = 0;
};

class pairNetwork;

class connPair {
 public:
  explicit connPair(pairOptions o = {});
  // Ends every connection still running (without a word to the peer) and everything else.
  ~connPair();
  connPair(const connPair&) = delete;
  connPair& operator=(const connPair&) = delete;

  // Makes and starts a client connection (another one each call, e.g. for resumption).
  std::shared_ptr<connection> Dial();
  // The newest server connection, null before the server made one.
  std::shared_ptr<connection> Server() const;
  std::shared_ptr<connection> Client() const;

  // Runs until done() holds (true) or limit passed (false): virtual time, or real time.
  bool Run(const std::function<bool()>& done, std::chrono::nanoseconds limit);
  // Runs for d (virtual time: exactly; real time: sleeps).
  void RunFor(std::chrono::nanoseconds d);
  bool RunUntilHandshakeConfirmed(std::chrono::nanoseconds limit = std::chrono::seconds(10));
  // Runs until both connections' loops have ended.
  bool RunUntilClosed(std::chrono::nanoseconds limit = std::chrono::seconds(10));
  monotime Now() const;

  // Every datagram sent so far (after the filter), in order.
  std::vector<datagram> Sent() const;
  // Datagrams and bytes sent by from so far (also without recordSent).
  std::pair<uint64_t, uint64_t> SentCount(side from) const;
  // The largest send of from so far.
  batchSize LargestBatch(side from) const;
  // Real time with loopPerSide: the loop thread of side's pool (for its CPU clock).
  pthread_t LoopThread(side s);
  // The writer thread that sent side's datagrams, once one was sent (0 before).
  pthread_t WriterThread(side s) const;
  void ClearSent();
  // Decides about each datagram before the impairments: false drops it.
  void SetFilter(std::function<bool(const datagram&)> f);
  // Delivers bytes to `to` as if sent by the other side.
  void Inject(side to, std::span<const uint8_t> bytes);
  // Changes the impairments from now on.
  void SetLink(const linkOptions& l);

  const Config& ConfigOf(side s) const;
  const std::shared_ptr<packetHandlerMap>& Map(side s) const;
  pairNetwork& Network() { return *net; }

 private:
  std::shared_ptr<pairNetwork> net;
};

// A tracer that records what tests look at, as lines: "dropped level Initial", "sent
// NEW_CONNECTION_ID <seq> <id>", "sent HANDSHAKE_DONE", "received HANDSHAKE_DONE", "sent
// NEW_TOKEN", "dropped packet 1-RTT reason 5", "buffered 1-RTT", "updated key 1 remote", "closed:
// <error>", "retry". Thread-safe.
class eventTracer final : public logging::NullConnectionTracer {
 public:
  std::vector<std::string> Events() const;
  // Lines that start with prefix, in order.
  std::vector<std::string> Matching(std::string_view prefix) const;
  // How many lines equal line.
  int Count(std::string_view line) const;
  // The position of the first line equal to line; -1 when none.
  int IndexOf(std::string_view line) const;

  void BufferedPacket(logging::PacketType pt, logging::ByteCount) override;
  void Close() override;
  void ClosedConnection(const Error& e) override;
  void DroppedEncryptionLevel(logging::EncryptionLevel l) override;
  void DroppedPacket(logging::PacketType pt, logging::ByteCount,
                     logging::PacketDropReason r) override;
  void ReceivedLongHeaderPacket(const wire::ExtendedHeader&, logging::ByteCount,
                                std::vector<logging::Frame> frames) override;
  void ReceivedRetry(const wire::Header&) override;
  void ReceivedShortHeaderPacket(const logging::ShortHeader&, logging::ByteCount,
                                 std::vector<logging::Frame> frames) override;
  void SentLongHeaderPacket(const wire::ExtendedHeader&, logging::ByteCount, const wire::AckFrame*,
                            std::vector<logging::Frame> frames) override;
  void SentShortHeaderPacket(const logging::ShortHeader&, logging::ByteCount, const wire::AckFrame*,
                             std::vector<logging::Frame> frames) override;
  void UpdatedKey(logging::KeyPhase generation, bool remote) override;

 private:
  void add(std::string line);
  void frames(const char* dir, const std::vector<logging::Frame>& fs);

  mutable std::mutex mu;
  std::vector<std::string> events;
};

// The pool counters that every test ends balanced with: packet buffers (all three sizes),
// STREAM frames and sent-packet records given out and given back.
struct poolCounts {
  uint64_t smallGets = 0, smallPuts = 0, largeGets = 0, largePuts = 0;
  uint64_t batchGets = 0, batchPuts = 0;
  uint64_t frameGets = 0, framePuts = 0;
  uint64_t packetGets = 0, packetPuts = 0;
  static poolCounts Now();
};
// Empty when every pool gave back what it handed out since `before`; otherwise what is missing.
std::string unbalanced(const poolCounts& before);

// The TLS configurations of the tests: a server with the test certificate, a client that
// skips verification, both with ALPN "h3". The client has a session cache when sessions is
// true (resumption and 0-RTT).
std::shared_ptr<platform::tls::Config> testServerTLS();
std::shared_ptr<platform::tls::Config> testClientTLS(bool sessions = false);

// A Retry packet from the server with source ID newID to a client whose Initial had
// destination ID origDest and source ID clientSrc.
std::vector<uint8_t> composeRetry(protocol::VersionNumber v,
                                  const protocol::ConnectionID& clientSrc,
                                  const protocol::ConnectionID& newID,
                                  const protocol::ConnectionID& origDest,
                                  std::span<const uint8_t> token);

// n bytes that depend on seed (and differ at every position), to check data arrives intact.
std::vector<uint8_t> pattern(size_t n, uint64_t seed);
// Writes data in chunks of chunk bytes, then closes the stream; the first error.
Error writeAll(SendStream& s, std::span<const uint8_t> data, size_t chunk = 64 * 1024);
// Reads until the end of the stream (blocking); the data and the error that ended it (null at
// the end of the stream).
std::pair<std::vector<uint8_t>, Error> readAll(ReceiveStream& s, size_t chunk = 64 * 1024);
// Reads what is there without waiting; true once the end of the stream was read.
bool tryReadAll(ReceiveStream& s, std::vector<uint8_t>& into);

// The payload of a packet holding frames.
std::vector<uint8_t> payloadOfFrames(const std::vector<wire::Frame>& frames,
                                     protocol::VersionNumber v = protocol::Version1);
template <class... F>
std::vector<uint8_t> payloadOf(F&&... f) {
  std::vector<wire::Frame> frames;
  (frames.emplace_back(std::forward<F>(f)), ...);
  return payloadOfFrames(frames);
}
// A protected 1-RTT packet to dest with a 4-byte packet number; firstByteBits are or-ed into
// the first byte before protection (e.g. 0x18: the reserved bits).
std::vector<uint8_t> sealShortHeaderPacket(handshake::ShortHeaderSealer& s,
                                           const protocol::ConnectionID& dest,
                                           protocol::PacketNumber pn,
                                           std::span<const uint8_t> payload,
                                           uint8_t firstByteBits = 0);
// A protected long-header packet: hdr's type, version, IDs and token, a 4-byte packet number.
std::vector<uint8_t> sealLongHeaderPacket(handshake::LongHeaderSealer& s, wire::ExtendedHeader hdr,
                                          std::span<const uint8_t> payload,
                                          protocol::VersionNumber v = protocol::Version1);
// The destination ID of the last short-header datagram from.
protocol::ConnectionID lastShortHeaderDest(const std::vector<datagram>& sent, side from,
                                           int connIDLen = 4);

// The long header's type of a datagram's first packet, or nothing for a short header.
std::optional<protocol::PacketType> firstPacketType(std::span<const uint8_t> datagram);

}  // namespace quic::testing
