// The connection engine's constructors, for tests that make every connection with fakes: a
// test that forgets to set its fake constructor fails on calling the empty function.
#include "quic/quic_conn.h"

namespace quic {

newConnectionFunc defaultNewConnection() { return nullptr; }
newClientConnectionFunc defaultNewClientConnection() { return nullptr; }

}  // namespace quic
