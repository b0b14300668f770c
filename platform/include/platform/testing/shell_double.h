/*
 * Stands in for a desktop shell in tests by keeping every request as plain data instead of showing
 * anything. Code under test reaches it through the shell interfaces, while the test holds the same
 * objects by their concrete types, queues answers or errors beforehand and reads the records
 * afterwards. A window made through the shell is kept in a map by label, so the test can fetch the
 * very object the program uses. Each class guards its own state with its own mutex, and callbacks
 * and handlers run only after that mutex is released, so they may call straight back in.
 */
#pragma once
// For tests: a Shell without pages. Its main thread is a PumpedMainThread
// (the test pumps it, and can make it refuse or drop tasks), events go to a
// RecordingEmitter, windows are records of what was asked of them, the opener
// records, and dialogs answer from a script.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/shell/dialogs.h"
#include "platform/shell/opener.h"
#include "platform/shell/shell.h"
#include "platform/testing/pumped_main_thread.h"
#include "platform/testing/recording_events.h"

namespace platform::testing {

// Answers dialogs in order from what the test queued (an empty queue answers
// "cancel"), and keeps what was shown.
class ScriptedDialogs final : public shell::Dialogs {
public:
    // Answers are used up one per dialog, oldest first. After answer_message(true) and
    // answer_message(false), three messages get true, false and then false again, the last because
    // the queue has run dry.
    void answer_message(bool ok) {
        std::lock_guard lk(mu_);
        messages_.push_back(ok);
    }
    // Queuing nullopt is an explicit cancel that takes its turn in the queue, which lets a test
    // cancel the first dialog and answer the second.
    void answer_open(std::optional<std::vector<std::string>> paths) {
        std::lock_guard lk(mu_);
        opens_.push_back(std::move(paths));
    }
    void answer_save(std::optional<std::string> path) {
        std::lock_guard lk(mu_);
        saves_.push_back(std::move(path));
    }
    // Returns a copy, so the test can walk through it while other threads go on showing messages.
    // Only message dialogs are in it.
    std::vector<shell::MessageDialog> shown() const {
        std::lock_guard lk(mu_);
        return shown_;
    }

    // Answers before it returns, on the calling thread.
    void message(const shell::MessageDialog& d, std::function<void(bool)> done) override {
        bool ok = false;
        {
            std::lock_guard lk(mu_);
            shown_.push_back(d);
            if (!messages_.empty()) {
                ok = messages_.front();
                messages_.pop_front();
            }
        }
        // Called with the lock released: the callback may show another dialog or queue an answer,
        // and both take mu_, which is not recursive and would deadlock if still held.
        done(ok);
    }
    // The dialog's own options are ignored and not recorded; only the queued answer counts. A test
    // can therefore check what came of the choice, but not what the dialog offered.
    void open(const shell::FileDialog&, std::function<void(std::optional<std::vector<std::string>>)> done) override {
        std::optional<std::vector<std::string>> r;
        {
            std::lock_guard lk(mu_);
            if (!opens_.empty()) {
                r = opens_.front();
                opens_.pop_front();
            }
        }
        done(r);
    }
    void save(const shell::FileDialog&, std::function<void(std::optional<std::string>)> done) override {
        std::optional<std::string> r;
        {
            std::lock_guard lk(mu_);
            if (!saves_.empty()) {
                r = saves_.front();
                saves_.pop_front();
            }
        }
        done(r);
    }

private:
    // Mutable so that the const shown() can lock it. It guards the three answer queues and the
    // record of messages.
    mutable std::mutex mu_;
    std::deque<bool> messages_;
    std::deque<std::optional<std::vector<std::string>>> opens_;
    std::deque<std::optional<std::string>> saves_;
    std::vector<shell::MessageDialog> shown_;
};

// A pointer the test moves.
class ScriptedPointer final : public shell::PointerSource {
public:
    void set(std::optional<shell::PointerState> st) {
        std::lock_guard lk(mu_);
        state_ = st;
    }
    // Reading does not use the state up: the same one comes back until the next set(), and nullopt
    // before the first.
    std::optional<shell::PointerState> read() override {
        std::lock_guard lk(mu_);
        return state_;
    }

private:
    std::mutex mu_;
    std::optional<shell::PointerState> state_;
};

// A window that records the requests made of it. fail(text) makes every
// request fail with that text.
class FakeWindow final : public shell::Window {
public:
    // Visibility is read from options_, not from o, which has been moved from by then. Members are
    // initialised in the order they are declared, so options_ must stay declared ahead of
    // visible_.
    explicit FakeWindow(shell::WindowOptions o) : options_(std::move(o)), visible_(options_.visible) {}

    const std::string& label() const override { return options_.label; }
    std::expected<void, std::string> show() override { return act("show", [&] { visible_ = true; }); }
    std::expected<void, std::string> hide() override { return act("hide", [&] { visible_ = false; }); }
    // Nothing in this class clears the flag again: a window once focused reports focus even after
    // hide() or after another window is focused.
    std::expected<void, std::string> set_focus() override { return act("focus", [&] { focused_ = true; }); }
    std::expected<void, std::string> minimize() override { return act("minimize", [&] { minimized_ = true; }); }
    std::expected<void, std::string> unminimize() override { return act("unminimize", [&] { minimized_ = false; }); }
    // Only the call is recorded; rect_ keeps its position, since the window knows no monitor to
    // centre on.
    std::expected<void, std::string> center() override { return act("center", [] {}); }
    std::expected<void, std::string> set_position(int x, int y) override {
        return act("position", [&] { rect_.x = x, rect_.y = y; });
    }
    std::expected<void, std::string> set_size(int w, int h) override {
        return act("size", [&] {
            // With size_later(true) the request is only parked, and a second one before
            // settle_size() replaces the first. Asking for 400 by 300 on a new window still reads
            // back 800 by 600 until it settles.
            if (sized_later_) pending_size_ = {w, h};
            else rect_.width = w, rect_.height = h;
        });
    }
    // The getters leave no entry in calls(), so polling a window does not disturb the order of
    // requests a test compares.
    std::expected<bool, std::string> is_visible() override { return get(visible_); }
    std::expected<bool, std::string> is_minimized() override { return get(minimized_); }
    std::expected<bool, std::string> is_focused() override { return get(focused_); }
    std::expected<shell::Theme, std::string> theme() override { return get(theme_); }
    std::expected<std::string, std::string> title() override { return get(options_.title); }
    std::expected<shell::Rect, std::string> outer_rect() override { return get(rect_); }
    // The same rectangle as outer_rect(): this window has no frame or title bar.
    std::expected<shell::Rect, std::string> inner_rect() override { return get(rect_); }
    std::expected<double, std::string> scale_factor() override { return get(1.0); }
    std::expected<void, std::string> eval(std::string script) override {
        // The script is kept only when the call succeeds. After fail() the "eval" entry still
        // shows in calls(), but scripts() does not grow.
        return act("eval", [&] { scripts_.push_back(std::move(script)); });
    }
    // Sets a flag and no more. The shell still lists the window and refuses a new one with its
    // label until the test calls destroy().
    std::expected<void, std::string> close() override { return act("close", [&] { closed_ = true; }); }
    std::expected<void, std::string> set_zoom(double factor) override { return act("zoom", [&] { zoom_ = factor; }); }
    // A zoom of 1.5 with a text scale of 1.2 gives about 1.8.
    std::expected<double, std::string> page_scale() override { return get(zoom_ * text_scale_); }
    std::expected<void, std::string> set_drawn_area(std::optional<shell::Area> area) override {
        return act("drawn_area", [&] { drawn_area_ = area; });
    }
    std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
        // The recorded name tells the direction, as calls() holds names without their arguments.
        return act(ignore ? "ignore_cursor" : "accept_cursor", [&] { ignore_cursor_ = ignore; });
    }

    // Test controls and records.
    void fail(std::string text) {
        std::lock_guard lk(mu_);
        fail_ = std::move(text);
    }
    void set_theme(shell::Theme t) {
        std::lock_guard lk(mu_);
        theme_ = t;
    }
    // Changes the state without an entry in calls(), as when the user or the window manager does
    // it rather than the program.
    void set_visible(bool v) {
        std::lock_guard lk(mu_);
        visible_ = v;
    }
    void set_minimized(bool m) {
        std::lock_guard lk(mu_);
        minimized_ = m;
    }
    // A size asked for is taken only at settle_size(), as a window system
    // takes a resize after the call (its position at once).
    void size_later(bool later) {
        std::lock_guard lk(mu_);
        sized_later_ = later;
    }
    // Does nothing when no size is pending. Turning size_later off does not apply a parked size;
    // this call is still needed for that.
    void settle_size() {
        std::lock_guard lk(mu_);
        if (pending_size_) rect_.width = pending_size_->first, rect_.height = pending_size_->second;
        pending_size_.reset();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    std::vector<std::string> scripts() const {
        std::lock_guard lk(mu_);
        return scripts_;
    }
    // Handed out by reference without the lock, which holds because options_ is not changed after
    // construction.
    const shell::WindowOptions& options() const { return options_; }
    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    bool ignores_cursor() const {
        std::lock_guard lk(mu_);
        return ignore_cursor_;
    }
    shell::Rect rect() const {
        std::lock_guard lk(mu_);
        return rect_;
    }
    double zoom() const {
        std::lock_guard lk(mu_);
        return zoom_;
    }
    std::optional<shell::Area> drawn_area() const {
        std::lock_guard lk(mu_);
        return drawn_area_;
    }
    // The desktop's text scaling, which the page scale has on top of the zoom.
    void set_text_scale(double s) {
        std::lock_guard lk(mu_);
        text_scale_ = s;
    }

private:
    // Every request goes through here: it is logged first and may fail after, so calls() also
    // lists requests that were refused, and those leave the state untouched. The change f runs
    // under mu_, so it must touch members directly and not call a method that locks.
    template <class F>
    std::expected<void, std::string> act(const char* what, F f) {
        std::lock_guard lk(mu_);
        calls_.push_back(what);
        if (!fail_.empty()) return std::unexpected(fail_);
        f();
        return {};
    }
    // Takes a reference so that a member passed to it is copied while the lock is held. A failure
    // text applies to these reads as well as to requests.
    template <class T>
    std::expected<T, std::string> get(const T& v) const {
        std::lock_guard lk(mu_);
        if (!fail_.empty()) return std::unexpected(fail_);
        return v;
    }

    shell::WindowOptions options_;
    mutable std::mutex mu_;
    bool visible_ = false, focused_ = false, minimized_ = false, closed_ = false, ignore_cursor_ = false;
    bool sized_later_ = false;
    std::optional<std::pair<int, int>> pending_size_;
    shell::Theme theme_ = shell::Theme::Light;
    // The starting rectangle, whatever size the window's options ask for.
    shell::Rect rect_{0, 0, 800, 600};
    double zoom_ = 1.0, text_scale_ = 1.0;
    std::optional<shell::Area> drawn_area_;
    // Empty means requests succeed, so fail("") ends a spell of failures.
    std::string fail_;
    std::vector<std::string> calls_;
    std::vector<std::string> scripts_;
};

// The test sets the public error texts and lists, runs the program's code against the interface,
// and then reads the records. A non-empty error text makes its call fail on every try until the
// test clears it.
class ShellDouble final : public shell::Shell {
public:
    shell::MainThread& main_thread() override { return main; }
    shell::ManagedState& state() override { return managed; }
    shell::EventEmitter& events() override { return emitted; }
    bool has_display() const override { return display; }
    bool display = false;  // a desktop's shell when set, the page shell without a display otherwise

    std::expected<std::shared_ptr<shell::Window>, std::string> create_window(const shell::WindowOptions& o) override {
        std::lock_guard lk(mu_);
        // The scripted error comes before the label check, so it is what the caller sees even for
        // a label already taken.
        if (!create_error.empty()) return std::unexpected(create_error);
        if (windows_.contains(o.label)) return std::unexpected("a window labelled " + o.label + " already exists");
        auto w = std::make_shared<FakeWindow>(o);
        windows_[o.label] = w;
        return std::shared_ptr<shell::Window>(w);
    }
    std::shared_ptr<shell::Window> window(std::string_view label) override { return fake(label); }
    std::vector<std::string> window_labels() override {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        // The map gives labels in sorted order, not in order of creation: "settings" made before
        // "main" is still listed second.
        for (const auto& [l, _] : windows_) out.push_back(l);
        return out;
    }
    std::vector<shell::Monitor> monitors() override {
        std::lock_guard lk(mu_);
        return monitor_list;
    }
    std::expected<void, std::string> set_activation_policy(shell::ActivationPolicy p) override {
        std::lock_guard lk(mu_);
        if (!policy_error.empty()) return std::unexpected(policy_error);
        // Holds accepted policies only; a refused one leaves no trace, unlike a refused window
        // request.
        policies.push_back(p);
        return {};
    }
    std::expected<void, std::string> allow_asset_directory(const std::filesystem::path& dir) override {
        std::lock_guard lk(mu_);
        asset_dirs.push_back(dir);
        return {};
    }
    shell::Dialogs& dialogs() override { return dialog_script; }
    shell::Opener& opener() override { return opened; }
    // The code is noted and the call returns, so the caller's next lines run and one test may
    // collect several codes.
    void exit(int code) override {
        std::lock_guard lk(mu_);
        exit_codes.push_back(code);
    }
    void restart() override {
        std::lock_guard lk(mu_);
        ++restarts;
    }
    std::expected<std::shared_ptr<shell::TrayIcon>, std::string> create_tray_icon(shell::TrayOptions o) override {
        std::lock_guard lk(mu_);
        if (!tray_error.empty()) return std::unexpected(tray_error);
        // The double shares the icon with the caller. A second icon replaces the first here, while
        // the caller's pointer keeps the earlier one alive.
        tray = std::make_shared<shell::RecordingTray>(std::move(o));
        return std::shared_ptr<shell::TrayIcon>(tray);
    }
    std::expected<void, std::string> set_menu_bar(shell::Menu m) override {
        std::lock_guard lk(mu_);
        // On failure the menu bar set before stays in place.
        if (!menu_bar_error.empty()) return std::unexpected(menu_bar_error);
        menu_bar = std::move(m);
        return {};
    }
    // One handler at a time: a later one replaces it, and an empty one turns delivery off.
    void set_menu_event_handler(std::function<void(shell::Shell&, const std::string&)> h) override {
        std::lock_guard lk(mu_);
        menu_handler_ = std::move(h);
    }
    void set_page_events_closed_handler(std::function<void(shell::Shell&, const std::string&)> h) override {
        std::lock_guard lk(mu_);
        events_closed_handler_ = std::move(h);
    }
    std::shared_ptr<shell::PointerSource> pointer() override { return scripted_pointer; }

    // A window's page stops listening, as a closed or reloaded page does.
    void close_page_events(const std::string& label) {
        std::function<void(shell::Shell&, const std::string&)> h;
        {
            std::lock_guard lk(mu_);
            // Copied out under the lock and called after it, since a handler given the shell is
            // likely to ask it for a window, which locks again. The copy also stays valid if the
            // handler replaces itself meanwhile.
            h = events_closed_handler_;
        }
        if (h) h(*this, label);
    }

    // Chooses a menu-bar item, as a user would.
    void choose_menu_item(const std::string& id) {
        std::function<void(shell::Shell&, const std::string&)> h;
        {
            std::lock_guard lk(mu_);
            h = menu_handler_;
        }
        // Without a handler the choice is dropped; calling an empty std::function would throw. The
        // id is passed on as given, without a look at menu_bar.
        if (h) h(*this, id);
    }

    // The window under its concrete type, for the test's controls and records; null for an unknown
    // label.
    std::shared_ptr<FakeWindow> fake(std::string_view label) {
        std::lock_guard lk(mu_);
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second;
    }
    // Removes a window as if it had been destroyed.
    void destroy(std::string_view label) {
        // Drops only the map's share: code still holding the pointer keeps a working window whose
        // closed() is unchanged. The label is free again, and no page-events handler is called. An
        // unknown label does nothing.
        std::lock_guard lk(mu_);
        windows_.erase(std::string(label));
    }

    PumpedMainThread main;
    shell::ManagedState managed;
    RecordingEmitter emitted;
    ScriptedDialogs dialog_script;
    shell::RecordingOpener opened;
    // Set by the test; read under the double's lock by the calls above.
    std::vector<shell::Monitor> monitor_list{{"test", {0, 0, 1920, 1080}, {0, 0, 1920, 1050}, 1.0, true}};
    std::string create_error;
    std::string policy_error;
    std::string tray_error;
    std::string menu_bar_error;
    std::shared_ptr<ScriptedPointer> scripted_pointer = std::make_shared<ScriptedPointer>();
    // The tray icon made last, and the menu bar set last.
    std::shared_ptr<shell::RecordingTray> tray;
    shell::Menu menu_bar;
    // Records.
    std::vector<shell::ActivationPolicy> policies;
    std::vector<std::filesystem::path> asset_dirs;
    std::vector<int> exit_codes;
    int restarts = 0;

private:
    // Separate from the windows' own mutexes, and no method here locks a window while holding it,
    // so the two cannot deadlock.
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
    std::function<void(shell::Shell&, const std::string&)> menu_handler_;
    std::function<void(shell::Shell&, const std::string&)> events_closed_handler_;
};

}  // namespace platform::testing
