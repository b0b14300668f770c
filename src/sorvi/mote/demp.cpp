/*
 * Decides whether a meeting's microphone is silent at a given moment, and keeps the mute shortcut
 * in step with the meeting. The silence is worked out from atomics that can be read without a
 * lock, while the shortcut's registration state sits behind a mutex. Times are stamps from one
 * steady clock, so note_dictation and mic_muted_now must be given the same clock.
 */
#include "sorvi/mote/demp.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/base/log.h"

namespace sorvi::mote::demp {

std::atomic<bool> MUTED{false};
std::atomic<bool> MEETING_ON{false};
std::atomic<bool> DICTATION_RECORDING{false};
std::atomic<std::uint64_t> DICTATION_ENDED{0};

// The reference instant is the steady clock's own epoch, the same for every
// caller of one clock.
std::uint64_t now_stamp(const platform::Clock& clock) {
    const auto since = clock.now().time_since_epoch();
    if (since.count() < 0) return 1;
    // The added 1 keeps 0 free to mean that no dictation has ended: an instant at the epoch gives
    // 1.
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) + 1;
}

void note_dictation(bool recording, const platform::Clock& clock) {
    // The end stamp is stored before the flag is cleared; the other way round, a reader in between
    // would see no dictation and an old stamp, and let sound through.
    if (!recording) DICTATION_ENDED = now_stamp(clock);
    DICTATION_RECORDING = recording;
}

bool mic_muted_now(const platform::Clock& clock) {
    if (MUTED.load() || DICTATION_RECORDING.load()) return true;
    const std::uint64_t ended = DICTATION_ENDED.load();
    // An end stamp of 1000 mutes up to 1399 and no longer at 1400. Without the test for 0, stamps
    // below 400 would be muted with no dictation at all.
    return ended != 0 && now_stamp(clock) < ended + kAfterDictationMs;
}

bool mic_muted_now() { return mic_muted_now(*platform::default_clock()); }

std::set<std::string> key_set(std::string_view binding) {
    std::set<std::string> out;
    std::size_t start = 0;
    // The <= gives the text after the last plus its turn; start then becomes size + 1 and the loop
    // ends. Empty parts are dropped further down.
    while (start <= binding.size()) {
        auto end = binding.find('+', start);
        if (end == std::string_view::npos) end = binding.size();
        std::string part(binding.substr(start, end - start));
        const auto first = part.find_first_not_of(" \t\r\n\f\v");
        const auto last = part.find_last_not_of(" \t\r\n\f\v");
        part = first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
        std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        // Folds the platforms' names for one key together: "Alt+Win+K" gives command, k and
        // option.
        if (part == "alt") part = "option";
        else if (part == "cmd" || part == "win" || part == "meta" || part == "super" || part == "windows")
            part = "command";
        else if (part == "control")
            part = "ctrl";
        if (!part.empty()) out.insert(part);
        start = end + 1;
    }
    return out;
}

::settings::ShortcutBinding mute_binding() {
    return {"mote_demp", "Mute me", "Mutes your own microphone while a meeting records.", std::string(kMuteKeys),
            std::string(kMuteKeys)};
}

namespace {

std::mutex g_shortcut_mu;
bool g_registered = false;

}  // namespace

void sync_mute_shortcut(const MuteShortcutHost& host) {
    // Held through the host's callbacks too, so these must not call back into the shortcut
    // functions here, which would lock the same mutex again.
    std::lock_guard lk(g_shortcut_mu);
    const bool wanted = MEETING_ON.load();
    if (wanted == g_registered) return;
    const auto binding = mute_binding();
    auto call = [&](const auto& f) -> std::expected<void, std::string> {
        if (!f) return std::unexpected(std::string("no shortcuts"));
        return f(binding);
    };
    if (wanted) {
        const ::settings::AppSettings s = host.settings ? host.settings() : ::settings::AppSettings{};
        const auto keys = key_set(kMuteKeys);
        for (const auto& [id, b] : s.bindings) {
            // Compared as sets, so order, case and key aliases do not hide a clash. g_registered
            // stays false, and a later call checks again.
            if (key_set(b.current_binding) == keys) {
                platform::log::warn(kTarget, "Meeting: {} is one of the user's own keys; no mute shortcut", kMuteKeys);
                return;
            }
        }
        if (auto r = call(host.register_binding); !r) {
            platform::log::error(kTarget, "Meeting: could not register the mute shortcut: {}", r.error());
            return;
        }
        g_registered = true;
        return;
    }
    // After a failure g_registered stays true, so the next call outside a meeting tries again.
    if (auto r = call(host.unregister_binding); !r) {
        platform::log::error(kTarget, "Meeting: could not unregister the mute shortcut: {}", r.error());
        return;
    }
    g_registered = false;
}

bool mute_shortcut_registered() {
    std::lock_guard lk(g_shortcut_mu);
    return g_registered;
}

void reset_mute_shortcut() {
    std::lock_guard lk(g_shortcut_mu);
    g_registered = false;
}

}  // namespace sorvi::mote::demp
