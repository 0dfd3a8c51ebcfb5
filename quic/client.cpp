/*
 * Dials QUIC connections from the client side. DialAddrEarly opens a socket and gives it to a
 * Transport of its own; Transport::dial, which DialEarly enters directly, prepares private copies
 * of the configurations; the free function dial then fills in a client and its tracer.
 * client::dial registers and starts a connection and blocks in awaitConn until it is usable,
 * starting a second one if the first ended to change version. For DialAddrEarly the result is
 * wrapped in singleUseConn, which ties the socket and the Transport to the connection's lifetime.
 */
#include "quic/client.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/base/time.h"
#include "platform/net/hostport.h"
#include "quic/send_conn.h"
#include "quic/transport.h"
#include "quic/udp_conn.h"

namespace quic {

// newClient calls through this variable, so another generator can be put in its place. It is a
// plain pointer without synchronization: change it only while no dial is running.
Result<protocol::ConnectionID> (*generateConnectionIDForInitial)() =
    protocol::GenerateConnectionIDForInitial;

namespace {

enum class dialOutcome { ready, ended, cancelled };

// Waits on the caller's thread for the first of: the connection is usable (its handshake
// completed, or with use0RTT it is ready for 0-RTT data), it ended, ctx ended. Readiness
// contexts cancelled with a close error mean the connection is ending: the wait goes on until
// its Context() ends, which carries the final error.
dialOutcome awaitConn(const platform::task::Context& ctx, quicConn& conn, bool use0RTT) {
  // Declared before the stop callbacks and therefore destroyed after them. A stop_callback's
  // destructor waits for a call running on another thread, so wake cannot touch these locals once
  // they are gone.
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  // Setting woken under mu keeps a signal that arrives between the checks and the wait: the wait's
  // predicate finds it true and does not block.
  auto wake = [&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  };
  const platform::task::Context handshake = conn.HandshakeComplete();
  // Without use0RTT a default context takes the place of the early one, so that the callback can
  // be registered either way; the loop does not look at its Err then.
  const platform::task::Context early = use0RTT ? conn.earlyConnReady() : platform::task::Context();
  const platform::task::Context end = conn.Context();
  // If a context has already been cancelled, the constructor calls wake at once on this thread, so
  // mu must not be held here.
  std::stop_callback onHandshake(handshake.StopToken(), wake);
  std::stop_callback onEarly(early.StopToken(), wake);
  std::stop_callback onEnd(end.StopToken(), wake);
  std::stop_callback onCtx(ctx.StopToken(), wake);
  for (;;) {
    // The order of the checks decides ties: a connection that became usable just as ctx ended is
    // still reported as ready.
    if (handshake.Err() == platform::task::ErrCanceled) return dialOutcome::ready;
    if (use0RTT && early.Err() == platform::task::ErrCanceled) return dialOutcome::ready;
    if (end.Err()) return dialOutcome::ended;
    if (ctx.Err()) return dialOutcome::cancelled;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return woken; });
    // Cleared under the lock and before the contexts are read again, so a callback that fires
    // during the next checks sets it anew and the next wait returns at once.
    woken = false;
  }
}

// The connection of a single-use Transport (DialAddrEarly): it owns the Transport, closes the
// socket when the connection ends, and closes the Transport when it is dropped.
class singleUseConn final : public EarlyConnection {
 public:
  // The callback holds its own copy of t_->Conn rather than this. If the connection has already
  // ended, it runs right here, inside the constructor.
  singleUseConn(std::shared_ptr<quicConn> c, std::shared_ptr<Transport> t)
      : c_(std::move(c)), t_(std::move(t)) {
    // On the connection's loop thread: closing the socket does not block; the reader then
    // fails with ErrClosed and ends by itself.
    onEnd_.emplace(c_->Context().StopToken(),
                   std::function<void()>([conn = t_->Conn] { (void)conn->Close(); }));
  }
  ~singleUseConn() override {
    // Removes the callback first and waits for one running on another thread, so that it cannot
    // overlap the Transport's Close below.
    onEnd_.reset();
    (void)t_->Close();
  }

  // This method and those below pass straight through to c_. The caller must keep this object
  // while it uses the connection, since dropping it closes the Transport.
  Result<std::shared_ptr<Stream>> AcceptStream(const platform::task::Context& ctx) override {
    return c_->AcceptStream(ctx);
  }
  Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(
      const platform::task::Context& ctx) override {
    return c_->AcceptUniStream(ctx);
  }
  Error CloseWithError(ApplicationErrorCode code, std::string desc) override {
    return c_->CloseWithError(code, std::move(desc));
  }
  quic::ConnectionState ConnectionState() override { return c_->ConnectionState(); }
  platform::task::Context Context() override { return c_->Context(); }
  platform::net::Addr LocalAddr() override { return c_->LocalAddr(); }
  Result<std::shared_ptr<Stream>> OpenStream() override { return c_->OpenStream(); }
  Result<std::shared_ptr<Stream>> OpenStreamSync(const platform::task::Context& ctx) override {
    return c_->OpenStreamSync(ctx);
  }
  Result<std::shared_ptr<SendStream>> OpenUniStream() override { return c_->OpenUniStream(); }
  Result<std::shared_ptr<SendStream>> OpenUniStreamSync(
      const platform::task::Context& ctx) override {
    return c_->OpenUniStreamSync(ctx);
  }
  Result<std::vector<uint8_t>> ReceiveMessage(const platform::task::Context& ctx) override {
    return c_->ReceiveMessage(ctx);
  }
  platform::net::Addr RemoteAddr() override { return c_->RemoteAddr(); }
  Error SendMessage(std::span<const uint8_t> payload) override { return c_->SendMessage(payload); }
  void SetAcceptStreamReadyCallback(ReadyCallback cb) override {
    c_->SetAcceptStreamReadyCallback(std::move(cb));
  }
  void SetAcceptUniStreamReadyCallback(ReadyCallback cb) override {
    c_->SetAcceptUniStreamReadyCallback(std::move(cb));
  }
  Result<std::shared_ptr<Stream>> TryAcceptStream() override { return c_->TryAcceptStream(); }
  Result<std::shared_ptr<ReceiveStream>> TryAcceptUniStream() override {
    return c_->TryAcceptUniStream();
  }
  platform::task::Context HandshakeComplete() override { return c_->HandshakeComplete(); }
  std::shared_ptr<Connection> NextConnection() override { return c_->NextConnection(); }

 private:
  const std::shared_ptr<quicConn> c_;
  const std::shared_ptr<Transport> t_;
  // Optional because a stop_callback can be neither moved nor assigned: the constructor's body
  // builds it once t_ is set, and the destructor ends it early.
  std::optional<std::stop_callback<std::function<void()>>> onEnd_;
};

}  // namespace

Result<client> client::newClient(connEndpoint ep, std::shared_ptr<ConnectionIDGenerator> gen,
                                 std::shared_ptr<const Config> conf,
                                 std::shared_ptr<const platform::tls::Config> tls, bool use0RTT) {
  client c;
  // Both IDs are generated before anything is moved into c, so a failure returns without a
  // half-filled client.
  auto src = gen->GenerateConnectionID();
  if (!src) return src.error();
  // The server has not chosen an ID yet, so the client makes up the destination of its first
  // packets.
  auto dest = generateConnectionIDForInitial();
  if (!dest) return dest.error();
  c.ep = std::move(ep);
  c.use0RTT = use0RTT;
  c.tlsConf = std::move(tls);
  c.config = std::move(conf);
  c.connIDGenerator = std::move(gen);
  c.srcConnID = *src;
  c.destConnID = *dest;
  // conf must hold at least one version, as front() on an empty list is undefined. The first entry
  // is the one tried first.
  c.version = c.config->Versions.front();
  c.logger = utils::DefaultLogger.WithPrefix("client");
  return c;
}

Error client::dial(const platform::task::Context& ctx) {
  for (;;) {
    logger.Infof(
        "Starting new connection to {} ({} -> {}), source connection ID {}, destination "
        "connection ID {}, version {}",
        tlsConf->serverName, ep.conn->LocalAddr(), ep.conn->RemoteAddr(), srcConnID, destConnID,
        version);
    conn = newClientConn(ep, destConnID, srcConnID, connIDGenerator, config, tlsConf,
                         initialPacketNumber, hasNegotiatedVersion, tracer, tracingID, logger,
                         version);
    if (!conn) fatal("the client connection constructor returned no connection");
    // Registered before run, so that the server's first reply finds its connection. A second round
    // adds the same srcConnID, so the first connection must have left the map by then, or the dial
    // fails here.
    if (!packetHandlers->Add(srcConnID, conn)) {
      // Nobody could route the server's packets to this connection: it is dropped unstarted.
      conn.reset();
      return Errorf("connection ID {} is already registered", srcConnID);
    }
    conn->run(*loops);
    switch (awaitConn(ctx, *conn, use0RTT)) {
      case dialOutcome::ready:
        return nullptr;
      case dialOutcome::cancelled:
        // The connection is already running, so it is shut down before the dial gives up; the
        // caller gets the error of its own context.
        conn->shutdown();
        return ctx.Err();
      case dialOutcome::ended:
        break;
    }
    Error err = conn->Context().Err();
    const auto* recreate = As<errCloseForRecreating>(err);
    // One Version Negotiation per dial: a connection that already negotiated never asks
    // again, so a second request ends the dial rather than loop.
    if (!recreate || hasNegotiatedVersion) return err;
    // The next round takes its packet number and version from the ended connection. The connection
    // IDs, tracer and tracingID stay the same, so both attempts report to one trace.
    initialPacketNumber = recreate->nextPacketNumber;
    version = recreate->nextVersion;
    hasNegotiatedVersion = true;
  }
}

Result<std::shared_ptr<quicConn>> dial(const platform::task::Context& ctx, connEndpoint ep,
                                       std::shared_ptr<ConnectionIDGenerator> gen,
                                       std::shared_ptr<packetHandlerManager> packetHandlers,
                                       std::shared_ptr<const platform::tls::Config> tlsConf,
                                       std::shared_ptr<const Config> config, bool use0RTT,
                                       platform::task::LoopPool& loops,
                                       newClientConnectionFunc newClientConn) {
  auto made = client::newClient(std::move(ep), std::move(gen), std::move(config),
                                std::move(tlsConf), use0RTT);
  if (!made) return made.error();
  // c refers into made and ends with this function; the connection outlives it through the shared
  // pointer returned at the end. The fields set below must be in place before c.dial runs.
  client& c = *made;
  c.packetHandlers = std::move(packetHandlers);
  c.loops = &loops;
  c.newClientConn = std::move(newClientConn);
  c.tracingID = nextConnTracingID();
  if (c.config->Tracer) {
    // The ID travels in a derived context, so the Tracer function can read it there while ctx
    // itself stays as the caller passed it.
    auto tctx = platform::task::WithValue(ctx, connTracingCtxKey, c.tracingID);
    c.tracer = c.config->Tracer(tctx, protocol::PerspectiveClient, c.destConnID);
  }
  // The configured function may return no tracer. The start is reported here rather than in
  // client::dial, so it appears once even when a second connection is made.
  if (c.tracer) {
    c.tracer->StartedConnection(c.ep.conn->LocalAddr(), c.ep.conn->RemoteAddr(), c.srcConnID,
                                c.destConnID);
  }
  if (Error err = c.dial(ctx)) return err;
  return c.conn;
}

// Changes c in place, so callers pass a copy of their own. A name already set wins, then host,
// then the address: "localhost:443" gives "localhost".
void setTLSConfigServerName(platform::tls::Config& c, const platform::net::Addr& addr,
                            std::string_view host) {
  if (!c.serverName.empty()) return;
  if (host.empty()) {
    // The address's text without its port (and without the brackets of an IPv6 address).
    auto ip = platform::net::SplitHostPort(addr.String());
    c.serverName = ip ? ip->Host : std::string();
    return;
  }
  auto hp = platform::net::SplitHostPort(host);
  // A host without a port does not split and is used whole.
  c.serverName = hp ? hp->Host : std::string(host);
}

Result<std::shared_ptr<EarlyConnection>> Transport::DialEarly(
    const platform::task::Context& ctx, const platform::net::Addr& addr,
    std::shared_ptr<const platform::tls::Config> tlsConf, const Config* conf) {
  // With an empty host the server name comes from addr, unless tlsConf sets one.
  return dial(ctx, addr, "", std::move(tlsConf), conf, true);
}

Result<std::shared_ptr<EarlyConnection>> Transport::dial(
    const platform::task::Context& ctx, const platform::net::Addr& addr, const std::string& host,
    std::shared_ptr<const platform::tls::Config> tlsConf, const Config* conf, bool use0RTT) {
  if (!tlsConf) return errNoTLSConfig;
  // Validation gets a pointer to the configuration, so it works on a clone and the caller's conf
  // is left alone; a null conf means the defaults.
  Config c = conf ? conf->Clone() : Config{};
  if (Error err = validateConfig(&c)) return err;
  auto populated = std::make_shared<const Config>(populateConfig(&c));
  // Only a Transport that serves this one dial may do without connection IDs.
  if (Error err = init(isSingleUse)) return err;
  {
    // The lock covers just this check, because the dial below can block until the handshake is
    // done.
    std::lock_guard lock(mutex);
    if (closed) return ErrClosed;
  }
  // The caller's TLS configuration is const and may be shared between dials, so the server name is
  // set on a copy.
  auto tls = std::make_shared<platform::tls::Config>(*tlsConf);
  setTLSConfigServerName(*tls, addr, host);
  connEndpoint ep{
      .conn = newSendConn(conn, addr, packetInfo{}, logger),
      .writer = writer,
      .runner = handlerMap,
  };
  // The qualification is needed: inside the class, plain dial would find the member functions
  // instead of the free one.
  auto qc = quic::dial(ctx, std::move(ep), connIDGenerator, handlerMap, std::move(tls),
                       std::move(populated), use0RTT, *loops, newClientConn);
  if (!qc) return qc.error();
  return std::shared_ptr<EarlyConnection>(std::move(*qc));
}

Result<std::shared_ptr<EarlyConnection>> DialAddrEarly(
    const platform::task::Context& ctx, std::string_view addr,
    std::shared_ptr<const platform::tls::Config> tlsConf, const Config* conf) {
  // Port 0 lets the system pick a free local port. From here until the Transport takes the socket,
  // each early return has to close it.
  auto udp = ListenUDP(platform::net::Addr::IPv4({0, 0, 0, 0}, 0));
  if (!udp) return udp.error();
  auto remote = platform::net::ResolveUDPAddr(addr);
  if (!remote) {
    (void)(*udp)->Close();
    return remote.error();
  }
  if (!tlsConf) {
    (void)(*udp)->Close();
    return errNoTLSConfig;
  }
  auto t = std::make_shared<Transport>();
  t->Conn = *udp;
  // addr is passed on as the host too, so the TLS server name comes from the name the caller wrote
  // and not from the resolved address.
  return dialSingleUse(ctx, std::move(t), *remote, addr, std::move(tlsConf), conf);
}

Result<std::shared_ptr<EarlyConnection>> dialSingleUse(
    const platform::task::Context& ctx, std::shared_ptr<Transport> t,
    const platform::net::Addr& remote, std::string_view host,
    std::shared_ptr<const platform::tls::Config> tlsConf, const Config* conf) {
  t->createdConn = true;
  // Must be set before t->dial, which hands it to init.
  t->isSingleUse = true;
  auto c = t->dial(ctx, remote, std::string(host), std::move(tlsConf), conf, true);
  if (!c) {
    (void)t->Close();
    return c.error();
  }
  // Transport::dial returned a quicConn under its base type, so this cast succeeds; singleUseConn
  // uses the pointer without a null check.
  auto qc = std::dynamic_pointer_cast<quicConn>(std::move(*c));
  return std::shared_ptr<EarlyConnection>(std::make_shared<singleUseConn>(std::move(qc), t));
}

}  // namespace quic
