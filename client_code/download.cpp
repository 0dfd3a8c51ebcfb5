/*
 * Turns a URL path into an open file below the download directory and fills it from a response
 * body. createStoredFile has downloadPathSegments check and split the path, walks to the last
 * segment one descriptor at a time, and gives the opened file to a storedFile, which owns the
 * descriptor from then on. writeBody gathers reads in the caller's buffer and passes them on to
 * Write. Close should be called explicitly when its error matters, since the destructor discards
 * it.
 */
#include "client_code/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/http/quote.h"

namespace quic::client_code {

namespace {

Error refuse(std::string_view path, std::string_view reason) {
  return Errorf("cannot store {}: {}", platform::http::Quote(path), reason);
}

// Closes a descriptor on every path out of a scope.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::vector<std::string>> downloadPathSegments(std::string_view path) {
  if (path.empty() || path == "/") return refuse(path, "the path names the download directory");
  if (path.front() != '/') return refuse(path, "the path does not start with \"/\"");
  if (path.find('\0') != std::string_view::npos) return refuse(path, "the path holds a NUL byte");
  std::vector<std::string> segments;
  // For "/a/b.txt" start is 1 and then 3, giving "a" and "b.txt". A trailing slash is caught as
  // well: in "/a/" the last start is 3, the length of the path, where substr gives an empty
  // segment.
  for (size_t start = 1;;) {
    const size_t end = path.find('/', start);
    const std::string_view seg =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty()) return refuse(path, "the path has an empty segment");
    if (seg == "." || seg == "..") return refuse(path, "the path has a \".\" or \"..\" segment");
    segments.emplace_back(seg);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

storedFile::~storedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
storedFile::storedFile(storedFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}

storedFile& storedFile::operator=(storedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

Error storedFile::Write(std::span<const uint8_t> p) {
  while (!p.empty()) {
    ssize_t n = ::write(fd_, p.data(), p.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write {}: {}", name_, std::strerror(errno));
    }
    p = p.subspan(size_t(n));
  }
  return nullptr;
}

Error storedFile::Close() {
  if (fd_ < 0) return Errorf("close {}: file already closed", name_);
  // The descriptor is gone after close(2) whatever it returns.
  int r = ::close(std::exchange(fd_, -1));
  if (r < 0) return Errorf("close {}: {}", name_, std::strerror(errno));
  return nullptr;
}

Result<storedFile> createStoredFile(const std::string& downloads, std::string_view path) {
  if (downloads.empty()) return NewError("DOWNLOADS is not set");
  auto segments = downloadPathSegments(path);
  if (!segments.ok()) return segments.error();
  // Used for messages, as the opening goes segment by segment; the path starts with "/", so no
  // separator is added.
  const std::string name = downloads + std::string(path);
  // err is passed in because the fstatat below may overwrite errno.
  auto failed = [&name](int dirfd, const std::string& seg, int err) -> Error {
    // ELOOP and ENOTDIR are what a refused symbolic link gives: say so.
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) && dirfd >= 0 &&
        ::fstatat(dirfd, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Errorf("open {}: {} is a symbolic link, which is not followed", name, seg);
    }
    return Errorf("open {}: {}", name, std::strerror(err));
  };

  // O_PATH: walking a directory needs no read permission on it.
  fdCloser dir{::open(downloads.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return Errorf("open {}: {}", downloads, std::strerror(errno));
  // Stops before the last segment, which is the file itself; for "/a" the loop does not run at
  // all.
  for (size_t i = 0; i + 1 < segments->size(); i++) {
    const std::string& seg = (*segments)[i];
    int next = ::openat(dir.fd, seg.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return failed(dir.fd, seg, errno);
    ::close(std::exchange(dir.fd, next));
  }

  // Not O_TRUNC: what is found there is checked first and left alone unless it is a regular
  // file of its own. O_NONBLOCK: a FIFO without a reader fails at once instead of blocking.
  const std::string& last = segments->back();
  int fd = ::openat(dir.fd, last.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return failed(dir.fd, last, errno);
  // From here f owns fd, so each refusal below closes it on return.
  storedFile f(fd, name);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Errorf("open {}: {}", name, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Errorf("open {}: not a regular file", name);
  // A second name for the file may be outside the download directory.
  if (st.st_nlink != 1) return Errorf("open {}: the file has other hard links", name);
  if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
    return Errorf("open {}: {}", name, std::strerror(errno));
  }
  return f;
}

Error writeBody(platform::http::Reader& body, storedFile& f, std::span<uint8_t> buf) {
  size_t filled = 0;
  for (;;) {
    IOResult r = body.Read(buf.subspan(filled));
    filled += r.n;
    const bool end = r.err != nullptr;
    // With a buffer of 10 bytes, reads of 4, 4 and 2 become one write of 10. Bytes gathered before
    // the end of the body, or before a read error, are written too.
    if (filled == buf.size() || (end && filled > 0)) {
      if (Error err = f.Write(buf.first(filled))) return err;
      filled = 0;
    }
    if (end) return Is(r.err, ErrEOF) ? Error() : r.err;
  }
}

}  // namespace quic::client_code
