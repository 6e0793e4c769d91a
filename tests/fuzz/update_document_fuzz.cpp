// data.json from the update server: the document's parser and, for a document it accepts, the
// signature check (the signed message, the key's and the signature's shape, the verification
// under the tests' key), the issue date's freshness and the comparison with the running version,
// at a fixed time a few weeks after the corpus's signed document was issued.
#include "fuzz_check.h"
#include "update/update.h"
#include "update/update_document.h"
#include "version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto body = fuzz::text(data, size);
  const auto document = parse_update_document(body);
  if (!document)
    return 0;
  FUZZ_CHECK(check_update_fields(*document));
  FUZZ_CHECK(parse_version(offered_version_text(*document)));
  // At a fixed time, with and without a date accepted before, so that a run replays the same.
  constexpr std::int64_t kNow = 1'800'000'000;
  (void)verify_update_offer(*document, VARNEL_TEST_UPDATE_KEY, kVersion, kNow, std::nullopt);
  (void)verify_update_offer(*document, VARNEL_TEST_UPDATE_KEY, kVersion, kNow,
                            std::string("2027-01-01T00:00:00Z"));
  (void)check_update_file(body, *document);
  return 0;
}
