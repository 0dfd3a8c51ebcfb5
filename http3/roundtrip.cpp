/*
 * Sends HTTP/3 requests through cached clients, one per authority, and decides when each client
 * may be closed. RoundTripOpt checks the request, gets a counted cache entry from getClient and
 * passes the request to its client. On success the count moves into a lease wrapped around the
 * response body; on failure it is given back and the entry leaves the cache. An entry is closed
 * when it is both dropped and unused, whichever happens last, while Close closes the cached ones
 * without waiting for their users. The mutex guards the map and the shared transport; the entries'
 * own state is atomic, so finishing a body needs no lock.
 */
#include "http3/roundtrip.h"

#include "platform/http/header.h"
#include "platform/http/quote.h"
#include "platform/net/hostport.h"
#include "quic/transport.h"
#include "quic/udp_conn.h"

namespace quic::http3 {

const Error ErrNoCachedConn = NewError("http3: no cached connection was available");

namespace {

// A network failure that reports a time-out anywhere in its chain (the idle time-out of a
// connection that died while cached, say).
bool isTimeout(const Error& err) {
  for (Error e = err; e; e = e.unwrap()) {
    if (e.timeout()) return true;
  }
  return false;
}

// A quic::Transport over a socket of its own.
class udpTransport final : public quicTransport {
 public:
  udpTransport(std::shared_ptr<UDPConn> conn, std::shared_ptr<Transport> t)
      : conn(std::move(conn)), t(std::move(t)) {}
  // RoundTripper::Close calls Close and then lets go of the transport, so this can be a second
  // Close on both members, and they must tolerate it.
  ~udpTransport() override { (void)Close(); }

  Result<std::shared_ptr<EarlyConnection>> DialEarly(
      const platform::task::Context& ctx, const platform::net::Addr& addr,
      std::shared_ptr<const platform::tls::Config> tlsConf,
      std::shared_ptr<const Config> conf) override {
    return t->DialEarly(ctx, addr, std::move(tlsConf), conf.get());
  }

  // The transport closes first, while its socket is still open. The socket is closed even when
  // that fails, and the transport's error wins if both fail.
  Error Close() override {
    Error err = t->Close();
    Error cerr = conn->Close();
    return err ? err : cerr;
  }

 private:
  const std::shared_ptr<UDPConn> conn;
  const std::shared_ptr<Transport> t;
};

}  // namespace

Result<std::shared_ptr<quicTransport>> newUDPTransport() {
  auto conn = ListenUDP(platform::net::Addr::IPv4({0, 0, 0, 0}, 0));
  if (!conn.ok()) return conn.error();
  auto t = std::make_shared<Transport>();
  t->Conn = *conn;
  return std::shared_ptr<quicTransport>(std::make_shared<udpTransport>(*conn, std::move(t)));
}

// release(), drop() and RoundTripper::Close may get here at the same time; the exchange lets
// exactly one of them through to the client.
Error roundTripCloserWithCount::closeOnce() {
  if (closed.exchange(true)) return nullptr;
  return rtc->Close();
}

// fetch_sub gives the old value, so 1 means this was the last use. This side writes the count and
// then reads the flag, drop() does the reverse, and the default sequentially consistent order
// keeps both from missing the other's write.
void roundTripCloserWithCount::release() {
  // Paired with drop(): whichever of the two comes last sees the other's write and closes.
  if (useCount.fetch_sub(1) == 1 && dropped.load()) (void)closeOnce();
}

// The entry must be out of the map before this call, so that getClient cannot raise the count
// again after it was read as 0.
void roundTripCloserWithCount::drop() {
  dropped.store(true);
  if (useCount.load() == 0) (void)closeOnce();
}

// A response body that holds its client: closing (or dropping) it ends the request's use.
struct RoundTripper::clientLease final : platform::http::ReadCloser {
  // Takes over the use that getClient counted; it does not add one.
  clientLease(std::shared_ptr<platform::http::ReadCloser> body,
              std::shared_ptr<roundTripCloserWithCount> entry)
      : body(std::move(body)), entry(std::move(entry)) {}
  ~clientLease() override { releaseOnce(); }

  IOResult Read(std::span<uint8_t> p) override { return body->Read(p); }
  // The body closes before the release, because the release may close the client it reads from.
  Error Close() override {
    Error err = body->Close();
    releaseOnce();
    return err;
  }
  // Emptying entry makes the destructor's call after Close do nothing, so one request lowers the
  // count once.
  void releaseOnce() {
    if (entry) std::exchange(entry, nullptr)->release();
  }

  const std::shared_ptr<platform::http::ReadCloser> body;
  std::shared_ptr<roundTripCloserWithCount> entry;
};

// Callers convert to unsigned char first, so a byte such as 0xC3 arrives as 195 and is refused
// here rather than as a negative number.
bool isNotToken(unsigned char c) { return c > 126 || !platform::http::IsTokenChar(c); }

RoundTripper::~RoundTripper() { (void)Close(); }

Result<platform::http::Response> RoundTripper::RoundTrip(platform::http::Request& req) {
  return RoundTripOpt(req, {});
}

Result<platform::http::Response> RoundTripper::RoundTripOpt(platform::http::Request& req,
                                                            http3::RoundTripOpt opt) {
  auto refuse = [&req](Error err) -> Error {
    if (req.Body) (void)req.Body->Close();
    return err;
  };
  if (!req.URL) return refuse(NewError("http3: nil Request.URL"));
  if (req.URL->Scheme != "https") {
    return refuse(Errorf("http3: unsupported protocol scheme: {}", req.URL->Scheme));
  }
  if (req.URL->Host.empty()) return refuse(NewError("http3: no Host in request URL"));
  for (const auto& [name, values] : req.Header) {
    if (!platform::http::ValidHeaderFieldName(name)) {
      return refuse(
          Errorf("http3: invalid http header field name {}", platform::http::Quote(name)));
    }
    for (const std::string& v : values) {
      if (!platform::http::ValidHeaderFieldValue(v)) {
        return refuse(Errorf("http3: invalid http header field value {} for key {}",
                             platform::http::Quote(v), name));
      }
    }
  }
  for (char c : req.Method) {
    if (isNotToken(static_cast<unsigned char>(c))) {
      return refuse(Errorf("http3: invalid method {}", platform::http::Quote(req.Method)));
    }
  }

  // This is the cache key. With the default port filled in, "example.org" and "example.org:443"
  // share one client.
  const std::string authority = authorityAddr("https", req.URL->Host);
  for (int attempt = 0;; attempt++) {
    bool reused = false;
    auto entry = getClient(authority, opt.OnlyCachedConn, reused);
    if (!entry.ok()) return entry.error();
    auto rsp = (*entry)->rtc->RoundTripOpt(req, opt);
    if (rsp.ok()) {
      // The use is not released here: the lease now owns it, and the client stays open until the
      // body is closed or destroyed.
      rsp->Body = std::make_shared<clientLease>(std::move(rsp->Body), std::move(*entry));
      return rsp;
    }
    (*entry)->release();
    // The use was given back first, so if this was the only request the count is 0 and drop()
    // closes the client now. Otherwise the last remaining user closes it.
    removeClient(authority, *entry);
    // A cached connection that timed out died while idle: one more try, on a new one.
    if (attempt == 0 && reused && isTimeout(rsp.error())) continue;
    return rsp.error();
  }
}

Result<std::shared_ptr<roundTripCloserWithCount>> RoundTripper::getClient(
    const std::string& authority, bool onlyCached, bool& reused) {
  std::lock_guard lock(mutex);
  std::shared_ptr<roundTripCloserWithCount> entry;
  if (auto it = clients.find(authority); it != clients.end()) {
    entry = it->second;
    // A cached client still in its handshake gives false, so a time-out there is returned to the
    // caller and not tried again.
    reused = entry->rtc->HandshakeComplete();
  } else {
    if (onlyCached) return ErrNoCachedConn;
    dialFunc dialer = Dial;
    if (!dialer) {
      // The transport is stored only after it opened, so after a failure the next request tries
      // again.
      if (!transport) {
        if (!newTransport) return NewError("http3: no QUIC transport");
        auto t = newTransport();
        if (!t.ok()) return t.error();
        transport = std::move(*t);
      }
      dialer = makeDialer(transport);
    }
    roundTripperOpts o{.DisableCompression = DisableCompression,
                       .EnableDatagram = EnableDatagrams,
                       .MaxHeaderBytes = MaxResponseHeaderBytes,
                       .AdditionalSettings = AdditionalSettings};
    Result<std::shared_ptr<roundTripCloser>> c =
        newClient ? newClient(authority, TLSClientConfig, std::move(o), QuicConfig.get(),
                              std::move(dialer))
                  : [&]() -> Result<std::shared_ptr<roundTripCloser>> {
      // The qualified name is needed because the member newClient hides the free function. The
      // lambda converts its result to the base type, so that both branches have one type.
      auto h = http3::newClient(authority, TLSClientConfig, std::move(o), QuicConfig.get(),
                                std::move(dialer));
      if (!h.ok()) return h.error();
      return std::shared_ptr<roundTripCloser>(std::move(*h));
    }();
    if (!c.ok()) return c.error();
    entry = std::make_shared<roundTripCloserWithCount>(std::move(*c));
    clients.emplace(authority, entry);
    reused = false;
  }
  // Counted while mutex is still held; otherwise removeClient could drop and close the entry
  // between the lookup and this line.
  entry->useCount.fetch_add(1);
  return entry;
}

void RoundTripper::removeClient(const std::string& authority,
                                const std::shared_ptr<roundTripCloserWithCount>& entry) {
  {
    std::lock_guard lock(mutex);
    auto it = clients.find(authority);
    // Another request may have dropped it already and cached a new client since.
    if (it == clients.end() || it->second != entry) return;
    clients.erase(it);
  }
  entry->drop();  // closing waits for the connection: not under mutex
}

// The dialer shares ownership of the transport, so the object lives as long as a client keeps its
// dialer, even after RoundTripper::Close has closed it.
dialFunc RoundTripper::makeDialer(std::shared_ptr<quicTransport> tr) {
  return [tr = std::move(tr)](
             const platform::task::Context& ctx, const std::string& addr,
             std::shared_ptr<const platform::tls::Config> tlsConf,
             std::shared_ptr<const Config> conf) -> Result<std::shared_ptr<EarlyConnection>> {
    auto udpAddr = platform::net::ResolveUDPAddr(addr);
    if (!udpAddr.ok()) return udpAddr.error();
    return tr->DialEarly(ctx, *udpAddr, std::move(tlsConf), std::move(conf));
  };
}

Error RoundTripper::Close() {
  std::lock_guard lock(mutex);
  for (auto& [authority, entry] : clients) {
    // drop() would wait for users to finish; this closes the client even under open response
    // bodies. Their later release() finds closed set and does nothing, and takes no mutex, so it
    // cannot block on this loop.
    entry->dropped.store(true);
    if (Error err = entry->closeOnce()) return err;
  }
  clients.clear();
  if (transport) {
    // A transport that failed to close is of no further use either.
    std::shared_ptr<quicTransport> tr = std::exchange(transport, nullptr);
    if (Error err = tr->Close()) return err;
  }
  return nullptr;
}

}  // namespace quic::http3
