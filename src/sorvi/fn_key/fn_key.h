#pragma once
// The fn key as a dictation key: it keeps the listener's blocked set in
// step with the registered bindings, runs a tap of its own at the tail that
// drops the system's fn key events while fn alone is a dictation key (so the
// emoji panel does not open), and tells the page whether it needs a hint.
// X11 has no fn key: there the tail tap never exists and the page is told to
// choose another key.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "input/app.h"
#include "platform/input/key_listener.h"
#include "shortcut/orvik_keys.h"

namespace sorvi::fn_key {

// After each registration or unregistration of the key-listener backend.
void refresh(input::App& app, const shortcut::orvik_keys::Bindings& bindings, ::orvik_keys::BlockedHotkeys& blocked);

namespace tap {
// Body of the thread "fn-tap".
void run(input::App& app);
platform::input::TapVerdict callback(input::App& app, platform::input::EventTap& tap,
                                     const platform::input::TapEvent& ev);
}  // namespace tap

struct FnKeyStatus {
    bool fn_is_shortcut = false;
    std::optional<std::int32_t> usage;
    bool needs_hint = false;
    bool operator==(const FnKeyStatus&) const = default;
};
nlohmann::ordered_json to_json(const FnKeyStatus& s);

// Commands.
FnKeyStatus sorvi_fn_key_status(input::App& app);
std::expected<void, std::string> sorvi_open_keyboard_settings(input::App& app);

}  // namespace sorvi::fn_key
