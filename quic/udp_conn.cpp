/*
 * Runs a non-blocking UDP socket behind calls that block: a read or write tries its system call
 * first, sleeps in waitFor when it cannot proceed, then loops to check for closing and try again.
 * Two eventfds break that sleep, one for Close and one for a changed read deadline. uses_ ties the
 * descriptors to the calls in progress: Close marks and wakes, and the last release closes them.
 * sockaddrFor and addrFromSockaddr convert between plain IPv4 and its IPv6-mapped form.
 */
#include "quic/udp_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quic {
namespace {

// The bit sits above the use count in the same word, so one atomic operation sees both. With one
// read in progress, Close takes uses_ from 1 to 2, then to closedBit + 2, and its own release
// leaves closedBit + 1; the read's release reaches closedBit and closes the descriptors.
constexpr uint32_t closedBit = uint32_t(1) << 31;

// A read whose deadline passed: the transport's reader treats it as temporary and goes on
// (or ends, when its transport was closed). One shared value: a deadline costs no allocation.
struct readTimeoutError {
  std::string message() const { return "i/o timeout"; }
  bool timeout() const { return true; }
  bool temporary() const { return true; }
  bool is(const Error& target) const { return target == ErrDeadlineExceeded; }
};
const Error errReadTimeout{readTimeoutError{}};

const uint8_t v4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int64_t sinceEpoch(monotime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string SyscallError::message() const { return std::string(op) + ": " + std::strerror(Errno); }

Result<std::shared_ptr<UDPConn>> UDPConn::FromFd(int fd) {
  auto fail = [fd](const char* op) {
    // errno is copied before close, which may overwrite it.
    Error err = SyscallError{op, errno};
    ::close(fd);
    return err;
  };
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail("fcntl");
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return fail("getsockname");
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return fail("getsockname");
  }
  int closeEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (closeEvent < 0) return fail("eventfd");
  int readWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (readWake < 0) {
    Error err = fail("eventfd");
    ::close(closeEvent);
    return err;
  }
  // Not make_shared: the constructor is private.
  return std::shared_ptr<UDPConn>(
      new UDPConn(fd, ss.ss_family, closeEvent, readWake, addrFromSockaddr(ss, len)));
}

UDPConn::UDPConn(int fd, int family, int closeEvent, int readWake, platform::net::Addr local)
    : fd_(fd), family_(family), closeEvent_(closeEvent), readWake_(readWake), local_(local) {}

UDPConn::~UDPConn() {
  // Nobody can be using the descriptors any more (they would hold a reference).
  (void)Close();
}

// Counts the use before looking at the bit: if the bit is still clear, a later Close cannot bring
// the count down to closedBit until this use is released. If it is set, the added use is taken
// back through release.
bool UDPConn::acquire() {
  uint32_t s = uses_.fetch_add(1, std::memory_order_acquire);
  if ((s & closedBit) == 0) return true;
  release();
  return false;
}

void UDPConn::release() {
  uint32_t s = uses_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // The last use after Close closes the descriptors; a late acquire that found the socket
  // closed can bring the count to closedBit again, hence the once-flag.
  if (s == closedBit && !fdsClosed_.exchange(true)) {
    ::close(fd_);
    ::close(closeEvent_);
    ::close(readWake_);
  }
}

Error UDPConn::Close() {
  // Hold a use while waking, so that the descriptors outlive the wake-up write.
  uses_.fetch_add(1, std::memory_order_acquire);
  // fetch_or returns the value before the change, so of several concurrent calls just one finds
  // the bit clear and does the wake-up; the others give their use back and get ErrClosed.
  uint32_t s = uses_.fetch_or(closedBit, std::memory_order_acq_rel);
  if (s & closedBit) {
    release();
    return ErrClosed;
  }
  // Readable from now on, never drained: every current and future wait sees it.
  (void)::eventfd_write(closeEvent_, 1);
  release();
  return nullptr;
}

platform::net::Addr UDPConn::LocalAddr() const { return local_; }

Error UDPConn::SetReadDeadline(monotime t) {
  useGuard use(*this);
  if (!use) return ErrClosed;
  readDeadline_.store(IsZero(t) ? 0 : sinceEpoch(t), std::memory_order_release);
  // A blocked reader recomputes its wait.
  (void)::eventfd_write(readWake_, 1);
  return nullptr;
}

Error UDPConn::deadlinePassed() const {
  int64_t d = readDeadline_.load(std::memory_order_acquire);
  if (d != 0 && sinceEpoch(platform::base::Now()) >= d) return errReadTimeout;
  return nullptr;
}

// Null does not promise readiness: a timeout, a signal and a deadline change give it too, and the
// caller's loop then checks again.
Error UDPConn::waitFor(short events) {
  bool reading = events == POLLIN;
  pollfd fds[3] = {{fd_, events, 0}, {closeEvent_, POLLIN, 0}, {readWake_, POLLIN, 0}};
  timespec ts{};
  timespec* timeout = nullptr;
  if (reading) {
    int64_t d = readDeadline_.load(std::memory_order_acquire);
    if (d != 0) {
      int64_t left = d - sinceEpoch(platform::base::Now());
      if (left <= 0) return errReadTimeout;
      // ppoll wants seconds and nanoseconds apart: 1500000000 left gives 1 and 500000000.
      ts.tv_sec = left / 1000000000;
      ts.tv_nsec = left % 1000000000;
      timeout = &ts;
    }
  }
  // A write polls just the first two entries: it has no deadline, and draining readWake_ would
  // take the wake-up meant for the reader. For a read, a deadline set after the load above leaves
  // readWake_ readable, so ppoll returns at once instead of sleeping on the old value.
  int n = ::ppoll(fds, reading ? 3 : 2, timeout, nullptr);
  if (n < 0 && errno != EINTR) return SyscallError{"ppoll", errno};
  if (fds[1].revents != 0) return ErrClosed;
  // Reading resets the counter to zero, however many changes added to it; left undrained, it would
  // end every later read wait at once.
  if (reading && fds[2].revents != 0) {
    eventfd_t v;
    (void)::eventfd_read(readWake_, &v);
  }
  return nullptr;
}

Result<int> UDPConn::ReadBatch(std::span<mmsghdr> msgs) {
  useGuard use(*this);
  if (!use) return ErrClosed;
  for (;;) {
    // The guard keeps the descriptors open but does not stop a Close during the loop, so each
    // attempt checks the bit again.
    if (uses_.load(std::memory_order_acquire) & closedBit) return ErrClosed;
    // A passed deadline wins over datagrams already waiting in the socket.
    if (Error err = deadlinePassed()) return err;
    int n = ::recvmmsg(fd_, msgs.data(), unsigned(msgs.size()), 0, nullptr);
    if (n > 0) return n;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return SyscallError{"recvmmsg", errno};
    if (n < 0 && errno == EINTR) continue;
    if (Error err = waitFor(POLLIN)) return err;
  }
}

Result<ReadFromResult> UDPConn::ReadFrom(std::span<uint8_t> b) {
  useGuard use(*this);
  if (!use) return ErrClosed;
  for (;;) {
    if (uses_.load(std::memory_order_acquire) & closedBit) return ErrClosed;
    if (Error err = deadlinePassed()) return err;
    sockaddr_storage ss{};
    iovec iov{b.data(), b.size()};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof(ss);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    // Zero is a success too: UDP allows an empty datagram.
    if (n >= 0) {
      return ReadFromResult{.N = size_t(n),
                            .From = addrFromSockaddr(ss, msg.msg_namelen),
                            .Truncated = (msg.msg_flags & MSG_TRUNC) != 0};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return SyscallError{"recvmsg", errno};
    if (Error err = waitFor(POLLIN)) return err;
  }
}

Result<size_t> UDPConn::WriteMsgUDP(std::span<const uint8_t> b, std::span<const uint8_t> oob,
                                    const platform::net::Addr& to) {
  useGuard use(*this);
  if (!use) return ErrClosed;
  sockaddr_storage ss;
  iovec iov{const_cast<uint8_t*>(b.data()), b.size()};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = sockaddrFor(to, ss);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!oob.empty()) {
    msg.msg_control = const_cast<uint8_t*>(oob.data());
    msg.msg_controllen = oob.size();
  }
  // sendmsg leaves msg unchanged, so only the attempt is repeated. The wait has no timeout: a full
  // send buffer blocks until there is room or Close is called.
  for (;;) {
    if (uses_.load(std::memory_order_acquire) & closedBit) return ErrClosed;
    ssize_t n = ::sendmsg(fd_, &msg, 0);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return SyscallError{"sendmsg", errno};
    if (Error err = waitFor(POLLOUT)) return err;
  }
}

Result<size_t> UDPConn::WriteTo(std::span<const uint8_t> b, const platform::net::Addr& to) {
  return WriteMsgUDP(b, {}, to);
}

Error UDPConn::setBuffer(int opt, int bytes) {
  useGuard use(*this);
  if (!use) return ErrClosed;
  if (::setsockopt(fd_, SOL_SOCKET, opt, &bytes, sizeof(bytes)) < 0) {
    return SyscallError{"setsockopt", errno};
  }
  return nullptr;
}

Error UDPConn::SetReadBuffer(int bytes) { return setBuffer(SO_RCVBUF, bytes); }

Error UDPConn::SetWriteBuffer(int bytes) { return setBuffer(SO_SNDBUF, bytes); }

socklen_t UDPConn::sockaddrFor(const platform::net::Addr& a, sockaddr_storage& ss) const {
  if (family_ == AF_INET6 && a.Is4()) {
    // An IPv4 destination on an IPv6 socket: its mapped form.
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    std::memset(sa, 0, sizeof(*sa));
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(a.Port());
    std::memcpy(sa->sin6_addr.s6_addr, v4InV6Prefix, 12);
    std::memcpy(sa->sin6_addr.s6_addr + 12, a.IP().data(), 4);
    return sizeof(*sa);
  }
  // The reverse case, a mapped destination on an IPv4 socket: bytes 0 to 11 are compared with the
  // prefix and bytes 12 to 15 become the IPv4 address. The validity and Is4 checks come first, so
  // that the compare runs on an IPv6 address.
  if (family_ == AF_INET && a.IsValid() && !a.Is4() &&
      std::memcmp(a.IP().data(), v4InV6Prefix, 12) == 0) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    std::memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    sa->sin_port = htons(a.Port());
    std::memcpy(&sa->sin_addr, a.IP().data() + 12, 4);
    return sizeof(*sa);
  }
  return a.ToSockaddr(ss);
}

platform::net::Addr addrFromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    // Undoes the mapping of sockaddrFor, so an IPv4 peer has the same address whichever family the
    // socket has.
    if (std::memcmp(sa->sin6_addr.s6_addr, v4InV6Prefix, 12) == 0) {
      std::array<uint8_t, 4> ip;
      std::memcpy(ip.data(), sa->sin6_addr.s6_addr + 12, 4);
      return platform::net::Addr::IPv4(ip, ntohs(sa->sin6_port));
    }
  }
  return platform::net::Addr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

Result<std::shared_ptr<UDPConn>> ListenUDP(const platform::net::Addr& addr) {
  if (!addr.IsValid()) return NewError("listen udp: no address");
  sockaddr_storage ss;
  socklen_t len = addr.ToSockaddr(ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(SyscallError{"socket", errno});
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    Error err = SyscallError{"bind", errno};
    ::close(fd);
    return err;
  }
  // FromFd owns fd from here and closes it on failure, so no cleanup follows.
  return UDPConn::FromFd(fd);
}

}  // namespace quic
