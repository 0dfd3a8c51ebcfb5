// corvane_transport_benchmark: what one connection and one server core of the transport do over
// loopback, next to references measured in the same run. Not a test: it prints figures.
//
//   corvane_transport_benchmark [--sizes 100M,1G] [--runs 3] [--handshake-seconds 5]
//                               [--parallel 32] [--clients 3] [--skip goodput|handshakes]
//
// Goodput: one connection moves each size from the server to the client (quic-e2e-peer serve
// and fetch, raw QUIC streams, each in a process of its own), with GSO on and off
// (CORVANE_DISABLE_GSO), and Debian's ngtcp2 example pair (gtlsserver -> gtlsclient, HTTP/3,
// the file from /dev/shm) as the reference. The time is the client's whole run; the CPU of
// each side comes from the kernel's accounting of that child (wait4). The runs of the pairs
// are interleaved, so that a busy machine hurts them alike; the median is printed with the
// range.
//
// Handshakes: a server pinned to CPU 0 (all its threads) against clients on the other CPUs,
// full and resumed, for our QUIC server and for GnuTLS TLS 1.3 over TCP with the same
// certificate (ECDSA P-256), cipher suites and key exchange defaults, served by this program
// itself (tls-serve, tls-handshakes). Each handshake waits for the server's first message
// after it (QUIC: the session ticket when resuming; TCP: one byte, which comes after the
// ticket), so that both sides of every handshake are complete.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/time.h"
#include "platform/tls/testcerts.h"
#include "quic/transport_e2e_testing.h"

#ifndef QUIC_E2E_PEER
#error "QUIC_E2E_PEER: the path of quic-e2e-peer"
#endif

namespace quic::testing {
namespace {

using namespace std::chrono_literals;
using platform::base::Now;
namespace fs = std::filesystem;

using options = programOptions;

// Given to parseProgramOptions for the two TLS roles as well, though it lists only the options of
// the benchmark proper.
constexpr std::string_view usageText =
    "usage: corvane_transport_benchmark [--sizes 100M,1G] [--runs 3] [--handshake-seconds 5] "
    "[--parallel 32] [--clients 3] [--skip goodput|handshakes]";

// Ends the process through exit, which does not unwind the stack: destructors of the callers'
// local objects do not run.
[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "corvane_transport_benchmark: %s\n", what.c_str());
  exit(1);
}

// Both TLS roles call this before they start their workers, so that the threads are created when
// the CPU set is already in force.
void pinTo(const std::string& cpus) {
  if (Error e = pinToCPUs(cpus)) fail(e.message());
}

// stoull stops at the first character that is not a digit, and the last character then picks the
// factor: "4K" gives 4096, "100M" gives 100,000,000. Text without leading digits, the empty string
// included, makes stoull throw before back() is reached.
uint64_t parseSize(const std::string& s) {
  uint64_t n = std::stoull(s);
  switch (s.back()) {
    case 'K':
      return n << 10;
    case 'M':
      return n * 1000 * 1000;
    case 'G':
      return n * 1000 * 1000 * 1000;
    default:
      return n;
  }
}

// Splits at commas and drops empty pieces, so "a,,b" gives a and b, and an empty string gives an
// empty list.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    // min turns npos into the end of the string, so the last piece takes the same path as the
    // others. For "100M,1G" the cuts are at 4 and 7; `at` then becomes 8, beyond the size, and the
    // loop ends.
    const size_t comma = std::min(s.find(',', at), s.size());
    if (comma > at) out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// A value of "key=value" in a line of words; -1 when missing.
double field(const std::string& line, const std::string& key) {
  // Takes the first place where the key and "=" stand, even inside a longer word, so no key in the
  // line may end with the name of a later one. stod stops at the space after the number.
  const size_t at = line.find(key + "=");
  if (at == std::string::npos) return -1;
  return std::stod(line.substr(at + key.size() + 1));
}

// Binds to port 0, lets the kernel choose, and reads the choice back with getsockname. The socket
// is closed before returning so that the server started next can bind the port itself.
uint16_t freePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Whether a UDP port of 127.0.0.1 is taken (by a server that started).
bool udpPortBound(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  // UDP has no connection set-up to probe, so a failing bind serves as the sign that the server
  // holds the port. Any other bind failure counts as taken too.
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
  close(fd);
  return taken;
}

// Kernel time is included because much of the cost of moving datagrams and TCP segments lies in
// system calls.
double cpuOf(const childProcess::exitInfo& e) { return e.userSeconds + e.systemSeconds; }

// A failed spawn ends the benchmark, so callers use the result without checking it. env holds
// "NAME=value" entries.
std::unique_ptr<childProcess> spawnOrFail(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& env = {}) {
  auto p = childProcess::spawn(argv, env);
  if (!p.ok()) fail(p.error().message());
  return std::move(*p);
}

// ---- Goodput.

struct run {
  // Wall time of the client and CPU seconds of both processes over their whole lives, start-up
  // included; goodput scales them to rates and to seconds per GB.
  double seconds = 0, serverCPU = 0, clientCPU = 0;
};

// One fetch with a fresh server and a fresh client, so no connection state or CPU time carries
// over from one run to the next.
run ours(uint64_t bytes, bool gso) {
  std::vector<std::string> env;
  // The same environment goes to server and client, so GSO is switched for both ends together.
  if (!gso) env.push_back("CORVANE_DISABLE_GSO=true");
  auto server = spawnOrFail({QUIC_E2E_PEER, "serve"}, env);
  auto line = server->readLineStartingWith("listening on ", 10s);
  if (!line) fail("our server did not start");
  // 13 is the length of "listening on ", so the address and port remain.
  const std::string addr = line->substr(13);
  // The clock starts once the server has reported its address: its start-up is not timed, while
  // the client's process start is.
  const auto start = Now();
  auto client =
      spawnOrFail({QUIC_E2E_PEER, "fetch", "--addr", addr, "--bytes", std::to_string(bytes)}, env);
  auto done = client->readLineStartingWith("fetched ", 600s);
  const auto c = client->wait();
  run r;
  r.seconds = std::chrono::duration<double>(Now() - start).count();
  // This server is sent no signal, unlike gtlsserver below, and it must exit with status 0 for the
  // run to count.
  const auto s = server->wait();
  if (!done || c.status != 0 || s.status != 0) fail("our fetch failed");
  r.serverCPU = cpuOf(s);
  r.clientCPU = cpuOf(c);
  return r;
}

// Set up by goodput only when the ngtcp2 programs exist; otherwise the paths stay empty and are
// not used. The other three lie below dir, so removing dir removes them.
struct ngtcp2Files {
  fs::path dir, certs, www, downloads;
};

// Both programs are needed; with only one of them goodput leaves the pair out and says so at the
// end.
bool haveNgtcp2() {
  return fs::exists("/usr/sbin/gtlsserver") && fs::exists("/usr/bin/gtlsclient");
}

// Expects www to hold the file named after the byte count, which goodput writes before the runs.
// Runs must not overlap, since they share the name of the downloaded file.
run ngtcp2(const ngtcp2Files& f, uint64_t bytes) {
  const uint16_t port = freePort(SOCK_DGRAM);
  const std::string name = "file-" + std::to_string(bytes);
  auto server = spawnOrFail({"/usr/sbin/gtlsserver", "-q", "-d", f.www.string(), "127.0.0.1",
                             std::to_string(port), (f.certs / "priv.key").string(),
                             (f.certs / "cert.pem").string()});
  // gtlsserver is not asked for a ready message, so its port is polled every 5 ms, for 10 seconds
  // at most, and the clock starts only afterwards.
  const auto until = Now() + 10s;
  while (!udpPortBound(port)) {
    if (Now() > until) fail("gtlsserver did not start");
    std::this_thread::sleep_for(5ms);
  }
  const auto start = Now();
  auto client =
      spawnOrFail({"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close",
                   "--download=" + f.downloads.string(), "127.0.0.1", std::to_string(port),
                   "https://127.0.0.1:" + std::to_string(port) + "/" + name});
  const auto c = client->wait();
  run r;
  r.seconds = std::chrono::duration<double>(Now() - start).count();
  // The server would go on serving, so it is told to end; wait then yields its CPU time. Its exit
  // status is not checked: the size of the downloaded file decides whether the run succeeded.
  kill(server->pid(), SIGTERM);
  const auto s = server->wait();
  std::error_code ec;
  const auto got = fs::file_size(f.downloads / name, ec);
  if (ec || got != bytes) fail("gtlsclient did not download " + name);
  // Removed so that a later run cannot pass the size check with this copy, and to give the memory
  // behind /dev/shm back.
  fs::remove(f.downloads / name);
  r.serverCPU = cpuOf(s);
  r.clientCPU = cpuOf(c);
  return r;
}

// Sorts its own copy, so the caller's order stays. Of 3, 1, 2 it returns 2; of 4, 1, 3, 2 the mean
// of the middle two, 2.5. v must not be empty, so goodput needs at least one run.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void goodput(const options& o) {
  const std::vector<std::string> sizes = split(o.get("sizes", "100M,1G"));
  const int runs = int(o.num("runs", 3));
  const bool withNgtcp2 = haveNgtcp2();
  ngtcp2Files f;
  if (withNgtcp2) {
    // The process ID keeps the directories of benchmarks running at the same time apart.
    f.dir = fs::path("/dev/shm") / ("corvane-bench-" + std::to_string(getpid()));
    f.certs = f.dir / "certs";
    f.www = f.dir / "www";
    f.downloads = f.dir / "downloads";
    for (const auto& d : {f.certs, f.www, f.downloads})
      fs::create_directories(d);
    const auto& pem =
        platform::tls::testing::SelfSigned(platform::tls::testing::KeyKind::ECDSAP256);
    std::ofstream(f.certs / "cert.pem") << pem.cert;
    std::ofstream(f.certs / "priv.key") << pem.key;
  }
  printf("goodput over loopback, server -> client, one connection (MB = 10^6 bytes)\n");
  printf("%-6s %-22s %-26s %16s %16s\n", "size", "pair", "MB/s median [range]", "server CPU s/GB",
         "client CPU s/GB");
  for (const std::string& sz : sizes) {
    const uint64_t bytes = parseSize(sz);
    if (withNgtcp2) {
      std::vector<char> b(1 << 20);
      // Seeded with the size, so a given size produces the same content on each invocation.
      std::mt19937_64 rng(bytes);
      // The stream lives only in this block: its destructor flushes and closes the file before the
      // first run reads it.
      std::ofstream out(f.www / ("file-" + std::to_string(bytes)), std::ios::binary);
      for (uint64_t left = bytes; left > 0;) {
        for (auto& x : b)
          x = char(rng());
        // The last block is cut to what is left: 100,000,000 bytes are 95 blocks of 1,048,576 and
        // one of 385,280.
        const size_t n = size_t(std::min<uint64_t>(left, b.size()));
        out.write(b.data(), std::streamsize(n));
        left -= n;
      }
    }
    const std::vector<std::string> pairs =
        withNgtcp2 ? std::vector<std::string>{"ours GSO on", "ours GSO off", "ngtcp2"}
                   : std::vector<std::string>{"ours GSO on", "ours GSO off"};
    std::map<std::string, std::vector<run>> results;
    for (int i = 0; i < runs; i++) {
      for (size_t k = 0; k < pairs.size(); k++) {
        // Rotates the order by one place per round. With three pairs the rounds run 0 1 2, then 1
        // 2 0, then 2 0 1, so over three rounds each pair has been first, second and last once.
        const std::string& p = pairs[(k + size_t(i)) % pairs.size()];
        results[p].push_back(p == "ngtcp2"        ? ngtcp2(f, bytes)
                             : p == "ours GSO on" ? ours(bytes, true)
                                                  : ours(bytes, false));
      }
    }
    // Decimal, to match the MB of the heading: 100M is 0.1 GB, so 0.05 CPU seconds are shown as
    // 0.50 s/GB.
    const double gb = double(bytes) / 1e9;
    for (const std::string& p : pairs) {
      std::vector<double> rate, scpu, ccpu;
      for (const run& r : results[p]) {
        // For example, 100,000,000 bytes in 0.5 seconds are 200 MB/s.
        rate.push_back(double(bytes) / r.seconds / 1e6);
        scpu.push_back(r.serverCPU / gb);
        ccpu.push_back(r.clientCPU / gb);
      }
      // Median and range are first joined into one string so that they can be padded as a single
      // column.
      char range[64];
      snprintf(range, sizeof range, "%.0f [%.0f-%.0f]", median(rate),
               *std::min_element(rate.begin(), rate.end()),
               *std::max_element(rate.begin(), rate.end()));
      printf("%-6s %-22s %-26s %16.2f %16.2f\n", sz.c_str(), p.c_str(), range, median(scpu),
             median(ccpu));
      fflush(stdout);
    }
    // Dropped before the next size, so that only one source file at a time takes up memory.
    if (withNgtcp2) fs::remove(f.www / ("file-" + std::to_string(bytes)));
  }
  if (!withNgtcp2) printf("(gtlsserver/gtlsclient not installed: no ngtcp2 pair)\n");
  if (withNgtcp2) fs::remove_all(f.dir);
}

// ---- Handshakes.

// A server on CPU 0 against `clients` client processes on CPUs 1..n-1; returns handshakes/s,
// the server's CPU ms per handshake and the share of handshakes that resumed.
struct rate {
  // resumedShare runs from 0 to 1 and is printed as a percentage; failed is a count summed over
  // the clients.
  double perSecond = 0, serverMsEach = 0, resumedShare = 0, failed = 0;
};

// Serves both protocols because their programs speak alike: the server prints "listening on " and
// its address, and the client takes --addr and prints a "handshakes " line of key=value words.
rate handshakeRun(const std::vector<std::string>& serverArgv,
                  const std::vector<std::string>& clientArgv, int clients) {
  auto server = spawnOrFail(serverArgv);
  auto line = server->readLineStartingWith("listening on ", 10s);
  if (!line) fail("handshake server did not start");
  const std::string addr = line->substr(13);
  std::vector<std::unique_ptr<childProcess>> cs;
  for (int i = 0; i < clients; i++) {
    std::vector<std::string> argv = clientArgv;
    argv.insert(argv.end(), {"--addr", addr});
    // All clients are started before the first result is awaited, so that they load the server
    // together.
    cs.push_back(spawnOrFail(argv));
  }
  double count = 0, seconds = 0, resumed = 0, failed = 0;
  for (auto& c : cs) {
    auto done = c->readLineStartingWith("handshakes ", 120s);
    if (!done || c->wait().status != 0) fail("handshake client failed");
    count += field(*done, "count");
    resumed += field(*done, "resumed");
    // The clients of tls-handshakes print no "failed" word, for which field returns -1; max turns
    // that into 0.
    failed += std::max(0.0, field(*done, "failed"));
    // The clients run side by side, so counts add up but the longest time stands for them all:
    // three clients with 5000 handshakes each in 5.0, 5.1 and 5.2 seconds give 15000 / 5.2, about
    // 2885 per second.
    seconds = std::max(seconds, field(*done, "seconds"));
  }
  const auto s = server->wait();
  if (s.status != 0) fail("handshake server failed");
  // The server's CPU time covers its whole life, start-up included. 4.5 CPU seconds over 15000
  // handshakes are 0.3 ms each.
  return {count / seconds, cpuOf(s) * 1e3 / count, resumed / count, failed};
}

void handshakes(const options& o, const char* self) {
  const std::string secs = o.get("handshake-seconds", "5");
  const std::string parallel = o.get("parallel", "32");
  const int clients = int(o.num("clients", 3));
  const int cpus = int(std::thread::hardware_concurrency());
  // Two CPUs per client and one more, as far as the machine has them, leaving CPU 0 to the server.
  // Three clients get "1-7" on 8 CPUs or more and "1-3" on 4. At least two CPUs are needed.
  const std::string clientCPUs = "1-" + std::to_string(std::min(cpus - 1, 1 + 2 * clients));
  printf("\nhandshakes of one server core (CPU 0) against %d client processes x %s on CPUs %s\n",
         clients, parallel.c_str(), clientCPUs.c_str());
  printf("%-34s %14s %22s %10s %8s\n", "server", "handshakes/s", "server CPU ms each", "resumed",
         "failed");
  for (bool resume : {false, true}) {
    std::vector<std::string> extra;
    if (resume) extra.push_back("--resume");
    auto quicClient =
        std::vector<std::string>{QUIC_E2E_PEER, "handshakes", "--seconds", secs,
                                 "--parallel",  parallel,     "--cpu",     clientCPUs};
    quicClient.insert(quicClient.end(), extra.begin(), extra.end());
    // One loop, to match the single CPU the server is pinned to.
    const rate q =
        handshakeRun({QUIC_E2E_PEER, "serve", "--cpu", "0", "--loops", "1"}, quicClient, clients);
    // Takes the same duration, parallelism and CPUs as the QUIC client, so that the two rows can
    // be compared.
    auto tcpClient = std::vector<std::string>{
        self, "tls-handshakes", "--seconds", secs, "--parallel", parallel, "--cpu", clientCPUs};
    tcpClient.insert(tcpClient.end(), extra.begin(), extra.end());
    const rate t = handshakeRun({self, "tls-serve", "--cpu", "0"}, tcpClient, clients);
    const char* kind = resume ? "resumed" : "full";
    printf("%-34s %14.0f %22.3f %9.0f%% %8.0f\n", (std::string("QUIC (ours), ") + kind).c_str(),
           q.perSecond, q.serverMsEach, q.resumedShare * 100, q.failed);
    printf("%-34s %14.0f %22.3f %9.0f%% %8.0f\n",
           (std::string("GnuTLS TLS 1.3 over TCP, ") + kind).c_str(), t.perSecond, t.serverMsEach,
           t.resumedShare * 100, t.failed);
    fflush(stdout);
  }
}

// ---- GnuTLS over TCP: the reference server and clients.

constexpr const char* tlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

// GnuTLS reports errors as negative codes; zero and above is success.
void check(int rc, const char* what) {
  if (rc < 0) fail(std::string(what) + ": " + gnutls_strerror(rc));
}

// Repeats the handshake call after errors that GnuTLS does not class as fatal, such as an
// interrupted call or a warning alert. Returns zero or above on success, else the fatal code.
int tlsHandshake(gnutls_session_t s) {
  int rc;
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  return rc;
}

// Serves handshakes on 127.0.0.1 with 16 threads (on the one CPU given) until its input ends.
int tlsServe(const options& o) {
  pinTo(o.get("cpu", "0"));
  const auto& pem = platform::tls::testing::SelfSigned(platform::tls::testing::KeyKind::ECDSAP256);
  gnutls_certificate_credentials_t cred;
  check(gnutls_certificate_allocate_credentials(&cred), "credentials");
  // gnutls_datum_t has only a non-const pointer, hence the casts; the import reads the PEM text
  // and does not change it.
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.cert.data())),
                      unsigned(pem.cert.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.key.data())),
                     unsigned(pem.key.size())};
  check(gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM), "key");
  // One key for all workers: a ticket issued by one thread can then be resumed on whichever thread
  // accepts the next connection.
  gnutls_datum_t ticketKey;
  check(gnutls_session_ticket_key_generate(&ticketKey), "ticket key");
  gnutls_priority_t prio;
  check(gnutls_priority_init(&prio, tlsPriority, nullptr), "priority");

  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks one. Listening starts before the address is
  // printed, so a client can connect as soon as it knows it.
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 1024) != 0)
    fail("listen");
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  printf("listening on 127.0.0.1:%u\n", unsigned(ntohs(sa.sin_port)));
  // The reader is usually a pipe, where stdout is fully buffered; without the flush the parent
  // would wait for the line until its timeout.
  fflush(stdout);

  std::atomic<uint64_t> served{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 16; i++)
    workers.emplace_back([&] {
      while (!stop) {
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          // Once the listening socket is shut down, accept4 fails and this ends the worker; a
          // failure while serving is simply tried again.
          if (stop) return;
          continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        gnutls_session_t s;
        gnutls_init(&s, GNUTLS_SERVER);
        gnutls_priority_set(s, prio);
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
        gnutls_session_ticket_enable_server(s, &ticketKey);
        gnutls_transport_set_int(s, fd);
        // A handshake counts only when the byte after it was sent as well. The client waits for
        // that byte, so it has also taken in the ticket sent before it.
        if (tlsHandshake(s) >= 0 && gnutls_record_send(s, "x", 1) == 1) served++;
        gnutls_deinit(s);
        close(fd);
      }
    });
  char b[256];
  // The content of the input is ignored; its end, or a read error, is the signal to stop.
  while (read(0, b, sizeof b) > 0) {
  }
  // The order matters. A worker blocked in accept4 does not see the flag, so the shutdown wakes
  // it, and the flag must be set by then for it to leave. clear() joins the workers, and only then
  // is the descriptor closed, so that its number cannot be reused under a running accept4.
  stop = true;
  shutdown(lfd, SHUT_RDWR);
  workers.clear();
  close(lfd);
  printf("served %llu\n", (unsigned long long)served.load());
  return 0;
}

// Each worker opens one connection after another until the time is up, with a single handshake on
// each. The first failure stops all workers and makes the process exit with 1, without a result
// line, which handshakeRun treats as fatal.
int tlsHandshakes(const options& o) {
  pinTo(o.get("cpu", "1"));
  auto to = platform::net::Addr::Parse(o.get("addr"));
  if (!to.ok()) fail("address: " + to.error().message());
  sockaddr_storage ss;
  const socklen_t sslen = to->ToSockaddr(ss);
  const auto duration = std::chrono::seconds(o.num("seconds", 5));
  const bool resume = o.has("resume");
  gnutls_certificate_credentials_t cred;
  check(gnutls_certificate_allocate_credentials(&cred), "credentials");
  gnutls_priority_t prio;
  check(gnutls_priority_init(&prio, tlsPriority, nullptr), "priority");
  std::atomic<uint64_t> count{0}, resumed{0};
  std::atomic<bool> failed{false};
  const auto start = Now();
  const auto until = start + duration;
  {
    // The enclosing block joins the workers at its end, so the time and the counters are read only
    // after the last handshake.
    std::vector<std::jthread> workers;
    for (long long w = 0; w < o.num("parallel", 8); w++)
      workers.emplace_back([&] {
        // Each worker keeps its own ticket, so no lock is needed. It starts out empty, so a
        // worker's first handshake is full even with --resume, and the resumed share stays
        // slightly below 1.
        gnutls_datum_t ticket{nullptr, 0};
        // The time is checked only between handshakes: one that has begun is completed and
        // counted, and the measured time runs a little past the requested duration.
        while (Now() < until && !failed) {
          const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          const int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // Reset on close: no TIME_WAIT, so that the loop never runs out of ports.
          const linger l{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), sslen) != 0) {
            failed = true;
            close(fd);
            return;
          }
          gnutls_session_t s;
          gnutls_init(&s, GNUTLS_CLIENT);
          gnutls_priority_set(s, prio);
          gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
          // 9 is the length of "localhost" without its terminator.
          gnutls_server_name_set(s, GNUTLS_NAME_DNS, "localhost", 9);
          if (resume && ticket.data) gnutls_session_set_data(s, ticket.data, ticket.size);
          gnutls_transport_set_int(s, fd);
          char b[1];
          int rc = tlsHandshake(s);
          if (rc >= 0) {
            // Reading the byte also processes the ticket that comes before it. GnuTLS may return
            // GNUTLS_E_AGAIN after such a message even on a blocking socket, so the read is
            // repeated.
            do {
              rc = int(gnutls_record_recv(s, b, 1));
            } while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
          }
          // Only 1, the byte itself, is success: a failed handshake, a read error and an early end
          // of the connection all land here.
          if (rc != 1) {
            fprintf(stderr, "tls-handshakes: %s\n", gnutls_strerror(rc));
            failed = true;
          } else {
            count++;
            if (gnutls_session_is_resumed(s)) resumed++;
            if (resume) {
              // The old ticket is freed and cleared first. If no new one can be fetched, the next
              // handshake is a full one, and the final gnutls_free finds either a live ticket or
              // null.
              gnutls_free(ticket.data);
              ticket = {nullptr, 0};
              (void)gnutls_session_get_data2(s, &ticket);
            }
          }
          gnutls_deinit(s);
          close(fd);
        }
        gnutls_free(ticket.data);
      });
  }
  // Measured rather than taken from the option, because the last handshakes end after the
  // deadline.
  const double secs = std::chrono::duration<double>(Now() - start).count();
  if (failed) return 1;
  printf("handshakes count=%llu seconds=%.6f resumed=%llu\n", (unsigned long long)count.load(),
         secs, (unsigned long long)resumed.load());
  return 0;
}

}  // namespace
}  // namespace quic::testing

int main(int argc, char** argv) {
  using namespace quic::testing;
  // The first argument may name a role: handshakes starts this same program as TLS server and as
  // TLS clients. Anything else is parsed as benchmark options.
  const std::string role = argc < 2 ? "" : argv[1];
  if (role == "tls-serve") return tlsServe(parseProgramOptions(argc, argv, 2, {}, usageText));
  if (role == "tls-handshakes") {
    // "resume" is passed as the option that stands alone, without a value.
    return tlsHandshakes(parseProgramOptions(argc, argv, 2, {"resume"}, usageText));
  }
  const options o = parseProgramOptions(argc, argv, 1, {}, usageText);
  const std::string skip = o.get("skip");
  // A value other than the two names skips nothing.
  if (skip != "goodput") goodput(o);
  // /proc/self/exe leads to the running binary, so the children start whatever the working
  // directory or PATH.
  if (skip != "handshakes") handshakes(o, "/proc/self/exe");
  return 0;
}
