// Copies of a login: which copy is newer, writes that never put an older copy over a newer one,
// bringing the saved copy and Codex's together, the per-login lock across threads and processes,
// and the store's operations that use them (register, import, healing a switch cut short,
// deleting an account).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "store/login_copies.h"
#include "support/fixtures.h"
#include "support/lock_holder.h"
#include "support/scoped_env.h"
#include "sys/child.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using test::forge_jwt;
using test::TempDir;

// One copy of a login: `last_refresh` (none leaves it out) and the access token's `iat`.
std::string copy(const std::string& id,
                 std::optional<std::string> last_refresh,
                 std::int64_t issued = 1'800'000'000,
                 const std::string& refresh_token = "rt") {
  const Json auth = {{std::string(kAuthClaim), {{"chatgpt_account_id", id}}}};
  Json access = auth;
  access["iat"] = issued;
  access["exp"] = issued + 3600;
  Json root = {{"OPENAI_API_KEY", nullptr},
               {"tokens",
                {{"id_token", forge_jwt(auth)},
                 {"access_token", forge_jwt(access)},
                 {"refresh_token", refresh_token},
                 {"account_id", id}}}};
  if (last_refresh)
    root["last_refresh"] = *last_refresh;
  return root.dump(2);
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  auto bytes = sys::read_file(path);
  return bytes ? *bytes : "<missing>";
}

// A copy whose access token carries no `iat` or `exp`.
std::string copy_without_claims(const std::string& id, const std::string& last_refresh) {
  const Json auth = {{std::string(kAuthClaim), {{"chatgpt_account_id", id}}}};
  return Json{{"tokens",
               {{"id_token", forge_jwt(auth)},
                {"access_token", forge_jwt(auth)},
                {"refresh_token", "rt"},
                {"account_id", id}}},
              {"last_refresh", last_refresh}}
      .dump(2);
}

TEST(LoginCopies, NewerCopy) {
  // 2027-01-16T08:00:00Z: the copies' default tokens were issued a day before.
  constexpr std::int64_t kNow = 1'800'086'400;
  const std::string a_day_ahead = "2027-01-17T08:00:00Z";
  struct Case {
    const char* name;
    std::string candidate;
    std::string existing;
    bool newer;
  };
  const Case cases[] = {
      {"same token, later refresh", copy("a", "2026-12-13T04:35:10.426680706Z"),
       copy("a", "2026-12-13T04:35:10.426680705Z"), true},
      {"same token, earlier refresh", copy("a", "2026-12-12T23:59:59Z"),
       copy("a", "2026-12-13T00:00:00Z"), false},
      // Compared as instants, not as text: "." sorts before "Z".
      {"fraction against none", copy("a", "2026-12-13T04:35:10.5Z"),
       copy("a", "2026-12-13T04:35:10Z"), true},
      {"offset", copy("a", "2026-12-13T06:00:00+02:00"), copy("a", "2026-12-13T04:30:00Z"), false},
      {"later access token, same refresh", copy("a", "2026-12-13T04:35:10Z", 1'800'000'001),
       copy("a", "2026-12-13T04:35:10Z", 1'800'000'000), true},
      // The server's clock outranks the local one: a rotated copy stays newer than the copy it
      // replaced, whatever either machine's clock wrote.
      {"later access token, earlier refresh", copy("a", "2026-12-01T00:00:00Z", 1'800'000'001),
       copy("a", "2026-12-13T00:00:00Z", 1'800'000'000), true},
      {"both stamped a day ahead", copy("a", a_day_ahead, 1'800'000'001),
       copy("a", "2027-01-17T08:00:01Z", 1'800'000'000), true},
      {"a refresh time in the future counts for nothing", copy("a", a_day_ahead),
       copy("a", "2027-01-16T07:00:00Z"), false},
      {"a later access token without a refresh time", copy("a", std::nullopt, 1'800'000'001),
       copy("a", "2026-12-13T00:00:00Z"), true},
      {"claims beat a later refresh time", copy_without_claims("a", "2027-01-16T07:59:00Z"),
       copy("a", "2026-12-13T00:00:00Z"), false},
      {"without claims, the refresh time decides", copy_without_claims("a", "2027-01-16T07:59:00Z"),
       copy_without_claims("a", "2027-01-16T07:00:00Z"), true},
      {"same in every way", copy("a", "2026-12-13T04:35:10Z", 1, "rt-1"),
       copy("a", "2026-12-13T04:35:10Z", 1, "rt-2"), false},
      {"an unreadable time is the oldest", copy("a", "2026-13-40T00:00:00Z"),
       copy("a", std::nullopt), false},
      {"a time after 2262 is unreadable", copy("a", "4052-12-13T04:35:10Z"),
       copy("a", "2026-12-13T04:35:10Z"), false},
      {"so is one before 1678", copy("a", "2026-12-13T04:35:10Z"),
       copy("a", "1013-12-13T04:35:10Z"), true},
      {"anything beats garbage", copy("a", std::nullopt), "{", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_newer_copy(c.candidate, c.existing, kNow), c.newer);
  }
}

TEST(LoginCopies, StoreNeverPutsAnOlderCopyOverANewerOne) {
  TempDir tmp;
  const auto target = tmp.path() / "profiles" / "a" / "auth.json";
  const auto old_copy = copy("a", "2026-12-01T00:00:00Z");
  const auto new_copy = copy("a", "2026-12-02T00:00:00Z");
  int writes = 0;
  const FileReplacer counting = [&](const fs::path& path, std::string_view bytes) {
    ++writes;
    return sys::replace_file(path, bytes);
  };

  EXPECT_EQ(store_unless_newer(target, old_copy, counting).value(), true);  // a new file
  EXPECT_EQ(store_unless_newer(target, new_copy, counting).value(), true);
  EXPECT_EQ(store_unless_newer(target, old_copy, counting).value(), false);
  EXPECT_EQ(store_unless_newer(target, new_copy, counting).value(), false);  // the same bytes
  EXPECT_EQ(read(target), new_copy);
  EXPECT_EQ(writes, 2);
}

TEST(LoginCopies, SyncMakesTheNewerCopyBoth) {
  const auto older = copy("a", "2026-12-01T00:00:00Z", 1, "rt-old");
  const auto newer = copy("a", "2026-12-02T00:00:00Z", 1, "rt-new");
  const auto other = copy("b", "2026-12-03T00:00:00Z");
  struct Case {
    const char* name;
    std::string home, saved;
    std::string home_after, saved_after;
  };
  const Case cases[] = {
      {"Codex refreshed its copy", newer, older, newer, newer},
      {"a query refreshed the saved copy", older, newer, newer, newer},
      {"Codex holds another account", other, older, other, older},
      {"the saved copy is another account's", newer, other, newer, other},
      {"Codex's copy is unreadable", "{", older, "{", older},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const DataPaths paths{tmp.path() / "data", tmp.path() / "codex"};
    write(active_credential_path(paths.codex_home), c.home);
    write(saved_credential_path(paths.data_home, "a"), c.saved);
    ASSERT_TRUE(sync_login_copies(paths, "a"));
    EXPECT_EQ(read(active_credential_path(paths.codex_home)), c.home_after);
    EXPECT_EQ(read(saved_credential_path(paths.data_home, "a")), c.saved_after);
  }
}

// One holder at a time, whether the other is a thread of this process or another process; a
// waiter gets it once it is free, and gives up at its limit with a clear text.
TEST(LoginLock, OneHolderAcrossThreadsAndProcesses) {
  TempDir tmp;
  // Where the POSIX locks live, for us and the helper alike.
  TempDir runtime;
  test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", sys::path_text(runtime.path()));
  const auto data_home = tmp.path() / std::to_string(sys::current_process_id());
  EXPECT_NE(login_lock_name(data_home, "a"), login_lock_name(data_home, "b"));
  EXPECT_NE(login_lock_name(data_home, "a"), login_lock_name(tmp.path() / "other", "a"));

  // Another thread holds "a" for 300 ms.
  std::atomic<bool> held{false};
  std::thread holder([&] {
    auto lock = LoginLock::acquire(data_home, {"a"}, 1s);
    ASSERT_TRUE(lock) << lock.error().to_string();
    held = true;
    std::this_thread::sleep_for(300ms);
  });
  while (!held)
    std::this_thread::sleep_for(1ms);
  auto busy = LoginLock::acquire(data_home, {"b", "a"}, 50ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), kLoginBusy);
  // "b" was not kept by the attempt that gave up.
  EXPECT_TRUE(LoginLock::acquire(data_home, {"b"}, 0ms));
  auto waited = LoginLock::acquire(data_home, {"a", "b"}, 5s);
  ASSERT_TRUE(waited) << waited.error().to_string();
  EXPECT_GE(waited->waited(), 100ms);
  holder.join();
  waited = Error("released");

  // Another process holds "c" until it is ended.
  auto child = test::hold_lock_in_child(login_lock_name(data_home, "c"));
  ASSERT_TRUE(child);
  EXPECT_EQ(LoginLock::acquire(data_home, {"c"}, 100ms).error().to_string(), kLoginBusy);
  std::thread killer([&] {
    std::this_thread::sleep_for(200ms);
    child->terminate();
  });
  EXPECT_TRUE(LoginLock::acquire(data_home, {"c"}, 10s));
  killer.join();
  child->wait();
}

// Locks are named after what the data home resolves to: other spellings of one folder must
// exclude each other, whether the folder exists yet or not.
TEST(LoginLock, NamesFollowTheFolderNotItsSpelling) {
  TempDir tmp;
  const auto existing = tmp.path() / "Varnel";
  fs::create_directories(existing);
  fs::create_directories(tmp.path() / "other");
  const auto missing = tmp.path() / "not-yet";
  const std::pair<fs::path, fs::path> spellings[] = {
      {existing, tmp.path() / "other" / ".." / "Varnel"},
      {existing, sys::path_from_utf8(sys::path_text(existing) + "/")},
      {missing, tmp.path() / "." / "not-yet"},
      {missing, sys::path_from_utf8(sys::path_text(missing) + "/")},
#ifdef _WIN32
      {existing, fs::path(existing.generic_wstring())},
      {missing, fs::path(missing.generic_wstring())},
#endif
  };
  for (const auto& [one, other] : spellings) {
    SCOPED_TRACE(sys::path_text(other));
    EXPECT_EQ(login_lock_name(one, "a"), login_lock_name(other, "a"));
    EXPECT_EQ(index_lock_name(one), index_lock_name(other));
  }
  EXPECT_NE(index_lock_name(existing), index_lock_name(missing));
  EXPECT_NE(index_lock_name(existing), login_lock_name(existing, ""));
}

class LoginStore : public testing::Test {
 protected:
  LoginStore() : paths_{tmp_.path() / "data", tmp_.path() / "codex"} {}
  fs::path home() const { return active_credential_path(paths_.codex_home); }
  fs::path saved(const std::string& id) const {
    return saved_credential_path(paths_.data_home, id);
  }

  TempDir tmp_;
  DataPaths paths_;
};

TEST_F(LoginStore, RegisterAndImportKeepTheNewestCopy) {
  const auto older = copy("a", "2026-12-01T00:00:00Z", 1, "rt-old");
  const auto newer = copy("a", "2026-12-02T00:00:00Z", 1, "rt-new");
  write(home(), older);
  ASSERT_TRUE(register_current_login(paths_));
  EXPECT_EQ(read(saved("a")), older);

  // A usage query refreshed the saved copy; registering Codex's older one again keeps it, and
  // Codex gets it too.
  write(saved("a"), newer);
  ASSERT_TRUE(register_current_login(paths_));
  EXPECT_EQ(read(saved("a")), newer);
  EXPECT_EQ(read(home()), newer);
  EXPECT_EQ(load_index(paths_.data_home)->active, "a");

  // Importing an old file of the same login leaves the newer saved copy.
  write(tmp_.path() / "old.json", older);
  ASSERT_TRUE(import_credential_file(paths_, tmp_.path() / "old.json"));
  EXPECT_EQ(read(saved("a")), newer);
}

// A switch cut short after Codex's auth.json was written and before the index was saved.
TEST_F(LoginStore, ASwitchCutShortHealsWhenCodexHoldsASavedLogin) {
  write(home(), copy("a", "2026-12-01T00:00:00Z"));
  ASSERT_TRUE(register_current_login(paths_));
  write(tmp_.path() / "b.json", copy("b", "2026-12-01T00:00:00Z"));
  ASSERT_TRUE(import_credential_file(paths_, tmp_.path() / "b.json"));
  write(tmp_.path() / "c.json", copy("c", "2026-12-01T00:00:00Z"));
  ASSERT_TRUE(import_credential_file(paths_, tmp_.path() / "c.json"));

  // Byte for byte B's saved copy: B is the active account, and a switch to A can go ahead.
  write(home(), read(saved("b")));
  auto plan = prepare_switch(paths_, "a");
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(load_index(paths_.data_home)->active, "b");
  EXPECT_EQ(plan->index.active, "b");

  // Anything else is still a login nobody registered.
  const std::string index_before = read(index_path(paths_.data_home));
  write(home(), read(saved("c")) + " ");
  auto refused = prepare_switch(paths_, "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "当前凭据与登记状态不一致；请先登记当前登录，账号未改动");
  EXPECT_EQ(read(index_path(paths_.data_home)), index_before);
}

// A record whose folder is not its own would take other logins with it.
TEST_F(LoginStore, DeleteRefusesAnAccountWithoutAFolderOfItsOwn) {
  write(home(), copy("a", std::nullopt));
  ASSERT_TRUE(register_current_login(paths_));
  for (const char* id : {"x.y", "x_y"}) {
    write(tmp_.path() / "in.json", copy(id, std::nullopt));
    ASSERT_TRUE(import_credential_file(paths_, tmp_.path() / "in.json"));
  }
  auto index = *load_index(paths_.data_home);
  index.accounts.push_back({"", std::nullopt, 1, std::nullopt});
  ASSERT_TRUE(save_index(paths_.data_home, index));
  const std::string index_before = read(index_path(paths_.data_home));

  for (const char* id : {"", "x.y", "x_y"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(remove_account(paths_.data_home, id).error().to_string(), kNoOwnFolder);
  }
  EXPECT_EQ(delete_saved_credential(paths_.data_home, "").error().to_string(), kNoOwnFolder);
  EXPECT_EQ(read(index_path(paths_.data_home)), index_before);
  EXPECT_TRUE(fs::exists(saved("a")));
  EXPECT_TRUE(fs::exists(saved("x_y")));
}

}  // namespace
}  // namespace varnel
