/*
 * Renders frames and packet headers as single, tab-indented debug lines. LogFrame dispatches on
 * the frame's type: types with a layout of their own are formatted in its branches, and the rest
 * go to recordForm, which visits the same frame again and returns its text in a generic record
 * style. ackLine and streamTypeText supply the parts that depend on the values of a frame.
 * LogFrame and ExtendedHeader::Log test the level first, so that no text is built while debug
 * logging is off. STREAM and CRYPTO data appear as lengths only, whereas tokens and DATAGRAM
 * payloads are printed in full.
 */
#include "internal/wire/frame_log.h"

#include <string>
#include <type_traits>

#include "internal/wire/extended_header.h"
#include "platform/base/text.h"
#include "platform/base/time.h"

namespace quic::wire {
namespace {

// 0x followed by two hexadecimal digits per byte.
std::string hexBytes(std::span<const uint8_t> b) { return "0x" + platform::base::Hex(b); }

// A byte array or string as "type{0x1, 0x2, ...}".
std::string byteList(std::string_view type, std::span<const uint8_t> b) {
  std::string s(type);
  s += '{';
  for (size_t i = 0; i < b.size(); i++) {
    if (i > 0) s += ", ";
    // Digits are not padded, unlike in hexBytes: the bytes 0x0a and 0xff give "0xa, 0xff".
    s += fmt::format("{:#x}", b[i]);
  }
  s += '}';
  return s;
}

// The record form of the frames without a line of their own: "&wire.Name{Field:value, ...}",
// signed integers in decimal, unsigned ones as 0x-hexadecimal, texts quoted, bytes as a list.
std::string recordForm(const Frame& frame) {
  // The branches are chosen at compile time, so each one may name fields that only its own frame
  // type has. Every branch must return a std::string, which the explicit return type ensures for
  // the literals.
  return std::visit(
      [](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, PingFrame>) {
          return "&wire.PingFrame{}";
        } else if constexpr (std::is_same_v<T, HandshakeDoneFrame>) {
          return "&wire.HandshakeDoneFrame{}";
        } else if constexpr (std::is_same_v<T, StopSendingFrame>) {
          return fmt::format("&wire.StopSendingFrame{{StreamID:{}, ErrorCode:{:#x}}}", f.StreamID,
                             f.ErrorCode);
        } else if constexpr (std::is_same_v<T, RetireConnectionIDFrame>) {
          return fmt::format("&wire.RetireConnectionIDFrame{{SequenceNumber:{:#x}}}",
                             f.SequenceNumber);
        } else if constexpr (std::is_same_v<T, PathChallengeFrame>) {
          // These two path frames are built by concatenation, so their braces are single; in the
          // format strings around them a literal brace has to be doubled.
          return "&wire.PathChallengeFrame{Data:" + byteList("[8]uint8", f.Data) + "}";
        } else if constexpr (std::is_same_v<T, PathResponseFrame>) {
          return "&wire.PathResponseFrame{Data:" + byteList("[8]uint8", f.Data) + "}";
        } else if constexpr (std::is_same_v<T, ConnectionCloseFrame>) {
          // The reason is the peer's text: quoted with escapes, so that a line break or control
          // byte in it cannot forge or garble log lines.
          return fmt::format(
              "&wire.ConnectionCloseFrame{{IsApplicationError:{}, ErrorCode:{:#x}, "
              "FrameType:{:#x}, ReasonPhrase:{:?}}}",
              f.IsApplicationError, f.ErrorCode, f.FrameType, f.ReasonPhrase);
        } else if constexpr (std::is_same_v<T, DatagramFrame>) {
          return fmt::format("&wire.DatagramFrame{{DataLenPresent:{}, Data:{}}}", f.DataLenPresent,
                             byteList("[]uint8", f.Data));
        } else {
          return "";  // the frames with lines of their own never get here
        }
      },
      frame);
}

std::string ackLine(const AckFrame& f) {
  std::string ecn;
  // One non-zero counter is enough to print all three. The text starts with a comma because it is
  // placed directly after the delay, and a frame without counts adds nothing there.
  if (f.ECT0 != 0 || f.ECT1 != 0 || f.ECNCE != 0) {
    ecn = fmt::format(", ECT0: {}, ECT1: {}, CE: {}", f.ECT0, f.ECT1, f.ECNCE);
  }
  std::string delay = FormatDuration(f.DelayTime);
  // With a single range the largest and lowest numbers already say everything: packets 8 to 10
  // give "LargestAcked: 10, LowestAcked: 8" and no range list.
  if (!f.HasMissingRanges()) {
    return fmt::format("&wire.AckFrame{{LargestAcked: {}, LowestAcked: {}, DelayTime: {}{}}}",
                       f.LargestAcked(), f.LowestAcked(), delay, ecn);
  }
  std::string ranges;
  // Ranges are printed in the order in which the frame stores them, with both ends inclusive.
  for (size_t i = 0; i < f.AckRanges.size(); i++) {
    if (i > 0) ranges += ", ";
    ranges += fmt::format("{{Largest: {}, Smallest: {}}}", f.AckRanges[i].Largest,
                          f.AckRanges[i].Smallest);
  }
  return fmt::format(
      "&wire.AckFrame{{LargestAcked: {}, LowestAcked: {}, AckRanges: {{{}}}, DelayTime: {}{}}}",
      f.LargestAcked(), f.LowestAcked(), ranges, delay, ecn);
}

// Null tells the caller that the type is neither of the two, and the caller then logs no line at
// all.
const char* streamTypeText(protocol::StreamType t) {
  if (t == protocol::StreamTypeUni) return "uni";
  if (t == protocol::StreamTypeBidi) return "bidi";
  return nullptr;
}

}  // namespace

void LogFrame(const utils::Logger& logger, const Frame& frame, bool sent) {
  if (!logger.Debug()) return;
  // The arrow gives the direction as seen from this endpoint: "->" for a sent frame, "<-" for a
  // received one.
  const char* dir = sent ? "->" : "<-";
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, CryptoFrame>) {
          // The sum is the offset just past the data: offset 100 with 20 bytes gives 120, which is
          // where the next contiguous frame starts.
          logger.Debugf(
              "\t{} &wire.CryptoFrame{{Offset: {}, Data length: {}, Offset + Data length: {}}}",
              dir, f.Offset, f.Data.size(), f.Offset + protocol::ByteCount(f.Data.size()));
        } else if constexpr (std::is_same_v<T, StreamFramePtr>) {
          // The handle is dereferenced without a test, as is the ACK pointer below; both rely on
          // the rule that a Frame never holds a null handle.
          logger.Debugf(
              "\t{} &wire.StreamFrame{{StreamID: {}, Fin: {}, Offset: {}, Data length: {}, "
              "Offset + Data length: {}}}",
              dir, f->StreamID, f->Fin, f->Offset, f->DataLen(), f->Offset + f->DataLen());
        } else if constexpr (std::is_same_v<T, ResetStreamFrame>) {
          logger.Debugf(
              "\t{} &wire.ResetStreamFrame{{StreamID: {}, ErrorCode: {:#x}, "
              "FinalSize: {}}}",
              dir, f.StreamID, f.ErrorCode, f.FinalSize);
        } else if constexpr (std::is_same_v<T, AckFrame*>) {
          logger.Debugf("\t{} {}", dir, ackLine(*f));
        } else if constexpr (std::is_same_v<T, MaxDataFrame>) {
          logger.Debugf("\t{} &wire.MaxDataFrame{{MaximumData: {}}}", dir, f.MaximumData);
        } else if constexpr (std::is_same_v<T, MaxStreamDataFrame>) {
          logger.Debugf("\t{} &wire.MaxStreamDataFrame{{StreamID: {}, MaximumStreamData: {}}}", dir,
                        f.StreamID, f.MaximumStreamData);
        } else if constexpr (std::is_same_v<T, DataBlockedFrame>) {
          logger.Debugf("\t{} &wire.DataBlockedFrame{{MaximumData: {}}}", dir, f.MaximumData);
        } else if constexpr (std::is_same_v<T, StreamDataBlockedFrame>) {
          logger.Debugf("\t{} &wire.StreamDataBlockedFrame{{StreamID: {}, MaximumStreamData: {}}}",
                        dir, f.StreamID, f.MaximumStreamData);
        } else if constexpr (std::is_same_v<T, MaxStreamsFrame>) {
          if (const char* t = streamTypeText(f.Type)) {
            logger.Debugf("\t{} &wire.MaxStreamsFrame{{Type: {}, MaxStreamNum: {}}}", dir, t,
                          f.MaxStreamNum);
          }
        } else if constexpr (std::is_same_v<T, StreamsBlockedFrame>) {
          if (const char* t = streamTypeText(f.Type)) {
            logger.Debugf("\t{} &wire.StreamsBlockedFrame{{Type: {}, MaxStreams: {}}}", dir, t,
                          f.StreamLimit);
          }
        } else if constexpr (std::is_same_v<T, NewConnectionIDFrame>) {
          logger.Debugf(
              "\t{} &wire.NewConnectionIDFrame{{SequenceNumber: {}, ConnectionID: {}, "
              "StatelessResetToken: {}}}",
              dir, f.SequenceNumber, f.ConnectionID, hexBytes(f.StatelessResetToken));
        } else if constexpr (std::is_same_v<T, NewTokenFrame>) {
          logger.Debugf("\t{} &wire.NewTokenFrame{{Token: {}}}", dir, hexBytes(f.Token));
        } else {
          // The whole variant is passed on, not f, because recordForm does its own visit. A type
          // added to Frame compiles without a branch of its own and ends up here, so it needs one
          // either above or in recordForm.
          logger.Debugf("\t{} {}", dir, recordForm(frame));
        }
      },
      frame);
}

void LogShortHeader(const utils::Logger& logger, const protocol::ConnectionID& dest,
                    protocol::PacketNumber pn, protocol::PacketNumberLen pnLen,
                    protocol::KeyPhaseBit kp) {
  // The values go straight to Debugf with no text composed beforehand, and this function makes no
  // level test of its own.
  logger.Debugf(
      "\tShort Header{{DestConnectionID: {}, PacketNumber: {}, PacketNumberLen: {}, KeyPhase: "
      "{}}}",
      dest, pn, int(pnLen), kp);
}

void ExtendedHeader::Log(const utils::Logger& logger) const {
  if (!logger.Debug()) return;
  std::string token;
  // Only these two types carry a token. The text brings its own trailing comma and space, so that
  // it can be placed before the next field, and for the other types the line simply runs on
  // without it.
  if (Header.Type == protocol::PacketTypeInitial || Header.Type == protocol::PacketTypeRetry) {
    token = Header.Token.empty() ? "Token: (empty), "
                                 : fmt::format("Token: {}, ", hexBytes(Header.Token));
  }
  // A Retry has no packet number and no Length, so its line leaves out those fields instead of
  // showing their unset values.
  if (Header.Type == protocol::PacketTypeRetry) {
    logger.Debugf(
        "\tLong Header{{Type: {}, DestConnectionID: {}, SrcConnectionID: {}, {}Version: {}}}",
        Header.Type, Header.DestConnectionID, Header.SrcConnectionID, token, Header.Version);
    return;
  }
  logger.Debugf(
      "\tLong Header{{Type: {}, DestConnectionID: {}, SrcConnectionID: {}, {}PacketNumber: {}, "
      "PacketNumberLen: {}, Length: {}, Version: {}}}",
      Header.Type, Header.DestConnectionID, Header.SrcConnectionID, token, PacketNumber,
      int(PacketNumberLen), Header.Length, Header.Version);
}

}  // namespace quic::wire
