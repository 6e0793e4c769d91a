// Seamless switching end to end with the real Codex CLI as the back end: fake_desktop starts our
// bridge the way Codex Desktop does, the bridge starts the real app-server, and the console
// commands switch, queue, cancel and report through the control channel. The CLI's ChatGPT back
// end and token service are mocked on 127.0.0.1.
#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "contract/real_seamless_fixture.h"
#include "sys/calendar.h"

namespace varnel {
namespace {

using namespace test;
using namespace std::chrono_literals;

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
  MockAnswer slow = model_answer(std::nullopt, std::nullopt);
  slow.delay = 6000ms;
  backend_->answer(MockBackend::kModelPath, slow);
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
