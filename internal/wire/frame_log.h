#pragma once
// Debug lines for the frames and headers of packets sent and received, so that a debug log
// shows every packet's content. Nothing is formatted unless the logger is at debug level.

#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/utils/log.h"
#include "internal/wire/frame.h"

namespace quic::wire {

// One line for a frame sent ("->") or received ("<-").
void LogFrame(const utils::Logger& logger, const Frame& frame, bool sent);

// "\tShort Header{DestConnectionID: ..., PacketNumber: ..., PacketNumberLen: ..., KeyPhase: ...}"
void LogShortHeader(const utils::Logger& logger, const protocol::ConnectionID& dest,
                    protocol::PacketNumber pn, protocol::PacketNumberLen pnLen,
                    protocol::KeyPhaseBit kp);

}  // namespace quic::wire
