// A send stream shared by application threads and the connection's event loop (this test's
// main thread plays the event loop). Run under ThreadSanitizer in CI; every wait is bounded by
// a deadline, so a lost wake-up fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/wire/frame.h"
#include "quic/send_stream.h"
#include "quic/send_stream_test_helpers.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::ByteCount;
using streamtest::pattern;
using streamtest::sendStreamSetup;

constexpr protocol::VersionNumber v = protocol::Version1;

// Waits for a writer's result; on time-out, shuts the stream down so that the writer (and the
// test) can end, and fails.
IOResult waitResult(std::future<IOResult>& f, sendStream& s, std::chrono::seconds limit = 10s) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "Write did not return";
    s.closeForShutdown(NewError("test timed out"));
  }
  return f.get();
}

// Starts w(s) on a thread of its own; the result comes through the future.
std::jthread startWrite(std::future<IOResult>& result, std::function<IOResult()> w) {
  std::promise<IOResult> p;
  result = p.get_future();
  return std::jthread([p = std::move(p), w = std::move(w)]() mutable { p.set_value(w()); });
}

// One application thread writes 4 MiB in uneven pieces and closes; the event loop pops frames
// of varying budgets, acknowledges most, loses some, and grants credit as data is acknowledged.
// Every frame carries the right bytes at its offset, all data is acknowledged, the stream
// completes once.
TEST(SendStreamConcurrency, WriterAndEventLoop) {
  constexpr size_t total = 4 << 20;
  constexpr ByteCount creditAhead = 256 << 10;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };

  sendStreamSetup s(creditAhead);
  auto data = pattern(total);

  std::atomic<bool> writerFailed{false};
  std::jthread writer([&] {
    size_t off = 0;
    for (size_t i = 0; off < total; i++) {
      size_t n = std::min(total - off, size_t(1 + (i * 7919) % 20000));
      IOResult res = s.str->Write(std::span(data).subspan(off, n));
      if (res.n != n || res.err) {
        writerFailed = true;
        return;
      }
      off += n;
    }
    if (s.str->Close()) writerFailed = true;
  });

  std::vector<wire::StreamFramePtr> inFlight;
  std::vector<bool> acked(total, false);
  ByteCount ackedBytes = 0;
  bool finAcked = false;
  uint64_t frames = 0;
  bool corrupt = false;
  while (inTime() && !corrupt && !(finAcked && ackedBytes == ByteCount(total))) {
    auto r = s.str->popStreamFrame(frames % 5 == 0 ? 300 : 1200, v);
    if (r.ok) {
      const auto& f = *r.frame.Frame;
      corrupt = f.Offset + f.DataLen() > ByteCount(total) ||
                f.Data != pattern(f.Data.size(), size_t(f.Offset));
      EXPECT_FALSE(corrupt) << "frame at offset " << f.Offset;
      inFlight.push_back(std::move(r.frame.Frame));
      frames++;
    }
    // Acknowledge (or lose) a batch of frames, then grant credit beyond what arrived.
    if (inFlight.size() >= 8 || (!r.ok && !inFlight.empty())) {
      for (size_t i = 0; i < inFlight.size(); i++) {
        if ((frames + i) % 17 == 0) {
          s.str->OnLost(std::move(inFlight[i]));
          continue;
        }
        const auto& f = *inFlight[i];
        for (ByteCount b = f.Offset; b < f.Offset + f.DataLen(); b++) {
          if (!acked[size_t(b)]) {
            acked[size_t(b)] = true;
            ackedBytes++;
          }
        }
        if (f.Fin) finAcked = true;
        s.str->OnAcked(std::move(inFlight[i]));
      }
      inFlight.clear();
      s.str->updateSendWindow(ackedBytes + creditAhead);
      s.conn->UpdateSendWindow(ackedBytes + creditAhead);
      continue;
    }
    if (!r.ok && !r.hasMoreData) {
      // Idle, as the event loop would be, until the stream announces data.
      std::unique_lock lock(s.sender.mu);
      s.sender.cond.wait_for(lock, 1ms);
    }
  }
  // Unblocks a writer left waiting by a failure.
  if (corrupt || !inTime()) s.str->closeForShutdown(NewError("test ended"));
  writer.join();
  EXPECT_FALSE(writerFailed);
  EXPECT_EQ(ackedBytes, ByteCount(total));
  EXPECT_TRUE(finAcked);
  EXPECT_EQ(s.sender.completed(), 1);
}

// A Write of 5000 bytes returns only once at least 3548 bytes were taken (the rest then fits
// into the stream's 1452-byte buffer).
TEST(SendStreamConcurrency, LargeWriteBlocksUntilTheRestFits) {
  sendStreamSetup s(1 << 20);
  auto data = pattern(5000);
  std::atomic<bool> returned{false};
  std::future<IOResult> result;
  auto writer = startWrite(result, [&] {
    IOResult res = s.str->Write(data);
    returned = true;
    return res;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.sender.hasData() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();

  ByteCount popped = 0;
  while (popped < 5000 - 1452) {
    EXPECT_FALSE(returned) << "after " << popped << " bytes";
    auto r = s.str->popStreamFrame(1000, v);
    if (!r.ok) {
      ADD_FAILURE() << "no frame after " << popped << " bytes";
      break;
    }
    popped += r.frame.Frame->DataLen();
  }
  IOResult res = waitResult(result, *s.str);
  EXPECT_EQ(res.n, 5000u);
  EXPECT_FALSE(res.err);
  for (;;) {
    auto r = s.str->popStreamFrame(1000, v);
    if (!r.ok) break;
    popped += r.frame.Frame->DataLen();
  }
  EXPECT_EQ(popped, 5000);
}

// A writer blocked without credit, and another thread cancelling it in one of three ways at an
// arbitrary moment (before, while or after the writer starts waiting): the Write always ends.
TEST(SendStreamConcurrency, CancelWhileWriterBlocked) {
  auto data = pattern(100 << 10);
  const Error shutdown = NewError("connection closed");
  for (int i = 0; i < 300; i++) {
    SCOPED_TRACE(i);
    sendStreamSetup s(0);
    std::future<IOResult> result;
    auto writer = startWrite(result, [&] { return s.str->Write(data); });
    std::jthread canceller([&] {
      for (int spin = 0; spin < i % 50; spin++)
        std::this_thread::yield();
      switch (i % 3) {
        case 0:
          s.str->CancelWrite(5);
          break;
        case 1:
          s.str->handleStopSendingFrame({.StreamID = 4, .ErrorCode = 6});
          break;
        default:
          s.str->closeForShutdown(shutdown);
      }
    });
    IOResult res = waitResult(result, *s.str);
    EXPECT_EQ(res.n, 0u);
    ASSERT_TRUE(res.err);
    if (i % 3 == 2) {
      EXPECT_EQ(res.err, shutdown);
    } else {
      EXPECT_NE(As<StreamError>(res.err), nullptr) << res.err.message();
    }
  }
}

// A deadline that passes while the writer is blocked, set before the Write or moved earlier by
// another thread during it.
TEST(SendStreamConcurrency, DeadlineFiresWhileBlocked) {
  auto data = pattern(100 << 10);
  {
    sendStreamSetup s(0);
    const auto deadline = platform::base::Now() + 20ms;
    EXPECT_FALSE(s.str->SetWriteDeadline(deadline));
    std::future<IOResult> result;
    auto writer = startWrite(result, [&] { return s.str->Write(data); });
    IOResult res = waitResult(result, *s.str);
    EXPECT_GE(platform::base::Now(), deadline);
    EXPECT_EQ(res.n, 0u);
    EXPECT_TRUE(Is(res.err, errDeadline));
  }
  {
    sendStreamSetup s(0);
    EXPECT_FALSE(s.str->SetWriteDeadline(platform::base::Now() + 1h));
    std::future<IOResult> result;
    auto writer = startWrite(result, [&] { return s.str->Write(data); });
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (s.sender.hasData() == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    EXPECT_FALSE(s.str->SetWriteDeadline(platform::base::Now() + 10ms));
    IOResult res = waitResult(result, *s.str);
    EXPECT_TRUE(Is(res.err, errDeadline));
  }
}

// Two Writes at once: one runs at a time, so each one's bytes stay together on the stream.
TEST(SendStreamConcurrency, OneWriteAtATime) {
  constexpr size_t n = 50000;
  sendStreamSetup s(1 << 20);
  std::vector<uint8_t> a(n, 'a'), b(n, 'b');
  std::future<IOResult> ra, rb;
  auto wa = startWrite(ra, [&] { return s.str->Write(a); });
  auto wb = startWrite(rb, [&] { return s.str->Write(b); });

  std::vector<uint8_t> out(2 * n);
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got < 2 * n && std::chrono::steady_clock::now() < deadline) {
    auto r = s.str->popStreamFrame(1200, v);
    if (!r.ok) {
      std::this_thread::yield();
      continue;
    }
    const auto& f = *r.frame.Frame;
    if (f.Offset + f.DataLen() > ByteCount(out.size())) {
      ADD_FAILURE() << "frame beyond the data at " << f.Offset;
      break;
    }
    std::copy(f.Data.begin(), f.Data.end(), out.begin() + f.Offset);
    got += f.Data.size();
  }
  EXPECT_EQ(waitResult(ra, *s.str).n, n);
  EXPECT_EQ(waitResult(rb, *s.str).n, n);
  ASSERT_EQ(got, 2 * n);
  uint8_t first = out[0];
  for (size_t i = 0; i < 2 * n; i++) {
    ASSERT_EQ(out[i], i < n ? first : (first == 'a' ? 'b' : 'a')) << "byte " << i;
  }
}

}  // namespace
}  // namespace quic
