// ui.json, the window's settings, which a user may edit: the reader and the writer (what was
// accepted is written and reads back equal).
#include "fuzz_check.h"
#include "ui/ui_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto settings = parse_ui_settings(fuzz::text(data, size));
  if (!settings)
    return 0;
  const auto again = parse_ui_settings(serialize_ui_settings(*settings));
  FUZZ_CHECK(again && *again == *settings);
  return 0;
}
