/*
 * Implements the session-file format and the one-line JSON control protocol that bridge and
 * switcher share, together with the switcher's discovery and request code. Each bridge writes a
 * SessionRecord with serialize_session. list_sessions reads every .json file in the sessions
 * directory through parse_session, keeps the live version-1 records for paths.codex_home, and
 * deletes files whose bridge is gone. control_request then connects to a record's loopback port,
 * sends control_request_line with the record's capability, and decodes the single reply line with
 * parse_control_reply. The bridge's half is parse_control_request, which checks the capability
 * with same_secret, and the control_reply_* builders.
 */
#include "bridge/control_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/text.h"
#include "bridge/installer.h"
#include "store/codex.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/loopback.h"
#include "sys/process.h"
#include "sys/processes.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// A session file is a few hundred bytes; anything much larger is not one of ours.
constexpr std::uint64_t kMaxSessionFile = 64u << 10;

// Rejects a missing key, a negative or fractional number, and any value above T's maximum instead
// of truncating it. For example, a port of 70000 read as uint16_t gives none.
template <class T>
std::optional<T> unsigned_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned())
    return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max())
    return std::nullopt;
  return static_cast<T>(value);
}

std::optional<std::string> string_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string serialize_session(const SessionRecord& record) {
  OrderedJson object;
  object["version"] = record.version;
  // Written under the key "proxy_pid", which is the key parse_session reads back into bridge_pid.
  object["proxy_pid"] = record.bridge_pid;
  object["home"] = record.home;
  object["port"] = record.port;
  object["capability"] = record.capability;
  return dump_compact(object);
}

std::optional<SessionRecord> parse_session(std::string_view bytes) {
  // A leading UTF-8 byte-order mark is stripped first, so a file saved with one still parses.
  auto parsed = parse_json(skip_utf8_bom(bytes));
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const auto version = unsigned_field<std::uint32_t>(*parsed, "version");
  const auto pid = unsigned_field<std::uint32_t>(*parsed, "proxy_pid");
  const auto home = string_field(*parsed, "home");
  const auto port = unsigned_field<std::uint16_t>(*parsed, "port");
  const auto capability = string_field(*parsed, "capability");
  // One missing or ill-typed field rejects the whole record; extra keys are ignored.
  if (!version || !pid || !home || !port || !capability)
    return std::nullopt;
  return SessionRecord{*version, *pid, *home, *port, *capability};
}

std::string control_request_line(std::string_view capability,
                                 std::string_view method,
                                 const std::optional<std::string>& account) {
  // The "account" key is always present and is null when no account is given.
  const Json request = {{"capability", capability},
                        {"method", method},
                        {"account", account ? Json(*account) : Json(nullptr)}};
  // The appended newline ends the line that the reader's read_line waits for.
  return dump_compact(request) + "\n";
}

std::optional<ControlRequest> parse_control_request(std::string_view line,
                                                    std::string_view capability) {
  // Oversized lines are refused before any parsing is done.
  if (line.size() > kMaxControlLine)
    return std::nullopt;
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const auto given = string_field(*parsed, "capability");
  // The capability is checked before anything else, so a wrong one yields none whatever the rest
  // contains.
  if (!given || !same_secret(*given, capability))
    return std::nullopt;
  ControlRequest request;
  // A missing or non-string method becomes the empty string rather than rejecting the request; a
  // null or non-string account becomes none.
  request.method = string_field(*parsed, "method").value_or("");
  request.account = string_field(*parsed, "account");
  return request;
}

std::string control_reply_ok(const Json& result) {
  return dump_compact(Json{{"ok", true}, {"result", result}}) + "\n";
}

std::string control_reply_error(std::string_view text) {
  return dump_compact(Json{{"ok", false}, {"error", text}}) + "\n";
}

Result<Json> parse_control_reply(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object())
    return Error(kDisconnected);
  const auto ok = parsed->find("ok");
  // Only a literal true counts as success, and a success without "result" yields a null Json.
  if (ok != parsed->end() && *ok == true) {
    const auto result = parsed->find("result");
    return result != parsed->end() ? std::move(*result) : Json();
  }
  // A failure with no string "error" becomes kBridgeRefused, while an unparseable reply is
  // reported as kDisconnected.
  return Error(string_field(*parsed, "error").value_or(kBridgeRefused));
}

std::filesystem::path sessions_dir(const std::filesystem::path& data_home) {
  return bridge_dir(data_home) / "sessions";
}

bool same_secret(std::string_view given, std::string_view expected) {
  // A length mismatch sets diff up front, and the loop still walks every byte of expected, padding
  // given with zeros. The work therefore depends on expected's length alone: for given "ab" and
  // expected "abc", diff starts at 1 and the loop still runs three times.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : 0;
    diff |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return diff == 0;
}

Result<std::vector<SessionRecord>> list_sessions(const DataPaths& paths) {
  namespace fs = std::filesystem;
  const auto dir = sessions_dir(paths.data_home);
  std::error_code ec;
  // A missing directory means no bridges, not an error. If exists itself fails, control falls
  // through to the iterator, and its failure is the one reported.
  if (!fs::exists(dir, ec) && !ec)
    return std::vector<SessionRecord>();

  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  if (ec)
    return Error("无法读取无感会话目录：" + sys::path_text(dir), sys::os_error(ec));
  // Sorting fixes the visiting order, so the returned sessions come out in path order.
  std::sort(entries.begin(), entries.end());

  // One process snapshot serves every record. A process running this same executable also counts
  // as a bridge.
  const auto processes = sys::process_snapshot();
  const auto self = sys::current_executable_path();
  const auto alive = [&](std::uint32_t pid) {
    const auto process = processes.find(pid);
    if (process == processes.end())
      return false;
    const auto& exe = process->second;
    // Whose program it is cannot always be read (another user's, a zombie): such a process gets
    // the benefit of the doubt, as deleting a live bridge's file would orphan it.
    return !exe || is_bridge(*exe) || (self && sys::same_path(*exe, *self));
  };

  std::vector<SessionRecord> sessions;
  for (const auto& entry : entries) {
    if (entry.extension() != ".json")
      continue;
    // Reads are capped at kMaxSessionFile (64 KiB); unreadable or unparsable files are skipped and
    // left in place.
    auto bytes = sys::read_file(entry, kMaxSessionFile);
    if (!bytes)
      continue;
    auto record = parse_session(*bytes);
    if (!record)
      continue;
    // A live bridge with another version or home is skipped but never deleted; only records whose
    // process is gone reach the cleanup below.
    if (alive(record->bridge_pid)) {
      if (record->version == 1 &&
          sys::same_path(sys::path_from_utf8(record->home), paths.codex_home)) {
        sessions.push_back(std::move(*record));
      }
      continue;
    }
    // Only a file that names its own process is ours to clear away; anything else was put here
    // by someone we do not know.
    if (entry.filename() == fs::path(fmt::format("{}.json", record->bridge_pid)))
      sys::remove_file_quietly(entry);
  }
  return sessions;
}

Result<Json> send_control_request(const SessionRecord& session,
                                  std::string_view method,
                                  const std::optional<std::string>& account) {
  // Gives the connection 500 ms; failing to connect means nothing reached the bridge.
  auto socket = sys::connect_loopback(session.port, 500ms);
  if (!socket)
    return Error(kDisconnected);
  // A switch may wait for the bridge to refresh tokens and log the back end in; a status never
  // waits for anything.
  const auto read_limit = method == "status" ? std::chrono::milliseconds(2s) : 45s;
  if (!socket->set_timeouts(read_limit, 3s))
    return Error(kDisconnected);
  if (!socket->write_all(control_request_line(session.capability, method, account)))
    return Error(kDisconnected);
  auto line = socket->read_line(kMaxControlLine);
  // Once the request has been written, a missing reply is kNoReply rather than kDisconnected.
  if (!line)
    return Error(kNoReply);
  return parse_control_reply(*line);
}

Result<Json> control_request(const SessionRecord& session,
                             std::string_view method,
                             const std::optional<std::string>& account) {
  auto reply = send_control_request(session, method, account);
  // Folds kNoReply into kDisconnected by comparing the message text; callers that must tell the
  // two apart call send_control_request.
  if (!reply && reply.error().message() == kNoReply)
    return Error(kDisconnected);
  return reply;
}

}  // namespace varnel
