/*
 * Maps focus stops to edit-field indices and back, and turns each page key into a change of the
 * SettingsForm plus an action for the window to carry out. Tab order is the enum's own order:
 * seven stops that wrap at both ends. Only the four numeric stops have a field. For the threshold
 * the field index differs from the stop's position: it is stop 4 but field 3.
 */
#include "ui/ui_settings.h"

namespace varnel {

namespace {

constexpr int kStops = 7;

}  // namespace

std::optional<int> field_of(SettingsStop stop) {
  switch (stop) {
    case SettingsStop::active:
      return 0;
    case SettingsStop::all:
      return 1;
    case SettingsStop::concurrency:
      return 2;
    case SettingsStop::auto_below:
      return 3;
    case SettingsStop::auto_switch:
    case SettingsStop::to_tray:
    case SettingsStop::to_exit:
      break;
  }
  return std::nullopt;
}

SettingsStop stop_of_field(int field) {
  constexpr SettingsStop stops[kSettingsFields] = {
      SettingsStop::active, SettingsStop::all, SettingsStop::concurrency, SettingsStop::auto_below};
  return stops[field];
}

SettingsAction settings_page_key(SettingsForm& form, SettingsKey key) {
  const auto on = [&](SettingsStop stop) { return form.focus == stop; };
  switch (key) {
    case SettingsKey::tab:
    case SettingsKey::back_tab: {
      // No focus counts as -1, so Tab lands on stop 0 (active) and Shift+Tab wraps to stop 6
      // (to_exit); from stop 3, Shift+Tab gives 2 and Tab gives 4.
      const int at = form.focus ? static_cast<int>(*form.focus) : -1;
      const int next = key == SettingsKey::tab ? (at + 1) % kStops : (at <= 0 ? kStops : at) - 1;
      form.focus = static_cast<SettingsStop>(next);
      return SettingsAction::focus;
    }
    case SettingsKey::enter:
      return SettingsAction::save;
    case SettingsKey::escape:
      return SettingsAction::close;
    case SettingsKey::space:
      if (on(SettingsStop::auto_switch)) {
        form.auto_switch = !form.auto_switch;
        return SettingsAction::redraw;
      }
      if (on(SettingsStop::to_tray) || on(SettingsStop::to_exit)) {
        form.choice = on(SettingsStop::to_tray) ? CloseAction::tray : CloseAction::exit;
        return SettingsAction::redraw;
      }
      return SettingsAction::pass;
    case SettingsKey::arrow:
      if (on(SettingsStop::to_tray) || on(SettingsStop::to_exit)) {
        // The arrow picks the choice that is not focused and moves the focus with it: on to_tray
        // it selects exit and focuses to_exit, and the reverse from to_exit.
        form.choice = on(SettingsStop::to_tray) ? CloseAction::exit : CloseAction::tray;
        form.focus =
            form.choice == CloseAction::tray ? SettingsStop::to_tray : SettingsStop::to_exit;
        return SettingsAction::focus;
      }
      return SettingsAction::pass;
  }
  return SettingsAction::pass;
}

}  // namespace varnel
