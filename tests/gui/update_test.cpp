// Self-update through the window, against an update server on 127.0.0.1: the prompt and its
// keys, and the whole round trip from this build to the next one (next/Varnel.exe, signed with
// the tests' key, which only the tests' builds trust), a tampered download refused, a new version
// that ends at once replaced by the old one again, a new version that starts while another window
// is open, and updaters ended at each step of the swap or denied the download by a program that
// holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "gui/window_fixture.h"
#include "support/http_server.h"
#include "support/top_window.h"
#include "sys/child.h"
#include "sys/processes.h"
#include "update/update.h"
#include "version.h"

namespace varnel::test::gui {
namespace {

// This version, trusting the tests' key.
fs::path own_build() {
  return program_dir() / "testkey" / "Varnel.exe";
}
fs::path next_build() {
  return program_dir() / "next" / "Varnel.exe";
}
// The next version, which ends at once without a window.
fs::path crashing_build() {
  return program_dir() / "next-exits" / "Varnel.exe";
}
std::string signed_document(const fs::path& build) {
  return read(build.parent_path() / "data.json");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(text(entry.path().filename()));
  return names;
}

// The processes whose executables lie under `folder`.
std::vector<std::uint32_t> processes_under(const fs::path& folder) {
  const std::string prefix = sys::path_compare_key(text(folder));
  std::vector<std::uint32_t> pids;
  for (const auto& [pid, path] : sys::process_snapshot()) {
    if (path && sys::path_compare_key(text(*path)).starts_with(prefix))
      pids.push_back(pid);
  }
  return pids;
}

// A shown window of a Varnel started from `folder`: other programs' windows may be about too.
HWND window_from(const fs::path& folder) {
  for (const std::uint32_t pid : processes_under(folder)) {
    if (HWND hwnd = find_window(pid, L"VarnelWindow"); hwnd && IsWindowVisible(hwnd))
      return hwnd;
  }
  return nullptr;
}

// A process whose pid a download's name may carry: running (a "sleep") or ended, kept open so
// that its pid is not handed to another process.
sys::Child helper(bool running) {
  sys::ChildOptions options;
  options.program = program_dir() / "child_helper.exe";
  options.args =
      running ? std::vector<std::string>{"sleep", "120000"} : std::vector<std::string>{"exit", "0"};
  auto child = sys::Child::spawn(options);
  if (!child)
    throw std::runtime_error(child.error().to_string());
  if (!running)
    child->wait();
  return std::move(*child);
}

void end_process(std::uint32_t pid) {
  if (HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid)) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
  }
}

// Ends every process started from `folder`, including one an updater ended a moment ago was
// still starting: it shows up in the list only once it runs.
void end_processes_under(const fs::path& folder) {
  for (int quiet = 0; quiet < 3;) {
    const auto pids = processes_under(folder);
    for (const std::uint32_t pid : pids)
      end_process(pid);
    quiet = pids.empty() ? quiet + 1 : 0;
    Sleep(300);
  }
}

// The text of the message box a process shows, once it is there in full.
std::string box_text(std::uint32_t pid) {
  std::string said;
  wait_until(
      [&] {
        HWND box = find_window(pid, L"#32770");
        if (!box)
          return false;
        std::wstring text(1024, L'\0');
        text.resize(GetDlgItemTextW(box, 0xFFFF, text.data(), static_cast<int>(text.size())));
        said = sys::narrow(text);
        return said.ends_with("。");
      },
      60s);
  return said;
}

class Updating : public Window {
 protected:
  Updating() { program_ = own_build(); }

  // What the window leaves its updater: the next build downloaded beside the program in folder_
  // (named after `parent`, the program the updater waits for) and a staging folder in temp_ with
  // the updater (this version) and the plan.
  struct Staged {
    fs::path plan;
    fs::path download;
    fs::path updater;
  };
  Staged stage_update(std::uint32_t parent, int n, const fs::path& build = next_build()) {
    const fs::path download = folder_ / fmt::format(".varnel-update-{}-{}.exe", parent, n);
    fs::copy_file(build, download);
    const fs::path stage = temp_ / fmt::format("Varnel-update-{}-{}", parent, n);
    fs::create_directories(stage);
    fs::copy_file(own_build(), stage / "updater.exe");
    const auto offer = parse_update_document(signed_document(build));
    write(stage / "plan.json",
          update_plan_json({folder_ / "Varnel.exe", download, parent, *offer}));
    return {stage / "plan.json", download, stage / "updater.exe"};
  }
  App& start_updater(const Staged& staged) {
    const fs::path program = std::exchange(program_, staged.updater);
    App& updater = launch({{"TEMP", text(temp_)}, {"TMP", text(temp_)}},
                          {"--apply-update", text(staged.plan)});
    program_ = program;
    return updater;
  }
  // The next version's window, once an updater has started it and gone.
  void expect_updated(App& updater) {
    HWND next = nullptr;
    if (!wait_until([&] { return (next = window_from(folder_)) != nullptr; }, 60s)) {
      ADD_FAILURE() << "no new window; the updater "
                    << (find_window(updater.pid(), L"#32770") ? "says: " + box_text(updater.pid())
                                                              : "shows nothing");
    }
    EXPECT_EQ(updater.wait_exit(20s), 0) << "the updater ends once the new window is up";
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"Varnel.exe"})
        << "no backup and no download left";
    EXPECT_EQ(read(folder_ / "Varnel.exe"), read(next_build()));
    end_processes_under(folder_);
  }

  // data.json offers the build's version, signed; the download is `bytes`, by default the build.
  void serve(const fs::path& build = next_build(), std::optional<std::string> bytes = {}) {
    server_ = std::make_unique<HttpServer>(
        std::vector<HttpRoute>{{"/varnel/data.json", {200, signed_document(build)}},
                               {"/varnel/Varnel.exe?v=", {200, bytes ? *bytes : read(build)}}});
  }
  // A program folder and a temporary folder of the test's own, to see what is left in them; the
  // program in it ends when its window closes.
  void move_program() {
    folder_ = tmp_.path() / "program";
    temp_ = tmp_.path() / "temp";
    fs::create_directories(folder_);
    fs::create_directories(temp_);
    fs::copy_file(own_build(), folder_ / "Varnel.exe");
    program_ = folder_ / "Varnel.exe";
    write(ui_file(), R"({"close_action": "exit"})");
  }
  App& start_in_temp() { return start_served({{"TEMP", text(temp_)}, {"TMP", text(temp_)}}); }
  void click_update(const App& app) {
    click(on(app, Target::update_confirm, {.overlay = Overlay::update}));
  }
  App& start_served(Overrides extra = {}) {
    extra.emplace("VARNEL_UPDATE_URL", server_->url());
    return start(std::move(extra));
  }
  // The prompt's card is white where the list is not; the settings page's taller card is white
  // above it too.
  bool prompt_open(const App& app) const {
    const RectF card = *layout(app, {.overlay = Overlay::update}).card;
    return pixel(at(app, card.left + 20, card.top + 20)) == kCardWhite &&
           pixel(at(app, card.left + 20, card.top - 20)) != kCardWhite;
  }

  std::unique_ptr<HttpServer> server_;
  fs::path folder_;
  fs::path temp_;
};

TEST_F(Updating, ThePromptSkipsAVersionAndACheckByHandOffersItAgain) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  serve();
  App& app = start_served();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_until([&] { return prompt_open(app); }, 15s)) << app.output();
  EXPECT_TRUE(screenshot(app.window(), "update_prompt"));
  ASSERT_TRUE(activate(app.window()));

  // The focus starts on "更新": one Tab reaches the box, Space ticks it, Esc closes.
  press_key(VK_TAB);
  press_key(VK_SPACE);
  const RectF skip = *layout(app, {.overlay = Overlay::update}).hot_rect(Target::update_skip);
  EXPECT_TRUE(wait_until(
      [&] {
        return shows(app, {skip.left + 4, skip.top + 7, skip.left + 22, skip.top + 25}, 0x317761);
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
  // The offer comes late (within the check's 5 s), once the panel has slid out of sight.
  server_ = std::make_unique<HttpServer>(std::vector<HttpRoute>{
      {"/varnel/data.json", {200, signed_document(next_build()), {}, 4000ms}}});
  move_to({600, work.top + 300});  // over the panel, which stays while the pointer is on it
  const auto started = std::chrono::steady_clock::now();
  App& app = start_served({{"VARNEL_PREVIEW", std::nullopt}});
  ASSERT_TRUE(app.window());
  const RECT placed = window_rect(app.window());
  ASSERT_EQ(placed.top, work.top) << "docked";
  move_to({600, placed.bottom + 100});
  ASSERT_TRUE(wait_until([&] { return !IsWindowVisible(app.window()); }, 5s));
  std::this_thread::sleep_until(started + 5500ms);  // the offer has come

  // Touching the top edge still brings the panel back, and the prompt opens then.
  move_to({600, work.top + 1});
  ASSERT_TRUE(wait_until([&] { return IsWindowVisible(app.window()); }, 5s));
  EXPECT_TRUE(wait_until([&] { return prompt_open(app); }, 5s));
}

TEST_F(Updating, TheNextBuildReplacesTheProgramAndCleansUpAfterItself) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  move_program();
  const fs::path& folder = folder_;
  const fs::path& temp = temp_;
  serve();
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

  App& app = start_in_temp();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_until([&] { return prompt_open(app); }, 15s)) << app.output();
  ASSERT_TRUE(wait_until(query_running, 10s));
  write(scenario(), kScenario);  // the new version's queries answer at once
  click_update(app);
  EXPECT_EQ(app.wait_exit(14s), 0) << "the prepared program ends at once for the updater";

  HWND next = nullptr;
  ASSERT_TRUE(wait_until([&] { return (next = window_from(folder)) != nullptr; }, 60s))
      << "the updater started no new window";
  DWORD pid = 0;
  GetWindowThreadProcessId(next, &pid);
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  ASSERT_TRUE(process);

  auto version = read_file_version(folder / "Varnel.exe");
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(canonical_text(*version), "0.4.17.0");
  // The backup goes once the new window is up.
  EXPECT_TRUE(
      wait_until([&] { return names_in(folder) == std::vector<std::string>{"Varnel.exe"}; }, 10s))
      << "no backup and no download left";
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
  move_program();
  const fs::path& folder = folder_;
  const fs::path& temp = temp_;
  // The download stops half way for a while.
  HttpAnswer download{200, read(next_build())};
  download.pause_at = download.body.size() / 2;
  download.delay = 4s;
  server_ = std::make_unique<HttpServer>(
      std::vector<HttpRoute>{{"/varnel/data.json", {200, signed_document(next_build())}},
                             {"/varnel/Varnel.exe?v=", download}});
  const auto partial = [&] {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (text(entry.path().filename()).starts_with(".varnel-update-"))
        return true;
    }
    return false;
  };

  App& app = start_in_temp();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_until([&] { return prompt_open(app); }, 15s)) << app.output();
  click_update(app);
  ASSERT_TRUE(wait_until(partial, 10s));

  PostMessageW(app.window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(app.wait_exit(20s), 0);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"Varnel.exe"}) << "no partial download left";
  EXPECT_TRUE(fs::is_empty(temp));
  auto version = read_file_version(folder / "Varnel.exe");
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(*version, *parse_version(kVersion)) << "the program is as it was";
}

TEST_F(Updating, TheShippedBuildHasNoKeyAndNeverAsks) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  program_ = varnel_exe();
  serve();
  App& app = start_served();
  ASSERT_TRUE(app.window());
  click(on(app, Target::settings));
  Sleep(500);
  click(on(app, Target::check_update, {.overlay = Overlay::settings}));  // "检查新版本"
  // The pill turns red with "未配置更新签名" without a request: nothing failed on the way.
  const RectF pill = settings_rects(static_cast<float>(height_dips(app))).check_update;
  EXPECT_TRUE(wait_until(
      [&] {
        return shows(app, {pill.left + 20, pill.top + 4, pill.right - 18, pill.top + 17},
                     kCritical);
      },
      10s));
  EXPECT_TRUE(screenshot(app.window(), "update_unsigned"));
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(Updating, ATamperedDownloadIsRefusedAndLeavesTheProgramAsItWas) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  move_program();
  const std::string original = read(program_);
  // One bit changed in the middle: the version resource still says 0.4.17.
  std::string tampered = read(next_build());
  tampered[tampered.size() / 2] ^= 0x10;
  serve(next_build(), tampered);

  App& app = start_in_temp();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_until([&] { return prompt_open(app); }, 15s)) << app.output();
  click_update(app);
  // The prompt goes away with the failure, and the program stays.
  ASSERT_TRUE(wait_until([&] { return !prompt_open(app); }, 15s));
  EXPECT_TRUE(screenshot(app.window(), "update_tampered"));
  EXPECT_TRUE(IsWindow(app.window())) << "the program keeps running";
  EXPECT_EQ(server_->request_count(), 2u) << "the check and the download";
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"Varnel.exe"});
  EXPECT_EQ(read(program_), original);
  EXPECT_TRUE(fs::is_empty(temp_)) << "no staging folder";
}

TEST_F(Updating, ANewVersionThatEndsAtOnceIsReplacedByTheOldOneAgain) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  move_program();
  const std::string original = read(program_);
  serve(crashing_build());

  App& app = start_in_temp();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_until([&] { return prompt_open(app); }, 15s)) << app.output();
  click_update(app);
  EXPECT_EQ(app.wait_exit(14s), 0) << "the prepared program ends at once for the updater";

  // The updater puts the old version back, starts it and says what happened.
  std::vector<std::uint32_t> updater;
  ASSERT_TRUE(wait_until([&] { return !(updater = processes_under(temp_)).empty(); }, 10s));
  HWND box = nullptr;
  std::wstring said;
  ASSERT_TRUE(wait_until(
      [&] {
        box = find_window(updater[0], L"#32770");
        if (!box)
          return false;
        said.assign(1024, L'\0');
        said.resize(GetDlgItemTextW(box, 0xFFFF, said.data(), static_cast<int>(said.size())));
        return sys::narrow(said).ends_with("。");
      },
      60s))
      << "no message box from the updater";
  EXPECT_EQ(sys::narrow(said),
            "更新失败：新版本未能启动，已恢复旧版本\n请重新打开原软件，或从官网下载新版。");
  EXPECT_EQ(read(program_), original);
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"Varnel.exe"})
      << "no backup and no download left";

  HWND old = nullptr;
  EXPECT_TRUE(wait_until([&] { return (old = window_from(folder_)) != nullptr; }, 30s))
      << "the old version is not running again";
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  if (old) {
    DWORD pid = 0;
    GetWindowThreadProcessId(old, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    PostMessageW(old, WM_CLOSE, 0, 0);
    if (process && WaitForSingleObject(process, 20000) != WAIT_OBJECT_0)
      TerminateProcess(process, 1);
    if (process)
      CloseHandle(process);
  }
}

TEST_F(Updating, AnOldVersionThatCannotBePutBackIsReportedWithWhereItIs) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  move_program();
  sys::Child parent = helper(false);
  App& updater = start_updater(stage_update(parent.pid(), 1, crashing_build()));
  // Something takes the backup away as soon as it is there, while the new version fails to
  // start: looked for more often than wait_until would.
  const fs::path backup = folder_ / "Varnel.backup";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool taken = false;
  while (!(taken = DeleteFileW(backup.c_str())) && std::chrono::steady_clock::now() < deadline)
    Sleep(2);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(box_text(updater.pid())
                  .starts_with("更新失败：新版本未能启动，且无法恢复旧版本: 旧版本保存在 " +
                               text(backup) + ": "))
      << box_text(updater.pid());
  end_process(updater.pid());
}

TEST_F(Updating, ASecondWindowOpenDuringTheUpdateLeavesTheNewVersionRunning) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  move_program();
  serve();
  // This one would bring a window already open forward instead of showing its own, and so would
  // the new version it hands over to, were it not the new version.
  App& app = start_served(
      {{"TEMP", text(temp_)}, {"TMP", text(temp_)}, {"VARNEL_ALLOW_MULTI", std::nullopt}});
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_until([&] { return prompt_open(app); }, 15s)) << app.output();
  // A copy elsewhere, started while the first runs.
  program_ = own_build();
  App& other = start();
  ASSERT_TRUE(other.window());
  // Out of the way of the click, as one in the tray is; FindWindow finds it all the same.
  ShowWindow(other.window(), SW_HIDE);
  click_update(app);
  EXPECT_EQ(app.wait_exit(14s), 0);

  HWND next = nullptr;
  ASSERT_TRUE(wait_until([&] { return (next = window_from(folder_)) != nullptr; }, 60s))
      << "the new version showed no window of its own";
  EXPECT_TRUE(
      wait_until([&] { return names_in(folder_) == std::vector<std::string>{"Varnel.exe"}; }, 20s))
      << "the updater kept the backup";
  Sleep(2000);
  EXPECT_EQ(window_from(folder_), next) << "the new version stays";
  EXPECT_EQ(read(folder_ / "Varnel.exe"), read(next_build()));
  EXPECT_TRUE(IsWindow(other.window()));
  end_processes_under(folder_);
}

TEST_F(Updating, AnUpdaterEndedAtAnyStepLeavesAWholeProgramAndTheNextUpdateGoesThrough) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  struct Case {
    std::string step;
    bool parent_running;  // the updater has not got past waiting for it
    bool hold_program;    // a program holds Varnel.exe, so the updater retries its replacement
    std::function<bool(const Staged&)> reached;
  };
  const fs::path& folder = folder_;
  const std::vector<Case> cases = {
      {"before the backup", true, false,
       [](const Staged& s) { return fs::exists(s.plan.parent_path() / "ready"); }},
      {"after the backup", false, true,
       [&](const Staged&) { return fs::exists(folder / "Varnel.backup"); }},
      {"after the replacement", false, false,
       [](const Staged& s) { return !fs::exists(s.download); }},
      {"while waiting for the new window", false, false,
       [&](const Staged&) { return !processes_under(folder).empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove_all(tmp_.path() / "program");
    fs::remove_all(tmp_.path() / "temp");
    move_program();
    const std::string original = read(program_);
    sys::Child parent = helper(c.parent_running);
    const Staged first = stage_update(parent.pid(), 1);
    sys::UniqueHandle hold;
    if (c.hold_program) {
      hold.reset(CreateFileW((folder_ / "Varnel.exe").c_str(), GENERIC_READ, FILE_SHARE_READ,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(hold);
    }
    App& updater = start_updater(first);
    ASSERT_TRUE(wait_until([&] { return c.reached(first); }, 30s)) << updater.output();
    end_process(updater.pid());
    hold.reset();
    parent.terminate();
    end_processes_under(folder_);

    const std::string now = read(folder_ / "Varnel.exe");
    EXPECT_TRUE(now == original || now == read(next_build())) << "Varnel.exe is a whole program";

    sys::Child ended = helper(false);
    App& next = start_updater(stage_update(ended.pid(), 2));
    expect_updated(next);
  }
}

TEST_F(Updating, ADownloadAnotherProgramHoldsOpenIsNeitherCheckedNorMoved) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  move_program();
  const std::string original = read(program_);
  sys::Child parent = helper(false);
  const Staged staged = stage_update(parent.pid(), 1);
  // It could write the file after any check; the updater does not take it from it.
  sys::UniqueHandle writer(CreateFileW(staged.download.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer);
  App& updater = start_updater(staged);
  const std::string said = box_text(updater.pid());
  EXPECT_TRUE(said.starts_with("更新失败：无法读取下载文件: ")) << said;
  const std::string unsigned_program = "MZ this is not the signed build";
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(writer.get(), unsigned_program.data(),
                        static_cast<DWORD>(unsigned_program.size()), &written, nullptr));
  writer.reset();
  EXPECT_EQ(read(program_), original);
  EXPECT_FALSE(fs::exists(folder_ / "Varnel.backup"));
  EXPECT_TRUE(processes_under(folder_).empty()) << "nothing was started";
  end_process(updater.pid());
}

TEST_F(Updating, AtStartWhatAnEndedUpdateLeftGoesButNotWhatOneUnderWayNeeds) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  move_program();
  sys::Child ended = helper(false);
  sys::Child running = helper(true);
  const std::string mine = fmt::format(".varnel-update-{}-2.exe", running.pid());
  std::vector<std::string> left = {".varnel-update-" + std::to_string(ended.pid()) + "-1.exe", mine,
                                   "Varnel.backup", "Varnel.exe"};
  std::sort(left.begin(), left.end());
  for (const auto& name : left) {
    if (name != "Varnel.exe")
      fs::copy_file(own_build(), folder_ / name);
  }
  const auto names = [&] {
    auto all = names_in(folder_);
    std::sort(all.begin(), all.end());
    return all;
  };
  ASSERT_EQ(names(), left);

  // While an updater holds its lock (a thread of ours here), all of it may be its own.
  sys::UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  sys::UniqueHandle taken(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread updater([&] {
    sys::UniqueHandle lock(
        CreateMutexW(nullptr, TRUE, sys::widen(updater_lock_name(program_)).c_str()));
    SetEvent(taken.get());
    WaitForSingleObject(release.get(), INFINITE);
    ReleaseMutex(lock.get());
  });
  WaitForSingleObject(taken.get(), INFINITE);
  App& during = start();
  ASSERT_TRUE(during.window());
  EXPECT_EQ(names(), left);
  during.close();
  SetEvent(release.get());
  updater.join();

  // Once none is at work, the backup and the download of a program that has ended go; the one
  // whose program still runs may be on its way.
  App& after = start();
  ASSERT_TRUE(after.window());
  EXPECT_EQ(names(), (std::vector<std::string>{mine, "Varnel.exe"}));
  after.close();
}

}  // namespace
}  // namespace varnel::test::gui
