#pragma once
// A step of the paste that must run on the main thread (keys, the
// reliable paste's start): posted there and waited for until the paste's
// deadline (by default 5 s). A step the main thread has not begun by then is
// given up and never runs later; one it has begun is waited for to its end,
// so that a step either has its effect and its answer, or neither. On the
// main thread itself it runs at once.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "input/app.h"

namespace input {

inline constexpr auto kMainStepBound = std::chrono::seconds(5);
inline constexpr const char* kMainThreadDropped = "Main thread dropped the input request";
inline constexpr const char* kMainStepGivenUp =
    "the main thread had not begun the input request by the paste's deadline; it was given up and does not run";

template <class R>
std::expected<R, std::string> on_main_thread(App& app, std::function<std::expected<R, std::string>()> step,
                                             std::chrono::steady_clock::time_point deadline) {
    struct Turn {
        std::mutex mu;
        std::condition_variable ended;
        enum class State { waiting, running, given_up } state = State::waiting;
        std::optional<std::expected<R, std::string>> result;
    };
    auto turn = std::make_shared<Turn>();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto r = app.main_thread->run_and_wait(
        [turn, step = std::move(step)] {
            {
                std::lock_guard lk(turn->mu);
                if (turn->state == Turn::State::given_up) return;
                turn->state = Turn::State::running;
            }
            std::optional<std::expected<R, std::string>> out;
            try {
                out.emplace(step());
            } catch (...) {
                {
                    std::lock_guard lk(turn->mu);
                    turn->result.emplace(std::unexpected(std::string("the input request failed on the main thread")));
                }
                turn->ended.notify_all();
                throw;
            }
            {
                std::lock_guard lk(turn->mu);
                turn->result.emplace(std::move(*out));
            }
            turn->ended.notify_all();
        },
        std::max(left, std::chrono::milliseconds(0)));
    std::unique_lock lk(turn->mu);
    if (!r && r.error() == platform::shell::MainThreadError::Refused)
        return std::unexpected("Failed to run input on the main thread: " +
                               std::string(platform::shell::to_string(r.error())));
    if (!r && turn->state == Turn::State::waiting) {
        turn->state = Turn::State::given_up;
        return std::unexpected(std::string(
            r.error() == platform::shell::MainThreadError::Dropped ? kMainThreadDropped : kMainStepGivenUp));
    }
    turn->ended.wait(lk, [&] { return turn->result.has_value(); });
    return std::move(*turn->result);
}

template <class R>
std::expected<R, std::string> on_main_thread(App& app, std::function<std::expected<R, std::string>()> step) {
    return on_main_thread<R>(app, std::move(step), std::chrono::steady_clock::now() + kMainStepBound);
}

}  // namespace input
