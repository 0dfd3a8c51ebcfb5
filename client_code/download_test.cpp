#include "client_code/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client_code/client.h"
#include "platform/http/url.h"
#include "server_code/process_testing.h"

namespace quic::client_code {
namespace {

namespace fs = std::filesystem;
using server_code::testing::Exists;
using server_code::testing::ReadFile;
using server_code::testing::TempDir;
using server_code::testing::WriteFile;

// Everything under root that is not under skip, with the contents of regular files.
std::map<std::string, std::string> snapshot(const std::string& root, const std::string& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string p = it->path().string();
    if (p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out[p] = it->is_regular_file() && !it->is_symlink() ? ReadFile(p) : "<not a file>";
  }
  return out;
}

// A download directory with hostile things in it, beside a directory it must never reach.
class DownloadPaths : public ::testing::Test {
 protected:
  DownloadPaths() {
    fs::create_directories(downloads + "/sub");
    fs::create_directories(outside);
    WriteFile(outside + "/target.txt", "outside, keep");
    WriteFile(outside + "/hard.txt", "outside, hard-linked");
    WriteFile(downloads + "/existing.txt", "old contents");
    fs::create_directory_symlink(outside, downloads + "/linkdir");
    fs::create_symlink(outside + "/target.txt", downloads + "/linkfile");
    fs::create_symlink(outside + "/new.txt", downloads + "/dangling");
    fs::create_hard_link(outside + "/hard.txt", downloads + "/hard");
    ::mkfifo((downloads + "/fifo").c_str(), 0666);
  }

  // Stores text at the decoded path; the error, or null.
  Error store(std::string_view path, const std::string& text) {
    auto f = createStoredFile(downloads, path);
    if (!f.ok()) return f.error();
    if (Error err = f->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()})) {
      return err;
    }
    return f->Close();
  }

  TempDir tmp;
  const std::string downloads = tmp / "downloads";
  const std::string outside = tmp / "outside";
};

TEST_F(DownloadPaths, NothingIsEverWrittenOutsideTheDownloadDirectory) {
  const auto before = snapshot(tmp.path(), downloads);
  struct Case {
    std::string path;   // the decoded path (what the URL parser gives)
    const char* file;   // where it lands below downloads; null: refused
    const char* error;  // part of the refusal's text
  };
  const std::vector<Case> cases = {
      {"/a.txt", "a.txt", nullptr},
      {"/sub/b.txt", "sub/b.txt", nullptr},
      {"/existing.txt", "existing.txt", nullptr},  // truncated, then written
      {"/%2e%2e", "%2e%2e", nullptr},              // a literal name: never decoded twice
      {"/x\n", "x\n", nullptr},
      {"", nullptr, "names the download directory"},
      {"/", nullptr, "names the download directory"},
      {"a.txt", nullptr, "does not start with"},
      {"/../outside/x", nullptr, "\"..\" segment"},
      {"/sub/../../outside/target.txt", nullptr, "\"..\" segment"},
      {"/..", nullptr, "\"..\" segment"},
      {"/./a.txt", nullptr, "\"..\" segment"},
      {"//" + outside.substr(1) + "/target.txt", nullptr, "empty segment"},
      {"/sub/", nullptr, "empty segment"},
      {"/sub//b.txt", nullptr, "empty segment"},
      {std::string("/a\0b", 4), nullptr, "NUL byte"},
      {"/nodir/x", nullptr, "No such file or directory"},  // directories are never made
      {"/linkdir/x", nullptr, "linkdir is a symbolic link"},
      {"/linkdir/target.txt", nullptr, "linkdir is a symbolic link"},
      {"/linkfile", nullptr, "linkfile is a symbolic link"},
      {"/dangling", nullptr, "dangling is a symbolic link"},
      {"/hard", nullptr, "other hard links"},
      {"/fifo", nullptr, "/fifo: "},
      {"/sub", nullptr, "Is a directory"},
      {"/existing.txt/x", nullptr, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::http::URL{.Path = c.path}.EscapedPath());
    Error err = store(c.path, "new contents");
    if (c.file) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(ReadFile(downloads + "/" + c.file), "new contents");
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
  }
  EXPECT_EQ(snapshot(tmp.path(), downloads), before);
  EXPECT_FALSE(Exists(downloads + "/nodir"));
  EXPECT_EQ(ReadFile(downloads + "/hard"), "outside, hard-linked");
}

// URLs from the command line, and paths a server names in the body of the "follow" test case:
// the URL parser decodes once, and that decoded path is what must be stored safely.
TEST_F(DownloadPaths, URLsAndFollowBodies) {
  const auto before = snapshot(tmp.path(), downloads);
  struct Case {
    std::string url;   // a command-line URL
    std::string body;  // when set: the body naming the next path
    const char* file;  // null: refused
  };
  const std::vector<Case> cases = {
      {"https://h/%2e%2e/outside/x", "", nullptr},
      {"https://h/%2E%2E%2Foutside%2Fx", "", nullptr},
      {"https://h/sub/%2e%2e/%2e%2e/outside/x", "", nullptr},
      {"https://h/a%00b", "", nullptr},
      {"https://h/linkdir%2Fx", "", nullptr},
      {"https://h", "", nullptr},
      {"https://h/sub%2Fc.txt", "", "sub/c.txt"},
      {"https://h/%252e%252e", "", "%2e%2e"},
      {"https://h/first", "/../outside/x", nullptr},
      {"https://h/first", "/sub/../../outside/target.txt", nullptr},
      {"https://h/first", "/linkdir/x", nullptr},
      {"https://h/first", "/linkfile", nullptr},
      {"https://h/first", std::string("/a\0b", 4), nullptr},
      {"https://h/first", "//" + outside.substr(1) + "/x", nullptr},
      {"https://h/first", "https://evil.example/x", nullptr},
      {"https://h/first", "/", nullptr},
      {"https://h/first", "", nullptr},
      {"https://h/first", "/%2e%2e/x", nullptr},  // literal: needs a directory "%2e%2e"
      {"https://h/first", "/sub/d.txt", "sub/d.txt"},
      {"https://h/first", "e.txt", "e.txt"},  // written out as "/e.txt"
      {"https://h/first", "/f.txt\n", "f.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + platform::http::URL{.Path = c.body}.EscapedPath());
    std::string url = c.url;
    if (!c.body.empty() || c.url.ends_with("/first")) {
      auto next = followURL(c.url, c.body);
      ASSERT_TRUE(next.ok()) << next.error().message();
      url = *next;
    }
    auto u = platform::http::ParseURL(url);
    Error err = u.ok() ? store(u->Path, "body") : u.error();
    if (c.file) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(ReadFile(downloads + "/" + c.file), "body");
    } else {
      EXPECT_TRUE(err) << u->Path;
    }
  }
  EXPECT_EQ(snapshot(tmp.path(), downloads), before);
}

TEST(DownloadFile, DownloadsMustBeSet) {
  auto f = createStoredFile("", "/a.txt");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "DOWNLOADS is not set");
}

// A body of many reads of any size (empty ones, data with the end) arrives whole, through
// buffers smaller and larger than it; a read error ends the copy with that error.
TEST(WriteBody, CollectsReadsIntoLargeWrites) {
  struct chunkedReader final : platform::http::Reader {
    std::deque<std::string> chunks;
    Error last = ErrEOF;
    IOResult Read(std::span<uint8_t> p) override {
      if (chunks.empty()) return {0, last};
      std::string& c = chunks.front();
      const size_t n = std::min(p.size(), c.size());
      std::copy_n(c.begin(), n, p.begin());
      c.erase(0, n);
      if (!c.empty()) return {n, nullptr};
      chunks.pop_front();
      // The last bytes may come with the end.
      return {n, chunks.empty() && last == ErrEOF ? ErrEOF : Error()};
    }
  };
  const Error broken = NewError("stream reset");
  struct Case {
    std::vector<std::string> chunks;
    size_t bufSize;
    Error end;
  };
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = char(i * 7 + i / 1000);
  std::vector<std::string> bigChunks;
  for (size_t at = 0; at < big.size(); at += 1200)
    bigChunks.push_back(big.substr(at, 1200));
  const std::vector<Case> cases = {
      {{}, 16, ErrEOF},          {{"", "abc", "", "defgh"}, 4, ErrEOF},  {{"abcd"}, 4, ErrEOF},
      {{"ab", "cd"}, 3, broken}, {bigChunks, downloadChunkSize, ErrEOF},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string path = tmp / "f";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    storedFile f(fd, path);
    chunkedReader r;
    r.chunks.assign(c.chunks.begin(), c.chunks.end());
    r.last = c.end;
    std::vector<uint8_t> buf(c.bufSize);
    Error err = writeBody(r, f, buf);
    std::string want;
    for (const auto& s : c.chunks)
      want += s;
    if (c.end == ErrEOF) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err, c.end);
    }
    ASSERT_FALSE(f.Close());
    // Bytes read before a failure are written too: the file shows how far the body got.
    EXPECT_EQ(ReadFile(path), want);
  }
}

}  // namespace
}  // namespace quic::client_code
