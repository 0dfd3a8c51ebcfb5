/*
 * Encodes an HTTP request as a QPACK field section behind a HEADERS frame header, and builds the
 * host:port key for an authority. WriteRequestHeader has writeHeaders build the frame in a local
 * buffer, and writeHeaders in turn has encodeHeaders fill the shared headerBuf. encodeHeaders
 * refuses a bad host, path or header before it emits its first field, so a refusal leaves neither
 * a partial frame nor a partial section.
 */
#include "http3/request_writer.h"

#include <algorithm>
#include <array>

#include "http3/frames.h"
#include "platform/http/header.h"
#include "platform/http/idna.h"
#include "platform/http/quote.h"
#include "platform/net/hostport.h"

namespace quic::http3 {

namespace {

using platform::http::Quote;

// The bytes a Host may hold (RFC 3986 reg-name, IP literals and a port).
bool validHostByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view others = "!$%&'()*+,-.:;=[]_~";
  return others.find(char(c)) != std::string_view::npos;
}

bool validPseudoPath(std::string_view p) { return (!p.empty() && p.front() == '/') || p == "*"; }

// Header-map keys that never become field lines: Host travels as :authority, Content-Length is
// written from the body's length, and the rest are connection-specific (RFC 9114 section 4.2).
bool neverSent(std::string_view lowerName) {
  static constexpr std::array<std::string_view, 7> names = {
      "host",    "content-length", "connection", "proxy-connection", "transfer-encoding",
      "upgrade", "keep-alive"};
  return std::find(names.begin(), names.end(), lowerName) != names.end();
}

void toLower(std::string_view in, std::string& out) {
  out.assign(in);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
}

}  // namespace

std::unique_ptr<requestWriter> newRequestWriter() { return std::make_unique<requestWriter>(); }

Error requestWriter::WriteRequestHeader(SendStream& str, const platform::http::Request& req,
                                        bool gzip) {
  std::vector<uint8_t> buf;
  if (Error err = writeHeaders(buf, req, gzip)) return err;
  return str.Write(buf).err;
}

Error requestWriter::writeHeaders(std::vector<uint8_t>& out, const platform::http::Request& req,
                                  bool gzip) {
  // Declared before the cleanup object and therefore destroyed after it: headerBuf and the encoder
  // are reset while the mutex is still held.
  std::lock_guard lock(mutex);
  struct cleanup {
    requestWriter& w;
    ~cleanup() {
      w.headerBuf.clear();
      w.encoder.Close();  // the next request starts a new field section
    }
  } done{*this};

  int64_t contentLength = 0;
  // No body gives 0, a body with ContentLength 0 gives -1 (unknown), and a body with ContentLength
  // 5 gives 5.
  if (req.Body) contentLength = req.ContentLength == 0 ? -1 : req.ContentLength;
  if (Error err = encodeHeaders(req, gzip, contentLength)) return err;
  // The frame header carries the section's length, so it can be appended only once the section is
  // complete.
  headersFrame{.Length = headerBuf.size()}.Append(out);
  out.insert(out.end(), headerBuf.begin(), headerBuf.end());
  return nullptr;
}

Error requestWriter::encodeHeaders(const platform::http::Request& req, bool addGzip,
                                   int64_t contentLength) {
  static const platform::http::URL noURL;
  const platform::http::URL& url = req.URL ? *req.URL : noURL;

  // The conversion must run before the byte check, which accepts ASCII only and would refuse an
  // internationalised name in its original form.
  auto host = platform::http::PunycodeHostPort(req.Host.empty() ? url.Host : req.Host);
  if (!host.ok()) return host.error();
  if (!std::all_of(host->begin(), host->end(),
                   [](char c) { return validHostByte(static_cast<unsigned char>(c)); })) {
    return NewError("http3: invalid Host header");
  }

  const std::string method = req.Method.empty() ? std::string("GET") : req.Method;
  const bool isConnect = method == "CONNECT";
  // CONNECT with Proto "websocket" is extended; with an empty Proto or "HTTP/1.1" it is plain, and
  // its path is neither computed nor checked.
  const bool isExtendedConnect = isConnect && !req.Proto.empty() && req.Proto != "HTTP/1.1";
  std::string path;
  if (!isConnect || isExtendedConnect) {
    path = url.RequestURI();
    if (!validPseudoPath(path)) {
      const std::string orig = path;
      const std::string prefix = url.Scheme + "://" + url.Host;
      if (path.starts_with(prefix)) path.erase(0, prefix.size());
      if (!validPseudoPath(path)) {
        if (!url.Opaque.empty()) {
          return Errorf("invalid request :path {} from URL.Opaque = {}", Quote(orig),
                        Quote(url.Opaque));
        }
        return Errorf("invalid request :path {}", Quote(orig));
      }
    }
  }

  // Checks every field before any is encoded, including those the later loop drops, so an invalid
  // Connection value still refuses the request.
  for (const auto& [name, values] : req.Header) {
    if (!platform::http::ValidHeaderFieldName(name)) {
      return Errorf("invalid HTTP header name {}", Quote(name));
    }
    for (const std::string& v : values) {
      if (!platform::http::ValidHeaderFieldValue(v)) {
        return Errorf("invalid HTTP header value {} for header {}", Quote(v), Quote(name));
      }
    }
  }

  encoder.WriteField(":authority", *host);
  encoder.WriteField(":method", method);
  if (!isConnect || isExtendedConnect) {
    encoder.WriteField(":path", path);
    encoder.WriteField(":scheme", url.Scheme);
  }
  if (isExtendedConnect) encoder.WriteField(":protocol", req.Proto);

  std::string lower;
  bool didUA = false;
  for (const auto& [name, values] : req.Header) {
    toLower(name, lower);
    if (neverSent(lower)) continue;
    if (lower == "user-agent") {
      // One user agent at most, and none when the caller gave an empty one.
      didUA = true;
      if (values.empty() || values.front().empty()) continue;
      encoder.WriteField(lower, values.front());
      continue;
    }
    for (const std::string& v : values)
      encoder.WriteField(lower, v);
  }
  // A length of -1 fails both tests and sends no field; 0 is announced only for these three
  // methods, so a GET without a body has no content-length.
  if (contentLength > 0 ||
      (contentLength == 0 && (method == "POST" || method == "PUT" || method == "PATCH"))) {
    encoder.WriteField("content-length", std::to_string(contentLength));
  }
  if (addGzip) encoder.WriteField("accept-encoding", "gzip");
  if (!didUA) encoder.WriteField("user-agent", defaultUserAgent);
  return nullptr;
}

std::string authorityAddr(std::string_view scheme, std::string_view authority) {
  std::string host, port;
  if (auto hp = platform::net::SplitHostPort(authority); hp.ok()) {
    host = std::move(hp->Host);
    port = std::move(hp->Port);
  } else {
    host = std::string(authority);
  }
  if (port.empty()) port = scheme == "http" ? "80" : "443";
  if (auto a = platform::http::ToASCII(host); a.ok()) host = std::move(*a);
  // A host that still has its brackets, as "[::1]" does when the split fails for want of a port,
  // must not get a second pair.
  if ((host.starts_with('[') && host.ends_with(']')) || host.find(':') == std::string::npos) {
    return host + ":" + port;
  }
  return "[" + host + "]:" + port;
}

}  // namespace quic::http3
