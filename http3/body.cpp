/*
 * Turns a QUIC stream into HTTP body bytes and back. stream::Read tracks the bytes left in the
 * current DATA frame and parses frames only while that count is zero. lengthLimitedStream sits on
 * top, keeps a running total and compares it with the declared length before and after reading.
 * Framing errors go to the callback if one is set, while length violations reset the stream.
 */
#include "http3/body.h"

#include <algorithm>
#include <type_traits>

namespace quic::http3 {

const Error errTooLittleData = NewError("peer sent too little data");
const Error errTryReadUnsupported =
    NewError("http3: a request stream cannot be read without waiting");

stream::stream(std::shared_ptr<quic::Stream> str, frameErrorFunc onFrameError)
    : forwardingStream(std::move(str)), onFrameError(std::move(onFrameError)) {
  // Write clears this buffer but keeps its capacity, so headers within frameHeaderLen bytes need
  // no further allocation.
  buf.reserve(frameHeaderLen);
}

std::shared_ptr<stream> newStream(std::shared_ptr<quic::Stream> str, frameErrorFunc onFrameError) {
  return std::make_shared<stream>(std::move(str), std::move(onFrameError));
}

Error stream::frameError(ErrCode code, Error err) {
  if (onFrameError) onFrameError(code);
  return err;
}

IOResult stream::Read(std::span<uint8_t> b) {
  // An empty DATA frame leaves the count at zero, so the loop goes on to the next frame.
  while (bytesRemainingInFrame == 0) {
    auto f = parseNextFrame(*str);
    if (!f.ok()) {
      if (f.error() == errTruncatedFrame) return {0, frameError(ErrCodeFrameError, f.error())};
      return {0, f.error()};
    }
    if (const auto* d = std::get_if<dataFrame>(&*f)) {
      bytesRemainingInFrame = d->Length;
      continue;
    }
    if (const auto* h = std::get_if<headersFrame>(&*f)) {
      // Trailers: not handed to anyone.
      if (Error err = skipPayload(*str, h->Length)) {
        if (err == errTruncatedFrame) return {0, frameError(ErrCodeFrameError, err)};
        return {0, err};
      }
      continue;
    }
    return {0, frameError(ErrCodeFrameUnexpected,
                          NewError("peer sent an unexpected frame: settingsFrame"))};
  }
  if (b.empty()) return {0, nullptr};
  const size_t want = size_t(std::min<uint64_t>(b.size(), bytesRemainingInFrame));
  IOResult r = str->Read(b.first(want));
  bytesRemainingInFrame -= r.n;
  // The count is already reduced here, so an end that comes with the frame's last bytes passes as
  // a plain ErrEOF. With 5 declared and 2 received, 3 remain and the end is a truncation.
  if (r.err == ErrEOF && bytesRemainingInFrame > 0) {
    return {r.n, frameError(ErrCodeFrameError, errTruncatedFrame)};
  }
  return r;
}

IOResult stream::Write(std::span<const uint8_t> b) {
  buf.clear();
  dataFrame{.Length = b.size()}.Append(buf);
  if (IOResult r = str->Write(buf); r.err) return {0, r.err};
  return str->Write(b);
}

lengthLimitedStream::lengthLimitedStream(std::shared_ptr<stream> str, int64_t contentLength)
    : forwardingStream(std::move(str)), contentLength(contentLength) {}

std::shared_ptr<lengthLimitedStream> newLengthLimitedStream(std::shared_ptr<stream> str,
                                                            int64_t contentLength) {
  return std::make_shared<lengthLimitedStream>(std::move(str), contentLength);
}

Error lengthLimitedStream::violate(Error err) {
  if (!resetStream) {
    str->CancelRead(ErrCodeMessageError);
    str->CancelWrite(ErrCodeMessageError);
    resetStream = true;
  }
  violation = err;
  return err;
}

Error lengthLimitedStream::checkContentLengthViolation() {
  if (violation) return violation;
  // With a limit of 5 and a frame of 6, the total stops at 5 while the frame still holds a byte,
  // which is enough for a violation.
  if (read > contentLength || (read == contentLength && str->hasMoreData())) {
    return violate(errTooMuchData);
  }
  return nullptr;
}

IOResult lengthLimitedStream::Read(std::span<uint8_t> b) {
  if (Error err = checkContentLengthViolation()) return {0, err};
  // Not negative, because the read below is clamped to it. At zero the stream gets an empty span
  // and only looks for further payload or the end.
  const uint64_t left = uint64_t(contentLength - read);
  IOResult r = str->Read(b.first(size_t(std::min<uint64_t>(b.size(), left))));
  read += int64_t(r.n);
  if (Error err = checkContentLengthViolation()) return {r.n, err};
  if (r.err == ErrEOF && read < contentLength) return {r.n, violate(errTooLittleData)};
  return r;
}

std::unique_ptr<body> newRequestBody(std::shared_ptr<Stream> str) {
  return std::make_unique<body>(std::move(str));
}

}  // namespace quic::http3
