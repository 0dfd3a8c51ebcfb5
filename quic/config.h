#pragma once
// Config: the transport configuration that an application hands to a Transport when it listens
// or dials, and the functions that complete and check it.
//
// Every field's zero value means "not set". Before use a record is checked and clamped by
// validateConfig and completed by populateConfig (dialing) or populateServerConfig
// (listening); the completed record is read-only from then on and may be shared by every
// connection made with it. A record returned by GetConfigForClient goes through
// populateConfigForClient, which validates and completes it the same way.
//
// Durations are std::chrono::nanoseconds; callbacks are std::function and may be empty
// ("none"). Callbacks are called from transport threads (the server's packet task, a
// connection's event loop) and must not block.
//
// Threads: a Config is a plain value. The functions here touch only the records passed in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "logging/tracer.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/addr.h"
#include "platform/task/context.h"

namespace quic {

// The public interface of a connection (quic/interface.h).
class Connection;

// What the server knows of a client when it asks GetConfigForClient for its configuration.
struct ClientHelloInfo {
  // The address the client's first Initial came from.
  platform::net::Addr RemoteAddr;
};

// A token from a NEW_TOKEN frame, kept by a client for its next connection to that server.
struct ClientToken {
  // The token bytes exactly as received.
  std::vector<uint8_t> data;
};

// Where a client keeps tokens from NEW_TOKEN frames, per server. The key is the TLS server
// name, or the remote address's text when no server name is set. No implementation ships;
// an application may supply one. Called from connection event loops: must be thread-safe and
// must not block.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Removes and returns a stored token for key; null when there is none.
  virtual std::shared_ptr<ClientToken> Pop(const std::string& key) = 0;
  // Stores a token for key.
  virtual void Put(const std::string& key, std::shared_ptr<ClientToken> token) = 0;
};

struct Config {
  // Server only. Called once for every new connection before it is created, with the client's
  // address; an error refuses the connection. The returned record is used for that connection
  // only, after populateConfigForClient.
  std::function<Result<Config>(const ClientHelloInfo&)> GetConfigForClient;
  // Versions in order of preference: the client dials with the first; the server lists them
  // in Version Negotiation packets. Default: SupportedVersions (v1, then v2).
  std::vector<protocol::VersionNumber> Versions;
  // Idle time-out before the handshake completes; also sets the handshake time limit
  // (handshakeTimeout). Default 5 s.
  std::chrono::nanoseconds HandshakeIdleTimeout{0};
  // Announced as max_idle_timeout; the connection's idle time-out. Default 30 s.
  std::chrono::nanoseconds MaxIdleTimeout{0};
  // Server only: true for an address makes the server answer an Initial without a valid token
  // with a Retry. Default (server): never.
  std::function<bool(const platform::net::Addr&)> RequireAddressValidation;
  // Server only: handshakes in progress (connections created and not yet through their
  // handshake) at or above which an Initial without a valid token is answered with a Retry,
  // whatever RequireAddressValidation says, so that spoofed Initials cannot make the server
  // hold state for handshakes that never finish. Default (server) 1024; negative means 0
  // (always ask for a Retry first).
  int64_t MaxPendingHandshakes = 0;
  // Server only: maximum age of a Retry token. Default (server) 10 s.
  std::chrono::nanoseconds MaxRetryTokenAge{0};
  // Server only: maximum age of a token from a NEW_TOKEN frame. Default (server) 24 h.
  std::chrono::nanoseconds MaxTokenAge{0};
  // Client only: where tokens from NEW_TOKEN frames are stored. Default none.
  std::shared_ptr<quic::TokenStore> TokenStore;
  // Initial receive window of each stream, bytes. Default 512 KiB.
  uint64_t InitialStreamReceiveWindow = 0;
  // Upper bound of a stream's auto-tuned receive window, bytes. Default 6 MiB; at most 2^62-1.
  uint64_t MaxStreamReceiveWindow = 0;
  // Initial connection receive window, bytes. Default 768 KiB.
  uint64_t InitialConnectionReceiveWindow = 0;
  // Upper bound of the auto-tuned connection receive window, bytes. Default 15 MiB; at most
  // 2^62-1.
  uint64_t MaxConnectionReceiveWindow = 0;
  // Asked (on the connection's event loop) before the connection receive window grows to the
  // given size in bytes; false refuses the increase. None: every increase is allowed.
  std::function<bool(Connection&, uint64_t)> AllowConnectionWindowIncrease;
  // Bidirectional streams the peer may open. Default 100; negative means 0; at most 2^60.
  int64_t MaxIncomingStreams = 0;
  // Unidirectional streams the peer may open. Default 100; negative means 0; at most 2^60.
  int64_t MaxIncomingUniStreams = 0;
  // Keep-alive interval; 0: no keep-alive.
  std::chrono::nanoseconds KeepAlivePeriod{0};
  // Turns path MTU discovery off.
  bool DisablePathMTUDiscovery = false;
  // Server: drop packets of unsupported versions without a Version Negotiation reply.
  bool DisableVersionNegotiationPackets = false;
  // Server: accept 0-RTT data.
  bool Allow0RTT = false;
  // Offer and accept DATAGRAM frames.
  bool EnableDatagrams = false;
  // Creates the tracer of each connection (null: not traced); the context carries the
  // connection's tracing ID. None: no tracing.
  std::function<std::shared_ptr<logging::ConnectionTracer>(
      const platform::task::Context&, protocol::Perspective, const protocol::ConnectionID&)>
      Tracer;

  // A copy of every field (the callbacks and the token store are shared).
  Config Clone() const { return *this; }
  // The time within which the handshake must complete: max(10 s, 2 x HandshakeIdleTimeout),
  // saturating at the largest duration.
  std::chrono::nanoseconds handshakeTimeout() const;
};

// Checks and clamps a caller's record in place; null is valid. In this order:
//   1. MaxIncomingStreams and MaxIncomingUniStreams above 2^60 become 2^60;
//   2. MaxStreamReceiveWindow and MaxConnectionReceiveWindow above 2^62-1 become 2^62-1;
//   3. every entry of Versions must be a supported version, else
//      "invalid QUIC version: <version text>" (the clamps above are applied either way);
//   4. no duration may be negative, else
//      "invalid <field>: negative duration <duration text>" (for instance
//      "invalid MaxIdleTimeout: negative duration -1s").
// Zero values and negative stream counts are left for populateConfig.
[[nodiscard]] Error validateConfig(Config* config);

// A new, complete record for dialing (the caller's record is not changed; null counts as an
// all-zero record): empty Versions -> SupportedVersions; zero HandshakeIdleTimeout,
// MaxIdleTimeout and windows -> their defaults; stream counts 0 -> 100 and negative -> 0.
// Everything else is copied unchanged.
Config populateConfig(const Config* config);

// populateConfig, then the server's defaults: MaxTokenAge 0 -> 24 h, MaxRetryTokenAge 0 ->
// 10 s, no RequireAddressValidation -> a callback that never requires it, MaxPendingHandshakes
// 0 -> 1024 and negative -> 0.
Config populateServerConfig(const Config* config);

// For the record a GetConfigForClient callback returned: validateConfig (clamps, versions,
// negative durations), then populateConfig. An error refuses the connection.
[[nodiscard]] Result<Config> populateConfigForClient(Config config);

}  // namespace quic
