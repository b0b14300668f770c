#pragma once
// What history reaches through the application handle: the settings, the
// application's event emitter, the signed-in owner and the clock.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/shell/events_fwd.h"
#include "settings/store.h"

namespace managers::history {

// The signed-in account's user id (the account state loaded once first);
// none when nobody is signed in.
using OwnerFn = std::function<std::optional<std::string>()>;

struct HistoryApp {
    settings::SettingsHost* settings = nullptr;
    // The application's event emitter (the shell's, which outlives history):
    // pages first, then in-app listeners. None: events are dropped.
    platform::shell::EventEmitter* events = nullptr;
    OwnerFn owner;
    std::shared_ptr<platform::Clock> clock;  // default_clock() when null
};

inline constexpr std::string_view kLogTarget = "orvik_app_lib::managers::history";

}  // namespace managers::history
