#pragma once
// The command line of interop-client: it defines no options, and every argument from the first
// one that does not look like an option on is a URL to fetch.
//
// An argument looks like an option when it starts with "-" and is longer than that ("-" alone
// is an argument). "--" ends the options and is dropped. Before the first URL, "-h", "-help",
// "--h" and "--help" ask for the usage text (exit status 0); any other option is refused with
// the usage text (exit status 2). After the first URL nothing is an option any more.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quic::client_code {

struct commandLine {
  std::vector<std::string> urls;
  // Set when the process is to end at once with this status, after writing message (the usage
  // text, preceded by the reason for a refused option) to standard error.
  std::optional<int> exitStatus;
  std::string message;
};

// args: the arguments after the program's name.
commandLine parseCommandLine(std::span<const std::string> args, std::string_view program);

}  // namespace quic::client_code
