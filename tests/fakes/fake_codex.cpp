// fake_codex: a stand-in for `codex app-server --stdio`, scripted per test. For everything Varnel
// relies on it writes the same messages, member order and error texts as the real server (Codex
// CLI 0.171.0); the contract suite runs the same checks against both so that the two cannot drift.
//
// Environment:
//   CODEX_HOME            its home, as for the real server (required; auth.json is read from and
//                         written to it)
//   VARNEL_FAKE_SCENARIO  path of a JSON scenario file (below); without one it is a healthy server
//                         for whatever login the auth.json in its home holds
//   VARNEL_FAKE_RECORD    path of a file into which it writes, at start,
//                         {"args":[...],"env":{...},"cwd":"..."} (args without the program; of a
//                         variable given twice, the first, which is the one a lookup finds)
//   VARNEL_FAKE_INPUT     path of a file to which it appends every line it reads, as read
//
// Scenario, every member optional:
//   {
//     "stderr": ["text", ...],   lines written to standard error at start
//     "exit": 3,                 exit with this code at start, right after those lines
//     "usage": {                 the ChatGPT back end behind account/rateLimits/read
//       "status": 200,           HTTP status of GET /wham/usage; not 200 gives the real error text
//       "body": {...} | "text",  its body in the back end's own snake_case form, turned into the
//                                result as the real server does (default: a healthy account)
//       "reset_credits": {...},  body of GET /wham/rate-limit-reset-credits, asked for when
//                                excludeResetCreditDetails is not true
//       "offline": true,         the request cannot be sent at all
//       "base_url": "..."        the back end's URL in error texts (default the public one)
//       "delay_ms": 100,         the back end's time to answer
//       "running_dir": "path"    while a query runs, a file <pid>.run there marks it, and the
//                                number of such files, counted at the start, is appended to
//                                running.log there: how many queries ran at once
//     },
//     "usage_by_account": {      per ChatGPT account (the chatgpt_account_id of the access token
//       "ID": {...}              in use): that account's "usage", in place of the one above
//     },
//     "login": {                 the browser login that account/login/start "chatgpt" begins
//       "delay_ms": 100,         completion this long after the response (default 100)
//       "before_response": true, or completion before the response
//       "auth_json": {...}|"..", what the finished login writes to CODEX_HOME/auth.json (default:
//                                a forged login for browser@example.com)
//       "error": "text",         instead: completion with success false and this error
//       "never": true            instead: no completion at all
//     },
//     "refresh": {               what the token service answers to a forced refresh
//       "id_token": "...", "access_token": "...", "refresh_token": "...",
//       "delay_ms": 4000         and how long it takes to answer
//     },                         getAuthStatus with refreshToken true then puts these into the
//                                auth.json in CODEX_HOME, as the real server does; without it the
//                                refresh fails quietly and the old tokens stay
//     "methods": {
//       "METHOD": [answer, ...]  answers to successive calls of METHOD; the last one repeats
//     }
//   }
// An answer, every member optional, acted out in this order:
//   "stderr": ["text", ...]      lines for standard error
//   "lines": ["text", ...]       raw lines for standard output: junk, blanks, hand-made messages
//   "flood": N                   N bytes of "x" on standard output, without a line break
//   "notifications": [{...}]     notification objects, written as given
//   "notify": N                  N notifications {"method":"fake/notice","params":{"n":1..N}}
//   "delay_ms": N                a pause
//   "decoy_ids": ["1", 7]        responses with these ids first, each with result {"decoy":true}
//   "exit": N                    exit with code N instead of answering
//   "result": value              the response's result
//   "error": "text" | {...}      an error response: text is sent as {"code":-32603,"message":..},
//                                an object as the error member unchanged
// With none of "exit", "result" and "error" the built-in behaviour answers.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "base/base64url.h"
#include "base/json.h"
#include "store/store.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace {

using varnel::OrderedJson;
namespace fs = std::filesystem;

constexpr const char* kVersion = "0.171.0";
constexpr const char* kPublicBackend = "https://chatgpt.com/backend-api";

// ---- Output

std::mutex out_mutex;

void write_line(std::FILE* stream, const std::string& text) {
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void emit(const OrderedJson& message) {
  write_line(stdout, varnel::dump_compact(message));
}

// Scenario lines are meant to be strings; anything else is written as its JSON text.
void write_lines(std::FILE* stream, const OrderedJson& lines) {
  if (!lines.is_array())
    return;
  for (const auto& line : lines)
    write_line(stream, line.is_string() ? line.get<std::string>() : varnel::dump_compact(line));
}

[[noreturn]] void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // No destructors: a login thread may still be waiting.
  std::_Exit(code);
}

std::int64_t unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_s() {
  return unix_ms() / 1000;
}

// The real server stamps every notification with the time it was emitted, outside params.
void notify(const std::string& method, OrderedJson params) {
  emit(OrderedJson{{"method", method}, {"params", std::move(params)}, {"emittedAtMs", unix_ms()}});
}

void respond(const OrderedJson& id, OrderedJson result) {
  emit(OrderedJson{{"id", id}, {"result", std::move(result)}});
}

// The real server puts "error" before "id" in error responses.
void respond_error(const OrderedJson& id, OrderedJson error) {
  emit(OrderedJson{{"error", std::move(error)}, {"id", id}});
}

void respond_error(const OrderedJson& id, int code, const std::string& message) {
  respond_error(id, OrderedJson{{"code", code}, {"message", message}});
}

// Marks a running query in a folder shared by every fake started with the same scenario.
class RunningMark {
 public:
  explicit RunningMark(const std::string& dir) {
    if (dir.empty())
      return;
    const std::filesystem::path folder = varnel::sys::path_from_utf8(dir);
    mark_ = folder / (std::to_string(varnel::sys::current_process_id()) + ".run");
    std::ofstream(mark_).put('1');
    int running = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      running += entry.path().extension() == ".run";
    std::ofstream(folder / "running.log", std::ios::app) << running << "\n";
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  ~RunningMark() {
    std::error_code ec;
    if (!mark_.empty())
      std::filesystem::remove(mark_, ec);
  }

 private:
  std::filesystem::path mark_;
};

void sleep_ms(std::int64_t ms) {
  if (ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- Small helpers

std::optional<OrderedJson> read_json_file(const fs::path& path) {
  auto bytes = varnel::sys::read_file(path);
  if (!bytes)
    return std::nullopt;
  auto value = OrderedJson::parse(varnel::skip_utf8_bom(*bytes), nullptr, false);
  if (value.is_discarded())
    return std::nullopt;
  return value;
}

const OrderedJson* member(const OrderedJson& object, const char* key) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_member(const OrderedJson& object, const char* key) {
  const OrderedJson* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::int64_t int_member(const OrderedJson& object, const char* key, std::int64_t fallback) {
  const OrderedJson* value = member(object, key);
  return value && value->is_number_integer() ? value->get<std::int64_t>() : fallback;
}

bool true_member(const OrderedJson& object, const char* key) {
  const OrderedJson* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

std::optional<OrderedJson> jwt_claims(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos)
    return std::nullopt;
  auto payload = varnel::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload)
    return std::nullopt;
  auto claims = OrderedJson::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object())
    return std::nullopt;
  return claims;
}

// The ChatGPT account a token belongs to, or "" when it names none.
std::string account_of(const std::string& token) {
  const auto claims = jwt_claims(token);
  const OrderedJson* claim = claims ? member(*claims, varnel::kAuthClaim.data()) : nullptr;
  return claim ? string_member(*claim, "chatgpt_account_id") : "";
}

std::string iso_utc_now() {
  const std::time_t now = std::time(nullptr);
  char text[32] = {};
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return text;
}

std::string forge_jwt(const OrderedJson& claims) {
  return varnel::base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
         varnel::base64url_encode(varnel::dump_compact(claims)) + "." +
         varnel::base64url_encode("fake-signature");
}

// What a finished browser login leaves in the home when the scenario does not say.
std::string default_login_auth_json() {
  const OrderedJson claims = {{"email", "browser@example.com"},
                              {std::string(varnel::kAuthClaim),
                               {{"chatgpt_account_id", "fake-browser-login"},
                                {"chatgpt_plan_type", "plus"},
                                {"chatgpt_subscription_active_until", "2027-01-31T00:00:00Z"}}}};
  const OrderedJson auth = {{"auth_mode", "chatgpt"},
                            {"OPENAI_API_KEY", nullptr},
                            {"tokens",
                             {{"id_token", forge_jwt(claims)},
                              {"access_token", forge_jwt(claims)},
                              {"refresh_token", "rt-fake-browser-login"},
                              {"account_id", "fake-browser-login"}}},
                            {"last_refresh", iso_utc_now()}};
  return varnel::dump_pretty(auth);
}

std::string auth_json_text(const OrderedJson& given) {
  return given.is_string() ? given.get<std::string>() : varnel::dump_pretty(given);
}

// ---- The server

class FakeServer {
 public:
  FakeServer(fs::path home, OrderedJson scenario)
      : home_(std::move(home)), scenario_(std::move(scenario)) {}

  ~FakeServer() {
    {
      std::lock_guard lock(stop_mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    if (login_thread_.joinable())
      login_thread_.join();
  }

  void handle(const OrderedJson& message) {
    if (!message.is_object())
      return;
    const OrderedJson* method = member(message, "method");
    const OrderedJson* id = member(message, "id");
    // Notifications from the client (`initialized`) and its responses to our requests need no
    // answer.
    if (!method || !method->is_string() || !id)
      return;
    const std::string name = method->get<std::string>();
    const OrderedJson* given = member(message, "params");
    const OrderedJson params = given && given->is_object() ? *given : OrderedJson::object();

    const OrderedJson answer = next_answer(name);
    act_out(answer);
    if (const OrderedJson* code = member(answer, "exit"))
      exit_now(code->is_number_integer() ? code->get<int>() : 1);
    if (const OrderedJson* result = member(answer, "result")) {
      respond(*id, *result);
      return;
    }
    if (const OrderedJson* error = member(answer, "error")) {
      if (error->is_string())
        respond_error(*id, -32603, error->get<std::string>());
      else
        respond_error(*id, *error);
      return;
    }
    builtin(name, *id, params);
  }

 private:
  OrderedJson next_answer(const std::string& method) {
    const OrderedJson* methods = member(scenario_, "methods");
    const OrderedJson* answers = methods ? member(*methods, method.c_str()) : nullptr;
    if (!answers || !answers->is_array() || answers->empty())
      return OrderedJson::object();
    std::size_t& calls = calls_[method];
    const std::size_t index = std::min(calls, answers->size() - 1);
    ++calls;
    return (*answers)[index];
  }

  static void act_out(const OrderedJson& answer) {
    if (const OrderedJson* lines = member(answer, "stderr"))
      write_lines(stderr, *lines);
    if (const OrderedJson* lines = member(answer, "lines"))
      write_lines(stdout, *lines);
    if (std::int64_t left = int_member(answer, "flood", 0); left > 0) {
      const std::string chunk(1 << 20, 'x');
      for (; left > 0; left -= static_cast<std::int64_t>(chunk.size())) {
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
        if (std::fwrite(chunk.data(), 1, n, stdout) != n)
          break;
      }
      std::fflush(stdout);
    }
    if (const OrderedJson* list = member(answer, "notifications"); list && list->is_array()) {
      for (const auto& notification : *list)
        emit(notification);
    }
    const std::int64_t count = int_member(answer, "notify", 0);
    for (std::int64_t n = 1; n <= count; ++n)
      emit(OrderedJson{{"method", "fake/notice"}, {"params", {{"n", n}}}});
    sleep_ms(int_member(answer, "delay_ms", 0));
    if (const OrderedJson* ids = member(answer, "decoy_ids"); ids && ids->is_array()) {
      for (const auto& decoy : *ids)
        respond(decoy, OrderedJson{{"decoy", true}});
    }
  }

  void builtin(const std::string& method, const OrderedJson& id, const OrderedJson& params) {
    if (method == "initialize")
      return initialize(id, params);
    if (!initialized_)
      return respond_error(id, -32600, "Not initialized");
    if (method == "getAuthStatus")
      return auth_status(id, params);
    if (method == "account/rateLimits/read")
      return rate_limits(id, params);
    if (method == "account/login/start")
      return login_start(id, params);
    respond_error(id, -32600,
                  "Invalid request: unknown variant `" + method +
                      "`, expected one of `initialize`, `getAuthStatus`, `account/login/start`, "
                      "`account/rateLimits/read`");
  }

  void initialize(const OrderedJson& id, const OrderedJson& params) {
    if (initialized_)
      return respond_error(id, -32600, "Already initialized");
    initialized_ = true;
    const OrderedJson* info = member(params, "clientInfo");
    const OrderedJson* capabilities = member(params, "capabilities");
    experimental_api_ = capabilities && true_member(*capabilities, "experimentalApi");
    const OrderedJson none = OrderedJson::object();
    const std::string client = string_member(info ? *info : none, "name");
#ifdef _WIN32
    const char* family = "windows";
#else
    const char* family = "unix";
#endif
    respond(id, {{"userAgent", client + "/" + kVersion + " (fake_codex; x86_64) fake (" + client +
                                   "; " + string_member(info ? *info : none, "version") + ")"},
                 {"codexHome", varnel::sys::path_text(home_)},
                 {"platformFamily", family},
                 {"platformOs", family == std::string("unix") ? "linux" : "windows"}});
    // The real server announces this right after its first answer.
    notify("remoteControl/status/changed", {{"status", "disabled"},
                                            {"serverName", "fake"},
                                            {"installationId", "fake-installation"},
                                            {"environmentId", nullptr}});
  }

  // The tokens in use: those handed over by a token login, else the home's auth.json.
  struct Login {
    std::string method;  // "chatgpt", "chatgptAuthTokens", "apikey"
    std::string token;
    std::string plan;
  };

  std::optional<Login> current_login() const {
    if (external_)
      return external_;
    const auto auth = read_json_file(home_ / "auth.json");
    if (!auth || !auth->is_object())
      return std::nullopt;
    if (const OrderedJson* tokens = member(*auth, "tokens"); tokens && tokens->is_object()) {
      Login login{"chatgpt", string_member(*tokens, "access_token"), "plus"};
      if (auto claims = jwt_claims(login.token)) {
        if (const OrderedJson* claim = member(*claims, varnel::kAuthClaim.data()))
          login.plan = string_member(*claim, "chatgpt_plan_type");
      }
      return login;
    }
    if (!string_member(*auth, "OPENAI_API_KEY").empty())
      return Login{"apikey", string_member(*auth, "OPENAI_API_KEY"), ""};
    return std::nullopt;
  }

  void auth_status(const OrderedJson& id, const OrderedJson& params) {
    if (true_member(params, "refreshToken") && !external_) {
      if (const OrderedJson* refresh = member(scenario_, "refresh")) {
        sleep_ms(int_member(*refresh, "delay_ms", 0));
        refresh_tokens(*refresh);
      }
    }
    const auto login = current_login();
    OrderedJson token = nullptr;
    if (login && true_member(params, "includeToken"))
      token = login->token;
    respond(id, {{"authMethod", login ? OrderedJson(login->method) : OrderedJson(nullptr)},
                 {"authToken", token},
                 {"requiresOpenaiAuth", true}});
  }

  // The real server keeps the rest of auth.json and replaces the tokens it got back.
  void refresh_tokens(const OrderedJson& answer) {
    auto auth = read_json_file(home_ / "auth.json");
    if (!auth || !auth->is_object() || !member(*auth, "tokens") || !(*auth)["tokens"].is_object())
      return;
    for (const char* field : {"id_token", "access_token", "refresh_token"}) {
      if (const OrderedJson* value = member(answer, field))
        (*auth)["tokens"][field] = *value;
    }
    (*auth)["last_refresh"] = iso_utc_now();
    (void)varnel::sys::replace_file(home_ / "auth.json", varnel::dump_pretty(*auth));
  }

  // ---- account/rateLimits/read, built from the back end's answer as the real server does.

  static OrderedJson default_usage_body(const std::string& plan) {
    const std::int64_t now = unix_s();
    return {{"plan_type", plan.empty() ? "plus" : plan},
            {"rate_limit",
             {{"allowed", true},
              {"limit_reached", false},
              {"primary_window",
               {{"used_percent", 25},
                {"limit_window_seconds", 18000},
                {"reset_after_seconds", 3600},
                {"reset_at", now + 3600}}},
              {"secondary_window",
               {{"used_percent", 40},
                {"limit_window_seconds", 604800},
                {"reset_after_seconds", 302400},
                {"reset_at", now + 302400}}}}},
            {"rate_limit_reset_credits", {{"available_count", 2}}}};
  }

  static const char* reason_phrase(int status) {
    static const std::map<int, const char*> phrases = {
        {400, "Bad Request"}, {401, "Unauthorized"},        {403, "Forbidden"},
        {404, "Not Found"},   {429, "Too Many Requests"},   {500, "Internal Server Error"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    auto it = phrases.find(status);
    return it == phrases.end() ? "" : it->second;
  }

  static bool is_int(const OrderedJson& object, const char* key) {
    const OrderedJson* value = member(object, key);
    return value && value->is_number_integer();
  }

  // A window as the back end sends it, or nothing when it is absent; false when malformed.
  static bool convert_window(const OrderedJson& limits, const char* key, OrderedJson& out) {
    out = nullptr;
    const OrderedJson* window = member(limits, key);
    if (!window || window->is_null())
      return true;
    for (const char* field :
         {"used_percent", "limit_window_seconds", "reset_after_seconds", "reset_at"}) {
      if (!is_int(*window, field))
        return false;
    }
    // Minutes are rounded up: a window of 59 seconds is reported as 1 minute.
    const std::int64_t seconds = (*window)["limit_window_seconds"].get<std::int64_t>();
    out = {{"usedPercent", (*window)["used_percent"]},
           {"windowDurationMins", (seconds + 59) / 60},
           {"resetsAt", (*window)["reset_at"]}};
    return true;
  }

  static OrderedJson snapshot(const OrderedJson& primary,
                              const OrderedJson& secondary,
                              const OrderedJson& credits,
                              const OrderedJson& plan) {
    return {{"limitId", "codex"},         {"limitName", nullptr},
            {"normalModelSlug", nullptr}, {"primary", primary},
            {"secondary", secondary},     {"credits", credits},
            {"individualLimit", nullptr}, {"spendControlReached", nullptr},
            {"planType", plan},           {"rateLimitReachedType", nullptr}};
  }

  void rate_limits(const OrderedJson& id, const OrderedJson& params) {
    const auto login = current_login();
    if (!login || login->method == "apikey")
      return respond_error(id, -32600, "codex account authentication required to read rate limits");

    const OrderedJson* given = member(scenario_, "usage");
    if (const OrderedJson* by_account = member(scenario_, "usage_by_account")) {
      if (const OrderedJson* own = member(*by_account, account_of(login->token).c_str()))
        given = own;
    }
    const OrderedJson usage = given && given->is_object() ? *given : OrderedJson::object();
    {
      // Gone before the answer: the client may end this process as soon as it has it.
      const RunningMark running(string_member(usage, "running_dir"));
      sleep_ms(int_member(usage, "delay_ms", 0));
    }
    std::string base = string_member(usage, "base_url");
    if (base.empty())
      base = kPublicBackend;
    const std::string url = base + "/wham/usage";
    const std::string prefix = "failed to fetch codex rate limits: ";
    if (true_member(usage, "offline"))
      return respond_error(id, -32603, prefix + "error sending request for url (" + url + ")");

    const int status = static_cast<int>(int_member(usage, "status", 200));
    const OrderedJson body =
        usage.contains("body") ? usage["body"] : default_usage_body(login->plan);
    const std::string body_text =
        body.is_string() ? body.get<std::string>() : varnel::dump_compact(body);
    const std::string tail = "; content-type=application/json; body=" + body_text;
    if (status != 200) {
      return respond_error(id, -32603,
                           prefix + "GET " + url + " failed: " + std::to_string(status) + " " +
                               reason_phrase(status) + tail);
    }

    const auto decode_error = [&] {
      respond_error(id, -32603, prefix + "Decode error for " + url + ": invalid usage body" + tail);
    };
    const OrderedJson parsed =
        body.is_string() ? OrderedJson::parse(body_text, nullptr, false) : body;
    if (!parsed.is_object() || !member(parsed, "plan_type") || !parsed["plan_type"].is_string())
      return decode_error();
    OrderedJson primary = nullptr;
    OrderedJson secondary = nullptr;
    if (const OrderedJson* limits = member(parsed, "rate_limit"); limits && !limits->is_null()) {
      if (!member(*limits, "allowed") || !member(*limits, "limit_reached") ||
          !convert_window(*limits, "primary_window", primary) ||
          !convert_window(*limits, "secondary_window", secondary)) {
        return decode_error();
      }
    }
    OrderedJson credits = nullptr;
    if (const OrderedJson* c = member(parsed, "credits"); c && c->is_object()) {
      credits = {{"hasCredits", c->value("has_credits", false)},
                 {"unlimited", c->value("unlimited", false)},
                 {"balance", c->value("balance", OrderedJson(nullptr))}};
    }

    // The reset credits come from the usage body, or from their own end point when the details
    // are wanted and that answer is well formed.
    OrderedJson reset_credits = nullptr;
    if (const OrderedJson* r = member(parsed, "rate_limit_reset_credits"); r && r->is_object()) {
      if (is_int(*r, "available_count"))
        reset_credits = {{"availableCount", (*r)["available_count"]}, {"credits", nullptr}};
    }
    if (!true_member(params, "excludeResetCreditDetails")) {
      if (const OrderedJson* r = member(usage, "reset_credits");
          r && is_int(*r, "available_count") && member(*r, "credits")) {
        reset_credits = {{"availableCount", (*r)["available_count"]}, {"credits", (*r)["credits"]}};
      }
    }

    const OrderedJson snap = snapshot(primary, secondary, credits, parsed["plan_type"]);
    respond(id, {{"ordinaryUsageAllowed", nullptr},
                 {"rateLimits", snap},
                 {"rateLimitsByLimitId", {{"codex", snap}}},
                 {"rateLimitResetCredits", reset_credits},
                 {"accountId", nullptr},
                 {"rateLimitUpsell", nullptr}});
  }

  // ---- account/login/start

  void login_start(const OrderedJson& id, const OrderedJson& params) {
    const OrderedJson* type = member(params, "type");
    if (!type || !type->is_string())
      return respond_error(id, -32600, "Invalid request: missing field `type`");
    const std::string kind = type->get<std::string>();
    if (kind == "chatgpt")
      return browser_login(id);
    if (kind == "chatgptAuthTokens")
      return token_login(id, params);
    respond_error(id, -32600,
                  "Invalid request: unknown variant `" + kind +
                      "`, expected one of `apiKey`, `chatgpt`, `chatgptDeviceCode`, "
                      "`chatgptAuthTokens`, `amazonBedrock`, `amazonBedrockAccessKeys`");
  }

  void browser_login(const OrderedJson& id) {
    const std::string login_id = "fake-login-" + std::to_string(++logins_);
    const OrderedJson result = {
        {"type", "chatgpt"},
        {"loginId", login_id},
        {"authUrl",
         "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_fake"
         "&redirect_uri=http%3A%2F%2F127.0.0.1%3A1455%2Fauth%2Fcallback&state=" +
             login_id + "&originator=fake"}};
    const OrderedJson* given = member(scenario_, "login");
    const OrderedJson login = given && given->is_object() ? *given : OrderedJson::object();
    if (true_member(login, "never"))
      return respond(id, result);
    if (true_member(login, "before_response")) {
      complete_login(login, login_id);
      return respond(id, result);
    }
    respond(id, result);
    if (login_thread_.joinable())
      login_thread_.join();
    login_thread_ = std::thread([this, login, login_id] {
      std::unique_lock lock(stop_mutex_);
      const auto delay = std::chrono::milliseconds(int_member(login, "delay_ms", 100));
      if (stop_.wait_for(lock, delay, [this] { return stopping_; }))
        return;
      lock.unlock();
      complete_login(login, login_id);
    });
  }

  void complete_login(const OrderedJson& login, const std::string& login_id) {
    if (const OrderedJson* error = member(login, "error")) {
      notify("account/login/completed", {{"loginId", login_id},
                                         {"success", false},
                                         {"error", *error},
                                         {"onboardingEntrypoint", nullptr}});
      return;
    }
    const OrderedJson* auth = member(login, "auth_json");
    const std::string text = auth ? auth_json_text(*auth) : default_login_auth_json();
    if (auto written = varnel::sys::replace_file(home_ / "auth.json", text); !written) {
      notify("account/login/completed", {{"loginId", login_id},
                                         {"success", false},
                                         {"error", written.error().to_string()},
                                         {"onboardingEntrypoint", nullptr}});
      return;
    }
    notify("account/login/completed", {{"loginId", login_id},
                                       {"success", true},
                                       {"error", nullptr},
                                       {"onboardingEntrypoint", nullptr}});
    notify("account/updated", {{"authMode", "chatgpt"}, {"planType", "plus"}});
  }

  // Tokens handed over by the client are used from then on but never written to auth.json.
  void token_login(const OrderedJson& id, const OrderedJson& params) {
    if (!experimental_api_) {
      return respond_error(id, -32600,
                           "account/login/start.chatgptAuthTokens requires experimentalApi "
                           "capability");
    }
    for (const char* field : {"accessToken", "chatgptAccountId"}) {
      if (!member(params, field))
        return respond_error(id, -32600,
                             std::string("Invalid request: missing field `") + field + "`");
    }
    const std::string token = string_member(params, "accessToken");
    if (!jwt_claims(token))
      return respond_error(id, -32603, "failed to set external auth: invalid access token");
    const std::string plan = string_member(params, "chatgptPlanType");
    external_ = Login{"chatgptAuthTokens", token, plan};
    respond(id, {{"type", "chatgptAuthTokens"}});
    notify("account/login/completed", {{"loginId", nullptr},
                                       {"success", true},
                                       {"error", nullptr},
                                       {"onboardingEntrypoint", nullptr}});
    notify("account/updated",
           {{"authMode", "chatgptAuthTokens"},
            {"planType", plan.empty() ? OrderedJson(nullptr) : OrderedJson(plan)}});
  }

  fs::path home_;
  OrderedJson scenario_;
  std::map<std::string, std::size_t> calls_;
  bool initialized_ = false;
  bool experimental_api_ = false;
  std::optional<Login> external_;
  int logins_ = 0;

  std::thread login_thread_;
  std::mutex stop_mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
};

void record_start(const fs::path& target, const std::vector<std::string>& args) {
  OrderedJson env = OrderedJson::object();
  for (const auto& [name, value] : varnel::sys::environment()) {
    if (!env.contains(name))
      env[name] = value;
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const OrderedJson record = {{"args", args}, {"env", env}, {"cwd", varnel::sys::path_text(cwd)}};
  if (auto written = varnel::sys::replace_file(target, varnel::dump_pretty(record)); !written)
    write_line(stderr, "fake_codex: cannot write the record: " + written.error().to_string());
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args = varnel::sys::command_line_args(argc, argv);
  if (auto record = varnel::sys::get_env("VARNEL_FAKE_RECORD"); record && !record->empty())
    record_start(varnel::sys::path_from_utf8(*record), args);

  OrderedJson scenario = OrderedJson::object();
  if (auto path = varnel::sys::get_env("VARNEL_FAKE_SCENARIO"); path && !path->empty()) {
    auto loaded = read_json_file(varnel::sys::path_from_utf8(*path));
    if (!loaded || !loaded->is_object()) {
      write_line(stderr, "fake_codex: unreadable scenario " + *path);
      return 2;
    }
    scenario = std::move(*loaded);
  }
  const auto home = varnel::sys::get_env("CODEX_HOME");
  if (!home || home->empty()) {
    write_line(stderr, "fake_codex: CODEX_HOME is not set");
    return 2;
  }

  if (const OrderedJson* lines = member(scenario, "stderr"))
    write_lines(stderr, *lines);
  if (const OrderedJson* code = member(scenario, "exit"))
    exit_now(code->is_number_integer() ? code->get<int>() : 1);

  std::ofstream input_log;
  if (auto path = varnel::sys::get_env("VARNEL_FAKE_INPUT"); path && !path->empty())
    input_log.open(varnel::sys::path_from_utf8(*path), std::ios::binary | std::ios::app);

  FakeServer server(varnel::sys::path_from_utf8(*home), std::move(scenario));
  std::string line;
  // Like the real server: a line that is not JSON is skipped, and the end of input ends it.
  while (std::getline(std::cin, line)) {
    if (input_log.is_open())
      input_log << line << '\n' << std::flush;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const auto message = OrderedJson::parse(line, nullptr, false);
    if (!message.is_discarded())
      server.handle(message);
  }
  return 0;
}
