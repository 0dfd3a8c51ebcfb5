#include "internal/wire/frame.h"

#include <memory>
#include <type_traits>

namespace quic::wire {

namespace {

// The record behind an alternative: itself, or what a handle points to.
template <class T>
const auto& record(const T& f) {
  if constexpr (std::is_pointer_v<T> || requires { f.get(); }) {
    if (!f) fatal("wire::Frame holds a null frame handle");
    return *f;
  } else {
    return f;
  }
}

}  // namespace

Error AppendFrame(std::vector<uint8_t>& b, const Frame& f, protocol::VersionNumber v) {
  return std::visit([&](const auto& x) { return record(x).Append(b, v); }, f);
}

protocol::ByteCount FrameLength(const Frame& f, protocol::VersionNumber v) {
  return std::visit([&](const auto& x) { return record(x).Length(v); }, f);
}

}  // namespace quic::wire
