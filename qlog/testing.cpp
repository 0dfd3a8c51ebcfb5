/*
 * An in-memory sink for tests, with helpers that count threads and check a finished trace. Writers
 * made by Sink::Writer store bytes, counters and flags in the Sink under its mutex, so a test can
 * read them or steer the writes from another thread. To stall a write, call Hold, start the write
 * on another thread, let WaitBlocked return, then call Release.
 */
#include "qlog/testing.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/json/check.h"

namespace quic::qlog::testing {

// Refers to the Sink without owning it, so the Sink must outlive each writer.
class Sink::writer final : public utils::WriteCloser {
 public:
  explicit writer(Sink& s) : s(s) {}

  IOResult Write(std::span<const uint8_t> p) override {
    std::unique_lock lk(s.mu);
    if (s.held) {
      s.blocked++;
      // WaitBlocked waits on the same condition variable; raising blocked and notifying here is
      // what wakes it.
      s.cv.notify_all();
      s.cv.wait(lk, [&] { return !s.held; });
      s.blocked--;
    }
    if (s.delay.count() > 0) {
      lk.unlock();
      std::this_thread::sleep_for(s.delay);
      lk.lock();
    }
    int n = s.writes++;
    // Writes are numbered from 0 and failed ones count too: with failFrom 2, the first two succeed
    // and later ones store nothing. A negative failFrom turns failures off.
    if (s.failFrom >= 0 && n >= s.failFrom) return {0, s.failErr};
    s.data.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), nullptr};
  }

  Error Close() override {
    std::lock_guard lk(s.mu);
    s.closed = true;
    return nullptr;
  }

 private:
  Sink& s;
};

std::unique_ptr<utils::WriteCloser> Sink::Writer() { return std::make_unique<writer>(*this); }

std::string Sink::Data() const {
  std::lock_guard lk(mu);
  return data;
}

std::vector<std::string> Sink::Lines() const {
  std::string d = Data();
  std::vector<std::string> lines;
  size_t start = 0;
  // Empty lines are kept: "a\n\nb" gives "a", "" and "b".
  for (size_t nl; (nl = d.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(d.substr(start, nl - start));
  }
  if (start < d.size()) lines.push_back(d.substr(start));  // an unterminated last line
  return lines;
}

int Sink::Writes() const {
  std::lock_guard lk(mu);
  return writes;
}

bool Sink::Closed() const {
  std::lock_guard lk(mu);
  return closed;
}

void Sink::FailFrom(int n, Error err) {
  std::lock_guard lk(mu);
  failFrom = n;
  failErr = std::move(err);
}

void Sink::Hold() {
  std::lock_guard lk(mu);
  held = true;
}

void Sink::Release() {
  std::lock_guard lk(mu);
  held = false;
  cv.notify_all();
}

void Sink::WaitBlocked() {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return blocked > 0; });
}

void Sink::SetDelay(std::chrono::microseconds d) {
  std::lock_guard lk(mu);
  delay = d;
}

void Sink::Reserve(size_t n) {
  std::lock_guard lk(mu);
  data.reserve(n);
}

namespace {

// The names of the process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

}  // namespace

int Threads() { return int(threadNames().size()); }

// Linux keeps at most 15 characters of a thread name, so a longer name matches nothing.
int ThreadsNamed(std::string_view name) {
  int n = 0;
  for (const std::string& t : threadNames())
    n += t == name;
  return n;
}

// Returns an empty string when the checks pass, else the first problem found, with lines counted
// from 1.
std::string CheckTrace(const std::vector<std::string>& lines) {
  if (lines.empty()) return "no header line";
  if (!lines[0].starts_with(R"({"qlog_format":"NDJSON","qlog_version":"draft-02",)")) {
    return "line 1 is not a trace header";
  }
  double last = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (std::string err = platform::json::CheckJSON(lines[i]); !err.empty()) {
      return fmt::format("line {}: {}", i + 1, err);
    }
    if (i == 0) continue;
    const std::string_view l = lines[i];
    if (!l.starts_with(R"({"time":)")) return fmt::format("line {}: no \"time\" first", i + 1);
    const size_t name = l.find(R"(,"name":")");
    const size_t data = l.find(R"(","data":{)");
    if (name == std::string_view::npos || data == std::string_view::npos || data < name) {
      return fmt::format("line {}: not \"time\", \"name\", \"data\"", i + 1);
    }
    // Skips the 8 characters of {"time": and lets strtod stop at the comma after the number; equal
    // times pass, a smaller one is an error.
    const double t = std::strtod(lines[i].c_str() + 8, nullptr);
    if (t < last) return fmt::format("line {}: time {} before {}", i + 1, t, last);
    last = t;
  }
  return "";
}

}  // namespace quic::qlog::testing
