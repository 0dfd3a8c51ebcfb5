#pragma once
// Test support for traces: an in-memory sink that can hold or fail writes, and a check of a
// whole trace's lines. Tests of traced connections use these to read what a tracer wrote:
//
//   qlog::testing::Sink sink;
//   config.Tracer = [&](auto&&, Perspective p, const ConnectionID& id) {
//     return qlog::NewConnectionTracer(sink.Writer(), p, id);
//   };
//   ... run the connection until it is closed ...
//   EXPECT_EQ(qlog::testing::CheckTrace(sink.Lines()), "");

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/buffered_write_closer.h"
#include "platform/base/error.h"

namespace quic::qlog::testing {

// Thread-safe: the writer thread writes while the test reads.
class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // A write-closer into this sink (the sink must outlive it).
  std::unique_ptr<utils::WriteCloser> Writer();

  // Everything written so far, and the same split into lines (without their line feeds).
  std::string Data() const;
  std::vector<std::string> Lines() const;
  // Write calls made (also failed ones), and whether Close was called.
  int Writes() const;
  bool Closed() const;

  // Writes from the n-th on (0-based, counting every Write) fail with err and take nothing.
  void FailFrom(int n, Error err);
  // While held, Write blocks (a disk that does not keep up); Release lets them go on.
  void Hold();
  void Release();
  // Waits until a Write is blocked by Hold.
  void WaitBlocked();
  // Every Write takes at least d (a slow disk).
  void SetDelay(std::chrono::microseconds d);
  // Room for n bytes, so that writes into the sink allocate nothing.
  void Reserve(size_t n);

 private:
  class writer;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string data;
  int writes = 0;
  bool closed = false;
  int failFrom = -1;
  Error failErr;
  bool held = false;
  int blocked = 0;
  std::chrono::microseconds delay{0};
};

// The threads of the process (/proc/self/task), and those of them with the given name (the
// qlog writer thread is "qlog writer").
int Threads();
int ThreadsNamed(std::string_view name);

// The empty string when lines form a trace: a header line, then event lines with "time",
// "name" and "data" in that order and times that never decrease, each line one JSON value in
// valid UTF-8 (platform::json::CheckJSON). Otherwise the first problem, with its line number.
std::string CheckTrace(const std::vector<std::string>& lines);

}  // namespace quic::qlog::testing
