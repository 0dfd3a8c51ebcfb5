#pragma once
// quicConn: the connection as the endpoints hold it (the server's Initial handling and accept
// queue, the client's dial), and the two constructors through which they make connections.
// The connection engine implements it (quic/connection.h); the endpoints are written against
// this header only, so that their tests can use fake connections.
//
// Running. A connection has no thread of its own: run() starts its event loop as a task on one
// loop thread of the endpoint's LoopPool and returns at once; the loop then runs until the
// connection closes. The end is observable without waiting through Context(), which is
// cancelled with the final close error as its cause once the loop has finished (its close
// processing included). Readiness for the accept queue is observable the same way: the
// contexts earlyConnReady() and HandshakeComplete() are cancelled when the connection becomes
// ready for early use or completes its handshake (or closes first), so the server registers
// OnCancel callbacks instead of keeping a thread per pending connection.
//
// Readiness causes: earlyConnReady() and HandshakeComplete() are cancelled without a cause
// (their Err() is platform::task::ErrCanceled) when the state is reached, and with the close
// error when the connection closes before; the endpoints tell the two apart by that cause.
// Context() is cancelled last, after both.
//
// Lifetime: the endpoints may drop their last reference to a connection at any moment after
// its Context() was cancelled, on any thread (the server frees its record of the connection on
// its packet thread): the connection keeps itself alive until its loop task has finished.
//
// Before run: the server hands the client's first Initial and any 0-RTT packets queued for it
// to handlePacket right after construction, before run (they wait in the inbox). A connection
// that is never run (the dial could not register it) is simply dropped: its destructor
// releases what it holds, and nothing of it is registered anywhere.
//
// Threads: every method from any thread, except where packetHandler says otherwise
// (handlePacket never blocks; destroy and shutdown wait for the loop unless called on the
// connection's own loop thread, where they only request the end). destroyImpl never waits.
// Who calls what: the socket's reader calls handlePacket and, for a stateless reset,
// destroyImpl; the server's packet thread calls handlePacket and run; the packet handler
// map's Close (the transport's fatal error or its Close, on the reader or an application
// thread) calls destroy, and its CloseServer (the listener's Close, an application thread)
// calls shutdown; the dial calls run, and shutdown when its context ends (application thread).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/handshake/token_generator.h"
#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/utils/log.h"
#include "logging/tracer.h"
#include "platform/task/context.h"
#include "platform/task/loop_pool.h"
#include "platform/tls/config.h"
#include "quic/config.h"
#include "quic/connection_id_generator.h"
#include "quic/interface.h"
#include "quic/packet_handler.h"
#include "quic/send_conn.h"
#include "quic/socket_writer.h"

namespace quic {

class quicConn : public EarlyConnection, public packetHandler {
 public:
  // The QUIC version of the connection. Neither program uses it.
  virtual protocol::VersionNumber GetVersion() = 0;
  // Cancelled once the connection may be handed out before its handshake completed (server:
  // the client's transport parameters were processed; client: 0-RTT parameters restored), or
  // when it closes first.
  virtual platform::task::Context earlyConnReady() = 0;
  // Starts the event loop on a thread of loops and returns at once; called once. The set-up
  // work of the loop (starting the handshake; the client's first flight) runs in its first
  // iteration. The loop's end: Context().
  virtual void run(platform::task::LoopPool& loops) = 0;
  // Requests the end as destroy(err) does (no CONNECTION_CLOSE, IDs removed at once) and
  // returns without waiting; the end shows in Context(). Any thread, also before run.
  virtual void destroyImpl(Error err) = 0;
};

// The key under which a connection's Context() and the context handed to Config::Tracer carry
// the connection's tracing ID (a uint64_t).
inline constexpr struct connTracingCtxKeyTag {
} connTracingCtxKeyTagValue;
inline constexpr platform::task::ContextKey connTracingCtxKey = &connTracingCtxKeyTagValue;

// The process-wide tracing-ID counter of new connections (server and client): the next ID, 1
// for the first connection of the process. Any thread.
inline std::atomic<uint64_t> connTracingID{0};
inline uint64_t nextConnTracingID() {
  return connTracingID.fetch_add(1, std::memory_order_relaxed) + 1;
}

// What every connection is made on: the socket's send side and the routing table. The writer
// serves the send queues of all connections on the socket. The map holds the connection under
// its IDs, so a connection keeps `runner` only weakly; its owner (the Transport) keeps it.
struct connEndpoint {
  std::shared_ptr<sendConn> conn;        // bound to the peer's address
  std::shared_ptr<socketWriter> writer;  // the socket's writer
  std::shared_ptr<connRunner> runner;    // the packet handler map
};

// The server constructor: a connection for a client's first Initial. Arguments in order as
// the server passes them: origDestConnID (the client's very first destination ID: the
// packet's, or the one in a Retry token), retrySrcConnID (from a Retry token; null without),
// clientDestConnID (the packet's destination ID: Initial keys derive from it), destConnID
// (the client's source ID), srcConnID (our first own ID), the transport's connection-ID
// generator, the stateless reset token of srcConnID, the populated configuration, the TLS
// configuration, the token generator, whether the packet carried a valid token, the tracer
// (may be null), the tracing ID, the logger, and the packet's version.
using newConnectionFunc = std::function<std::shared_ptr<quicConn>(
    connEndpoint ep, const protocol::ConnectionID& origDestConnID,
    const protocol::ConnectionID* retrySrcConnID, const protocol::ConnectionID& clientDestConnID,
    const protocol::ConnectionID& destConnID, const protocol::ConnectionID& srcConnID,
    std::shared_ptr<ConnectionIDGenerator> connIDGenerator,
    const protocol::StatelessResetToken& statelessResetToken, std::shared_ptr<const Config> conf,
    std::shared_ptr<const platform::tls::Config> tlsConf,
    std::shared_ptr<handshake::TokenGenerator> tokenGenerator, bool clientAddressValidated,
    std::shared_ptr<logging::ConnectionTracer> tracer, uint64_t tracingID, utils::Logger logger,
    protocol::VersionNumber v)>;

// The client constructor, once per dial attempt: destConnID (the destination ID of the first
// Initial), srcConnID (our source ID), the generator, the populated configuration, the TLS
// configuration, the first packet number of the Initial space (0, or the next one after a
// Version Negotiation packet), whether this attempt follows a Version Negotiation packet, the
// tracer (may be null), the tracing ID, the logger, the version to use.
using newClientConnectionFunc = std::function<std::shared_ptr<quicConn>(
    connEndpoint ep, const protocol::ConnectionID& destConnID,
    const protocol::ConnectionID& srcConnID, std::shared_ptr<ConnectionIDGenerator> connIDGenerator,
    std::shared_ptr<const Config> conf, std::shared_ptr<const platform::tls::Config> tlsConf,
    protocol::PacketNumber initialPacketNumber, bool hasNegotiatedVersion,
    std::shared_ptr<logging::ConnectionTracer> tracer, uint64_t tracingID, utils::Logger logger,
    protocol::VersionNumber v)>;

// The production constructors (the connection engine's); the endpoints hold them in
// replaceable values so tests can substitute fakes.
newConnectionFunc defaultNewConnection();
newClientConnectionFunc defaultNewClientConnection();

}  // namespace quic
