/*
 * Runs a program as a child process and gathers its output, with small file and environment
 * helpers for the tests around it. RunProgram builds the environment and argument arrays, ties the
 * child's output to two pipes, and lets drain read them until they end or the limit passes; only
 * then does it collect the exit status. A failed spawn is returned in the result, while failures
 * of the test's own pipes or files end in fatal.
 */
#include "server_code/process_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/error.h"

namespace quic::server_code::testing {

namespace {

using clock = std::chrono::steady_clock;

// Reads both pipes until both end or the deadline passes; false at the deadline.
bool drain(int outFd, int errFd, std::string& out, std::string& err, clock::time_point deadline) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    // The count is cut to whole milliseconds, so less than one left already counts as the
    // deadline.
    if (left <= 0) return false;
    int r = ::poll(fds, 2, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) platform::base::fatal("poll: {}", std::strerror(errno));
    for (int i = 0; i < 2; i++) {
      // Any event leads to a read, a hang-up included: the read returns what is still in the pipe,
      // or 0 at its end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so an ended pipe no longer wakes the loop, and two
        // of them finish it.
        fds[i].fd = -1;
      }
    }
  }
  return true;
}

}  // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds limit) {
  std::vector<std::string> envText;
  for (const auto& [k, v] : env)
    envText.push_back(k + "=" + v);
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A value in env wins; without this check the name would stand in the child's environment
    // twice.
    if (const char* v = std::getenv(pass); v && !env.contains(pass)) {
      envText.push_back(std::string(pass) + "=" + v);
    }
  }
  // The pointers lead into the strings of envText, which must not grow from here on, since growth
  // may move them. argText below follows the same rule.
  std::vector<char*> envp;
  for (auto& e : envText)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe descriptors themselves out of the child; the copies made by dup2 on 1
  // and 2 do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    platform::base::fatal("pipe2: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = 0;
  int r = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed right after this. While one stayed open, drain would never
  // see the end of that pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ProcessResult res;
  // posix_spawn returns the error number instead of setting errno.
  if (r != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    res.err = "posix_spawn " + program + ": " + std::strerror(r);
    return res;
  }

  // Reading comes before waitpid because a child that fills a pipe blocks until someone reads it,
  // and would never exit.
  const bool done = drain(outPipe[0], errPipe[0], res.out, res.err, clock::now() + limit);
  if (!done) {
    // Only the child started here is killed.
    ::kill(pid, SIGKILL);
    // The second drain collects output written before the kill. Its own five seconds bound the
    // wait if a descendant of the child still holds a write end.
    res.timedOut = true;
    (void)drain(outPipe[0], errPipe[0], res.out, res.err, clock::now() + std::chrono::seconds(5));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that exits by itself between the deadline and the kill still counts as timed out, so
  // exitCode stays -1.
  if (WIFEXITED(status) && !res.timedOut) res.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

std::map<std::string, std::string> WithEnv(std::map<std::string, std::string> base,
                                           const std::map<std::string, std::string>& changes) {
  for (const auto& [k, v] : changes) {
    if (v.empty()) {
      base.erase(k);
    } else {
      base[k] = v;
    }
  }
  return base;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/corvane_programs_test.XXXXXX";
  if (!::mkdtemp(tmpl)) platform::base::fatal("mkdtemp: {}", std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which in a destructor would
  // end the process.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f.good()) platform::base::fatal("writing {} failed", path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // A dangling symbolic link counts as existing, and any failure of lstat counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace quic::server_code::testing
