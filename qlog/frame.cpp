/*
 * Turns a logging::Frame of any kind into one JSON object of the qlog trace. encodeOtherFrame
 * visits the variant, opens the object, writes the name that frameType picks at compile time, and
 * lets the matching members overload add the rest. ACK and STREAM frames go to the header's inline
 * encoders, which write whole objects. The overloads append straight to the writer, so their order
 * of calls is the order of members in the text.
 */
#include "qlog/frame.h"

#include <type_traits>

#include "qlog/packet_header.h"
#include "qlog/types.h"

namespace quic::qlog {

namespace {

// Each frame record writes its members after "frame_type".
void members(json::Writer&, const wire::PingFrame&) {}
void members(json::Writer&, const wire::HandshakeDoneFrame&) {}

void members(json::Writer& w, const wire::ResetStreamFrame& f) {
  w.IntKey("stream_id", f.StreamID);
  w.UintKey("error_code", f.ErrorCode);
  w.IntKey("final_size", f.FinalSize);
}

void members(json::Writer& w, const wire::StopSendingFrame& f) {
  w.IntKey("stream_id", f.StreamID);
  w.UintKey("error_code", f.ErrorCode);
}

void members(json::Writer& w, const logging::CryptoFrame& f) {
  w.IntKey("offset", f.Offset);
  w.IntKey("length", f.Length);
}

void members(json::Writer& w, const wire::NewTokenFrame& f) {
  w.Key("token");
  // The token is a view of f.Token, not a copy, and is used up within this call; it nests as
  // {"data":"0102ff"} for the bytes 01 02 ff.
  token{.Raw = f.Token}.Encode(w);
}

void members(json::Writer& w, const wire::MaxDataFrame& f) { w.IntKey("maximum", f.MaximumData); }

void members(json::Writer& w, const wire::MaxStreamDataFrame& f) {
  w.IntKey("stream_id", f.StreamID);
  w.IntKey("maximum", f.MaximumStreamData);
}

void members(json::Writer& w, const wire::MaxStreamsFrame& f) {
  w.StringKey("stream_type", streamTypeString(f.Type));
  w.IntKey("maximum", f.MaxStreamNum);
}

void members(json::Writer& w, const wire::DataBlockedFrame& f) { w.IntKey("limit", f.MaximumData); }

void members(json::Writer& w, const wire::StreamDataBlockedFrame& f) {
  w.IntKey("stream_id", f.StreamID);
  w.IntKey("limit", f.MaximumStreamData);
}

void members(json::Writer& w, const wire::StreamsBlockedFrame& f) {
  w.StringKey("stream_type", streamTypeString(f.Type));
  w.IntKey("limit", f.StreamLimit);
}

void members(json::Writer& w, const wire::NewConnectionIDFrame& f) {
  w.UintKey("sequence_number", f.SequenceNumber);
  w.UintKey("retire_prior_to", f.RetirePriorTo);
  // The length counts bytes, not hex digits: an ID of de ad be ef gives 4 beside "deadbeef".
  w.IntKey("length", f.ConnectionID.Len());
  w.Key("connection_id");
  writeConnectionID(w, f.ConnectionID);
  w.HexKey("stateless_reset_token", f.StatelessResetToken);
}

void members(json::Writer& w, const wire::RetireConnectionIDFrame& f) {
  w.UintKey("sequence_number", f.SequenceNumber);
}

void members(json::Writer& w, const wire::PathChallengeFrame& f) { w.HexKey("data", f.Data); }
void members(json::Writer& w, const wire::PathResponseFrame& f) { w.HexKey("data", f.Data); }

void members(json::Writer& w, const wire::ConnectionCloseFrame& f) {
  // Stays empty for an application error, whose codes are defined by the application, so that code
  // 0 there is not given a transport name.
  std::string_view name;
  if (f.IsApplicationError) {
    w.LiteralKey("error_space", "application");
  } else {
    w.LiteralKey("error_space", "transport");
    name = transportErrorName(f.ErrorCode);
  }
  // A transport code without a name falls back to its number, so "error_code" is either a string
  // or a number: 0xa gives "protocol_violation", 0x128 gives 296.
  if (!name.empty()) {
    w.StringKey("error_code", name);
  } else {
    w.UintKey("error_code", f.ErrorCode);
  }
  w.UintKey("raw_error_code", f.ErrorCode);
  // The reason comes from the peer: the writer replaces what is not valid UTF-8.
  w.StringKey("reason", f.ReasonPhrase);
}

void members(json::Writer& w, const logging::DatagramFrame& f) { w.IntKey("length", f.Length); }

// Maps a frame type to its qlog name during compilation. An unlisted type reaches the final empty
// name, which the static_assert in encodeOtherFrame rejects; a new frame kind needs a line here
// and, unless it has its own encoder, a members overload.
template <class T>
constexpr json::Name frameType() {
  if constexpr (std::is_same_v<T, wire::PingFrame>) return "ping";
  if constexpr (std::is_same_v<T, wire::AckFrame>) return "ack";
  if constexpr (std::is_same_v<T, wire::ResetStreamFrame>) return "reset_stream";
  if constexpr (std::is_same_v<T, wire::StopSendingFrame>) return "stop_sending";
  if constexpr (std::is_same_v<T, logging::CryptoFrame>) return "crypto";
  if constexpr (std::is_same_v<T, wire::NewTokenFrame>) return "new_token";
  if constexpr (std::is_same_v<T, logging::StreamFrame>) return "stream";
  if constexpr (std::is_same_v<T, wire::MaxDataFrame>) return "max_data";
  if constexpr (std::is_same_v<T, wire::MaxStreamDataFrame>) return "max_stream_data";
  if constexpr (std::is_same_v<T, wire::MaxStreamsFrame>) return "max_streams";
  if constexpr (std::is_same_v<T, wire::DataBlockedFrame>) return "data_blocked";
  if constexpr (std::is_same_v<T, wire::StreamDataBlockedFrame>) return "stream_data_blocked";
  if constexpr (std::is_same_v<T, wire::StreamsBlockedFrame>) return "streams_blocked";
  if constexpr (std::is_same_v<T, wire::NewConnectionIDFrame>) return "new_connection_id";
  if constexpr (std::is_same_v<T, wire::RetireConnectionIDFrame>) return "retire_connection_id";
  if constexpr (std::is_same_v<T, wire::PathChallengeFrame>) return "path_challenge";
  if constexpr (std::is_same_v<T, wire::PathResponseFrame>) return "path_response";
  if constexpr (std::is_same_v<T, wire::ConnectionCloseFrame>) return "connection_close";
  if constexpr (std::is_same_v<T, wire::HandshakeDoneFrame>) return "handshake_done";
  if constexpr (std::is_same_v<T, logging::DatagramFrame>) return "datagram";
  return "";
}

}  // namespace

// w is a local copy whose state moves on as members are written, so the caller must store the
// returned writer over its own, as encodeFrame does, before writing more.
json::Writer encodeOtherFrame(json::Writer w, const logging::Frame& frame) {
  // The variant holds exactly the kinds a producer can pass, so every kind has an object; a
  // new alternative without one fails to compile here.
  std::visit(
      [&w](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        static_assert(!frameType<T>().view().empty());
        // encodeFrame handles ACK and STREAM before calling here, but std::visit compiles the
        // lambda for every alternative, and neither kind has a members overload, so both need a
        // branch.
        if constexpr (std::is_same_v<T, wire::AckFrame>) {
          encodeAckFrame(w, f);
        } else if constexpr (std::is_same_v<T, logging::StreamFrame>) {
          encodeStreamFrame(w, f);
        } else {
          w.BeginObject();
          w.LiteralKey("frame_type", frameType<T>());
          members(w, f);
          w.EndObject();
        }
      },
      frame);
  return w;
}

}  // namespace quic::qlog
