/*
 * Runs the file server against a throwaway directory tree and compares status, headers and body
 * with what a request should get. The fixture builds the tree, stamps it with one fixed time and
 * creates the server last; serve then turns a target string into a Request and hands it over.
 * Responses land in a ResponseRecorder, or in a small local writer where a test must count
 * allocations or change the file in the middle of a response. A table covers single requests, and
 * the later tests cover chunking, memory, broken transfers and preset headers. Trees are made and
 * removed per test, but the chunk pool is process-wide and outlives them.
 */
#include "platform/http/fileserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/http/errors.h"
#include "platform/http/response_recorder.h"
#include "platform/testing/allocations.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;

// Every file's modification time: Sat, 02 Jan 2021 03:04:05 GMT.
constexpr time_t kMtime = 1609556645;
// Must name the same second as kMtime. The conditional rows lean on this: a date one second
// earlier (03:04:04) must give 200, while this date or a later one gives 304.
constexpr std::string_view kLastModified = "Sat, 02 Jan 2021 03:04:05 GMT";

// Makes n bytes whose sequence shifts over time, so a chunk that is repeated, skipped or swapped
// changes the result. The i * 7 part alone repeats every 256 bytes; adding i / 251 breaks that.
// Byte 0 is 0 and byte 256 is 1, and at the start of the second 256 KiB chunk i / 251 is 1044,
// which gives 20.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// A web root with everything a hostile path could aim at, and a directory beside it that
// must never be reached.
class FileServerTest : public ::testing::Test {
 protected:
  // Order matters here: files, links and modes come first and the times last, because writing a
  // file or adding an entry to a directory moves its modification time. A failed ASSERT in here
  // keeps the test body from running.
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place; base_ takes the final
    // name from it afterwards.
    char tmpl[] = "/tmp/corvane-fileserver-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "www";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "noindex");
    fs::create_directories(root_ / "linkidx");
    fs::create_directories(base_ / "outside");
    write(base_ / "outside" / "secret.txt", "secret\n");
    write(base_ / "outside" / "index.html", "<p>outside</p>");
    write(root_ / "hello.txt", "hello, world\n");
    write(root_ / "page.html", "<p>hi</p>");
    // Ten bytes: three control bytes and the seven of " binary". The name has no extension, so the
    // type must come from the content, and a range starting at byte 3 leaves only the printable
    // text, which shows whether sniffing still looks at the start of the file.
    write(root_ / "noext", std::string("\x01\x02\x03 binary", 10));
    write(root_ / "textnoext", "just some text");
    write(root_ / "empty", "");
    // A file whose real name is the six characters %2e%2e. The target /%252e%252e decodes once to
    // this name and must be served; a second decoding would turn it into a ".." segment and give
    // 400.
    write(root_ / "%2e%2e", "literal name\n");
    write(root_ / "sub" / "index.html", "<html>index</html>");
    write(root_ / "sub" / "inner.txt", "inner\n");
    write(root_ / "noindex" / "file.txt", "f\n");
    // Three full chunks and 123 bytes, 786555 in all, so that the last write is a short one.
    write(root_ / "big.dat", pattern(3 * fileChunkSize + 123));
    // The links cover a file and a directory, each both inside and outside the root. The inner
    // ones matter as well: they would be harmless to follow, yet must give 404 like the others.
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "link-out");
    fs::create_symlink("hello.txt", root_ / "link-in");
    fs::create_symlink(base_ / "outside", root_ / "linkdir-out");
    fs::create_symlink("sub", root_ / "linkdir-in");
    // The directory is real and only its index is a link, so this reaches the lookup of index.html
    // rather than the walk along the request path.
    fs::create_symlink(base_ / "outside" / "index.html", root_ / "linkidx" / "index.html");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // server that waited would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0644), 0);
    write(root_ / "unreadable.txt", "no\n");
    ASSERT_EQ(chmod((root_ / "unreadable.txt").c_str(), 0), 0);
    for (const auto& e : fs::recursive_directory_iterator(base_)) {
      // Links are left out because no expectation depends on their times. The iterator does not
      // descend into linked directories by default either, so entries are visited under their real
      // paths.
      if (e.is_symlink()) continue;
      timespec ts[2] = {{kMtime, 0}, {kMtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << e.path();
    }
    server_ = FileServer(root_.string());
  }
  // Deletes from base_, not root_, so the outside directory goes too. remove_all removes a
  // symbolic link itself and not its target.
  void TearDown() override { fs::remove_all(base_); }

  // Takes the length from the view, so NUL bytes are written like any others. The stream closes on
  // return, which puts the data on file before SetUp stamps the times.
  static void write(const fs::path& p, std::string_view data) {
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Serves one request; target is the request URI as the server maps :path.
  void serve(ResponseWriter& w, std::string_view method, std::string_view target,
             const Header& h = {}) {
    Request r;
    r.Method = method;
    auto u = ParseRequestURI(target);
    // A fatal failure returns from serve only, not from the calling test; the writer is then left
    // as it was. It also guards the dereference of u below.
    ASSERT_TRUE(u.ok()) << u.error().message();
    r.URL = *u;
    r.Header = h;
    // Exceptions pass straight through to the caller, which the test of a shrinking file depends
    // on.
    server_->ServeHTTP(w, r);
  }

  // root_ is the www directory inside base_, which leaves room for a sibling that no request may
  // reach.
  fs::path base_, root_;
  std::shared_ptr<Handler> server_;
};

// One row of the request table. The views point at string literals, so they outlive the row. For
// body, {} and "" differ: {} leaves it unset and skips the check, while "" demands an empty body.
struct fileCase {
  std::string_view name;
  std::string_view method;
  std::string_view target;
  Header request;
  int status;
  Header want;                      // fields that must be sent with these values
  std::vector<std::string> absent;  // fields that must not be sent
  std::optional<std::string> body;  // the exact body; unset: not checked here
};

const std::string kHello = "hello, world\n";
// 19 bytes with the newline, the Content-Length that a HEAD of a missing file must still announce.
const std::string k404 = "404 page not found\n";
const std::string k400 = "400 bad request\n";
// Shared by the plain GET and HEAD rows, so both are held to the same headers although only GET
// carries the 13 bytes.
const Header kHelloHeaders{{"Content-Type", {"text/plain; charset=utf-8"}},
                           {"Content-Length", {"13"}},
                           {"Last-Modified", {std::string(kLastModified)}},
                           {"Accept-Ranges", {"bytes"}}};

TEST_F(FileServerTest, RequestTable) {
  const bool root = geteuid() == 0;  // permissions do not stop root
  // Range rows work on the 13 bytes of hello.txt, offsets 0 to 12. "bytes=-6" starts at 13 - 6 = 7
  // and yields 7-12, the same as "bytes=7-". A suffix of 100 is cut to the whole file but stays a
  // 206, and an end too large for any integer type is clamped to 12. A start of 13 is already past
  // the last byte, hence 416, whereas 5-2 is malformed and gets the whole file with 200.
  const fileCase cases[] = {
      {"file", "GET", "/hello.txt", {}, 200, kHelloHeaders, {"Content-Range"}, kHello},
      {"head", "HEAD", "/hello.txt", {}, 200, kHelloHeaders, {}, ""},
      {"query ignored", "GET", "/hello.txt?x=1", {}, 200, {}, {}, kHello},
      {"html by extension",
       "GET",
       "/page.html",
       {},
       200,
       {{"Content-Type", {"text/html; charset=utf-8"}}},
       {},
       "<p>hi</p>"},
      {"sniffed binary",
       "GET",
       "/noext",
       {},
       200,
       {{"Content-Type", {"application/octet-stream"}}, {"Content-Length", {"10"}}},
       {},
       {}},
      {"sniffed text",
       "GET",
       "/textnoext",
       {},
       200,
       {{"Content-Type", {"text/plain; charset=utf-8"}}},
       {},
       "just some text"},
      {"empty file",
       "GET",
       "/empty",
       {},
       200,
       {{"Content-Length", {"0"}}, {"Content-Type", {"text/plain; charset=utf-8"}}},
       {},
       ""},
      // Hostile paths.
      {"dot-dot", "GET", "/sub/../hello.txt", {}, 400, {}, {}, k400},
      {"encoded dot-dot", "GET", "/%2e%2e/outside/secret.txt", {}, 400, {}, {}, k400},
      {"encoded dot-dot mid", "GET", "/sub/%2E%2E/hello.txt", {}, 400, {}, {}, k400},
      {"encoded slash and dots", "GET", "/sub%2F..%2Fhello.txt", {}, 400, {}, {}, k400},
      {"decoded once", "GET", "/%252e%252e", {}, 200, {}, {}, "literal name\n"},
      {"NUL", "GET", "/hello.txt%00.html", {}, 400, {}, {}, k400},
      {"NUL alone", "GET", "/%00", {}, 400, {}, {}, k400},
      {"absolute URL target", "GET", "https://h/hello.txt", {}, 200, {}, {}, kHello},
      {"dot segments skipped", "GET", "/./sub/.//inner.txt", {}, 200, {}, {}, "inner\n"},
      {"symlink out", "GET", "/link-out", {}, 404, {}, {}, k404},
      {"symlink in", "GET", "/link-in", {}, 404, {}, {}, k404},
      {"symlink dir out", "GET", "/linkdir-out/secret.txt", {}, 404, {}, {}, k404},
      {"symlink dir in", "GET", "/linkdir-in/inner.txt", {}, 404, {}, {}, k404},
      {"symlink dir itself", "GET", "/linkdir-out/", {}, 404, {}, {}, k404},
      {"symlinked index", "GET", "/linkidx/", {}, 404, {}, {}, k404},
      {"fifo", "GET", "/fifo", {}, 404, {}, {}, k404},
      // Directories.
      {"index",
       "GET",
       "/sub/",
       {},
       200,
       {{"Content-Type", {"text/html; charset=utf-8"}}, {"Content-Length", {"18"}}},
       {},
       "<html>index</html>"},
      {"index redirect",
       "GET",
       "/sub",
       {},
       301,
       {{"Location", {"/sub/"}}, {"Content-Length", {"0"}}},
       {},
       ""},
      {"index redirect keeps query",
       "GET",
       "/./sub?a=b",
       {},
       301,
       {{"Location", {"/sub/?a=b"}}},
       {},
       ""},
      {"no index", "GET", "/noindex/", {}, 404, {}, {}, k404},
      {"no index without slash", "GET", "/noindex", {}, 404, {}, {}, k404},
      {"root without index", "GET", "/", {}, 404, {}, {}, k404},
      {"missing", "GET", "/missing.txt", {}, 404, {}, {}, k404},
      {"missing dir", "GET", "/nodir/x", {}, 404, {}, {}, k404},
      {"file as dir", "GET", "/hello.txt/x", {}, 404, {}, {}, k404},
      {"file with slash", "GET", "/hello.txt/", {}, 404, {}, {}, k404},
      {"head of missing", "HEAD", "/missing.txt", {}, 404, {{"Content-Length", {"19"}}}, {}, ""},
      // Methods.
      {"post",
       "POST",
       "/hello.txt",
       {},
       405,
       {{"Allow", {"GET, HEAD"}}},
       {},
       "405 method not allowed\n"},
      {"delete", "DELETE", "/missing", {}, 405, {{"Allow", {"GET, HEAD"}}}, {}, {}},
      // Ranges.
      {"range",
       "GET",
       "/hello.txt",
       {{"Range", {"bytes=0-4"}}},
       206,
       {{"Content-Range", {"bytes 0-4/13"}},
        {"Content-Length", {"5"}},
        {"Content-Type", {"text/plain; charset=utf-8"}}},
       {},
       "hello"},
      {"range open",
       "GET",
       "/hello.txt",
       {{"Range", {"bytes=7-"}}},
       206,
       {{"Content-Range", {"bytes 7-12/13"}}},
       {},
       "world\n"},
      {"range suffix",
       "GET",
       "/hello.txt",
       {{"Range", {"bytes=-6"}}},
       206,
       {{"Content-Range", {"bytes 7-12/13"}}},
       {},
       "world\n"},
      {"range suffix longer than file",
       "GET",
       "/hello.txt",
       {{"Range", {"bytes=-100"}}},
       206,
       {{"Content-Range", {"bytes 0-12/13"}}},
       {},
       kHello},
      {"range clamped",
       "GET",
       "/hello.txt",
       {{"Range", {"bytes=5-99999999999999999999999"}}},
       206,
       {{"Content-Range", {"bytes 5-12/13"}}},
       {},
       ", world\n"},
      {"range unit case",
       "GET",
       "/hello.txt",
       {{"Range", {"Bytes=12-12"}}},
       206,
       {{"Content-Range", {"bytes 12-12/13"}}},
       {},
       "\n"},
      {"range head",
       "HEAD",
       "/hello.txt",
       {{"Range", {"bytes=0-4"}}},
       206,
       {{"Content-Range", {"bytes 0-4/13"}}, {"Content-Length", {"5"}}},
       {},
       ""},
      {"range sniffs the file start",
       "GET",
       "/noext",
       {{"Range", {"bytes=3-"}}},
       206,
       {{"Content-Type", {"application/octet-stream"}}},
       {},
       " binary"},
      {"range past end",
       "GET",
       "/hello.txt",
       {{"Range", {"bytes=13-"}}},
       416,
       {{"Content-Range", {"bytes */13"}}},
       {},
       "416 range not satisfiable\n"},
      {"range far past end",
       "GET",
       "/hello.txt",
       {{"Range", {"bytes=99999999999999999999-"}}},
       416,
       {{"Content-Range", {"bytes */13"}}},
       {},
       {}},
      {"range zero suffix", "GET", "/hello.txt", {{"Range", {"bytes=-0"}}}, 416, {}, {}, {}},
      {"range of empty file",
       "GET",
       "/empty",
       {{"Range", {"bytes=0-"}}},
       416,
       {{"Content-Range", {"bytes */0"}}},
       {},
       {}},
      {"several ranges ignored",
       "GET",
       "/hello.txt",
       {{"Range", {"bytes=0-1,3-4"}}},
       200,
       {},
       {"Content-Range"},
       kHello},
      {"backwards range ignored",
       "GET",
       "/hello.txt",
       {{"Range", {"bytes=5-2"}}},
       200,
       {},
       {},
       kHello},
      {"other unit ignored", "GET", "/hello.txt", {{"Range", {"items=0-1"}}}, 200, {}, {}, kHello},
      {"garbage range ignored",
       "GET",
       "/hello.txt",
       {{"Range", {"bytes=a-b"}}},
       200,
       {},
       {},
       kHello},
      {"two Range fields ignored",
       "GET",
       "/hello.txt",
       {{"Range", {"bytes=0-1", "bytes=2-3"}}},
       200,
       {},
       {},
       kHello},
      // Conditional requests.
      {"not modified",
       "GET",
       "/hello.txt",
       {{"If-Modified-Since", {std::string(kLastModified)}}},
       304,
       {{"Last-Modified", {std::string(kLastModified)}}, {"Content-Length", {"13"}}},
       {"Content-Type", "Accept-Ranges"},
       ""},
      {"not modified later date",
       "GET",
       "/hello.txt",
       {{"If-Modified-Since", {"Sat, 02 Jan 2021 04:00:00 GMT"}}},
       304,
       {},
       {},
       ""},
      {"not modified asctime",
       "HEAD",
       "/hello.txt",
       {{"If-Modified-Since", {"Sat Jan  2 03:04:05 2021"}}},
       304,
       {},
       {},
       ""},
      {"modified since",
       "GET",
       "/hello.txt",
       {{"If-Modified-Since", {"Sat, 02 Jan 2021 03:04:04 GMT"}}},
       200,
       kHelloHeaders,
       {},
       kHello},
      {"invalid date ignored",
       "GET",
       "/hello.txt",
       {{"If-Modified-Since", {"yesterday"}}},
       200,
       {},
       {},
       kHello},
      {"If-None-Match wins",
       "GET",
       "/hello.txt",
       {{"If-Modified-Since", {std::string(kLastModified)}}, {"If-None-Match", {"\"x\""}}},
       200,
       {},
       {},
       kHello},
      {"not modified beats range",
       "GET",
       "/hello.txt",
       {{"If-Modified-Since", {std::string(kLastModified)}}, {"Range", {"bytes=0-1"}}},
       304,
       {},
       {"Content-Range"},
       ""},
      {"unreadable", "GET", "/unreadable.txt", {}, root ? 200 : 403, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, since all rows share the same check lines.
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    serve(w, c.method, c.target, c.request);
    EXPECT_EQ(w.Code, c.status);
    for (const auto& [k, vs] : c.want) {
      // Compares the full list of values, so a field sent twice fails even if one of its values is
      // right.
      EXPECT_EQ(w.Sent.Values(k), vs) << k;
    }
    for (const auto& k : c.absent) {
      EXPECT_FALSE(w.Sent.Has(k)) << k;
    }
    if (c.body) {
      EXPECT_EQ(w.Body, *c.body);
    }
    // Whatever was sent matches its declared length (HEAD and 304 send none).
    if (w.Sent.Has("Content-Length") && c.method != "HEAD" && c.status != 304) {
      EXPECT_EQ(std::to_string(w.Body.size()), w.Sent.Get("Content-Length"));
    }
  }
}

TEST_F(FileServerTest, LargeFileIsStreamedInChunks) {
  const std::string want = read(root_ / "big.dat");
  ResponseRecorder w;
  serve(w, "GET", "/big.dat");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Sent.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(w.Sent.Get("Content-Type"), "application/octet-stream");
  // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of 786555 bytes.
  EXPECT_TRUE(w.Body == want);
  EXPECT_EQ(w.Writes, (std::vector<size_t>{fileChunkSize, fileChunkSize, fileChunkSize, 123}));

  // A range across chunk boundaries.
  const size_t from = fileChunkSize - 10, to = 2 * fileChunkSize + 10;
  // The range runs from 262134 to 524298 inclusive, which is 262165 bytes: one full chunk and 21
  // more. Chunks are counted from the start of the range; reads aligned to the file's own chunk
  // boundaries would show up as writes of 10, 262144 and 11.
  ResponseRecorder r;
  serve(r, "GET", "/big.dat",
        Header{{"Range", {"bytes=" + std::to_string(from) + "-" + std::to_string(to)}}});
  EXPECT_EQ(r.Code, 206);
  EXPECT_TRUE(r.Body == want.substr(from, to - from + 1));
  EXPECT_EQ(r.Writes, (std::vector<size_t>{fileChunkSize, 21}));
}

// Memory does not grow with the file: serving 32 MiB allocates no more than serving 64 KiB.
TEST_F(FileServerTest, CostDoesNotGrowWithFileSize) {
  write(root_ / "small.bin", pattern(64 * 1024));
  write(root_ / "large.bin", pattern(32 * 1024 * 1024));
  // Counts bytes and drops them. A ResponseRecorder keeps the body, so its own memory would grow
  // with the file and spoil the comparison.
  class sink final : public ResponseWriter {
   public:
    http::Header& Header() override { return h; }
    void WriteHeader(int) override {}
    base::IOResult Write(std::span<const uint8_t> p) override {
      n += p.size();
      return {p.size(), nullptr};
    }
    http::Header h;
    size_t n = 0;
  };
  auto allocationsFor = [&](std::string_view target) {
    sink w;
    // Set before the counter is first read, so that building it is not charged to the request.
    w.h = Header(8);
    uint64_t before = platform::testing::Allocations();
    // The count includes parsing the target and building the Request. The two targets have equal
    // length and the same extension, so that part is alike for both.
    serve(w, "GET", target);
    uint64_t used = platform::testing::Allocations() - before;
    return std::pair(used, w.n);
  };
  allocationsFor("/small.bin");  // the chunk pool gets its buffer
  auto [small, smallBytes] = allocationsFor("/small.bin");
  auto [large, largeBytes] = allocationsFor("/large.bin");
  // The byte counts prove that both files were really served; two 404 answers could also have
  // equal allocation counts.
  EXPECT_EQ(smallBytes, 64u * 1024);
  EXPECT_EQ(largeBytes, 32u * 1024 * 1024);
  // Exact equality is the point: the large file takes 128 chunks against one, so a single
  // allocation per chunk would add 127.
  EXPECT_EQ(large, small);
  // An idle buffer in the pool shows that the chunk was given back after the requests.
  EXPECT_GT(fileChunkPool().stats().Idle, 0u);
}

TEST_F(FileServerTest, FileThatShrinksWhileSentAbortsTheResponse) {
  class truncating final : public ResponseWriter {
   public:
    explicit truncating(fs::path p) : p_(std::move(p)) {}
    http::Header& Header() override { return h_; }
    void WriteHeader(int) override {}
    base::IOResult Write(std::span<const uint8_t> p) override {
      // Cuts the file to 1000 bytes during the first write, when the server already holds the
      // first 262144 bytes. Its next read starts beyond the new end and finds nothing, although
      // the full length was promised.
      if (writes++ == 0) fs::resize_file(p_, 1000);
      return {p.size(), nullptr};
    }
    int writes = 0;

   private:
    fs::path p_;
    http::Header h_;
  };
  truncating w(root_ / "big.dat");
  try {
    serve(w, "GET", "/big.dat");
    // Reached only if serve returns normally, which would pass a cut-off body as a finished
    // response.
    ADD_FAILURE() << "no fault";
  } catch (const HandlerFault& f) {
    EXPECT_TRUE(base::Is(f.value(), ErrAbortHandler));
  }
  // The first chunk went out and nothing followed it, neither padding nor an error text.
  EXPECT_EQ(w.writes, 1);
}

// The status stays 200 because it is settled before the first body write fails. An exception
// escaping from serve would fail this test, so simply returning is part of what is checked.
TEST_F(FileServerTest, FailedWriteEndsQuietly) {
  ResponseRecorder w;
  w.FailWrites = true;
  serve(w, "GET", "/big.dat");
  EXPECT_EQ(w.Code, 200);
  EXPECT_TRUE(w.Body.empty());
}

TEST_F(FileServerTest, CallersContentTypeIsKeptAndMissingRootIsNotFound) {
  ResponseRecorder w;
  // Must be set before serving. The .txt extension would otherwise give text/plain, so the custom
  // value shows that the server left the field alone.
  w.Header().Set("Content-Type", "application/x-custom");
  serve(w, "GET", "/hello.txt");
  EXPECT_EQ(w.Sent.Get("Content-Type"), "application/x-custom");

  // Creating a server over a directory that does not exist must succeed; the absence only shows
  // per request, as 404 and not 500. It is called directly because serve always uses server_.
  auto missing = FileServer((base_ / "nothing-here").string());
  ResponseRecorder m;
  Request r;
  r.Method = "GET";
  r.URL = *ParseRequestURI("/hello.txt");
  missing->ServeHTTP(m, r);
  EXPECT_EQ(m.Code, 404);

  // A request without a URL cannot name a file.
  ResponseRecorder n;
  Request bare;
  bare.Method = "GET";
  server_->ServeHTTP(n, bare);
  EXPECT_EQ(n.Code, 404);  // the root, which has no index
}

}  // namespace
}  // namespace platform::http
