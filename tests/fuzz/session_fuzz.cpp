// A bridge's session file, which the switcher reads from the sessions folder: the reader and the
// bridge's writer (what was accepted is written and reads back equal).
#include "bridge/control_protocol.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto record = parse_session(fuzz::text(data, size));
  if (!record)
    return 0;
  FUZZ_CHECK(parse_session(serialize_session(*record)) == record);
  return 0;
}
