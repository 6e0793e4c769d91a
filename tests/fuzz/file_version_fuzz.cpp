// A downloaded update's bytes: the file version in a Windows executable's version resource, read
// through the headers, the section table and three levels of resource directories, every offset
// taken from the image itself.
#include "fuzz_check.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto version = image_file_version(fuzz::text(data, size));
  if (!version)
    return 0;
  const auto again = parse_version(canonical_text(*version));
  FUZZ_CHECK(again && *again == *version);
  return 0;
}
