// Bridge installation: fingerprint, install record, own-bridge test, the user's CODEX_CLI_PATH
// setting, installing and disabling.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/json.h"
#include "bridge/installer.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel {

// Readable failures instead of the record's bytes.
void PrintTo(const InstallRecord& record, std::ostream* os) {
  *os << serialize_install_record(record);
}

namespace {

// The fingerprint is lowercase 16-digit hex. The empty input yields the 64-bit offset basis
// unchanged.
TEST(Bridge, FingerprintIsFnv1aOfTheWholeFile) {
  // Published FNV-1a 64 test values.
  EXPECT_EQ(build_fingerprint(""), "cbf29ce484222325");
  EXPECT_EQ(build_fingerprint("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(build_fingerprint("foobar"), "85944171f73967e8");
  // The std::string built with an explicit length keeps the NUL byte, so the hash covers every
  // byte and does not stop at it.
  EXPECT_NE(build_fingerprint(std::string("a\0b", 3)), build_fingerprint("ab"));
}

// The serialized form uses a two-space indent and the key order version, real_cli,
// previous_cli_override, with backslashes and quotes escaped. A missing previous_cli_override
// parses as nullopt. Each bad input gives the same single message: a missing field, a wrong type,
// a duplicated key, a non-object or truncated text.
TEST(Bridge, InstallRecordRoundTripsAndNeedsItsTwoFields) {
  const InstallRecord record{1, "C:\\Codex\\codex.exe", "D:\\my tools\\\"codex\".exe"};
  const auto text = serialize_install_record(record);
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"real_cli\": \"C:\\\\Codex\\\\codex.exe\",\n"
            "  \"previous_cli_override\": \"D:\\\\my tools\\\\\\\"codex\\\".exe\"\n"
            "}");
  EXPECT_EQ(*parse_install_record(text), record);
  EXPECT_EQ(*parse_install_record(R"({"version": 1, "real_cli": "c"})"),
            (InstallRecord{1, "c", std::nullopt}));
  for (const char* bad :
       {R"({"real_cli": "c"})", R"({"version": 1})", R"({"version": 1, "real_cli": 3})",
        R"({"version": 1, "real_cli": "c", "previous_cli_override": 1})",
        R"({"version": 1, "version": 1, "real_cli": "c"})", "[]", "{"}) {
    const auto parsed = parse_install_record(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "install.json 内容损坏") << bad;
  }
}

TEST(Bridge, OwnBridgeLivesInTheBridgeFolderOrOneOfItsRuntimeFolders) {
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto current = bridge_executable(data, "0123456789abcdef");
  const auto older = runtime_dir(data, "fedcba9876543210") / "Varnel-Bridge.EXE";
  const auto direct = bridge_dir(data) / "varnel-bridge.exe";
  const auto elsewhere = tmp.path() / "other" / "bridge" / "varnel-bridge.exe";
  const auto too_deep = runtime_dir(data, "0123456789abcdef") / "x" / "varnel-bridge.exe";
  const auto not_a_bridge = runtime_dir(data, "0123456789abcdef") / "codex.exe";
  for (const auto& p : {current, older, direct, elsewhere, too_deep, not_a_bridge}) {
    // Every candidate exists on disk, so each false result comes from its location or name, not
    // from a missing file.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "exe";
  }
  EXPECT_TRUE(is_own_bridge(data, current));
  EXPECT_TRUE(is_own_bridge(data, older));
  EXPECT_TRUE(is_own_bridge(data, direct));
  EXPECT_FALSE(is_own_bridge(data, elsewhere));
  EXPECT_FALSE(is_own_bridge(data, too_deep));
  EXPECT_FALSE(is_own_bridge(data, not_a_bridge));
}

// ---- Installing and disabling, with the user setting kept in a file

namespace fs = std::filesystem;

// The exact line disable_seamless writes on success. It is written even when the setting already
// held the restored value.
constexpr const char* kRestoredLine =
    "已恢复启用前的 CLI 设置；当前窗口可继续使用，下次打开 Codex 后恢复原模式。\n";

// The cap is 1u << 30 = 1073741824 bytes, so a copy of the test executable can be read whole. A
// failed read returns a marker that cannot equal real contents, so a comparison fails instead of
// matching an empty string.
std::string read_text(const fs::path& path) {
  auto text = sys::read_file(path, 1u << 30);
  return text ? *text : std::string("<unreadable>");
}

// Binary mode writes the bytes unchanged on Windows too, so read_text gives back exactly what was
// written.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Members are initialised in declaration order, so tmp_ must come first and settings_ and real_
// must come before the ScopedEnvs that use them. Each test gets a fresh data folder and a settings
// file that stands for the user's CODEX_CLI_PATH. It also gets a real CLI named through
// VARNEL_REAL_CLI.
class InstallTest : public ::testing::Test {
 protected:
  fs::path file(const fs::path& relative) {
    // Preferred separators: discovery builds its paths with them.
    const auto path = (tmp_.path() / relative).make_preferred();
    // The bytes are only there so that a real-CLI candidate is an existing, non-empty file.
    write_text(path, "MZ exe");  // a program, as Windows has them
    return path;
  }
  std::string text(const fs::path& path) const { return sys::path_text(path); }

  // The user's setting, kept where VARNEL_SETTINGS_FILE points.
  void set_user(const std::optional<std::string>& value) {
    // The file holds a JSON string, or null for an absent setting.
    write_text(settings_, dump_compact(value ? Json(*value) : Json()));
  }
  std::optional<std::string> user() const {
    const auto value = Json::parse(read_text(settings_));
    return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
  }
  void write_record(const InstallRecord& record) {
    write_text(install_record_path(data_), serialize_install_record(record));
  }
  std::optional<InstallRecord> record() const {
    // A missing or damaged record reads as nullopt, so tests can compare against an expected
    // record or against nothing.
    auto parsed = parse_install_record(read_text(install_record_path(data_)));
    return parsed ? std::optional<InstallRecord>(*parsed) : std::nullopt;
  }
  // The bridge is a copy of this test binary, so its folder is named by the fingerprint of this
  // executable's bytes.
  fs::path expected_bridge() const {
    return bridge_executable(data_, build_fingerprint(read_text(*sys::current_executable_path())));
  }

  test::TempDir tmp_;
  fs::path data_ = tmp_.path() / "data";
  fs::path settings_ = tmp_.path() / "user-env.json";
  fs::path real_ = file("codex/codex.exe");
  test::ScopedEnv settings_env_{"VARNEL_SETTINGS_FILE", text(settings_)};
  test::ScopedEnv real_env_{"VARNEL_REAL_CLI", text(real_)};
  // Installing sets our own CODEX_CLI_PATH; it must not leak into the other tests.
  test::ScopedEnv cli_env_{"CODEX_CLI_PATH", std::nullopt};
};

// The user's own setting names an unrelated program. Installing records it as
// previous_cli_override and writes the bridge path both to the settings file and to the process
// environment. Disabling restores that setting but leaves the bridge file in place.
TEST_F(InstallTest, UnrelatedSettingIsRecordedAndDisableRestoresIt) {
  const auto mine = text(tmp_.path() / "my tools" / "codex.exe");
  set_user(mine);
  EXPECT_EQ(*seamless_installed(data_), false);

  const auto bridge = install_bridge(data_);
  ASSERT_TRUE(bridge) << bridge.error().to_string();
  EXPECT_EQ(*bridge, expected_bridge());
  EXPECT_EQ(read_text(*bridge), read_text(*sys::current_executable_path()));
  // The copy must carry the owner execute bit, or it could not be started as the CLI on POSIX.
  EXPECT_NE(fs::status(*bridge).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(record(), (InstallRecord{1, text(real_), mine}));
  EXPECT_EQ(user(), text(*bridge));
  EXPECT_EQ(sys::get_env("CODEX_CLI_PATH"), text(*bridge));
  EXPECT_EQ(*seamless_installed(data_), true);

  std::string out;
  const auto writer = [&](std::string_view text) { out += text; };
  ASSERT_TRUE(disable_seamless(data_, writer));
  EXPECT_EQ(out, kRestoredLine);
  EXPECT_EQ(user(), mine);
  EXPECT_TRUE(fs::exists(*bridge)) << "the bridge stays for a Desktop still running it";
  EXPECT_EQ(*seamless_installed(data_), false);

  // Already put back: the success line, and the setting not even rewritten.
  const auto by_hand = "  " + dump_compact(Json(mine)) + "  ";
  write_text(settings_, by_hand);
  out.clear();
  ASSERT_TRUE(disable_seamless(data_, writer));
  EXPECT_EQ(out, kRestoredLine);
  EXPECT_EQ(read_text(settings_), by_hand);
}

TEST_F(InstallTest, SettingChangedBySomethingElseIsNeverOverwritten) {
  // The record says the earlier setting was "first", but the setting now holds "second", which is
  // no bridge. Both operations must refuse and change nothing: no copy, no record, and no
  // environment change.
  write_record({1, text(real_), "C:\\first\\codex.exe"});
  set_user("C:\\second\\codex.exe");
  const auto settings_before = read_text(settings_);
  const auto record_before = read_text(install_record_path(data_));

  const auto installed = install_bridge(data_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().to_string(),
            "用户 CLI 设置已被其他程序修改，未覆盖；请先确认 CODEX_CLI_PATH 设置");

  std::string out;
  const auto disabled = disable_seamless(data_, [&](std::string_view text) { out += text; });
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().to_string(), "CODEX_CLI_PATH 已被其他设置修改，未覆盖该设置");

  EXPECT_EQ(out, "");
  EXPECT_EQ(read_text(settings_), settings_before);
  EXPECT_EQ(read_text(install_record_path(data_)), record_before);
  EXPECT_FALSE(fs::exists(expected_bridge()));
  EXPECT_EQ(sys::get_env("CODEX_CLI_PATH"), std::nullopt);
}

TEST_F(InstallTest, BridgeOfAnOlderBuildIsRepointedAndThePreviousSettingKept) {
  // A bridge under another fingerprint's runtime folder counts as its own. The record therefore
  // keeps its earlier previous_cli_override instead of recording the old bridge, and takes the
  // current real CLI.
  const auto older = file(runtime_dir(data_, "0000000000000000") / "varnel-bridge.exe");
  write_record({1, "C:\\old\\codex.exe", "C:\\before\\codex.exe"});
  set_user(text(older));

  const auto bridge = install_bridge(data_);
  ASSERT_TRUE(bridge) << bridge.error().to_string();
  EXPECT_EQ(user(), text(*bridge));
  EXPECT_EQ(record(), (InstallRecord{1, text(real_), "C:\\before\\codex.exe"}));
  EXPECT_TRUE(fs::exists(older)) << "a running Desktop may still execute it";
}

// With no told CLI, an empty PATH and nothing under LOCALAPPDATA, discovery finds nothing. A
// setting that names a bridge is not taken as the real CLI either, and the setting stays
// untouched.
TEST_F(InstallTest, RealCliIsNeverABridge) {
  test::ScopedEnv no_real("VARNEL_REAL_CLI", std::nullopt);
  test::ScopedEnv local("LOCALAPPDATA", text(tmp_.path() / "local"));
  test::ScopedEnv path("PATH", text(tmp_.path() / "empty"));
  // An earlier setting that names a bridge, ours or anybody's, is no real CLI.
  const auto foreign_bridge = text(file("elsewhere/Varnel-Bridge.exe"));
  set_user(foreign_bridge);
  const auto nothing = install_bridge(data_);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(), "找不到原版 codex.exe，未更改环境设置");
  EXPECT_EQ(user(), foreign_bridge);

  const auto on_path = file("tools/codex.exe");
  test::ScopedEnv tools("PATH", text(on_path.parent_path()));
  const auto bridge = install_bridge(data_);
  ASSERT_TRUE(bridge) << bridge.error().to_string();
  // The foreign bridge is not its own, so it is kept as the setting to restore later.
  EXPECT_EQ(record(), (InstallRecord{1, text(on_path), foreign_bridge}));

  // An explicitly told CLI that is the bridge itself is refused. bridge_real_cli refuses it too,
  // because the told value takes precedence there.
  test::ScopedEnv told("VARNEL_REAL_CLI", text(*bridge));
  const auto itself = install_bridge(data_);
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().to_string(), "原版 CLI 不能指向无感桥接器自身");
  const auto started = bridge_real_cli(data_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "拒绝递归启动桥接器");
}

TEST_F(InstallTest, ReinstallingTheSameBuildCopiesAndWritesOnlyWhatDiffers) {
  const auto first = install_bridge(data_);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(record(), (InstallRecord{1, text(real_), std::nullopt}));

  // A copy made earlier keeps its old time; a setting that already points here is not rewritten.
  const auto long_ago = fs::last_write_time(*first) - std::chrono::hours(24 * 365);
  fs::last_write_time(*first, long_ago);
  const auto spaced = " " + dump_compact(Json(text(*first))) + " ";
  write_text(settings_, spaced);
  const auto again = install_bridge(data_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fs::last_write_time(*again), long_ago);
  EXPECT_EQ(read_text(settings_), spaced);
  EXPECT_EQ(record(), (InstallRecord{1, text(real_), std::nullopt}));

  // A damaged copy is replaced.
  write_text(*first, "half a copy");
  ASSERT_TRUE(install_bridge(data_));
  EXPECT_EQ(read_text(*first), read_text(*sys::current_executable_path()));
}

// The order of precedence is: VARNEL_REAL_CLI, then the install record, then discovery on PATH.
// Each step is added on top of the previous one and must take over.
TEST_F(InstallTest, BridgeStartsTheToldTheRecordedOrTheDiscoveredCli) {
  test::ScopedEnv no_real("VARNEL_REAL_CLI", std::nullopt);
  test::ScopedEnv local("LOCALAPPDATA", text(tmp_.path() / "local"));
  test::ScopedEnv path("PATH", text(tmp_.path() / "empty"));
  const auto none = bridge_real_cli(data_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "找不到原版 codex.exe，请重新启用无感换号");

  const auto on_path = file("tools/codex.exe");
  test::ScopedEnv tools("PATH", text(on_path.parent_path()));
  EXPECT_EQ(*bridge_real_cli(data_), on_path);
  write_record({1, "C:\\recorded\\codex.exe", std::nullopt});
  EXPECT_EQ(text(*bridge_real_cli(data_)), "C:\\recorded\\codex.exe");
  test::ScopedEnv told("VARNEL_REAL_CLI", text(real_));
  EXPECT_EQ(*bridge_real_cli(data_), real_);
}

// A missing file is an absent setting. A string is stored as quoted JSON with escapes, and an
// absent value as "null". Empty text, a number, an object or an unterminated string is a read
// error.
TEST_F(InstallTest, SettingsFileHoldsAStringOrNull) {
  EXPECT_EQ(*read_cli_override(data_), std::nullopt) << "a missing file is an absent setting";
  ASSERT_TRUE(write_cli_override(data_, "C:\\a b\\\"c\".exe"));
  EXPECT_EQ(read_text(settings_), R"("C:\\a b\\\"c\".exe")");
  EXPECT_EQ(*read_cli_override(data_), "C:\\a b\\\"c\".exe");
  ASSERT_TRUE(write_cli_override(data_, std::nullopt));
  EXPECT_EQ(read_text(settings_), "null");
  EXPECT_EQ(*read_cli_override(data_), std::nullopt);
  for (const char* bad : {"", "3", "{}", "\"a"}) {
    write_text(settings_, bad);
    EXPECT_FALSE(read_cli_override(data_)) << bad;
  }
}

#ifdef _WIN32

// The real user scope, through powershell.exe: here fake_powershell, first on PATH.
TEST_F(InstallTest, PowershellGetsTheValueOnlyThroughItsEnvironment) {
  const auto self = *sys::current_executable_path();
  const auto tools = tmp_.path() / "ps";
  fs::create_directories(tools);
  fs::copy_file(self.parent_path() / "fake_powershell.exe", tools / "powershell.exe");
  const auto user_env = tmp_.path() / "user scope.json";
  const auto log = tmp_.path() / "powershell.jsonl";
  test::ScopedEnv no_file("VARNEL_SETTINGS_FILE", std::nullopt);
  test::ScopedEnv path("PATH", text(tools) + ";" + sys::get_env("PATH").value_or(""));
  test::ScopedEnv scope("VARNEL_FAKE_USER_ENV", text(user_env));
  test::ScopedEnv logged("VARNEL_FAKE_POWERSHELL_LOG", text(log));

  // The quotes, apostrophe, semicolon and non-ASCII text would each break the command if the value
  // were spliced into the script text.
  const std::string value = R"(C:\Program Files\it's "mine"; 中文\codex.exe)";
  EXPECT_EQ(*read_cli_override(data_), std::nullopt);
  ASSERT_TRUE(write_cli_override(data_, value));
  EXPECT_EQ(Json::parse(read_text(user_env)), Json(value));
  EXPECT_EQ(*read_cli_override(data_), value);
  ASSERT_TRUE(write_cli_override(data_, std::nullopt));
  EXPECT_EQ(read_text(user_env), "null");
  EXPECT_EQ(*read_cli_override(data_), std::nullopt);

  std::istringstream lines(read_text(log));
  std::vector<Json> calls;
  for (std::string line; std::getline(lines, line);)
    calls.push_back(Json::parse(line));
  // The five calls are read, write, read, write, read, so entries 1 and 3 are the two writes.
  ASSERT_EQ(calls.size(), 5u);
  for (const auto& call : calls) {
    // Whatever the call, the script text never holds the value. Every call starts PowerShell with
    // -NoProfile.
    EXPECT_EQ(call["script"].get<std::string>().find("mine"), std::string::npos);
    EXPECT_EQ(call["args"][0], "-NoProfile");
  }
  EXPECT_EQ(calls[1]["new_override"], value);
  EXPECT_EQ(calls[1]["remove_override"], "0");
  // Removing passes an empty value together with the removal flag, so an empty string and "absent"
  // stay distinct.
  EXPECT_EQ(calls[3]["new_override"], "");
  EXPECT_EQ(calls[3]["remove_override"], "1");

  // Without its user scope the fake exits unsuccessfully, as a failing PowerShell would.
  test::ScopedEnv broken("VARNEL_FAKE_USER_ENV", std::nullopt);
  // A failing PowerShell becomes a read error or a write error, rather than an absent setting.
  const auto read = read_cli_override(data_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "无法读取用户 CLI 设置");
  const auto written = write_cli_override(data_, value);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "无法保存用户 CLI 设置");
}

#endif

}  // namespace
}  // namespace varnel
