#pragma once
// The qlog connection tracer: the implementation of logging::ConnectionTracer that writes one
// connection's trace as newline-delimited JSON (qlog draft-02): a header line, then one line
// per event.
//
// Costs: every tracer call encodes its event on the caller's thread straight into the trace's
// buffer (no allocation in the steady state; about 200 ns for a 1-RTT packet event with a STREAM
// and an ACK frame). One writer thread for the whole process writes every trace's full buffers
// (256 KiB, in page-aligned runs), flushes a trace once it has been quiet for a millisecond, and
// writes the header line; a caller waits only while 50 events wait on a write in progress, that
// is while the sink is slower than the connection, and writes a buffer itself when the writer
// thread is late. Close writes the rest and closes the sink before it returns. See
// trace_writer.h.
//
// Errors never reach the connection: the first write error stops the trace and is logged once,
// at Close, as "exporting qlog failed: <error>"; an error closing the sink likewise.

#include <memory>

#include "internal/utils/buffered_write_closer.h"
#include "logging/tracer.h"

namespace quic::qlog {

// A tracer writing to w, which it owns and closes at Close. p is the connection's perspective,
// odcid the connection ID the trace is named after (the original destination connection ID on
// the server, the first destination connection ID on the client). The process-wide writer
// thread (made with the first trace) writes the header line at once. w should be unbuffered:
// the tracer batches its writes itself, and after a write error it closes w without flushing
// anything more into it. w's Write may be called from the writer thread, a caller of the
// tracer or Close, one at a time.
std::shared_ptr<logging::ConnectionTracer> NewConnectionTracer(
    std::unique_ptr<utils::WriteCloser> w, logging::Perspective p,
    const logging::ConnectionID& odcid);

}  // namespace quic::qlog
