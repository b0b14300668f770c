#pragma once
// A step of the paste that must run on the main thread (keys, the
// pasteboard's snapshot and restore): posted there and waited for, at most
// 5 s. On the main thread itself it runs at once.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "input/app.h"

namespace input {

inline constexpr auto kMainStepBound = std::chrono::seconds(5);
inline constexpr const char* kMainThreadDropped = "Main thread dropped the input request";

template <class R>
std::expected<R, std::string> on_main_thread(App& app, std::function<std::expected<R, std::string>()> step) {
    auto r = app.main_thread->call(std::move(step), kMainStepBound);
    if (r) return std::move(*r);
    if (r.error() == platform::shell::MainThreadError::Refused)
        return std::unexpected("Failed to run input on the main thread: " +
                               std::string(platform::shell::to_string(r.error())));
    return std::unexpected(std::string(kMainThreadDropped));
}

}  // namespace input
