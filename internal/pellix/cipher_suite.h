#pragma once
// The process-wide pinning of the TLS 1.3 cipher suite (the interop "chacha20" test case).
//
// SetCipherSuite narrows the engine's TLS 1.3 suites to one for every connection started
// while the pin is in force; the returned function puts the previous setting back. Pinning
// twice without resetting in between is a programming error that ends the process ("cipher
// suites modified multiple times without resetting").
//
// Thread safety: callable from any thread, but meant to be called once at start-up, before
// any connection exists; connections already started keep their suites.

#include <atomic>
#include <cstdint>
#include <functional>

namespace quic::pellix {

// Whether a pin set by SetCipherSuite is in force.
extern std::atomic<bool> cipherSuitesModified;

// Pins id (0x1301, 0x1302 or 0x1303; any other id ends the process with "unexpected cipher
// suite: %d"). Returns the reset function; call it once.
std::function<void()> SetCipherSuite(uint16_t id);

}  // namespace quic::pellix
