#include "interop/utils/qlog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interop/utils/file.h"
#include "platform/base/text.h"
#include "platform/log/log.h"
#include "qlog/qlog.h"

namespace quic::interop::utils {

namespace {

std::string qlogDir() {
  const char* d = std::getenv("QLOGDIR");
  return d ? d : "";
}

// mkdir -p: creates every missing directory of path.
Error mkdirAll(const std::string& path) {
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST) {
      struct stat st;
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      errno = ENOTDIR;
    }
    return Errorf("mkdir {}: {}", prefix, std::strerror(errno));
  }
  return nullptr;
}

// Creates dir when it does not exist; the process ends when that fails. Every other outcome
// of the existence check leaves it to the file's creation to fail.
void ensureDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return;
  if (Error err = mkdirAll(dir)) {
    platform::log::Printf("failed to create qlog dir {}: {}", dir, err);
    // Other threads may be running (a connection arriving): end without running destructors
    // under them. The log line is already written; nothing else is buffered.
    std::_Exit(1);
  }
}

}  // namespace

void PrepareQLOGDir() {
  const std::string dir = qlogDir();
  if (!dir.empty()) ensureDir(dir);
}

std::shared_ptr<logging::ConnectionTracer> NewQLOGConnectionTracer(
    const platform::task::Context& /*ctx*/, protocol::Perspective p,
    const protocol::ConnectionID& connID) {
  std::string dir = qlogDir();
  if (dir.empty()) return nullptr;
  ensureDir(dir);
  while (!dir.empty() && dir.back() == '/')
    dir.pop_back();
  const std::string text = connID.String();
  const std::string path =
      dir + "/" +
      platform::base::Hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}) + ".qlog";
  // Exclusively: a second connection with the same ID must not truncate and share the file.
  auto f = OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!f) {
    platform::log::Printf("Failed to create qlog file {}: {}", path, f.error());
    return nullptr;
  }
  platform::log::Printf("Created qlog file: {}\n", path);
  // No buffer in front of the file: the tracer batches its writes itself.
  return qlog::NewConnectionTracer(std::move(*f), p, connID);
}

}  // namespace quic::interop::utils
