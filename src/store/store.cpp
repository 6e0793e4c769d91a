/*
 * Locates the data and Codex homes from the environment, then reads and writes index.json with
 * strict shape checks. Parses an auth.json's account, email and plan from its tokens and JWT
 * claims. Registering or importing a login saves its copy under the account's login lock and then
 * updates the index under the index lock. Removal works in two separate calls: one edits the
 * index, the other deletes the credential folder. prepare_switch resolves a query to one account
 * and checks that the current login and the index agree, repairing a switch that was cut short. It
 * then checks the target's saved copy and returns a plan that carries the index it loaded.
 */
#include "store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "base/base64url.h"
#include "base/json.h"
#include "base/text.h"
#include "store/codex_config.h"
#include "store/login_copies.h"
#include "sys/calendar.h"
#include "sys/env.h"
#include "sys/error.h"
#include "sys/fs.h"

namespace varnel {

// ---- Data locations

Result<DataPaths> resolve_data_paths(const EnvLookup& env) {
  // An empty base counts as missing: it would put our files wherever we were started from.
  const auto local_app_data = env("LOCALAPPDATA");
  // LOCALAPPDATA is required even when VARNEL_DATA_HOME is set, because it is checked first.
  if (!local_app_data || local_app_data->empty())
    return Error("找不到 LOCALAPPDATA 环境变量");
  DataPaths paths;
  const auto data_home = env("VARNEL_DATA_HOME");
  paths.data_home = data_home && !data_home->empty()
                        ? sys::path_from_utf8(*data_home)
                        : sys::path_from_utf8(*local_app_data) / "Varnel";
  // USERPROFILE is read only when CODEX_HOME is missing or empty.
  const auto codex_home = env("CODEX_HOME");
  if (codex_home && !codex_home->empty()) {
    paths.codex_home = sys::path_from_utf8(*codex_home);
  } else {
    const auto profile = env("USERPROFILE");
    if (!profile || profile->empty())
      return Error("找不到 USERPROFILE 环境变量");
    paths.codex_home = sys::path_from_utf8(*profile) / ".codex";
  }
  return paths;
}

Result<DataPaths> resolve_data_paths() {
  // Same resolution, using the process's real environment.
  return resolve_data_paths([](const std::string& name) { return sys::get_env(name); });
}

fs::path index_path(const fs::path& data_home) {
  return data_home / "index.json";
}

fs::path profiles_dir(const fs::path& data_home) {
  return data_home / "profiles";
}

// Maps an ID to a folder name: ASCII letters, digits and '-' are kept, and anything else becomes
// '_'. A run that first_chars reports as longer than one byte becomes a single '_'. So "a.b" and
// "a_b" both give "a_b", and an empty ID gives an empty name.
std::string account_folder_name(std::string_view account_id) {
  std::string out;
  for (std::size_t pos = 0; pos < account_id.size();) {
    const std::size_t len = first_chars(account_id.substr(pos), 1).size();
    const char c = account_id[pos];
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '-');
    out += keep ? c : '_';
    pos += len;
  }
  return out;
}

fs::path saved_credential_path(const fs::path& data_home, std::string_view account_id) {
  return profiles_dir(data_home) / account_folder_name(account_id) / "auth.json";
}

fs::path active_credential_path(const fs::path& codex_home) {
  return codex_home / "auth.json";
}

// ---- Account index

namespace {

// Shape errors read like the parser's own: English, naming the member.
Result<std::uint64_t> unsigned_member(const Json& value, const char* key, std::uint64_t max) {
  // Negative numbers and fractions fail the check too. `max` narrows the range for fields stored
  // in fewer bits.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max) {
    return Error(fmt::format("\"{}\" must be an unsigned integer up to {}", key, max));
  }
  return value.get<std::uint64_t>();
}

// Missing and null both mean "absent"; anything else must have the right type.
Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null())
    return std::optional<std::string>();
  if (!it->is_string())
    return Error(fmt::format("\"{}\" must be a string or null", key));
  return std::optional<std::string>(it->get<std::string>());
}

Result<AccountRecord> parse_record(const Json& value) {
  if (!value.is_object())
    return Error("an account must be an object");
  AccountRecord record;
  const auto id = value.find("id");
  if (id == value.end())
    return Error("missing member \"id\"");
  if (!id->is_string())
    return Error("\"id\" must be a string");
  record.id = id->get<std::string>();
  auto email = optional_string(value, "email");
  if (!email)
    return std::move(email).error();
  record.email = std::move(*email);
  // `added_at` is required. `last_used_at` may be missing or null.
  const auto added = value.find("added_at");
  if (added == value.end())
    return Error("missing member \"added_at\"");
  auto added_at = unsigned_member(*added, "added_at", std::numeric_limits<std::uint64_t>::max());
  if (!added_at)
    return std::move(added_at).error();
  record.added_at = *added_at;
  const auto used = value.find("last_used_at");
  if (used != value.end() && !used->is_null()) {
    auto last_used =
        unsigned_member(*used, "last_used_at", std::numeric_limits<std::uint64_t>::max());
    if (!last_used)
      return std::move(last_used).error();
    record.last_used_at = *last_used;
  }
  return record;
}

Result<AccountIndex> parse_index_shape(const Json& root) {
  if (!root.is_object())
    return Error("the index must be a JSON object");
  AccountIndex index;
  const auto version = root.find("version");
  if (version == root.end())
    return Error("missing member \"version\"");
  // Bounded to 32 bits so that the cast below cannot truncate.
  auto v = unsigned_member(*version, "version", std::numeric_limits<std::uint32_t>::max());
  if (!v)
    return std::move(v).error();
  index.version = static_cast<std::uint32_t>(*v);
  auto active = optional_string(root, "active");
  if (!active)
    return std::move(active).error();
  index.active = std::move(*active);
  const auto accounts = root.find("accounts");
  // A missing "accounts" gives an empty list. A bad entry is reported with its position, such as
  // "accounts[2]".
  if (accounts != root.end()) {
    if (!accounts->is_array())
      return Error("\"accounts\" must be an array");
    for (std::size_t i = 0; i < accounts->size(); ++i) {
      auto record = parse_record((*accounts)[i]);
      if (!record)
        return std::move(record).error().context(fmt::format("accounts[{}]", i));
      index.accounts.push_back(std::move(*record));
    }
  }
  return index;
}

}  // namespace

Result<AccountIndex> parse_index(std::string_view bytes) {
  // The parse is strict and skips a leading BOM. Syntax errors and shape errors get the same
  // heading.
  auto root = parse_json_strict(skip_utf8_bom(bytes));
  if (!root)
    return std::move(root).error().context("index.json 内容损坏");
  auto index = parse_index_shape(*root);
  if (!index)
    return std::move(index).error().context("index.json 内容损坏");
  return index;
}

std::string serialize_index(const AccountIndex& index) {
  // Absent values are written as null, so every member always appears, in the order assigned
  // below.
  auto optional = [](const auto& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
  };
  OrderedJson accounts = OrderedJson::array();
  for (const auto& record : index.accounts) {
    OrderedJson object;
    object["id"] = record.id;
    object["email"] = optional(record.email);
    object["added_at"] = record.added_at;
    object["last_used_at"] = optional(record.last_used_at);
    accounts.push_back(std::move(object));
  }
  OrderedJson root;
  root["version"] = index.version;
  root["active"] = optional(index.active);
  root["accounts"] = std::move(accounts);
  return dump_pretty(root);
}

Result<AccountIndex> load_index(const fs::path& data_home) {
  const auto path = index_path(data_home);
  std::error_code ec;
  // Only a missing file, confirmed without an error, means an empty index. An existence error
  // falls through to the read, which reports it.
  if (!fs::exists(path, ec) && !ec)
    return AccountIndex{};
  auto bytes = sys::read_file(path);
  if (!bytes)
    return std::move(bytes).error().context("读取 index.json 失败");
  return parse_index(*bytes);
}

Status save_index(const fs::path& data_home, const AccountIndex& index) {
  // Creating the profiles folder also creates the data home on the first save.
  if (auto made = sys::create_directories(profiles_dir(data_home)); !made)
    return made;
  return sys::replace_file(index_path(data_home), serialize_index(index));
}

// The pointer refers into `index.accounts` and becomes invalid once that vector changes.
const AccountRecord* find_account(const AccountIndex& index, std::string_view id) {
  for (const auto& record : index.accounts) {
    if (record.id == id)
      return &record;
  }
  return nullptr;
}

// Counts characters, not bytes: "abcdefghij" shows as "abcdefgh…".
std::string short_id(std::string_view id) {
  if (char_count(id) <= 8)
    return std::string(id);
  return std::string(first_chars(id, 8)) + "…";
}

std::string account_label(const AccountRecord& record) {
  // An email made only of whitespace falls back to the short ID.
  if (record.email && !trim(*record.email).empty())
    return *record.email;
  return short_id(record.id);
}

// ---- Credentials and identity

namespace {

// The claims of a JWT, without looking at its signature or expiry.
std::optional<Json> jwt_claims(std::string_view token) {
  // Takes the part between the first and second dots. If there is no second dot, it takes
  // everything after the first. Padding is stripped before the base64url decode.
  const auto dot = token.find('.');
  if (dot == std::string_view::npos)
    return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('='))
    payload.remove_suffix(1);
  const auto bytes = base64url_decode(payload);
  if (!bytes)
    return std::nullopt;
  auto claims = parse_json(*bytes);
  if (!claims)
    return std::nullopt;
  return std::move(*claims);
}

const Json* auth_claim(const std::optional<Json>& claims) {
  if (!claims || !claims->is_object())
    return nullptr;
  // The claim named by kAuthClaim must be an object; otherwise every lookup through it gives none.
  const auto it = claims->find(kAuthClaim);
  return it != claims->end() && it->is_object() ? &*it : nullptr;
}

std::optional<std::string> string_member(const Json* object, std::string_view key) {
  return object ? json_string(json_member(*object, key)) : std::nullopt;
}

}  // namespace

Result<Identity> parse_credential(std::string_view bytes) {
  auto root = parse_json_strict(skip_utf8_bom(bytes));
  if (!root)
    return std::move(root).error().context("auth.json 不是合法 JSON");
  const Json* tokens = nullptr;
  if (root->is_object()) {
    const auto it = root->find("tokens");
    if (it != root->end() && it->is_object())
      tokens = &*it;
  }
  if (!tokens)
    return Error("auth.json 里没有 tokens，可能不是 ChatGPT 登录格式");

  // Without an id_token, or with one that does not decode, `claims` stays empty. The account ID
  // can then come only from tokens.account_id.
  std::optional<Json> claims;
  if (const auto id_token = string_member(tokens, "id_token"))
    claims = jwt_claims(*id_token);
  const Json* auth = auth_claim(claims);

  Identity identity;
  // An empty ID would put the saved copy at the profiles folder itself; treat it as missing.
  auto account_id = string_member(tokens, "account_id");
  if (!account_id || account_id->empty())
    account_id = string_member(auth, "chatgpt_account_id");
  if (!account_id || account_id->empty())
    return Error("凭证里找不到账号 ID");
  identity.account_id = std::move(*account_id);
  // Email comes from the id_token's top-level claims, not from the auth claim.
  identity.email = string_member(claims ? &*claims : nullptr, "email");
  if (auto plan = string_member(auth, "chatgpt_plan_type"))
    identity.plan_type = ascii_lower(*plan);
  if (auto until = string_member(auth, "chatgpt_subscription_active_until")) {
    // Only the first ten characters are kept, and only when the fifth is '-'. Anything else leaves
    // `active_until` unset.
    const std::string date(first_chars(*until, 10));
    if (date.size() == 10 && date[4] == '-')
      identity.active_until = date;
  }
  return identity;
}

Result<Credential> read_active_credential(const fs::path& codex_home) {
  const auto path = active_credential_path(codex_home);
  std::error_code ec;
  // A missing file gets its own message naming the path. An error while checking existence falls
  // through to the read.
  if (!fs::exists(path, ec) && !ec) {
    return Error("活动目录里没有 auth.json：" + sys::path_text(path));
  }
  auto bytes = sys::read_file(path);
  if (!bytes)
    return std::move(bytes).error().context("读取活动 auth.json 失败");
  auto identity = parse_credential(*bytes);
  if (!identity)
    return std::move(identity).error();
  return Credential{std::move(*bytes), std::move(*identity)};
}

std::optional<std::string> account_id_from_access_token(std::string_view token) {
  return string_member(auth_claim(jwt_claims(token)), "chatgpt_account_id");
}

namespace {

std::optional<std::int64_t> integer_claim(std::string_view token, const char* name) {
  const auto claims = jwt_claims(token);
  const Json* claim = claims ? json_member(*claims, name) : nullptr;
  // Fractional or non-numeric claims give none.
  if (!claim || !claim->is_number_integer())
    return std::nullopt;
  return claim->get<std::int64_t>();
}

}  // namespace

std::optional<std::int64_t> token_expiry(std::string_view token) {
  return integer_claim(token, "exp");
}

std::optional<std::int64_t> token_issued_at(std::string_view token) {
  return integer_claim(token, "iat");
}

std::optional<std::string> credential_access_token(std::string_view bytes) {
  // Same strict parse as parse_credential. Only tokens.access_token is read, and it must be a
  // string.
  auto root = parse_json_strict(skip_utf8_bom(bytes));
  if (!root || !root->is_object())
    return std::nullopt;
  const auto tokens = root->find("tokens");
  if (tokens == root->end())
    return std::nullopt;
  return string_member(&*tokens, "access_token");
}

std::optional<std::string> plan_badge(const std::optional<std::string>& plan_type) {
  if (!plan_type)
    return std::nullopt;
  // The four known plan types get upper-case badges; any other value is shown unchanged.
  if (*plan_type == "pro")
    return "PRO";
  if (*plan_type == "plus")
    return "PLUS";
  if (*plan_type == "team")
    return "TEAM";
  if (*plan_type == "free")
    return "FREE";
  return *plan_type;
}

// ---- Registration and switch planning

namespace {

Result<std::string> read_credential_bytes(const fs::path& path) {
  auto bytes = sys::read_file(path);
  if (!bytes)
    return std::move(bytes).error().context("读取失败：" + sys::path_text(path));
  return bytes;
}

// Saves the credential first, so that registering an existing account refreshes its tokens,
// then adds or refreshes the record in `index`.
Result<AccountRecord> store_login(const DataPaths& paths,
                                  AccountIndex& index,
                                  std::string_view bytes,
                                  const Identity& identity) {
  // A newer copy of this login stays: its refresh token may be the only one still valid.
  if (auto saved =
          store_unless_newer(saved_credential_path(paths.data_home, identity.account_id), bytes);
      !saved) {
    return std::move(saved).error();
  }
  // An existing record keeps its `added_at` and `last_used_at`. Its email is replaced, even by
  // none.
  for (auto& record : index.accounts) {
    if (record.id == identity.account_id) {
      record.email = identity.email;
      return record;
    }
  }
  // A new record gets the current time as `added_at` and no `last_used_at`. The copy returned is
  // taken before the vector can change again.
  index.accounts.push_back(
      AccountRecord{identity.account_id, identity.email, sys::unix_now(), std::nullopt});
  return index.accounts.back();
}

// Reads the login in `file` and stores it and its record, under its login's lock and then the
// index lock. `not_a_credential`, when given, heads a parse error. `also`, when given, runs
// before the index is saved, with both locks held.
Result<AccountRecord> store_credential_file(
    const DataPaths& paths,
    const fs::path& file,
    const char* not_a_credential,
    const std::function<Status(AccountIndex&, const AccountRecord&)>& also = {}) {
  // The file is read and parsed before any lock, because the lock to take depends on the account
  // ID found inside it.
  auto bytes = read_credential_bytes(file);
  if (!bytes)
    return std::move(bytes).error();
  auto identity = parse_credential(*bytes);
  if (!identity) {
    return not_a_credential ? std::move(identity).error().context(not_a_credential)
                            : std::move(identity).error();
  }
  // The login lock is taken before update_index takes the index lock, matching the order IndexLock
  // requires.
  auto lock = LoginLock::acquire(paths.data_home, {identity->account_id}, kSwitchLoginWait);
  if (!lock)
    return std::move(lock).error();
  AccountRecord stored;
  auto saved = update_index(paths.data_home, [&](AccountIndex& index) -> Status {
    auto record = store_login(paths, index, *bytes, *identity);
    if (!record)
      return std::move(record).error();
    stored = *record;
    // A failure from `also` stops the index save. By then the saved credential may already have
    // been written.
    return also ? also(index, stored) : Status{};
  });
  if (!saved)
    return std::move(saved).error();
  return stored;
}

}  // namespace

Result<AccountRecord> register_current_login(const DataPaths& paths) {
  // Refused before anything is read or written, because with another credential store Codex's
  // auth.json says nothing certain.
  if (auto store = require_file_credential_store(paths.codex_home); !store)
    return std::move(store).error();
  return store_credential_file(paths, active_credential_path(paths.codex_home), nullptr,
                               [&](AccountIndex& index, const AccountRecord& record) -> Status {
                                 // A saved copy newer than Codex's (a usage query refreshed it)
                                 // reaches Codex too.
                                 if (auto synced = sync_login_copies(paths, record.id); !synced)
                                   return synced;
                                 // `active` is set only after syncing succeeds; if syncing fails,
                                 // the index is not saved.
                                 index.active = record.id;
                                 return {};
                               });
}

Result<AccountRecord> import_credential_file(const DataPaths& paths, const fs::path& file) {
  // Importing adds or refreshes an account but leaves `active` as it was.
  return store_credential_file(paths, file, "这个文件不是有效的 Codex auth.json");
}

Status remove_account(const fs::path& data_home, std::string_view account_id) {
  return update_index(data_home, [&](AccountIndex& index) -> Status {
    const auto found = std::find_if(index.accounts.begin(), index.accounts.end(),
                                    [&](const AccountRecord& r) { return r.id == account_id; });
    if (found == index.accounts.end())
      return Error(kNoSuchAccount);
    if (index.active == account_id)
      return Error(kActiveNotRemovable);
    // Deleting goes on to remove the account's credential folder, which must be its own: an
    // empty ID names the profiles folder itself, and two IDs can share a folder name.
    const std::string folder = account_folder_name(account_id);
    // For example, removing "a.b" is refused while "a_b" is registered, since both map to the
    // folder "a_b".
    const bool shared = std::any_of(
        index.accounts.begin(), index.accounts.end(),
        [&](const auto& r) { return r.id != account_id && account_folder_name(r.id) == folder; });
    if (folder.empty() || shared)
      return Error(kNoOwnFolder);
    index.accounts.erase(found);
    return {};
  });
}

Status delete_saved_credential(const fs::path& data_home, std::string_view account_id) {
  // Guards against an empty name, which would make the parent the profiles folder itself.
  if (account_folder_name(account_id).empty())
    return Error(kNoOwnFolder);
  std::error_code ec;
  // The whole account folder goes, not only its auth.json. A folder that is already missing is not
  // an error.
  fs::remove_all(saved_credential_path(data_home, account_id).parent_path(), ec);
  if (ec)
    return Error(fmt::format("删除凭证目录失败：{}", sys::os_error(ec).to_string()));
  return {};
}

namespace {

// Searches in three passes: exact ID, then exact email, both ignoring ASCII case, then a substring
// of email or ID. Only the last pass can be ambiguous: a query such as "ali" matching two accounts
// is refused with the count.
Result<const AccountRecord*> resolve_query(const AccountIndex& index, std::string_view query) {
  for (const auto& record : index.accounts) {
    if (ascii_iequals(record.id, query))
      return &record;
  }
  for (const auto& record : index.accounts) {
    if (record.email && ascii_iequals(*record.email, query))
      return &record;
  }
  const std::string needle = ascii_lower(query);
  std::vector<const AccountRecord*> matches;
  for (const auto& record : index.accounts) {
    const bool in_email =
        record.email && ascii_lower(*record.email).find(needle) != std::string::npos;
    if (in_email || ascii_lower(record.id).find(needle) != std::string::npos) {
      matches.push_back(&record);
    }
  }
  if (matches.empty())
    return Error(fmt::format("找不到匹配的账号：{}", query));
  if (matches.size() > 1) {
    return Error(
        fmt::format("有 {} 个账号匹配「{}」，请给出更完整的 ID 或邮箱", matches.size(), query));
  }
  return matches.front();
}

// Whether `current` (Codex's login) is byte for byte the saved copy of a registered account.
bool holds_saved_copy(const DataPaths& paths,
                      const AccountIndex& index,
                      std::string_view current,
                      const Identity& identity) {
  // An unregistered account never counts, even when a file exists in its folder.
  if (!find_account(index, identity.account_id))
    return false;
  auto saved = sys::read_file(saved_credential_path(paths.data_home, identity.account_id));
  return saved && *saved == current;
}

}  // namespace

Result<std::optional<Credential>> read_current_login(const fs::path& codex_home) {
  const auto path = active_credential_path(codex_home);
  std::error_code ec;
  // Only a path that does not exist at all means logged out; a dangling link still goes on to the
  // read and fails there.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
    return std::optional<Credential>();
  auto bytes = sys::read_file(path);
  if (!bytes)
    return std::move(bytes).error().context("无法读取当前凭据；请先登记当前登录");
  auto identity = parse_credential(*bytes);
  if (!identity)
    return std::move(identity).error();
  return std::optional<Credential>(Credential{std::move(*bytes), std::move(*identity)});
}

namespace {

constexpr char kInconsistent[] = "当前凭据与登记状态不一致；请先登记当前登录，账号未改动";

}  // namespace

Result<SwitchPlan> prepare_switch(const DataPaths& paths, std::string_view query, IndexHeal heal) {
  if (auto store = require_file_credential_store(paths.codex_home); !store)
    return std::move(store).error();
  // `target` below points into this loaded index.
  auto index = load_index(paths.data_home);
  if (!index)
    return std::move(index).error();
  auto target = resolve_query(*index, query);
  if (!target)
    return std::move(target).error();

  auto current = read_current_login(paths.codex_home);
  if (!current)
    return std::move(current).error();
  // With Codex logged out there is nothing to keep consistent: the target becomes its login.
  if (*current && index->active != (*current)->identity.account_id) {
    const Identity& identity = (*current)->identity;
    if (heal == IndexHeal::refuse || !holds_saved_copy(paths, *index, (*current)->bytes, identity))
      return Error(kInconsistent);
    // A switch cut short after writing Codex's auth.json and before saving the index: Codex
    // uses a registered account's very own saved login, so that account is the active one.
    // Repair the index as registering it would.
    auto healed = update_index(paths.data_home, [&](AccountIndex& latest) -> Status {
      // If another process saved the index after it was loaded above, the repair is refused rather
      // than merged.
      if (latest != *index)
        return Error(kInconsistent);
      for (auto& record : latest.accounts) {
        if (record.id == identity.account_id)
          record.email = identity.email;
      }
      // This mirrors register_current_login: the email is refreshed and the account becomes
      // active.
      latest.active = identity.account_id;
      *index = latest;
      return {};
    });
    if (!healed)
      return std::move(healed).error();
    // Assigning `*index` replaced the vector that `target` pointed into, so the query is resolved
    // again.
    target = resolve_query(*index, query);
    if (!target)
      return std::move(target).error();
  }
  if (*current && (*target)->id == (*current)->identity.account_id)
    return Error("该账号已经是当前账号");

  auto saved = sys::read_file(saved_credential_path(paths.data_home, (*target)->id));
  if (!saved)
    return std::move(saved).error().context("无法读取目标账号凭据");
  auto saved_identity = parse_credential(*saved);
  if (!saved_identity)
    return std::move(saved_identity).error();
  // The saved copy must belong to the target. Emails are compared, ignoring ASCII case, only when
  // both are known.
  const bool same_account = saved_identity->account_id == (*target)->id;
  const bool emails_agree = !saved_identity->email || !(*target)->email ||
                            ascii_iequals(*saved_identity->email, *(*target)->email);
  if (!same_account || !emails_agree)
    return Error("目标凭据与登记账号不一致，拒绝切换");

  std::optional<std::string> current_bytes;
  if (*current)
    current_bytes = std::move((*current)->bytes);
  // The plan carries the index it was checked against, along with Codex's current bytes when it
  // had a login.
  SwitchPlan plan{**target, std::move(*saved), std::move(current_bytes), std::move(*index)};
  return plan;
}

}  // namespace varnel
