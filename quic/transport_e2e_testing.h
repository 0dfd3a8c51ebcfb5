#pragma once
// Test support for end-to-end runs of the transport over real UDP: our client against our
// server on loopback, moving bytes over raw QUIC streams (no HTTP/3) with a small protocol of
// its own, and the tools that play a hostile or broken network around them.
//
// The protocol (ALPN e2eALPN). The client opens a bidirectional stream and writes a 9-byte
// request: one operation byte and a 64-bit big-endian count.
//   - 'E' echo: the server sends back everything the client sends after the request and ends
//     its side when the client's side ends. The count is ignored.
//   - 'D' download: the server sends `count` bytes of downloadByte() and ends its side; it
//     ignores what the client sends.
// Everything else, or a short request, resets the stream.
//
// Threads. e2eServer accepts on one thread, takes new streams on the connections' loop threads
// (readiness callbacks, so connections that never open a stream cost no thread), and serves
// each request stream on a worker thread of its own, joined at Close. The client helpers block
// in the caller's thread (plus one writer thread per echo).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/version.h"
#include "logging/null_tracer.h"
#include "logging/tracer.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/addr.h"
#include "platform/task/context.h"
#include "platform/tls/config.h"
#include "quic/interface.h"

namespace quic::testing {

inline constexpr std::string_view e2eALPN = "corvane-e2e";

// The test certificate, ALPN e2eALPN.
std::shared_ptr<platform::tls::Config> e2eServerTLS();
// No certificate check, server name "localhost", ALPN e2eALPN; sessions are kept in cache when
// one is given (resumption and 0-RTT).
std::shared_ptr<platform::tls::Config> e2eClientTLS(
    std::shared_ptr<platform::tls::ClientSessionCache> cache = nullptr);

inline constexpr uint8_t opEcho = 'E';
inline constexpr uint8_t opDownload = 'D';
inline constexpr size_t requestLen = 9;

// Byte i of every download: a sequence with a period of a prime number of bytes (just under
// 1 MiB), so that data that arrives shifted, repeated or from another stream shows.
inline constexpr size_t downloadPeriod = 1048573;
std::span<const uint8_t> downloadTable();  // downloadPeriod bytes
inline uint8_t downloadByte(uint64_t i) { return downloadTable()[i % downloadPeriod]; }

// Serves the protocol on a listener until Close.
class e2eServer {
 public:
  explicit e2eServer(std::shared_ptr<EarlyListener> l);
  // Close.
  ~e2eServer();
  e2eServer(const e2eServer&) = delete;
  e2eServer& operator=(const e2eServer&) = delete;

  // Closes the listener (which closes every connection), then joins every thread. Idempotent.
  void Close();
  platform::net::Addr Addr() const { return addr_; }
  // How many connections were accepted so far.
  size_t Accepted() const;
  // The n-th accepted connection (from 0), waiting up to limit; null after that, or when that
  // connection has ended and nothing else holds it (the server keeps no ended connection).
  std::shared_ptr<EarlyConnection> WaitConn(size_t n, std::chrono::nanoseconds limit);
  // Requests served to their end and requests that failed (a stream or connection error).
  // The server counts a request once its last byte is sent, which may be after the client has
  // read it: WaitServed waits up to limit for n of them and returns the count then.
  uint64_t Served() const { return served_.load(); }
  uint64_t WaitServed(uint64_t n, std::chrono::nanoseconds limit);
  uint64_t Failed() const { return failed_.load(); }

  struct state;

 private:
  void acceptLoop();
  void dispatchLoop();
  void serve(const std::shared_ptr<Stream>& s);

  const std::shared_ptr<EarlyListener> l_;
  const platform::net::Addr addr_;
  const std::shared_ptr<state> st_;
  std::atomic<uint64_t> served_{0}, failed_{0};
  std::mutex closeMu_;
  bool closed_ = false;
  std::jthread accepter_, dispatcher_;
};

// Echoes data over a new stream of c: writes the request and data (on a writer thread) while it
// reads the echo. Errors: the stream's, ctx's, or "echo differs at byte N".
[[nodiscard]] Error echo(Connection& c, std::span<const uint8_t> data,
                         const platform::task::Context& ctx);
// Downloads n bytes over a new stream of c; checks every byte when verify is set, and calls
// progress (if set) with the bytes received so far after each read. Errors: the stream's, ctx's,
// "download differs at byte N", "download ended after N of M bytes".
[[nodiscard]] Error download(Connection& c, uint64_t n, const platform::task::Context& ctx,
                             bool verify = true,
                             const std::function<void(uint64_t)>& progress = nullptr);

// A connection tracer that counts what tests look at. Thread-safe.
class countingTracer final : public logging::NullConnectionTracer {
 public:
  std::atomic<int> received0RTT{0};        // 0-RTT packets received
  std::atomic<int> received0RTTStream{0};  // of which carried STREAM frames
  std::atomic<int> sent0RTT{0};            // 0-RTT packets sent
  std::atomic<int> receivedRetry{0};
  std::atomic<int> receivedVersionNegotiation{0};
  std::atomic<int> closed{0};
  // The source ID of the first long-header packet received: for a client, the server's ID.
  protocol::ConnectionID peerID() const {
    std::lock_guard lock(mu_);
    return peerID_;
  }

  void ClosedConnection(const Error&) override { closed++; }
  void ReceivedLongHeaderPacket(const wire::ExtendedHeader& hdr, logging::ByteCount,
                                std::vector<logging::Frame> frames) override;
  void ReceivedRetry(const wire::Header&) override { receivedRetry++; }
  void ReceivedVersionNegotiationPacket(const protocol::ArbitraryLenConnectionID&,
                                        const protocol::ArbitraryLenConnectionID&,
                                        std::span<const logging::VersionNumber>) override {
    receivedVersionNegotiation++;
  }
  void SentLongHeaderPacket(const wire::ExtendedHeader& hdr, logging::ByteCount,
                            const wire::AckFrame*, std::vector<logging::Frame>) override;

 private:
  mutable std::mutex mu_;
  bool havePeerID_ = false;
  protocol::ConnectionID peerID_;
};

// A real client's first flight, re-protected for any connection IDs and any size: the Initials
// a client would send, without a client. The ClientHello is captured once from a dial of our
// client (no session cache) to a socket that never answers.
class initialForger {
 public:
  [[nodiscard]] static Result<initialForger> capture(protocol::VersionNumber v);

  // A protected Initial (packet number pn, CRYPTO with the whole ClientHello, then PADDING) of
  // exactly size bytes; when size is below what the ClientHello needs, the smallest such packet.
  // Pass clientSrcID() as src for a handshake the server goes on with.
  std::vector<uint8_t> forge(const protocol::ConnectionID& dest, const protocol::ConnectionID& src,
                             size_t size, std::span<const uint8_t> token = {},
                             protocol::PacketNumber pn = 0) const;
  std::span<const uint8_t> clientHello() const { return clientHello_; }
  // The source ID of the captured Initial: the ClientHello's transport parameters name it as
  // the client's initial_source_connection_id, so an Initial with another source ID is refused
  // as soon as the server reads them.
  const protocol::ConnectionID& clientSrcID() const { return src_; }
  protocol::VersionNumber version() const { return v_; }

 private:
  protocol::VersionNumber v_;
  std::vector<uint8_t> clientHello_;
  protocol::ConnectionID src_;
};

// The header fields of a Retry, and its token; none when d is not a Retry.
struct retryInfo {
  protocol::ConnectionID src;  // the server's new ID
  std::vector<uint8_t> token;
};
std::optional<retryInfo> parseRetry(std::span<const uint8_t> d);

// A UDP relay on loopback between one client and a server: the client talks to Addr(), the
// relay forwards from a socket of its own. After the server's first Retry, it can forward the
// client's datagrams from a second socket on another address (retryFrom), as if the client had
// moved. The server's datagrams can be held back (queued, in order) until released, so that a
// test knows what the client sent before it heard anything. Runs one thread.
class udpRelay {
 public:
  // retryFrom: the IP the client's datagrams come from once a Retry passed ("" for no move).
  udpRelay(const platform::net::Addr& server, const std::string& retryFrom);
  ~udpRelay();
  udpRelay(const udpRelay&) = delete;
  udpRelay& operator=(const udpRelay&) = delete;
  platform::net::Addr Addr() const { return front_; }
  // Datagrams seen, per direction.
  int fromClient() const { return fromClient_.load(); }
  int fromServer() const { return fromServer_.load(); }
  // While held, the server's datagrams wait in the relay; release forwards them.
  void hold() { held_ = true; }
  void release() { held_ = false; }

 private:
  void run(std::stop_token st);
  platform::net::Addr server_, front_;
  int frontFd_ = -1, upFd_ = -1, movedFd_ = -1;
  std::atomic<int> fromClient_{0}, fromServer_{0};
  std::atomic<bool> held_{false};
  std::jthread thread_;
};

// A child process with pipes to its standard input and output (standard error is shared). The
// destructor closes its input and waits for it, killing it after 10 s.
class childProcess {
 public:
  // Starts argv[0] (a path) with argv, the environment plus env ("NAME=value" entries).
  [[nodiscard]] static Result<std::unique_ptr<childProcess>> spawn(
      const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  int pid() const { return pid_; }
  // The next line of its output without the line break; none at its end or after limit.
  std::optional<std::string> readLine(std::chrono::nanoseconds limit);
  // The next line that starts with prefix, skipping others; none as for readLine.
  std::optional<std::string> readLineStartingWith(std::string_view prefix,
                                                  std::chrono::nanoseconds limit);
  void closeInput();
  // Writes text to its input.
  void write(std::string_view text);
  // Closes its input and waits for its end: the wait status and the CPU it used.
  struct exitInfo {
    int status = 0;
    double userSeconds = 0, systemSeconds = 0;
    int64_t maxResidentBytes = 0;
  };
  exitInfo wait();

 private:
  childProcess() = default;
  int pid_ = -1, in_ = -1, out_ = -1;
  bool waited_ = false;
  exitInfo exit_;
  std::string buffered_;
};

// The command line of the test programs: "--name value" options and bare "--flag"s.
struct programOptions {
  std::map<std::string, std::string, std::less<>> values;  // by name without "--"; flags "1"
  bool has(std::string_view k) const { return values.find(k) != values.end(); }
  std::string get(std::string_view k, std::string_view def = "") const;
  // The value as a number; def when missing. Errors end the program (status 2).
  long long num(std::string_view k, long long def) const;
};
// Parses argv[from..]; flags take no value. A word that is no option, or an option without its
// value, prints usage to standard error and ends the program with status 2.
programOptions parseProgramOptions(int argc, char** argv, int from,
                                   std::initializer_list<std::string_view> flags,
                                   std::string_view usage);
// Pins this thread, and so every thread it starts later, to CPU "N" or the range "A-B".
[[nodiscard]] Error pinToCPUs(std::string_view cpus);

// Counts of this process, for checks that everything was given back.
int threadCount();  // threads of the process
int fdCount();      // open file descriptors
// Resident set size of a process (self: 0), bytes; -1 when unknown.
int64_t residentBytes(int pid = 0);
int threadCountOf(int pid);

}  // namespace quic::testing
