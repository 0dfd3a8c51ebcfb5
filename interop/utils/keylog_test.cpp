/*
 * Checks the key log against real files in temporary directories named after the process ID. The
 * tests steer GetSSLKeyLog through SSLKEYLOGFILE, which is process-wide, so each unsets it again.
 * The file is read back while the writer still has it open, to see what has already reached it.
 */
#include "interop/utils/keylog.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quic::interop::utils {
namespace {

namespace fs = std::filesystem;

// Opens the file afresh on each call, so bytes still held in a writer's buffer would not show. A
// file that cannot be opened reads as empty too.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KeyLogTest, Opening) {
  const fs::path dir = fs::temp_directory_path() / ("corvane-keylog-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "keys.log").string();

  // getenv gives null for an unset variable and an empty string for an empty one; both must
  // succeed with a null pointer.
  unsetenv("SSLKEYLOGFILE");
  auto none = GetSSLKeyLog();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  setenv("SSLKEYLOGFILE", "", 1);
  auto empty = GetSSLKeyLog();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, nullptr);

  // An existing file is truncated.
  std::ofstream(path) << "old contents\n";
  setenv("SSLKEYLOGFILE", path.c_str(), 1);
  auto w = GetSSLKeyLog();
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_NE(*w, nullptr);
  EXPECT_EQ(readFile(path), "");
  const std::string line = "CLIENT_HANDSHAKE_TRAFFIC_SECRET 00 11\n";
  IOResult r = (*w)->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  EXPECT_EQ(r.n, line.size());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(readFile(path), line);  // unbuffered
  EXPECT_FALSE((*w)->Close());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_read, fs::perms::owner_read);

  // O_CREAT makes the file but not its parent directories, so the open fails.
  const std::string missing = (dir / "no" / "such" / "keys.log").string();
  setenv("SSLKEYLOGFILE", missing.c_str(), 1);
  auto failed = GetSSLKeyLog();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "open " + missing + ": No such file or directory");

  unsetenv("SSLKEYLOGFILE");
  fs::remove_all(dir);
}

TEST(KeyLogTest, Writer) {
  EXPECT_FALSE(KeyLogWriter(nullptr));

  const fs::path dir = fs::temp_directory_path() / ("corvane-keylog-w-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "keys.log").string();
  setenv("SSLKEYLOGFILE", path.c_str(), 1);
  auto kl = GetSSLKeyLog();
  // The variable matters only while opening, so it can go before the first line is written.
  unsetenv("SSLKEYLOGFILE");
  ASSERT_TRUE(kl.ok()) << kl.error().message();
  // Passes a copy of the pointer, so the test can still close the file underneath the writer.
  auto write = KeyLogWriter(*kl);
  ASSERT_TRUE(write);
  write("CLIENT_TRAFFIC_SECRET_0 00 11\n");
  write("SERVER_TRAFFIC_SECRET_0 00 22\n");
  EXPECT_EQ(readFile(path), "CLIENT_TRAFFIC_SECRET_0 00 11\nSERVER_TRAFFIC_SECRET_0 00 22\n");
  // From here the descriptor is -1, so the next write(2) fails and the callback drops the error.
  ASSERT_FALSE((*kl)->Close());
  write("CLIENT_TRAFFIC_SECRET_0 00 33\n");  // fails quietly: the handshake goes on
  EXPECT_EQ(readFile(path), "CLIENT_TRAFFIC_SECRET_0 00 11\nSERVER_TRAFFIC_SECRET_0 00 22\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quic::interop::utils
