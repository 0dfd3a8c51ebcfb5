// The TLS handshake messages the engine parses itself, straight from the peer: a ClientHello
// (server side) and a NewSessionTicket (client side), and the server's rewriting of its own
// tickets. The first byte chooses the parser; the rest is the message.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/tls/handshake_message.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "fuzz_tls_messages: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> msg(data + 1, size - 1);
  using namespace platform::tls;
  switch (data[0] % 3) {
    case 0: {
      auto ch = parseClientHello(msg);
      if (ch.ok() && ch->hasTransportParameters) {
        // Views must lie inside the message.
        auto tp = ch->transportParameters;
        if (!tp.empty() &&
            (tp.data() < msg.data() || tp.data() + tp.size() > msg.data() + msg.size())) {
          mismatch("transport parameters outside the message");
        }
      }
      break;
    }
    case 1:
      (void)parseNewSessionTicket(msg);
      break;
    case 2: {
      // A whole message with its 4-byte header: stripping early_data must leave a ticket that
      // parses, has the same identity and no early_data.
      if (msg.size() < 4) break;
      auto before = parseNewSessionTicket(msg.subspan(4));
      auto stripped = withoutEarlyData(msg);
      if (!stripped.ok() || !before.ok()) break;
      auto after = parseNewSessionTicket(std::span(*stripped).subspan(4));
      if (!after.ok()) mismatch("stripped ticket does not parse");
      if (after->maxEarlyDataSize.has_value()) mismatch("early_data left in stripped ticket");
      if (!std::equal(after->ticket.begin(), after->ticket.end(), before->ticket.begin(),
                      before->ticket.end())) {
        mismatch("stripping changed the ticket identity");
      }
      break;
    }
  }
  return 0;
}
