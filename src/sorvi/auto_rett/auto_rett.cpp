/*
 * Watches a pasted text in another application's field and hands the user's edited version to the
 * history. start_watch records the paste, cancels the previous watch and spawns a worker that runs
 * Watch::run, which polls the field through find_pasted_span until the field loses focus, the text
 * is sent, time runs out or the token is cancelled. Other threads reach the worker through the
 * shared WatchToken: cancel_watch ends it and poke_auto_rett makes it look early. The paste, the
 * current token and the list of switched applications each have their own mutex.
 */
#include "sorvi/auto_rett/auto_rett.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "platform/base/lifetime.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "sorvi_text/unicode.h"

namespace sorvi::auto_rett {

namespace log = platform::log;
using platform::accessibility::TextElement;

namespace {

std::mutex g_paste_mu;
std::optional<LastPaste> g_paste;
std::mutex g_token_mu;
std::shared_ptr<WatchToken> g_token;
std::mutex g_apps_mu;
// Bundle and pid pairs whose accessibility flag has been tried, oldest first, so that one process
// is not asked again at each paste.
std::deque<std::pair<std::string, std::int32_t>> g_enabled_apps;
std::atomic<int> g_running{0};

constexpr std::string_view kChromium[] = {"com.google.chrome", "com.microsoft.edgemac", "com.brave.browser",
                                          "com.vivaldi.vivaldi", "company.thebrowser.browser", "org.chromium.chromium"};

// Waits on the token: true when it was cancelled. A poke ends the wait and
// is reported through `poked`.
bool wait_or_cancel(WatchToken& t, platform::Clock& clock, std::chrono::milliseconds d, bool* poked = nullptr) {
    // The program's quit ends the watch too.
    platform::CancellationToken wake = platform::lifetime::quit_token().child();
    {
        // The flags are checked and the wake token is published under one lock. A cancel or poke
        // therefore either shows in the flags here or reaches the token of this very wait; with
        // two separate locks it could fall between them and the sleep would run its full time.
        std::lock_guard lk(t.mu);
        if (t.cancelled || platform::lifetime::quitting()) return true;
        // A poke that arrived between two waits is used up here without sleeping. Callers that
        // pass no `poked` leave the flag set, so a Return pressed during the opening waits is
        // still there for the first polling wait.
        if (t.poked && poked) {
            t.poked = false;
            *poked = true;
            return false;
        }
        t.wake = wake;
    }
    clock.sleep_for(d, wake);
    std::lock_guard lk(t.mu);
    if (t.poked && poked) {
        t.poked = false;
        *poked = true;
    }
    return t.cancelled || platform::lifetime::quitting();
}

// `edited` has an empty reason because run() stores such a read and returns before asking for one.
const char* reason_of(const std::optional<SpanRead>& r) {
    if (!r) return "field no longer readable";
    switch (r->verdict) {
        case Verdict::unchanged: return "unchanged";
        case Verdict::rewritten: return "rewritten, not a correction";
        case Verdict::gone: return "gone from the field";
        case Verdict::edited: return "";
    }
    return "";
}

std::string detail_of(const std::optional<SpanRead>& r) {
    if (!r) return {};
    return " (" + std::to_string(r->matched) + " of " + std::to_string(r->pasted_words) + " words kept)";
}

// A read in which the span was found, with the key-press count at that moment so that later typing
// can be measured against it.
struct Seen {
    Verdict verdict;
    std::string text;
    std::uint64_t keys = 0;
};

// The state of one watch. The worker's lambda holds it by shared_ptr, so it outlives the
// start_watch call that made it.
struct Watch {
    WatchApp app;
    std::shared_ptr<WatchToken> token;
    std::string pasted;
    std::int64_t n = 0;
    std::int64_t entry = 0;
    std::string kind;
    std::int32_t pid = 0;
    std::optional<std::string> bundle;

    platform::Clock& clock() const { return app.clock ? *app.clock : *platform::default_clock(); }
    std::uint64_t keys() const { return app.key_presses ? app.key_presses() : 0; }
    bool wait(std::chrono::milliseconds d, bool* poked = nullptr) const { return wait_or_cancel(*token, clock(), d, poked); }

    // Gives nothing when the focus has moved to another process, so the watch starts in the
    // application that received the paste.
    std::shared_ptr<TextElement> focused() const {
        auto e = app.fields->focused_element();
        if (!e || e->pid() != pid) return nullptr;
        return e;
    }
    void finish(const std::string& message) const {
        log::info(kTarget, "Auto-rett: entry {} in {}: {}", entry, kind, message);
    }
    void store(std::optional<std::string> text, const std::string& detail) const {
        finish(app.store ? app.store(entry, std::move(text), detail) : std::string("no correction: history unavailable"));
    }

    // Asks the application to expose its accessibility tree, and returns true just when a flag was
    // accepted in this call. run() uses that answer to allow extra time for the field to become
    // readable.
    bool switch_tree_on() const {
        if (!bundle) return false;
        {
            std::lock_guard lk(g_apps_mu);
            if (std::ranges::find(g_enabled_apps, std::pair(*bundle, pid)) != g_enabled_apps.end()) return false;
            // A restarted application has a new pid, so its old entry is dropped and the flag is
            // tried again. The pair is recorded before the attempt, which means that a refusal is
            // remembered as well.
            std::erase_if(g_enabled_apps, [&](const auto& e) { return e.first == *bundle; });
            while (g_enabled_apps.size() >= 64) g_enabled_apps.pop_front();
            g_enabled_apps.emplace_back(*bundle, pid);
        }
        std::string answer = "not accepted";
        if (app.fields->set_app_flag(pid, "AXManualAccessibility", true)) {
            answer = "AXManualAccessibility";
        } else {
            const std::string low = sorvi_text::to_lower(*bundle);
            if (std::ranges::any_of(kChromium, [&](std::string_view b) { return low.starts_with(b); }) &&
                app.fields->set_app_flag(pid, "AXEnhancedUserInterface", true))
                answer = "AXEnhancedUserInterface";
        }
        log::info(kTarget, "Auto-rett: accessibility tree of a {} app (pid {}): {}", kind, pid, answer);
        return answer != "not accepted";
    }

    // Works in three stages: get a readable, non-secure field; confirm that the paste arrived
    // unchanged; then follow the span until an end condition and decide from what was last read.
    void run() {
        const auto started = clock().now();
        app.fields->set_messaging_timeout(std::chrono::milliseconds(500));
        const bool just_on = switch_tree_on();
        bool cancelled = wait(app.waits.first);
        auto element = focused();
        // Retries apply just after the flag was set, while the field reports no character count.
        // With the usual waits this adds up to 3 times 500 ms to the first 350 ms.
        for (int i = 0; just_on && !cancelled && i < 3 && element && !element->number_of_characters(); ++i) {
            cancelled = wait(app.waits.tree_retry);
            element = focused();
        }
        if (!element) return finish("skipped: no readable field");
        if (app.fields->secure_input_enabled() || element->role() == "AXSecureTextField" ||
            element->subrole() == "AXSecureTextField")
            return finish("skipped: secure field");

        // The starting point must be an unchanged paste, since otherwise a later difference could
        // not be put down to the user. The usual looks come after 350 ms, then 400 ms and 1000 ms
        // more; if none shows the text intact, nothing is stored.
        std::optional<SpanRead> read = find_pasted_span(*element, pasted, n, std::nullopt);
        for (auto d : {app.waits.second_look, app.waits.third_look}) {
            if ((read && read->verdict == Verdict::unchanged) || cancelled) break;
            cancelled = wait(d);
            read = find_pasted_span(*element, pasted, n, std::nullopt);
        }
        if (!read || read->verdict != Verdict::unchanged) return finish("skipped: the pasted text was not seen in the field");

        std::optional<Seen> last_seen, at_return;
        // The hint moves along with the span, so text inserted before it does not lose it. A
        // `gone` read carries no position, so the previous hint is kept.
        Hint hint{read->start, read->length};
        while (!cancelled) {
            bool poked = false;
            cancelled = wait(at_return ? app.waits.after_return : app.waits.poll, &poked);
            // Cancelling skips the new read but not the decision below, so an edit seen at the
            // previous poll is still stored when the next paste ends this watch.
            if (cancelled) break;
            read = find_pasted_span(*element, pasted, n, hint);
            if (read && read->verdict != Verdict::gone) hint = {read->start, read->length};
            const bool app_in_front = app.frontmost && app.frontmost().pid == pid;
            auto current = app.fields->focused_element();
            const bool has_focus = app_in_front && current && current->same_as(*element);
            const bool found = read && read->verdict != Verdict::gone;
            if (found) last_seen = Seen{read->verdict, read->text, keys()};
            // Return may send the text or just add a line break. The span is remembered here and
            // looked at again after the shorter wait: if it has vanished the text was sent, and if
            // it is still there the watch goes on.
            if (poked && has_focus) {
                if (found) at_return = Seen{read->verdict, read->text, keys()};
                else at_return.reset();
            } else if (at_return) {
                if (!found) {
                    if (at_return->verdict == Verdict::edited) return store(at_return->text, " (sent with Enter)");
                    return store(std::nullopt, " (sent with Enter)");
                }
                at_return.reset();
            }
            // Tested after the read, so that the state in which the user left the field still
            // counts.
            if (!has_focus) break;
            if (clock().now() - started > app.waits.longest) break;
        }
        // Decide from the last read.
        std::optional<std::string> text;
        // When the text has disappeared, the last edited version counts if at most one key was
        // pressed since it was read. A single Return that empties the field passes with a
        // difference of 1; deleting the text with five key presses gives 5 and stores nothing.
        if (read && read->verdict == Verdict::edited) {
            text = read->text;
        } else if ((!read || read->verdict == Verdict::gone) && last_seen && last_seen->verdict == Verdict::edited &&
                   keys() - last_seen->keys <= 1) {
            text = last_seen->text;
        }
        const std::string detail = detail_of(read);
        if (text) return store(std::move(text), detail);
        finish(std::string("no correction: ") + reason_of(read) + detail);
    }
};

}  // namespace

// Sets a flag that stays set, and ends the current sleep. Later waits on this token return at
// once, whereas a poke is cleared by the wait that reports it.
void WatchToken::cancel() {
    std::lock_guard lk(mu);
    cancelled = true;
    wake.cancel();
    cv.notify_all();
}

void WatchToken::poke() {
    std::lock_guard lk(mu);
    poked = true;
    wake.cancel();
    cv.notify_all();
}

std::optional<LastPaste> last_paste() {
    std::lock_guard lk(g_paste_mu);
    return g_paste;
}

// Reads a window of the field around the place where the paste should be and lets find_in_window
// locate it there. Offsets count UTF-16 units, with `u` as the expected start and `c` as the
// expected end.
std::optional<SpanRead> find_pasted_span(const TextElement& element, std::string_view pasted, std::int64_t n,
                                         std::optional<Hint> hint) {
    std::int64_t L = 0;
    if (auto c = element.number_of_characters(); c && *c >= 0) {
        L = *c;
    } else if (auto v = element.value()) {
        L = static_cast<std::int64_t>(v->size());
    } else {
        return std::nullopt;
    }
    std::int64_t u = 0, c = 0;
    if (hint) {
        u = hint->start;
        c = hint->start + hint->length;
    } else if (auto sel = element.selected_range()) {
        // After a paste the caret normally stands at its end. With the caret at 120 and a paste of
        // 20 units, the expected start is 100; the max keeps it from going below zero.
        c = sel->location + sel->length;
        u = std::max<std::int64_t>(0, c - n);
    } else {
        // With neither hint nor selection the whole field is searched, which is allowed just when
        // it is at most kWholeFieldSlack longer than the paste.
        if (L > n + kWholeFieldSlack) return std::nullopt;
        u = 0;
        c = L;
    }
    const std::int64_t from = std::clamp<std::int64_t>(u - kWindowMargin, 0, L);
    const std::int64_t to = std::clamp<std::int64_t>(c + kWindowMargin, 0, L);
    if (to <= from) return std::nullopt;
    auto window = element.string_for_range({from, to - from});
    if (!window) return std::nullopt;
    return find_in_window(utf8_of(*window), from, std::clamp<std::int64_t>(u, from, to), pasted);
}

void cancel_watch() {
    std::shared_ptr<WatchToken> t;
    {
        std::lock_guard lk(g_token_mu);
        // Taking the token out leaves no current watch. cancel() runs after the lock is released,
        // so the global mutex and the token's own are not held together.
        t = std::move(g_token);
    }
    if (t) t->cancel();
}

void poke_auto_rett() {
    std::shared_ptr<WatchToken> t;
    {
        std::lock_guard lk(g_token_mu);
        // The token is copied, not moved, because the watch goes on and may be poked again.
        t = g_token;
    }
    if (t) t->poke();
}

bool watch_running() { return g_running.load() > 0; }

void start_watch(const WatchApp& app, std::optional<std::string> pasted, std::optional<std::int64_t> entry_id) {
    platform::Clock& clock = app.clock ? *app.clock : *platform::default_clock();
    if (!pasted) {
        {
            std::lock_guard lk(g_paste_mu);
            g_paste.reset();
        }
        cancel_watch();
        return;
    }
    const Frontmost front = app.frontmost ? app.frontmost() : Frontmost{};
    if (front.pid) {
        const bool line_break = !pasted->empty() && (pasted->back() == '\n' || pasted->back() == '\r');
        // The paste is recorded whether or not a watch follows, so last_paste() also covers pastes
        // made with learning off or without an entry id.
        std::lock_guard lk(g_paste_mu);
        g_paste = LastPaste{clock.now(), app.key_presses ? app.key_presses() : 0, *front.pid, line_break};
    }
    if (!entry_id) return;
    // Comes before the learning check, so a paste that has an entry id ends the previous watch
    // even when learning is now off.
    cancel_watch();
    if (!app.learning_on || !app.learning_on()) return;
    const std::string trimmed(sorvi_text::trim(*pasted));
    if (!front.pid || *front.pid == app.own_pid || trimmed.empty() || !app.fields) return;
    auto token = std::make_shared<WatchToken>();
    {
        std::lock_guard lk(g_token_mu);
        g_token = token;
    }
    auto w = std::make_shared<Watch>();
    w->app = app;
    w->token = token;
    w->pasted = trimmed;
    w->n = utf16_length(trimmed);
    w->entry = *entry_id;
    w->kind = app.app_kind ? app.app_kind() : std::string("annet");
    w->pid = *front.pid;
    w->bundle = front.bundle_id;
    try {
        // Counted before the spawn, so watch_running() is already true when start_watch returns.
        // The catch takes the count back if no worker could be started.
        g_running.fetch_add(1);
        platform::lifetime::spawn_work("auto-rett", [w] {
            w->run();
            g_running.fetch_sub(1);
        });
    } catch (const std::exception& e) {
        g_running.fetch_sub(1);
        log::warn(kTarget, "Auto-rett: could not start the watch: {}", e.what());
    }
}

}  // namespace sorvi::auto_rett
