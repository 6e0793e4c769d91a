// The window's update decisions: what a finished check opens or shows, and the prompt's keys.
#include <gtest/gtest.h>

#include <vector>

#include "ui/ui_layout.h"
#include "ui/ui_update.h"

namespace varnel {
namespace {

TEST(UpdateCheck, OffersOnlyNewerVersionsAndSkippedOnesOnlyByHand) {
  struct Case {
    std::optional<std::string> offered;  // none: the check failed
    bool by_hand;
    std::optional<std::string> offer;
    std::optional<CheckPill> pill;
  };
  // Written with four parts, yet it still matches the offered 0.4.18.
  const std::vector<std::string> ignored = {"0.4.18.0"};
  const std::vector<Case> cases = {
      {"0.4.17", false, "0.4.17", std::nullopt},
      {"0.4.17", true, "0.4.17", CheckPill::idle},    // the prompt answers instead of the pill
      {"0.4.18", false, std::nullopt, std::nullopt},  // skipped by the user
      {"0.4.18", true, "0.4.18", CheckPill::idle},
      {"0.4.16", false, std::nullopt, std::nullopt},
      {"0.4.16.0", true, std::nullopt, CheckPill::latest},
      {"0.4.15", true, std::nullopt, CheckPill::latest},
      {std::nullopt, false, std::nullopt, std::nullopt},  // an automatic check fails quietly
      {std::nullopt, true, std::nullopt, CheckPill::failed},
  };
  for (const auto& c : cases) {
    // Only the version differs between cases; the other document fields are fixed values that
    // check_outcome is not expected to read here.
    const Result<UpdateDocument> checked =
        c.offered ? Result<UpdateDocument>(UpdateDocument{*c.offered, "h", 1, "i", "s"})
                  : Result<UpdateDocument>(Error("请求超时"));
    const CheckOutcome out = check_outcome(checked, "0.4.16", ignored, c.by_hand);
    EXPECT_EQ(out.offer ? std::optional(out.offer->version) : std::nullopt, c.offer)
        << c.offered.value_or("failed") << " by hand " << c.by_hand;
    EXPECT_EQ(out.pill, c.pill) << c.offered.value_or("failed") << " by hand " << c.by_hand;
  }
  // A build without a key says so when asked by hand, and nothing otherwise.
  EXPECT_EQ(check_outcome(Error(kNoUpdateKey), "0.4.16", {}, true).pill, CheckPill::unsigned_build);
  EXPECT_EQ(check_outcome(Error(kNoUpdateKey), "0.4.16", {}, false).pill, std::nullopt);
}

// Focus starts on update, and tab moves update → skip → cancel. Space or enter on skip toggles the
// skip flag. Enter on cancel and escape both close. Space on update starts the update. While
// downloading, every key does nothing and focus stays where it was.
TEST(UpdatePromptKeys, TabCyclesEnterAndSpaceActivateEscCloses) {
  UpdatePrompt prompt;
  EXPECT_EQ(prompt.focus, PromptFocus::update);
  EXPECT_EQ(prompt_key(prompt, PromptKey::tab), PromptAction::none);
  EXPECT_EQ(prompt.focus, PromptFocus::skip);
  EXPECT_EQ(prompt_key(prompt, PromptKey::space), PromptAction::none);
  EXPECT_TRUE(prompt.skip);
  EXPECT_EQ(prompt_key(prompt, PromptKey::enter), PromptAction::none);
  EXPECT_FALSE(prompt.skip);
  prompt_key(prompt, PromptKey::tab);
  EXPECT_EQ(prompt.focus, PromptFocus::cancel);
  EXPECT_EQ(prompt_key(prompt, PromptKey::enter), PromptAction::close);
  // From cancel, two back_tabs return to update, so back_tab runs through the same cycle in
  // reverse.
  prompt_key(prompt, PromptKey::back_tab);
  prompt_key(prompt, PromptKey::back_tab);
  EXPECT_EQ(prompt.focus, PromptFocus::update);
  EXPECT_EQ(prompt_key(prompt, PromptKey::space), PromptAction::update);
  EXPECT_EQ(prompt_key(prompt, PromptKey::escape), PromptAction::close);

  prompt.downloading = true;
  for (PromptKey key : {PromptKey::tab, PromptKey::enter, PromptKey::escape})
    EXPECT_EQ(prompt_key(prompt, key), PromptAction::none);
  EXPECT_EQ(prompt.focus, PromptFocus::update);
}

// With the update overlay open, the hot areas are only the prompt's three controls, all inside the
// card. While the download runs, the only hot area left is the confirm button, with hand unset.
TEST(UpdatePromptLayout, OnlyTheButtonIsLeftWhileTheDownloadRuns) {
  LayoutInput in;
  in.overlay = Overlay::update;
  in.accounts = 3;
  // Three accounts are listed, so any list control left in hot would raise the count above three.
  const LayoutRects open = layout_rects(in);
  ASSERT_TRUE(open.card);
  ASSERT_EQ(open.hot.size(), 3u) << "the prompt's three controls and nothing of the list";
  for (const Hot& h : open.hot) {
    EXPECT_TRUE(h.hand);
    EXPECT_GE(h.rect.left, open.card->left);
    EXPECT_LE(h.rect.bottom, open.card->bottom);
  }
  in.update_busy = true;
  const LayoutRects busy = layout_rects(in);
  ASSERT_EQ(busy.hot.size(), 1u);
  EXPECT_EQ(busy.hot[0].hit.target, Target::update_confirm);
  EXPECT_FALSE(busy.hot[0].hand);
  // hit_test finds no target at this point once only the confirm area remains.
  EXPECT_EQ(hit_test(busy, {in.width / 2 - 70, in.height / 2 + 80}).target, Target::none);
}

}  // namespace
}  // namespace varnel
