#pragma once
// Files as write-closers: the sinks of qlog traces and of the TLS key log.

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/utils/buffered_write_closer.h"
#include "platform/base/result.h"

namespace quic::interop::utils {

// Opens path with open(2) (flags and mode as there; O_CLOEXEC is added) as an unbuffered
// write-closer: Write hands all bytes to write(2), retrying partial writes and interruptions;
// Close closes the descriptor, and destroying an unclosed file closes it too. Write may be
// called from several threads at once (each call is its own sequence of write(2) calls), but
// not concurrently with Close. Errors read "open <path>: <reason>", "write <path>: <reason>",
// "close <path>: <reason>".
Result<std::unique_ptr<quic::utils::WriteCloser>> OpenFile(const std::string& path, int flags,
                                                           mode_t mode);

}  // namespace quic::interop::utils
