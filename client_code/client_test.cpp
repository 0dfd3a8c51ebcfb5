/*
 * Checks the client without a server: the command-line parser and the test case names are tested
 * by direct calls, and the built program is run as a child process to compare its exit status and
 * output. The program runs end before a connection is needed, because an argument, a name, a path
 * or a directory is refused or because there are no URLs. They start from goodEnv and state only
 * the variables they change.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client_code/client.h"
#include "client_code/options.h"
#include "server_code/process_testing.h"

namespace quic::client_code {
namespace {

using server_code::testing::Exists;
using server_code::testing::ReadFile;
using server_code::testing::RunProgram;
using server_code::testing::TempDir;
using server_code::testing::WithEnv;

// The first argument that is not an option ends the parsing, and the first option met decides the
// outcome: {"-x", "-h"} gives 2 for "-x" although help follows. "--" is dropped and makes the rest
// URLs, so {"--", "-x"} leaves {"-x"}, while a lone "-" is kept as a URL itself.
TEST(CommandLine, OptionsBeforeTheFirstURL) {
  struct Case {
    std::vector<std::string> args;
    int exitStatus;  // -1: runs
    std::vector<std::string> urls;
  };
  const std::vector<Case> cases = {
      {{}, -1, {}},
      {{"https://a/1", "https://a/2"}, -1, {"https://a/1", "https://a/2"}},
      {{"-h"}, 0, {}},
      {{"-help"}, 0, {}},
      {{"--help"}, 0, {}},
      {{"-h", "https://a/1"}, 0, {}},
      {{"-x"}, 2, {}},
      {{"--x"}, 2, {}},
      {{"-h=1"}, 2, {}},
      {{"-x", "-h"}, 2, {}},
      {{"https://a/1", "-x"}, -1, {"https://a/1", "-x"}},  // after a URL nothing is an option
      {{"https://a/1", "-h"}, -1, {"https://a/1", "-h"}},
      {{"--", "-x"}, -1, {"-x"}},
      {{"--", "--"}, -1, {"--"}},
      {{"-", "-x"}, -1, {"-", "-x"}},  // "-" is an argument
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const commandLine cl = parseCommandLine(c.args, "interop-client");
    if (c.exitStatus < 0) {
      EXPECT_FALSE(cl.exitStatus);
      EXPECT_EQ(cl.urls, c.urls);
    } else {
      ASSERT_TRUE(cl.exitStatus);
      EXPECT_EQ(*cl.exitStatus, c.exitStatus);
      EXPECT_NE(cl.message.find("Usage: interop-client"), std::string::npos);
      // Compares two truths, so it checks both ways: the message opens with the unknown option for
      // status 2 and must not do so for help. args[0] works because in each row with status 2 the
      // offending option comes first.
      EXPECT_EQ(cl.message.starts_with("unknown option: " + c.args[0] + "\n"), c.exitStatus == 2);
    }
  }
}

TEST(ClientTestCases, Names) {
  for (const char* n : {"handshake", "transfer", "retry", "goodput", "optimize", "qlog", "http3",
                        "transportparameter", "chacha20", "follow", "resumption", "zerortt",
                        "multiconnect", "versionnegotiation", "multihandshake"}) {
    EXPECT_TRUE(isKnownTestCase(n)) << n;
  }
  // Near misses that show the comparison is exact: another letter case, a trailing space and the
  // empty name are refused.
  for (const char* n : {"", "Transfer", "ecn", "v2", "transfer "}) {
    EXPECT_FALSE(isKnownTestCase(n)) << n;
  }
}

// Runs of the built program that end before any connection would be dialed.
class ClientProgram : public ::testing::Test {
 protected:
  // Only these two directories are made here. "qlog" is left for the program to create, and the
  // failing rows below rely on "nologs" and "nokeys" being absent.
  ClientProgram() {
    ::mkdir((dir / "logs").c_str(), 0777);
    ::mkdir((dir / "downloads").c_str(), 0777);
  }
  std::map<std::string, std::string> goodEnv() const {
    return {{"LOGS", dir / "logs"},
            {"TESTCASE", "transfer"},
            {"DOWNLOADS", dir / "downloads"},
            {"SSLKEYLOGFILE", dir / "keys"},
            {"QLOGDIR", dir / "qlog"}};
  }
  TempDir dir;
};

TEST_F(ClientProgram, ExitStatusesAndMessages) {
  const std::string failed = "Downloading files failed: ";
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;  // "" as value: unset
    std::vector<std::string> args;
    int exitCode;
    std::string out;     // standard output exactly
    // Looked for as a substring, so "" matches whatever standard error holds; out, by contrast,
    // must match in full.
    const char* errHas;  // in standard error
  };
  // Several rows pin the order of the checks. "-h" with a missing log directory gives 1, not 0, so
  // the log file is opened before the options take effect. An unknown name with an unusable
  // QLOGDIR gives 127, not 1, so the name is checked before the directory is made. With no URLs
  // the download loops run zero times and succeed, except where a case demands a number of URLs.
  const std::vector<Case> cases = {
      {"help", {}, {"-h"}, 0, "", "Usage: "},
      {"help after other options are checked", {}, {"--help", "-x"}, 0, "", "Usage: "},
      {"unknown option", {}, {"-x"}, 2, "", "unknown option: -x"},
      {"unknown option before URLs", {}, {"-x", "https://localhost/a"}, 2, "", "Usage: "},
      {"the log file comes before the options",
       {{"LOGS", dir / "nologs"}},
       {"-h"},
       1,
       "Could not create log file: open " + (dir / "nologs/log.txt") +
           ": No such file or directory\n",
       ""},
      {"key log directory missing",
       {{"SSLKEYLOGFILE", dir / "nokeys/keys"}},
       {},
       1,
       "Could not create key log: open " + (dir / "nokeys/keys") + ": No such file or directory\n",
       ""},
      {"unknown test case", {{"TESTCASE", "ecn"}}, {}, 127, "exit status 127: ecn\n", ""},
      {"TESTCASE unset", {{"TESTCASE", ""}}, {}, 127, "exit status 127: \n", ""},
      {"unknown test case, even with URLs and an uncreatable qlog directory",
       {{"TESTCASE", "nosuch"}, {"QLOGDIR", "/proc/corvane-absent/qlog"}},
       {"https://localhost/a"},
       127,
       "exit status 127: nosuch\n",
       ""},
      {"no URLs: nothing to do", {}, {}, 0, "", ""},
      {"no URLs, multiconnect", {{"TESTCASE", "multiconnect"}}, {}, 0, "", ""},
      {"no URLs, multihandshake", {{"TESTCASE", "multihandshake"}}, {}, 0, "", ""},
      {"no URLs, chacha20", {{"TESTCASE", "chacha20"}}, {}, 0, "", ""},
      {"resumption with one URL",
       {{"TESTCASE", "resumption"}},
       {"https://localhost/a"},
       1,
       failed + "expected at least 2 URLs\n",
       ""},
      {"zerortt without URLs",
       {{"TESTCASE", "zerortt"}},
       {},
       1,
       failed + "expected at least 2 URLs\n",
       ""},
      {"follow with two URLs (an option after a URL is a URL)",
       {{"TESTCASE", "follow"}},
       {"https://localhost/a", "-x"},
       1,
       failed + "expected exactly 1 URL\n",
       ""},
      {"follow without URLs",
       {{"TESTCASE", "follow"}},
       {},
       1,
       failed + "expected exactly 1 URL\n",
       ""},
      {"versionnegotiation with two URLs after --",
       {{"TESTCASE", "versionnegotiation"}},
       {"--", "-x", "https://localhost/a"},
       1,
       failed + "expected exactly one URL\n",
       ""},
      {"DOWNLOADS unset",
       {{"DOWNLOADS", ""}},
       {"https://localhost/a"},
       1,
       failed + "DOWNLOADS is not set\n",
       ""},
      {"a URL naming the download directory",
       {},
       {"https://localhost/"},
       1,
       failed + "cannot store \"/\": the path names the download directory\n",
       ""},
      {"encoded dots",
       {{"TESTCASE", "multiconnect"}},
       {"https://localhost/%2e%2e/x"},
       1,
       failed + "cannot store \"/../x\": the path has a \".\" or \"..\" segment\n",
       ""},
      {"a URL that does not parse",
       {},
       {"https://[::1/a"},
       1,
       failed + "parse \"https://[::1/a\": missing ']' in host\n",
       ""},
  };
  // All rows use the one dir. If the decoded path "/../x" of the "encoded dots" row were accepted,
  // it would name DOWNLOADS/../x, which is dir/x; the check after the loop looks for that file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = WithEnv(goodEnv(), c.change);
    auto r = RunProgram(INTEROP_CLIENT, c.args, env);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
  }
  // Nothing was stored outside the download directory.
  EXPECT_FALSE(Exists(dir / "x"));
}

// The qlog directory is made at start-up for every known test case; one that cannot be made
// ends the program before anything is dialed.
TEST_F(ClientProgram, QlogDirectoryAtStartUp) {
  {
    auto env = goodEnv();
    // Neither "q" nor "q/sub" exists yet, so this also needs the missing parent to be made.
    env["QLOGDIR"] = dir / "q/sub";
    auto r = RunProgram(INTEROP_CLIENT, {}, env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Exists(dir / "q/sub"));
  }
  {
    auto env = goodEnv();
    env["QLOGDIR"] = "/proc/corvane-absent/qlog";
    auto r = RunProgram(INTEROP_CLIENT, {"https://localhost/a"}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(ReadFile(dir / "logs/log.txt").find("failed to create qlog dir /proc/corvane-absent"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace quic::client_code
