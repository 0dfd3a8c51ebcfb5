#pragma once
// Frame: one frame as handed to a tracer. STREAM, CRYPTO and DATAGRAM frames appear without
// their data (the records of types.h); an ACK frame is a copy with ranges of its own (never
// the record that the frame parser or the received-packet handler reuses); every other frame
// is the wire record itself. Producers build these values for the call and never change them
// afterwards, so a tracer may keep them.

#include <variant>

#include "internal/wire/frame.h"
#include "logging/types.h"

namespace quic::logging {

using Frame = std::variant<wire::PingFrame,                // 0x01
                           wire::AckFrame,                 // 0x02, 0x03 (a copy)
                           wire::ResetStreamFrame,         // 0x04
                           wire::StopSendingFrame,         // 0x05
                           CryptoFrame,                    // 0x06 (no data)
                           wire::NewTokenFrame,            // 0x07
                           StreamFrame,                    // 0x08 - 0x0f (no data)
                           wire::MaxDataFrame,             // 0x10
                           wire::MaxStreamDataFrame,       // 0x11
                           wire::MaxStreamsFrame,          // 0x12, 0x13
                           wire::DataBlockedFrame,         // 0x14
                           wire::StreamDataBlockedFrame,   // 0x15
                           wire::StreamsBlockedFrame,      // 0x16, 0x17
                           wire::NewConnectionIDFrame,     // 0x18
                           wire::RetireConnectionIDFrame,  // 0x19
                           wire::PathChallengeFrame,       // 0x1a
                           wire::PathResponseFrame,        // 0x1b
                           wire::ConnectionCloseFrame,     // 0x1c, 0x1d
                           wire::HandshakeDoneFrame,       // 0x1e
                           DatagramFrame>;                 // 0x30, 0x31 (no data)

}  // namespace quic::logging
