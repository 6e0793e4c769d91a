// index.json, which a user may edit: the loader, the writer (what was accepted is written and
// reads back equal) and the accounts' entries in the console's JSON output.
#include "appserver/usage.h"
#include "fuzz_check.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto index = parse_index(fuzz::text(data, size));
  if (!index)
    return 0;
  const auto again = parse_index(serialize_index(*index));
  FUZZ_CHECK(again && *again == *index);
  for (const auto& record : index->accounts) {
    (void)account_label(record);
    const OrderedJson entry = account_json(record, std::nullopt);
    const auto read_back = parse_json(dump_pretty(entry));
    FUZZ_CHECK(read_back && *read_back == Json(entry));
  }
  return 0;
}
