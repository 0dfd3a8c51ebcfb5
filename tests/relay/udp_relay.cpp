// udp-relay: sits between a QUIC client and server in end-to-end tests and drops, duplicates
// and reorders a share of the datagrams in each direction.
//
//   udp-relay --listen HOST:PORT --server HOST:PORT [--impair P] [--drop P] [--duplicate P]
//             [--reorder P] [--seed N] [--no-gso]
//
// P is a percentage of datagrams (each treatment applies to that share of each direction;
// --impair P sets all three). Clients send to the listen address; each client address gets a
// socket of its own towards the server, as behind a NAT, so connections from separate ports
// stay apart. Once bound it prints "listening on ADDR" with the bound address (port 0 picks a
// free one) on standard output. SIGINT or SIGTERM ends it after one statistics line per
// direction on standard output. It sends runs of datagrams with segmentation offload, which
// a capture on loopback shows as one oversized datagram: --no-gso sends them one by one.

#include <netinet/udp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/net/addr.h"
#include "tests/relay/impairment.h"

namespace {

using platform::net::Addr;
using tests::relay::Action;
using tests::relay::Impairment;
using tests::relay::Rates;
using tests::relay::ReorderQueue;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 32;
// Loopback carries datagrams up to 64 KiB; a smaller slot would truncate some silently.
constexpr size_t kSlot = 65536;
// A held datagram goes out after two later ones: below the packet threshold of 3 at which QUIC
// declares a packet lost, so this is reordering rather than loss in disguise.
constexpr int kReorderDistance = 2;
constexpr auto kMaxHold = std::chrono::milliseconds(2);
// Large socket buffers so that the relay's own sockets add no loss of their own.
constexpr int kSocketBuffer = 8 << 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "udp-relay: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void DieErrno(const std::string& what) { Die(what + ": " + std::strerror(errno)); }

struct Options {
  Addr listen;
  Addr server;
  Rates rates;
  uint64_t seed = 1;
  bool gso = true;
};

double ParsePercent(std::string_view flag, const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0 && v <= 100)) {
    Die(std::string(flag) + " wants a percentage from 0 to 100, got " + text);
  }
  return v;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  bool haveListen = false, haveServer = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--no-gso") {
      o.gso = false;
      continue;
    }
    if (i + 1 >= argc) Die("missing value after " + std::string(flag));
    const char* value = argv[++i];
    if (flag == "--listen" || flag == "--server") {
      auto a = Addr::Parse(value);
      if (!a) Die(a.error().message());
      (flag == "--listen" ? o.listen : o.server) = *a;
      (flag == "--listen" ? haveListen : haveServer) = true;
    } else if (flag == "--impair") {
      o.rates.drop = o.rates.duplicate = o.rates.reorder = ParsePercent(flag, value);
    } else if (flag == "--drop") {
      o.rates.drop = ParsePercent(flag, value);
    } else if (flag == "--duplicate") {
      o.rates.duplicate = ParsePercent(flag, value);
    } else if (flag == "--reorder") {
      o.rates.reorder = ParsePercent(flag, value);
    } else if (flag == "--seed") {
      char* end = nullptr;
      o.seed = std::strtoull(value, &end, 0);
      if (end == value || *end != '\0') Die("--seed wants an integer");
    } else {
      Die("unknown option " + std::string(flag));
    }
  }
  if (!haveListen || !haveServer) {
    Die("usage: udp-relay --listen HOST:PORT --server HOST:PORT [--impair P] [--drop P] "
        "[--duplicate P] [--reorder P] [--seed N] [--no-gso]");
  }
  if (!tests::relay::ValidRates(o.rates)) Die("the percentages add up to more than 100");
  return o;
}

// The splitmix64 finaliser, to derive unrelated seeds for each flow and direction.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void SetBuffers(int fd) {
  // The forced variants pass the system's limits (root only); fall back to the plain ones.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof(kSocketBuffer)) != 0) {
      setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof(kSocketBuffer));
    }
  }
}

int UdpSocket(const Addr& family) {
  int fd = socket(family.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) DieErrno("socket");
  SetBuffers(fd);
  // Receive offload: a sender's batch arrives as one buffer (split again in Segments). Without
  // it (an old kernel) datagrams simply arrive one by one.
  int on = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
  return fd;
}

struct Stats {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint64_t dropped = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t sendErrors = 0;
};

struct Direction {
  Impairment impairment;
  ReorderQueue held{kReorderDistance, kMaxHold};
  Stats* stats;
};

struct Flow {
  sockaddr_storage client{};
  socklen_t clientLen = 0;
  int upstream = -1;  // connected to the server
  Direction toServer;
  Direction toClient;
};

// Datagrams queued for sendmmsg, as runs of equal-sized segments per destination sent with
// UDP segmentation offload (one buffer the kernel cuts into datagrams), because the relay's
// cost is mostly system calls per datagram. The bytes must stay valid until Flush: they live
// in the receive slots (reused only after the flush) or in `keep`.
class Sender {
 public:
  explicit Sender(bool gso) : gso_(gso) {}

  void Add(int fd, const sockaddr_storage* to, socklen_t toLen, const uint8_t* p, size_t n,
           Stats* stats) {
    iovs_.push_back(iovec{const_cast<uint8_t*>(p), n});
    if (!out_.empty()) {
      Out& last = out_.back();
      // A run continues while all but its last segment have the run's size.
      if (gso_ && last.fd == fd && last.to == to && last.lastSize == last.segSize &&
          n <= last.segSize && last.count < kMaxSegments && last.bytes + n <= kMaxRunBytes) {
        last.count++;
        last.bytes += n;
        last.lastSize = n;
        return;
      }
    }
    out_.push_back(Out{fd, to, toLen, n, n, n, iovs_.size() - 1, 1, stats});
  }
  void Keep(std::vector<uint8_t> bytes) { keep_.push_back(std::move(bytes)); }
  const std::vector<uint8_t>& Last() const { return keep_.back(); }

  void Flush() {
    size_t i = 0;
    while (i < out_.size()) {
      size_t j = i;
      msgs_.clear();
      controls_.resize(out_.size() - i);
      while (j < out_.size() && out_[j].fd == out_[i].fd) {
        const Out& o = out_[j];
        mmsghdr m{};
        m.msg_hdr.msg_name = const_cast<sockaddr_storage*>(o.to);
        m.msg_hdr.msg_namelen = o.to ? o.toLen : 0;
        m.msg_hdr.msg_iov = &iovs_[o.firstIov];
        m.msg_hdr.msg_iovlen = o.count;
        if (o.count > 1) SetSegmentSize(m.msg_hdr, controls_[j - i], uint16_t(o.segSize));
        msgs_.push_back(m);
        ++j;
      }
      size_t sent = 0;
      while (sent < msgs_.size()) {
        int n = sendmmsg(out_[i].fd, msgs_.data() + sent, unsigned(msgs_.size() - sent), 0);
        if (n >= 0) {
          sent += size_t(n);
          continue;
        }
        if (errno == EINTR) continue;
        const Out& failed = out_[i + sent];
        if (failed.count > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
          // No segmentation offload on this path: send the run's segments one by one.
          gso_ = false;
          SendOneByOne(failed);
        } else {
          // ECONNREFUSED after the server went away, or a full buffer: that datagram is lost.
          failed.stats->sendErrors += failed.count;
        }
        ++sent;
      }
      i = j;
    }
    out_.clear();
    iovs_.clear();
    keep_.clear();
  }

 private:
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxRunBytes = 65000;

  struct Out {
    int fd;
    const sockaddr_storage* to;
    socklen_t toLen;
    size_t segSize;
    size_t lastSize;
    size_t bytes;
    size_t firstIov;
    size_t count;
    Stats* stats;
  };
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };

  static void SetSegmentSize(msghdr& h, Control& c, uint16_t size) {
    std::memset(c.bytes, 0, sizeof(c.bytes));
    h.msg_control = c.bytes;
    h.msg_controllen = sizeof(c.bytes);
    cmsghdr* cm = CMSG_FIRSTHDR(&h);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
  }

  void SendOneByOne(const Out& o) {
    for (size_t k = 0; k < o.count; ++k) {
      msghdr h{};
      h.msg_name = const_cast<sockaddr_storage*>(o.to);
      h.msg_namelen = o.to ? o.toLen : 0;
      h.msg_iov = &iovs_[o.firstIov + k];
      h.msg_iovlen = 1;
      if (sendmsg(o.fd, &h, 0) < 0) o.stats->sendErrors++;
    }
  }

  bool gso_;
  std::vector<Out> out_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
  std::vector<Control> controls_;
  std::vector<std::vector<uint8_t>> keep_;
};

class Relay {
 public:
  explicit Relay(const Options& o) : options_(o), sender_(o.gso) {
    listenFd_ = UdpSocket(o.listen);
    sockaddr_storage ss;
    socklen_t len = o.listen.ToSockaddr(ss);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) DieErrno("bind");
    len = sizeof(ss);
    if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      DieErrno("getsockname");
    }
    bound_ = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) DieErrno("sigprocmask");
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
    if (signalFd_ < 0) DieErrno("signalfd");

    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) DieErrno("epoll_create1");
    Watch(listenFd_, kListenTag);
    Watch(signalFd_, kSignalTag);

    slots_.resize(size_t(kBatch) * kSlot);
    names_.resize(kBatch);
    iovs_.resize(kBatch);
    msgs_.resize(kBatch);
    controls_.resize(kBatch);
  }

  const Addr& bound() const { return bound_; }

  void Run() {
    std::vector<epoll_event> events(16);
    for (;;) {
      int n = epoll_wait(epollFd_, events.data(), int(events.size()), Timeout());
      if (n < 0) {
        if (errno == EINTR) continue;
        DieErrno("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == kSignalTag) return;
        if (tag == kListenTag) {
          FromClients();
        } else {
          FromServer(*flows_[tag - kFlowTagBase]);
        }
        sender_.Flush();
      }
      ExpireHeld();
      sender_.Flush();
    }
  }

  void PrintStats() const {
    for (auto [name, s] :
         {std::pair{"client->server", &toServer_}, {"server->client", &toClient_}}) {
      std::printf(
          "%s: datagrams=%llu bytes=%llu dropped=%llu duplicated=%llu reordered=%llu "
          "send_errors=%llu\n",
          name, (unsigned long long)s->datagrams, (unsigned long long)s->bytes,
          (unsigned long long)s->dropped, (unsigned long long)s->duplicated,
          (unsigned long long)s->reordered, (unsigned long long)s->sendErrors);
    }
    std::printf("flows=%zu\n", flows_.size());
    std::fflush(stdout);
  }

 private:
  static constexpr uint64_t kListenTag = 0;
  static constexpr uint64_t kSignalTag = 1;
  static constexpr uint64_t kFlowTagBase = 2;

  void Watch(int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) DieErrno("epoll_ctl");
  }

  // Reads one batch; returns the number of messages in slots_ (names_ holds the senders).
  // With receive offload a message holds several datagrams: see Segments.
  int Receive(int fd) {
    for (int i = 0; i < kBatch; ++i) {
      iovs_[i] = iovec{slots_.data() + size_t(i) * kSlot, kSlot};
      msgs_[i] = mmsghdr{};
      msgs_[i].msg_hdr.msg_name = &names_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof(names_[i]);
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_control = controls_[i].bytes;
      msgs_[i].msg_hdr.msg_controllen = sizeof(controls_[i].bytes);
    }
    int n = recvmmsg(fd, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // ECONNREFUSED on an upstream socket reports an earlier datagram the server refused.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) return 0;
      DieErrno("recvmmsg");
    }
    return n;
  }

  Flow& FlowFor(const sockaddr_storage& from, socklen_t len) {
    Addr a = Addr::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), len);
    auto it = byClient_.find(a);
    if (it != byClient_.end()) return *flows_[it->second];

    size_t index = flows_.size();
    uint64_t base = Mix(options_.seed ^ Mix(index));
    auto f = std::make_unique<Flow>(Flow{
        .toServer =
            Direction{.impairment = Impairment(options_.rates, Mix(base ^ 1)), .stats = &toServer_},
        .toClient =
            Direction{.impairment = Impairment(options_.rates, Mix(base ^ 2)), .stats = &toClient_},
    });
    f->client = from;
    f->clientLen = len;
    f->upstream = UdpSocket(options_.server);
    sockaddr_storage ss;
    socklen_t sl = options_.server.ToSockaddr(ss);
    if (connect(f->upstream, reinterpret_cast<sockaddr*>(&ss), sl) != 0) DieErrno("connect");
    Watch(f->upstream, kFlowTagBase + index);
    flows_.push_back(std::move(f));
    byClient_.emplace(a, index);
    return *flows_.back();
  }

  // The datagram size of message i: the receive-offload segment size, else the whole message.
  size_t SegmentSize(int i) {
    msghdr& h = msgs_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof(size));
        if (size > 0) return size_t(size);
      }
    }
    return msgs_[i].msg_len;
  }

  template <class F>
  void Segments(int n, F&& each) {
    for (int i = 0; i < n; ++i) {
      const uint8_t* p = slots_.data() + size_t(i) * kSlot;
      size_t len = msgs_[i].msg_len, seg = SegmentSize(i);
      if (seg == 0) seg = 1;  // an empty datagram is still one datagram
      size_t off = 0;
      do {
        size_t take = std::min(seg, len - off);
        each(i, p + off, take);
        off += take;
      } while (off < len);
    }
  }

  void FromClients() {
    int n = Receive(listenFd_);
    Segments(n, [&](int i, const uint8_t* p, size_t len) {
      Flow& f = FlowFor(names_[i], msgs_[i].msg_hdr.msg_namelen);
      Handle(f.toServer, f.upstream, nullptr, 0, p, len);
    });
  }

  void FromServer(Flow& f) {
    int n = Receive(f.upstream);
    Segments(n, [&](int, const uint8_t* p, size_t len) {
      Handle(f.toClient, listenFd_, &f.client, f.clientLen, p, len);
    });
  }

  void Handle(Direction& d, int fd, const sockaddr_storage* to, socklen_t toLen, const uint8_t* p,
              size_t n) {
    d.stats->datagrams++;
    d.stats->bytes += n;
    switch (d.impairment.Next()) {
      case Action::kDrop:
        d.stats->dropped++;
        return;
      case Action::kReorder:
        d.stats->reordered++;
        d.held.Hold({p, n}, Clock::now());
        return;
      case Action::kDuplicate:
        d.stats->duplicated++;
        sender_.Add(fd, to, toLen, p, n, d.stats);
        [[fallthrough]];
      case Action::kForward:
        sender_.Add(fd, to, toLen, p, n, d.stats);
        break;
    }
    d.held.Passed(released_);
    SendReleased(fd, to, toLen, d.stats);
  }

  void SendReleased(int fd, const sockaddr_storage* to, socklen_t toLen, Stats* stats) {
    for (auto& r : released_) {
      sender_.Keep(std::move(r));
      sender_.Add(fd, to, toLen, sender_.Last().data(), sender_.Last().size(), stats);
    }
    released_.clear();
  }

  void ExpireHeld() {
    auto now = Clock::now();
    for (auto& f : flows_) {
      f->toServer.held.Expire(now, released_);
      SendReleased(f->upstream, nullptr, 0, f->toServer.stats);
      f->toClient.held.Expire(now, released_);
      SendReleased(listenFd_, &f->client, f->clientLen, f->toClient.stats);
    }
  }

  // Milliseconds until the earliest held datagram is due; -1 (wait for traffic) when none.
  int Timeout() const {
    bool any = false;
    Clock::time_point next{};
    for (auto& f : flows_) {
      for (const Direction* d : {&f->toServer, &f->toClient}) {
        if (d->held.empty()) continue;
        if (!any || d->held.NextDeadline() < next) next = d->held.NextDeadline();
        any = true;
      }
    }
    if (!any) return -1;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return int(std::max<int64_t>(0, wait));
  }

  Options options_;
  Addr bound_;
  int listenFd_ = -1;
  int signalFd_ = -1;
  int epollFd_ = -1;
  std::vector<std::unique_ptr<Flow>> flows_;
  std::unordered_map<Addr, size_t> byClient_;
  Stats toServer_;
  Stats toClient_;
  Sender sender_;
  std::vector<std::vector<uint8_t>> released_;
  std::vector<uint8_t> slots_;
  std::vector<sockaddr_storage> names_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::vector<Control> controls_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  Relay relay(o);
  std::printf("listening on %s\n", relay.bound().String().c_str());
  std::fflush(stdout);
  relay.Run();
  relay.PrintStats();
  return 0;
}
