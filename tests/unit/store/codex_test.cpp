// Finding the Codex CLI: CODEX_CLI_PATH, the newest install, PATH, and never our own bridge.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "store/codex.h"
#include "support/fixtures.h"
#include "sys/env.h"
#include "sys/fs.h"

namespace varnel {
namespace {

// True where `fs::path` holds `wchar_t`, as on Windows. The tests branch on this constant rather
// than on a macro, so the code for both platforms is compiled everywhere.
constexpr bool kWindowsPaths = std::is_same_v<fs::path::value_type, wchar_t>;
// The separator between PATH entries: ';' where paths are wide, ':' elsewhere. The PATH strings
// below are joined with it.
constexpr char kListSeparator = kWindowsPaths ? ';' : ':';

// The name is matched without regard to case and only on the stem. So "varnel-bridge.tar.exe" has
// the stem "varnel-bridge.tar" and is no bridge, and an empty path or ".." is never one.
TEST(Codex, BridgeTestLooksAtTheFileStemOnly) {
  const struct {
    const char* path;
    bool bridge;
  } cases[] = {
      {"VARNEL-BRIDGE.exe", true},
      {"dir/Varnel-Bridge.EXE", true},
      {"varnel-bridge", true},
      {"varnel-bridge.tar.exe", false},  // stem "varnel-bridge.tar"
      {"varnel-bridge-2.exe", false},
      {"codex.exe", false},
      {"..", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_bridge(sys::path_from_utf8(c.path)), c.bridge) << c.path;
  }
}

// Each test lays out stub files in its own temporary folder and lets `find_codex` look only at the
// variables placed in `env_`. This way LOCALAPPDATA, CODEX_CLI_PATH and PATH are set exactly as
// the test chooses.
class Discovery : public ::testing::Test {
 protected:
  fs::path file(const fs::path& relative) {
    const auto path = tmp_.path() / relative;
    fs::create_directories(path.parent_path());
    // The stub starts with "MZ", so on Windows it passes the check for a real program that the npm
    // shim below fails.
    std::ofstream(path) << "MZ exe";
    return path;
  }
  std::optional<fs::path> find() {
    // A name absent from `env_` reads as unset, never as an empty string.
    return find_codex([this](const std::string& name) -> std::optional<std::string> {
      const auto it = env_.find(name);
      return it == env_.end() ? std::nullopt : std::optional(it->second);
    });
  }
  std::string text(const fs::path& p) { return sys::path_text(p); }

  test::TempDir tmp_;
  std::map<std::string, std::string> env_;
};

// When CODEX_CLI_PATH is unset, the install is found. A CODEX_CLI_PATH naming an existing codex
// file wins. When it names the bridge, a folder or a missing file, the install is used again.
TEST_F(Discovery, CliPathFirstUnlessItIsTheBridgeOrAFolder) {
  env_["LOCALAPPDATA"] = text(tmp_.path() / "local");
  const auto installed = file("local/OpenAI/Codex/bin/1.0/codex.exe");
  const auto chosen = file("tools/codex.exe");
  EXPECT_EQ(find(), installed);

  env_["CODEX_CLI_PATH"] = text(chosen);
  EXPECT_EQ(find(), chosen);
  env_["CODEX_CLI_PATH"] = text(file("varnel/Varnel-Bridge.exe"));
  EXPECT_EQ(find(), installed);
  env_["CODEX_CLI_PATH"] = text(tmp_.path() / "tools");
  EXPECT_EQ(find(), installed);
  env_["CODEX_CLI_PATH"] = text(tmp_.path() / "missing.exe");
  EXPECT_EQ(find(), installed);
}

// The choice goes by last write time, not by the folder names: "9.9.9" loses to "0.1.0" because it
// was written an hour earlier.
TEST_F(Discovery, NewestInstallWinsWhateverTheFolderNames) {
  env_["LOCALAPPDATA"] = text(tmp_.path() / "local");
  const auto bin = fs::path("local/OpenAI/Codex/bin");
  file(bin / "codex.exe");  // directly in bin: never a candidate
  const auto older = file(bin / "9.9.9" / "codex.exe");
  const auto newer = file(bin / "0.1.0" / "codex.exe");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(older, now - std::chrono::hours(2));
  fs::last_write_time(newer, now - std::chrono::hours(1));
  EXPECT_EQ(find(), newer);
  // The install-folder search on its own, seeing only LOCALAPPDATA, picks the same file.
  EXPECT_EQ(find_codex_in_install_folder([&](const std::string& n) -> std::optional<std::string> {
              return n == "LOCALAPPDATA" ? std::optional(env_["LOCALAPPDATA"]) : std::nullopt;
            }),
            newer);
  fs::remove(newer);
  fs::remove(older);
  // PATH is unset in `env_`, so with both version folders gone nothing is left to find.
  EXPECT_EQ(find(), std::nullopt) << "codex.exe directly in bin is not an install";
}

// Folders are searched in PATH order. Only files named codex.exe or codex count, and in one folder
// codex.exe is tried first.
TEST_F(Discovery, PathInOrderSkippingTheBridge) {
  const auto a = tmp_.path() / "a";
  const auto b = tmp_.path() / "b";
  const auto c = tmp_.path() / "c";
  file(a / "varnel-bridge");  // not named codex: never considered
  const auto bare = file(b / "codex");
  env_["PATH"] = text(a) + kListSeparator + text(b) + kListSeparator + text(c);
  EXPECT_EQ(find(), bare);
  const auto exe = file(b / "codex.exe");
  EXPECT_EQ(find(), exe) << "codex.exe comes before codex in the same folder";
  file(a / "codex");
  EXPECT_EQ(find(), a / "codex") << "an earlier folder wins";
  // An empty PATH yields no candidate at all.
  env_["PATH"] = "";
  EXPECT_EQ(find(), std::nullopt);
}

// A global npm install puts a shell shim named codex on PATH; on Windows only a real program
// (a PE image, "MZ") is taken, so a codex.exe further on is found.
TEST_F(Discovery, WindowsPassesOverNpmsShellShim) {
  const auto npm = tmp_.path() / "npm";
  const auto real = file("bin/codex.exe");
  fs::create_directories(npm);
  // The shim is a shell script with no "MZ" at its start.
  std::ofstream(npm / "codex") << "#!/bin/sh\nexec node codex.js \"$@\"\n";
  env_["PATH"] = text(npm) + kListSeparator + text(real.parent_path());
  // Elsewhere the shim, first on PATH and named codex, is the answer.
  EXPECT_EQ(find(), kWindowsPaths ? real : npm / "codex");
}

// On Windows a quoted entry keeps its ';' and empty entries are dropped. On POSIX empty entries
// are dropped and spaces stay inside an entry.
TEST(Codex, PathListFollowsThePlatformRules) {
  if constexpr (kWindowsPaths) {
    EXPECT_EQ(sys::split_path_list(R"(C:\a;;"C:\b;c";C:\d)"),
              (std::vector<std::string>{R"(C:\a)", R"(C:\b;c)", R"(C:\d)"}));
  } else {
    EXPECT_EQ(sys::split_path_list("/a::/b c:/d"), (std::vector<std::string>{"/a", "/b c", "/d"}));
  }
}

// Names are matched without regard to case, but only whole names: "codex_home" and
// "Codex_Cli_Path" go, while "CODEX_HOME_EXTRA" stays.
TEST(Codex, EnvironmentForDesktopDropsCodexSettings) {
  const sys::Environment env = {
      {"PATH", "x"}, {"codex_home", "h"}, {"Codex_Cli_Path", "p"}, {"CODEX_HOME_EXTRA", "e"}};
  EXPECT_EQ(environment_without_codex_settings(env),
            (sys::Environment{{"PATH", "x"}, {"CODEX_HOME_EXTRA", "e"}}));
}

}  // namespace
}  // namespace varnel
