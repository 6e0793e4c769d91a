// The browser login worker against fake_codex: the new account is imported, the active login is
// never touched, and the login folder is gone afterwards on every path.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "appserver/login.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel {
namespace {

// Picks fake_codex from the folder of the running test binary, taking the ".exe" name when that
// file exists and the bare name otherwise.
fs::path fake_codex() {
  const auto dir = sys::current_executable_path()->parent_path();
  return fs::exists(dir / "fake_codex.exe") ? dir / "fake_codex.exe" : dir / "fake_codex";
}

// Gives each test its own temporary root, with data_home and codex_home under it as "data" and
// "codex". The cancel flag starts false, and opened_ collects every URL that the default opener
// receives.
class BrowserLogin : public ::testing::Test {
 protected:
  BrowserLogin() : paths_{tmp_.path() / "data", tmp_.path() / "codex"} {}

  // Writes the scenario text to scenario.json and sets VARNEL_FAKE_SCENARIO only while this call
  // runs, because the ScopedEnv ends with the scope. Then runs browser_login_with with the
  // fixture's paths and cancel flag. When no opener is given, a recording one that always succeeds
  // is used, so tests can check which URL would have gone to the browser.
  Result<std::string> run(const std::string& scenario, OpenUrl open = nullptr) {
    const auto file = tmp_.path() / "scenario.json";
    std::ofstream(file) << scenario;
    test::ScopedEnv env("VARNEL_FAKE_SCENARIO", sys::path_text(file));
    if (!open) {
      open = [this](const std::string& url) {
        opened_.push_back(url);
        return Status();
      };
    }
    return browser_login_with(paths_, fake_codex(), cancel_, open);
  }

  // The worker's temporary folders are known only by the "login-" name prefix in data_home, so any
  // such entry left behind means cleanup was missed. directory_iterator throws if data_home does
  // not exist, so the check only means something after the worker has created that folder.
  bool login_folder_left() const {
    for (const auto& entry : fs::directory_iterator(paths_.data_home)) {
      if (entry.path().filename().string().starts_with("login-"))
        return true;
    }
    return false;
  }

  test::TempDir tmp_;
  DataPaths paths_;
  std::atomic<bool> cancel_{false};
  std::vector<std::string> opened_;
};

// The active auth.json is written first so its bytes can be compared afterwards. index->active
// staying nullopt shows that the import registers the account without switching to it.
TEST_F(BrowserLogin, ImportsTheNewAccountAndLeavesTheActiveLoginAlone) {
  fs::create_directories(paths_.codex_home);
  const std::string active = test::forge_auth_json({"acct-active", "me@example.com"});
  std::ofstream(paths_.codex_home / "auth.json", std::ios::binary) << active;
  const auto browser = test::forge_auth_json({"acct-browser", "new@example.com"});
  // The forged JSON in the scenario must end up saved byte for byte under acct-browser, and its
  // e-mail must come back as the label.
  const auto label = run(R"({"login": {"delay_ms": 50, "auth_json": )" + browser + "}}");
  ASSERT_TRUE(label) << label.error().to_string();
  EXPECT_EQ(*label, "new@example.com");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].starts_with("http")) << opened_[0];

  auto index = load_index(paths_.data_home);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->accounts.size(), 1u);
  EXPECT_EQ(index->accounts[0].id, "acct-browser");
  EXPECT_EQ(index->active, std::nullopt);
  // The browser's JSON is saved under the new account id, while codex_home/auth.json still holds
  // the earlier active bytes.
  EXPECT_EQ(*sys::read_file(saved_credential_path(paths_.data_home, "acct-browser")), browser);
  EXPECT_EQ(*sys::read_file(paths_.codex_home / "auth.json"), active);
  EXPECT_FALSE(login_folder_left());
}

TEST_F(BrowserLogin, FailuresEndTheLoginAndRemoveItsFolder) {
  const std::string url =
      R"("result": {"type": "chatgpt", "loginId": "l1", "authUrl": "http://127.0.0.1/x"})";
  // name labels the SCOPED_TRACE, scenario is written for the fake, and message is the whole error
  // text the result must match.
  const struct {
    const char* name;
    std::string scenario;
    std::string message;
  } cases[] = {
      {"server reports failure", R"({"login": {"error": "state mismatch"}})",
       "浏览器登录失败：state mismatch"},
      // Already pending when the response arrives, and without an error text.
      {"failure without text",
       R"({"methods": {"account/login/start": [{"notifications": [{"method": "account/login/completed", "params": {"success": false}}], )" +
           url + "}]}}",
       "浏览器登录失败：浏览器登录未完成"},
      {"success given as a string",
       R"({"methods": {"account/login/start": [{"notifications": [{"method": "account/login/completed", "params": {"success": "true"}}], )" +
           url + "}]}}",
       "浏览器登录失败：浏览器登录未完成"},
      {"no authUrl", R"({"methods": {"account/login/start": [{"result": {"type": "chatgpt"}}]}})",
       "登录接口没有返回 authUrl"},
      {"server gone", R"({"methods": {"account/login/start": [{"exit": 1, "stderr": ["boom"]}]}})",
       "app-server 提前退出：boom"},
  };
  // All cases share one fixture, so a folder left by one case would also fail the checks of every
  // later case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(c.scenario);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.message);
    EXPECT_FALSE(login_folder_left());
  }
  // A failing opener's error comes back unchanged as the result, and the login folder must still
  // be removed.
  const auto no_browser = run("{}", [](const std::string&) {
    return Status(Error("无法打开浏览器（ShellExecute 返回 2）"));
  });
  ASSERT_FALSE(no_browser);
  EXPECT_EQ(no_browser.error().to_string(), "无法打开浏览器（ShellExecute 返回 2）");
  EXPECT_FALSE(login_folder_left());
  // A std::nullopt executable is checked by calling browser_login_with directly, outside run(),
  // and gives its own not-found message.
  EXPECT_EQ(browser_login_with(paths_, std::nullopt, cancel_, nullptr).error().to_string(),
            "没有找到 codex.exe，无法使用浏览器登录");
}

// The window's "add account" logs in only where Varnel could then switch to the login.
TEST_F(BrowserLogin, RefusedWhileCodexKeepsItsLoginOutsideAuthJson) {
  // A config.toml that sets cli_auth_credentials_store to "auto" makes the worker refuse. Only the
  // message prefix is fixed, no URL is opened and data_home is never created.
  fs::create_directories(paths_.codex_home);
  std::ofstream(paths_.codex_home / "config.toml") << "cli_auth_credentials_store = \"auto\"\n";
  const auto result = run("{}");
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().message().starts_with("Codex 的设置 cli_auth_credentials_store = \"auto\"（"))
      << result.error().to_string();
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(fs::exists(paths_.data_home)) << "no login folder, no account";
}

TEST_F(BrowserLogin, CancelIsSeenWhileWaitingForTheBrowser) {
  // The fake's login never completes, so only cancel_, raised by this thread after 300 ms, can end
  // the wait.
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel_ = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = run(R"({"login": {"never": true}})");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before any ASSERT, because an early return would destroy a joinable std::thread, which
  // calls std::terminate.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "已取消");
  // Generous bound: the point is that it does not wait out the browser's 600 s.
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_FALSE(login_folder_left());
}

}  // namespace
}  // namespace varnel
