// plan.json, which the program hands to its updater: the reader and the writer (what was
// accepted is written and reads back equal).
#include "fuzz_check.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto plan = parse_update_plan(fuzz::text(data, size));
  if (!plan)
    return 0;
  const auto again = parse_update_plan(update_plan_json(*plan));
  FUZZ_CHECK(again && *again == *plan);
  return 0;
}
