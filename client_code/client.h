#pragma once
// interop-client: the test client that the QUIC interop harness starts, with the test case in
// the environment and the URLs to fetch on its command line. It downloads each URL over HTTP/3
// through a round tripper (http3/roundtrip.h), stores each response body as a file under
// DOWNLOADS (download.h; the response status is not checked) and reports the outcome by its
// exit status.
//
// Environment:
//   LOGS           directory of the log file LOGS/log.txt (the process's log sink)
//   TESTCASE       the test case (runTestcase)
//   DOWNLOADS      the download directory (required by every download)
//   SSLKEYLOGFILE  the TLS key log (none when unset)
//   QLOGDIR        the qlog directory: every connection of every test case is traced there
//
// Exit statuses and the messages on standard output (main.cpp):
//   log file cannot be created   "Could not create log file: <error>"   1
//   key log cannot be opened     "Could not create key log: <error>"    1
//   an option before the URLs    usage on standard error                2 (0 for "-h")
//   unknown test case            "exit status 127: <name>"              127
//   qlog directory uncreatable   (the log file says why)                1
//   any test failure             "Downloading files failed: <error>"    1
//
// Threads: downloadFiles runs one task per URL over the shared round tripper; the session
// cache is told of tickets on the threads of the connections that receive them.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http3/roundtrip.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/task/channel.h"
#include "platform/tls/config.h"
#include "platform/tls/session_cache.h"
#include "quic/config.h"

namespace quic::client_code {

// The key-update interval of every test case but "multihandshake", which keeps the
// transport's default (100000 packets) so that its connections update their keys.
inline constexpr uint64_t keyUpdateInterval = uint64_t(1) << 24;
// TLS_CHACHA20_POLY1305_SHA256, the one suite of the "chacha20" test case.
inline constexpr uint16_t chacha20Suite = 0x1303;
// How long the resumption test cases wait for the first connection's session ticket.
inline constexpr std::chrono::seconds ticketWait{10};

// "exit status 127": runTestcase's error for a test case it does not know.
extern const Error errUnsupported;

// The TLS configuration of every connection: the server's certificate is accepted without
// verification, the key log (when there is one) gets every secret. Set by main; the resumption
// test cases replace it by a copy with a sessionCache.
extern std::shared_ptr<const platform::tls::Config> tlsConf;

// The client session cache of the resumption test cases: a least-recently-used cache of one
// session, and one signal per session stored, so that a test can wait for the first ticket.
// Signals beyond the 100 nobody took are dropped (only the first is ever waited for).
class sessionCache final : public platform::tls::ClientSessionCache {
 public:
  sessionCache();
  std::shared_ptr<const platform::tls::ClientSessionState> Get(std::string_view key) override;
  // Stores state and then signals (a removal, state null, signals nothing).
  void Put(std::string_view key,
           std::shared_ptr<const platform::tls::ClientSessionState> state) override;
  // Takes one signal, waiting at most wait; false when none came.
  bool waitForPut(std::chrono::nanoseconds wait);

 private:
  const std::shared_ptr<platform::tls::ClientSessionCache> cache;
  platform::task::Channel<bool> put{100};
};

// Whether name is one of the 15 test cases the client runs: "handshake", "transfer",
// "retry", "goodput", "optimize", "qlog", "http3", "transportparameter", "chacha20",
// "follow", "resumption", "zerortt", "multiconnect", "versionnegotiation", "multihandshake"
// (compared exactly).
bool isKnownTestCase(std::string_view name);

// Runs the test case over urls: errUnsupported for an unknown name (before anything else is
// done); otherwise the qlog directory is prepared (QLOGDIR; the process ends with status 1
// when it cannot be created), the key-update interval set (not for "multihandshake"), and the
// case run over a round tripper with tlsConf and a configuration that traces every connection:
//   "handshake", "transfer", "retry", "goodput", "optimize", "qlog", "http3",
//   "transportparameter"   downloadFiles of all URLs in parallel
//   "chacha20"             the same with TLS 1.3 pinned to 0x1303 for the duration
//   "follow"               runFollowTest
//   "resumption"           runResumptionTest without 0-RTT; "zerortt" with 0-RTT
//   "multiconnect"         runMultiConnectTest
//   "versionnegotiation"   runVersionNegotiationTest
//   "multihandshake"       runMultiHandshakeTest
// The round tripper is closed when the case ends.
[[nodiscard]] Error runTestcase(std::string_view name, const std::vector<std::string>& urls);

// A round tripper with the given configurations, dialing through a transport of its own.
std::unique_ptr<http3::RoundTripper> newRoundTripper(
    std::shared_ptr<const platform::tls::Config> tls, std::shared_ptr<const Config> config);

// Fetches every URL in a task of its own; waits for all and returns the first error.
[[nodiscard]] Error downloadFiles(http3::RoundTripper& rt, const std::vector<std::string>& urls,
                                  bool use0RTT);
// Fetches url (as 0-RTT data when use0RTT) and stores the body under DOWNLOADS. The target
// is checked before the request goes out, so a URL that cannot be stored costs no request.
[[nodiscard]] Error downloadFile(http3::RoundTripper& rt, const std::string& url, bool use0RTT);
// The most of a body that is kept in memory as the path to follow: a path, not a file.
inline constexpr size_t maxFollowBodySize = 64 * 1024;
// The same, and gives the body as text; a body longer than maxFollowBodySize is stored, then
// refused ("the body to follow is longer than 65536 bytes").
[[nodiscard]] Result<std::string> downloadFileAndParseContent(http3::RoundTripper& rt,
                                                              const std::string& url, bool use0RTT);

// url with its path replaced by body, exactly (not trimmed, decoded never), as the URL text it
// is fetched by: the path is escaped when written out.
Result<std::string> followURL(const std::string& url, std::string_view body);

// Exactly one URL ("expected exactly 1 URL"): fetched, then the URL whose path is its body.
[[nodiscard]] Error runFollowTest(http3::RoundTripper& rt, const std::vector<std::string>& urls,
                                  bool use0RTT);
// At least two URLs ("expected at least 2 URLs"): the first over a connection that must bring
// a session ticket within ticketWait ("expected to receive a session ticket within 10
// seconds"), then the others in parallel over a resumed one (0-RTT when use0RTT).
[[nodiscard]] Error runResumptionTest(http3::RoundTripper& rt, const std::vector<std::string>& urls,
                                      bool use0RTT);
// Each URL in turn over a new connection from a new socket.
[[nodiscard]] Error runMultiConnectTest(http3::RoundTripper& rt,
                                        const std::vector<std::string>& urls);
// Exactly one URL ("expected exactly one URL"), dialed with QUIC version 2 only: success is
// the dial's "no compatible QUIC version found"; "expect version negotiation error, got: %s"
// for another failure and "expected version negotiation to fail" for a completed fetch.
[[nodiscard]] Error runVersionNegotiationTest(http3::RoundTripper& rt, const Config& config,
                                              const std::vector<std::string>& urls);
// Each URL in turn over a round tripper of its own.
[[nodiscard]] Error runMultiHandshakeTest(const Config& config,
                                          const std::vector<std::string>& urls);

}  // namespace quic::client_code
