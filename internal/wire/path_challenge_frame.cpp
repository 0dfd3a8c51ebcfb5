/*
 * Reads and writes a fixed eight-byte payload that has no length prefix.
 */
#include "internal/wire/path_challenge_frame.h"

#include "internal/wire/frame_codec.h"

namespace quic::wire {

Result<PathChallengeFrame> parsePathChallengeFrame(platform::base::Reader& r,
                                                   protocol::VersionNumber) {
  PathChallengeFrame f;
  // The size of Data decides how many bytes are read, so changing the array type changes the wire
  // format.
  if (Error err = codec::readArray(r, f.Data)) return err;
  return f;
}

Error PathChallengeFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  b.push_back(0x1a);
  b.insert(b.end(), Data.begin(), Data.end());
  return nullptr;
}

}  // namespace quic::wire
