/*
 * Delivers a text to the focused application by the configured method: typed, pasted through the
 * clipboard or given to a script. Both paste entry points go through paste_text, which holds the
 * layer's paste lock, prepares the text, runs the method and then sees to auto-submit and the
 * final clipboard copy. clipboard_paste waits for held modifiers, keeps the user's clipboard and
 * tries the reliable transaction before the variant with fixed delays. paste returns without
 * waiting for the target to read the text, while paste_read and the PasteTarget built on it do
 * wait.
 */
#include "clipboard/clipboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "input/main_step.h"
#include "input/paste_keys.h"
#include "input/simulator.h"
#include "platform/base/log.h"

namespace clipboard {
namespace {

constexpr const char* kTarget = "orvik_app_lib::clipboard";
constexpr const char* kWaitTarget = "orvik_app_lib::paste_tx";
constexpr auto kModifierWait = std::chrono::milliseconds(300);
constexpr auto kModifierPoll = std::chrono::milliseconds(5);
constexpr auto kShortcutReleaseWait = std::chrono::seconds(1);
constexpr auto kBeforeSubmit = std::chrono::milliseconds(50);

using settings::PasteMethod;
namespace pb = platform::pasteboard;

// Trailing spaces are looked through, but no other blanks: "hi\n  " counts as ending with a line
// feed, "hi\n\t" does not. An empty or all-space text gives false.
bool ends_with_line_feed(const std::string& t) {
    const auto last = t.find_last_not_of(' ');
    return last != std::string::npos && t[last] == '\n';
}

// Trims both ends and leaves inner line feeds alone: " \na\nb \n" becomes "a\nb". A text of
// nothing but spaces and line feeds becomes empty.
std::string strip_spaces_and_line_feeds(const std::string& t) {
    const auto b = t.find_first_not_of(" \n");
    if (b == std::string::npos) return {};
    return t.substr(b, t.find_last_not_of(" \n") - b + 1);
}

// Waits (real time) up to 1 s for the desktop's shortcut to be let go (a
// take ended by its press pastes once its keys are up), then up to 300 ms
// for the modifiers to be released.
void wait_for_modifiers(input::App& app) {
    // Gives no result when a bound runs out, so the caller must test the modifiers again
    // afterwards.
    if (app.hot_keys && app.hot_keys->shortcut_held()) {
        const auto since = std::chrono::steady_clock::now();
        while (app.hot_keys->shortcut_held() && std::chrono::steady_clock::now() - since < kShortcutReleaseWait)
            std::this_thread::sleep_for(kModifierPoll);
        platform::log::debug(kWaitTarget, "[paste] waited {} for the shortcut's release",
                             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since));
    }
    const auto start = std::chrono::steady_clock::now();
    while (input::modifiers_held(app)) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= kModifierWait) break;
        // The last sleep is cut to the time left, so polling does not overrun the bound: with 298
        // ms gone it sleeps 2 ms, not 5.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kModifierPoll, kModifierWait - waited));
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= std::chrono::milliseconds(1))
        platform::log::debug(kWaitTarget, "[paste] waited {} for modifiers to be released",
                             std::chrono::duration_cast<std::chrono::milliseconds>(waited));
}

using Deadline = std::chrono::steady_clock::time_point;

// Runs `fn` on the main thread while that thread holds the simulator lock. `fn` is copied into the
// step because the step may still run after the caller has given up at the deadline; what `fn`
// captures must therefore not refer to the caller's locals.
std::expected<void, std::string> locked_step(input::App& app,
                                             std::function<std::expected<void, std::string>(input::LockedSimulator&)> fn,
                                             Deadline deadline) {
    return input::on_main_thread<void>(
        app,
        [&app, fn]() -> std::expected<void, std::string> {
            auto sim = input::lock_simulator(app);
            if (!sim) return std::unexpected(sim.error());
            return fn(*sim);
        },
        deadline);
}

// Reads what the user's clipboard holds (and the primary selection, where
// the focused window's chord pastes it) on the paste's thread, never the
// main one, all of it within kKeepBound and the paste's deadline; or why it
// cannot be kept whole. The focus is read first, once for the paste.
std::expected<paste_tx::Kept, std::string> keep_users(input::App& app, PasteMethod method, Deadline deadline) {
    // The earlier of the two limits counts, so a slow read cannot use up more than its own share
    // or pass the paste's deadline.
    const auto by = std::min(deadline, std::chrono::steady_clock::now() + paste_tx::kKeepBound);
    const auto since = std::chrono::steady_clock::now();
    // Where an earlier paste's transcript still stands, what it keeps.
    auto pending = paste_tx::pending_kept(app);
    paste_tx::Kept kept;
    kept.focus = input::paste_focus(app);
    // Content kept by a pending paste is taken over. Reading the clipboard instead would pick up
    // that paste's transcript and later restore it as the user's own.
    auto clipboard = pending.clipboard ? std::move(*pending.clipboard) : paste_tx::keep_whole(*app.pasteboard, by);
    if (!clipboard) return std::unexpected(clipboard.error());
    kept.clipboard = std::move(*clipboard);
    // The primary selection is read only when the chord would paste from it. If it cannot be kept,
    // the whole call fails, even though the clipboard was read.
    if (input::paste_chord_for(method, kept.focus).primary && app.primary) {
        auto primary = pending.primary ? std::move(*pending.primary) : paste_tx::keep_whole(*app.primary, by);
        if (!primary) return std::unexpected("the primary selection: " + primary.error());
        kept.primary = std::move(*primary);
    }
    platform::log::debug(kTarget, "[paste] read the user's clipboard in {}",
                         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since));
    return kept;
}

// The paste through the clipboard with fixed delays.
std::expected<void, std::string> legacy_paste(input::App& app, const std::string& text, const settings::AppSettings& s,
                                              const paste_tx::Kept& kept, Deadline deadline, bool* unset) {
    // A value returned here is an error. `unset` tells paste_text that the clipboard could not be
    // set, which lets it type the text instead.
    if (auto e = set_text_transient(app, text)) {
        *unset = true;
        return std::unexpected(*e);
    }
    auto chord_of = input::paste_chord_for(s.paste_method, kept.focus, app.primary != nullptr);
    // Shift+Insert pastes the primary selection in many applications.
    bool on_primary = chord_of.primary && app.primary && kept.primary;
    if (on_primary) {
        if (auto w = app.primary->write({{{pb::kTextType, text}, {pb::kTransientType, ""}}}); !w) {
            platform::log::warn(kTarget, "The primary selection could not be set: {}", w.error());
            on_primary = false;
        }
    }
    // Without the dictation on the primary selection, a window that would
    // paste it gets the key that pastes the clipboard alone.
    if (chord_of.primary && !on_primary) chord_of = input::paste_chord_for(s.paste_method, kept.focus, false);
    // Placed between setting the clipboard and sending the chord.
    if (s.paste_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(s.paste_delay_ms));
    const PasteMethod method = chord_of.method;
    auto chord = locked_step(
        app,
        [&app, method](input::LockedSimulator& sim) -> std::expected<void, std::string> {
            // Tested again on the main thread just before the keys go out, because a modifier
            // pressed during the delay would join the chord and change its meaning.
            // clipboard_paste recognises this error and tries again.
            if (input::modifiers_held(app)) return std::unexpected(std::string(input::kModifierHeld));
            return input::send_paste_chord(app, sim, method);
        },
        deadline);
    // Gives the target time to fetch the text; restoring too early would make it paste the user's
    // old content.
    if (s.paste_delay_after_ms) std::this_thread::sleep_for(std::chrono::milliseconds(s.paste_delay_after_ms));
    if (on_primary)
        if (auto r = paste_tx::restore_to(*app.primary, *kept.primary); !r)
            platform::log::error(kTarget, "Could not restore the primary selection: {}", r.error());
    // Runs whether or not the chord was sent, so a retry starts from the user's clipboard again. A
    // failed restore is only logged; the result is that of the chord.
    if (auto restored = paste_tx::restore_to(*app.pasteboard, kept.clipboard); !restored)
        platform::log::error(kTarget, "Could not restore the clipboard: {}", restored.error());
    return chord;
}

// The clipboard methods, with the reliable transaction when it is on; a
// held modifier sends the paste back to the wait, 3 s in all. All their
// clipboard work (reading the user's clipboard, the main thread's steps)
// ends by one deadline, kClipboardBound after the start; a user's clipboard
// that cannot be read whole by then sets `not_kept` and changes nothing.
std::expected<void, std::string> clipboard_paste(input::App& app, const std::string& text,
                                                 const settings::AppSettings& s, bool submit, bool* settled,
                                                 std::shared_ptr<paste_tx::ReadTracker>* reads, bool* unset,
                                                 bool* not_kept) {
    // Two limits on two clocks: retries over held modifiers are measured on the app's clock,
    // clipboard work on real time. Both are set once before the loop, so a retry does not renew
    // them.
    const auto deadline = app.clock->now() + kModifierRetryBound;
    const auto clipboard_deadline = std::chrono::steady_clock::now() + kClipboardBound;
    auto out_of_time = [&] {
        if (app.clock->now() < deadline) return false;
        platform::log::warn(kTarget, "Modifier keys stayed held for {} s; giving up the paste", kModifierRetryBound.count());
        return true;
    };
    for (;;) {
        wait_for_modifiers(app);
        if (input::modifiers_held(app)) {
            // Still held: the clipboard is not touched until they go.
            if (out_of_time()) return std::unexpected(std::string(input::kModifierHeld));
            // This does not spin: the next round spends up to 300 ms in wait_for_modifiers while a
            // key stays down.
            continue;
        }
        // Read anew in each round, since the user may have copied something else between attempts.
        auto kept = keep_users(app, s.paste_method, clipboard_deadline);
        if (!kept) {
            *not_kept = true;
            return std::unexpected(kept.error());
        }
        std::expected<void, std::string> r;
        bool legacy = !s.reliable_paste;
        if (s.reliable_paste) {
            auto started = paste_tx::start_reliable_paste(app, text, s.paste_method, submit, s.auto_submit_key,
                                                          s.clipboard_handling, *kept, clipboard_deadline);
            // The transaction was given the submit key and the clipboard handling, so `settled`
            // makes paste_text skip its own versions of both. `reads` lets paste_read wait for the
            // target.
            if (started) {
                *settled = true;
                *reads = std::move(*started);
                return {};
            }
            r = std::unexpected(started.error());
            // A held modifier is no reason to fall back: it skips the legacy paste and goes round
            // the loop again. Other errors use the legacy paste in this same round.
            if (r.error() != input::kModifierHeld) {
                platform::log::warn(kTarget, "Reliable paste unavailable ({}); falling back to legacy paste", r.error());
                legacy = true;
            }
        }
        if (legacy) {
            r = legacy_paste(app, text, s, *kept, clipboard_deadline, unset);
            // Success and lasting errors end the loop; only a held modifier leads to another
            // attempt, as long as time remains.
            if (r || r.error() != input::kModifierHeld) return r;
        }
        if (out_of_time()) return std::unexpected(std::string(input::kModifierHeld));
    }
}

std::expected<void, std::string> run_script(input::App& app, const std::optional<std::string>& path_opt,
                                            const std::string& text) {
    if (!path_opt || path_opt->empty()) return std::unexpected(std::string("External script path is not configured"));
    const std::string& path = *path_opt;
    platform::log::info(kTarget, "Pasting via external script: {}", path);
    auto fail_exec = [&](const std::string& why) {
        return std::unexpected("Failed to execute external script '" + path + "': " + why);
    };
    // Checked at each paste, before the program is started. The text is then passed as one
    // argument, with spaces and line feeds kept inside it.
    if (auto refusal = script_refusal(path)) return fail_exec(*refusal);
    if (!app.spawner) return fail_exec("no way to start programs");
    platform::system::SpawnRequest req;
    req.program = path;
    req.args = {text};
    req.stdin_mode = req.stdout_mode = req.stderr_mode = platform::system::Stdio::Null;
    auto child = app.spawner->spawn(req);
    if (!child) return fail_exec(child.error().message());
    const auto deadline = app.clock->now() + kScriptBound;
    std::optional<platform::system::ExitStatus> status;
    while (!status && app.clock->now() < deadline) status = (*child)->wait_for(std::chrono::milliseconds(10));
    bool killed = false;
    if (!status) {
        // Waiting after the kill collects the child, which would otherwise stay as a zombie. A
        // script that finished just before the kill still reports its own status, so it can count
        // as a success.
        killed = (*child)->kill(SIGKILL);
        status = (*child)->wait();
        if (!status) return fail_exec("it could not be waited for");
    }
    if (status->success()) return {};
    std::string code;
    // A zero signal means the script exited by itself, so the number is its exit code. Otherwise
    // the message tells the kill at the bound from a signal sent by something else.
    if (status->signal == 0) code = std::to_string(status->code);
    else if (killed) code = "none (killed after " + std::to_string(kScriptBound.count()) + " s)";
    else code = "none (ended by signal " + std::to_string(status->signal) + ")";
    return std::unexpected("External script '" + path + "' failed with exit code " + code);
}

}  // namespace

// The first check that fails gives the reason; no value means that all passed. stat follows
// symbolic links, so type, owner and mode are those of the link's target. A mode of 0775 is
// refused for its group write bit, while 0755 passes that check.
std::optional<std::string> script_refusal(const std::string& path) {
    if (path.empty() || path.front() != '/') return "the path is not absolute";
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (::access(path.c_str(), X_OK) != 0) return "not executable";
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return "owned by another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return std::nullopt;
}

namespace {

std::expected<void, std::string> paste_text(input::App& app, const std::string& input_text,
                                            std::shared_ptr<paste_tx::ReadTracker>* reads, bool* typed_instead,
                                            std::string* not_typed) {
    // Held to the end of the function, delays included, so pastes run one after another and do not
    // mix their clipboard changes. The wait in paste_read comes after this lock is released.
    std::lock_guard paste_lock(app.layer->paste_lock);
    const auto s = app.load_settings();
    // Decided on the text as it came in. "hello\n" switches auto-submit off even when the direct
    // method strips that line feed below.
    const bool submit = s.auto_submit && !ends_with_line_feed(input_text);
    std::string text = input_text;
    // Only a leading or trailing line feed triggers the strip, which then takes the outer spaces
    // too: " hi\n" becomes "hi", but " hi " keeps its spaces.
    if (s.paste_method == PasteMethod::Direct && ((!text.empty() && text.front() == '\n') || ends_with_line_feed(text)))
        text = strip_spaces_and_line_feeds(text);
    // Nothing left to deliver counts as success. The check must also stay ahead of text.back(),
    // which needs a character.
    if (text.empty()) return {};
    if (s.append_trailing_space && text.back() != '\n') text += ' ';
    platform::log::info(kTarget, "Using paste method: {}, delay before: {}ms, delay after: {}ms",
                        input::paste_method_name(s.paste_method), s.paste_delay_ms, s.paste_delay_after_ms);
    // Every method but these sends keys, which the desktop may still be asked to allow.
    if (s.paste_method != PasteMethod::NoPaste && s.paste_method != PasteMethod::ExternalScript)
        if (auto ready = input::wait_simulator_ready(app); !ready) return ready;
    std::expected<void, std::string> r;
    bool settled = false;
    // Written by the typing step, which may still run after this gave up on it.
    const auto rest = std::make_shared<std::string>();
    // The inner step owns a copy of the text and a share of `rest`, because it may run on after
    // this function has returned.
    const auto type_it = [&app, &text, &rest] {
        return input::on_main_thread<void>(app, [&app, text, rest]() { return input::paste_text_direct(app, text, rest.get()); });
    };
    switch (s.paste_method) {
        case PasteMethod::Direct:
            r = type_it();
            break;
        case PasteMethod::NoPaste: platform::log::info(kTarget, "PasteMethod::None selected - skipping paste action"); break;
        case PasteMethod::ExternalScript: r = run_script(app, s.external_script_path, text); break;
        default: {
            // The clipboard methods need a clipboard the program may set (a
            // display; on Wayland the compositor's clipboard control): where
            // it cannot, the text is typed instead.
            bool unset = !app.pasteboard, not_kept = false;
            // Starts out as unset when there is no clipboard at all, which leads straight to
            // typing.
            r = app.pasteboard ? clipboard_paste(app, text, s, submit, &settled, reads, &unset, &not_kept)
                               : std::unexpected(std::string(kNoClipboard));
            // Typing is limited to these two cases. Other errors, such as a modifier that stayed
            // held, are returned as they are.
            if (!r && (unset || not_kept)) {
                // Typed, the text leaves the user's clipboard as it was.
                platform::log::warn(kTarget, "The clipboard cannot be {} ({}); typing the text instead",
                                    unset ? "set" : "kept", r.error());
                r = type_it();
                *typed_instead = r.has_value();
            }
            break;
        }
    }
    // A step given up on (dropped) may still be running: its rest is not read.
    if (!r && not_typed && r.error() != input::kMainThreadDropped) *not_typed = *rest;
    // A settled paste has already dealt with the submit key and the clipboard, so repeating them
    // here would submit twice.
    if (!r || settled) return r;
    if (submit && s.paste_method != PasteMethod::NoPaste) {
        std::this_thread::sleep_for(kBeforeSubmit);
        const auto key = s.auto_submit_key;
        // The text is already delivered, so a failed submit key is logged and the paste still
        // counts as done.
        if (auto k = locked_step(
                app,
                [&app, key](input::LockedSimulator& sim) { return input::send_auto_submit_key(app, sim, key); },
                std::chrono::steady_clock::now() + input::kMainStepBound);
            !k)
            platform::log::warn(kTarget, "Paste succeeded, but auto-submit failed: {}", k.error());
    }
    // Comes last because the paste may have restored the user's clipboard, which would undo an
    // earlier copy. It is skipped after typing in place of a paste. The callers must pass
    // `typed_instead` as false, since it is only written on that fallback.
    if (s.clipboard_handling == settings::ClipboardHandling::CopyToClipboard && !*typed_instead)
        if (auto e = set_text_transient(app, text)) return std::unexpected(*e);
    return {};
}

}  // namespace

std::expected<void, std::string> paste(input::App& app, const std::string& text) {
    std::shared_ptr<paste_tx::ReadTracker> reads;
    bool typed_instead = false;
    // The tracker is dropped on return, so success here says nothing about whether the target read
    // the text.
    return paste_text(app, text, &reads, &typed_instead, nullptr);
}

std::expected<PasteDone, std::string> paste_read(input::App& app, const std::string& text, std::string* not_typed) {
    std::shared_ptr<paste_tx::ReadTracker> reads;
    PasteDone done;
    if (auto r = paste_text(app, text, &reads, &done.typed_instead, not_typed); !r) return std::unexpected(r.error());
    // Without a tracker there is nothing to wait for: typed, scripted and legacy pastes count as
    // done at once.
    if (!reads) return done;
    switch (paste_tx::wait_for_target_read(reads)) {
        case paste_tx::TargetRead::read: return done;
        case paste_tx::TargetRead::not_read: return std::unexpected(std::string(kNotRead));
        case paste_tx::TargetRead::wait_ended: break;
    }
    return std::unexpected(std::string(kWaitEnded));
}

namespace {

// Holds the app weakly, so a target that outlives the input layer does not keep it alive. Each
// call locks it for its own duration; once it is gone, paste and copy return an error and begin
// does nothing.
class InputPasteTarget final : public PasteTarget {
public:
    explicit InputPasteTarget(std::weak_ptr<input::App> app) : app_(std::move(app)) {}
    std::expected<PasteDone, PasteError> paste(const std::string& text) override {
        auto a = app_.lock();
        if (!a) return std::unexpected(PasteError{PasteError::Kind::Failed, kLayerEnded});
        std::string not_typed;
        auto r = clipboard::paste_read(*a, text, &not_typed);
        // paste_read reports errors as text, so the ended wait is told from a real failure by
        // comparing with kWaitEnded. Changing what paste_read returns there would turn it into
        // Kind::Failed. The untyped rest travels along with the error.
        if (!r)
            return std::unexpected(PasteError{
                r.error() == kWaitEnded ? PasteError::Kind::WaitEnded : PasteError::Kind::Failed, r.error(), not_typed});
        return *r;
    }
    void begin() override {
        if (auto a = app_.lock()) paste_tx::end_pending_wait(*a);
    }
    std::optional<std::string> copy(const std::string& text) override {
        auto a = app_.lock();
        if (!a) return std::string(kLayerEnded);
        return set_text_transient(*a, text);
    }

private:
    static constexpr const char* kLayerEnded = "the input layer has ended";
    std::weak_ptr<input::App> app_;
};

}  // namespace

std::shared_ptr<PasteTarget> paste_target_of(std::weak_ptr<input::App> app) {
    return std::make_shared<InputPasteTarget>(std::move(app));
}

}  // namespace clipboard
