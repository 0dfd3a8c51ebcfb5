/*
 * Checks content sniffing and the extension lookup against known answers. The sniffing cases
 * include near misses beside the matches, such as an unterminated tag or an MP4-like box without
 * an "mp4" brand, to fix where each rule stops. A separate test probes the edge of the sniffing
 * window.
 */
#include "platform/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

// The span borrows s's bytes, so they must outlive its use.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DetectContentType, KnownAnswers) {
  using namespace std::string_view_literals;
  // The three "ftyp" cases cover the brand search. The first has major brand "mp42". The second
  // has size 0x14 = 20 and finds "mp41" at offset 16. The third has "qt  " there, matches nothing,
  // and its NUL bytes make it octet-stream.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {""sv, "text/plain; charset=utf-8"},
      {"Hello, world.\n"sv, "text/plain; charset=utf-8"},
      {"\xc3\xa9t\xc3\xa9"sv, "text/plain; charset=utf-8"},
      {"<!DOCTYPE html><html>"sv, "text/html; charset=utf-8"},
      {"  \n\t<HtMl><body>"sv, "text/html; charset=utf-8"},
      {"<p>hi</p>"sv, "text/html; charset=utf-8"},
      {"<!-- comment -->"sv, "text/html; charset=utf-8"},
      {"<br>"sv, "text/html; charset=utf-8"},
      // A tag must be followed by a space or ">".
      {"<html"sv, "text/plain; charset=utf-8"},
      {"<pre>"sv, "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>"sv, "text/xml; charset=utf-8"},
      {"%PDF-1.7"sv, "application/pdf"},
      {" %PDF-1.7"sv, "text/plain; charset=utf-8"},  // no leading whitespace for PDF
      {"%!PS-Adobe-3.0"sv, "application/postscript"},
      {"\xfe\xff\x00h"sv, "text/plain; charset=utf-16be"},
      {"\xff\xfeh\x00"sv, "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbfhi"sv, "text/plain; charset=utf-8"},
      {"GIF89a\x01\x00"sv, "image/gif"},
      {"\x89PNG\r\n\x1a\n\x00\x00"sv, "image/png"},
      {"\xff\xd8\xff\xe0"sv, "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"BM\x00\x00"sv, "image/bmp"},
      {"\x00\x00\x01\x00\x01\x00"sv, "image/x-icon"},
      {"\x1a\x45\xdf\xa3\x00"sv, "video/webm"},
      {"ID3\x04\x00"sv, "audio/mpeg"},
      {"OggS\x00\x02"sv, "application/ogg"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp42"sv,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypisom\x00\x00\x00\x00mp41"sv,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypisom\x00\x00\x00\x00qt  "sv,
       "application/octet-stream"},
      {"wOF2\x00\x01"sv, "font/woff2"},
      {"\x1f\x8b\x08\x00"sv, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"sv, "application/zip"},
      {"Rar!\x1a\x07\x00"sv, "application/x-rar-compressed"},
      {"\x00\x01\x02\x03"sv, "application/octet-stream"},
      {"text with a \x1b escape"sv, "text/plain; charset=utf-8"},  // ESC is not binary
      {"text with a \x01 byte"sv, "application/octet-stream"},
  };
  for (const auto& [in, want] : cases) {
    // PrintToString escapes unprintable bytes, so a failing binary case can be read.
    EXPECT_EQ(DetectContentType(bytes(in)), want) << testing::PrintToString(std::string(in));
  }
}

TEST(DetectContentType, OnlyTheFirst512BytesCount) {
  // The NUL appended next lands at index 512, just outside the window, and must not count.
  std::string s(sniffLen, 'a');
  s += '\x00';
  EXPECT_EQ(DetectContentType(bytes(s)), "text/plain; charset=utf-8");
  // Index 511 is the last byte inside the window, so this NUL makes the data binary.
  s[sniffLen - 1] = '\x00';
  EXPECT_EQ(DetectContentType(bytes(s)), "application/octet-stream");
  // Leading whitespace that fills the window leaves nothing to match.
  std::string ws(sniffLen, ' ');
  // The tag begins at index 512 and is cut off; the 512 spaces left hold no binary byte, so the
  // answer is text.
  ws += "<html>";
  EXPECT_EQ(DetectContentType(bytes(ws)), "text/plain; charset=utf-8");
}

TEST(TypeByExtension, Table) {
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".Json"), "application/json");
  EXPECT_EQ(TypeByExtension(".txt"), "text/plain; charset=utf-8");
  // The whole extension must match: "html" lacks the dot and ".htmlx" has a letter too many.
  // ".averyverylongone" is refused by its length alone.
  for (std::string_view unknown : {"", ".", "html", ".unknown", ".htmlx", ".averyverylongone"}) {
    EXPECT_EQ(TypeByExtension(unknown), "") << unknown;
  }
}

}  // namespace
}  // namespace platform::http
