/*
 * Wraps a POSIX descriptor as a write-closer. OpenFile hands the new descriptor to a file object,
 * which closes it through Close or on destruction; fd becomes -1 once closed, which keeps the
 * destructor from closing a number that may by then belong to another file.
 */
#include "interop/utils/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quic::interop::utils {

namespace {

class file final : public quic::utils::WriteCloser {
 public:
  file(int fd, std::string path) : fd(fd), path(std::move(path)) {}
  ~file() override {
    if (fd >= 0) ::close(fd);
  }

  IOResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(fd, p.data() + done, p.size() - done);
      if (n < 0) {
        // Nothing was written by this call, so done stands and the same range is tried again.
        if (errno == EINTR) continue;
        return {done, Errorf("write {}: {}", path, std::strerror(errno))};
      }
      // A partial write of 3 out of 10 bytes leaves the other 7 for the next pass.
      done += size_t(n);
    }
    return {done, nullptr};
  }

  Error Close() override {
    if (fd < 0) return Errorf("close {}: file already closed", path);
    // The descriptor is gone after close(2) whatever it returns (also on EINTR).
    int r = ::close(fd);
    fd = -1;
    if (r < 0) return Errorf("close {}: {}", path, std::strerror(errno));
    return nullptr;
  }

 private:
  int fd;
  std::string path;
};

}  // namespace

Result<std::unique_ptr<quic::utils::WriteCloser>> OpenFile(const std::string& path, int flags,
                                                           mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  return std::unique_ptr<quic::utils::WriteCloser>(std::make_unique<file>(fd, path));
}

}  // namespace quic::interop::utils
