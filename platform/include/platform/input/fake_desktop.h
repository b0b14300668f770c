#pragma once
// A scriptable desktop for tests, modelled on the platform the input layer
// was written for:
// - taps see each event in order: taps at the head, then taps at the tail,
//   then the system (hot keys, then the focused application);
// - under secure input, key down and key up events skip the taps (modifier
//   changes and mouse buttons still reach them); hot keys still fire;
// - a fn press that reaches the system opens the emoji panel (unless the fn
//   usage preference is 0);
// - hot keys can be refused (as if another application held them);
// - synthetic keys of its key synthesiser go through the same path, through
//   a layout map from characters to key codes;
// - the pasteboard is lazy-capable, and the focused application reads it on
//   a paste chord 0, 1 or 2 times, or asks only for a marker type.
// Events are delivered on the thread that makes them, synchronously.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/input/desktop.h"
#include "platform/input/hot_keys.h"
#include "platform/input/key_synth.h"
#include "platform/input/secure_input.h"
#include "platform/pasteboard/pasteboard.h"

namespace platform::input {

class FakeDesktop final : public Desktop, public std::enable_shared_from_this<FakeDesktop> {
public:
    static std::shared_ptr<FakeDesktop> create();

    // ---- Desktop
    bool input_access_trusted() override;
    std::expected<std::unique_ptr<EventTap>, std::string> create_tap(TapPlacement placement, std::uint64_t mask,
                                                                    TapCallback callback) override;
    std::uint64_t modifier_flags() override;
    std::optional<std::int64_t> fn_key_usage() override;
    // 1 while the application has the focus, 2 when another window has it.
    std::optional<std::uint64_t> focused_window() override;
    // The application by its names (set_app_names; a GTK editor, "gedit",
    // by default).
    FocusedApp focused_app() override;
    // The application's main thread, as set_app_thread scripts it.
    std::optional<ThreadActivity> activity(std::int32_t pid) override;

    // ---- the script
    void set_trusted(bool trusted);
    // Tap creation fails with this text (until cleared with nullopt); a
    // placement can be refused alone.
    void set_tap_failure(std::optional<std::string> reason);
    void set_tail_tap_failure(std::optional<std::string> reason);
    void set_fn_key_usage(std::optional<std::int64_t> usage);
    std::shared_ptr<ScriptedSecureInput> secure_input() const { return secure_; }

    // The user's keys (virtual key codes; 54..63 are modifiers, 57 toggles
    // Caps Lock on each press).
    void press(std::uint16_t code);
    void release(std::uint16_t code);
    void tap(std::uint16_t code);
    // Mouse buttons: 0 left, 1 right, 2 middle, 3 and 4 the side buttons.
    void mouse(int button, bool down);
    // The desktop disables every tap (as for a slow callback) and tells it.
    void disable_taps_by_timeout();
    // Every tap is taken away: run() returns and valid() turns false.
    void lose_taps();
    int live_taps() const;
    int taps_created() const;

    // ---- what the system saw
    struct Delivered {
        std::uint32_t type;
        std::uint16_t code;
        std::uint64_t flags;
        bool synthetic;
    };
    std::vector<Delivered> delivered() const;
    void clear_delivered();
    int emoji_panel_opens() const;

    // ---- the focused application
    enum class Reads { none, once, twice, marker_only };
    void set_app_reads(Reads reads);
    // The text the application holds: pasted text and typed characters.
    std::string app_text() const;
    // Paste chords the application received ("ctrl_v", "shift_insert", "ctrl_shift_v").
    std::vector<std::string> app_chords() const;
    // Submit keys it received ("enter", "ctrl_enter", "cmd_enter").
    std::vector<std::string> app_submits() const;
    // The application reads the pasteboard's text now (as a second read).
    std::optional<std::string> app_read_now();
    // The application takes in each new owner of the pasteboard only when
    // told (app_takes_in_clipboard_owner: it asks the owner for its types),
    // as a GTK terminal does once the owner's types reached it; a paste
    // chord before that does nothing. The pasteboard then says it asks
    // (Pasteboard::asked_types).
    void set_app_lags_clipboard_owner(bool lags);
    void app_takes_in_clipboard_owner();
    // The pasteboard cannot tell whether the application asked for the
    // types (Pasteboard::asked_types gives none, as on Wayland), and it is
    // not told when it does.
    void set_pasteboard_tells_asks(bool tells);
    // The application's process (kAppPid in focused_app) and its main
    // thread in this state (activity; its processor time starts at none and
    // is kept); none: the process is gone. Without a call no process is
    // named.
    static constexpr std::int32_t kAppPid = 4242;
    void set_app_thread(std::optional<ThreadActivity::State> state);
    // Its main thread had this much more processor time: it took in what
    // had come meanwhile (a new owner, app_takes_in_clipboard_owner).
    void app_thread_runs(std::chrono::nanoseconds cpu);
    // The application's window loses the focus (an other window takes it).
    void set_app_focused(bool focused);
    void set_app_names(std::vector<std::string> names);
    bool app_focused() const;

    // ---- the layout map of the key synthesiser and of the application:
    // character -> (key code, shift). Letters, digits, space, common
    // punctuation and "\n" (Return) by default.
    void set_layout(std::map<char32_t, std::pair<std::uint16_t, bool>> layout);

    // ---- the companions
    std::shared_ptr<KeySynth> synth();
    // The synthesiser fails every step whose index (counting from 1 since
    // this call) is in `steps`, with "synthetic failure".
    void fail_synth_steps(std::set<int> steps);
    std::shared_ptr<HotKeys> hot_keys();
    // Registering these shortcut texts (as rendered) is refused.
    void refuse_hot_keys(std::set<std::string> rendered);
    std::shared_ptr<pasteboard::Pasteboard> pasteboard();
    // Another application copies a text: the pasteboard changes owner.
    void user_copies(const std::string& text);
    // Writes fail with this text (until cleared).
    void fail_pasteboard_writes(std::optional<std::string> reason);
    // How many times a reader asked the pasteboard for text.
    int pasteboard_text_reads() const;

    struct Impl;

private:
    FakeDesktop();
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<ScriptedSecureInput> secure_;
};

}  // namespace platform::input
