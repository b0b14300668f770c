#pragma once
// Learning from the user's own edits: after a paste into another
// application, one short-lived watch ("auto-rett") follows the pasted span
// in the focused text field and, when the user leaves the field or sends
// the text with Return, stores the edited text as the history entry's
// automatic correction. Only reads the field. One watch at a time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/accessibility/text_field.h"
#include "platform/base/cancellation.h"
#include "platform/base/clock.h"
#include "sorvi/auto_rett/span.h"

namespace sorvi::auto_rett {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::auto_rett";

// The last successful paste.
struct LastPaste {
    platform::Clock::steady_time time{};
    std::uint64_t key_count = 0;
    std::int32_t pid = 0;
    bool ends_with_line_break = false;
};
std::optional<LastPaste> last_paste();

// Shared by the paste step (cancel), the key listener (poke) and the watch.
struct WatchToken {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    bool poked = false;
    platform::CancellationToken wake;  // the clock's sleep of the current wait
    void cancel();
    void poke();
};

struct Frontmost {
    std::optional<std::int32_t> pid;
    std::optional<std::string> bundle_id;
};

// The waits, with their usual values.
struct Waits {
    std::chrono::milliseconds first{350}, tree_retry{500}, second_look{400}, third_look{1000}, poll{750},
        after_return{250}, longest{120'000};
};

struct WatchApp {
    std::shared_ptr<platform::Clock> clock;  // the process clock when unset
    std::shared_ptr<platform::accessibility::TextFields> fields;
    std::function<bool()> learning_on;  // `learn_from_corrections`
    std::function<Frontmost()> frontmost;
    std::int32_t own_pid = 0;
    std::function<std::uint64_t()> key_presses;
    std::function<std::string()> app_kind;  // the dictation's app-kind label
    // The history's automatic correction: entry id, text or none, detail;
    // the message to log.
    std::function<std::string(std::int64_t, std::optional<std::string>, const std::string&)> store;
    Waits waits;
};

// One read of the field: none when it cannot be read.
std::optional<SpanRead> find_pasted_span(const platform::accessibility::TextElement& element, std::string_view pasted,
                                         std::int64_t n, std::optional<Hint> hint);

// After every paste attempt: with the pasted text and the new entry's id,
// or with no text after a paste that failed.
void start_watch(const WatchApp& app, std::optional<std::string> pasted, std::optional<std::int64_t> entry_id);
void cancel_watch();
// Return or Enter pressed: the current watch looks at once.
void poke_auto_rett();

// For tests: whether a watch thread is running.
bool watch_running();

}  // namespace sorvi::auto_rett
