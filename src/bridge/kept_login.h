// What the bridge does with the copies of a kept login on disk: the saved copy read and checked,
// refreshed under the login's lock, turned into the tokens the back end is handed, and a switch
// written once the back end has taken its target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "store/store.h"

namespace varnel {

inline constexpr char kRefreshFailed[] = "账号凭据刷新失败，请重新登录该账号";

using ReplaceFile = std::function<Status(const std::filesystem::path&, std::string_view)>;
// Refreshes the credential in an account's home through a private app-server, which rewrites its
// auth.json; the access token the app-server reported.
using RefreshLogin = std::function<Result<std::string>(const std::filesystem::path& account_home)>;

// The saved copy of `account`, checked to be that account's.
Result<std::string> saved_login(const DataPaths& paths, std::string_view account);

// Whether the saved copy can be handed over without a refresh: its access token is valid for a
// while yet, and Codex holds no newer copy of the same login.
bool usable_as_is(const DataPaths& paths,
                  std::string_view account,
                  std::string_view saved,
                  std::int64_t now);

// One refresh of a login; the refreshed saved file. Blocks: it runs beside the bridge's loop.
Result<std::string> refresh_login(const DataPaths& paths,
                                  const std::string& account,
                                  bool force_refresh,
                                  std::int64_t now,
                                  const RefreshLogin& refresh,
                                  const ReplaceFile& replace);

// The tokens object handed to the back end for the credential `bytes`.
Result<Json> tokens_object(std::string_view bytes);

// Writes a switch to `account`, planned as `plan`, once the back end has taken it: the current
// login's newest copy stored back, the target's copy to Codex's auth.json, the index's active
// account. What was written is put back when a later step fails.
Status commit_switch(const DataPaths& paths,
                     const std::string& account,
                     const SwitchPlan& plan,
                     const ReplaceFile& replace,
                     std::int64_t now);

}  // namespace varnel
