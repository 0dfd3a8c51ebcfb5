#pragma once
// The qlog file factory of the interop programs: one trace file per connection in the
// directory named by the environment variable QLOGDIR.

#include <memory>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "logging/tracer.h"
#include "platform/task/context.h"

namespace quic::interop::utils {

// The configuration's tracer callback. With QLOGDIR unset or empty: none (nothing logged).
// Otherwise the trace file is <QLOGDIR without trailing slashes>/<hex of the ID's text>.qlog,
// so the ID bytes 01 ab give 30316162.qlog and an empty ID ("(empty)") 28656d70747929.qlog; the
// process's log gets "Created qlog file: <path>" and the tracer writes the file (qlog.h of
// package qlog).
//
// The file is created exclusively: when it already exists (a peer that picks a connection ID
// used before), or cannot be created, the log gets "Failed to create qlog file <path>: <error>"
// and the connection runs untraced, so two connections never share a file.
//
// A missing QLOGDIR is created as PrepareQLOGDir does, ending the process with status 1 when
// that fails. ctx is not used. Safe to call from any thread.
std::shared_ptr<logging::ConnectionTracer> NewQLOGConnectionTracer(
    const platform::task::Context& ctx, protocol::Perspective p,
    const protocol::ConnectionID& connID);

// For the programs' start-up, before any connection exists, wherever they install
// NewQLOGConnectionTracer: with QLOGDIR set and the path missing, creates it and its missing
// parents (mode 0777 less the umask); when that fails, writes "failed to create qlog dir
// <dir>: <error>" to the process's log and ends the process with exit status 1. A path that
// exists (also as a non-directory) or cannot be examined is left alone: creating a trace file
// in it then fails per connection.
void PrepareQLOGDir();

}  // namespace quic::interop::utils
