/*
 * Sends an HTTP/3 response on a stream: responseWriter applies the status, length and body rules
 * and packs DATA frames into a fixed buffer, while headerWriter puts the final HEADERS frame in
 * front of the first bytes that pass through it. Body bytes go from Write to writeData, then to
 * the buffer or straight to the stream. WriteHeader only records a final status, so a small body,
 * or a response without one, needs a flush to go out. A stream error met while sending data is
 * kept in err and returned by later writeData and flushBuffer calls.
 */
#include "http3/response_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "http3/frames.h"
#include "http3/headers.h"
#include "platform/http/date.h"
#include "platform/http/errors.h"
#include "platform/http/sniff.h"
#include "platform/qpack/encoder.h"

namespace quic::http3 {

namespace http = platform::http;

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

headerWriter::headerWriter(std::shared_ptr<quic::Stream> str, utils::Logger logger)
    : str(std::move(str)), logger(std::move(logger)) {
  frameHdr.reserve(frameHeaderLen);
}

Error headerWriter::writeHeader() {
  // The section is encoded behind room for the frame header, which then goes right in front
  // of it: one buffer, one stream write, no copy of the section.
  headerBuf.assign(frameHeaderLen, 0);
  platform::qpack::Encoder enc(headerBuf);
  enc.WriteField(":status", std::to_string(status));
  std::string name;
  for (const auto& [key, values] : header) {
    name = key;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; });
    for (const std::string& v : values)
      enc.WriteField(name, v);
  }
  frameHdr.clear();
  headersFrame{.Length = headerBuf.size() - frameHeaderLen}.Append(frameHdr);
  // The frame header varies in length: for a 100-byte section it is one type byte and a two-byte
  // length, so the frame starts at frameHeaderLen - 3 and the unused reserved bytes before it are
  // not sent.
  const size_t start = frameHeaderLen - frameHdr.size();
  std::memcpy(headerBuf.data() + start, frameHdr.data(), frameHdr.size());

  logger.Infof("Responding with {}", status);
  return str->Write(std::span<const uint8_t>(headerBuf).subspan(start)).err;
}

IOResult headerWriter::Write(std::span<const uint8_t> p) {
  if (!written) {
    if (Error err = writeHeader()) return {0, err};
    // Set here and not in writeHeader, since informational responses use that too and must leave
    // the final header still to be sent.
    written = true;
  }
  return str->Write(p);
}

responseWriter::responseWriter(std::shared_ptr<quic::Stream> str, utils::Logger logger, bool isHead)
    : hw(std::move(str), std::move(logger)), head(isHead) {
  buf.reserve(frameHeaderLen);
}

std::unique_ptr<responseWriter> newResponseWriter(std::shared_ptr<quic::Stream> str,
                                                  utils::Logger logger, bool isHead) {
  return std::make_unique<responseWriter>(std::move(str), std::move(logger), isHead);
}

void responseWriter::WriteHeader(int status) {
  // Only a final status sets headerWritten, so a 200 is still accepted after a 103, while a second
  // final status is ignored.
  if (headerWritten) return;
  if (status < 100 || status > 999) {
    throw http::HandlerFault(Errorf("invalid WriteHeader code {}", status));
  }
  if (status >= 200) {
    headerWritten = true;
    if (!hw.header.Has("Date")) {
      hw.header.Set("Date", http::FormatHTTPDate(std::chrono::system_clock::now()));
    }
    if (const std::string cl(hw.header.Get("Content-Length")); !cl.empty()) {
      if (auto n = parseUint63(cl); n.ok()) {
        contentLen = *n;
      } else {
        hw.logger.Errorf("Malformed Content-Length {}", cl);
        hw.header.Del("Content-Length");
      }
    }
  }
  hw.status = status;
  // Informational responses go out at once; the final one waits for the body or the flush.
  if (status < 200) (void)hw.writeHeader();
}

IOResult responseWriter::Write(std::span<const uint8_t> p) {
  const bool bodyAllowed = bodyAllowedForStatus(hw.status);
  if (!headerWritten) {
    if (bodyAllowed && !p.empty() && !hw.header.Has("Content-Type") &&
        hw.header.Get("Transfer-Encoding").empty() && hw.header.Get("Content-Encoding").empty()) {
      hw.header.Set("Content-Type", std::string(http::DetectContentType(p)));
    }
    WriteHeader(200);
  } else if (!bodyAllowed) {
    return {0, http::ErrBodyNotAllowed};
  }

  numWritten += int64_t(p.size());
  // With a declared length of 5, writes of 3 and 2 bytes pass and one more byte is refused. The
  // check comes before the HEAD return, so bodies discarded for HEAD are counted too.
  if (contentLen >= 0 && numWritten > contentLen) return {0, http::ErrContentLength};
  if (head) return {p.size(), nullptr};

  buf.clear();
  dataFrame{.Length = p.size()}.Append(buf);
  return writeData(buf, p);
}

IOResult responseWriter::writeData(std::span<const uint8_t> hdr, std::span<const uint8_t> p) {
  if (err) return {0, err};
  const size_t n = hdr.size() + p.size();
  // A frame that does not fit in the remaining room first forces out the frames before it, which
  // keeps the stream in order.
  if (n > bufferSize - buffered) {
    if (Error e = flushBuffer()) return {0, e};
    if (n > bufferSize) {
      // Too large for the buffer: header and payload go straight to the stream.
      if (IOResult r = hw.Write(hdr); r.err) {
        err = r.err;
        return {0, r.err};
      }
      IOResult r = hw.Write(p);
      if (r.err) err = r.err;
      return r;
    }
  }
  std::memcpy(buffer.data() + buffered, hdr.data(), hdr.size());
  buffered += hdr.size();
  if (!p.empty()) std::memcpy(buffer.data() + buffered, p.data(), p.size());
  buffered += p.size();
  // The count covers the payload only, as the frame header is not part of the caller's data.
  return {p.size(), nullptr};
}

Error responseWriter::flushBuffer() {
  if (err) return err;
  if (buffered == 0) return nullptr;
  IOResult r = hw.Write(std::span<const uint8_t>(buffer.data(), buffered));
  buffered = 0;
  if (r.err) err = r.err;
  return r.err;
}

Error responseWriter::FlushError() {
  if (!headerWritten) WriteHeader(200);
  // A response with nothing buffered, such as a 204 or an answer to HEAD, never reaches hw.Write,
  // so its header is sent here.
  if (!hw.written) {
    if (Error e = hw.writeHeader()) return e;
    hw.written = true;
  }
  return flushBuffer();
}

void responseWriter::Flush() {
  if (Error e = FlushError()) hw.logger.Errorf("could not flush to stream: {}", e.message());
}

}  // namespace quic::http3
