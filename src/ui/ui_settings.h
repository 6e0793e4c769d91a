// The settings page's keyboard, decided without a window: the focus stops in Tab order and what
// each key does to the page. Pure, and tested natively.
#pragma once

#include <optional>

#include "ui/ui_config.h"

namespace varnel {

// The focus stops in Tab order: the three refresh fields, the automatic-switch box and its
// threshold field, and the two close-button choices.
enum class SettingsStop { active, all, concurrency, auto_switch, auto_below, to_tray, to_exit };

inline constexpr int kSettingsFields = 4;

// The edit field (0–3, in control-identifier order) of a focus stop; none for the box and the
// two choices.
std::optional<int> field_of(SettingsStop stop);
SettingsStop stop_of_field(int field);

// What the page holds apart from the fields' text.
struct SettingsForm {
  CloseAction choice = CloseAction::tray;
  bool auto_switch = false;
  std::optional<SettingsStop> focus;  // none until Tab or a click
};

enum class SettingsKey { tab, back_tab, enter, space, escape, arrow };
enum class SettingsAction {
  pass,    // not the page's: the focused edit field takes the key
  redraw,  // the box or the choice changed
  focus,   // the focus moved: to its edit field with the text selected, or to the window
  save,
  close,
};

// Tab and Shift+Tab cycle over the stops; Space ticks or clears the focused box and selects the
// focused choice; an arrow on a choice selects and focuses the other one; Enter saves; Esc closes.
SettingsAction settings_page_key(SettingsForm& form, SettingsKey key);

}  // namespace varnel
