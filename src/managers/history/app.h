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
#include "settings/store.h"

namespace managers::history {

// Sends one event (its name and compact JSON payload) to every web view,
// then to the in-application listeners; the error is the shell's.
using EmitFn = std::function<std::expected<void, std::string>(std::string_view event, const std::string& json)>;

// The signed-in account's user id (the account state loaded once first);
// none when nobody is signed in.
using OwnerFn = std::function<std::optional<std::string>()>;

struct HistoryApp {
    settings::SettingsHost* settings = nullptr;
    EmitFn emit;
    OwnerFn owner;
    std::shared_ptr<platform::Clock> clock;  // default_clock() when null
};

inline constexpr std::string_view kLogTarget = "orvik_app_lib::managers::history";

}  // namespace managers::history
