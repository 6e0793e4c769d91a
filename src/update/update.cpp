#include "update/update.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "sys/fs.h"
#include "version.h"

namespace varnel {

namespace {

constexpr char kBadVersion[] = "版本号格式错误";

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos)
      return parts;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == 'v')
    text.remove_prefix(1);
  const auto parts = split_dots(text);
  if (parts.size() < 2 || parts.size() > 4)
    return Error(kBadVersion);
  std::uint16_t values[4] = {};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Error(kBadVersion);
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), values[i]);
    if (ec == std::errc::result_out_of_range)
      return Error(kBadVersion, Error("number too large to fit in target type"));
    if (ec != std::errc() || end != part.data() + part.size())
      return Error(kBadVersion);
  }
  return Version{values[0], values[1], values[2], values[3]};
}

std::string canonical_text(const Version& v) {
  return fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.revision);
}

Result<UpdateServer> parse_update_server(std::string_view text) {
  const auto invalid = [&] { return Error(fmt::format("更新服务器地址无效：{}", text)); };
  UpdateServer server;
  std::string_view rest = trim(text);
  if (rest.substr(0, 8) == "https://") {
    rest.remove_prefix(8);
  } else if (rest.substr(0, 7) == "http://") {
    rest.remove_prefix(7);
    server.secure = false;
    server.port = 80;
  } else if (rest.find("://") != std::string_view::npos) {
    return invalid();
  }
  if (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  // An IPv6 address comes in brackets, so that its colons are not taken for the port's.
  const bool bracketed = rest.starts_with('[');
  const auto close = rest.find(']');
  if (bracketed && close == std::string_view::npos)
    return invalid();
  const auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && (!bracketed || colon > close)) {
    const std::string_view digits = rest.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 ||
        port > 65535)
      return invalid();
    server.port = static_cast<std::uint16_t>(port);
    rest = rest.substr(0, colon);
  }
  if (bracketed) {
    if (rest.back() != ']')
      return invalid();
    rest = rest.substr(1, rest.size() - 2);
  }
  const bool plain = std::all_of(rest.begin(), rest.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (bracketed ? c == ':' : c == '.' || c == '-');
  });
  if (rest.empty() || !plain)
    return invalid();
  // Plain HTTP can be read and changed on the way, except on the machine itself; the host's own
  // spelling decides, before any name is resolved or connection made.
  if (!server.secure && rest != "127.0.0.1" && rest != "::1" && !ascii_iequals(rest, "localhost"))
    return Error("更新服务器必须使用 HTTPS");
  server.host = std::string(rest);
  return server;
}

Result<UpdateServer> configured_update_server(const EnvLookup& env) {
  if (const auto url = env("VARNEL_UPDATE_URL"); url && !url->empty())
    return parse_update_server(*url);
  return parse_update_server(kDefaultUpdateUrl);
}

bool should_offer(std::string_view offered,
                  std::string_view own,
                  const std::vector<std::string>& ignored,
                  bool by_hand) {
  const auto theirs = parse_version(offered);
  const auto ours = parse_version(own);
  if (!theirs || !ours || !(*theirs > *ours))
    return false;
  return by_hand ||
         std::find(ignored.begin(), ignored.end(), canonical_text(*theirs)) == ignored.end();
}

std::string update_plan_json(const UpdatePlan& plan) {
  return dump_compact(OrderedJson{{"target", sys::path_text(plan.target)},
                                  {"staged", sys::path_text(plan.staged)},
                                  {"parent", plan.parent},
                                  {"version", plan.offer.version},
                                  {"sha256", plan.offer.sha256},
                                  {"size", plan.offer.size},
                                  {"issued", plan.offer.issued},
                                  {"signature", plan.offer.signature}});
}

Result<UpdatePlan> parse_update_plan(std::string_view text) {
  constexpr char kInvalid[] = "更新计划无效";
  auto json = parse_json_strict(text);
  if (!json)
    return std::move(json).error().context(kInvalid);
  if (!json->is_object())
    return Error(kInvalid, Error("不是 JSON 对象"));
  const auto string_member = [&](const char* name) -> Result<std::string> {
    const auto it = json->find(name);
    if (it == json->end() || !it->is_string())
      return Error(kInvalid, Error(fmt::format("缺少字符串 {}", name)));
    return it->get<std::string>();
  };
  auto target = string_member("target");
  if (!target)
    return std::move(target).error();
  auto staged = string_member("staged");
  if (!staged)
    return std::move(staged).error();
  auto version = string_member("version");
  if (!version)
    return std::move(version).error();
  auto sha256 = string_member("sha256");
  if (!sha256)
    return std::move(sha256).error();
  auto issued = string_member("issued");
  if (!issued)
    return std::move(issued).error();
  auto signature = string_member("signature");
  if (!signature)
    return std::move(signature).error();
  const auto size = json->find("size");
  if (size == json->end() || !size->is_number_unsigned())
    return Error(kInvalid, Error("缺少整数 size"));
  // nlohmann keeps non-negative integers as unsigned; negatives and fractions are other kinds.
  const auto parent = json->find("parent");
  if (parent == json->end() || !parent->is_number_unsigned() ||
      parent->get<std::uint64_t>() > 0xFFFFFFFFu)
    return Error(kInvalid, Error("缺少 32 位无符号整数 parent"));
  return UpdatePlan{
      sys::path_from_utf8(*target), sys::path_from_utf8(*staged),
      static_cast<std::uint32_t>(parent->get<std::uint64_t>()),
      UpdateDocument{std::move(*version), std::move(*sha256), size->get<std::uint64_t>(),
                     std::move(*issued), std::move(*signature)}};
}

std::filesystem::path update_backup_path(const std::filesystem::path& target) {
  return std::filesystem::path(target).replace_extension("backup");
}

std::string updater_lock_name(const std::filesystem::path& target) {
  // FNV-1a: the name only has to be the same in every process that asks for this folder.
  std::uint64_t hash = 0xcbf29ce484222325u;
  const auto folder = std::filesystem::path(target).make_preferred().parent_path();
  for (const char c : sys::path_compare_key(sys::path_text(folder))) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return fmt::format("Local\\Varnel-updater-{:016x}", hash);
}

std::optional<std::uint32_t> staged_download_owner(std::string_view name) {
  if (!name.starts_with(kStagedDownloadPrefix) || !name.ends_with(kStagedDownloadSuffix))
    return std::nullopt;
  name.remove_prefix(std::string_view(kStagedDownloadPrefix).size());
  name.remove_suffix(std::string_view(kStagedDownloadSuffix).size());
  const auto dash = name.find('-');
  const std::string_view pid = name.substr(0, dash);
  const std::string_view time = dash == std::string_view::npos ? "" : name.substr(dash + 1);
  const auto digits = [](std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::uint32_t owner = 0;
  const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), owner);
  if (!digits(pid) || !digits(time) || ec != std::errc() || end != pid.data() + pid.size())
    return std::nullopt;
  return owner;
}

std::vector<std::filesystem::path> update_leftovers(
    const std::filesystem::path& target,
    const std::vector<std::string>& names,
    const std::function<bool(std::uint32_t)>& running) {
  const std::string backup =
      sys::path_compare_key(sys::path_text(update_backup_path(target).filename()));
  std::vector<std::filesystem::path> out;
  for (const std::string& name : names) {
    const auto owner = staged_download_owner(name);
    // A download whose program still runs may be one under way.
    if (sys::path_compare_key(name) == backup || (owner && !running(*owner)))
      out.push_back(target.parent_path() / sys::path_from_utf8(name));
  }
  return out;
}

std::string update_started_event_name(const std::filesystem::path& plan) {
  return "Local\\" + sys::path_text(plan.parent_path().filename()) + "-started";
}

bool is_staging_plan(const std::filesystem::path& plan, const std::filesystem::path& temp) {
  const auto folder = plan.parent_path();
  if (plan.filename() != kPlanFileName || !folder.has_filename() ||
      !sys::path_text(folder.filename()).starts_with(kStagingFolderPrefix))
    return false;
  // GetTempPathW ends in a separator and Windows ignores case, so folders compare by their
  // comparison form. Nothing is resolved: a plan reached through ".." is not ours.
  const auto key = [](std::filesystem::path path) {
    return sys::path_compare_key(sys::path_text(path.make_preferred()));
  };
  return !temp.empty() && key(folder.parent_path()) == key(temp);
}

void cleanup_staging(const std::filesystem::path& plan, const std::filesystem::path& temp) {
  if (!is_staging_plan(plan, temp))
    return;
  const auto folder = plan.parent_path();
  // The updater that started us is still on its way out, and Windows will not delete the
  // executable of a running process.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    std::filesystem::remove(folder / kUpdaterFileName, ec);
    if (!ec)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sys::remove_file_quietly(plan);
  sys::remove_file_quietly(folder / kReadyFileName);
  // Only an empty folder goes: anything else in it is not ours to delete.
  std::error_code ec;
  std::filesystem::remove(folder, ec);
}

std::optional<std::filesystem::path> update_settings_path(const EnvLookup& env) {
  if (const auto file = env("VARNEL_UI_FILE"); file && !file->empty()) {
    const auto parent = sys::path_from_utf8(*file).parent_path();
    if (!parent.empty())
      return parent / "update.json";
  }
  if (const auto local = env("LOCALAPPDATA"); local && !local->empty())
    return sys::path_from_utf8(*local) / "Varnel" / "update.json";
  return std::nullopt;
}

std::vector<std::string> load_ignored_versions(const std::optional<std::filesystem::path>& path) {
  std::vector<std::string> out;
  if (!path)
    return out;
  auto bytes = sys::read_file(*path);
  auto json = bytes ? parse_json(skip_utf8_bom(*bytes)) : Result<Json>(Error("unreadable"));
  if (!json || !json->is_object() || !json->contains("ignored_versions") ||
      !(*json)["ignored_versions"].is_array())
    return out;
  for (const auto& item : (*json)["ignored_versions"]) {
    if (!item.is_string())
      return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

namespace {

std::optional<std::filesystem::path> accepted_issue_file(
    const std::optional<std::filesystem::path>& settings) {
  if (!settings)
    return std::nullopt;
  return settings->parent_path() / "update-accepted.json";
}

}  // namespace

std::optional<std::string> load_accepted_issue(
    const std::optional<std::filesystem::path>& settings) {
  const auto file = accepted_issue_file(settings);
  if (!file)
    return std::nullopt;
  auto bytes = sys::read_file(*file);
  auto json = bytes ? parse_json(skip_utf8_bom(*bytes)) : Result<Json>(Error("unreadable"));
  if (!json || !json->is_object())
    return std::nullopt;
  const auto issued = json->find("issued");
  if (issued == json->end() || !issued->is_string() || !parse_issued(issued->get<std::string>()))
    return std::nullopt;
  return issued->get<std::string>();
}

Status record_accepted_issue(const std::optional<std::filesystem::path>& settings,
                             const UpdateDocument& document) {
  const auto file = accepted_issue_file(settings);
  if (!file)
    return Error("找不到设置目录");
  const auto recorded = load_accepted_issue(settings);
  const auto issued = parse_issued(document.issued);
  if (!issued || (recorded && *parse_issued(*recorded) >= *issued))
    return {};
  return sys::replace_file(*file, dump_pretty(Json{{"issued", document.issued}}));
}

Status ignore_version(std::string_view version,
                      std::vector<std::string>& ignored,
                      const std::optional<std::filesystem::path>& path) {
  auto parsed = parse_version(version);
  if (!parsed)
    return std::move(parsed).error();
  const std::string text = canonical_text(*parsed);
  if (std::find(ignored.begin(), ignored.end(), text) != ignored.end())
    return {};
  if (!path)
    return Error("找不到设置目录");
  std::vector<std::string> updated = ignored;
  updated.push_back(text);
  if (auto written = sys::replace_file(*path, dump_pretty(Json{{"ignored_versions", updated}}));
      !written)
    return written;
  ignored = std::move(updated);
  return {};
}

}  // namespace varnel
