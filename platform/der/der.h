#pragma once
// A DER (ASN.1, X.690) encoder and decoder for simple records: SEQUENCEs of BOOLEANs,
// INTEGERs (signed 64-bit) and OCTET STRINGs. Only the definite, shortest encodings that DER
// allows are written and accepted; anything else decodes to an error, never to a stop, since
// the input may come from a peer.
//
// Thread safety: plain values; one thread at a time per object.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::der {

// Universal tags of the supported types.
inline constexpr uint8_t TagBoolean = 0x01;
inline constexpr uint8_t TagInteger = 0x02;
inline constexpr uint8_t TagOctetString = 0x04;
inline constexpr uint8_t TagSequence = 0x30;  // constructed

// Appends encodings to a byte buffer. SEQUENCEs nest: BeginSequence opens one, EndSequence
// closes the innermost open one. Encoding cannot fail.
class Encoder {
 public:
  void Boolean(bool v);
  void Integer(int64_t v);
  void OctetString(std::span<const uint8_t> v);
  void BeginSequence();
  void EndSequence();  // without an open SEQUENCE: a programming error (fatal)

  // The encoding so far; every SEQUENCE must be closed (else fatal). The encoder is empty
  // afterwards.
  std::vector<uint8_t> Finish();

 private:
  void header(uint8_t tag, size_t len);
  std::vector<uint8_t> buf_;
  std::vector<size_t> open_;  // content start of each open SEQUENCE
};

// Reads encodings from a byte view, in order. The view must outlive the decoder and the
// OCTET STRING views it returns. A failed read leaves the decoder where it was.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data) : data_(data) {}

  // A decoder over the contents of the next element, a SEQUENCE.
  [[nodiscard]] base::Result<Decoder> Sequence();
  [[nodiscard]] base::Result<bool> Boolean();
  [[nodiscard]] base::Result<int64_t> Integer();
  [[nodiscard]] base::Result<std::span<const uint8_t>> OctetString();

  // Bytes not yet read.
  size_t Len() const { return data_.size() - pos_; }
  bool Empty() const { return Len() == 0; }

 private:
  // The contents of the next element, which must carry tag; advances past it.
  base::Result<std::span<const uint8_t>> element(uint8_t tag);
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace platform::der
