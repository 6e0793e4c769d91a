// Sessions and the control channel between a running bridge and the rest of Varnel: the session
// record a bridge announces itself with, the connection lock's name, and the one-line requests
// and replies of the loopback control channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace varnel {

inline constexpr std::size_t kMaxControlLine = 64u << 10;

// "Local\VarnelConnection-" and 16 hex digits of a hash of the lower-cased Codex home, so that two
// spellings of one folder that differ only in letter case share the lock.
std::string connection_lock_name(const std::filesystem::path& codex_home);

struct SessionRecord {
  std::uint32_t version = 1;
  std::uint32_t proxy_pid = 0;
  std::string home;
  std::uint16_t port = 0;
  std::string capability;
  bool operator==(const SessionRecord&) const = default;
};

std::string serialize_session(const SessionRecord& record);
// None unless all five fields are there with their types.
std::optional<SessionRecord> parse_session(std::string_view bytes);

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

}  // namespace varnel
