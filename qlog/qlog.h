#pragma once
// The qlog connection tracer: the implementation of logging::ConnectionTracer that writes one
// connection's trace as newline-delimited JSON (qlog draft-02): a header line, then one line
// per event.
//
// Costs: every tracer call encodes its event on the caller's thread into a buffer the tracer
// reuses (no allocation in the steady state; about half a microsecond for a packet event on a
// loaded machine) and queues the line. A writer thread per trace moves queued lines into a
// 64 KiB buffer and writes it in page-aligned runs; a caller that finds 50 events queued does
// that step itself, and waits only while another write is in progress, that is while the sink
// is slower than the connection. Lines reach the sink within a few milliseconds once the
// connection goes quiet, and at Close. See trace_writer.h.
//
// Errors never reach the connection: the first write error stops the trace and is logged once,
// at Close, as "exporting qlog failed: <error>"; an error closing the sink likewise.

#include <memory>

#include "internal/utils/buffered_write_closer.h"
#include "logging/tracer.h"

namespace quic::qlog {

// A tracer writing to w, which it owns and closes at Close. p is the connection's perspective,
// odcid the connection ID the trace is named after (the original destination connection ID on
// the server, the first destination connection ID on the client). The writer thread starts at
// once and writes the header line first. w should be unbuffered: the tracer batches its writes
// itself, and after a write error it closes w without flushing anything more into it.
std::shared_ptr<logging::ConnectionTracer> NewConnectionTracer(
    std::unique_ptr<utils::WriteCloser> w, logging::Perspective p,
    const logging::ConnectionID& odcid);

}  // namespace quic::qlog
