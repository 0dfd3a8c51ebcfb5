#include "platform/http/url.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/http/quote.h"

namespace platform::http {

namespace {

using base::Error;
using base::Result;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
// A byte that may stand unencoded in a path: pchar without pct-encoded, or "/".
bool isPathChar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error parseError(std::string_view raw, Error reason) {
  return URLError{.Op = "parse", .URL = std::string(raw), .Err = std::move(reason)};
}

// Percent-decodes s. A "%" not followed by two hex digits fails.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    const bool complete = i + 2 < s.size();
    int hi = complete ? hexValue(s[i + 1]) : -1;
    int lo = complete ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return base::Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::string escape(std::string_view s, bool (*keep)(char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (keep(c)) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

// Whether s is a well-formed encoded path: allowed bytes and complete escapes only.
bool validEncodedPath(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
      i += 2;
    } else if (!isPathChar(s[i])) {
      return false;
    }
  }
  return true;
}

// In an encoded path whose escapes are known to be complete: a byte that may stand as it is.
bool isEncodedPathChar(char c) { return c == '%' || isPathChar(c); }

bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(), isDigit);
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return base::NewError("missing ']' in host");
    std::string_view inside = host.substr(1, close - 1);
    std::string_view colonPort = host.substr(close + 1);
    if (!validPort(colonPort)) {
      return base::Errorf("invalid port {} after host", Quote(colonPort));
    }
    // A zone identifier is introduced by an encoded "%" (RFC 6874).
    std::string zone;
    size_t pct = inside.find("%25");
    std::string addr(inside.substr(0, pct));
    if (pct != std::string_view::npos) {
      auto z = unescape(inside.substr(pct + 3));
      if (!z.ok()) return z.error();
      zone = *z;
      if (zone.empty()) return base::NewError("invalid IPv6 zone");
    }
    in6_addr a;
    if (inet_pton(AF_INET6, addr.c_str(), &a) != 1) {
      return base::Errorf("invalid IPv6 address {}", Quote(addr));
    }
    std::string out = "[" + addr;
    if (!zone.empty()) out += "%" + zone;
    out += "]";
    out += colonPort;
    return out;
  }
  std::string_view name = host, colonPort;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    colonPort = host.substr(colon);
    if (!validPort(colonPort)) {
      return base::Errorf("invalid port {} after host", Quote(colonPort));
    }
  }
  auto decoded = unescape(name);
  if (!decoded.ok()) return decoded.error();
  for (char c : *decoded) {
    if (!(isUnreserved(c) || isSubDelim(c) || static_cast<unsigned char>(c) >= 0x80)) {
      return base::Errorf("invalid character {} in host name", Quote(std::string_view(&c, 1)));
    }
  }
  return *decoded + std::string(colonPort);
}

// Splits "scheme:rest". No scheme (the text starts like a path) gives an empty scheme.
Result<std::pair<std::string_view, std::string_view>> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::NewError("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), raw};
}

Result<URL> parse(std::string_view raw, bool viaRequest) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return parseError(raw, base::NewError("invalid control character in URL"));
    }
  }
  if (raw.empty() && viaRequest) return parseError(raw, base::NewError("empty url"));
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  auto sch = getScheme(raw);
  if (!sch.ok()) return parseError(raw, sch.error());
  auto [scheme, rest] = *sch;
  u.Scheme.assign(scheme);
  for (char& c : u.Scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // "mailto:x": nothing to split further.
      u.Opaque.assign(rest);
      return u;
    }
    if (viaRequest) return parseError(raw, base::NewError("invalid URI for request"));
    // A colon in the first segment of a relative path would read as a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return parseError(raw, base::NewError("first path segment in URL cannot contain colon"));
    }
  }

  // "//" starts an authority (RFC 3986 section 3.2), also an empty one, except in a request
  // target, where "//x" is a path.
  if ((!u.Scheme.empty() || !viaRequest) && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view hostPart = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      for (size_t i = 0; i < user.size(); i++) {
        char c = user[i];
        bool ok = isUnreserved(c) || isSubDelim(c) || c == ':' ||
                  (c == '%' && i + 2 < user.size() && hexValue(user[i + 1]) >= 0 &&
                   hexValue(user[i + 2]) >= 0);
        if (!ok) return parseError(raw, base::NewError("invalid userinfo"));
      }
      u.User.assign(user);
      hostPart = authority.substr(at + 1);
      // Userinfo names someone on a host; without one it means nothing (and could not be
      // written back: "//@//x" would come out as "//x").
      if (hostPart.empty()) return parseError(raw, base::NewError("invalid userinfo"));
    }
    auto host = parseHost(hostPart);
    if (!host.ok()) return parseError(raw, host.error());
    u.Host = std::move(*host);
  }

  auto path = unescape(rest);
  if (!path.ok()) return parseError(raw, path.error());
  u.Path = std::move(*path);
  // Keep the spelling where it says more than the default encoding would ("%2F" inside a
  // segment), with the bytes that must not stand raw (a space, "<") encoded.
  std::string spelled = escape(rest, isEncodedPathChar);
  if (spelled != escape(u.Path, isPathChar)) u.RawPath = std::move(spelled);
  return u;
}

bool isSegmentChar(char c) { return c != '/' && isPathChar(c); }

}  // namespace

std::string URLError::message() const { return Op + " " + Quote(URL) + ": " + Err.message(); }

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  auto u = parse(raw.substr(0, hash), false);
  if (!u.ok()) {
    // Report the whole input, fragment included.
    if (hash != std::string_view::npos) {
      if (const URLError* e = base::As<URLError>(u.error())) return parseError(raw, e->Err);
    }
    return u;
  }
  if (hash != std::string_view::npos) {
    std::string_view frag = raw.substr(hash + 1);
    if (auto f = unescape(frag); !f.ok()) return parseError(raw, f.error());
    u->Fragment.assign(frag);
  }
  return u;
}

Result<URL> ParseRequestURI(std::string_view raw) { return parse(raw, true); }

std::string PathEscape(std::string_view s) { return escape(s, isSegmentChar); }

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && validEncodedPath(RawPath)) {
    auto p = unescape(RawPath);
    if (p.ok() && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return escape(Path, isPathChar);
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

namespace {

// Host split into name and port ("" when none); the brackets of an IPv6 address removed.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view host) {
  std::string_view port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos &&
      validPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(splitHostPort(Host).first); }
std::string URL::Port() const { return std::string(splitHostPort(Host).second); }

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || !User.empty()) {
      if (!Host.empty() || !Path.empty() || !User.empty()) out += "//";
      if (!User.empty()) out += User + "@";
      out += Host;
    }
    std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += "/";
    // Without an authority a path starting with "//" would read as one: write an empty one.
    if (out.empty() && path.starts_with("//")) out += "//";
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      std::string_view first = std::string_view(path).substr(0, path.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

}  // namespace platform::http
