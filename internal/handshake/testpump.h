#pragma once
// Test support: in-memory handshakes between a client and a server crypto setup. No sockets,
// no packets: the CRYPTO data of each side's EventWrite*Data events is handed to the other
// side's HandleMessage at the same level, and the server's session ticket to the client at
// 1-RTT. Also 1-RTT and 0-RTT packets sealed by one side and opened by the other, and a capture
// of the process's log for tests of log lines.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/handshake/crypto_setup.h"
#include "internal/qerr/errors.h"
#include "internal/utils/log.h"
#include "internal/utils/rtt_stats.h"
#include "platform/log/log_capture.h"
#include "platform/tls/testcerts.h"

namespace quic::handshake::testing {

struct RecordedEvent {
  EventKind kind = EventNoEvent;
  std::vector<uint8_t> data;  // a copy
  std::shared_ptr<const wire::TransportParameters> params;
};

// One side. Not movable: the crypto setup refers to `rtt`.
struct Side {
  Side() = default;
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  utils::RTTStats rtt;  // declared before cs, so it outlives it
  std::unique_ptr<CryptoSetup> cs;
  std::vector<RecordedEvent> events;
  std::vector<std::pair<protocol::EncryptionLevel, std::vector<uint8_t>>> outbox;
  Error err;  // the first error a call returned
  bool complete = false;

  // Runs one call, records its error and drains the events.
  void Call(Error err);
  void Drain();
  int Count(EventKind k) const;
  const RecordedEvent* Find(EventKind k) const;
};

// Default transport parameters of each side; the server's carry the client's first
// destination connection ID as original_destination_connection_id.
wire::TransportParameters ClientParams();
wire::TransportParameters ServerParams(const protocol::ConnectionID& odcid);

// A client and a server, made by Create from the settings.
struct Pair {
  protocol::ConnectionID connID = protocol::ParseConnectionID(
      std::vector<uint8_t>{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08});
  protocol::VersionNumber version = protocol::Version1;
  std::shared_ptr<platform::tls::Config> clientConf;
  std::shared_ptr<platform::tls::Config> serverConf;
  wire::TransportParameters clientParams = ClientParams();
  wire::TransportParameters serverParams = ServerParams(connID);
  bool allow0RTT = false;
  std::shared_ptr<logging::ConnectionTracer> clientTracer, serverTracer;
  utils::Logger clientLogger, serverLogger;

  Side client, server;

  // Configurations from platform/tls's test support (ALPN "h3", certificate kind).
  explicit Pair(platform::tls::testing::KeyKind kind = platform::tls::testing::KeyKind::ECDSAP256);
  // Given configurations (loading a certificate costs more than a handshake: benchmarks load
  // it once).
  Pair(std::shared_ptr<platform::tls::Config> client, std::shared_ptr<platform::tls::Config> server)
      : clientConf(std::move(client)), serverConf(std::move(server)) {}

  void Create();
  // Both StartHandshake (server first); the client's ClientHello is then in its outbox.
  void Start();
  // Create, Start, Exchange.
  void Run();
  // Hands the outboxes over until both are empty or a side failed.
  void Exchange();
  // Hands one side's outbox to the other once.
  static void Deliver(Side& from, Side& to);
  // Both sides confirm the handshake (the server does at completion, the client when the
  // server's HANDSHAKE_DONE arrives).
  void Confirm();
  // The server issues one session ticket, which the client processes at 1-RTT. Returns the
  // ticket (empty when the server issues none).
  std::vector<uint8_t> Ticket();
};

// A 1-RTT packet sealed by one side: a short header with no connection ID and a 4-byte packet
// number, the payload protected.
struct ShortPacket {
  std::vector<uint8_t> bytes;
  protocol::PacketNumber pn = 0;
  protocol::KeyPhaseBit keyPhase = protocol::KeyPhaseUndefined;
};
ShortPacket Seal1RTT(ShortHeaderSealer& s, protocol::PacketNumber pn,
                     std::span<const uint8_t> payload);
// Removes header protection and opens the packet in place; returns the payload.
Result<std::vector<uint8_t>> Open1RTT(ShortHeaderOpener& o, ShortPacket p, monotime rcvTime);

// The same for a long-header level (a minimal header, not a parseable QUIC long header).
std::vector<uint8_t> SealLong(LongHeaderSealer& s, protocol::PacketNumber pn,
                              std::span<const uint8_t> payload);
Result<std::vector<uint8_t>> OpenLong(LongHeaderOpener& o, std::vector<uint8_t> packet,
                                      protocol::PacketNumber pn);

// Sets a process-wide interval (KeyUpdateInterval, FirstKeyUpdateInterval) for the lifetime of
// the object.
class intervalOverride {
 public:
  intervalOverride(std::atomic<uint64_t>& v, uint64_t value) : v_(v), saved_(v) { v_ = value; }
  ~intervalOverride() { v_ = saved_; }
  intervalOverride(const intervalOverride&) = delete;
  intervalOverride& operator=(const intervalOverride&) = delete;

 private:
  std::atomic<uint64_t>& v_;
  uint64_t saved_;
};

// The transport error in err's chain, or null. The pointer lives as long as err: keep the
// Error in a variable.
inline const qerr::TransportError* transportError(const Error& err) {
  return As<qerr::TransportError>(err);
}

// Points the process's log at a temporary file while it exists; a logger at debug level.
class LogCapture : public platform::log::LogCapture {
 public:
  LogCapture() { logger.SetLogLevel(utils::LogLevelDebug); }
  utils::Logger logger;
};

}  // namespace quic::handshake::testing
