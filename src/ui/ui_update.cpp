/*
 * Decides, without touching the window, what a finished update check changes and how the prompt's
 * focus moves between its three controls. An automatic check can only offer a version. A check
 * started by hand also sets the pill, and it tells the missing-key error apart from other failures
 * by its message.
 */
#include "ui/ui_update.h"

#include "update/update.h"

namespace varnel {

CheckOutcome check_outcome(const Result<UpdateDocument>& checked,
                           std::string_view own,
                           const std::vector<std::string>& ignored,
                           bool by_hand) {
  CheckOutcome out;
  if (!checked) {
    if (by_hand)
      out.pill =
          checked.error().message() == kNoUpdateKey ? CheckPill::unsigned_build : CheckPill::failed;
    return out;
  }
  if (should_offer(checked->version, own, ignored, by_hand)) {
    out.offer = *checked;
    if (by_hand)
      out.pill = CheckPill::idle;
    return out;
  }
  // By hand, every newer version is offered: nothing offered means this one is the latest.
  if (by_hand)
    out.pill = CheckPill::latest;
  return out;
}

PromptAction prompt_key(UpdatePrompt& prompt, PromptKey key) {
  if (prompt.downloading)
    return PromptAction::none;
  // order follows the enum's values, so focus 0–2 indexes it directly; adding 2 is −1 mod 3, so
  // from update Shift+Tab goes to cancel while Tab goes to skip.
  constexpr PromptFocus order[] = {PromptFocus::skip, PromptFocus::cancel, PromptFocus::update};
  const int at = static_cast<int>(prompt.focus);
  switch (key) {
    case PromptKey::tab:
      prompt.focus = order[(at + 1) % 3];
      return PromptAction::none;
    case PromptKey::back_tab:
      prompt.focus = order[(at + 2) % 3];
      return PromptAction::none;
    case PromptKey::enter:
    case PromptKey::space:
      // Activating the box toggles it and keeps the prompt open.
      if (prompt.focus == PromptFocus::skip) {
        prompt.skip = !prompt.skip;
        return PromptAction::none;
      }
      return prompt.focus == PromptFocus::cancel ? PromptAction::close : PromptAction::update;
    case PromptKey::escape:
      return PromptAction::close;
  }
  return PromptAction::none;
}

}  // namespace varnel
