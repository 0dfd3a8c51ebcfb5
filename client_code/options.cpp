/*
 * Sorts the arguments into options and URLs: the first option other than "--" ends parsing with an
 * exit status and a message, and otherwise what remains becomes the URLs.
 */
#include "client_code/options.h"

#include <fmt/format.h>

namespace quic::client_code {

namespace {

std::string usage(std::string_view program) {
  return fmt::format(
      "Usage: {} [URL...]\n"
      "Downloads each URL over HTTP/3 into DOWNLOADS, in the way the test case TESTCASE asks.\n"
      "Environment: LOGS (directory of log.txt), TESTCASE, DOWNLOADS, SSLKEYLOGFILE, QLOGDIR.\n",
      program);
}

bool isHelp(std::string_view a) { return a == "-h" || a == "-help" || a == "--h" || a == "--help"; }

}  // namespace

commandLine parseCommandLine(std::span<const std::string> args, std::string_view program) {
  commandLine c;
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      i++;
      break;
    }
    // An empty argument is shorter than 2 as well, so it counts as a URL.
    if (a.size() < 2 || a[0] != '-') break;
    if (isHelp(a)) {
      c.exitStatus = 0;
      c.message = usage(program);
    } else {
      c.exitStatus = 2;
      c.message = fmt::format("unknown option: {}\n", a) + usage(program);
    }
    return c;
  }
  // For {"--", "-x"} i is 1 here, giving {"-x"}; without arguments the list is empty.
  c.urls.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return c;
}

}  // namespace quic::client_code
