#pragma once
// Shortcut recording for the settings page: every binding is taken off the
// key hook and a second listener without blocked hotkeys forwards each event
// to the page as "orvik-keys-event" until the page stops it. A recording
// also stops when the page's event stream closes (a reload) and after 60 s,
// so that the bindings never stay suspended.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "input/app.h"

namespace shortcut {

std::expected<void, std::string> start_orvik_keys_recording(input::App& app, const std::string& binding_id,
                                                            std::optional<std::string> window_label = std::nullopt);
void stop_orvik_keys_recording(input::App& app);
// The shell calls this when a window's event stream closes.
void page_events_closed(input::App& app, const std::string& window_label);

namespace orvik_keys {
// Forwards the recording listener's events until the flag is cleared, or
// until 60 s after `started`.
void recording_loop(input::App& app, std::shared_ptr<std::atomic<bool>> running, platform::Clock::steady_time started);
}

}  // namespace shortcut
