#pragma once
// Allocation counting for benchmarks and tests that show a path allocates nothing.
//
// Linking corvane_platform_testing replaces the binary's global operator new and delete
// (every form) with ones that count and then use malloc and free. Call Allocations() before
// and after the code under test; the difference is what it allocated on every thread.

#include <cstdint>

namespace platform::testing {

// Allocations made through the global operator new since the process started.
uint64_t Allocations();

}  // namespace platform::testing
