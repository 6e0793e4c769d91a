// Codex Desktop control: where it is found, how the relaunch environment is built, and closing and
// relaunching real processes (fake_desktop; on POSIX also a helper that ignores SIGTERM).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "bridge/desktop.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "sys/child.h"
#include "sys/desktop_app.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exact line close_desktop writes when it has to end processes by force. It is compared byte
// for byte both on the Windows tray-only path and on the POSIX path where the close request is
// ignored.
constexpr char kTrayLine[] = "  Codex Desktop 只是缩到了托盘，正在结束后台进程…\n";

// Gives locate_desktop an environment that holds only the listed variables, so the real
// environment cannot affect the result. The lambda owns the moved map. A name that is missing
// reads as nullopt, and lookups are case-sensitive because std::map compares the bytes.
EnvLookup lookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// locate_desktop only needs the path to exist, so an empty file is enough. Parent folders are
// created first because the ofstream cannot create them.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path).flush();
}

// Helper programs are built next to the test binary. Adding the test's own extension gives ".exe"
// on Windows and nothing on POSIX. If the executable path is unknown the result is empty, so the
// copy or spawn that uses it fails.
fs::path sibling(const std::string& name) {
  const auto self = sys::current_executable_path();
  return self ? self->parent_path() / (name + self->extension().string()) : fs::path();
}

// An explicit VARNEL_DESKTOP_EXE wins over discovery under LOCALAPPDATA. This holds even while a
// plain install exists there: a missing given file is an error and does not fall back. A given
// file that exists is returned with no app id.
TEST(DesktopLocate, GivenPathWinsAndMustExist) {
  test::TempDir dir;
  const auto plain = dir.path() / "Programs" / "Codex" / "Codex.exe";
  touch(plain);
  const auto given = dir.path() / "Desktop.exe";
  const auto missing = locate_desktop(lookup({{"VARNEL_DESKTOP_EXE", sys::path_text(given)},
                                              {"LOCALAPPDATA", sys::path_text(dir.path())}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "指定的 Codex Desktop 不存在");

  touch(given);
  // LOCALAPPDATA is left out here, so this success cannot come from discovery.
  const auto found = locate_desktop(lookup({{"VARNEL_DESKTOP_EXE", sys::path_text(given)}}));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->exe, given);
  EXPECT_FALSE(found->app_id);
}

// Candidates are created from lowest to highest preference, so each step shows the newly present
// install taking over. OpenAI/Codex is lowest, then Programs/Codex, then (on Windows) a package
// whose executable exists.
TEST(DesktopLocate, StorePackageThenPlainInstallPaths) {
  test::TempDir dir;
  const auto programs = dir.path() / "Programs" / "Codex" / "Codex.exe";
  const auto openai = dir.path() / "OpenAI" / "Codex" / "Codex.exe";
  const auto env = lookup({{"LOCALAPPDATA", sys::path_text(dir.path())}});
#ifdef _WIN32
  // Wine has no working PowerShell; the stand-in answers the Store query only when it gets our
  // script byte for byte, and exits 3 (no package) while the package file is missing.
  const auto tools = dir.path() / "tools";
  fs::create_directories(tools);
  fs::copy_file(sibling("fake_powershell"), tools / "powershell.exe");
  test::ScopedEnv path("PATH", sys::path_text(tools) + ";" + sys::get_env("PATH").value_or(""));
  const auto package = dir.path() / "package.json";
  test::ScopedEnv store("VARNEL_FAKE_STORE_PACKAGE", sys::path_text(package));
#endif

  // Nothing exists yet under LOCALAPPDATA. On Windows the package file is also absent, so the
  // Store query reports no package either.
  const auto none = locate_desktop(env);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "没有找到 Codex Desktop。请先安装 Codex Desktop 再切换账号。");
  touch(openai);
  EXPECT_EQ(locate_desktop(env)->exe, openai);
  touch(programs);
  EXPECT_EQ(locate_desktop(env)->exe, programs);

#ifdef _WIN32
  const auto packaged = dir.path() / "WindowsApps" / "Codex.exe";
  const Json answer = {{"appId", "OpenAI.Codex_2p2nqsd0c76g0!App"},
                       {"executable", sys::path_text(packaged)}};
  // The trailing CRLF is part of the answer that parse_store_answer has to strip before it parses
  // the JSON.
  std::ofstream(package) << answer.dump() << "\r\n";
  // A package whose executable is gone counts as none.
  EXPECT_EQ(locate_desktop(env)->exe, programs);
  touch(packaged);
  const auto found = locate_desktop(env);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->exe, packaged);
  EXPECT_EQ(found->app_id, "OpenAI.Codex_2p2nqsd0c76g0!App");
#endif
}

// Maps the Store query's exit code and stdout to an outcome. Any nonzero exit means no package,
// even with valid JSON (the third case). Blank output also means no package, the three bytes in
// front of the JSON are skipped, and a null appId reads as absent. Text that is not JSON, or JSON
// that is not an object, is a parse error. An object without a string "executable" is a
// missing-path error.
TEST(DesktopLocate, StoreAnswer) {
  struct Case {
    int exit_code;
    std::string output;
    std::optional<std::string> exe;  // none: no package
    std::optional<std::string> app_id;
    std::string error;
  };
  const Case cases[] = {
      {3, "", std::nullopt, std::nullopt, ""},
      {0, " \r\n", std::nullopt, std::nullopt, ""},
      {1, R"({"executable":"C:\\x\\Codex.exe"})", std::nullopt, std::nullopt, ""},
      {0,
       "\xEF\xBB\xBF"
       R"({"appId":"OpenAI.Codex_2p2nqsd0c76g0!App","executable":"C:\\P\\Codex.exe"})"
       "\r\n",
       "C:\\P\\Codex.exe", "OpenAI.Codex_2p2nqsd0c76g0!App", ""},
      {0, R"({"executable":"C:\\P\\Codex.exe","appId":null})", "C:\\P\\Codex.exe", std::nullopt,
       ""},
      {0, "Get-AppxPackage : not recognised", std::nullopt, std::nullopt,
       "解析 Codex Desktop 安装信息失败"},
      {0, R"(["C:\\P\\Codex.exe"])", std::nullopt, std::nullopt, "解析 Codex Desktop 安装信息失败"},
      {0, R"({"appId":"a!b"})", std::nullopt, std::nullopt, "安装信息里缺少可执行文件路径"},
      {0, R"({"executable":7})", std::nullopt, std::nullopt, "安装信息里缺少可执行文件路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto answer = parse_store_answer(c.exit_code, c.output);
    // An empty expected error marks a case that must succeed. Any other value is the whole message
    // the failure must carry.
    if (!c.error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().to_string(), c.error);
      continue;
    }
    // A successful answer is itself an optional. Empty means "no package", which is different from
    // a failed query.
    ASSERT_TRUE(answer) << answer.error().to_string();
    ASSERT_EQ(answer->has_value(), c.exe.has_value());
    if (c.exe) {
      EXPECT_EQ(sys::path_text((*answer)->exe), *c.exe);
      EXPECT_EQ((*answer)->app_id, c.app_id);
    }
  }
}

// Inherited names that equal CODEX_HOME or CODEX_CLI_PATH while ignoring case are all dropped,
// whatever their spelling. Each is replaced by one upper-case entry holding our value, and every
// other entry keeps its name and value. Sorting compares upper-cased names: "A_B" comes before
// "CODEX_CLI_PATH". "_UNDER" comes last because '_' (0x5F) sorts after 'Z' (0x5A). Without
// upper-casing, "a_b" (0x61) would sort after "ZED".
TEST(DesktopEnvironment, OursReplaceInheritedAndNamesSortUpperCased) {
  const sys::Environment inherited = {
      {"Path", "p"},
      {"codex_home", "stale"},
      {"_under", "u"},
      {"CODEX_CLI_PATH", "old"},
      {"a_b", "ab"},
      {"=C:", "C:\\work"},
      {"Codex_Cli_Path", "old2"},
      {"ZED", "z"},
  };
  const sys::Environment expected = {
      {"=C:", "C:\\work"},
      {"a_b", "ab"},
      {"CODEX_CLI_PATH", "/bin/varnel-bridge.exe"},
      {"CODEX_HOME", "/home/u/.codex"},
      {"Path", "p"},
      {"ZED", "z"},
      {"_under", "u"},
  };
  EXPECT_EQ(desktop_environment(inherited, "/bin/varnel-bridge.exe", "/home/u/.codex"), expected);
}

// Matching compares the path text with only ASCII case folded. pid 11 matches and keeps its own
// spelling in the result. Paths are not normalised, so the doubled separator (13) and the longer
// extension (14) do not match. The pid with no known path (12) is skipped. Results follow the
// map's ascending pid order.
TEST(DesktopProcesses, SameTextIgnoringAsciiCaseOnly) {
  const std::map<std::uint32_t, std::optional<fs::path>> snapshot = {
      {10, fs::path("/apps/Codex/Codex.exe")},
      {11, fs::path("/APPS/codex/codex.EXE")},
      {12, std::nullopt},
      {13, fs::path("/apps//Codex/Codex.exe")},
      {14, fs::path("/apps/Codex/Codex.exe2")},
      {15, fs::path("/other/Codex/Codex.exe")},
  };
  const auto found = desktop_processes(snapshot, "/apps/Codex/Codex.exe");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].pid, 10u);
  EXPECT_EQ(found[1].pid, 11u);
  EXPECT_EQ(found[1].path, fs::path("/APPS/codex/codex.EXE"));
}

// ---- Real processes

bool eventually(const std::function<bool()>& done) {
  // done is tried before the first deadline check, so a condition that already holds returns at
  // once. A failing condition is polled every 50 ms for up to 30 s.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Parsing runs with exceptions off. A missing file gives null, and a half-written one gives a
// non-object value rather than throwing, so callers keep polling until is_object() holds.
Json read_json(const fs::path& path) {
  auto text = sys::read_file(path);
  return text ? Json::parse(*text, nullptr, false) : Json();
}

// Each test runs its own copy of the program, so that only its own processes carry that image
// path, and whatever of them is left when the test ends is killed.
class DesktopProcessTest : public ::testing::Test {
 protected:
  // A copy of fake_desktop in a fresh temporary folder gives each test an image path no other
  // process uses. running_desktop and TearDown therefore see only this test's processes.
  void SetUp() override {
    // The image path as the process list reports it: links resolved.
    const auto folder = fs::canonical(dir_.path());
    // Taking filename() from the sibling path keeps the platform's extension on the copy.
    exe_ = folder / sibling("fake_desktop").filename();
    fs::copy_file(sibling("fake_desktop"), exe_);
    // home_ is the CODEX_HOME value that relaunch hands to the app. It must exist before the back
    // end starts.
    home_ = folder / "home";
    fs::create_directories(home_);
  }
  // Kills whatever is still running from this test's copy, so a failed assertion leaves no process
  // behind.
  void TearDown() override {
    for (const auto& process : running_desktop(exe_))
      sys::kill_process(process.pid);
  }

  // VARNEL_DESKTOP_EXE is set only for the length of this call, so that run_desktop_command
  // reports on this test's copy. All the text the command writes is collected and returned.
  std::string desktop_command() {
    std::string out;
    test::ScopedEnv given("VARNEL_DESKTOP_EXE", sys::path_text(exe_));
    EXPECT_TRUE(run_desktop_command([&](std::string_view text) { out += text; }));
    return out;
  }

  test::TempDir dir_;
  fs::path exe_;
  fs::path home_;
};

TEST_F(DesktopProcessTest, RelaunchHandsOverItsSettingsAndACloseRequestEndsIt) {
  const auto record = dir_.path() / "codex-record.json";
  test::ScopedEnv record_env("VARNEL_FAKE_RECORD", sys::path_text(record));
  // Stale values in both the upper-case and the lower-case spelling are present in the test's own
  // environment. They must not reach the back end that the relaunched app starts.
  test::ScopedEnv stale_cli("CODEX_CLI_PATH", "stale-cli");
  test::ScopedEnv stale_home("CODEX_HOME", "stale-home");
  test::ScopedEnv stale_lower("codex_home", "stale-lower");
  EXPECT_EQ(desktop_command(), "可执行文件 : " + sys::path_text(exe_) +
                                   "\nAUMID      : （不是 Store 安装）\n运行状态   : 未运行\n");

  const auto cli = sibling("fake_codex");
  // fake_codex stands in for the CLI. The relaunched copy must start it with the arguments,
  // environment and folder that are checked below.
  const auto relaunched = relaunch_desktop(exe_, cli, home_);
  ASSERT_TRUE(relaunched) << relaunched.error().to_string();
  const auto running = running_desktop(exe_);
  ASSERT_EQ(running.size(), 1u);

  // The back end Desktop started saw only the settings we gave it, in our current folder.
  Json seen;
  // The back end writes its record only after it has started, so the file is polled until it holds
  // a complete object.
  ASSERT_TRUE(eventually([&] { return (seen = read_json(record)).is_object(); }));
  EXPECT_EQ(seen["args"], Json::array({"app-server"}));
  // Every variable that matches either name while ignoring case must carry our value, so any stale
  // spelling that slipped through fails here. The next check then requires the upper-case name
  // itself.
  for (const auto& [name, value] : seen["env"].items()) {
    if (ascii_iequals(name, "CODEX_HOME")) {
      EXPECT_EQ(name + "=" + value.get<std::string>(), "CODEX_HOME=" + sys::path_text(home_));
    } else if (ascii_iequals(name, "CODEX_CLI_PATH")) {
      EXPECT_EQ(name + "=" + value.get<std::string>(), "CODEX_CLI_PATH=" + sys::path_text(cli));
    }
  }
  EXPECT_TRUE(seen["env"].contains("CODEX_HOME"));
  // The back end runs in the test's current folder, because relaunch does not change the working
  // directory.
  EXPECT_TRUE(
      sys::same_path(sys::path_from_utf8(seen["cwd"].get<std::string>()), fs::current_path()));

  EXPECT_EQ(desktop_command(),
            "可执行文件 : " + sys::path_text(exe_) +
                "\nAUMID      : （不是 Store 安装）\n运行状态   : 运行中\n  pid " +
                std::to_string(running[0].pid) + "  " + sys::path_text(running[0].path) + "\n");

  std::string out;
  const auto closed = close_desktop(exe_, [&](std::string_view text) { out += text; });
  ASSERT_TRUE(closed) << closed.error().to_string();
  // Empty output means the normal close request was enough and no forced ending was needed.
  EXPECT_EQ(out, "");
  EXPECT_TRUE(running_desktop(exe_).empty());
}

TEST_F(DesktopProcessTest, NotRunningIsAlreadyClosed) {
  std::string out;
  // With no process running from the copy, closing succeeds and writes nothing.
  EXPECT_TRUE(close_desktop(exe_, [&](std::string_view text) { out += text; }));
  EXPECT_EQ(out, "");
}

TEST_F(DesktopProcessTest, RelaunchThatCannotStartSaysWhy) {
  const auto missing = dir_.path() / "gone" / exe_.filename();
  const auto relaunched = relaunch_desktop(missing, sibling("fake_codex"), home_);
  ASSERT_FALSE(relaunched);
  // rfind(prefix, 0) == 0 tests only that the message starts with the fixed prefix. The system's
  // reason that follows it varies.
  EXPECT_EQ(relaunched.error().message().rfind("无法启动 Codex Desktop：", 0), 0u)
      << relaunched.error().to_string();
}

#ifdef _WIN32

// In the tray Desktop shows no window: each instance is ended by force at once, without the close
// wait. Wine's taskkill rejects /T, so a stand-in that honours it comes first on PATH.
TEST_F(DesktopProcessTest, TrayOnlyIsEndedByTaskkillPerProcess) {
  const auto tools = dir_.path() / "tools";
  fs::create_directories(tools);
  fs::copy_file(sibling("fake_taskkill"), tools / "taskkill.exe");
  const auto calls = dir_.path() / "taskkill.txt";
  test::ScopedEnv path("PATH", sys::path_text(tools) + ";" + sys::get_env("PATH").value_or(""));
  test::ScopedEnv record("VARNEL_FAKE_TASKKILL_RECORD", sys::path_text(calls));

  std::vector<sys::Child> desktops;
  // Each instance gets its own status file. The loop waits for "ready" so that both are in the
  // process list before close_desktop takes its snapshot.
  for (const char* name : {"status1.json", "status2.json"}) {
    const auto status = dir_.path() / name;
    sys::ChildOptions options;
    options.program = exe_;
    options.args = {"--tray-only"};
    // The environment is built the same way relaunch_desktop builds it, with the status file
    // added.
    sys::Environment env = desktop_environment(sys::environment(), sibling("fake_codex"), home_);
    env.emplace_back("VARNEL_FAKE_DESKTOP_STATUS", sys::path_text(status));
    options.env = std::move(env);
    auto desktop = sys::Child::spawn(options);
    ASSERT_TRUE(desktop) << desktop.error().to_string();
    desktops.push_back(std::move(*desktop));
    ASSERT_TRUE(eventually([&] {
      const auto seen = read_json(status);
      return seen.is_object() && seen.value("state", "") == "ready";
    }));
  }
  const auto running = running_desktop(exe_);
  ASSERT_EQ(running.size(), 2u);

  std::string out;
  const auto closed = close_desktop(exe_, [&](std::string_view text) { out += text; });
  ASSERT_TRUE(closed) << closed.error().to_string();
  // Two processes are ended, yet the line appears exactly once. taskkill is called once per pid,
  // in the order running_desktop listed them.
  EXPECT_EQ(out, kTrayLine);
  EXPECT_TRUE(running_desktop(exe_).empty());
  const auto taskkill = sys::read_file(calls);
  ASSERT_TRUE(taskkill);
  EXPECT_EQ(*taskkill, "/PID " + std::to_string(running[0].pid) + " /T /F\n/PID " +
                           std::to_string(running[1].pid) + " /T /F\n");
  // Confirms that both children really exited, beyond vanishing from the process list.
  for (auto& desktop : desktops)
    EXPECT_TRUE(desktop.wait_for(15s));
}

#else

// A Desktop that ignores the close request is ended by force once the wait is over.
TEST_F(DesktopProcessTest, IgnoredCloseRequestEndsInAKill) {
  // An ignored signal stays ignored across exec, so the helper keeps what the shell set up.
  const auto helper = exe_.parent_path() / "stubborn";
  // Copying the helper under its own name gives it an image path that no other process uses.
  fs::copy_file(sibling("child_helper"), helper);
  // "$0" is the helper path passed after the script. exec replaces the shell, so the process list
  // then shows the helper's path.
  auto child = sys::Child::spawn(
      {"/bin/sh", {"-c", "trap '' TERM; exec \"$0\" sleep 60000", sys::path_text(helper)}, {}, {}});
  ASSERT_TRUE(child) << child.error().to_string();
  // The wait covers the time until exec has happened, since before that the shell's image is what
  // runs.
  ASSERT_TRUE(eventually([&] { return running_desktop(helper).size() == 1; }));

  std::string out;
  const auto closed = close_desktop(helper, [&](std::string_view text) { out += text; });
  EXPECT_TRUE(closed) << closed.error().to_string();
  // The forced ending after the ignored request writes the same line as the tray case.
  EXPECT_EQ(out, kTrayLine);
  EXPECT_TRUE(running_desktop(helper).empty());
  // Confirms the kill really ended the child. running_desktop only shows that it is gone from the
  // list.
  EXPECT_TRUE(child->wait_for(5s));
}

#endif

}  // namespace
}  // namespace varnel
