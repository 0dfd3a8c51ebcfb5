#pragma once
// Packet sockets as an application hands them to a Transport, and the UDP socket that
// implements them on Linux.
//
// PacketConn is the plain datagram socket: enough for the transport's fallback path, which
// reads one datagram at a time and sends without control data. OOBCapablePacketConn adds what
// the optimised path needs: the descriptor for socket options, buffer sizes, batch reads with
// recvmmsg and sends with control data (packet information, segmentation offload). UDPConn is
// the one implementation of both; tests wrap it to inject faults.
//
// Errors: a failed system call is a SyscallError (its errno is kept for isGSOError and
// isSendMsgSizeErr); an operation on a closed socket fails with ErrClosed; a read whose
// deadline has passed fails with an error that Is ErrDeadlineExceeded and reports timeout()
// and temporary().
//
// Threads: every operation may be called from any thread. Close wakes every blocked read and
// write at once (they fail with ErrClosed); the descriptor itself is closed when the last
// operation using it has returned, so a number reused by the process is never read or
// written. Reads are meant for one reader thread at a time (the transport's): a read-deadline
// change wakes that reader.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/net/addr.h"

namespace quic {

// A failed system call: "<op>: <strerror(errno)>".
struct SyscallError {
  const char* op;  // a literal: "sendmsg", "recvmmsg", ...
  int Errno;
  std::string message() const;
};

// What ReadFrom read.
struct ReadFromResult {
  size_t N = 0;              // bytes stored
  platform::net::Addr From;  // the sender
  bool Truncated = false;    // the datagram was longer than the buffer; only N bytes kept
};

// Threads: as the file comment says, for every implementation.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Closes the socket; pending and later operations fail with ErrClosed, and so does a
  // second Close.
  [[nodiscard]] virtual Error Close() = 0;
  virtual platform::net::Addr LocalAddr() const = 0;
  // Reads one datagram into b, blocking until one arrives, the read deadline passes or the
  // socket is closed.
  [[nodiscard]] virtual Result<ReadFromResult> ReadFrom(std::span<uint8_t> b) = 0;
  // Sends b as one datagram to `to`; returns the bytes sent.
  [[nodiscard]] virtual Result<size_t> WriteTo(std::span<const uint8_t> b,
                                               const platform::net::Addr& to) = 0;
  // Reads fail once t has passed (also a read that is already blocked); the zero time
  // clears the deadline.
  [[nodiscard]] virtual Error SetReadDeadline(monotime t) = 0;
};

class OOBCapablePacketConn : public PacketConn {
 public:
  // The descriptor, for socket options only (reading and writing go through the calls
  // below); -1 when there is none.
  virtual int Fd() const = 0;
  // SO_RCVBUF / SO_SNDBUF to bytes (the kernel doubles the value it reports back).
  [[nodiscard]] virtual Error SetReadBuffer(int bytes) = 0;
  [[nodiscard]] virtual Error SetWriteBuffer(int bytes) = 0;
  // One recvmmsg into msgs (each with its data and control buffers, name and their lengths
  // set by the caller); blocks like ReadFrom. Returns the number of messages filled (at
  // least 1), whose msg_len, msg_flags, msg_namelen and msg_controllen the kernel set.
  [[nodiscard]] virtual Result<int> ReadBatch(std::span<mmsghdr> msgs) = 0;
  // One sendmsg of b to `to` with the control data oob (may be empty); blocks while the send
  // buffer is full. Returns the bytes sent.
  [[nodiscard]] virtual Result<size_t> WriteMsgUDP(std::span<const uint8_t> b,
                                                   std::span<const uint8_t> oob,
                                                   const platform::net::Addr& to) = 0;
};

// A UDP socket (IPv4, or IPv6 that also carries IPv4 as mapped addresses). Addresses handed
// out (senders, packet information) are plain IPv4 for IPv4 traffic on either family, and
// destinations of either form are accepted on an IPv6 socket.
class UDPConn final : public OOBCapablePacketConn {
 public:
  // Takes ownership of a bound UDP socket (made non-blocking here). On failure fd is closed.
  static Result<std::shared_ptr<UDPConn>> FromFd(int fd);
  ~UDPConn() override;

  Error Close() override;
  platform::net::Addr LocalAddr() const override;
  Result<ReadFromResult> ReadFrom(std::span<uint8_t> b) override;
  Result<size_t> WriteTo(std::span<const uint8_t> b, const platform::net::Addr& to) override;
  Error SetReadDeadline(monotime t) override;
  int Fd() const override { return fd_; }
  Error SetReadBuffer(int bytes) override;
  Error SetWriteBuffer(int bytes) override;
  Result<int> ReadBatch(std::span<mmsghdr> msgs) override;
  Result<size_t> WriteMsgUDP(std::span<const uint8_t> b, std::span<const uint8_t> oob,
                             const platform::net::Addr& to) override;

  // The address family of the socket (AF_INET or AF_INET6).
  int Family() const { return family_; }

 private:
  UDPConn(int fd, int family, int closeEvent, int readWake, platform::net::Addr local);
  // Takes a use of the descriptor; false once closed. Every successful acquire is followed
  // by exactly one release.
  bool acquire();
  void release();
  // A use held for the life of the guard; false when the socket was closed.
  class useGuard {
   public:
    explicit useGuard(UDPConn& c) : c_(c), ok_(c.acquire()) {}
    ~useGuard() {
      if (ok_) c_.release();
    }
    useGuard(const useGuard&) = delete;
    useGuard& operator=(const useGuard&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    UDPConn& c_;
    const bool ok_;
  };
  Error setBuffer(int opt, int bytes);
  // Waits until fd_ is readable (POLLIN) or writable (POLLOUT), the socket is closed or, for
  // reads, the read deadline passes. Returns null when the operation should be retried.
  Error waitFor(short events);
  // The read deadline as an error once it has passed; null otherwise.
  Error deadlinePassed() const;
  socklen_t sockaddrFor(const platform::net::Addr& a, sockaddr_storage& ss) const;

  const int fd_;
  const int family_;
  const int closeEvent_;  // eventfd: readable for good once Close was called
  const int readWake_;    // eventfd: wakes a blocked read when the read deadline changes
  const platform::net::Addr local_;
  // Count of operations using the descriptors, and closedBit once Close was called.
  std::atomic<uint32_t> uses_{0};
  std::atomic<bool> fdsClosed_{false};
  // The read deadline in steady-clock nanoseconds since its epoch; 0: none.
  std::atomic<int64_t> readDeadline_{0};
};

// The address of a socket address of family AF_INET or AF_INET6; an IPv4-mapped IPv6 address
// gives the plain IPv4 address.
platform::net::Addr addrFromSockaddr(const sockaddr_storage& ss, socklen_t len);

// A UDP socket bound to addr (port 0: any free port), of addr's family.
[[nodiscard]] Result<std::shared_ptr<UDPConn>> ListenUDP(const platform::net::Addr& addr);

}  // namespace quic
