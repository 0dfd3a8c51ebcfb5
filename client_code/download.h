#pragma once
// Where interop-client stores a download, and how it gets there.
//
// The file of a URL is named by the URL's path under the download directory (DOWNLOADS):
// "https://h/a/b.txt" is stored as DOWNLOADS/a/b.txt. The path comes from the command line or,
// in the "follow" test case, from a server's response body, so it is treated as hostile:
//   - it is the URL's decoded path (decoded once, by the URL parser) and never decoded again:
//     "%2e%2e" arrives here as "..", and a literal "%2e%2e" stays a file name;
//   - it must start with "/"; it is refused when it holds a NUL byte, an empty segment ("//",
//     a trailing "/"), a "." or ".." segment, or nothing but "/" (the directory itself);
//   - it is opened one segment at a time below the download directory (openat), never
//     following a symbolic link (O_NOFOLLOW) and creating no directories: every directory on
//     the way must already exist below DOWNLOADS as a real directory;
//   - the last segment is created (mode 0666 less the umask) or, when it exists as a regular
//     file with no other hard link, truncated. Anything else there (a symbolic link, a
//     directory, a FIFO, a device, a file also linked from elsewhere) is refused and left as
//     it was.
// The download directory itself is the operator's choice: it may be reached through links.
//
// Error texts: "DOWNLOADS is not set", "cannot store <quoted path>: <reason>", and
// "open <DOWNLOADS><path>: <reason>" for what the file system refuses.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/io.h"

namespace quic::client_code {

// The size of the buffer a body is collected in before each write(2).
inline constexpr size_t downloadChunkSize = 256 * 1024;

// The segments of a stored file's path (for "/a/b.txt": "a", "b.txt"), or the refusal.
Result<std::vector<std::string>> downloadPathSegments(std::string_view path);

// An open download file; closed when destroyed.
class storedFile {
 public:
  storedFile() = default;
  storedFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~storedFile();
  storedFile(storedFile&& o) noexcept;
  storedFile& operator=(storedFile&& o) noexcept;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Writes all of p; error "write <name>: <reason>".
  [[nodiscard]] Error Write(std::span<const uint8_t> p);
  // Closes the file; error "close <name>: <reason>".
  [[nodiscard]] Error Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// Opens the file for path under downloads (a directory path) as described above.
Result<storedFile> createStoredFile(const std::string& downloads, std::string_view path);

// Copies body into f until the body ends (ErrEOF), collecting reads in buf (of any size; a
// body costs one write(2) per buf.size() bytes) so that many small reads become few large
// writes. The body's read error other than ErrEOF, or the write error, is returned.
[[nodiscard]] Error writeBody(platform::http::Reader& body, storedFile& f, std::span<uint8_t> buf);

}  // namespace quic::client_code
