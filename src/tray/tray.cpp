/*
 * Keeps the tray's picture, menu, tooltip and attention mark in step with the dictation phase, the
 * standing notice and the state behind the ports. A sync takes a numbered request with the phase,
 * computes the wanted tray, stores it unless a newer request got there first, and posts apply_tray
 * to the main thread, which sets the parts that differ from what was last applied. TrayState is
 * shared between these steps under its mutex, which is released before a port or the icon is
 * called. register_tray_state and build_tray must both have run before a sync has a visible
 * effect.
 */
#include "tray/tray.h"

#include <algorithm>
#include <chrono>

#include "app_facts/package_info.h"
#include "app_facts/resources.h"
#include "cli/cli_args.h"
#include "input/app.h"
#include "main_window.h"
#include "managers/history/manager.h"
#include "platform/base/log.h"
#include "secure_input/secure_input.h"
#include "settings/defaults.h"
#include "settings/store.h"
#include "tray_i18n/tray_i18n.h"
#include "utils/text.h"

namespace tray {

namespace log = platform::log;
using platform::shell::Shell;

namespace {

constexpr std::size_t kMaxFolders = 8;

std::shared_ptr<TrayState> state_of(Shell& shell) { return shell.state().try_get<TrayState>(); }
std::shared_ptr<platform::shell::TrayIcon> icon_of(Shell& shell) {
    auto h = shell.state().try_get<TrayHandle>();
    return h ? h->icon : nullptr;
}
// Hands out a copy. When no ports are managed its functions are empty, which callers must test
// for, directly or through ask.
TrayPorts ports_of(Shell& shell) {
    auto p = shell.state().try_get<TrayPorts>();
    return p ? *p : TrayPorts{};
}
// Turns an unset port into the given fallback, so a subsystem that is not wired up reads as "no"
// or "nothing".
template <class T>
T ask(const std::function<T()>& f, T otherwise) {
    return f ? f() : otherwise;
}

// A corrected text of nothing but blanks is passed over, while a post-processed text wins even
// when empty. With a corrected text of two spaces and an empty post-processed one the result is
// empty, and compute_wanted_state then leaves has_last_transcript false.
std::string effective_text(const managers::history::HistoryEntry& e) {
    if (e.corrected_text && !utils::trim(*e.corrected_text).empty()) return *e.corrected_text;
    if (e.post_processed_text) return *e.post_processed_text;
    return e.transcription_text;
}


}  // namespace

namespace {

// The warning can show only in the idle row; recording and transcribing hide it.
std::string_view look_of(TrayPhase row, bool warning) {
    if (row == TrayPhase::Recording) return "recording";
    if (row == TrayPhase::Transcribing) return "transcribing";
    return warning ? "warning" : "idle";
}

}  // namespace

// The result is more than a file path: it is the key of icon_cache and what apply_tray compares to
// see whether the picture changed. An idle row with a warning on a dark window gives
// "resources/vokra_warning_white.png".
std::string icon_path(TrayPhase row, bool warning, bool light) {
    return "resources/vokra_" + std::string(look_of(row, warning)) + (light ? "" : "_white") + ".png";
}

// The name has no light or dark variant. apply_tray does not compare it, which works because row
// and warning decide both strings: a new name comes with a new path.
std::string icon_name(TrayPhase row, bool warning) {
    return "vokra-" + std::string(look_of(row, warning)) + "-symbolic";
}

void register_tray_state(Shell& shell) {
    shell.state().manage(std::make_shared<TrayState>());
    // Ports managed beforehand are kept whole; the two below are not merged into them.
    if (shell.state().has<TrayPorts>()) return;
    // The neighbours this build has; the rest stay empty.
    auto ports = std::make_shared<TrayPorts>();
    Shell* sh = &shell;
    ports->secure_input_warning = [sh] {
        auto app = sh->state().try_get<input::App>();
        if (!app) return false;
        const auto st = secure_input::imp::current_status(*app);
        // Sustained secure input alone gives no warning. It must also leave some binding degraded
        // or uncovered, whereas a blocked recorder is enough by itself.
        return st.recorder_blocked ||
               (st.sustained && (!st.degraded_bindings.empty() || !st.uncovered_bindings.empty()));
    };
    ports->latest_dictation_text = [sh]() -> std::optional<std::string> {
        auto history = sh->state().try_get<managers::history::HistoryManager>();
        if (!history) return std::nullopt;
        auto latest = history->latest_dictation();
        // The result has two layers, and both must hold something before the entry can be read.
        if (!latest || !*latest) return std::nullopt;
        return effective_text(**latest);
    };
    shell.state().manage(ports);
}

// Serves until the first menu is applied. build_tray_menu starts its own tooltip from the same
// name and version and appends the warning and the notice.
std::string base_tooltip(Shell& shell) {
    const auto p = app::package_info(shell);
    return p.product_name + " " + p.version;
}

// Creates the icon in its idle look and without a menu. Nothing is recorded as applied here, so
// the first apply_tray sets both picture and menu. The handle is managed only on success; after a
// failure icon_of stays null and later syncs end in begin_sync.
std::expected<void, std::string> build_tray(Shell& shell) {
    platform::shell::TrayOptions o;
    o.id = "vokra";
    const auto ports = ports_of(shell);
    const auto dir = ports.resource_dir ? ports.resource_dir() : app::resource_dir();
    o.icon = dir / icon_path(TrayPhase::Idle, false, main_window_is_light(shell));
    o.icon_theme_path = dir / kIconThemeFolder;
    o.icon_name = icon_name(TrayPhase::Idle, false);
    o.tooltip = base_tooltip(shell);
    Shell* sh = &shell;
    o.on_menu_event = [sh](const std::string& id) {
        // Looked up when an entry is chosen, so the handler may be managed after the icon is
        // built.
        if (auto h = sh->state().try_get<TrayMenuHandler>(); h && h->handle) h->handle(*sh, id);
    };
    auto icon = shell.create_tray_icon(std::move(o));
    if (!icon) return std::unexpected(icon.error());
    shell.state().manage(std::make_shared<TrayHandle>(TrayHandle{*icon}));
    return {};
}

TrayPhase phase(Shell& shell) {
    auto st = state_of(shell);
    if (!st) return TrayPhase::Idle;
    std::lock_guard lk(st->mu);
    return st->phase;
}

bool is_busy(Shell& shell) { return phase(shell) != TrayPhase::Idle; }

// Polls the phase every 200 ms. The stop flag is read first, so a raised flag gives false even if
// the tray is already idle, and one raised during a sleep is seen when that sleep ends.
bool wait_until_idle(Shell& shell, const std::atomic<bool>& stop) {
    const auto clock = ports_of(shell).clock;
    for (;;) {
        if (stop.load()) return false;
        if (!is_busy(shell)) return true;
        clock->sleep_for(std::chrono::milliseconds(200));
    }
}

// Gathers what the tray should show for p, the phase begin_sync read together with the request
// number. The current phase is not read again here: a later change brings a request of its own
// with a higher number. The mutex is held just to copy the notice, since the ports run code from
// elsewhere.
WantedTray compute_wanted_state(Shell& shell, TrayPhase p) {
    const auto s = app::settings_or_default(shell);
    const bool light = main_window_is_light(shell);
    const auto ports = ports_of(shell);
    WantedTray w;
    w.menu.secure_input_warning = ask<bool>(ports.secure_input_warning, false);
    if (auto st = state_of(shell)) {
        std::lock_guard lk(st->mu);
        w.menu.notice = st->notice;
    }
    TrayPhase row = p;
    // A meeting borrows the recording picture while dictation is idle. The busy flag further down
    // is taken from p and not from row, so a meeting alone does not bring the cancel entry into
    // the menu.
    if (p == TrayPhase::Idle && ask<bool>(ports.meeting_active, false)) row = TrayPhase::Recording;
    if (auto text = ask<std::optional<std::string>>(ports.latest_dictation_text, std::nullopt))
        w.menu.has_last_transcript = !utils::trim(*text).empty();
    // Asked once the notice and the secure input flag are in w. During a dictation or a meeting
    // the picture shows the activity instead, but the warning and notice entries stay in the menu.
    const bool warning = row == TrayPhase::Idle && (w.menu.secure_input_warning || w.attention());
    w.icon = icon_path(row, warning, light);
    w.icon_name = icon_name(row, warning);
    const bool forced_off = ask<bool>(ports.updates_forced_off, false);
    w.menu.update_checks_available = !forced_off && ask<bool>(ports.runs_from_app_bundle, false);
    w.menu.update_ready = ask<bool>(ports.update_ready, false);
    w.menu.meeting_recording = ask<bool>(ports.meeting_recording, false);
    if (ask<bool>(ports.meeting_recording, false) && ports.list_folders) {
        if (auto folders = ports.list_folders()) {
            // Greatest opprettet first, with ties left in the order they were listed. Of eleven
            // folders the first eight after sorting reach the menu; a failed listing leaves the
            // menu's folder list empty.
            std::stable_sort(folders->begin(), folders->end(),
                             [](const MeetingFolder& a, const MeetingFolder& b) { return a.opprettet > b.opprettet; });
            for (std::size_t i = 0; i < folders->size() && i < kMaxFolders; ++i)
                w.menu.folders.push_back({(*folders)[i].id, (*folders)[i].navn});
        }
    }
    w.menu.meeting_folder = ask<std::optional<std::string>>(ports.meeting_folder, std::nullopt);
    w.menu.busy = p != TrayPhase::Idle;
    w.menu.language = s.app_language;
    return w;
}

// Number and phase are taken under one lock, so a higher number never carries an older phase.
// Clearing the applied menu makes the next apply rebuild it even if its content is the same.
// Without a registered icon there is no request to finish, though the counter has moved on.
std::optional<std::pair<std::uint64_t, TrayPhase>> begin_sync(Shell& shell, bool clear_applied_menu) {
    auto st = state_of(shell);
    if (!st) return std::nullopt;
    std::pair<std::uint64_t, TrayPhase> out;
    {
        std::lock_guard lk(st->mu);
        if (clear_applied_menu) st->applied_menu.reset();
        out = {++st->request_counter, st->phase};
    }
    if (!icon_of(shell)) return std::nullopt;
    return out;
}

void finish_sync(Shell& shell, std::uint64_t g, WantedTray wanted) {
    auto st = state_of(shell);
    if (!st) return;
    bool cached;
    {
        std::lock_guard lk(st->mu);
        cached = st->icon_cache.contains(wanted.icon);
    }
    std::optional<platform::shell::Image> loaded;
    // The picture is read and decoded without the lock, so a slow disk does not hold up other
    // users of the state.
    if (!cached) {
        const auto ports = ports_of(shell);
        const auto dir = ports.resource_dir ? ports.resource_dir() : app::resource_dir();
        if (auto img = platform::shell::decode_png_file(dir / wanted.icon)) loaded = std::move(*img);
        else log::error(kLogTarget, "Failed to load tray icon '{}': {}", wanted.icon, img.error());
    }
    bool was_pending;
    {
        std::lock_guard lk(st->mu);
        // If another thread cached the same path meanwhile, emplace keeps that entry. The picture
        // is stored before the generation test, so even a superseded request leaves it for later
        // use.
        if (loaded) st->icon_cache.emplace(wanted.icon, std::move(*loaded));
        // Requests may finish out of order. If request 7 has been stored and request 6 arrives
        // afterwards, 6 is dropped; otherwise the tray would go back to an older phase.
        if (g < st->wanted_generation) {
            log::trace(kLogTarget, "tray sync: request {} superseded by {}", g, st->wanted_generation);
            return;
        }
        st->wanted = std::move(wanted);
        st->wanted_generation = g;
        // The wanted state is replaced even while an apply is pending. The posted apply reads it
        // when it runs, so several quick changes cost one post and the newest is shown.
        was_pending = st->apply_pending;
        st->apply_pending = true;
    }
    if (was_pending) {
        log::trace(kLogTarget, "tray sync: apply already pending");
        return;
    }
    // Must run with the lock released, because dispatch_apply takes the same mutex when the post
    // fails.
    dispatch_apply(shell);
}

namespace {

void sync_with(Shell& shell, bool clear_applied_menu) {
    auto req = begin_sync(shell, clear_applied_menu);
    if (!req) return;
    finish_sync(shell, req->first, compute_wanted_state(shell, req->second));
}

}  // namespace

void sync_tray(Shell& shell) { sync_with(shell, false); }

void set_tray_state(Shell& shell, TrayPhase p) {
    auto st = state_of(shell);
    if (!st) return;
    {
        std::lock_guard lk(st->mu);
        st->phase = p;
        // A new recording counts as the user having looked: the standing notice goes, and the
        // raised epoch makes show_notice refuse one whose work began earlier.
        if (p == TrayPhase::Recording) {
            ++st->notice_epoch;
            st->notice.reset();
        }
    }
    sync_tray(shell);
}

std::uint64_t notice_epoch(Shell& shell) {
    auto st = state_of(shell);
    if (!st) return 0;
    std::lock_guard lk(st->mu);
    return st->notice_epoch;
}

// The caller reads notice_epoch before the work that may end in a notice and passes it here as
// since. If it read 4 and a clear or a new recording has raised the epoch to 5, the notice is
// logged and dropped.
void show_notice(Shell& shell, TrayNotice notice, std::uint64_t since) {
    auto st = state_of(shell);
    if (!st) return;
    {
        std::lock_guard lk(st->mu);
        if (st->notice_epoch != since) {
            log::info(kLogTarget, "the notice «{}» is not put in the tray: the user has looked since", notice.summary);
            return;
        }
        log::info(kLogTarget, "the notice «{}» stands in the tray", notice.summary);
        st->notice = std::move(notice);
    }
    sync_tray(shell);
}

void clear_notice(Shell& shell) {
    auto st = state_of(shell);
    if (!st) return;
    {
        std::lock_guard lk(st->mu);
        // Raised even when no notice stands, so that one still being prepared is refused later.
        // Only the removal of a standing notice needs a sync.
        ++st->notice_epoch;
        if (!st->notice) return;
        st->notice.reset();
    }
    log::info(kLogTarget, "the tray's notice is cleared");
    sync_tray(shell);
}

void assign_meeting_folder(Shell& shell, const std::string& meeting_id, const std::string& folder_id) {
    const auto ports = ports_of(shell);
    if (ports.update_meeting_folder) ports.update_meeting_folder(meeting_id, folder_id);
    // Forces a rebuild, so the check marks are set afresh even when the computed menu equals the
    // last one applied, as when the folder already assigned is chosen again.
    sync_with(shell, true);
}

void dispatch_apply(Shell& shell) {
    Shell* sh = &shell;
    if (shell.main_thread().post([sh] { apply_tray(*sh); })) return;
    log::error(kLogTarget, "Failed to dispatch tray update to the main thread: {}", "the main thread is gone");
    if (auto st = state_of(shell)) {
        std::lock_guard lk(st->mu);
        // The flag must fall when no apply will run; left up, it would make every later
        // finish_sync return early and the tray would stay as it is.
        st->apply_pending = false;
    }
}

// Runs on the main thread, posted by dispatch_apply. It copies what it needs under the lock, works
// on the icon without it, then locks again to record the outcome.
void apply_tray(Shell& shell) {
    auto st = state_of(shell);
    auto icon = icon_of(shell);
    if (!st || !icon) return;
    const auto started = std::chrono::steady_clock::now();
    TrayMenuState menu_state;
    std::string path, name;
    bool icon_changed, menu_changed, attention, attention_changed;
    std::optional<platform::shell::Image> image;
    {
        std::lock_guard lk(st->mu);
        // Lowered in the same locked section that reads the wanted state. A finish_sync that comes
        // after this section therefore posts a new apply, and its change is not lost.
        st->apply_pending = false;
        if (!st->wanted) return;
        menu_state = st->wanted->menu;
        path = st->wanted->icon;
        name = st->wanted->icon_name;
        attention = st->wanted->attention();
        // An empty applied value counts as different, so the first apply sets both picture and
        // menu. Attention differs: never applied reads as false, so a first false is not sent to
        // the icon.
        icon_changed = !st->applied_icon || *st->applied_icon != path;
        menu_changed = !st->applied_menu || *st->applied_menu != menu_state;
        attention_changed = st->applied_attention.value_or(false) != attention;
        if (!icon_changed && !menu_changed && !attention_changed) {
            log::trace(kLogTarget, "tray apply: nothing changed");
            return;
        }
        if (icon_changed)
            if (auto it = st->icon_cache.find(path); it != st->icon_cache.end()) image = it->second;
    }
    bool icon_applied = false, menu_applied = false, attention_applied = false;
    if (icon_changed) {
        // A picture that could not be loaded leaves applied_icon as it was. The next sync tries
        // the file again, and its apply still sees a change.
        if (!image) {
            log::error(kLogTarget, "Tray icon '{}' is not loaded", path);
        } else {
            const auto ports = ports_of(shell);
            const auto dir = ports.resource_dir ? ports.resource_dir() : app::resource_dir();
            if (auto r = icon->set_icon(dir / path, *image, name); !r)
                log::error(kLogTarget, "Failed to update tray icon '{}': {}", path, r.error());
            else icon_applied = true;
        }
    }
    if (menu_changed) {
        auto built = build_tray_menu(shell, menu_state);
        if (!built) {
            log::error(kLogTarget, "Failed to build tray menu: {}", built.error());
        } else if (auto r = icon->set_menu(built->menu); !r) {
            log::error(kLogTarget, "Failed to set tray menu: {}", r.error());
        } else {
            menu_applied = true;
            // The tooltip carries the warning and the notice, which are part of the menu state, so
            // it needs setting only along with a new menu.
            if (auto t = icon->set_tooltip(built->tooltip); !t)
                log::error(kLogTarget, "Failed to set tray tooltip: {}", t.error());
        }
    }
    // After the picture, so that a host showing the attention picture shows
    // the new one.
    if (attention_changed) {
        if (auto r = icon->set_attention(attention); !r)
            log::error(kLogTarget, "Failed to set the tray's attention: {}", r.error());
        else attention_applied = true;
    }
    {
        std::lock_guard lk(st->mu);
        // Only parts that succeeded are recorded. A failed one still differs from the wanted state
        // and is tried again at the next apply.
        if (icon_applied) st->applied_icon = path;
        if (menu_applied) st->applied_menu = menu_state;
        if (attention_applied) st->applied_attention = attention;
    }
    if (log::enabled(log::Level::debug))
        log::debug(kLogTarget, "tray apply: icon={} menu={} busy={} took={}us", icon_changed ? path : "unchanged",
                   menu_changed ? "rebuilt" : "unchanged", menu_state.busy,
                   std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                       .count());
}

void set_tray_visibility(Shell& shell, bool visible) {
    auto icon = icon_of(shell);
    if (!icon) {
        log::error(kLogTarget, "Failed to set tray visibility: {}", "the tray icon is not registered");
        return;
    }
    if (auto r = icon->set_visible(visible); !r) log::error(kLogTarget, "Failed to set tray visibility: {}", r.error());
    else log::info(kLogTarget, "Tray visibility set to: {}", visible);
}

void recreate_on_relaunch(Shell& shell) {
    // Does nothing when the tray is turned off, by the command line or by the setting, since
    // showing the icon again would override that choice.
    if (auto args = shell.state().try_get<cli::CliArgs>(); args && args->no_tray) return;
    if (!app::settings_or_default(shell).show_tray_icon) return;
    auto icon = icon_of(shell);
    if (!icon) return;
    log::info(kLogTarget, "Recreating tray icon on relaunch");
    auto r = icon->set_visible(false);
    // The icon is shown again only if hiding it succeeded, and r then holds whichever step failed,
    // for the log below.
    if (r) r = icon->set_visible(true);
    if (!r) log::error(kLogTarget, "Failed to recreate tray icon: {}", r.error());
}

// Builds the whole menu and its tooltip from s, so equal states give equal entries apart from the
// package facts and the updates_forced_off port, which are read here. The entry ids are what the
// menu event handler receives.
std::expected<BuiltTrayMenu, std::string> build_tray_menu(Shell& shell, const TrayMenuState& s) {
    using namespace platform::shell;
    const auto t = tray_i18n::tray_labels(s.language);
    const auto pkg = app::package_info(shell);
    const auto m = tray_i18n::labels(s.language, pkg.product_name);
    std::optional<MenuEntry> warning;
    if (s.secure_input_warning) {
        std::string text = t.secure_input_blocked;
        // A language without this text falls back to the English one, so the warning entry is not
        // blank.
        if (text.empty()) text = tray_i18n::tray_labels("en").secure_input_blocked;
        warning = *menu_item("secure_input_warning", text);
    }
    const std::string version = pkg.product_name + " " + pkg.version;
    Menu menu;
    auto add = [&menu](std::expected<MenuEntry, std::string> e) -> std::expected<void, std::string> {
        if (!e) return std::unexpected(e.error());
        menu.push_back(std::move(*e));
        return {};
    };
    std::expected<void, std::string> ok;
    // Keeps the first error and adds nothing after it, so the long list below needs a single test
    // at its end.
    auto step = [&ok, &add](std::expected<MenuEntry, std::string> e) {
        if (ok) ok = add(std::move(e));
    };
    step(menu_item("version", version, false));
    step(separator());
    if (s.notice) {
        step(menu_item("notice", s.notice->summary));
        step(separator());
    }
    if (warning) {
        step(*warning);
        step(separator());
    }
    if (s.busy) {
        step(menu_item("cancel", t.cancel));
        step(separator());
    }
    step(menu_item("open_app", m.open_app));
    step(separator());
    if (s.meeting_recording) {
        step(menu_item("mote_stop", t.stop_meeting));
        step(menu_item("mote_vis", m.show_meeting));
        // The folder id follows the colon, and nothing after it stands for no folder: a folder
        // with id "a1" gets "mote_mappe:a1". An unset meeting_folder marks this first entry.
        Menu sub{check_item("mote_mappe:", t.no_folder, true, !s.meeting_folder)};
        if (!s.folders.empty()) {
            sub.push_back(separator());
            for (const auto& f : s.folders)
                sub.push_back(check_item("mote_mappe:" + f.id, f.navn, true, s.meeting_folder == f.id));
        }
        step(submenu("mote_mappe", t.folder, true, std::move(sub)));
    } else {
        step(menu_item("mote_start", t.new_meeting));
    }
    step(menu_item("moter", m.meetings));
    step(separator());
    step(menu_item("copy_last_transcript", t.copy_last_transcript, s.has_last_transcript));
    step(separator());
    step(menu_item("settings", t.settings, true, "Cmd+,"));
    // A ready update takes the place of the check entry. Forced-off updates remove that entry
    // altogether, while update_checks_available being false merely greys it out.
    if (s.update_ready) step(menu_item("restart_to_update", m.restart_to_update));
    else if (!ask<bool>(ports_of(shell).updates_forced_off, false))
        step(menu_item("check_updates", t.check_updates, s.update_checks_available));
    step(separator());
    step(menu_item("help", m.help));
    step(menu_item("status", m.status));
    step(menu_item("contact", m.contact));
    step(separator());
    step(menu_item("quit", t.quit, true, "Cmd+Q"));
    if (!ok) return std::unexpected(ok.error());
    BuiltTrayMenu out{std::move(menu), version};
    if (warning) {
        // The text is taken from the entry in the finished menu, so the tooltip and the menu show
        // the same warning.
        const auto* item = find_entry(out.menu, "secure_input_warning");
        out.tooltip += " — " + (item ? item->text : std::string());
    }
    // A notice with summary "Saved" and body "Two notes" ends the tooltip with " — Saved. Two
    // notes"; with an empty body the full stop is left out too.
    if (s.notice) out.tooltip += " — " + s.notice->summary + (s.notice->body.empty() ? "" : ". " + s.notice->body);
    return out;
}

}  // namespace tray
