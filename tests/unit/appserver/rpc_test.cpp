// The app-server client's rules through an in-memory link (the handshake, the request's time
// limit, notifications kept while waiting, the server's end), then against fake_codex, a real
// child process scripted per test: framing, waiting for the right response, notifications
// meanwhile, early exits with the stderr tail, and how the child is started.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "appserver/app_server.h"
#include "base/channel.h"
#include "base/json.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "version.h"

namespace varnel {
namespace {

// A server in memory: the test writes its output lines and its error stream; what the client
// sends is kept in order.
struct MemoryServer {
  // Lines queued here are what the client reads as the server's output; close() ends the stream
  // the way a server exit would.
  Channel<std::string> output;
  std::mutex mutex;
  // Every write the client makes, kept in order with one entry per write call.
  std::vector<std::string> received;
  std::vector<std::string> errors;

  // Returns a copy taken under the lock, so the test can compare it while the client still owns
  // the link.
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex);
    return received;
  }
};

// Implements AppServerLink over a MemoryServer shared with the test, so the test keeps a handle to
// it after the client takes ownership of the link.
class MemoryLink : public AppServerLink {
 public:
  explicit MemoryLink(std::shared_ptr<MemoryServer> server) : server_(std::move(server)) {}
  Status write(std::string_view bytes) override {
    std::lock_guard lock(server_->mutex);
    server_->received.emplace_back(bytes);
    return {};
  }
  // Passes the channel's Receive result straight through, so a timeout and a closed stream both
  // come from Channel::receive_until.
  Receive next_line(std::chrono::steady_clock::time_point deadline, std::string& line) override {
    return server_->output.receive_until(deadline, line);
  }
  // The client reads these lines when it builds an error, as the timeout and early-exit messages
  // below show.
  std::vector<std::string> stderr_lines() const override {
    std::lock_guard lock(server_->mutex);
    return server_->errors;
  }

 private:
  std::shared_ptr<MemoryServer> server_;
};

class InMemory : public ::testing::Test {
 protected:
  // Builds a client over a new MemoryLink. The limit defaults to the client's own kRequestLimit,
  // and a test can shorten it so that timeouts come quickly.
  AppServerClient client(std::chrono::milliseconds limit = AppServerClient::kRequestLimit) {
    return AppServerClient(std::make_unique<MemoryLink>(server_), limit);
  }
  std::shared_ptr<MemoryServer> server_ = std::make_shared<MemoryServer>();
};

// The reply is queued before initialize() runs. The client must send exactly two
// newline-terminated lines: the request with id 1, then the initialized notification with empty
// params.
TEST_F(InMemory, TheHandshakeIsInitializeThenInitialized) {
  auto link = client();
  server_->output.send(R"({"id":1,"result":{"userAgent":"x"}})");
  ASSERT_TRUE(link.initialize());
  EXPECT_EQ(server_->sent(),
            (std::vector<std::string>{
                std::string(R"({"id":1,"method":"initialize","params":{"clientInfo":)") +
                    R"({"name":"varnel","title":"Varnel","version":")" + kVersion + "\"}}}\n",
                "{\"method\":\"initialized\",\"params\":{}}\n"}));
}

// A request waits its limit and no longer; its answer coming later is passed over by the next
// request, which still finds its own.
TEST_F(InMemory, ARequestGivesUpAtItsLimitAndItsLateAnswerIsPassedOver) {
  // With a 50 ms limit and nothing queued, the first request times out, and its message adds the
  // stderr lines joined by newlines.
  auto link = client(std::chrono::milliseconds(50));
  server_->errors = {"warming up", "still warming up"};
  const auto first = link.request("fake/slow", Json::object());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "等待 app-server 响应超时：warming up\nstill warming up");

  // The id 1 answer belongs to the request that timed out and arrives first. Request 2 must skip
  // it and return "on time", which shows that ids keep counting after a failure.
  server_->output.send(R"({"id":1,"result":"late"})");
  server_->output.send(R"({"id":2,"result":"on time"})");
  const auto second = link.request("fake/fast", Json::object());
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, "on time");
}

// While a request waits, the server's notifications are kept (the newest 32) and its own requests
// are not; when its output ends, the request fails with what it last wrote on its error stream.
TEST_F(InMemory, NotificationsAreKeptWhileWaitingAndTheServersEndFailsTheRequest) {
  auto link = client();
  // A request from the server carries both an id and a method; it is dropped rather than kept as
  // pending.
  server_->output.send(R"({"id":"s-1","method":"account/chatgptAuthTokens/refresh"})");
  // Notifications with n = 1..33 are one more than kMaxPending, so the oldest (n = 1) is dropped
  // and the kept ones run from 2 to 33.
  for (int n = 1; n <= 33; ++n)
    server_->output.send(Json{{"method", "note"}, {"params", {{"n", n}}}}.dump());
  server_->output.send(R"({"id":1,"result":null})");
  ASSERT_TRUE(link.request("fake/ping", Json::object()));
  ASSERT_EQ(link.pending().size(), AppServerClient::kMaxPending);
  EXPECT_EQ(link.pending().front()["params"]["n"], 2);
  EXPECT_EQ(link.pending().back()["params"]["n"], 33);

  server_->errors = {"panic: gone"};
  // Closing the output acts as the server ending; the pending request fails with the stderr text.
  server_->output.close();
  const auto ended = link.request("fake/ping", Json::object());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "app-server 提前退出：panic: gone");
}

// fake_codex from the test binary's folder, using the binary's own extension (".exe" on Windows,
// none elsewhere). Gives an empty path when the executable path is unknown.
fs::path fake_codex_path() {
  const auto self = sys::current_executable_path();
  return self ? self->parent_path() / ("fake_codex" + self->extension().string()) : fs::path();
}

class Rpc : public ::testing::Test {
 protected:
  // fake_codex with `scenario`, in its own home.
  Result<AppServerClient> start(const Json& scenario,
                                const std::vector<std::string>& overrides = {}) {
    // The ScopedEnv is kept in an optional member rather than a local, so the variable outlives
    // this call; the next start() replaces it through emplace.
    const fs::path file = tmp_.path() / "scenario.json";
    std::ofstream(file, std::ios::binary) << scenario.dump();
    scenario_env_.emplace("VARNEL_FAKE_SCENARIO", sys::path_text(file));
    // home() is passed as the child's home, and the overrides test checks that it arrives as
    // CODEX_HOME.
    return AppServerClient::start(fake_codex_path(), home(), overrides);
  }

  // A started and initialised client; fails the test otherwise.
  std::optional<AppServerClient> ready(const Json& scenario) {
    // On failure it records ADD_FAILURE and returns nullopt, so callers ASSERT_TRUE on the
    // optional to stop the test.
    auto client = start(scenario);
    if (!client) {
      ADD_FAILURE() << client.error().to_string();
      return std::nullopt;
    }
    if (auto hello = client->initialize(); !hello) {
      ADD_FAILURE() << hello.error().to_string();
      return std::nullopt;
    }
    return std::move(*client);
  }

  fs::path home() const { return tmp_.path() / "home"; }

  test::TempDir tmp_;
  std::optional<test::ScopedEnv> scenario_env_;
};

// Builds {"methods": {method: list}}. As the error test shows, the list entries answer that
// method's calls one after another.
Json answers(const char* method, Json list) {
  return {{"methods", {{method, std::move(list)}}}};
}

// Each case places noise around the answer to request id 2 and expects the client to return
// exactly {"ok": true}.
TEST_F(Rpc, TheResponseIsFoundAmongNoiseAndOtherIds) {
  const Json ok = {{"ok", true}};
  const struct {
    const char* name;
    Json answer;
  } cases[] = {
      {"banners, blanks and JSON that is no message",
       {{"lines", {"codex banner", "", " \t ", "{not json", "[1,2]", "\"text\"", "null", "7"}},
        {"result", ok}}},
      // initialize took id 1, so this request is id 2: "2" as a string is not it, nor is 99.
      {"responses with other ids", {{"decoy_ids", {"2", 99, 1}}, {"result", ok}}},
      {"a request from the server",
       {{"lines",
         Json::array({R"({"id":"s-1","method":"account/chatgptAuthTokens/refresh","params":{}})"})},
        {"result", ok}}},
      {"surrounded by white space",
       {{"lines", Json::array({"  {\"id\":2,\"result\":{\"ok\":true}}\t"})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new child for each case, so lines left over from one case cannot reach the next.
    auto client = ready(answers("fake/ping", {c.answer}));
    ASSERT_TRUE(client);
    auto result = client->request("fake/ping", Json::object());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, ok);
  }
}

// Every failing answer is followed by a normal one, which shows that the client stays usable and
// finds the next id's response. An error without a text message falls back to one fixed phrase.
TEST_F(Rpc, AnErrorResponseFailsOnlyItsRequest) {
  const struct {
    const char* name;
    Json answer;
    std::string message;
  } cases[] = {
      {"with a message", {{"error", "boom"}}, "fake/ping 失败：boom"},
      {"without a message", {{"error", {{"code", -32603}}}}, "fake/ping 失败：未知错误"},
      {"message not text", {{"error", {{"code", 1}, {"message", 7}}}}, "fake/ping 失败：未知错误"},
      {"error not an object",
       {{"lines", Json::array({R"({"id":2,"error":"plain"})"})}, {"result", "late"}},
       "fake/ping 失败：未知错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = ready(answers("fake/ping", {c.answer, {{"result", "second"}}}));
    ASSERT_TRUE(client);
    auto failed = client->request("fake/ping", Json::object());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), c.message);
    auto next = client->request("fake/ping", Json::object());
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(*next, "second");
  }
}

TEST_F(Rpc, NotificationsWhileWaitingKeepTheNewest32) {
  // The raw line is a server request with numeric id 5 and must not be kept. Of the 33
  // notifications that follow, the newest 32 remain, and the final loop checks that none of them
  // has an id.
  auto client = ready(answers(
      "fake/ping",
      {{{"lines",
         Json::array({R"({"id":5,"method":"account/chatgptAuthTokens/refresh","params":{}})"})},
        {"notify", 33},
        {"result", nullptr}}}));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->request("fake/ping", Json::object()));
  const auto& pending = client->pending();
  ASSERT_EQ(pending.size(), AppServerClient::kMaxPending);
  EXPECT_EQ(pending.front()["params"]["n"], 2);
  EXPECT_EQ(pending.back()["params"]["n"], 33);
  for (const auto& message : pending)
    EXPECT_FALSE(message.contains("id")) << message.dump();
}

TEST_F(Rpc, EarlyExitCarriesTheLastStderrLines) {
  // Builds 45 stderr lines plus the newline-joined text of the newest 40, which an exit after more
  // than 40 lines must report.
  std::vector<std::string> many;
  std::string last40;
  for (int i = 1; i <= 45; ++i) {
    many.push_back("line " + std::to_string(i));
    if (i > 5)
      last40 += (last40.empty() ? "" : "\n") + many.back();
  }
  const struct {
    const char* name;
    Json scenario;
    std::string message;
  } cases[] = {
      {"nothing on stderr", {{"exit", 0}}, "app-server 提前退出"},
      {"stderr at start",
       {{"stderr", {"first", "second"}}, {"exit", 3}},
       "app-server 提前退出：first\nsecond"},
      {"CR LF lines and blank edges",
       {{"stderr", {"", "one\r", "two  ", ""}}, {"exit", 1}},
       "app-server 提前退出：one\ntwo"},
      {"more than 40 lines", {{"stderr", many}, {"exit", 1}}, "app-server 提前退出：" + last40},
      {"while answering",
       answers("initialize", {{{"stderr", Json::array({"panic: boom"})}, {"exit", 101}}}),
       "app-server 提前退出：panic: boom"},
  };
  // In each case the child exits before or during the initialize answer, so the handshake fails
  // with the early-exit text. In the cases shown, a trailing CR, trailing spaces and blank first
  // or last lines are removed: "", "one\r", "two  ", "" becomes "one\ntwo".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = start(c.scenario);
    ASSERT_TRUE(client) << client.error().to_string();
    auto hello = client->initialize();
    ASSERT_FALSE(hello);
    EXPECT_EQ(hello.error().to_string(), c.message);
  }
}

TEST_F(Rpc, StartsTheChildWithOverridesItsOwnHomeAndACompactHandshake) {
  const fs::path record = tmp_.path() / "record.json";
  const fs::path input = tmp_.path() / "input.txt";
  // CODEX_HOME is first set to another folder, to show that the child gets home() instead of the
  // inherited value. The RECORD and INPUT variables make the fake write its arguments, environment
  // and received input to files.
  test::ScopedEnv inherited("CODEX_HOME", sys::path_text(tmp_.path() / "inherited"));
  test::ScopedEnv record_env("VARNEL_FAKE_RECORD", sys::path_text(record));
  test::ScopedEnv input_env("VARNEL_FAKE_INPUT", sys::path_text(input));
  // Each override becomes its own "-c" pair, placed ahead of "app-server --stdio".
  auto client = start(answers("fake/ping", {{{"result", nullptr}}}), {"a=b", "c=d"});
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(client->initialize());
  // Answered only after the server has read everything sent before it.
  ASSERT_TRUE(client->request("fake/ping", {{"b", 1}, {"a", {{"y", 2}, {"x", 3}}}}));

  const auto recorded = Json::parse(*sys::read_file(record));
  EXPECT_EQ(recorded["args"], Json({"-c", "a=b", "-c", "c=d", "app-server", "--stdio"}));
  EXPECT_EQ(recorded["env"].value("CODEX_HOME", ""), sys::path_text(home()));

  std::vector<std::string> lines;
  std::istringstream sent(*sys::read_file(input));
  for (std::string line; std::getline(sent, line);)
    lines.push_back(line);
  // Params go out with sorted keys and no spaces: {"b":1,"a":{"y":2,"x":3}} is sent as
  // {"a":{"x":3,"y":2},"b":1}.
  const std::vector<std::string> expected = {
      std::string(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"varnel",)") +
          R"("title":"Varnel","version":")" + kVersion + R"("}}})",
      R"({"method":"initialized","params":{}})",
      R"({"id":2,"method":"fake/ping","params":{"a":{"x":3,"y":2},"b":1}})",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(Rpc, AMissingExecutableNamesThePath) {
  const fs::path missing = tmp_.path() / "no-such-codex";
  // A path that does not exist makes start() itself fail instead of returning a client, and the
  // message names that path.
  auto client = AppServerClient::start(missing, home(), {});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "无法启动 codex app-server：" + sys::path_text(missing));
  EXPECT_EQ(client.error().chain().size(), 2u);  // the system's reason rides along
}

}  // namespace
}  // namespace varnel
