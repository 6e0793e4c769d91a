// The window-test fixture: registered accounts with usage from fake_codex, and the window's
// geometry in screen pixels.
#pragma once

#include <gtest/gtest.h>

#include "base/json.h"
#include "gui/gui_fixture.h"
#include "store/store.h"
#include "support/fixtures.h"
#include "ui/ui_config.h"
#include "ui/ui_layout.h"

namespace varnel::test::gui {

constexpr std::uint32_t kBackground = 0xFAFAF7;
constexpr std::uint32_t kCritical = 0xD44D47;
constexpr std::uint32_t kCardWhite = 0xFFFFFF;

// 13 % of the 5-hour window and 97 % of the week used: the weekly figure is 3 %.
constexpr char kScenario[] = R"({"usage": {"body": {"plan_type": "plus", "rate_limit": {
  "allowed": true, "limit_reached": false,
  "primary_window": {"used_percent": 13, "limit_window_seconds": 18000, "reset_after_seconds": 1,
                     "reset_at": 1900000000},
  "secondary_window": {"used_percent": 97, "limit_window_seconds": 604800,
                       "reset_after_seconds": 1, "reset_at": 1900300000}},
  "rate_limit_reset_credits": {"available_count": 3}}}})";

class Window : public GuiTest {
 protected:
  // The first account is the current Codex login; the others are imported.
  void add_accounts(const std::vector<Login>& logins) {
    const DataPaths paths{data_home(), codex_home()};
    for (std::size_t i = 0; i < logins.size(); ++i) {
      const auto file = tmp_.path() / fmt::format("login-{}.json", i);
      write(i == 0 ? codex_home() / "auth.json" : file, forge_auth_json(logins[i]));
      auto added = i == 0 ? register_current_login(paths) : import_credential_file(paths, file);
      ASSERT_TRUE(added) << added.error().to_string();
    }
    write(scenario(), kScenario);
  }
  fs::path scenario() const { return tmp_.path() / "scenario.json"; }

  App& start(Overrides extra = {}) {
    extra.emplace("VARNEL_FAKE_SCENARIO", text(scenario()));
    App& app = launch(extra);
    HWND hwnd = app.wait_for_window();
    if (hwnd)
      scale_ = static_cast<double>(window_rect(hwnd).right - window_rect(hwnd).left) /
               (compact_ ? kCompactWidth : kFullWidth);
    return app;
  }

  POINT at(const App& app, double x, double y) const {
    return dip_to_screen(app.window(), x, y, scale_);
  }
  double height_dips(const App& app) const {
    const RECT r = window_rect(app.window());
    return static_cast<double>(r.bottom - r.top) / scale_;
  }

  // The window's layout as it is now: `in` tells what is open and how many accounts are listed;
  // the layout and the size come from the window.
  LayoutRects layout(const App& app, LayoutInput in = {}) const {
    const RECT r = window_rect(app.window());
    in.compact = static_cast<double>(r.right - r.left) / scale_ < kFullWidth - 1;
    in.width = in.compact ? kCompactWidth : kFullWidth;
    in.height = static_cast<float>(height_dips(app));
    return layout_rects(in);
  }

  POINT centre(const App& app, const RectF& r) const {
    return at(app, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }

  // Where to click `target` (of `row` for a row target) as the window lays it out now.
  POINT on(const App& app, Target target, LayoutInput in = {}, int row = -1) const {
    const LayoutRects rects = layout(app, in);
    const RectF* rect = rects.hot_rect(target, row);
    if (!rect) {
      ADD_FAILURE() << "nothing to click for target " << static_cast<int>(target);
      return {};
    }
    return centre(app, *rect);
  }

  // A point that shows the background once the window is painted: in the header, right of the
  // name and below the buttons.
  POINT blank(const App& app) const {
    const LayoutRects r = layout(app);
    return at(app, r.title.right + 4, (r.title.bottom + r.separator.top) / 2);
  }

  // Row `index` of `accounts` in the unscrolled list.
  RectF row(const App& app, int index, std::size_t accounts) const {
    for (const RowRects& r : layout(app, {.accounts = accounts}).rows) {
      if (r.index == index)
        return r.row;
    }
    ADD_FAILURE() << "row " << index << " is not in view";
    return {};
  }

  // A point inside an open card, near its top left corner.
  POINT in_card(const App& app, Overlay overlay) const {
    const auto card = layout(app, {.overlay = overlay}).card;
    if (!card) {
      ADD_FAILURE() << "no card for overlay " << static_cast<int>(overlay);
      return {};
    }
    return at(app, card->left + 20, card->top + 20);
  }

  // The full layout's usage columns in a row: 1 the 5-hour window, 2 the week. The bar runs 12 DIPs
  // in from the column's sides and 35–38 DIPs below the row's top; the figure sits above it.
  POINT on_bar(const App& app, int index, int column, double along) const {
    const auto& c = layout(app).columns;
    const double left = c[column] + 12, right = c[column + 1] - 12;
    return at(app, left + along * (right - left), row(app, index, 1 + index).top + 36.5);
  }
  RectF figure_band(const App& app, int index, int column) const {
    const auto& c = layout(app).columns;
    const float top = row(app, index, 1 + index).top;
    return {c[column] + 12, top + 13, c[column] + 52, top + 31};
  }
  // How far the address in row `index` of the full list reaches.
  LONG address_reach(const App& app, int index) const {
    const auto& c = layout(app).columns;
    return ink_right(app, c[0] + 12, c[1] - 12, row(app, index, 1 + index).top + 23);
  }

  // The rightmost pixel in a band that is not background: how far a text reaches.
  LONG ink_right(const App& app, double left, double right, double y) const {
    LONG last = -1;
    for (double x = left; x < right; x += 1.0) {
      const auto c = pixel(at(app, x, y));
      if (c != kBackground && c != 0xF1F4EF)
        last = static_cast<LONG>(x);
    }
    return last;
  }

  // Whether any pixel of the band shows `colour`: glyphs are anti-aliased at their edges only.
  bool shows(const App& app, RectF band, std::uint32_t colour) const {
    for (double y = band.top; y < band.bottom; y += 1.0) {
      for (double x = band.left; x < band.right; x += 1.0) {
        if (pixel(at(app, x, y)) == colour)
          return true;
      }
    }
    return false;
  }

  double scale_ = 1.0;
  bool compact_ = false;
};

}  // namespace varnel::test::gui
