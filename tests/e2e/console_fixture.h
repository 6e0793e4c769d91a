// The console fixture: runs the built executable in temporary homes with a controlled
// environment and captures its standard output, standard error and exit code.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/text.h"
#include "store/store.h"
#include "support/fixtures.h"
#include "sys/child.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel::test {

namespace fs = std::filesystem;

inline fs::path program_dir() {
  return sys::current_executable_path()->parent_path();
}

inline fs::path varnel_exe() {
  const auto windows = program_dir() / "Varnel.exe";
  return fs::exists(windows) ? windows : program_dir() / "varnel";
}

inline std::string text(const fs::path& p) {
  return sys::path_text(p);
}

inline std::string read(const fs::path& p) {
  auto bytes = sys::read_file(p);
  return bytes ? *bytes : bytes.error().to_string();
}

inline void write(const fs::path& p, const std::string& bytes) {
  ASSERT_TRUE(sys::replace_file(p, bytes));
}

using Overrides = std::map<std::string, std::optional<std::string>>;

// This process's environment with `vars` set, or removed where given as none; names compare
// without regard to case, as Windows has them.
inline sys::Environment child_environment(const Overrides& vars) {
  sys::Environment env;
  for (auto& [name, value] : sys::environment()) {
    bool replaced = false;
    for (auto& [k, v] : vars)
      replaced = replaced || ascii_iequals(name, k);
    if (!replaced)
      env.emplace_back(name, value);
  }
  for (auto& [k, v] : vars) {
    if (v)
      env.emplace_back(k, *v);
  }
  return env;
}

// Each test gets its own LOCALAPPDATA and USERPROFILE; variables given as none are removed.
class Console : public ::testing::Test {
 protected:
  fs::path local() const { return tmp_.path() / "local"; }
  fs::path profile() const { return tmp_.path() / "profile"; }
  fs::path data_home() const { return local() / "Varnel"; }
  fs::path codex_home() const { return profile() / ".codex"; }

  sys::Captured run(std::vector<std::string> args,
                    Overrides overrides = {},
                    fs::path exe = varnel_exe()) {
    Overrides vars = {{"LOCALAPPDATA", text(local())},
                      {"USERPROFILE", text(profile())},
                      {"VARNEL_DATA_HOME", std::nullopt},
                      {"CODEX_HOME", std::nullopt}};
    for (auto& [k, v] : overrides)
      vars[k] = v;
    auto result = sys::run_captured({exe, std::move(args), child_environment(vars), std::nullopt},
                                    "", std::chrono::seconds(60));
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? *result : sys::Captured{-1, "", ""};
  }

  void login(const Login& who) { write(codex_home() / "auth.json", forge_auth_json(who)); }

  test::TempDir tmp_;
};

// What children write where nobody else reads it, kept for failure messages: unread, a full pipe
// would stall the child and everything waiting on it.
class OutputLog {
 public:
  // A thread copying `pipe` into the log until the pipe ends; join it once the child has ended.
  std::thread drain(sys::Pipe& pipe) {
    return std::thread([&pipe, this] {
      char buffer[4096];
      for (;;) {
        auto got = pipe.read(buffer, sizeof buffer);
        if (!got || *got == 0)
          return;
        std::lock_guard lock(mutex_);
        text_.append(buffer, *got);
      }
    });
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Polls `check` every 50 ms until it holds or `limit` has passed; the last look decides.
template <class Check>
bool wait_until(Check check, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

inline void expect_output(const sys::Captured& got,
                          int code,
                          const std::string& out,
                          const std::string& err) {
  EXPECT_EQ(got.exit_code, code);
  EXPECT_EQ(got.out, out);
  EXPECT_EQ(got.err, err);
}

}  // namespace varnel::test
