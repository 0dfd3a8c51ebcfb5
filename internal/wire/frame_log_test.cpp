/*
 * Runs frames and packet headers through the debug logger and compares the captured lines with the
 * exact expected text. A LogCapture is created before anything is logged, LogFrame, LogShortHeader
 * or ExtendedHeader::Log writes to a logger, and the captured lines are then compared by index, so
 * each call has to give one line in call order. A further test repeats the calls with a logger at
 * info level and expects no line. The expected strings fix the format down to spacing, so a change
 * to the log text has to be made here too.
 */
#include "internal/wire/frame_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/wire/extended_header.h"
#include "platform/log/log_capture.h"

namespace quic::wire {
namespace {

using namespace std::chrono_literals;

using platform::log::LogCapture;

// Sets the level explicitly, since frame and header lines are formatted only at debug level.
utils::Logger debugLogger() {
  utils::Logger l;
  l.SetLogLevel(utils::LogLevelDebug);
  return l;
}

TEST(LogFrame, Lines) {
  // Each range is {Smallest, Largest} and the ranges run from high to low. LargestAcked therefore
  // comes from the first range (100) and LowestAcked from the last (50).
  AckFrame twoRanges{.AckRanges = {{90, 100}, {50, 80}}, .DelayTime = 8ms};
  // Only ECT0 is set, yet the expected line shows all three counters: one nonzero counter is
  // enough to print ECT1: 0 and CE: 0 as well.
  AckFrame ecn{.AckRanges = {{90, 100}, {50, 80}}, .DelayTime = 8ms, .ECT0 = 5};
  // With a single range the line has no AckRanges list, because LargestAcked and LowestAcked
  // already describe it. The 1500ns delay checks that a fraction is printed in the larger unit, as
  // 1.5µs.
  AckFrame oneRange{.AckRanges = {{1, 7}}, .DelayTime = 1500ns};
  StreamFramePtr stream = GetStreamFrame();
  stream->StreamID = 4;
  stream->Offset = 1000;
  stream->Data.assign(200, 0);
  stream->Fin = true;

  struct Case {
    Frame frame;
    bool sent;
    std::string want;
  };
  std::vector<Case> cases;
  // An ACK is held in a Frame as a pointer, so the three AckFrame locals must outlive the logging
  // loop below.
  cases.push_back({&twoRanges, false,
                   "\t<- &wire.AckFrame{LargestAcked: 100, LowestAcked: 50, AckRanges: {{Largest: "
                   "100, Smallest: 90}, {Largest: 80, Smallest: 50}}, DelayTime: 8ms}"});
  cases.push_back({&ecn, false,
                   "\t<- &wire.AckFrame{LargestAcked: 100, LowestAcked: 50, AckRanges: {{Largest: "
                   "100, Smallest: 90}, {Largest: 80, Smallest: 50}}, DelayTime: 8ms, ECT0: 5, "
                   "ECT1: 0, CE: 0}"});
  cases.push_back({&oneRange, true,
                   "\t-> &wire.AckFrame{LargestAcked: 7, LowestAcked: 1, DelayTime: 1.5\u00b5s}"});
  // The handle is moved into the case, so stream must not be used after this. The last number in
  // the line is the end offset, 1000 + 200 = 1200.
  cases.push_back({std::move(stream), true,
                   "\t-> &wire.StreamFrame{StreamID: 4, Fin: true, Offset: 1000, Data length: 200, "
                   "Offset + Data length: 1200}"});
  cases.push_back({CryptoFrame{.Offset = 10, .Data = {1, 2, 3}}, true,
                   "\t-> &wire.CryptoFrame{Offset: 10, Data length: 3, Offset + Data length: 13}"});
  cases.push_back({ResetStreamFrame{.StreamID = 3, .ErrorCode = 0x10c, .FinalSize = 7}, false,
                   "\t<- &wire.ResetStreamFrame{StreamID: 3, ErrorCode: 0x10c, FinalSize: 7}"});
  cases.push_back({MaxStreamsFrame{.Type = protocol::StreamTypeUni, .MaxStreamNum = 10}, true,
                   "\t-> &wire.MaxStreamsFrame{Type: uni, MaxStreamNum: 10}"});
  cases.push_back({StreamsBlockedFrame{.Type = protocol::StreamTypeBidi, .StreamLimit = 3}, true,
                   "\t-> &wire.StreamsBlockedFrame{Type: bidi, MaxStreams: 3}"});
  cases.push_back(
      {NewTokenFrame{.Token = {0xde, 0xad}}, false, "\t<- &wire.NewTokenFrame{Token: 0xdead}"});
  cases.push_back({PingFrame{}, false, "\t<- &wire.PingFrame{}"});
  cases.push_back({StopSendingFrame{.StreamID = 8, .ErrorCode = 0x10}, false,
                   "\t<- &wire.StopSendingFrame{StreamID:8, ErrorCode:0x10}"});
  cases.push_back({ConnectionCloseFrame{.ErrorCode = 0xa, .ReasonPhrase = "bye"}, true,
                   "\t-> &wire.ConnectionCloseFrame{IsApplicationError:false, ErrorCode:0xa, "
                   "FrameType:0x0, ReasonPhrase:\"bye\"}"});
  // The reason phrase is text chosen by the peer. Quotes, the newline, the escape byte and the
  // backslash must come out escaped, otherwise the phrase could break the line in two and pass its
  // second half off as a log entry of its own.
  cases.push_back({ConnectionCloseFrame{.IsApplicationError = true,
                                        .ErrorCode = 0x100,
                                        .ReasonPhrase = "a \"b\"\nforged line\x1b\\"},
                   false,
                   "\t<- &wire.ConnectionCloseFrame{IsApplicationError:true, ErrorCode:0x100, "
                   "FrameType:0x0, ReasonPhrase:\"a \\\"b\\\"\\nforged line\\x1b\\\\\"}"});
  cases.push_back({PathChallengeFrame{.Data = {1, 2, 3, 4, 5, 6, 7, 8}}, false,
                   "\t<- &wire.PathChallengeFrame{Data:[8]uint8{0x1, 0x2, 0x3, 0x4, 0x5, 0x6, "
                   "0x7, 0x8}}"});

  LogCapture capture;
  utils::Logger logger = debugLogger();
  for (const auto& c : cases)
    LogFrame(logger, c.frame, c.sent);
  auto lines = capture.Lines();
  // A fatal check, because the loop below indexes lines by the case number.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++)
    EXPECT_EQ(lines[i], cases[i].want);
}

TEST(LogFrame, NothingBelowDebugLevel) {
  LogCapture capture;
  utils::Logger info;
  info.SetLogLevel(utils::LogLevelInfo);
  AckFrame ack{.AckRanges = {{1, 1}}};
  LogFrame(info, &ack, true);
  LogShortHeader(info, protocol::ConnectionID(), 1, 2, protocol::KeyPhaseZero);
  // A default header will do, as no field of it should be formatted at this level.
  ExtendedHeader hdr;
  hdr.Log(info);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(LogHeaders, Lines) {
  LogCapture capture;
  utils::Logger logger = debugLogger();
  std::vector<uint8_t> id{1, 2, 3, 4};

  ExtendedHeader initial;
  // Only the destination ID is set. The source ID and the token stay empty and must show as
  // (empty).
  initial.Header.Type = protocol::PacketTypeInitial;
  initial.Header.Version = protocol::Version1;
  initial.Header.DestConnectionID = protocol::ParseConnectionID(id);
  initial.Header.Length = 1180;
  initial.PacketNumber = 7;
  initial.PacketNumberLen = 2;
  initial.Log(logger);

  // The expected Retry line ends with the token and the version: it has no packet number, packet
  // number length or Length, unlike the Initial line.
  ExtendedHeader retry;
  retry.Header.Type = protocol::PacketTypeRetry;
  retry.Header.Version = protocol::Version2;
  retry.Header.SrcConnectionID = protocol::ParseConnectionID(id);
  retry.Header.Token = {0xab, 0xcd};
  retry.Log(logger);

  LogShortHeader(logger, protocol::ParseConnectionID(id), 1337, 2, protocol::KeyPhaseOne);

  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "\tLong Header{Type: Initial, DestConnectionID: 01020304, SrcConnectionID: (empty), "
            "Token: (empty), PacketNumber: 7, PacketNumberLen: 2, Length: 1180, Version: v1}");
  EXPECT_EQ(lines[1],
            "\tLong Header{Type: Retry, DestConnectionID: (empty), SrcConnectionID: 01020304, "
            "Token: 0xabcd, Version: v2}");
  EXPECT_EQ(lines[2],
            "\tShort Header{DestConnectionID: 01020304, PacketNumber: 1337, PacketNumberLen: 2, "
            "KeyPhase: 1}");
}

}  // namespace
}  // namespace quic::wire
