#pragma once
// connection: the state machine of one QUIC connection, server or client. It owns, for its
// whole life, the crypto setup, the sent- and received-packet handlers, the RTT statistics,
// the connection flow controller, the streams map, the framer and window-update queue, the
// retransmission and datagram queues, the packer and unpacker, the crypto streams and their
// manager, the path-MTU finder, the send queue and the two connection-ID components, and
// drives them from one event loop.
//
// The event loop. A connection has no thread of its own: run() starts it as a task on a loop
// thread (platform/task's LoopPool), pinned there for the connection's life, so the loop is
// single-threaded and keeps one order of work: the set-up in its first iteration (start the
// handshake; the client schedules its first flight), then iterations, each run when the
// inbox has work (datagrams, a close request, "sending scheduled", "send queue has room") or
// the connection's one deadline passed, and at the end the close processing, on every way out
// (connection_close.cpp). An iteration (connection_loop.cpp) replays packets whose keys have
// arrived, takes the queued datagrams, then (unless nothing but datagrams that changed nothing
// arrived) runs loss detection, keep-alive and the time-outs, sends, and re-arms the deadline.
//
// Time: the loop thread reads the clock once per iteration; that `now` serves every decision
// of the iteration (packer, timers, MTU finder, the sent-packet handler's own reads). Nothing
// below the connection reads a clock on the loop's paths.
//
// Threads. The loop owns every field not named here. Other threads enter only through:
//   - handlePacket (the socket's reader, the server's packet thread): a non-blocking push into
//     the inbox (1024 datagrams; dropped when full, released at once after the close);
//   - the close requests closeLocal, destroyImpl, closeRemote (any thread; never wait), and
//     CloseWithError, destroy, shutdown, which then wait for the end, except on the
//     connection's own loop thread, where they return at once (waiting there would deadlock);
//   - the stream sender and flow-control callbacks (application threads, through the streams'
//     sender link): they touch only the framer and the window-update queue (each locks
//     itself), the streams map (locks itself) and the "sending scheduled" flag;
//   - the send queue's callbacks (the socket's writer thread): room (a flag) and a write error
//     (destroyImpl);
//   - ConnectionState (connStateMutex) and the accessors of fields fixed at construction.
// Wake-ups coalesce: a datagram, a sending request or the send queue's room marks the task
// ready once, however many arrive before its next iteration. Outward too, the loop wakes
// other threads once per batch, not per packet: a stream's blocked reader once per iteration
// that gave it data, the socket's writer once per burst of datagrams (the send queue's
// Flush).
//
// Lock order: the inbox's mutex and connStateMutex are leaves (the crypto setup's own mutex is
// taken inside connStateMutex by ConnectionState). The loop calls streams, stream maps, the
// framer and the window-update queue with no lock of the connection held; streams call the
// connection with none of theirs held (stream_sender.h).
//
// Errors: everything the peer can cause ends as a close request with a TransportError (or a
// plain error, sent as INTERNAL_ERROR); see connection_close.cpp for how each way of closing
// reaches the peer and the packet handler map.
//
// Lifetime: owned by shared_ptr. The loop task holds the connection until its close
// processing has finished; the packet handler map holds it while it is registered;
// applications hold it as long as they like. Streams never hold it: they reach it through the
// sender link, which the close processing disconnects, so a stream used after its connection
// is gone returns the close error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/ackhandler/received_packet_handler.h"
#include "internal/ackhandler/sent_packet_handler.h"
#include "internal/flowcontrol/interface.h"
#include "internal/handshake/crypto_setup.h"
#include "internal/handshake/token_generator.h"
#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/utils/log.h"
#include "internal/utils/rtt_stats.h"
#include "internal/wire/frame.h"
#include "internal/wire/frame_parser.h"
#include "internal/wire/header.h"
#include "internal/wire/transport_parameters.h"
#include "logging/tracer.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/task/context.h"
#include "platform/task/loop_pool.h"
#include "quic/config.h"
#include "quic/conn_id_generator.h"
#include "quic/conn_id_manager.h"
#include "quic/conn_inbox.h"
#include "quic/crypto_stream.h"
#include "quic/crypto_stream_manager.h"
#include "quic/datagram_queue.h"
#include "quic/framer.h"
#include "quic/mtu_discoverer.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "quic/quic_conn.h"
#include "quic/retransmission_queue.h"
#include "quic/send_queue.h"
#include "quic/stream_sender.h"
#include "quic/streams_map.h"
#include "quic/window_update_queue.h"

namespace quic {

// As a pacing deadline: send now. It lies in the past, so the loop comes back at once; a fired
// deadline equal to it is never recorded as the timer's last one.
inline constexpr monotime deadlineSendImmediately = monotime{} + std::chrono::milliseconds(42);

// Where a connection's event loop runs: a LoopTask of a LoopPool in production; tests drive a
// connection on a virtual clock through the same four calls. Any thread.
class connLoop {
 public:
  virtual ~connLoop() = default;
  // The connection has work: run an iteration soon.
  virtual void Wake() = 0;
  // The one deadline; the zero time removes it.
  virtual void SetDeadline(monotime deadline) = 0;
  // No iteration follows the one running now.
  virtual void End() = 0;
  // The caller runs on the loop's thread (inside an iteration of this or another task there).
  virtual bool OnLoopThread() const = 0;
};

// The single wake-up timer of the loop: the earliest of the base deadline (handshake, idle,
// keep-alive), the ACK alarm, the loss time and the pacing deadline. An ACK alarm or loss time
// that already fired (equal to `last`) is not armed again until it changes, so an alarm left
// standing (sending was blocked) cannot spin the loop.
struct connectionTimer {
  monotime deadline;  // armed; zero: none
  monotime last;      // the last deadline that fired and was consumed; zero at first

  // The deadline to arm (see the Part's rules: the ACK alarm and the loss time count only when
  // set, earlier and after `last`; the pacing deadline whenever set and earlier).
  monotime SetTimer(monotime base, monotime ackAlarm, monotime lossTime, monotime pacing);
  // Whether the armed deadline has passed at now.
  bool Expired(monotime now) const { return !IsZero(deadline) && !(now < deadline); }
  // The expiry was handled: remembered as `last` (unless it was deadlineSendImmediately).
  void SetRead();
};

// What tests replace when they build a connection; production leaves both empty.
struct connectionHooks {
  // Makes the send queue; empty: newSendQueue on the endpoint's writer and send connection.
  std::function<std::unique_ptr<sender>(sendQueue::roomFunc onRoom,
                                        sendQueue::errorFunc onWriteError)>
      newSender;
  // The clock read at construction and by the flow controllers' auto-tuning; empty: the
  // steady clock. The loop's own `now` comes from its connLoop.
  std::function<monotime()> clock;
  // Changes the peer's transport parameters as they arrive, before any check: a peer that
  // sends what ours never would.
  std::function<void(wire::TransportParameters&)> peerTransportParameters;
};

struct closeError {
  Error err;  // may be null: a close without error
  bool remote = false;
  bool immediate = false;
};

class connection final : public quicConn,
                         public streamSender,
                         public std::enable_shared_from_this<connection> {
  struct ctorKey {};

 public:
  // Use newConnection / newClientConnection.
  connection(ctorKey, connEndpoint ep, std::shared_ptr<const Config> conf,
             protocol::Perspective perspective, protocol::VersionNumber v,
             std::shared_ptr<logging::ConnectionTracer> tracer, uint64_t tracingID,
             utils::Logger logger, connectionHooks hooks);
  ~connection() override;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // ---- Connection, EarlyConnection (connection.cpp; closing in connection_close.cpp).
  Result<std::shared_ptr<Stream>> AcceptStream(const platform::task::Context& ctx) override;
  Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(
      const platform::task::Context& ctx) override;
  Error CloseWithError(ApplicationErrorCode code, std::string desc) override;
  quic::ConnectionState ConnectionState() override;
  platform::task::Context Context() override { return ctx; }
  platform::net::Addr LocalAddr() override { return conn->LocalAddr(); }
  Result<std::shared_ptr<Stream>> OpenStream() override;
  Result<std::shared_ptr<Stream>> OpenStreamSync(const platform::task::Context& ctx) override;
  Result<std::shared_ptr<SendStream>> OpenUniStream() override;
  Result<std::shared_ptr<SendStream>> OpenUniStreamSync(
      const platform::task::Context& ctx) override;
  Result<std::vector<uint8_t>> ReceiveMessage(const platform::task::Context& ctx) override;
  platform::net::Addr RemoteAddr() override { return conn->RemoteAddr(); }
  Error SendMessage(std::span<const uint8_t> payload) override;
  void SetAcceptStreamReadyCallback(ReadyCallback cb) override;
  void SetAcceptUniStreamReadyCallback(ReadyCallback cb) override;
  Result<std::shared_ptr<Stream>> TryAcceptStream() override;
  Result<std::shared_ptr<ReceiveStream>> TryAcceptUniStream() override;
  platform::task::Context HandshakeComplete() override { return handshakeCtx; }
  // After the handshake (waiting for it): this connection, switched to the fresh stream maps
  // when 0-RTT was rejected. Not on the loop thread.
  std::shared_ptr<Connection> NextConnection() override;

  // ---- quicConn and packetHandler.
  protocol::VersionNumber GetVersion() override { return version; }
  platform::task::Context earlyConnReady() override { return earlyConnReadyCtx; }
  void run(platform::task::LoopPool& loops) override;
  // Ends at once with err, without a word to the peer (no CONNECTION_CLOSE; the IDs are
  // removed). Waits for the end, except on the loop's own thread.
  void destroy(Error err) override;
  protocol::Perspective getPerspective() const override { return perspective; }
  // Takes the datagram into the inbox, never blocking (connection_receive.cpp).
  void handlePacket(receivedPacket p) override;
  // closeLocal without an error (application error 0), then waits as destroy does.
  void shutdown() override;
  // The close requests: the first of them all wins, later ones do nothing. Never wait.
  void closeLocal(Error err);
  void destroyImpl(Error err) override;
  void closeRemote(Error err);

  // ---- streamSender (any thread).
  void onHasStreamData(protocol::StreamID id) override;
  void onStreamCompleted(protocol::StreamID id) override;
  void queueControlFrame(wire::Frame f) override;

  // Starts the loop on loop (run() does this with a LoopTask). Called once.
  void runOn(std::shared_ptr<connLoop> loop);
  // One iteration of the event loop at now; called by the loop only (connection_loop.cpp).
  void iterate(monotime now);

 private:
  friend std::shared_ptr<connection> newConnection(
      connEndpoint, const protocol::ConnectionID&, const protocol::ConnectionID*,
      const protocol::ConnectionID&, const protocol::ConnectionID&, const protocol::ConnectionID&,
      std::shared_ptr<ConnectionIDGenerator>, const protocol::StatelessResetToken&,
      std::shared_ptr<const Config>, std::shared_ptr<const platform::tls::Config>,
      std::shared_ptr<handshake::TokenGenerator>, bool, std::shared_ptr<logging::ConnectionTracer>,
      uint64_t, utils::Logger, protocol::VersionNumber, connectionHooks);
  friend std::shared_ptr<connection> newClientConnection(
      connEndpoint, const protocol::ConnectionID&, const protocol::ConnectionID&,
      std::shared_ptr<ConnectionIDGenerator>, std::shared_ptr<const Config>,
      std::shared_ptr<const platform::tls::Config>, protocol::PacketNumber, bool,
      std::shared_ptr<logging::ConnectionTracer>, uint64_t, utils::Logger, protocol::VersionNumber,
      connectionHooks);
  friend struct connectionPeer;  // tests

  // ---- Construction (connection.cpp).
  // The set-up both constructors share, after their own first steps.
  void preSetup();
  // The connection-ID manager and generator over the endpoint's packet handler map.
  void makeConnIDManager(const protocol::ConnectionID& initialDestConnID);
  void makeConnIDGenerator(const protocol::ConnectionID& srcConnID,
                           std::optional<protocol::ConnectionID> initialClientDestConnID,
                           std::shared_ptr<ConnectionIDGenerator> generator);
  // The ack handlers, the MTU finder and the packer and unpacker, once the crypto setup exists.
  void makeRecovery(protocol::PacketNumber initialPacketNumber, bool clientAddressValidated);
  void makePacking(const protocol::ConnectionID& srcConnID);
  wire::TransportParameters localTransportParameters(const protocol::ConnectionID& srcConnID) const;
  std::shared_ptr<flowcontrol::StreamFlowController> newFlowController(protocol::StreamID id);
  void onHasStreamWindowUpdate(protocol::StreamID id);
  void onHasConnectionWindowUpdate();
  void scheduleSending();
  // Marks the loop ready (nothing before runOn: the first iteration looks at everything).
  void wake();
  void queueFrame(wire::Frame f);  // queueControlFrame, from the loop's own paths too
  // A frame whose owner learns of its acknowledgement or loss (connection-ID frames).
  void queueOwnedFrame(ackhandler::Frame f);

  // ---- The loop (connection_loop.cpp).
  // The first iteration's set-up; false when it failed (a close was requested).
  bool setUp();
  // Replays the packets whose keys arrived; whether any of them was processed.
  bool replayUndecryptablePackets();
  // Takes what the inbox holds; whether any datagram was processed.
  bool processInbox();
  // Loss detection, keep-alive and the time-outs. False when the connection was destroyed.
  bool checkTimers(monotime now);
  void maybeResetTimer();
  monotime idleStart() const;
  monotime nextIdleTimeoutTime() const;
  monotime nextKeepAliveTime() const;
  // Wakes the readers of the streams that got data in this iteration: once per batch.
  void wakeReaders();
  // The close request, if one was made (taken once).
  std::optional<closeError> takeCloseRequest();

  // ---- Handshake driving and transport parameters (connection_handshake.cpp).
  [[nodiscard]] Error handleHandshakeEvents();
  [[nodiscard]] Error handleHandshakeComplete();
  [[nodiscard]] Error handleHandshakeConfirmed();
  [[nodiscard]] Error dropEncryptionLevel(protocol::EncryptionLevel level);
  [[nodiscard]] Error handleTransportParameters(const wire::TransportParameters& params);
  [[nodiscard]] Error checkTransportParameters(const wire::TransportParameters& params);
  [[nodiscard]] Error applyTransportParameters();
  [[nodiscard]] Error restoreTransportParameters(const wire::TransportParameters& params);

  // ---- Receive path (connection_receive.cpp).
  bool handlePacketImpl(receivedPacket p);
  bool handleLongHeaderPacket(receivedPacket p, const wire::Header& hdr);
  bool handleShortHeaderPacket(receivedPacket p, const protocol::ConnectionID& destConnID);
  bool handleRetryPacket(const wire::Header& hdr, std::span<const uint8_t> data);
  void handleVersionNegotiationPacket(const receivedPacket& p);
  // True when the packet was kept for later decryption (p was moved from).
  bool handleUnpackError(const Error& err, receivedPacket& p, logging::PacketType pt);
  void tryQueueingUndecryptablePacket(receivedPacket& p, logging::PacketType pt);
  [[nodiscard]] Error handleUnpackedLongHeaderPacket(const unpackedPacket& packet,
                                                     protocol::ECN ecn, monotime rcvTime,
                                                     protocol::ByteCount size);
  [[nodiscard]] Error handleUnpackedShortHeaderPacket(const protocol::ConnectionID& destConnID,
                                                      const unpackedShortHeaderPacket& packet,
                                                      protocol::ECN ecn, monotime rcvTime,
                                                      protocol::ByteCount size);
  void tracePacketDropped(logging::PacketType pt, protocol::ByteCount size,
                          logging::PacketDropReason reason);

  // ---- Frame dispatch (connection_frames.cpp).
  // Receives the converted frames of a packet when there is a tracer: a borrowed callable (the
  // packet's details stay in the caller's lambda), so tracing a packet allocates no closure.
  class frameReport {
   public:
    frameReport() = default;
    template <class F>
    explicit frameReport(F& f)
        : obj_(&f), call_([](void* o, std::vector<logging::Frame>&& frames) {
            (*static_cast<F*>(o))(std::move(frames));
          }) {}
    explicit operator bool() const { return call_ != nullptr; }
    void operator()(std::vector<logging::Frame>&& frames) const { call_(obj_, std::move(frames)); }

   private:
    void* obj_ = nullptr;
    void (*call_)(void*, std::vector<logging::Frame>&&) = nullptr;
  };
  [[nodiscard]] Result<bool> handleFrames(std::span<const uint8_t> data,
                                          const protocol::ConnectionID& destConnID,
                                          protocol::EncryptionLevel level,
                                          const frameReport& report);
  [[nodiscard]] Error handleFrame(wire::Frame& f, protocol::EncryptionLevel level,
                                  const protocol::ConnectionID& destConnID);
  [[nodiscard]] Error handleCryptoFrame(wire::CryptoFrame f, protocol::EncryptionLevel level);
  [[nodiscard]] Error handleStreamFrame(wire::StreamFramePtr f);
  [[nodiscard]] Error handleAckFrame(const wire::AckFrame& f, protocol::EncryptionLevel level);
  void handleConnectionCloseFrame(const wire::ConnectionCloseFrame& f);
  [[nodiscard]] Error handleResetStreamFrame(const wire::ResetStreamFrame& f);
  [[nodiscard]] Error handleMaxStreamDataFrame(const wire::MaxStreamDataFrame& f);
  [[nodiscard]] Error handleStopSendingFrame(const wire::StopSendingFrame& f);
  [[nodiscard]] Error handleNewTokenFrame(const wire::NewTokenFrame& f);
  [[nodiscard]] Error handleHandshakeDoneFrame();
  [[nodiscard]] Error handleDatagramFrame(wire::DatagramFrame f);

  // ---- Send path (connection_send.cpp).
  [[nodiscard]] Error triggerSending(monotime now);
  [[nodiscard]] Error sendPackets(monotime now);
  [[nodiscard]] Error sendPacketsWithoutGSO(monotime now);
  [[nodiscard]] Error sendPacketsWithGSO(monotime now);
  [[nodiscard]] Error maybeSendAckOnlyPacket(monotime now);
  [[nodiscard]] Error sendProbePacket(protocol::EncryptionLevel level, monotime now);
  [[nodiscard]] Result<protocol::ByteCount> appendPacket(packetBuffer& buf,
                                                         protocol::ByteCount maxSize, monotime now);
  // Hands a packet to the sent-packet handler (its frame lists are taken).
  void recordSentPacket(monotime now, protocol::PacketNumber pn, const wire::AckFrame* ack,
                        std::vector<ackhandler::StreamFrame>& streamFrames,
                        std::vector<ackhandler::Frame>& frames, protocol::EncryptionLevel level,
                        protocol::ByteCount length, bool mtuProbe, bool ackEliciting);
  void registerPackedShortHeaderPacket(const shortHeaderPacket& p, monotime now);
  // A 1-RTT packet in a buffer of its own: logged, recorded and queued.
  void sendShortHeaderPacket(packedShortHeaderPacket p, monotime now);
  [[nodiscard]] Error sendPackedCoalescedPacket(coalescedPacket packet, monotime now);
  void resetPacingDeadline();
  // The datagram size of every packing call: the MTU finder's, within the peer's
  // max_udp_payload_size.
  protocol::ByteCount maxPacketSize() const;
  // Before the handshake is confirmed: the size a datagram may have within the
  // anti-amplification budget, or 0 when it must wait (see connection_send.cpp).
  protocol::ByteCount coalescedPacketSize() const;
  void logCoalescedPacket(const coalescedPacket& packet);
  void logLongHeaderPacket(const longHeaderPacket& p);
  void logShortHeaderPacket(const protocol::ConnectionID& destConnID, const wire::AckFrame* ack,
                            const std::vector<ackhandler::Frame>* frames,
                            const std::vector<ackhandler::StreamFrame>* streamFrames,
                            protocol::PacketNumber pn, protocol::PacketNumberLen pnLen,
                            protocol::KeyPhaseBit kp, protocol::ByteCount size, bool coalesced);

  // ---- Closing (connection_close.cpp).
  // Requests the end; false when a request was made before.
  bool requestClose(closeError ce);
  // The close processing after the loop's last iteration; ends the loop task.
  void finish(closeError ce);
  void handleCloseError(closeError& ce);
  // Packs the CONNECTION_CLOSE for e and writes it to the socket; out receives its bytes
  // (none when no level has keys or packing failed). Returns the packing or write error.
  [[nodiscard]] Error sendConnectionClose(const Error& e, std::vector<uint8_t>& out);
  // Waits until the close processing has finished, unless on the loop's own thread.
  void waitForEnd();

  // ---- Fixed at construction.
  const protocol::Perspective perspective;
  const protocol::VersionNumber version;
  const std::shared_ptr<const Config> config;
  const std::shared_ptr<sendConn> conn;
  const std::shared_ptr<socketWriter> writer;
  // The packet handler map, held weakly: it belongs to the Transport (and server) and holds
  // the connection under its IDs (retired ones for 5 s, all of them after a Close), so a strong
  // reference here would make a cycle that outlives the Transport. The map outlives every
  // running connection: the Transport's close ends them all before it lets the map go.
  const std::weak_ptr<connRunner> runner;
  const std::shared_ptr<logging::ConnectionTracer> tracer;
  const uint64_t tracingID;
  const utils::Logger logger;
  const connectionHooks hooks;
  std::string logID;
  protocol::ConnectionID origDestConnID;  // client only
  int srcConnIDLen = 0;
  std::shared_ptr<handshake::TokenGenerator> tokenGenerator;  // server only
  std::string tokenStoreKey;                                  // client only
  bool versionNegotiated = false;                             // client only
  monotime creationTime;

  // Contexts: cancelled when the loop has finished (with the final close error as cause), when
  // the handshake completed, when the connection may be used early (each of the last two with
  // the close error when the connection closes first).
  platform::task::Context ctx;
  platform::task::CancelFunc ctxCancel;
  platform::task::Context handshakeCtx;
  platform::task::CancelFunc handshakeCtxCancel;
  platform::task::Context earlyConnReadyCtx;
  platform::task::CancelFunc earlyConnReadyCancel;

  // ---- The components, in the order they depend on each other (destroyed in reverse).
  utils::RTTStats rttStats;
  std::unique_ptr<handshake::CryptoSetup> cryptoStreamHandler;
  std::unique_ptr<ackhandler::SentPacketHandler> sentPacketHandler;
  std::unique_ptr<ackhandler::ReceivedPacketHandler> receivedPacketHandler;
  std::unique_ptr<flowcontrol::connectionFlowControllerI> connFlowController;
  std::shared_ptr<streamSenderLink> senderLink;
  std::unique_ptr<streamsMap> streamsMap_;
  std::unique_ptr<framer> framer_;
  std::unique_ptr<windowUpdateQueue> windowUpdateQueue_;
  std::shared_ptr<retransmissionQueue> retransmissionQueue_;
  std::unique_ptr<datagramQueue> datagramQueue_;
  std::unique_ptr<cryptoStream> initialStream;
  std::unique_ptr<cryptoStream> handshakeStream;
  std::unique_ptr<cryptoStream> oneRTTStream;  // the 1-RTT stream (given to the manager only)
  std::unique_ptr<cryptoDataHandler> cryptoDataHandler_;
  std::unique_ptr<cryptoStreamManager> cryptoStreamManager_;
  std::unique_ptr<wire::FrameParser> frameParser;
  std::shared_ptr<connIDManager> connIDManager_;
  std::shared_ptr<connIDGenerator> connIDGenerator_;
  std::shared_ptr<mtuFinder> mtuDiscoverer_;
  std::unique_ptr<sealingManager> sealingManager_;
  std::unique_ptr<packetNumberManager> packetNumberManager_;
  std::unique_ptr<ackFrameSource> ackFrameSource_;
  std::unique_ptr<packer> packer_;
  std::unique_ptr<unpacker> unpacker_;

  // ---- Loop state.
  protocol::ConnectionID handshakeDestConnID;
  std::optional<protocol::ConnectionID> retrySrcConnID;  // client, after an accepted Retry
  std::shared_ptr<const wire::TransportParameters> peerParams;
  // The peer's max_udp_payload_size; no limit until its parameters arrive.
  protocol::ByteCount peerMaxUDPPayloadSize = protocol::MaxByteCount;
  monotime now_;  // the current iteration's time (the sent-packet handler's clock)
  bool started = false;
  bool sentFirstPacket = false;
  bool handshakeComplete = false;
  bool handshakeConfirmed = false;
  bool receivedRetry = false;
  bool receivedFirstPacket = false;
  std::chrono::nanoseconds idleTimeout{0};
  std::chrono::nanoseconds keepAliveInterval{0};
  monotime lastPacketReceivedTime;
  monotime firstAckElicitingPacketAfterIdleSentTime;
  monotime pacingDeadline;
  bool keepAlivePingSent = false;
  connectionTimer timer;
  std::vector<receivedPacket> undecryptablePackets;
  std::vector<receivedPacket> undecryptablePacketsToProcess;
  std::vector<receivedPacket> batch;  // the datagrams taken from the inbox, storage reused
  wire::Header longHeader;            // parsed per long-header packet, storage reused
  std::vector<std::shared_ptr<receiveStreamI>> readersToWake;  // this iteration's, storage reused

  // ---- Shared with other threads.
  receivedPacketInbox receivedPackets;
  std::atomic<bool> sendingScheduled{false};
  std::atomic<bool> sendQueueHasRoom{false};
  std::atomic<bool> closeOnce{false};
  std::atomic<bool> closeRequested{false};
  closeError closeRequest;         // written once before closeRequested is set, read after
  std::atomic<bool> ended{false};  // the close processing has finished
  // 0-RTT was rejected: completions of streams of the replaced maps may still come in.
  std::atomic<bool> zeroRTTRejected{false};
  std::shared_ptr<connLoop> loop;  // set once by runOn, before the first iteration can run
  std::atomic<connLoop*> loopPtr{nullptr};

  std::mutex connStateMutex;
  quic::ConnectionState connState;

  // Last: it is destroyed first, so its callbacks never outlive what they touch.
  std::unique_ptr<sender> sendQueue_;
};

// The server constructor (see newConnectionFunc for the arguments).
std::shared_ptr<connection> newConnection(
    connEndpoint ep, const protocol::ConnectionID& origDestConnID,
    const protocol::ConnectionID* retrySrcConnID, const protocol::ConnectionID& clientDestConnID,
    const protocol::ConnectionID& destConnID, const protocol::ConnectionID& srcConnID,
    std::shared_ptr<ConnectionIDGenerator> connIDGenerator,
    const protocol::StatelessResetToken& statelessResetToken, std::shared_ptr<const Config> conf,
    std::shared_ptr<const platform::tls::Config> tlsConf,
    std::shared_ptr<handshake::TokenGenerator> tokenGenerator, bool clientAddressValidated,
    std::shared_ptr<logging::ConnectionTracer> tracer, uint64_t tracingID, utils::Logger logger,
    protocol::VersionNumber v, connectionHooks hooks = {});

// The client constructor (see newClientConnectionFunc for the arguments).
std::shared_ptr<connection> newClientConnection(
    connEndpoint ep, const protocol::ConnectionID& destConnID,
    const protocol::ConnectionID& srcConnID, std::shared_ptr<ConnectionIDGenerator> connIDGenerator,
    std::shared_ptr<const Config> conf, std::shared_ptr<const platform::tls::Config> tlsConf,
    protocol::PacketNumber initialPacketNumber, bool hasNegotiatedVersion,
    std::shared_ptr<logging::ConnectionTracer> tracer, uint64_t tracingID, utils::Logger logger,
    protocol::VersionNumber v, connectionHooks hooks = {});

}  // namespace quic
