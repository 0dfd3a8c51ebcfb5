/*
 * Opens the key log named by the environment and adapts it to a line callback. A null pointer
 * stands for no log, and KeyLogWriter turns it into an empty function.
 */
#include "interop/utils/keylog.h"

#include <fcntl.h>

#include <cstdlib>
#include <string>

#include "interop/utils/file.h"

namespace quic::interop::utils {

Result<std::shared_ptr<quic::utils::WriteCloser>> GetSSLKeyLog() {
  const char* path = std::getenv("SSLKEYLOGFILE");
  if (path == nullptr || *path == '\0') return std::shared_ptr<quic::utils::WriteCloser>();
  auto f = OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!f) return f.error();
  return std::shared_ptr<quic::utils::WriteCloser>(std::move(*f));
}

std::function<void(std::string_view)> KeyLogWriter(
    std::shared_ptr<quic::utils::WriteCloser> keyLog) {
  if (!keyLog) return {};
  // The closure shares ownership, so the file object lives as long as any copy of it.
  return [keyLog = std::move(keyLog)](std::string_view line) {
    (void)keyLog->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  };
}

}  // namespace quic::interop::utils
