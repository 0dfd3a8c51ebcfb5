#pragma once
// The TLS key log of the interop programs.

#include <functional>
#include <memory>
#include <string_view>

#include "internal/utils/buffered_write_closer.h"
#include "platform/base/result.h"

namespace quic::interop::utils {

// The file named by SSLKEYLOGFILE, created or truncated (read and write, mode 0666 less the
// umask), for the TLS configuration's key-log writer: none and no error when the variable is
// unset or empty; the open error ("open <path>: <reason>") when it cannot be opened. Writes
// are unbuffered, one write(2) sequence per call, so lines from concurrent handshakes do not
// interleave and nothing is lost when the process is killed.
Result<std::shared_ptr<quic::utils::WriteCloser>> GetSSLKeyLog();

// A TLS configuration's key-log writer over keyLog (tls::Config::keyLogWriter): each line in
// one Write. Write errors are dropped: a key log that fails is no reason to fail a handshake.
// Empty (no writer) when keyLog is null.
std::function<void(std::string_view)> KeyLogWriter(
    std::shared_ptr<quic::utils::WriteCloser> keyLog);

}  // namespace quic::interop::utils
