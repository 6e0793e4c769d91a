// What the bridge takes from its peers is bounded: a line past 256 MiB from Codex Desktop or from
// the back end ends the bridge with a message on standard error, not with memory exhausted; and
// local clients that trickle their request cannot keep it alive once Desktop has closed.
#include <atomic>
#include <thread>

#include "bridge/control_protocol.h"
#include "e2e/console_fixture.h"
#include "sys/loopback.h"

namespace varnel {
namespace {

using namespace test;

constexpr std::size_t kPastTheCap = (256u << 20) + 1;

class BridgeLimits : public Console {
 protected:
  sys::ChildOptions bridge_options(const std::string& scenario) {
    write(tmp_.path() / "scenario.json", scenario);
    login(Login("acct-a"));
    const Overrides vars = {{"LOCALAPPDATA", text(local())},
                            {"USERPROFILE", text(profile())},
                            {"VARNEL_DATA_HOME", std::nullopt},
                            {"CODEX_HOME", text(codex_home())},
                            {"VARNEL_REAL_CLI", text(program_dir() / fake_codex())},
                            {"VARNEL_FAKE_SCENARIO", text(tmp_.path() / "scenario.json")}};
    return {varnel_exe(), {"bridge-run", "app-server"}, child_environment(vars), std::nullopt};
  }

  std::optional<SessionRecord> wait_for_session() {
    std::optional<SessionRecord> session;
    wait_until(
        [&] {
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator(sessions_dir(data_home()), ec)) {
            if (auto bytes = sys::read_file(entry.path()))
              session = parse_session(*bytes);
          }
          return session.has_value();
        },
        std::chrono::seconds(30));
    return session;
  }

  static std::string fake_codex() {
    return varnel_exe().extension() == ".exe" ? "fake_codex.exe" : "fake_codex";
  }
};

TEST_F(BridgeLimits, AnEndlessLineFromDesktopEndsTheBridge) {
  auto got = sys::run_captured(bridge_options("{}"), std::string(kPastTheCap, 'x'),
                               std::chrono::seconds(120));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->exit_code, 1);
  EXPECT_NE(got->err.find("Desktop 发来的一行超过 256 MiB，无感后台退出"), std::string::npos)
      << got->err;
}

TEST_F(BridgeLimits, AnEndlessLineFromTheBackEndEndsTheBridge) {
  // Desktop stays connected (its input open) while the back end answers with a line that never
  // ends.
  auto child = sys::Child::spawn(bridge_options(R"({"methods":{"initialize":[{"flood":)" +
                                                std::to_string(kPastTheCap) + "}]}}"));
  ASSERT_TRUE(child) << child.error().to_string();
  OutputLog out, err;
  std::thread drains[] = {out.drain(child->out()), err.drain(child->err())};
  ASSERT_TRUE(
      child->in().write_all(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"d"}}})"
                            "\n"));
  const auto code = child->wait_for(std::chrono::seconds(120));
  child->in().close();
  if (!code)
    child->terminate();
  child->wait();
  for (auto& drain : drains)
    drain.join();
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.text().find("后台发来的一行超过 256 MiB，无感后台退出"), std::string::npos)
      << err.text();
}

TEST_F(BridgeLimits, ABackEndThatStopsReadingDoesNotStallTheBridge) {
  // The back end pauses 20 s on one request without reading; Desktop sends it 16 MiB meanwhile,
  // far past what a pipe holds. The bridge still answers its control channel at once.
  auto child = sys::Child::spawn(
      bridge_options(R"({"methods":{"fake/stall":[{"delay_ms":20000,"result":{}}]}})"));
  ASSERT_TRUE(child) << child.error().to_string();
  OutputLog out, err;
  std::thread drains[] = {out.drain(child->out()), err.drain(child->err())};
  const auto session = wait_for_session();
  ASSERT_TRUE(session) << err.text();
  std::thread desktop([&] {
    (void)child->in().write_all(R"({"id":1,"method":"fake/stall"})"
                                "\n");
    const std::string big =
        R"({"method":"fake/big","params":")" + std::string(1 << 20, 'x') + "\"}\n";
    for (int i = 0; i < 16; ++i)
      (void)child->in().write_all(big);
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto asked = std::chrono::steady_clock::now();
  auto status = send_control_request(*session, "status", std::nullopt);
  const auto took = std::chrono::steady_clock::now() - asked;
  desktop.join();
  child->in().close();
  const auto code = child->wait_for(std::chrono::seconds(20));
  if (!code)
    child->terminate();
  child->wait();
  for (auto& drain : drains)
    drain.join();
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ((*status)["backendPid"].is_number(), true) << status->dump();
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(code, 0) << err.text();
}

TEST_F(BridgeLimits, DesktopClosingEndsTheBridgeWhateverClientsAreConnected) {
  auto child = sys::Child::spawn(bridge_options("{}"));
  ASSERT_TRUE(child) << child.error().to_string();
  OutputLog out, err;
  std::thread drains[] = {out.drain(child->out()), err.drain(child->err())};
  const auto session = wait_for_session();
  ASSERT_TRUE(session) << err.text();

  // Sixteen clients that send a byte every 300 ms and never end their line.
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 16; ++i) {
    tricklers.emplace_back([&] {
      auto socket = sys::connect_loopback(session->port, std::chrono::seconds(5));
      while (socket && !stop && socket->write_all("{"))
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto closed = std::chrono::steady_clock::now();
  child->in().close();
  const auto code = child->wait_for(std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - closed;
  stop = true;
  for (auto& t : tricklers)
    t.join();
  if (!code)
    child->terminate();
  child->wait();
  for (auto& drain : drains)
    drain.join();
  EXPECT_EQ(code, 0) << err.text();
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace varnel
