// Bridge installation's pure parts: fingerprint, install record, own-bridge test.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge.h"
#include "support/fixtures.h"

namespace varnel {
namespace {

// The empty input hashes to the FNV-1a 64 offset basis, and each hash prints as 16 lower-case hex
// digits. The last check needs the embedded NUL hashed too, so the length must come from the
// string and not from a terminator.
TEST(Bridge, FingerprintIsFnv1aOfTheWholeFile) {
  // Published FNV-1a 64 test values.
  EXPECT_EQ(build_fingerprint(""), "cbf29ce484222325");
  EXPECT_EQ(build_fingerprint("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(build_fingerprint("foobar"), "85944171f73967e8");
  EXPECT_NE(build_fingerprint(std::string("a\0b", 3)), build_fingerprint("ab"));
}

// The override path holds both a space and embedded quotes, so the round trip covers escaping of
// backslashes and quotes alike.
TEST(Bridge, InstallRecordRoundTripsAndNeedsItsTwoFields) {
  const InstallRecord record{1, "C:\\Codex\\codex.exe", "D:\\my tools\\\"codex\".exe"};
  const auto text = serialize_install_record(record);
  // The expected text is pretty-printed with a two-space indent and keys in field order. Each
  // backslash is doubled and each quote escaped in the JSON.
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"real_cli\": \"C:\\\\Codex\\\\codex.exe\",\n"
            "  \"previous_cli_override\": \"D:\\\\my tools\\\\\\\"codex\\\".exe\"\n"
            "}");
  EXPECT_EQ(*parse_install_record(text), record);
  // previous_cli_override may be left out and then parses as nullopt. version and real_cli are
  // both required.
  EXPECT_EQ(*parse_install_record(R"({"version": 1, "real_cli": "c"})"),
            (InstallRecord{1, "c", std::nullopt}));
  // The bad inputs are, in order: no version, no real_cli, a non-string real_cli, a non-string
  // override, a duplicated key, a non-object and truncated JSON.
  for (const char* bad :
       {R"({"real_cli": "c"})", R"({"version": 1})", R"({"version": 1, "real_cli": 3})",
        R"({"version": 1, "real_cli": "c", "previous_cli_override": 1})",
        R"({"version": 1, "version": 1, "real_cli": "c"})", "[]", "{"}) {
    const auto parsed = parse_install_record(bad);
    ASSERT_FALSE(parsed) << bad;
    // Every defect gives the same message, so callers cannot tell which check failed.
    EXPECT_EQ(parsed.error().message(), "install.json 内容损坏") << bad;
  }
}

// A bridge counts only under bridge_dir itself or directly inside a runtime_dir. The file-name
// match ignores case, as "Varnel-Bridge.EXE" shows.
TEST(Bridge, OwnBridgeLivesInTheBridgeFolderOrOneOfItsRuntimeFolders) {
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto current = bridge_executable(data, "0123456789abcdef");
  const auto older = runtime_dir(data, "fedcba9876543210") / "Varnel-Bridge.EXE";
  const auto direct = bridge_dir(data) / "varnel-bridge.exe";
  const auto elsewhere = tmp.path() / "other" / "bridge" / "varnel-bridge.exe";
  const auto too_deep = runtime_dir(data, "0123456789abcdef") / "x" / "varnel-bridge.exe";
  const auto not_a_bridge = runtime_dir(data, "0123456789abcdef") / "codex.exe";
  // Each candidate is written as a real file, so every check below runs on a path that exists.
  for (const auto& p : {current, older, direct, elsewhere, too_deep, not_a_bridge}) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "exe";
  }
  EXPECT_TRUE(is_own_bridge(data, current));
  EXPECT_TRUE(is_own_bridge(data, older));
  EXPECT_TRUE(is_own_bridge(data, direct));
  // elsewhere copies the bridge/varnel-bridge.exe tail but sits outside data, so a path-suffix
  // match alone would not accept it.
  EXPECT_FALSE(is_own_bridge(data, elsewhere));
  EXPECT_FALSE(is_own_bridge(data, too_deep));
  EXPECT_FALSE(is_own_bridge(data, not_a_bridge));
}

}  // namespace
}  // namespace varnel
