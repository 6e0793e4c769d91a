// auth.json, from Codex or from any file a user imports: the credential parser, the identity it
// reads from the tokens' claims, the access token's claims, the tokens handed to the back end
// and the comparison of two copies of a login.
#include "bridge/kept_login.h"
#include "fuzz_check.h"
#include "store/login_copies.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto bytes = fuzz::text(data, size);
  const auto identity = parse_credential(bytes);
  if (identity) {
    FUZZ_CHECK(!identity->account_id.empty());
    (void)plan_badge(identity->plan_type);
  }
  if (const auto access = credential_access_token(bytes)) {
    (void)account_id_from_access_token(*access);
    (void)token_expiry(*access);
    (void)token_issued_at(*access);
  }
  if (const auto tokens = tokens_object(bytes))
    FUZZ_CHECK(identity && (*tokens)["chatgptAccountId"] == identity->account_id);
  // No copy is newer than itself.
  FUZZ_CHECK(!is_newer_copy(bytes, bytes, 1'800'000'000));
  return 0;
}
