// The session cache, and the test cases over a round tripper whose clients answer from a table of
// files: what is requested, in which order, over how many connections, and what is stored.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_code/client.h"
#include "internal/protocol/version.h"
#include "server_code/process_testing.h"

namespace quic::client_code {
namespace {

namespace fs = std::filesystem;
using server_code::testing::Exists;
using server_code::testing::ReadFile;
using server_code::testing::TempDir;

// A response body read from memory. The end is reported together with the last bytes, not by an
// extra read, so an empty string gives {0, ErrEOF} at once.
struct stringBody final : platform::http::ReadCloser {
  explicit stringBody(std::string s) : s(std::move(s)) {}
  IOResult Read(std::span<uint8_t> p) override {
    // at never passes s.size(), so the subtraction cannot wrap; after the last byte n is 0 and
    // further reads repeat ErrEOF.
    const size_t n = std::min(p.size(), s.size() - at);
    std::copy_n(s.begin() + std::ptrdiff_t(at), n, p.begin());
    at += n;
    return {n, at == s.size() ? ErrEOF : Error()};
  }
  Error Close() override { return nullptr; }
  std::string s;
  size_t at = 0;
};

// What the fake clients share: the files, and what happened.
struct fakeServer {
  // Keys are in escaped form, as RequestURI gives them: the path "/next\n" is looked up as
  // "/next%0A".
  std::map<std::string, std::string> files;  // request URI -> body; others get 404
  Error requestError;                        // every request fails with it when set
  bool sendsTickets = false;                 // each request stores a session

  // Held while requests, dialedVersions and closes are written, because parallel downloads may
  // reach the clients from several threads. The fields above are read without it, so a test sets
  // them only between runs.
  std::mutex mu;
  std::vector<std::string> requests;  // "<method> <request URI>", in order
  std::vector<std::vector<protocol::VersionNumber>> dialedVersions;  // per client made
  int closes = 0;
};

// Answers requests from srv without any network and records what was asked. It holds only a
// reference, so srv must outlive every client.
class fakeClient final : public http3::roundTripCloser {
 public:
  fakeClient(fakeServer& srv, std::shared_ptr<const platform::tls::Config> tls)
      : srv(srv), tls(std::move(tls)) {}
  Error Close() override {
    std::lock_guard lock(srv.mu);
    srv.closes++;
    return nullptr;
  }
  bool HandshakeComplete() override { return true; }
  Result<platform::http::Response> RoundTripOpt(platform::http::Request& req,
                                                http3::RoundTripOpt) override {
    const std::string target = req.URL->RequestURI();
    {
      std::lock_guard lock(srv.mu);
      // Recorded before requestError is looked at, so a request that fails still appears in the
      // list.
      srv.requests.push_back(req.Method + " " + target);
    }
    if (srv.requestError) return srv.requestError;
    // The session is stored before the response is returned, under the server name that newClient
    // filled in. Without a cache in the configuration nothing is stored.
    if (srv.sendsTickets && tls->clientSessionCache) {
      tls->clientSessionCache->Put(tls->serverName,
                                   std::make_shared<const platform::tls::ClientSessionState>(
                                       std::vector<uint8_t>{1}, std::vector<uint8_t>{}, true));
    }
    platform::http::Response rsp;
    auto it = srv.files.find(target);
    // An unknown target is an ordinary response with status 404 and a body, not an error.
    rsp.StatusCode = it == srv.files.end() ? 404 : 200;
    rsp.Body =
        std::make_shared<stringBody>(it == srv.files.end() ? "404 page not found\n" : it->second);
    // The response only points to the caller's request, which must stay alive while it is used
    // through rsp.
    rsp.Request = &req;
    return rsp;
  }

 private:
  fakeServer& srv;
  const std::shared_ptr<const platform::tls::Config> tls;
};

// The resumption test cases wait for the first stored session; connections that store more
// sessions than anybody waits for are never held up.
TEST(SessionCache, SignalsEachStoredSession) {
  sessionCache c;
  // Nothing has been stored yet, so the wait has to run into its timeout and return false.
  EXPECT_FALSE(c.waitForPut(std::chrono::milliseconds(1)));
  auto state = std::make_shared<const platform::tls::ClientSessionState>(
      std::vector<uint8_t>{1}, std::vector<uint8_t>{2}, true);
  // Nobody takes a signal while this thread runs. If Put blocked once the signals were full, the
  // join below would never return.
  std::thread connection([&] {
    for (int i = 0; i < 250; i++)
      c.Put("localhost", state);
    c.Put("localhost", nullptr);  // a removal is no ticket
  });
  connection.join();
  // Putting null removed the entry, although 250 sessions had been stored under that name.
  EXPECT_EQ(c.Get("localhost"), nullptr);
  // The signals are already full here, yet the session itself must still be stored: only its
  // signal may be lost.
  c.Put("other", state);
  EXPECT_EQ(c.Get("other"), state);
  int signals = 0;
  while (c.waitForPut(std::chrono::milliseconds(1)))
    signals++;
  // 250 sessions for "localhost" and one for "other" make 251 stores; 100 signals are kept, so 151
  // were dropped.
  EXPECT_EQ(signals, 100);  // the rest were dropped
}

// Runs the test cases on a real round tripper whose newClient hook makes fakeClients. A test fills
// srv, calls a run function, then checks what srv recorded and which files are below downloads.
class TestCaseRuns : public ::testing::Test {
 protected:
  TestCaseRuns() {
    fs::create_directories(downloads);
    ::setenv("DOWNLOADS", downloads.c_str(), 1);
    tlsConf = std::make_shared<platform::tls::Config>();
    rt.TLSClientConfig = tlsConf;
    rt.QuicConfig = std::make_shared<const Config>();
    // A dialer of its own keeps the round tripper from wanting a transport.
    rt.Dial = [](const platform::task::Context&, const std::string&,
                 std::shared_ptr<const platform::tls::Config>,
                 std::shared_ptr<const Config>) -> Result<std::shared_ptr<EarlyConnection>> {
      return NewError("not used");
    };
    rt.newClient = [this](const std::string& authority,
                          std::shared_ptr<const platform::tls::Config> tls, http3::roundTripperOpts,
                          const Config* conf,
                          http3::dialFunc) -> Result<std::shared_ptr<http3::roundTripCloser>> {
      // The configuration handed in is const and shared, so the name is set on a copy. The copy
      // still refers to the same session cache, which is how a fake ticket reaches the code
      // waiting for it.
      auto c = std::make_shared<platform::tls::Config>(*tls);
      c->serverName = authority;
      std::lock_guard lock(srv.mu);
      // One entry for each client made, so the size of this list is the number of connections.
      srv.dialedVersions.push_back(conf->Versions);
      return std::shared_ptr<http3::roundTripCloser>(std::make_shared<fakeClient>(srv, c));
    };
  }
  // Closing rt here, before any member is destroyed, lets the clients count their Close in srv.
  // DOWNLOADS and tlsConf belong to the whole process and would otherwise outlast the test.
  ~TestCaseRuns() override {
    (void)rt.Close();
    ::unsetenv("DOWNLOADS");
    tlsConf = nullptr;
  }

  std::string stored(const std::string& name) { return ReadFile(downloads + "/" + name); }

  TempDir tmp;
  const std::string downloads = tmp / "downloads";
  // Declared before rt so that it is destroyed after it: the clients rt holds refer to srv.
  fakeServer srv;
  http3::RoundTripper rt;
};

TEST_F(TestCaseRuns, ParallelDownloadsStoreEveryBodyWhateverItsStatus) {
  srv.files = {{"/a", "first file"}, {"/b", std::string(3 << 20, 'b')}};
  EXPECT_FALSE(downloadFiles(rt, {"https://h/a", "https://h/b", "https://h/missing"}, false));
  EXPECT_EQ(stored("a"), "first file");
  EXPECT_EQ(stored("b"), srv.files["/b"]);
  // A 404 does not fail the download; its body is stored like any other.
  EXPECT_EQ(stored("missing"), "404 page not found\n");
  // Only the number is compared, since parallel requests may arrive in any order.
  EXPECT_EQ(srv.requests.size(), 3u);
  EXPECT_EQ(srv.dialedVersions.size(), 1u);  // one client per authority

  // A target that cannot be stored is refused before anything is asked of the server; the
  // other downloads of the batch still complete.
  srv.requests.clear();
  // "%2e%2e" decodes to "..", so the path to store is "/../escape". Had it been accepted, the file
  // would have landed beside downloads, where the last check looks.
  Error err = downloadFiles(rt, {"https://h/%2e%2e/escape", "https://h/a"}, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("cannot store \"/../escape\""), std::string::npos) << err.message();
  EXPECT_EQ(srv.requests, std::vector<std::string>{"GET /a"});
  EXPECT_FALSE(Exists(tmp / "escape"));
}

TEST_F(TestCaseRuns, FollowFetchesThePathTheFirstBodyNames) {
  struct Case {
    std::string body;
    std::vector<std::string> requests;
    const char* file;   // the second file stored, null: refused
    const char* error;  // part of the refusal
  };
  // A trailing newline is part of the path and is not trimmed. The last body is "/" plus 65536
  // characters, 65537 bytes in all, one more than the limit.
  const std::vector<Case> cases = {
      {"/next", {"GET /first", "GET /next"}, "next", nullptr},
      {"/next\n", {"GET /first", "GET /next%0A"}, "next\n", nullptr},
      {"/../escape", {"GET /first"}, nullptr, "\"..\" segment"},
      {"//tmp/escape", {"GET /first"}, nullptr, "empty segment"},
      {"/", {"GET /first"}, nullptr, "names the download directory"},
      {"/" + std::string(maxFollowBodySize, 'n'),
       {"GET /first"},
       nullptr,
       "the body to follow is longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    srv.requests.clear();
    srv.files = {{"/first", c.body}, {"/next", "followed"}, {"/next%0A", "followed"}};
    Error err = runFollowTest(rt, {"https://h/first"}, false);
    // For a refused path the list ends with "GET /first": the check comes before the second
    // request is sent.
    EXPECT_EQ(srv.requests, c.requests);
    // The first body is stored whole even when the path in it is refused or it is too long to
    // follow.
    EXPECT_EQ(stored("first"), c.body);
    if (c.file) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(stored(c.file), "followed");
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
  }
  EXPECT_FALSE(Exists(tmp / "escape"));
  EXPECT_EQ(runFollowTest(rt, {"https://h/a", "https://h/b"}, false).message(),
            "expected exactly 1 URL");
}

TEST_F(TestCaseRuns, ResumptionWaitsForATicketThenUsesANewConnection) {
  srv.files = {{"/1", "one"}, {"/2", "two"}, {"/3", "three"}};
  srv.sendsTickets = true;
  // The last argument asks for 0-RTT, which shows below as the method GET_0RTT on the requests
  // after the first.
  EXPECT_FALSE(runResumptionTest(rt, {"https://h/1", "https://h/2", "https://h/3"}, true));
  ASSERT_EQ(srv.requests.size(), 3u);
  EXPECT_EQ(srv.requests[0], "GET /1");  // never as 0-RTT: there is no session yet
  std::vector<std::string> rest(srv.requests.begin() + 1, srv.requests.end());
  // The later downloads run in parallel, so they are sorted before being compared.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"GET_0RTT /2", "GET_0RTT /3"}));
  // One client served /1 and a second one served both /2 and /3.
  EXPECT_EQ(srv.dialedVersions.size(), 2u);  // the first connection was closed
  // The second connection is closed as well by the time the run returns.
  EXPECT_EQ(srv.closes, 2);
  EXPECT_EQ(stored("3"), "three");
  ASSERT_TRUE(tlsConf->clientSessionCache);

  EXPECT_EQ(runResumptionTest(rt, {"https://h/1"}, false).message(), "expected at least 2 URLs");
}

TEST_F(TestCaseRuns, MultiConnectUsesOneConnectionPerURL) {
  srv.files = {{"/1", "one"}, {"/2", "two"}, {"/3", "three"}};
  EXPECT_FALSE(runMultiConnectTest(rt, {"https://h/1", "https://h/2", "https://h/3"}));
  // The order is compared directly here, because the URLs are fetched one after another.
  EXPECT_EQ(srv.requests, (std::vector<std::string>{"GET /1", "GET /2", "GET /3"}));
  EXPECT_EQ(srv.dialedVersions.size(), 3u);
  EXPECT_EQ(srv.closes, 3);

  // A failing request must reach the caller with its text unchanged.
  srv.requestError = NewError("handshake did not complete in time");
  EXPECT_EQ(runMultiConnectTest(rt, {"https://h/1", "https://h/2"}).message(),
            "handshake did not complete in time");
}

// The result is turned round: a version negotiation error is success, another error is reported
// inside a new message, and a download that works is a failure.
TEST_F(TestCaseRuns, VersionNegotiationSucceedsOnlyByFailing) {
  srv.files = {{"/1", "one"}};
  struct Case {
    Error requestError;
    const char* want;  // null: success
  };
  const std::vector<Case> cases = {
      {NewError("no compatible QUIC version found (we support [v2], server offered [v1])"),
       nullptr},
      {NewError("timeout: no recent network activity"),
       "expect version negotiation error, got: timeout: no recent network activity"},
      {nullptr, "expected version negotiation to fail"},
  };
  // rt is closed after each case, so that a client made for one is not reused by the next.
  for (const Case& c : cases) {
    srv.requestError = c.requestError;
    Error err = runVersionNegotiationTest(rt, Config{}, {"https://h/1"});
    (void)rt.Close();
    if (c.want) {
      EXPECT_EQ(err.message(), c.want);
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
  // The Config{} passed in names no versions, so offering version 2 alone is the doing of the run
  // itself.
  for (const auto& v : srv.dialedVersions) {
    EXPECT_EQ(v, std::vector<protocol::VersionNumber>{protocol::Version2});
  }
  EXPECT_EQ(runVersionNegotiationTest(rt, Config{}, {}).message(), "expected exactly one URL");
}

}  // namespace
}  // namespace quic::client_code
