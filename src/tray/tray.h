#pragma once
// The tray icon's state: which picture it shows (idle, recording,
// transcribing, warning; light or white), its menu and tooltip. Any thread
// asks for a synchronisation; the wanted look is computed and its icon file
// decoded on that thread, and at most one apply is queued on the main thread,
// which changes only what differs from what is shown.
//
//   tray::set_tray_state(shell, tray::TrayPhase::Recording);   // any thread
//   if (tray::is_busy(shell)) ...                                // a dictation runs
//
// A notice the desktop could not show (no notification service) stands in
// the tray until the user opens the main window or the next take starts: the
// warning picture, the NeedsAttention status, the notice's words in the
// tooltip and as the menu's first entry, which opens the main window.
//
//   const auto since = tray::notice_epoch(shell);           // as it is told
//   tray::show_notice(shell, {summary, body}, since);       // any thread
//   tray::clear_notice(shell);                              // the window opened
//
// The neighbours the wanted look is read from (secure input, history,
// meetings, updates) come through TrayPorts, registered in the managed state
// by the setup; missing entries read as nothing to show.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/shell/shell.h"

namespace tray {

inline constexpr const char* kLogTarget = "orvik_app_lib::tray";

enum class TrayPhase : std::uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

struct TrayFolder {
    std::string id;
    std::string navn;
    bool operator==(const TrayFolder&) const = default;
};

// A meeting folder as the meeting store lists it.
struct MeetingFolder {
    std::string id;
    std::string navn;
    std::int64_t opprettet = 0;
};

struct TrayNotice {
    std::string summary;
    std::string body;
    bool operator==(const TrayNotice&) const = default;
};

struct TrayMenuState {
    std::string language;
    std::optional<TrayNotice> notice;
    std::vector<TrayFolder> folders;
    std::optional<std::string> meeting_folder;
    bool busy = false;
    bool secure_input_warning = false;
    bool update_checks_available = false;
    bool update_ready = false;
    bool has_last_transcript = false;
    bool meeting_recording = false;
    bool operator==(const TrayMenuState&) const = default;
};

struct WantedTray {
    TrayMenuState menu;
    std::string icon;  // relative to the resource folder
    std::string icon_name;  // the look's name in the tray's icon theme
    // The item asks for attention while a notice stands.
    bool attention() const { return menu.notice.has_value(); }
};

struct TrayState {
    std::mutex mu;
    std::optional<WantedTray> wanted;
    std::optional<TrayMenuState> applied_menu;
    std::map<std::string, platform::shell::Image> icon_cache;
    std::optional<std::string> applied_icon;
    std::optional<bool> applied_attention;
    std::optional<TrayNotice> notice;
    std::uint64_t notice_epoch = 0;  // counts the clears
    std::uint64_t request_counter = 0;
    std::uint64_t wanted_generation = 0;
    bool apply_pending = false;
    TrayPhase phase = TrayPhase::Idle;
};

// The tray icon object the setup made.
struct TrayHandle {
    std::shared_ptr<platform::shell::TrayIcon> icon;
};

// The tray menu's handler: a chosen item's id, on the main thread.
struct TrayMenuHandler {
    std::function<void(platform::shell::Shell&, const std::string& id)> handle;
};

// What the wanted look reads of other subsystems. Empty entries read as
// "no": no warning, no transcript, no meeting, no update.
struct TrayPorts {
    std::function<bool()> secure_input_warning;
    // The newest dictation's text, already reduced to its effective text;
    // none without one (or when it cannot be read).
    std::function<std::optional<std::string>()> latest_dictation_text;
    std::function<bool()> meeting_active;  // the meeting state holds a meeting
    std::function<bool()> meeting_recording;
    std::function<std::optional<std::string>()> meeting_folder;  // of the active meeting
    std::function<std::expected<std::vector<MeetingFolder>, std::string>()> list_folders;
    std::function<bool()> update_ready;
    std::function<bool()> updates_forced_off;
    std::function<bool()> runs_from_app_bundle;
    // Files the meeting with a folder (empty: none); its outcome is ignored.
    std::function<void(const std::string& meeting_id, const std::string& folder_id)> update_meeting_folder;
    // The folder the icon paths are relative to (default: app::resource_dir()).
    std::function<std::filesystem::path()> resource_dir;
    // What wait_until_idle sleeps on.
    std::shared_ptr<platform::Clock> clock = platform::default_clock();
};

// The icon file of a look.
std::string icon_path(TrayPhase row, bool warning, bool light);
// The tray's icon theme folder, relative to the resource folder. It holds
// each look as a symbolic picture, "vokra-<look>-symbolic", which the tray
// draws in the panel's colours, and as the coloured picture, "vokra-<look>".
inline constexpr std::string_view kIconThemeFolder = "resources/icons";
// The look's symbolic name in that theme.
std::string icon_name(TrayPhase row, bool warning);

// Registers the empty TrayState (and default ports when none are registered).
void register_tray_state(platform::shell::Shell& shell);
// Creates the tray icon with the idle picture and the base tooltip, and
// registers it.
std::expected<void, std::string> build_tray(platform::shell::Shell& shell);

// The clears so far; a notice told with it stands unless a clear came since.
std::uint64_t notice_epoch(platform::shell::Shell& shell);
// Shows the notice (it replaces one shown before) unless the tray was cleared
// after `since`.
void show_notice(platform::shell::Shell& shell, TrayNotice notice, std::uint64_t since);
// Takes the notice away, if one stands.
void clear_notice(platform::shell::Shell& shell);

TrayPhase phase(platform::shell::Shell& shell);
// A new take (Recording) clears the notice.
void set_tray_state(platform::shell::Shell& shell, TrayPhase phase);
void sync_tray(platform::shell::Shell& shell);
WantedTray compute_wanted_state(platform::shell::Shell& shell, TrayPhase phase);
void dispatch_apply(platform::shell::Shell& shell);
void apply_tray(platform::shell::Shell& shell);  // main thread
void set_tray_visibility(platform::shell::Shell& shell, bool visible);
void recreate_on_relaunch(platform::shell::Shell& shell);
void assign_meeting_folder(platform::shell::Shell& shell, const std::string& meeting_id, const std::string& folder_id);
bool is_busy(platform::shell::Shell& shell);
// Blocks (200 ms waits on the ports' clock) until idle (true) or `stop` is set (false).
bool wait_until_idle(platform::shell::Shell& shell, const std::atomic<bool>& stop);

// The two halves of a synchronisation, apart so that a test can finish an
// older request after a newer one: `begin_sync` takes the generation and the
// phase; `finish_sync` decodes the icon when not cached, stores the result
// unless a newer one is stored, and queues the apply.
std::optional<std::pair<std::uint64_t, TrayPhase>> begin_sync(platform::shell::Shell& shell, bool clear_applied_menu = false);
void finish_sync(platform::shell::Shell& shell, std::uint64_t generation, WantedTray wanted);

// The tray menu for a state, and its tooltip.
struct BuiltTrayMenu {
    platform::shell::Menu menu;
    std::string tooltip;
};
std::expected<BuiltTrayMenu, std::string> build_tray_menu(platform::shell::Shell& shell, const TrayMenuState& state);
// The tooltip of the idle menu: the product name and version.
std::string base_tooltip(platform::shell::Shell& shell);

}  // namespace tray
