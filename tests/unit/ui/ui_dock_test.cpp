// Docking arithmetic (the slide curve, the clamp to the work area), the shadow's opacity and the
// settings page's validation and keys.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ui/ui_config.h"
#include "ui/ui_dock.h"
#include "ui/ui_settings.h"

namespace varnel {
namespace {

TEST(Slide, EasesOutOverOneHundredEightyMilliseconds) {
  struct Case {
    int start, target;
    double elapsed;
    int y;
    bool done;
  };
  const std::vector<Case> cases = {
      {0, -400, 0.0, 0, false},
      {0, -400, 0.090, -350, false},  // half the time, seven eighths
                                      // of the way
      {0, -100, 0.018, -27, false},   // -27.1 rounds toward zero
      {0, 100, 0.018, 27, false},
      {-760, 0, 0.018, -554, false},  // -553.96 toward zero
      {0, -400, 0.179, -399, false},
      {0, -400, 0.180, -400, true},
      {0, -400, 5.0, -400, true},
      {10, 10, 0.0, 10, false},
  };
  for (const auto& c : cases) {
    const SlideStep step = slide_step(c.start, c.target, c.elapsed);
    EXPECT_EQ(step.y, c.y) << c.start << "->" << c.target << " at " << c.elapsed;
    EXPECT_EQ(step.done, c.done) << c.start << "->" << c.target << " at " << c.elapsed;
  }
  // It decelerates: the first quarter covers far more than the last.
  const int first_quarter = -slide_step(0, -400, 0.045).y;
  const int last_quarter = 400 + slide_step(0, -400, 0.135).y;
  EXPECT_EQ(first_quarter, 231);
  EXPECT_EQ(last_quarter, 7);
  // A zero duration finishes at once instead of dividing by zero.
  EXPECT_TRUE(slide_step(0, -400, 0.001, 0.0).done);
}

TEST(Dock, PanelStaysInsideTheWorkArea) {
  EXPECT_EQ(clamp_panel_x(3000, 350, 0, 1920), 1570);  // beyond the right edge: flush with it
  EXPECT_EQ(clamp_panel_x(-50, 350, 0, 1920), 0);
  EXPECT_EQ(clamp_panel_x(400, 350, 0, 1920), 400);
  EXPECT_EQ(clamp_panel_x(2100, 350, 1920, 3840), 2100);  // a second monitor
  EXPECT_EQ(clamp_panel_x(100, 1200, 0, 800), 0);         // wider than the work area
}

TEST(Shadow, AlphaFallsOffWithDistanceAndScalesWithTheMargin) {
  struct Case {
    double d, margin;
    int alpha;
  };
  const std::vector<Case> cases = {
      {0, 24, 59},                // 255 × (0.13 + 0.1)
      {8, 24, 20}, {16, 48, 20},  // twice the margin, twice the distance: the same
      {16, 24, 4}, {24, 24, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shadow_alpha(c.d, c.margin), c.alpha) << c.d << " / " << c.margin;

  EXPECT_DOUBLE_EQ(rounded_rect_distance(50, -10, 100, 60, 12), 10);
  EXPECT_DOUBLE_EQ(rounded_rect_distance(-3, -4, 100, 60, 0), 5);
  EXPECT_NEAR(rounded_rect_distance(0, 0, 100, 60, 10), std::sqrt(200.0) - 10, 1e-9);
  EXPECT_DOUBLE_EQ(rounded_rect_distance(50, 30, 100, 60, 12), -30);
  EXPECT_DOUBLE_EQ(rounded_rect_distance(50, 30, 100, 60, 500), -30);  // radius capped at h / 2
}

TEST(SettingsPage, FieldsMustLieInTheirRanges) {
  struct Case {
    std::string active, all, concurrency;
    std::string error;  // empty: accepted
  };
  const std::string active_error = "当前账号刷新间隔应为 2–120 分钟";
  const std::string all_error = "全部账号刷新间隔应为 20–300 分钟";
  const std::string concurrency_error = "同时刷新账号数应为 1–16 个";
  const std::vector<Case> cases = {
      {"5", "60", "5", ""},
      {"2", "20", "1", ""},
      {"120", "300", "16", ""},
      {"", "60", "5", active_error},
      {"1", "60", "5", active_error},
      {"121", "60", "5", active_error},
      {"5", "19", "5", all_error},
      {"5", "301", "5", all_error},
      {"5", "60", "0", concurrency_error},
      {"5", "60", "17", concurrency_error},
      {"5a", "60", "5", active_error},
      {"121", "301", "17", active_error},  // the first field in error speaks
  };
  for (const auto& c : cases) {
    const auto got = parse_refresh_fields(c.active, c.all, c.concurrency);
    if (c.error.empty())
      EXPECT_TRUE(got) << c.active << "/" << c.all << "/" << c.concurrency;
    else
      EXPECT_EQ(got ? std::string("accepted") : got.error().to_string(), c.error)
          << c.active << "/" << c.all << "/" << c.concurrency;
  }
  EXPECT_EQ(*parse_refresh_fields("120", "300", "16"), (RefreshNumbers{120, 300, 16}));
}

TEST(SettingsPage, AutoSwitchThresholdLiesInOneToFifty) {
  const std::string error = "自动切换阈值须在 1–50 之间";
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"1", 1},
      {"5", 5},
      {"50", 50},
      {"007", 7},
      {"0", std::nullopt},
      {"51", std::nullopt},
      {"", std::nullopt},
      {"5a", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    const auto got = parse_auto_below(text);
    if (value)
      EXPECT_EQ(got ? *got : -1, *value) << text;
    else
      EXPECT_EQ(got ? std::string("accepted") : got.error().to_string(), error) << text;
  }
}

TEST(SettingsPage, TabVisitsEveryStopAndSpaceWorksTheBoxAndTheChoices) {
  SettingsForm form;
  // Tab from nowhere starts at the first field; the fields keep their own keys.
  EXPECT_EQ(settings_page_key(form, SettingsKey::tab), SettingsAction::focus);
  EXPECT_EQ(form.focus, SettingsStop::active);
  EXPECT_EQ(settings_page_key(form, SettingsKey::space), SettingsAction::pass);
  EXPECT_EQ(settings_page_key(form, SettingsKey::arrow), SettingsAction::pass);

  const SettingsStop order[] = {SettingsStop::all,         SettingsStop::concurrency,
                                SettingsStop::auto_switch, SettingsStop::auto_below,
                                SettingsStop::to_tray,     SettingsStop::to_exit,
                                SettingsStop::active};
  for (SettingsStop stop : order) {
    settings_page_key(form, SettingsKey::tab);
    EXPECT_EQ(form.focus, stop);
  }
  settings_page_key(form, SettingsKey::back_tab);
  EXPECT_EQ(form.focus, SettingsStop::to_exit);
  form.focus.reset();
  settings_page_key(form, SettingsKey::back_tab);
  EXPECT_EQ(form.focus, SettingsStop::to_exit) << "Shift+Tab from nowhere starts at the last";

  // The box: Space ticks and clears it; arrows leave it alone.
  form.focus = SettingsStop::auto_switch;
  EXPECT_EQ(settings_page_key(form, SettingsKey::space), SettingsAction::redraw);
  EXPECT_TRUE(form.auto_switch);
  EXPECT_EQ(settings_page_key(form, SettingsKey::arrow), SettingsAction::pass);
  EXPECT_EQ(settings_page_key(form, SettingsKey::space), SettingsAction::redraw);
  EXPECT_FALSE(form.auto_switch);

  // The choices: an arrow moves to the other one and selects it, Space selects the focused one.
  form.focus = SettingsStop::to_tray;
  EXPECT_EQ(settings_page_key(form, SettingsKey::arrow), SettingsAction::focus);
  EXPECT_EQ(form.choice, CloseAction::exit);
  EXPECT_EQ(form.focus, SettingsStop::to_exit);
  form.focus = SettingsStop::to_tray;
  EXPECT_EQ(settings_page_key(form, SettingsKey::space), SettingsAction::redraw);
  EXPECT_EQ(form.choice, CloseAction::tray);
  EXPECT_FALSE(form.auto_switch);

  EXPECT_EQ(settings_page_key(form, SettingsKey::enter), SettingsAction::save);
  EXPECT_EQ(settings_page_key(form, SettingsKey::escape), SettingsAction::close);

  // Each field's stop and control agree both ways.
  for (int field = 0; field < kSettingsFields; ++field)
    EXPECT_EQ(field_of(stop_of_field(field)), field);
  EXPECT_EQ(field_of(SettingsStop::auto_switch), std::nullopt);
}

}  // namespace
}  // namespace varnel
