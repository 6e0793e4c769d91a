// Session records, the lock name and the control channel's lines.
#include <gtest/gtest.h>

#include "connection.h"

namespace varnel {
namespace {

TEST(Connection, LockNameHashesTheLowerCasedHome) {
  // 'a' = 97, then 97 * 31 + 'b' = 3105 = 0xc21.
  EXPECT_EQ(connection_lock_name("ab"), "Local\\VarnelConnection-0000000000000c21");
  EXPECT_EQ(connection_lock_name("AB"), connection_lock_name("ab"));
  EXPECT_NE(connection_lock_name("ab"), connection_lock_name("ba"));
  // Long homes wrap around instead of overflowing into anything undefined.
  const auto long_name = connection_lock_name(std::string(300, 'z'));
  EXPECT_EQ(long_name.size(), std::string("Local\\VarnelConnection-").size() + 16);
}

TEST(Connection, SessionRecordsNeedAllFiveFields) {
  const SessionRecord record{1, 4242, "C:\\Users\\a\\.codex", 50123, "cap-abc"};
  const auto text = serialize_session(record);
  EXPECT_EQ(text, R"({"version":1,"proxy_pid":4242,"home":"C:\\Users\\a\\.codex","port":50123,)"
                  R"("capability":"cap-abc"})");
  EXPECT_EQ(parse_session(text), record);
  for (const char* bad : {
           R"({"proxy_pid":1,"home":"h","port":1,"capability":"c"})",
           R"({"version":1,"home":"h","port":1,"capability":"c"})",
           R"({"version":1,"proxy_pid":-1,"home":"h","port":1,"capability":"c"})",
           R"({"version":1,"proxy_pid":1,"home":"h","port":70000,"capability":"c"})",
           R"({"version":1,"proxy_pid":1,"home":7,"port":1,"capability":"c"})",
           R"({"version":1,"proxy_pid":1,"home":"h","port":1})",
           "[]",
           "not json",
       }) {
    EXPECT_EQ(parse_session(bad), std::nullopt) << bad;
  }
}

TEST(Connection, RequestsCarryTheCapabilityAndAreCheckedBeforeAnything) {
  EXPECT_EQ(control_request_line("cap", "status", std::nullopt),
            "{\"account\":null,\"capability\":\"cap\",\"method\":\"status\"}\n");
  const auto line = control_request_line("cap", "switch", "a@example.com");
  const auto request = parse_control_request(line.substr(0, line.size() - 1), "cap");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "switch");
  EXPECT_EQ(request->account, "a@example.com");

  for (const std::string& refused : {
           control_request_line("cap2", "status", std::nullopt),
           control_request_line("ca", "status", std::nullopt),
           std::string(R"({"method":"status"})"),
           std::string("status"),
           R"({"capability":"cap","method":"status","pad":")" + std::string(70'000, 'x') + "\"}",
       }) {
    EXPECT_FALSE(parse_control_request(refused, "cap")) << refused.substr(0, 60);
  }
}

TEST(Connection, RepliesGiveTheResultOrTheBridgesError) {
  EXPECT_EQ(control_reply_ok(Json{{"state", "cancelled"}}),
            "{\"ok\":true,\"result\":{\"state\":\"cancelled\"}}\n");
  EXPECT_EQ(control_reply_error("未知的本地操作"), "{\"error\":\"未知的本地操作\",\"ok\":false}\n");

  EXPECT_EQ(*parse_control_reply(R"({"ok":true,"result":{"ready":true}})"),
            Json({{"ready", true}}));
  EXPECT_EQ(*parse_control_reply(R"({"ok":true})"), Json());
  const struct {
    const char* line;
    const char* error;
  } failures[] = {
      {R"({"ok":false,"error":"该账号已经是当前账号"})", "该账号已经是当前账号"},
      {R"({"ok":false,"error":17})", "无感后台拒绝请求"},
      {R"({"ok":false})", "无感后台拒绝请求"},
      {R"({"ok":"true","result":1})", "无感后台拒绝请求"},
      {"garbage", "无感后台连接已断开；账号未被自动切换"},
  };
  for (const auto& f : failures) {
    const auto reply = parse_control_reply(f.line);
    ASSERT_FALSE(reply) << f.line;
    EXPECT_EQ(reply.error().to_string(), f.error);
  }
}

TEST(Connection, SecretsCompareWholly) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abd", "abc"));
  EXPECT_FALSE(same_secret("ab", "abc"));
  EXPECT_FALSE(same_secret("abcd", "abc"));
  EXPECT_FALSE(same_secret("", "abc"));
}

}  // namespace
}  // namespace varnel
