// Self-update: version texts and their order, update.json (the versions the user chose to skip)
// and the issue date of the last document accepted, the update server's HTTP client, and the
// staged replacement of the running executable with its plan file and what an interrupted one
// leaves behind. The server's signed version document and its checks are update_document.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env_lookup.h"
#include "base/error.h"
#include "update/update_document.h"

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

// The file version in the version resource of a Windows executable's bytes, read as
// read_file_version reads it from a file: "下载文件没有有效版本信息" when the image has none,
// "下载文件版本无效" when its fixed part is not one.
Result<Version> image_file_version(std::string_view image);

// Whether the window offers `offered` to a program of version `own`: only a greater version, and
// one the user skipped only when the check was started by hand. Nothing that does not parse.
bool should_offer(std::string_view offered,
                  std::string_view own,
                  const std::vector<std::string>& ignored,
                  bool by_hand);

// Where updates come from: a host and port, HTTPS unless "http://" is written out, which only the
// machine itself may serve (tests serve updates from 127.0.0.1). A bare host means HTTPS on 443.
struct UpdateServer {
  bool secure = true;
  std::string host;
  std::uint16_t port = 443;
  bool operator==(const UpdateServer&) const = default;
};
// "https://host", "http://127.0.0.1:8123", "http://[::1]:8123", "host:8443"; no path, user or
// query. "更新服务器地址无效：{}" otherwise, and "更新服务器必须使用 HTTPS" for plain HTTP to any
// host but 127.0.0.1, ::1 and localhost.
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
// The version the server offers now: its data.json, within 5 s and 64 KiB, with well-formed
// fields, signed under `public_key` and fresh at `now` (check_issued, against the issue date
// recorded beside the update settings file `settings`), which it then records. Without a key it
// fails at once (kNoUpdateKey).
Result<UpdateDocument> check_latest_version(const UpdateServer& server,
                                            std::string_view public_key,
                                            const std::optional<std::filesystem::path>& settings,
                                            std::int64_t now);

// ---- The staged update's files

// The staging folder ("Varnel-update-<pid>-<ns>" in the temporary folder) holds these three.
inline constexpr char kUpdaterFileName[] = "updater.exe";
inline constexpr char kPlanFileName[] = "plan.json";
inline constexpr char kReadyFileName[] = "ready";  // written by the updater once it waits
inline constexpr char kStagingFolderPrefix[] = "Varnel-update-";
// The download waits beside the executable as ".varnel-update-<pid>-<time>.exe".
inline constexpr char kStagedDownloadPrefix[] = ".varnel-update-";
inline constexpr char kStagedDownloadSuffix[] = ".exe";

// plan.json, which the program hands to its updater: the executable to replace, the download
// beside it, the process that must end first and the signed document of the version offered,
// which the updater checks the download against once more before it moves it into place.
struct UpdatePlan {
  std::filesystem::path target;
  std::filesystem::path staged;
  std::uint32_t parent = 0;
  UpdateDocument offer;
  bool operator==(const UpdatePlan&) const = default;
};
// Compact JSON: target, staged, parent, then the document's version, sha256, size, issued and
// signature.
std::string update_plan_json(const UpdatePlan& plan);
// All eight members required, others ignored, none given twice. "更新计划无效" with the cause.
Result<UpdatePlan> parse_update_plan(std::string_view text);

// Where the updater keeps the old executable until the new one has started: "<stem>.backup"
// beside it.
std::filesystem::path update_backup_path(const std::filesystem::path& target);

// The named mutex an updater holds while it replaces an executable in the folder of `target`:
// "Local\\Varnel-updater-" and 16 hex digits from the folder's comparison form (a name may not
// hold a path).
std::string updater_lock_name(const std::filesystem::path& target);

// The process that downloaded a staged update, from the download's file name
// ".varnel-update-<pid>-<time>.exe"; none for any other name.
std::optional<std::uint32_t> staged_download_owner(std::string_view file_name);

// What an interrupted update left beside `target`, among the file `names` in its folder: the
// backup, and downloads whose process `running` says is gone. Only asked while no updater for
// `target` runs, so that a backup or a download is never taken from an update under way.
std::vector<std::filesystem::path> update_leftovers(
    const std::filesystem::path& target,
    const std::vector<std::string>& names,
    const std::function<bool(std::uint32_t pid)>& running);

// The named event the new version sets once its window is up after an update, so that the
// updater knows it started: "Local\\<staging folder>-started".
std::string update_started_event_name(const std::filesystem::path& plan);

// Whether `plan` is a plan.json in a staging folder ("Varnel-update-…") directly inside `temp`:
// only such a folder is ever removed after an update.
bool is_staging_plan(const std::filesystem::path& plan, const std::filesystem::path& temp);

// After an update (--updated-from <plan>): removes the staging folder the plan lies in, but only
// a folder named like one, directly inside `temp`. Every error is ignored: the new version runs
// either way, and what is left is only clutter in the temporary folder.
void cleanup_staging(const std::filesystem::path& plan, const std::filesystem::path& temp);

// ---- Windows only: the staged update

// The file version in an executable's version resource (not the product version).
// "下载文件没有有效版本信息", "读取文件版本失败" or "下载文件版本无效" when there is none.
Result<Version> read_file_version(const std::filesystem::path& executable);

// Where an update is prepared: the executable it replaces, whose folder receives the download,
// the system's temporary folder, which receives the staging folder, and the update settings file
// beside which the issue date of the last accepted document is kept.
struct UpdateSite {
  std::filesystem::path executable;
  std::filesystem::path temp;
  std::optional<std::filesystem::path> settings;
};
// The running executable, the system's temporary folder and update_settings_path.
Result<UpdateSite> running_update_site();

// Checks the offer once more (signature under `public_key`, fresh, newer than this program),
// downloads it beside the executable and checks its size, SHA-256 and file version, stages a copy
// of the executable as the updater with its plan, starts it and waits until it is ready. After
// success the caller must end within the updater's 30 s wait; after a failure everything it created
// is gone again. Once `stopping` is set it fails ("更新已取消") within the download's 5 s read
// limit.
Status prepare_update(const UpdateServer& server,
                      const UpdateDocument& offer,
                      std::string_view public_key,
                      const UpdateSite& site,
                      const std::atomic<bool>& stopping);

// The updater (--apply-update <plan>): waits for the program that prepared the update to end,
// removes what an interrupted update left, checks the download against the plan's document and
// `public_key` once more through the one handle it then renames it by, and starts the new version
// with --updated-from. The executable's name is a complete program throughout: the old one is
// kept as the backup by a hard link (or a copy) and then replaced in one step. The backup stays
// until the new version reports its window up; a new version that ends first, or has not reported
// 30 s after its start (90 s while it is still starting), is ended, the old one put back in one
// step and started again ("新版本未能启动，已恢复旧版本").
// Elsewhere than on Windows it only refuses.
Status apply_update(const std::optional<std::filesystem::path>& plan, std::string_view public_key);

// When the window starts: removes what an interrupted update left beside `executable`
// (update_leftovers), unless an updater for it is running. Errors are ignored: what cannot go
// now goes at the next start or update. Elsewhere than on Windows nothing is left to remove.
void heal_interrupted_update(const std::filesystem::path& executable);

// The new version, once its window is up after an update, tells the updater that waits for it.
// Nothing happens when no updater waits (or elsewhere than on Windows).
void report_update_started(const std::filesystem::path& plan);

// Beside ui.json when VARNEL_UI_FILE names one, else %LOCALAPPDATA%\Varnel\update.json.
std::optional<std::filesystem::path> update_settings_path(const EnvLookup& env);
// The skipped versions; empty when there is no file or it cannot be read or parsed.
std::vector<std::string> load_ignored_versions(const std::optional<std::filesystem::path>& path);
// Adds the version's canonical text unless it is there already and saves the file; `ignored`
// changes only once the file is written. "找不到设置目录" without a location.
Status ignore_version(std::string_view version,
                      std::vector<std::string>& ignored,
                      const std::optional<std::filesystem::path>& path);

// The issue date of the last version document accepted, kept beside the update settings file
// `settings` in "update-accepted.json" as {"issued": "2025-06-01T08:30:00Z"}; none without a
// location, or when the file is missing, unreadable or holds no such date.
std::optional<std::string> load_accepted_issue(
    const std::optional<std::filesystem::path>& settings);
// Records the document's issue date unless the same or a later one is recorded.
Status record_accepted_issue(const std::optional<std::filesystem::path>& settings,
                             const UpdateDocument& document);

}  // namespace varnel
