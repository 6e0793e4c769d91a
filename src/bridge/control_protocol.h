// The control channel between a running bridge and the rest of Varnel: the session record a
// bridge announces itself with (one file per bridge), the one-line requests and replies spoken
// over loopback, and the switcher's end: finding the live sessions and asking a bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/store.h"

namespace varnel {

inline constexpr std::size_t kMaxControlLine = 64u << 10;

// A running bridge's announcement. The file calls the bridge's process ID "proxy_pid".
struct SessionRecord {
  std::uint32_t version = 1;
  std::uint32_t bridge_pid = 0;
  std::string home;
  std::uint16_t port = 0;
  std::string capability;
  bool operator==(const SessionRecord&) const = default;
};

std::string serialize_session(const SessionRecord& record);
// None unless all five fields are there with their types.
std::optional<SessionRecord> parse_session(std::string_view bytes);

// Where bridges put their session files: `<data home>/bridge/sessions/<bridge pid>.json`.
std::filesystem::path sessions_dir(const std::filesystem::path& data_home);

struct ControlRequest {
  std::string method;
  std::optional<std::string> account;
};

// The request line, "\n" included.
std::string control_request_line(std::string_view capability,
                                 std::string_view method,
                                 const std::optional<std::string>& account);
// The bridge's side: none for anything that is not a well-formed request carrying exactly our
// capability; such a request gets no reply at all.
std::optional<ControlRequest> parse_control_request(std::string_view line,
                                                    std::string_view capability);

std::string control_reply_ok(const Json& result);
std::string control_reply_error(std::string_view text);
// The switcher's side: the result, or the bridge's error text.
Result<Json> parse_control_reply(std::string_view line);

// Compares in time that depends only on the lengths, so that timing tells nothing of the secret.
bool same_secret(std::string_view given, std::string_view expected);

// ---- Switcher side

// The live sessions for this Codex home. Files of bridges that are gone are deleted on the way.
Result<std::vector<SessionRecord>> list_sessions(const DataPaths& paths);

// One request and its reply: the result, the bridge's error text, kBridgeRefused, or
// kDisconnected for anything that went wrong on the way.
Result<Json> control_request(const SessionRecord& session,
                             std::string_view method,
                             const std::optional<std::string>& account);

// A reply that says it failed without saying why.
inline constexpr char kBridgeRefused[] = "无感后台拒绝请求";
inline constexpr char kDisconnected[] = "无感后台连接已断开；账号未被自动切换";
// The request went out but no reply came back in time: the bridge may have acted on it, and only
// its status can tell.
inline constexpr char kNoReply[] = "无感后台没有及时回复";
// The same request, telling kNoReply apart from kDisconnected (nothing reached the bridge).
Result<Json> send_control_request(const SessionRecord& session,
                                  std::string_view method,
                                  const std::optional<std::string>& account);

}  // namespace varnel
