// Version texts (the server's offer, the running build's, the skipped ones): two of them, one
// per line. The parser, the canonical text (which reads back as the same version) and the
// comparison that decides whether an update is offered.
#include "fuzz_check.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto [offered, own] = fuzz::split_pair(fuzz::text(data, size));
  const auto theirs = parse_version(offered);
  const auto ours = parse_version(own);
  if (theirs) {
    const auto again = parse_version(canonical_text(*theirs));
    FUZZ_CHECK(again && *again == *theirs);
  }
  const bool newer = theirs && ours && *theirs > *ours;
  FUZZ_CHECK(should_offer(offered, own, {}, false) == newer);
  // A skipped version is offered again only when the user asks.
  const std::vector<std::string> skipped = {theirs ? canonical_text(*theirs) : std::string()};
  FUZZ_CHECK(!should_offer(offered, own, skipped, false));
  FUZZ_CHECK(should_offer(offered, own, skipped, true) == newer);
  return 0;
}
