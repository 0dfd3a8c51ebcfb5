/*
 * Connects client and server connections inside one process through a simulated network and drives
 * them until a condition holds. A datagram goes from a connection's sender through transmit, where
 * it can be filtered, counted, lost, doubled or reordered, then through deliver and route to the
 * handler that the receiving side's map knows, or to a new server connection. In real time, loop
 * pools run the connections; under virtual time, the calling thread runs every loop itself and
 * moves the clock on when nothing is left to do. One mutex guards the network's queues, counters
 * and node list, and it is released before a datagram is delivered. The rest records tracer
 * events, compares pool counters and builds sealed packets, payloads and test data.
 */
#include "quic/connection_testing.h"

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <utility>

#include "internal/ackhandler/packet.h"
#include "internal/handshake/retry.h"
#include "internal/qerr/errors.h"
#include "internal/wire/extended_header.h"
#include "internal/wire/header.h"
#include "internal/wire/short_header.h"
#include "internal/wire/stream_frame.h"
#include "platform/tls/testcerts.h"
#include "quic/connection_id_generator.h"

namespace quic::testing {

using protocol::ConnectionID;

namespace {

// The connection's loop under the virtual clock: the pair runs an iteration whenever the loop
// is ready or its deadline passed.
class simLoop final : public connLoop {
 public:
  // The owner is the thread that built the network, so OnLoopThread is true just for code running
  // inside that thread's calls to Run.
  explicit simLoop(std::thread::id owner) : owner(owner) {}
  void Wake() override { ready.store(true); }
  void SetDeadline(monotime d) override { deadline = d; }
  void End() override { ended = true; }
  bool OnLoopThread() const override { return std::this_thread::get_id() == owner; }

  std::atomic<bool> ready{true};  // the first iteration runs at once
  // The zero value means that no deadline is set; runVirtual resets it to zero when it fires.
  monotime deadline;
  bool ended = false;
  const std::thread::id owner;
};

// The send queue under the virtual clock: datagrams go onto the network at once.
class simSender final : public sender {
 public:
  explicit simSender(std::shared_ptr<sendConn> c) : conn(std::move(c)) {}
  void Close() override { closed = true; }
  // Size is the segment size, not the length of the buffer: a buffer holding several datagrams is
  // split by it in transmit. Sends after Close are dropped silently.
  void Send(packetBufferRef buf, protocol::ByteCount size) override {
    if (!closed) (void)conn->Write(buf->Data(), size);
  }
  // Nothing is queued here, so there is always room and the connection never has to wait for the
  // sender.
  bool WouldBlock() const override { return false; }

 private:
  std::shared_ptr<sendConn> conn;
  bool closed = false;
};

ConnectionID randomID(int len) {
  auto id = protocol::GenerateConnectionID(len);
  if (!id.ok()) fatal("connection ID: {}", id.error());
  return *id;
}

}  // namespace

// ---- The network.

class pairNetwork : public std::enable_shared_from_this<pairNetwork> {
 public:
  explicit pairNetwork(pairOptions o);
  ~pairNetwork();

  // Takes no lock, since the offset is atomic. That matters because transmit and transmitOne call
  // it while they hold mu.
  monotime now() const {
    return opts.virtualTime ? base + std::chrono::nanoseconds(offset.load())
                            : platform::base::Now();
  }

  // One side as a small endpoint.
  struct endpoint {
    side s;
    platform::net::Addr addr;
    std::shared_ptr<const Config> conf;
    std::shared_ptr<platform::tls::Config> tls;
    std::shared_ptr<packetHandlerMap> map;
    std::shared_ptr<socketWriter> writer;
    std::shared_ptr<fakeTimerScheduler> scheduler;
  };

  struct node {
    std::shared_ptr<connection> conn;
    // Null in real time, where the pool runs the connection; the virtual-time code uses it without
    // a null check.
    std::shared_ptr<simLoop> loop;  // virtual time
    side s;
  };

  // What a connection writes through.
  class pipeConn final : public sendConn {
   public:
    // The network is held weakly: its nodes own the connections and those own this object, so a
    // strong pointer would close a cycle and keep all of them alive.
    pipeConn(std::weak_ptr<pairNetwork> net, side from, platform::net::Addr local,
             platform::net::Addr remote, connCapabilities caps)
        : net(std::move(net)), from(from), local(local), remote(remote), caps(caps) {}
    Error Close() override { return nullptr; }
    platform::net::Addr LocalAddr() const override { return local; }
    platform::net::Addr RemoteAddr() const override { return remote; }
    // Reports success even when the network is gone or the datagram is lost later, as a UDP socket
    // does for loss on the path.
    Error Write(std::span<const uint8_t> b, protocol::ByteCount size) override {
      if (auto n = net.lock()) n->transmit(from, b, size_t(size));
      return nullptr;
    }
    connCapabilities capabilities() const override { return caps; }
    packetInfo info() const override { return {}; }

   private:
    const std::weak_ptr<pairNetwork> net;
    const side from;
    const platform::net::Addr local, remote;
    const connCapabilities caps;
  };

  connectionHooks hooks(const std::shared_ptr<sendConn>& c, side s);
  void start(const std::shared_ptr<connection>& c, side s);
  std::shared_ptr<connection> dial();

  // Takes a whole batch, which may hold several datagrams of the segment size, the last one
  // possibly shorter.
  void transmit(side from, std::span<const uint8_t> b, size_t segment);
  // Takes exactly one datagram and applies the filter and the link's impairments to it. Retry
  // packets, stateless resets and the answers of closed connections enter here directly.
  void transmitOne(side from, std::vector<uint8_t> bytes);
  void deliver(side to, std::span<const uint8_t> bytes);
  void deliver(side to, packetBufferRef buf);
  void route(side to, receivedPacket rp);
  void serverInitial(receivedPacket rp, const wire::Header& hdr);

  // Returns whether the condition came true within the limit.
  bool run(const std::function<bool()>& done, std::chrono::nanoseconds limit);
  bool runVirtual(const std::function<bool()>& done, monotime until);
  void advanceTo(monotime t);
  void shutdown();

  const pairOptions opts;
  const monotime base = platform::base::Now();
  std::atomic<int64_t> offset{0};  // virtual time since base
  const std::thread::id owner = std::this_thread::get_id();
  std::shared_ptr<defaultConnectionIDGenerator> generator;
  std::shared_ptr<handshake::TokenGenerator> tokenGenerator;
  // Indexed by int(side), like the other two-element arrays here.
  endpoint eps[2];
  std::unique_ptr<platform::task::LoopPool> pool;          // real time
  std::unique_ptr<platform::task::LoopPool> sidePools[2];  // real time, loopPerSide
  uint64_t nextTracingID = 1;

  mutable std::mutex mu;  // everything below
  std::vector<node> nodes;
  // Filled just when recordSent is set; the counters below run in either case.
  std::vector<datagram> sent;
  std::function<bool(const datagram&)> filter;
  linkOptions link;
  std::mt19937_64 rng;
  std::optional<std::vector<uint8_t>> held[2];  // reordered, per direction (index: from)
  // Virtual time: deliveries by time, then by order of sending.
  std::map<std::pair<monotime, uint64_t>, std::pair<side, std::vector<uint8_t>>> inFlight;
  // Makes each key in inFlight unique. Without it, a second datagram due at the same instant would
  // not be inserted, because a map keeps the first entry for a key.
  uint64_t seq = 0;
  // Virtual time without impairments: deliveries in the order sent (one delay for all), in
  // pooled buffers; the storage is reused.
  struct queued {
    monotime at;
    side to;
    packetBufferRef buf;
  };
  // Entries before fifoHead are already delivered and moved from. The vector is cleared once the
  // head reaches the end, which keeps its capacity for the next burst.
  std::vector<queued> fifo;
  size_t fifoHead = 0;
  // Counted after the filter but before random loss, so a datagram lost on the link still counts
  // as sent.
  uint64_t sentDatagrams[2] = {0, 0}, sentBytes[2] = {0, 0};
  batchSize largestBatch[2];
  // The first thread that put a datagram on the network for each side; zero until then.
  pthread_t writers[2] = {0, 0};
};

// The link is copied out of the options because SetLink may change it later while opts stays
// constant. The random generator is seeded once, here.
pairNetwork::pairNetwork(pairOptions o) : opts(std::move(o)), link(opts.link), rng(opts.link.seed) {
  generator = std::make_shared<defaultConnectionIDGenerator>(opts.connIDLen);
  auto tg = handshake::NewTokenGenerator();
  if (!tg.ok()) fatal("token generator: {}", tg.error());
  tokenGenerator = std::make_shared<handshake::TokenGenerator>(std::move(*tg));
  if (!opts.virtualTime) {
    // With loopPerSide each side gets a pool with a single loop, so all connections of one side
    // share one thread; otherwise both sides share one pool.
    if (opts.loopPerSide) {
      for (auto& sp : sidePools)
        sp = std::make_unique<platform::task::LoopPool>(1);
    } else {
      pool = std::make_unique<platform::task::LoopPool>(opts.loopThreads);
    }
  }
  for (side s : {side::client, side::server}) {
    endpoint& ep = eps[int(s)];
    ep.s = s;
    ep.addr = s == side::client ? platform::net::Addr::IPv4({10, 0, 0, 1}, 40001)
                                : platform::net::Addr::IPv4({10, 0, 0, 2}, 443);
    ep.conf = std::make_shared<const Config>(
        s == side::client ? populateConfig(&opts.client) : populateServerConfig(&opts.server));
    ep.tls = s == side::client ? (opts.clientTLS ? opts.clientTLS : testClientTLS())
                               : (opts.serverTLS ? opts.serverTLS : testServerTLS());
    // Also in real time: the retired IDs and closed records it times hold their connections,
    // and the pair lets them go at its end.
    ep.scheduler = std::make_shared<fakeTimerScheduler>();
    // The two sides get different reset keys, so that they do not derive their stateless reset
    // tokens from the same key.
    auto m = newPacketHandlerMap(
        StatelessResetKey{uint8_t(int(s) + 1)},
        [this, s](closePacket p) {
          // A closed connection's record answers: its stored datagram goes out again.
          transmitOne(s, std::vector<uint8_t>(p.payload->begin(), p.payload->end()));
        },
        opts.logger, ep.scheduler);
    if (!m.ok()) fatal("packet handler map: {}", m.error());
    ep.map = *m;
    // Under virtual time the writer stays null: the hooks replace the sender that would use it,
    // and shutdown closes it in real time only.
    if (!opts.virtualTime) ep.writer = newSocketWriter(nullptr);
  }
}

pairNetwork::~pairNetwork() = default;

// In real time the hooks carry at most the transport parameter override, and the connection keeps
// its own sender and clock. Virtual time replaces both, since a wall clock or a separate writer
// would make runs depend on the machine.
connectionHooks pairNetwork::hooks(const std::shared_ptr<sendConn>& c, side s) {
  connectionHooks h;
  if (opts.peerTransportParameters) {
    h.peerTransportParameters = [f = opts.peerTransportParameters,
                                 s](wire::TransportParameters& p) { f(s, p); };
  }
  if (!opts.virtualTime) return h;
  h.newSender = [c](sendQueue::roomFunc, sendQueue::errorFunc) {
    return std::make_unique<simSender>(c);
  };
  // Weak for the same reason as in pipeConn: the connection stores this clock and the network owns
  // the connection. Once the network is gone the clock falls back to the platform's.
  std::weak_ptr<pairNetwork> weak = weak_from_this();
  h.clock = [weak] {
    if (auto n = weak.lock()) return n->now();
    return platform::base::Now();
  };
  return h;
}

// Order matters: the simulated loop is attached before the node is published, so runVirtual finds
// a loop in each node. In real time the node is published before the connection runs, and the lock
// is released before run is called.
void pairNetwork::start(const std::shared_ptr<connection>& c, side s) {
  node n{.conn = c, .s = s};
  if (opts.virtualTime) {
    n.loop = std::make_shared<simLoop>(owner);
    c->runOn(n.loop);
  }
  {
    std::lock_guard lock(mu);
    nodes.push_back(n);
  }
  if (!opts.virtualTime) c->run(opts.loopPerSide ? *sidePools[int(s)] : *pool);
}

// The client's own ID goes into the map before the connection starts. Otherwise an answer arriving
// early in real time would find no handler, and route would drop it.
std::shared_ptr<connection> pairNetwork::dial() {
  endpoint& ep = eps[int(side::client)];
  const ConnectionID src = randomID(opts.connIDLen);
  // The client picks the server's first ID at random; QUIC asks for at least 8 bytes here,
  // whatever connIDLen is.
  const ConnectionID dest = randomID(8);
  auto sc = std::make_shared<pipeConn>(weak_from_this(), side::client, ep.addr,
                                       eps[int(side::server)].addr,
                                       connCapabilities{.DF = opts.df, .GSO = opts.gso});
  auto c = newClientConnection(
      connEndpoint{.conn = sc, .writer = ep.writer, .runner = ep.map}, dest, src, generator,
      ep.conf, ep.tls, 0, false, opts.tracer ? opts.tracer(side::client) : nullptr, nextTracingID++,
      opts.logger.WithPrefix("client"), opts.version, hooks(sc, side::client));
  (void)ep.map->Add(src, c);
  start(c, side::client);
  return c;
}

// A segment size of zero means that the buffer is one datagram. With 3000 bytes and a segment of
// 1200, the division rounds up to 3 segments, and the loops cut 1200, 1200 and 600 bytes.
void pairNetwork::transmit(side from, std::span<const uint8_t> b, size_t segment) {
  if (segment == 0) segment = b.size();
  {
    std::lock_guard lock(mu);
    // Recorded for the batch as the connection wrote it, before filter and loss. The two maxima
    // are kept separately and may come from different batches.
    batchSize& l = largestBatch[int(from)];
    l.bytes = std::max(l.bytes, b.size());
    l.segments = std::max(l.segments, (b.size() + segment - 1) / segment);
  }
  if (!opts.recordSent) {
    // As a socket would: only counted, no copy kept, nothing allocated per datagram.
    std::unique_lock lock(mu);
    // The short path needs a link without impairments and no filter, because both work on a
    // datagram with its own storage. A delay alone is fine: it applies to all datagrams alike and
    // cannot change their order.
    if (!filter && link.loss == 0 && link.duplicate == 0 && link.reorder == 0) {
      const size_t n = (b.size() + segment - 1) / segment;
      sentDatagrams[int(from)] += n;
      sentBytes[int(from)] += b.size();
      if (writers[int(from)] == 0) writers[int(from)] = pthread_self();
      if (opts.virtualTime) {
        // The queue is drained from its front only, so a datagram never overtakes one queued here
        // before it, even if SetLink has shortened the delay in between.
        const monotime at = now() + link.delay;
        for (size_t off = 0; off < b.size(); off += segment) {
          std::span<const uint8_t> d = b.subspan(off, std::min(segment, b.size() - off));
          packetBufferRef buf = d.size() <= size_t(protocol::MaxPacketBufferSize)
                                    ? getPacketBuffer()
                                    : getLargePacketBuffer();
          std::copy(d.begin(), d.end(), buf->Space().begin());
          buf->SetLen(d.size());
          fifo.push_back({.at = at, .to = other(from), .buf = std::move(buf)});
        }
        return;
      }
      // Delivery may lead back to transmitOne, for example when route answers with a stateless
      // reset, and that locks mu again. Holding the lock here would deadlock.
      lock.unlock();
      for (size_t off = 0; off < b.size(); off += segment)
        deliver(other(from), b.subspan(off, std::min(segment, b.size() - off)));
      return;
    }
  }
  for (size_t off = 0; off < b.size(); off += segment) {
    const size_t n = std::min(segment, b.size() - off);
    transmitOne(from, std::vector<uint8_t>(b.begin() + off, b.begin() + off + n));
  }
}

// The steps run in a fixed order: filter, count, record, loss, duplication, reordering. What the
// filter drops leaves no trace in the counters or in the recording, while a datagram lost by
// chance appears in both.
void pairNetwork::transmitOne(side from, std::vector<uint8_t> bytes) {
  std::vector<std::vector<uint8_t>> out;  // delivered now (real time), in order
  {
    std::lock_guard lock(mu);
    datagram d{.from = from, .bytes = std::move(bytes)};
    if (filter && !filter(d)) return;
    sentDatagrams[int(from)]++;
    sentBytes[int(from)] += d.bytes.size();
    if (writers[int(from)] == 0) writers[int(from)] = pthread_self();
    if (opts.recordSent) sent.push_back(d);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::vector<uint8_t>> copies;
    // A random number is drawn only for an impairment that is switched on. Under virtual time the
    // same seed and the same traffic therefore give the same losses.
    if (!(link.loss > 0 && u(rng) < link.loss)) {
      copies.push_back(d.bytes);
      if (link.duplicate > 0 && u(rng) < link.duplicate) copies.push_back(d.bytes);
    }
    std::optional<std::vector<uint8_t>>& h = held[int(from)];
    for (auto& c : copies) {
      // At most one datagram per direction is held back, and it leaves right behind the next one
      // that gets through. If A is held and B follows, the peer sees B, then A. If nothing
      // follows, A stays held and is lost in effect.
      if (!h && link.reorder > 0 && u(rng) < link.reorder) {
        h = std::move(c);
        continue;
      }
      out.push_back(std::move(c));
      if (h) {
        out.push_back(std::move(*h));
        h.reset();
      }
    }
    if (opts.virtualTime) {
      // All copies share one arrival time, and the rising sequence number keeps them in the order
      // of out, which preserves the swap made above.
      const monotime at = now() + link.delay;
      for (auto& c : out)
        inFlight.emplace(std::pair(at, seq++), std::pair(other(from), std::move(c)));
      return;
    }
  }
  for (auto& c : out)
    deliver(other(from), c);
}

void pairNetwork::deliver(side to, std::span<const uint8_t> bytes) {
  // An empty datagram has no first byte to tell the header form by, so it ends here.
  if (bytes.empty()) return;
  packetBufferRef buf = bytes.size() <= size_t(protocol::MaxPacketBufferSize)
                            ? getPacketBuffer()
                            : getLargePacketBuffer();
  std::copy(bytes.begin(), bytes.end(), buf->Space().begin());
  buf->SetLen(bytes.size());
  deliver(to, std::move(buf));
}

void pairNetwork::deliver(side to, packetBufferRef buf) {
  receivedPacket rp;
  rp.buffer = std::move(buf);
  // The data is a view into the buffer, which the packet owns, so the two have to travel together.
  rp.data = rp.buffer->Data();
  // The source is always the other side's fixed address; all clients of a pair therefore share one
  // address and are told apart by connection ID.
  rp.remoteAddr = eps[int(other(to))].addr;
  rp.rcvTime = now();
  route(to, std::move(rp));
}

// Long headers look up the handler by ID, and an Initial for an unknown ID may open a server
// connection. Short headers can also be a stateless reset or provoke one. A datagram that fits
// none of these is dropped without an error.
void pairNetwork::route(side to, receivedPacket rp) {
  endpoint& ep = eps[int(to)];
  const std::span<const uint8_t> data = rp.data;
  auto id = wire::ParseConnectionID(data, opts.connIDLen);
  if (!id.ok()) return;
  if (wire::IsLongHeaderPacket(data[0])) {
    if (std::shared_ptr<packetHandler> h = ep.map->Get(*id)) {
      h->handlePacket(std::move(rp));
      return;
    }
    // Only the server accepts new connections, and a Version Negotiation packet must not be
    // answered, or two endpoints could keep replying to each other.
    if (to != side::server || wire::IsVersionNegotiationPacket(data)) return;
    wire::Header hdr;
    std::span<const uint8_t> packet, rest;
    if (wire::ParsePacket(data, hdr, packet, rest)) return;
    if (hdr.Type != protocol::PacketTypeInitial) return;
    serverInitial(std::move(rp), hdr);
    return;
  }
  // Like the transport: a datagram that ends in a peer's reset token is a stateless reset.
  protocol::StatelessResetToken token{};
  // A stateless reset has at least 5 bytes in front of its 16-byte token, which makes 21. Anything
  // shorter is looked up by its ID alone.
  const bool mayBeReset = data.size() >= 21;
  if (mayBeReset) std::copy(data.end() - 16, data.end(), token.begin());
  shortHeaderLookup l = ep.map->LookupShortHeader(*id, mayBeReset ? &token : nullptr);
  if (!l.handler) {
    // An endpoint with a reset key answers for IDs it no longer knows; a reset is shorter than
    // the datagram it answers, so that two endpoints cannot keep resetting each other.
    if (opts.statelessResets && data.size() > 42) {
      std::vector<uint8_t> reset(42 - 16, 0x5a);
      // The top bit is clear and the next one set, so the reset looks like an ordinary short
      // header packet.
      reset[0] = 0x40;
      const protocol::StatelessResetToken t = ep.map->GetStatelessResetToken(*id);
      reset.insert(reset.end(), t.begin(), t.end());
      transmitOne(to, std::move(reset));
    }
    return;
  }
  if (l.statelessReset) {
    // If the handler found is not a connection, there is nothing to destroy, and the datagram goes
    // to it like any other packet.
    if (auto c = std::dynamic_pointer_cast<quicConn>(l.handler)) {
      c->destroyImpl(qerr::StatelessResetError{.Token = token});
      return;
    }
  }
  l.handler->handlePacket(std::move(rp));
}

// Opens a server connection for a client's first Initial. With retry on, an Initial without a
// token gets a Retry packet and leaves no state behind; the client's next Initial brings the token
// back and reaches the second half.
void pairNetwork::serverInitial(receivedPacket rp, const wire::Header& hdr) {
  endpoint& ep = eps[int(side::server)];
  sockaddr_storage ss{};
  rp.remoteAddr.ToSockaddr(ss);
  const auto& sa = reinterpret_cast<const sockaddr&>(ss);
  if (opts.retry && hdr.Token.empty()) {
    const ConnectionID newID = randomID(opts.connIDLen);
    // The token carries the client's original destination ID and the new source ID, which are read
    // back from it when the client returns.
    auto token = tokenGenerator->NewRetryToken(sa, hdr.DestConnectionID, newID);
    if (!token.ok()) return;
    transmitOne(side::server, composeRetry(hdr.Version, hdr.SrcConnectionID, newID,
                                           hdr.DestConnectionID, *token));
    return;
  }
  // Without a Retry, the original ID is the one in this header. With one, suppose the client first
  // wrote to D and the Retry named R: this Initial is then addressed to R, while the token yields
  // D as origDest and R as retrySrc.
  ConnectionID origDest = hdr.DestConnectionID;
  std::optional<ConnectionID> retrySrc;
  bool validated = false;
  if (!hdr.Token.empty()) {
    auto t = tokenGenerator->DecodeToken(hdr.Token);
    // A token that does not decode, or that is not a Retry token, does not stop the connection; it
    // just leaves the address unvalidated.
    if (t.ok() && *t && (*t)->IsRetryToken) {
      origDest = (*t)->OriginalDestConnectionID;
      retrySrc = (*t)->RetrySrcConnectionID;
      validated = true;
    }
  }
  const ConnectionID src = randomID(opts.connIDLen);
  auto sc = std::make_shared<pipeConn>(weak_from_this(), side::server, ep.addr, rp.remoteAddr,
                                       connCapabilities{.DF = opts.df, .GSO = opts.gso});
  std::shared_ptr<connection> c;
  // The connection is built inside the map's callback and registered under both the client's
  // chosen ID and the server's own. Until added is known to be true, c may still be null, hence
  // the return before it is used.
  const bool added = ep.map->AddWithConnID(hdr.DestConnectionID, src, [&] {
    c = newConnection(connEndpoint{.conn = sc, .writer = ep.writer, .runner = ep.map}, origDest,
                      retrySrc ? &*retrySrc : nullptr, hdr.DestConnectionID, hdr.SrcConnectionID,
                      src, generator, ep.map->GetStatelessResetToken(src), ep.conf, ep.tls,
                      tokenGenerator, validated, opts.tracer ? opts.tracer(side::server) : nullptr,
                      nextTracingID++, opts.logger.WithPrefix("server"), hdr.Version,
                      hooks(sc, side::server));
    return std::pair<std::shared_ptr<packetHandler>, bool>(c, true);
  });
  if (!added) return;
  // The Initial is handed over before the start, so the first iteration of the loop already has a
  // packet to work on.
  c->handlePacket(std::move(rp));
  start(c, side::server);
}

// In real time the loops run by themselves and this thread merely polls the condition every 200
// microseconds. The condition is therefore evaluated on another thread than the loops, and must
// read shared state accordingly.
bool pairNetwork::run(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
  if (opts.virtualTime) return runVirtual(done, now() + limit);
  const monotime until = platform::base::Now() + limit;
  while (!done()) {
    if (platform::base::Now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Time does not go backwards: a target at or before the present changes nothing. Both the clock
// and the schedulers move by the same difference.
void pairNetwork::advanceTo(monotime t) {
  const monotime n = now();
  if (!(n < t)) return;
  offset.fetch_add((t - n).count());
  for (endpoint& ep : eps)
    ep.scheduler->Advance(t - n);  // retired IDs and closed records age with the clock
}

// Each round runs the ready loops, then delivers what is due. The clock moves only after a round
// in which nothing happened, and then straight to the next event, so long idle periods cost no
// real time.
bool pairNetwork::runVirtual(const std::function<bool()>& done, monotime until) {
  for (;;) {
    if (done()) return true;
    bool ran = false;
    // Every ready loop runs once per round; loops started meanwhile join in the next round.
    for (size_t i = 0;; i++) {
      std::shared_ptr<connection> c;
      std::shared_ptr<simLoop> l;
      {
        // The node's pointers are copied under the lock and used after it is released: iterate
        // sends datagrams, which locks mu, and a new connection may move the vector's storage.
        std::lock_guard lock(mu);
        if (i >= nodes.size()) break;
        c = nodes[i].conn;
        l = nodes[i].loop;
      }
      if (l->ended) continue;
      const monotime t = now();
      if (!IsZero(l->deadline) && !(t < l->deadline)) {
        // Cleared before the iteration, so one deadline fires once; the iteration may set the next
        // one.
        l->deadline = monotime{};
        l->ready.store(true);
      }
      // The flag is cleared before the iteration and not after it. A Wake that arrives while the
      // connection iterates then stays set and gives it another round.
      if (!l->ready.exchange(false)) continue;
      c->iterate(t);
      ran = true;
    }
    // Datagrams due now.
    for (;;) {
      std::pair<side, std::vector<uint8_t>> d;
      {
        // The entry is taken out under the lock and delivered outside it, because delivery may
        // send again or start a server connection, and both lock mu.
        std::lock_guard lock(mu);
        if (inFlight.empty() || now() < inFlight.begin()->first.first) break;
        d = std::move(inFlight.begin()->second);
        inFlight.erase(inFlight.begin());
      }
      deliver(d.first, d.second);
      ran = true;
    }
    for (;;) {
      queued q;
      {
        std::lock_guard lock(mu);
        if (fifoHead == fifo.size() || now() < fifo[fifoHead].at) break;
        q = std::move(fifo[fifoHead++]);
        if (fifoHead == fifo.size()) {
          fifo.clear();
          fifoHead = 0;
        }
      }
      deliver(q.to, std::move(q.buf));
      ran = true;
    }
    // Whatever ran may have produced more work for the same instant, so the condition and the
    // loops are looked at again before time moves.
    if (ran) continue;
    // Nothing to do now: on to the next deadline or delivery.
    monotime next = monotime::max();
    {
      std::lock_guard lock(mu);
      if (!inFlight.empty()) next = inFlight.begin()->first.first;
      if (fifoHead < fifo.size()) next = std::min(next, fifo[fifoHead].at);
      for (const node& n : nodes) {
        if (!n.loop->ended && !IsZero(n.loop->deadline)) next = std::min(next, n.loop->deadline);
      }
    }
    // With a limit of 100 ms and the next event at 130 ms, the clock stops at exactly 100 ms and
    // the event stays pending for a later call. The condition gets one last look, since it may
    // depend on the time.
    if (next == monotime::max() || next > until) {
      advanceTo(until);
      return done();
    }
    advanceTo(next);
  }
}

// Ends the connections first, then what they write through, then the records that still refer to
// them.
void pairNetwork::shutdown() {
  std::vector<node> all;
  {
    std::lock_guard lock(mu);
    // This copy keeps the connections alive until the function returns, so clearing nodes below
    // does not run their destructors under the lock.
    all = nodes;
  }
  const Error over = NewError("test over");
  if (opts.virtualTime) {
    // This thread is the loop thread under virtual time, so the connections can be destroyed
    // directly. The loops still have to run afterwards until each reports its end, for at most one
    // virtual minute.
    for (node& n : all)
      n.conn->destroyImpl(over);
    runVirtual(
        [&] {
          return std::all_of(all.begin(), all.end(), [](const node& n) { return n.loop->ended; });
        },
        now() + std::chrono::minutes(1));
  } else {
    for (node& n : all)
      n.conn->destroy(over);
    // The pools go before the writers, so that no loop is left to hand datagrams to a writer that
    // is closing.
    pool.reset();
    for (auto& sp : sidePools)
      sp.reset();
    for (endpoint& ep : eps)
      ep.writer->Close();
  }
  {
    std::lock_guard lock(mu);
    nodes.clear();
    inFlight.clear();
    fifo.clear();
    fifoHead = 0;
    held[0].reset();
    held[1].reset();
  }
  for (endpoint& ep : eps) {
    ep.map->Close(over);
    // The records of retired IDs and closed connections end, and let their handlers go.
    ep.scheduler->Advance(std::chrono::minutes(1));
  }
}

// ---- The pair.

connPair::connPair(pairOptions o) : net(std::make_shared<pairNetwork>(std::move(o))) {}

// The network's destructor does no teardown of its own; the order in which things end comes from
// this call.
connPair::~connPair() { net->shutdown(); }

std::shared_ptr<connection> connPair::Dial() { return net->dial(); }

// Searches from the back and so returns the newest server connection, or null as long as no
// Initial has been accepted.
std::shared_ptr<connection> connPair::Server() const {
  std::lock_guard lock(net->mu);
  for (auto it = net->nodes.rbegin(); it != net->nodes.rend(); ++it) {
    if (it->s == side::server) return it->conn;
  }
  return nullptr;
}

std::shared_ptr<connection> connPair::Client() const {
  std::lock_guard lock(net->mu);
  for (auto it = net->nodes.rbegin(); it != net->nodes.rend(); ++it) {
    if (it->s == side::client) return it->conn;
  }
  return nullptr;
}

bool connPair::Run(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
  return net->run(done, limit);
}

// The condition is never true, so the full time passes: exactly d on the virtual clock, at least d
// in real time.
void connPair::RunFor(std::chrono::nanoseconds d) {
  net->run([] { return false; }, d);
}

// The context returned by HandshakeComplete reports an error once it is done, so a null Err means
// that the handshake is still going on.
bool connPair::RunUntilHandshakeConfirmed(std::chrono::nanoseconds limit) {
  return Run(
      [this] {
        auto c = Client();
        auto s = Server();
        if (!c || !s || !c->HandshakeComplete().Err() || !s->HandshakeComplete().Err()) {
          return false;
        }
        // The confirmation is the loop's own state: readable only under virtual time.
        return !net->opts.virtualTime ||
               (connectionPeer::handshakeConfirmed(*c) && connectionPeer::handshakeConfirmed(*s));
      },
      limit);
}

// Covers the connections that exist at each check. With none at all the condition holds at once,
// so dial first.
bool connPair::RunUntilClosed(std::chrono::nanoseconds limit) {
  return Run(
      [this] {
        std::lock_guard lock(net->mu);
        return std::all_of(net->nodes.begin(), net->nodes.end(), [](const pairNetwork::node& n) {
          return n.conn->Context().Err() != nullptr;
        });
      },
      limit);
}

monotime connPair::Now() const { return net->now(); }

std::vector<datagram> connPair::Sent() const {
  std::lock_guard lock(net->mu);
  return net->sent;
}

// Returns datagrams and bytes since the pair was made; ClearSent does not reset them.
std::pair<uint64_t, uint64_t> connPair::SentCount(side from) const {
  std::lock_guard lock(net->mu);
  return {net->sentDatagrams[int(from)], net->sentBytes[int(from)]};
}

batchSize connPair::LargestBatch(side from) const {
  std::lock_guard lock(net->mu);
  return net->largestBatch[int(from)];
}

// Needs real time and loopPerSide, since the side's pool is null otherwise. The pool has one loop,
// so a task started on it reports the same thread that runs the side's connections.
pthread_t connPair::LoopThread(side s) {
  std::promise<pthread_t> id;
  auto task = net->sidePools[int(s)]->Start([&id](platform::task::LoopTask& t, monotime) {
    id.set_value(pthread_self());
    t.End();
  });
  // The task writes into a local promise by reference, so the function waits for the task to
  // finish before that promise goes away.
  const pthread_t tid = id.get_future().get();
  (void)task->Wait();
  return tid;
}

pthread_t connPair::WriterThread(side s) const {
  std::lock_guard lock(net->mu);
  return net->writers[int(s)];
}

void connPair::ClearSent() {
  std::lock_guard lock(net->mu);
  net->sent.clear();
}

// Returning true lets a datagram pass. The filter is called with mu held, so it must not call
// methods of the pair that take the lock, such as Sent or Server. In real time it runs on
// whichever thread sends.
void connPair::SetFilter(std::function<bool(const datagram&)> f) {
  std::lock_guard lock(net->mu);
  net->filter = std::move(f);
}

// Delivers at once, without filter, delay or counters, and the datagram appears to come from the
// other side's address.
void connPair::Inject(side to, std::span<const uint8_t> bytes) { net->deliver(to, bytes); }

// Applies to datagrams sent from now on; those in flight keep their arrival time. The seed in the
// new options has no effect, because the generator is seeded in the constructor.
void connPair::SetLink(const linkOptions& l) {
  std::lock_guard lock(net->mu);
  net->link = l;
}

const Config& connPair::ConfigOf(side s) const { return *net->eps[int(s)].conf; }

const std::shared_ptr<packetHandlerMap>& connPair::Map(side s) const {
  return net->eps[int(s)].map;
}

// ---- The recording tracer.

void eventTracer::add(std::string line) {
  // The tracer is called from a connection's loop while a test may read the events from its own
  // thread.
  std::lock_guard lock(mu);
  events.push_back(std::move(line));
}

std::vector<std::string> eventTracer::Events() const {
  std::lock_guard lock(mu);
  return events;
}

std::vector<std::string> eventTracer::Matching(std::string_view prefix) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu);
  for (const std::string& e : events) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

// Compares whole lines, unlike Matching, which accepts a prefix.
int eventTracer::Count(std::string_view line) const {
  std::lock_guard lock(mu);
  return int(std::count(events.begin(), events.end(), line));
}

// Gives the first occurrence or -1, so two results can be compared to check the order of events.
int eventTracer::IndexOf(std::string_view line) const {
  std::lock_guard lock(mu);
  auto it = std::find(events.begin(), events.end(), line);
  return it == events.end() ? -1 : int(it - events.begin());
}

// Records only the frame kinds handled below and skips the others, such as STREAM and ACK, to keep
// the list short. A received transport close with code 10 and reason bad becomes: received
// CONNECTION_CLOSE transport 0xa "bad".
void eventTracer::frames(const char* dir, const std::vector<logging::Frame>& fs) {
  for (const logging::Frame& f : fs) {
    if (const auto* nc = std::get_if<wire::NewConnectionIDFrame>(&f)) {
      add(fmt::format("{} NEW_CONNECTION_ID {} {}", dir, nc->SequenceNumber,
                      nc->ConnectionID.String()));
    } else if (std::holds_alternative<wire::PingFrame>(f)) {
      add(fmt::format("{} PING", dir));
    } else if (std::holds_alternative<wire::PathResponseFrame>(f)) {
      add(fmt::format("{} PATH_RESPONSE", dir));
    } else if (std::holds_alternative<wire::HandshakeDoneFrame>(f)) {
      add(fmt::format("{} HANDSHAKE_DONE", dir));
    } else if (std::holds_alternative<wire::NewTokenFrame>(f)) {
      add(fmt::format("{} NEW_TOKEN", dir));
    } else if (const auto* cc = std::get_if<wire::ConnectionCloseFrame>(&f)) {
      add(fmt::format("{} CONNECTION_CLOSE {} {:#x} {:?}", dir,
                      cc->IsApplicationError ? "app" : "transport", cc->ErrorCode,
                      cc->ReasonPhrase));
    }
  }
}

void eventTracer::BufferedPacket(logging::PacketType pt, logging::ByteCount) {
  add(fmt::format("buffered {}", int(pt)));
}
void eventTracer::Close() { add("close"); }
void eventTracer::ClosedConnection(const Error& e) { add("closed: " + e.message()); }
void eventTracer::DroppedEncryptionLevel(logging::EncryptionLevel l) {
  add("dropped level " + protocol::String(l));
}
void eventTracer::DroppedPacket(logging::PacketType pt, logging::ByteCount,
                                logging::PacketDropReason r) {
  add(fmt::format("dropped packet {} reason {}", int(pt), int(r)));
}
void eventTracer::ReceivedLongHeaderPacket(const wire::ExtendedHeader&, logging::ByteCount,
                                           std::vector<logging::Frame> fs) {
  frames("received", fs);
}
void eventTracer::ReceivedRetry(const wire::Header&) { add("retry"); }
void eventTracer::ReceivedShortHeaderPacket(const logging::ShortHeader&, logging::ByteCount,
                                            std::vector<logging::Frame> fs) {
  frames("received", fs);
}
// The ACK frame comes as a separate argument and is not recorded, so a packet with nothing but an
// ACK leaves no line.
void eventTracer::SentLongHeaderPacket(const wire::ExtendedHeader&, logging::ByteCount,
                                       const wire::AckFrame*, std::vector<logging::Frame> fs) {
  frames("sent", fs);
}
void eventTracer::SentShortHeaderPacket(const logging::ShortHeader&, logging::ByteCount,
                                        const wire::AckFrame*, std::vector<logging::Frame> fs) {
  frames("sent", fs);
}
void eventTracer::UpdatedKey(logging::KeyPhase generation, bool remote) {
  add(fmt::format("updated key {} {}", generation.value, remote ? "remote" : "local"));
}

// ---- Pools and helpers.

poolCounts poolCounts::Now() {
  // These are running totals, so a single snapshot says little; unbalanced works with the
  // difference between two.
  const platform::base::PoolStats small = packetBuffer::SmallPoolStats();
  const platform::base::PoolStats large = packetBuffer::LargePoolStats();
  const platform::base::PoolStats batch = packetBuffer::BatchPoolStats();
  const wire::StreamFramePoolStats frames = wire::GetStreamFramePoolStats();
  const ackhandler::PacketPoolStats packets = ackhandler::GetPacketPoolStats();
  return poolCounts{.smallGets = small.Gets,
                    .smallPuts = small.Puts,
                    .largeGets = large.Gets,
                    .largePuts = large.Puts,
                    .batchGets = batch.Gets,
                    .batchPuts = batch.Puts,
                    .frameGets = frames.Gets,
                    .framePuts = frames.Puts,
                    .packetGets = packets.Gets,
                    .packetPuts = packets.Puts};
}

// Returns an empty string when each pool got back as many objects as it handed out since the first
// snapshot. If gets went from 10 to 15 and puts from 10 to 14, the text says 5 handed out and 4
// given back. Objects already out at the first snapshot and returned later also show up as a
// difference.
std::string unbalanced(const poolCounts& before) {
  const poolCounts now = poolCounts::Now();
  std::string out;
  auto check = [&](const char* what, uint64_t gets, uint64_t puts) {
    if (gets != puts) out += fmt::format("{}: {} handed out, {} given back; ", what, gets, puts);
  };
  check("small packet buffers", now.smallGets - before.smallGets, now.smallPuts - before.smallPuts);
  check("large packet buffers", now.largeGets - before.largeGets, now.largePuts - before.largePuts);
  check("batch packet buffers", now.batchGets - before.batchGets, now.batchPuts - before.batchPuts);
  check("STREAM frames", now.frameGets - before.frameGets, now.framePuts - before.framePuts);
  check("packet records", now.packetGets - before.packetGets, now.packetPuts - before.packetPuts);
  return out;
}

std::shared_ptr<platform::tls::Config> testServerTLS() {
  auto c = std::make_shared<platform::tls::Config>();
  c->certificate =
      platform::tls::testing::SelfSignedCertificate(platform::tls::testing::KeyKind::ECDSAP256);
  // Both test configurations offer the same protocol, because QUIC's handshake fails when client
  // and server have none in common.
  c->nextProtos = {"h3"};
  return c;
}

std::shared_ptr<platform::tls::Config> testClientTLS(bool sessions) {
  auto c = std::make_shared<platform::tls::Config>();
  c->nextProtos = {"h3"};
  c->serverName = "localhost";
  // The test server's certificate is self-signed, so normal verification would reject it.
  c->insecureSkipVerify = true;
  // The cache belongs to this configuration, so resuming a session takes a second dial with the
  // same object.
  if (sessions) c->clientSessionCache = platform::tls::NewLRUClientSessionCache(16);
  return c;
}

// A xorshift generator: the same seed gives the same bytes, and a shorter result is the beginning
// of a longer one. A receiver's data can thus be checked without keeping a copy of what was sent.
std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  // The added 1 keeps seed 0 from starting in the all-zero state, which the shifts below could
  // never leave.
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = uint8_t(x >> 24);
  }
  return out;
}

// Ten bytes in chunks of 4 are written as 4, 4 and 2. The chunk must not be zero, or the loop
// would not advance. The first failed write ends it without closing the stream; empty data just
// closes it.
Error writeAll(SendStream& s, std::span<const uint8_t> data, size_t chunk) {
  for (size_t off = 0; off < data.size(); off += chunk) {
    IOResult r = s.Write(data.subspan(off, std::min(chunk, data.size() - off)));
    if (r.err) return r.err;
  }
  return s.Close();
}

std::pair<std::vector<uint8_t>, Error> readAll(ReceiveStream& s, size_t chunk) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    IOResult r = s.Read(buf);
    // The bytes are kept before the error is looked at, because a read may return its last data
    // together with the end of the stream or an error.
    out.insert(out.end(), buf.begin(), buf.begin() + r.n);
    if (r.err == ErrEOF) return {std::move(out), nullptr};
    if (r.err) return {std::move(out), r.err};
  }
}

// Takes what is there now and returns true once the end of the stream is seen. False covers both
// "nothing more yet" and an error. What was read is appended to into either way, so repeated calls
// gather the whole stream.
bool tryReadAll(ReceiveStream& s, std::vector<uint8_t>& into) {
  uint8_t buf[4096];
  for (;;) {
    IOResult r = s.TryRead(buf);
    into.insert(into.end(), buf, buf + r.n);
    if (r.err == ErrEOF) return true;
    // A full buffer suggests that more is waiting, so the loop goes on. With 10000 bytes at hand
    // it reads 4096, 4096 and 1808, and the short read ends the call.
    if (r.err || r.n < sizeof(buf)) return false;
  }
}

std::vector<uint8_t> composeRetry(protocol::VersionNumber v, const ConnectionID& clientSrc,
                                  const ConnectionID& newID, const ConnectionID& origDest,
                                  std::span<const uint8_t> token) {
  wire::ExtendedHeader h;
  h.Header.Type = protocol::PacketTypeRetry;
  h.Header.Version = v;
  // A Retry goes back to the client, so the client's source ID becomes the destination, and the
  // server's new ID is the one the client has to use next.
  h.Header.DestConnectionID = clientSrc;
  h.Header.SrcConnectionID = newID;
  h.Header.Token.assign(token.begin(), token.end());
  std::vector<uint8_t> b;
  if (Error err = h.Append(b, v)) fatal("Retry header: {}", err);
  // The tag covers the complete header with the token, along with the original destination ID,
  // which is not in the packet itself. It can therefore be computed only after Append, and must
  // come last.
  const auto tag = handshake::GetRetryIntegrityTag(b, origDest, v);
  b.insert(b.end(), tag.begin(), tag.end());
  return b;
}

// Frames are written in the order given, with no padding added; a caller that needs a minimum size
// has to include it.
std::vector<uint8_t> payloadOfFrames(const std::vector<wire::Frame>& frames,
                                     protocol::VersionNumber v) {
  std::vector<uint8_t> b;
  for (const wire::Frame& f : frames) {
    if (Error err = wire::AppendFrame(b, f, v)) fatal("frame: {}", err);
  }
  return b;
}

namespace {

// Seals the payload behind header (which ends with a 4-byte packet number) and applies header
// protection.
std::vector<uint8_t> seal(handshake::LongHeaderSealer& s, std::vector<uint8_t> header,
                          protocol::PacketNumber pn, std::span<const uint8_t> payload) {
  // The packet is the header, then the encrypted payload, then the sealer's overhead. A 23-byte
  // header, 100 bytes of payload and an overhead of 16 make 139 bytes, with the packet number at
  // offset 19.
  const size_t hdrLen = header.size();
  std::vector<uint8_t> packet = std::move(header);
  packet.resize(hdrLen + payload.size() + s.Overhead());
  // Sealing comes before header protection: it authenticates the header in its plain form, and the
  // protection takes its sample from the encrypted payload.
  s.Seal(std::span(packet).subspan(hdrLen), payload, pn, std::span(packet).first(hdrLen));
  const size_t pnOffset = hdrLen - 4;
  // The 16-byte sample starts 4 bytes after the packet number's offset, which with a 4-byte number
  // is the start of the ciphertext. Payload and overhead together must therefore be at least 16
  // bytes long.
  s.EncryptHeader(std::span(packet).subspan(pnOffset + 4, 16), packet[0],
                  std::span(packet).subspan(pnOffset, 4));
  return packet;
}

}  // namespace

std::vector<uint8_t> sealShortHeaderPacket(handshake::ShortHeaderSealer& s,
                                           const ConnectionID& dest, protocol::PacketNumber pn,
                                           std::span<const uint8_t> payload,
                                           uint8_t firstByteBits) {
  const protocol::KeyPhaseBit kp = s.KeyPhase();
  std::vector<uint8_t> h;
  if (Error err = wire::AppendShortHeader(h, dest, pn, 4, kp)) fatal("short header: {}", err);
  // The extra bits are set before sealing, so they are covered by the authentication and the
  // receiver sees them after a successful decryption.
  h[0] |= firstByteBits;
  return seal(s, std::move(h), pn, payload);
}

std::vector<uint8_t> sealLongHeaderPacket(handshake::LongHeaderSealer& s, wire::ExtendedHeader hdr,
                                          std::span<const uint8_t> payload,
                                          protocol::VersionNumber v) {
  // Overrides the caller's length, because seal relies on a packet number of 4 bytes at the end of
  // the header.
  hdr.PacketNumberLen = 4;
  // The length field counts everything after itself: 4 bytes of packet number, the payload and the
  // overhead, so 100 bytes of payload and an overhead of 16 give 120.
  hdr.Header.Length = protocol::ByteCount(4 + payload.size() + s.Overhead());
  std::vector<uint8_t> h;
  if (Error err = hdr.Append(h, v)) fatal("long header: {}", err);
  return seal(s, std::move(h), hdr.PacketNumber, payload);
}

// A short header does not state how long its ID is, so connIDLen must match what the receiver
// uses. Only a datagram's first byte is looked at; a short header packet behind a long one is not
// found. Without a match the result is an empty ID.
ConnectionID lastShortHeaderDest(const std::vector<datagram>& sent, side from, int connIDLen) {
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    if (it->from == from && !it->bytes.empty() && !wire::IsLongHeaderPacket(it->bytes[0])) {
      return protocol::ParseConnectionID(std::span(it->bytes).subspan(1, size_t(connIDLen)));
    }
  }
  return ConnectionID();
}

// Looks at the first packet alone, even if others follow in the same datagram. Empty, short header
// and unparseable datagrams all give nullopt.
std::optional<protocol::PacketType> firstPacketType(std::span<const uint8_t> d) {
  if (d.empty() || !wire::IsLongHeaderPacket(d[0])) return std::nullopt;
  wire::Header hdr;
  std::span<const uint8_t> packet, rest;
  if (wire::ParsePacket(d, hdr, packet, rest)) return std::nullopt;
  return hdr.Type;
}

}  // namespace quic::testing
