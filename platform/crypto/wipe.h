#pragma once
// Wiping key material: secrets, keys and key schedules are overwritten with zeros before their
// memory is released or reused, by a store the compiler may not remove as dead.

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::crypto {

// Overwrites b with zeros.
void Wipe(std::span<std::byte> b);
inline void Wipe(std::span<uint8_t> b) { Wipe(std::as_writable_bytes(b)); }

}  // namespace platform::crypto
