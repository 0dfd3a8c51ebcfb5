#pragma once
// The server of a Transport: the handler of long-header datagrams whose destination ID the
// packet handler map does not know. It answers unsupported versions with Version
// Negotiation, keeps 0-RTT packets that arrive before their Initial, validates client
// addresses with Retry and tokens, refuses connections it cannot take (INVALID_TOKEN,
// CONNECTION_REFUSED), creates the others and hands them out through the accept queue.
//
// Threads. One packet thread per server, fed by a bounded queue of 1024 datagrams
// (MaxServerUnprocessedPackets; full: dropped): dispatch, the 0-RTT queues, Initial handling
// and connection creation all run there. Every reply (Version Negotiation, Retry,
// INVALID_TOKEN, CONNECTION_REFUSED) is built on the packet thread and leaves through one
// bounded queue of the socket's writer (serverReplyQueueLen), which drops when full: however
// many Initials a peer sends, the server starts no thread and holds no more than that queue.
// New connections run on the Transport's loop threads; their readiness for Accept, the end of
// their handshakes and their ends are observed with OnCancel callbacks on their contexts,
// which run on the connections' loop threads and only update the accept queue and the
// counters under `mutex`. The 0-RTT queues expire through a timerScheduler callback that
// wakes the packet thread.
//
// The handshake-flood defence (RFC 9000 section 8.1.2): a spoofed Initial costs the sender
// one datagram and makes the server hold a TLS session until the handshake idle time-out.
// The server counts its handshakes in progress; at Config::MaxPendingHandshakes (default
// 1024) or more, an Initial without a valid token gets a Retry (stateless: the token carries
// what the server needs), and only a client that returns the token, from the address it was
// issued to, gets a connection.
//
// Lock order: `mutex` guards closed, serverError, the accept queue and the connection
// records; it is a leaf lock: no connection method and no callback registration runs under
// it. Records are made and freed on the packet thread only (or in Close and the destructor,
// after the packet thread has ended), so callbacks never race their own destruction.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/handshake/token_generator.h"
#include "internal/protocol/connection_id.h"
#include "internal/utils/log.h"
#include "internal/wire/header.h"
#include "logging/tracer.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/task/channel.h"
#include "platform/task/context.h"
#include "platform/task/loop_pool.h"
#include "platform/task/signal.h"
#include "platform/tls/config.h"
#include "quic/config.h"
#include "quic/connection_id_generator.h"
#include "quic/interface.h"
#include "quic/packet_handler.h"
#include "quic/quic_conn.h"
#include "quic/socket_writer.h"
#include "quic/sys_conn.h"
#include "quic/timer_scheduler.h"
#include "quic/transport.h"
#include "quic/zero_rtt_queue.h"

namespace quic {

// "quic: server closed": what Accept returns after the listener's Close.
extern const Error ErrServerClosed;

// Replies waiting for the socket's writer; more are dropped.
inline constexpr size_t serverReplyQueueLen = 64;

// Everything the server is made of; the Transport fills it in.
struct serverDeps {
  std::shared_ptr<rawConn> conn;
  std::shared_ptr<socketWriter> writer;
  std::shared_ptr<packetHandlerManager> connHandler;
  std::shared_ptr<ConnectionIDGenerator> connIDGenerator;
  std::shared_ptr<const platform::tls::Config> tlsConf;
  std::shared_ptr<const Config> config;  // populated (populateServerConfig)
  std::function<void()> onClose;         // run once after the server stopped (Close only)
  std::shared_ptr<logging::Tracer> tracer;
  bool acceptEarly = true;  // hand connections out when ready for 0-RTT
  platform::task::LoopPool* loops = nullptr;
  newConnectionFunc newConn;
  std::shared_ptr<timerScheduler> scheduler;
};

struct serverTestPeer;

class baseServer final : public unknownPacketHandler {
  struct ctorKey {};

 public:
  // Makes the token generator (random key), the queues, and starts the packet thread.
  // Errors: the random source's.
  [[nodiscard]] static Result<std::shared_ptr<baseServer>> newServer(serverDeps deps);

  baseServer(ctorKey, serverDeps deps, handshake::TokenGenerator tokens);
  // Stops the packet thread (without onClose when Close did not run) and frees the records.
  ~baseServer() override;
  baseServer(const baseServer&) = delete;
  baseServer& operator=(const baseServer&) = delete;

  // unknownPacketHandler, on the reader thread: queues p, or drops it when the queue is full.
  void handlePacket(receivedPacket p) override;
  // Once: Accept returns err from now on; the packet thread stops. Neither waits nor calls
  // onClose.
  void setCloseError(Error err) override;

  // The next connection ready for early data. Errors: ctx's; ErrServerClosed after Close; the
  // Transport's error after setCloseError.
  [[nodiscard]] Result<std::shared_ptr<EarlyConnection>> accept(const platform::task::Context& ctx);
  // Once: Accept returns ErrServerClosed, the packet thread ends, then onClose runs (the
  // Transport shuts down every server connection). A call after the server stopped (Close or
  // setCloseError) returns at once. Always no error. Not on a loop thread.
  Error Close();
  platform::net::Addr Addr() const { return conn->LocalAddr(); }

 private:
  friend struct serverTestPeer;
  struct connEntry;
  using callback = std::stop_callback<std::function<void()>>;

  // Reply kinds, for the reply queue's error lines.
  enum replyTag : uint8_t {
    replyVersionNegotiation = 1,
    replyRetry = 2,
    replyInvalidToken = 3,
    replyConnectionRefused = 4,
  };

  // ---- The packet thread (server.cpp).
  void run(std::stop_token st);
  void handlePacketImpl(receivedPacket p);
  void dispatch(receivedPacket p);
  void handle0RTTPacket(receivedPacket p);
  void cleanupZeroRTTQueues(monotime now);
  void armZeroRTTTimer(monotime now);
  void maybeSendVersionNegotiationPacket(const receivedPacket& p);
  void sendReply(packetBufferRef buf, const receivedPacket& to, replyTag tag);
  void dropped(const receivedPacket& p, logging::PacketType pt,
               logging::PacketDropReason reason) const;

  // ---- Initial handling (server_initial.cpp), on the packet thread.
  [[nodiscard]] Error handleInitialImpl(receivedPacket p, const wire::Header& hdr);
  bool validateToken(const std::optional<handshake::Token>& token,
                     const platform::net::Addr& addr) const;
  [[nodiscard]] Error sendRetry(const receivedPacket& p, const wire::Header& hdr);
  void maybeSendInvalidToken(receivedPacket p, const wire::Header& hdr);
  [[nodiscard]] Error sendConnectionRefused(const receivedPacket& p, const wire::Header& hdr);
  [[nodiscard]] Error sendError(const receivedPacket& p, const wire::Header& hdr,
                                handshake::LongHeaderSealer& sealer, uint64_t code, replyTag tag);

  // ---- The accept queue (server_accept.cpp).
  // Records conn and observes its readiness, handshake and end. Packet thread.
  void trackNewConn(const std::shared_ptr<quicConn>& conn);
  // The callbacks, on the connections' loop threads.
  void connReady(const std::weak_ptr<connEntry>& w);
  void connHandshakeDone(const std::weak_ptr<connEntry>& w);
  void connEnded(const std::weak_ptr<connEntry>& w);
  // Accept took e out of the queue. Under mutex.
  void takeLocked(connEntry& e);
  // Frees the records of ended connections. Packet thread.
  void freeEnded();
  // Frees every record. Only once the packet thread has ended.
  void freeAll();
  // Raises errorChan, stops the packet thread, wakes Accept. Under mutex.
  void stopLocked(Error err);

  // Set at construction.
  const serverDeps deps;
  const std::shared_ptr<rawConn>& conn = deps.conn;
  const std::shared_ptr<packetHandlerManager>& connHandler = deps.connHandler;
  const std::shared_ptr<const Config>& config = deps.config;
  const std::shared_ptr<logging::Tracer>& tracer = deps.tracer;
  const std::shared_ptr<handshake::TokenGenerator> tokenGenerator;
  const utils::Logger logger;
  endpointQueue replyQueue;

  platform::task::Channel<receivedPacket> receivedPackets;
  platform::task::Signal errorChan;  // raised when the server stops
  platform::task::Signal running;    // raised when the packet thread has ended

  // Packet thread only.
  zeroRTTQueues zeroRTT;
  bool zeroRTTTimerArmed = false;
  std::vector<uint8_t> scratch;  // reply assembly, reused

  // The 0-RTT timer's way back to the packet thread, weakly held by the callbacks.
  struct timerLink {
    std::mutex mu;
    baseServer* server = nullptr;  // null once the server is gone
  };
  std::shared_ptr<timerLink> link;
  std::atomic<int64_t> zeroRTTDue{0};  // expiry (steady-clock ns) a timer fired for; 0: none

  std::mutex mutex;
  std::condition_variable_any acceptCv;
  bool closed = false;  // guarded by mutex
  Error serverError;    // guarded by mutex
  bool closeCalled = false;
  std::deque<std::shared_ptr<connEntry>> acceptQueue;  // ready, not yet accepted
  std::unordered_map<const quicConn*, std::shared_ptr<connEntry>> tracked;
  std::vector<std::shared_ptr<connEntry>> ended;  // freed by the packet thread
  std::atomic<bool> hasEnded{false};              // `ended` is not empty
  // Ready connections not yet accepted; handshakes in progress. Changed under mutex, read by
  // the packet thread without it.
  std::atomic<int32_t> connQueueLen{0};
  std::atomic<int64_t> pendingHandshakes{0};

  std::jthread packetThread;  // last: started after everything above exists
};

// The listener over a server; keeps the server's Transport alive.
class earlyListener final : public EarlyListener {
 public:
  earlyListener(std::shared_ptr<baseServer> s, std::shared_ptr<Transport> t)
      : transport_(std::move(t)), server_(std::move(s)) {}
  // Close.
  ~earlyListener() override { (void)server_->Close(); }
  Result<std::shared_ptr<EarlyConnection>> Accept(const platform::task::Context& ctx) override {
    return server_->accept(ctx);
  }
  platform::net::Addr Addr() override { return server_->Addr(); }
  Error Close() override { return server_->Close(); }

 private:
  friend struct serverTestPeer;
  const std::shared_ptr<Transport> transport_;  // destroyed after the server
  const std::shared_ptr<baseServer> server_;
};

// A listener on a new UDP socket bound to addr ("host:port"; an empty host is the IPv4
// wildcard), whose Transport exists for it alone: closing the listener closes the socket.
// conf may be null. Errors: the address's, the socket's, and ListenEarly's.
[[nodiscard]] Result<std::shared_ptr<EarlyListener>> ListenAddrEarly(
    std::string_view addr, std::shared_ptr<const platform::tls::Config> tlsConf,
    const Config* conf);

// A listener over the caller's socket, whose Transport exists for it alone: closing the
// listener ends the Transport and leaves the socket open. Errors: ListenEarly's.
[[nodiscard]] Result<std::shared_ptr<EarlyListener>> ListenEarly(
    std::shared_ptr<PacketConn> conn, std::shared_ptr<const platform::tls::Config> tlsConf,
    const Config* conf);

}  // namespace quic
