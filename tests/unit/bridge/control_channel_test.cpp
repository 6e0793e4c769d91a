// Session records, the control channel over real loopback sockets, the listing of session files,
// the connection lock and the bridges' readiness as the switcher reads it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/base64url.h"
#include "bridge/connect_flow.h"
#include "bridge/control_protocol.h"
#include "bridge/control_server.h"
#include "support/fixtures.h"
#include "sys/child.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// Matches the error parse_control_reply gives for garbage and control_request gives when the
// server closes without a reply.
constexpr char kDisconnected[] = "无感后台连接已断开；账号未被自动切换";
// The name is a fixed prefix and 16 zero-padded hex digits of a multiply-by-31 hash of the
// lower-cased home.
TEST(Connection, LockNameHashesTheLowerCasedHome) {
  // 'a' = 97, then 97 * 31 + 'b' = 3105 = 0xc21.
  EXPECT_EQ(connection_lock_name("ab"), "Local\\VarnelConnection-0000000000000c21");
  // Homes differing only in case share one lock, while reordered characters give a different one.
  EXPECT_EQ(connection_lock_name("AB"), connection_lock_name("ab"));
  EXPECT_NE(connection_lock_name("ab"), connection_lock_name("ba"));
  // Long homes wrap around instead of overflowing into anything undefined.
  const auto long_name = connection_lock_name(std::string(300, 'z'));
  // Even a 300-character home gives exactly 16 hex digits after the prefix.
  EXPECT_EQ(long_name.size(), std::string("Local\\VarnelConnection-").size() + 16);
}

TEST(ControlChannel, SessionRecordsNeedAllFiveFields) {
  const SessionRecord record{1, 4242, "C:\\Users\\a\\.codex", 50123, "cap-abc"};
  const auto text = serialize_session(record);
  // The serialized form is one JSON object holding all five fields, and parsing it gives back an
  // equal record.
  EXPECT_EQ(text, R"({"version":1,"proxy_pid":4242,"home":"C:\\Users\\a\\.codex","port":50123,)"
                  R"("capability":"cap-abc"})");
  EXPECT_EQ(parse_session(text), record);
  // Each entry lacks a field, has a negative pid, a port above 65535, a non-string home, is not an
  // object or not JSON; all must give nullopt, never a partial record.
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

TEST(ControlChannel, RequestsCarryTheCapabilityAndAreCheckedBeforeAnything) {
  // An absent account is written as null, and every request line ends in a newline.
  EXPECT_EQ(control_request_line("cap", "status", std::nullopt),
            "{\"account\":null,\"capability\":\"cap\",\"method\":\"status\"}\n");
  const auto line = control_request_line("cap", "switch", "a@example.com");
  // The trailing newline is stripped first, as the parser takes the line without its terminator.
  const auto request = parse_control_request(line.substr(0, line.size() - 1), "cap");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "switch");
  EXPECT_EQ(request->account, "a@example.com");

  // Refused: another capability, a prefix of the right one, no capability, plain text, and a line
  // padded with 70,000 characters.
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

TEST(ControlChannel, RepliesGiveTheResultOrTheBridgesError) {
  EXPECT_EQ(control_reply_ok(Json{{"state", "cancelled"}}),
            "{\"ok\":true,\"result\":{\"state\":\"cancelled\"}}\n");
  EXPECT_EQ(control_reply_error("未知的本地操作"), "{\"error\":\"未知的本地操作\",\"ok\":false}\n");

  EXPECT_EQ(*parse_control_reply(R"({"ok":true,"result":{"ready":true}})"),
            Json({{"ready", true}}));
  // A success without a result gives an empty Json instead of an error.
  EXPECT_EQ(*parse_control_reply(R"({"ok":true})"), Json());
  // A non-string error and an ok that is not boolean true both fall back to the generic refusal
  // text; unparsable text counts as a lost connection.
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

// Shorter, longer, empty and one-character-different secrets all fail; only a full match passes.
TEST(ControlChannel, SecretsCompareWholly) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abd", "abc"));
  EXPECT_FALSE(same_secret("ab", "abc"));
  EXPECT_FALSE(same_secret("abcd", "abc"));
  EXPECT_FALSE(same_secret("", "abc"));
}

// Answers the way a bridge's main loop might, by method name.
void scripted_bridge(ControlRequest request, ControlReply reply) {
  // "refuse" sends a numeric error, so the client must use its generic refusal text instead of the
  // bridge's.
  if (request.method == "status")
    (void)reply.send(control_reply_ok(test::bridge_status(true)));
  else if (request.method == "refuse")
    (void)reply.send("{\"error\":7,\"ok\":false}\n");
  else if (request.method == "unknown")
    (void)reply.send(control_reply_error("未知的本地操作"));
  // "drop": the reply goes unsent and the connection closes with it.
}

// A raw client that must never hang the test: the time-outs only bound a failure.
sys::Socket raw_client(std::uint16_t port) {
  // Failures are recorded by EXPECT and a default socket is returned, so the calling test goes on
  // and fails on its own checks.
  auto socket = sys::connect_loopback(port, 10s);
  EXPECT_TRUE(socket) << socket.error().to_string();
  if (!socket)
    return {};
  EXPECT_TRUE(socket->set_timeouts(20s, 20s));
  return std::move(*socket);
}

TEST(ControlServer, AnswersOnlyRequestsCarryingItsCapability) {
  auto server = ControlServer::start("right-capability", scripted_bridge);
  ASSERT_TRUE(server) << server.error().to_string();
  // The pid and home here are not checked by the request; the port and capability reach the
  // server.
  SessionRecord session{1, 1, "home", (*server)->port(), "right-capability"};

  auto status = control_request(session, "status", std::nullopt);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, test::bridge_status(true));

  // Differs from the right capability in its last character only, and gets the lost-connection
  // error, not a refusal.
  SessionRecord impostor = session;
  impostor.capability = "right-capabilitx";
  const struct {
    const SessionRecord* session;
    const char* method;
    const char* error;
  } failures[] = {
      {&impostor, "status", kDisconnected},
      {&session, "refuse", "无感后台拒绝请求"},
      {&session, "unknown", "未知的本地操作"},
      {&session, "drop", kDisconnected},
  };
  for (const auto& f : failures) {
    auto reply = control_request(*f.session, f.method, std::nullopt);
    ASSERT_FALSE(reply) << f.method;
    EXPECT_EQ(reply.error().to_string(), f.error) << f.method;
  }
}

TEST(ControlServer, ClosesOverlongLinesUnanswered) {
  std::atomic<int> handled{0};
  auto server = ControlServer::start("cap", [&](ControlRequest, ControlReply) { ++handled; });
  ASSERT_TRUE(server);
  auto client = raw_client((*server)->port());
  // A valid request whose padding pushes it past the cap.
  const std::string line = R"({"account":null,"capability":"cap","method":"status","pad":")" +
                           std::string(kMaxControlLine, 'x') + "\"}\n";
  (void)client.write_all(line);
  // The read fails without a timeout, so the server closed the connection rather than leaving it
  // open.
  auto reply = client.read_line(kMaxControlLine);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message(), sys::kSocketTimedOut);
  // Shutting down the server before reading handled means every handler call that could run has
  // already run.
  server->reset();
  // The handler never ran, so the over-long line was dropped before it reached the bridge.
  EXPECT_EQ(handled, 0);
}

TEST(ControlServer, RefusesConnectionsBeyondTheReadersLimitAndKeepsTheOthers) {
  auto server = ControlServer::start("cap", scripted_bridge);
  ASSERT_TRUE(server);
  std::vector<sys::Socket> stalled;
  // These connections send nothing, so each one keeps a reader busy.
  for (std::size_t i = 0; i < kMaxControlReaders; ++i)
    stalled.push_back(raw_client((*server)->port()));

  // One connection beyond the limit is closed at once: its read ends, and not by timeout.
  auto refused = raw_client((*server)->port());
  auto nothing = refused.read_line(kMaxControlLine);
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().message(), sys::kSocketTimedOut);

  // Every connection accepted earlier is still answered after the refusal.
  for (auto& socket : stalled) {
    ASSERT_TRUE(socket.write_all(control_request_line("cap", "status", std::nullopt)));
    auto line = socket.read_line(kMaxControlLine);
    ASSERT_TRUE(line) << line.error().to_string();
    EXPECT_EQ(*parse_control_reply(*line), test::bridge_status(true));
  }
}

// Clients that send a byte now and then and never end their line: each holds its reader for
// 2 s in all, not 2 s per byte, so a real request still gets through and the server (and with it
// the bridge) can always shut down.
TEST(ControlServer, TricklingClientsCannotHoldItsReaders) {
  using Clock = std::chrono::steady_clock;
  auto server = ControlServer::start("cap", scripted_bridge);
  ASSERT_TRUE(server);
  std::atomic<int> cut_off{0};
  std::vector<std::thread> tricklers;
  // Each client sends "{" every 300 ms for up to 10 s and counts as cut off if a write fails
  // within 5 s.
  for (int i = 0; i < 16; ++i) {
    tricklers.emplace_back([&, port = (*server)->port()] {
      auto socket = raw_client(port);
      const auto start = Clock::now();
      while (Clock::now() - start < 10s) {
        if (!socket.write_all("{"))
          break;
        std::this_thread::sleep_for(300ms);
      }
      if (Clock::now() - start < 5s)
        ++cut_off;
    });
  }
  // Lets the tricklers connect and start sending before the real request.
  std::this_thread::sleep_for(500ms);
  SessionRecord session{1, 1, "home", (*server)->port(), "cap"};
  // The real request still gets its answer while the tricklers are connected.
  auto status = control_request(session, "status", std::nullopt);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, test::bridge_status(true));

  // Shutting down waits at most for the request lines' 2 s, whoever is still connected.
  const auto closing = Clock::now();
  server->reset();
  EXPECT_LT(Clock::now() - closing, 3s);
  for (auto& t : tricklers)
    t.join();
  EXPECT_EQ(cut_off, 16) << "each trickling client is cut off after 2 s";
}

TEST(ControlServer, SessionFileLivesAsLongAsItsObject) {
  test::TempDir dir;
  auto capability = make_capability();
  ASSERT_TRUE(capability);
  // 32 random bytes in base64url without padding take ceil(256 / 6) = 43 characters.
  EXPECT_EQ(capability->size(), 43u);
  EXPECT_EQ(base64url_decode(*capability)->size(), 32u);
  // Two calls give different capabilities.
  EXPECT_NE(*capability, *make_capability());

  const SessionRecord record{1, 4321, "home", 5000, *capability};
  // The file sits under bridge/sessions in the data directory and is named after the record's pid.
  const auto path = dir.path() / "bridge" / "sessions" / "4321.json";
  {
    auto file = SessionFile::create(dir.path(), record);
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ(file->path(), path);
    EXPECT_EQ(parse_session(*sys::read_file(path)), record);
    // The move leaves the file in place; it goes away only when the object that holds it last is
    // destroyed.
    SessionFile moved = std::move(*file);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Connection, LockHasOneHolderAtATime) {
  test::TempDir dir;
  const auto home = dir.path() / "codex";
  // Another thread, as a Windows mutex is re-entrant within the thread that holds it.
  const auto other_thread_tries = [&] {
    std::optional<std::string> error;
    std::thread([&] {
      auto lock = acquire_connection_lock(home);
      if (!lock)
        error = lock.error().to_string();
    }).join();
    return error;
  };
  {
    auto held = acquire_connection_lock(home);
    ASSERT_TRUE(held) << held.error().to_string();
    // While the lock is held, a second holder is refused with this message.
    EXPECT_EQ(other_thread_tries(), "另一个切号器正在连接 Codex，请稍候重试");
  }
  // Once the first holder is destroyed, another thread can take the lock.
  EXPECT_EQ(other_thread_tries(), std::nullopt);
}

// Runs child_helper from the test executable's directory with "exit 0", waits for it, and returns
// its now-ended pid, or 0 if the spawn failed.
std::uint32_t ended_process_id() {
  const auto self = sys::current_executable_path();
  sys::ChildOptions options;
  options.program = self->parent_path() / ("child_helper" + self->extension().string());
  options.args = {"exit", "0"};
  auto child = sys::Child::spawn(options);
  EXPECT_TRUE(child) << child.error().to_string();
  if (!child)
    return 0;
  const auto pid = child->pid();
  child->wait();
  return pid;
}

TEST(ControlChannel, ListingKeepsLiveSessionsOfThisHomeAndClearsOnlyOwnStaleFiles) {
  test::TempDir dir;
  const DataPaths paths{dir.path() / "data", dir.path() / "codex"};
  std::filesystem::create_directories(paths.codex_home);
  const auto sessions = sessions_dir(paths.data_home);
  std::filesystem::create_directories(sessions);
  const auto home = sys::path_text(paths.codex_home);
  const auto self = sys::current_process_id();
  const auto dead = ended_process_id();
  ASSERT_NE(dead, 0u);

  const auto put = [&](const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(sys::replace_file(sessions / name, bytes));
  };
  // Only this record should be listed: a live pid, this home, in a .json file.
  const SessionRecord live{1, self, home, 1000, "a"};
  put("live.json", serialize_session(live));
  // Named after a dead pid with a matching record, so the listing deletes it as stale.
  put(fmt::format("{}.json", dead), serialize_session({1, dead, home, 1001, "b"}));
  // Also a dead pid, but the file name does not match it, so the listing keeps the file.
  put("renamed.json", serialize_session({1, dead, home, 1002, "c"}));
  // Named after this process but for another home, so it is neither listed nor deleted.
  put(fmt::format("{}.json", self),
      serialize_session({1, self, sys::path_text(dir.path() / "other"), 1003, "d"}));
  // Unparsable and wrong-extension files are also left in place.
  put("bad.json", "{\"version\":1,");
  put("live.json.txt", serialize_session({1, self, home, 1004, "e"}));

  auto listed = list_sessions(paths);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, std::vector<SessionRecord>{live});
  EXPECT_FALSE(std::filesystem::exists(sessions / fmt::format("{}.json", dead)));
  for (const char* kept : {"live.json", "renamed.json", "bad.json", "live.json.txt"})
    EXPECT_TRUE(std::filesystem::exists(sessions / kept)) << kept;
  EXPECT_TRUE(std::filesystem::exists(sessions / fmt::format("{}.json", self)));

  // A sessions directory that does not exist yields an empty list, not an error.
  EXPECT_EQ(*list_sessions({dir.path() / "nowhere", paths.codex_home}),
            std::vector<SessionRecord>{});
}

TEST(ControlChannel, ReadinessComesFromTheBridgesOwnStatus) {
  test::TempDir dir;
  const DataPaths paths{dir.path() / "data", dir.path() / "codex"};
  std::filesystem::create_directories(paths.codex_home);
  // With no session file, readiness reports not ready instead of failing to read.
  EXPECT_EQ(check_seamless_ready(paths).error().to_string(),
            "无感连接暂未就绪；当前 Codex 已保留，切号时会重新检查");

  auto server = ControlServer::start("cap", scripted_bridge);
  ASSERT_TRUE(server);
  const SessionRecord record{1, sys::current_process_id(), sys::path_text(paths.codex_home),
                             (*server)->port(), "cap"};
  auto file = SessionFile::create(paths.data_home, record);
  ASSERT_TRUE(file);
  // One live, answering bridge for this home counts as one usable bridge.
  EXPECT_EQ(*usable_bridge_count(paths), 1u);
  EXPECT_EQ(responding_bridges(paths)->size(), 1u);
  EXPECT_EQ(*check_seamless_ready(paths), "无感连接已就绪，选择账号即可换号");

  // A second bridge for the same home makes a switch ambiguous.
  ASSERT_TRUE(
      sys::replace_file(sessions_dir(paths.data_home) / "twin.json", serialize_session(record)));
  EXPECT_EQ(usable_bridge_count(paths).error().to_string(),
            "同一目录有多个 Codex 后台，请关闭多余的后台后重试；账号未改动");
  EXPECT_FALSE(check_seamless_ready(paths));

  // Usable needs ready as boolean true and protocol as the integer 1; 2, 1.0, a numeric ready and
  // a non-object all fail.
  const struct {
    Json status;
    bool usable;
  } statuses[] = {
      {test::bridge_status(true), true},
      {test::bridge_status(false), false},
      {Json{{"ready", true}, {"protocol", 2}}, false},
      {Json{{"ready", true}, {"protocol", 1.0}}, false},
      {Json{{"ready", 1}, {"protocol", 1}}, false},
      {Json::array(), false},
  };
  for (const auto& s : statuses)
    EXPECT_EQ(is_usable_status(s.status), s.usable) << s.status.dump();
}

}  // namespace
}  // namespace varnel
