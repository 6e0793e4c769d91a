// The window's state and the pieces of the window shared by its three files: the window
// procedure and actions (ui_win.cpp), drawing (ui_paint_win.cpp) and placement
// (ui_place_win.cpp). Windows only; everything that can be decided without a window lives in
// the portable ui_* modules.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appserver/login.h"
#include "base/channel.h"
#include "store/store.h"
#include "ui/ui_config.h"
#include "ui/ui_layout.h"
#include "ui/ui_model.h"
#include "ui/ui_session.h"
#include "ui/ui_settings.h"
#include "ui/ui_update.h"
#include "ui/ui_usage.h"
#include "ui/ui_win_resources.h"

namespace varnel {

inline constexpr wchar_t kWindowClass[] = L"VarnelWindow";
inline constexpr UINT kMsgResults = WM_APP + 1;
inline constexpr UINT kMsgTray = WM_APP + 2;
inline constexpr UINT kMsgShow = WM_APP + 3;
inline constexpr UINT_PTR kTimerMain = 1;

// The browser login in progress; the worker thread owns a reference too, so that the window may
// go away first.
struct LoginTask {
  Channel<LoginOutcome> outcome;
  std::atomic<bool> cancel{false};
};

// Self-update: the daily check, the prompt and the preparation of a download.
inline constexpr auto kUpdateCheckEvery = std::chrono::hours(24);
// A check without an answer after this long has failed ("请求超时").
inline constexpr auto kUpdateCheckPatience = std::chrono::seconds(5);
struct UpdateCheckTask {
  std::shared_ptr<Channel<Result<UpdateDocument>>> result;  // the offered version, or the error
  SteadyClock::time_point started;
  bool by_hand = false;
};

struct UpdateUi {
  std::optional<std::filesystem::path> file;  // update.json
  std::vector<std::string> ignored;
  std::optional<UpdateCheckTask> check;
  std::optional<SteadyClock::time_point> last_check;
  CheckPill pill = CheckPill::idle;
  std::optional<UpdateDocument> offer;  // waits until no other overlay or menu is open
  std::optional<UpdatePrompt> prompt;
  std::shared_ptr<Channel<TaskEvent>> preparing;
  bool handed_over = false;  // the updater waits for this process to end
};

class Painter;  // the drawing resources (ui_paint_win.cpp)

// A slide of the docked panel: its top moves from `from` to `to`, starting at `start`.
struct Slide {
  SteadyClock::time_point start;
  int from = 0;
  int to = 0;
};

// What the shadow bitmap on screen was made for; the same again only moves it.
struct ShadowKey {
  int width = 0;
  int height = 0;
  int margin = 0;
  int radius = 0;
  bool operator==(const ShadowKey&) const = default;
};

inline constexpr int kFirstFieldId = 200;

// The settings page's native edit fields (control identifiers 200–203) with their font.
struct SettingsFields {
  GdiObject<HFONT> font;  // first, so that it outlives the fields that use it
  WindowHandle fields[kSettingsFields];
};

// The model's state and rules, and what only a real window has: the handle, placement, shadow,
// background work and the painter.
struct WindowState : WindowModel {
  WindowState();
  ~WindowState();

  HWND hwnd = nullptr;
  std::optional<DataPaths> paths;  // none when the data folder cannot be found

  // Placement
  bool hidden_to_tray = false;
  float scale = 1.0f;
  std::optional<PixelPoint> pre_dock;  // the undocked origin while docked
  RECT dock_work{};                    // the docked monitor's work area
  bool shown = true;                   // the docked panel is in view
  bool keep = false;  // shown from the tray or a second start: stays until the cursor came by
  std::optional<Slide> slide;
  WindowHandle shadow;
  std::optional<ShadowKey> shadow_drawn;
  std::optional<SettingsFields> settings_fields;

  // Background refresh
  std::unique_ptr<RefreshService> refresh;
  RefreshTracker tracker;
  SteadyClock::time_point last_all_refresh{};
  SteadyClock::time_point last_current_refresh{};

  // The switch or the seamless check in the task slot.
  std::shared_ptr<Channel<TaskEvent>> task_channel;
  std::optional<SteadyClock::time_point> seamless_check_at;

  // The running bridges' status, asked on a worker every few seconds while one has announced
  // itself.
  std::shared_ptr<Channel<std::vector<SessionSighting>>> poll;
  SteadyClock::time_point next_poll{};
  SeenSwitches seen_switches;

  std::shared_ptr<LoginTask> login_task;
  UpdateUi update;
  // Set on the way out; the switch and the update preparation share it with their threads.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);

  std::optional<TrayIcon> tray;
  // When timer 1 is set to fire next; none while it is not set.
  std::optional<SteadyClock::time_point> wake_at;
  std::unique_ptr<Painter> painter;
};

// Sets timer 1 for the earliest work that is due, unless it is set to fire before that already:
// call it after anything that may bring work forward.
void schedule_tick(WindowState& state);

// ---- Drawing (ui_paint_win.cpp)

// Draws one frame. Drawing errors become the status line; a lost render target is recreated on
// the next paint.
void paint(WindowState& state);
// The render target and what hangs on it, dropped while minimised.
void drop_target(WindowState& state);

// Status texts set from any of the window's files.
void set_status(WindowState& state, std::string text);

// ---- Placement (ui_place_win.cpp)

void apply_frame_attributes(HWND hwnd);
// Places the window for the current layout's saved record on its monitor.
void apply_layout(WindowState& state, const LayoutRecord& record);
// The record of the current layout as it stands now (for saving).
LayoutRecord current_layout_record(const WindowState& state, const LayoutRecord& old);
void switch_layout(WindowState& state, bool compact);
void on_dpi_changed(WindowState& state, const RECT& suggested);
// After the account count changed: the compact window takes its new height.
void fit_compact_height(WindowState& state);
RECT work_area_of(HWND hwnd);
// The work area of the monitor at (or nearest to) a point on the screen.
RECT work_area_at(POINT point);
// The window's minimum and maximum tracking sizes, physical pixels.
void fill_min_max(const WindowState& state, MINMAXINFO& info);

// Docking to the top edge of the work area and the slide in and out of view.
void dock(WindowState& state);
void undock(WindowState& state);
void slide_in(WindowState& state);
void slide_out(WindowState& state);
void advance_slide(WindowState& state);
// The automatic show and hide of the docked panel, on each tick.
void follow_cursor(WindowState& state);
// WM_MOVE while docked: the panel's x follows, kept inside the work area.
void track_docked_x(WindowState& state);

// The shadow window: created once at start, redrawn or moved after every placement.
Status create_shadow(WindowState& state);
Status sync_shadow(WindowState& state);

// ---- Settings page (ui_settings_win.cpp)

void open_settings(WindowState& state);
void layout_settings(WindowState& state);
void close_settings(WindowState& state);
void save_settings_page(WindowState& state);
// The page's focus stop moved: its edit field takes the focus with the text selected, or the
// window does.
void apply_settings_focus(WindowState& state);
// Writes ui.json from the state, with the layout records of the moment.
Status save_window_settings(WindowState& state, const UiSettings& settings);

// ---- Self-update (ui_update_win.cpp)

// Timer 1: collects the check and the preparation, opens the prompt when it may, and starts the
// daily check. True when something to draw changed.
bool update_tick(WindowState& state);
// The settings page's pill.
void check_for_update_by_hand(WindowState& state);
// A click on one of the prompt's three controls.
void update_prompt_click(WindowState& state, Target target);
// A key for the open prompt.
void update_prompt_key(WindowState& state, PromptKey key);

}  // namespace varnel
