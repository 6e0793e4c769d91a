/*
 * Reads, writes and locates ui.json and checks the settings page's typed numbers. Reading runs
 * from parse_ui_settings to a strict JSON parse, then parse_shape. That step takes each known key
 * through typed helpers (signed32, unsigned32, boolean, point, layout_record, read_bounded) and
 * stops at the first bad one. load_ui_settings drops every error and gives defaults. Saving
 * serializes in a fixed key order and writes the whole text through replace_file. field_number
 * checks the page's fields apart from the file: an unsigned decimal with no sign or spaces, within
 * its range.
 */
#include "ui/ui_config.h"

#include <charconv>

#include <fmt/format.h>

#include <limits>

#include "base/json.h"
#include "bridge/auto_switch.h"
#include "sys/env.h"
#include "sys/fs.h"

namespace varnel {

namespace {

// Null stands for an absent key: a hand-edited file may blank a value that way.
const Json* member(const Json& object, const char* key) {
  // Present-but-null counts as missing, so the field keeps its default.
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

Result<std::int32_t> signed32(const Json& value, std::string_view what) {
  // Fractions are rejected, even 1.0. A value held as unsigned is checked in its own unsigned
  // type, and a signed one against both bounds. This way 3000000000 fails while -5 passes.
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() &&
       value.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int32_t>::max()}) ||
      (!value.is_number_unsigned() &&
       (value.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
        value.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()))) {
    return Error(fmt::format("\"{}\" must be a signed 32-bit integer", what));
  }
  // After the check above, the value fits in int32 whichever way it is stored.
  return static_cast<std::int32_t>(value.get<std::int64_t>());
}

Result<std::uint32_t> unsigned32(const Json& value, std::string_view what) {
  // Only a value held as unsigned passes, so a negative number fails; 4294967296 fails on the
  // bound.
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return Error(fmt::format("\"{}\" must be an unsigned 32-bit integer", what));
  }
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

Result<bool> boolean(const Json& value, std::string_view what) {
  // No coercion: 0, 1 and "true" are all errors.
  if (!value.is_boolean())
    return Error(fmt::format("\"{}\" must be true or false", what));
  return value.get<bool>();
}

Result<std::optional<PixelPoint>> point(const Json& value, std::string_view what) {
  // Null is handled here, not only by member(), because array-form layout records hand their
  // elements over unfiltered.
  if (value.is_null())
    return std::optional<PixelPoint>();
  if (!value.is_array() || value.size() != 2)
    return Error(fmt::format("\"{}\" must be null or an [x, y] pair", what));
  // A bad coordinate is reported under the point's own name, not as x or y.
  auto x = signed32(value[0], what);
  if (!x)
    return std::move(x).error();
  auto y = signed32(value[1], what);
  if (!y)
    return std::move(y).error();
  return std::optional<PixelPoint>(PixelPoint{*x, *y});
}

// Either {"origin": ..., "dock_anchor": ..., "docked": ...} or [origin, dock_anchor, docked]; in
// the array form trailing values may be left out, as in the object form any key may.
Result<LayoutRecord> layout_record(const Json& value, std::string_view what) {
  // Null pointers mark absent fields. In the array form, [[10, 20]] gives an origin only, and the
  // other two stay unset.
  const Json* fields[3] = {nullptr, nullptr, nullptr};
  if (value.is_object()) {
    fields[0] = member(value, "origin");
    fields[1] = member(value, "dock_anchor");
    fields[2] = member(value, "docked");
  } else if (value.is_array() && value.size() <= 3) {
    for (std::size_t i = 0; i < value.size(); ++i)
      fields[i] = &value[i];
  } else {
    return Error(fmt::format("\"{}\" must be an object or an array of three values", what));
  }
  LayoutRecord record;
  if (fields[0]) {
    auto origin = point(*fields[0], "origin");
    if (!origin)
      return std::move(origin).error().context(std::string(what));
    record.origin = *origin;
  }
  if (fields[1]) {
    auto anchor = point(*fields[1], "dock_anchor");
    if (!anchor)
      return std::move(anchor).error().context(std::string(what));
    record.dock_anchor = *anchor;
  }
  // The null test matters only for the array form; in the object form member() has already dropped
  // nulls.
  if (fields[2] && !fields[2]->is_null()) {
    auto docked = boolean(*fields[2], "docked");
    if (!docked)
      return std::move(docked).error().context(std::string(what));
    record.docked = *docked;
  }
  return record;
}

// A refresh number outside its range falls back to its default rather than to the nearest bound:
// a typo such as 1200 for 120 should not silently become the slowest setting.
Status read_bounded(const Json& root,
                    const char* key,
                    std::uint32_t min,
                    std::uint32_t max,
                    std::uint32_t& out) {
  // Absent leaves `out` at its default, and a wrong type is an error. Out of range is neither: it
  // keeps the default, so active_minutes 1200 in 2–120 stays 5.
  const Json* value = member(root, key);
  if (!value)
    return {};
  auto number = unsigned32(*value, key);
  if (!number)
    return std::move(number).error();
  if (*number >= min && *number <= max)
    out = *number;
  return {};
}

// Each known key is read on its own, and the first error discards everything read so far. Keys it
// never asks for are ignored.
Result<UiSettings> parse_shape(const Json& root) {
  if (!root.is_object())
    return Error("ui.json must hold a JSON object");
  UiSettings settings;
  if (const Json* value = member(root, "compact_left")) {
    auto left = signed32(*value, "compact_left");
    if (!left)
      return std::move(left).error();
    settings.compact_left = *left;
  }
  if (const Json* value = member(root, "full_panel")) {
    auto record = layout_record(*value, "full_panel");
    if (!record)
      return std::move(record).error();
    settings.full_panel = *record;
  }
  if (const Json* value = member(root, "compact_panel")) {
    auto record = layout_record(*value, "compact_panel");
    if (!record)
      return std::move(record).error();
    settings.compact_panel = *record;
  }
  if (const Json* value = member(root, "masked")) {
    auto masked = boolean(*value, "masked");
    if (!masked)
      return std::move(masked).error();
    settings.masked = *masked;
  }
  if (auto ok = read_bounded(root, "active_minutes", kActiveMinutesMin, kActiveMinutesMax,
                             settings.active_minutes);
      !ok) {
    return std::move(ok).error();
  }
  if (auto ok =
          read_bounded(root, "all_minutes", kAllMinutesMin, kAllMinutesMax, settings.all_minutes);
      !ok) {
    return std::move(ok).error();
  }
  if (auto ok = read_bounded(root, "usage_concurrency", kUsageConcurrencyMin, kUsageConcurrencyMax,
                             settings.usage_concurrency);
      !ok) {
    return std::move(ok).error();
  }
  if (const Json* value = member(root, "close_action")) {
    // Anything other than those two strings, including a number or a string in another case, is an
    // error.
    if (*value == "tray")
      settings.close_action = CloseAction::tray;
    else if (*value == "exit")
      settings.close_action = CloseAction::exit;
    else
      return Error("\"close_action\" must be \"tray\" or \"exit\"");
  }
  return settings;
}

// An absent point is written as null, which point() reads back as absent, so save and load give
// the same value.
OrderedJson point_json(const std::optional<PixelPoint>& point) {
  return point ? OrderedJson::array({point->x, point->y}) : OrderedJson(nullptr);
}

// Always the object form, with all three keys even when empty.
OrderedJson layout_json(const LayoutRecord& record) {
  OrderedJson object = OrderedJson::object();
  object["origin"] = point_json(record.origin);
  object["dock_anchor"] = point_json(record.dock_anchor);
  object["docked"] = record.docked;
  return object;
}

}  // namespace

Result<UiSettings> parse_ui_settings(std::string_view bytes) {
  // A leading UTF-8 BOM is removed before parsing, because the strict parser would reject it.
  auto root = parse_json_strict(skip_utf8_bom(bytes));
  if (!root)
    return std::move(root).error().context("ui.json 内容损坏");
  auto settings = parse_shape(*root);
  // Syntax and shape errors get the same context, so the caller sees a single message for a
  // damaged file.
  if (!settings)
    return std::move(settings).error().context("ui.json 内容损坏");
  return settings;
}

std::string serialize_ui_settings(const UiSettings& settings) {
  // OrderedJson keeps insertion order, so the keys appear in the file in the order assigned below.
  OrderedJson root = OrderedJson::object();
  root["compact_left"] = settings.compact_left;
  root["full_panel"] = layout_json(settings.full_panel);
  root["compact_panel"] = layout_json(settings.compact_panel);
  root["masked"] = settings.masked;
  root["active_minutes"] = settings.active_minutes;
  root["all_minutes"] = settings.all_minutes;
  root["usage_concurrency"] = settings.usage_concurrency;
  // Only exit is written as "exit"; every other value is written as "tray".
  root["close_action"] = settings.close_action == CloseAction::exit ? "exit" : "tray";
  return dump_pretty(root);
}

Result<std::filesystem::path> ui_settings_path(const EnvLookup& env) {
  // VARNEL_UI_FILE names the file itself, not a folder. An empty value falls through to
  // LOCALAPPDATA, and with neither set the result is an error.
  if (const auto file = env("VARNEL_UI_FILE"); file && !file->empty())
    return sys::path_from_utf8(*file);
  if (const auto local = env("LOCALAPPDATA"); local && !local->empty())
    return sys::path_from_utf8(*local) / "Varnel" / "ui.json";
  return Error("找不到界面设置目录");
}

Result<std::filesystem::path> ui_settings_path() {
  // Binds the lookup to the real process environment; the other overload takes any lookup.
  return ui_settings_path([](const std::string& name) { return sys::get_env(name); });
}

UiSettings load_ui_settings(const std::filesystem::path& path) {
  // Far above any real file: a stray huge file here should cost a failed read, not the memory.
  auto bytes = sys::read_file(path, 1u << 20);
  if (!bytes)
    return {};
  auto settings = parse_ui_settings(*bytes);
  // A parse error is dropped here; the window starts with defaults instead.
  return settings ? *settings : UiSettings{};
}

UiSettings load_ui_settings() {
  const auto path = ui_settings_path();
  return path ? load_ui_settings(*path) : UiSettings{};
}

Status save_ui_settings(const std::filesystem::path& path, const UiSettings& settings) {
  // The whole text is written in one call; a path error from the caller's side is not checked
  // here.
  return sys::replace_file(path, serialize_ui_settings(settings));
}

Status save_ui_settings(const UiSettings& settings) {
  auto path = ui_settings_path();
  if (!path)
    return std::move(path).error();
  return save_ui_settings(*path, settings);
}

namespace {

std::optional<std::uint32_t> field_number(std::string_view text,
                                          std::uint32_t min,
                                          std::uint32_t max) {
  std::uint64_t value = 0;
  // Empty and over-long text are rejected before parsing. from_chars takes no sign, space or
  // prefix, so "+5" and " 5" fail.
  if (text.empty() || text.size() > 32)
    return std::nullopt;
  // Parsing into 64 bits lets values just above uint32 reach the range check. A value beyond 64
  // bits makes from_chars fail.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test rejects trailing characters such as "5 " or "5m". Leading zeros pass, so "007"
  // gives 7.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<RefreshNumbers> parse_refresh_fields(std::string_view active,
                                            std::string_view all,
                                            std::string_view concurrency) {
  // Fields are checked in the order active, all, concurrency, and the first one out of range gives
  // its message.
  RefreshNumbers n;
  if (auto v = field_number(active, kActiveMinutesMin, kActiveMinutesMax))
    n.active_minutes = *v;
  else
    return Error("当前账号刷新间隔应为 2–120 分钟");
  if (auto v = field_number(all, kAllMinutesMin, kAllMinutesMax))
    n.all_minutes = *v;
  else
    return Error("全部账号刷新间隔应为 20–300 分钟");
  if (auto v = field_number(concurrency, kUsageConcurrencyMin, kUsageConcurrencyMax))
    n.usage_concurrency = *v;
  else
    return Error("同时刷新账号数应为 1–16 个");
  return n;
}

Result<int> parse_auto_below(std::string_view text) {
  // Uses the same digit rules as the refresh fields, with the threshold's own range constants.
  const auto value = field_number(text, kAutoBelowMin, kAutoBelowMax);
  if (!value)
    return Error(kAutoBelowOutOfRange);
  return static_cast<int>(*value);
}

}  // namespace varnel
