/*
 * Fills a buffer from getrandom, looping because one call may deliver fewer bytes than asked.
 */
#include "platform/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace platform::base {

Error RandomBytes(std::span<uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::getrandom(b.data() + done, b.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call; try again at the same offset.
      if (errno == EINTR) continue;
      return Errorf("getrandom: {}", std::strerror(errno));
    }
    done += size_t(n);
  }
  return nullptr;
}

}  // namespace platform::base
