#pragma once
// The own-microphone mute of a meeting: the user's mute flag, and the
// silencing of the meeting's microphone while a dictation records and for
// 400 ms after it, so dictated words stay out of the meeting.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "settings/app_settings.h"

namespace sorvi::mote::demp {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::mote::demp";
inline constexpr std::uint64_t kAfterDictationMs = 400;
inline constexpr std::string_view kMuteKeys = "ctrl+shift+m";

// The user's own mute; cleared at every meeting start.
extern std::atomic<bool> MUTED;
// Whether a meeting's recording runs (the pill's meeting state).
extern std::atomic<bool> MEETING_ON;
// A dictation records now; and when the last one ended (milliseconds since
// the process reference instant plus 1; 0 for none yet).
extern std::atomic<bool> DICTATION_RECORDING;
extern std::atomic<std::uint64_t> DICTATION_ENDED;

// Milliseconds since the reference instant (the steady clock's epoch), plus 1.
std::uint64_t now_stamp(const platform::Clock& clock);
// The dictation road's report: recording began (true) or ended (false).
void note_dictation(bool recording, const platform::Clock& clock);

// Whether the meeting's microphone chunk now is to be written as silence.
bool mic_muted_now(const platform::Clock& clock);
bool mic_muted_now();

// The normalised parts of a binding text ("Shift + CTRL + m" and
// "control+shift+M" give the same set).
std::set<std::string> key_set(std::string_view binding);

// The mute binding, built here and never stored in the settings.
::settings::ShortcutBinding mute_binding();

// What the shortcut task reaches: the user's own bindings and the keyboard
// implementation the settings name.
struct MuteShortcutHost {
    std::function<::settings::AppSettings()> settings;
    std::function<std::expected<void, std::string>(const ::settings::ShortcutBinding&)> register_binding;
    std::function<std::expected<void, std::string>(const ::settings::ShortcutBinding&)> unregister_binding;
};

// Registers or unregisters the mute binding so that it follows MEETING_ON;
// runs are serialised, each reads the flag under the lock.
void sync_mute_shortcut(const MuteShortcutHost& host);
bool mute_shortcut_registered();
// Tests: forget the registration.
void reset_mute_shortcut();

}  // namespace sorvi::mote::demp
