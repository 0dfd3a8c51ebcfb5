#pragma once
// The response writer that the server hands to an HTTP handler for one request stream.
//
// On the QUIC stream a response is: zero or more informational HEADERS frames (100-199), sent
// when the handler sets such a status; one HEADERS frame with the final status and the header
// map, QPACK-encoded (static table only, ":status 200" is d9); then the body as DATA frames,
// one per Write call of the handler.
//
// Buffering and copies: small writes collect in a 4096-byte buffer, so many small writes become
// few stream writes. A write that does not fit the buffer's free room first sends what is
// buffered; then, when frame header and payload together are larger than the buffer, the
// payload goes straight to the stream after its frame header (the send stream copies it into
// STREAM frames once), never through the buffer. The final HEADERS frame goes out just ahead
// of the first body bytes that leave the writer, or at the latest on Flush.
//
// Declared lengths: a "Content-Length" set by the handler when the final status is set is
// enforced: a write beyond it fails with ErrContentLength (also a declared 0: a body after
// "Content-Length: 0" is refused). A malformed value is logged ("Malformed Content-Length %s")
// and removed. Statuses 1xx, 204 and 304 allow no body (ErrBodyNotAllowed).
//
// HEAD: the response to a HEAD request carries no content (RFC 9110 section 9.3.2), so body
// bytes a handler writes for one are counted (and checked against a declared length) but not
// sent: a handler written for GET answers HEAD correctly.
//
// Errors: stream write failures come back from Write and FlushError (and are logged by Flush);
// after one, every later write fails with it. The writer never resets the stream itself.
//
// Threads: one writer belongs to one request; its handler uses it from one thread at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/utils/log.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/base/time.h"
#include "platform/http/handler.h"
#include "platform/http/header.h"
#include "quic/stream_interfaces.h"

namespace quic::http3 {

// Whether a response with this status may carry content: not 1xx, 204 or 304. 0 (no status
// yet) allows it, since the status will be 200.
bool bodyAllowedForStatus(int status);

// Writes the HEADERS frames of one response; the sink of the body buffer.
class headerWriter {
 public:
  headerWriter(std::shared_ptr<quic::Stream> str, utils::Logger logger);

  // One HEADERS frame for status and header, in one stream write: ":status", then every
  // value of every name of header in the map's order, names in lower case. Logs "Responding
  // with %d" at info level. Gives the stream's error.
  Error writeHeader();
  // The final HEADERS frame first (when not yet written), then p as it is.
  IOResult Write(std::span<const uint8_t> p);

  const std::shared_ptr<quic::Stream> str;
  platform::http::Header header;
  int status = 0;        // 0 until a status is set
  bool written = false;  // the final HEADERS frame went to the stream
  const utils::Logger logger;

 private:
  std::vector<uint8_t> headerBuf;  // frame header room, then the field section
  std::vector<uint8_t> frameHdr;   // the HEADERS frame header
};

class responseWriter final : public platform::http::ResponseWriter, public platform::http::Flusher {
 public:
  // The size of the body buffer.
  static constexpr size_t bufferSize = 4096;

  // isHead: the request's method is HEAD (see the file comment).
  responseWriter(std::shared_ptr<quic::Stream> str, utils::Logger logger, bool isHead = false);

  // The header map; changes after the final HEADERS frame went out have no effect.
  platform::http::Header& Header() override { return hw.header; }
  // Sets the status. The first final status (200 or more) is kept, later calls are ignored;
  // with it "Date" is added unless the map has the key (an empty one suppresses it) and
  // "Content-Length" is read. A 1xx status is sent at once, and more may follow. A status
  // outside 100-999 throws HandlerFault("invalid WriteHeader code %v").
  void WriteHeader(int status) override;
  // Body bytes as one DATA frame (see the file comment). The first call sets the final status
  // 200 when none is set, after sniffing a "Content-Type" from p when the map has none (and
  // no Transfer-Encoding or Content-Encoding). Errors: ErrBodyNotAllowed (nothing counted),
  // ErrContentLength (the bytes are counted, nothing is sent), the stream's error (with the
  // count of body bytes that went out). An empty p makes an empty DATA frame.
  [[nodiscard]] IOResult Write(std::span<const uint8_t> p) override;
  // FlushError, logging a failure as "could not flush to stream: %s" at error level.
  void Flush() override;
  // Sends the final header (status 200 when none is set) and everything buffered.
  [[nodiscard]] Error FlushError();

  // The stream's deadlines, for handlers that bound their reads of the body and writes.
  [[nodiscard]] Error SetReadDeadline(monotime t) { return hw.str->SetReadDeadline(t); }
  [[nodiscard]] Error SetWriteDeadline(monotime t) { return hw.str->SetWriteDeadline(t); }

  // For the server, after the handler returned.
  // The final HEADERS frame went out.
  bool headerSent() const { return hw.written; }
  // A final status was set.
  bool finalStatusSet() const { return headerWritten; }
  int status() const { return hw.status; }
  // Body bytes the handler wrote, refused ones included.
  int64_t bytesWritten() const { return numWritten; }
  // The Content-Length read when the final status was set; -1 when none.
  int64_t declaredLength() const { return contentLen; }
  bool isHead() const { return head; }

 private:
  // Queues a DATA frame (header hdr, payload p) through the buffer or straight to the stream.
  IOResult writeData(std::span<const uint8_t> hdr, std::span<const uint8_t> p);
  // Sends what is buffered.
  Error flushBuffer();

  headerWriter hw;
  std::vector<uint8_t> buf;  // DATA frame headers, capacity frameHeaderLen
  bool headerWritten = false;
  int64_t contentLen = -1;  // the declared Content-Length; -1: none
  int64_t numWritten = 0;
  const bool head;
  Error err;  // the first stream write failure; every later write fails with it
  size_t buffered = 0;
  std::array<uint8_t, bufferSize> buffer;
};

std::unique_ptr<responseWriter> newResponseWriter(std::shared_ptr<quic::Stream> str,
                                                  utils::Logger logger, bool isHead = false);

}  // namespace quic::http3
