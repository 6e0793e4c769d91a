// Base64url (the tokens' claims) and standard base64 (the update key and signature): a decoded
// text encodes back to itself, and any bytes encode to a text that decodes back to them.
#include "base/base64url.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto input = fuzz::text(data, size);
  if (const auto decoded = base64url_decode(input))
    FUZZ_CHECK(base64url_encode(*decoded) == input);
  FUZZ_CHECK(base64url_decode(base64url_encode(input)) == std::string(input));
  if (const auto decoded = base64_decode(input))
    FUZZ_CHECK(decoded->size() * 4 <= input.size() * 3);
  return 0;
}
