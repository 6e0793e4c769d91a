// The tray icon and the mouse capture: the icon comes back after Explorer restarts, its left
// click hides and shows the window, its "退出" ends the program with the settings saved, and a
// thumb drag that loses the capture midway ends there.
#include "gui/window_fixture.h"

#include <shellapi.h>

#include "ui/ui_view.h"

namespace varnel::test::gui {
namespace {

constexpr UINT kMsgTray = WM_APP + 2;

// Whether the shell knows the window's tray icon: only a listed icon can be modified.
bool tray_icon_listed(HWND hwnd) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  wcsncpy(data.szTip, L"Varnel", 127);
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

TEST_F(Window, TrayIconComesBackWhenTheTaskbarIsCreatedAgain) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  App& app = start();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_until([&] { return tray_icon_listed(app.window()); }, 10s));

  // Explorer restarted: its icons are gone, and it tells every top-level window.
  NOTIFYICONDATAW gone{};
  gone.cbSize = sizeof gone;
  gone.hWnd = app.window();
  gone.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
  ASSERT_FALSE(tray_icon_listed(app.window()));
  PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(wait_until([&] { return tray_icon_listed(app.window()); }, 10s));
}

// The tray's menu as a popup window of the program's.
HWND tray_menu() {
  return FindWindowW(L"#32768", nullptr);
}

TEST_F(Window, TrayClickHidesAndShowsAndItsExitSavesTheSettings) {
  add_accounts({{"acct-alice", "alice.wonderland@example.com"}});
  App& app = start();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));

  PostMessageW(app.window(), kMsgTray, 1, WM_LBUTTONUP);
  ASSERT_TRUE(wait_until([&] { return !IsWindowVisible(app.window()); }, 5s));
  PostMessageW(app.window(), kMsgTray, 1, WM_LBUTTONUP);
  ASSERT_TRUE(wait_until([&] { return IsWindowVisible(app.window()) != FALSE; }, 5s));

  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));
  const LONG plain = address_reach(app, 0);
  click(on(app, Target::privacy));
  ASSERT_TRUE(wait_until([&] { return address_reach(app, 0) < plain - 60; }, 5s));
  const RECT placed = window_rect(app.window());
  PostMessageW(app.window(), kMsgTray, 1, WM_RBUTTONUP);
  ASSERT_TRUE(wait_until([] { return tray_menu() && IsWindowVisible(tray_menu()); }, 5s));
  const RECT menu = window_rect(tray_menu());
  click({(menu.left + menu.right) / 2, (menu.top + menu.bottom) / 2});  // "退出"
  EXPECT_EQ(app.wait_exit(20s), 0);
  const auto saved = load_ui_settings(ui_file());
  EXPECT_TRUE(saved.masked);
  EXPECT_EQ(saved.full_panel.origin, (PixelPoint{placed.left, placed.top}));
}

TEST_F(Window, ThumbDragEndsWhenTheCaptureIsLost) {
  std::vector<Login> logins;
  for (int i = 0; i < 10; ++i)
    logins.push_back({fmt::format("acct-{}", i), fmt::format("user{}@example.com", i)});
  add_accounts(logins);
  App& app = start();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));

  const LayoutRects rects = layout_rects({.accounts = 10, .current = 0});
  ASSERT_TRUE(rects.thumb);
  const float x = (rects.thumb->left + rects.thumb->right) / 2;
  const float y = rects.thumb->top + 20;
  // Dragged 60 DIPs down the thumb's top is at about 242; a probe just below it shows the thumb.
  const float probe = rects.thumb->top + 80;
  move_to(at(app, x, y));
  detail::send({detail::mouse(MOUSEEVENTF_LEFTDOWN)});
  move_to(at(app, x, y + 60));
  ASSERT_TRUE(wait_for_pixel(at(app, x, probe), colour::accent, 5s)) << "dragging";

  // Something else takes the capture (Alt+Tab, a dialog): the button goes up elsewhere.
  SendMessageW(app.window(), WM_CANCELMODE, 0, 0);
  move_to({5, window_rect(app.window()).bottom + 100});
  detail::send({detail::mouse(MOUSEEVENTF_LEFTUP)});
  EXPECT_TRUE(wait_for_pixel(at(app, x, probe), colour::thumb, 5s)) << "the drag ended";
  // Plain moves over the window no longer scroll the list.
  move_to(at(app, x, y + 300));
  Sleep(500);
  EXPECT_EQ(pixel(at(app, x, probe)), colour::thumb);
}

}  // namespace
}  // namespace varnel::test::gui
