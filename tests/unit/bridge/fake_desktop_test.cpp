// fake_desktop, the Codex Desktop stand-in of the end-to-end tests, started against fake_codex:
// it must reach "ready", run commands from its command file, record what the back end says, and
// end cleanly in each of the ways Desktop is ended.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/fixtures.h"
#include "sys/child.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path sibling(const std::string& name) {
  const auto self = sys::current_executable_path();
  return self ? self->parent_path() / (name + self->extension().string()) : fs::path();
}

// Polls `done` until it holds or the bound passes; Wine may take a while to start a program.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string read_text(const fs::path& path) {
  auto text = sys::read_file(path);
  return text ? *text : std::string();
}

class FakeDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "home");
    std::ofstream(commands()).flush();
  }

  fs::path status() const { return dir_.path() / "status.json"; }
  fs::path record() const { return dir_.path() / "record.jsonl"; }
  fs::path commands() const { return dir_.path() / "commands.txt"; }

  std::optional<sys::Child> start(std::vector<std::string> args = {}) {
    sys::ChildOptions options;
    options.program = sibling("fake_desktop");
    options.args = std::move(args);
    sys::Environment env;
    for (auto& [name, value] : sys::environment()) {
      if (name.rfind("VARNEL_FAKE", 0) != 0 && name != "CODEX_CLI_PATH" && name != "CODEX_HOME")
        env.emplace_back(name, value);
    }
    env.emplace_back("CODEX_CLI_PATH", sys::path_text(sibling("fake_codex")));
    env.emplace_back("CODEX_HOME", sys::path_text(dir_.path() / "home"));
    env.emplace_back("VARNEL_FAKE_DESKTOP_STATUS", sys::path_text(status()));
    env.emplace_back("VARNEL_FAKE_DESKTOP_RECORD", sys::path_text(record()));
    env.emplace_back("VARNEL_FAKE_DESKTOP_COMMANDS", sys::path_text(commands()));
    options.env = std::move(env);
    auto child = sys::Child::spawn(options);
    if (!child) {
      ADD_FAILURE() << child.error().to_string();
      return std::nullopt;
    }
    return std::move(*child);
  }

  std::string state() const {
    const auto value = Json::parse(read_text(status()), nullptr, false);
    return value.is_object() ? value.value("state", "") : "";
  }

  void command(const std::string& line) {
    std::ofstream(commands(), std::ios::binary | std::ios::app) << line << '\n';
  }

  // The record's lines that parse as JSON objects.
  std::vector<Json> received() const {
    std::vector<Json> lines;
    std::istringstream text(read_text(record()));
    for (std::string line; std::getline(text, line);) {
      auto value = Json::parse(line, nullptr, false);
      if (value.is_object())
        lines.push_back(std::move(value));
    }
    return lines;
  }

  test::TempDir dir_;
};

TEST_F(FakeDesktopTest, HandshakeRequestsAndQuit) {
  auto desktop = start();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(eventually([&] { return state() == "ready"; })) << state();
  // fake_codex names the client in its user agent: the handshake was Desktop's.
  const auto first = received();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0]["id"], 1);
  EXPECT_EQ(first[0]["result"]["userAgent"].get<std::string>().rfind("codex_desktop/", 0), 0u);

  command("request getAuthStatus {\"includeToken\":true}");
  command("turn");
  Json auth, turn;
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : received()) {
      if (line.value("id", Json()) == 2)
        auth = line;
      if (line.value("id", Json()) == 3)
        turn = line;
    }
    return !auth.is_null() && !turn.is_null();
  }));
  EXPECT_TRUE(auth["result"].contains("authMethod")) << auth.dump();
  // fake_codex knows no turns; what matters is that the request reached it as turn/start.
  EXPECT_NE(turn["error"]["message"].get<std::string>().find("turn/start"), std::string::npos)
      << turn.dump();

  command("quit");
  const auto code = desktop->wait_for(15s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(state(), "exited");
  // Its input closed, the back end ended by itself.
  EXPECT_EQ(Json::parse(read_text(status()))["backendExitCode"], 0);
}

#ifdef _WIN32

TEST_F(FakeDesktopTest, WindowCloseEndsItAndTrayOnlyShowsNoWindow) {
  {
    auto desktop = start({"--tray-only"});
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(eventually([&] { return state() == "ready"; })) << state();
    const HWND hidden = FindWindowW(L"FakeCodexDesktop", L"Codex");
    ASSERT_NE(hidden, nullptr);
    EXPECT_FALSE(IsWindowVisible(hidden));
    command("quit");
    const auto code = desktop->wait_for(15s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
  }

  std::ofstream(commands()).flush();  // the first one's "quit" must not end the second
  auto desktop = start();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(eventually([&] { return state() == "ready"; })) << state();
  const HWND window = FindWindowW(L"FakeCodexDesktop", L"Codex");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindowVisible(window));
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  const auto code = desktop->wait_for(15s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(state(), "exited");
}

#endif

}  // namespace
}  // namespace varnel
