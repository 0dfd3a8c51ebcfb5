#pragma once
// Dialing: a client connection is made, registered in the packet handler map, started and
// waited for until it is usable (ready for 0-RTT data, or its handshake complete). A Version
// Negotiation packet that offers a version we support makes the connection end itself with
// errCloseForRecreating; the dial then makes a fresh connection with that version, the same
// connection IDs and the next packet number.
//
// Threads: a dial waits on the caller's thread (it registers callbacks on the connection's
// contexts, which wake it); the connection runs on the Transport's loop threads. Nothing is
// started per dial.

#include <memory>
#include <string>
#include <string_view>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/version.h"
#include "internal/utils/log.h"
#include "logging/tracer.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/addr.h"
#include "platform/task/context.h"
#include "platform/task/loop_pool.h"
#include "platform/tls/config.h"
#include "quic/config.h"
#include "quic/connection_id_generator.h"
#include "quic/interface.h"
#include "quic/packet_handler.h"
#include "quic/quic_conn.h"

namespace quic {

class Transport;

// The state of one dial.
class client {
 public:
  // srcConnID from gen, destConnID from generateConnectionIDForInitial (either's error is
  // returned); the version is the configuration's first.
  [[nodiscard]] static Result<client> newClient(connEndpoint ep,
                                                std::shared_ptr<ConnectionIDGenerator> gen,
                                                std::shared_ptr<const Config> conf,
                                                std::shared_ptr<const platform::tls::Config> tls,
                                                bool use0RTT);

  // Makes, registers and starts connections until one is usable (see the file comment).
  // Errors: "connection ID <id> is already registered" when the map refuses the connection
  // (also the recreated one: that dial fails instead of waiting for a connection nobody can
  // reach); the connection's close error; ctx's error after the connection was shut down.
  [[nodiscard]] Error dial(const platform::task::Context& ctx);

  connEndpoint ep;  // its sendConn is bound to the server's address
  bool use0RTT = false;
  std::shared_ptr<packetHandlerManager> packetHandlers;
  std::shared_ptr<const platform::tls::Config> tlsConf;
  std::shared_ptr<const Config> config;
  std::shared_ptr<ConnectionIDGenerator> connIDGenerator;
  protocol::ConnectionID srcConnID;
  protocol::ConnectionID destConnID;
  protocol::PacketNumber initialPacketNumber = 0;
  bool hasNegotiatedVersion = false;
  protocol::VersionNumber version;
  std::shared_ptr<quicConn> conn;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  uint64_t tracingID = 0;
  utils::Logger logger;
  platform::task::LoopPool* loops = nullptr;
  newClientConnectionFunc newClientConn;
};

// The destination ID of a dial's first Initial; replaceable for tests.
extern Result<protocol::ConnectionID> (*generateConnectionIDForInitial)();

// One dial over a Transport's parts: newClient, the tracing ID, the tracer (told
// StartedConnection), then client::dial. Returns the usable connection.
[[nodiscard]] Result<std::shared_ptr<quicConn>> dial(
    const platform::task::Context& ctx, connEndpoint ep, std::shared_ptr<ConnectionIDGenerator> gen,
    std::shared_ptr<packetHandlerManager> packetHandlers,
    std::shared_ptr<const platform::tls::Config> tlsConf, std::shared_ptr<const Config> config,
    bool use0RTT, platform::task::LoopPool& loops, newClientConnectionFunc newClientConn);

// A server name already set stays. Otherwise: with an empty host text, the IP of addr; else
// the host part of host ("example.com:443" -> "example.com"), or host whole when it has no
// port.
void setTLSConfigServerName(platform::tls::Config& c, const platform::net::Addr& addr,
                            std::string_view host);

// Dials addr ("host:port") from a new UDP socket on the IPv4 wildcard address, through a
// Transport that exists for this connection alone: the socket closes when the connection
// ends, and the Transport is released with the returned connection (drop it off the loop
// threads). Its own connection IDs are empty: the socket serves this one connection. Errors:
// the socket's, the address's, errNoTLSConfig, and DialEarly's.
[[nodiscard]] Result<std::shared_ptr<EarlyConnection>> DialAddrEarly(
    const platform::task::Context& ctx, std::string_view addr,
    std::shared_ptr<const platform::tls::Config> tlsConf, const Config* conf);

// DialAddrEarly's dial over t, whose Conn the caller has set (a socket t now owns); t becomes
// single-use. Exposed so that tests can hand in a Transport with fake connections.
[[nodiscard]] Result<std::shared_ptr<EarlyConnection>> dialSingleUse(
    const platform::task::Context& ctx, std::shared_ptr<Transport> t,
    const platform::net::Addr& remote, std::string_view host,
    std::shared_ptr<const platform::tls::Config> tlsConf, const Config* conf);

}  // namespace quic
