#pragma once
// Flow control of one connection and its streams (RFC 9000 section 4).
//
// The send side tracks the credit the peer granted (MAX_DATA, MAX_STREAM_DATA, transport
// parameters) and says when the sender is newly blocked (DATA_BLOCKED, STREAM_DATA_BLOCKED).
// The receive side checks the peer's data against the windows we granted, decides when to grant
// more and how large the next window is (auto-tuning: a window that the application drains in
// less than about two round trips doubles, up to a ceiling).
//
// One connection controller exists per connection, made and owned by the connection; one stream
// controller per stream, owned by the stream. Every stream controller also charges the
// connection controller, which it holds by reference: the connection outlives its streams.
//
// All byte counts are offsets or sizes in bytes, never negative, offsets below 2^62.
//
// Threads: the send side (AddBytesSent, UpdateSendWindow, SendWindowSize, IsNewlyBlocked,
// Reset) belongs to the connection's event loop. The receive side is guarded by each
// controller's own mutex: AddBytesRead and Abandon may run on an application's reading thread
// while UpdateHighestReceived and GetWindowUpdate run on the event loop. GetWindowUpdate reads
// the connection's RTT statistics and therefore runs on the event loop only. Lock order: a
// stream controller's mutex, then the connection controller's. The window-update callbacks are
// never called with a mutex held; allowWindowIncrease is (see NewConnectionFlowController).

#include <functional>
#include <memory>
#include <utility>

#include "internal/protocol/protocol.h"
#include "internal/utils/log.h"
#include "internal/utils/rtt_stats.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quic::flowcontrol {

// The source of "now" for auto-tuning. Called from the thread of the operation that needs it
// (AddBytesRead on the application's thread, GetWindowUpdate on the event loop), at most once
// per call of those, and only where auto-tuning needs the time. Tests pass a fake clock.
using Clock = std::function<monotime()>;

// The flow controller of one stream.
class StreamFlowController {
 public:
  virtual ~StreamFlowController() = default;

  // The stream completed without everything received having been read: the unread bytes
  // (highest received offset minus bytes read) are counted as read on the connection so that
  // they do not hold its window. Called once. Any thread.
  virtual void Abandon() = 0;
  // The application consumed n more bytes. Queues a window update (the stream callback given at
  // construction) when one is due and no final offset was received, then charges the
  // connection controller, which may queue a MAX_DATA. Any thread.
  virtual void AddBytesRead(protocol::ByteCount n) = 0;
  // n more bytes were sent on the stream; also charged to the connection. Event loop.
  virtual void AddBytesSent(protocol::ByteCount n) = 0;
  // The new limit to announce in MAX_STREAM_DATA, or 0 when no update is due or the final
  // offset was received. Announcing it is the caller's duty: the limit is taken as announced.
  // A grown stream window raises the connection window to at least 1.5 times its size.
  // Event loop.
  virtual protocol::ByteCount GetWindowUpdate() = 0;
  // (true, limit) the first time the stream's own send limit is used up; (false, 0) otherwise.
  // A limit of 0 is never reported. The connection's limit is not considered. Event loop.
  virtual std::pair<bool, protocol::ByteCount> IsNewlyBlocked() = 0;
  // The bytes that may be sent now: the smaller of the stream's and the connection's remaining
  // credit, 0 when more was sent than allowed. Event loop.
  virtual protocol::ByteCount SendWindowSize() const = 0;
  // A STREAM or RESET_STREAM frame ending at offset (final: it carries the final size) was
  // received. Errors (qerr::TransportError, no frame type): FINAL_SIZE_ERROR for a final size
  // that contradicts what was received, FLOW_CONTROL_ERROR for data beyond the stream's or the
  // connection's window. Event loop.
  [[nodiscard]] virtual Error UpdateHighestReceived(protocol::ByteCount offset, bool final) = 0;
  // The peer allows sending up to offset (MAX_STREAM_DATA); lower values are ignored.
  // Event loop.
  virtual void UpdateSendWindow(protocol::ByteCount offset) = 0;
};

// The flow controller of one connection, as the connection sees it.
class ConnectionFlowController {
 public:
  virtual ~ConnectionFlowController() = default;

  // n more bytes were consumed (or abandoned) on some stream. Queues a MAX_DATA (the callback
  // given at construction) when an update is due. Any thread.
  virtual void AddBytesRead(protocol::ByteCount n) = 0;
  // n more bytes of stream data were sent. Event loop.
  virtual void AddBytesSent(protocol::ByteCount n) = 0;
  // The new limit to announce in MAX_DATA, or 0 when no update is due. Event loop.
  virtual protocol::ByteCount GetWindowUpdate() = 0;
  // (true, limit) the first time the connection's send limit is used up; (false, 0) otherwise.
  // A limit of 0 is never reported. Event loop.
  virtual std::pair<bool, protocol::ByteCount> IsNewlyBlocked() = 0;
  // Forgets what was sent (after 0-RTT was rejected); the send window stays. Fails with the
  // plain error "flow controller reset after reading data" once anything was received or read.
  // Event loop.
  [[nodiscard]] virtual Error Reset() = 0;
  // The connection's remaining send credit, 0 when more was sent than allowed. Event loop.
  virtual protocol::ByteCount SendWindowSize() const = 0;
  // The peer allows sending up to offset (MAX_DATA, transport parameters); lower values are
  // ignored. Event loop.
  virtual void UpdateSendWindow(protocol::ByteCount offset) = 0;
};

// The connection controller as its stream controllers use it.
class connectionFlowControllerI : public ConnectionFlowController {
 public:
  // A stream window grew to size / 1.5: grows the connection window to at least size (within
  // its ceiling and subject to allowWindowIncrease) and starts a new auto-tuning epoch. The
  // announced limit moves with the next GetWindowUpdate. Called with the stream controller's
  // mutex held (lock order: stream, then connection).
  virtual void EnsureMinimumWindowSize(protocol::ByteCount size) = 0;
  // A stream's highest received offset moved up by increment. FLOW_CONTROL_ERROR
  // (qerr::TransportError) when the connection's total passes its window.
  [[nodiscard]] virtual Error IncrementHighestReceived(protocol::ByteCount increment) = 0;
};

// A stream's flow controller. connection must outlive it (the connection owns both the
// connection controller and its streams, and closes the streams first). receiveWindow is the
// initial window and window size, maxReceiveWindow the auto-tuning ceiling, initialSendWindow
// the peer's initial limit for this stream. queueWindowUpdate(streamID) is called, without any
// flow-control mutex held and from the thread of AddBytesRead, when a MAX_STREAM_DATA is due.
// rttStats (the connection's, read only, on the event loop) must outlive the controller.
std::unique_ptr<StreamFlowController> NewStreamFlowController(
    protocol::StreamID streamID, connectionFlowControllerI& connection,
    protocol::ByteCount receiveWindow, protocol::ByteCount maxReceiveWindow,
    protocol::ByteCount initialSendWindow,
    std::function<void(protocol::StreamID)> queueWindowUpdate, const utils::RTTStats& rttStats,
    utils::Logger logger, Clock clock = platform::base::Now);

// The connection's flow controller. receiveWindow is the initial window and window size,
// maxReceiveWindow the auto-tuning ceiling; the send window starts at 0. queueWindowUpdate is
// called, without any flow-control mutex held and from the thread of AddBytesRead, when a
// MAX_DATA is due. allowWindowIncrease(increase), when set, is asked before the window size
// grows by increase bytes; it is called with this controller's mutex held (and, when a stream
// window grew, the stream controller's too), so it must not call into flow controllers.
// rttStats (read only, on the event loop) must outlive the controller.
std::unique_ptr<connectionFlowControllerI> NewConnectionFlowController(
    protocol::ByteCount receiveWindow, protocol::ByteCount maxReceiveWindow,
    std::function<void()> queueWindowUpdate,
    std::function<bool(protocol::ByteCount)> allowWindowIncrease, const utils::RTTStats& rttStats,
    utils::Logger logger, Clock clock = platform::base::Now);

}  // namespace quic::flowcontrol
