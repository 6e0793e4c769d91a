// The window's geometry (scale, heights, scroll range, the scroll bar, menus, hit-testing) and what
// a row shows (figures, colours, labels).
#include <gtest/gtest.h>

#include <vector>

#include "ui/ui_layout.h"
#include "ui/ui_view.h"

namespace varnel {
namespace {

// The expected scales fit one rule: the smallest of dpi / 96 (DPI under 96 taken as 96), (work
// width − 16) / base width and (work height − 16) / base height, never under 0.25. The base is
// 1200 × 760 full or 350 × 322 compact. First case: 1.5, 1350 / 1200 = 1.125 and 712 / 760 ≈
// 0.937, so the height decides.
TEST(ComputeScale, FollowsTheDpiButShrinksToTheWorkArea) {
  struct Case {
    int dpi, work_w, work_h;
    bool compact;
    float scale;
  };
  const std::vector<Case> cases = {
      {144, 1366, 728, false, 712.0f / 760.0f},  // 150 % on a small laptop: the height decides
      {96, 1920, 1040, false, 1.0f},
      {192, 3840, 2100, false, 2.0f},
      {72, 1920, 1040, false, 1.0f},  // below 96 DPI counts as 96
      {144, 1366, 728, true, 1.5f},   // the compact base (350 × 322) fits at 150 %
      {96, 10, 10, false, 0.25f},     // never below a quarter
      {96, 600, 2000, false, 584.0f / 1200.0f},
  };
  // Each failing case prints its inputs, so a wrong row of the table can be told apart from the
  // others.
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(compute_scale(c.dpi, c.work_w, c.work_h, c.compact), c.scale)
        << c.dpi << " " << c.work_w << "x" << c.work_h << " compact " << c.compact;
  }
  // The full layout scaled this way fits the 1366 × 728 work area.
  const float s = compute_scale(144, 1366, 728, false);
  // Checks against the raw work area: 1200 × 0.937 ≈ 1124 and 760 × 0.937 = 712, which leaves the
  // 16 px the scale held back.
  EXPECT_LE(1200 * s, 1366);
  EXPECT_LE(760 * s, 728);
}

// The figures fit 270 px of chrome plus 92 px per account, with an empty list taking the 322 px
// compact base. Six accounts would need 822, so the 800 maximum caps them.
TEST(CompactHeight, FollowsTheAccountsUpToTheMaximum) {
  EXPECT_FLOAT_EQ(compact_height(0, 800), 322);
  EXPECT_FLOAT_EQ(compact_height(1, 800), 362);
  EXPECT_FLOAT_EQ(compact_height(5, 800), 730);
  EXPECT_FLOAT_EQ(compact_height(6, 800), 800);
  // compact_max_height works in unscaled pixels: 600 − 16 = 584 at scale 1, a tall work area stops
  // at 800, and 400 px at 1.5 falls back to the 322 base rather than going shorter.
  EXPECT_FLOAT_EQ(compact_max_height(1040, 1.0f), 800);
  EXPECT_FLOAT_EQ(compact_max_height(400, 1.5f), 322);
  EXPECT_FLOAT_EQ(compact_max_height(600, 1.0f), 584);
}

// Rows in the full layout are 72 px and the list starts at y 176. At height 760 the list is 532
// high, so ten rows (720 px) scroll by 720 − 532 = 188.
TEST(LayoutRects, TenAccountsScrollInTheFullLayout) {
  LayoutInput in;
  in.accounts = 10;
  in.height = 760;
  auto rects = layout_rects(in);
  EXPECT_FLOAT_EQ(rects.list.height(), 532);
  EXPECT_FLOAT_EQ(rects.scroll_max, 188);
  // clamp_scroll works from the same inputs (compact flag, accounts, height) without building
  // rects. Here 500 drops to 188 and −3 rises to 0.
  EXPECT_FLOAT_EQ(clamp_scroll(500, false, 10, 760), 188);
  EXPECT_FLOAT_EQ(clamp_scroll(-3, false, 10, 760), 0);
  ASSERT_TRUE(rects.track && rects.thumb);
  // The track sits 6 px inside the list at each end (182 = 176 + 6, 702 = 708 − 6), so it is 520
  // px tall. The thumb takes the visible share of it, 520 × 532 / 720 ≈ 384.
  EXPECT_EQ(*rects.track, (RectF{1180, 182, 1186, 702}));
  EXPECT_FLOAT_EQ(rects.thumb->height(), 520.0f * 532 / 720);
  EXPECT_FLOAT_EQ(rects.thumb->top, 182);
  // Rows 0–7 reach into the list; the eighth only partly.
  ASSERT_EQ(rects.rows.size(), 8u);
  // Row 7 starts at 176 + 7 × 72 = 680 and runs to 752, past the list bottom at 708. Row 8 would
  // start at 752, so it is left out.
  EXPECT_EQ(rects.rows[7].row, (RectF{28, 680, 1172, 752}));

  // At the end of the range the thumb touches the track bottom. Row 2 (top 176 + 144 − 188 = 132,
  // bottom 204) is the first still reaching into the list; row 1 ends at 132 and is dropped.
  in.scroll = 188;
  rects = layout_rects(in);
  EXPECT_FLOAT_EQ(rects.thumb->bottom, 702);
  EXPECT_EQ(rects.rows.front().index, 2);
  EXPECT_EQ(rects.rows.back().index, 9);
  EXPECT_FLOAT_EQ(rects.rows.back().row.bottom, 708);  // the list's bottom edge

  // Dragging the thumb by its whole travel scrolls the whole range; paging moves a list height.
  in.scroll = 0;
  rects = layout_rects(in);
  // travel is how far the thumb can move, about 520 − 384 = 136 px. drag_scroll maps it onto the
  // 0–188 range and clamps, so dragging up from 0 stays at 0.
  const float travel = rects.track->height() - rects.thumb->height();
  EXPECT_FLOAT_EQ(drag_scroll(rects, 0, travel), 188);
  EXPECT_FLOAT_EQ(drag_scroll(rects, 0, -40), 0);
  // A click on the track below the thumb pages down by 532 and clamps to 188. In the next call 30
  // rows give a range of 2160 − 532 = 1628 and, at scroll 600, a thumb top near y 326. So y 190
  // lies above the thumb and pages up to 600 − 532 = 68.
  EXPECT_FLOAT_EQ(page_scroll(rects, 0, {1183, 690}), 188);
  EXPECT_FLOAT_EQ(page_scroll(layout_rects({.accounts = 30, .scroll = 600}), 600, {1183, 190}), 68);
  // scroll_to_row brings the row's top to the list top, 72 × row, clamped: row 1 gives 72, row 9
  // gives 648 clamped to 188.
  EXPECT_FLOAT_EQ(scroll_to_row(false, 10, 760, 9), 188);
  EXPECT_FLOAT_EQ(scroll_to_row(false, 10, 760, 1), 72);
}

// Seven rows take 504 px, under the 532 px list, so there is no track and the range is 0.
TEST(LayoutRects, NoScrollBarWhenTheRowsFit) {
  const auto full = layout_rects({.height = 760, .accounts = 7});
  EXPECT_FALSE(full.track);
  EXPECT_FLOAT_EQ(full.scroll_max, 0);
  const float h = compact_height(3, 800);
  // Sized by compact_height, three accounts get 270 + 276 = 546 px, whose list holds exactly the 3
  // × 92 px rows.
  const auto compact = layout_rects({.compact = true, .width = 350, .height = h, .accounts = 3});
  EXPECT_FALSE(compact.track);
  EXPECT_FLOAT_EQ(compact.list.height(), 3 * 92);
  // At the 800 px cap, nine rows (828 px) overflow the 530 px left after 270 px of chrome, so the
  // range is 298. The track sits 10 px in from the 350 px right edge.
  const auto capped = layout_rects({.compact = true, .width = 350, .height = 800, .accounts = 9});
  ASSERT_TRUE(capped.track);
  EXPECT_FLOAT_EQ(capped.track->left, 340);
  EXPECT_FLOAT_EQ(capped.scroll_max, 9 * 92 - 800 + 270);
}

// The account menu is 150 × 136. Near the bottom-right corner it ends at the click point instead
// of running off, and a click at 2, 3 is pushed in to 10, 10.
TEST(LayoutRects, AccountMenuStaysInsideTheWindow) {
  struct Case {
    PointF at;
    RectF menu;
  };
  const std::vector<Case> cases = {
      {{1190, 750}, {1040, 614, 1190, 750}},  // near the bottom-right corner
      {{300, 400}, {300, 400, 450, 536}},
      {{2, 3}, {10, 10, 160, 146}},
  };
  for (const auto& c : cases) {
    LayoutInput in{.accounts = 3, .account_menu = c.at};
    const auto rects = layout_rects(in);
    ASSERT_TRUE(rects.account_menu);
    EXPECT_EQ(*rects.account_menu, c.menu);
    // Its entries come before everything else.
    EXPECT_EQ(hit_test(rects, {c.menu.left + 20, c.menu.top + 3}).target, Target::menu_refresh);
    EXPECT_EQ(hit_test(rects, {c.menu.left + 20, c.menu.top + 50}).target, Target::menu_switch);
    EXPECT_EQ(hit_test(rects, {c.menu.left + 20, c.menu.top + 133}).target, Target::menu_delete);
  }
}

// Rows start at y 176, 72 px apart, so y 176 + 72 × i + 30 lies inside row i. Account 1 is
// current, so its switch button still hits but shows no hand cursor.
TEST(HitTest, FindsButtonsRowsAndOverlays) {
  LayoutInput in{.accounts = 3, .current = 1};
  auto rects = layout_rects(in);
  struct Case {
    PointF at;
    Hit hit;
    bool hand;
  };
  const std::vector<Case> cases = {
      {{1150, 20}, {Target::close}, true},
      {{1000, 20}, {Target::dock}, true},
      {{700, 90}, {Target::to_compact}, true},
      {{1100, 90}, {Target::add}, true},
      {{600, 30}, {}, false},  // header: drags the window
      {{1090, 176 + 30}, {Target::row_switch, 0}, true},
      {{1090, 176 + 72 + 30}, {Target::row_switch, 1}, false},  // the current account's button
      {{300, 176 + 144 + 30}, {Target::row, 2}, false},
      {{300, 176 + 216 + 30}, {}, false},  // below the last row
      {{600, 760 - 30}, {Target::locate}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hit_test(rects, c.at), c.hit) << c.at.x << "," << c.at.y;
    EXPECT_EQ(hand_cursor_at(rects, c.at), c.hand) << c.at.x << "," << c.at.y;
  }

  // A confirmation card is all there is while it is open.
  in.overlay = Overlay::confirm;
  rects = layout_rects(in);
  ASSERT_TRUE(rects.card);
  // The card is 580 × 240, centred in 1200 × 760: (1200 − 580) / 2 = 310 and (760 − 240) / 2 =
  // 260.
  EXPECT_EQ(*rects.card, (RectF{310, 260, 890, 500}));
  // With the card open, points on the close button and on row 0 hit nothing.
  EXPECT_EQ(hit_test(rects, {1150, 20}), Hit{});
  EXPECT_EQ(hit_test(rects, {300, 176 + 30}), Hit{});
  EXPECT_EQ(rects.rows.size(), 3u);  // still drawn under the card
  // The card's two buttons sit 70 px either side of the centre line x 600, at y 465, which is 35
  // px above the card's bottom.
  EXPECT_EQ(hit_test(rects, {600 - 70, 500 - 25 - 10}).target, Target::card_cancel);
  EXPECT_EQ(hit_test(rects, {600 + 70, 500 - 25 - 10}).target, Target::card_confirm);

  // A row scrolled partly out of the list reacts only inside the list.
  rects = layout_rects({.accounts = 10, .scroll = 40});
  // Row 0 now spans 136–208, but y 170 is above the list top at 176 and cut off. y 180 is inside
  // both the row and the list.
  EXPECT_EQ(hit_test(rects, {300, 170}), Hit{});
  EXPECT_EQ(hit_test(rects, {300, 180}), (Hit{Target::row, 0}));

  // The compact layout: the add menu opens above its button.
  rects =
      layout_rects({.compact = true, .width = 350, .height = 454, .accounts = 2, .add_menu = true});
  // At width 350 the add menu leaves 14 px on each side and is 98 px tall. y 300 falls in its
  // upper entry and y 350 in its lower one, while y 100 lands on the current card.
  ASSERT_TRUE(rects.add_menu);
  EXPECT_EQ(*rects.add_menu, (RectF{14, 296, 336, 394}));
  EXPECT_EQ(hit_test(rects, {100, 300}).target, Target::add_register);
  EXPECT_EQ(hit_test(rects, {100, 350}).target, Target::add_browser);
  EXPECT_EQ(hit_test(rects, {100, 100}).target, Target::current_card);
}

// Both ends of the full height range are tried, so the page must fit the shortest window as well
// as the tallest.
TEST(LayoutRects, SettingsPageFitsTheShortestWindowAndItsControlsApart) {
  for (float height : {kFullMinHeight, kFullMaxHeight}) {
    SCOPED_TRACE(height);
    const LayoutRects rects =
        layout_rects({.height = height, .accounts = 3, .overlay = Overlay::settings});
    // settings_rects takes only the height; the card layout_rects gives for the overlay must equal
    // it.
    const SettingsRects page = settings_rects(height);
    ASSERT_TRUE(rects.card);
    EXPECT_EQ(*rects.card, page.card);
    EXPECT_GE(page.card.top, 0);
    EXPECT_LE(page.card.bottom, height);
    const RectF parts[] = {page.title,
                           page.active_label,
                           page.active,
                           page.active_unit,
                           page.active_hint,
                           page.all_label,
                           page.all,
                           page.all_unit,
                           page.all_hint,
                           page.batch_label,
                           page.concurrency_before,
                           page.concurrency,
                           page.concurrency_unit,
                           page.auto_switch,
                           page.auto_below_before,
                           page.auto_below,
                           page.auto_below_unit,
                           page.close_label,
                           page.to_tray,
                           page.to_exit,
                           page.error,
                           page.version,
                           page.check_update,
                           page.cancel,
                           page.save};
    // Every part must lie within the card's left, top and bottom edges.
    for (const RectF& r : parts) {
      EXPECT_GE(r.left, page.card.left);
      EXPECT_GE(r.top, page.card.top);
      EXPECT_LE(r.bottom, page.card.bottom);
    }
    // What takes clicks or keys never overlaps: the four fields, the box, the choices and the
    // bottom line.
    const RectF controls[] = {page.active,      page.all,     page.concurrency, page.auto_below,
                              page.auto_switch, page.to_tray, page.to_exit,     page.check_update,
                              page.cancel,      page.save};
    for (std::size_t i = 0; i < std::size(controls); ++i) {
      for (std::size_t j = i + 1; j < std::size(controls); ++j) {
        const RectF& a = controls[i];
        const RectF& b = controls[j];
        // Two rectangles are apart when one lies wholly left of, right of, above or below the
        // other; shared edges count as apart.
        EXPECT_TRUE(a.right <= b.left || b.right <= a.left || a.bottom <= b.top ||
                    b.bottom <= a.top)
            << i << " overlaps " << j;
      }
    }
    const auto centre = [](const RectF& r) {
      return PointF{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    };
    // hit_test reaches the box, the exit choice and Save at their centres, while a field's centre
    // gives none.
    EXPECT_EQ(hit_test(rects, centre(page.auto_switch)).target, Target::auto_switch);
    EXPECT_EQ(hit_test(rects, centre(page.to_exit)).target, Target::close_to_exit);
    EXPECT_EQ(hit_test(rects, centre(page.save)).target, Target::settings_save);
    EXPECT_EQ(hit_test(rects, centre(page.auto_below)).target, Target::none)
        << "a field is a native control of its own";
  }
}

// Both layouts are checked at their own width, with the default height and two accounts.
TEST(LayoutRects, TheHeaderTextsStayInTheHeaderClearOfItsButtons) {
  const auto apart = [](const RectF& a, const RectF& b) {
    return a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
  };
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact);
    const LayoutRects rects = layout_rects(
        {.compact = compact, .width = compact ? kCompactWidth : kFullWidth, .accounts = 2});
    std::vector<RectF> texts = {rects.logo, rects.title};
    // Version, plan pill and count are drawn only in the full header, so the compact run checks
    // just the logo and title.
    if (!compact)
      texts.insert(texts.end(), {rects.version, rects.pill, rects.count});
    for (const RectF& t : texts) {
      EXPECT_GT(t.width(), 0);
      EXPECT_GE(t.left, 0);
      EXPECT_LE(t.right, rects.client.right);
      // Every header text must be apart from every button rectangle, using the same edge test as
      // the settings page.
      for (const Hot& b : rects.buttons)
        EXPECT_TRUE(apart(t, b.rect)) << "button " << static_cast<int>(b.hit.target);
    }
    // The title stays above the separator, which starts where the header ends and stays above the
    // list.
    EXPECT_LE(rects.title.bottom, rects.separator.top);
    EXPECT_EQ(rects.separator.top, rects.header.bottom);
    EXPECT_LE(rects.separator.bottom, rects.list.top);
  }
}

TEST(AccountView, FiguresColoursAndLabels) {
  const sys::LocalTime at{2026, 12, 12, 9, 5};
  AccountRefresh fresh;
  fresh.usage = UsageSnapshot{};
  struct Case {
    std::optional<std::uint8_t> remaining;
    std::string figure;
    std::uint32_t colour;
  };
  // These cases pin the thresholds: 20 and above is plenty, 19 down to 5 is low, 3 and 0 are
  // critical. No figure shows a dash in the secondary colour.
  const std::vector<Case> cases = {
      {100, "100%", colour::plenty},
      {20, "20%", colour::plenty},
      {19, "19%", colour::low},
      {5, "5%", colour::low},
      {3, "3%", colour::critical},
      {0, "0%", colour::critical},
      {std::nullopt, "—", colour::secondary},
  };
  for (const auto& c : cases) {
    const auto cell = usage_cell(fresh, c.remaining, 1, at);
    EXPECT_EQ(cell.figure, c.figure);
    EXPECT_EQ(cell.colour, c.colour) << c.figure;
  }
  // Pins the critical colour to its literal RGB value, not just to the named constant.
  EXPECT_EQ(usage_cell(fresh, 3, 1, at).colour, 0xD44D47u);
  // used is the spent share: 25 remaining gives 1 − 0.25 = 0.75.
  EXPECT_FLOAT_EQ(usage_cell(fresh, 25, 1, at).used, 0.75f);
  // The reset text is built from the time passed last, with the hour unpadded (9:05). With no
  // value in the third argument it becomes a dash.
  EXPECT_EQ(usage_cell(fresh, 25, 1, at).reset, "9:05重置");
  EXPECT_EQ(usage_cell(fresh, 25, std::nullopt, at).reset, "—");

  AccountRefresh loading;
  loading.refreshing = true;
  // A refreshing account shows 读取中 even with no figures at all. A failed one shows 读取失败 over its
  // last figure, and needs_login takes precedence with 需重新登录.
  EXPECT_EQ(usage_cell(loading, std::nullopt, std::nullopt, std::nullopt).figure, "读取中");
  AccountRefresh failed = fresh;
  failed.failed = true;
  EXPECT_EQ(usage_cell(failed, 50, 1, at).figure, "读取失败");
  failed.needs_login = true;
  EXPECT_EQ(usage_cell(failed, 50, 1, at).figure, "需重新登录");

  UsageSnapshot low;
  low.five_hour_remaining = 50;
  low.weekly_remaining = 3;
  // The current account is labelled 当前使用 even when low. Otherwise a weekly remainder of 3 gives
  // the critical colour and 12 the low one; with no snapshot the label is 可用.
  EXPECT_EQ(state_label(true, low).text, "当前使用");
  EXPECT_EQ(state_label(false, low).text, "额度较低");
  EXPECT_EQ(state_label(false, low).colour, colour::critical);
  low.weekly_remaining = 12;
  EXPECT_EQ(state_label(false, low).colour, colour::low);
  EXPECT_EQ(state_label(false, std::nullopt).text, "可用");

  // plan_pill upper-cases the plan name (plus becomes PLUS), colours pro and business apart, and
  // shows a dash when there is no plan.
  EXPECT_EQ(plan_pill("pro").fill, 0x4D5550u);
  EXPECT_EQ(plan_pill("plus").text, "PLUS");
  EXPECT_EQ(plan_pill("business").ink, colour::accent);
  EXPECT_EQ(plan_pill(std::nullopt).text, "—");
  // subscription_text drops its three strings into fixed slots, so missing values must already
  // arrive as dashes.
  EXPECT_EQ(subscription_text("2026-12-31", "19", "3"), "订阅2026-12-31到期，剩余19天，可重置3次");
  EXPECT_EQ(subscription_text(std::nullopt, "—", "—"), "订阅—到期，剩余—天，可重置—次");
}

}  // namespace
}  // namespace varnel
