// The connect flow against doubles of Desktop and the bridges, on a clock that moves only when
// the flow sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/connect_flow.h"
#include "support/fixtures.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// The error text the fake query_status returns for a bridge that gives no status, so the flow sees
// silence as a failed query rather than as an answer.
constexpr char kDisconnected[] = "无感后台连接已断开；账号未被自动切换";

// Printed only in the "turn running" case, just before kReopening, while the flow waits for a busy
// bridge to finish before Desktop is restarted.
constexpr char kWaiting[] = "等待当前轮结束，随后自动重新连接 Codex；账号未改动…\n";
// Printed in every case below that ends in a relaunch of Desktop, whether or not Desktop had to be
// closed first.
constexpr char kReopening[] = "正在自动连接，将重新打开 Codex；账号未改动…\n";

// A bridge's answer to "status" at a moment of the fake clock; none for silence.
using StatusAt = std::function<std::optional<Json>(std::chrono::milliseconds)>;

// The answer ignores the time, so a nullopt argument gives a bridge that never answers at all.
StatusAt always(std::optional<Json> status) {
  return [status](std::chrono::milliseconds) { return status; };
}

// Desktop, its bridges and a clock that moves only when the flow sleeps.
struct FakeWorld {
  // A bridge's index is its pid in the listing, so query_status finds it with at(); close_desktop
  // empties the list and relaunch_desktop may append one bridge.
  std::vector<StatusAt> bridges;
  bool desktop_running = true;
  // Empty means relaunching Desktop brings up no bridge, so the flow finds nothing to wait for.
  std::optional<StatusAt> bridge_after_relaunch;

  // Moves only through sleep, so now() and every StatusAt see just the time the flow chose to
  // wait, and tests can bound it exactly.
  std::chrono::milliseconds elapsed{0};
  // Records only the steps with side effects, in order; listing and status queries are not
  // recorded.
  std::vector<std::string> calls;
  std::string printed;

  // Every closure captures this, so the FakeWorld must outlive the returned steps and must not be
  // copied in place of the original after this call.
  ConnectSteps steps() {
    ConnectSteps s;
    // One record per bridge, with its index as the second field, which query_status reads back as
    // bridge_pid to pick the same StatusAt.
    s.list_sessions = [this](const DataPaths&) -> Result<std::vector<SessionRecord>> {
      std::vector<SessionRecord> out;
      for (std::size_t i = 0; i < bridges.size(); ++i)
        out.push_back({1, static_cast<std::uint32_t>(i), "home", 1, "cap"});
      return out;
    };
    // Evaluates the bridge at the current fake time; a nullopt answer turns into the kDisconnected
    // error.
    s.query_status = [this](const SessionRecord& session) -> Result<Json> {
      if (auto status = bridges.at(session.bridge_pid)(elapsed))
        return *status;
      return Error(kDisconnected);
    };
    s.install_bridge = [this](const std::filesystem::path&) -> Result<std::filesystem::path> {
      calls.push_back("install");
      return std::filesystem::path("bridge");
    };
    s.locate_desktop = [this]() -> Result<std::filesystem::path> {
      calls.push_back("locate");
      return std::filesystem::path("Codex.exe");
    };
    s.desktop_running = [this](const std::filesystem::path&) { return desktop_running; };
    // Closing removes every bridge and marks Desktop stopped, so afterwards only a relaunch can
    // bring a bridge back.
    s.close_desktop = [this](const std::filesystem::path&, const TextWriter&) -> Status {
      calls.push_back("close");
      bridges.clear();
      desktop_running = false;
      return {};
    };
    // The recorded text joins exe and cli, so "relaunch Codex.exe bridge" shows the flow passed
    // locate's path and install's path through.
    s.relaunch_desktop = [this](const std::filesystem::path& exe, const std::filesystem::path& cli,
                                const std::filesystem::path&) -> Status {
      calls.push_back("relaunch " + exe.string() + " " + cli.string());
      desktop_running = true;
      if (bridge_after_relaunch)
        bridges.push_back(*bridge_after_relaunch);
      return {};
    };
    // Maps elapsed onto a steady_clock time point counted from the clock's epoch.
    s.now = [this] { return std::chrono::steady_clock::time_point(elapsed); };
    s.sleep = [this](std::chrono::milliseconds d) { elapsed += d; };
    return s;
  }
};

TEST(ConnectFlow, RestartsDesktopOnlyWhenNoBridgeCanBeReached) {
  const Json ready = test::bridge_status(true);
  const Json starting = test::bridge_status(false);
  // Answers not ready with second argument 1 before 12 s of fake time and 0 after, so the flow
  // must wait out the busy period before restarting.
  const StatusAt busy_until_12s = [](std::chrono::milliseconds t) {
    return test::bridge_status(false, t < 12s ? 1 : 0);
  };
  // Silent for the first 2 s, then ready; the expected calls show the flow keeps polling a silent
  // bridge instead of restarting Desktop.
  const StatusAt ready_after_2s = [](std::chrono::milliseconds t) -> std::optional<Json> {
    return t < 2s ? std::nullopt : std::optional<Json>(test::bridge_status(true));
  };
  const std::string relaunch = "relaunch Codex.exe bridge";
  // An empty error means success; the silent and duplicate cases expect no calls at all, not even
  // install.
  const struct Case {
    const char* name;
    std::vector<StatusAt> bridges;
    bool desktop_running;
    std::optional<StatusAt> after_relaunch;
    std::vector<std::string> calls;
    std::string printed;
    std::string error;
  } cases[] = {
      {"one usable", {always(ready)}, true, {}, {"install"}, "", ""},
      {"usable while polling", {ready_after_2s}, true, {}, {"install"}, "", ""},
      {"no bridge, Desktop running",
       {},
       true,
       always(ready),
       {"install", "locate", "close", relaunch},
       kReopening,
       ""},
      {"no bridge, Desktop closed",
       {},
       false,
       always(ready),
       {"install", "locate", relaunch},
       kReopening,
       ""},
      {"relaunched bridge never ready",
       {},
       false,
       always(starting),
       {"install", "locate", relaunch},
       kReopening,
       "Codex 已重新打开，但无感连接没有就绪。账号未改动；可从托盘选择“重新连接 Codex”重试"},
      {"silent bridge",
       {always(std::nullopt)},
       true,
       {},
       {},
       "",
       "无感后台暂未响应，已保留当前 Codex；请稍后重试，不会因查询超时重启客户端"},
      {"silent beside a starting one",
       {always(starting), always(std::nullopt)},
       true,
       {},
       {},
       "",
       "无感后台暂未响应，已保留当前 Codex；请稍后重试，不会因查询超时重启客户端"},
      {"two usable",
       {always(ready), always(ready)},
       true,
       {},
       {},
       "",
       "同一目录有多个 Codex 后台，请关闭多余的后台后重试；账号未改动"},
      {"turn running",
       {busy_until_12s},
       true,
       always(ready),
       {"install", "locate", "close", relaunch},
       std::string(kWaiting) + kReopening,
       ""},
  };
  // One directory serves every case, as the fake steps never touch the paths.
  test::TempDir dir;
  const DataPaths paths{dir.path() / "data", dir.path() / "codex"};
  for (const auto& c : cases) {
    FakeWorld world;
    world.bridges = c.bridges;
    world.desktop_running = c.desktop_running;
    world.bridge_after_relaunch = c.after_relaunch;
    // The writer appends to printed, so the expected text checks both the messages and their
    // order.
    const auto status = connect_seamless(paths, world.steps(),
                                         [&](std::string_view text) { world.printed += text; });
    // Success is compared as an empty string, so one check covers both outcomes.
    EXPECT_EQ(status ? "" : status.error().to_string(), c.error) << c.name;
    EXPECT_EQ(world.calls, c.calls) << c.name;
    EXPECT_EQ(world.printed, c.printed) << c.name;
  }
}

TEST(ConnectFlow, StoppingLeavesDesktopAloneOrOpensItAgain) {
  test::TempDir dir;
  const DataPaths paths{dir.path() / "data", dir.path() / "codex"};
  // Never leaves its busy state, so the flow can only end by being stopped.
  const StatusAt busy = [](std::chrono::milliseconds) { return test::bridge_status(false, 1); };
  const std::string relaunch = "relaunch Codex.exe bridge";
  // Stopped while a turn runs: Desktop is not touched.
  {
    FakeWorld world;
    world.bridges = {busy};
    auto steps = world.steps();
    // True once 9 s of fake time have been slept; the flow then stops with only install done,
    // never locating or closing Desktop.
    steps.stopping = [&] { return world.elapsed >= 9s; };
    const auto status = connect_seamless(paths, steps, [](std::string_view) {});
    EXPECT_EQ(status ? "" : status.error().to_string(), kConnectStopped);
    EXPECT_EQ(world.calls, std::vector<std::string>{"install"});
  }
  // Stopped once Desktop is closed: it is opened again, and the flow ends without waiting for
  // the new bridge.
  {
    FakeWorld world;
    // The new bridge never becomes ready, so a flow that kept waiting for it would spend much more
    // fake time.
    world.bridge_after_relaunch = always(test::bridge_status(false));
    bool stopped = false;
    auto steps = world.steps();
    // Wraps the real close so stopping turns true at the very moment Desktop has been closed.
    const auto close = steps.close_desktop;
    steps.close_desktop = [&](const std::filesystem::path& exe, const TextWriter& out) {
      stopped = true;
      return close(exe, out);
    };
    steps.stopping = [&] { return stopped; };
    const auto before = world.elapsed;
    const auto status = connect_seamless(paths, steps, [](std::string_view) {});
    // Stopping counts as a failure even though Desktop was reopened.
    EXPECT_FALSE(status);
    EXPECT_EQ(world.calls, (std::vector<std::string>{"install", "locate", "close", relaunch}));
    // Under 4 s of fake time: after the relaunch the flow does not poll the new bridge.
    EXPECT_LT(world.elapsed - before, 4s);
  }
}

TEST(ConnectFlow, WaitsEightSecondsForSilentBridgesBeforeGivingUp) {
  test::TempDir dir;
  FakeWorld world;
  world.bridges = {always(std::nullopt)};
  const auto status =
      connect_seamless({dir.path(), dir.path() / "codex"}, world.steps(), [](std::string_view) {});
  ASSERT_FALSE(status);
  // At least 8 s and under 9 s, so the flow waits a full eight seconds and its last sleep
  // overshoots by less than one second.
  EXPECT_GE(world.elapsed, 8s);
  EXPECT_LT(world.elapsed, 9s);
}

}  // namespace
}  // namespace varnel
