// The update's HTTP client against a small server on 127.0.0.1: the version check, a redirect
// that is not followed, the size cap and the overall time limit.
#include <gtest/gtest.h>

#include <string>

#include "support/http_server.h"
#include "update.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

UpdateServer local(const test::HttpServer& server) {
  return *parse_update_server(server.url());
}

// Folds success and failure into one text, so one comparison covers both.
std::string outcome(const Result<std::string>& got) {
  return got ? *got : got.error().to_string();
}

TEST(UpdateHttp, TheCheckReadsTheOfferedVersion) {
  // A leading UTF-8 byte order mark is skipped. The version comes back with its "v" dropped but
  // not padded to four parts.
  test::HttpServer server({200, "\xEF\xBB\xBF{\"version\": \"v0.4.17\"}"});
  EXPECT_EQ(outcome(check_latest_version(local(server))), "0.4.17");
  // Only the request path up to "?v=" is pinned; the value after it is not.
  EXPECT_EQ(server.last_request_line().rfind("GET /varnel/data.json?v=", 0), 0u)
      << server.last_request_line();
}

TEST(UpdateHttp, FailuresHaveTheirTexts) {
  struct Case {
    test::HttpAnswer answer;
    std::string result;
  };
  // The 302 is reported, not followed; 65537 bytes is one over the 65536-byte limit; the 7-second
  // delay outlasts the check's time limit.
  const std::vector<Case> cases = {
      {{302, "", "Location: http://127.0.0.1:1/elsewhere\r\n"}, "服务器响应 HTTP 302"},
      {{404, "missing"}, "服务器响应 HTTP 404"},
      {{200, std::string(65537, ' ')}, "响应超出大小限制"},
      {{200, "<html>"}, "版本数据无效"},
      {{200, "{}", "", 7000ms}, "请求超时"},
  };
  for (const auto& c : cases) {
    test::HttpServer server(c.answer);
    const auto got = check_latest_version(local(server));
    ASSERT_FALSE(got) << c.result;
    EXPECT_EQ(got.error().message(), c.result);
  }
}

TEST(UpdateHttp, ABodyOfExactlyTheLimitIsAccepted) {
  test::HttpServer server({200, std::string(65536, 'x')});
  std::size_t seen = 0;
  // http_get takes the server, path, time limit, byte limit and a sink that gets the body in
  // chunks; a body of exactly the limit passes.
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
