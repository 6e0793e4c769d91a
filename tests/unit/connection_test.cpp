// Session records, the lock, the control channel over real loopback sockets, the listing of
// session files, and the connect flow against doubles of Desktop and the bridges.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "base/base64url.h"
#include "connection.h"
#include "support/fixtures.h"
#include "sys/child.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// The message the control client gives for any broken or closed channel. Several tests below
// expect it.
constexpr char kDisconnected[] = "无感后台连接已断开；账号未被自动切换";

// The suffix is a 31-multiplier string hash of the lower-cased home, printed as 16 zero-padded hex
// digits.
TEST(Connection, LockNameHashesTheLowerCasedHome) {
  // 'a' = 97, then 97 * 31 + 'b' = 3105 = 0xc21.
  EXPECT_EQ(connection_lock_name("ab"), "Local\\VarnelConnection-0000000000000c21");
  EXPECT_EQ(connection_lock_name("AB"), connection_lock_name("ab"));
  // The hash depends on character order, not just on which characters appear.
  EXPECT_NE(connection_lock_name("ab"), connection_lock_name("ba"));
  // Long homes wrap around instead of overflowing into anything undefined.
  const auto long_name = connection_lock_name(std::string(300, 'z'));
  // 300 characters still yield exactly 16 hex digits, so the name has a fixed width.
  EXPECT_EQ(long_name.size(), std::string("Local\\VarnelConnection-").size() + 16);
}

// Serialisation is compact JSON with keys in field order.
TEST(Connection, SessionRecordsNeedAllFiveFields) {
  const SessionRecord record{1, 4242, "C:\\Users\\a\\.codex", 50123, "cap-abc"};
  const auto text = serialize_session(record);
  EXPECT_EQ(text, R"({"version":1,"proxy_pid":4242,"home":"C:\\Users\\a\\.codex","port":50123,)"
                  R"("capability":"cap-abc"})");
  EXPECT_EQ(parse_session(text), record);
  // The rejects are: no version, no proxy_pid, a negative pid, a port above 65535, a non-string
  // home, no capability, a non-object and non-JSON.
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
    // parse_session reports failure only as nullopt, with no error message.
    EXPECT_EQ(parse_session(bad), std::nullopt) << bad;
  }
}

TEST(Connection, RequestsCarryTheCapabilityAndAreCheckedBeforeAnything) {
  // Keys come out sorted (account, capability, method). An absent account is written as null, and
  // the line ends with a newline.
  EXPECT_EQ(control_request_line("cap", "status", std::nullopt),
            "{\"account\":null,\"capability\":\"cap\",\"method\":\"status\"}\n");
  const auto line = control_request_line("cap", "switch", "a@example.com");
  // The trailing newline is stripped first, because parse_control_request takes the line without
  // its terminator.
  const auto request = parse_control_request(line.substr(0, line.size() - 1), "cap");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "switch");
  EXPECT_EQ(request->account, "a@example.com");

  // Refused inputs are: a wrong capability, a prefix of the right one, no capability, non-JSON,
  // and a line of over 70,000 characters.
  for (const std::string& refused : {
           control_request_line("cap2", "status", std::nullopt),
           control_request_line("ca", "status", std::nullopt),
           std::string(R"({"method":"status"})"),
           std::string("status"),
           R"({"capability":"cap","method":"status","pad":")" + std::string(70'000, 'x') + "\"}",
       }) {
    // Only the first 60 characters are printed, so the failure text for the padded line stays
    // short.
    EXPECT_FALSE(parse_control_request(refused, "cap")) << refused.substr(0, 60);
  }
}

TEST(Connection, RepliesGiveTheResultOrTheBridgesError) {
  EXPECT_EQ(control_reply_ok(Json{{"state", "cancelled"}}),
            "{\"ok\":true,\"result\":{\"state\":\"cancelled\"}}\n");
  EXPECT_EQ(control_reply_error("未知的本地操作"), "{\"error\":\"未知的本地操作\",\"ok\":false}\n");

  EXPECT_EQ(*parse_control_reply(R"({"ok":true,"result":{"ready":true}})"),
            Json({{"ready", true}}));
  // ok true without a result yields a null Json, not an error.
  EXPECT_EQ(*parse_control_reply(R"({"ok":true})"), Json());
  // A string error is passed through unchanged. A non-string or missing error, or an ok that is
  // not a boolean, gives the generic refusal. An unparsable line counts as a dropped connection.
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
  // A strict prefix, a longer string and the empty string all fail, so the comparison covers
  // lengths as well as bytes.
  EXPECT_FALSE(same_secret("ab", "abc"));
  EXPECT_FALSE(same_secret("abcd", "abc"));
  EXPECT_FALSE(same_secret("", "abc"));
}

// A status with every field a bridge reports. ready and the integer protocol 1 are what
// is_usable_status checks further down.
Json bridge_status(bool ready, int active_turns = 0) {
  return Json{{"ready", ready},
              {"protocol", 1},
              {"proxyPid", 1},
              {"backendPid", 2},
              {"build", "0"},
              {"version", "0.4.16"},
              {"activeTurns", active_turns},
              {"pending", nullptr},
              {"lastError", nullptr},
              {"active", nullptr}};
}

// Answers the way a bridge's main loop might, by method name.
void scripted_bridge(ControlRequest request, ControlReply reply) {
  // "refuse" sends a non-string error, so the client sees the generic refusal. "unknown" uses the
  // regular error reply. Any other method sends nothing.
  if (request.method == "status")
    (void)reply.send(control_reply_ok(bridge_status(true)));
  else if (request.method == "refuse")
    (void)reply.send("{\"error\":7,\"ok\":false}\n");
  else if (request.method == "unknown")
    (void)reply.send(control_reply_error("未知的本地操作"));
  // "drop": the reply goes unsent and the connection closes with it.
}

// A raw client that must never hang the test: the time-outs only bound a failure.
sys::Socket raw_client(std::uint16_t port) {
  auto socket = sys::connect_loopback(port, 10s);
  EXPECT_TRUE(socket) << socket.error().to_string();
  if (!socket)
    return {};
  // The 20 s time-outs sit well past the server's own cut-offs. The tests then expect an error
  // other than kSocketTimedOut, which shows the server closed the socket itself.
  EXPECT_TRUE(socket->set_timeouts(20s, 20s));
  return std::move(*socket);
}

TEST(ControlServer, AnswersOnlyRequestsCarryingItsCapability) {
  auto server = ControlServer::start("right-capability", scripted_bridge);
  ASSERT_TRUE(server) << server.error().to_string();
  SessionRecord session{1, 1, "home", (*server)->port(), "right-capability"};

  auto status = control_request(session, "status", std::nullopt);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, bridge_status(true));

  SessionRecord impostor = session;
  // The forged capability has the same length and differs only in its last character, so it
  // reaches the byte comparison.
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

// The padded line goes past kMaxControlLine, so the server must close the connection without ever
// calling the handler.
TEST(ControlServer, ClosesOverlongLinesUnanswered) {
  std::atomic<int> handled{0};
  auto server = ControlServer::start("cap", [&](ControlRequest, ControlReply) { ++handled; });
  ASSERT_TRUE(server);
  auto client = raw_client((*server)->port());
  // A valid request whose padding pushes it past the cap.
  const std::string line = R"({"account":null,"capability":"cap","method":"status","pad":")" +
                           std::string(kMaxControlLine, 'x') + "\"}\n";
  (void)client.write_all(line);
  auto reply = client.read_line(kMaxControlLine);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message(), sys::kSocketTimedOut);
  // The server is destroyed before handled is read, so no handler thread can still be running when
  // the count is checked.
  server->reset();
  EXPECT_EQ(handled, 0);
}

// kMaxControlReaders silent connections fill every reader. One more connection is closed at once,
// and the held ones are still served afterwards.
TEST(ControlServer, RefusesConnectionsBeyondTheReadersLimitAndKeepsTheOthers) {
  auto server = ControlServer::start("cap", scripted_bridge);
  ASSERT_TRUE(server);
  std::vector<sys::Socket> stalled;
  for (std::size_t i = 0; i < kMaxControlReaders; ++i)
    stalled.push_back(raw_client((*server)->port()));

  auto refused = raw_client((*server)->port());
  auto nothing = refused.read_line(kMaxControlLine);
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().message(), sys::kSocketTimedOut);

  for (auto& socket : stalled) {
    ASSERT_TRUE(socket.write_all(control_request_line("cap", "status", std::nullopt)));
    auto line = socket.read_line(kMaxControlLine);
    ASSERT_TRUE(line) << line.error().to_string();
    EXPECT_EQ(*parse_control_reply(*line), bridge_status(true));
  }
}

// Clients that send a byte now and then and never end their line: each holds its reader for
// 2 s in all, not 2 s per byte, so a real request still gets through and the server (and with it
// the bridge) can always shut down.
TEST(ControlServer, TricklingClientsCannotHoldItsReaders) {
  using Clock = std::chrono::steady_clock;
  // Each of 16 threads writes "{" every 300 ms for up to 10 s and stops once a write fails. A
  // thread that stops within 5 s counts as cut off.
  auto server = ControlServer::start("cap", scripted_bridge);
  ASSERT_TRUE(server);
  std::atomic<int> cut_off{0};
  std::vector<std::thread> tricklers;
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
  // The pause lets the tricklers connect first, so the real request competes with them for
  // readers.
  std::this_thread::sleep_for(500ms);
  SessionRecord session{1, 1, "home", (*server)->port(), "cap"};
  auto status = control_request(session, "status", std::nullopt);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, bridge_status(true));

  // Shutting down waits at most for the request lines' 2 s, whoever is still connected.
  const auto closing = Clock::now();
  server->reset();
  // The 3 s bound leaves 1 s of slack over the 2 s request-line limit.
  EXPECT_LT(Clock::now() - closing, 3s);
  for (auto& t : tricklers)
    t.join();
  EXPECT_EQ(cut_off, 16) << "each trickling client is cut off after 2 s";
}

// A capability is 32 random bytes in unpadded base64url, which is 43 characters. Two calls give
// different values.
TEST(ControlServer, SessionFileLivesAsLongAsItsObject) {
  test::TempDir dir;
  auto capability = make_capability();
  ASSERT_TRUE(capability);
  EXPECT_EQ(capability->size(), 43u);
  EXPECT_EQ(base64url_decode(*capability)->size(), 32u);
  EXPECT_NE(*capability, *make_capability());

  const SessionRecord record{1, 4321, "home", 5000, *capability};
  // The session file is named after proxy_pid, inside bridge/sessions under the data folder.
  const auto path = dir.path() / "bridge" / "sessions" / "4321.json";
  {
    auto file = SessionFile::create(dir.path(), record);
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ(file->path(), path);
    EXPECT_EQ(parse_session(*sys::read_file(path)), record);
    // Moving does not delete the file. It is removed exactly once, when the last owner leaves
    // scope.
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
    // While the lock is held, a second acquirer fails at once with the busy message instead of
    // waiting.
    EXPECT_EQ(other_thread_tries(), "另一个切号器正在连接 Codex，请稍候重试");
  }
  // Once the holder is destroyed, the name is free again.
  EXPECT_EQ(other_thread_tries(), std::nullopt);
}

// Runs child_helper from the test binary's folder with "exit 0", waits for it, and returns the pid
// of a process known to have ended. It returns 0 if spawning fails, which the caller asserts
// against.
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

TEST(Connection, ListingKeepsLiveSessionsOfThisHomeAndClearsOnlyOwnStaleFiles) {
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
    ASSERT_TRUE(replace_file(sessions / name, bytes));
  };
  const SessionRecord live{1, self, home, 1000, "a"};
  put("live.json", serialize_session(live));
  // A file named after a dead pid is stale and is the only one deleted. renamed.json holds the
  // same dead pid, but its name does not match, so it is left alone.
  put(fmt::format("{}.json", dead), serialize_session({1, dead, home, 1001, "b"}));
  put("renamed.json", serialize_session({1, dead, home, 1002, "c"}));
  // A live pid with another home is kept on disk but not listed.
  put(fmt::format("{}.json", self),
      serialize_session({1, self, sys::path_text(dir.path() / "other"), 1003, "d"}));
  put("bad.json", "{\"version\":1,");
  put("live.json.txt", serialize_session({1, self, home, 1004, "e"}));

  auto listed = list_sessions(paths);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, std::vector<SessionRecord>{live});
  EXPECT_FALSE(std::filesystem::exists(sessions / fmt::format("{}.json", dead)));
  for (const char* kept : {"live.json", "renamed.json", "bad.json", "live.json.txt"})
    EXPECT_TRUE(std::filesystem::exists(sessions / kept)) << kept;
  EXPECT_TRUE(std::filesystem::exists(sessions / fmt::format("{}.json", self)));

  // A data folder that does not exist gives an empty list, not an error.
  EXPECT_EQ(*list_sessions({dir.path() / "nowhere", paths.codex_home}),
            std::vector<SessionRecord>{});
}

TEST(Connection, ReadinessComesFromTheBridgesOwnStatus) {
  test::TempDir dir;
  const DataPaths paths{dir.path() / "data", dir.path() / "codex"};
  std::filesystem::create_directories(paths.codex_home);
  // With no session file at all, readiness fails and nothing is restarted.
  EXPECT_EQ(check_seamless_ready(paths).error().to_string(),
            "无感连接暂未就绪；当前 Codex 已保留，切号时会重新检查");

  auto server = ControlServer::start("cap", scripted_bridge);
  ASSERT_TRUE(server);
  const SessionRecord record{1, sys::current_process_id(), sys::path_text(paths.codex_home),
                             (*server)->port(), "cap"};
  auto file = SessionFile::create(paths.data_home, record);
  ASSERT_TRUE(file);
  EXPECT_EQ(*usable_backend_count(paths), 1u);
  EXPECT_EQ(responding_sessions(paths)->size(), 1u);
  EXPECT_EQ(*check_seamless_ready(paths), "无感连接已就绪，选择账号即可换号");

  // A second bridge for the same home makes a switch ambiguous.
  ASSERT_TRUE(replace_file(sessions_dir(paths.data_home) / "twin.json", serialize_session(record)));
  EXPECT_EQ(usable_backend_count(paths).error().to_string(),
            "同一目录有多个 Codex 后台，请关闭多余的后台后重试；账号未改动");
  EXPECT_FALSE(check_seamless_ready(paths));

  // Usable needs ready as the boolean true and protocol as the integer 1. The float 1.0, protocol
  // 2, a numeric ready and a non-object are all rejected.
  const struct {
    Json status;
    bool usable;
  } statuses[] = {
      {bridge_status(true), true},
      {bridge_status(false), false},
      {Json{{"ready", true}, {"protocol", 2}}, false},
      {Json{{"ready", true}, {"protocol", 1.0}}, false},
      {Json{{"ready", 1}, {"protocol", 1}}, false},
      {Json::array(), false},
  };
  for (const auto& s : statuses)
    EXPECT_EQ(is_usable_status(s.status), s.usable) << s.status.dump();
}

// ---- The connect flow against doubles

constexpr char kWaiting[] = "等待当前轮结束，随后自动重新连接 Codex；账号未改动…\n";
// Printed just before Desktop is reopened. kWaiting comes first while a turn is still running.
constexpr char kReopening[] = "正在自动连接，将重新打开 Codex；账号未改动…\n";

// A bridge's answer to "status" at a moment of the fake clock; none for silence.
using StatusAt = std::function<std::optional<Json>(std::chrono::milliseconds)>;

StatusAt always(std::optional<Json> status) {
  return [status](std::chrono::milliseconds) { return status; };
}

// Desktop, its bridges and a clock that moves only when the flow sleeps.
struct FakeWorld {
  // Indexed by proxy_pid, because list_sessions below hands out pid i for bridge i.
  std::vector<StatusAt> bridges;
  bool desktop_running = true;
  // Appended to bridges on relaunch, as the bridge the new Desktop starts.
  std::optional<StatusAt> bridge_after_relaunch;

  // The fake clock starts at zero and moves only when the flow sleeps.
  std::chrono::milliseconds elapsed{0};
  std::vector<std::string> calls;
  std::string printed;

  ConnectSteps steps() {
    ConnectSteps s;
    s.list_sessions = [this](const DataPaths&) -> Result<std::vector<SessionRecord>> {
      std::vector<SessionRecord> out;
      for (std::size_t i = 0; i < bridges.size(); ++i)
        out.push_back({1, static_cast<std::uint32_t>(i), "home", 1, "cap"});
      return out;
    };
    s.query_status = [this](const SessionRecord& session) -> Result<Json> {
      // A nullopt answer stands for silence and surfaces as the disconnected error.
      if (auto status = bridges.at(session.proxy_pid)(elapsed))
        return *status;
      return Error(kDisconnected);
    };
    s.install_bridge = [this](const std::filesystem::path&) -> Result<std::filesystem::path> {
      calls.push_back("install");
      return std::filesystem::path("bridge");
    };
    s.locate_desktop = [this]() -> Result<std::filesystem::path> {
      calls.push_back("locate");
      return std::filesystem::path("Codex.exe");
    };
    s.desktop_running = [this](const std::filesystem::path&) { return desktop_running; };
    s.close_desktop = [this](const std::filesystem::path&, const TextWriter&) -> Status {
      calls.push_back("close");
      // Closing Desktop takes all of its bridges with it.
      bridges.clear();
      desktop_running = false;
      return {};
    };
    s.relaunch_desktop = [this](const std::filesystem::path& exe, const std::filesystem::path& cli,
                                const std::filesystem::path&) -> Status {
      calls.push_back("relaunch " + exe.string() + " " + cli.string());
      desktop_running = true;
      if (bridge_after_relaunch)
        bridges.push_back(*bridge_after_relaunch);
      return {};
    };
    s.now = [this] { return std::chrono::steady_clock::time_point(elapsed); };
    s.sleep = [this](std::chrono::milliseconds d) { elapsed += d; };
    return s;
  }
};

TEST(ConnectFlow, RestartsDesktopOnlyWhenNoBridgeCanBeReached) {
  const Json ready = bridge_status(true);
  const Json starting = bridge_status(false);
  // activeTurns stays 1 until 12 s, but ready is always false. So once the turn ends there is
  // still no usable bridge, and the flow restarts Desktop.
  const StatusAt busy_until_12s = [](std::chrono::milliseconds t) {
    return bridge_status(false, t < 12s ? 1 : 0);
  };
  const StatusAt ready_after_2s = [](std::chrono::milliseconds t) -> std::optional<Json> {
    return t < 2s ? std::nullopt : std::optional<Json>(bridge_status(true));
  };
  const std::string relaunch = "relaunch Codex.exe bridge";
  const struct Case {
    const char* name;
    std::vector<StatusAt> bridges;
    bool desktop_running;
    std::optional<StatusAt> after_relaunch;
    std::vector<std::string> calls;
    std::string printed;
    // The silent and two-usable cases fail before "install", so those checks come before the
    // bridge is installed. A usable bridge needs only the install.
    std::string error;
  } cases[] = {
      {"one usable", {always(ready)}, true, {}, {"install"}, "", ""},
      {"usable while polling", {ready_after_2s}, true, {}, {"install"}, "", ""},
      {"no bridge, Desktop running",
       {},
       true,
       always(ready),
       {"install", "locate", "close", relaunch},
       kReopening,
       ""},
      {"no bridge, Desktop closed",
       {},
       false,
       always(ready),
       {"install", "locate", relaunch},
       kReopening,
       ""},
      {"relaunched bridge never ready",
       {},
       false,
       always(starting),
       {"install", "locate", relaunch},
       kReopening,
       "Codex 已重新打开，但无感连接没有就绪。账号未改动；可从托盘选择“重新连接 Codex”重试"},
      {"silent bridge",
       {always(std::nullopt)},
       true,
       {},
       {},
       "",
       "无感后台暂未响应，已保留当前 Codex；请稍后重试，不会因查询超时重启客户端"},
      {"silent beside a starting one",
       {always(starting), always(std::nullopt)},
       true,
       {},
       {},
       "",
       "无感后台暂未响应，已保留当前 Codex；请稍后重试，不会因查询超时重启客户端"},
      {"two usable",
       {always(ready), always(ready)},
       true,
       {},
       {},
       "",
       "同一目录有多个 Codex 后台，请关闭多余的后台后重试；账号未改动"},
      {"turn running",
       {busy_until_12s},
       true,
       always(ready),
       {"install", "locate", "close", relaunch},
       std::string(kWaiting) + kReopening,
       ""},
  };
  // The doubles ignore the file system, so every case shares one set of paths.
  test::TempDir dir;
  const DataPaths paths{dir.path() / "data", dir.path() / "codex"};
  for (const auto& c : cases) {
    FakeWorld world;
    world.bridges = c.bridges;
    world.desktop_running = c.desktop_running;
    world.bridge_after_relaunch = c.after_relaunch;
    const auto status = connect_seamless(paths, world.steps(),
                                         [&](std::string_view text) { world.printed += text; });
    EXPECT_EQ(status ? "" : status.error().to_string(), c.error) << c.name;
    EXPECT_EQ(world.calls, c.calls) << c.name;
    EXPECT_EQ(world.printed, c.printed) << c.name;
  }
}

TEST(ConnectFlow, StoppingLeavesDesktopAloneOrOpensItAgain) {
  test::TempDir dir;
  const DataPaths paths{dir.path() / "data", dir.path() / "codex"};
  const StatusAt busy = [](std::chrono::milliseconds) { return bridge_status(false, 1); };
  const std::string relaunch = "relaunch Codex.exe bridge";
  // Stopped while a turn runs: Desktop is not touched.
  {
    FakeWorld world;
    world.bridges = {busy};
    auto steps = world.steps();
    // At 9 s of fake time the flow is still waiting on the running turn. It stops with
    // kConnectStopped and never locates or closes Desktop.
    steps.stopping = [&] { return world.elapsed >= 9s; };
    const auto status = connect_seamless(paths, steps, [](std::string_view) {});
    EXPECT_EQ(status ? "" : status.error().to_string(), kConnectStopped);
    EXPECT_EQ(world.calls, std::vector<std::string>{"install"});
  }
  // Stopped once Desktop is closed: it is opened again, and the flow ends without waiting for
  // the new bridge.
  {
    FakeWorld world;
    world.bridge_after_relaunch = always(bridge_status(false));
    bool stopped = false;
    auto steps = world.steps();
    const auto close = steps.close_desktop;
    // Stopping becomes true during the close, yet the flow still relaunches Desktop. It then
    // returns an error within 4 s of fake time, without waiting for the new bridge.
    steps.close_desktop = [&](const std::filesystem::path& exe, const TextWriter& out) {
      stopped = true;
      return close(exe, out);
    };
    steps.stopping = [&] { return stopped; };
    const auto before = world.elapsed;
    const auto status = connect_seamless(paths, steps, [](std::string_view) {});
    EXPECT_FALSE(status);
    EXPECT_EQ(world.calls, (std::vector<std::string>{"install", "locate", "close", relaunch}));
    EXPECT_LT(world.elapsed - before, 4s);
  }
}

TEST(ConnectFlow, WaitsEightSecondsForSilentBridgesBeforeGivingUp) {
  test::TempDir dir;
  FakeWorld world;
  world.bridges = {always(std::nullopt)};
  const auto status =
      connect_seamless({dir.path(), dir.path() / "codex"}, world.steps(), [](std::string_view) {});
  ASSERT_FALSE(status);
  // The window is 8 s to 9 s of fake time, so the last poll may overshoot the 8 s wait by less
  // than a second.
  EXPECT_GE(world.elapsed, 8s);
  EXPECT_LT(world.elapsed, 9s);
}

}  // namespace
}  // namespace varnel
