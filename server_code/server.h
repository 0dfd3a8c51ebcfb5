#pragma once
// interop-server: the test server that the QUIC interop harness starts. It takes its whole
// configuration from the environment, sets the transport up for the named test case and
// serves the files of one directory over HTTP/3 on one UDP address until it is killed.
//
// Environment:
//   LOGS           directory of the log file LOGS/log.txt (the process's log sink)
//   TESTCASE       the test case (testCaseSettings below)
//   CERTS          directory holding cert.pem (PEM chain, leaf first) and priv.key (PEM key)
//   IP, PORT       the UDP address to listen on
//   WWW            the directory served at "/"
//   SSLKEYLOGFILE  the TLS key log (none when unset)
//   QLOGDIR        the qlog directory, used in the "qlog" test case only
//
// Exit codes and the messages on standard output (main.cpp):
//   log file cannot be created     "Could not create log file: <error>"          1
//   key log cannot be opened       "Could not create key log: <error>"           1
//   certificate or key unusable    "<error>"                                     1
//   unknown test case              "unsupported test case: <name>"               127
//   invalid IP address             "Error: <error>", "Error running server: <error>"  1
//   listening or serving fails     "Error running server: <error>"               1
//   qlog directory uncreatable     (the log file says why)                       1

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/tls/config.h"
#include "quic/config.h"

namespace quic::server_code {

// The key-update interval of every test case (in place of the transport's 100000 packets).
inline constexpr uint64_t keyUpdateInterval = uint64_t(1) << 24;
// TLS_CHACHA20_POLY1305_SHA256, the one suite of the "chacha20" test case.
inline constexpr uint16_t chacha20Suite = 0x1303;

// What a test case changes beyond the base configuration.
struct testCaseSettings {
  bool requireAddressValidation = false;  // "retry": every client gets a Retry first
  bool allow0RTT = false;                 // "zerortt"
  bool version1Only = false;              // "versionnegotiation": Versions = [1]
  bool qlog = false;                      // "qlog": the only case that writes qlog files
  bool pinChaCha20 = false;               // "chacha20": TLS 1.3 with 0x1303 only
  int64_t maxIncomingStreams = 0;         // "transportparameter": 10; 0: the default
};

// The settings of one of the 14 test cases the server takes part in ("http3", "retry",
// "follow", "goodput", "zerortt", "optimize", "transfer", "handshake", "resumption",
// "multihandshake", "versionnegotiation", "qlog", "chacha20", "transportparameter"), compared
// exactly; none for any other name, the empty one and "multiconnect" included.
std::optional<testCaseSettings> lookupTestCase(std::string_view name);

// The transport configuration of a test case: RequireAddressValidation (true for every
// address exactly when the case asks for it), Allow0RTT, Versions, MaxIncomingStreams; every
// other field keeps its default. The tracer is not set here (main installs it for "qlog").
Config serverConfig(const testCaseSettings& s);

// The listen address of ip and port: "a.b.c.d:port" for IPv4 and IPv4-mapped IPv6 addresses,
// "[v6]:port" with the RFC 5952 text otherwise. The port is not checked (the listener's
// resolution refuses a bad one). Error: "Invalid IP address: <ip>" (also for an empty ip).
Result<std::string> formatAddress(std::string_view ip, std::string_view port);

// The TLS configuration of the server: the certificate from CERTS and the key log. Set by main
// before serving, read-only afterwards.
extern std::shared_ptr<const platform::tls::Config> tlsConf;

// Serves WWW at "/" of the HTTP library's default request multiplexer, over an HTTP/3 server
// on IP and PORT with tlsConf and config, until serving fails; returns that error. An invalid
// IP prints "Error: <error>" on standard output and is returned.
[[nodiscard]] Error runHTTP3Server(std::shared_ptr<const Config> config);

}  // namespace quic::server_code
