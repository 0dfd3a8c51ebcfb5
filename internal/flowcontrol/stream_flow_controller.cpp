/*
 * Accounts for the bytes of one stream and mirrors the received, read and sent amounts in the
 * connection's controller. Arriving data first passes the stream's own final size and limit
 * checks, and just its growth is then charged to the connection. Reading gives that credit back,
 * Abandon gives back what was never read, and GetWindowUpdate turns consumed bytes into a new
 * limit for the peer.
 */
#include "internal/flowcontrol/stream_flow_controller.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "internal/qerr/errors.h"

namespace quic::flowcontrol {

using protocol::ByteCount;

namespace {

Error finalSizeError(std::string message) {
  return qerr::TransportError{.ErrorCode = qerr::FinalSizeError,
                              .ErrorMessage = std::move(message)};
}

}  // namespace

std::unique_ptr<StreamFlowController> NewStreamFlowController(
    protocol::StreamID streamID, connectionFlowControllerI& connection, ByteCount receiveWindow,
    ByteCount maxReceiveWindow, ByteCount initialSendWindow,
    std::function<void(protocol::StreamID)> queueWindowUpdate, const utils::RTTStats& rttStats,
    utils::Logger logger, Clock clock) {
  return std::make_unique<streamFlowController>(
      streamID, connection, receiveWindow, maxReceiveWindow, initialSendWindow,
      std::move(queueWindowUpdate), rttStats, std::move(logger), std::move(clock));
}

streamFlowController::streamFlowController(
    protocol::StreamID streamID, connectionFlowControllerI& connection, ByteCount receiveWindow,
    ByteCount maxReceiveWindow, ByteCount initialSendWindow,
    std::function<void(protocol::StreamID)> queueWindowUpdate, const utils::RTTStats& rttStats,
    utils::Logger logger, Clock clock)
    // Stream windows grow without asking the application; only the connection's growth is
    // subject to its consent.
    : baseFlowController(receiveWindow, maxReceiveWindow, initialSendWindow, nullptr, rttStats,
                         std::move(logger), std::move(clock)),
      streamID(streamID),
      queueWindowUpdate(std::move(queueWindowUpdate)),
      connection(connection) {}

// offset is where the data ends, not its length. After an accepted FIN, highestReceived doubles as
// the final size, so later frames are compared with it.
Error streamFlowController::UpdateHighestReceived(ByteCount offset, bool final) {
  ByteCount increment;
  {
    std::lock_guard lock(mutex);
    if (receivedFinalOffset) {
      if (final && offset != highestReceived) {
        return finalSizeError(
            fmt::format("received inconsistent final offset for stream {} (old: {}, new: {} "
                        "bytes)",
                        streamID, highestReceived, offset));
      }
      if (offset > highestReceived) {
        return finalSizeError(fmt::format(
            "received offset {} for stream {}, but final offset was already received at {}", offset,
            streamID, highestReceived));
      }
    }
    // Set ahead of the equality return, or a FIN without new bytes would be forgotten: after data
    // up to 200, a FIN at 200 moves no count but fixes the size.
    if (final) receivedFinalOffset = true;
    if (offset == highestReceived) return nullptr;
    // Reordered data below what was already received changes nothing, unless it claims to end
    // the stream there.
    if (offset < highestReceived) {
      if (final) {
        return finalSizeError(fmt::format(
            "received final offset {} for stream {}, but already received offset {} before", offset,
            streamID, highestReceived));
      }
      return nullptr;
    }
    // Overlap must not be charged twice: with 300 received, a frame ending at 700 costs the
    // connection 400.
    increment = offset - highestReceived;
    highestReceived = offset;
    if (offset > receiveWindow) {
      return qerr::TransportError{
          .ErrorCode = qerr::FlowControlError,
          .ErrorMessage = fmt::format("received {} bytes on stream {}, allowed {} bytes", offset,
                                      streamID, receiveWindow),
      };
    }
  }
  return connection.IncrementHighestReceived(increment);
}

// The bytes are counted even after the final offset, because Abandon works from the remainder. The
// connection is credited in that case too, since its window also serves other streams.
void streamFlowController::AddBytesRead(ByteCount n) {
  bool due;
  {
    std::lock_guard lock(mutex);
    // After the final offset the peer sends nothing more: no further credit is useful.
    due = addBytesReadLocked(n) && !receivedFinalOffset;
  }
  if (due && queueWindowUpdate) queueWindowUpdate(streamID);
  connection.AddBytesRead(n);
}

// bytesRead is not advanced here, so this has to run at most once and after the last AddBytesRead;
// otherwise the same bytes would be credited twice.
void streamFlowController::Abandon() {
  ByteCount unread;
  {
    std::lock_guard lock(mutex);
    unread = highestReceived - bytesRead;
  }
  if (unread > 0) connection.AddBytesRead(unread);
}

void streamFlowController::AddBytesSent(ByteCount n) {
  baseFlowController::AddBytesSent(n);
  connection.AddBytesSent(n);
}

// With limits of 1000 for the stream and 5000 for the connection and 300 sent, 700 and 4700
// remain, so the result is 700.
ByteCount streamFlowController::SendWindowSize() const {
  return std::min(sendWindowSize(), connection.SendWindowSize());
}

ByteCount streamFlowController::GetWindowUpdate() {
  std::lock_guard lock(mutex);
  if (receivedFinalOffset) return 0;
  // getWindowUpdate can enlarge receiveWindowSize as a side effect, which the returned limit alone
  // does not reveal.
  ByteCount oldWindowSize = receiveWindowSize;
  ByteCount limit = getWindowUpdate();
  if (receiveWindowSize > oldWindowSize) {
    logger.Debugf("Increasing receive flow control window for stream {} to {} kB", streamID,
                  receiveWindowSize / 1024);
    // The connection window should not become the bottleneck of a stream that just grew.
    // Still under this stream's mutex: the lock order is stream, then connection.
    connection.EnsureMinimumWindowSize(scaleTruncated(receiveWindowSize, 1.5));
  }
  return limit;
}

}  // namespace quic::flowcontrol
