// Self-update, the parts that need no network: version texts and their order, the server's
// version document, and update.json, the versions the user chose to skip.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store.h"

namespace varnel {

struct Version {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint16_t revision = 0;
  auto operator<=>(const Version&) const = default;
};

// "v0.4.17", "0.4.17" and "0.4.17.0" alike; two to four parts, each 0–65535. "版本号格式错误".
Result<Version> parse_version(std::string_view text);
// All four components: "0.4.17.0".
std::string canonical_text(const Version& version);

// The version the server offers, from the body of its data.json: a leading byte-order mark is
// skipped, `version` must be a string that parses, and the text comes back trimmed and without
// its leading "v"s. "版本数据无效" with the cause when the body is not such an object.
Result<std::string> parse_version_data(std::string_view body);

// Whether the window offers `offered` to a program of version `own`: only a greater version, and
// one the user skipped only when the check was started by hand. Nothing that does not parse.
bool should_offer(std::string_view offered,
                  std::string_view own,
                  const std::vector<std::string>& ignored,
                  bool by_hand);

// Where updates come from: a host and port, HTTPS unless "http://" is written out (tests serve
// updates from 127.0.0.1). A bare host means HTTPS on 443.
struct UpdateServer {
  bool secure = true;
  std::string host;
  std::uint16_t port = 443;
  bool operator==(const UpdateServer&) const = default;
};
// "https://host", "http://127.0.0.1:8123", "host:8443"; no path, user or query.
// "更新服务器地址无效：{}" otherwise.
Result<UpdateServer> parse_update_server(std::string_view text);

// VARNEL_UPDATE_URL when set, else the address the program was built with.
Result<UpdateServer> configured_update_server(const EnvLookup& env);

// ---- Windows only: HTTP over WinHTTP

// Receives the body chunk by chunk; an error ends the request with it.
using BodySink = std::function<Status(std::string_view chunk)>;

// GET `path` (with its query) from the update server within `limit` overall, refusing a body
// larger than `max_bytes` ("响应超出大小限制"). Only status 200 counts ("服务器响应 HTTP {}");
// redirects are not followed. "请求超时" when the time runs out, "网络请求失败：{}" for any other
// failure.
Status http_get(const UpdateServer& server,
                std::string_view path,
                std::chrono::seconds limit,
                std::uint64_t max_bytes,
                const BodySink& sink);
// The version the server offers now: its data.json, within 5 s and 64 KiB.
Result<std::string> check_latest_version(const UpdateServer& server);

// Beside ui.json when VARNEL_UI_FILE names one, else %LOCALAPPDATA%\Varnel\update.json.
std::optional<std::filesystem::path> update_settings_path(const EnvLookup& env);
// The skipped versions; empty when there is no file or it cannot be read or parsed.
std::vector<std::string> load_ignored_versions(const std::optional<std::filesystem::path>& path);
// Adds the version's canonical text unless it is there already and saves the file; `ignored`
// changes only once the file is written. "找不到设置目录" without a location.
Status ignore_version(std::string_view version,
                      std::vector<std::string>& ignored,
                      const std::optional<std::filesystem::path>& path);

}  // namespace varnel
