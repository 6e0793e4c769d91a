/*
 * Computes every rectangle of the window in DIPs from a LayoutInput: fixed coordinates for the
 * full and compact layouts, visible rows clipped to the list, a scroll bar, overlay cards and
 * menus. It also fills an ordered hot list. hit_test and hand_cursor_at scan that list from the
 * front and take the first match. The order of the add calls in layout_rects therefore decides who
 * wins where rectangles overlap: overlays and menus first, then buttons, locate, scroll bar, row
 * actions before rows, and the current card last. The free functions outside LayoutRects handle
 * scale, compact height and scroll clamping, in the same units.
 */
#include "ui/ui_layout.h"

#include <algorithm>

namespace varnel {

namespace {

// The list runs from its top to the window height minus the bottom band.
constexpr float kFullListTop = 176, kFullBottomBand = 52;
constexpr float kCompactListTop = 216, kCompactBottomBand = 54;
constexpr float kMinThumb = 28;

float list_top(bool compact) {
  return compact ? kCompactListTop : kFullListTop;
}
float list_bottom(bool compact, float height) {
  return height - (compact ? kCompactBottomBand : kFullBottomBand);
}
float row_height(bool compact) {
  return compact ? kCompactRow : kFullRow;
}

// Leaves a 16-pixel margin of the work area; below 18 pixels the extent is 1, so the fit ratio
// stays positive.
float work_extent(int pixels) {
  return pixels < 18 ? 1.0f : static_cast<float>(pixels - 16);
}

// May yield an inverted rectangle when the two do not overlap; empty() detects that.
RectF intersect(const RectF& a, const RectF& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

bool empty(const RectF& r) {
  return r.right <= r.left || r.bottom <= r.top;
}

// Three entries of a menu, 44 DIPs each, from 2 DIPs below its top.
RectF menu_entry(const RectF& menu, int k) {
  // Entry k starts at top + 2 + 44k; for k = 2 it ends 134 DIPs down, inside a 136-DIP menu.
  const float top = menu.top + 2 + 44.0f * static_cast<float>(k);
  return {menu.left, top, menu.right, top + 44};
}

// Row -1 marks a target that belongs to no row.
void add_hot(LayoutRects& out, Target target, RectF rect, bool hand = true, int row = -1) {
  out.hot.push_back({{target, row}, rect, hand});
}

// The header's and the toolbar's buttons, drawn under an overlay too.
void buttons(const LayoutInput& in, LayoutRects& out) {
  // Buttons go to their own list; they reach the hot list only when nothing is overlaid.
  const auto add = [&out](Target t, RectF r) { out.buttons.push_back({{t}, r, true}); };
  if (!in.compact) {
    add(Target::dock, {976, 10, 1020, 46});
    add(Target::settings, {1032, 10, 1076, 46});
    add(Target::minimise, {1088, 10, 1132, 46});
    add(Target::close, {1144, 10, 1188, 46});
    add(Target::to_compact, {672, 72, 776, 114});
    add(Target::refresh_all, {788, 72, 892, 114});
    add(Target::privacy, {904, 72, 1008, 114});
    add(Target::add, {1020, 72, 1168, 114});
    return;
  }
  // The narrow header has room for icon buttons only, 36 DIPs each, flush right.
  const Target icons[] = {Target::refresh_all, Target::privacy,  Target::to_full,
                          Target::dock,        Target::minimise, Target::close};
  // Six icons of 36 DIPs from x = 126 end at 342.
  float left = 126;
  for (Target t : icons) {
    add(t, {left, 10, left + 36, 46});
    left += 36;
  }
  add(Target::add, {14, in.height - 48, 170, in.height - 12});
}

void scroll_bar(const LayoutInput& in, LayoutRects& out, bool live) {
  const float content = static_cast<float>(in.accounts) * row_height(in.compact);
  const float visible = out.list.height();
  // No bar when everything fits, or when the list is 12 DIPs or shorter and the 6-DIP insets at
  // each end would leave no track.
  if (content <= visible || visible <= 12)
    return;
  const float x = in.compact ? 340 : 1180;
  const RectF track{x, out.list.top + 6, x + (in.compact ? 4.0f : 6.0f), out.list.bottom - 6};
  const float length = track.height();
  // The thumb is proportional, for example 388 × 400 / 1000 = 155.2. It is at least 28 DIPs but
  // never longer than the track.
  const float thumb_len =
      std::clamp(length * visible / content, std::min(kMinThumb, length), length);
  const float travel = length - thumb_len;
  // Relies on out.scroll_max being set before this call.
  const float at =
      out.scroll_max > 0 ? travel * std::clamp(in.scroll / out.scroll_max, 0.0f, 1.0f) : 0;
  out.track = track;
  out.thumb = RectF{track.left, track.top + at, track.right, track.top + at + thumb_len};
  if (!live)
    return;
  // A few DIPs either side of the thin bar so that it can be hit.
  add_hot(out, Target::scroll_thumb,
          {track.left - 4, out.thumb->top, track.right + 4, out.thumb->bottom}, false);
  add_hot(out, Target::scroll_track, {track.left - 4, track.top, track.right + 4, track.bottom},
          false);
}

void rows(const LayoutInput& in, LayoutRects& out, bool live) {
  const float height = row_height(in.compact);
  for (std::size_t i = 0; i < in.accounts; ++i) {
    const float top = out.list.top - in.scroll + height * static_cast<float>(i);
    // Rows are in order, so the first one starting below the list ends the loop; rows wholly above
    // are skipped.
    if (top >= out.list.bottom)
      break;
    if (top + height <= out.list.top)
      continue;
    RowRects r;
    r.index = static_cast<int>(i);
    if (in.compact) {
      r.row = {14, top, 336, top + height};
      r.action = {256, top + 10, 324, top + 40};
    } else {
      r.row = {28, top, 1172, top + height};
      // Centred in the last column (1010–1172).
      r.action = {1055, top + 18, 1127, top + 54};
    }
    out.rows.push_back(r);
  }
  if (!live)
    return;
  for (const RowRects& r : out.rows) {
    const RectF action = intersect(r.action, out.list);
    // The switch button gets the hand cursor on every row except the current one, and is added
    // before the row so that it wins the click.
    if (!empty(action))
      add_hot(out, Target::row_switch, action, r.index != in.current, r.index);
    add_hot(out, Target::row, intersect(r.row, out.list), false, r.index);
  }
}

void overlays(const LayoutInput& in, LayoutRects& out) {
  const float cx = in.compact ? 175 : 600;
  const float half_w = in.compact ? 161 : 290, half_h = in.compact ? 135 : 120;
  // Cards are centred on the layout's middle horizontally and on half the window height
  // vertically.
  const RectF card{cx - half_w, in.height / 2 - half_h, cx + half_w, in.height / 2 + half_h};
  const float button_bottom = card.bottom - 25;
  // Every overlay returns early, so menus get no rectangles while an overlay is up.
  switch (in.overlay) {
    case Overlay::confirm:
      out.card = card;
      add_hot(out, Target::card_cancel, {cx - 130, button_bottom - 38, cx - 10, button_bottom});
      add_hot(out, Target::card_confirm, {cx + 10, button_bottom - 38, cx + 130, button_bottom});
      return;
    case Overlay::login:
      out.card = card;
      add_hot(out, Target::login_cancel, {cx - 60, button_bottom - 38, cx + 60, button_bottom});
      return;
    case Overlay::settings: {
      // Uses the same rectangles as the settings page's drawing, so clicks and paint agree.
      const SettingsRects page = settings_rects(in.height);
      out.card = page.card;
      add_hot(out, Target::auto_switch, page.auto_switch);
      add_hot(out, Target::close_to_tray, page.to_tray);
      add_hot(out, Target::close_to_exit, page.to_exit);
      add_hot(out, Target::check_update, page.check_update);
      add_hot(out, Target::settings_cancel, page.cancel);
      add_hot(out, Target::settings_save, page.save);
      return;
    }
    case Overlay::update:
      out.card = card;
      if (!in.update_busy) {
        add_hot(out, Target::update_skip,
                {card.left + 28, button_bottom - 88, card.left + 228, button_bottom - 56});
        add_hot(out, Target::update_cancel, {cx - 130, button_bottom - 38, cx - 10, button_bottom});
      }
      // While the download runs the button stays, reading "更新中", but takes no clicks.
      add_hot(out, Target::update_confirm, {cx + 10, button_bottom - 38, cx + 130, button_bottom},
              !in.update_busy);
      return;
    case Overlay::none:
      break;
  }
  if (in.account_menu) {
    // Keeps the 150×136 menu 10 DIPs inside the window: a press at x = 1190 in a 1200-wide window
    // puts it at 1040.
    const float x = std::max(10.0f, std::min(in.account_menu->x, in.width - 160));
    const float y = std::max(10.0f, std::min(in.account_menu->y, in.height - 146));
    out.account_menu = RectF{x, y, x + 150, y + 136};
    const Target entries[] = {Target::menu_refresh, Target::menu_switch, Target::menu_delete};
    for (int k = 0; k < 3; ++k)
      add_hot(out, entries[k], menu_entry(*out.account_menu, k));
  }
  if (in.add_menu) {
    out.add_menu =
        in.compact ? RectF{14, in.height - 158, 336, in.height - 60} : RectF{928, 120, 1168, 212};
    add_hot(out, Target::add_register, menu_entry(*out.add_menu, 0));
    add_hot(out, Target::add_browser, menu_entry(*out.add_menu, 1));
  }
}

}  // namespace

float compute_scale(int dpi, int work_width, int work_height, bool compact) {
  const float base_w = compact ? kCompactWidth : kFullWidth;
  const float base_h = compact ? kCompactEmptyHeight : kFullMaxHeight;
  // DPIs below 96 count as 96, so the DPI scale is never below 1.
  const float by_dpi = static_cast<float>(std::max(dpi, 96)) / 96.0f;
  const float fit = std::min(work_extent(work_width) / base_w, work_extent(work_height) / base_h);
  // The smaller of DPI scale and fit wins, never below 0.25.
  return std::max(0.25f, std::min(by_dpi, fit));
}

float compact_max_height(int work_height, float scale) {
  // The work height, less a 16-pixel margin, converted to DIPs and held between the empty and
  // default maximum heights.
  return std::clamp((static_cast<float>(work_height) - 16) / scale, kCompactEmptyHeight,
                    kCompactMaxDefault);
}

float compact_height(std::size_t accounts, float max_height) {
  if (accounts == 0)
    return kCompactEmptyHeight;
  // 270 DIPs of fixed parts plus one row per account, capped by the maximum.
  return std::min(270 + kCompactRow * static_cast<float>(accounts), max_height);
}

float scroll_limit(bool compact, std::size_t accounts, float height) {
  const float rows = static_cast<float>(accounts) * row_height(compact);
  // Total rows height minus visible list height, never negative.
  return std::max(0.0f, rows - (list_bottom(compact, height) - list_top(compact)));
}

float clamp_scroll(float scroll, bool compact, std::size_t accounts, float height) {
  return std::clamp(scroll, 0.0f, scroll_limit(compact, accounts, height));
}

float scroll_to_row(bool compact, std::size_t accounts, float height, int index) {
  // A negative index counts as 0; the row is put at the top and then clamped.
  return clamp_scroll(row_height(compact) * static_cast<float>(std::max(index, 0)), compact,
                      accounts, height);
}

LayoutRects layout_rects(const LayoutInput& in) {
  LayoutRects out;
  out.client = {0, 0, in.width, in.height};
  out.header = {0, 0, in.width, kHeaderHeight};
  // The bottom never rises above the top, so a very short window gives an empty list, not a
  // negative one.
  out.list = {in.compact ? 14.0f : 28.0f, list_top(in.compact), in.compact ? 336.0f : 1172.0f,
              std::max(list_top(in.compact), list_bottom(in.compact, in.height))};
  // Set before scroll_bar, which reads it.
  out.scroll_max = scroll_limit(in.compact, in.accounts, in.height);
  out.separator = {1, kHeaderHeight, in.width - 1, kHeaderHeight + 1};
  if (in.compact) {
    out.logo = {14, 14, 42, 42};
    out.title = {50, 10, 126, 46};
    out.current_card = {14, 62, 336, 205};
    out.status = {180, in.height - 48, 336, in.height - 12};
    // The compact layout has one text slot at bottom right, shared by status and note.
    out.note = out.status;
  } else {
    out.logo = {28, 12, 60, 44};
    out.title = {72, 10, 232, 46};
    out.version = {248, 10, 398, 46};
    out.pill = {510, 14, 690, 42};
    out.pill_dot = {522, 24, 530, 32};
    out.pill_text = {540, 14, 686, 42};
    out.count = {32, 72, 332, 114};
    out.table_header = {28, 132, 1172, 176};
    // Seven x edges bounding six columns.
    out.columns = {28, 428, 608, 788, 880, 1010, 1172};
    out.status = {32, in.height - 46, 500, in.height - 14};
    out.locate = {520, in.height - 46, 680, in.height - 14};
    out.note = {700, in.height - 46, 1172, in.height - 14};
  }
  // Overlays run before the buttons are copied into the hot list, which is what gives overlay and
  // menu targets priority.
  overlays(in, out);
  buttons(in, out);
  // Under an overlay the list is still drawn but reacts to nothing.
  const bool live = in.overlay == Overlay::none;
  if (live) {
    out.hot.insert(out.hot.end(), out.buttons.begin(), out.buttons.end());
    if (!in.compact)
      add_hot(out, Target::locate, out.locate);
  }
  scroll_bar(in, out, live);
  rows(in, out, live);
  // Added last, so row targets beneath it are found first.
  if (live && in.compact)
    add_hot(out, Target::current_card, out.current_card, false);
  return out;
}

SettingsRects settings_rects(float height) {
  // The card is 600 DIPs wide at x 300–900 and 338 tall, centred on half the height.
  const float m = height / 2;
  // Lines of 30 DIPs, 42 apart, below the title.
  const auto line = [m](int k) { return m - 112 + 42.0f * static_cast<float>(k); };
  const auto at = [](float left, float top, float right) {
    return RectF{left, top, right, top + 30};
  };
  SettingsRects r;
  r.card = {300, m - 169, 900, m + 169};
  r.title = {330, m - 158, 600, m - 122};
  const float y0 = line(0), y1 = line(1), y2 = line(2), y3 = line(3), y4 = line(4);
  r.active_label = at(330, y0, 420);
  r.active = at(426, y0, 492);
  r.active_unit = at(500, y0, 610);
  r.active_hint = at(614, y0, 880);
  r.all_label = at(330, y1, 420);
  r.all = at(426, y1, 492);
  r.all_unit = at(500, y1, 610);
  r.all_hint = at(614, y1, 880);
  r.batch_label = at(330, y2, 420);
  r.concurrency_before = at(426, y2, 498);
  r.concurrency = at(502, y2, 568);
  r.concurrency_unit = at(576, y2, 640);
  r.concurrency_hint = at(644, y2, 890);
  r.auto_switch = at(326, y3, 508);
  r.auto_below_before = at(522, y3, 586);
  r.auto_below = at(590, y3, 656);
  r.auto_below_unit = at(664, y3, 730);
  r.close_label = at(330, y4, 420);
  r.to_tray = at(426, y4, 570);
  r.to_exit = at(582, y4, 698);
  r.error = {330, m + 90, 880, m + 110};
  r.version = {330, m + 114, 566, m + 148};
  r.check_update = {570, m + 114, 694, m + 148};
  r.cancel = {710, m + 114, 786, m + 148};
  r.save = {800, m + 114, 876, m + 148};
  return r;
}

const RectF* LayoutRects::button(Target target) const {
  // Searches the drawn buttons, whether or not they are live.
  for (const Hot& h : buttons) {
    if (h.hit.target == target)
      return &h.rect;
  }
  return nullptr;
}

const RectF* LayoutRects::hot_rect(Target target, int row) const {
  for (const Hot& h : hot) {
    // A negative row matches any row; the first match in hot order is returned.
    if (h.hit.target == target && (row < 0 || h.hit.row == row))
      return &h.rect;
  }
  return nullptr;
}

Hit hit_test(const LayoutRects& rects, PointF p) {
  // First match in priority order; an empty Hit when nothing contains the point.
  for (const Hot& h : rects.hot) {
    if (h.rect.contains(p))
      return h.hit;
  }
  return {};
}

bool hand_cursor_at(const LayoutRects& rects, PointF p) {
  // Scans in the same order as hit_test, so the cursor agrees with what a click would hit.
  for (const Hot& h : rects.hot) {
    if (h.rect.contains(p))
      return h.hand;
  }
  return false;
}

float drag_scroll(const LayoutRects& rects, float start_scroll, float dy) {
  if (!rects.track || !rects.thumb)
    return start_scroll;
  const float travel = rects.track->height() - rects.thumb->height();
  // Maps thumb movement to scroll: with travel 233 and scroll_max 600, dy 10 moves about 25.75.
  // With no travel, nothing moves.
  const float moved = travel > 0 ? dy * rects.scroll_max / travel : 0;
  return std::clamp(start_scroll + moved, 0.0f, rects.scroll_max);
}

float page_scroll(const LayoutRects& rects, float scroll, PointF press) {
  if (!rects.thumb)
    return scroll;
  const float page = rects.list.height();
  // Above the thumb pages up by one list height, at or below its bottom pages down, and on the
  // thumb nothing changes.
  if (press.y < rects.thumb->top)
    scroll -= page;
  else if (press.y >= rects.thumb->bottom)
    scroll += page;
  return std::clamp(scroll, 0.0f, rects.scroll_max);
}

}  // namespace varnel
