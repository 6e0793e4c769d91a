// Copies of a login. Each account's login lives in its saved copy (profiles\<id>\auth.json) and,
// for the account Codex uses, in the Codex home's auth.json. ChatGPT refresh tokens rotate: each
// works once, and a second use ("refresh_token_reused") may revoke the whole login. So every
// operation that may refresh or rewrite a copy holds that login's lock, shared by all our
// processes of the user; a copy never replaces a newer copy of the same account; and after a
// refresh every copy a program may use gets the new tokens (a running Codex re-reads auth.json
// and takes newer tokens it finds there instead of refreshing).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/store.h"
#include "sys/fs.h"
#include "sys/lock.h"

namespace varnel {

inline constexpr char kLoginBusy[] = "该账号的登录正被另一个程序使用，请稍后重试";
inline constexpr char kLoginLockUnavailable[] = "无法创建账号登录锁";

// How long each holder waits for a login. A usage query can hold it for up to two request time
// limits of its child; a query that gives up is tried again at the next period.
inline constexpr std::chrono::seconds kQueryLoginWait{30};
// The bridge and the commands wait less: a user is watching.
inline constexpr std::chrono::seconds kSwitchLoginWait{20};

std::string login_lock_name(const fs::path& data_home, std::string_view account_id);
std::string index_lock_name(const fs::path& data_home);

// The locks of one or more logins, held until destroyed. Several are taken in one fixed order,
// so that two holders of the same pair never wait for each other.
class LoginLock {
 public:
  [[nodiscard]] static Result<LoginLock> acquire(const fs::path& data_home,
                                                 std::vector<std::string> account_ids,
                                                 std::chrono::milliseconds limit);
  // How long acquiring waited for other holders.
  std::chrono::milliseconds waited() const { return waited_; }

 private:
  std::vector<sys::NamedLock> locks_;
  std::chrono::milliseconds waited_{0};
};

// Whether `candidate` is a strictly newer copy of a login than `existing`: a later access token
// (its `iat`, then its `exp` claim, both from the server's clock), then a later `last_refresh`
// (which Codex writes at every refresh from the local clock) that is not after `now` (Unix
// seconds). A copy without these counts as the oldest.
bool is_newer_copy(std::string_view candidate, std::string_view existing, std::int64_t now);
// The same at the current time.
bool is_newer_copy(std::string_view candidate, std::string_view existing);

inline constexpr char kIndexBusy[] = "账号列表正被另一个程序修改，请稍后重试";
inline constexpr char kIndexLockUnavailable[] = "无法创建账号列表锁";
// Changing the index takes milliseconds; a holder that keeps it longer is stuck.
inline constexpr std::chrono::seconds kIndexLockWait{10};

// One writer of index.json at a time, across all our processes: held around every load, change
// and save of the index. Taken after any login locks, never before, so that two holders never wait
// for each other. Not re-entrant: a holder must not take it again.
class IndexLock {
 public:
  [[nodiscard]] static Result<IndexLock> acquire(const fs::path& data_home);

 private:
  explicit IndexLock(sys::NamedLock lock) : lock_(std::move(lock)) {}
  sys::NamedLock lock_;
};

// Loads the index, lets `change` edit it and saves it, under the index lock. Nothing is saved when
// `change` fails.
Status update_index(const fs::path& data_home, const std::function<Status(AccountIndex&)>& change);

using FileReplacer = std::function<Status(const fs::path&, std::string_view)>;

// Writes `bytes` over `target` unless `target` already holds exactly these bytes or a newer copy;
// true when it wrote.
Result<bool> store_unless_newer(const fs::path& target,
                                std::string_view bytes,
                                const FileReplacer& replace = sys::replace_file);

// With the account's lock held: when the Codex home holds this account, the newer of its copy and
// the saved copy replaces the other. Nothing happens while the Codex home holds another account,
// or when either copy cannot be read.
Status sync_login_copies(const DataPaths& paths,
                         std::string_view account_id,
                         const FileReplacer& replace = sys::replace_file);

}  // namespace varnel
