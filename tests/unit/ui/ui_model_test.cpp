// The window's rules without a window: what each click, key, wheel notch, tick and finished job
// does to the state and which effects the window has to carry out. Click points come from the
// layout's own rectangles.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/ui_model.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// The model reads time only through the function given to its constructor. This variable is
// therefore the whole clock: tests set it and move it forward by hand.
SteadyClock::time_point fake_now;
SteadyClock::time_point clock_now() {
  return fake_now;
}

// Builds a model whose accounts have ids acct-0, acct-1 and so on, with index `current` (1 by
// default) marked current. The emails have local parts long enough for masking to show.
WindowModel model_with(int accounts, int current = 1) {
  WindowModel m(&clock_now);
  for (int i = 0; i < accounts; ++i) {
    AccountEntry e;
    e.record.id = "acct-" + std::to_string(i);
    e.record.email = "user" + std::to_string(i) + "abcdef@example.com";
    e.current = i == current;
    m.accounts.push_back(e);
  }
  return m;
}

// The centre of the hot rectangle of `target` (and `row`) as the layout has it now.
PointF centre(const WindowModel& m, Target target, int row = -1) {
  // The first matching hot rectangle wins. A row of −1 matches any row, which suits targets that
  // are not tied to a row.
  for (const Hot& h : m.rects().hot) {
    if (h.hit.target == target && (row < 0 || h.hit.row == row))
      return {(h.rect.left + h.rect.right) / 2, (h.rect.top + h.rect.bottom) / 2};
  }
  // ADD_FAILURE marks the test failed without stopping it, so the caller still gets a point back.
  ADD_FAILURE() << "no hot rectangle for target " << static_cast<int>(target) << " row " << row;
  return {-1, -1};
}

// Only the kinds of the effects are kept, in order, so a case can compare the whole sequence with
// one vector.
std::vector<Do> kinds(const Effects& effects) {
  std::vector<Do> out;
  for (const Effect& e : effects)
    out.push_back(e.what);
  return out;
}

// The overlay states a click can meet, each set up as the user would reach it.
enum class State { none, add_menu, account_menu, confirm, login, settings, update };

// Three accounts, with account 1 current. Every state except update is reached through the model's
// own clicks or open_settings, so the set-up runs the same code a user would.
WindowModel in_state(State state) {
  WindowModel m = model_with(3);
  switch (state) {
    case State::none:
      break;
    case State::add_menu:
      m.click(centre(m, Target::add));
      break;
    case State::account_menu:
      m.right_click(centre(m, Target::row, 0));
      break;
    case State::confirm:
      // Row 0 is not the current account, so its switch button opens a confirmation card.
      m.click(centre(m, Target::row_switch, 0));
      break;
    case State::login:
      m.click(centre(m, Target::add));
      m.click(centre(m, Target::add_browser));
      break;
    case State::settings:
      m.open_settings({});
      break;
    case State::update:
      m.overlay = Overlay::update;
      break;
  }
  return m;
}

// Each case starts from a fresh model in its state and clicks the centre of one target. It then
// checks the effects in order, the overlay afterwards and, when given, a custom check.
TEST(WindowModel, EveryClickTargetInEveryOverlayState) {
  struct Case {
    State state;
    Target target;
    int row;
    std::vector<Do> effects;
    Overlay overlay_after;
    std::function<void(const WindowModel&, const Effects&)> check = nullptr;
  };
  // R shortens Do::repaint, which ends almost every effect list; the close click is the one case
  // in this table without it.
  const auto R = Do::repaint;
  const std::vector<Case> cases = {
      {State::none, Target::dock, -1, {Do::toggle_dock, R}, Overlay::none},
      {State::none, Target::settings, -1, {Do::open_settings, R}, Overlay::none},
      {State::none, Target::minimise, -1, {Do::minimise, R}, Overlay::none},
      {State::none, Target::close, -1, {Do::hide_to_tray}, Overlay::none},
      {State::none,
       Target::to_compact,
       -1,
       {Do::switch_layout, R},
       Overlay::none,
       [](const WindowModel&, const Effects& e) { EXPECT_TRUE(e[0].compact); }},
      {State::none, Target::refresh_all, -1, {Do::refresh_all, R}, Overlay::none},
      {State::none,
       Target::privacy,
       -1,
       {R},
       Overlay::none,
       [](const WindowModel& m, const Effects&) { EXPECT_TRUE(m.settings.masked); }},
      {State::none,
       Target::add,
       -1,
       {R},
       Overlay::none,
       [](const WindowModel& m, const Effects&) { EXPECT_TRUE(m.add_menu); }},
      {State::none, Target::row, 2, {R}, Overlay::none},
      {State::none,
       Target::row_switch,
       0,
       {R},
       Overlay::confirm,
       [](const WindowModel& m, const Effects&) {
         // The card records which account it is for, so confirming it later switches to acct-0
         // (see card_confirm below).
         ASSERT_TRUE(m.confirm);
         EXPECT_EQ(m.confirm->kind, ConfirmKind::switch_account);
         EXPECT_EQ(m.confirm->account_id, "acct-0");
       }},
      {State::none,
       Target::row_switch,
       1,
       {R},
       Overlay::none,
       [](const WindowModel& m, const Effects&) { EXPECT_EQ(m.status, "已经是当前账号"); }},
      {State::none, Target::locate, -1, {R}, Overlay::none},

      {State::add_menu,
       Target::add_register,
       -1,
       {Do::register_current, R},
       Overlay::none,
       [](const WindowModel& m, const Effects&) { EXPECT_FALSE(m.add_menu); }},
      {State::add_menu,
       Target::add_browser,
       -1,
       {Do::start_login, R},
       Overlay::login,
       [](const WindowModel& m, const Effects&) {
         EXPECT_EQ(m.login, LoginStage::waiting);
         EXPECT_EQ(m.status, "已打开浏览器登录页，请完成授权…");
       }},
      // Beside the menu (its own button too) a click only closes it.
      {State::add_menu,
       Target::dock,
       -1,
       {R},
       Overlay::none,
       [](const WindowModel& m, const Effects&) { EXPECT_FALSE(m.add_menu); }},

      {State::account_menu,
       Target::menu_refresh,
       -1,
       {Do::refresh_account, R},
       Overlay::none,
       [](const WindowModel& m, const Effects& e) {
         // The refresh effect carries row 0, the row the menu was opened on, and the menu closes.
         EXPECT_EQ(e[0].row, 0);
         EXPECT_FALSE(m.account_menu_at);
       }},
      {State::account_menu, Target::menu_switch, -1, {R}, Overlay::confirm},
      {State::account_menu,
       Target::menu_delete,
       -1,
       {R},
       Overlay::confirm,
       [](const WindowModel& m, const Effects&) {
         EXPECT_EQ(m.confirm->kind, ConfirmKind::delete_account);
       }},
      {State::account_menu,
       Target::refresh_all,
       -1,
       {R},
       Overlay::none,
       [](const WindowModel& m, const Effects&) { EXPECT_FALSE(m.account_menu_at); }},

      {State::confirm,
       Target::card_cancel,
       -1,
       {R},
       Overlay::none,
       [](const WindowModel& m, const Effects&) { EXPECT_FALSE(m.confirm); }},
      {State::confirm,
       Target::card_confirm,
       -1,
       {Do::start_switch, R},
       Overlay::none,
       [](const WindowModel&, const Effects& e) { EXPECT_EQ(e[0].account_id, "acct-0"); }},

      {State::login,
       Target::login_cancel,
       -1,
       {Do::cancel_login, R},
       Overlay::login,
       [](const WindowModel& m, const Effects&) {
         // Cancelling does not leave the login overlay at once: the stage moves to cancelling
         // until the login result comes in.
         EXPECT_EQ(m.login, LoginStage::cancelling);
         EXPECT_EQ(m.status, "正在取消登录…");
       }},

      {State::settings, Target::settings_save, -1, {Do::save_settings, R}, Overlay::settings},
      {State::settings, Target::settings_cancel, -1, {Do::close_settings, R}, Overlay::settings},
      {State::settings, Target::check_update, -1, {Do::check_update, R}, Overlay::settings},
      {State::settings,
       Target::close_to_exit,
       -1,
       {Do::focus_settings, R},
       Overlay::settings,
       [](const WindowModel& m, const Effects&) {
         // Choosing exit also moves keyboard focus to that choice, which is why the effect is
         // focus_settings.
         EXPECT_EQ(m.settings_page->form.choice, CloseAction::exit);
         EXPECT_EQ(m.settings_page->form.focus, SettingsStop::to_exit);
       }},
      {State::settings,
       Target::close_to_tray,
       -1,
       {Do::focus_settings, R},
       Overlay::settings,
       [](const WindowModel& m, const Effects&) {
         EXPECT_EQ(m.settings_page->form.choice, CloseAction::tray);
       }},
      {State::settings,
       Target::auto_switch,
       -1,
       {Do::focus_settings, R},
       Overlay::settings,
       [](const WindowModel& m, const Effects&) {
         EXPECT_TRUE(m.settings_page->form.auto_switch);
         EXPECT_EQ(m.settings_page->form.focus, SettingsStop::auto_switch);
       }},

      {State::update, Target::update_skip, -1, {Do::update_prompt, R}, Overlay::update},
      {State::update, Target::update_cancel, -1, {Do::update_prompt, R}, Overlay::update},
      {State::update,
       Target::update_confirm,
       -1,
       {Do::update_prompt, R},
       Overlay::update,
       [](const WindowModel&, const Effects& e) {
         // All three update buttons give the same update_prompt effect; the target it carries
         // tells them apart.
         EXPECT_EQ(e[0].target, Target::update_confirm);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(c.state) << " target "
                                    << static_cast<int>(c.target));
    WindowModel m = in_state(c.state);
    // A target of the main window is clicked where it is drawn without the overlay.
    const bool beside = (c.state == State::add_menu && c.target == Target::dock) ||
                        (c.state == State::account_menu && c.target == Target::refresh_all);
    // For the two beside-the-menu cases the point comes from a fresh three-account model with
    // nothing open, so it is the button's own position under the menu.
    const PointF at = beside ? centre(model_with(3), c.target) : centre(m, c.target, c.row);
    const Effects effects = m.click(at);
    EXPECT_EQ(kinds(effects), c.effects);
    // The overlay is still settings after save or cancel, and still update after a prompt button.
    // The model only asks for the effect, and the window carries it out.
    EXPECT_EQ(m.overlay, c.overlay_after);
    if (c.check)
      c.check(m, effects);
  }
}

// Only the four overlays that cover the window are tried. The two menus are left out because a
// click beside them closes them, as the table above shows.
TEST(WindowModel, AnOverlayIsAllThatReacts) {
  const WindowModel bare = model_with(3);
  for (State state : {State::confirm, State::login, State::settings, State::update}) {
    WindowModel m = in_state(state);
    const std::string status = m.status;
    for (Target t : {Target::dock, Target::close, Target::add, Target::refresh_all}) {
      // Points come from the bare model, where they are the main window's buttons. Behind an
      // overlay each click yields just a repaint.
      EXPECT_EQ(kinds(m.click(centre(bare, t))), std::vector<Do>{Do::repaint});
    }
    EXPECT_EQ(kinds(m.click(centre(bare, Target::row_switch, 0))), std::vector<Do>{Do::repaint});
    // Right-click, double-click and wheel are ignored entirely: no effects, not even a repaint.
    EXPECT_TRUE(m.right_click(centre(bare, Target::row, 0)).empty());
    EXPECT_TRUE(m.double_click(centre(bare, Target::row, 0)).empty());
    EXPECT_TRUE(m.wheel(-120).empty());
    EXPECT_FALSE(m.account_menu_at);
    // The status line set while reaching the state, such as the browser message for login, is left
    // as it was.
    EXPECT_EQ(m.status, status);
  }
}

// The system's close request and the close button both follow settings.close_action. The default
// hides to the tray; exit gives Do::exit alone.
TEST(WindowModel, CloseFollowsTheSetting) {
  WindowModel m = model_with(1);
  EXPECT_EQ(kinds(m.close_requested()), std::vector<Do>{Do::hide_to_tray});
  m.settings.close_action = CloseAction::exit;
  EXPECT_EQ(kinds(m.click(centre(m, Target::close))), std::vector<Do>{Do::exit});
}

// Runs once per kind of task, each with its own busy status text.
TEST(WindowModel, OneTaskAtATime) {
  struct Case {
    TaskKind running;
    const char* status;
  };
  for (const Case& c : {Case{TaskKind::switch_account, "等待当前轮完成"},
                        Case{TaskKind::seamless_check, "连接无感后台"}}) {
    WindowModel m = model_with(3);
    // A card opened before the task started still does not start a second one.
    m.click(centre(m, Target::row_switch, 0));
    m.begin_task(c.running);
    // Confirming a card opened before begin_task only repaints. The card closes, and the status
    // says why instead of a switch starting.
    EXPECT_EQ(kinds(m.click(centre(m, Target::card_confirm))), std::vector<Do>{Do::repaint});
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.overlay, Overlay::none);

    m.status.clear();
    // A new switch while busy opens no card at all and shows the same status.
    m.click(centre(m, Target::row_switch, 2));
    EXPECT_EQ(m.overlay, Overlay::none);
    EXPECT_EQ(m.status, c.status);
    // No account menu while busy; deleting needs no task slot.
    EXPECT_TRUE(m.right_click(centre(m, Target::row, 0)).empty());
    // Clearing busy alone is enough for the account menu to open again.
    m.busy.reset();
    m.right_click(centre(m, Target::row, 0));
    m.click(centre(m, Target::menu_delete));
    EXPECT_EQ(m.overlay, Overlay::confirm);
    // The delete confirmation produces delete_account even though begin_task was called above.
    EXPECT_EQ(kinds(m.click(centre(m, Target::card_confirm))),
              (std::vector<Do>{Do::delete_account, Do::repaint}));
  }

  // The current account cannot be deleted, nor switched to.
  WindowModel m = model_with(3);
  // Row 1 is current. Its menu still opens, but choosing delete opens no card and sets a status
  // telling the user to switch first.
  m.right_click(centre(m, Target::row, 1));
  m.click(centre(m, Target::menu_delete));
  EXPECT_EQ(m.overlay, Overlay::none);
  EXPECT_EQ(m.status, "当前账号不能删除，请先切换到其它账号");
}

// For a switch, begin_task sets busy to the switching text and puts the seamless state to
// connecting.
TEST(WindowModel, TaskResults) {
  WindowModel m = model_with(2);
  m.begin_task(TaskKind::switch_account);
  EXPECT_EQ(m.busy, "切换中");
  EXPECT_EQ(m.seamless, SeamlessState::connecting);
  // Progress events only replace the status; the task stays open.
  m.task_event({TaskStage::progress, "正在关闭 Codex"});
  EXPECT_EQ(m.status, "正在关闭 Codex");
  EXPECT_TRUE(m.task);
  const Effects done = m.task_event({TaskStage::succeeded, "已切换"});
  // On success the window is asked to reload the accounts, refresh the current one and show the
  // message, in that order. Task and busy are cleared and seamless becomes ready.
  EXPECT_EQ(kinds(done), (std::vector<Do>{Do::reload_accounts, Do::refresh_current, Do::show_status,
                                          Do::repaint}));
  EXPECT_EQ(done[2].text, "已切换");
  EXPECT_FALSE(m.task);
  EXPECT_FALSE(m.busy);
  EXPECT_EQ(m.seamless, SeamlessState::ready);

  m.begin_task(TaskKind::seamless_check);
  // A failure gives only a repaint. The status is the reason prefixed by the task kind (连接失败： for
  // the seamless check, 切换失败： for a switch), and after the failed check the seamless state is
  // unknown.
  EXPECT_EQ(kinds(m.task_event({TaskStage::failed, "超时"})), std::vector<Do>{Do::repaint});
  EXPECT_EQ(m.status, "连接失败：超时");
  EXPECT_EQ(m.seamless, SeamlessState::unknown);
  m.begin_task(TaskKind::switch_account);
  m.task_event({TaskStage::failed, "超时"});
  EXPECT_EQ(m.status, "切换失败：超时");
}

TEST(WindowModel, StatusTextsAreMaskedWhenMaskingIsOn) {
  WindowModel m = model_with(1);
  m.settings.masked = true;
  m.click(centre(m, Target::add));
  m.click(centre(m, Target::add_browser));
  const Effects imported = m.login_result(true, "abcdefghi@gmail.com");
  // A successful import reloads the accounts, then asks for refresh_unread (not refresh_current as
  // after a switch), then shows the status. The login overlay closes and the stage resets.
  EXPECT_EQ(kinds(imported), (std::vector<Do>{Do::reload_accounts, Do::refresh_unread,
                                              Do::show_status, Do::repaint}));
  EXPECT_EQ(imported[2].text, "已登录并导入 abcd****@**il.com");
  EXPECT_EQ(m.overlay, Overlay::none);
  EXPECT_EQ(m.login, LoginStage::none);
  EXPECT_EQ(m.shown_email(m.accounts[0]), "user****@**le.com");

  m.settings.masked = false;
  // With masking off the same call shows the full address, and it still gives a status although no
  // login is pending any more.
  EXPECT_EQ(m.login_result(true, "abcdefghi@gmail.com")[2].text,
            "已登录并导入 abcdefghi@gmail.com");
  // A failed login reports its reason after the 浏览器登录： prefix.
  m.login_result(false, "已取消");
  EXPECT_EQ(m.status, "浏览器登录：已取消");
}

// A status lives for exactly 4 s: at +4 s it is kept, 1 ms later it is cleared. expire_status
// returns true only when it actually cleared something.
TEST(WindowModel, StatusLineExpiresButNotWhileBusy) {
  WindowModel m = model_with(1);
  fake_now = SteadyClock::time_point{} + 100s;
  m.set_status("刷新成功");
  EXPECT_FALSE(m.expire_status(fake_now + 4s));
  EXPECT_TRUE(m.expire_status(fake_now + 4s + 1ms));
  EXPECT_TRUE(m.status.empty());
  EXPECT_FALSE(m.expire_status(fake_now + 10s));  // nothing left to clear

  m.set_status("正在连接无感后台，窗口保持打开…");
  // While a task runs the status never expires, not even 60 s later.
  m.begin_task(TaskKind::switch_account);
  EXPECT_FALSE(m.expire_status(fake_now + 60s));
  m.task_event({TaskStage::failed, "x"});
  fake_now += 10s;
  // The failure ends the busy state, so the status, stamped at 100 s, expires normally at 110 s.
  EXPECT_EQ(m.status_at, fake_now - 10s);
  EXPECT_TRUE(m.expire_status(fake_now));
}

// One notch is 120 units of delta. A notch moves 72 px in the full layout and 60 px in the compact
// one, clamped to the range; 60 units move nothing.
TEST(WindowModel, WheelMovesOneStepPerNotch) {
  struct Case {
    bool compact;
    int delta;
    float scroll;
  };
  const std::vector<Case> cases = {
      {false, -120, 72}, {false, -240, 144}, {false, -120 * 10, 188},  // clamped to the range
      {false, 120, 0},   {true, -120, 60},   {true, -360, 180},
      {false, -60, 0},  // less than a notch moves nothing
  };
  for (const Case& c : cases) {
    WindowModel m = model_with(10);
    m.compact = c.compact;
    m.compact_max = 454;
    // Each case opens the add menu first, to check that the wheel also closes it.
    m.click(centre(m, Target::add));  // an open menu closes on the wheel
    EXPECT_EQ(kinds(m.wheel(c.delta)), std::vector<Do>{Do::repaint});
    EXPECT_FLOAT_EQ(m.scroll(), c.scroll) << c.compact << " " << c.delta;
    EXPECT_FALSE(m.add_menu);
  }
}

// Clicking the thumb asks the window to capture the mouse, so moves keep arriving while the button
// is held.
TEST(WindowModel, ThumbDragEndsOnReleaseOrLostCapture) {
  WindowModel m = model_with(10);
  const PointF thumb = centre(m, Target::scroll_thumb);
  EXPECT_EQ(kinds(m.click(thumb)), (std::vector<Do>{Do::capture_mouse, Do::repaint}));
  m.mouse_move({thumb.x, thumb.y + 100});
  const float dragged = m.scroll();
  EXPECT_GT(dragged, 0);
  // Release asks for the capture to go; later moves leave the scroll where the drag put it.
  EXPECT_EQ(kinds(m.button_up()), (std::vector<Do>{Do::release_mouse, Do::repaint}));
  m.mouse_move({thumb.x, thumb.y + 300});
  EXPECT_FLOAT_EQ(m.scroll(), dragged);

  // Alt+Tab mid-drag: the capture goes and plain moves no longer scroll.
  m.click(centre(m, Target::scroll_thumb));
  // After capture is lost the model only repaints, with no release, and clears dragging_thumb. A
  // second loss with no drag gives no effects.
  EXPECT_EQ(kinds(m.capture_lost()), std::vector<Do>{Do::repaint});
  EXPECT_FALSE(m.dragging_thumb);
  m.mouse_move({thumb.x, thumb.y + 300});
  EXPECT_FLOAT_EQ(m.scroll(), dragged);
  EXPECT_TRUE(m.capture_lost().empty());
}

// A double-click on a row asks for that row's refresh with no repaint; on a button it does
// nothing.
TEST(WindowModel, DoubleClickRefreshesARowOrTheCurrentCard) {
  WindowModel m = model_with(3);
  Effects e = m.double_click(centre(m, Target::row, 2));
  ASSERT_EQ(kinds(e), std::vector<Do>{Do::refresh_account});
  EXPECT_EQ(e[0].row, 2);
  EXPECT_TRUE(m.double_click(centre(m, Target::dock)).empty());
  m.compact = true;
  // In the compact layout the current card stands for the current account, row 1 here.
  e = m.double_click(centre(m, Target::current_card));
  ASSERT_EQ(kinds(e), std::vector<Do>{Do::refresh_account});
  EXPECT_EQ(e[0].row, 1);
}

// key returns no value when it leaves the key to the window, and an effect list when it took the
// key.
TEST(WindowModel, SettingsPageKeyboard) {
  WindowModel m = model_with(1);
  EXPECT_FALSE(m.key(Key::tab));  // nothing open: the keys go their usual way
  m.open_settings({});
  SettingsForm& form = m.settings_page->form;
  EXPECT_EQ(kinds(*m.key(Key::back_tab)), std::vector<Do>{Do::focus_settings});
  EXPECT_EQ(form.focus, SettingsStop::to_exit);  // Shift+Tab from nowhere wraps to the last
  EXPECT_EQ(kinds(*m.key(Key::tab)), std::vector<Do>{Do::focus_settings});
  EXPECT_EQ(form.focus, SettingsStop::active);  // and Tab wraps to the first
  // Space on a text field is not taken, so it reaches the field as typing.
  EXPECT_FALSE(m.key(Key::space));              // typed into the focused field
  // Three Tabs from active land on auto_switch, where Space toggles the box with just a repaint.
  m.key(Key::tab);
  m.key(Key::tab);
  m.key(Key::tab);
  EXPECT_EQ(form.focus, SettingsStop::auto_switch);
  EXPECT_EQ(kinds(*m.key(Key::space)), std::vector<Do>{Do::repaint});
  EXPECT_TRUE(form.auto_switch);
  m.key(Key::tab);
  m.key(Key::tab);
  EXPECT_EQ(form.focus, SettingsStop::to_tray);
  // Two more Tabs reach to_tray, where an arrow key flips the close choice to exit and moves focus
  // with it.
  EXPECT_EQ(kinds(*m.key(Key::arrow)), std::vector<Do>{Do::focus_settings});
  EXPECT_EQ(form.choice, CloseAction::exit);
  // Enter saves and Escape closes the page, both as effects for the window to run.
  EXPECT_EQ(kinds(*m.key(Key::enter)), std::vector<Do>{Do::save_settings});
  EXPECT_EQ(kinds(*m.key(Key::escape)), std::vector<Do>{Do::close_settings});
}

// In the update prompt, Shift+Tab is forwarded with the key carried in the effect, while an arrow
// is not taken.
TEST(WindowModel, UpdatePromptKeysAndEscape) {
  WindowModel m = model_with(1);
  m.overlay = Overlay::update;
  const auto taken = m.key(Key::back_tab);
  ASSERT_TRUE(taken);
  EXPECT_EQ(kinds(*taken), (std::vector<Do>{Do::update_key, Do::repaint}));
  EXPECT_EQ((*taken)[0].prompt_key, PromptKey::back_tab);
  EXPECT_FALSE(m.key(Key::arrow));
  // While the download runs the prompt takes no key, not even Escape.
  m.update_busy = true;  // the download runs: nothing reacts
  EXPECT_FALSE(m.key(Key::escape));

  // Esc in the window closes menus and a confirmation card, nothing else.
  WindowModel w = model_with(3);
  w.click(centre(w, Target::row_switch, 0));
  w.escape();
  EXPECT_EQ(w.overlay, Overlay::none);
  EXPECT_FALSE(w.confirm);
  w.open_settings({});
  w.escape();
  // escape() closes the confirmation card but leaves the settings page open; that page closes
  // through its own Escape key, which yields close_settings.
  EXPECT_EQ(w.overlay, Overlay::settings);
}

}  // namespace
}  // namespace varnel
