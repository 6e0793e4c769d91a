#include "bridge/kept_login.h"

#include <vector>

#include "store/login_copies.h"
#include "sys/fs.h"

namespace varnel {

namespace {

constexpr std::int64_t kRefreshMargin = 120;  // seconds a saved token must still be valid

}  // namespace

Result<std::string> saved_login(const DataPaths& paths, std::string_view account) {
  auto saved = sys::read_file(saved_credential_path(paths.data_home, account));
  if (!saved)
    return Error("无法读取已保存的账号凭据", std::move(saved).error());
  auto identity = parse_credential(*saved);
  if (!identity)
    return Error("无法读取已保存的账号凭据", std::move(identity).error());
  if (identity->account_id != account)
    return Error("保存的账号身份不一致");
  return saved;
}

bool usable_as_is(const DataPaths& paths,
                  std::string_view account,
                  std::string_view saved,
                  std::int64_t now) {
  const auto access = credential_access_token(saved);
  const auto expiry = access ? token_expiry(*access) : std::nullopt;
  if (!expiry || *expiry < now + kRefreshMargin)
    return false;
  // Codex may have refreshed its own copy of this login: then the saved one is spent.
  auto home = sys::read_file(active_credential_path(paths.codex_home));
  auto identity = home ? parse_credential(*home) : Result<Identity>(Error(""));
  return !identity || identity->account_id != account || !is_newer_copy(*home, saved);
}

// One refresh of a login (beside the bridge's loop): under the login's lock, Codex's newer copy
// first, then the private app-server, then the new tokens to every copy that a program uses.
// The refreshed saved file.
Result<std::string> refresh_login(const DataPaths& paths,
                                  const std::string& account,
                                  bool force_refresh,
                                  std::int64_t now,
                                  const RefreshLogin& refresh,
                                  const ReplaceFile& replace) {
  auto lock = LoginLock::acquire(paths.data_home, {account}, kSwitchLoginWait);
  if (!lock)
    return std::move(lock).error();
  if (auto synced = sync_login_copies(paths, account, replace); !synced)
    return std::move(synced).error();
  auto saved = saved_login(paths, account);
  if (!saved)
    return std::move(saved).error();
  // Another process may have refreshed it while we waited for the lock.
  if (!force_refresh && usable_as_is(paths, account, *saved, now))
    return saved;

  const auto saved_path = saved_credential_path(paths.data_home, account);
  const auto account_home = saved_path.parent_path();
  if (account_home.empty())
    return Error("账号目录无效");
  auto reported = refresh(account_home);
  if (!reported) {
    // Its child may have refreshed all the same, answering after our wait: every copy gets what
    // it wrote. Best effort, since the refresh has failed either way; the next one syncs first.
    (void)sync_login_copies(paths, account, replace);
    return Error(kRefreshFailed, std::move(reported).error());
  }
  auto refreshed = sys::read_file(saved_path);
  if (!refreshed)
    return Error("无法读取已保存的账号凭据", std::move(refreshed).error());
  auto refreshed_identity = parse_credential(*refreshed);
  if (!refreshed_identity || refreshed_identity->account_id != account)
    return Error("凭据刷新后账号不一致");
  if (credential_access_token(*refreshed) != *reported)
    return Error(kRefreshFailed);
  // Whoever uses Codex's copy of this login gets the new tokens too.
  if (auto synced = sync_login_copies(paths, account, replace); !synced)
    return std::move(synced).error();
  return refreshed;
}

Result<Json> tokens_object(std::string_view bytes) {
  auto identity = parse_credential(bytes);
  if (!identity)
    return std::move(identity).error();
  const auto access = credential_access_token(bytes);
  if (!access)
    return Error("账号缺少 access_token，请重新登录");
  if (account_id_from_access_token(*access) != identity->account_id)
    return Error("access_token 与账号身份不一致，拒绝切换");
  return Json{
      {"accessToken", *access},
      {"chatgptAccountId", identity->account_id},
      {"chatgptPlanType", identity->plan_type ? Json(*identity->plan_type) : Json(nullptr)}};
}

Status commit_switch(const DataPaths& paths,
                     const std::string& account,
                     const SwitchPlan& plan,
                     const ReplaceFile& replace,
                     std::int64_t now) {
  const auto auth_path = active_credential_path(paths.codex_home);
  std::optional<std::string> current_account;
  if (plan.current_credential) {
    auto current_identity = parse_credential(*plan.current_credential);
    if (!current_identity)
      return std::move(current_identity).error();
    current_account = current_identity->account_id;
  }
  // The commit rewrites copies of both logins: nobody may refresh either meanwhile; and it
  // rewrites the index, which has one writer at a time.
  std::vector<std::string> logins{account};
  if (current_account)
    logins.push_back(*current_account);
  auto lock = LoginLock::acquire(paths.data_home, std::move(logins), kSwitchLoginWait);
  if (!lock)
    return std::move(lock).error();
  auto index_lock = IndexLock::acquire(paths.data_home);
  if (!index_lock)
    return std::move(index_lock).error();

  // What Codex's auth.json holds before we write it (none: no file): the plan's, or a newer copy
  // of the same login that a refresh put there meanwhile.
  std::optional<std::string> before = plan.current_credential;
  bool auth_written = false;
  auto commit = [&]() -> Status {
    // Planned again under the locks, so that the target's saved copy is the one as it is now.
    auto again = prepare_switch(paths, account, IndexHeal::refuse);
    if (!again)
      return std::move(again).error();
    if (again->current_credential != before) {
      const auto& current = again->current_credential;
      auto identity = current ? parse_credential(*current) : Result<Identity>(Error(""));
      if (!before || !identity || identity->account_id != current_account ||
          !is_newer_copy(*current, *before)) {
        return Error("切换期间当前凭据发生变化，已停止切换");
      }
      before = current;
    }
    auto index = load_index(paths.data_home);
    if (!index || *index != plan.index)
      return Error("切换期间账号列表发生变化，已停止切换");
    if (before) {
      if (auto stored = store_unless_newer(saved_credential_path(paths.data_home, *current_account),
                                           *before, replace);
          !stored) {
        return std::move(stored).error();
      }
    }
    auth_written = true;
    if (auto s = replace(auth_path, again->target_credential); !s)
      return s;
    auto written = sys::read_file(auth_path);
    auto written_identity = written ? parse_credential(*written) : Result<Identity>(Error(""));
    if (!written_identity || written_identity->account_id != account)
      return Error("写入后的账号校验失败");
    index->active = account;
    for (auto& record : index->accounts) {
      if (record.id == account)
        record.last_used_at = static_cast<std::uint64_t>(now);
    }
    return replace(index_path(paths.data_home), serialize_index(*index));
  };
  Status committed = commit();
  if (committed || !auth_written)
    return committed;
  auto on_disk = sys::read_file(auth_path);
  if (before ? on_disk && *on_disk == *before : !on_disk)
    return committed;
  Status restored = before ? replace(auth_path, *before) : sys::remove_file(auth_path);
  if (!restored) {
    return Error("提交失败，恢复当前凭据也失败",
                 Error(committed.error().to_string(), std::move(restored).error()));
  }
  return committed;
}

}  // namespace varnel
