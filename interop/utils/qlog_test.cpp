/*
 * Drives the qlog factory and its tracers and judges them by what they leave behind: trace files,
 * log lines, open descriptors, threads and exit codes. Tests of the factory set QLOGDIR through an
 * Env object, in many cases to a path inside a TempDir. Both undo their work on destruction, and
 * Env is declared after TempDir, so the variable is restored before the directory goes. Traces are
 * read back only after the tracer's Close, when the file is complete.
 */
#include "interop/utils/qlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "interop/utils/file.h"
#include "platform/log/log_capture.h"
#include "qlog/qlog.h"
#include "qlog/testing.h"

namespace quic::interop::utils {
namespace {

namespace fs = std::filesystem;
using protocol::ConnectionID;
using protocol::ParseConnectionID;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "corvane-qlog-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Sets an environment variable for the lifetime of the object.
class Env {
 public:
  Env(const char* name, const char* value) : name(name) {
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = getenv(name)) saved = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is unset again rather than left empty; saved tells the two
  // apart.
  ~Env() {
    if (saved) {
      setenv(name, saved->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  // Not copied: the name must outlive the object, as the string literals used here do.
  const char* name;
  std::optional<std::string> saved;
};

// A file that cannot be opened gives no lines, which the tests' line counts then catch.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

// Two digits make one byte, so "3031" gives 0x30 0x31; an odd last digit is ignored.
std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    b.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return b;
}

// The count includes the descriptor that the directory iteration itself holds, so only the
// difference between two calls means anything.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
    n++;
  return n;
}

TEST(QLOGFactoryTest, NoDirectoryNoTracer) {
  // nullptr unsets the variable and "" sets it empty; the cast gives both elements of the list the
  // same type.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    Env env("QLOGDIR", value);
    platform::log::LogCapture log;
    EXPECT_EQ(NewQLOGConnectionTracer({}, protocol::PerspectiveServer, ConnectionID()), nullptr);
    EXPECT_TRUE(log.Lines().empty());
  }
}

// The file name is the hexadecimal encoding of the ID's text, itself hexadecimal: decoding
// the name twice gives the ID back.
TEST(QLOGFactoryTest, FileNameDecodesToTheConnectionID) {
  struct Case {
    std::vector<uint8_t> id;
    std::string name;
  };
  // Each ID byte becomes two characters of text and each character two digits of the name, so the
  // last ID's 20 bytes give 40 characters and 80 digits.
  const std::vector<Case> cases = {
      {{0x01, 0xab}, "30316162.qlog"},
      {{}, "28656d70747929.qlog"},
      {{0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
        0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0xf1, 0xf2, 0xf3},
       "6666303031313232333334343535363637373838393961616262636364646565663066316632663"
       "3.qlog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Trailing slashes are dropped from the path.
    Env env("QLOGDIR", (tmp.path + "//").c_str());
    platform::log::LogCapture log;
    const ConnectionID id = ParseConnectionID(c.id);
    auto t = NewQLOGConnectionTracer({}, protocol::PerspectiveClient, id);
    ASSERT_NE(t, nullptr);
    // One event, so that the closed trace has two lines: the header, which carries the ID, and
    // this event.
    t->LossTimerCanceled();
    t->Close();
    const std::string path = tmp.path + "/" + c.name;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Created qlog file: " + path});

    std::vector<std::string> lines = readLines(path);
    EXPECT_EQ(qlog::testing::CheckTrace(lines), "");
    EXPECT_EQ(lines.size(), 2u);
    // Drops the five characters of ".qlog".
    const std::string stem = c.name.substr(0, c.name.size() - 5);
    std::vector<uint8_t> text = unhex(stem);
    const std::string idText(text.begin(), text.end());
    EXPECT_EQ(idText, id.String());
    // The text of an empty ID is "(empty)", which is not hexadecimal, so it cannot be decoded a
    // second time.
    if (!c.id.empty()) {
      EXPECT_EQ(unhex(idText), c.id);
    }
    EXPECT_NE(lines[0].find("\"ODCID\":\"" + idText + "\""), std::string::npos);
  }
}

TEST(QLOGFactoryTest, MissingDirectoriesAreCreated) {
  TempDir tmp;
  // Three levels are missing, so a single mkdir of the full path would fail.
  const std::string dir = tmp.path + "/a/b/c";
  Env env("QLOGDIR", dir.c_str());
  platform::log::LogCapture log;
  auto t = NewQLOGConnectionTracer({}, protocol::PerspectiveServer, ConnectionID());
  ASSERT_NE(t, nullptr);
  t->Close();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::exists(dir + "/28656d70747929.qlog"));
}

// A second connection with the same ID (a client may pick one twice, a malicious one will)
// runs untraced instead of truncating and sharing the first one's file.
TEST(QLOGFactoryTest, AnExistingFileIsNeverShared) {
  TempDir tmp;
  Env env("QLOGDIR", tmp.path.c_str());
  platform::log::LogCapture log;
  const ConnectionID id = ParseConnectionID(std::vector<uint8_t>{0x01, 0xab});
  auto first = NewQLOGConnectionTracer({}, protocol::PerspectiveServer, id);
  ASSERT_NE(first, nullptr);
  first->LossTimerCanceled();
  auto second = NewQLOGConnectionTracer({}, protocol::PerspectiveServer, id);
  EXPECT_EQ(second, nullptr);
  // An event after the refusal shows that the first trace goes on undisturbed: the header and two
  // events make the three lines expected below.
  first->LossTimerCanceled();
  first->Close();

  const std::string path = tmp.path + "/30316162.qlog";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Created qlog file: " + path,
                                                   "Failed to create qlog file " + path +
                                                       ": open " + path + ": File exists"}));
  std::vector<std::string> lines = readLines(path);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(qlog::testing::CheckTrace(lines), "");
}

TEST(QLOGFactoryTest, AFileInPlaceOfTheDirectory) {
  TempDir tmp;
  const std::string notDir = tmp.path + "/file";
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the factory meets it.
  std::ofstream(notDir) << "x";
  Env env("QLOGDIR", notDir.c_str());
  platform::log::LogCapture log;
  PrepareQLOGDir();  // exists: left alone
  // The existence check is satisfied by a plain file, so the failure comes from opening a path
  // that runs through it.
  EXPECT_EQ(NewQLOGConnectionTracer({}, protocol::PerspectiveClient, ConnectionID()), nullptr);
  const std::string path = notDir + "/28656d70747929.qlog";
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Failed to create qlog file " + path + ": open " +
                                                  path + ": Not a directory"});
}

TEST(QLOGFactoryTest, UncreatableDirectoryEndsTheProgramAtStartUp) {
  // This style runs the child by starting the test program anew instead of only forking, which
  // matters once earlier tests have started a writer thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // /proc exists, so creation gets past it and stops at the next prefix; that is why the expected
  // message names /proc/corvane-absent and not the whole path.
  Env env("QLOGDIR", "/proc/corvane-absent/qlog");
  EXPECT_EXIT(PrepareQLOGDir(), ::testing::ExitedWithCode(1),
              "failed to create qlog dir /proc/corvane-absent/qlog: mkdir /proc/corvane-absent: "
              "No such file or directory");
  // Should the directory go missing later, a connection ends the process the same way.
  EXPECT_EXIT(NewQLOGConnectionTracer({}, protocol::PerspectiveServer, ConnectionID()),
              ::testing::ExitedWithCode(1), "failed to create qlog dir");
}

TEST(QLOGFactoryTest, PrepareCreatesTheDirectory) {
  TempDir tmp;
  const std::string dir = tmp.path + "/x/y";
  {
    Env env("QLOGDIR", dir.c_str());
    PrepareQLOGDir();
  }
  EXPECT_TRUE(fs::is_directory(dir));
  // With the variable unset the directory name is empty, and PrepareQLOGDir returns without
  // looking at the file system.
  Env unset("QLOGDIR", nullptr);
  PrepareQLOGDir();  // nothing to do
}

// After a write error the trace stops, the error is logged once, and the file is closed.
TEST(QLOGFactoryTest, AFailedTraceClosesItsFile) {
  platform::log::LogCapture log;
  const int before = openDescriptors();
  // /dev/full can be opened but fails every write with ENOSPC, so the error arises while tracing
  // and not in OpenFile.
  auto f = OpenFile("/dev/full", O_WRONLY, 0);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(openDescriptors(), before + 1);
  auto t = qlog::NewConnectionTracer(std::move(*f), protocol::PerspectiveClient, ConnectionID());
  for (int i = 0; i < 200; i++)
    t->UpdatedPTOCount(uint32_t(i));
  t->Close();
  // Back to the first count: the descriptor is released although the trace failed.
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "exporting qlog failed: write /dev/full: No space left on device"});
}

// A server with 200 traced connections at once: one writer thread writes all the files, and
// each file is complete and valid once its trace is closed (as a program finds them after it
// has closed its connections and exited).
TEST(QLOGFactoryTest, ManyTraceFilesShareOneWriterThread) {
  TempDir tmp;
  Env env("QLOGDIR", tmp.path.c_str());
  platform::log::LogCapture log;
  constexpr int kTraces = 200, kEvents = 500;
  // Counted before the first tracer exists. A writer thread started by an earlier test is already
  // included, so the check below allows at most one more instead of demanding exactly one.
  const int before = qlog::testing::Threads();
  std::vector<std::shared_ptr<logging::ConnectionTracer>> tracers;
  for (int i = 0; i < kTraces; i++) {
    // The index is spread over two bytes, high byte first, so each trace gets its own ID and file
    // name: index 199 gives 00 c7.
    tracers.push_back(NewQLOGConnectionTracer(
        {}, protocol::PerspectiveServer,
        ParseConnectionID(std::vector<uint8_t>{uint8_t(i >> 8), uint8_t(i)})));
    ASSERT_NE(tracers.back(), nullptr);
  }
  const logging::ShortHeader h{.DestConnectionID = ParseConnectionID(std::vector<uint8_t>{1, 2}),
                               .PacketNumberLen = 2,
                               .KeyPhase = protocol::KeyPhaseOne};
  // Goes round all tracers for each event instead of finishing one trace at a time, so that all
  // 200 have output pending side by side.
  for (int e = 0; e < kEvents; e++) {
    for (auto& t : tracers) {
      std::vector<logging::Frame> frames;
      frames.push_back(logging::StreamFrame{.StreamID = 0, .Offset = e * 1200, .Length = 1200});
      t->ReceivedShortHeaderPacket(h, 1252, std::move(frames));
    }
  }
  // Checked while every trace is still open, when a thread per trace would show up as 200 more.
  EXPECT_LE(qlog::testing::Threads(), before + 1);
  EXPECT_EQ(qlog::testing::ThreadsNamed("qlog writer"), 1);
  // Taken with all files open; each Close must have given its descriptor back by the time it
  // returns, so the count falls by exactly 200.
  const int descriptors = openDescriptors();
  for (auto& t : tracers)
    t->Close();
  EXPECT_EQ(openDescriptors(), descriptors - kTraces);
  int files = 0;
  for (const auto& e : fs::directory_iterator(tmp.path)) {
    SCOPED_TRACE(e.path().string());
    const std::vector<std::string> lines = readLines(e.path());
    // The header and one line per event: 501 lines, so no event was lost or split.
    EXPECT_EQ(lines.size(), 1u + kEvents);
    EXPECT_EQ(qlog::testing::CheckTrace(lines), "");
    files++;
  }
  // Without this count the loop would also pass on an empty directory.
  EXPECT_EQ(files, kTraces);
}

}  // namespace
}  // namespace quic::interop::utils
