// Fuzzes the receive path of a packet behind decryption: the fuzzer's bytes are sealed as the
// payload of an Initial, Handshake or 1-RTT packet with fixed keys (so they reach the code
// after the AEAD), then unpacked, their frames parsed, and CRYPTO frames handed to the crypto
// streams as the connection would.
//
// Input: one control byte, four packet-number bytes, then the payload.
//   bits 0-1: 0 Initial, 1 Handshake, 2 1-RTT, 3 no sealing: the bytes after the control byte
//             are a received datagram as they are (header parsing and unprotection of
//             arbitrary packets);
//   bits 2-3: packet-number length - 1;
//   bits 4-5: reserved bits of the first byte;
//   bit 6:    the tag is corrupted after sealing;
//   bit 7:    QUIC version 2 instead of version 1.
// The packet number is the four bytes truncated to its length, so that it decodes as itself.
//
// Checked: a sealed packet comes back exactly as it was sealed, or with the error its control
// byte calls for; every unpack error is one the connection knows how to handle; frame parsing
// fails only with local FRAME_ENCODING_ERRORs; crypto streams fail only with transport errors;
// pooled STREAM frames are all given back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "internal/handshake/aead.h"
#include "internal/qerr/errors.h"
#include "internal/wire/frame_parser.h"
#include "internal/wire/header.h"
#include "platform/base/bigendian.h"
#include "quic/crypto_stream.h"
#include "quic/crypto_stream_manager.h"
#include "quic/frame_sorter.h"
#include "quic/packet_unpacker.h"
#include "quic/packing_testing.h"

namespace {

using namespace quic;
using protocol::EncryptionLevel;

[[noreturn]] void fail(const char* what, const Error& err = nullptr) {
  std::fprintf(stderr, "fuzz_received_packet: %s%s%s\n", what, err ? ": " : "",
               err ? err.message().c_str() : "");
  std::abort();
}

const protocol::ConnectionID clientDestConnID =
    protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
const protocol::ConnectionID serverConnID =
    protocol::ParseConnectionID(std::vector<uint8_t>{0x51, 0x52, 0x53, 0x54});
const protocol::ConnectionID clientConnID =
    protocol::ParseConnectionID(std::vector<uint8_t>{0xc1, 0xc2, 0xc3});

struct noTLS final : cryptoDataHandler {
  Error HandleMessage(std::span<const uint8_t>, EncryptionLevel) override { return nullptr; }
  handshake::Event NextEvent() override { return {}; }
};

// Errors the connection handles by dropping the packet or closing with a transport error.
bool expectedUnpackError(const Error& err) {
  return err == handshake::ErrDecryptionFailed || err == handshake::ErrKeysDropped ||
         err == handshake::ErrKeysNotYetAvailable || err == wire::ErrInvalidReservedBits ||
         As<headerParseError>(err) != nullptr || As<qerr::TransportError>(err) != nullptr;
}

// Parses the payload and feeds CRYPTO frames to the crypto streams.
void handleFrames(std::span<const uint8_t> payload, EncryptionLevel level,
                  protocol::VersionNumber v, cryptoStreamManager& crypto) {
  wire::frameParser parser(true);
  while (!payload.empty()) {
    auto res = parser.ParseNext(payload, level, v);
    if (!res.ok()) {
      const auto* te = As<qerr::TransportError>(res.error());
      if (te == nullptr || te->ErrorCode != qerr::FrameEncodingError || te->Remote) {
        fail("a parse error is not a local FRAME_ENCODING_ERROR", res.error());
      }
      return;
    }
    if (res->Consumed > payload.size()) fail("consumed more than the payload");
    payload = payload.subspan(res->Consumed);
    if (!res->Frame) return;
    if (auto* cf = std::get_if<wire::CryptoFrame>(&*res->Frame)) {
      // The crypto streams refuse what they cannot buffer with transport errors; only a frame
      // that splits too many gaps reaches the sorter's own error. Its offset check must never
      // be the one that fires.
      Error err = crypto.HandleCryptoFrame(std::move(*cf), level);
      if (err && As<qerr::TransportError>(err) == nullptr && err != errTooManyGapsInReceivedData) {
        fail("a crypto stream error that is not a transport error", err);
      }
    }
  }
}

// Unpacks a datagram the way the connection walks it and handles the frames of what opened.
void receiveDatagram(std::span<uint8_t> data, protocol::VersionNumber v, unpacker& u,
                     cryptoStreamManager& crypto) {
  while (!data.empty()) {
    if (!wire::IsLongHeaderPacket(data[0])) {
      auto p = u.UnpackShortHeader(monotime{}, data);
      if (!p.ok()) {
        if (!expectedUnpackError(p.error())) fail("unexpected 1-RTT unpack error", p.error());
        return;
      }
      handleFrames(p->data, protocol::Encryption1RTT, v, crypto);
      return;
    }
    wire::Header hdr;
    std::span<const uint8_t> packet, rest;
    if (wire::ParsePacket(data, hdr, packet, rest)) return;
    if (hdr.Version != v || hdr.Type == protocol::PacketTypeRetry) return;
    auto p = u.UnpackLongHeader(hdr, monotime{}, data.first(packet.size()), v);
    if (p.ok()) {
      if (p->encryptionLevel != protocol::Encryption0RTT) {
        handleFrames(p->data, p->encryptionLevel, v, crypto);
      }
    } else if (!expectedUnpackError(p.error())) {
      fail("unexpected long-header unpack error", p.error());
    }
    data = data.subspan(packet.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 5) return 0;
  const uint8_t control = input[0];
  const int mode = control & 3;
  const auto pnLen = protocol::PacketNumberLen(((control >> 2) & 3) + 1);
  const uint8_t reservedBits = (control >> 4) & 3;
  const bool corrupt = control & 0x40;
  const protocol::VersionNumber v = control & 0x80 ? protocol::Version2 : protocol::Version1;
  const protocol::PacketNumber pn = protocol::PacketNumber(
      platform::base::LoadBE32(input + 1) & (pnLen == 4 ? 0xffffffffu : (1u << (8 * pnLen)) - 1));
  const std::span<const uint8_t> payload(input + 5, size - 5);

  const wire::StreamFramePoolStats before = wire::GetStreamFramePoolStats();
  {
    fakeCryptoSetup client(protocol::PerspectiveClient, clientDestConnID, v);
    fakeCryptoSetup server(protocol::PerspectiveServer, clientDestConnID, v);
    packetUnpacker u(server, serverConnID.Len());
    noTLS tls;
    cryptoStreamImpl initial(false), hs(false), oneRTT(true);
    cryptoStreamManager crypto(tls, initial, hs, oneRTT);

    if (mode == 3) {
      std::vector<uint8_t> datagram(input + 1, input + size);
      receiveDatagram(datagram, v, u, crypto);
    } else {
      const EncryptionLevel level = mode == 0   ? protocol::EncryptionInitial
                                    : mode == 1 ? protocol::EncryptionHandshake
                                                : protocol::Encryption1RTT;
      std::vector<uint8_t> packet;
      size_t hdrLen = 0;
      if (level == protocol::Encryption1RTT) {
        hdrLen = 1 + size_t(serverConnID.Len());
        packet = sealShortHeaderPacket(**client.Get1RTTSealer(), serverConnID, pn, pnLen,
                                       protocol::KeyPhaseZero, payload, reservedBits);
      } else {
        auto sealer = level == protocol::EncryptionInitial ? client.GetInitialSealer()
                                                           : client.GetHandshakeSealer();
        auto hdr = testLongHeader(level, serverConnID, clientConnID, pn, pnLen, v);
        hdrLen = size_t(hdr.GetLength(v)) - pnLen;
        packet = sealLongHeaderPacket(**sealer, hdr, payload, v, reservedBits);
      }
      if (corrupt) packet.back() ^= 0x01;
      const bool sampleFits = packet.size() >= hdrLen + 20;

      std::span<uint8_t> data(packet);
      Result<std::span<uint8_t>> opened = NewError("not unpacked");
      if (level == protocol::Encryption1RTT) {
        auto p = u.UnpackShortHeader(monotime{}, data);
        if (p.ok()) {
          if (p->pn != pn || p->pnLen != pnLen) fail("the packet number changed");
          opened = p->data;
        } else {
          opened = p.error();
        }
      } else {
        wire::Header hdr;
        std::span<const uint8_t> whole, rest;
        if (Error err = wire::ParsePacket(data, hdr, whole, rest)) fail("a sealed header", err);
        if (!rest.empty()) fail("a sealed packet is not one packet");
        auto p = u.UnpackLongHeader(hdr, monotime{}, data, v);
        if (p.ok()) {
          if (p->hdr.PacketNumber != pn || p->encryptionLevel != level) {
            fail("the packet number or level changed");
          }
          opened = p->data;
        } else {
          opened = p.error();
        }
      }

      if (!sampleFits) {
        if (opened.ok() || As<headerParseError>(opened.error()) == nullptr) {
          fail("a packet too short for the sample was not refused", opened.error());
        }
      } else if (corrupt) {
        if (opened.ok() || opened.error() != handshake::ErrDecryptionFailed) {
          fail("a corrupted packet was not refused", opened.error());
        }
      } else if (reservedBits != 0) {
        if (opened.ok() || opened.error() != wire::ErrInvalidReservedBits) {
          fail("reserved bits were not reported", opened.error());
        }
      } else if (payload.empty()) {
        const auto* te = opened.ok() ? nullptr : As<qerr::TransportError>(opened.error());
        if (te == nullptr || te->ErrorCode != qerr::ProtocolViolation) {
          fail("an empty packet was not a protocol violation", opened.error());
        }
      } else {
        if (!opened.ok()) fail("a sealed packet did not open", opened.error());
        if (!std::equal(opened->begin(), opened->end(), payload.begin(), payload.end())) {
          fail("the payload changed");
        }
        handleFrames(*opened, level, v, crypto);
      }
    }
  }
  const wire::StreamFramePoolStats after = wire::GetStreamFramePoolStats();
  if (after.Gets - before.Gets != after.Puts - before.Puts) fail("a pooled frame was lost");
  return 0;
}
