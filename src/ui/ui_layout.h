// The window's geometry in device-independent pixels: every rectangle that painting draws and
// that clicks, cursors and the scroll bar test against comes from layout_rects(), so what is
// drawn and what reacts can never drift apart. Pure, and tested natively.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace varnel {

struct PointF {
  float x = 0;
  float y = 0;
};

struct RectF {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  float width() const { return right - left; }
  float height() const { return bottom - top; }
  bool contains(PointF p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  bool operator==(const RectF&) const = default;
};

// Sizes in DIPs.
inline constexpr float kFullWidth = 1200, kFullMinHeight = 350, kFullMaxHeight = 760;
inline constexpr float kCompactWidth = 350, kCompactEmptyHeight = 322, kCompactMaxDefault = 800;
inline constexpr float kFullRow = 72, kCompactRow = 92;
inline constexpr float kHeaderHeight = 56;

// The window's scale: the monitor's DPI, shrunk so that the layout's base size fits the work area
// with 8 pixels to spare on each side; never below 0.25.
float compute_scale(int dpi, int work_width, int work_height, bool compact);
// The tallest the compact layout may be on a work area of this height: 322–800 DIPs.
float compact_max_height(int work_height, float scale);
// 322 without accounts, else 270 + 92 per account, at most `max_height`.
float compact_height(std::size_t accounts, float max_height);

enum class Overlay { none, confirm, login, settings, update };

// What the clicks can reach.
enum class Target {
  none,
  dock,
  settings,
  minimise,
  close,
  to_compact,
  to_full,
  refresh_all,
  privacy,
  add,
  add_register,
  add_browser,
  menu_refresh,
  menu_switch,
  menu_delete,
  row,         // an account row's body: hover, right click, double click
  row_switch,  // the row's "切换" button
  card_cancel,
  card_confirm,
  login_cancel,
  locate,
  scroll_thumb,
  scroll_track,
  current_card,  // the compact layout's current-account card
  settings_cancel,
  settings_save,
  close_to_tray,  // the settings page's radio choices
  close_to_exit,
  auto_switch,  // the settings page's check box
  check_update,
  update_skip,  // the update prompt's "此版本不再提示" box
  update_cancel,
  update_confirm,
};

struct Hit {
  Target target = Target::none;
  int row = -1;  // the account index for row targets
  bool operator==(const Hit&) const = default;
};

// What the geometry depends on.
struct LayoutInput {
  bool compact = false;
  float width = kFullWidth;  // client size in DIPs
  float height = kFullMaxHeight;
  std::size_t accounts = 0;
  int current = -1;  // index of the current Codex login, -1 when none is listed
  float scroll = 0;  // the scroll offset of this layout
  Overlay overlay = Overlay::none;
  bool add_menu = false;
  std::optional<PointF> account_menu = std::nullopt;  // where the account menu was opened
  bool docked = false;
  bool update_busy = false;  // the update prompt's download runs: only its button is left
};

struct RowRects {
  int index = 0;
  RectF row;     // unclipped; painting clips it to the list area
  RectF action;  // the "切换" button
};

struct Hot {
  Hit hit;
  RectF rect;
  bool hand = false;  // the hand cursor shows over it
};

struct LayoutRects {
  RectF client;
  RectF header;                    // drags the window where no button is
  RectF logo, title;               // the header's mark and name
  RectF version;                   // full: beside the name
  RectF separator;                 // the line under the header
  RectF pill;                      // seamless status (full layout)
  RectF pill_dot;                  // full: the pill's state dot
  RectF pill_text;                 // full: the pill's words
  RectF count;                     // full: "已添加 N 个账号"
  RectF table_header;              // full: the column titles' strip
  std::array<float, 7> columns{};  // full: the left edges of the five columns, the switch
                                   // buttons' column and the right edge
  RectF list;                      // the rows' clip area
  std::vector<RowRects> rows;      // the rows that reach into the list area
  std::optional<RectF> track;      // scroll bar, only when the rows do not fit
  std::optional<RectF> thumb;
  float scroll_max = 0;
  RectF current_card;  // compact only
  RectF status;        // the status line
  RectF note;          // full: "刷新不会中断当前对话"; compact: the hint
  RectF locate;        // full: "定位到当前账号"
  std::optional<RectF> add_menu;
  std::optional<RectF> account_menu;
  std::optional<RectF> card;  // confirmation, login, settings or update card
  // The header's and toolbar's buttons (the compact add button too), clickable or not.
  std::vector<Hot> buttons;
  // Every clickable rectangle, in the order hits are tested: an open overlay or menu comes first
  // and, for an overlay, is all there is.
  std::vector<Hot> hot;

  // The rectangle of a button, clickable or not; null when this layout has none.
  const RectF* button(Target target) const;
  // The first clickable rectangle of `target` (of `row` for row targets); null when none.
  const RectF* hot_rect(Target target, int row = -1) const;
};

LayoutRects layout_rects(const LayoutInput& in);

// The settings page, for a panel `height` DIPs high: the card, its five lines (three refresh
// numbers, automatic switching, the close button) and the bottom line with the version, the
// update check and the two buttons. Edit fields are given before the 3-DIP/5-DIP inset of the
// native control.
struct SettingsRects {
  RectF card;
  RectF title;
  RectF active_label, active, active_unit, active_hint;  // current-account interval
  RectF all_label, all, all_unit, all_hint;              // all-accounts interval
  RectF batch_label, concurrency_before, concurrency, concurrency_unit, concurrency_hint;
  RectF auto_switch;  // the check box with its label
  RectF auto_below_before, auto_below, auto_below_unit;
  RectF close_label, to_tray, to_exit;
  RectF error;
  RectF version, check_update, cancel, save;
};
SettingsRects settings_rects(float height);

// The first hot rectangle containing `p`.
Hit hit_test(const LayoutRects& rects, PointF p);
// Whether the hand cursor shows at `p`.
bool hand_cursor_at(const LayoutRects& rects, PointF p);

// Largest scroll offset of a layout: the rows' height minus the list area's, at least 0.
float scroll_limit(bool compact, std::size_t accounts, float height);
float clamp_scroll(float scroll, bool compact, std::size_t accounts, float height);
// The offset while the thumb is dragged `dy` DIPs from where it was pressed at `start_scroll`.
float drag_scroll(const LayoutRects& rects, float start_scroll, float dy);
// A press on the track above (-1) or below (+1) the thumb moves one list height.
float page_scroll(const LayoutRects& rects, float scroll, PointF press);
// The offset that brings row `index` to the top of the list, as far as the range allows.
float scroll_to_row(bool compact, std::size_t accounts, float height, int index);

}  // namespace varnel
