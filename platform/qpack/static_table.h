#pragma once
// The QPACK static table (RFC 9204 Appendix A): 99 fixed (name, value) entries, indexed 0 to 98.

#include <array>
#include <cstddef>
#include <string_view>

namespace platform::qpack {

struct StaticEntry {
  std::string_view Name;
  std::string_view Value;
};

inline constexpr size_t StaticTableSize = 99;
extern const std::array<StaticEntry, StaticTableSize> StaticTable;

// The best static reference for a field: the entry whose name and value match (exact), else
// the lowest-indexed entry whose name matches, else none (index -1).
struct StaticMatch {
  int Index = -1;
  bool Exact = false;
};
StaticMatch FindStatic(std::string_view name, std::string_view value);

}  // namespace platform::qpack
