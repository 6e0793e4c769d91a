// Bridge timings, each against a baseline measured in the same run:
//  1. Relay: ~200-byte requests and 1 MB / 5 MB requests sent to fake_codex through the bridge
//     (`varnel bridge-run app-server`) against the same sent to fake_codex over a direct pipe:
//     round-trip latency p50/p99 and time per large message, and the bridge's resident memory.
//  2. Seamless switch against the real Codex CLI (its back end mocked on 127.0.0.1), with
//     fake_desktop holding the bridge: `varnel switch` wall time beside `varnel seamless-status`,
//     which pays the same process start and control-channel round trip but no back-end work.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "contract/mock_backend.h"
#include "contract/usage_body.h"
#include "store/store.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "sys/calendar.h"
#include "sys/child.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

fs::path build_dir() {
  return sys::current_executable_path()->parent_path();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return Ms(Clock::now() - start).count();
}

// Line-at-a-time talk with a child's standard streams.
class LinePeer {
 public:
  explicit LinePeer(sys::Child child) : child_(std::move(child)) {}
  bool send(const std::string& line) { return bool(child_.in().write_all(line + "\n")); }
  bool read_line(std::string& line) {
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      auto got = child_.out().read(chunk, sizeof chunk);
      if (!got || *got == 0)
        return false;
      buffer_.append(chunk, *got);
    }
  }
  sys::Child& child() { return child_; }

 private:
  sys::Child child_;
  std::string buffer_;
};

long resident_kib(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  }
  return -1;
}

struct RelayFigures {
  std::vector<double> small;  // round trips, ms
  double one_mb = 0;
  double five_mb = 0;
  long peak_before_large_kib = -1;  // the peer's peak resident memory before the 1 and 5 MB
};

bool ping(LinePeer& peer, int id, std::size_t pad) {
  const std::string request = dump_compact(
      Json{{"id", id}, {"method", "bench/ping"}, {"params", {{"pad", std::string(pad, 'x')}}}});
  std::string line;
  return peer.send(request) && peer.read_line(line);
}

bool measure_small(LinePeer& peer, RelayFigures& out) {
  for (int i = 0; i < 50; ++i) {
    if (!ping(peer, i, 150))
      return false;
  }
  for (int i = 0; i < 2000; ++i) {
    bool ok = true;
    out.small.push_back(time_ms([&] { ok = ping(peer, 1000 + i, 150); }));
    if (!ok)
      return false;
  }
  out.peak_before_large_kib = resident_kib(peer.child().pid());
  return true;
}

// The 1 and 5 MB messages, taken in turns by the direct pipe and the bridge, so that whatever
// else the machine does weighs on both alike; the median of nine each.
bool measure_large(LinePeer& direct, LinePeer& bridge, RelayFigures& base, RelayFigures& via) {
  std::vector<double> one[2], five[2];
  bool ok = true;
  for (int i = 0; i < 9 && ok; ++i) {
    for (int side = 0; side < 2; ++side) {
      LinePeer& peer = side == 0 ? direct : bridge;
      one[side].push_back(time_ms([&] { ok = ping(peer, 5000 + i, 1u << 20) && ok; }));
      five[side].push_back(time_ms([&] { ok = ping(peer, 6000 + i, 5u << 20) && ok; }));
    }
  }
  base.one_mb = percentile(one[0], 0.5);
  base.five_mb = percentile(five[0], 0.5);
  via.one_mb = percentile(one[1], 0.5);
  via.five_mb = percentile(five[1], 0.5);
  return ok;
}

// The token service's answer to a refresh: the tokens of `auth_json`, after `delay_ms`. Only the
// refresh waits, not every getAuthStatus: the bridged back end answers the switch's at once.
Json tokens_after(const std::string& auth_json, int delay_ms) {
  Json tokens = (*parse_json(auth_json))["tokens"];
  tokens["delay_ms"] = delay_ms;
  return tokens;
}

int relay() {
  test::TempDir tmp;
  const auto fake = build_dir() / "fake_codex";
  const auto codex_home = tmp.path() / "codex";
  fs::create_directories(codex_home);
  std::ofstream(codex_home / "auth.json") << test::forge_auth_json({"acct-a", "a@x.com"});
  test::ScopedEnv local("LOCALAPPDATA", sys::path_text(tmp.path() / "local"));
  test::ScopedEnv profile("USERPROFILE", sys::path_text(tmp.path() / "profile"));
  test::ScopedEnv home("CODEX_HOME", sys::path_text(codex_home));
  test::ScopedEnv data("VARNEL_DATA_HOME", sys::path_text(tmp.path() / "data"));
  test::ScopedEnv real("VARNEL_REAL_CLI", sys::path_text(fake));

  // For the round trips during a refresh: A is in use, B's saved token runs out within a minute,
  // so a switch to B refreshes it first through a private fake_codex that takes 4 s to answer.
  const DataPaths paths{tmp.path() / "data", codex_home};
  test::Login b{"acct-b", "b@x.com"};
  const std::string renewed = test::forge_auth_json(b);
  b.access_expires = static_cast<std::int64_t>(sys::unix_now()) + 60;
  std::ofstream(tmp.path() / "b.json") << test::forge_auth_json(b);
  if (!register_current_login(paths) || !import_credential_file(paths, tmp.path() / "b.json")) {
    std::fprintf(stderr, "could not register the relay's accounts\n");
    return 1;
  }
  std::ofstream(tmp.path() / "scenario.json")
      << Json{{"refresh", tokens_after(renewed, 4000)}}.dump();
  test::ScopedEnv scenario("VARNEL_FAKE_SCENARIO", sys::path_text(tmp.path() / "scenario.json"));
  test::ScopedEnv settings("VARNEL_SETTINGS_FILE", sys::path_text(tmp.path() / "override.json"));
  // glibc's malloc raises its threshold for mapping a block of its own each time such a block is
  // freed, and then keeps freed blocks of megabytes in its arenas; the Windows heap that Varnel
  // ships on gives blocks this large back at once. A fixed threshold shows what the bridge holds
  // rather than what glibc keeps: without it the 5 MB peak reads about 5 MB higher.
  test::ScopedEnv mmap_threshold("MALLOC_MMAP_THRESHOLD_", "131072");

  auto direct = sys::Child::spawn({fake, {"app-server"}, std::nullopt, std::nullopt});
  auto bridged = sys::Child::spawn(
      {build_dir() / "varnel", {"bridge-run", "app-server"}, std::nullopt, std::nullopt});
  if (!direct || !bridged) {
    std::fprintf(stderr, "could not start the relay's processes\n");
    return 1;
  }
  const auto bridge_pid = bridged->pid();
  LinePeer direct_peer(std::move(*direct));
  LinePeer bridge_peer(std::move(*bridged));
  RelayFigures base, via;
  if (!measure_small(direct_peer, base) || !measure_small(bridge_peer, via) ||
      !measure_large(direct_peer, bridge_peer, base, via)) {
    std::fprintf(stderr, "relay broke off\n");
    return 1;
  }
  // The same small round trips while the bridge refreshes B's tokens for a switch.
  std::string line;
  if (!bridge_peer.send(
          R"({"id":"init","method":"initialize","params":{"clientInfo":{"name":"b"}}})") ||
      !bridge_peer.read_line(line)) {
    std::fprintf(stderr, "relay broke off\n");
    return 1;
  }
  bool switched = false;
  const auto switch_start = std::chrono::steady_clock::now();
  const auto since_switch = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                     switch_start)
        .count();
  };
  double switch_ms = 0;
  std::thread console([&] {
    auto done = sys::run_captured(
        {build_dir() / "varnel", {"switch", "acct-b"}, std::nullopt, std::nullopt}, "",
        std::chrono::seconds(60));
    switched = done && done->exit_code == 0;
    switch_ms = since_switch();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  std::vector<double> during;
  const double pings_from = since_switch();
  for (int i = 0; i < 2000; ++i) {
    const std::string request = dump_compact(Json{
        {"id", 9000 + i}, {"method", "bench/ping"}, {"params", {{"pad", std::string(150, 'x')}}}});
    bool ok = true;
    during.push_back(
        time_ms([&] { ok = bridge_peer.send(request) && bridge_peer.read_line(line); }));
    if (!ok)
      break;
  }
  const double pings_to = since_switch();
  console.join();
  const long rss = resident_kib(bridge_pid);
  std::printf("relay through the bridge against a direct pipe (fake_codex back end)\n");
  std::printf("  ~200 B round trip p50   direct %7.3f ms  bridge %7.3f ms  added %7.3f ms\n",
              percentile(base.small, 0.5), percentile(via.small, 0.5),
              percentile(via.small, 0.5) - percentile(base.small, 0.5));
  std::printf("  ~200 B round trip p99   direct %7.3f ms  bridge %7.3f ms  added %7.3f ms\n",
              percentile(base.small, 0.99), percentile(via.small, 0.99),
              percentile(via.small, 0.99) - percentile(base.small, 0.99));
  std::printf("  ~200 B during a refresh p50  bridge %7.3f ms  added %7.3f ms\n",
              percentile(during, 0.5), percentile(during, 0.5) - percentile(base.small, 0.5));
  std::printf(
      "  ~200 B during a refresh p99  bridge %7.3f ms  added %7.3f ms  (%+.3f ms on idle)\n",
      percentile(during, 0.99), percentile(during, 0.99) - percentile(base.small, 0.99),
      percentile(during, 0.99) - percentile(via.small, 0.99));
  std::printf(
      "  (round trips %.0f to %.0f ms into a switch whose refresh takes 4 s; the switch %s "
      "after %.0f ms)\n",
      pings_from, pings_to, switched ? "went through" : "FAILED", switch_ms);
  std::printf("  1 MB message            direct %7.1f ms  bridge %7.1f ms  ratio %5.2f\n",
              base.one_mb, via.one_mb, via.one_mb / base.one_mb);
  std::printf("  5 MB message            direct %7.1f ms  bridge %7.1f ms  ratio %5.2f\n",
              base.five_mb, via.five_mb, via.five_mb / base.five_mb);
  std::printf("  bridge peak resident memory %ld KiB (%ld KiB before the 1 and 5 MB messages)\n",
              rss, via.peak_before_large_kib);
  return 0;
}

int seamless_switch() {
  const auto codex = sys::get_env("VARNEL_REAL_CODEX");
  if (!codex) {
    std::printf("seamless switch: skipped (VARNEL_REAL_CODEX not set)\n");
    return 0;
  }
  test::MockBackend backend(
      test::usage_body({{10, 18'000, 1'900'000'000}}, {{20, 604'800, 1'900'300'000}}, 0));
  const test::Login a{"acct-a", "a@x.com"};
  const test::Login b{"acct-b", "b@x.com"};
  test::RealCodexHome home(*codex, backend.port(), test::forge_auth_json(a));
  test::TempDir tmp;
  const DataPaths paths{tmp.path() / "data", home.path()};
  test::ScopedEnv env[] = {
      {"LOCALAPPDATA", sys::path_text(tmp.path() / "local")},
      {"USERPROFILE", sys::path_text(tmp.path() / "profile")},
      {"CODEX_HOME", sys::path_text(home.path())},
      {"VARNEL_DATA_HOME", sys::path_text(paths.data_home)},
      {"VARNEL_REAL_CLI", *codex},
      {"VARNEL_SETTINGS_FILE", sys::path_text(tmp.path() / "override.json")},
      {"VARNEL_DESKTOP_EXE", sys::path_text(build_dir() / "fake_desktop")},
      {"VARNEL_FAKE_DESKTOP_STATUS", sys::path_text(tmp.path() / "status.json")},
      {"VARNEL_FAKE_DESKTOP_COMMANDS", sys::path_text(tmp.path() / "commands.txt")}};
  if (!register_current_login(paths)) {
    std::fprintf(stderr, "could not register\n");
    return 1;
  }
  std::ofstream(tmp.path() / "b.json") << test::forge_auth_json(b);
  if (!import_credential_file(paths, tmp.path() / "b.json"))
    return 1;
  const auto bridge = tmp.path() / "bin" / "varnel-bridge";
  fs::create_directories(bridge.parent_path());
  fs::copy_file(build_dir() / "varnel", bridge);
  test::ScopedEnv cli("CODEX_CLI_PATH", sys::path_text(bridge));
  std::ofstream(tmp.path() / "commands.txt").flush();
  auto desktop = sys::Child::spawn({build_dir() / "fake_desktop", {}, std::nullopt, std::nullopt});
  if (!desktop)
    return 1;
  std::thread drain([&] {
    char chunk[4096];
    while (true) {
      auto got = desktop->err().read(chunk, sizeof chunk);
      if (!got || *got == 0)
        return;
    }
  });
  for (int i = 0; i < 600; ++i) {
    auto status = sys::read_file(tmp.path() / "status.json");
    if (status && status->find("\"ready\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto run = [&](std::vector<std::string> args) {
    auto done =
        sys::run_captured({build_dir() / "varnel", std::move(args), std::nullopt, std::nullopt}, "",
                          std::chrono::seconds(60));
    return done && done->exit_code == 0;
  };
  bool ok = true;
  std::vector<double> switches, statuses;
  for (int i = 0; i < 6; ++i) {
    switches.push_back(time_ms([&] { ok = run({"switch", i % 2 ? "acct-a" : "acct-b"}) && ok; }));
    statuses.push_back(time_ms([&] { ok = run({"seamless-status"}) && ok; }));
  }
  std::ofstream(tmp.path() / "commands.txt", std::ios::app) << "quit\n";
  if (!desktop->wait_for(std::chrono::seconds(10)))
    desktop->terminate();
  desktop->wait();
  drain.join();
  if (!ok) {
    std::fprintf(stderr, "a switch failed\n");
    return 1;
  }
  std::printf("seamless switch, connected and idle, real Codex CLI back end (median of 6)\n");
  std::printf("  varnel switch          %8.1f ms\n", percentile(switches, 0.5));
  std::printf("  varnel seamless-status %8.1f ms\n", percentile(statuses, 0.5));
  std::printf("  switch beyond status   %8.1f ms  (planning, connect check, hand-over, commit)\n",
              percentile(switches, 0.5) - percentile(statuses, 0.5));
  return 0;
}

}  // namespace
}  // namespace varnel

int main() {
  const int a = varnel::relay();
  const int b = varnel::seamless_switch();
  return a || b;
}
