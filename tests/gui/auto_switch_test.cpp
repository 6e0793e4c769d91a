// Automatic switching as the window shows it: the settings page edits auto-switch.json, and a
// switch a bridge made shows in the status line, moves the current account and brings the
// figures the bridge reported: first from a stand-in control server in this process, whose
// reports the test writes, then from the real bridge, run by fake_desktop in front of fake_codex
// whose turn reports the account nearly used up.
#include <fstream>
#include <mutex>

#include "bridge/auto_switch.h"
#include "bridge/control_server.h"
#include "gui/window_fixture.h"
#include "sys/calendar.h"

namespace varnel::test::gui {
namespace {

constexpr std::uint32_t kAccent = 0x317761;
constexpr std::uint32_t kPillReady = 0xE8F3EC;
constexpr std::uint32_t kPlenty = 0x36986B;
constexpr std::uint32_t kRowCurrent = 0xF1F4EF;

class AutoSwitch : public Window {
 protected:
  SettingsRects page(const App& app) const { return settings_rects(height_dips(app)); }

  POINT centre(const App& app, const RectF& r) const {
    return at(app, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }

  bool box_ticked(const App& app) const {
    // Inside the box's top left corner, clear of the tick.
    const RectF box = page(app).auto_switch;
    return pixel(at(app, box.left + 8, (box.top + box.bottom) / 2 - 6)) == kAccent;
  }
  bool inked(const App& app, const RectF& band, std::uint32_t ground) const {
    for (double y = band.top + 2; y < band.bottom - 2; y += 1.0) {
      for (double x = band.left; x < band.right; x += 2.0) {
        if (pixel(at(app, x, y)) != ground)
          return true;
      }
    }
    return false;
  }
  void open_page(App& app) {
    click(on(app, Target::settings));
    const RectF card = page(app).card;
    ASSERT_TRUE(wait_for_pixel(at(app, card.left + 20, card.top + 8), kCardWhite, 5s));
    ASSERT_TRUE(wait_until([&] { return GetDlgItem(app.window(), 203) != nullptr; }, 5s));
    ASSERT_TRUE(activate(app.window()));
  }
  // How far the status line's text reaches; -1 while it shows none.
  LONG status_reach(const App& app) const {
    const RectF status = layout(app).status;
    LONG reach = -1;
    for (double y = status.top + 6; y < status.bottom - 6; y += 1.0)
      reach = std::max(reach, ink_right(app, status.left, status.right, y));
    return reach;
  }
  void type(const std::string& digits) {
    for (char c : digits)
      press_key(static_cast<WORD>(c));
  }
};

TEST_F(AutoSwitch, SettingsPageEditsTheSettingAndRefusesAThresholdOutOfRange) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  const fs::path file = auto_switch_path(data_home());
  App& app = start();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));

  // Tab past the three refresh fields to the box, Space ticks it; Tab on to the threshold,
  // whose text is selected and so replaced.
  open_page(app);
  EXPECT_FALSE(box_ticked(app));
  for (int i = 0; i < 4; ++i)
    press_key(VK_TAB);
  press_key(VK_SPACE);
  EXPECT_TRUE(wait_until([&] { return box_ticked(app); }, 5s));
  press_key(VK_TAB);
  type("12");
  EXPECT_TRUE(screenshot(app.window(), "settings_auto_switch"));
  press_key(VK_RETURN);
  ASSERT_TRUE(wait_until([&] { return fs::exists(file); }, 5s));
  EXPECT_EQ(Json::parse(read(file)), Json::parse(R"({"enabled": true, "below": 12})"));
  EXPECT_TRUE(wait_until([&] { return GetDlgItem(app.window(), 203) == nullptr; }, 5s));

  // Opened again it shows what was saved. A click clears the box, but 51 is refused: the
  // error shows, the page stays and the file keeps its content.
  open_page(app);
  EXPECT_TRUE(wait_until([&] { return box_ticked(app); }, 5s));
  wchar_t shown[8] = {};
  SendMessageW(GetDlgItem(app.window(), 203), WM_GETTEXT, 8, reinterpret_cast<LPARAM>(shown));
  EXPECT_EQ(std::wstring(shown), L"12");
  click(centre(app, page(app).auto_switch));
  EXPECT_TRUE(wait_until([&] { return !box_ticked(app); }, 5s));
  ASSERT_TRUE(activate(app.window()));
  press_key(VK_TAB);  // from the box on to its threshold
  type("51");
  press_key(VK_RETURN);
  EXPECT_TRUE(wait_until([&] { return inked(app, page(app).error, kCardWhite); }, 5s))
      << "the error text";
  EXPECT_TRUE(screenshot(app.window(), "settings_auto_switch_error"));
  Sleep(300);
  EXPECT_NE(GetDlgItem(app.window(), 203), nullptr) << "the page stays open";
  EXPECT_EQ(Json::parse(read(file)), Json::parse(R"({"enabled": true, "below": 12})"));
  press_key(VK_ESCAPE);
  EXPECT_TRUE(wait_until([&] { return GetDlgItem(app.window(), 203) == nullptr; }, 5s));
  EXPECT_EQ(load_auto_switch(data_home()), (AutoSwitchSetting{true, 12}));
}

// A bridge's control server whose status the test rewrites; it counts the requests.
class StandInBridge {
 public:
  StandInBridge() {
    auto server = ControlServer::start("cap", [this](ControlRequest request, ControlReply reply) {
      if (request.method != "status")
        return;
      std::lock_guard lock(mutex_);
      ++asked_;
      (void)reply.send(control_reply_ok(status_));
    });
    EXPECT_TRUE(server) << server.error().to_string();
    if (server)
      server_ = std::move(*server);
  }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  void set(Json last, Json usage = nullptr) {
    std::lock_guard lock(mutex_);
    status_["autoSwitch"] = {{"enabled", true}, {"below", 5}, {"last", std::move(last)}};
    status_["usage"] = std::move(usage);
  }

 private:
  std::mutex mutex_;
  Json status_ = {{"ready", true}, {"protocol", 1}, {"activeTurns", 0}};
  int asked_ = 0;
  std::unique_ptr<ControlServer> server_;
};

Json switched(const char* from, const char* to, std::int64_t at) {
  return {{"from", from},
          {"to", to ? Json(to) : Json(nullptr)},
          {"reason", to ? "low" : "none-left"},
          {"at", at}};
}

TEST_F(AutoSwitch, StatusLineTellsOfASwitchTheBridgeMade) {
  const Login alice{"acct-alice", "alice.wonderland@example.com"};
  const Login bob{"acct-bob", "bob.builder@gmail.com"};
  add_accounts({alice, bob});
  StandInBridge bridge;
  // A switch from before the window looked, which it does not tell of.
  bridge.set(switched("acct-bob", "acct-alice", 100));
  App& app = start();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));
  move_to({5, 5});  // no hover on the rows
  const auto session =
      SessionFile::create(data_home(), {1, app.pid(), text(codex_home()), bridge.port(), "cap"});
  ASSERT_TRUE(session) << session.error().to_string();

  const auto next_text = [&] {
    LONG reach = -1;
    EXPECT_TRUE(wait_until([&] { return (reach = status_reach(app)) > 0; }, 20s));
    Sleep(200);  // the whole text drawn
    return status_reach(app);
  };
  // The window has polled the session (the start's readiness check asks once too), and the
  // start's refresh texts are gone.
  ASSERT_TRUE(wait_until([&] { return bridge.asked() >= 2; }, 30s)) << app.output();
  ASSERT_TRUE(wait_until([&] { return status_reach(app) < 0; }, 20s));
  const auto row_current = [&](int row) {
    const RectF r = this->row(app, row, 2);
    return pixel(at(app, r.left + 6, r.top + 6)) == kRowCurrent;
  };
  ASSERT_TRUE(row_current(0));

  // The bridge moves to bob, with bob's figures from the back end: 60 % of the week left where
  // the window's own query found 3 %.
  write(codex_home() / "auth.json", forge_auth_json(bob));
  const auto now = static_cast<std::int64_t>(sys::unix_now());
  bridge.set(switched("acct-alice", "acct-bob", now),
             {{"account", "acct-bob"},
              {"fiveHour", {{"remaining", 90}, {"resetsAt", nullptr}}},
              {"weekly", {{"remaining", 60}, {"resetsAt", 1900300000}}},
              {"at", now}});
  const LONG plain = next_text();
  EXPECT_TRUE(screenshot(app.window(), "auto_switched"));
  EXPECT_TRUE(row_current(1));
  EXPECT_FALSE(row_current(0));
  EXPECT_TRUE(wait_for_pixel(on_bar(app, 1, 2, 0.13), kPlenty, 5s)) << "bob's weekly bar";
  ASSERT_TRUE(wait_until([&] { return status_reach(app) < 0; }, 20s));

  // In privacy mode the labels are masked: the same kind of text, shorter.
  click(on(app, Target::privacy));
  move_to({5, 5});
  ASSERT_TRUE(wait_until([&] { return status_reach(app) < 0; }, 20s));
  write(codex_home() / "auth.json", forge_auth_json(alice));
  bridge.set(switched("acct-bob", "acct-alice", now + 1));
  const LONG masked = next_text();
  EXPECT_LT(masked, plain - 40);
  EXPECT_TRUE(row_current(0));
  ASSERT_TRUE(wait_until([&] { return status_reach(app) < 0; }, 20s));

  // Nothing left to move to: "没有可自动切换的账号", shorter still, and alice stays.
  bridge.set(switched("acct-alice", nullptr, now + 2));
  const LONG none_left = next_text();
  EXPECT_LT(none_left, masked - 100);
  EXPECT_TRUE(row_current(0));
}

// Codex Desktop's stand-in with the real bridge as its back end, the bridge with fake_codex as
// its own. Ended at the end of the test: told to quit, killed if it does not.
class DesktopWithBridge {
 public:
  DesktopWithBridge(const fs::path& dir, Overrides vars) : dir_(dir) {
    // The program runs as the bridge under the bridge's name.
    const fs::path bridge = dir / "bridge" / "varnel-bridge.exe";
    fs::create_directories(bridge.parent_path());
    fs::copy_file(varnel_exe(), bridge);
    vars["CODEX_CLI_PATH"] = text(bridge);
    vars["VARNEL_REAL_CLI"] = text(program_dir() / "fake_codex.exe");
    vars["VARNEL_FAKE_DESKTOP_STATUS"] = text(dir / "desktop-status.json");
    vars["VARNEL_FAKE_DESKTOP_COMMANDS"] = text(commands());
    auto child = sys::Child::spawn(
        {program_dir() / "fake_desktop.exe", {}, child_environment(vars), std::nullopt});
    EXPECT_TRUE(child) << child.error().to_string();
    if (!child)
      return;
    child_ = std::move(*child);
    child_->in().close();
    for (auto* pipe : {&child_->out(), &child_->err()})
      drains_.push_back(log_.drain(*pipe));
  }
  ~DesktopWithBridge() {
    if (child_) {
      command("quit");
      if (!child_->wait_for(20s))
        child_->terminate();
      child_->wait();
    }
    for (auto& drain : drains_)
      drain.join();
  }

  bool ready() const {
    auto bytes = sys::read_file(dir_ / "desktop-status.json");
    auto status = bytes ? parse_json(*bytes) : Result<Json>(Error(""));
    return status && status->is_object() && status->value("state", "") == "ready";
  }
  void command(const std::string& line) const {
    std::ofstream(commands(), std::ios::binary | std::ios::app) << line << "\n";
  }
  std::string log() const { return log_.text(); }

 private:
  fs::path commands() const { return dir_ / "desktop-commands.txt"; }

  fs::path dir_;
  std::optional<sys::Child> child_;
  OutputLog log_;
  std::vector<std::thread> drains_;
};

TEST_F(AutoSwitch, TheRealBridgeSwitchesAfterALowTurnAndTheWindowTellsOfIt) {
  add_accounts({{"acct-alice", "alice@example.com"}, {"acct-bob", "bob@example.com"}});
  ASSERT_TRUE(save_auto_switch(data_home(), {true, 5}));
  // Both accounts have plenty left when asked; the turn on alice reports 4 % of the 5 hours.
  const auto reset = static_cast<std::int64_t>(sys::unix_now()) + 3600;
  const Json turn = {
      {"notifications",
       Json::array(
           {{{"method", "turn/started"},
             {"params", {{"threadId", "fake-thread"}, {"turn", {{"id", "t1"}}}}}},
            {{"method", "account/rateLimits/updated"},
             {"params",
              {{"rateLimits",
                {{"limitId", "codex"},
                 {"primary",
                  {{"usedPercent", 96}, {"windowDurationMins", 300}, {"resetsAt", reset}}},
                 {"secondary",
                  {{"usedPercent", 40}, {"windowDurationMins", 10080}, {"resetsAt", reset}}}}}}}},
            {{"method", "turn/completed"},
             {"params",
              {{"threadId", "fake-thread"}, {"turn", {{"id", "t1"}, {"status", "completed"}}}}}}})},
      {"result", {{"turn", {{"id", "t1"}, {"status", "inProgress"}}}}}};
  write(scenario(), Json{{"methods", {{"turn/start", {turn}}}}}.dump());

  // Desktop first, so that the window's first look finds the bridge.
  DesktopWithBridge desktop(tmp_.path(), {{"LOCALAPPDATA", text(local())},
                                          {"USERPROFILE", text(profile())},
                                          {"VARNEL_DATA_HOME", std::nullopt},
                                          {"CODEX_HOME", text(codex_home())},
                                          {"VARNEL_FAKE_SCENARIO", text(scenario())}});
  ASSERT_TRUE(wait_until([&] { return desktop.ready(); }, 60s)) << desktop.log();
  App& app = start();
  ASSERT_TRUE(app.window());
  move_to({5, 5});
  const RectF pill = layout(app).pill;
  ASSERT_TRUE(wait_for_pixel(at(app, (pill.left + pill.right) / 2, pill.top + 3), kPillReady, 20s))
      << "the bridge is seen";
  const auto row_current = [&](int row) {
    const RectF r = this->row(app, row, 2);
    return pixel(at(app, r.left + 6, r.top + 6)) == kRowCurrent;
  };
  ASSERT_TRUE(wait_until([&] { return row_current(0); }, 10s))
      << screenshot(app.window(), "auto_switch_start").message();
  // The window's own figures for alice: a quarter of the 5 hours used.
  ASSERT_TRUE(wait_for_pixel(on_bar(app, 0, 1, 0.03), kPlenty, 20s));

  desktop.command("turn");
  EXPECT_TRUE(wait_until([&] { return row_current(1); }, 40s)) << desktop.log();
  EXPECT_EQ(load_index(data_home())->active, "acct-bob");
  EXPECT_GT(status_reach(app), 300) << "已自动切换到 bob@example.com：alice@example.com 额度不足";
  EXPECT_TRUE(screenshot(app.window(), "auto_switched_by_the_bridge"));
  // Alice's row shows the figures of her turn: 4 % of the 5 hours left.
  EXPECT_TRUE(wait_for_pixel(on_bar(app, 0, 1, 0.38), kCritical, 5s));
}

}  // namespace
}  // namespace varnel::test::gui
