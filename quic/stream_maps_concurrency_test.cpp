// Application threads opening and accepting streams while an event-loop thread raises limits,
// opens peer streams and deletes streams. Every blocking call carries a deadline, so a lost
// wake-up fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/task/context.h"
#include "quic/incoming_streams_map.h"
#include "quic/outgoing_streams_map.h"
#include "quic/streams_map_test_helpers.h"

namespace quic {
namespace {

using platform::task::Background;
using platform::task::WithCancel;
using platform::task::WithTimeout;
using protocol::StreamNum;
using namespace std::chrono_literals;

TEST(StreamMapsConcurrency, OpenersAgainstLimitRaisesAndDeletes) {
  constexpr int kOpeners = 4;
  constexpr int kPerOpener = 60;
  fakeControlFrames frames;
  outgoingStreamsMap<fakeMapStream> m(protocol::StreamTypeBidi, newFakeMapStream, frames.fn());
  lockedQueue<int64_t> opened;
  std::mutex resultsMu;
  std::vector<int64_t> got;
  std::atomic<int> openersDone{0};

  std::vector<std::jthread> openers;
  for (int t = 0; t < kOpeners; t++) {
    openers.emplace_back([&, t] {
      std::minstd_rand rnd(t);
      int mine = 0;
      while (mine < kPerOpener) {
        Result<std::shared_ptr<fakeMapStream>> r = std::shared_ptr<fakeMapStream>();
        if (rnd() % 8 == 0) {
          r = m.OpenStream();  // non-blocking: may fail while others wait
          if (!r.ok()) {
            EXPECT_TRUE(Is(r.error(), errTooManyOpenStreams)) << r.error().message();
            continue;
          }
        } else if (rnd() % 5 == 0) {
          // Gives up soon: exercises leaving the queue while limits move.
          auto [ctx, cancel] = WithTimeout(Background(), 200us);
          r = m.OpenStreamSync(ctx);
          if (!r.ok()) {
            EXPECT_EQ(r.error(), platform::task::ErrDeadlineExceeded);
            continue;
          }
        } else {
          auto [ctx, cancel] = WithTimeout(Background(), 20s);
          r = m.OpenStreamSync(ctx);
          ASSERT_TRUE(r.ok()) << r.error().message();
        }
        opened.push((*r)->num);
        std::lock_guard l(resultsMu);
        got.push_back((*r)->num);
        mine++;
      }
      openersDone++;
    });
  }

  // The event loop: raises the limit a little at a time and deletes what was opened.
  std::jthread loop([&] {
    std::minstd_rand rnd(99);
    int64_t limit = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (openersDone.load() < kOpeners && std::chrono::steady_clock::now() < end) {
      limit += 1 + int64_t(rnd() % 3);
      m.SetMaxStream(limit);
      m.UpdateSendWindow(limit);
      int64_t n;
      while (opened.pop(n)) {
        EXPECT_TRUE(m.GetStream(n).ok());
        EXPECT_FALSE(m.DeleteStream(n));
      }
      std::this_thread::sleep_for(50us);
    }
  });
  openers.clear();
  loop.join();

  // Every number handed out once, without gaps.
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), size_t(kOpeners * kPerOpener));
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_EQ(got[i], int64_t(i + 1));
  EXPECT_EQ(streamMapsTestPeer::waiting(m), 0u);
  m.CloseWithError(NewError("closed"));
}

TEST(StreamMapsConcurrency, AcceptorsAgainstPeerOpensAndDeletes) {
  constexpr uint64_t kLimit = 4;
  constexpr int64_t kStreams = 300;
  constexpr int kAcceptors = 3;
  fakeControlFrames frames;
  incomingStreamsMap<fakeMapStream> m(protocol::StreamTypeUni, newFakeMapStream, kLimit,
                                      frames.fn());
  lockedQueue<int64_t> accepted;
  std::mutex resultsMu;
  std::vector<std::vector<int64_t>> perAcceptor(kAcceptors);
  Error closeErr = NewError("closed");

  std::vector<std::jthread> acceptors;
  for (int t = 0; t < kAcceptors; t++) {
    acceptors.emplace_back([&, t] {
      std::minstd_rand rnd(t);
      for (;;) {
        auto [ctx, cancel] = WithTimeout(Background(), rnd() % 4 == 0 ? 100us : 20s);
        Result<std::shared_ptr<fakeMapStream>> r = m.AcceptStream(ctx);
        if (!r.ok()) {
          if (r.error() == closeErr) return;
          EXPECT_EQ(r.error(), platform::task::ErrDeadlineExceeded);
          continue;
        }
        ASSERT_NE(*r, nullptr);
        accepted.push((*r)->num);
        std::lock_guard l(resultsMu);
        perAcceptor[t].push_back((*r)->num);
      }
    });
  }

  // The event loop plays the peer: it opens streams within the limit it was told (sometimes
  // two at once), and deletes streams, some before they were accepted.
  std::minstd_rand rnd(7);
  std::set<int64_t> deleted;
  int64_t next = 1;
  int64_t acceptedSeen = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (acceptedSeen < kStreams && std::chrono::steady_clock::now() < end) {
    // The highest limit announced, as a peer reads them: acceptors and this loop queue
    // MAX_STREAMS from different threads, so a lower one can come last.
    int64_t limit = kLimit;
    for (const auto& f : frames.all<wire::MaxStreamsFrame>())
      limit = std::max<int64_t>(limit, f.MaxStreamNum);
    int64_t want = std::min({next + int64_t(rnd() % 2), limit, kStreams});
    if (want >= next) {
      Result<std::shared_ptr<fakeMapStream>> r = m.GetOrOpenStream(want);
      ASSERT_TRUE(r.ok()) << r.error().message();
      if (rnd() % 4 == 0 && !deleted.contains(want)) {
        EXPECT_FALSE(m.DeleteStream(want));  // finished before the application took it
        deleted.insert(want);
      }
      next = want + 1;
    }
    int64_t n;
    while (accepted.pop(n)) {
      acceptedSeen++;
      if (deleted.insert(n).second) {
        EXPECT_FALSE(m.DeleteStream(n)) << n;
      }
    }
    std::this_thread::sleep_for(20us);
  }
  m.CloseWithError(closeErr);
  acceptors.clear();

  std::vector<int64_t> all;
  for (const auto& mine : perAcceptor) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));  // each in number order
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kStreams));
  for (size_t i = 0; i < all.size(); i++)
    ASSERT_EQ(all[i], int64_t(i + 1));
}

}  // namespace
}  // namespace quic
