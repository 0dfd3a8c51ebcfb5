#pragma once
// URL: a parsed URI reference (RFC 3986), as a client takes it from its command line and as a
// server maps a request's target (the :path of an HTTP/3 request).
//
// Parsing decodes the path exactly once: `Path` holds the decoded bytes (so "%2e%2e" is "..",
// "%2F" is "/" and "%00" is a NUL byte; whoever maps a path to files must check the decoded
// form), and `RawPath` keeps the original spelling when re-encoding `Path` would not give it
// back. Hosts may hold non-ASCII bytes (an internationalised name, converted to its ASCII form
// by whoever sends the request). No part may hold an ASCII control byte.
//
// Errors are URLError values: "parse " + the quoted input + ": " + the reason.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::http {

struct URL {
  std::string Scheme;       // lower case, without ":"
  std::string Opaque;       // the part after "scheme:" of a URI without "//" or "/" ("mailto:x")
  std::string User;         // userinfo as written, without "@"
  std::string Host;         // "host" or "host:port"; an IPv6 address in brackets
  std::string Path;         // decoded path
  std::string RawPath;      // encoded path, set only when it differs from the default encoding
  bool ForceQuery = false;  // a "?" with an empty query
  std::string RawQuery;     // encoded query, without "?"
  std::string Fragment;     // fragment as written, without "#"

  // The encoded path: RawPath when it is a valid encoding of Path, else Path encoded with
  // every byte that is not allowed in a path segment (RFC 3986 pchar) or "/" percent-encoded.
  std::string EscapedPath() const;
  // What goes on a request line or in :path: the encoded path (or the opaque part) and the
  // query; "/" for an empty path.
  std::string RequestURI() const;
  // Host without port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  // The port of Host, "" when none.
  std::string Port() const;
  // The URL reassembled (scheme, authority, encoded path, query, fragment).
  std::string String() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute URL or a relative reference ("https://h:443/a?b#c", "/a", "a/b").
base::Result<URL> ParseURL(std::string_view raw);
// Parses a request target: an absolute path ("/a?b") or an absolute URL
// ("https://h/a"), or "*". A fragment is not split off; an empty text or a relative path
// fails with "invalid URI for request".
base::Result<URL> ParseRequestURI(std::string_view raw);

// s with every byte that is not allowed in one path segment percent-encoded (so "/" is too).
std::string PathEscape(std::string_view s);

// The error of a failed parse.
struct URLError {
  std::string Op;   // "parse"
  std::string URL;  // the input
  base::Error Err;  // the reason

  std::string message() const;
  base::Error unwrap() const { return Err; }
};

}  // namespace platform::http
