#pragma once
// Test support for the interop programs' tests: runs a program as a child process with exactly
// the environment given (plus the sanitizers' options of the test's own environment, so that
// sanitizer builds report as they do in the test), and a temporary directory that goes away
// with its object.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quic::server_code::testing {

struct ProcessResult {
  // The exit status; -1 when the process ended by a signal (signal says which) or was killed
  // at the time limit (timedOut).
  int exitCode = -1;
  int signal = 0;
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs program with args (argv[1..]) and env ("NAME" -> value; nothing else is inherited but
// ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS and LSAN_OPTIONS), standard input closed. A
// process still running after limit is killed (SIGKILL) and reported as timed out.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// base with changes applied: a change with an empty value unsets the variable.
std::map<std::string, std::string> WithEnv(std::map<std::string, std::string> base,
                                           const std::map<std::string, std::string>& changes);

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes text to path (created or truncated); fails the process on error.
void WriteFile(const std::string& path, const std::string& text);
// The contents of path; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Whether path exists (without following a final symbolic link).
bool Exists(const std::string& path);

}  // namespace quic::server_code::testing
