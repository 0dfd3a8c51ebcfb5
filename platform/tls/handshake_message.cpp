/*
 * Reads ClientHello and NewSessionTicket bodies with a Reader, checking the remaining length
 * before taking bytes. Both parsers step through the fixed fields in wire order, pass the
 * extension block to splitExtensions, and then interpret only the extension types they need.
 * withoutEarlyData uses the same ticket split to rebuild a message. Any failure ends the parse
 * with an AlertError, so callers get no partly filled result.
 */
#include "platform/tls/handshake_message.h"

#include <bitset>

#include "platform/base/bigendian.h"
#include "platform/base/reader.h"
#include "platform/tls/alert.h"

namespace platform::tls {
namespace {

using base::Reader;

AlertError malformed(const char* what) {
  return AlertError{AlertDecodeError, std::string("malformed ") + what};
}

// Reads a big-endian integer of width bytes (1..4).
std::optional<uint32_t> readUint(Reader& r, size_t width) {
  // Checked before Next, so a short input consumes nothing.
  if (r.Len() < width) return std::nullopt;
  uint32_t v = 0;
  // Bytes 0x01 0x02 take v from 0 to 1 to 0x102, which is 258.
  for (uint8_t b : r.Next(width))
    v = v << 8 | b;
  return v;
}

// Reads a vector with a length prefix of prefixLen bytes.
std::optional<std::span<const uint8_t>> readVector(Reader& r, size_t prefixLen) {
  auto n = readUint(r, prefixLen);
  // The prefix is already consumed when the body proves short, so callers must abandon the Reader
  // after nullopt. A zero length succeeds with an empty span; callers that need content test for
  // it.
  if (!n || r.Len() < *n) return std::nullopt;
  return r.Next(*n);
}

struct extension {
  uint16_t type;
  std::span<const uint8_t> data;
};

// Splits an extension block (without its length prefix). A type that appears twice is an
// illegal_parameter error (RFC 8446 section 4.2).
base::Result<std::vector<extension>> splitExtensions(std::span<const uint8_t> block,
                                                     const char* msg) {
  std::vector<extension> out;
  // One bit per 16-bit type (8 KiB on the stack) finds repeats in a single pass, even among types
  // no parser interprets.
  std::bitset<65536> seen;
  Reader r(block);
  while (r.Len() > 0) {
    auto type = readUint(r, 2);
    if (!type) return malformed(msg);
    auto data = readVector(r, 2);
    if (!data) return malformed(msg);
    // Tested only after the data was read, so a repeat that is also cut short reports
    // decode_error.
    if (seen.test(*type)) {
      return AlertError{AlertIllegalParameter, std::string("repeated extension in ") + msg};
    }
    seen.set(*type);
    out.push_back({uint16_t(*type), *data});
  }
  return out;
}

base::Error parseALPN(std::span<const uint8_t> data, std::vector<std::string>& out) {
  Reader r(data);
  auto list = readVector(r, 2);
  // The list has to fill the extension exactly: 0 6 2 'h' '3' 2 'h' '2' leaves nothing after its 6
  // bytes and yields "h3", "h2".
  if (!list || r.Len() != 0 || list->empty())
    return malformed("application_layer_protocol_negotiation");
  Reader l(*list);
  while (l.Len() > 0) {
    auto name = readVector(l, 1);
    if (!name || name->empty()) return malformed("application_layer_protocol_negotiation");
    out.emplace_back(name->begin(), name->end());
  }
  return nullptr;
}

base::Error parseServerName(std::span<const uint8_t> data, std::string& out) {
  Reader r(data);
  auto list = readVector(r, 2);
  if (!list || r.Len() != 0) return malformed("server_name");
  Reader l(*list);
  while (l.Len() > 0) {
    auto type = readUint(l, 1);
    auto name = readVector(l, 2);
    if (!type || !name) return malformed("server_name");
    // The first non-empty name of type 0 wins; later entries are still read, so a bad length among
    // them fails the parse.
    if (*type == 0 && out.empty()) out.assign(name->begin(), name->end());
  }
  return nullptr;
}

// Takes only the first identity. The binders that follow the identity list stay unread, which is
// why leftover bytes in r are no error here.
base::Error parsePSK(std::span<const uint8_t> data, std::span<const uint8_t>& first) {
  Reader r(data);
  auto identities = readVector(r, 2);
  if (!identities || identities->empty()) return malformed("pre_shared_key");
  Reader l(*identities);
  auto identity = readVector(l, 2);
  // The 4-byte ticket age must be present, but its value is dropped.
  if (!identity || identity->empty() || !readUint(l, 4)) return malformed("pre_shared_key");
  first = *identity;
  return nullptr;
}

}  // namespace

base::Result<clientHelloFields> parseClientHello(std::span<const uint8_t> body) {
  Reader r(body);
  // legacy_version, random, legacy_session_id, cipher_suites, legacy_compression_methods.
  if (r.Len() < 2 + 32) return malformed("ClientHello");
  r.Skip(2 + 32);
  // The || chain fixes the read order: session id, cipher suites, compression methods. Only their
  // lengths matter here.
  if (!readVector(r, 1) || !readVector(r, 2) || !readVector(r, 1)) return malformed("ClientHello");
  auto block = readVector(r, 2);
  if (!block || r.Len() != 0) return malformed("ClientHello");
  auto exts = splitExtensions(*block, "ClientHello");
  if (!exts) return exts.error();

  clientHelloFields f;
  for (const auto& e : *exts) {
    base::Error err;
    switch (e.type) {
      case extServerName:
        err = parseServerName(e.data, f.serverName);
        break;
      case extALPN:
        f.hasALPN = true;
        err = parseALPN(e.data, f.alpn);
        break;
      case extQUICTransportParameters:
        f.hasTransportParameters = true;
        // The data may be empty, so presence is kept in the flag and not inferred from the span.
        f.transportParameters = e.data;
        break;
      case extEarlyData:
        f.hasEarlyData = true;
        break;
      case extPreSharedKey:
        err = parsePSK(e.data, f.pskIdentity);
        break;
      default:
        break;
    }
    if (err) return err;
  }
  return f;
}

namespace {

// The layout of a NewSessionTicket body: where its extension block starts (offset of the
// block's 2-byte length), and the extensions.
struct nstLayout {
  std::span<const uint8_t> ticket;
  size_t extBlockOffset = 0;
  std::vector<extension> extensions;
};

base::Result<nstLayout> splitNewSessionTicket(std::span<const uint8_t> body) {
  Reader r(body);
  // ticket_lifetime, ticket_age_add, ticket_nonce, ticket, extensions.
  if (!readUint(r, 4) || !readUint(r, 4) || !readVector(r, 1)) return malformed("NewSessionTicket");
  auto ticket = readVector(r, 2);
  if (!ticket || ticket->empty()) return malformed("NewSessionTicket");
  nstLayout l;
  l.ticket = *ticket;
  // Taken before the length is read, so withoutEarlyData can overwrite it. A 1-byte nonce and
  // 4-byte ticket give 4 + 4 + 2 + 6 = 16.
  l.extBlockOffset = r.Pos();
  auto block = readVector(r, 2);
  if (!block || r.Len() != 0) return malformed("NewSessionTicket");
  auto exts = splitExtensions(*block, "NewSessionTicket");
  if (!exts) return exts.error();
  l.extensions = std::move(*exts);
  return l;
}

}  // namespace

base::Result<newSessionTicketFields> parseNewSessionTicket(std::span<const uint8_t> body) {
  auto l = splitNewSessionTicket(body);
  if (!l) return l.error();
  newSessionTicketFields f;
  f.ticket = l->ticket;
  for (const auto& e : l->extensions) {
    if (e.type != extEarlyData) continue;
    // The exact size must be known before LoadBE32 reads four bytes.
    if (e.data.size() != 4) return malformed("early_data");
    f.maxEarlyDataSize = base::LoadBE32(e.data.data());
  }
  return f;
}

base::Result<std::vector<uint8_t>> withoutEarlyData(std::span<const uint8_t> msg) {
  // The size test comes first: it keeps LoadBE24 inside the message and the subtraction from
  // wrapping.
  if (msg.size() < 4 || base::LoadBE24(msg.data() + 1) != msg.size() - 4) {
    return malformed("NewSessionTicket");
  }
  auto l = splitNewSessionTicket(msg.subspan(4));
  if (!l) return l.error();
  // Copies the header, the fixed fields and the old 2-byte extension length, which is overwritten
  // below. At offset 16 that is 22 bytes.
  std::vector<uint8_t> out(msg.begin(), msg.begin() + 4 + l->extBlockOffset + 2);
  for (const auto& e : l->extensions) {
    if (e.type == extEarlyData) continue;
    base::AppendBE16(out, e.type);
    base::AppendBE16(out, uint16_t(e.data.size()));
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  // Both lengths are measured from the finished output. One extension with 2 data bytes gives 6
  // here and, after 22 leading bytes, a body of 24. The result never outgrows the input, so the
  // lengths still fit their fields.
  size_t extLen = out.size() - (4 + l->extBlockOffset + 2);
  base::StoreBE16(out.data() + 4 + l->extBlockOffset, uint16_t(extLen));
  size_t bodyLen = out.size() - 4;
  out[1] = uint8_t(bodyLen >> 16);
  out[2] = uint8_t(bodyLen >> 8);
  out[3] = uint8_t(bodyLen);
  return out;
}

}  // namespace platform::tls
