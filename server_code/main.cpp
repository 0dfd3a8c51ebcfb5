// interop-server's start-up: log file, key log, test case, certificate, then serving. The
// order is part of the program's contract: a missing certificate is reported before an unknown
// test case, and both after the log file and the key log were created.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/handshake/updatable_aead.h"
#include "internal/pellix/cipher_suite.h"
#include "interop/utils/keylog.h"
#include "interop/utils/program.h"
#include "interop/utils/qlog.h"
#include "platform/log/log.h"
#include "server_code/server.h"

using quic::interop::utils::Env;
using quic::interop::utils::Say;

int main() {
  using namespace quic::server_code;

  if (auto err = platform::log::SetOutputFile(Env("LOGS") + "/log.txt")) {
    Say("Could not create log file: {}\n", err);
    return 1;
  }

  auto keyLog = quic::interop::utils::GetSSLKeyLog();
  if (!keyLog.ok()) {
    Say("Could not create key log: {}\n", keyLog.error());
    return 1;
  }

  const std::string testcase = Env("TESTCASE");
  const auto settings = lookupTestCase(testcase);
  quic::Config config = serverConfig(settings.value_or(testCaseSettings{}));

  quic::handshake::KeyUpdateInterval = keyUpdateInterval;

  auto cert = platform::tls::Certificate::LoadX509KeyPair(Env("CERTS") + "/cert.pem",
                                                          Env("CERTS") + "/priv.key");
  if (!cert.ok()) {
    Say("{}\n", cert.error());
    return 1;
  }

  {
    auto c = std::make_shared<platform::tls::Config>();
    c->certificate = *cert;
    c->keyLogWriter = quic::interop::utils::KeyLogWriter(*keyLog);
    tlsConf = std::move(c);
  }

  if (!settings) {
    Say("unsupported test case: {}\n", testcase);
    return 127;
  }
  std::function<void()> restoreCipherSuites;
  if (settings->qlog) {
    // An uncreatable directory ends the program here (status 1), not at the first connection.
    quic::interop::utils::PrepareQLOGDir();
    config.Tracer = quic::interop::utils::NewQLOGConnectionTracer;
  }
  if (settings->pinChaCha20) restoreCipherSuites = quic::pellix::SetCipherSuite(chacha20Suite);

  if (auto err = runHTTP3Server(std::make_shared<const quic::Config>(std::move(config)))) {
    Say("Error running server: {}\n", err);
    return 1;
  }

  if (restoreCipherSuites) restoreCipherSuites();
  if (auto kl = *keyLog) (void)kl->Close();
  platform::log::SetOutput(STDERR_FILENO);
  return 0;
}
