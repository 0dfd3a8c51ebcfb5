#include "platform/http/fileserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/http/date.h"
#include "platform/http/errors.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"

namespace platform::http {

base::BoundedPool<fileChunk>& fileChunkPool() {
  // Idle buffers kept: enough for the request workers of a busy server, 8 MiB at most.
  static auto* pool = new base::BoundedPool<fileChunk>(32);
  return *pool;
}

namespace {

// Flags of every open below the root: never follow a link, never block on a FIFO, never make
// a terminal ours, never leak into a child.
constexpr int kOpenFile = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kOpenDir = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class fd {
 public:
  fd() = default;
  explicit fd(int v) : v_(v) {}
  fd(fd&& o) noexcept : v_(o.v_) { o.v_ = -1; }
  fd& operator=(fd&& o) noexcept {
    if (this != &o) {
      reset();
      v_ = o.v_;
      o.v_ = -1;
    }
    return *this;
  }
  ~fd() { reset(); }
  int get() const { return v_; }
  bool ok() const { return v_ >= 0; }

 private:
  void reset() {
    if (v_ >= 0) ::close(v_);
    v_ = -1;
  }
  int v_ = -1;
};

class chunkRef {
 public:
  chunkRef() : c_(fileChunkPool().get()) {}
  ~chunkRef() { fileChunkPool().put(c_); }
  chunkRef(const chunkRef&) = delete;
  chunkRef& operator=(const chunkRef&) = delete;
  uint8_t* data() { return c_->bytes; }

 private:
  fileChunk* c_;
};

// The status for a failed open: what the client may learn is "not there" or "not allowed".
int statusForErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:  // a symbolic link, refused by O_NOFOLLOW
    case ENAMETOOLONG:
    case ENXIO:
    case ENODEV:
      return StatusNotFound;
    case EACCES:
    case EPERM:
      return StatusForbidden;
    default:
      return StatusInternalServerError;
  }
}

std::string_view errorText(int code) {
  switch (code) {
    case StatusBadRequest:
      return "400 bad request";
    case StatusForbidden:
      return "403 forbidden";
    case StatusNotFound:
      return "404 page not found";
    case StatusMethodNotAllowed:
      return "405 method not allowed";
    case StatusRangeNotSatisfiable:
      return "416 range not satisfiable";
    default:
      return "500 internal server error";
  }
}

// An error response; to HEAD the same header without the body.
void fail(ResponseWriter& w, bool head, int code) {
  std::string_view text = errorText(code);
  if (!head) {
    WriteError(w, text, code);
    return;
  }
  Header& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Length", std::to_string(text.size() + 1));
  w.WriteHeader(code);
}

// Reads up to n bytes at off, retrying short reads; fewer only at the end of the file. -1 on
// error.
ssize_t preadFull(int f, uint8_t* buf, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(f, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// A decimal number; values too large for int64 saturate (they are past any file's end).
bool parseCount(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
      v = std::numeric_limits<int64_t>::max();
    } else {
      v = v * 10 + d;
    }
  }
  return true;
}

struct byteRange {
  enum { none, satisfiable, unsatisfiable } kind = none;
  int64_t off = 0;
  int64_t len = 0;
};

// One Range field value against a representation of size bytes.
byteRange parseRange(std::string_view v, int64_t size) {
  v = trimOWS(v);
  size_t eq = v.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view unit = v.substr(0, eq), spec = trimOWS(v.substr(eq + 1));
  if (unit.size() != 5) return {};
  for (size_t i = 0; i < 5; i++) {
    char c = unit[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "bytes"[i]) return {};
  }
  // Several ranges would need a multipart body; serving the whole representation is allowed.
  if (spec.find(',') != std::string_view::npos) return {};
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  if (first.empty()) {
    int64_t n = 0;
    if (!parseCount(last, n)) return {};
    if (n == 0 || size == 0) return {.kind = byteRange::unsatisfiable};
    int64_t off = n >= size ? 0 : size - n;
    return {.kind = byteRange::satisfiable, .off = off, .len = size - off};
  }
  int64_t a = 0, b = 0;
  if (!parseCount(first, a)) return {};
  bool open = last.empty();
  if (!open && (!parseCount(last, b) || b < a)) return {};
  if (a >= size) return {.kind = byteRange::unsatisfiable};
  int64_t end = open || b >= size ? size - 1 : b;
  return {.kind = byteRange::satisfiable, .off = a, .len = end - a + 1};
}

class fileServer final : public Handler {
 public:
  explicit fileServer(std::string root) : root_(std::move(root)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  std::string root_;
};

void fileServer::ServeHTTP(ResponseWriter& w, Request& r) {
  const bool head = r.Method == "HEAD";
  if (r.Method != "GET" && !head) {
    w.Header().Set("Allow", "GET, HEAD");
    fail(w, false, StatusMethodNotAllowed);
    return;
  }
  std::string_view path = r.URL ? std::string_view(r.URL->Path) : std::string_view();
  if (path.empty()) path = "/";
  if (path[0] != '/' || path.find('\0') != std::string_view::npos) {
    fail(w, head, StatusBadRequest);
    return;
  }
  std::vector<std::string_view> segs;
  for (size_t i = 1; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      fail(w, head, StatusBadRequest);
      return;
    }
    if (!seg.empty() && seg != ".") segs.push_back(seg);
    i = j + 1;
  }
  const bool trailingSlash = path.back() == '/';

  // Walk down from the root one segment at a time; no link is followed at any step.
  fd dir(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    fail(w, head, statusForErrno(errno));
    return;
  }
  std::string name;
  for (size_t i = 0; i + 1 < segs.size(); i++) {
    name.assign(segs[i]);
    fd next(::openat(dir.get(), name.c_str(), kOpenDir));
    if (!next.ok()) {
      fail(w, head, statusForErrno(errno));
      return;
    }
    dir = std::move(next);
  }
  fd file;
  if (segs.empty()) {
    file = std::move(dir);
  } else {
    name.assign(segs.back());
    file = fd(::openat(dir.get(), name.c_str(), kOpenFile));
  }
  if (!file.ok()) {
    fail(w, head, statusForErrno(errno));
    return;
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    fail(w, head, StatusInternalServerError);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    fd index(::openat(file.get(), "index.html", kOpenFile));
    if (!index.ok()) {
      fail(w, head, statusForErrno(errno));
      return;
    }
    if (::fstat(index.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fail(w, head, StatusNotFound);
      return;
    }
    if (!trailingSlash) {
      // Built from the cleaned segments, so it is an absolute path that never starts with "//".
      std::string loc = "/";
      for (std::string_view s : segs) {
        loc += PathEscape(s);
        loc += '/';
      }
      if (r.URL && !r.URL->RawQuery.empty()) loc += "?" + r.URL->RawQuery;
      w.Header().Set("Location", loc);
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(StatusMovedPermanently);
      return;
    }
    file = std::move(index);
    name = "index.html";
  } else if (!S_ISREG(st.st_mode) || trailingSlash) {
    fail(w, head, StatusNotFound);
    return;
  }

  Header& h = w.Header();
  const int64_t size = st.st_size;
  const int64_t mtime = st.st_mtim.tv_sec;
  if (mtime > 0) {
    h.Set("Last-Modified",
          FormatHTTPDate(std::chrono::system_clock::time_point(std::chrono::seconds(mtime))));
    const auto& ims = r.Header.Values("If-Modified-Since");
    if (ims.size() == 1 && !r.Header.Has("If-None-Match")) {
      auto since = ParseHTTPDate(ims[0]);
      if (since.ok() && mtime <= since->time_since_epoch().count()) {
        // A 304 may carry only the length a 200 would have had; sending it also keeps the
        // server from adding a length of its own (the 0 bytes written).
        h.Del("Content-Type");
        h.Set("Content-Length", std::to_string(size));
        w.WriteHeader(StatusNotModified);
        return;
      }
    }
  }

  int status = StatusOK;
  int64_t off = 0, len = size;
  if (const auto& ranges = r.Header.Values("Range"); ranges.size() == 1) {
    byteRange br = parseRange(ranges[0], size);
    if (br.kind == byteRange::unsatisfiable) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      fail(w, head, StatusRangeNotSatisfiable);
      return;
    }
    if (br.kind == byteRange::satisfiable) {
      status = StatusPartialContent;
      off = br.off;
      len = br.len;
      h.Set("Content-Range", fmt::format("bytes {}-{}/{}", off, off + len - 1, size));
    }
  }

  chunkRef buf;
  // A first chunk read ahead for sniffing, written before the rest.
  size_t pending = 0;
  if (!h.Has("Content-Type")) {
    size_t dot = name.rfind('.');
    std::string_view ctype = TypeByExtension(
        dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot));
    if (ctype.empty()) {
      uint8_t head512[sniffLen];
      const uint8_t* sniffed = head512;
      ssize_t n;
      if (off == 0 && !head) {
        // The body starts at the file's start: sniff its first chunk and send that chunk.
        n = preadFull(file.get(), buf.data(),
                      static_cast<size_t>(std::min<int64_t>(len, fileChunkSize)), 0);
        sniffed = buf.data();
        if (n > 0) pending = static_cast<size_t>(n);
      } else {
        n = preadFull(file.get(), head512, sniffLen, 0);
      }
      if (n < 0) {
        fail(w, head, StatusInternalServerError);
        return;
      }
      ctype = DetectContentType(
          std::span<const uint8_t>(sniffed, std::min(static_cast<size_t>(n), sniffLen)));
    }
    h.Set("Content-Type", std::string(ctype));
  }
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", std::to_string(len));
  w.WriteHeader(status);
  if (head || len == 0) return;

  if (len > static_cast<int64_t>(4 * fileChunkSize)) {
    // A hint only: a longer read-ahead window for a file read from start to end.
    (void)::posix_fadvise(file.get(), off, len, POSIX_FADV_SEQUENTIAL);
  }
  int64_t sent = 0;
  while (sent < len) {
    size_t n = pending;
    pending = 0;
    if (n == 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(len - sent, fileChunkSize));
      ssize_t got = preadFull(file.get(), buf.data(), want, off + sent);
      // The file shrank (or failed) under us after Content-Length went out: only a reset
      // tells the peer that the body is not complete.
      if (got <= 0) throw HandlerFault(ErrAbortHandler);
      n = static_cast<size_t>(got);
    }
    base::IOResult wr = w.Write(std::span<const uint8_t>(buf.data(), n));
    if (wr.err) return;
    sent += static_cast<int64_t>(n);
  }
}

}  // namespace

std::shared_ptr<Handler> FileServer(std::string root) {
  return std::make_shared<fileServer>(std::move(root));
}

}  // namespace platform::http
