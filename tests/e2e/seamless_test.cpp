// Seamless mode end to end with the built program: the console commands install the bridge,
// close and relaunch a Codex Desktop stand-in (fake_desktop) so that it runs the bridge, and
// switch through it; fake_codex is the real CLI behind the bridge. On Windows the user setting
// goes through a PowerShell stand-in and a Desktop in the tray is ended by a taskkill stand-in,
// both found first on PATH.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/connect_flow.h"
#include "bridge/desktop.h"
#include "bridge/installer.h"
#include "bridge/switch_client.h"
#include "e2e/console_fixture.h"
#include "support/lock_holder.h"
#include "support/scoped_env.h"
#include "sys/calendar.h"
#include "sys/desktop_app.h"
#include "sys/loopback.h"

namespace varnel {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr char kReopening[] = "正在自动连接，将重新打开 Codex；账号未改动…\n";
constexpr char kSwitched[] =
    "已切换，下一轮使用所选账号。\n已经开着的终端 codex 进程仍是旧账号，需要新开一个进程。\n";
// The user's own setting from before seamless mode; it must come back byte for byte.
constexpr char kForeignCli[] = R"(C:\Program Files\Other "Codex" 'x'\codex.exe)";

fs::path program(const std::string& name) {
  return program_dir() / (name + varnel_exe().extension().string());
}

std::optional<Json> read_json(const fs::path& path) {
  auto bytes = sys::read_file(path);
  if (!bytes)
    return std::nullopt;
  auto value = parse_json_strict(*bytes);
  return value ? std::optional<Json>(std::move(*value)) : std::nullopt;
}

class Seamless : public Console {
 protected:
  void SetUp() override {
    // Only this test's Desktops run from this copy, so the process list tells them apart. The
    // path as the process list reports it: links resolved.
    desktop_exe_ = fs::canonical(tmp_.path()) / "desktop" / program("fake_desktop").filename();
    fs::create_directories(desktop_exe_.parent_path());
    fs::copy_file(program("fake_desktop"), desktop_exe_);
    env_ = {{"VARNEL_REAL_CLI", text(program("fake_codex"))},
            {"VARNEL_DESKTOP_EXE", text(desktop_exe_)},
            {"VARNEL_SETTINGS_FILE", std::nullopt},
            {"CODEX_CLI_PATH", std::nullopt}};
    // Whatever Desktop the flow launches inherits these from the console command.
    for (auto& [name, value] : desktop_files("launched"))
      env_[name] = value;
#ifdef _WIN32
    const auto tools = tmp_.path() / "tools";
    fs::create_directories(tools);
    fs::copy_file(program("fake_powershell"), tools / "powershell.exe");
    fs::copy_file(program("fake_taskkill"), tools / "taskkill.exe");
    env_["PATH"] = text(tools) + ";" + sys::get_env("PATH").value_or("");
    env_["VARNEL_FAKE_USER_ENV"] = text(user_setting());
    env_["VARNEL_FAKE_POWERSHELL_LOG"] = text(tmp_.path() / "powershell.jsonl");
    env_["VARNEL_FAKE_TASKKILL_RECORD"] = text(tmp_.path() / "taskkill.txt");
#else
    // The connection lock's folder, shared with child_helper.
    fs::create_directories(tmp_.path() / "runtime");
    fs::permissions(tmp_.path() / "runtime", fs::perms::owner_all);
    env_["XDG_RUNTIME_DIR"] = text(tmp_.path() / "runtime");
#endif
    login(a_);
    ASSERT_EQ(varnel({"register"}).exit_code, 0);
    write(tmp_.path() / "b.json", forge_auth_json(b_));
    ASSERT_EQ(varnel({"import", text(tmp_.path() / "b.json")}).exit_code, 0);
  }

  void TearDown() override {
    // Desktops the flow launched are not our children: they are asked to quit, then killed.
    for (const auto& [name, value] : env_) {
      if (name == "VARNEL_FAKE_DESKTOP_COMMANDS")
        command(sys::path_from_utf8(*value), "quit");
    }
    for (const auto& own : own_)
      command(own.commands, "quit");
    wait_until([&] { return running_desktop(desktop_exe_).empty(); }, 20s);
    for (const auto& left : running_desktop(desktop_exe_))
      sys::kill_process(left.pid);
    for (auto& own : own_) {
      if (!own.child.wait_for(10s))
        own.child.terminate();
      own.child.wait();
      for (auto& drain : own.drains)
        drain.join();
    }
    // Each bridge removes its session file as it ends; its executable can only go after that.
    wait_until([&] { return sessions().empty(); }, 20s);
  }

  sys::Captured varnel(std::vector<std::string> args) {
    return run(std::move(args), env_);
  }

  // Where the user's persistent CODEX_CLI_PATH lives for the program under test.
  fs::path user_setting() const {
#ifdef _WIN32
    return tmp_.path() / "user-env.json";
#else
    return bridge_dir(data_home()) / "cli-override.json";
#endif
  }

  Overrides desktop_files(const std::string& name) const {
    return {{"VARNEL_FAKE_DESKTOP_STATUS", text(tmp_.path() / (name + "-status.json"))},
            {"VARNEL_FAKE_DESKTOP_COMMANDS", text(tmp_.path() / (name + "-commands.txt"))},
            {"VARNEL_FAKE_DESKTOP_RECORD", text(tmp_.path() / (name + "-record.jsonl"))}};
  }

  Json desktop_status(const std::string& name) {
    return read_json(tmp_.path() / (name + "-status.json")).value_or(Json());
  }

  bool desktop_ready(const std::string& name) {
    const auto status = desktop_status(name);
    return status.is_object() && status.value("state", "") == "ready";
  }

  static void command(const fs::path& commands, const std::string& line) {
    std::ofstream(commands, std::ios::binary | std::ios::app) << line << "\n";
  }

  // A Desktop of our own, started the way a user would, with `cli` as its back end; its files
  // are named after `name`. Returns once the back end has answered its initialize.
  std::uint32_t start_desktop(const std::string& name,
                              const fs::path& cli,
                              std::vector<std::string> args = {}) {
    Overrides vars = {{"LOCALAPPDATA", text(local())},
                      {"USERPROFILE", text(profile())},
                      {"VARNEL_DATA_HOME", std::nullopt},
                      {"CODEX_HOME", text(codex_home())}};
    for (const auto& [k, v] : env_)
      vars[k] = v;
    for (const auto& [k, v] : desktop_files(name))
      vars[k] = v;
    vars["CODEX_CLI_PATH"] = text(cli);
    auto child =
        sys::Child::spawn({desktop_exe_, std::move(args), child_environment(vars), std::nullopt});
    EXPECT_TRUE(child) << child.error().to_string();
    if (!child)
      return 0;
    auto& own = own_.emplace_back(std::move(*child), tmp_.path() / (name + "-commands.txt"));
    for (auto* pipe : {&own.child.out(), &own.child.err()})
      own.drains.push_back(output_.drain(*pipe));
    EXPECT_TRUE(wait_until([&] { return desktop_ready(name); }, 60s))
        << name << ": " << desktop_status(name).dump() << "\n"
        << log();
    return own.child.pid();
  }

  std::string log() {
    return output_.text();
  }

  // The locations as Varnel started in this test's homes finds them.
  Result<DataPaths> data_paths() const {
    return resolve_data_paths([&](const std::string& name) -> std::optional<std::string> {
      if (name == "LOCALAPPDATA")
        return text(local());
      if (name == "USERPROFILE")
        return text(profile());
      return std::nullopt;
    });
  }

  std::vector<SessionRecord> sessions() const {
    std::vector<SessionRecord> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sessions_dir(data_home()), ec)) {
      auto bytes = sys::read_file(entry.path());
      if (auto record = bytes ? parse_session(*bytes) : std::nullopt)
        out.push_back(*record);
    }
    return out;
  }

  // The Desktop the flow launched, with its back end: the one bridge of this Codex home.
  void expect_launched_with_the_bridge(std::uint32_t closed_pid) {
    ASSERT_TRUE(wait_until([&] { return desktop_ready("launched"); }, 30s))
        << desktop_status("launched").dump();
    const auto status = desktop_status("launched");
    EXPECT_NE(status["pid"], closed_pid);
    const auto bridges = sessions();
    ASSERT_EQ(bridges.size(), 1u);
    EXPECT_EQ(status["backendPid"], bridges[0].bridge_pid);
    EXPECT_TRUE(sys::same_path(sys::path_from_utf8(bridges[0].home), codex_home()));
    const auto running = running_desktop(desktop_exe_);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].pid, status["pid"]);
  }

  // The flow switches accounts through a Desktop that runs without the bridge: it has to close it
  // and start it again first.
  void switch_restarts_desktop(std::vector<std::string> desktop_args, const std::string& closing) {
    const auto first = start_desktop("first", program("fake_codex"), std::move(desktop_args));
    if (HasFailure())
      return;
    const auto saved_b = read(saved_credential_path(data_home(), "acct-b"));

    expect_output(varnel({"switch", "b@example.com"}), 0, kReopening + closing + kSwitched, "");
    EXPECT_TRUE(own_.front().child.wait_for(10s)) << "the first Desktop must be gone";
    expect_launched_with_the_bridge(first);
    EXPECT_EQ(load_index(data_home())->active, "acct-b");
    EXPECT_EQ(read(codex_home() / "auth.json"), saved_b);
    EXPECT_EQ(saved_b, forge_auth_json(b_));
  }

  struct OwnDesktop {
    OwnDesktop(sys::Child c, fs::path file) : child(std::move(c)), commands(std::move(file)) {}
    sys::Child child;
    fs::path commands;
    std::vector<std::thread> drains;
  };

  Overrides env_;
  fs::path desktop_exe_;
  Login a_{"acct-a", "a@example.com"};
  Login b_{"acct-b", "b@example.com"};
  std::list<OwnDesktop> own_;
  OutputLog output_;
};

TEST_F(Seamless, ConnectLaunchesDesktopWithTheBridgeAndDisableRestoresTheUserSetting) {
  const std::string foreign = dump_compact(Json(kForeignCli));
  write(user_setting(), foreign);

  expect_output(varnel({"connect-seamless"}), 0, kReopening, "");
  expect_launched_with_the_bridge(0);
  if (HasFatalFailure())
    return;
  const auto setting = read_json(user_setting());
  ASSERT_TRUE(setting && setting->is_string()) << read(user_setting());
  EXPECT_TRUE(is_own_bridge(data_home(), sys::path_from_utf8(setting->get<std::string>())))
      << *setting;
  const auto record = parse_install_record(read(install_record_path(data_home())));
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->previous_cli_override, kForeignCli);
  EXPECT_EQ(record->real_cli, text(program("fake_codex")));

  // The bridge answers its own capability only; anything else is dropped without a byte.
  const auto bridge = sessions().at(0);
  const auto status = control_request(bridge, "status", std::nullopt);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ((*status)["ready"], true);
  auto socket = sys::connect_loopback(bridge.port, 5s);
  ASSERT_TRUE(socket) << socket.error().to_string();
  std::string wrong = bridge.capability;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  ASSERT_TRUE(socket->set_timeouts(30s, 3s));
  ASSERT_TRUE(socket->write_all(control_request_line(wrong, "status", std::nullopt)));
  const auto reply = socket->read_line(kMaxControlLine);
  ASSERT_FALSE(reply) << *reply;
  EXPECT_EQ(reply.error().message(), sys::kSocketClosed) << reply.error().to_string();

  expect_output(varnel({"disable-seamless"}), 0,
                "已恢复启用前的 CLI 设置；当前窗口可继续使用，下次打开 Codex 后恢复原模式。\n", "");
  EXPECT_EQ(read(user_setting()), foreign);
#ifdef _WIN32
  // The value travelled to PowerShell in the environment, never inside the script.
  std::vector<Json> calls;
  std::ifstream log(tmp_.path() / "powershell.jsonl");
  for (std::string line; std::getline(log, line);)
    calls.push_back(*parse_json_strict(line));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["new_override"], kForeignCli);
  EXPECT_EQ(calls.back()["remove_override"], "0");
  EXPECT_EQ(calls.back()["script"].get<std::string>().find("Program Files"), std::string::npos);
#endif
}

TEST_F(Seamless, SwitchRestartsADesktopThatRunsWithoutTheBridge) {
  switch_restarts_desktop({}, "");
}

#ifdef _WIN32
TEST_F(Seamless, SwitchEndsADesktopInTheTrayByForce) {
  switch_restarts_desktop({"--tray-only"}, "  Codex Desktop 只是缩到了托盘，正在结束后台进程…\n");
  if (own_.empty())
    return;
  EXPECT_EQ(read(tmp_.path() / "taskkill.txt"),
            fmt::format("/PID {} /T /F\n", own_.front().child.pid()));
}
#endif

TEST_F(Seamless, TheWindowsSwitchGoesThroughTheConnectedBridge) {
  expect_output(varnel({"connect-seamless"}), 0, kReopening, "");
  expect_launched_with_the_bridge(0);
  if (HasFatalFailure())
    return;
  const auto paths = data_paths();
  ASSERT_TRUE(paths) << paths.error().to_string();
  // The window runs the switch in its own process, with the surroundings the commands get.
  std::vector<std::unique_ptr<ScopedEnv>> surroundings;
  for (const auto& [name, value] : env_)
    surroundings.push_back(std::make_unique<ScopedEnv>(name, value));
  std::vector<std::string> progress;
  const auto go_on = [] { return false; };
  const auto switched = window_switch(
      *paths, "acct-b", [&](std::string_view text) { progress.emplace_back(text); }, go_on);
  ASSERT_TRUE(switched) << switched.error().to_string() << "\n" << log();
  EXPECT_EQ(*switched, "已切换，下一轮使用所选账号；窗口保持打开");
  EXPECT_EQ(load_index(data_home())->active, "acct-b");
  EXPECT_EQ(read(codex_home() / "auth.json"), read(saved_credential_path(data_home(), "acct-b")));

  // Switching to the account already in use is refused before anything reaches the bridge.
  const auto again = window_switch(
      *paths, "acct-b", [](std::string_view) {}, go_on);
  EXPECT_FALSE(again);
}

// With Codex logged out (no auth.json in its home) a switch installs the saved account: nothing is
// stored back, the index names the target, and the back end takes the target's tokens. An
// auth.json that is there but unreadable still stops it.
TEST_F(Seamless, ASwitchFromALoggedOutCodexInstallsTheTarget) {
  expect_output(varnel({"connect-seamless"}), 0, kReopening, "");
  expect_launched_with_the_bridge(0);
  if (HasFatalFailure())
    return;
  const auto auth = codex_home() / "auth.json";
  const auto saved_a = read(saved_credential_path(data_home(), "acct-a"));
  const auto saved_b = read(saved_credential_path(data_home(), "acct-b"));

  fs::remove(auth);
  expect_output(varnel({"switch", "acct-b"}), 0, kSwitched, "");
  EXPECT_EQ(read(auth), saved_b);
  EXPECT_EQ(load_index(data_home())->active, "acct-b");
  EXPECT_EQ(read(saved_credential_path(data_home(), "acct-a")), saved_a);

  // The window's switch, in its own process, the same way.
  fs::remove(auth);
  const auto paths = data_paths();
  ASSERT_TRUE(paths) << paths.error().to_string();
  std::vector<std::unique_ptr<ScopedEnv>> surroundings;
  for (const auto& [name, value] : env_)
    surroundings.push_back(std::make_unique<ScopedEnv>(name, value));
  const auto switched = window_switch(
      *paths, "acct-a", [](std::string_view) {}, [] { return false; });
  ASSERT_TRUE(switched) << switched.error().to_string() << "\n" << log();
  EXPECT_EQ(read(auth), saved_a);
  EXPECT_EQ(load_index(data_home())->active, "acct-a");
  EXPECT_EQ(read(saved_credential_path(data_home(), "acct-b")), saved_b);

  write(auth, "{");
  const auto index_before = read(index_path(data_home()));
  const auto refused = varnel({"switch", "acct-b"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("auth.json 不是合法 JSON"), std::string::npos) << refused.err;
  EXPECT_EQ(read(auth), "{");
  EXPECT_EQ(read(index_path(data_home())), index_before);
}

// A switch that outlasts the console's 45 s wait for the reply (a slow refresh of the target's
// tokens, then slow answers from the back end): the console keeps asking the bridge and reports
// what it did. Native only: under Wine the minute it takes would be spent twice.
#ifndef _WIN32
TEST_F(Seamless, ASwitchSlowerThanTheReplyWaitReportsItsTrueOutcome) {
  Login soon = b_;
  soon.access_expires = static_cast<std::int64_t>(sys::unix_now()) + 60;
  write(saved_credential_path(data_home(), "acct-b"), forge_auth_json(soon));
  const Json tokens = (*parse_json(forge_auth_json(b_)))["tokens"];
  const Json slow = Json::array({{{"delay_ms", 11000}}});
  write(tmp_.path() / "slow.json", Json{{"refresh", tokens},
                                        {"methods",
                                         {{"initialize", Json::array({{{"delay_ms", 5000}}})},
                                          {"getAuthStatus", slow},
                                          {"account/login/start", slow}}}}
                                       .dump());
  env_["VARNEL_FAKE_SCENARIO"] = text(tmp_.path() / "slow.json");
  expect_output(varnel({"connect-seamless"}), 0, kReopening, "");
  expect_launched_with_the_bridge(0);
  if (HasFatalFailure())
    return;

  Overrides vars = {{"LOCALAPPDATA", text(local())},
                    {"USERPROFILE", text(profile())},
                    {"VARNEL_DATA_HOME", std::nullopt},
                    {"CODEX_HOME", std::nullopt}};
  for (const auto& [name, value] : env_)
    vars[name] = value;
  const auto started = std::chrono::steady_clock::now();
  auto got = sys::run_captured(
      {varnel_exe(), {"switch", "b@example.com"}, child_environment(vars), std::nullopt}, "", 120s);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_GT(std::chrono::steady_clock::now() - started, 45s);
  expect_output(*got, 0, std::string("正在等待无感后台完成切换…\n") + kSwitched, "");
  EXPECT_EQ(load_index(data_home())->active, "acct-b");
}
#endif

TEST_F(Seamless, AnotherSwitcherHoldingTheLockStopsConnectAndSwitchAtOnce) {
  const auto paths = data_paths();
  ASSERT_TRUE(paths) << paths.error().to_string();
  sys::Environment env = sys::environment();
#ifndef _WIN32
  env.emplace_back("XDG_RUNTIME_DIR", *env_["XDG_RUNTIME_DIR"]);
#endif
  auto holder = hold_lock_in_child(connection_lock_name(paths->codex_home), std::move(env));
  ASSERT_TRUE(holder);

  const auto index = read(index_path(data_home()));
  for (const auto& args : {std::vector<std::string>{"connect-seamless"},
                           std::vector<std::string>{"switch", "acct-b"}}) {
    SCOPED_TRACE(args.front());
    expect_output(varnel(args), 1, "", "\n错误：另一个切号器正在连接 Codex，请稍候重试\n");
  }
  EXPECT_FALSE(fs::exists(install_record_path(data_home())));
  EXPECT_FALSE(fs::exists(user_setting()));
  EXPECT_EQ(read(index_path(data_home())), index);
  EXPECT_EQ(read(codex_home() / "auth.json"), forge_auth_json(a_));
  holder->terminate();
  holder->wait();
}

TEST_F(Seamless, TwoBackEndsForOneCodexHomeRefuseTheSwitch) {
  // A bridge copy outside the data home, as an older installation would have left.
  const auto bridge = tmp_.path() / "bin" / program("varnel-bridge").filename();
  fs::create_directories(bridge.parent_path());
  fs::copy_file(varnel_exe(), bridge);
  const auto one = start_desktop("one", bridge);
  const auto two = start_desktop("two", bridge);
  if (HasFailure())
    return;
  ASSERT_EQ(sessions().size(), 2u);
  const auto index = read(index_path(data_home()));

  expect_output(varnel({"switch", "b@example.com"}), 1, "",
                "\n错误：同一目录有多个 Codex 后台，请关闭多余的后台后重试；账号未改动\n");
  EXPECT_EQ(read(index_path(data_home())), index);
  EXPECT_EQ(read(codex_home() / "auth.json"), forge_auth_json(a_));
  EXPECT_FALSE(fs::exists(install_record_path(data_home())));
  EXPECT_FALSE(fs::exists(user_setting()));
  // Neither Desktop was touched.
  std::vector<std::uint32_t> running;
  for (const auto& process : running_desktop(desktop_exe_))
    running.push_back(process.pid);
  std::sort(running.begin(), running.end());
  EXPECT_EQ(running, (std::vector<std::uint32_t>{std::min(one, two), std::max(one, two)}));
}

}  // namespace
}  // namespace varnel
