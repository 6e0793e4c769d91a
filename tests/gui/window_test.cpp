// The window itself, driven with real input: what it shows for registered accounts with usage
// from fake_codex, the single-instance hand-over, masking, deleting from the compact layout, the
// login card, and the settings file written on exit. Screenshots land in build/screenshots/.
#include "gui/window_fixture.h"
#include "sys/processes.h"

namespace varnel::test::gui {
namespace {

TEST_F(Window, ShowsTheAccountsWithTheirUsage) {
  add_accounts({{"acct-alice", "alice.wonderland@example.com"},
                {"acct-bob", "bob@gmail.com"},
                {"acct-carol", "carol.smith@outlook.com"}});
  App& app = start();
  ASSERT_TRUE(app.window());
  EXPECT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));
  // Row 0's weekly bar is nearly all used: drawn in the critical colour once the figures have
  // arrived, and so is its "3%".
  EXPECT_TRUE(wait_for_pixel(on_bar(app, 0, 2, 0.5), kCritical, 20s)) << app.output();
  EXPECT_TRUE(shows(app, figure_band(app, 0, 2), kCritical));
  // The 5-hour figure (87 % left) is not.
  EXPECT_FALSE(shows(app, figure_band(app, 0, 1), kCritical));
  EXPECT_TRUE(screenshot(app.window(), "full_layout"));
}

TEST_F(Window, ASecondStartBringsTheFirstWindowBack) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  App& first = start({{"VARNEL_ALLOW_MULTI", std::nullopt}});
  ASSERT_TRUE(first.window());
  // The close button hides to the tray by default.
  click(on(first, Target::close));
  ASSERT_TRUE(wait_until([&] { return !IsWindowVisible(first.window()); }, 10s));
  const auto ex_style = [&] { return GetWindowLongPtrW(first.window(), GWL_EXSTYLE); };
  EXPECT_TRUE(wait_until([&] { return (ex_style() & WS_EX_TOOLWINDOW) != 0; }, 5s))
      << "hidden to the tray, it leaves the taskbar";

  App& second = launch({{"VARNEL_ALLOW_MULTI", std::nullopt}});
  EXPECT_EQ(second.wait_exit(15s), 0);
  EXPECT_EQ(find_window(second.pid(), L"VarnelWindow"), nullptr);
  EXPECT_TRUE(wait_until([&] { return IsWindowVisible(first.window()) != FALSE; }, 10s));
  EXPECT_TRUE(wait_until([&] { return (ex_style() & WS_EX_TOOLWINDOW) == 0; }, 5s));
  EXPECT_TRUE(ex_style() & WS_EX_APPWINDOW);

  // Allowed side by side, a further start opens its own window.
  App& third = start({{"VARNEL_ALLOW_MULTI", "1"}});
  EXPECT_NE(third.window(), nullptr);
  EXPECT_NE(third.window(), first.window());
}

TEST_F(Window, PrivacyMasksTheEmailsAndExitSavesTheSettings) {
  add_accounts(
      {{"acct-alice", "alice.wonderland@example.com"}, {"acct-bob", "bob.builder@gmail.com"}});
  write(data_home() / "ui.json", R"({"close_action": "exit", "active_minutes": 1})");
  App& app = start({{"VARNEL_UI_FILE", text(data_home() / "ui.json")}});
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));
  // Measured once the first address is drawn in full, not from an earlier frame.
  ASSERT_TRUE(wait_until([&] { return address_reach(app, 0) > 200; }, 10s));
  const LONG plain = address_reach(app, 0);
  const LONG plain_second = address_reach(app, 1);

  click(on(app, Target::privacy));
  EXPECT_TRUE(wait_until([&] { return address_reach(app, 0) < plain - 60; }, 5s));
  // "alic****@**le.com" and "bob.****@**il.com": both shorter than the addresses they hide.
  EXPECT_LT(address_reach(app, 1), plain_second - 20);
  EXPECT_TRUE(screenshot(app.window(), "masked"));

  const RECT placed = window_rect(app.window());
  click(on(app, Target::close));  // "exit" ends the program
  EXPECT_EQ(app.wait_exit(20s), 0);
  const auto saved = load_ui_settings(data_home() / "ui.json");
  EXPECT_TRUE(saved.masked);
  EXPECT_EQ(saved.close_action, CloseAction::exit);
  EXPECT_EQ(saved.active_minutes, 5u);  // out of range on reading, written back as the default
  EXPECT_EQ(saved.full_panel.origin, (PixelPoint{placed.left, placed.top}));
  EXPECT_FALSE(saved.full_panel.docked);
}

TEST_F(Window, CompactLayoutFollowsTheAccountCountWhenOneIsDeleted) {
  add_accounts({{"acct-alice", "alice@example.com"},
                {"acct-bob", "bob@example.com"},
                {"acct-carol", "carol@example.com"}});
  App& app = start();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));
  click(on(app, Target::to_compact));
  ASSERT_TRUE(wait_until(
      [&] { return window_rect(app.window()).right - window_rect(app.window()).left < 600; }, 10s));
  EXPECT_NEAR(height_dips(app), 270 + 3 * 92, 1);
  EXPECT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));
  EXPECT_TRUE(screenshot(app.window(), "compact_layout"));

  // The third row (carol) ends at the window's bottom band; its menu, opened there, is moved up
  // to stay inside the window.
  const RectF third = row(app, 2, 3);
  const PointF carol{third.left + 86, (third.top + third.bottom) / 2};
  right_click(at(app, carol.x, carol.y));
  Sleep(300);
  click(on(app, Target::menu_delete, {.accounts = 3, .account_menu = carol}));
  ASSERT_TRUE(wait_for_pixel(in_card(app, Overlay::confirm), kCardWhite, 5s));
  EXPECT_TRUE(screenshot(app.window(), "confirm_delete_card"));
  click(on(app, Target::card_confirm, {.overlay = Overlay::confirm}));  // "删除" on the card
  EXPECT_TRUE(wait_until([&] { return std::abs(height_dips(app) - (270 + 2 * 92)) < 1; }, 10s))
      << height_dips(app);
  const auto index = load_index(data_home());
  ASSERT_TRUE(index);
  ASSERT_EQ(index->accounts.size(), 2u);
  EXPECT_FALSE(fs::exists(saved_credential_path(data_home(), "acct-carol").parent_path()));
  EXPECT_TRUE(fs::exists(saved_credential_path(data_home(), "acct-bob")));
}

TEST_F(Window, SwitchAsksFirstAndTheLoginCardCanBeCancelled) {
  add_accounts({{"acct-alice", "alice@example.com"}, {"acct-bob", "bob@example.com"}});
  // The browser never comes back: the card stays until it is cancelled.
  Json scenario = Json::parse(kScenario);
  scenario["login"] = {{"never", true}};
  write(this->scenario(), scenario.dump());
  App& app = start();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));

  click(on(app, Target::row_switch, {.accounts = 2, .current = 0}, 1));  // bob's "切换"
  const POINT card = in_card(app, Overlay::confirm);
  ASSERT_TRUE(wait_for_pixel(card, kCardWhite, 5s));
  EXPECT_TRUE(screenshot(app.window(), "confirm_switch_card"));
  click(on(app, Target::card_cancel, {.overlay = Overlay::confirm}));
  EXPECT_TRUE(wait_until([&] { return pixel(card) != kCardWhite; }, 5s));

  click(on(app, Target::add));
  Sleep(300);
  click(on(app, Target::add_browser, {.add_menu = true}));  // "浏览器登录新账号"
  ASSERT_TRUE(wait_for_pixel(in_card(app, Overlay::login), kCardWhite, 5s));
  EXPECT_TRUE(screenshot(app.window(), "login_card"));
  click(on(app, Target::login_cancel, {.overlay = Overlay::login}));
  EXPECT_TRUE(wait_until([&] { return pixel(in_card(app, Overlay::login)) != kCardWhite; }, 15s))
      << app.output();
  // Nothing was imported.
  EXPECT_EQ(load_index(data_home())->accounts.size(), 2u);
}

// Whether a fake_codex.exe runs anywhere: the tests run one at a time, so one still running once
// the program is gone is a child it left behind.
bool fake_codex_running() {
  for (const auto& [pid, path] : sys::process_snapshot()) {
    if (path && sys::path_compare_key(text(path->filename())) == "fake_codex.exe")
      return true;
  }
  return false;
}

TEST_F(Window, ExitDuringABrowserLoginLeavesNothingBehind) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  Json scenario = Json::parse(kScenario);
  scenario["login"] = {{"never", true}};
  write(this->scenario(), scenario.dump());
  write(ui_file(), R"({"close_action": "exit"})");
  App& app = start();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));

  click(on(app, Target::add));
  Sleep(300);
  click(on(app, Target::add_browser, {.add_menu = true}));  // "浏览器登录新账号"
  ASSERT_TRUE(wait_for_pixel(in_card(app, Overlay::login), kCardWhite, 5s));
  const fs::path folder = data_home() / fmt::format("login-{}", app.pid());
  ASSERT_TRUE(wait_until([&] { return fs::exists(folder) && fake_codex_running(); }, 10s));

  PostMessageW(app.window(), WM_CLOSE, 0, 0);  // "exit" ends the program
  EXPECT_EQ(app.wait_exit(20s), 0);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(wait_until([] { return !fake_codex_running(); }, 5s)) << "the login's child";
  EXPECT_EQ(load_index(data_home())->accounts.size(), 1u);
}

}  // namespace
}  // namespace varnel::test::gui
