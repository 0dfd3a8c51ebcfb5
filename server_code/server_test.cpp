/*
 * Tests the interop server at two levels. The first tests call formatAddress, lookupTestCase and
 * serverConfig directly and compare their results with tables. The ServerProgram tests run the
 * built binary through RunProgram, each in a temporary directory with its own certificate, and
 * look at the exit code, standard output and the files left behind. Their environments start from
 * goodEnv and are changed so that the program stops before it serves, because a serving process
 * would run until the time limit.
 */
#include "server_code/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/protocol/version.h"
#include "platform/tls/testcerts.h"
#include "server_code/process_testing.h"

namespace quic::server_code {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WithEnv;
using testing::WriteFile;

TEST(FormatAddress, Forms) {
  struct Case {
    const char* ip;
    const char* port;
    const char* want;  // null: refused
  };
  // The accepted rows cover the wildcard addresses, the IPv4-mapped form that loses its brackets,
  // and the shortening of IPv6 text: lower case, and with two zero runs of equal length the first
  // becomes "::". The refused rows hold what inet_pton does not take: an empty or short address, a
  // leading zero, a part above 255, a host name, brackets, a zone and a leading blank.
  const std::vector<Case> cases = {
      {"::", "443", "[::]:443"},
      {"0.0.0.0", "443", "0.0.0.0:443"},
      {"::ffff:127.0.0.1", "443", "127.0.0.1:443"},
      {"127.0.0.1", "4433", "127.0.0.1:4433"},
      {"2001:DB8:0:0:0:0:0:1", "443", "[2001:db8::1]:443"},
      {"2001:db8:0:0:1:0:0:1", "443", "[2001:db8::1:0:0:1]:443"},
      {"::1", "", "[::1]:"},                    // the port is the listener's to check
      {"10.0.0.1", "https", "10.0.0.1:https"},  // likewise
      {"", "443", nullptr},
      {"1.2.3", "443", nullptr},
      {"01.2.3.4", "443", nullptr},
      {"256.0.0.1", "443", nullptr},
      {"localhost", "443", nullptr},
      {"[::1]", "443", nullptr},
      {"fe80::1%eth0", "443", nullptr},
      {" 127.0.0.1", "443", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto r = formatAddress(c.ip, c.port);
    if (c.want) {
      // The ASSERT leaves the test on failure, so the result is not dereferenced when it holds an
      // error.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().message(), std::string("Invalid IP address: ") + c.ip);
    }
  }
}

// What each test case changes in the transport, and which names are refused.
TEST(ServerTestCases, TransportSettings) {
  // Any address would do, since the callback from serverConfig ignores its argument.
  const platform::net::Addr someClient = platform::net::Addr::IPv4({192, 0, 2, 1}, 4433);
  struct Case {
    const char* name;
    bool known;
    bool retry;
    bool zeroRTT;
    bool v1Only;
    bool qlog;
    bool chacha;
    int64_t streams;
  };
  // Rows that stop after the second value leave the other fields at false and 0, which is exactly
  // what a plain test case must give. The last two names check that the comparison is exact:
  // neither another case nor a trailing blank is forgiven.
  const std::vector<Case> cases = {
      {"retry", true, true, false, false, false, false, 0},
      {"zerortt", true, false, true, false, false, false, 0},
      {"versionnegotiation", true, false, false, true, false, false, 0},
      {"qlog", true, false, false, false, true, false, 0},
      {"chacha20", true, false, false, false, false, true, 0},
      {"transportparameter", true, false, false, false, false, false, 10},
      {"http3", true},
      {"follow", true},
      {"goodput", true},
      {"optimize", true},
      {"transfer", true},
      {"handshake", true},
      {"resumption", true},
      {"multihandshake", true},
      {"multiconnect", false},
      {"", false},
      {"HTTP3", false},
      {"retry ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = lookupTestCase(c.name);
    ASSERT_EQ(s.has_value(), c.known);
    // A refused name has no settings to compare.
    if (!s) continue;
    EXPECT_EQ(s->qlog, c.qlog);
    EXPECT_EQ(s->pinChaCha20, c.chacha);
    Config conf = serverConfig(*s);
    ASSERT_TRUE(conf.RequireAddressValidation);
    EXPECT_EQ(conf.RequireAddressValidation(someClient), c.retry);
    EXPECT_EQ(conf.Allow0RTT, c.zeroRTT);
    // Without version1Only, serverConfig leaves Versions as it was constructed, which is an empty
    // list.
    EXPECT_EQ(conf.Versions, c.v1Only ? std::vector<protocol::VersionNumber>{protocol::Version1}
                                      : std::vector<protocol::VersionNumber>{});
    EXPECT_EQ(conf.MaxIncomingStreams, c.streams);
    EXPECT_FALSE(conf.Tracer);  // installed by the program for "qlog" only
  }
}

// The program's start-up failures, each as a run of the built binary.
class ServerProgram : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so no files carry over from one test to
  // the next. dir is a member and therefore exists before this body runs. The key log and the qlog
  // directory are not made here, because the tests check whether the program creates them.
  ServerProgram() {
    const auto& pair =
        platform::tls::testing::SelfSigned(platform::tls::testing::KeyKind::ECDSAP256);
    ::mkdir((dir / "certs").c_str(), 0777);
    ::mkdir((dir / "logs").c_str(), 0777);
    ::mkdir((dir / "www").c_str(), 0777);
    WriteFile(dir / "certs/cert.pem", pair.cert);
    WriteFile(dir / "certs/priv.key", pair.key);
  }

  // An environment that would serve, before each case changes it.
  std::map<std::string, std::string> goodEnv() const {
    // The values are complete so that a case has to name only what it breaks, and an unexpected
    // result can be traced to that change.
    return {{"LOGS", dir / "logs"},
            {"TESTCASE", "http3"},
            {"CERTS", dir / "certs"},
            {"IP", "127.0.0.1"},
            {"PORT", "4433"},
            {"WWW", dir / "www"},
            {"SSLKEYLOGFILE", dir / "keys"},
            {"QLOGDIR", dir / "qlog"}};
  }

  // Its destructor removes the whole tree after the test, including what the program wrote there.
  TempDir dir;
};

TEST_F(ServerProgram, StartUpFailures) {
  const auto& rsa = platform::tls::testing::SelfSigned(platform::tls::testing::KeyKind::RSA2048);
  WriteFile(dir / "certs/rsa.key", rsa.key);
  ::mkdir((dir / "othercerts").c_str(), 0777);
  WriteFile(dir / "othercerts/cert.pem", ReadFile(dir / "certs/cert.pem"));
  // The key is sound in itself but RSA, while the certificate holds an ECDSA key, so the pair
  // fails on the mismatch and not on reading a file.
  WriteFile(dir / "othercerts/priv.key", rsa.key);  // not the certificate's key
  ::mkdir((dir / "junkcerts").c_str(), 0777);
  // The block has no END line, so it is not complete PEM. The key beside it is the good one, which
  // leaves the certificate as the only cause.
  WriteFile(dir / "junkcerts/cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  WriteFile(dir / "junkcerts/priv.key", ReadFile(dir / "certs/priv.key"));

  // What follows this prefix differs with the cause, so the rows that use it end in "*" and leave
  // the rest open.
  const std::string certError = "tls: loading the certificate and key: ";
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;  // "" as value: unset
    std::string out;                            // standard output; a prefix when it ends in "*"
    int exitCode;
    bool logFileMade;
  };
  // The rows follow the order of the steps in main, and only the first stops before the log file
  // exists. "certificate before test case" breaks two things at once and expects the certificate's
  // message, which fixes the order of those checks. A bad IP gives two lines, one from
  // runHTTP3Server and one from main; a bad port is noticed only by the listener, so main's line
  // stands alone.
  const std::vector<Case> cases = {
      {"log directory missing",
       {{"LOGS", dir / "nologs"}},
       "Could not create log file: open " + (dir / "nologs/log.txt") +
           ": No such file or directory\n",
       1,
       false},
      {"key log directory missing",
       {{"SSLKEYLOGFILE", dir / "nokeys/keys"}},
       "Could not create key log: open " + (dir / "nokeys/keys") + ": No such file or directory\n",
       1,
       true},
      {"certificate directory missing", {{"CERTS", dir / "nocerts"}}, certError + "*", 1, true},
      {"CERTS unset", {{"CERTS", ""}}, certError + "*", 1, true},
      {"key does not match the certificate",
       {{"CERTS", dir / "othercerts"}},
       certError + "*",
       1,
       true},
      {"certificate is not PEM", {{"CERTS", dir / "junkcerts"}}, certError + "*", 1, true},
      {"certificate before test case",
       {{"CERTS", dir / "nocerts"}, {"TESTCASE", "nosuchcase"}},
       certError + "*",
       1,
       true},
      {"unknown test case",
       {{"TESTCASE", "nosuchcase"}},
       "unsupported test case: nosuchcase\n",
       127,
       true},
      {"multiconnect is not served",
       {{"TESTCASE", "multiconnect"}},
       "unsupported test case: multiconnect\n",
       127,
       true},
      {"TESTCASE unset", {{"TESTCASE", ""}}, "unsupported test case: \n", 127, true},
      {"IP unset",
       {{"IP", ""}},
       "Error: Invalid IP address: \nError running server: Invalid IP address: \n",
       1,
       true},
      {"IP not an address",
       {{"IP", "1.2.3"}},
       "Error: Invalid IP address: 1.2.3\nError running server: Invalid IP address: 1.2.3\n",
       1,
       true},
      {"IP a host name",
       {{"IP", "localhost"}, {"TESTCASE", "retry"}},
       "Error: Invalid IP address: localhost\nError running server: Invalid IP address: "
       "localhost\n",
       1,
       true},
      {"port not a port", {{"PORT", "notaport"}}, "Error running server: *", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "logs/log.txt").c_str());
    const auto env = WithEnv(goodEnv(), c.change);
    // RunProgram passes this to posix_spawn, which does not search PATH, so INTEROP_SERVER has to
    // be a path to the binary.
    auto r = RunProgram(INTEROP_SERVER, {}, env);
    // A server that started serving by mistake would not end by itself; it is killed after the
    // default 30 seconds and reported here.
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.out.ends_with("*")) {
      EXPECT_TRUE(r.out.starts_with(c.out.substr(0, c.out.size() - 1))) << r.out;
      // A prefix says nothing about what comes after it. Counting one newline makes sure that no
      // second message followed, such as the one for an unknown test case.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    // The log file was unlinked before the run, so this speaks for this run alone. When LOGS
    // points to the missing directory, nothing is written here and the file stays absent.
    EXPECT_EQ(Exists(dir / "logs/log.txt"), c.logFileMade);
  }
}

// The qlog directory is created (or found uncreatable) at start-up, and only in the qlog case.
TEST_F(ServerProgram, QlogDirectoryOnlyForTheQlogCase) {
  struct Case {
    const char* testcase;
    std::string qlogDir;
    int exitCode;
    bool dirMade;
    const char* logLine;  // in log.txt
  };
  // All three rows exit with 1, but for different reasons: the first two reach the bad IP, and the
  // third ends earlier, when the qlog directory cannot be made. The parents q1 and q2 do not exist
  // either, so the program has to create the whole path. Under /proc no directory can be created,
  // not even by root.
  const std::vector<Case> cases = {
      // A bad IP stops the server once the transport is set up, before any connection.
      {"http3", dir / "q1/sub", 1, false, ""},
      {"qlog", dir / "q2/sub", 1, true, ""},
      {"qlog", "/proc/corvane-absent/qlog", 1, false,
       "failed to create qlog dir /proc/corvane-absent/qlog: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qlogDir);
    auto env = goodEnv();
    env["TESTCASE"] = c.testcase;
    env["QLOGDIR"] = c.qlogDir;
    env["IP"] = "bad";
    auto r = RunProgram(INTEROP_SERVER, {}, env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(Exists(c.qlogDir), c.dirMade);
    const std::string log = ReadFile(dir / "logs/log.txt");
    // An empty logLine is found in any text, so this line tests only the last row.
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    if (*c.logLine) {
      // The program stops before it looks at the address, so the message about the bad IP must be
      // missing too.
      EXPECT_EQ(r.out, "") << "the failure is reported in the log file only";
    }
  }
}

// The key log is created (empty) at start-up when SSLKEYLOGFILE is set, truncating an old one.
TEST_F(ServerProgram, KeyLogIsCreatedAtStartUp) {
  // The old content tells truncating apart from appending: an appending program would leave
  // "stale" in the file.
  WriteFile(dir / "keys", "stale\n");
  auto env = goodEnv();
  // main opens the key log before it looks at the address, so this run creates the file and ends
  // without a handshake that could write to it.
  env["IP"] = "bad";
  auto r = RunProgram(INTEROP_SERVER, {}, env);
  EXPECT_EQ(r.exitCode, 1);
  // ReadFile returns an empty string for a missing file as well, so the next check alone would not
  // prove that the file is there.
  EXPECT_TRUE(Exists(dir / "keys"));
  EXPECT_EQ(ReadFile(dir / "keys"), "");
}

}  // namespace
}  // namespace quic::server_code
