/*
 * Drives a streams map through its public calls and checks the stream IDs, errors and control
 * frames that come out. The fixture builds the map for one perspective on top of a fake connection
 * and fake flow controllers, and the tests read back what those recorded. Own streams cannot be
 * opened until a test grants limits, through transport parameters or a MAX_STREAMS frame, while
 * the peer may open streams from the start. Calls that are meant to block run in std::async, and a
 * later limit, close or reset on the test's thread releases them.
 */
#include "quic/streams_map.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <map>
#include <thread>

#include "internal/qerr/errors.h"
#include "platform/task/context.h"
#include "quic/stream_test_helpers.h"

namespace quic {
namespace {

using platform::task::Background;
using protocol::Perspective;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;
using protocol::StreamID;

// Used for both stream types. The highest ID a peer may use is its first ID plus 4 * (100 - 1):
// for a client peer 396 (bidi) and 398 (uni), for a server peer 397 and 399.
constexpr uint64_t kMaxIncoming = 100;

// The map under test with its fakes. It acts as a server unless a derived fixture passes another
// perspective.
class StreamsMapTest : public ::testing::Test {
 protected:
  explicit StreamsMapTest(Perspective p = PerspectiveServer)
      : m(newStreamsMap(
            p, newStreamSenderLink(conn),
            [this](StreamID id) {
              // Keeping the controller under its ID lets a test read the stream's send window
              // later. An ID that is opened again after a reset replaces the earlier entry.
              auto c = fc.forStream(id);
              controllers[id] = c;
              return c;
            },
            kMaxIncoming, kMaxIncoming)) {}

  // The peer's transport parameters with the given stream limits and initial stream windows.
  void allow(int64_t bidi, int64_t uni, protocol::ByteCount bidiWindow = 1000,
             protocol::ByteCount uniWindow = 2000) {
    // "Remote" is seen from the peer that sends the parameters, so this window applies to the
    // bidirectional streams this side opens.
    wire::TransportParameters p;
    p.InitialMaxStreamDataBidiRemote = bidiWindow;
    p.InitialMaxStreamDataUni = uniWindow;
    p.MaxBidiStreamNum = bidi;
    p.MaxUniStreamNum = uni;
    m->UpdateLimits(p);
  }

  // The fakes and the controllers are declared before the map because its constructor call already
  // uses conn, and its callback uses the others. They are also destroyed after it.
  fakeConnection conn;
  testFlowControllers fc;
  // The flow controller made for each stream.
  std::map<StreamID, std::shared_ptr<flowcontrol::StreamFlowController>> controllers;
  std::unique_ptr<streamsMap> m;
};

// The TransportError that a frame for a stream that cannot exist closes the connection with.
void expectTransportError(const Error& err, qerr::TransportErrorCode code,
                          const std::string& text) {
  // A failing ASSERT leaves only this helper, not the calling test. It is still needed here, since
  // te is dereferenced below.
  ASSERT_TRUE(err);
  const qerr::TransportError* te = err.get_if<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << err.message();
  EXPECT_EQ(te->ErrorCode, code);
  // The error names no frame type and counts as raised on this side, not received from the peer.
  EXPECT_EQ(te->FrameType, 0u);
  EXPECT_FALSE(te->Remote);
  EXPECT_EQ(te->ErrorMessage, text);
}

// A server's view: peer streams 0, 4, ... (bidi), 2, 6, ... (uni); own 1, 5, ... and 3, 7, ...
TEST_F(StreamsMapTest, FramesFindTheirStreamOrFail) {
  // One own stream of each type exists, so 1 and 3 are found, while 5 and 7 stand for own streams
  // that were never opened.
  allow(1, 1);
  ASSERT_TRUE(m->OpenStream().ok());     // stream 1
  ASSERT_TRUE(m->OpenUniStream().ok());  // stream 3
  struct Case {
    StreamID id;
    bool receive;  // GetOrOpenReceiveStream, else GetOrOpenSendStream
    qerr::TransportErrorCode code;
    const char* text;  // null: the stream id comes back
  };
  // The low bit of an ID tells the initiator (0 is the client) and the next bit the direction (0
  // is bidi). Stream 400 is the client's 101st bidirectional stream, one above the limit of 100,
  // whose ID is 4 * 99 = 396. Likewise 402 = 2 + 4 * 100 is reported against 398. Asking for the
  // half that a unidirectional stream lacks is a state error whether or not the stream exists.
  const Case cases[] = {
      {0, true, 0, nullptr},
      {2, true, 0, nullptr},
      {1, true, 0, nullptr},
      {5, true, qerr::StreamStateError, "peer attempted to open stream 5"},
      {3, true, qerr::StreamStateError, "peer attempted to open receive stream 3"},
      {7, true, qerr::StreamStateError, "peer attempted to open receive stream 7"},
      {4, false, 0, nullptr},
      {1, false, 0, nullptr},
      {3, false, 0, nullptr},
      {7, false, qerr::StreamStateError, "peer attempted to open stream 7"},
      {5, false, qerr::StreamStateError, "peer attempted to open stream 5"},
      {2, false, qerr::StreamStateError, "peer attempted to open send stream 2"},
      {400, true, qerr::StreamLimitError, "peer tried to open stream 400 (current limit: 396)"},
      {402, true, qerr::StreamLimitError, "peer tried to open stream 402 (current limit: 398)"},
      {400, false, qerr::StreamLimitError, "peer tried to open stream 400 (current limit: 396)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stream " << c.id << (c.receive ? " receive" : " send"));
    Error err;
    // No stream has the ID -1, so a call that returns a null stream without an error fails the
    // comparison below.
    StreamID got = -1;
    if (c.receive) {
      auto r = m->GetOrOpenReceiveStream(c.id);
      err = r.error();
      if (r.ok() && *r) got = (*r)->StreamID();
    } else {
      auto r = m->GetOrOpenSendStream(c.id);
      err = r.error();
      if (r.ok() && *r) got = (*r)->StreamID();
    }
    if (c.text) {
      expectTransportError(err, c.code, c.text);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(got, c.id);
    }
  }
}

// The same fixture seen from a client, whose own streams are 0, 4, ... (bidi) and 2, 6, ... (uni).
class ClientStreamsMapTest : public StreamsMapTest {
 protected:
  ClientStreamsMapTest() : StreamsMapTest(PerspectiveClient) {}
};

// A client's view: the server's streams are 1, 5, ... (bidi) and 3, 7, ... (uni).
TEST_F(ClientStreamsMapTest, LimitsAndOwnStreamsInClientIDs) {
  // 401 = 1 + 4 * 100 is the server's 101st bidirectional stream, and the limit's ID is 1 + 4 * 99
  // = 397.
  expectTransportError(m->GetOrOpenReceiveStream(401).error(), qerr::StreamLimitError,
                       "peer tried to open stream 401 (current limit: 397)");
  expectTransportError(m->GetOrOpenReceiveStream(403).error(), qerr::StreamLimitError,
                       "peer tried to open stream 403 (current limit: 399)");
  // Stream 2 is the client's own unidirectional stream, which has no receive half on this side.
  expectTransportError(m->GetOrOpenReceiveStream(2).error(), qerr::StreamStateError,
                       "peer attempted to open receive stream 2");
  // Two bidirectional streams and no unidirectional one: the two opens below use up the first
  // limit, and the zero makes OpenUniStream fail further down.
  allow(2, 0);
  EXPECT_EQ((*m->OpenStream())->StreamID(), 0);
  EXPECT_EQ((*m->OpenStreamSync(Background()))->StreamID(), 4);
  // Both allowed streams are taken, so this call can return only after the limit rises to 3.
  auto waiter = std::async(std::launch::async, [this] { return m->OpenStreamSync(Background()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let it wait (not required)
  m->HandleMaxStreamsFrame({.Type = protocol::StreamTypeBidi, .MaxStreamNum = 3});
  Result<std::shared_ptr<Stream>> third = waiter.get();
  ASSERT_TRUE(third.ok());
  // The third stream has the ID 4 * (3 - 1) = 8.
  EXPECT_EQ((*third)->StreamID(), 8);
  auto blocked = conn.all<wire::StreamsBlockedFrame>();
  ASSERT_GE(blocked.size(), 1u);
  // The frame carries the limit that stopped the opener, 2, not the 3 that released it.
  EXPECT_EQ(blocked.back().StreamLimit, 2);

  EXPECT_TRUE(Is(m->OpenUniStream().error(), errTooManyOpenStreams));
  m->HandleMaxStreamsFrame({.Type = protocol::StreamTypeUni, .MaxStreamNum = 1});
  EXPECT_EQ((*m->OpenUniStream())->StreamID(), 2);
}

TEST_F(StreamsMapTest, ImplicitlyOpenedStreamsAreAcceptedInOrder) {
  // Streams of one type open in order, so a frame for 8 creates 0 and 4 as well. In the same way 6
  // brings 2 into being below.
  ASSERT_TRUE(m->GetOrOpenReceiveStream(8).ok());
  ASSERT_TRUE(m->GetOrOpenSendStream(6).error());  // a peer unidirectional stream: an error
  ASSERT_TRUE(m->GetOrOpenReceiveStream(6).ok());
  // Accepting follows the stream numbers, although 8 was the only bidirectional stream asked for.
  for (StreamID want : {0, 4, 8}) {
    auto r = m->AcceptStream(Background());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->StreamID(), want);
  }
  for (StreamID want : {2, 6}) {
    auto r = m->AcceptUniStream(Background());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->StreamID(), want);
  }
}

TEST_F(StreamsMapTest, DeletedStreamsIgnoreFramesAndDeleteErrorsNameIDs) {
  // The stream has to be accepted before it is deleted, or the deletion would be deferred, as with
  // stream 6 below, and no new limit would be announced yet.
  ASSERT_TRUE(m->GetOrOpenReceiveStream(0).ok());
  ASSERT_TRUE(m->AcceptStream(Background()).ok());
  EXPECT_FALSE(m->DeleteStream(0));
  auto maxStreams = conn.all<wire::MaxStreamsFrame>();
  ASSERT_EQ(maxStreams.size(), 1u);
  EXPECT_EQ(maxStreams[0].Type, protocol::StreamTypeBidi);
  // One of the 100 slots became free, so the total the peer may ever open grows to 100 + 1.
  EXPECT_EQ(maxStreams[0].MaxStreamNum, 101);

  // Frames for it are ignored: no stream, no error.
  auto recv = m->GetOrOpenReceiveStream(0);
  ASSERT_TRUE(recv.ok());
  EXPECT_EQ(*recv, nullptr);
  auto send = m->GetOrOpenSendStream(0);
  ASSERT_TRUE(send.ok());
  EXPECT_EQ(*send, nullptr);

  ASSERT_TRUE(m->GetOrOpenReceiveStream(6).ok());  // opens peer uni 2 and 6
  EXPECT_FALSE(m->DeleteStream(6));                // not accepted yet: deferred
  struct Case {
    StreamID id;
    const char* text;
  };
  // Stream 0 is already gone and therefore unknown, while 6 is still held with its deletion
  // pending, which makes a second attempt a duplicate. Stream 10 is the peer's third
  // unidirectional stream and was never opened. 1 and 7 are the server's own, and no limit was
  // granted to open them.
  const Case cases[] = {
      {0, "tried to delete unknown incoming stream 0"},
      {6, "tried to delete incoming stream 6 multiple times"},
      {10, "tried to delete unknown incoming stream 10"},
      {1, "tried to delete unknown outgoing stream 1"},
      {7, "tried to delete unknown outgoing stream 7"},
  };
  for (const Case& c : cases) {
    Error err = m->DeleteStream(c.id);
    ASSERT_TRUE(err) << c.id;
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(err.get_if<qerr::TransportError>(), nullptr);  // plain: the connection closes
  }
}

TEST_F(StreamsMapTest, UpdateLimitsGivesOwnStreamsTheirWindows) {
  // Before the peer's parameters arrive the limit for own streams is zero.
  EXPECT_TRUE(Is(m->OpenStream().error(), errTooManyOpenStreams));
  allow(1, 1);
  std::shared_ptr<Stream> bidi = *m->OpenStream();
  std::shared_ptr<SendStream> uni = *m->OpenUniStream();
  EXPECT_EQ(bidi->StreamID(), 1);
  EXPECT_EQ(uni->StreamID(), 3);
  EXPECT_TRUE(Is(m->OpenStream().error(), errTooManyOpenStreams));
  EXPECT_TRUE(Is(m->OpenUniStream().error(), errTooManyOpenStreams));
  // Parameters that arrive while streams are open raise each type's windows by its own value.
  const protocol::ByteCount bidiWindow = 3 * testFlowControllers::kWindow;
  // The two factors differ so that windows swapped between the types would show. The stream limits
  // stay at 1, so this update changes only the windows.
  const protocol::ByteCount uniWindow = 5 * testFlowControllers::kWindow;
  allow(1, 1, bidiWindow, uniWindow);
  EXPECT_EQ(controllers.at(1)->SendWindowSize(), bidiWindow);
  EXPECT_EQ(controllers.at(3)->SendWindowSize(), uniWindow);
}

TEST_F(StreamsMapTest, CloseWithErrorEndsEverything) {
  // The single own bidirectional stream is taken next, which leaves the later OpenStreamSync
  // waiting. AcceptStream waits too, because the peer opens only a unidirectional stream.
  allow(1, 1);
  std::shared_ptr<Stream> own = *m->OpenStream();
  ASSERT_TRUE(m->GetOrOpenReceiveStream(2).ok());
  std::shared_ptr<ReceiveStream> peer = *m->AcceptUniStream(Background());
  auto acceptor = std::async(std::launch::async, [this] { return m->AcceptStream(Background()); });
  auto opener = std::async(std::launch::async, [this] { return m->OpenStreamSync(Background()); });
  // Gives both calls time to block. One that starts late gets the same error from the closed map.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Error closed = NewError("connection closed");
  m->CloseWithError(closed);
  EXPECT_EQ(acceptor.get().error(), closed);
  EXPECT_EQ(opener.get().error(), closed);
  std::array<uint8_t, 4> buf;
  // Streams already handed out end with the same error, whichever side opened them.
  EXPECT_EQ(own->Read(buf).err, closed);
  EXPECT_EQ(peer->Read(buf).err, closed);
  EXPECT_EQ(m->OpenUniStream().error(), closed);
  EXPECT_EQ(m->AcceptUniStream(Background()).error(), closed);
}

TEST_F(ClientStreamsMapTest, ZeroRTTRejectionResetsTheMaps) {
  // The early stream uses up the limit, so the opener below has to wait.
  allow(1, 1);
  std::shared_ptr<Stream> early = *m->OpenStream();
  auto opener = std::async(std::launch::async, [this] { return m->OpenStreamSync(Background()); });
  auto acceptor = std::async(std::launch::async, [this] { return m->AcceptStream(Background()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // From here until UseResetMaps, opening and accepting fail with the rejection, while lookups for
  // frames already go to the fresh maps.
  m->ResetFor0RTT();
  // Waiting calls and the streams opened so far end with the rejection.
  EXPECT_EQ(opener.get().error(), Err0RTTRejected);
  EXPECT_EQ(acceptor.get().error(), Err0RTTRejected);
  std::array<uint8_t, 4> buf;
  EXPECT_EQ(early->Write(std::span<const uint8_t>(buf)).err, Err0RTTRejected);
  EXPECT_EQ(Err0RTTRejected.message(), "0-RTT rejected");
  // Cancelling a rejected stream neither resets nor completes anything: its ID will name a
  // new stream of the fresh maps.
  early->CancelWrite(1);
  early->CancelRead(1);
  EXPECT_TRUE(conn.all<wire::ResetStreamFrame>().empty());
  EXPECT_TRUE(conn.all<wire::StopSendingFrame>().empty());
  EXPECT_TRUE(conn.completed().empty());

  // New calls fail too.
  EXPECT_EQ(m->OpenStream().error(), Err0RTTRejected);
  EXPECT_EQ(m->OpenUniStream().error(), Err0RTTRejected);
  EXPECT_EQ(m->OpenStreamSync(Background()).error(), Err0RTTRejected);
  EXPECT_EQ(m->AcceptStream(Background()).error(), Err0RTTRejected);
  EXPECT_EQ(m->AcceptUniStream(Background()).error(), Err0RTTRejected);

  // The fresh maps know no stream and allow none until the peer's limits arrive again; the
  // stream that was open is gone from them.
  expectTransportError(m->GetOrOpenSendStream(0).error(), qerr::StreamStateError,
                       "peer attempted to open stream 0");
  // Ends the rejection: the same OpenStream call now fails for lack of a limit instead of with
  // Err0RTTRejected.
  m->UseResetMaps();
  EXPECT_TRUE(Is(m->OpenStream().error(), errTooManyOpenStreams));
  allow(1, 1);
  EXPECT_EQ((*m->OpenStream())->StreamID(), 0);  // numbering starts again
}

// A stream that completes is deleted by the connection; the map then raises the peer's limit.
TEST_F(StreamsMapTest, CompletedPeerStreamFreesItsSlot) {
  std::shared_ptr<receiveStreamI> r = *m->GetOrOpenReceiveStream(2);
  // One byte with the FIN fixes the final size, but the stream completes only once the application
  // has read to the end.
  ASSERT_FALSE(r->handleStreamFrame(dataFrame(2, 0, "x", true)));
  std::shared_ptr<ReceiveStream> accepted = *m->AcceptUniStream(Background());
  std::array<uint8_t, 4> buf;
  // The buffer is larger than the one byte of data, so a single Read reaches the end and triggers
  // the completion report.
  EXPECT_EQ(accepted->Read(buf).err, ErrEOF);
  ASSERT_EQ(conn.completed(), std::vector<StreamID>{2});
  // The stream was accepted, so it is removed at once and the unidirectional limit goes from 100
  // to 101.
  EXPECT_FALSE(m->DeleteStream(2));  // what the connection does on onStreamCompleted
  auto maxStreams = conn.all<wire::MaxStreamsFrame>();
  ASSERT_EQ(maxStreams.size(), 1u);
  EXPECT_EQ(maxStreams[0].Type, protocol::StreamTypeUni);
  EXPECT_EQ(maxStreams[0].MaxStreamNum, 101);
}

}  // namespace
}  // namespace quic
