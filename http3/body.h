#pragma once
// The request stream as HTTP/3 sees it: reads give the payload of DATA frames and writes send
// DATA frames (`stream`), a body limited to its declared Content-Length
// (`lengthLimitedStream`), and the body handed to HTTP handlers and clients (`body`).
//
// Reads pass through: a Read of `stream` asks the QUIC stream for at most what is left of the
// current DATA frame, straight into the caller's buffer, so a large buffer over large frames
// costs one QUIC read per frame, one copy, and the frame header (a few small reads). One call
// never crosses a DATA frame boundary. HEADERS frames (trailers) are read past, and so are
// DATA frames without payload.
//
// Ends of bodies: the body ends (ErrEOF) only where the stream ends at a frame boundary. A
// stream that ends inside a DATA frame, a frame header or a skipped payload fails with
// errTruncatedFrame and runs the frame-error callback with H3_FRAME_ERROR; a frame that has no
// place in a body (SETTINGS) fails with "peer sent an unexpected frame: settingsFrame" and runs
// it with H3_FRAME_UNEXPECTED. A body longer than its Content-Length fails with errTooMuchData,
// one that ends shorter with errTooLittleData; both reset the stream in both directions with
// H3_MESSAGE_ERROR once (RFC 9114 section 4.1.2).
//
// Threads: one task may read while another writes (Read uses only the read state, Write only
// its header buffer, and the QUIC stream's two sides are independent); two concurrent reads,
// or two concurrent writes, are not supported.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "http3/error_codes.h"
#include "http3/frames.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "quic/stream_interfaces.h"

namespace quic::http3 {

// "peer sent too little data": a body ended before its Content-Length.
extern const Error errTooLittleData;
// "http3: a request stream cannot be read without waiting": TryRead of a DATA-framed stream.
extern const Error errTryReadUnsupported;

// The HTTP/3 request stream: the operations of a QUIC stream, whose Read and Write carry DATA
// frames. Implemented by `stream` and `lengthLimitedStream`.
class Stream : public quic::Stream {};

// Runs when the peer breaks the framing of a body; the callers close the connection with the
// code (H3_FRAME_UNEXPECTED or H3_FRAME_ERROR) and an empty reason.
using frameErrorFunc = std::function<void(ErrCode)>;

// Every operation of Stream but Read and Write, forwarded to the stream underneath.
template <class S>
class forwardingStream : public Stream {
 public:
  void CancelRead(StreamErrorCode code) override { str->CancelRead(code); }
  Error SetReadDeadline(monotime t) override { return str->SetReadDeadline(t); }
  void CancelWrite(StreamErrorCode code) override { str->CancelWrite(code); }
  Error Close() override { return str->Close(); }
  platform::task::Context Context() override { return str->Context(); }
  Error SetWriteDeadline(monotime t) override { return str->SetWriteDeadline(t); }
  Error SetDeadline(monotime t) override { return str->SetDeadline(t); }
  protocol::StreamID StreamID() const override { return str->StreamID(); }
  // Notified when the QUIC stream underneath has something to read (bytes of a frame header
  // count, so a notification may bring no payload).
  void SetReadReadyCallback(ReadyCallback cb) override { str->SetReadReadyCallback(std::move(cb)); }
  // DATA-framed reads only block: the frame parser keeps no partial header across calls, so a
  // non-blocking read cannot be offered. Fails with errTryReadUnsupported; read the QUIC
  // stream itself with TryRead before wrapping it.
  IOResult TryRead(std::span<uint8_t>) override { return {0, errTryReadUnsupported}; }

 protected:
  explicit forwardingStream(std::shared_ptr<S> str) : str(std::move(str)) {}
  const std::shared_ptr<S> str;
};

class stream final : public forwardingStream<quic::Stream> {
 public:
  stream(std::shared_ptr<quic::Stream> str, frameErrorFunc onFrameError);

  // The payload of the DATA frames (see the file comment). Gives (0, ErrEOF) at the end; for an
  // empty b it waits for the next DATA frame or the end without taking payload.
  IOResult Read(std::span<uint8_t> b) override;
  // One DATA frame for b, an empty b included: the header from the reused buffer, then b itself,
  // each one write of the QUIC stream. The count excludes the header.
  IOResult Write(std::span<const uint8_t> b) override;

  // Payload bytes of the current DATA frame are still unread.
  bool hasMoreData() const { return bytesRemainingInFrame > 0; }

 private:
  Error frameError(ErrCode code, Error err);

  std::vector<uint8_t> buf;  // frame headers of Write
  const frameErrorFunc onFrameError;
  uint64_t bytesRemainingInFrame = 0;
};

std::shared_ptr<stream> newStream(std::shared_ptr<quic::Stream> str, frameErrorFunc onFrameError);

// A body that must be exactly contentLength (at least 0) bytes long. Every operation but Read is
// the stream's. Once contentLength bytes have been read, a further Read waits for what follows: the
// end of the stream ends the body, a DATA frame with payload is a violation.
class lengthLimitedStream final : public forwardingStream<stream> {
 public:
  lengthLimitedStream(std::shared_ptr<stream> str, int64_t contentLength);

  IOResult Read(std::span<uint8_t> b) override;
  // The violation found so far, or null: more bytes than contentLength, or contentLength bytes
  // while the current DATA frame has more. The first violation resets the stream in both
  // directions with H3_MESSAGE_ERROR; every call after it gives its error again.
  Error checkContentLengthViolation();

  IOResult Write(std::span<const uint8_t> b) override { return str->Write(b); }

 private:
  Error violate(Error err);

  const int64_t contentLength;
  int64_t read = 0;          // body bytes read so far
  bool resetStream = false;  // the stream has been reset for a violation
  Error violation;
};

std::shared_ptr<lengthLimitedStream> newLengthLimitedStream(std::shared_ptr<stream> str,
                                                            int64_t contentLength);

// The readable, closable body of a request (server) or response (client).
class body {
 public:
  explicit body(std::shared_ptr<Stream> str) : str(std::move(str)) {}

  IOResult Read(std::span<uint8_t> b) { return str->Read(b); }
  // Stops reading: the peer is asked to stop sending with H3_REQUEST_CANCELLED. Always succeeds.
  Error Close() {
    str->CancelRead(ErrCodeRequestCanceled);
    return nullptr;
  }
  protocol::StreamID StreamID() const { return str->StreamID(); }

 private:
  const std::shared_ptr<Stream> str;
};

std::unique_ptr<body> newRequestBody(std::shared_ptr<Stream> str);

}  // namespace quic::http3
