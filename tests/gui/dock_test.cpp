// Docking to the top edge with its slides, the shadow window, and the settings page, driven with
// real input. Screenshots land in build/screenshots/.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/ranges.h>

#include "gui/window_fixture.h"
#include "support/top_window.h"

namespace varnel::test::gui {
namespace {

RECT work_area() {
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  return work;
}

// Every count of queries running at once that fake_codex logged.
std::vector<int> running_counts(const fs::path& dir) {
  std::vector<int> counts;
  std::ifstream in(dir / "running.log");
  for (int n; in >> n;)
    counts.push_back(n);
  return counts;
}

// Whether a settings field shows its text: a pixel near its middle as dark as the text colour.
bool field_shows_text(HWND field) {
  RECT r{};
  if (!field || !GetWindowRect(field, &r))
    return false;
  const LONG middle = (r.left + r.right) / 2;
  for (LONG y = r.top; y < r.bottom; ++y) {
    for (LONG x = middle - 8; x <= middle + 8; ++x) {
      const std::uint32_t c = pixel({x, y});
      if (((c >> 16) & 0xFF) < 0x60 && ((c >> 8) & 0xFF) < 0x60 && (c & 0xFF) < 0x60)
        return true;
    }
  }
  return false;
}

class Docking : public Window {
 protected:
  bool docked_in_view(const App& app) const {
    const RECT r = window_rect(app.window());
    return IsWindowVisible(app.window()) && r.top == work_area().top;
  }
};

TEST_F(Docking, PanelSlidesOutWhenLeftAndBackInFromTheTopEdge) {
  add_accounts({{"acct-alice", "alice@example.com"}, {"acct-bob", "bob@example.com"}});
  App& app = start({{"VARNEL_PREVIEW", std::nullopt}});
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));

  move_to({600, 600});
  click(on(app, Target::dock));
  const auto ex_style = [&] { return GetWindowLongPtrW(app.window(), GWL_EXSTYLE); };
  ASSERT_TRUE(wait_until([&] { return (ex_style() & WS_EX_TOPMOST) != 0; }, 5s));
  EXPECT_TRUE(docked_in_view(app));
  EXPECT_TRUE(ex_style() & WS_EX_TOOLWINDOW) << "no taskbar button while docked";
  EXPECT_TRUE(screenshot(app.window(), "docked_panel"));

  // Away from the panel it slides up and is hidden, not merely off-screen.
  const RECT placed = window_rect(app.window());
  move_to({placed.left + 100, placed.bottom + 150});
  ASSERT_TRUE(wait_until([&] { return !IsWindowVisible(app.window()); }, 5s));
  EXPECT_EQ(window_rect(app.window()).top, work_area().top - (placed.bottom - placed.top));

  // Touching the top edge above it brings it back.
  move_to({placed.left + 300, work_area().top + 1});
  EXPECT_TRUE(wait_until([&] { return docked_in_view(app); }, 5s));

  // Undocked, it is an ordinary window again.
  click(on(app, Target::dock));
  EXPECT_TRUE(wait_until([&] { return (ex_style() & WS_EX_TOPMOST) == 0; }, 5s));
  move_to({placed.left + 100, placed.bottom + 150});
  Sleep(600);
  EXPECT_TRUE(IsWindowVisible(app.window()));
}

TEST_F(Docking, PreviewKeepsTheDockedPanelInView) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  App& app = start();  // VARNEL_PREVIEW is set by default
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));
  click(on(app, Target::dock));
  ASSERT_TRUE(wait_until(
      [&] { return (GetWindowLongPtrW(app.window(), GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }, 5s));
  const RECT placed = window_rect(app.window());
  move_to({placed.left + 100, placed.bottom + 150});
  Sleep(1000);
  EXPECT_TRUE(docked_in_view(app));
}

TEST_F(Docking, ShadowSitsBehindTheWindowAndHidesWithIt) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  App& app = start();
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));
  HWND shadow = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        shadow = test::find_window(app.pid(), L"VarnelShadowWindow");
        return shadow && IsWindowVisible(shadow);
      },
      5s));
  const LONG_PTR ex = GetWindowLongPtrW(shadow, GWL_EXSTYLE);
  EXPECT_EQ(ex & (WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_NOACTIVATE),
            WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_NOACTIVATE)
      << "layered, and clicks pass through it";
  const RECT main = window_rect(app.window());
  const RECT around = window_rect(shadow);
  const LONG margin = std::lround(24 * scale_);
  EXPECT_EQ(around.left, main.left - margin);
  EXPECT_EQ(around.bottom, main.bottom + margin);
  // Hidden windows (Wine's IME window, for one) may sit anywhere in the z-order; only a visible
  // window between the two would cover the shadow.
  HWND behind = GetWindow(app.window(), GW_HWNDNEXT);
  while (behind && behind != shadow && !IsWindowVisible(behind))
    behind = GetWindow(behind, GW_HWNDNEXT);
  EXPECT_EQ(behind, shadow) << "directly behind the window";
  EXPECT_TRUE(screenshot(shadow, "shadow"));

  click(on(app, Target::minimise));
  EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(shadow); }, 5s));
}

TEST_F(Docking, SettingsPageSavesAndTheNewConcurrencyHoldsAtOnce) {
  std::vector<Login> logins;
  for (int i = 0; i < 10; ++i)
    logins.emplace_back(fmt::format("acct-{}", i), fmt::format("user{}@example.com", i));
  add_accounts(logins);
  const fs::path running = tmp_.path() / "running";
  fs::create_directories(running);
  const auto use_delay = [&](int ms) {
    Json scenario = Json::parse(kScenario);
    scenario["usage"]["delay_ms"] = ms;
    scenario["usage"]["running_dir"] = text(running);
    write(this->scenario(), scenario.dump());
  };
  use_delay(800);
  const fs::path ui = data_home() / "ui.json";
  write(ui, R"({"usage_concurrency": 2})");
  App& app = start({{"VARNEL_UI_FILE", text(ui)}});
  ASSERT_TRUE(app.window());
  // The start-up pass: ten queries, never more than two at once.
  ASSERT_TRUE(wait_until([&] { return running_counts(running).size() == 10; }, 60s))
      << running_counts(running).size();
  const auto first = running_counts(running);
  EXPECT_LE(*std::max_element(first.begin(), first.end()), 2);

  click(on(app, Target::settings));
  const POINT page = in_card(app, Overlay::settings);
  ASSERT_TRUE(wait_for_pixel(page, kCardWhite, 5s));
  ASSERT_TRUE(activate(app.window()));
  for (int i = 0; i < 3; ++i)
    press_key(VK_TAB);  // to the concurrency field, its text selected
  press_key('8');
  // The fields are child windows: the frame must not be drawn over them.
  EXPECT_TRUE(wait_until([&] { return field_shows_text(GetDlgItem(app.window(), 202)); }, 5s));
  const RectF to_exit = settings_rects(height_dips(app)).to_exit;
  const float middle = (to_exit.top + to_exit.bottom) / 2;
  click(on(app, Target::close_to_exit, {.overlay = Overlay::settings}));  // "退出软件"
  // The screenshot waits for the choice to be drawn: its circle fills.
  EXPECT_TRUE(
      wait_until([&] { return pixel(at(app, to_exit.left + 10, middle)) != kCardWhite; }, 5s));
  EXPECT_TRUE(screenshot(app.window(), "settings_page"));
  press_key(VK_RETURN);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto saved = load_ui_settings(ui);
        return saved.usage_concurrency == 8 && saved.close_action == CloseAction::exit;
      },
      5s));
  EXPECT_TRUE(wait_until([&] { return pixel(page) != kCardWhite; }, 5s));

  // Without restarting, a refresh of all accounts runs eight at once.
  use_delay(6000);
  fs::remove(running / "running.log");
  click(on(app, Target::refresh_all));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto counts = running_counts(running);
        return !counts.empty() && *std::max_element(counts.begin(), counts.end()) == 8;
      },
      40s))
      << "counts: " << fmt::format("{}", fmt::join(running_counts(running), " "));
  const auto second = running_counts(running);
  EXPECT_LE(*std::max_element(second.begin(), second.end()), 8);

  // "退出软件": the close button ends the program.
  click(on(app, Target::close));
  EXPECT_EQ(app.wait_exit(30s), 0);
}

TEST_F(Docking, SettingsPageRefusesAnOutOfRangeNumber) {
  add_accounts({{"acct-alice", "alice@example.com"}});
  const fs::path ui = data_home() / "ui.json";
  App& app = start({{"VARNEL_UI_FILE", text(ui)}});
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(wait_for_pixel(blank(app), kBackground, 10s));
  click(on(app, Target::settings));
  const POINT page = in_card(app, Overlay::settings);
  ASSERT_TRUE(wait_for_pixel(page, kCardWhite, 5s));
  ASSERT_TRUE(activate(app.window()));
  press_key(VK_TAB);  // the current-account field
  for (char c : std::string("121"))
    press_key(static_cast<WORD>(c));
  press_key(VK_RETURN);
  Sleep(500);
  // Still open, and nothing written.
  EXPECT_EQ(pixel(page), kCardWhite);
  EXPECT_FALSE(fs::exists(ui));
  press_key(VK_ESCAPE);
  EXPECT_TRUE(wait_until([&] { return pixel(page) != kCardWhite; }, 5s));
  EXPECT_FALSE(fs::exists(ui));
}

}  // namespace
}  // namespace varnel::test::gui
