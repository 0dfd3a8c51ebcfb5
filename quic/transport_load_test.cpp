// Hostile load against our server, bounded in time. The server runs as a process of its own
// (quic-e2e-peer serve), so that its threads, resident memory and what it sends can be told
// apart from the attacker's and the real client's, which run here:
//   - a flood of 20,000 spoofed Initials over 3 s (valid Initial protection, a real
//     ClientHello, never finished) from 1,000 sources on 500 addresses of 127.0.0.0/8, with
//     Retry off and on, while a real client keeps downloading and a new client connects;
//   - garbage datagrams of every size (unknown versions, truncated and forged Initials, short
//     headers for the real connection's ID, random bytes) while a real client downloads.
// The server process fails at its end unless its pools of packet buffers, STREAM frames and
// packet records are balanced; this process checks its own the same way. Registered in release
// builds only, labelled "e2e", run alone.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/version.h"
#include "internal/wire/header.h"
#include "internal/wire/version_negotiation.h"
#include "platform/base/time.h"
#include "platform/task/context.h"
#include "quic/connection_testing.h"
#include "quic/transport.h"
#include "quic/transport_e2e_testing.h"
#include "quic/udp_conn.h"

#ifndef QUIC_E2E_PEER
#error "QUIC_E2E_PEER: the path of quic-e2e-peer"
#endif

namespace quic::testing {
namespace {

using namespace std::chrono_literals;
using platform::base::Now;
using platform::task::Background;
using platform::task::WithTimeout;
using protocol::Version1;

constexpr int64_t MiB = 1024 * 1024;

// The server process.
struct serverProcess {
  std::unique_ptr<childProcess> proc;
  platform::net::Addr addr;
  std::string lastStats;

  static serverProcess start(std::vector<std::string> extra) {
    std::vector<std::string> argv = {QUIC_E2E_PEER, "serve"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = childProcess::spawn(argv);
    if (!p.ok()) fatal("{}", p.error().message());
    auto line = (*p)->readLineStartingWith("listening on ", 10s);
    if (!line) fatal("the server did not start");
    auto a = platform::net::Addr::Parse(line->substr(13));
    if (!a.ok()) fatal("server address: {}", a.error().message());
    return {std::move(*p), *a};
  }
  int threads() const { return threadCountOf(proc->pid()); }
  // What the server's allocator has handed out, bytes; trim first gives its free pages back to
  // the kernel.
  int64_t heap(bool trim = false) {
    proc->write(trim ? "trim\n" : "stats\n");
    auto line = proc->readLineStartingWith("stats heap=", 5s);
    if (line) lastStats = *line;
    return line ? std::stoll(line->substr(11)) : -1;
  }
  int64_t rss() const { return residentBytes(proc->pid()); }
};

// A real client on a Transport of its own that downloads, verifying every byte, until stopped,
// and records the longest time without progress.
class downloader {
 public:
  explicit downloader(const platform::net::Addr& server) : t_(std::make_shared<Transport>()) {
    auto sock = ListenUDP(*platform::net::Addr::Parse("127.0.0.1:0"));
    if (!sock.ok()) fatal("socket: {}", sock.error().message());
    t_->Conn = *sock;
    t_->LoopThreads = 1;
    conf_.MaxIdleTimeout = 20s;
    tracer_ = std::make_shared<countingTracer>();
    conf_.Tracer = [t = tracer_](const platform::task::Context&, protocol::Perspective,
                                 const protocol::ConnectionID&) { return t; };
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto c = t_->DialEarly(ctx, server, e2eClientTLS(), &conf_);
    if (!c.ok()) fatal("dial: {}", c.error().message());
    conn_ = *c;
    if (!conn_->HandshakeComplete().WaitDone(Now() + 10s)) fatal("handshake did not complete");
    last_ = Now().time_since_epoch().count();
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~downloader() { stop(); }

  // Restarts the measurement of the longest stall.
  void resetStall() {
    std::lock_guard lock(mu_);
    maxGap_ = 0ns;
  }
  std::chrono::nanoseconds maxStall() {
    std::lock_guard lock(mu_);
    return std::max(maxGap_, Now() - monotime(std::chrono::nanoseconds(last_.load())));
  }
  uint64_t bytes() const { return bytes_.load(); }
  Error err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  protocol::ConnectionID serverID() const { return tracer_->peerID(); }
  Connection& conn() { return *conn_; }
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    (void)conn_->CloseWithError(0, "");
    (void)t_->Close();
    (void)t_->Conn->Close();
    conn_.reset();
    t_.reset();
  }

 private:
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      auto [ctx, cancel] = WithTimeout(Background(), 60s);
      uint64_t before = 0;
      Error e = download(*conn_, 16 * MiB, ctx, true, [&](uint64_t got) {
        bytes_ += got - before;
        before = got;
        const int64_t now = Now().time_since_epoch().count();
        std::lock_guard lock(mu_);
        maxGap_ = std::max(maxGap_, std::chrono::nanoseconds(now - last_.load()));
        last_ = now;
      });
      if (e) {
        std::lock_guard lock(mu_);
        err_ = e;
        return;
      }
    }
  }

  std::shared_ptr<Transport> t_;
  Config conf_;
  std::shared_ptr<countingTracer> tracer_;
  std::shared_ptr<EarlyConnection> conn_;
  std::mutex mu_;
  std::chrono::nanoseconds maxGap_{0};
  std::atomic<int64_t> last_{0};
  std::atomic<uint64_t> bytes_{0};
  Error err_;
  std::jthread thread_;
};

// Sockets bound to many addresses of 127.0.0.0/8 that send as spoofed clients would and count
// what comes back to each, on one receiving thread.
class spoofedSources {
 public:
  // n sockets over n / portsPerAddress addresses 127.1.x.y.
  spoofedSources(int n, int portsPerAddress) : sent_(size_t(n)), received_(size_t(n)) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < n; i++) {
      const int a = i / portsPerAddress;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr =
          htonl((127u << 24) | (1u << 16) | (uint32_t(a / 250) << 8) | uint32_t(a % 250 + 1));
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        ok_ = false;
        return;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = uint32_t(i);
      epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
      fds_.push_back(fd);
      addressOf_.push_back(a);
    }
    thread_ = std::jthread([this](std::stop_token st) { receive(st); });
  }
  ~spoofedSources() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_)
      close(fd);
    close(epfd_);
  }
  bool ok() const { return ok_; }
  size_t size() const { return fds_.size(); }

  void send(size_t i, std::span<const uint8_t> d, const platform::net::Addr& to) {
    sockaddr_storage ss;
    const socklen_t len = to.ToSockaddr(ss);
    if (sendto(fds_[i], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) > 0) {
      sent_[i] += d.size();
    }
  }

  // Bytes sent and received per address.
  struct tally {
    uint64_t sent = 0, received = 0;
  };
  std::map<int, tally> perAddress() const {
    std::map<int, tally> m;
    for (size_t i = 0; i < fds_.size(); i++) {
      m[addressOf_[i]].sent += sent_[i].load();
      m[addressOf_[i]].received += received_[i].load();
    }
    return m;
  }
  uint64_t datagramsReceived() const { return datagrams_.load(); }
  uint64_t retriesReceived() const { return retries_.load(); }
  // Handshakes the server went on with: the distinct source IDs of its replies other than
  // Retries.
  size_t handshakesAnswered() {
    std::lock_guard lock(mu_);
    return serverIDs_.size();
  }

 private:
  void receive(std::stop_token st) {
    std::vector<uint8_t> b(65536);
    epoll_event evs[64];
    while (!st.stop_requested()) {
      const int n = epoll_wait(epfd_, evs, 64, 20);
      for (int k = 0; k < n; k++) {
        const uint32_t i = evs[k].data.u32;
        for (;;) {
          const ssize_t got = recv(fds_[i], b.data(), b.size(), 0);
          if (got <= 0) break;
          received_[i] += uint64_t(got);
          datagrams_++;
          const auto d = std::span<const uint8_t>(b).first(size_t(got));
          if (parseRetry(d)) {
            retries_++;
            continue;
          }
          wire::Header hdr;
          std::span<const uint8_t> packet, rest;
          if (!wire::ParsePacket(d, hdr, packet, rest)) {
            std::lock_guard lock(mu_);
            auto id = hdr.SrcConnectionID.Bytes();
            serverIDs_.emplace(id.begin(), id.end());
          }
        }
      }
    }
  }

  bool ok_ = true;
  int epfd_ = -1;
  std::vector<int> fds_;
  std::vector<int> addressOf_;
  std::vector<std::atomic<uint64_t>> sent_, received_;
  std::atomic<uint64_t> datagrams_{0}, retries_{0};
  std::mutex mu_;
  std::set<std::vector<uint8_t>> serverIDs_;
  std::jthread thread_;
};

protocol::ConnectionID randomID(std::mt19937_64& rng, int len) {
  std::vector<uint8_t> b(static_cast<size_t>(len));
  for (auto& x : b)
    x = uint8_t(rng());
  return protocol::ParseConnectionID(b);
}

double mib(int64_t b) { return double(b) / double(MiB); }

// Every packet buffer, STREAM frame and packet record this process took is back in its pool once
// its Transports are gone, which takes the 5 s lifetimes of closed-connection records and
// retired connection IDs (on the process's real timers).
void expectPoolsBalanced() {
  const auto until = Now() + 10s;
  while (!unbalanced(poolCounts{}).empty() && Now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(unbalanced(poolCounts{}), "");
}

struct sample {
  int threads = 0;
  int64_t rss = 0;
};

TEST(TransportLoad, SpoofedInitialFlood) {
  auto forger = initialForger::capture(Version1);
  ASSERT_TRUE(forger.ok()) << forger.error().message();
  constexpr int initials = 20000;
  constexpr auto floodTime = 3s;
  std::vector<serverProcess> ended;
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "Retry on" : "Retry off");
    std::vector<std::string> args;
    if (retry) args.push_back("--retry");
    serverProcess server = serverProcess::start(args);
    spoofedSources sources(1000, 2);
    if (!sources.ok()) GTEST_SKIP() << "cannot bind to addresses of 127.0.0.0/8";

    downloader dl(server.addr);
    std::this_thread::sleep_for(500ms);
    const sample quiet{server.threads(), server.rss()};
    const int64_t quietHeap = server.heap();
    ASSERT_GT(quiet.threads, 0);
    dl.resetStall();
    const uint64_t bytesBefore = dl.bytes();

    // The flood, paced evenly; a sampler watches the server meanwhile.
    std::atomic<bool> flooding{true};
    sample peak = quiet;
    int64_t peakHeap = 0;
    std::jthread sampler([&] {
      while (flooding) {
        peak.threads = std::max(peak.threads, server.threads());
        peak.rss = std::max(peak.rss, server.rss());
        peakHeap = std::max(peakHeap, server.heap());
        std::this_thread::sleep_for(50ms);
      }
    });
    Error newClientErr = NewError("did not run");
    std::jthread newClient([&] {
      std::this_thread::sleep_for(floodTime / 2);
      auto sock = ListenUDP(*platform::net::Addr::Parse("127.0.0.1:0"));
      auto t = std::make_shared<Transport>();
      t->Conn = *sock;
      t->LoopThreads = 1;
      Config conf;
      auto [ctx, cancel] = WithTimeout(Background(), 10s);
      auto c = t->DialEarly(ctx, server.addr, e2eClientTLS(), &conf);
      newClientErr = c.ok() ? download(**c, MiB, ctx) : c.error();
      if (c.ok()) (void)(*c)->CloseWithError(0, "");
      (void)t->Close();
      (void)(*sock)->Close();
    });
    std::mt19937_64 rng(retry ? 2 : 1);
    const auto start = Now();
    for (int k = 0; k < initials; k++) {
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(floodTime) * k / initials);
      const auto dest = randomID(rng, 8 + int(rng() % 13));
      sources.send(size_t(k) % sources.size(), forger->forge(dest, forger->clientSrcID(), 1200),
                   server.addr);
    }
    const auto floodEnd = Now();
    newClient.join();
    flooding = false;
    sampler.join();
    const auto stall = dl.maxStall();
    const uint64_t floodBytes = dl.bytes() - bytesBefore;
    const double floodSecs = std::chrono::duration<double>(floodEnd - start).count();

    // After the flood: pending handshakes end at their idle time-out (5 s) and what they held
    // is freed. The allocator keeps the pages it got back (glibc trims only the top of its
    // heaps on its own), so the resident size is read after the server trimmed its heap: what
    // it still uses must fall back near the quiet figure.
    int64_t afterHeap = 0;
    const auto settleUntil = floodEnd + 15s;
    while (Now() < settleUntil) {
      std::this_thread::sleep_for(500ms);
      afterHeap = server.heap();
      if (afterHeap - quietHeap < 8 * MiB) break;
    }
    const double settleSecs = std::chrono::duration<double>(Now() - floodEnd).count();
    const int64_t untrimmed = server.rss();
    (void)server.heap(true);
    const int64_t after = server.rss();

    printf(
        "%s: %d Initials in %.1f s; server threads %d -> peak %d; allocated %.1f MiB -> peak "
        "%.1f MiB -> %.1f MiB %.1f s after; RSS %.1f MiB -> peak %.1f MiB -> %.1f MiB (%.1f "
        "MiB before trimming); %llu "
        "replies (%llu Retry); client %.1f MiB/s during the flood, longest stall %.0f ms\n",
        retry ? "Retry on" : "Retry off", initials, floodSecs, quiet.threads, peak.threads,
        mib(quietHeap), mib(peakHeap), mib(afterHeap), settleSecs, mib(quiet.rss), mib(peak.rss),
        mib(after), mib(untrimmed), (unsigned long long)sources.datagramsReceived(),
        (unsigned long long)sources.retriesReceived(), mib(int64_t(floodBytes)) / floodSecs,
        double(stall.count()) / 1e6);
    const size_t handshakes = sources.handshakesAnswered();
    printf("  %zu handshakes answered, %.1f KiB allocated at the peak per handshake; %s\n",
           handshakes, handshakes ? double(peakHeap - quietHeap) / 1024 / double(handshakes) : 0.0,
           server.lastStats.c_str());

    EXPECT_LE(peak.threads, quiet.threads + 2) << "threads grew with the flood";
    EXPECT_LE(peak.rss - quiet.rss, 256 * MiB);
    EXPECT_LE(peakHeap - quietHeap, 256 * MiB);
    // Without Retry the server holds at most its bound of pending handshakes (1024 by default),
    // each small: the state of one is ~45 KiB today.
    EXPECT_LE(peakHeap - quietHeap, 1024 * 64 * 1024);
    // What stays is the pools' grown free lists and the allocator's fragments.
    EXPECT_LT(afterHeap - quietHeap, 8 * MiB) << "memory not given back after the flood";
    EXPECT_LT(after - quiet.rss, 48 * MiB) << "resident memory did not fall back";
    for (const auto& [a, t] : sources.perAddress()) {
      EXPECT_LE(t.received, 3 * t.sent)
          << "address " << a << " got " << t.received << " bytes for " << t.sent;
    }
    EXPECT_GT(sources.datagramsReceived(), 0u);
    if (retry) {
      EXPECT_GE(sources.retriesReceived(), uint64_t(initials) * 9 / 10);
    }
    EXPECT_EQ(dl.err(), nullptr) << dl.err().message();
    EXPECT_LT(stall, 1s) << "the real client stalled";
    EXPECT_GT(floodBytes, uint64_t(10 * MiB));
    EXPECT_EQ(newClientErr, nullptr) << newClientErr.message();
    dl.stop();
    // The server checks its pools once everything it held has gone, which takes the 5 s
    // lifetimes of closed-connection records: the next round runs meanwhile.
    server.proc->closeInput();
    ended.push_back(std::move(server));
  }
  for (serverProcess& s : ended)
    EXPECT_EQ(s.proc->wait().status, 0) << "the server failed at its end";
  expectPoolsBalanced();
}

// The kinds of garbage, by the first byte of their destination connection ID (where they have
// one), so that a reply tells which datagram caused it.
enum garbageKind : uint8_t {
  unknownVersion = 1,    // a long header of an unknown version, the IDs intact
  longIDUnknown = 2,     // the same with a destination ID length of 21
  truncatedInitial = 3,  // a valid Initial cut short
  forgedInitial = 4,     // an Initial header with a payload that does not decrypt
  shortForConn = 5,      // a short header for the real connection's ID, random after it
  randomBytes = 6,       // no long header
};

TEST(TransportLoad, GarbageOfEverySizeLeavesConnectionsAlone) {
  auto forger = initialForger::capture(Version1);
  ASSERT_TRUE(forger.ok()) << forger.error().message();
  serverProcess server = serverProcess::start({"--reset-key"});
  downloader dl(server.addr);
  std::this_thread::sleep_for(200ms);
  const int quietThreads = server.threads();
  dl.resetStall();
  const protocol::ConnectionID connID = dl.serverID();
  ASSERT_GT(connID.Len(), 0);

  auto sock = ListenUDP(*platform::net::Addr::Parse("127.0.0.1:0"));
  ASSERT_TRUE(sock.ok());
  std::mutex mu;
  std::vector<std::vector<uint8_t>> replies;
  std::atomic<bool> stop{false};
  std::jthread receiver([&] {
    std::vector<uint8_t> b(65536);
    while (!stop) {
      (void)(*sock)->SetReadDeadline(Now() + 20ms);
      auto r = (*sock)->ReadFrom(b);
      if (!r.ok()) continue;
      std::lock_guard lock(mu);
      replies.emplace_back(b.begin(), b.begin() + ptrdiff_t(r->N));
    }
  });

  std::mt19937_64 rng(7);
  auto idFor = [](garbageKind k, size_t size) {
    std::vector<uint8_t> b = {
        uint8_t(k), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 0xee, 0xee, 0xee, 0xee};
    return protocol::ParseConnectionID(b);
  };
  auto send = [&](std::vector<uint8_t> d, size_t size) {
    d.resize(size);
    auto n = (*sock)->WriteTo(d, server.addr);
    EXPECT_TRUE(n.ok()) << n.error().message();
    std::this_thread::sleep_for(30us);
  };
  auto random = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b)
      x = uint8_t(rng());
    return b;
  };
  const auto initial1252 =
      forger->forge(idFor(truncatedInitial, 0), idFor(truncatedInitial, 0), 1252);
  std::vector<size_t> sizes;
  for (size_t s = 1; s <= 1500; s++)
    sizes.push_back(s);
  for (size_t s : {2000, 4000, 9000, 16384, 20480, 20481, 32768, 65000})
    sizes.push_back(s);
  int sent = 0;
  for (size_t size : sizes) {
    // Unknown versions, well formed up to the IDs.
    std::vector<uint8_t> u = {0xc0, 0x1a, 0x2b, 0x3c, 0x4d, 8};
    auto id = idFor(unknownVersion, size);
    u.insert(u.end(), id.Bytes().begin(), id.Bytes().end());
    u.push_back(8);
    u.insert(u.end(), id.Bytes().begin(), id.Bytes().end());
    send(u, size);
    // An ID length of 21 is no QUIC packet, whatever the version.
    std::vector<uint8_t> l = {0xc0, 0x1a, 0x2b, 0x3c, 0x4d, 21};
    auto lid = random(21);
    lid[0] = longIDUnknown;
    l.insert(l.end(), lid.begin(), lid.end());
    l.push_back(0);
    send(l, size);
    if (size < initial1252.size()) send(initial1252, size);
    if (size >= 1200 && size <= 1500) {
      auto f = initial1252;
      f.resize(std::min(f.size(), size));
      for (size_t i = 40; i < f.size(); i++)
        f[i] = uint8_t(rng());
      send(f, size);
    }
    auto sh = random(size);
    sh[0] = uint8_t(0x40 | (sh[0] & 0x3f));
    for (int i = 0; i < connID.Len() && size_t(i + 1) < size; i++)
      sh[size_t(i + 1)] = connID.Bytes()[size_t(i)];
    send(sh, size);
    auto rb = random(size);
    rb[0] &= 0x7f;  // never a long header: those are covered above
    send(rb, size);
    sent += 6;
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  receiver.join();

  // Version Negotiation exactly for the well-formed unknown versions of at least 1200 bytes
  // that the socket could take whole; nothing answers the rest but stateless resets.
  std::set<size_t> vnSizes;
  int resets = 0, others = 0;
  for (const auto& r : replies) {
    if (wire::IsVersionNegotiationPacket(r)) {
      auto vn = wire::ParseVersionNegotiationPacket(r);
      ASSERT_TRUE(vn.ok());
      auto src = vn->SrcConnectionID.Bytes();
      ASSERT_EQ(src.size(), 8u);
      EXPECT_EQ(src[0], unknownVersion);
      vnSizes.insert(size_t(src[1]) << 16 | size_t(src[2]) << 8 | src[3]);
    } else if (!wire::IsLongHeaderPacket(r[0]) && r.size() == 42) {
      resets++;
    } else {
      others++;
    }
  }
  std::set<size_t> wantVN;
  for (size_t s : sizes)
    if (s >= 1200 && s <= 20480) wantVN.insert(s);
  EXPECT_EQ(vnSizes, wantVN);
  EXPECT_EQ(others, 0);
  printf(
      "%d garbage datagrams: %zu Version Negotiation, %d stateless resets, %d other "
      "replies; client longest stall %.0f ms\n",
      sent, vnSizes.size(), resets, others, double(dl.maxStall().count()) / 1e6);

  // The real connection went on undisturbed, every byte intact.
  EXPECT_EQ(dl.err(), nullptr) << dl.err().message();
  EXPECT_LT(dl.maxStall(), 1s);
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  EXPECT_EQ(echo(dl.conn(), std::vector<uint8_t>(1000, 0x42), ctx), nullptr);
  EXPECT_LE(server.threads(), quietThreads + 2);
  dl.stop();
  (void)(*sock)->Close();
  sock->reset();
  EXPECT_EQ(server.proc->wait().status, 0);
  expectPoolsBalanced();
}

}  // namespace
}  // namespace quic::testing
