// Automatic switching's decisions: the setting file, when the account in use is low, and which
// account to move to.
#include <gtest/gtest.h>

#include "bridge/auto_switch.h"
#include "support/fixtures.h"
#include "sys/fs.h"

namespace varnel {
namespace {

// A fixed clock: every reset time and figure age below is counted from it, and choose_auto_target
// is given the same value as its now.
constexpr std::int64_t kNow = 1'800'000'000;

// A missing five_hour leaves the 5-hour fields unset, so only the weekly window counts for that
// account; a given 5-hour window always resets an hour after kNow.
UsageSnapshot usage(std::optional<int> five_hour, int weekly, std::int64_t weekly_reset = kNow) {
  UsageSnapshot s;
  if (five_hour) {
    s.five_hour_remaining = static_cast<std::uint8_t>(*five_hour);
    s.five_hour_reset = kNow + 3600;
  }
  s.weekly_remaining = static_cast<std::uint8_t>(weekly);
  s.weekly_reset = weekly_reset;
  return s;
}

// The figures are stamped as taken `age` seconds before kNow, so an age of kFiguresFreshFor + 1 is
// one second past fresh. A nullopt snapshot is how these cases show a failed or needs-login
// account.
AccountFigures figures(std::string id, std::optional<UsageSnapshot> u, std::int64_t age = 0) {
  return {std::move(id), std::move(u), kNow - age};
}

// Each case runs with "a" as the active account and a threshold of 5. In the first case b's
// tighter window is 30 and c's is min(60, 40) = 40, so c beats b even though b's weekly figure is
// higher.
TEST(AutoSwitch, ChoosesTheAccountWithTheMostLeftInItsTighterWindow) {
  const struct Case {
    const char* name;
    std::vector<AccountFigures> accounts;
    std::optional<std::string> chosen;
  } cases[] = {
      {"tighter window counts",
       {figures("a", usage(90, 90)), figures("b", usage(30, 95)), figures("c", usage(60, 40))},
       "c"},
      {"the active account is never chosen",
       {figures("a", usage(100, 100)), figures("b", usage(20, 20))},
       "b"},
      {"a low 5-hour window rules it out", {figures("b", usage(5, 90))}, std::nullopt},
      {"a low weekly window rules it out", {figures("b", usage(90, 4))}, std::nullopt},
      {"just above the threshold stays in", {figures("b", usage(6, 6))}, "b"},
      {"no 5-hour window: weekly alone",
       {figures("b", usage(std::nullopt, 70)), figures("c", usage(90, 60))},
       "b"},
      {"tie: earlier weekly reset",
       {figures("b", usage(50, 50, kNow + 900)), figures("c", usage(50, 50, kNow + 100))},
       "c"},
      {"full tie: index order",
       {figures("b", usage(50, 50)), figures("c", usage(50, 50)), figures("d", usage(50, 50))},
       "b"},
      {"stale figures are out",
       {figures("b", usage(90, 90), kFiguresFreshFor + 1), figures("c", usage(20, 20), 10)},
       "c"},
      {"figures exactly five minutes old still count",
       {figures("b", usage(90, 90), kFiguresFreshFor)},
       "b"},
      {"failed or needs-login accounts are out",
       {figures("b", std::nullopt), figures("c", usage(10, 10))},
       "c"},
      {"nothing left",
       {figures("a", usage(100, 100)), figures("b", std::nullopt), figures("c", usage(3, 80))},
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_auto_target(c.accounts, "a", 5, kNow), c.chosen) << c.name;
}

// An account is low when either window is at or below the threshold. A missing 5-hour window
// cannot make it low, so weekly 6 alone is not low.
TEST(AutoSwitch, LowMeansEitherWindowAtOrBelowTheThreshold) {
  EXPECT_TRUE(is_low(usage(5, 90), 5));
  EXPECT_TRUE(is_low(usage(90, 5), 5));
  EXPECT_FALSE(is_low(usage(6, 6), 5));
  EXPECT_FALSE(is_low(usage(std::nullopt, 6), 5));
}

// The cases show each field falling back on its own: a below of 51 or 0 becomes 5 while enabled
// stays true, and a non-boolean enabled becomes false while below 50 is kept.
TEST(AutoSwitch, SettingFileFallsBackToTheDefaultsAndIsWrittenWhole) {
  test::TempDir dir;
  const AutoSwitchSetting defaults;
  EXPECT_EQ(load_auto_switch(dir.path()), defaults) << "no file";
  const struct {
    const char* text;
    AutoSwitchSetting expected;
  } cases[] = {
      {R"({"enabled": true, "below": 12})", {true, 12}},
      {R"({"enabled": true, "below": 51})", {true, 5}},
      {R"({"enabled": true, "below": 0})", {true, 5}},
      {R"({"enabled": "yes", "below": 50})", {false, 50}},
      {"not json", defaults},
      {"[1]", defaults},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sys::write_file_durably(auto_switch_path(dir.path()), c.text));
    EXPECT_EQ(load_auto_switch(dir.path()), c.expected) << c.text;
  }

  // The saved file is indented JSON with two spaces and no trailing newline.
  ASSERT_TRUE(save_auto_switch(dir.path(), {true, 7}));
  EXPECT_EQ(*sys::read_file(auto_switch_path(dir.path())),
            "{\n  \"enabled\": true,\n  \"below\": 7\n}");
  EXPECT_EQ(auto_switch_state_text({true, 7}), "自动切换：已开启（剩余低于 7% 时）");
  EXPECT_EQ(auto_switch_state_text({false, 7}), "自动切换：已关闭");
  // A threshold outside 1–50 is refused before anything is written, which the load just after
  // confirms.
  const auto refused = save_auto_switch(dir.path(), {true, 60});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "自动切换阈值须在 1–50 之间");
  EXPECT_EQ(load_auto_switch(dir.path()), (AutoSwitchSetting{true, 7})) << "left as it was";
}

}  // namespace
}  // namespace varnel
