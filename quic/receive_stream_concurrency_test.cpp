// The receive stream between an application thread that reads and an event-loop thread that
// hands it frames. Every wait is bounded: a reader that is not woken fails the test instead of
// hanging it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quic/receive_stream.h"
#include "quic/receive_stream_test_helpers.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::ByteCount;
using testing::streamByte;

constexpr protocol::StreamID streamID = 7;
constexpr auto patience = 10s;  // far above any wake-up latency; only a lost wake-up reaches it

// Frame order of the event loop: in order, or each run of 8 frames backwards.
std::vector<ByteCount> frameOffsets(ByteCount total, ByteCount frameSize, bool reorder) {
  std::vector<ByteCount> offs;
  for (ByteCount o = 0; o < total; o += frameSize)
    offs.push_back(o);
  if (reorder) {
    for (size_t i = 0; i < offs.size(); i += 8) {
      std::reverse(offs.begin() + ptrdiff_t(i),
                   offs.begin() + ptrdiff_t(std::min(i + 8, offs.size())));
    }
  }
  return offs;
}

TEST(ReceiveStreamConcurrency, ReaderWhileTheEventLoopPushes) {
  for (bool reorder : {false, true}) {
    SCOPED_TRACE(reorder ? "reordered" : "in order");
    testing::poolBalance pool;
    const ByteCount total = 2 << 20;
    const ByteCount frameSize = 1200;
    testing::flowControllers fc(2 * total, 4 * total);
    testing::fakeSender sender;
    auto str = newReceiveStream(streamID, newStreamSenderLink(sender), fc.forStream(streamID));

    std::jthread eventLoop([&] {
      std::mt19937 rng(1);
      for (ByteCount off : frameOffsets(total, frameSize, reorder)) {
        ByteCount len = std::min(frameSize, total - off);
        Error err =
            str->handleStreamFrame(testing::streamFrame(streamID, off, len, off + len == total));
        ASSERT_FALSE(err) << err.message();
        if (rng() % 16 == 0) (void)str->getWindowUpdate();
      }
    });

    std::vector<uint8_t> buf(5000);
    ByteCount pos = 0;
    Error err;
    while (!err) {
      IOResult r = str->Read(buf);
      for (size_t i = 0; i < r.n; i++) {
        if (buf[i] != streamByte(pos + ByteCount(i))) {
          FAIL() << "wrong byte at " << pos + ByteCount(i);
        }
      }
      pos += ByteCount(r.n);
      err = r.err;
    }
    eventLoop.join();
    EXPECT_EQ(err, ErrEOF);
    EXPECT_EQ(pos, total);
    EXPECT_EQ(sender.completions(), 1u);
    str.reset();
    pool.check();
  }
}

struct wakeCase {
  std::string name;
  std::function<void(receiveStream&)> wake;  // from another thread, while the reader waits
  std::function<void(const IOResult&)> check;
};

// One Read that blocks on an empty stream, woken by another thread.
TEST(ReceiveStreamConcurrency, BlockedReaderWakes) {
  const Error closed = NewError("closed for shutdown");
  const std::vector<wakeCase> cases = {
      {"data",
       [](receiveStream& s) {
         ASSERT_FALSE(s.handleStreamFrame(testing::streamFrame(streamID, 0, 10)));
       },
       [](const IOResult& r) {
         EXPECT_EQ(r.n, 10u);
         EXPECT_FALSE(r.err);
       }},
      {"FIN without data",
       [](receiveStream& s) {
         ASSERT_FALSE(s.handleStreamFrame(testing::streamFrame(streamID, 0, 0, true)));
       },
       [](const IOResult& r) {
         EXPECT_EQ(r.n, 0u);
         EXPECT_EQ(r.err, ErrEOF);
       }},
      {"CancelRead", [](receiveStream& s) { s.CancelRead(5); },
       [](const IOResult& r) {
         const auto* se = As<StreamError>(r.err);
         ASSERT_NE(se, nullptr) << r.err.message();
         EXPECT_FALSE(se->Remote);
         EXPECT_EQ(se->ErrorCode, 5u);
       }},
      {"RESET_STREAM",
       [](receiveStream& s) {
         ASSERT_FALSE(s.handleResetStreamFrame(
             wire::ResetStreamFrame{.StreamID = streamID, .ErrorCode = 6, .FinalSize = 100}));
       },
       [](const IOResult& r) {
         const auto* se = As<StreamError>(r.err);
         ASSERT_NE(se, nullptr) << r.err.message();
         EXPECT_TRUE(se->Remote);
       }},
      {"closeForShutdown", [&](receiveStream& s) { s.closeForShutdown(closed); },
       [&](const IOResult& r) { EXPECT_EQ(r.err, closed); }},
      {"a deadline moved into the past",
       [](receiveStream& s) { ASSERT_FALSE(s.SetReadDeadline(platform::base::Now() - 1ms)); },
       [](const IOResult& r) { EXPECT_EQ(r.err, errDeadline); }},
  };
  for (const wakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::poolBalance pool;
    testing::flowControllers fc;
    testing::fakeSender sender;
    auto str = newReceiveStream(streamID, newStreamSenderLink(sender), fc.forStream(streamID));
    std::promise<IOResult> done;
    std::future<IOResult> result = done.get_future();
    std::jthread reader([&] {
      std::vector<uint8_t> buf(100);
      done.set_value(str->Read(buf));
    });
    // Whether or not the reader already waits, the outcome is the same; the pause only makes
    // the waiting case the usual one.
    std::this_thread::sleep_for(20ms);
    c.wake(*str);
    if (result.wait_for(patience) != std::future_status::ready) {
      ADD_FAILURE() << "the reader was not woken";
      str->closeForShutdown(closed);
    }
    reader.join();
    c.check(result.get());
    str.reset();
    pool.check();
  }
}

TEST(ReceiveStreamConcurrency, DeadlineExpiresWhileBlocked) {
  testing::flowControllers fc;
  testing::fakeSender sender;
  auto str = newReceiveStream(streamID, newStreamSenderLink(sender), fc.forStream(streamID));
  const auto start = platform::base::Now();
  ASSERT_FALSE(str->SetReadDeadline(start + 50ms));
  std::vector<uint8_t> buf(100);
  IOResult r = str->Read(buf);
  const auto waited = platform::base::Now() - start;
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, errDeadline);
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, patience);
}

// A second reader waits for the first; cancelling releases both.
TEST(ReceiveStreamConcurrency, OneReaderAtATime) {
  testing::flowControllers fc;
  testing::fakeSender sender;
  auto str = newReceiveStream(streamID, newStreamSenderLink(sender), fc.forStream(streamID));
  std::vector<std::future<IOResult>> results;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; i++) {
    auto done = std::make_shared<std::promise<IOResult>>();
    results.push_back(done->get_future());
    readers.emplace_back([&str, done] {
      std::vector<uint8_t> buf(100);
      done->set_value(str->Read(buf));
    });
  }
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(str->handleStreamFrame(testing::streamFrame(streamID, 0, 10)));
  // One reader gets the data; the other then waits until the cancel.
  std::this_thread::sleep_for(20ms);
  str->CancelRead(1);
  size_t got = 0;
  int cancelled = 0;
  for (auto& f : results) {
    if (f.wait_for(patience) != std::future_status::ready) {
      ADD_FAILURE() << "a reader was not woken";
      str->closeForShutdown(NewError("give up"));
      continue;
    }
    IOResult r = f.get();
    got += r.n;
    if (As<StreamError>(r.err) != nullptr) cancelled++;
  }
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(sender.stopSendingFrames().size(), 1u);
}

// A stream flow controller that records the receive side's bookkeeping and can hold a reader
// inside AddBytesRead.
class recordingFlowController final : public flowcontrol::StreamFlowController {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  std::promise<void> inside;    // set when AddBytesRead has begun
  std::shared_future<void> go;  // AddBytesRead returns once this is ready

  void Abandon() override { record("Abandon"); }
  void AddBytesRead(ByteCount n) override {
    inside.set_value();
    go.wait();
    record("AddBytesRead " + std::to_string(n));
  }
  void AddBytesSent(ByteCount) override {}
  ByteCount GetWindowUpdate() override { return 0; }
  std::pair<bool, ByteCount> IsNewlyBlocked() override { return {false, 0}; }
  ByteCount SendWindowSize() const override { return 0; }
  Error UpdateHighestReceived(ByteCount, bool) override { return nullptr; }
  void UpdateSendWindow(ByteCount) override {}

  std::vector<std::string> log() {
    std::lock_guard l(mu);
    return calls;
  }

 private:
  void record(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
};

// A reader reports the bytes it copied after releasing the stream's locks. When the stream is
// abandoned meanwhile (reset by the peer on the event loop, or CancelRead with the final size
// known), the abandon waits for that report: counted the other way round, the unread bytes
// would include the ones just read, and the connection's window would grow by them twice.
TEST(ReceiveStreamConcurrency, AbandonWaitsForTheReadersReport) {
  const std::vector<std::pair<const char*, std::function<void(receiveStream&)>>> ends = {
      {"reset by the peer",
       [](receiveStream& s) {
         ASSERT_FALSE(s.handleResetStreamFrame({.StreamID = streamID, .FinalSize = 100}));
       }},
      {"read cancelled with the final size known",
       [](receiveStream& s) {
         ASSERT_FALSE(s.handleStreamFrame(testing::streamFrame(streamID, 10, 90, true)));
         s.CancelRead(1);
       }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    testing::poolBalance pool;
    auto fc = std::make_shared<recordingFlowController>();
    std::promise<void> go;
    fc->go = go.get_future().share();
    testing::fakeSender sender;
    auto str = newReceiveStream(streamID, newStreamSenderLink(sender), fc);
    ASSERT_FALSE(str->handleStreamFrame(testing::streamFrame(streamID, 0, 10)));
    std::jthread reader([&] {
      std::vector<uint8_t> buf(10);
      EXPECT_EQ(str->Read(buf).n, 10u);
    });
    fc->inside.get_future().wait();  // the reader copied its bytes and is reporting them
    end(*str);
    EXPECT_TRUE(fc->log().empty()) << "abandoned before the reader's report";
    EXPECT_EQ(sender.completions(), 0u);
    go.set_value();
    reader.join();
    EXPECT_EQ(fc->log(), (std::vector<std::string>{"AddBytesRead 10", "Abandon"}));
    EXPECT_EQ(sender.completions(), 1u) << "completed once, by the reader";
    str.reset();
    pool.check();
  }
}

}  // namespace
}  // namespace quic
