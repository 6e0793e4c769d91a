// The update's HTTP client against a small server on 127.0.0.1: the signed version check and the
// issue date it keeps, plain HTTP kept to this machine, a redirect that is not followed, the size
// cap and the overall time limit.
#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.h"
#include "support/http_server.h"
#include "sys/calendar.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "update/update.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

UpdateServer local(const test::HttpServer& server) {
  return *parse_update_server(server.url());
}

constexpr char kTestKey[] = VARNEL_TEST_UPDATE_KEY;
// A valid P-256 point whose private half signed nothing here.
constexpr char kOtherKey[] =
    "BBE5TILpD3NNjqHNl/qu8cm8El14PD93eM2nWVAqu3cyrrsoyKx8WifefJybzJQnk0LPZaddEo3owIe8ghLBlzA=";

std::filesystem::path next_build() {
  return sys::current_executable_path()->parent_path() / "next";
}

std::string outcome(const Result<UpdateDocument>& got) {
  return got ? offered_version_text(*got) : got.error().to_string();
}

// A check now, with no date kept yet.
Result<UpdateDocument> check_now(const UpdateServer& server, std::string_view key) {
  return check_latest_version(server, key, std::nullopt,
                              static_cast<std::int64_t>(sys::unix_now()));
}

TEST(UpdateHttp, TheCheckReadsTheSignedDocument) {
  const std::string signed_ = *sys::read_file(next_build() / "data.json");
  test::HttpServer server({200, "\xEF\xBB\xBF" + signed_});
  EXPECT_EQ(outcome(check_now(local(server), kTestKey)), "0.4.17");
  EXPECT_EQ(server.last_request_line().rfind("GET /varnel/data.json?v=", 0), 0u)
      << server.last_request_line();
  EXPECT_EQ(outcome(check_now(local(server), kOtherKey)), "版本数据签名无效");
  // A build without a key does not even ask.
  EXPECT_EQ(outcome(check_now(local(server), "")), kNoUpdateKey);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(UpdateHttp, TheCheckTakesAFreshDocumentOnlyAndKeepsItsDate) {
  const std::string signed_ = *sys::read_file(next_build() / "data.json");
  const std::string issued = parse_update_document(signed_)->issued;
  const std::int64_t at = *parse_issued(issued);
  constexpr std::int64_t kDay = 86400;
  test::TempDir tmp;
  const auto settings = tmp.path() / "update.json";
  test::HttpServer server({200, signed_});
  const auto check = [&](std::int64_t now) {
    return outcome(check_latest_version(local(server), kTestKey, settings, now));
  };
  EXPECT_EQ(check(at + 91 * kDay), "版本数据已过期（签发于 " + issued + "，超过 90 天）");
  EXPECT_EQ(check(at - 2 * kDay), "版本数据的签发时间 " + issued + " 晚于本机时间，请检查系统时间");
  EXPECT_EQ(load_accepted_issue(settings), std::nullopt) << "nothing refused is kept";
  EXPECT_EQ(check(at + 60), "0.4.17");
  EXPECT_EQ(load_accepted_issue(settings), issued);

  // Once a later document was taken, this one is an attempt to hold the program back.
  ASSERT_TRUE(record_accepted_issue(settings, {"0.4.18", "", 1, "2099-01-01T00:00:00Z", ""}));
  EXPECT_EQ(check(at + 60), "版本数据签发于 " + issued + "，早于上次接受的 2099-01-01T00:00:00Z");
}

TEST(UpdateHttp, PlainHttpToAnotherHostIsRefusedBeforeAnyConnection) {
  test::HttpServer server({200, *sys::read_file(next_build() / "data.json")});
  const auto check = [&](const std::string& url) {
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      return name == "VARNEL_UPDATE_URL" ? std::optional(url) : std::nullopt;
    };
    auto configured = configured_update_server(env);
    return configured ? outcome(check_now(*configured, kTestKey)) : configured.error().to_string();
  };
  // 2130706433 is 127.0.0.1 to the resolver: only the text written decides.
  EXPECT_EQ(check(fmt::format("http://2130706433:{}", server.port())), "更新服务器必须使用 HTTPS");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(check(fmt::format("http://127.0.0.1:{}", server.port())), "0.4.17");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(UpdateHttp, FailuresHaveTheirTexts) {
  struct Case {
    test::HttpAnswer answer;
    std::string result;
  };
  const std::vector<Case> cases = {
      {{302, "", "Location: http://127.0.0.1:1/elsewhere\r\n"}, "服务器响应 HTTP 302"},
      {{404, "missing"}, "服务器响应 HTTP 404"},
      {{200, std::string(65537, ' ')}, "响应超出大小限制"},
      {{200, "<html>"}, "版本数据无效"},
      {{200, "{}", "", 7000ms}, "请求超时"},
  };
  for (const auto& c : cases) {
    test::HttpServer server(c.answer);
    const auto got = check_now(local(server), kTestKey);
    ASSERT_FALSE(got) << c.result;
    EXPECT_EQ(got.error().message(), c.result);
  }
}

TEST(UpdateHttp, ABodyOfExactlyTheLimitIsAccepted) {
  test::HttpServer server({200, std::string(65536, 'x')});
  std::size_t seen = 0;
  const auto got = http_get(local(server), "/any", 5s, 65536, [&](std::string_view chunk) {
    seen += chunk.size();
    return Status{};
  });
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(seen, 65536u);
  // The sink's error ends the request with it.
  const auto refused = http_get(local(server), "/any", 5s, 65536,
                                [](std::string_view) -> Status { return Error("磁盘已满"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "磁盘已满");
}

}  // namespace
}  // namespace varnel
