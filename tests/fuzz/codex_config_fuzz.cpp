// The Codex home's config.toml, which Codex and its user write: where Codex keeps its login, as
// `varnel env` shows it and as a switch or registration checks it.
#include "fuzz_check.h"
#include "store/codex_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto setting = parse_credential_store(fuzz::text(data, size));
  if (setting)
    (void)credential_store_text(*setting);
  return 0;
}
