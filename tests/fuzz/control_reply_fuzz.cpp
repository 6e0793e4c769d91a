// A bridge's reply line, as the switcher reads it: the parser and the bridge's writers (what was
// read, written again, reads back the same; a result is compared by its text, since a number
// past a double's range reads as infinity and is written as null).
#include "bridge/control_protocol.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto reply = parse_control_reply(fuzz::text(data, size));
  if (reply) {
    const auto again = parse_control_reply(control_reply_ok(*reply));
    FUZZ_CHECK(again && dump_compact(*again) == dump_compact(*reply));
  } else {
    const auto again = parse_control_reply(control_reply_error(reply.error().message()));
    FUZZ_CHECK(!again && again.error().message() == reply.error().message());
  }
  return 0;
}
