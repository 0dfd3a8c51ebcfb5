#pragma once
// Transport: one UDP socket and everything that serves it. It reads every datagram on one
// reader thread and routes it by destination connection ID: to a connection or a
// closed-connection record through the packet handler map, to its server (long headers of
// unknown IDs), or nowhere. It recognises stateless resets addressed to its connections and,
// with a reset key, answers datagrams of unknown short-header IDs with one. A Transport carries
// at most one server (ListenEarly) and any number of dialed connections (DialEarly), sharing
// the socket, the packet handler map, the connection-ID generator, the socket's writer and the
// loop threads the connections run on.
//
// Threads. A Transport starts, at its first use (init): the reader thread, the socket's writer
// thread (quic/socket_writer.h: every datagram sent on the socket leaves from it, the stored
// CONNECTION_CLOSE packets and the stateless resets through two bounded queues of 4 that drop
// when full) and LoopThreads loop threads (platform/task's LoopPool) that every connection of
// the Transport runs on. Nothing is started per connection, per packet or per peer request.
// The reader never waits for a connection: handlers take datagrams without blocking, and a
// stateless reset only requests its connection's end (quicConn::destroyImpl).
//
// Lock order: `mutex` (server, closed) is taken by the reader for each long-header datagram of
// an unknown ID and for its closed check, and by ListenEarly, closeServer and close; it is
// never held while handlers or connections are called, except the server's handlePacket,
// which never blocks.
//
// Lifetime. A Transport is owned by std::shared_ptr (std::make_shared<Transport>()): its
// listener keeps it alive, so the listener's Close can always reach it. Set the public fields
// before the first ListenEarly or DialEarly. Close (or the destructor) closes every
// connection, stops the threads and, if the Transport opened the socket itself, closes it; a
// socket the caller opened stays open. The destructor must not run on one of the Transport's
// own loop threads (from a connection's callback).

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/protocol/connection_id.h"
#include "internal/utils/log.h"
#include "logging/tracer.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/addr.h"
#include "platform/task/context.h"
#include "platform/task/loop_pool.h"
#include "platform/task/signal.h"
#include "platform/tls/config.h"
#include "quic/config.h"
#include "quic/connection_id_generator.h"
#include "quic/interface.h"
#include "quic/packet_buffer.h"
#include "quic/packet_handler_map.h"
#include "quic/quic_conn.h"
#include "quic/socket_writer.h"
#include "quic/sys_conn.h"
#include "quic/timer_scheduler.h"
#include "quic/udp_conn.h"

namespace quic {

// What the Transport needs of its server. Threads: handlePacket on the reader thread (it must
// not block: it queues); setCloseError from the thread that ends the Transport.
class unknownPacketHandler {
 public:
  virtual ~unknownPacketHandler() = default;
  // A long-header datagram whose destination ID no handler has; the buffer is the server's.
  virtual void handlePacket(receivedPacket p) = 0;
  // The Transport failed with err: Accept returns it from now on. Does not wait.
  virtual void setCloseError(Error err) = 0;
};

// "listener already set": ListenEarly on a Transport that has a server.
extern const Error errListenerAlreadySet;
// "quic: tls.Config not set".
extern const Error errNoTLSConfig;
// "closing": the error the connections of a Transport end with when it is closed.
extern const Error errTransportClosing;

struct transportTestPeer;
class baseServer;

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // ---- Set by the application before the first use.
  // The socket (a UDPConn, or any packet socket: the transport then reads one datagram at a
  // time without ECN or packet information).
  std::shared_ptr<PacketConn> Conn;
  // Length of the connection IDs this endpoint issues when no generator is set; 0 means 4,
  // except for a single-use dial (DialAddrEarly), whose IDs are then empty.
  int ConnectionIDLength = 0;
  // Chooses this endpoint's connection IDs instead of random IDs of ConnectionIDLength bytes.
  std::shared_ptr<quic::ConnectionIDGenerator> ConnectionIDGenerator;
  // With a key, reset tokens are derived from connection IDs and datagrams of unknown
  // short-header IDs longer than 42 bytes are answered with a stateless reset; without one,
  // tokens are random and no reset is ever sent.
  std::optional<quic::StatelessResetKey> StatelessResetKey;
  // Told of datagrams dropped before any connection saw them and of packets the server sends
  // outside connections. May be null.
  std::shared_ptr<logging::Tracer> Tracer;
  // Loop threads the connections run on; 0: one per core (LoopPool::DefaultThreads()).
  size_t LoopThreads = 0;

  // ---- Replaceable for tests: the connection constructors (default: the connection
  // engine's) and where delayed callbacks go (default: the process timer service).
  newConnectionFunc newConn;
  newClientConnectionFunc newClientConn;
  std::shared_ptr<timerScheduler> scheduler;

  Transport();
  // Close, then the loop threads are joined.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Starts the server of this Transport. conf may be null (defaults). Errors:
  // errNoTLSConfig, validateConfig's, errListenerAlreadySet, the start-up errors (socket
  // wrapping, "connection already exists" when another Transport serves the socket's
  // address), and the server's.
  [[nodiscard]] Result<std::shared_ptr<EarlyListener>> ListenEarly(
      std::shared_ptr<const platform::tls::Config> tlsConf, const Config* conf);

  // Dials addr and returns the connection once it can send 0-RTT data, or its handshake
  // completed. The TLS server name is tlsConf's, else addr's IP. Errors: validateConfig's,
  // the start-up errors, the connection's close error (for instance the
  // VersionNegotiationError "no compatible QUIC version found (...)"), ctx's error (the
  // connection is then shut down).
  [[nodiscard]] Result<std::shared_ptr<EarlyConnection>> DialEarly(
      const platform::task::Context& ctx, const platform::net::Addr& addr,
      std::shared_ptr<const platform::tls::Config> tlsConf, const Config* conf);

  // Closes every connection with "closing" and ends the reader: a socket the Transport opened
  // is closed (its close error is returned), the caller's stays open. Waits until the reader
  // has ended. Idempotent. Not on a loop thread of this Transport.
  Error Close();

  // Sends b to addr outside any connection. Errors: the start-up errors and the socket's.
  [[nodiscard]] Result<size_t> WriteTo(std::span<const uint8_t> b, const platform::net::Addr& addr);

 private:
  friend struct transportTestPeer;
  friend Result<std::shared_ptr<EarlyListener>> ListenAddrEarly(
      std::string_view, std::shared_ptr<const platform::tls::Config>, const Config*);
  friend Result<std::shared_ptr<EarlyListener>> ListenEarly(
      std::shared_ptr<PacketConn>, std::shared_ptr<const platform::tls::Config>, const Config*);
  friend Result<std::shared_ptr<EarlyConnection>> dialSingleUse(
      const platform::task::Context&, std::shared_ptr<Transport>, const platform::net::Addr&,
      std::string_view, std::shared_ptr<const platform::tls::Config>, const Config*);

  // Once: wraps the socket, registers it with the multiplexer, makes the handler map, the
  // writer and its queues and the loop threads, and starts the reader. Later calls return the
  // first call's result.
  [[nodiscard]] Error init(bool allowZeroLengthConnIDs);
  void listen();
  void handlePacket(receivedPacket p);
  // The datagram is a stateless reset for one of our connections: that connection is asked to
  // end. Takes the lookup's result for short headers.
  void handleStatelessReset(const std::shared_ptr<packetHandler>& h,
                            const StatelessResetToken& token);
  void maybeSendStatelessReset(receivedPacket p, const ConnectionID& connID);
  // The handler map's close-packet callback: onto closeQueue without waiting.
  static void enqueueClose(endpointQueue& q, closePacket p);
  void closeServer();
  void close(Error err);
  [[nodiscard]] Result<std::shared_ptr<EarlyConnection>> dial(
      const platform::task::Context& ctx, const platform::net::Addr& addr, const std::string& host,
      std::shared_ptr<const platform::tls::Config> tlsConf, const Config* conf, bool use0RTT);

  std::mutex mutex;
  std::shared_ptr<unknownPacketHandler> server;  // guarded by mutex
  bool closed = false;                           // guarded by mutex
  bool closeStarted = false;                     // guarded by mutex: close ran

  std::mutex initMutex;
  bool initDone = false;  // guarded by initMutex; then read-only
  Error initErr;          // guarded by initMutex; then read-only

  // Set by init, then read-only.
  int connIDLen = 0;
  std::shared_ptr<quic::ConnectionIDGenerator> connIDGenerator;
  std::shared_ptr<packetHandlerMap> handlerMap;
  std::shared_ptr<rawConn> conn;
  std::shared_ptr<socketWriter> writer;
  std::shared_ptr<endpointQueue> closeQueue;
  std::shared_ptr<endpointQueue> statelessResetQueue;
  std::unique_ptr<platform::task::LoopPool> loops;
  bool registered = false;   // the socket's address is in the multiplexer
  bool hasResetKey = false;  // StatelessResetKey was set at init

  platform::task::Signal listening;  // raised when the reader has ended
  bool createdConn = false;          // the Transport opened Conn and closes it
  bool isSingleUse = false;          // exists for one listener or one dial

  std::mutex closeMutex;  // serialises Close
  bool closeDone = false;

  const utils::Logger logger;
  std::jthread reader;
};

}  // namespace quic
