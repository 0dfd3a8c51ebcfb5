/*
 * Turns the front of a stream into one HTTP/3 frame value, and writes frame values back as bytes.
 * parseNextFrame drives the reading: it takes type and length through readVarint, then returns a
 * bare header, hands a SETTINGS payload to parseSettingsFrame, or drops the payload with
 * skipPayload and loops. ErrEOF survives as a result only when it comes before the first byte of a
 * type; each later step turns it into errTruncatedFrame.
 */
#include "http3/frames.h"

#include <array>

#include "platform/base/reader.h"
#include "quicvarint/varint.h"

namespace quic::http3 {

const Error errHijacked = NewError("hijacked");
const Error errTooMuchData = NewError("peer sent too much data");
const Error errTruncatedFrame = NewError("stream ended inside a frame");

namespace {

// One varint of a frame header. ErrEOF when the stream ended before its first byte;
// errTruncatedFrame when it ended inside it.
Result<uint64_t> readVarint(ReceiveStream& r) {
  std::array<uint8_t, 8> b{};
  IOResult first = readFull(r, std::span(b).first(1));
  if (first.err) return first.err;
  // The top two bits of the first byte hold the base-2 logarithm of the length. For 0x52 0x34 they
  // are 01, so two bytes; the low six bits give 0x12, and the loop below makes 0x1234.
  const size_t len = size_t(1) << (b[0] >> 6);
  if (len > 1) {
    IOResult rest = readFull(r, std::span(b).subspan(1, len - 1));
    if (rest.err) return rest.err == ErrEOF ? errTruncatedFrame : rest.err;
  }
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < len; i++)
    v = v << 8 | b[i];
  return v;
}

Error callHook(const unknownFrameHandlerFunc& hook, FrameType t, Error readErr) {
  frameHookResult h = hook(t, std::move(readErr));
  // A hook's own error wins over Hijacked when both are set.
  if (h.Err) return h.Err;
  if (h.Hijacked) return errHijacked;
  return nullptr;
}

}  // namespace

Error skipPayload(ReceiveStream& r, uint64_t n) {
  std::array<uint8_t, 1024> scratch;
  while (n > 0) {
    // Asking for no more than what is left keeps the next frame's bytes in the stream. The
    // comparison is made in 64 bits, before the cast to size_t could cut a large n.
    const size_t want = n < scratch.size() ? size_t(n) : scratch.size();
    IOResult res = r.Read(std::span(scratch).first(want));
    n -= res.n;
    // An error that comes with the last payload byte is the next read's (streams repeat it).
    if (res.err && n > 0) return res.err == ErrEOF ? errTruncatedFrame : res.err;
  }
  return nullptr;
}

IOResult readFull(ReceiveStream& r, std::span<uint8_t> p) {
  size_t n = 0;
  // An empty p makes no read at all, so a zero-length payload succeeds even at the end of the
  // stream.
  while (n < p.size()) {
    IOResult res = r.Read(p.subspan(n));
    n += res.n;
    if (res.err && n < p.size()) return {n, res.err};
  }
  return {n, nullptr};
}

void dataFrame::Append(std::vector<uint8_t>& b) const {
  quicvarint::Append(b, 0x0);
  quicvarint::Append(b, Length);
}

void headersFrame::Append(std::vector<uint8_t>& b) const {
  quicvarint::Append(b, 0x1);
  quicvarint::Append(b, Length);
}

void settingsFrame::Append(std::vector<uint8_t>& b) const {
  quicvarint::Append(b, 0x4);
  // The length goes out ahead of the payload, so it is computed first and must match the appends
  // below. H3_DATAGRAM takes 2 bytes: 0x33 and 1 are both under 64, one byte each.
  uint64_t length = Datagram ? 2 : 0;
  for (const auto& [id, value] : Other)
    length += uint64_t(quicvarint::Len(id) + quicvarint::Len(value));
  quicvarint::Append(b, length);
  if (Datagram) {
    quicvarint::Append(b, settingDatagram);
    quicvarint::Append(b, 1);
  }
  for (const auto& [id, value] : Other) {
    quicvarint::Append(b, id);
    quicvarint::Append(b, value);
  }
}

Result<frame> parseNextFrame(ReceiveStream& r, const unknownFrameHandlerFunc& hook) {
  for (;;) {
    auto t = readVarint(r);
    if (!t.ok()) {
      // A clean ErrEOF is offered too. The hook can replace the error or hijack, but a result with
      // neither still ends in the read error.
      if (hook) {
        if (Error err = callHook(hook, 0, t.error())) return err;
      }
      return t.error();
    }
    // The hook runs before the length is read, so one that hijacks finds the stream just past the
    // type.
    if (*t > 0xd && hook) {
      if (Error err = callHook(hook, *t, nullptr)) return err;
    }
    auto length = readVarint(r);
    if (!length.ok()) return length.error() == ErrEOF ? errTruncatedFrame : length.error();
    switch (*t) {
      case 0x0:
        return frame(dataFrame{.Length = *length});
      case 0x1:
        return frame(headersFrame{.Length = *length});
      case 0x4: {
        auto s = parseSettingsFrame(r, *length);
        if (!s.ok()) return s.error();
        return frame(std::move(*s));
      }
      default:
        if (Error err = skipPayload(r, *length)) return err;
    }
  }
}

Result<settingsFrame> parseSettingsFrame(ReceiveStream& r, uint64_t length) {
  // This check must precede the allocation, because the peer chooses length.
  if (length > maxSettingsFrameLen) {
    return Errorf("unexpected size for SETTINGS frame: {}", length);
  }
  std::vector<uint8_t> payload(length);
  IOResult res = readFull(r, payload);
  if (res.err) return res.err == ErrEOF ? errTruncatedFrame : res.err;
  return parseSettingsPayload(payload);
}

Result<settingsFrame> parseSettingsPayload(std::span<const uint8_t> payload) {
  if (payload.size() > maxSettingsFrameLen) {
    return Errorf("unexpected size for SETTINGS frame: {}", payload.size());
  }
  settingsFrame f;
  // A value of 0 leaves f.Datagram as it was, so only this flag can catch 0 sent twice.
  bool sawDatagram = false;
  platform::base::Reader p(payload);
  while (p.Len() > 0) {
    auto id = quicvarint::Read(p);
    if (!id.ok()) return NewError("malformed SETTINGS frame: a setting is cut short");
    auto value = quicvarint::Read(p);
    if (!value.ok()) return NewError("malformed SETTINGS frame: a setting is cut short");
    if (*id == settingDatagram) {
      if (sawDatagram) return Errorf("duplicate setting: {}", *id);
      sawDatagram = true;
      if (*value != 0 && *value != 1) return Errorf("invalid value for H3_DATAGRAM: {}", *value);
      f.Datagram = *value == 1;
      continue;
    }
    if (!f.Other.emplace(*id, *value).second) return Errorf("duplicate setting: {}", *id);
  }
  return f;
}

}  // namespace quic::http3
