#pragma once
// Frame: one QUIC frame of any type, as queued for sending and as returned by the frame parser.
//
// A `std::variant` over the frame records, so that queuing and parsing frames allocates nothing
// for the variant itself. Small frames are held by value; two alternatives are handles:
//   - `StreamFramePtr` owns a STREAM frame (see stream_frame.h): destroying or resetting the
//     Frame returns a pooled frame to its pool. A Frame is therefore move-only.
//   - `AckFrame*` borrows an ACK frame that someone else reuses: the frame parser's own record
//     (valid until the parser's next ParseNext) or the received-packet handler's. Whoever keeps
//     an ACK beyond that copies it.
// A Frame never holds a null handle (a moved-from Frame is only destroyed or assigned to);
// AppendFrame and FrameLength treat one as a programming error (fatal).
//
// The alternatives are in the order of their frame types (RFC 9000 section 19, then DATAGRAM of
// RFC 9221), so the index follows the type table. PING comes first so that a default Frame is a
// valid frame that owns nothing.

#include <cstdint>
#include <variant>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/wire/ack_frame.h"
#include "internal/wire/connection_close_frame.h"
#include "internal/wire/crypto_frame.h"
#include "internal/wire/data_blocked_frame.h"
#include "internal/wire/datagram_frame.h"
#include "internal/wire/handshake_done_frame.h"
#include "internal/wire/max_data_frame.h"
#include "internal/wire/max_stream_data_frame.h"
#include "internal/wire/max_streams_frame.h"
#include "internal/wire/new_connection_id_frame.h"
#include "internal/wire/new_token_frame.h"
#include "internal/wire/path_challenge_frame.h"
#include "internal/wire/path_response_frame.h"
#include "internal/wire/ping_frame.h"
#include "internal/wire/reset_stream_frame.h"
#include "internal/wire/retire_connection_id_frame.h"
#include "internal/wire/stop_sending_frame.h"
#include "internal/wire/stream_data_blocked_frame.h"
#include "internal/wire/stream_frame.h"
#include "internal/wire/streams_blocked_frame.h"
#include "platform/base/error.h"

namespace quic::wire {

using Frame = std::variant<PingFrame,                // 0x01
                           AckFrame*,                // 0x02, 0x03 (borrowed)
                           ResetStreamFrame,         // 0x04
                           StopSendingFrame,         // 0x05
                           CryptoFrame,              // 0x06
                           NewTokenFrame,            // 0x07
                           StreamFramePtr,           // 0x08 - 0x0f (owned handle)
                           MaxDataFrame,             // 0x10
                           MaxStreamDataFrame,       // 0x11
                           MaxStreamsFrame,          // 0x12, 0x13
                           DataBlockedFrame,         // 0x14
                           StreamDataBlockedFrame,   // 0x15
                           StreamsBlockedFrame,      // 0x16, 0x17
                           NewConnectionIDFrame,     // 0x18
                           RetireConnectionIDFrame,  // 0x19
                           PathChallengeFrame,       // 0x1a
                           PathResponseFrame,        // 0x1b
                           ConnectionCloseFrame,     // 0x1c, 0x1d
                           HandshakeDoneFrame,       // 0x1e
                           DatagramFrame>;           // 0x30, 0x31

// Appends the frame's wire form; the errors are those of the record's Append.
Error AppendFrame(std::vector<uint8_t>& b, const Frame& f, protocol::VersionNumber v);
// Exactly the bytes AppendFrame writes.
protocol::ByteCount FrameLength(const Frame& f, protocol::VersionNumber v);

}  // namespace quic::wire
