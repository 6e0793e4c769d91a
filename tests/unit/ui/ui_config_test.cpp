// The window's settings file (reading leniently, writing in fixed order, where it lives) and the
// two derived texts: the masked e-mail and the days left of a subscription.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "sys/fs.h"
#include "ui/ui_config.h"
#include "ui/ui_text.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Writes the bytes exactly as given in binary mode, so a byte-order mark or an empty string
// reaches the file unchanged. The stream closes when out leaves scope, before the caller loads the
// file.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(MaskedEmail, KeepsFourLocalCharactersAndTheDomainTail) {
  struct Case {
    std::string email;
    std::string masked;
  };
  // Each case pins one rule. The first four characters of the local part stay. The domain's name
  // part shows only its last two characters behind two stars, and the text from its last dot
  // stays, e.g. gmail.com keeps il.com. Input without an at sign comes back unchanged.
  const std::vector<Case> cases = {
      {"abcdefghi@gmail.com", "abcd****@**il.com"},  // nine-letter local part, five-letter name
      {"ab@x.io", "ab****@x.io"},                    // both short: kept whole
      {"ab@qq.com", "ab****@qq.com"},                // a two-letter name is kept
      {"abc@abc.net", "abc****@**bc.net"},           // three letters already get masked
      {"john.smith@mail.example.co.uk", "john****@**co.uk"},  // split at the last dot
      {"a@b@mail.com", "a****@**il.com"},                     // split at the first at sign
      {"someone@localhost", "some****@localhost"},            // no dot: domain kept
      {"@example.com", "****@**le.com"},
      {"no-at-sign", "no-at-sign"},
      {"", ""},
      // Characters, not bytes: every CJK character here is three bytes.
      {"张三李四王五@例子网.中国", "张三李四****@**子网.中国"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(masked_email(c.email), c.masked) << c.email;
}

// With today at 23:59, 2026-12-31 still gives 19 (31 − 12), so only the dates count, not the hours
// left in today.
TEST(DaysLeft, CountsCalendarDaysFromToday) {
  const sys::LocalTime today{2026, 12, 12, 23, 59};
  struct Case {
    std::optional<std::string> until;
    std::string text;
  };
  // Worked example: 2027-01-31 is 19 days to the end of December plus 31 more, giving 50. No date,
  // an empty one, or any text that is not three dash-separated numbers forming a real day
  // (February 29 of 2026 included) yields the dash.
  const std::vector<Case> cases = {
      {"2026-12-12", "0"},   {"2026-12-31", "19"},  {"2027-01-31", "50"},
      {"2027-1-5", "24"},  // three numbers, however many digits
      {"2026-12-01", "-11"}, {std::nullopt, "—"},   {"", "—"},
      {"2026-12", "—"},      {"2026-12-31-1", "—"}, {"2026/12/31", "—"},
      {"2026-1x-01", "—"},   {"2026--01", "—"},     {"-12-01", "—"},
      {"2026-13-01", "—"},   {"2026-02-29", "—"},  // not a leap year
      {"2026-04-31", "—"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(days_left_text(c.until, today), c.text) << c.until.value_or("(none)");
  // Without a known today, the text is the dash even for a valid date.
  EXPECT_EQ(days_left_text("2027-01-31", std::nullopt), "—");
}

TEST(DaysLeft, FollowsTheGregorianLeapRules) {
  struct Case {
    sys::LocalTime today;
    std::string until;
    std::int64_t days;
  };
  // 1899-03-01 to 1999-03-01 is 100 × 365 + 24 leap days = 36524, because 1900 is skipped. 1970 to
  // 2100 is 130 × 365 + 32 leap days = 47482, with 2000 included; here it is counted backwards, so
  // it comes out negative.
  const std::vector<Case> cases = {
      {{2028, 2, 28, 0, 0}, "2028-03-01", 2},    {{2028, 2, 28, 0, 0}, "2028-02-29", 1},
      {{1999, 3, 1, 0, 0}, "2000-03-01", 366},  // 2000 is a leap year
      {{1899, 3, 1, 0, 0}, "1900-03-01", 365},  // 1900 is not
      {{1899, 3, 1, 0, 0}, "1999-03-01", 36524}, {{2100, 1, 1, 0, 0}, "1970-01-01", -47482},
  };
  for (const auto& c : cases)
    EXPECT_EQ(days_left(c.until, c.today), c.days) << c.until;
}

// Out-of-range numbers, whether one past a bound or further, come back as the defaults, while the
// bounds themselves are kept. Panel positions load the same from the object form and from the
// positional array form [origin, dock_anchor, docked]. A leading byte-order mark and unknown keys,
// even nested ones, are skipped.
TEST(UiSettings, LoadsValuesAndReplacesWhatIsOutOfRange) {
  UiSettings object_form;
  // A key missing from the object form, such as compact_panel's origin, loads as nullopt, the same
  // as an explicit null.
  object_form.full_panel = {PixelPoint{100, -20}, std::nullopt, false};
  object_form.compact_panel = {std::nullopt, PixelPoint{300, 0}, true};

  UiSettings edges;
  edges.active_minutes = 2;
  edges.all_minutes = 300;
  edges.usage_concurrency = 16;
  UiSettings other_edges;
  other_edges.active_minutes = 120;
  other_edges.all_minutes = 20;
  other_edges.usage_concurrency = 1;

  UiSettings exit_masked;
  exit_masked.masked = true;
  exit_masked.close_action = CloseAction::exit;
  exit_masked.compact_left = -1700;

  struct Case {
    std::string name;
    std::string bytes;
    UiSettings expected;
  };
  const std::vector<Case> cases = {
      {"out of range", R"({"active_minutes":1,"all_minutes":301,"usage_concurrency":0})", {}},
      {"far out of range", R"({"active_minutes":121,"all_minutes":19,"usage_concurrency":17})", {}},
      {"range ends", R"({"active_minutes":2,"all_minutes":300,"usage_concurrency":16})", edges},
      {"other range ends", R"({"active_minutes":120,"all_minutes":20,"usage_concurrency":1})",
       other_edges},
      {"object form",
       R"({"full_panel":{"origin":[100,-20],"dock_anchor":null,"docked":false},
           "compact_panel":{"dock_anchor":[300,0],"docked":true}})",
       object_form},
      {"array form", R"({"full_panel":[[100,-20],null,false],"compact_panel":[null,[300,0],true]})",
       object_form},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"masked":true,"close_action":"exit","compact_left":-1700})",
       exit_masked},
      {"unknown keys", R"({"theme":"dark","masked":true,"close_action":"exit",
                           "compact_left":-1700,"full_panel":{"width":3}})",
       exit_masked},
      {"empty object", "{}", {}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir.path() / "ui.json";
    write_bytes(path, c.bytes);
    // Each case overwrites the same file, so a result cannot come from an earlier case's contents.
    EXPECT_EQ(load_ui_settings(path), c.expected) << c.name;
  }
}

TEST(UiSettings, AnythingUnreadableGivesAllDefaults) {
  // Each file also sets masked, to show that nothing of a rejected file survives.
  const std::vector<std::string> files = {
      "",
      "not json",
      R"({"masked":true)",
      R"([{"masked":true}])",
      R"({"masked":"yes"})",
      R"({"masked":true,"masked":true})",
      R"({"masked":true,"close_action":"minimize"})",
      R"({"masked":true,"active_minutes":-5})",
      R"({"masked":true,"active_minutes":5.0})",
      R"({"masked":true,"all_minutes":4294967296})",
      R"({"masked":true,"compact_left":2147483648})",
      R"({"masked":true,"full_panel":[[1,2,3]]})",
      R"({"masked":true,"full_panel":[null,null,false,1]})",
      R"({"masked":true,"compact_panel":"docked"})",
  };
  test::TempDir dir;
  const fs::path path = dir.path() / "ui.json";
  // Malformed JSON, a top-level array, wrong types, duplicate keys, an unknown close action,
  // negative, fractional or too-large numbers, and panel arrays of the wrong length all reject the
  // whole file.
  for (const auto& bytes : files) {
    write_bytes(path, bytes);
    EXPECT_EQ(load_ui_settings(path), UiSettings{}) << bytes;
  }
  // A missing file and a folder path both read as defaults instead of failing.
  EXPECT_EQ(load_ui_settings(dir.path() / "missing.json"), UiSettings{});
  EXPECT_EQ(load_ui_settings(dir.path()), UiSettings{});  // a folder, not a file
}

// The expected text fixes the key order, the two-space indent and one array element per line; a
// change to the writer's layout breaks this test even when loading still works.
TEST(UiSettings, SavesEveryKeyInOrderAndLoadsItBack) {
  UiSettings settings;
  settings.compact_left = -1650;
  settings.full_panel = {PixelPoint{120, 40}, std::nullopt, false};
  settings.compact_panel = {PixelPoint{-1650, 10}, PixelPoint{-1650, 0}, true};
  settings.masked = true;
  settings.active_minutes = 7;
  settings.all_minutes = 90;
  settings.usage_concurrency = 3;
  settings.close_action = CloseAction::exit;

  test::TempDir dir;
  // The nested folder does not exist yet, so saving must create parent folders.
  const fs::path path = dir.path() / "nested" / "ui.json";
  ASSERT_TRUE(save_ui_settings(path, settings));
  const auto bytes = sys::read_file(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({
  "compact_left": -1650,
  "full_panel": {
    "origin": [
      120,
      40
    ],
    "dock_anchor": null,
    "docked": false
  },
  "compact_panel": {
    "origin": [
      -1650,
      10
    ],
    "dock_anchor": [
      -1650,
      0
    ],
    "docked": true
  },
  "masked": true,
  "active_minutes": 7,
  "all_minutes": 90,
  "usage_concurrency": 3,
  "close_action": "exit"
})");
  EXPECT_EQ(load_ui_settings(path), settings);
  EXPECT_EQ(load_ui_settings(dir.path() / "nope.json"), UiSettings{});

  // Defaults still write every key, with close_action as tray, and read back equal to
  // UiSettings{}.
  ASSERT_TRUE(save_ui_settings(path, UiSettings{}));
  EXPECT_NE(sys::read_file(path)->find(R"("close_action": "tray")"), std::string::npos);
  EXPECT_EQ(load_ui_settings(path), UiSettings{});
}

TEST(UiSettings, PathIgnoresTheDataHome) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<fs::path> path;
  };
  // The path comes from VARNEL_UI_FILE when it is set and non-empty, otherwise from
  // LOCALAPPDATA/Varnel/ui.json. VARNEL_DATA_HOME is never consulted, so when neither of the first
  // two is usable the lookup fails.
  const std::vector<Case> cases = {
      {{{"VARNEL_UI_FILE", "/cfg/my-ui.json"}, {"LOCALAPPDATA", "/lad"}}, "/cfg/my-ui.json"},
      {{{"LOCALAPPDATA", "/lad"}, {"VARNEL_DATA_HOME", "/data"}},
       fs::path("/lad") / "Varnel" / "ui.json"},
      {{{"VARNEL_UI_FILE", ""}, {"LOCALAPPDATA", "/lad"}}, fs::path("/lad") / "Varnel" / "ui.json"},
      {{{"VARNEL_DATA_HOME", "/data"}}, std::nullopt},
      {{{"VARNEL_UI_FILE", ""}, {"LOCALAPPDATA", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Looks names up in the case's map: an absent name gives nullopt, which is distinct from a
    // name set to empty text.
    const auto path = ui_settings_path([&](const std::string& name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    if (c.path) {
      ASSERT_TRUE(path) << path.error().to_string();
      EXPECT_EQ(*path, *c.path);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().to_string(), "找不到界面设置目录");
    }
  }
}

// The no-argument save and load resolve the path from the process environment, which is set here
// through ScopedEnv.
TEST(UiSettings, SaveFollowsTheEnvironment) {
  test::TempDir dir;
  UiSettings settings;
  settings.masked = true;
  {
    test::ScopedEnv file("VARNEL_UI_FILE", sys::path_text(dir.path() / "ui.json"));
    ASSERT_TRUE(save_ui_settings(settings));
    EXPECT_EQ(load_ui_settings(), settings);
  }
  // With both variables removed, saving fails and loading gives defaults without an error.
  test::ScopedEnv file("VARNEL_UI_FILE", std::nullopt);
  test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  const auto saved = save_ui_settings(settings);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "找不到界面设置目录");
  EXPECT_EQ(load_ui_settings(), UiSettings{});
}

}  // namespace
}  // namespace varnel
