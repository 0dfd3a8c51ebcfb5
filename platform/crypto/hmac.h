#pragma once
// HMACSHA256: a keyed HMAC-SHA256 (RFC 2104), made once per key and reused.
//
// Thread safety: one thread at a time per object (the context holds the running state);
// callers that share one serialise it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/error.h"
#include "platform/base/result.h"

struct hmac_hd_st;

namespace platform::crypto {

inline constexpr size_t HMACSHA256Size = 32;

class HMACSHA256 {
 public:
  // A GnuTLS failure to create the context is returned as an error.
  [[nodiscard]] static base::Result<HMACSHA256> New(std::span<const uint8_t> key);

  // Writes HMAC-SHA256(key, data) into digest; the context is ready for the next message.
  void Sum(std::span<const uint8_t> data, std::span<uint8_t, HMACSHA256Size> digest);

 private:
  struct free {
    void operator()(hmac_hd_st* h) const;
  };
  explicit HMACSHA256(hmac_hd_st* h) : h_(h) {}
  std::unique_ptr<hmac_hd_st, free> h_;  // move-only
};

}  // namespace platform::crypto
