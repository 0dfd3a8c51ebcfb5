/*
 * Supplies the recreate error's fixed text, which leaves out its two fields.
 */
#include "quic/interface.h"

namespace quic {

std::string errCloseForRecreating::message() const {
  return "closing connection in order to recreate it";
}

}  // namespace quic
