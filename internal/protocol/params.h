#pragma once
// Named constants that the whole transport reads. Sizes are bytes; durations are exact.

#include <chrono>
#include <cstdint>

#include "internal/protocol/protocol.h"

namespace quic::protocol {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

// Size of pooled packet buffers and of one socket read; capacity of pooled STREAM-frame buffers;
// the max_udp_payload_size this side announces; ceiling of path MTU discovery.
inline constexpr ByteCount MaxPacketBufferSize = 1452;
// Size of the large packet buffers used for segmentation-offload batches.
inline constexpr ByteCount MaxLargePacketBufferSize = 20480;
// Starting maximum packet size over IPv4; initial maximum datagram size of congestion control.
inline constexpr ByteCount InitialPacketSizeIPv4 = 1252;
// Starting maximum packet size over IPv6.
inline constexpr ByteCount InitialPacketSizeIPv6 = 1232;
// Smallest datagram that may carry a client's Initial; the packet size of a non-UDP path.
inline constexpr ByteCount MinInitialPacketSize = 1200;
// Smallest packet of an unknown version that is answered with Version Negotiation.
inline constexpr ByteCount MinUnknownVersionPacketSize = 1200;
// Size of a stateless reset; a reset is sent only in answer to a longer packet.
inline constexpr ByteCount MinStatelessResetSize = 42;
// Shortest destination connection ID accepted in a client's first Initial.
inline constexpr int MinConnectionIDLenInitial = 8;
// Length of locally chosen connection IDs when the configuration gives none.
inline constexpr int DefaultConnectionIDLength = 4;
// Peer connection IDs kept; the active_connection_id_limit this side announces.
inline constexpr uint64_t MaxActiveConnectionIDs = 4;
// Most connection IDs issued to the peer at a time.
inline constexpr uint64_t MaxIssuedConnectionIDs = 6;
// Basis of the random packet count after which the connection moves to a new peer ID.
inline constexpr uint64_t PacketsPerConnectionID = 10000;

// Default initial stream receive window (512 KiB).
inline constexpr ByteCount DefaultInitialMaxStreamData = 512 * 1024;
// Default largest stream receive window (6 MiB).
inline constexpr ByteCount DefaultMaxReceiveStreamFlowControlWindow = 6 * 1024 * 1024;
// Default largest connection receive window (15 MiB).
inline constexpr ByteCount DefaultMaxReceiveConnectionFlowControlWindow = 15 * 1024 * 1024;
// Default limits of peer-initiated bidirectional and unidirectional streams.
inline constexpr int64_t DefaultMaxIncomingStreams = 100;
inline constexpr int64_t DefaultMaxIncomingUniStreams = 100;

// Capacity of the server's queue of received packets.
inline constexpr int MaxServerUnprocessedPackets = 1024;
// Capacity of a connection's queue of received packets. A coalesced socket read hands over up
// to 45 datagrams at once, and the socket's reader runs while the connection's loop works on
// the last batch: at 300 MB/s a queue of 256 filled within one slow iteration (about 1.2 ms)
// and dropped datagrams of the peer's bursts (a 1 GB download lost about 250, each one a loss
// the peer's congestion controller reacts to). 1024 datagrams are at most about 1.5 MB.
inline constexpr int MaxConnUnprocessedPackets = 1024;
// Packets a connection keeps until their keys are available.
inline constexpr int MaxUndecryptablePackets = 32;
// Initial and largest period of skipped packet numbers.
inline constexpr PacketNumber SkipPacketInitialPeriod = 256;
inline constexpr PacketNumber SkipPacketMaxPeriod = 128 * 1024;
// Connections waiting to be accepted at the server.
inline constexpr int MaxAcceptQueueSize = 32;
// Server handshakes in progress above which a client must first prove its address with a
// Retry (the default of Config::MaxPendingHandshakes).
inline constexpr int64_t DefaultMaxPendingHandshakes = 1024;
// Default lifetimes of address-validation tokens from NEW_TOKEN and of Retry tokens.
inline constexpr Duration TokenValidity = 24h;
inline constexpr Duration RetryTokenValidity = 10s;
// Tracked packets from which only ACK-only packets are sent, and from which nothing is sent.
inline constexpr int MaxOutstandingSentPackets = 2 * 10000;
inline constexpr int MaxTrackedSentPackets = 25000;
// Consecutive ACK-only packets after which a PING is added.
inline constexpr int MaxNonAckElicitingAcks = 19;
// Most gaps in the reassembly of one stream.
inline constexpr int MaxStreamFrameSorterGaps = 1000;
// Received STREAM frames with at least this much data use a pooled buffer.
inline constexpr ByteCount MinStreamFrameBufferSize = 128;
// Another packet is coalesced into a datagram only if this much room is left.
inline constexpr ByteCount MinCoalescedPacketSize = 128;
// STREAM frames are added to a packet only while this much room is left.
inline constexpr ByteCount MinStreamFrameSize = 128;
// Most CRYPTO data buffered ahead per encryption level.
inline constexpr ByteCount MaxCryptoStreamOffset = 16 * 1024;
// Size of the CRYPTO frames that carry post-handshake messages such as session tickets.
inline constexpr ByteCount MaxPostHandshakeCryptoFrameSize = 1000;
// Size that limits the number of ranges written into an ACK frame.
inline constexpr ByteCount MaxAckFrameSize = 1000;
// Most ACK ranges kept for received packets.
inline constexpr int MaxNumAckRanges = 32;
// max_datagram_frame_size announced when datagrams are enabled; larger received DATAGRAM
// frames are a protocol violation.
inline constexpr ByteCount MaxDatagramFrameSize = 1200;
// Received DATAGRAM payloads queued before new ones are dropped.
inline constexpr int DatagramRcvQueueLen = 128;

// The peer's non-zero max_idle_timeout is raised to at least this.
inline constexpr Duration MinRemoteIdleTimeout = 5s;
// Default idle time-out, and the default during the handshake.
inline constexpr Duration DefaultIdleTimeout = 30s;
inline constexpr Duration DefaultHandshakeIdleTimeout = 5s;
// Floor of the time within which the handshake must complete.
inline constexpr Duration DefaultHandshakeTimeout = 10s;
// Longest keep-alive interval.
inline constexpr Duration MaxKeepAliveInterval = 20s;
// How long retired and closed connection IDs stay in the packet handler map.
inline constexpr Duration RetiredConnectionIDDeleteTimeout = 5s;
// Shortest pacing delay.
inline constexpr Duration MinPacingDelay = 1ms;
// Timer granularity of loss detection; floor of four times the RTT deviation in the PTO.
inline constexpr Duration TimerGranularity = 1ms;
// Longest time an acknowledgement is delayed; the max_ack_delay this side announces.
inline constexpr Duration MaxAckDelay = 25ms;
inline constexpr Duration MaxAckDelayInclGranularity = MaxAckDelay + TimerGranularity;
// max_ack_delay when the parameter is absent; largest accepted max_ack_delay.
inline constexpr Duration DefaultMaxAckDelay = 25ms;
inline constexpr Duration MaxMaxAckDelay = 16383ms;
// The ack_delay_exponent this side announces: own ACK frames encode the delay in 8 µs units.
inline constexpr uint8_t AckDelayExponent = 3;
// ack_delay_exponent when absent, and the exponent of ACK frames outside 1-RTT packets.
inline constexpr uint8_t DefaultAckDelayExponent = 3;
// Largest accepted ack_delay_exponent.
inline constexpr uint8_t MaxAckDelayExponent = 20;
// active_connection_id_limit when absent; smaller values are errors.
inline constexpr uint64_t DefaultActiveConnectionIDLimit = 2;

// Packets per key phase (initial value of the crypto setup's own setting).
inline constexpr uint64_t KeyUpdateInterval = 100 * 1000;
// Failed decryptions allowed before the AEAD limit is reached.
inline constexpr uint64_t InvalidPacketLimitAES = uint64_t(1) << 52;
inline constexpr uint64_t InvalidPacketLimitChaCha = uint64_t(1) << 36;

// How long the server keeps 0-RTT packets of an unknown connection, how many queues it keeps
// and how many packets per queue.
inline constexpr Duration Max0RTTQueueingDuration = 100ms;
inline constexpr int Max0RTTQueues = 32;
inline constexpr int Max0RTTQueueLen = 31;

// Congestion window cap, in packets.
inline constexpr ByteCount MaxCongestionWindowPackets = 10000;
// UDP receive and send buffers requested (2 MiB).
inline constexpr int DesiredReceiveBufferSize = (1 << 20) * 2;
inline constexpr int DesiredSendBufferSize = (1 << 20) * 2;

}  // namespace quic::protocol
