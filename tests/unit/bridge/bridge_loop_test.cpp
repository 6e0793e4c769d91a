// The bridge's main loop driven by scripted events: a fake back end answers the bridge's own
// requests, and the accounts live in real files in a temporary data home.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "bridge/bridge_loop.h"
#include "support/fixtures.h"
#include "sys/fs.h"

namespace varnel {
namespace {

using test::forge_auth_json;
using test::Login;
using test::TempDir;
using Kind = BridgeEvent::Kind;

constexpr std::uint32_t kPid = 4242;
constexpr std::int64_t kNow = 1800000000;

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  auto bytes = sys::read_file(path);
  return bytes ? *bytes : "<missing>";
}

// A write hook that fails the writes `fails` picks with "disk full" and lets the rest through.
std::function<Status(const fs::path&, std::string_view)> fail_writes(
    std::function<bool(const fs::path&, std::string_view)> fails) {
  return [fails](const fs::path& path, std::string_view bytes) -> Status {
    if (fails(path, bytes))
      return Error("disk full");
    return sys::replace_file(path, bytes);
  };
}

// The real app-server's part in a switch: account/login/start with tokens changes its login,
// getAuthStatus reports it.
struct FakeBackend {
  std::optional<std::string> auth_method = "chatgpt";  // none: logged out
  std::optional<std::string> auth_token;
  std::set<int> refused_logins;  // by their order, from 0
  bool silent = false;
  int logins = 0;
  std::function<void()> on_login;  // runs when a login arrives: outside changes to the disk

  std::optional<Json> answer(const Json& request) {
    if (silent)
      return std::nullopt;
    const auto method = request["method"].get<std::string>();
    Json response = {{"id", request["id"]}};
    if (method == "account/login/start") {
      const int n = logins++;
      if (on_login)
        on_login();
      if (refused_logins.contains(n)) {
        response["error"] = {{"code", -32600}, {"message", "refused"}};
      } else {
        auth_method = request["params"]["type"].get<std::string>();
        auth_token = request["params"]["accessToken"].get<std::string>();
        response["result"] = {{"type", "chatgptAuthTokens"}};
      }
    } else if (method == "getAuthStatus") {
      response["result"] = {{"authMethod", auth_method ? Json(*auth_method) : Json(nullptr)},
                            {"authToken", auth_token ? Json(*auth_token) : Json(nullptr)}};
    } else if (method == "account/logout") {
      auth_method.reset();
      auth_token.reset();
      response["result"] = Json::object();
    }
    return response;
  }
};

class Peers : public BridgePeers {
 public:
  std::deque<BridgeEvent> events;
  std::vector<std::string> desktop;
  std::vector<std::string> backend;
  FakeBackend* fake = nullptr;
  std::function<void()> aside;

  Status to_desktop(std::string line) override {
    desktop.emplace_back(line);
    return {};
  }
  Status to_backend(std::string line) override {
    backend.emplace_back(line);
    auto request = parse_json(line);
    if (fake && request && request->contains("method") && (*request)["id"].is_string()) {
      if (auto response = fake->answer(*request))
        events.push_back(*line_event(Kind::backend, dump_compact(*response)));
    }
    return {};
  }
  Receive next_event(std::chrono::steady_clock::time_point deadline, BridgeEvent& event) override {
    // The script has run out: the main loop's long wait ends the run, an own request's short
    // wait times out.
    // Work set aside (a refresh) finishes once everything scripted so far has been handled.
    if (events.empty() && aside)
      std::exchange(aside, nullptr)();
    if (events.empty()) {
      return deadline - std::chrono::steady_clock::now() > std::chrono::minutes(1)
                 ? Receive::closed
                 : Receive::timeout;
    }
    event = std::move(events.front());
    events.pop_front();
    return Receive::value;
  }

  void from_desktop(std::string line) { events.push_back(*line_event(Kind::desktop, line)); }
  void from_backend(std::string line) { events.push_back(*line_event(Kind::backend, line)); }
  void control(std::string method,
               std::optional<std::string> account,
               std::vector<std::string>& replies) {
    BridgeEvent event;
    event.kind = Kind::control;
    event.request = {std::move(method), std::move(account)};
    event.reply = [&replies](const std::string& line) { replies.push_back(line); };
    events.push_back(std::move(event));
  }
  // A control request, and once it is answered a status request: how a switcher looks at the
  // outcome afterwards. (A status that arrives during a switch is answered at once.)
  void control_then_status(std::string method,
                           std::optional<std::string> account,
                           std::vector<std::string>& replies) {
    BridgeEvent event;
    event.kind = Kind::control;
    event.request = {std::move(method), std::move(account)};
    event.reply = [this, &replies](const std::string& line) {
      replies.push_back(line);
      control("status", std::nullopt, replies);
    };
    events.push_back(std::move(event));
  }
  std::vector<std::string> backend_methods() const {
    std::vector<std::string> out;
    for (const auto& line : backend) {
      auto value = parse_json(line);
      out.push_back(value && value->contains("method") ? (*value)["method"].get<std::string>()
                                                       : line);
    }
    return out;
  }
};

// Public, so that the failure table below can arrange each case on the fixture.
class BridgeLoopTest : public testing::Test {
 public:
  BridgeLoopTest() {
    paths_ = {tmp_.path() / "data", tmp_.path() / "codex"};
    a_.email = "a@example.com";
    b_.email = "b@example.com";
    write(active_credential_path(paths_.codex_home), forge_auth_json(a_));
    EXPECT_TRUE(register_current_login(paths_));
    const auto b_file = tmp_.path() / "b.json";
    write(b_file, forge_auth_json(b_));
    EXPECT_TRUE(import_credential_file(paths_, b_file));
    a_token_ = *credential_access_token(forge_auth_json(a_));
    b_token_ = *credential_access_token(forge_auth_json(b_));
    fake_.auth_token = a_token_;
    peers_.fake = &fake_;
    auth_before_ = read(active_credential_path(paths_.codex_home));
    index_before_ = read(index_path(paths_.data_home));
  }

  BridgeSetup setup() {
    BridgeSetup s;
    s.paths = paths_;
    s.bridge_pid = kPid;
    s.backend_pid = 99;
    s.build = "0123456789abcdef";
    s.own_request_timeout = std::chrono::milliseconds(200);
    s.now = [] { return kNow; };
    s.refresh = [this](const fs::path& home) -> Result<std::string> {
      ++refreshes_;
      Login renewed = home.filename() == "acct-b" ? b_ : a_;
      renewed.access_tag = "renewed";
      renewed.last_refresh = "2026-12-02T00:00:00Z";
      write(home / "auth.json", forge_auth_json(renewed));
      if (refresh_error_)
        return Error(*refresh_error_);
      return *credential_access_token(forge_auth_json(renewed));
    };
    // The refresh runs at once, and its result is the next event the loop sees.
    s.post = [this](BridgeEvent event) { peers_.events.push_front(std::move(event)); };
    s.replace = [this](const fs::path& path, std::string_view bytes) -> Status {
      if (replace_hook)
        return replace_hook(path, bytes);
      return sys::replace_file(path, bytes);
    };
    return s;
  }

  // Desktop's handshake, answered by the back end.
  void handshake() {
    peers_.from_desktop(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"d"}}})");
    peers_.from_backend(R"({"id":1,"result":{"userAgent":"x"}})");
  }

  Result<BridgeLoop::End> run() {
    BridgeLoop loop(setup(), peers_);
    auto end = loop.run();
    last_status_ = loop.status();
    return end;
  }

  void expect_unchanged_index() { EXPECT_EQ(read(index_path(paths_.data_home)), index_before_); }

  void expect_unchanged() {
    EXPECT_EQ(read(active_credential_path(paths_.codex_home)), auth_before_);
    EXPECT_EQ(read(index_path(paths_.data_home)), index_before_);
  }

  TempDir tmp_;
  DataPaths paths_;
  Login a_{"acct-a"};
  Login b_{"acct-b"};
  std::string a_token_;
  std::string b_token_;
  std::string auth_before_;
  std::string index_before_;
  FakeBackend fake_;
  Peers peers_;
  int refreshes_ = 0;
  // The refresh writes its renewed file all the same: a child that answered after our wait.
  std::optional<std::string> refresh_error_;
  std::function<Status(const fs::path&, std::string_view)> replace_hook;
  Json last_status_;
};

TEST_F(BridgeLoopTest, RewritesInitializeAndForwardsEverythingElseByteForByte) {
  peers_.from_desktop(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"d"}}})");
  peers_.from_desktop(R"({ "method" : "initialized" })");
  peers_.from_desktop(R"({"id":2, "method":"thread/start","params":{"x":[1, 2]}})");
  peers_.from_backend(R"({"id":1,"result":{"userAgent":"x"}})");
  peers_.from_backend(R"({"method":"thread/started", "params":{}})");
  ASSERT_TRUE(run());

  ASSERT_EQ(peers_.backend.size(), 3u);
  const auto init = *parse_json(peers_.backend[0]);
  EXPECT_EQ(init["params"]["capabilities"], Json({{"experimentalApi", true}}));
  EXPECT_EQ(init["params"]["clientInfo"]["name"], "d");
  EXPECT_EQ(peers_.backend[1], R"({ "method" : "initialized" })");
  EXPECT_EQ(peers_.backend[2], R"({"id":2, "method":"thread/start","params":{"x":[1, 2]}})");
  EXPECT_EQ(peers_.desktop,
            (std::vector<std::string>{R"({"id":1,"result":{"userAgent":"x"}})",
                                      R"({"method":"thread/started", "params":{}})"}));
  EXPECT_TRUE(last_status_["ready"]);

  // Lines that are not JSON never become events, in either direction.
  EXPECT_FALSE(line_event(Kind::desktop, "not json"));
  EXPECT_FALSE(line_event(Kind::backend, "{\"id\":1"));
}

TEST_F(BridgeLoopTest, BadInitializeParamsEndTheBridge) {
  for (const auto* line : {R"({"id":1,"method":"initialize","params":[]})",
                           R"({"id":1,"method":"initialize","params":{"capabilities":3}})"}) {
    peers_.events.clear();
    peers_.from_desktop(line);
    const auto end = run();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().message() == "初始化参数无效" ||
                end.error().message() == "初始化能力参数无效");
  }
  // Existing capabilities are kept.
  peers_.events.clear();
  peers_.backend.clear();
  peers_.from_desktop(R"({"id":1,"method":"initialize","params":{"capabilities":{"a":1}}})");
  ASSERT_TRUE(run());
  EXPECT_EQ((*parse_json(peers_.backend.at(0)))["params"]["capabilities"],
            Json({{"a", 1}, {"experimentalApi", true}}));
}

TEST_F(BridgeLoopTest, IdleSwitchHandsOverCommitsAndAnswersApplied) {
  handshake();
  std::vector<std::string> replies;
  peers_.control_then_status("switch", "acct-b", replies);
  ASSERT_TRUE(run());

  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], "{\"ok\":true,\"result\":{\"state\":\"applied\"}}\n");
  const auto status = *parse_control_reply(replies[1]);
  EXPECT_EQ(status["active"], "acct-b");
  EXPECT_EQ(status["pending"], nullptr);
  EXPECT_EQ(status["proxyPid"], kPid);
  EXPECT_EQ(fake_.auth_method, "chatgptAuthTokens");
  EXPECT_EQ(fake_.auth_token, b_token_);
  EXPECT_EQ(read(active_credential_path(paths_.codex_home)), forge_auth_json(b_));
  const auto index = *load_index(paths_.data_home);
  EXPECT_EQ(index.active, "acct-b");
  EXPECT_EQ(find_account(index, "acct-b")->last_used_at, static_cast<std::uint64_t>(kNow));
  // The bridge's own exchange with the back end never reaches Desktop.
  EXPECT_EQ(peers_.desktop.size(), 1u);
  const auto login = *parse_json(peers_.backend.at(2));
  EXPECT_EQ(login["method"], "account/login/start");
  EXPECT_EQ(login["id"], "varnel:4242:2");
  EXPECT_EQ(login["params"], Json({{"type", "chatgptAuthTokens"},
                                   {"accessToken", b_token_},
                                   {"chatgptAccountId", "acct-b"},
                                   {"chatgptPlanType", "plus"}}));
}

// A back end that holds no login (Codex logged out but left its login file, or wrote a login it
// did not take) has nothing to mix up: the switch goes through, and its way back logs the back
// end out again. A back end on a login of another kind is not switched.
TEST_F(BridgeLoopTest, ABackEndWithoutALoginIsSwitchedAndItsWayBackLogsItOut) {
  struct Case {
    const char* name;
    std::optional<std::string> method;
    bool refused;
    std::string outcome;  // the reply's state, or the start of its error
    std::vector<std::string> methods;
  };
  const std::vector<Case> cases = {
      {"no login",
       std::nullopt,
       false,
       "applied",
       {"getAuthStatus", "account/login/start", "getAuthStatus"}},
      {"no login, target refused",
       std::nullopt,
       true,
       "后台拒绝认证更新",
       {"getAuthStatus", "account/login/start", "account/logout"}},
      {"an API key", "apikey", false, "后台没有可切换的 ChatGPT 登录", {"getAuthStatus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = FakeBackend();
    fake_.auth_method = c.method;
    if (c.refused)
      fake_.refused_logins = {0};
    write(active_credential_path(paths_.codex_home), auth_before_);
    write(index_path(paths_.data_home), index_before_);
    peers_.events.clear();
    peers_.backend.clear();
    handshake();
    std::vector<std::string> replies;
    peers_.control("switch", "acct-b", replies);
    ASSERT_TRUE(run());
    ASSERT_EQ(replies.size(), 1u);
    const auto reply = parse_control_reply(replies[0]);
    if (c.outcome == "applied") {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ((*reply)["state"], "applied");
      EXPECT_EQ(read(active_credential_path(paths_.codex_home)), forge_auth_json(b_));
      EXPECT_EQ(fake_.auth_token, b_token_);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().message().starts_with(c.outcome)) << reply.error().message();
      expect_unchanged();
      EXPECT_EQ(fake_.auth_method, c.method);
    }
    auto methods = peers_.backend_methods();
    methods.erase(methods.begin());  // initialize
    EXPECT_EQ(methods, c.methods);
  }
}

TEST_F(BridgeLoopTest, SwitchDuringTurnIsQueuedAndHeldTurnsGoOutInOrderAfterIt) {
  handshake();
  std::vector<std::string> replies;
  peers_.from_backend(R"({"method":"turn/started","params":{"threadId":"t1"}})");
  peers_.control("switch", "acct-b", replies);
  peers_.from_desktop(R"({"id":7,"method":"turn/start","params":{"threadId":"t2"}})");
  peers_.from_desktop(R"({"id":8,"method":"turn/start","params":{"threadId":"t3"}})");
  peers_.control("switch", "acct-b", replies);
  peers_.from_backend(R"({"method":"turn/completed","params":{"threadId":"t1"}})");
  ASSERT_TRUE(run());

  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], "{\"ok\":true,\"result\":{\"state\":\"queued\"}}\n");
  EXPECT_EQ(*parse_control_reply(replies[1]).error().chain().begin(),
            "已有换号请求正在等待当前轮完成，请等待或先取消");
  const auto methods = peers_.backend_methods();
  // initialize, then the switch's requests, then the two held turns in their order.
  ASSERT_EQ(methods.size(), 6u);
  EXPECT_EQ(methods[1], "getAuthStatus");
  EXPECT_EQ(methods[2], "account/login/start");
  EXPECT_EQ(methods[3], "getAuthStatus");
  EXPECT_EQ(peers_.backend[4], R"({"id":7,"method":"turn/start","params":{"threadId":"t2"}})");
  EXPECT_EQ(peers_.backend[5], R"({"id":8,"method":"turn/start","params":{"threadId":"t3"}})");
  EXPECT_EQ(fake_.auth_token, b_token_);
  EXPECT_EQ(load_index(paths_.data_home)->active, "acct-b");
}

TEST_F(BridgeLoopTest, CancelOrDesktopLoginReleasesHeldTurnsUnchanged) {
  for (const std::string release :
       {"cancel", R"({"id":9,"method":"account/logout"})",
        R"({"id":9,"method":"account/login/start","params":{"type":"chatgpt"}})"}) {
    peers_.events.clear();
    peers_.backend.clear();
    handshake();
    std::vector<std::string> replies;
    peers_.from_backend(R"({"method":"turn/started","params":{"threadId":"t1"}})");
    peers_.control("switch", "acct-b", replies);
    peers_.from_desktop(R"({"id":7,"method":"turn/start","params":{"threadId":"t2"}})");
    if (release == "cancel")
      peers_.control("cancel", std::nullopt, replies);
    else
      peers_.from_desktop(release);
    peers_.from_backend(R"({"method":"turn/completed","params":{"threadId":"t1"}})");
    ASSERT_TRUE(run());
    EXPECT_EQ(peers_.backend.back(), R"({"id":7,"method":"turn/start","params":{"threadId":"t2"}})")
        << release;
    EXPECT_EQ(last_status_["pending"], nullptr);
    EXPECT_EQ(fake_.auth_token, a_token_) << "the switch must not happen after " << release;
    expect_unchanged();
  }
}

// Desktop's logout revokes the refresh token of a file login: before it reaches a back end that
// runs on a kept login, the back end is moved onto that login's tokens without one. A login we do
// not keep, or a back end already on handed-over tokens, gets the logout as it is; a protection
// that fails refuses the logout rather than lose the saved login.
TEST_F(BridgeLoopTest, DesktopLogoutNeverReachesAKeptFileLogin) {
  const std::string logout = R"({"id":9,"method":"account/logout"})";
  struct Case {
    const char* name;
    std::function<void(BridgeLoopTest&)> arrange;
    std::vector<std::string> methods;  // what reaches the back end after the handshake
    bool refused = false;
  };
  const Case cases[] = {
      {"kept file login",
       [](BridgeLoopTest&) {},
       {"account/login/start", "getAuthStatus", "account/logout"}},
      {"a login we do not keep",
       [](BridgeLoopTest& t) {
         write(active_credential_path(t.paths_.codex_home), forge_auth_json(Login("acct-c")));
       },
       {"account/logout"}},
      {"logged out already",
       [](BridgeLoopTest& t) { fs::remove(active_credential_path(t.paths_.codex_home)); },
       {"account/logout"}},
      {"after a switch",
       [](BridgeLoopTest& t) {
         std::vector<std::string> replies;
         t.peers_.control("switch", "acct-b", replies);
         t.peers_.events.back().reply = [](const std::string&) {};
       },
       {"getAuthStatus", "account/login/start", "getAuthStatus", "account/logout"}},
      {"protection refused by the back end",
       [](BridgeLoopTest& t) { t.fake_.refused_logins = {0}; },
       {"account/login/start"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = FakeBackend();
    fake_.auth_token = a_token_;
    write(active_credential_path(paths_.codex_home), auth_before_);
    write(index_path(paths_.data_home), index_before_);
    peers_.events.clear();
    peers_.backend.clear();
    peers_.desktop.clear();
    handshake();
    c.arrange(*this);
    peers_.from_desktop(logout);
    ASSERT_TRUE(run());
    auto methods = peers_.backend_methods();
    methods.erase(methods.begin());  // initialize
    EXPECT_EQ(methods, c.methods);
    const auto answer = parse_json(peers_.desktop.back());
    EXPECT_EQ(answer && answer->contains("error"), c.refused) << peers_.desktop.back();
    if (c.methods.size() > 1 && !c.refused) {
      EXPECT_EQ(fake_.auth_method, "chatgptAuthTokens");
    }
  }
}

TEST_F(BridgeLoopTest, FailedQueuedSwitchRefusesHeldTurnsAndTheSixtyFifthIsRefused) {
  handshake();
  fake_.refused_logins = {0};
  std::vector<std::string> replies;
  peers_.from_backend(R"({"method":"turn/started","params":{"threadId":"t1"}})");
  peers_.control("switch", "acct-b", replies);
  for (int i = 0; i < 65; ++i)
    peers_.from_desktop(fmt::format(R"({{"id":{},"method":"turn/start","params":{{}}}})", 100 + i));
  peers_.from_backend(R"({"method":"turn/completed","params":{"threadId":"t1"}})");
  ASSERT_TRUE(run());

  // Desktop: the initialize response, turn/started, the 65th refused at once, turn/completed,
  // then the 64 held ones refused in order.
  ASSERT_EQ(peers_.desktop.size(), 68u);
  auto refused = *parse_json(peers_.desktop[2]);
  EXPECT_EQ(refused["id"], 164);
  EXPECT_EQ(refused["error"]["message"], "等待换号的请求过多，请稍后重试");
  for (int i = 0; i < 64; ++i) {
    auto held = *parse_json(peers_.desktop[4 + i]);
    EXPECT_EQ(held["id"], 100 + i);
    EXPECT_TRUE(held["error"]["message"].get<std::string>().starts_with(
        "排队换号失败，本轮未发送：后台拒绝认证更新"));
  }
  for (const auto& method : peers_.backend_methods())
    EXPECT_NE(method, "turn/start");
  EXPECT_TRUE(last_status_["lastError"].is_string());
  expect_unchanged();
}

TEST_F(BridgeLoopTest, RefreshRequestsAreAnsweredByTheBridgeAndNeverReachDesktop) {
  handshake();
  // Nobody selected yet: refused.
  peers_.from_backend(R"({"id":"r1","method":"account/chatgptAuthTokens/refresh","params":{}})");
  // Once the switch has answered: a refresh for another account than the selected one, and one
  // for the selected account.
  BridgeEvent switch_to_b;
  switch_to_b.kind = Kind::control;
  switch_to_b.request = {"switch", "acct-b"};
  switch_to_b.reply = [this](const std::string& line) {
    EXPECT_EQ(line, "{\"ok\":true,\"result\":{\"state\":\"applied\"}}\n");
    peers_.from_backend(
        R"({"id":"r2","method":"account/chatgptAuthTokens/refresh","params":{"previousAccountId":"x"}})");
    peers_.from_backend(
        R"({"id":"r3","method":"account/chatgptAuthTokens/refresh","params":{"previousAccountId":"acct-b"}})");
  };
  peers_.events.push_back(std::move(switch_to_b));
  ASSERT_TRUE(run());

  EXPECT_EQ(peers_.desktop.size(), 1u);  // the initialize response only
  std::map<std::string, Json> answers;
  for (const auto& line : peers_.backend) {
    auto value = *parse_json(line);
    if (value["id"].is_string() && value["id"].get<std::string>().starts_with("r"))
      answers[value["id"]] = value;
  }
  const std::string refused = "当前账号凭据刷新失败，请重新登录；未自动换成其他账号";
  EXPECT_EQ(answers["r1"]["error"]["message"], refused);
  EXPECT_EQ(answers["r1"]["error"]["code"], -32000);
  EXPECT_EQ(answers["r2"]["error"]["message"], refused);
  // A forced refresh: the renewed token goes back, and the Codex home gets the renewed file.
  EXPECT_EQ(answers["r3"]["result"]["chatgptAccountId"], "acct-b");
  Login renewed = b_;
  renewed.access_tag = "renewed";
  renewed.last_refresh = "2026-12-02T00:00:00Z";
  EXPECT_EQ(answers["r3"]["result"]["accessToken"],
            *credential_access_token(forge_auth_json(renewed)));
  EXPECT_EQ(read(active_credential_path(paths_.codex_home)), forge_auth_json(renewed));
}

TEST_F(BridgeLoopTest, ARefreshThatFailsAfterItsChildRenewedTheLoginStillRenewsCodexsCopy) {
  // Otherwise Codex's copy of B keeps the refresh token that the renewal spent.
  handshake();
  refresh_error_ = "等待 getAuthStatus 超时";
  BridgeEvent switch_to_b;
  switch_to_b.kind = Kind::control;
  switch_to_b.request = {"switch", "acct-b"};
  switch_to_b.reply = [this](const std::string&) {
    peers_.from_backend(
        R"({"id":"r1","method":"account/chatgptAuthTokens/refresh","params":{"previousAccountId":"acct-b"}})");
  };
  peers_.events.push_back(std::move(switch_to_b));
  ASSERT_TRUE(run());
  const auto answer = *parse_json(peers_.backend.back());
  EXPECT_EQ(answer["id"], "r1");
  EXPECT_TRUE(answer.contains("error")) << answer;
  Login renewed = b_;
  renewed.access_tag = "renewed";
  renewed.last_refresh = "2026-12-02T00:00:00Z";
  EXPECT_EQ(read(active_credential_path(paths_.codex_home)), forge_auth_json(renewed));
}

TEST_F(BridgeLoopTest, AfterARolledBackSwitchTheRestoredAccountIsStillServed) {
  // The back end runs on A's tokens as we handed them back, so its refresh requests for A must
  // still be answered, even though the back end started out on its own login.
  handshake();
  replace_hook = fail_writes([this](const fs::path& path, std::string_view) {
    return path == index_path(paths_.data_home);
  });
  BridgeEvent switch_to_b;
  switch_to_b.kind = Kind::control;
  switch_to_b.request = {"switch", "acct-b"};
  switch_to_b.reply = [this](const std::string& line) {
    EXPECT_FALSE(parse_control_reply(line));
    peers_.from_backend(
        R"({"id":"r1","method":"account/chatgptAuthTokens/refresh","params":{"previousAccountId":"acct-a"}})");
  };
  peers_.events.push_back(std::move(switch_to_b));
  ASSERT_TRUE(run());
  EXPECT_EQ(fake_.auth_token, a_token_);
  const auto answer = *parse_json(peers_.backend.back());
  EXPECT_EQ(answer["id"], "r1");
  EXPECT_EQ(answer["result"]["chatgptAccountId"], "acct-a") << answer;
  expect_unchanged_index();
}

TEST_F(BridgeLoopTest, ExpiringTokenIsRefreshedBeforeItIsHandedOver) {
  for (const std::int64_t expires : {kNow + 119, kNow + 120}) {
    b_.access_expires = expires;
    write(saved_credential_path(paths_.data_home, "acct-b"), forge_auth_json(b_));
    write(active_credential_path(paths_.codex_home), forge_auth_json(a_));
    auto index = *load_index(paths_.data_home);
    index.active = "acct-a";
    ASSERT_TRUE(save_index(paths_.data_home, index));
    fake_.auth_token = a_token_;
    refreshes_ = 0;
    peers_.events.clear();
    handshake();
    std::vector<std::string> replies;
    peers_.control("switch", "acct-b", replies);
    ASSERT_TRUE(run());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "{\"ok\":true,\"result\":{\"state\":\"applied\"}}\n") << replies[0];
    EXPECT_EQ(refreshes_, expires < kNow + 120 ? 1 : 0) << expires;
    EXPECT_EQ(fake_.auth_token, *credential_access_token(*sys::read_file(
                                    saved_credential_path(paths_.data_home, "acct-b"))));
  }
}

TEST_F(BridgeLoopTest, LateOwnResponsesAreConsumedAndSilentBackEndTimesOut) {
  handshake();
  fake_.silent = true;
  std::vector<std::string> replies;
  peers_.control("switch", "acct-b", replies);
  peers_.from_backend(R"({"id":"varnel:4242:99","result":{}})");
  ASSERT_TRUE(run());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(parse_control_reply(replies[0]).error().message(),
            "等待后台认证更新超时，请检查无感状态；不会自动重启窗口");
  EXPECT_EQ(peers_.desktop.size(), 1u);
  expect_unchanged();
}

// Each way a switch can fail after the back end was handed the target: the disk and the back end
// end as they were, or the message says that putting them back failed too.
TEST_F(BridgeLoopTest, EveryCommitFailureRollsBackDiskAndBackEnd) {
  struct Case {
    const char* name;
    std::function<void(BridgeLoopTest&)> arrange;
    std::string message;  // the reply's top-level message
    bool backend_restored = true;
  };
  const auto codex_auth = [](BridgeLoopTest& t) {
    return active_credential_path(t.paths_.codex_home);
  };
  const std::vector<Case> cases = {
      {"back end refuses the target", [](BridgeLoopTest& t) { t.fake_.refused_logins = {0}; },
       "后台拒绝认证更新"},
      {"auth.json changed meanwhile",
       [&](BridgeLoopTest& t) {
         t.fake_.on_login = [&t, &codex_auth] {
           if (t.fake_.logins == 1)
             write(codex_auth(t), forge_auth_json(t.a_) + " ");
         };
       },
       "切换期间当前凭据发生变化，已停止切换"},
      {"index changed meanwhile",
       [](BridgeLoopTest& t) {
         t.fake_.on_login = [&t] {
           if (t.fake_.logins == 1) {
             auto index = *parse_index(t.index_before_);
             index.accounts.push_back({"acct-c", std::nullopt, 1, std::nullopt});
             write(index_path(t.paths_.data_home), serialize_index(index));
           }
         };
       },
       "切换期间账号列表发生变化，已停止切换"},
      {"auth.json write fails",
       [&](BridgeLoopTest& t) {
         t.replace_hook = fail_writes([&t, &codex_auth](const fs::path& path, std::string_view) {
           return path == codex_auth(t);
         });
       },
       "disk full"},
      {"written file reads back wrong",
       [&](BridgeLoopTest& t) {
         t.replace_hook = [&t, &codex_auth](const fs::path& path,
                                            std::string_view bytes) -> Status {
           if (path == codex_auth(t) && bytes != t.auth_before_)
             return sys::replace_file(path, forge_auth_json(Login("someone-else")));
           return sys::replace_file(path, bytes);
         };
       },
       "写入后的账号校验失败"},
      {"index write fails",
       [](BridgeLoopTest& t) {
         t.replace_hook = fail_writes([&t](const fs::path& path, std::string_view) {
           return path == index_path(t.paths_.data_home);
         });
       },
       "disk full"},
      {"index write fails and so does restoring auth.json",
       [&](BridgeLoopTest& t) {
         t.replace_hook =
             fail_writes([&t, &codex_auth](const fs::path& path, std::string_view bytes) {
               return path == index_path(t.paths_.data_home) ||
                      (path == codex_auth(t) && bytes == t.auth_before_);
             });
       },
       "提交失败，恢复当前凭据也失败"},
      {"commit fails and the back end refuses the way back",
       [](BridgeLoopTest& t) {
         t.replace_hook = fail_writes([&t](const fs::path& path, std::string_view) {
           return path == index_path(t.paths_.data_home);
         });
         t.fake_.refused_logins = {1};
       },
       "切换失败，恢复后台账号也失败；请检查当前登录状态", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = FakeBackend();
    fake_.auth_token = a_token_;
    replace_hook = nullptr;
    write(active_credential_path(paths_.codex_home), auth_before_);
    write(index_path(paths_.data_home), index_before_);
    peers_.events.clear();
    c.arrange(*this);
    handshake();
    std::vector<std::string> replies;
    peers_.control_then_status("switch", "acct-b", replies);
    ASSERT_TRUE(run());
    ASSERT_EQ(replies.size(), 2u);
    const auto reply = parse_control_reply(replies[0]);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message().starts_with(c.message)) << reply.error().message();
    EXPECT_EQ((*parse_control_reply(replies[1]))["lastError"], reply.error().message());
    if (c.message == "提交失败，恢复当前凭据也失败")
      continue;  // the one outcome allowed to leave the disk changed, and it says so
    if (c.name == std::string("auth.json changed meanwhile")) {
      // Someone else's edit is theirs: kept, not rolled back over.
      EXPECT_EQ(read(codex_auth(*this)), auth_before_ + " ");
    } else if (c.name == std::string("index changed meanwhile")) {
      EXPECT_EQ(load_index(paths_.data_home)->accounts.size(), 3u);
      EXPECT_EQ(read(codex_auth(*this)), auth_before_);
    } else {
      expect_unchanged();
    }
    if (c.backend_restored) {
      EXPECT_EQ(fake_.auth_token, a_token_);
    }
  }
}

// `login` as a copy refreshed at `when` (RFC 3339).
std::string refreshed_copy(Login login, const std::string& when) {
  login.access_tag = when;
  login.last_refresh = when;
  return forge_auth_json(login);
}

// Refresh tokens rotate, so a switch must never put an older copy of a login over a newer one:
// not Codex's refresh of the current login, not a refresh of the target while it is handed over,
// and not on the way back after a failure.
TEST_F(BridgeLoopTest, TheSwitchKeepsTheNewestCopyOfBothLogins) {
  const auto codex_auth = active_credential_path(paths_.codex_home);
  const auto saved_a = saved_credential_path(paths_.data_home, "acct-a");
  const auto saved_b = saved_credential_path(paths_.data_home, "acct-b");
  const std::string newer_a = refreshed_copy(a_, "2026-12-13T10:00:00Z");
  const std::string newer_b = refreshed_copy(b_, "2026-12-13T11:00:00Z");
  const std::string saved_b_before = read(saved_b);
  struct Case {
    const char* name;
    std::function<void(BridgeLoopTest&)> arrange;
    bool applied;
    std::string saved_a_after, codex_after;
  };
  // Writes `bytes` to `path` while the back end is being handed the target.
  const auto during_hand_over = [](fs::path path, std::string bytes) {
    return [path, bytes](BridgeLoopTest& t) {
      t.fake_.on_login = [&t, path, bytes] {
        if (t.fake_.logins == 1)
          write(path, bytes);
      };
    };
  };
  const std::vector<Case> cases = {
      {"Codex refreshed the current login during the hand-over",
       during_hand_over(codex_auth, newer_a), true, newer_a, saved_b_before},
      {"the target was refreshed during the hand-over", during_hand_over(saved_b, newer_b), true,
       auth_before_, newer_b},
      {"Codex's copy was newer and the commit failed",
       [&](BridgeLoopTest& t) {
         write(codex_auth, newer_a);
         t.replace_hook = fail_writes([&t](const fs::path& path, std::string_view) {
           return path == index_path(t.paths_.data_home);
         });
       },
       false, newer_a, newer_a},
      {"Codex's copy was newer and the back end refused the target",
       [&](BridgeLoopTest& t) {
         write(codex_auth, newer_a);
         t.fake_.refused_logins = {0};
       },
       false, newer_a, newer_a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = FakeBackend();
    fake_.auth_token = a_token_;
    replace_hook = nullptr;
    write(codex_auth, auth_before_);
    write(saved_a, auth_before_);
    write(saved_b, saved_b_before);
    write(index_path(paths_.data_home), index_before_);
    peers_.events.clear();
    c.arrange(*this);
    handshake();
    std::vector<std::string> replies;
    peers_.control("switch", "acct-b", replies);
    ASSERT_TRUE(run());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(parse_control_reply(replies[0]).has_value(), c.applied) << replies[0];
    EXPECT_EQ(read(saved_a), c.saved_a_after);
    EXPECT_EQ(read(codex_auth), c.codex_after);
  }
}

// A status asked for while the bridge waits for the back end is answered at once, and shows the
// switch at work: a switcher whose reply is late must not take the silence for a dead bridge.
TEST_F(BridgeLoopTest, StatusIsAnsweredWhileTheBridgeWaitsForTheBackEnd) {
  handshake();
  std::vector<std::string> replies;
  fake_.on_login = [&] {
    if (fake_.logins == 1)
      peers_.control("status", std::nullopt, replies);
  };
  peers_.control("switch", "acct-b", replies);
  ASSERT_TRUE(run());
  ASSERT_EQ(replies.size(), 2u);
  const auto status = parse_control_reply(replies[0]);
  ASSERT_TRUE(status) << replies[0];
  EXPECT_EQ((*status)["applying"], "acct-b");
  EXPECT_EQ((*status)["active"], "acct-a");
  EXPECT_EQ((*parse_control_reply(replies[1]))["state"], "applied");
  EXPECT_EQ(last_status_["applying"], nullptr);
}

// While the target's tokens are refreshed beside the loop, Desktop and the back end keep
// talking; a turn started meanwhile waits for the switch and goes out after it.
TEST_F(BridgeLoopTest, LinesKeepMovingWhileARefreshRunsAndTheTurnWaitsForIt) {
  Login expiring = b_;
  expiring.access_expires = kNow + 60;
  write(saved_credential_path(paths_.data_home, "acct-b"), forge_auth_json(expiring));
  handshake();
  std::vector<std::string> replies;
  peers_.control("switch", "acct-b", replies);
  peers_.from_desktop(R"({"id":7,"method":"thread/list","params":{}})");
  peers_.from_backend(R"({"method":"thread/status/changed","params":{}})");
  peers_.from_desktop(R"({"id":8,"method":"turn/start","params":{"threadId":"t1"}})");
  BridgeSetup s = setup();
  s.run_aside = [this](std::function<void()> work) { peers_.aside = std::move(work); };
  BridgeLoop loop(std::move(s), peers_);
  ASSERT_TRUE(loop.run());

  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "{\"ok\":true,\"result\":{\"state\":\"applied\"}}\n");
  EXPECT_EQ(refreshes_, 1);
  const auto methods = peers_.backend_methods();
  const auto at = [&](const std::string& method) {
    return std::find(methods.begin(), methods.end(), method) - methods.begin();
  };
  EXPECT_LT(at("thread/list"), at("account/login/start")) << "relayed during the refresh";
  EXPECT_GT(at("turn/start"), at("account/login/start")) << "held until the switch was done";
  EXPECT_EQ(peers_.desktop.back(), R"({"method":"thread/status/changed","params":{}})");
}

// ---- What waits while an operation is in flight, and in what order it goes on

TEST(HeldBack, WhatAnOperationInFlightHoldsBack) {
  const auto line = [](Kind kind, const char* json) { return *line_event(kind, json); };
  const auto control = [](const char* method) {
    BridgeEvent event;
    event.kind = Kind::control;
    event.request = {method, std::nullopt};
    return event;
  };
  const auto of_kind = [](Kind kind) {
    BridgeEvent event;
    event.kind = kind;
    return event;
  };
  struct Row {
    const char* what;
    BridgeEvent event;
    bool while_handing_over;  // an answer from the back end awaited
    bool while_refreshing;
  };
  const Row rows[] = {
      {"a turn", line(Kind::desktop, R"({"id":1,"method":"turn/start","params":{}})"), true, true},
      {"Desktop's login", line(Kind::desktop, R"({"id":1,"method":"account/login/start"})"), true,
       true},
      {"Desktop's logout", line(Kind::desktop, R"({"id":1,"method":"account/logout"})"), true,
       true},
      {"another Desktop request", line(Kind::desktop, R"({"id":1,"method":"thread/list"})"), true,
       false},
      {"Desktop's answer", line(Kind::desktop, R"({"id":"s1","result":{}})"), true, false},
      {"our own answer", line(Kind::backend, R"({"id":"varnel:1:1","result":{}})"), false, true},
      {"the back end's refresh request",
       line(Kind::backend, R"({"id":"r","method":"account/chatgptAuthTokens/refresh"})"), false,
       true},
      {"a back-end notification", line(Kind::backend, R"({"method":"turn/started"})"), false,
       false},
      {"a back-end answer to Desktop", line(Kind::backend, R"({"id":1,"result":{}})"), false,
       false},
      {"a status", control("status"), false, false},
      {"a switch", control("switch"), true, true},
      {"a cancel", control("cancel"), true, true},
      {"figures", of_kind(Kind::figures), true, true},
      {"a refresh's result", of_kind(Kind::refreshed), false, false},
      {"Desktop's end", of_kind(Kind::desktop_closed), false, false},
      {"the back end's end", of_kind(Kind::backend_closed), false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(held_back(row.event, {}));
    EXPECT_EQ(held_back(row.event, {.reply = true}), row.while_handing_over);
    EXPECT_EQ(held_back(row.event, {.refresh = true}), row.while_refreshing);
    EXPECT_EQ(held_back(row.event, {.reply = true, .refresh = true}),
              row.while_handing_over || row.while_refreshing);
  }
}

// Index of the first line sent to the back end whose method (or id, for an answer) is `name`.
std::ptrdiff_t sent_at(const std::vector<std::string>& lines, const std::string& name) {
  const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    const auto value = *parse_json(line);
    return value.value("method", std::string()) == name ||
           (value.contains("id") && value["id"].dump() == name);
  });
  return found == lines.end() ? -1 : found - lines.begin();
}

// Through the loop: what arrives while the back end is handed a login, and while the target's
// tokens are refreshed beside the loop, goes on in the order it came once it may.
TEST_F(BridgeLoopTest, HeldEventsGoOnInTheOrderTheyCame) {
  struct Case {
    const char* what;
    bool refresh_first;  // the target's token is about to expire
  };
  for (const Case& c : {Case{"during the hand-over", false}, Case{"during a refresh", true}}) {
    SCOPED_TRACE(c.what);
    peers_ = Peers();
    peers_.fake = &fake_;
    fake_ = FakeBackend();
    fake_.auth_token = a_token_;
    write(active_credential_path(paths_.codex_home), auth_before_);
    write(index_path(paths_.data_home), index_before_);
    Login target = b_;
    if (c.refresh_first)
      target.access_expires = kNow + 60;
    write(saved_credential_path(paths_.data_home, "acct-b"), forge_auth_json(target));

    handshake();
    std::vector<std::string> replies;
    peers_.control("switch", "acct-b", replies);
    peers_.from_desktop(R"({"id":7,"method":"turn/start","params":{"threadId":"t1"}})");
    peers_.from_desktop(R"({"id":8,"method":"thread/list","params":{}})");
    peers_.from_desktop(R"({"id":9,"method":"turn/start","params":{"threadId":"t2"}})");
    peers_.control("cancel", std::nullopt, replies);
    peers_.control("status", std::nullopt, replies);
    peers_.from_backend(R"({"method":"thread/status/changed","params":{}})");
    BridgeSetup s = setup();
    s.run_aside = [this](std::function<void()> work) { peers_.aside = std::move(work); };
    BridgeLoop loop(std::move(s), peers_);
    ASSERT_TRUE(loop.run());

    // The status is answered at once, the switch then, the cancel after it.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ((*parse_control_reply(replies[0]))["applying"], "acct-b");
    EXPECT_EQ(replies[1], "{\"ok\":true,\"result\":{\"state\":\"applied\"}}\n");
    EXPECT_EQ(replies[2], "{\"ok\":true,\"result\":{\"state\":\"cancelled\"}}\n");
    const auto& sent = peers_.backend;
    const auto login = sent_at(sent, "account/login/start");
    ASSERT_GE(login, 0);
    EXPECT_GT(sent_at(sent, "7"), login);
    EXPECT_GT(sent_at(sent, "9"), sent_at(sent, "7"));
    if (c.refresh_first)
      EXPECT_LT(sent_at(sent, "8"), login) << "relayed while the refresh ran";
    else
      EXPECT_GT(sent_at(sent, "8"), sent_at(sent, "7")) << "held with the turns, in order";
    // The back end's notification reached Desktop meanwhile, before the switch was answered.
    EXPECT_EQ(peers_.desktop.back(), R"({"method":"thread/status/changed","params":{}})");
  }
}

// ---- Automatic switching

class AutoSwitchTest : public BridgeLoopTest {
 public:
  AutoSwitchTest() {
    c_.email = "c@example.com";
    const auto c_file = tmp_.path() / "c.json";
    write(c_file, forge_auth_json(c_));
    EXPECT_TRUE(import_credential_file(paths_, c_file));
    EXPECT_TRUE(save_auto_switch(paths_.data_home, {true, 5}));
    index_before_ = read(index_path(paths_.data_home));
  }

  BridgeSetup auto_setup() {
    BridgeSetup s = setup();
    s.now = [this] { return now_; };
    // Several run at once.
    s.query_usage = [this](const std::string& account) -> Result<UsageSnapshot> {
      std::lock_guard lock(queried_mutex_);
      queried_.insert(account);
      const auto left = remaining_.find(account);
      if (left == remaining_.end())
        return Error("401 Unauthorized");
      UsageSnapshot usage;
      usage.five_hour_remaining = left->second;
      usage.weekly_remaining = left->second;
      usage.weekly_reset = kNow + 86400;
      return usage;
    };
    return s;
  }

  Result<BridgeLoop::End> run_auto() {
    BridgeLoop loop(auto_setup(), peers_);
    auto end = loop.run();
    last_status_ = loop.status();
    return end;
  }

  static std::string rate_limits(int used_five_hour,
                                 int used_weekly,
                                 const char* family = "codex") {
    return fmt::format(
        R"({{"method":"account/rateLimits/updated","params":{{"rateLimits":{{"limitId":"{}",)"
        R"("primary":{{"usedPercent":{},"windowDurationMins":300,"resetsAt":{}}},)"
        R"("secondary":{{"usedPercent":{},"windowDurationMins":10080,"resetsAt":null}}}}}}}})",
        family, used_five_hour, kNow + 3600, used_weekly);
  }
  static constexpr char kLimitError[] =
      R"({"method":"error","params":{"error":{"message":"limit","codexErrorInfo":"usageLimitExceeded"},"willRetry":false,"threadId":"t1","turnId":"u1"}})";

  void turn(const char* thread, std::initializer_list<std::string> during) {
    peers_.from_backend(
        fmt::format(R"({{"method":"turn/started","params":{{"threadId":"{}"}}}})", thread));
    for (const auto& line : during)
      peers_.from_backend(line);
    peers_.from_backend(
        fmt::format(R"({{"method":"turn/completed","params":{{"threadId":"{}"}}}})", thread));
  }

  // Runs `step` once the main loop has handled everything scripted before it, a switch it started
  // included (the loop puts such a request aside while it waits for its own). A step may script
  // more.
  void then(std::function<void()> step) {
    BridgeEvent event;
    event.kind = Kind::control;
    event.request = {"step", std::nullopt};
    event.reply = [step = std::move(step)](const std::string&) { step(); };
    peers_.events.push_back(std::move(event));
  }

  // Back to the state the fixture starts in, for a table that runs case after case.
  void reset_between_cases() {
    fake_ = FakeBackend();
    fake_.auth_token = a_token_;
    write(active_credential_path(paths_.codex_home), auth_before_);
    write(index_path(paths_.data_home), index_before_);
    peers_.events.clear();
    peers_.backend.clear();
    peers_.desktop.clear();
    queried_.clear();
    now_ = kNow;
  }

  Login c_{"acct-c"};
  std::optional<std::string> active_in_calm_;
  std::int64_t now_ = kNow;
  std::map<std::string, std::uint8_t> remaining_;
  std::mutex queried_mutex_;
  std::multiset<std::string> queried_;
};

TEST_F(AutoSwitchTest, LowFiguresQueueASwitchThatIsAppliedOnceTheTurnEnds) {
  remaining_ = {{"acct-b", 40}, {"acct-c", 70}};
  handshake();
  peers_.from_backend(R"({"method":"turn/started","params":{"threadId":"t1"}})");
  peers_.from_backend(rate_limits(96, 40));
  peers_.from_desktop(R"({"id":7,"method":"turn/start","params":{"threadId":"t2"}})");
  std::vector<std::string> replies;
  peers_.control("status", std::nullopt, replies);
  peers_.from_backend(R"({"method":"turn/completed","params":{"threadId":"t1"}})");
  ASSERT_TRUE(run_auto());

  EXPECT_EQ(queried_, (std::multiset<std::string>{"acct-b", "acct-c"}));
  const auto during = *parse_control_reply(replies.at(0));
  EXPECT_EQ(during["pending"], "acct-c") << "queued while the turn runs";
  EXPECT_EQ(during["usage"], Json::parse(fmt::format(
                                 R"({{"account":"acct-a","at":{},"fiveHour":{{"remaining":4,)"
                                 R"("resetsAt":{}}},"weekly":{{"remaining":60,"resetsAt":null}}}})",
                                 kNow, kNow + 3600)));
  const auto methods = peers_.backend_methods();
  const auto at = [&](const std::string& method) {
    return std::find(methods.begin(), methods.end(), method) - methods.begin();
  };
  EXPECT_GT(at("turn/start"), at("account/login/start")) << "the new turn waits for the switch";
  EXPECT_EQ(fake_.auth_token, *credential_access_token(forge_auth_json(c_)));
  EXPECT_EQ(load_index(paths_.data_home)->active, "acct-c");
  EXPECT_EQ(read(active_credential_path(paths_.codex_home)), forge_auth_json(c_));
  EXPECT_EQ(last_status_["autoSwitch"],
            Json::parse(fmt::format(R"({{"enabled":true,"below":5,"last":{{"from":"acct-a",)"
                                    R"("to":"acct-c","reason":"low","at":{}}}}})",
                                    kNow)));
}

TEST_F(AutoSwitchTest, AQuotaRefusalSwitchesEvenInTheCalmAfterAnAutomaticSwitch) {
  remaining_ = {{"acct-b", 40}, {"acct-c", 70}};
  handshake();
  turn("t1", {rate_limits(96, 40)});  // a → c
  // Five minutes on c runs low too: the calm holds. Then c's turn is refused for its quota.
  then([this] {
    now_ = kNow + 300;
    turn("t2", {rate_limits(97, 10)});
    then([this] {
      active_in_calm_ = load_index(paths_.data_home)->active;
      turn("t3", {kLimitError});
    });
  });
  ASSERT_TRUE(run_auto());

  EXPECT_EQ(active_in_calm_, "acct-c") << "no second switch in the calm";
  EXPECT_EQ(load_index(paths_.data_home)->active, "acct-b") << "a is known to be low";
  EXPECT_EQ(queried_, (std::multiset<std::string>{"acct-b", "acct-c"}))
      << "figures of five minutes ago still count";
  EXPECT_EQ(last_status_["autoSwitch"]["last"],
            Json::parse(fmt::format(R"({{"from":"acct-c","to":"acct-b","reason":"limit","at":{}}})",
                                    kNow + 300)));
}

TEST_F(AutoSwitchTest, NothingHappensWhileOffAndTheSettingCountsWithoutARestart) {
  ASSERT_TRUE(save_auto_switch(paths_.data_home, {false, 5}));
  remaining_ = {{"acct-b", 3}, {"acct-c", 70}};
  handshake();
  turn("t1", {rate_limits(99, 40), kLimitError});
  then([this] {
    EXPECT_TRUE(queried_.empty());
    EXPECT_EQ(load_index(paths_.data_home)->active, "acct-a");
    ASSERT_TRUE(save_auto_switch(paths_.data_home, {true, 5}));
    remaining_["acct-c"] = 2;
  });
  turn("t2", {rate_limits(99, 40)});
  ASSERT_TRUE(run_auto());

  EXPECT_EQ(load_index(paths_.data_home)->active, "acct-a") << "b and c are low too";
  EXPECT_EQ(last_status_["autoSwitch"]["last"],
            Json::parse(fmt::format(R"({{"from":"acct-a","to":null,"reason":"none-left","at":{}}})",
                                    kNow)));
  EXPECT_EQ(peers_.backend_methods().size(), 1u) << "only initialize: no switch was tried";
}

// Automatic switching must not misfire. Each row scripts what once made it misfire; the
// outcome is what must hold instead.
TEST_F(AutoSwitchTest, MisfiresThatMustNotHappen) {
  struct Case {
    const char* name;
    std::map<std::string, std::uint8_t> remaining;  // the others' figures as a query reads them
    std::function<void(AutoSwitchTest&)> script;
    const char* active_after;
    Json last;  // autoSwitch.last
    std::function<void(AutoSwitchTest&)> check;
  };
  const Case cases[] = {
      // Another limit family's figures (a model's own quota) are not the account's.
      {"another limit family",
       {{"acct-b", 40}, {"acct-c", 70}},
       [](AutoSwitchTest& t) { t.turn("t1", {rate_limits(99, 99, "codex_other")}); },
       "acct-a",
       nullptr,
       [](AutoSwitchTest& t) { EXPECT_TRUE(t.queried_.empty()); }},
      // Refused accounts stay out until their window resets, whatever their last figures said:
      // a and c must not take turns at failing.
      {"two refused accounts do not alternate",
       {{"acct-b", 40}, {"acct-c", 70}},
       [](AutoSwitchTest& t) {
         t.turn("t1", {rate_limits(50, 50), kLimitError});  // a → c
         t.then([&t] {
           t.turn("t2", {rate_limits(50, 50), kLimitError});  // c → b, not back to a
           t.then([&t] { t.turn("t3", {rate_limits(50, 50), kLimitError}); });  // none left
         });
       },
       "acct-b",
       {{"from", "acct-b"}, {"to", nullptr}, {"reason", "none-left"}, {"at", kNow}},
       nullptr},
      // A failed switch by hand left its error; a later choice that finds nobody must not
      // refuse the turn it held with that old error.
      {"a choice starts with no old error",
       {{"acct-b", 3}, {"acct-c", 2}},
       [](AutoSwitchTest& t) {
         t.fake_.refused_logins = {0};
         std::vector<std::string> ignored;
         t.peers_.control("switch", "acct-b", ignored);
         t.peers_.events.back().reply = [](const std::string&) {};
         t.then([&t] {
           t.peers_.from_backend(R"({"method":"turn/started","params":{"threadId":"t1"}})");
           t.peers_.from_backend(rate_limits(99, 40));
           t.peers_.from_desktop(R"({"id":7,"method":"turn/start","params":{"threadId":"t2"}})");
           t.peers_.from_backend(R"({"method":"turn/completed","params":{"threadId":"t1"}})");
         });
       },
       "acct-a",
       {{"from", "acct-a"}, {"to", nullptr}, {"reason", "none-left"}, {"at", kNow}},
       [](AutoSwitchTest& t) {
         EXPECT_EQ(t.peers_.backend.back(),
                   R"({"id":7,"method":"turn/start","params":{"threadId":"t2"}})");
         for (const auto& line : t.peers_.desktop)
           EXPECT_EQ(line.find("排队换号失败"), std::string::npos) << line;
       }},
      // The back end refuses the target: nothing was switched, and nothing says so.
      {"a failed automatic switch is reported as failed",
       {{"acct-b", 40}, {"acct-c", 70}},
       [](AutoSwitchTest& t) {
         t.fake_.refused_logins = {0};
         t.turn("t1", {rate_limits(96, 40)});
       },
       "acct-a",
       nullptr,
       [](AutoSwitchTest& t) {
         const auto error = t.last_status_["lastError"];
         ASSERT_TRUE(error.is_string()) << t.last_status_.dump();
         EXPECT_TRUE(error.get<std::string>().starts_with("自动切换失败（low）：后台拒绝认证更新"))
             << error;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_between_cases();
    remaining_ = c.remaining;
    handshake();
    c.script(*this);
    ASSERT_TRUE(run_auto());
    EXPECT_EQ(load_index(paths_.data_home)->active, c.active_after);
    EXPECT_EQ(last_status_["autoSwitch"]["last"], c.last) << last_status_.dump();
    if (c.check)
      c.check(*this);
  }
}

}  // namespace
}  // namespace varnel
