/*
 * Carries eight opaque bytes to and from the wire, copied as they stand.
 */
#include "internal/wire/path_response_frame.h"

#include "internal/wire/frame_codec.h"

namespace quic::wire {

Result<PathResponseFrame> parsePathResponseFrame(platform::base::Reader& r,
                                                 protocol::VersionNumber) {
  PathResponseFrame f;
  if (Error err = codec::readArray(r, f.Data)) return err;
  return f;
}

Error PathResponseFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  b.push_back(0x1b);
  // No length is written because the size is fixed, which is also why Length can be a constant 9.
  b.insert(b.end(), Data.begin(), Data.end());
  return nullptr;
}

}  // namespace quic::wire
