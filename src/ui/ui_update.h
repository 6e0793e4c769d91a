// The window's side of self-update, decided without a window: what a finished check leads to and
// how the update prompt answers its keys. Pure, and tested natively.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/update_document.h"

namespace varnel {

// The settings page's pill: the last check the user started by hand. `unsigned_build`: this
// build has no publisher key and cannot update itself.
enum class CheckPill { idle, checking, latest, failed, unsigned_build };

struct CheckOutcome {
  std::optional<UpdateDocument> offer;  // open the prompt for this version
  std::optional<CheckPill> pill;        // the pill's new state; none leaves it
};
// A check ended with the signed document of the offered version, or with its error. Only a newer
// version is offered, and one the user skipped only to a check started by hand, which also
// reports on the pill.
CheckOutcome check_outcome(const Result<UpdateDocument>& checked,
                           std::string_view own,
                           const std::vector<std::string>& ignored,
                           bool by_hand);

enum class PromptFocus { skip, cancel, update };

// "是否更新版本？": the offered version, the "此版本不再提示" box and the focused control.
struct UpdatePrompt {
  UpdateDocument offer;
  bool skip = false;
  PromptFocus focus = PromptFocus::update;
  bool downloading = false;  // "更新中": nothing reacts until the preparation ends
};

enum class PromptKey { tab, back_tab, enter, space, escape };
enum class PromptAction { none, close, update };

// Tab and Shift+Tab move the focus round the three controls; Enter or Space activates the focused
// one (the box toggles); Esc closes. Keys do nothing while the download runs.
PromptAction prompt_key(UpdatePrompt& prompt, PromptKey key);

}  // namespace varnel
