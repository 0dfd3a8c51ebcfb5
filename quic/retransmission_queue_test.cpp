/*
 * Drives the queue through its public interface: frames enter by a handler's OnLost or AddPing and
 * leave by the Get functions, with maxLen chosen to force a split, a skip or a block. The last two
 * tests cover datagramQueue instead, using datagramQueuePeer to reach its internals.
 */
#include "quic/retransmission_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/protocol/params.h"
#include "quic/datagram_queue.h"
#include "quic/packing_testing.h"

namespace quic {
namespace {

using protocol::ByteCount;
constexpr protocol::VersionNumber v1 = protocol::Version1;

// Each data byte is the low eight bits of its stream offset, so a split piece can be compared with
// a frame built afresh at the piece's own offset. At offset 2000 the first byte is 2000 mod 256 =
// 208.
wire::CryptoFrame cryptoFrame(ByteCount offset, size_t n) {
  wire::CryptoFrame f{.Offset = offset};
  for (size_t i = 0; i < n; i++)
    f.Data.push_back(uint8_t(offset + ByteCount(i)));
  return f;
}

TEST(RetransmissionQueue, LostCryptoFrameIsSplitAtTheSameOffset) {
  for (auto level : {protocol::EncryptionInitial, protocol::EncryptionHandshake}) {
    auto q = newRetransmissionQueue();
    const bool initial = level == protocol::EncryptionInitial;
    auto handler = initial ? q->InitialAckHandler() : q->HandshakeAckHandler();
    auto get = [&](ByteCount maxLen) {
      return initial ? q->GetInitialFrame(maxLen, v1) : q->GetHandshakeFrame(maxLen, v1);
    };
    handler->OnLost(cryptoFrame(2000, 1000));
    EXPECT_TRUE(initial ? q->HasInitialData() : q->HasHandshakeData());

    // 1000 data bytes cannot fit in 600, so this call must split. The frame header also takes
    // room, which is why the length is checked as a bound and the piece's data size is read back
    // rather than fixed.
    auto front = get(600);
    ASSERT_TRUE(front);
    const auto& a = std::get<wire::CryptoFrame>(*front);
    EXPECT_EQ(a.Offset, 2000);
    EXPECT_LE(a.Length(v1), 600);
    EXPECT_EQ(a.Data, cryptoFrame(2000, a.Data.size()).Data);

    // 1200 is enough for whatever the first call left, so the remainder comes out whole and the
    // call after it finds nothing.
    auto rest = get(1200);
    ASSERT_TRUE(rest);
    const auto& b = std::get<wire::CryptoFrame>(*rest);
    EXPECT_EQ(b.Offset, 2000 + ByteCount(a.Data.size()));
    EXPECT_EQ(a.Data.size() + b.Data.size(), 1000u);
    EXPECT_FALSE(get(1200));
  }
}

TEST(RetransmissionQueue, CryptoDataFirstThenOtherFrames) {
  auto q = newRetransmissionQueue();
  // The PING is lost first yet comes out second: the order between the two lists is fixed and does
  // not follow the order of loss.
  q->InitialAckHandler()->OnLost(wire::PingFrame{});
  q->InitialAckHandler()->OnLost(cryptoFrame(0, 100));
  auto first = q->GetInitialFrame(1000, v1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<wire::CryptoFrame>(*first));
  // Room for the PING only: a CRYPTO frame that cannot take a single byte lets it through.
  q->InitialAckHandler()->OnLost(cryptoFrame(0, 100));
  // A PING is one byte, while a CRYPTO frame needs at least three for type, offset and length
  // before any data.
  auto second = q->GetInitialFrame(2, v1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(*second));
}

TEST(RetransmissionQueue, AFirstFrameThatDoesNotFitBlocksTheOthers) {
  auto q = newRetransmissionQueue();
  auto h = q->AppDataAckHandler();
  h->OnLost(wire::NewTokenFrame{.Token = std::vector<uint8_t>(200, 1)});
  h->OnLost(wire::PingFrame{});
  // The 200-byte token exceeds the room. The PING behind it would fit but is not tried, and the
  // refused frame stays queued.
  EXPECT_FALSE(q->GetAppDataFrame(100, v1));
  EXPECT_TRUE(q->HasAppData());
  auto f = q->GetAppDataFrame(1000, v1);
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::holds_alternative<wire::NewTokenFrame>(*f));
  // The PING's single byte exactly fills maxLen, which covers the boundary of the size check.
  EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(*q->GetAppDataFrame(1, v1)));
  EXPECT_FALSE(q->HasAppData());
}

TEST(RetransmissionQueue, PingsAcksAndLevels) {
  auto q = newRetransmissionQueue();
  q->AddPing(protocol::EncryptionHandshake);
  EXPECT_TRUE(q->HasHandshakeData());
  EXPECT_FALSE(q->HasInitialData());
  EXPECT_FALSE(q->HasAppData());
  q->AddPing(protocol::Encryption1RTT);
  EXPECT_TRUE(q->HasAppData());

  // A separate queue, because q already holds PINGs that would hide a frame wrongly queued by
  // OnAcked.
  auto fresh = newRetransmissionQueue();
  for (auto h :
       {fresh->InitialAckHandler(), fresh->HandshakeAckHandler(), fresh->AppDataAckHandler()}) {
    h->OnAcked(wire::PingFrame{});
    h->OnAcked(cryptoFrame(0, 10));
  }
  EXPECT_FALSE(fresh->HasInitialData() || fresh->HasHandshakeData() || fresh->HasAppData());

  // Death tests run their statement in a child process, so q is unchanged here.
  EXPECT_DEATH(q->AddPing(protocol::Encryption0RTT), "unexpected encryption level");
  EXPECT_DEATH(q->AppDataAckHandler()->OnLost(wire::GetStreamFrame()),
               "STREAM frames are handled with their respective streams.");
}

TEST(RetransmissionQueue, HandlersKeepTheQueueAlive) {
  auto q = newRetransmissionQueue();
  std::weak_ptr<retransmissionQueue> weak = q;
  auto h = q->AppDataAckHandler();
  // Leaves h as the only owner. The handler is a member of the queue, so OnLost below works only
  // because h keeps the whole queue allocated.
  q.reset();
  EXPECT_FALSE(weak.expired()) << "a sent packet's frame still refers to it";
  h->OnLost(wire::PingFrame{});
  h.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(DatagramQueue, The129thUnreadPayloadIsDropped) {
  datagramQueue q([] {}, utils::Logger());
  for (int i = 0; i < protocol::DatagramRcvQueueLen + 1; i++)
    q.HandleDatagramFrame({.Data = {uint8_t(i)}});
  // Nothing reads in between, so the loop offers one payload more than the limit, and the size
  // shows that one was not stored.
  EXPECT_EQ(datagramQueuePeer::received(q), size_t(protocol::DatagramRcvQueueLen));
}

TEST(DatagramQueue, PeekNeverWaitsForTheSender) {
  datagramQueue q([] {}, utils::Logger());
  EXPECT_EQ(q.Peek(), nullptr);
  // No sender takes the hand-over notice: Peek returns at once all the same, and again for the
  // next frame while the first notice is still unread.
  for (uint8_t i = 1; i <= 2; i++) {
    datagramQueuePeer::queue(q, {.DataLenPresent = true, .Data = {i}});
    wire::DatagramFrame* f = q.Peek();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Data, std::vector<uint8_t>{i});
    EXPECT_EQ(q.Peek(), f) << "the peeked frame stays the next one until Pop";
    q.Pop();
  }
  EXPECT_EQ(q.Peek(), nullptr);
  // Both frames were popped in the loop, so there is no peeked frame left for Pop to remove.
  EXPECT_DEATH(q.Pop(), "datagramQueue BUG: Pop called for nil frame");
  q.CloseWithError(NewError("closed"));
}

}  // namespace
}  // namespace quic
