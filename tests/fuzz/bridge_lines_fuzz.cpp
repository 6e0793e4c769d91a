// Lines from Codex Desktop and from the back end through the bridge's main loop, one message a
// line: "d" and the line from Desktop, "b" and the line from the back end (other lines are not
// sent). The loop classifies each one (the handshake, logins, turns, the back end's requests for
// tokens, its rate-limit notifications and usage-limit errors) in a data home whose active account
// has automatic switching on, so that notifications reach the switching decision.
#include <fstream>

#include "bridge/bridge_loop.h"
#include "fuzz_check.h"
#include "support/fixtures.h"

namespace {

using namespace varnel;

class ScriptedPeers : public BridgePeers {
 public:
  std::deque<BridgeEvent> events;

  Status to_desktop(std::string line) override { return one_line(line); }
  Status to_backend(std::string line) override { return one_line(line); }
  Receive next_event(std::chrono::steady_clock::time_point, BridgeEvent& event) override {
    if (events.empty())
      return Receive::closed;
    event = std::move(events.front());
    events.pop_front();
    return Receive::value;
  }

 private:
  // Each message goes out as one line.
  static Status one_line(std::string_view line) {
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    return {};
  }
};

const DataPaths& data_home() {
  static const test::TempDir dir;
  static const DataPaths paths = [] {
    const DataPaths p{dir.path() / "data", dir.path() / "codex"};
    AccountIndex index;
    index.active = "acct-a";
    index.accounts = {{"acct-a", "a@example.com", 1, std::nullopt},
                      {"acct-b", "b@example.com", 2, std::nullopt}};
    FUZZ_CHECK(save_index(p.data_home, index));
    FUZZ_CHECK(save_auto_switch(p.data_home, AutoSwitchSetting{true, 10}));
    return p;
  }();
  return paths;
}

// The head read without the document says what the document says.
void check_head(std::string_view line) {
  const auto head = read_message_head(line);
  const auto document = parse_json(line);
  FUZZ_CHECK(head.has_value() == document.has_value());
  if (!document || !document->is_object())
    return;
  const Json* id = json_member(*document, "id");
  FUZZ_CHECK(head->id == (id && (id->is_string() || id->is_number()) ? *id : Json(nullptr)));
  FUZZ_CHECK(head->method == json_string(json_member(*document, "method")));
  FUZZ_CHECK(head->has_result == document->contains("result"));
  FUZZ_CHECK(head->has_error == document->contains("error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  ScriptedPeers peers;
  while (!input.empty()) {
    const auto [line, rest] = fuzz::split_pair(input);
    input = rest;
    if (line.empty() || (line[0] != 'd' && line[0] != 'b'))
      continue;
    const auto kind = line[0] == 'd' ? BridgeEvent::Kind::desktop : BridgeEvent::Kind::backend;
    check_head(line.substr(1));
    if (auto event = line_event(kind, std::string(line.substr(1))))
      peers.events.push_back(std::move(*event));
  }
  BridgeSetup setup;
  setup.paths = data_home();
  setup.bridge_pid = 4242;
  setup.backend_pid = 99;
  setup.build = "0123456789abcdef";
  setup.now = [] { return std::int64_t{1800000000}; };
  BridgeLoop loop(std::move(setup), peers);
  (void)loop.run();
  (void)loop.status();
  return 0;
}
