// `varnel usage` end to end against the real Codex CLI, whose ChatGPT back end is mocked on
// 127.0.0.1: real figures, a 502 asked again once, a 401 not asked again.
#include <fmt/format.h>

#include "contract/mock_backend.h"
#include "contract/usage_body.h"
#include "e2e/console_fixture.h"
#include "sys/calendar.h"

namespace varnel {
namespace {

using namespace test;

class RealUsage : public Console {
 protected:
  void SetUp() override {
    const auto codex = sys::get_env("VARNEL_REAL_CODEX");
    // A fatal assertion in SetUp ends the test before its body runs, so each test here needs
    // VARNEL_REAL_CODEX to name an existing file.
    ASSERT_TRUE(codex && fs::exists(*codex)) << "VARNEL_REAL_CODEX must name the real Codex CLI";
    codex_ = *codex;
  }
  fs::path codex_;
};

TEST_F(RealUsage, FiguresRetriesAndRefusals) {
  constexpr std::int64_t kFiveHourReset = 1'900'000'000;
  constexpr std::int64_t kWeeklyReset = 1'900'300'000;
  // Used 25% of the 18,000-second window and 40% of the 604,800-second one, with 3 resets; the
  // report below shows what remains, 100 − 25 = 75% and 100 − 40 = 60%, and "可重置次数: 3".
  MockBackend backend(usage_body({{25, 18'000, kFiveHourReset}}, {{40, 604'800, kWeeklyReset}}, 3));
  const std::string credential = forge_auth_json({"acct-real", "real@example.com"});
  // Its environment (token and login URLs on the mock) is inherited by varnel and its children.
  RealCodexHome prepared(codex_, backend.port(), credential);

  const auto incoming = tmp_.path() / "auth.json";
  write(incoming, credential);
  ASSERT_EQ(run({"import", text(incoming)}).exit_code, 0);
  const auto profile = data_home() / "profiles" / "acct-real";
  // The profile's own app-server reads this config, so its usage queries also go to the mock.
  fs::copy_file(prepared.path() / "config.toml", profile / "config.toml");
  const Overrides env = {{"CODEX_CLI_PATH", text(codex_)}};
  // Every run prints this header first; the failure cases below check it as a prefix of their
  // output.
  const std::string head = "codex.exe：" + text(codex_) +
                           "\n\nreal@example.com\n  订阅      : plus\n  有效期    : 2027-01-31\n";

  // Reset times are printed in local time, so the expected hour, minute, month and day are derived
  // the same way rather than fixed.
  const auto five = *sys::local_time(kFiveHourReset);
  const auto week = *sys::local_time(kWeeklyReset);
  expect_output(
      run({"usage"}, env), 0,
      head + fmt::format("  5 小时    : 剩余 75%（{:02}:{:02} 重置）\n", five.hour, five.minute) +
          fmt::format("  每周      : 剩余 60%（{}月{}日 重置）\n", week.month, week.day) +
          "  可重置次数: 3\n\n",
      "");
  // A successful answer is fetched exactly once.
  EXPECT_EQ(backend.count(MockBackend::kUsagePath), 1);

  const struct {
    int status;
    const char* reason;
    int requests;
  } refusals[] = {{502, "502 Bad Gateway", 2}, {401, "401 Unauthorized", 1}};
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.status);
    backend.answer(MockBackend::kUsagePath, {c.status, R"({"detail":"no"})"});
    // The count is cumulative over the whole test, so each case measures its difference.
    const int before = backend.count(MockBackend::kUsagePath);
    const auto got = run({"usage"}, env);
    EXPECT_EQ(got.exit_code, 0);
    const std::string failure = fmt::format(
        "  额度读取失败：account/rateLimits/read 失败：failed to fetch codex rate limits: GET "
        "{}/backend-api/wham/usage failed: {}",
        backend.origin(), c.reason);
    EXPECT_TRUE(got.out.starts_with(head + failure)) << got.out;
    EXPECT_EQ(backend.count(MockBackend::kUsagePath) - before, c.requests);
  }

  // A back end that cannot be reached: the real server's own text, after one more try.
  RefusingPort closed;
  auto config = read(profile / "config.toml");
  const auto origin = "127.0.0.1:" + std::to_string(backend.port());
  // Only the first occurrence of the mock's origin is swapped for the refusing port.
  config.replace(config.find(origin), origin.size(), "127.0.0.1:" + std::to_string(closed.port()));
  write(profile / "config.toml", config);
  const auto got = run({"usage"}, env);
  EXPECT_TRUE(got.out.starts_with(head +
                                  "  额度读取失败：account/rateLimits/read 失败：failed to fetch "
                                  "codex rate limits: error sending request for url ("))
      << got.out;
}

}  // namespace
}  // namespace varnel
