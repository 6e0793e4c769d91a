// The account store: data locations, the account index, credentials and the identity read from
// them, safe file replacement, registration, import and switch planning. Every operation
// resolves its paths and loads the index afresh; nothing here caches state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env_lookup.h"
#include "base/error.h"

namespace varnel {

namespace fs = std::filesystem;

// ---- Data locations

struct DataPaths {
  fs::path data_home;
  fs::path codex_home;
};

Result<DataPaths> resolve_data_paths(const EnvLookup& env);
// From the process environment.
Result<DataPaths> resolve_data_paths();

fs::path index_path(const fs::path& data_home);
fs::path profiles_dir(const fs::path& data_home);
// Every character but ASCII letters, digits and "-" becomes one "_".
std::string account_folder_name(std::string_view account_id);
fs::path saved_credential_path(const fs::path& data_home, std::string_view account_id);
fs::path active_credential_path(const fs::path& codex_home);

// ---- Account index

struct AccountRecord {
  std::string id;
  std::optional<std::string> email;
  std::uint64_t added_at = 0;
  std::optional<std::uint64_t> last_used_at;
  bool operator==(const AccountRecord&) const = default;
};

struct AccountIndex {
  std::uint32_t version = 1;
  std::optional<std::string> active;
  std::vector<AccountRecord> accounts;
  bool operator==(const AccountIndex&) const = default;
};

Result<AccountIndex> parse_index(std::string_view bytes);
std::string serialize_index(const AccountIndex& index);
Result<AccountIndex> load_index(const fs::path& data_home);
Status save_index(const fs::path& data_home, const AccountIndex& index);
const AccountRecord* find_account(const AccountIndex& index, std::string_view id);

// First 8 characters and "…" when longer.
std::string short_id(std::string_view id);
// The e-mail when its trimmed form is non-empty, otherwise the short ID.
std::string account_label(const AccountRecord& record);

// ---- Credentials and identity

struct Identity {
  std::string account_id;
  std::optional<std::string> email;
  std::optional<std::string> plan_type;     // ASCII lower case
  std::optional<std::string> active_until;  // YYYY-MM-DD
  bool operator==(const Identity&) const = default;
};

// The claim under which the login provider puts the ChatGPT account, plan and subscription.
inline constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";

Result<Identity> parse_credential(std::string_view bytes);

struct Credential {
  std::string bytes;  // exactly as on disk
  Identity identity;
};
Result<Credential> read_active_credential(const fs::path& codex_home);
// Codex's login, or none when the Codex home holds no auth.json at all (Codex logged out). A
// file that is there but cannot be read or parsed is an error.
Result<std::optional<Credential>> read_current_login(const fs::path& codex_home);

std::optional<std::string> account_id_from_access_token(std::string_view token);
// The `exp` claim (Unix seconds) of a JWT, unverified.
std::optional<std::int64_t> token_expiry(std::string_view token);
// The `iat` claim (Unix seconds) of a JWT, unverified.
std::optional<std::int64_t> token_issued_at(std::string_view token);
// `/tokens/access_token` of a credential file.
std::optional<std::string> credential_access_token(std::string_view bytes);
std::optional<std::string> plan_badge(const std::optional<std::string>& plan_type);

// ---- Registration and switch planning

Result<AccountRecord> register_current_login(const DataPaths& paths);
Result<AccountRecord> import_credential_file(const DataPaths& paths, const fs::path& file);

inline constexpr char kNoSuchAccount[] = "找不到该账号";
inline constexpr char kActiveNotRemovable[] = "当前账号不能删除，请先切换到其它账号";
inline constexpr char kNoOwnFolder[] = "该账号没有自己的凭证目录，拒绝删除";

// Takes the account's record out of the index; refuses an unknown ID (kNoSuchAccount), the active
// account (kActiveNotRemovable), and an account whose credential folder is not its own
// (kNoOwnFolder).
Status remove_account(const fs::path& data_home, std::string_view account_id);
// Deletes the account's saved credential folder; call it after remove_account: a folder left
// behind costs disk space, a record without its credential would be a broken account.
Status delete_saved_credential(const fs::path& data_home, std::string_view account_id);

struct SwitchPlan {
  AccountRecord target;
  std::string target_credential;
  // None when the Codex home holds no auth.json (Codex logged out).
  std::optional<std::string> current_credential;
  AccountIndex index;
};

enum class IndexHeal { repair, refuse };

// Resolves `query` (an ID, part of one, or an e-mail) and checks that the active credential, the
// index and the target's saved credential agree. Writes nothing, except to heal a switch cut
// short: when Codex's login is byte for byte a registered account's saved copy but the index
// names another active account, the index is repaired to name it (under the index lock; a
// caller that holds that lock asks to `refuse` instead). With no auth.json in the Codex home
// there is nothing to agree with: any registered account may become Codex's login.
Result<SwitchPlan> prepare_switch(const DataPaths& paths,
                                  std::string_view query,
                                  IndexHeal heal = IndexHeal::repair);

}  // namespace varnel
