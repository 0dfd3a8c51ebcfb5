/*
 * Guesses a content type from a body's leading bytes, or looks one up by file extension. Sniffing
 * runs from specific to general: HTML tags and XML after leading whitespace, then signatures
 * anchored at the first byte, then the MP4 box structure, and last a scan for binary bytes that
 * separates text from unknown data. The first match wins, so the order of the steps is part of the
 * result. Both lookups use constant tables and return views of string literals, which stay valid
 * for the life of the program.
 */
#include "platform/http/sniff.h"

#include <algorithm>
#include <array>
#include <string>

namespace platform::http {

namespace {

// Vertical tab (0x0b) is left out; isBinary counts it as binary instead.
bool isWhitespace(uint8_t c) {
  return c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d || c == 0x20;
}

// ASCII only: 'h' (0x68) becomes 'H' (0x48), and digits, punctuation and bytes from 0x80 up stay
// as they are.
uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// An HTML tag or comment opener, matched without regard to ASCII case after leading
// whitespace, followed by a tag-terminating byte (space or '>').
constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

// tag must be in upper case, since only the data is folded. The extra byte in the size check is
// the terminator: "<html" has 5 bytes and needs 6. The terminator also keeps "<pre>" from matching
// "<P", because 'r' follows.
bool matchHTML(std::span<const uint8_t> d, std::string_view tag) {
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); i++) {
    if (upper(d[i]) != static_cast<uint8_t>(tag[i])) return false;
  }
  uint8_t t = d[tag.size()];
  return t == ' ' || t == '>';
}

// A byte pattern under a mask: data matches when (data[i] & mask[i]) == pattern[i] for every
// i. An empty mask means all ones.
struct signature {
  // Must be zero wherever the mask is zero, or the masked comparison could not succeed.
  std::string_view pattern;
  // When not empty, as long as pattern: matchSignature indexes both with the same i.
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// Tried in order from the first byte of the data. The sv suffix keeps NUL bytes in the length.
// "AIFF" and "AVI " stand in literals of their own because 'A' is a hex digit and would extend the
// \x00 before it.
constexpr signature kSignatures[] = {
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"},
    {"BM"sv, ""sv, "image/bmp"},
    {"GIF87a"sv, ""sv, "image/gif"},
    {"GIF89a"sv, ""sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"},
    // Audio and video (MP4 is checked by its box structure, below).
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"},
    {".snd"sv, ""sv, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, ""sv, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    // Fonts: Embedded OpenType has "LP" at offset 34.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"},
    {"OTTO"sv, ""sv, "font/otf"},
    {"ttcf"sv, ""sv, "font/collection"},
    {"wOFF"sv, ""sv, "font/woff"},
    {"wOF2"sv, ""sv, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"},
};

// Data shorter than the pattern does not match, even when the missing bytes would be masked out:
// the UTF-16 marks need 4 bytes, not 2.
bool matchSignature(std::span<const uint8_t> d, const signature& s) {
  if (d.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); i++) {
    uint8_t m = s.mask.empty() ? 0xff : static_cast<uint8_t>(s.mask[i]);
    if ((d[i] & m) != static_cast<uint8_t>(s.pattern[i])) return false;
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand (major or compatible).
bool matchMP4(std::span<const uint8_t> d) {
  // 12 bytes hold the box size, "ftyp" and the major brand.
  if (d.size() < 12) return false;
  // The size is big-endian: 00 00 00 18 is 24, which leaves room for compatible brands at offsets
  // 16 and 20.
  uint32_t boxSize = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  // The whole box must lie within d, which the caller has already cut to sniffLen bytes.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  // Checks the bounds itself, so callers may pass any offset. Comparing only "mp4" accepts "mp41"
  // and "mp42" alike.
  auto at = [&](size_t i, std::string_view s) {
    return i + s.size() <= d.size() &&
           std::equal(s.begin(), s.end(), d.begin() + i,
                      [](char a, uint8_t b) { return uint8_t(a) == b; });
  };
  if (!at(4, "ftyp")) return false;
  if (at(8, "mp4")) return true;
  // Compatible brands start after the major brand and the minor version.
  for (size_t i = 16; i < boxSize; i += 4) {
    if (at(i, "mp4")) return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and ESC (0x1b) are not binary, nor is any byte from
// 0x20 up, so UTF-8 and other 8-bit text pass.
bool isBinary(uint8_t c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

struct extType {
  // Lower case with the dot: TypeByExtension folds its argument, not the table.
  std::string_view ext;
  std::string_view type;
};

// An entry longer than 8 bytes would not be found, because TypeByExtension refuses such arguments
// before it searches.
constexpr extType kExtensions[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

}  // namespace

std::string_view DetectContentType(std::span<const uint8_t> data) {
  // Cut before whitespace is skipped, so leading whitespace uses up part of the window.
  if (data.size() > sniffLen) data = data.first(sniffLen);

  size_t ws = 0;
  while (ws < data.size() && isWhitespace(data[ws]))
    ws++;
  // Only the HTML and XML checks use the trimmed view; the later ones need their bytes at the very
  // start of data.
  std::span<const uint8_t> trimmed = data.subspan(ws);
  for (std::string_view tag : kHTMLTags) {
    if (matchHTML(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (matchSignature(trimmed, {"<?xml"sv, ""sv, ""sv})) return "text/xml; charset=utf-8";
  if (matchSignature(data, {"%PDF-"sv, ""sv, ""sv})) return "application/pdf";
  for (const signature& s : kSignatures) {
    if (matchSignature(data, s)) return s.type;
  }
  if (matchMP4(data)) return "video/mp4";
  // none_of is true for an empty range, which makes empty data text.
  if (std::none_of(data.begin(), data.end(), isBinary)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string_view TypeByExtension(std::string_view ext) {
  // Bounds the copy made below; no table entry is this long.
  if (ext.size() > 8) return {};
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (const extType& e : kExtensions) {
    if (e.ext == lower) return e.type;
  }
  return {};
}

}  // namespace platform::http
