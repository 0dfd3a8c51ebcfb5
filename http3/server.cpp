/*
 * Turns a Server's fields into a running accept loop. ListenAndServe and serveConn prepare the TLS
 * and QUIC configurations and open a listener; ServeListener registers it, accepts in the caller's
 * thread and gives each connection to a connHandler, which shares one serverCore with the others.
 * The core is made from the fields on first use and kept. The mutex is released before calls that
 * may wait, such as closing listeners or stopping the workers.
 */
#include "http3/server.h"

#include <utility>

#include "http3/server_conn.h"
#include "internal/protocol/version.h"
#include "platform/http/errors.h"
#include "quic/server.h"
#include "quicvarint/varint.h"

namespace quic::http3 {

namespace http = platform::http;
namespace tls = platform::tls;

const Error errServerWithoutTLSConfig = NewError("use of http3.Server without TLSConfig");
const contextKey ServerContextKey{"http3-server"};

std::string contextKey::String() const { return "corvane/http3 context value " + name; }

quicListenFunc quicListen =
    [](std::shared_ptr<quic::PacketConn> conn, std::shared_ptr<const tls::Config> tlsConf,
       const quic::Config& conf) -> Result<std::shared_ptr<QUICEarlyListener>> {
  return quic::ListenEarly(std::move(conn), std::move(tlsConf), &conf);
};
quicListenAddrFunc quicListenAddr =
    [](const std::string& addr, std::shared_ptr<const tls::Config> tlsConf,
       const quic::Config& conf) -> Result<std::shared_ptr<QUICEarlyListener>> {
  return quic::ListenAddrEarly(addr, std::move(tlsConf), &conf);
};

namespace {

// The listener's error after its Close ("quic: server closed").
bool isQUICServerClosed(const Error& err) { return Is(err, quic::ErrServerClosed); }

std::vector<uint8_t> controlStreamBytes(const Server& s) {
  std::vector<uint8_t> b;
  b.reserve(64);
  quicvarint::Append(b, streamTypeControlStream);
  settingsFrame{.Datagram = s.EnableDatagrams, .Other = s.AdditionalSettings}.Append(b);
  return b;
}

std::shared_ptr<http::Handler> handlerOf(const Server& s) {
  if (s.Handler) return s.Handler;
  // The default multiplexer is never destroyed.
  return std::shared_ptr<http::Handler>(&http::DefaultServeMux(), [](http::Handler*) {});
}

}  // namespace

// Takes the fields as they are now; later changes to them don't reach the core. Limits of 0 or
// less become the defaults, so MaxHandlers = -1 gives at most 64 workers. The plain pointer to the
// Server is why its destructor has to stop the workers.
serverCore::serverCore(Server& s, utils::Logger logger)
    : server(&s),
      handler(handlerOf(s)),
      enableDatagrams(s.EnableDatagrams),
      maxHeaderBytes(s.MaxHeaderBytes > 0 ? s.MaxHeaderBytes : defaultMaxHeaderBytes),
      controlStream(controlStreamBytes(s)),
      streamHijacker(s.StreamHijacker),
      uniStreamHijacker(s.UniStreamHijacker),
      logger(std::move(logger)),
      workers(size_t(s.MaxHandlers > 0 ? s.MaxHandlers : defaultMaxHandlers)) {}

Server::Server() = default;

// Close comes first so that listeners stop bringing in connections. The core is stopped without
// the lock, since Stop waits for running handlers and one of them may call a Server method that
// takes it.
Server::~Server() {
  (void)Close();
  std::shared_ptr<serverCore> c;
  {
    std::lock_guard lock(mutex);
    c = core;
  }
  // Readers on loop threads may still hold the core; the handler threads end here.
  if (c) c->workers.Stop();
}

std::shared_ptr<serverCore> Server::getCore() {
  std::lock_guard lock(mutex);
  // Settled before the core, which keeps its own copy.
  if (!logger) logger = utils::DefaultLogger.WithPrefix("server");
  if (!core) core = std::make_shared<serverCore>(*this, *logger);
  return core;
}

size_t Server::handlerThreads() const {
  std::lock_guard lock(mutex);
  return core ? core->workers.Threads() : 0;
}

Error Server::ListenAndServe() { return serveConn(TLSConfig, nullptr); }

Error Server::serveConn(std::shared_ptr<const tls::Config> tlsConf,
                        std::shared_ptr<quic::PacketConn> socket) {
  if (!tlsConf) return errServerWithoutTLSConfig;
  {
    std::lock_guard lock(mutex);
    // Spares opening a listener for a closed server; addListener checks again, as Close may come
    // in between.
    if (closed) return http::ErrServerClosed;
  }
  auto baseConf = ConfigureTLSConfig(std::move(tlsConf));
  quic::Config quicConf;
  if (QuicConfig) {
    // A clone, because datagrams may be switched on below without touching the caller's
    // configuration. Its own 0-RTT choice stands.
    quicConf = QuicConfig->Clone();
  } else {
    quicConf.Allow0RTT = true;
  }
  if (EnableDatagrams) quicConf.EnableDatagrams = true;

  auto ln = socket ? quicListen(std::move(socket), baseConf, quicConf)
                   : quicListenAddr(Addr.empty() ? ":https" : Addr, baseConf, quicConf);
  if (!ln.ok()) return ln.error();
  return ServeListener(std::move(*ln));
}

Error Server::addListener(const std::shared_ptr<QUICEarlyListener>& ln) {
  // The check and the insertion share one lock, so a concurrent Close either finds the listener in
  // the list or makes this call fail.
  std::lock_guard lock(mutex);
  if (closed) return http::ErrServerClosed;
  if (!logger) logger = utils::DefaultLogger.WithPrefix("server");
  listeners.push_back(ln);
  return nullptr;
}

void Server::removeListener(const std::shared_ptr<QUICEarlyListener>& ln) {
  std::lock_guard lock(mutex);
  std::erase(listeners, ln);
}

Error Server::ServeListener(std::shared_ptr<QUICEarlyListener> ln) {
  if (Error err = addListener(ln)) return err;
  const std::shared_ptr<serverCore> c = getCore();
  Error result;
  for (;;) {
    // A connection whose setup fails is logged and the loop goes on; only a failed Accept ends it.
    // The callbacks a connHandler installs keep it alive after this round.
    auto conn = ln->Accept(platform::task::Background());
    if (!conn.ok()) {
      result = isQUICServerClosed(conn.error()) ? http::ErrServerClosed : conn.error();
      break;
    }
    // Sets the connection up and returns: its streams are served from its loop thread.
    if (Error err = std::make_shared<connHandler>(c, std::move(*conn))->start()) {
      c->logger.Debugf("{}", err);
    }
  }
  removeListener(ln);
  return result;
}

Error Server::handleConn(std::shared_ptr<quic::EarlyConnection> conn) {
  return std::make_shared<connHandler>(getCore(), std::move(conn))->start();
}

Error Server::Close() {
  std::vector<std::shared_ptr<QUICEarlyListener>> ls;
  {
    std::lock_guard lock(mutex);
    closed = true;
    ls = listeners;
  }
  // Closed outside the lock: a listener's Close waits for its server's tasks, and a serving
  // loop that ends takes the lock to remove its listener.
  Error first;
  for (const auto& l : ls) {
    if (Error err = l->Close(); err && !first) first = err;
  }
  return first;
}

std::shared_ptr<const tls::Config> ConfigureTLSConfig(std::shared_ptr<const tls::Config> base) {
  auto conf = std::make_shared<tls::Config>();
  conf->getConfigForClient =
      [base = std::move(base)](
          const tls::ClientHelloInfo& hello) -> Result<std::shared_ptr<const tls::Config>> {
    // HTTP/3 is defined for QUIC versions 1 and 2 only; any other version gets no protocol.
    std::string proto = "h3";
    if (hello.context.quicVersion) {
      const protocol::VersionNumber v(*hello.context.quicVersion);
      if (v != protocol::Version1 && v != protocol::Version2) proto.clear();
    }
    std::shared_ptr<const tls::Config> c = base;
    if (base->getConfigForClient) {
      auto r = base->getConfigForClient(hello);
      if (!r.ok()) return r.error();
      // A null result from base's hook means no replacement, and base is used.
      if (*r) c = *r;
    }
    // Copied because c may be shared between handshakes; the copy's protocol list is replaced
    // whole, so other protocols in it are not offered.
    auto out = std::make_shared<tls::Config>(*c);
    out->nextProtos = {proto};
    return std::shared_ptr<const tls::Config>(std::move(out));
  };
  return conf;
}

}  // namespace quic::http3
