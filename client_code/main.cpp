// interop-client's start-up: log file, key log, TLS configuration, command line, then the test
// case. An option before the URLs is handled after the log file and the key log were created.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client_code/client.h"
#include "client_code/options.h"
#include "interop/utils/keylog.h"
#include "interop/utils/program.h"
#include "platform/log/log.h"

using quic::interop::utils::Env;
using quic::interop::utils::Say;

int main(int argc, char** argv) {
  using namespace quic::client_code;

  if (auto err = platform::log::SetOutputFile(Env("LOGS") + "/log.txt")) {
    Say("Could not create log file: {}\n", err);
    return 1;
  }

  auto keyLog = quic::interop::utils::GetSSLKeyLog();
  if (!keyLog.ok()) {
    Say("Could not create key log: {}\n", keyLog.error());
    return 1;
  }

  {
    auto c = std::make_shared<platform::tls::Config>();
    c->insecureSkipVerify = true;
    c->keyLogWriter = quic::interop::utils::KeyLogWriter(*keyLog);
    tlsConf = std::move(c);
  }

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const commandLine cl = parseCommandLine(args, argc > 0 ? argv[0] : "interop-client");
  if (cl.exitStatus) {
    std::fputs(cl.message.c_str(), stderr);
    return *cl.exitStatus;
  }

  const std::string testcase = Env("TESTCASE");
  if (auto err = runTestcase(testcase, cl.urls)) {
    if (err == errUnsupported) {
      Say("exit status 127: {}\n", testcase);
      return 127;
    }
    Say("Downloading files failed: {}\n", err);
    return 1;
  }

  if (auto kl = *keyLog) (void)kl->Close();
  platform::log::SetOutput(STDERR_FILENO);
  return 0;
}
