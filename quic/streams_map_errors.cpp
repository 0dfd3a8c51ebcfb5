/*
 * Defines the shared value that code compares with to recognise a reached stream limit.
 */
#include "quic/streams_map_errors.h"

namespace quic {

const Error errTooManyOpenStreams = NewError("too many open streams");

}  // namespace quic
