/*
 * Decides which of two copies of a login is newer and guards those copies with named locks shared
 * between processes. Freshness is a lexicographic key: access token `iat`, then `exp`, then
 * `last_refresh`. store_unless_newer and sync_login_copies use that key so that a file holding an
 * older copy never overwrites a newer one. Login locks are named from the resolved data home and
 * the account ID. The index lock is taken inside update_index around load, change and save. When
 * both kinds are needed, login locks come first.
 */
#include "store/login_copies.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <tuple>

#include "base/json.h"
#include "base/text.h"
#include "sys/calendar.h"
#include "sys/fs.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;

// Delay between attempts while another process holds the lock; a waiter notices a release at most
// this long after it happens.
constexpr auto kLockPoll = std::chrono::milliseconds(10);
// Rank of a missing part of the freshness key; a copy without any of the three parts sorts below
// every copy that has one.
constexpr std::int64_t kOldest = std::numeric_limits<std::int64_t>::min();

// "2026-12-13T04:35:10.426680706Z" (RFC 3339, as Codex writes `last_refresh`) as nanoseconds
// since 1970; none for anything else.
std::optional<std::int64_t> rfc3339_nanoseconds(std::string_view text) {
  // Reads `count` ASCII digits at `at`, or gives none when the text is too short or a byte is not
  // a digit.
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > text.size())
      return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9')
        return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // Once these six reads succeed, the text is at least 19 bytes long, so the separator checks on
  // the next line index safely.
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':' || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Rejects calendar-impossible dates such as month 13 or day 31 in a 30-day month.
  if (!date.ok())
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    // Each fraction digit is weighted from tenths down: ".426" gives 4·10⁸ + 2·10⁷ + 6·10⁶ =
    // 426,000,000 ns. After nine digits `scale` reaches zero, so further digits add nothing.
    std::int64_t scale = 100'000'000;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
    }
  }
  std::int64_t offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || text.size() < at + 6 || text[at + 3] != ':')
      return std::nullopt;
    // The offset is subtracted below to reach UTC: "+08:00" gives 28,800, so 12:00+08:00 reads as
    // 04:00Z.
    offset = (text[at] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Trailing bytes after the zone make the whole text unreadable, not partly read.
  if (at != text.size())
    return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  // Nanoseconds since 1970 fit in 64 bits from 1677 to 2262. Codex never wrote a time outside
  // those years: such a time reads as none.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds)
    return std::nullopt;
  return seconds * 1'000'000'000 + nanos;
}

// The server's clock first: the access token's `iat`, then its `exp`. `last_refresh` comes from
// the local clock of whichever machine wrote the copy, so it only breaks a tie, and a time still
// in the future (a clock running ahead) counts for nothing.
using Freshness = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

Freshness freshness(std::string_view bytes, std::int64_t now) {
  // A copy that is not a JSON object keeps all three parts at kOldest.
  Freshness key{kOldest, kOldest, kOldest};
  auto root = parse_json(skip_utf8_bom(bytes));
  if (!root || !root->is_object())
    return key;
  if (const auto access = credential_access_token(bytes)) {
    std::get<0>(key) = token_issued_at(*access).value_or(kOldest);
    std::get<1>(key) = token_expiry(*access).value_or(kOldest);
  }
  if (const auto it = root->find("last_refresh"); it != root->end() && it->is_string()) {
    const auto at = rfc3339_nanoseconds(it->get<std::string>());
    // The time is compared in whole seconds against `now`, so a `last_refresh` later than `now`
    // stays at kOldest.
    if (at && *at / 1'000'000'000 <= now)
      std::get<2>(key) = *at;
  }
  return key;
}

// A 64-bit hash of the bytes, formatted as 16 hex digits in the lock names below.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Waits until `name` is free and takes it; `busy` when `deadline` passes first.
Result<sys::NamedLock> wait_for_lock(const std::string& name,
                                     Clock::time_point deadline,
                                     const char* unavailable,
                                     const char* busy) {
  for (;;) {
    // An error means the lock could not be created at all. An empty value means another process
    // holds it.
    auto lock = sys::NamedLock::try_acquire(name);
    if (!lock)
      return Error(unavailable, std::move(lock).error());
    if (*lock)
      return std::move(**lock);
    // The deadline is checked only after a failed attempt, so an already-past deadline still gets
    // one try.
    if (Clock::now() >= deadline)
      return Error(busy);
    std::this_thread::sleep_for(kLockPoll);
  }
}

}  // namespace

// Named after the data home as the file system resolves it: two spellings of one folder must
// share their locks.
std::string login_lock_name(const fs::path& data_home, std::string_view account_id) {
  // The newline keeps the data-home part and the account part from running together in the hashed
  // key.
  const std::string key = sys::path_identity(data_home) + "\n" + std::string(account_id);
  return fmt::format("Local\\VarnelLogin-{:016x}", fnv1a(key));
}

std::string index_lock_name(const fs::path& data_home) {
  return fmt::format("Local\\VarnelIndex-{:016x}", fnv1a(sys::path_identity(data_home)));
}

Result<LoginLock> LoginLock::acquire(const fs::path& data_home,
                                     std::vector<std::string> account_ids,
                                     std::chrono::milliseconds limit) {
  std::vector<std::string> names;
  for (const auto& id : account_ids)
    names.push_back(login_lock_name(data_home, id));
  // Sorting gives every holder the same acquisition order. Removing duplicates makes an ID listed
  // twice cost one lock.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  // One deadline covers all the locks together, not each lock separately. If a later lock times
  // out, the locks already in `held` are released when `held` is destroyed.
  const auto start = Clock::now();
  LoginLock held;
  for (const auto& name : names) {
    auto lock = wait_for_lock(name, start + limit, kLoginLockUnavailable, kLoginBusy);
    if (!lock)
      return std::move(lock).error();
    held.locks_.push_back(std::move(*lock));
  }
  held.waited_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return held;
}

Result<IndexLock> IndexLock::acquire(const fs::path& data_home) {
  auto lock = wait_for_lock(index_lock_name(data_home), Clock::now() + kIndexLockWait,
                            kIndexLockUnavailable, kIndexBusy);
  if (!lock)
    return std::move(lock).error();
  return IndexLock(std::move(*lock));
}

// The index is loaded only after the lock is taken, so `change` always sees the last saved state,
// never a copy loaded before another writer's save.
Status update_index(const fs::path& data_home, const std::function<Status(AccountIndex&)>& change) {
  auto lock = IndexLock::acquire(data_home);
  if (!lock)
    return std::move(lock).error();
  auto index = load_index(data_home);
  if (!index)
    return std::move(index).error();
  if (auto changed = change(*index); !changed)
    return changed;
  return save_index(data_home, *index);
}

bool is_newer_copy(std::string_view candidate, std::string_view existing, std::int64_t now) {
  // Tuples compare part by part, so `last_refresh` matters only when `iat` and `exp` are both
  // equal. Equal keys are newer in neither direction.
  return freshness(candidate, now) > freshness(existing, now);
}

bool is_newer_copy(std::string_view candidate, std::string_view existing) {
  return is_newer_copy(candidate, existing, static_cast<std::int64_t>(sys::unix_now()));
}

Result<bool> store_unless_newer(const fs::path& target,
                                std::string_view bytes,
                                const FileReplacer& replace) {
  std::error_code ec;
  // If existence cannot be determined, the error code is ignored and the copy is written.
  if (fs::exists(target, ec)) {
    // A copy we cannot read is no reason to lose the one in hand; overwriting it is what a
    // registration always did.
    if (auto existing = sys::read_file(target)) {
      // A copy with equal freshness but different bytes is still overwritten.
      if (*existing == bytes || is_newer_copy(*existing, bytes))
        return false;
    }
  }
  if (auto written = replace(target, bytes); !written)
    return std::move(written).error();
  return true;
}

Status sync_login_copies(const DataPaths& paths,
                         std::string_view account_id,
                         const FileReplacer& replace) {
  const auto home_path = active_credential_path(paths.codex_home);
  const auto saved_path = saved_credential_path(paths.data_home, account_id);
  auto home = sys::read_file(home_path);
  auto saved = sys::read_file(saved_path);
  // Identical copies need nothing; an unreadable one leaves both files untouched.
  if (!home || !saved || *home == *saved)
    return {};
  auto home_identity = parse_credential(*home);
  auto saved_identity = parse_credential(*saved);
  // Both copies must parse and name this account, so another account's login in the Codex home is
  // never touched.
  if (!home_identity || !saved_identity || home_identity->account_id != account_id ||
      saved_identity->account_id != account_id) {
    return {};
  }
  if (is_newer_copy(*home, *saved))
    return replace(saved_path, *home);
  // When neither copy is strictly newer, both stay as they are.
  if (is_newer_copy(*saved, *home))
    return replace(home_path, *saved);
  return {};
}

}  // namespace varnel
