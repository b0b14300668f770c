/*
 * Works out whether this launch belongs to a login and whether the main window should appear. The
 * login record comes from the login item's state and the newest matching utmp entry, and is kept
 * for the life of the process. start_as_accessory and window_decision then judge the same
 * StartupInputs at two moments, so a change to the hiding rules in one has to be weighed against
 * the other.
 */
#include "sorvi/oppstart/visibility.h"

#include <pwd.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <mutex>

#include "platform/base/log.h"

namespace sorvi::oppstart {

LoginLaunch detect_login_launch(bool login_item_enabled, std::optional<SystemTime> latest_login, SystemTime now) {
    LoginLaunch l;
    if (!login_item_enabled) return l;
    l.innloggingsobjekt = true;
    // A login time later than now, as after a clock change, does not count as recent. The limit is
    // inclusive: 120 s ago still counts, 121 s does not.
    if (latest_login && *latest_login <= now) l.rett_etter_innlogging = now - *latest_login <= std::chrono::seconds(120);
    return l;
}

std::optional<SystemTime> latest_console_login() {
    std::string user;
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) user = pw->pw_name;
    if (user.empty()) return std::nullopt;
    std::optional<SystemTime> best;
    ::setutxent();
    while (utmpx* u = ::getutxent()) {
        if (u->ut_type != USER_PROCESS) continue;
        // The utmp fields have a fixed width and may lack a closing zero, so this comparison and
        // the strnlen below stop at the field's size.
        if (std::strncmp(u->ut_user, user.c_str(), sizeof u->ut_user) != 0) continue;
        const std::string line(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
        const bool console = line.starts_with(":") || line.starts_with("tty") || line.starts_with("pts/");
        if (!console) continue;
        SystemTime t = SystemTime{} + std::chrono::seconds(u->ut_tv.tv_sec) + std::chrono::microseconds(u->ut_tv.tv_usec);
        if (!best || t > *best) best = t;
    }
    ::endutxent();
    return best;
}

const LoginLaunch& login_launch(const std::function<bool()>& login_item_enabled) {
    static std::once_flag once;
    static LoginLaunch record;
    std::call_once(once, [&] {
        // Only the first caller's function is used; later calls get the stored record whatever
        // they pass. With the login item off, utmp is not read.
        const bool enabled = login_item_enabled && login_item_enabled();
        record = detect_login_launch(enabled, enabled ? latest_console_login() : std::nullopt,
                                     std::chrono::system_clock::now());
    });
    return record;
}

std::string Signaler::debug_text() const {
    auto b = [](bool v) { return v ? "true" : "false"; };
    std::string ae = !apple_event ? "None" : *apple_event ? "Some(true)" : "Some(false)";
    return std::string("Signaler { argument: ") + b(argument) + ", apple_event: " + ae +
           ", innloggingsobjekt: " + b(innloggingsobjekt) + ", rett_etter_innlogging: " + b(rett_etter_innlogging) +
           ", oppstartsoppgave: " + b(oppstartsoppgave) + " }";
}

bool login_start(const Signaler& s) {
    return s.apple_event.value_or(false) || s.argument || s.oppstartsoppgave ||
           (s.innloggingsobjekt && s.rett_etter_innlogging);
}

bool force_window_visible(bool accessibility_trusted, bool microphone_authorised,
                          const std::optional<std::string>& flytt_reason) {
    if (!accessibility_trusted || !microphone_authorised) {
        platform::log::info("orvik_app_lib", "Input access or the microphone is not granted; forcing main window visible");
        return true;
    }
    if (flytt_reason) {
        platform::log::info("orvik_app_lib", "Running from the disk image; forcing main window visible");
        return true;
    }
    return false;
}

bool start_as_accessory(const StartupInputs& in) {
    const bool login = in.option_login_item || in.login.oppstartsoppgave ||
                       (in.login.innloggingsobjekt && in.login.rett_etter_innlogging);
    // A login hides the window only after onboarding, while the settings and options hide it
    // regardless; the return below still demands a tray to come back from.
    const bool hide = in.setting_start_hidden || (login && !in.forced && in.onboarding_completed) ||
                      in.option_start_hidden || in.option_take;
    return hide && !in.forced && in.show_tray_icon && !in.option_no_tray;
}

WindowDecision window_decision(const StartupInputs& in, const Signaler& s) {
    const bool hidden_by_login = login_start(s) && in.onboarding_completed;
    const bool F = in.forced;
    // A take stays hidden even without a tray, unless the window is forced.
    if (in.option_take && !F) return WindowDecision::StayHidden;
    auto tail = [&] {
        if (in.option_no_tray) return WindowDecision::Show;  // step 4
        // This can be true only when coming from the start-hidden branch, since the last call of
        // tail() has already ruled it out. A plain launch with setting_start_hidden and a tray
        // therefore gives StayHidden.
        if (!(hidden_by_login && !F)) return WindowDecision::StayHidden;
        if (s.argument || s.oppstartsoppgave || (s.innloggingsobjekt && s.rett_etter_innlogging))
            return WindowDecision::StayHidden;
        return WindowDecision::StayHiddenAccessory;
    };
    if (in.setting_start_hidden || in.option_start_hidden) {
        if (!in.show_tray_icon || F) return WindowDecision::Show;
        return tail();
    }
    if (!in.show_tray_icon || F || !hidden_by_login) return WindowDecision::Show;
    return tail();
}

}  // namespace sorvi::oppstart
