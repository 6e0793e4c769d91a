// auto-switch.json, which a user may edit: the reader and the writer (what was read is written
// and reads back equal).
#include "bridge/auto_switch.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto setting = parse_auto_switch(fuzz::text(data, size));
  FUZZ_CHECK(setting.below >= kAutoBelowMin && setting.below <= kAutoBelowMax);
  FUZZ_CHECK(parse_auto_switch(serialize_auto_switch(setting)) == setting);
  (void)auto_switch_state_text(setting);
  return 0;
}
