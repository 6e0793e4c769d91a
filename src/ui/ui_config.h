// The window's settings file, ui.json: the record, its lenient reading and its fixed-order writing.
// The file is a convenience, never a reason to refuse to start: whatever is wrong with it, the
// window comes up with defaults and no error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env_lookup.h"
#include "base/error.h"

namespace varnel {

// Physical pixels, virtual-screen coordinates.
struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// Where one layout (full or compact) was last shown.
struct LayoutRecord {
  std::optional<PixelPoint> origin;       // top-left corner when last shown undocked
  std::optional<PixelPoint> dock_anchor;  // compact_left and the work-area top, only while docked
  bool docked = false;
  bool operator==(const LayoutRecord&) const = default;
};

enum class CloseAction { tray, exit };

struct UiSettings {
  std::int32_t compact_left = 0;
  LayoutRecord full_panel;
  LayoutRecord compact_panel;
  bool masked = false;
  std::uint32_t active_minutes = 5;
  std::uint32_t all_minutes = 60;
  std::uint32_t usage_concurrency = 5;
  CloseAction close_action = CloseAction::tray;
  bool operator==(const UiSettings&) const = default;
};

// Valid ranges of the refresh numbers; a loaded value outside its range becomes the default.
inline constexpr std::uint32_t kActiveMinutesMin = 2, kActiveMinutesMax = 120;
inline constexpr std::uint32_t kAllMinutesMin = 20, kAllMinutesMax = 300;
inline constexpr std::uint32_t kUsageConcurrencyMin = 1, kUsageConcurrencyMax = 16;

// Reads the record. Every key is optional, unknown keys are ignored and a leading byte-order mark
// is skipped. A document that is not JSON, or a known key of the wrong type, is an error (the
// caller falls back to defaults). Out-of-range refresh numbers are replaced by their defaults.
Result<UiSettings> parse_ui_settings(std::string_view bytes);
// Two-space indentation, keys in declared order, layout records always as objects.
std::string serialize_ui_settings(const UiSettings& settings);

// VARNEL_UI_FILE, else %LOCALAPPDATA%\Varnel\ui.json; independent of VARNEL_DATA_HOME. An empty
// variable counts as unset.
Result<std::filesystem::path> ui_settings_path(const EnvLookup& env);
Result<std::filesystem::path> ui_settings_path();

// Defaults when the file is missing, unreadable or unparsable, or when no path can be found.
UiSettings load_ui_settings(const std::filesystem::path& path);
UiSettings load_ui_settings();

Status save_ui_settings(const std::filesystem::path& path, const UiSettings& settings);

// The settings page's three numbers, as typed.
struct RefreshNumbers {
  std::uint32_t active_minutes = 0;
  std::uint32_t all_minutes = 0;
  std::uint32_t usage_concurrency = 0;
  bool operator==(const RefreshNumbers&) const = default;
};
// Each must be an unsigned decimal in its range; the first one that is not gives its message.
Result<RefreshNumbers> parse_refresh_fields(std::string_view active,
                                            std::string_view all,
                                            std::string_view concurrency);
// The automatic-switch threshold as typed: an unsigned decimal in 1–50, else
// "自动切换阈值须在 1–50 之间".
Result<int> parse_auto_below(std::string_view text);
// To the path of ui_settings_path(); "找不到界面设置目录" when there is none.
Status save_ui_settings(const UiSettings& settings);

}  // namespace varnel
