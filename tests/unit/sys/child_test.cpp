// Child processes, driven against tests/support/child_helper, a real program built next to us.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sys/child.h"
#include "sys/desktop_app.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel::sys {
namespace {

using namespace std::chrono_literals;

// A test program built next to us.
std::filesystem::path sibling(const std::string& name) {
  const auto self = current_executable_path();
  if (!self)
    return {};
  // ".exe" on Windows, nothing elsewhere: the helper is named like us.
  return self->parent_path() / (name + self->extension().string());
}

std::filesystem::path helper_path() {
  return sibling("child_helper");
}

ChildOptions helper(std::vector<std::string> args) {
  ChildOptions options;
  options.program = helper_path();
  options.args = std::move(args);
  return options;
}

Captured run_ok(const ChildOptions& options, std::string_view input = {}) {
  auto result = run_captured(options, input, 30s);
  if (!result) {
    ADD_FAILURE() << result.error().to_string();
    return Captured{-1, {}, {}};
  }
  return *result;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  return parts;
}

std::string random_bytes(std::size_t size) {
  std::mt19937 gen(42);
  std::string bytes(size, '\0');
  for (auto& b : bytes)
    b = static_cast<char>(gen());
  return bytes;
}

TEST(ChildTest, ArgumentsArriveUnchanged) {
  // The cases Windows' command-line quoting gets wrong most often: backslashes are literal except
  // before a quote, and an argument must survive being empty or holding white space.
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "new\nline",
      "say \"hi\"",
      "\"",
      "\\",
      "trailing\\",
      "trailing space\\",
      "C:\\Program Files\\Codex\\",
      "\\\\server\\share",
      "a\\\"b",
      "a\\\\\"b",
      "\\\\\"",
      "中文 参数",
      "--flag=值",
      "*?<>|&^%",
  };
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), args.begin(), args.end());
  const auto got = run_ok(helper(command));
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(split_nul(got.out), args);
}

TEST(ChildTest, EnvironmentIsExactlyTheGivenOneOrInherited) {
  struct Case {
    std::optional<Environment> env;
    std::vector<std::string> names;
    std::string expected;
  };
  const Case cases[] = {
      // Given explicitly, a variable of ours that is not listed is gone, and empty is not unset.
      {Environment{{"VARNEL_Z", "last"}, {"VARNEL_VALUE", "中文 值=1"}, {"VARNEL_EMPTY", ""}},
       {"VARNEL_VALUE", "VARNEL_EMPTY", "VARNEL_Z", "PATH", "VARNEL_MISSING"},
       "中文 值=1\n\nlast\n<unset>\n<unset>\n"},
      {std::nullopt, {"PATH"}, get_env("PATH").value_or("<unset>") + "\n"},
  };
  for (const auto& c : cases) {
    auto options = helper({"env"});
    options.args.insert(options.args.end(), c.names.begin(), c.names.end());
    options.env = c.env;
    EXPECT_EQ(run_ok(options).out, c.expected) << c.names.front();
  }
}

TEST(ChildTest, ReportsTheExitCodeOfAChildThatIgnoresItsInput) {
  // More input than a pipe holds, never read: writing must fail quietly (no SIGPIPE, no error)
  // and leave the exit code to speak.
  const std::string input(256 << 10, 'x');
  for (const int code : {0, 1, 3, 255}) {
    const auto got = run_ok(helper({"exit", std::to_string(code)}), input);
    EXPECT_EQ(got.exit_code, code);
  }
}

TEST(ChildTest, LargeInputAndOutputFlowBothWaysWithoutDeadlock) {
  // Far more than any pipe buffer in each direction; echoing into either stream also proves the
  // two output streams are drained at the same time and kept apart.
  const std::string payload = random_bytes(1 << 20);
  for (const bool to_err : {false, true}) {
    auto args = std::vector<std::string>{"echo"};
    if (to_err)
      args.push_back("err");
    const auto got = run_ok(helper(args), payload);
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_TRUE((to_err ? got.err : got.out) == payload) << "to_err=" << to_err;
    EXPECT_EQ((to_err ? got.out : got.err).size(), 0u) << "to_err=" << to_err;
  }
}

TEST(ChildTest, TimeoutEndsTheRunEvenWhenAGrandchildHoldsThePipes) {
  // "orphan" exits at once but leaves a grandchild with its output pipes for 5 s.
  for (const auto& args :
       {std::vector<std::string>{"sleep", "30000"}, std::vector<std::string>{"orphan", "5000"}}) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = run_captured(helper(args), "", 300ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result) << args[0];
    EXPECT_EQ(result.error().message(), fmt::format("进程超时：{}", path_text(helper_path())));
    EXPECT_LT(elapsed, 4s) << args[0];
  }
}

TEST(ChildTest, TerminateEndsARunningChild) {
  auto child = Child::spawn(helper({"sleep", "30000"}));
  ASSERT_TRUE(child) << child.error().to_string();
  EXPECT_FALSE(child->wait_for(50ms));
  child->terminate();
  EXPECT_TRUE(child->wait_for(10s));
}

TEST(ChildTest, MissingProgramFailsToStartWithTheOsError) {
  ChildOptions options;
  options.program = std::filesystem::temp_directory_path() / "varnel-no-such-program.exe";
  const auto child = Child::spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "启动进程失败：" + path_text(options.program));
  EXPECT_EQ(child.error().chain().size(), 2u) << child.error().to_string();
}

TEST(ChildTest, APipeToOneChildIsNotHeldOpenByAnother) {
  // If `sleeper` inherited our end of `echo`'s input, closing ours would not end that input.
  auto echo = Child::spawn(helper({"echo"}));
  ASSERT_TRUE(echo) << echo.error().to_string();
  auto sleeper = Child::spawn(helper({"sleep", "30000"}));
  ASSERT_TRUE(sleeper) << sleeper.error().to_string();

  ASSERT_TRUE(echo->in().write_all("ping"));
  echo->in().close();
  ASSERT_EQ(echo->wait_for(10s), 0);

  sleeper->terminate();
  std::string out;
  char buffer[64];
  for (;;) {
    auto n = echo->out().read(buffer, sizeof(buffer));
    ASSERT_TRUE(n) << n.error().to_string();
    if (*n == 0)
      break;
    out.append(buffer, *n);
  }
  EXPECT_EQ(out, "ping");
}

TEST(ChildTest, AChildEndsWithTheProcessThatStartedItUnlessItMayOutliveIt) {
  // spawning_helper starts a sleeper that shares its output, prints the sleeper's pid and waits;
  // killed, it leaves the output open only as long as the sleeper lives.
  for (const std::string mode : {"tied", "free"}) {
    SCOPED_TRACE(mode);
    ChildOptions options;
    options.program = sibling("spawning_helper");
    options.args = {mode, "30000"};
    auto parent = Child::spawn(options);
    ASSERT_TRUE(parent) << parent.error().to_string();
    // One byte at a time, so that nothing after the line is taken from the reader below.
    std::string line;
    char c;
    for (auto n = parent->out().read(&c, 1); n && *n == 1 && c != '\n';
         n = parent->out().read(&c, 1)) {
      line += c;
    }
    ASSERT_FALSE(line.empty());
    const auto sleeper = static_cast<std::uint32_t>(std::stoul(line));

    parent->terminate();
    parent->wait();
    auto closed = std::async(std::launch::async, [&parent] {
      char buffer[64];
      for (auto n = parent->out().read(buffer, sizeof(buffer)); n && *n > 0;
           n = parent->out().read(buffer, sizeof(buffer))) {
      }
    });
    if (mode == "free")
      EXPECT_EQ(closed.wait_for(1s), std::future_status::timeout) << "the sleeper lives on";
    else
      EXPECT_EQ(closed.wait_for(10s), std::future_status::ready) << "the sleeper is gone";
    if (closed.wait_for(0s) != std::future_status::ready)
      kill_process(sleeper);
  }
}

TEST(ChildTest, StartsInTheGivenDirectory) {
  const auto dir = std::filesystem::temp_directory_path() /
                   path_from_utf8(fmt::format("varnel-child 目录 {}", current_process_id()));
  std::filesystem::create_directories(dir);
  auto options = helper({"cwd"});
  options.cwd = dir;
  const auto got = run_ok(options);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(path_from_utf8(got.out), dir, ec)) << got.out;
  std::filesystem::remove(dir, ec);
}

}  // namespace
}  // namespace varnel::sys
