/*
 * Runs both ends of a small echo and download protocol over QUIC streams, with tools to disturb
 * and observe them: a packet tracer, a forger of client Initials, a UDP relay, child processes,
 * and option and /proc readers. On the server, an accept thread gives each connection a callback
 * that pushes new streams into a shared queue, and a dispatch thread takes them off and starts a
 * worker for each. Shutdown follows the same path: listener, accept thread, queue, then dispatcher
 * and workers. Downloads are sent from and checked against one table built by a fixed recurrence,
 * so both ends agree even in separate processes.
 */
#include "quic/transport_e2e_testing.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/handshake/initial_aead.h"
#include "internal/wire/crypto_frame.h"
#include "internal/wire/extended_header.h"
#include "internal/wire/header.h"
#include "platform/base/reader.h"
#include "platform/base/time.h"
#include "platform/tls/session_cache.h"
#include "platform/tls/testcerts.h"
#include "quic/client.h"
#include "quic/packet_unpacker.h"
#include "quic/packing_testing.h"
#include "quic/udp_conn.h"
#include "quicvarint/varint.h"

namespace quic::testing {

using platform::base::Now;
using platform::task::Background;
using platform::task::Context;

std::shared_ptr<platform::tls::Config> e2eServerTLS() {
  auto c = std::make_shared<platform::tls::Config>();
  c->certificate =
      platform::tls::testing::SelfSignedCertificate(platform::tls::testing::KeyKind::ECDSAP256);
  c->nextProtos = {std::string(e2eALPN)};
  return c;
}

std::shared_ptr<platform::tls::Config> e2eClientTLS(
    std::shared_ptr<platform::tls::ClientSessionCache> cache) {
  auto c = std::make_shared<platform::tls::Config>();
  c->nextProtos = {std::string(e2eALPN)};
  c->serverName = "localhost";
  // The server's certificate is self-signed, so there is no chain to a known root that could be
  // verified.
  c->insecureSkipVerify = true;
  c->clientSessionCache = std::move(cache);
  return c;
}

std::span<const uint8_t> downloadTable() {
  // Built once, on first use, and never freed, so threads still running while the process exits
  // can go on reading it.
  static const std::vector<uint8_t>* table = [] {
    auto* t = new std::vector<uint8_t>(downloadPeriod);
    // The state of a xorshift generator. It has to start nonzero, because shifts and xors of zero
    // give zero for ever. A fixed start gives the same bytes in every run.
    uint64_t x = 0x2545f4914f6cdd1dull;
    for (uint8_t& b : *t) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = uint8_t(x >> 24);
    }
    return t;
  }();
  return *table;
}

namespace {

// Reads exactly p.size() bytes; the error that cut it short (ErrEOF at the very end counts only
// when bytes are missing).
Error readFull(ReceiveStream& s, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    IOResult r = s.Read(p.subspan(got));
    got += r.n;
    // Bytes are counted before the error is looked at, so an error that arrives together with the
    // last wanted byte does not fail the read.
    if (got == p.size()) return nullptr;
    if (r.err) return r.err;
  }
  return nullptr;
}

Error writeAllOf(SendStream& s, std::span<const uint8_t> p) {
  while (!p.empty()) {
    IOResult r = s.Write(p);
    if (r.err) return r.err;
    // A write may take only part of p; the rest goes round again.
    p = p.subspan(r.n);
  }
  return nullptr;
}

// A context's end shortens the stream's deadlines to now, so that blocked calls return.
class streamDeadline {
 public:
  streamDeadline(const Context& ctx, const std::shared_ptr<Stream>& s) {
    // A default monotime is taken to mean that the context has no deadline, and the stream's own
    // deadlines are then left alone.
    if (ctx.Deadline() != monotime{}) (void)s->SetDeadline(ctx.Deadline());
    // The callback holds the stream weakly, so a long-lived context does not keep a finished
    // stream alive.
    std::weak_ptr<Stream> w = s;
    // If the context has already ended, stop_callback runs the function right here. Its destructor
    // unregisters it, waiting if it is running on another thread.
    cb_.emplace(ctx.StopToken(), [w] {
      if (auto s = w.lock()) (void)s->SetDeadline(Now());
    });
  }

 private:
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

std::array<uint8_t, requestLen> request(uint8_t op, uint64_t n) {
  std::array<uint8_t, requestLen> r{};
  r[0] = op;
  // Most significant byte first: n = 258 leaves r[1] to r[6] at zero and sets r[7] = 1 and r[8] =
  // 2.
  for (int i = 0; i < 8; i++)
    r[size_t(1 + i)] = uint8_t(n >> (56 - 8 * i));
  return r;
}

}  // namespace

// ---- e2eServer.

struct e2eServer::state {
  // Guards pending, conns and closed. served_ is atomic but is also raised under this lock, for
  // the sake of WaitServed.
  std::mutex mu;
  // One condition variable serves the dispatcher, WaitConn and WaitServed, so wakers use
  // notify_all; waking a single thread could pick one whose condition is still false.
  std::condition_variable cv;
  std::deque<std::shared_ptr<Stream>> pending;  // request streams not yet served
  // Weakly held: a connection that ended is not kept alive by the server's history.
  std::vector<std::weak_ptr<EarlyConnection>> conns;
  bool closed = false;

  void push(std::shared_ptr<Stream> s) {
    std::lock_guard lock(mu);
    // A stream that arrives after Close has emptied the queue is dropped, since no dispatcher is
    // left to take it.
    if (closed) return;
    pending.push_back(std::move(s));
    cv.notify_all();
  }
};

e2eServer::e2eServer(std::shared_ptr<EarlyListener> l)
    : l_(std::move(l)), addr_(l_->Addr()), st_(std::make_shared<state>()) {
  // Both threads use this object through the captured pointer, so Close must join them before any
  // member goes away.
  accepter_ = std::jthread([this] { acceptLoop(); });
  dispatcher_ = std::jthread([this] { dispatchLoop(); });
}

e2eServer::~e2eServer() { Close(); }

void e2eServer::Close() {
  {
    // The lock covers only the flag, not the joins: a second caller returns at once, even if the
    // first is still waiting for threads.
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  (void)l_->Close();
  // Joined before the state is marked closed, so no connection is added to conns after that point.
  if (accepter_.joinable()) accepter_.join();
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    // Streams still queued were never given to a worker; they are released here without being
    // counted as served or failed.
    st_->pending.clear();
    st_->cv.notify_all();
  }
  if (dispatcher_.joinable()) dispatcher_.join();
}

size_t e2eServer::Accepted() const {
  std::lock_guard lock(st_->mu);
  return st_->conns.size();
}

std::shared_ptr<EarlyConnection> e2eServer::WaitConn(size_t n, std::chrono::nanoseconds limit) {
  std::unique_lock lock(st_->mu);
  // Index n exists once n + 1 connections were accepted, hence the strict comparison: for n = 0
  // the size must be 1. An ended connection keeps its slot, so indexes stay stable.
  if (!st_->cv.wait_for(lock, limit, [&] { return st_->conns.size() > n; })) return nullptr;
  return st_->conns[n].lock();
}

uint64_t e2eServer::WaitServed(uint64_t n, std::chrono::nanoseconds limit) {
  std::unique_lock lock(st_->mu);
  // Only served requests count towards n. Failures neither raise the count nor wake this wait, so
  // a failed request can make it last the full limit.
  st_->cv.wait_for(lock, limit, [&] { return served_.load() >= n; });
  return served_.load();
}

void e2eServer::acceptLoop() {
  for (;;) {
    auto c = l_->Accept(Background());
    // Any accept error ends the loop; closing the listener is how Close gets the thread out of
    // here.
    if (!c.ok()) return;
    std::shared_ptr<EarlyConnection> conn = *c;
    {
      std::lock_guard lock(st_->mu);
      st_->conns.push_back(conn);
      st_->cv.notify_all();
    }
    // New streams are taken on the connection's loop thread: a connection that never opens one
    // costs no thread here.
    std::weak_ptr<EarlyConnection> w = conn;
    // Captures the shared state, not this, because the connection may call it after the server
    // object is gone. The weak pointer avoids a cycle in which the connection owns a callback that
    // owns the connection.
    auto take = [st = st_, w] {
      auto c = w.lock();
      if (!c) return;
      // One call may stand for several new streams, so take them until none is ready.
      for (;;) {
        auto s = c->TryAcceptStream();
        if (!s.ok() || !*s) return;
        st->push(*s);
      }
    };
    conn->SetAcceptStreamReadyCallback(take);
    // Streams that were opened before the callback was set would otherwise wait for the next one
    // to trigger it. Registering first and then looking leaves no gap between the two.
    take();
  }
}

void e2eServer::dispatchLoop() {
  struct worker {
    // Declared before the thread so that it is destroyed after it: the jthread's destructor joins,
    // and the thread writes done as its last step.
    std::atomic<bool> done{false};
    std::jthread t;
  };
  // A list, because each thread keeps a reference to its own element; adding or removing others
  // must not move it.
  std::list<worker> workers;
  std::unique_lock lock(st_->mu);
  for (;;) {
    st_->cv.wait(lock, [&] { return st_->closed || !st_->pending.empty(); });
    if (st_->closed) break;
    std::shared_ptr<Stream> s = std::move(st_->pending.front());
    st_->pending.pop_front();
    // Workers take this mutex to report a served request and callbacks take it to push streams, so
    // it is not held while threads are joined or started.
    lock.unlock();
    // Removing an element joins its thread. Only workers that have set done are removed, so the
    // join is short; finished threads do not pile up until Close.
    workers.remove_if([](const worker& w) { return w.done.load(); });
    worker& w = workers.emplace_back();
    w.t = std::jthread([this, s, &w] {
      serve(s);
      w.done = true;
    });
    lock.lock();
  }
  // The clear below joins workers that may still need the mutex to finish; holding it here would
  // deadlock.
  lock.unlock();
  // The listener is closed: every connection, and so every stream, has ended with it.
  workers.clear();
}

void e2eServer::serve(const std::shared_ptr<Stream>& s) {
  std::array<uint8_t, requestLen> req{};
  if (readFull(*s, req)) {
    s->CancelWrite(1);
    failed_++;
    return;
  }
  // Rebuilds the big-endian count: bytes ending in 01 02 give 1 << 8 | 2 = 258.
  uint64_t n = 0;
  for (size_t i = 1; i < requestLen; i++)
    n = n << 8 | req[i];
  Error err;
  if (req[0] == opEcho) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      IOResult r = s->Read(buf);
      // Data is sent back before the error is examined, as a read can return its last bytes
      // together with the end of the stream.
      if (r.n > 0) {
        if ((err = writeAllOf(*s, std::span(buf).first(r.n)))) break;
      }
      if (r.err == ErrEOF) {
        err = s->Close();
        break;
      }
      if (r.err) {
        err = r.err;
        break;
      }
    }
  } else if (req[0] == opDownload) {
    s->CancelRead(0);
    std::span<const uint8_t> table = downloadTable();
    uint64_t off = 0;
    while (off < n && !err) {
      const size_t at = size_t(off % downloadPeriod);
      // Stops at the end of the table or of the request, whichever is nearer. For n = 2000000 the
      // first piece is 1048573 bytes and the second 951427, again from the table's start.
      const size_t len = size_t(std::min<uint64_t>(n - off, downloadPeriod - at));
      err = writeAllOf(*s, table.subspan(at, len));
      off += len;
    }
    if (!err) err = s->Close();
  } else {
    s->CancelRead(1);
    s->CancelWrite(1);
    failed_++;
    return;
  }
  if (err) {
    s->CancelWrite(1);
    failed_++;
  } else {
    // Raised under the lock so that WaitServed cannot check the count, miss this change and then
    // sleep through the notification.
    std::lock_guard lock(st_->mu);
    served_++;
    st_->cv.notify_all();
  }
}

// ---- Client helpers.

Error echo(Connection& c, std::span<const uint8_t> data, const Context& ctx) {
  auto opened = c.OpenStreamSync(ctx);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<Stream> s = *opened;
  streamDeadline dl(ctx, s);
  Error writeErr;
  // Writing needs its own thread: with data larger than the flow control windows, a client that
  // wrote everything before reading would block while the server blocks on sending the echo.
  std::jthread writer([&] {
    auto req = request(opEcho, data.size());
    if ((writeErr = writeAllOf(*s, req))) return;
    for (size_t off = 0; off < data.size() && !writeErr; off += 64 * 1024)
      writeErr = writeAllOf(*s, data.subspan(off, std::min<size_t>(64 * 1024, data.size() - off)));
    if (!writeErr) writeErr = s->Close();
  });
  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  Error readErr;
  for (;;) {
    IOResult r = s->Read(buf);
    // The length test comes first and keeps memcmp inside data when the peer sends too much.
    if (got + r.n > data.size() || std::memcmp(buf.data(), data.data() + got, r.n) != 0) {
      size_t i = 0;
      // Finds the first bad position. With 100 bytes of data, 90 already matched and 20 more read,
      // ten matching bytes bring it to the end, and the error names byte 100.
      while (got + i < data.size() && i < r.n && buf[i] == data[got + i])
        i++;
      readErr = Errorf("echo differs at byte {}", got + i);
      break;
    }
    got += r.n;
    if (r.err == ErrEOF) break;
    if (r.err) {
      readErr = r.err;
      break;
    }
  }
  if (!readErr && got != data.size()) {
    readErr = Errorf("echo ended after {} of {} bytes", got, data.size());
  }
  // The writer may be blocked on a peer that no longer reads; cancelling makes its write return,
  // so that the join below ends.
  if (readErr) s->CancelWrite(1);
  writer.join();
  // The read error goes first, because a write error may only be the result of the cancel above.
  // writeErr belongs to the writer until the join.
  if (readErr) return readErr;
  return writeErr;
}

Error download(Connection& c, uint64_t n, const Context& ctx, bool verify,
               const std::function<void(uint64_t)>& progress) {
  auto opened = c.OpenStreamSync(ctx);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<Stream> s = *opened;
  streamDeadline dl(ctx, s);
  auto req = request(opDownload, n);
  if (Error e = writeAllOf(*s, req)) return e;
  // Ends the sending side right after the request; the response still arrives on the other
  // direction.
  if (Error e = s->Close()) return e;
  std::vector<uint8_t> buf(256 * 1024);
  std::span<const uint8_t> table = downloadTable();
  uint64_t got = 0;
  for (;;) {
    IOResult r = s->Read(buf);
    if (got + r.n > n) return Errorf("download longer than {} bytes", n);
    if (verify) {
      size_t i = 0;
      while (i < r.n) {
        const size_t at = size_t((got + i) % downloadPeriod);
        // Reads do not line up with the table, so a piece may wrap. At position 1048570 with 10
        // bytes left to check, 3 are compared with the table's end and 7 with its start.
        const size_t len = std::min(r.n - i, downloadPeriod - at);
        if (std::memcmp(buf.data() + i, table.data() + at, len) != 0) {
          size_t j = 0;
          // Needs no bound: memcmp has just found a difference within these len bytes.
          while (buf[i + j] == table[at + j])
            j++;
          return Errorf("download differs at byte {}", got + i + j);
        }
        i += len;
      }
    }
    got += r.n;
    if (progress && r.n > 0) progress(got);
    if (r.err == ErrEOF) break;
    if (r.err) return r.err;
  }
  if (got != n) return Errorf("download ended after {} of {} bytes", got, n);
  return nullptr;
}

// ---- countingTracer.

void countingTracer::ReceivedLongHeaderPacket(const wire::ExtendedHeader& hdr, logging::ByteCount,
                                              std::vector<logging::Frame> frames) {
  {
    std::lock_guard lock(mu_);
    // Later packets must not replace the first source ID. The flag is separate because a
    // connection ID may itself be empty.
    if (!havePeerID_) peerID_ = hdr.Header.SrcConnectionID;
    havePeerID_ = true;
  }
  if (hdr.Header.Type != protocol::PacketType0RTT) return;
  received0RTT++;
  for (const logging::Frame& f : frames) {
    if (std::holds_alternative<logging::StreamFrame>(f)) {
      received0RTTStream++;
      // Counts packets, not frames: one with several STREAM frames adds one.
      return;
    }
  }
}

void countingTracer::SentLongHeaderPacket(const wire::ExtendedHeader& hdr, logging::ByteCount,
                                          const wire::AckFrame*, std::vector<logging::Frame>) {
  if (hdr.Header.Type == protocol::PacketType0RTT) sent0RTT++;
}

// ---- initialForger.

Result<initialForger> initialForger::capture(protocol::VersionNumber v) {
  auto sink = ListenUDP(*platform::net::Addr::Parse("127.0.0.1:0"));
  if (!sink.ok()) return sink.error();
  Config conf;
  // With a single version on offer, the first packet is in the version whose keys are used below.
  conf.Versions = {v};
  conf.HandshakeIdleTimeout = std::chrono::seconds(2);
  auto [ctx, cancel] = platform::task::WithTimeout(Background(), std::chrono::seconds(3));
  const std::string to = (*sink)->LocalAddr().String();
  // The dial blocks, so it runs beside the read. It refers to conf and to, and must be joined
  // before they go out of scope.
  std::jthread dialer([&, ctx = ctx] { (void)DialAddrEarly(ctx, to, e2eClientTLS(), &conf); });
  std::vector<uint8_t> d(2048);
  (void)(*sink)->SetReadDeadline(Now() + std::chrono::seconds(2));
  auto r = (*sink)->ReadFrom(d);
  // The datagram has arrived or the read has given up; either way the dial has no more use and
  // would otherwise run on to its timeout.
  cancel();
  dialer.join();
  (void)(*sink)->Close();
  if (!r.ok()) return Errorf("no Initial from the client: {}", r.error().message());
  d.resize(r->N);

  wire::Header hdr;
  std::span<const uint8_t> packet, rest;
  if (Error e = wire::ParsePacket(d, hdr, packet, rest)) return e;
  if (hdr.Type != protocol::PacketTypeInitial) return NewError("first packet is not an Initial");
  // Initial keys derive from the destination ID the client chose, and differ by direction. The
  // server's perspective gives the opener for what the client sealed.
  auto aead = handshake::NewInitialAEAD(hdr.DestConnectionID, protocol::PerspectiveServer, v);
  // A writable view of the first packet, without any that follow it in the datagram. Header
  // protection and encryption are removed in place, in d.
  std::span<uint8_t> all(d.data(), packet.size());
  wire::ExtendedHeader eh;
  if (Error e = unpackLongHeader(*aead.opener, hdr, all, v, eh)) return e;
  const size_t extLen = size_t(eh.ParsedLen());
  // The unprotected header is the associated data, so it has to be unmasked by the step above
  // before this can authenticate.
  auto n = aead.opener->Open(all.subspan(extLen), all.subspan(extLen), eh.PacketNumber,
                             all.first(extLen));
  if (!n.ok()) return n.error();
  platform::base::Reader fr(all.subspan(extLen, *n));
  initialForger f;
  f.v_ = v;
  f.src_ = hdr.SrcConnectionID;
  while (fr.Len() > 0) {
    auto typ = fr.ReadByte();
    if (!typ) return typ.error();
    if (*typ == 0x00 || *typ == 0x01) continue;  // PADDING, PING
    if (*typ != 0x06) return Errorf("unexpected frame 0x{:x} in the first Initial", *typ);
    auto off = quicvarint::Read(fr);
    auto len = quicvarint::Read(fr);
    // Each frame must start where the collected bytes end: after 200 bytes, offset 200 is accepted
    // and offset 300 or a repeated 0 is refused. The last test keeps a false length from reading
    // past the packet.
    if (!off || !len || *off != f.clientHello_.size() || fr.Len() < *len) {
      return NewError("CRYPTO frames of the first Initial are not contiguous");
    }
    auto b = fr.Next(size_t(*len));
    f.clientHello_.insert(f.clientHello_.end(), b.begin(), b.end());
  }
  if (f.clientHello_.empty()) return NewError("no ClientHello in the first Initial");
  return f;
}

std::vector<uint8_t> initialForger::forge(const protocol::ConnectionID& dest,
                                          const protocol::ConnectionID& src, size_t size,
                                          std::span<const uint8_t> token,
                                          protocol::PacketNumber pn) const {
  // Keys come from dest, so every new destination ID needs fresh ones. To answer a Retry, pass its
  // src as dest along with its token.
  auto aead = handshake::NewInitialAEAD(dest, protocol::PerspectiveClient, v_);
  wire::ExtendedHeader hdr = testLongHeader(protocol::EncryptionInitial, dest, src, pn, 4, v_);
  // Set before GetLength below, as the token is part of the header and its size counts.
  hdr.Header.Token.assign(token.begin(), token.end());
  std::vector<uint8_t> payload;
  (void)wire::CryptoFrame{.Offset = 0, .Data = clientHello_}.Append(payload, v_);
  const size_t overhead = size_t(hdr.GetLength(v_)) + aead.sealer->Overhead();
  // Zero bytes are PADDING frames. With an overhead of 60 and a payload of 300, size 1200 pads the
  // payload to 1140, while size 300 adds nothing and gives 360 bytes. The test also keeps the
  // subtraction from wrapping.
  if (size > overhead + payload.size()) payload.resize(size - overhead, 0);
  return sealLongHeaderPacket(*aead.sealer, std::move(hdr), payload, v_);
}

std::optional<retryInfo> parseRetry(std::span<const uint8_t> d) {
  wire::Header hdr;
  std::span<const uint8_t> packet, rest;
  if (wire::ParsePacket(d, hdr, packet, rest) || hdr.Type != protocol::PacketTypeRetry) {
    return std::nullopt;
  }
  return retryInfo{.src = hdr.SrcConnectionID, .token = hdr.Token};
}

// ---- udpRelay.

namespace {

int udpSocket(const platform::net::Addr& a) {
  sockaddr_storage ss;
  socklen_t len = a.ToSockaddr(ss);
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fatal("socket: {}", strerror(errno));
  // Binding fixes the source address of what is sent, which is what lets one socket appear to be
  // another host. Port 0 lets the kernel choose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    fatal("bind {}: {}", a.String(), strerror(errno));
  }
  return fd;
}

platform::net::Addr localAddr(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return platform::net::Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

udpRelay::udpRelay(const platform::net::Addr& server, const std::string& retryFrom)
    : server_(server) {
  frontFd_ = udpSocket(*platform::net::Addr::Parse("127.0.0.1:0"));
  upFd_ = udpSocket(*platform::net::Addr::Parse("127.0.0.1:0"));
  if (!retryFrom.empty()) movedFd_ = udpSocket(*platform::net::Addr::Parse(retryFrom + ":0"));
  front_ = localAddr(frontFd_);
  // Started last, since run uses the sockets opened above.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

udpRelay::~udpRelay() {
  thread_.request_stop();
  // Joined before the sockets are closed, so the thread never polls a descriptor number that was
  // closed or reused.
  thread_.join();
  for (int fd : {frontFd_, upFd_, movedFd_})
    if (fd >= 0) close(fd);
}

void udpRelay::run(std::stop_token st) {
  std::vector<uint8_t> b(65536);
  sockaddr_storage client{};
  // Zero until the client has sent something; server datagrams have nowhere to go before that and
  // are dropped.
  socklen_t clientLen = 0;
  bool moved = false;  // a Retry passed: the client's datagrams leave from movedFd_
  std::deque<std::vector<uint8_t>> heldBack;  // the server's, while held_
  sockaddr_storage srv;
  const socklen_t srvLen = server_.ToSockaddr(srv);
  while (!st.stop_requested()) {
    for (; !held_ && !heldBack.empty(); heldBack.pop_front()) {
      (void)sendto(frontFd_, heldBack.front().data(), heldBack.front().size(), 0,
                   reinterpret_cast<const sockaddr*>(&client), clientLen);
    }
    pollfd fds[3] = {{frontFd_, POLLIN, 0}, {upFd_, POLLIN, 0}, {movedFd_, POLLIN, 0}};
    // The short timeout lets the loop notice a stop request or a release within about 5 ms when no
    // traffic arrives.
    if (poll(fds, movedFd_ >= 0 ? 3 : 2, 5) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_storage from;
      socklen_t fromLen = sizeof from;
      ssize_t n =
          recvfrom(frontFd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n > 0) {
        // Replies go to whoever sent last, so a client that changes its port is followed.
        client = from;
        clientLen = fromLen;
        fromClient_++;
        const int out = moved && movedFd_ >= 0 ? movedFd_ : upFd_;
        (void)sendto(out, b.data(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&srv), srvLen);
      }
    }
    // When only two entries were polled, the third keeps the zero revents it was initialised with
    // and is skipped. upFd_ is still read after a move, for late replies to the old address.
    for (int i = 1; i < 3; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      ssize_t n = recv(fds[i].fd, b.data(), b.size(), 0);
      if (n <= 0 || clientLen == 0) continue;
      fromServer_++;
      if (parseRetry(std::span(b).first(size_t(n)))) moved = true;
      if (held_) {
        heldBack.emplace_back(b.begin(), b.begin() + n);
        continue;
      }
      (void)sendto(frontFd_, b.data(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&client),
                   clientLen);
    }
  }
}

// ---- childProcess.

extern "C" char** environ;

Result<std::unique_ptr<childProcess>> childProcess::spawn(const std::vector<std::string>& argv,
                                                          const std::vector<std::string>& env) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of the child, apart from the copies made by dup2 as 0
  // and 1. A child that inherited the write end of its own input would never see it end.
  if (pipe2(in, O_CLOEXEC) != 0) return Errorf("pipe: {}", strerror(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return Errorf("pipe: {}", strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args, envp;
  // These arrays point into argv and env, which only have to last until posix_spawn returns.
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (char** e = environ; *e; e++)
    envp.push_back(*e);
  for (const std::string& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child has its own copies. Keeping the write end of its output open here would hide the end
  // of that output from readLine.
  close(in[0]);
  close(out[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return Errorf("spawn {}: {}", argv[0], strerror(rc));
  }
  std::unique_ptr<childProcess> c(new childProcess());
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  return c;
}

childProcess::~childProcess() {
  if (waited_) return;
  closeInput();
  const auto until = Now() + std::chrono::seconds(10);
  int status;
  // waitpid has no timeout, hence the polling. Zero means still running; the child's end or an
  // error leaves the loop.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (out_ >= 0) close(out_);
}

std::optional<std::string> childProcess::readLine(std::chrono::nanoseconds limit) {
  const auto until = Now() + limit;
  for (;;) {
    // Buffered lines are returned before the time is checked, so they are available even with a
    // zero limit or after wait has closed the pipe.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupting signal goes back to the top, where the remaining time is worked
    // out again.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char b[4096];
    const ssize_t n = read(out_, b, sizeof b);
    // At the end of output, a last piece without a line break stays in the buffer and is not
    // returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(b, size_t(n));
  }
}

std::optional<std::string> childProcess::readLineStartingWith(std::string_view prefix,
                                                              std::chrono::nanoseconds limit) {
  // One deadline covers all the lines skipped; giving each the full limit would let a talkative
  // child extend the wait. Skipped lines are gone.
  const auto until = Now() + limit;
  for (;;) {
    auto line = readLine(until - Now());
    if (!line || line->starts_with(prefix)) return line;
  }
}

void childProcess::write(std::string_view text) {
  while (!text.empty() && in_ >= 0) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    // Stops without reporting an error; the caller learns of a dead child from readLine or wait.
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

void childProcess::closeInput() {
  if (in_ >= 0) close(in_);
  // Makes a second call harmless and turns later writes into no-ops.
  in_ = -1;
}

childProcess::exitInfo childProcess::wait() {
  // A process can be reaped only once, so later calls return the stored result.
  if (waited_) return exit_;
  // A child that reads its input to the end would otherwise never exit, and wait4 has no time
  // limit.
  closeInput();
  rusage ru{};
  int status = 0;
  wait4(pid_, &status, 0, &ru);
  waited_ = true;
  // The raw wait status, to be taken apart with WIFEXITED and the like.
  exit_.status = status;
  exit_.userSeconds = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6;
  exit_.systemSeconds = double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
  // Linux reports ru_maxrss in units of 1024 bytes.
  exit_.maxResidentBytes = int64_t(ru.ru_maxrss) * 1024;
  if (out_ >= 0) close(out_);
  out_ = -1;
  return exit_;
}

// ---- Programs.

std::string programOptions::get(std::string_view k, std::string_view def) const {
  auto it = values.find(k);
  return std::string(it == values.end() ? def : std::string_view(it->second));
}

long long programOptions::num(std::string_view k, long long def) const {
  auto it = values.find(k);
  if (it == values.end()) return def;
  char* end = nullptr;
  const long long n = std::strtoll(it->second.c_str(), &end, 10);
  // Trailing text such as "12x" leaves end at the x. An empty value needs its own test, as end
  // then already points at the terminator.
  if (it->second.empty() || *end != 0) {
    fprintf(stderr, "--%s: not a number: %s\n", it->first.c_str(), it->second.c_str());
    exit(2);
  }
  return n;
}

programOptions parseProgramOptions(int argc, char** argv, int from,
                                   std::initializer_list<std::string_view> flags,
                                   std::string_view usage) {
  auto bad = [&] {
    fprintf(stderr, "%.*s\n", int(usage.size()), usage.data());
    exit(2);
  };
  programOptions o;
  for (int i = from; i < argc; i++) {
    const std::string_view a = argv[i];
    if (!a.starts_with("--")) bad();
    if (std::find(flags.begin(), flags.end(), a.substr(2)) != flags.end()) {
      o.values[std::string(a.substr(2))] = "1";
      continue;
    }
    if (i + 1 >= argc) bad();
    // The next word is the value whatever it looks like, so "--n -5" works and "--n --x" gives n
    // the value "--x". When an option is repeated, the last one wins.
    o.values[std::string(a.substr(2))] = argv[++i];
  }
  return o;
}

Error pinToCPUs(std::string_view cpus) {
  const size_t dash = cpus.find('-');
  // Without a dash, substr takes the whole string and last equals first: "3" sets CPU 3, "2-5"
  // sets 2, 3, 4 and 5. A reversed range sets none, and the kernel refuses an empty set.
  const int first = std::atoi(std::string(cpus.substr(0, dash)).c_str());
  const int last = dash == std::string_view::npos
                       ? first
                       : std::atoi(std::string(cpus.substr(dash + 1)).c_str());
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = first; i <= last && i < CPU_SETSIZE; i++)
    CPU_SET(i, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    return Errorf("sched_setaffinity {}: {}", cpus, strerror(errno));
  }
  return nullptr;
}

// ---- Process counts.

namespace {

int entries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Leaves out "." and ".."; the entries of interest here have numeric names.
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

int64_t statusField(int pid, std::string_view field) {
  std::ifstream f(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon must follow directly, so a longer field name with the same beginning does not
    // match.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // stoll skips the blanks after the colon and stops at the unit: "VmRSS:   1234 kB" gives
      // 1234.
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return -1;
}

}  // namespace

int threadCount() { return entries("/proc/self/task"); }
int fdCount() { return entries("/proc/self/fd") - 1; }  // less opendir's own descriptor
int64_t residentBytes(int pid) {
  int64_t kb = statusField(pid, "VmRSS");
  // Keeps -1 as the sign of an unknown value rather than scaling it to -1024; 1234 kB becomes
  // 1263616 bytes.
  return kb < 0 ? -1 : kb * 1024;
}
int threadCountOf(int pid) { return int(statusField(pid, "Threads")); }

}  // namespace quic::testing
