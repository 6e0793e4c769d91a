#include "connection.h"

#include <fmt/format.h>

#include "base/text.h"
#include "sys/fs.h"

namespace varnel {
namespace {

constexpr char kDisconnected[] = "无感后台连接已断开；账号未被自动切换";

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

std::string connection_lock_name(const std::filesystem::path& codex_home) {
  std::uint64_t hash = 0;
  for (const char c : ascii_lower(sys::path_text(codex_home))) {
    hash = hash * 31 + static_cast<unsigned char>(c);
  }
  return fmt::format("Local\\VarnelConnection-{:016x}", hash);
}

std::string serialize_session(const SessionRecord& record) {
  OrderedJson object;
  object["version"] = record.version;
  object["proxy_pid"] = record.proxy_pid;
  object["home"] = record.home;
  object["port"] = record.port;
  object["capability"] = record.capability;
  return dump_compact(object);
}

std::optional<SessionRecord> parse_session(std::string_view bytes) {
  auto parsed = parse_json(skip_utf8_bom(bytes));
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const auto version = unsigned_field<std::uint32_t>(*parsed, "version");
  const auto pid = unsigned_field<std::uint32_t>(*parsed, "proxy_pid");
  const auto home = string_field(*parsed, "home");
  const auto port = unsigned_field<std::uint16_t>(*parsed, "port");
  const auto capability = string_field(*parsed, "capability");
  if (!version || !pid || !home || !port || !capability)
    return std::nullopt;
  return SessionRecord{*version, *pid, *home, *port, *capability};
}

std::string control_request_line(std::string_view capability,
                                 std::string_view method,
                                 const std::optional<std::string>& account) {
  const Json request = {{"capability", capability},
                        {"method", method},
                        {"account", account ? Json(*account) : Json(nullptr)}};
  return dump_compact(request) + "\n";
}

std::optional<ControlRequest> parse_control_request(std::string_view line,
                                                    std::string_view capability) {
  if (line.size() > kMaxControlLine)
    return std::nullopt;
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const auto given = string_field(*parsed, "capability");
  if (!given || !same_secret(*given, capability))
    return std::nullopt;
  ControlRequest request;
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
  if (ok != parsed->end() && *ok == true) {
    const auto result = parsed->find("result");
    return result != parsed->end() ? std::move(*result) : Json();
  }
  return Error(string_field(*parsed, "error").value_or("无感后台拒绝请求"));
}

bool same_secret(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : 0;
    diff |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return diff == 0;
}

}  // namespace varnel
