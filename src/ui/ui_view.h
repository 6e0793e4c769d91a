// What the window shows for an account, decided apart from drawing: the texts, the figures and
// their colours. Pure, so that both layouts agree and the rules are tested natively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "appserver/usage.h"
#include "sys/calendar.h"
#include "ui/ui_usage.h"

namespace varnel {

// Colours as 0xRRGGBB.
namespace colour {
inline constexpr std::uint32_t background = 0xFAFAF7, outline = 0xCFD3CE, text = 0x242824,
                               secondary = 0x747A75, accent = 0x317761, separator = 0xE4E2DC,
                               header_strip = 0xF2F2EE, row_hover = 0xF1F4EF, menu_hover = 0xF1F5EF,
                               button_border = 0xE4E3DC, primary_top = 0x39856C,
                               primary_bottom = 0x286954, track = 0xE6E6E3, thumb = 0xB2BEB4,
                               pill_idle = 0xE6E7E3, pill_ready = 0xE8F3EC, connecting = 0xC38727,
                               plenty = 0x36986B, low = 0xD58B27, critical = 0xD44D47,
                               card_fill = 0xE9F4ED, card_border = 0xE0ECE3, white = 0xFFFFFF;
}

// The colour of a remaining percentage: 20 % or more, below 20 %, below 5 %; grey without one.
std::uint32_t remaining_colour(std::optional<std::uint8_t> remaining);

// One usage window of a row: the figure, its colour, the used share of the bar and the reset.
struct UsageCell {
  std::string figure;  // "42%", or "读取中" / "需重新登录" / "读取失败" / "—"
  std::uint32_t colour = colour::secondary;
  float used = 0;     // 0..1, the coloured part of the bar
  std::string reset;  // "9:05重置" or "—"
};

// `remaining`/`reset` are the window's figures in the latest snapshot (none without one).
UsageCell usage_cell(const AccountRefresh& refresh,
                     std::optional<std::uint8_t> remaining,
                     std::optional<std::int64_t> reset,
                     const std::optional<sys::LocalTime>& reset_local);

struct StateLabel {
  std::string text;
  std::uint32_t colour = colour::text;
};
StateLabel state_label(bool current, const std::optional<UsageSnapshot>& usage);

struct PlanPill {
  std::string text;  // "PRO", "PLUS", ... or "—"
  std::uint32_t fill = colour::pill_idle;
  std::uint32_t ink = colour::secondary;
};
PlanPill plan_pill(const std::optional<std::string>& plan_type);

// The reset credits of the latest snapshot in decimal, or "—".
std::string credits_text(const std::optional<UsageSnapshot>& usage);

// "订阅2026-12-31到期，剩余19天，可重置3次"
std::string subscription_text(const std::optional<std::string>& active_until,
                              std::string_view days_left,
                              std::string_view credits);

}  // namespace varnel
