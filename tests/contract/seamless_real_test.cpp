// Seamless switching end to end with the real Codex CLI as the back end: fake_desktop starts our
// bridge the way Codex Desktop does, the bridge starts the real app-server, and the console
// commands switch, queue, cancel and report through the control channel. The CLI's ChatGPT back
// end and token service are mocked on 127.0.0.1.
#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "contract/mock_backend.h"
#include "contract/usage_body.h"
#include "e2e/console_fixture.h"
#include "sys/calendar.h"

namespace varnel {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr char kModelPath[] = "/backend-api/codex/responses";

class RealSeamless : public Console {
 protected:
  void SetUp() override {
    const auto codex = sys::get_env("VARNEL_REAL_CODEX");
    ASSERT_TRUE(codex && fs::exists(*codex)) << "VARNEL_REAL_CODEX must name the real Codex CLI";
    codex_ = *codex;
    backend_ = std::make_unique<MockBackend>(
        usage_body({{10, 18'000, 1'900'000'000}}, {{20, 604'800, 1'900'300'000}}, 0));
    home_ = std::make_unique<RealCodexHome>(codex_, backend_->port(), forge_auth_json(a_));
    env_ = {{"CODEX_HOME", text(home_->path())},
            {"VARNEL_REAL_CLI", text(codex_)},
            {"VARNEL_SETTINGS_FILE", text(tmp_.path() / "cli-override.json")},
            {"VARNEL_DESKTOP_EXE", text(program_dir() / "fake_desktop")}};
    ASSERT_EQ(run({"register"}, env_).exit_code, 0);
    write(tmp_.path() / "b.json", forge_auth_json(b_));
    ASSERT_EQ(run({"import", text(tmp_.path() / "b.json")}, env_).exit_code, 0);
    // Private app-servers for an account's own folder (token refreshes) talk to the mock too.
    for (const char* id : {"acct-a", "acct-b"})
      fs::copy_file(home_->path() / "config.toml", data_home() / "profiles" / id / "config.toml");
    bridge_ = tmp_.path() / "bin" / "varnel-bridge";
    fs::create_directories(bridge_.parent_path());
    fs::copy_file(varnel_exe(), bridge_);
  }

  void TearDown() override {
    if (desktop_) {
      command("quit");
      if (!desktop_->wait_for(10s))
        desktop_->terminate();
      desktop_->wait();
    }
    for (auto& t : drains_)
      t.join();
    home_.reset();
  }

  fs::path desktop_file(const char* name) const { return tmp_.path() / name; }

  sys::Captured varnel(std::vector<std::string> args) { return run(std::move(args), env_); }

  // fake_desktop with the bridge as its CLI, in the same homes as the console commands.
  void start_desktop() {
    sys::Environment env;
    for (auto& [name, value] : sys::environment()) {
      if (name != "CODEX_HOME" && name != "VARNEL_DATA_HOME")
        env.emplace_back(name, value);
    }
    const std::pair<const char*, std::string> extra[] = {
        {"LOCALAPPDATA", text(local())},
        {"USERPROFILE", text(profile())},
        {"CODEX_CLI_PATH", text(bridge_)},
        {"VARNEL_FAKE_DESKTOP_RECORD", text(desktop_file("record.jsonl"))},
        {"VARNEL_FAKE_DESKTOP_STATUS", text(desktop_file("status.json"))},
        {"VARNEL_FAKE_DESKTOP_COMMANDS", text(desktop_file("commands.txt"))}};
    for (const auto& [name, value] : extra)
      env.emplace_back(name, value);
    for (const auto& [name, value] : env_)
      env.emplace_back(name, *value);
    std::ofstream(desktop_file("commands.txt")).flush();
    auto child = sys::Child::spawn({program_dir() / "fake_desktop", {}, env, std::nullopt});
    ASSERT_TRUE(child) << child.error().to_string();
    desktop_ = std::move(*child);
    for (auto* pipe : {&desktop_->out(), &desktop_->err()})
      drains_.push_back(output_.drain(*pipe));
    ASSERT_TRUE(wait_until([&] { return desktop_state() == "ready"; }, 60s))
        << "fake_desktop state: " << desktop_state() << "\n"
        << log();
  }

  std::string log() { return output_.text(); }

  std::string desktop_state() {
    auto status = parse_json(read(desktop_file("status.json")));
    return status && status->contains("state") ? (*status)["state"].get<std::string>() : "";
  }

  void command(const std::string& line) {
    std::ofstream(desktop_file("commands.txt"), std::ios::app) << line << "\n";
  }

  // Every message the back end sent Desktop so far.
  std::vector<Json> received() {
    std::vector<Json> out;
    std::ifstream in(desktop_file("record.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (auto value = parse_json(line))
        out.push_back(std::move(*value));
    }
    return out;
  }

  std::optional<Json> response(int id) {
    for (auto& message : received()) {
      if (message.contains("id") && message["id"] == id && !message.contains("method"))
        return message;
    }
    return std::nullopt;
  }

  int count(const std::string& method) {
    int n = 0;
    for (auto& message : received())
      n += message.value("method", "") == method;
    return n;
  }

  // Desktop's request with id `id` and its response.
  Json ask(int id, const std::string& method, const Json& params) {
    command(fmt::format("request {} {}", method, params.dump()));
    EXPECT_TRUE(wait_until([&] { return response(id).has_value(); }, 30s))
        << method << " got no response\n"
        << log();
    return response(id).value_or(Json());
  }

  Json auth_status(int id) {
    return ask(id, "getAuthStatus", {{"includeToken", true}, {"refreshToken", false}})["result"];
  }

  std::string access_token(const Login& who) {
    return *credential_access_token(forge_auth_json(who));
  }

  fs::path codex_;
  std::unique_ptr<MockBackend> backend_;
  std::unique_ptr<RealCodexHome> home_;
  Overrides env_;
  fs::path bridge_;
  Login a_{"acct-a", "a@example.com"};
  Login b_{"acct-b", "b@example.com"};
  std::optional<sys::Child> desktop_;
  std::vector<std::thread> drains_;
  OutputLog output_;
};

TEST_F(RealSeamless, SwitchQueueCancelAndStatusAgainstTheRealBackEnd) {
  start_desktop();
  if (HasFatalFailure())
    return;

  auto status = varnel({"seamless-status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  auto report = *parse_json(status.out);
  EXPECT_EQ(report["installed"], false);
  ASSERT_EQ(report["sessions"].size(), 1u) << status.out;
  EXPECT_EQ(report["sessions"][0]["ready"], true);
  EXPECT_EQ(report["sessions"][0]["active"], "acct-a");
  EXPECT_EQ(report["sessions"][0]["activeTurns"], 0);

  expect_output(varnel({"switch", "b@example.com", "--dry-run"}), 0,
                "演练：切换到 b@example.com；不会关闭窗口或修改账号。\n可用无感后台：1\n", "");

  // An idle switch: the running back end takes B's tokens, and the disk follows.
  auto switched = varnel({"switch", "b@example.com"});
  expect_output(
      switched, 0,
      "已切换，下一轮使用所选账号。\n已经开着的终端 codex 进程仍是旧账号，需要新开一个进程。\n",
      "");
  auto auth = auth_status(2);
  EXPECT_EQ(auth["authMethod"], "chatgptAuthTokens");
  EXPECT_EQ(auth["authToken"], access_token(b_));
  EXPECT_EQ(read(home_->path() / "auth.json"), forge_auth_json(b_));
  EXPECT_EQ(load_index(data_home())->active, "acct-b");
  EXPECT_EQ(backend_->count(MockBackend::kTokenPath), 0)
      << "a token valid until 2100 is not refreshed";
  // The connect flow installed the bridge for the next Desktop start.
  EXPECT_EQ(varnel({"seamless-status"}).out.find("\"installed\": true") != std::string::npos, true);

  // A switch while a turn runs waits for it; a turn started meanwhile is held, then sent.
  backend_->answer(kModelPath, {404, R"({"detail":"no model here"})", 6000ms});
  const auto thread = ask(3, "thread/start", Json::object())["result"]["thread"]["id"];
  ASSERT_TRUE(thread.is_string()) << log();
  command(fmt::format("turn {}", thread.get<std::string>()));
  ASSERT_TRUE(wait_until([&] { return count("turn/started") == 1; }, 30s)) << log();
  auto queued = varnel({"switch", "a@example.com"});
  expect_output(
      queued, 0,
      "已安排切换，等待当前轮完成；窗口保持打开。可用 seamless-status 查看、cancel-switch "
      "取消。\n已经开着的终端 codex 进程仍是旧账号，需要新开一个进程。\n",
      "");
  command(fmt::format("turn {}", thread.get<std::string>()));  // id 5, held
  report = *parse_json(varnel({"seamless-status"}).out);
  EXPECT_EQ(report["sessions"][0]["pending"], "acct-a");
  EXPECT_EQ(report["sessions"][0]["activeTurns"], 1);
  EXPECT_FALSE(response(5)) << "a turn started while a switch waits must be held";
  ASSERT_TRUE(wait_until([&] { return response(5).has_value(); }, 60s)) << log();
  EXPECT_EQ(load_index(data_home())->active, "acct-a");
  EXPECT_EQ(read(home_->path() / "auth.json"), forge_auth_json(a_));
  ASSERT_TRUE(wait_until([&] { return count("turn/completed") == 2; }, 60s)) << log();
  EXPECT_EQ(auth_status(6)["authToken"], access_token(a_));

  // Cancelled while waiting: the held turn goes out at once and nothing changes.
  command(fmt::format("turn {}", thread.get<std::string>()));  // id 7
  ASSERT_TRUE(wait_until([&] { return count("turn/started") == 3; }, 30s)) << log();
  EXPECT_EQ(varnel({"switch", "b@example.com"}).exit_code, 0);
  command(fmt::format("turn {}", thread.get<std::string>()));  // id 8, held
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(response(8));
  expect_output(varnel({"cancel-switch"}), 0, "已取消等待中的换号请求。\n", "");
  EXPECT_TRUE(wait_until([&] { return response(8).has_value(); }, 5s))
      << "the held turn goes out before the running one ends";
  // The held turn may be refused by the CLI as the thread is busy; only the running one must end.
  ASSERT_TRUE(wait_until([&] { return count("turn/completed") >= 3; }, 60s)) << log();
  EXPECT_EQ(load_index(data_home())->active, "acct-a");
  EXPECT_EQ(auth_status(9)["authToken"], access_token(a_));
}

TEST_F(RealSeamless, ExpiringTokenIsRefreshedThroughAPrivateAppServerBeforeTheHandOver) {
  // B's saved token runs out in a minute: the switch refreshes it first.
  Login soon = b_;
  soon.access_expires = static_cast<std::int64_t>(sys::unix_now()) + 60;
  write(data_home() / "profiles" / "acct-b" / "auth.json", forge_auth_json(soon));
  Login renewed = b_;
  renewed.access_tag = "renewed";
  const Json renewed_tokens = *parse_json(forge_auth_json(renewed));
  backend_->answer(MockBackend::kTokenPath,
                   {200, Json{{"id_token", renewed_tokens["tokens"]["id_token"]},
                              {"access_token", renewed_tokens["tokens"]["access_token"]},
                              {"refresh_token", "rt-renewed"}}
                             .dump()});
  start_desktop();
  if (HasFatalFailure())
    return;

  auto switched = varnel({"switch", "acct-b"});
  ASSERT_EQ(switched.exit_code, 0) << switched.err << log();
  // The CLI may also refresh a token this close to its end on its own as it starts.
  EXPECT_GE(backend_->count(MockBackend::kTokenPath), 1);
  const auto saved = read(data_home() / "profiles" / "acct-b" / "auth.json");
  EXPECT_EQ(credential_access_token(saved), access_token(renewed));
  EXPECT_EQ(read(home_->path() / "auth.json"), saved);
  EXPECT_EQ(auth_status(2)["authToken"], access_token(renewed));
}

}  // namespace
}  // namespace varnel
