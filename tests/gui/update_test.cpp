// Self-update through the window, against an update server on 127.0.0.1: the prompt and its
// keys, and the whole round trip from this build to the next one (next/Varnel.exe).
#include <gtest/gtest.h>

#include "gui/window_fixture.h"
#include "support/http_server.h"
#include "update.h"
#include "version.h"

namespace varnel::test::gui {
namespace {

fs::path next_build() {
  return program_dir() / "next" / "Varnel.exe";
}

// Every top-level VarnelWindow of another process than `not_pid`.
HWND other_varnel_window(DWORD not_pid) {
  struct Search {
    DWORD not_pid;
    HWND found = nullptr;
  } search{not_pid};
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(lp);
        wchar_t name[64] = {};
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid != s.not_pid && GetClassNameW(hwnd, name, 64) &&
            std::wstring_view(name) == L"VarnelWindow" && IsWindowVisible(hwnd)) {
          s.found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class Updating : public Window {
 protected:
  // data.json offers `offered`; the download is the next build.
  void serve(const std::string& offered) {
    server_ = std::make_unique<HttpServer>(std::vector<HttpRoute>{
        {"/varnel/data.json", {200, fmt::format(R"({{"version": "{}"}})", offered)}},
        {"/varnel/Varnel.exe?v=", {200, read(next_build())}}});
  }
  App& start_served(Overrides extra = {}) {
    extra.emplace("VARNEL_UPDATE_URL", server_->url());
    return start(std::move(extra));
  }
  // The prompt's card is white where the list is not; the settings page's taller card is white
  // above it too.
  bool prompt_open(const App& app) const {
    const double middle = height_dips(app) / 2;
    return pixel(at(app, 330, middle - 100)) == kCardWhite &&
           pixel(at(app, 330, middle - 140)) != kCardWhite;
  }

  std::unique_ptr<HttpServer> server_;
};

TEST_F(Updating, ThePromptSkipsAVersionAndACheckByHandOffersItAgain) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  serve("0.4.17");
  App& app = start_served();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_until([&] { return prompt_open(app); }, 15s)) << app.output();
  EXPECT_TRUE(screenshot(app.window(), "update_prompt"));
  ASSERT_TRUE(activate(app.window()));

  // The focus starts on "更新": one Tab reaches the box, Space ticks it, Esc closes.
  press_key(VK_TAB);
  press_key(VK_SPACE);
  EXPECT_TRUE(wait_until(
      [&] {
        return shows(app, {342, 394, 360, 412}, 0x317761);
      },
      3s))
      << "the ticked box";
  press_key(VK_ESCAPE);
  ASSERT_TRUE(wait_until([&] { return !prompt_open(app); }, 5s));
  const fs::path settings = data_home() / "update.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(settings); }, 5s));
  EXPECT_EQ(Json::parse(read(settings)), Json::parse(R"({"ignored_versions": ["0.4.17.0"]})"));

  // From the settings page the skipped version is offered all the same, in place of the page.
  click(on(app, Target::settings));
  Sleep(500);
  click(on(app, Target::check_update, {.overlay = Overlay::settings}));
  ASSERT_TRUE(wait_until([&] { return prompt_open(app); }, 10s));
  click(on(app, Target::update_cancel, {.overlay = Overlay::update}));
  EXPECT_TRUE(wait_until([&] { return !prompt_open(app); }, 5s));
  EXPECT_GE(server_->request_count(), 2u);
}

TEST_F(Updating, AnOfferWaitsForTheDockedPanelToComeBackIntoView) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  write(ui_file(), fmt::format(R"({{"compact_left": 40, "full_panel": {{"origin": [40, 40],
                                  "dock_anchor": [40, {0}], "docked": true}}}})",
                               work.top));
  // The offer comes late, once the panel has slid out of sight.
  server_ = std::make_unique<HttpServer>(std::vector<HttpRoute>{
      {"/varnel/data.json",
       {200, R"({"version": "0.4.17"})", {}, std::chrono::milliseconds(3000)}}});
  move_to({600, work.top + 300});  // over the panel, which stays while the pointer is on it
  App& app = start_served({{"VARNEL_PREVIEW", std::nullopt}});
  ASSERT_TRUE(app.window());
  const RECT placed = window_rect(app.window());
  ASSERT_EQ(placed.top, work.top) << "docked";
  move_to({600, placed.bottom + 100});
  ASSERT_TRUE(wait_until([&] { return !IsWindowVisible(app.window()); }, 5s));
  Sleep(4000);  // the offer has come

  // Touching the top edge still brings the panel back, and the prompt opens then.
  move_to({600, work.top + 1});
  ASSERT_TRUE(wait_until([&] { return IsWindowVisible(app.window()); }, 5s));
  EXPECT_TRUE(wait_until([&] { return prompt_open(app); }, 5s));
}

TEST_F(Updating, TheNextBuildReplacesTheProgramAndCleansUpAfterItself) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  // A program folder and a temporary folder of the test's own, to see what is left in them.
  const fs::path folder = tmp_.path() / "program";
  const fs::path temp = tmp_.path() / "temp";
  fs::create_directories(folder);
  fs::create_directories(temp);
  fs::copy_file(varnel_exe(), folder / "Varnel.exe");
  program_ = folder / "Varnel.exe";
  // The new version is ended by closing its window.
  write(ui_file(), R"({"close_action": "exit"})");
  serve("0.4.17");
  // A usage query is still waiting for its answer when the update goes ahead (the client gives
  // up on it only after 20 s); the program must end for the updater all the same.
  const fs::path running = tmp_.path() / "running";
  fs::create_directories(running);
  Json slow = Json::parse(kScenario);
  slow["usage"]["delay_ms"] = 25000;
  slow["usage"]["running_dir"] = text(running);
  write(scenario(), slow.dump());
  const auto query_running = [&] {
    for (const auto& entry : fs::directory_iterator(running)) {
      if (entry.path().extension() == ".run")
        return true;
    }
    return false;
  };

  App& app = start_served({{"TEMP", text(temp)}, {"TMP", text(temp)}});
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_until([&] { return prompt_open(app); }, 15s)) << app.output();
  ASSERT_TRUE(wait_until(query_running, 10s));
  write(scenario(), kScenario);  // the new version's queries answer at once
  click(on(app, Target::update_confirm, {.overlay = Overlay::update}));
  EXPECT_EQ(app.wait_exit(14s), 0) << "the prepared program ends at once for the updater";

  HWND next = nullptr;
  ASSERT_TRUE(wait_until([&] { return (next = other_varnel_window(app.pid())) != nullptr; }, 60s))
      << "the updater started no new window";
  DWORD pid = 0;
  GetWindowThreadProcessId(next, &pid);
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  ASSERT_TRUE(process);

  auto version = read_file_version(folder / "Varnel.exe");
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(canonical_text(*version), "0.4.17.0");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    left.push_back(text(entry.path().filename()));
  EXPECT_EQ(left, std::vector<std::string>{"Varnel.exe"}) << "no backup and no download left";
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(temp); }, 15s))
      << "the new version removes the staging folder";

  PostMessageW(next, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(process, 20000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the new version did not end when its window closed";
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 5000);
  }
  CloseHandle(process);
}

TEST_F(Updating, ExitDuringTheDownloadLeavesNothingBehind) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  const fs::path folder = tmp_.path() / "program";
  const fs::path temp = tmp_.path() / "temp";
  fs::create_directories(folder);
  fs::create_directories(temp);
  fs::copy_file(varnel_exe(), folder / "Varnel.exe");
  program_ = folder / "Varnel.exe";
  write(ui_file(), R"({"close_action": "exit"})");
  // The download stops half way for a while.
  HttpAnswer download{200, read(next_build())};
  download.pause_at = download.body.size() / 2;
  download.delay = 4s;
  server_ = std::make_unique<HttpServer>(
      std::vector<HttpRoute>{{"/varnel/data.json", {200, R"({"version": "0.4.17"})"}},
                             {"/varnel/Varnel.exe?v=", download}});
  const auto partial = [&] {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (text(entry.path().filename()).starts_with(".varnel-update-"))
        return true;
    }
    return false;
  };

  App& app = start_served({{"TEMP", text(temp)}, {"TMP", text(temp)}});
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_until([&] { return prompt_open(app); }, 15s)) << app.output();
  click(on(app, Target::update_confirm, {.overlay = Overlay::update}));
  ASSERT_TRUE(wait_until(partial, 10s));

  PostMessageW(app.window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(app.wait_exit(20s), 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    left.push_back(text(entry.path().filename()));
  EXPECT_EQ(left, std::vector<std::string>{"Varnel.exe"}) << "no partial download left";
  EXPECT_TRUE(fs::is_empty(temp));
  auto version = read_file_version(folder / "Varnel.exe");
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(*version, *parse_version(kVersion)) << "the program is as it was";
}

}  // namespace
}  // namespace varnel::test::gui
