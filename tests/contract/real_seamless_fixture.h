// The seamless fixture with the real Codex CLI as the back end: fake_desktop starts our bridge
// the way Codex Desktop does, the bridge starts the real app-server, and the console commands run
// in the same homes. The CLI's ChatGPT back end and token service are mocked on 127.0.0.1.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "appserver/app_server.h"
#include "contract/mock_backend.h"
#include "contract/token_service.h"
#include "contract/usage_body.h"
#include "e2e/console_fixture.h"
#include "sys/loopback.h"

namespace varnel::test {

using namespace std::chrono_literals;

// The value of `name` in the query of `url`, percent-decoded.
inline std::string query_value(const std::string& url, const std::string& name) {
  auto at = url.find("?" + name + "=");
  if (at == std::string::npos)
    at = url.find("&" + name + "=");
  if (at == std::string::npos)
    return "";
  const auto start = at + name.size() + 2;
  const std::string raw = url.substr(start, url.find('&', start) - start);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i] == '+' ? ' ' : raw[i];
    }
  }
  return out;
}

// The browser's last step of a ChatGPT login: the provider sends it back to the CLI's login
// server on 127.0.0.1 with a code, which the CLI exchanges at the token service. The status line
// of the answer.
inline std::string finish_browser_login(const std::string& auth_url) {
  const std::string redirect = query_value(auth_url, "redirect_uri");
  const std::string origin = "http://127.0.0.1:";
  if (!redirect.starts_with(origin))
    return "unexpected redirect_uri: " + redirect;
  const auto slash = redirect.find('/', origin.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(origin.size())));
  auto socket = sys::connect_loopback(port, 5s);
  if (!socket)
    return socket.error().to_string();
  const std::string request = fmt::format(
      "GET {}?code=test-code&state={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
      redirect.substr(slash), query_value(auth_url, "state"), port);
  if (auto sent = socket->write_all(request); !sent)
    return sent.error().to_string();
  auto status = socket->read_line(4096, std::chrono::steady_clock::now() + 30s);
  return status ? *status : status.error().to_string();
}

class RealSeamless : public Console {
 protected:
  void SetUp() override { set_up(std::nullopt); }

  // With `access_lifetime`, the logins come from a rotating token service on the mock, with
  // access tokens that last that long (and `refreshed_lifetime` once refreshed); otherwise they
  // are forged and never refreshed.
  void set_up(std::optional<std::chrono::seconds> access_lifetime,
              std::chrono::seconds refreshed_lifetime = TokenService::kRefreshedLifetime) {
    const auto codex = sys::get_env("VARNEL_REAL_CODEX");
    ASSERT_TRUE(codex && fs::exists(*codex)) << "VARNEL_REAL_CODEX must name the real Codex CLI";
    codex_ = *codex;
    backend_ = std::make_unique<MockBackend>(
        usage_body({{10, 18'000, 1'900'000'000}}, {{20, 604'800, 1'900'300'000}}, 0));
    if (access_lifetime)
      tokens_ = std::make_unique<TokenService>(*backend_, *access_lifetime, refreshed_lifetime);
    home_ = std::make_unique<RealCodexHome>(codex_, backend_->port(), login_json(a_));
    env_ = {{"CODEX_HOME", text(home_->path())},
            {"VARNEL_REAL_CLI", text(codex_)},
            {"VARNEL_SETTINGS_FILE", text(tmp_.path() / "cli-override.json")},
            {"VARNEL_DESKTOP_EXE", text(program_dir() / "fake_desktop")}};
    ASSERT_EQ(run({"register"}, env_).exit_code, 0);
    fs::copy_file(home_->path() / "config.toml",
                  data_home() / "profiles" / a_.account_id / "config.toml");
    add_account(b_);
    bridge_ = tmp_.path() / "bin" / "varnel-bridge";
    fs::create_directories(bridge_.parent_path());
    fs::copy_file(varnel_exe(), bridge_);
  }

  void TearDown() override {
    if (desktop_) {
      command("quit");
      if (!desktop_->wait_for(10s))
        desktop_->terminate();
      desktop_->wait();
    }
    for (auto& t : drains_)
      t.join();
    home_.reset();
  }

  // After Desktop has quit: its output is read to the end before its pipes go with it.
  void forget_desktop() {
    desktop_->wait();
    for (auto& t : drains_)
      t.join();
    drains_.clear();
    desktop_.reset();
  }

  std::string login_json(const Login& who) {
    return tokens_ ? tokens_->mint(who) : forge_auth_json(who);
  }

  // Imports `who` and points its folder's private app-servers (token refreshes, usage queries)
  // at the mock too.
  void add_account(const Login& who) {
    const auto file = tmp_.path() / (who.account_id + ".json");
    write(file, login_json(who));
    ASSERT_EQ(run({"import", text(file)}, env_).exit_code, 0);
    const auto profile = data_home() / "profiles" / who.account_id;
    fs::copy_file(home_->path() / "config.toml", profile / "config.toml",
                  fs::copy_options::overwrite_existing);
  }

  DataPaths paths() const { return {data_home(), home_->path()}; }
  fs::path codex_auth() const { return home_->path() / "auth.json"; }
  fs::path saved(const Login& who) const {
    return data_home() / "profiles" / who.account_id / "auth.json";
  }

  // The copies of a login that a program may use (Codex's and every saved one) whose refresh
  // token the token service would refuse, by name.
  std::vector<std::string> dead_copies() {
    std::vector<std::string> dead;
    if (!tokens_->live(read(codex_auth())))
      dead.push_back("Codex's copy");
    const auto index = load_index(data_home());
    for (const auto& record : index ? index->accounts : std::vector<AccountRecord>{}) {
      if (!tokens_->live(read(saved(Login(record.id)))))
        dead.push_back(record.id);
    }
    return dead;
  }

  // The accounts none of whose copies holds a live refresh token: logins that only a new
  // browser login could bring back. (A saved copy behind a newer one in Codex is not lost: every
  // user of the saved copy takes Codex's first.)
  std::vector<std::string> dead_logins() {
    std::vector<std::string> dead;
    const auto codex = read(codex_auth());
    const auto holder = parse_credential(codex);
    const auto index = load_index(data_home());
    for (const auto& record : index ? index->accounts : std::vector<AccountRecord>{}) {
      const bool codex_live = holder && holder->account_id == record.id && tokens_->live(codex);
      if (!codex_live && !tokens_->live(read(saved(Login(record.id)))))
        dead.push_back(record.id);
    }
    return dead;
  }

  void expect_every_copy_live() {
    EXPECT_EQ(tokens_->reuses(), 0);
    EXPECT_EQ(dead_copies(), std::vector<std::string>{});
  }

  // Codex refreshing its own copy of the active login, as it does every few days.
  void codex_refreshes() {
    auto client = AppServerClient::start(codex_, home_->path(), {});
    ASSERT_TRUE(client) << client.error().to_string();
    ASSERT_TRUE(client->initialize());
    auto status =
        client->request("getAuthStatus", Json{{"includeToken", true}, {"refreshToken", true}});
    ASSERT_TRUE(status) << status.error().to_string();
  }

  sys::Captured usage() {
    Overrides env = env_;
    env["CODEX_CLI_PATH"] = text(codex_);
    return run({"usage"}, env);
  }

  fs::path desktop_file(const char* name) const { return tmp_.path() / name; }

  sys::Captured varnel(std::vector<std::string> args) { return run(std::move(args), env_); }

  // fake_desktop with the bridge as its CLI, in the same homes as the console commands.
  void start_desktop() {
    sys::Environment env;
    for (auto& [name, value] : sys::environment()) {
      if (name != "CODEX_HOME" && name != "VARNEL_DATA_HOME")
        env.emplace_back(name, value);
    }
    const std::pair<const char*, std::string> extra[] = {
        {"LOCALAPPDATA", text(local())},
        {"USERPROFILE", text(profile())},
        {"CODEX_CLI_PATH", text(bridge_)},
        {"VARNEL_FAKE_DESKTOP_RECORD", text(desktop_file("record.jsonl"))},
        {"VARNEL_FAKE_DESKTOP_STATUS", text(desktop_file("status.json"))},
        {"VARNEL_FAKE_DESKTOP_COMMANDS", text(desktop_file("commands.txt"))}};
    for (const auto& [name, value] : extra)
      env.emplace_back(name, value);
    for (const auto& [name, value] : env_)
      env.emplace_back(name, *value);
    for (const auto& [name, value] : desktop_env_)
      env.emplace_back(name, value);
    std::ofstream(desktop_file("commands.txt")).flush();
    auto child = sys::Child::spawn({program_dir() / "fake_desktop", {}, env, std::nullopt});
    ASSERT_TRUE(child) << child.error().to_string();
    desktop_ = std::move(*child);
    for (auto* pipe : {&desktop_->out(), &desktop_->err()})
      drains_.push_back(output_.drain(*pipe));
    ASSERT_TRUE(wait_until([&] { return desktop_state() == "ready"; }, 60s))
        << "fake_desktop state: " << desktop_state() << "\n"
        << log();
  }

  std::string log() { return output_.text(); }

  std::string desktop_state() {
    auto status = parse_json(read(desktop_file("status.json")));
    return status && status->contains("state") ? (*status)["state"].get<std::string>() : "";
  }

  void command(const std::string& line) {
    std::ofstream(desktop_file("commands.txt"), std::ios::app) << line << "\n";
  }

  // Every message the back end sent Desktop so far.
  std::vector<Json> received() {
    std::vector<Json> out;
    std::ifstream in(desktop_file("record.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (auto value = parse_json(line))
        out.push_back(std::move(*value));
    }
    return out;
  }

  std::optional<Json> response(int id) {
    for (auto& message : received()) {
      if (message.contains("id") && message["id"] == id && !message.contains("method"))
        return message;
    }
    return std::nullopt;
  }

  int count(const std::string& method) {
    int n = 0;
    for (auto& message : received())
      n += message.value("method", "") == method;
    return n;
  }

  // Desktop's request with id `id` and its response.
  Json ask(int id, const std::string& method, const Json& params) {
    command(fmt::format("request {} {}", method, params.dump()));
    EXPECT_TRUE(wait_until([&] { return response(id).has_value(); }, 30s))
        << method << " got no response\n"
        << log();
    return response(id).value_or(Json());
  }

  Json auth_status(int id) {
    return ask(id, "getAuthStatus", {{"includeToken", true}, {"refreshToken", false}})["result"];
  }

  // Desktop's browser login through the back end, request `id`, finished as the browser would
  // (the token service must know whom it logs in): "" once the login server took the code, else
  // what went wrong.
  std::string desktop_browser_login(int id) {
    const Json started = ask(id, "account/login/start", {{"type", "chatgpt"}});
    const auto url = started.contains("result") ? started["result"].value("authUrl", "") : "";
    if (url.empty())
      return "no authUrl: " + started.dump();
    const std::string status = finish_browser_login(url);
    return status.starts_with("HTTP/1.1 30") ? "" : status;
  }

  std::string access_token(const Login& who) {
    return *credential_access_token(forge_auth_json(who));
  }

  fs::path codex_;
  std::unique_ptr<MockBackend> backend_;
  std::unique_ptr<TokenService> tokens_;
  std::unique_ptr<RealCodexHome> home_;
  Overrides env_;
  fs::path bridge_;
  Login a_{"acct-a", "a@example.com"};
  Login b_{"acct-b", "b@example.com"};
  std::optional<sys::Child> desktop_;
  sys::Environment desktop_env_;  // more variables for Desktop and so for the bridge
  std::vector<std::thread> drains_;
  OutputLog output_;
};

}  // namespace varnel::test
