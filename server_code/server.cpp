/*
 * Turns a test case name and the environment into a running HTTP/3 file server. lookupTestCase
 * maps the name to settings, serverConfig makes a transport configuration of them, and
 * runHTTP3Server joins that with tlsConf and the address built by formatAddress. tlsConf has to be
 * set before runHTTP3Server is called.
 */
#include "server_code/server.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "http3/server.h"
#include "internal/protocol/version.h"
#include "interop/utils/program.h"
#include "platform/http/fileserver.h"
#include "platform/http/handler.h"
#include "qlog/types.h"

namespace quic::server_code {

std::shared_ptr<const platform::tls::Config> tlsConf;

using interop::utils::Env;

std::optional<testCaseSettings> lookupTestCase(std::string_view name) {
  if (name == "retry") return testCaseSettings{.requireAddressValidation = true};
  if (name == "zerortt") return testCaseSettings{.allow0RTT = true};
  if (name == "versionnegotiation") return testCaseSettings{.version1Only = true};
  if (name == "qlog") return testCaseSettings{.qlog = true};
  if (name == "chacha20") return testCaseSettings{.pinChaCha20 = true};
  if (name == "transportparameter") return testCaseSettings{.maxIncomingStreams = 10};
  // These names are known but change nothing. Their default settings differ from nullopt, which
  // main answers with exit code 127.
  for (std::string_view plain : {"http3", "follow", "goodput", "optimize", "transfer", "handshake",
                                 "resumption", "multihandshake"}) {
    if (name == plain) return testCaseSettings{};
  }
  return std::nullopt;
}

Config serverConfig(const testCaseSettings& s) {
  Config c;
  // The flag is copied into the callback, which may be called long after s is gone.
  c.RequireAddressValidation = [retry = s.requireAddressValidation](const platform::net::Addr&) {
    return retry;
  };
  c.Allow0RTT = s.allow0RTT;
  if (s.version1Only) c.Versions = {protocol::Version1};
  c.MaxIncomingStreams = s.maxIncomingStreams;
  return c;
}

Result<std::string> formatAddress(std::string_view ip, std::string_view port) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  std::array<uint8_t, 16> v6{};
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
    return fmt::format("{}:{}", quic::qlog::ipString(v4), port);
  }
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
    // ipString prints an IPv4-mapped address in its dotted IPv4 form.
    const std::string s = quic::qlog::ipString(v6);
    if (quic::qlog::isIPv4(v6)) return fmt::format("{}:{}", s, port);
    return fmt::format("[{}]:{}", s, port);
  }
  return Errorf("Invalid IP address: {}", ip);
}

Error runHTTP3Server(std::shared_ptr<const Config> config) {
  auto addr = formatAddress(Env("IP"), Env("PORT"));
  if (!addr.ok()) {
    fmt::print("Error: {}\n", addr.error());
    // Standard output is buffered when it is a pipe or a file; the flush puts this line out before
    // the caller reports the returned error.
    std::fflush(stdout);
    return addr.error();
  }
  http3::Server server;
  server.Addr = *addr;
  server.TLSConfig = tlsConf;
  server.QuicConfig = std::move(config);
  platform::http::Handle("/", platform::http::FileServer(Env("WWW")));
  return server.ListenAndServe();
}

}  // namespace quic::server_code
