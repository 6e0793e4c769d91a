// install.json, seamless mode's install record: the reader and the writer (what was accepted is
// written and reads back equal).
#include "bridge/installer.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto record = parse_install_record(fuzz::text(data, size));
  if (!record)
    return 0;
  const auto again = parse_install_record(serialize_install_record(*record));
  FUZZ_CHECK(again && *again == *record);
  return 0;
}
