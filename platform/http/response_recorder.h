#pragma once
// ResponseRecorder: a ResponseWriter for tests that keeps what a handler did: the final
// status, the header map as it was when the status was written, the body, and the size of
// every write. Test support only.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/http/handler.h"

namespace platform::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (wroteHeader) return;
    wroteHeader = true;
    Code = code;
    Sent = header_.Clone();
  }

  base::IOResult Write(std::span<const uint8_t> p) override {
    WriteHeader(200);
    if (FailWrites) return {0, base::ErrClosed};
    Body.append(reinterpret_cast<const char*>(p.data()), p.size());
    Writes.push_back(p.size());
    return {p.size(), nullptr};
  }

  int Code = 0;       // 0: no status written
  http::Header Sent;  // the header map as of the status
  std::string Body;
  std::vector<size_t> Writes;  // size of each write
  bool FailWrites = false;     // make every write fail as a closed stream would
  bool wroteHeader = false;

 private:
  http::Header header_;
};

}  // namespace platform::http
