/*
 * Simulates a desktop in memory: keys, mouse buttons, event taps, hot keys, a clipboard and one
 * application that takes in text. FakeDesktop owns an Impl that the synth, hot key and pasteboard
 * objects it hands out refer to weakly. A key becomes a TapEvent that passes head taps, tail taps,
 * hot keys and last the application, and a drop or a hot key match ends its path. Impl's mutex
 * guards the shared state but is released before tap callbacks, hot key handlers and clipboard
 * providers are called, so these may call back into the desktop.
 */
#include "platform/input/fake_desktop.h"

#include <algorithm>

#include "platform/base/utf8.h"

namespace platform::input {

namespace {

// Shared by the FakeTap and the desktop's list, so a delivery that has copied the list can still
// use the core after the tap is destroyed. The mutex guards the three flags; placement, mask and
// callback are set before the core is listed and do not change afterwards.
struct TapCore {
    TapPlacement placement;
    std::uint64_t mask;
    TapCallback callback;
    std::mutex mu;
    std::condition_variable cv;
    bool enabled = true;
    bool valid = true;
    bool stopped = false;
};

class FakeTap final : public EventTap {
public:
    FakeTap(std::shared_ptr<TapCore> core, std::function<void()> on_destroy)
        : core_(std::move(core)), on_destroy_(std::move(on_destroy)) {}
    // The hook takes the core off the desktop's list.
    ~FakeTap() override { on_destroy_(); }
    void run() override {
        std::unique_lock lk(core_->mu);
        // Handles no events: callbacks run on the thread that injects the event, and this merely
        // blocks until a stop or a loss. A stop() that comes before run() makes it return at once,
        // since stopped is not cleared.
        core_->cv.wait(lk, [&] { return core_->stopped || !core_->valid; });
    }
    void stop() override {
        std::lock_guard lk(core_->mu);
        core_->stopped = true;
        core_->cv.notify_all();
    }
    void enable() override {
        std::lock_guard lk(core_->mu);
        // Undoes a timeout, but does not bring back a lost tap: delivery also checks valid.
        core_->enabled = true;
    }
    bool valid() const override {
        std::lock_guard lk(core_->mu);
        return core_->valid;
    }

private:
    std::shared_ptr<TapCore> core_;
    std::function<void()> on_destroy_;
};

// Maps each character to its key code and whether Shift is needed. Characters that are not listed
// have no key, and FakeSynth sends them on a spare code.
std::map<char32_t, std::pair<std::uint16_t, bool>> default_layout() {
    std::map<char32_t, std::pair<std::uint16_t, bool>> m;
    const std::uint16_t letters[26] = {0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03, 0x05, 0x04, 0x22, 0x26, 0x28, 0x25, 0x2E,
                                       0x2D, 0x1F, 0x23, 0x0C, 0x0F, 0x01, 0x11, 0x20, 0x09, 0x0D, 0x07, 0x10, 0x06};
    for (int i = 0; i < 26; ++i) {
        // The table is in alphabetical order: 'c' is index 2, so it gets 0x08 without Shift, and
        // 'C' gets 0x08 with it.
        m[U'a' + i] = {letters[i], false};
        m[U'A' + i] = {letters[i], true};
    }
    const std::uint16_t digits[10] = {0x1D, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C, 0x19};
    for (int i = 0; i < 10; ++i) m[U'0' + i] = {digits[i], false};
    m[U' '] = {0x31, false};
    m[U'\n'] = {0x24, false};
    m[U'.'] = {0x2F, false};
    m[U','] = {0x2B, false};
    m[U'-'] = {0x1B, false};
    // Shares code 0x12 with '1'; the Shift flag tells them apart.
    m[U'!'] = {0x12, true};
    m[U'?'] = {0x2C, true};
    return m;
}

// Caps Lock and Fn have no Shortcut bit and drop out, so a hot key still matches while Caps Lock
// is on.
std::uint32_t shortcut_mods(std::uint64_t flags) {
    std::uint32_t m = 0;
    if (flags & flag::kShift) m |= Shortcut::kShift;
    if (flags & flag::kControl) m |= Shortcut::kControl;
    if (flags & flag::kOption) m |= Shortcut::kAlt;
    if (flags & flag::kCommand) m |= Shortcut::kSuper;
    return m;
}

}  // namespace

struct FakeDesktop::Impl {
    // Not recursive: read, replace, key and deliver take it themselves and must be called without
    // it. No tap's mutex is taken while it is held.
    mutable std::mutex mu;
    bool trusted = true;
    // Empty means taps can be created; otherwise the text is the error returned.
    std::optional<std::string> tap_failure, tail_failure;
    std::optional<std::int64_t> fn_usage;
    std::shared_ptr<ScriptedSecureInput> secure;
    std::vector<std::shared_ptr<TapCore>> taps;
    int taps_created = 0;

    std::set<std::uint16_t> held;  // modifier keys 54..63 held
    bool caps = false;

    std::vector<Delivered> delivered;
    int emoji_opens = 0;

    Reads reads = Reads::once;
    bool app_focused = true;
    std::vector<std::string> app_names{"gedit"};
    // With lagging on, each replacement of the clipboard clears app_knows_owner, and paste chords
    // do nothing until the application has caught up.
    bool app_lags_owner = false, app_knows_owner = true;
    bool tells_asks = true;
    bool app_process = false;
    std::optional<ThreadActivity> app_thread;
    std::string app_text;
    std::vector<std::string> chords, submits;
    std::map<char32_t, std::pair<std::uint16_t, bool>> layout = default_layout();

    // synthesiser
    int synth_step = 0;
    std::set<int> synth_failures;

    // hot keys
    std::map<std::uint32_t, std::pair<Shortcut, ShortcutHandler>> hot;
    // Hot keys whose press has been handed on; a further key down for one of them is swallowed.
    std::set<std::uint32_t> hot_pressed;
    std::set<std::string> refused;

    // pasteboard
    std::vector<pasteboard::Item> items;
    std::vector<std::string> lazy_types;
    std::shared_ptr<pasteboard::LazyProvider> provider;
    long changes = 0;
    std::optional<std::string> write_failure;
    int text_reads = 0;

    // The caller must hold mu. Left and right keys share a bit, so releasing 56 while 60 is held
    // leaves kShift set.
    std::uint64_t flags_locked() const {
        std::uint64_t f = caps ? flag::kCapsLock : 0;
        for (auto c : held) {
            if (c == 56 || c == 60) f |= flag::kShift;
            if (c == 59 || c == 62) f |= flag::kControl;
            if (c == 58 || c == 61) f |= flag::kOption;
            if (c == 55 || c == 54) f |= flag::kCommand;
            if (c == 63) f |= flag::kFn;
        }
        return f;
    }

    // ---- pasteboard
    std::optional<std::string> read(std::size_t item, const std::string& type) {
        // This copy keeps the provider alive and lets provide() run without the lock, even if the
        // clipboard is replaced meanwhile.
        std::shared_ptr<pasteboard::LazyProvider> p;
        {
            std::lock_guard lk(mu);
            // Counted before the lookup, so a read that finds no text counts too.
            if (type == pasteboard::kTextType) ++text_reads;
            if (provider) {
                // Lazy contents form a single item, so other indexes give nothing.
                if (item != 0 || std::find(lazy_types.begin(), lazy_types.end(), type) == lazy_types.end())
                    return std::nullopt;
                p = provider;
            } else {
                if (item >= items.size()) return std::nullopt;
                for (const auto& e : items[item])
                    if (e.type == type) return e.data;
                return std::nullopt;
            }
        }
        return p->provide(type);
    }
    // Replaces the contents; the previous lazy owner is told.
    std::expected<long, std::string> replace(std::vector<pasteboard::Item> new_items, std::vector<std::string> types,
                                             std::shared_ptr<pasteboard::LazyProvider> new_provider,
                                             bool check_failure = true) {
        std::shared_ptr<pasteboard::LazyProvider> old;
        long count;
        {
            std::lock_guard lk(mu);
            // Checked before anything moves: a refused write leaves contents, change count and
            // owner as they were.
            if (check_failure && write_failure) return std::unexpected(*write_failure);
            old = std::move(provider);
            items = std::move(new_items);
            lazy_types = std::move(types);
            provider = std::move(new_provider);
            // Taken under the lock, so the caller gets the number of its own change even if
            // another follows at once.
            count = ++changes;
            if (app_lags_owner) app_knows_owner = false;
        }
        // Told after the new contents are in place and the lock is released, since the old owner
        // may read the clipboard from here.
        if (old) old->owner_lost();
        return count;
    }

    // ---- the application
    void app_key_down(std::uint16_t code, std::uint64_t flags, char32_t ch,
                      const std::shared_ptr<Impl>& self) {
        bool paste = false;
        {
            std::lock_guard lk(mu);
            // The event is already in the delivered list; an application without focus just does
            // not react to it.
            if (!app_focused) return;
            const bool ctrl = flags & flag::kControl, shift = flags & flag::kShift, cmd = flags & flag::kCommand;
            // Compares the key code, which is that of 'v' in the default layout. A layout given to
            // set_layout does not move this chord.
            if (code == 0x09 && ctrl) {
                chords.push_back(shift ? "ctrl_shift_v" : "ctrl_v");
                paste = true;
            } else if (code == 0x72 && shift) {
                chords.push_back("shift_insert");
                paste = true;
            } else if (code == 0x24) {
                // Control wins if Command is held as well. Shift is not looked at, so Shift with
                // Enter is recorded as "enter" and adds a newline.
                submits.push_back(ctrl ? "ctrl_enter" : cmd ? "cmd_enter" : "enter");
                if (!ctrl && !cmd) app_text += '\n';
            } else if (ch) {
                // A character carried by the event itself is appended as it is, without a layout
                // lookup.
                platform::append_utf8(app_text, ch);
            } else if (!ctrl && !cmd) {
                // Looks the layout up backwards: code 0x00 gives 'a' without Shift and 'A' with
                // it. The first match in character order wins, and Caps Lock has no effect.
                for (const auto& [c, place] : layout)
                    if (place.first == code && place.second == shift && c != U'\n') {
                        platform::append_utf8(app_text, c);
                        break;
                    }
            }
        }
        // Pasting happens after the lock is released, because read() takes it again and may call a
        // provider.
        if (!paste) return;
        Reads r;
        {
            std::lock_guard lk(mu);
            // Its Paste waits for the new owner's types: a chord before that does nothing.
            if (!app_knows_owner) return;
            r = reads;
        }
        // Looks at the transient marker alone and takes no text.
        if (r == Reads::marker_only) {
            self->read(0, pasteboard::kTransientType);
            return;
        }
        const int n = r == Reads::none ? 0 : r == Reads::once ? 1 : 2;
        for (int i = 0; i < n; ++i) {
            auto text = self->read(0, pasteboard::kTextType);
            // A second read adds to the read count, but the text is inserted once.
            if (i == 0 && text) {
                std::lock_guard lk(mu);
                app_text += *text;
            }
        }
    }

    // One event through the taps, the hot keys and the application.
    void deliver(const TapEvent& ev, bool synthetic, char32_t ch,
                 const std::shared_ptr<Impl>& self) {
        // Copied so that callbacks can create or destroy taps during the delivery. Head taps come
        // before tail taps whatever their age, and taps of one placement keep their order of
        // creation.
        std::vector<std::shared_ptr<TapCore>> order;
        bool secure_on;
        {
            std::lock_guard lk(mu);
            for (auto& t : taps)
                if (t->placement == TapPlacement::head) order.push_back(t);
            for (auto& t : taps)
                if (t->placement == TapPlacement::tail) order.push_back(t);
            secure_on = secure->enabled();
        }
        const bool is_key = ev.type == event_type::kKeyDown || ev.type == event_type::kKeyUp;
        // Secure input hides key down and key up from the taps, but modifier changes and mouse
        // events still reach them. Hot keys and the application are not affected.
        if (!(secure_on && is_key)) {
            for (auto& t : order) {
                {
                    std::lock_guard lk(t->mu);
                    // Checked just before each callback, because an earlier callback may have
                    // changed this tap's state.
                    if (!t->enabled || !t->valid || !(t->mask & mask_of(ev.type))) continue;
                }
                // Key state was updated before delivery, so a dropped modifier press still shows
                // in modifier_flags().
                if (t->callback(ev) == TapVerdict::drop) return;
            }
        }
        if (is_key) {
            std::optional<std::pair<Shortcut, ShortcutHandler>> hit;
            ShortcutState state = ShortcutState::pressed;
            {
                std::lock_guard lk(mu);
                for (auto& [id, reg] : hot) {
                    auto kc = orvik_keys::key_code_of(reg.first.key);
                    if (!kc || *kc != ev.key_code) continue;
                    if (ev.type == event_type::kKeyDown) {
                        // The modifiers must match exactly: Control with Shift does not trigger a
                        // hot key set for Control alone. The search goes on, as another entry may
                        // use the same key.
                        if (shortcut_mods(ev.flags) != reg.first.modifiers) continue;
                        // An auto-repeated key down reaches neither the handler nor the
                        // application.
                        if (!hot_pressed.insert(id).second) return;
                        hit = reg;
                    } else if (hot_pressed.erase(id)) {
                        hit = reg;
                        state = ShortcutState::released;
                    }
                    break;
                }
            }
            if (hit) {
                // Works on a copy outside the lock, so the handler may register or unregister hot
                // keys, its own included.
                hit->second(hit->first, state);
                return;
            }
        }
        {
            std::lock_guard lk(mu);
            // Lists what got past the taps and the hot keys, whether or not the application has
            // focus.
            delivered.push_back({ev.type, ev.key_code, ev.flags, synthetic});
            // A press of Fn that gets this far opens the emoji panel unless the usage setting is
            // exactly 0; an unset one opens it too. The release carries no kFn flag and is not
            // counted.
            if (ev.type == event_type::kFlagsChanged && ev.key_code == key_code::kFn && (ev.flags & flag::kFn) &&
                (!fn_usage || *fn_usage != 0))
                ++emoji_opens;
        }
        if (ev.type == event_type::kKeyDown) app_key_down(ev.key_code, ev.flags, ch, self);
    }

    void key(std::uint16_t code, bool down, bool synthetic, char32_t ch,
             const std::shared_ptr<Impl>& self) {
        TapEvent ev;
        {
            std::lock_guard lk(mu);
            // Codes in this range are modifiers: press and release both become kFlagsChanged, and
            // the flags tell which it was.
            if (code >= 54 && code <= 63) {
                if (code == key_code::kCapsLock) {
                    // Caps Lock switches on the press, and its release makes no event.
                    if (!down) return;
                    caps = !caps;
                } else if (down) {
                    // Pressing a held modifier again, or releasing one that is not held, sends
                    // nothing.
                    if (!held.insert(code).second) return;
                } else if (!held.erase(code)) {
                    return;
                }
                ev.type = event_type::kFlagsChanged;
            } else {
                ev.type = down ? event_type::kKeyDown : event_type::kKeyUp;
            }
            ev.key_code = code;
            // Read after the change, so a Shift press carries kShift and the release of the last
            // Shift does not.
            ev.flags = flags_locked();
        }
        deliver(ev, synthetic, ch, self);
    }
};

namespace {

class FakeSynth final : public KeySynth {
public:
    explicit FakeSynth(std::weak_ptr<FakeDesktop::Impl> impl) : impl_(std::move(impl)) {}

    std::expected<void, std::string> key(const SynthKey& k, KeyDirection dir) override {
        // The locked pointer keeps the desktop's state alive until the call ends.
        auto impl = impl_.lock();
        if (!impl) return std::unexpected(std::string("the desktop is gone"));
        {
            std::lock_guard lk(impl->mu);
            // Each call is one step, even when it both presses and releases. A failing step sends
            // no events.
            if (impl->synth_failures.count(++impl->synth_step)) return std::unexpected(std::string("synthetic failure"));
        }
        std::uint16_t code = 0;
        bool shift = false;
        char32_t bound = 0;  // a character sent on a spare code
        if (const auto* n = std::get_if<NamedKey>(&k.which)) code = named_key_code(*n);
        else if (const auto* c = std::get_if<std::uint16_t>(&k.which)) code = *c;
        else {
            const char32_t want = std::get<char32_t>(k.which);
            std::lock_guard lk(impl->mu);
            auto it = impl->layout.find(want);
            if (it != impl->layout.end()) {
                code = it->second.first;  // the application reads it from the layout
                shift = it->second.second;
            } else {
                // The layout has no key for it, so the event itself carries the character on code
                // 0x80.
                code = 0x80;
                bound = want;
            }
        }
        // Shift must come first, because the application reads it from the flags of the key down.
        // A full stroke of 'A' is Shift down, 0x00 down, 0x00 up, Shift up.
        if (shift) impl->key(key_code::kLeftShift, true, true, 0, impl);
        if (dir != KeyDirection::release) impl->key(code, true, true, bound, impl);
        if (dir != KeyDirection::press) impl->key(code, false, true, bound, impl);
        if (shift) impl->key(key_code::kLeftShift, false, true, 0, impl);
        return {};
    }

    // There is no fast path here: false is returned and nothing is typed.
    std::expected<bool, std::string> fast_text(std::string_view) override { return false; }

    std::optional<std::uint16_t> landing_code(const SynthKey& k) override {
        if (const auto* n = std::get_if<NamedKey>(&k.which)) return named_key_code(*n);
        if (const auto* c = std::get_if<std::uint16_t>(&k.which)) return *c;
        auto impl = impl_.lock();
        if (!impl) return std::nullopt;
        std::lock_guard lk(impl->mu);
        auto it = impl->layout.find(std::get<char32_t>(k.which));
        // A character that key() would send on the spare code has no place in the layout, so none
        // is given.
        if (it == impl->layout.end()) return std::nullopt;
        return it->second.first;
    }

    std::expected<std::uint16_t, std::string> code_for_character(char32_t c) override {
        auto impl = impl_.lock();
        if (!impl) return std::unexpected(std::string("the desktop is gone"));
        std::lock_guard lk(impl->mu);
        auto it = impl->layout.find(c);
        // The result is a bare code, so a character that needs Shift is refused: '1' gives 0x12,
        // while '!' on the same key is an error.
        if (it == impl->layout.end() || it->second.second)
            return std::unexpected(std::string("no key of the active keyboard layout gives it"));
        return it->second.first;
    }

private:
    std::weak_ptr<FakeDesktop::Impl> impl_;
};

class FakeHotKeys final : public HotKeys {
public:
    explicit FakeHotKeys(std::weak_ptr<FakeDesktop::Impl> impl) : impl_(std::move(impl)) {}
    bool is_registered(const Shortcut& s) override {
        auto impl = impl_.lock();
        if (!impl) return false;
        std::lock_guard lk(impl->mu);
        return impl->hot.count(s.id()) > 0;
    }
    std::expected<void, HotKeyError> register_shortcut(const Shortcut& s, ShortcutHandler handler) override {
        auto impl = impl_.lock();
        if (!impl) return std::unexpected(HotKeyError{HotKeyError::Kind::Failed, "the desktop is gone"});
        std::lock_guard lk(impl->mu);
        // Compares rendered text, so refuse_hot_keys must be given the form that render_shortcut
        // produces.
        if (impl->refused.count(render_shortcut(s)))
            return std::unexpected(HotKeyError{HotKeyError::Kind::Held, "another application holds " + render_shortcut(s)});
        // Registering the same shortcut again replaces its handler without an error.
        impl->hot[s.id()] = {s, std::move(handler)};
        return {};
    }
    std::expected<void, std::string> unregister_shortcut(const Shortcut& s) override {
        auto impl = impl_.lock();
        if (!impl) return std::unexpected(std::string("the desktop is gone"));
        std::lock_guard lk(impl->mu);
        impl->hot.erase(s.id());
        // Without this, a shortcut removed while pressed and then registered again would have its
        // next press swallowed as a repeat.
        impl->hot_pressed.erase(s.id());
        return {};
    }

private:
    std::weak_ptr<FakeDesktop::Impl> impl_;
};

class FakePasteboard final : public pasteboard::Pasteboard {
public:
    explicit FakePasteboard(std::weak_ptr<FakeDesktop::Impl> impl) : impl_(std::move(impl)) {}
    std::vector<std::vector<std::string>> item_types() override {
        auto impl = impl_.lock();
        if (!impl) return {};
        std::lock_guard lk(impl->mu);
        // Lists the declared types as one item without asking the provider for data.
        if (impl->provider) return {impl->lazy_types};
        std::vector<std::vector<std::string>> out;
        for (const auto& item : impl->items) {
            std::vector<std::string> types;
            for (const auto& e : item) types.push_back(e.type);
            out.push_back(std::move(types));
        }
        return out;
    }
    std::optional<std::string> data(std::size_t item, const std::string& type) override {
        auto impl = impl_.lock();
        if (!impl) return std::nullopt;
        // Called without taking the lock here, because read() takes it.
        return impl->read(item, type);
    }
    std::expected<void, std::string> clear() override {
        auto impl = impl_.lock();
        if (!impl) return std::unexpected(std::string("the desktop is gone"));
        // Clearing counts as a write: it can be set to fail, raises the change count and tells a
        // lazy owner that it lost the clipboard.
        auto r = impl->replace({}, {}, nullptr);
        if (!r) return std::unexpected(r.error());
        return {};
    }
    std::expected<void, std::string> write(const std::vector<pasteboard::Item>& items) override {
        auto impl = impl_.lock();
        if (!impl) return std::unexpected(std::string("the desktop is gone"));
        auto r = impl->replace(items, {}, nullptr);
        if (!r) return std::unexpected(r.error());
        return {};
    }
    std::expected<long, std::string> declare_lazy(const std::vector<std::string>& types,
                                                  std::shared_ptr<pasteboard::LazyProvider> provider) override {
        auto impl = impl_.lock();
        if (!impl) return std::unexpected(std::string("the desktop is gone"));
        // Gives the new change count, which the caller can compare with change_count() later to
        // see whether its contents are still the current ones.
        return impl->replace({}, types, std::move(provider));
    }
    long change_count() override {
        auto impl = impl_.lock();
        if (!impl) return 0;
        std::lock_guard lk(impl->mu);
        return impl->changes;
    }
    // The application asks each new owner for its types when it follows
    // the clipboard (set_app_lags_clipboard_owner).
    std::optional<bool> asked_types(const std::vector<std::uint64_t>&) override {
        auto impl = impl_.lock();
        if (!impl) return false;
        std::lock_guard lk(impl->mu);
        if (!impl->tells_asks) return std::nullopt;
        return impl->app_lags_owner;
    }

private:
    std::weak_ptr<FakeDesktop::Impl> impl_;
};

}  // namespace

FakeDesktop::FakeDesktop() : impl_(std::make_shared<Impl>()), secure_(std::make_shared<ScriptedSecureInput>()) {
    // Both members point to the same object, so a change scripted through secure_ is seen by the
    // next delivery.
    impl_->secure = secure_;
}

std::shared_ptr<FakeDesktop> FakeDesktop::create() { return std::shared_ptr<FakeDesktop>(new FakeDesktop()); }

bool FakeDesktop::input_access_trusted() {
    std::lock_guard lk(impl_->mu);
    return impl_->trusted;
}

std::expected<std::unique_ptr<EventTap>, std::string> FakeDesktop::create_tap(TapPlacement placement,
                                                                             std::uint64_t mask,
                                                                             TapCallback callback) {
    std::lock_guard lk(impl_->mu);
    if (impl_->tap_failure) return std::unexpected(*impl_->tap_failure);
    // Tested after the general failure, so a head tap can succeed while the tail tap is refused.
    if (placement == TapPlacement::tail && impl_->tail_failure) return std::unexpected(*impl_->tail_failure);
    auto core = std::make_shared<TapCore>();
    core->placement = placement;
    core->mask = mask;
    core->callback = std::move(callback);
    impl_->taps.push_back(core);
    // Not lowered when a tap is destroyed, unlike the size of the list.
    ++impl_->taps_created;
    // Weak pointers, since a tap may outlive the desktop; the hook then has nothing to do.
    std::weak_ptr<Impl> weak = impl_;
    std::weak_ptr<TapCore> weak_core = core;
    return std::make_unique<FakeTap>(core, [weak, weak_core] {
        auto impl = weak.lock();
        auto c = weak_core.lock();
        if (!impl || !c) return;
        std::lock_guard lk(impl->mu);
        std::erase(impl->taps, c);
    });
}

std::uint64_t FakeDesktop::modifier_flags() {
    std::lock_guard lk(impl_->mu);
    return impl_->flags_locked();
}

std::optional<std::int64_t> FakeDesktop::fn_key_usage() {
    std::lock_guard lk(impl_->mu);
    return impl_->fn_usage;
}

std::optional<std::uint64_t> FakeDesktop::focused_window() {
    std::lock_guard lk(impl_->mu);
    // Window 1 is the application; 2 stands for some other window that has the focus.
    return impl_->app_focused ? 1 : 2;
}

FocusedApp FakeDesktop::focused_app() {
    std::lock_guard lk(impl_->mu);
    FocusedApp out;
    out.names = impl_->app_names;
    // No process id is given until set_app_thread has been called.
    if (impl_->app_process) out.pids.push_back(kAppPid);
    return out;
}

std::optional<ThreadActivity> FakeDesktop::activity(std::int32_t pid) {
    std::lock_guard lk(impl_->mu);
    // An unknown process gives the same empty answer as a known one whose thread state is not set.
    if (!impl_->app_process || pid != kAppPid) return std::nullopt;
    return impl_->app_thread;
}

void FakeDesktop::set_app_names(std::vector<std::string> names) {
    std::lock_guard lk(impl_->mu);
    impl_->app_names = std::move(names);
}

void FakeDesktop::set_trusted(bool trusted) {
    std::lock_guard lk(impl_->mu);
    impl_->trusted = trusted;
}
void FakeDesktop::set_tap_failure(std::optional<std::string> reason) {
    std::lock_guard lk(impl_->mu);
    impl_->tap_failure = std::move(reason);
}
void FakeDesktop::set_tail_tap_failure(std::optional<std::string> reason) {
    std::lock_guard lk(impl_->mu);
    impl_->tail_failure = std::move(reason);
}
void FakeDesktop::set_fn_key_usage(std::optional<std::int64_t> usage) {
    std::lock_guard lk(impl_->mu);
    impl_->fn_usage = usage;
}

void FakeDesktop::press(std::uint16_t code) { impl_->key(code, true, false, 0, impl_); }
void FakeDesktop::release(std::uint16_t code) { impl_->key(code, false, false, 0, impl_); }
void FakeDesktop::tap(std::uint16_t code) {
    press(code);
    release(code);
}

void FakeDesktop::mouse(int button, bool down) {
    TapEvent ev;
    {
        std::lock_guard lk(impl_->mu);
        // Mouse events carry the modifiers held at that moment.
        ev.flags = impl_->flags_locked();
    }
    if (button == 0) ev.type = down ? event_type::kLeftMouseDown : event_type::kLeftMouseUp;
    else if (button == 1) ev.type = down ? event_type::kRightMouseDown : event_type::kRightMouseUp;
    else {
        ev.type = down ? event_type::kOtherMouseDown : event_type::kOtherMouseUp;
        // Buttons past the second share one event type, so the number tells them apart.
        ev.button = button;
    }
    impl_->deliver(ev, false, 0, impl_);
}

void FakeDesktop::disable_taps_by_timeout() {
    std::vector<std::shared_ptr<TapCore>> taps;
    std::uint64_t flags;
    {
        std::lock_guard lk(impl_->mu);
        taps = impl_->taps;
        flags = impl_->flags_locked();
    }
    for (auto& t : taps) {
        {
            std::lock_guard lk(t->mu);
            t->enabled = false;
        }
        // Called directly, past the mask and the enabled flag, so that the tap learns of the
        // timeout and can call enable(). The list was copied and both locks are released, which
        // makes that possible.
        t->callback(TapEvent{event_type::kTapDisabledByTimeout, 0, flags, 0});
    }
}

void FakeDesktop::lose_taps() {
    std::vector<std::shared_ptr<TapCore>> taps;
    {
        std::lock_guard lk(impl_->mu);
        taps = impl_->taps;
    }
    for (auto& t : taps) {
        std::lock_guard lk(t->mu);
        // Nothing sets this back. No event is sent; a blocked run() wakes and returns, and the tap
        // stays in the live count until it is destroyed.
        t->valid = false;
        t->cv.notify_all();
    }
}

int FakeDesktop::live_taps() const {
    std::lock_guard lk(impl_->mu);
    return static_cast<int>(impl_->taps.size());
}
int FakeDesktop::taps_created() const {
    std::lock_guard lk(impl_->mu);
    return impl_->taps_created;
}

std::vector<FakeDesktop::Delivered> FakeDesktop::delivered() const {
    std::lock_guard lk(impl_->mu);
    return impl_->delivered;
}
void FakeDesktop::clear_delivered() {
    std::lock_guard lk(impl_->mu);
    impl_->delivered.clear();
}
int FakeDesktop::emoji_panel_opens() const {
    std::lock_guard lk(impl_->mu);
    return impl_->emoji_opens;
}

void FakeDesktop::set_app_lags_clipboard_owner(bool lags) {
    std::lock_guard lk(impl_->mu);
    impl_->app_lags_owner = lags;
    // Switching either way starts with the application up to date; with lagging on, the next
    // replacement puts it behind.
    impl_->app_knows_owner = true;
}

void FakeDesktop::app_takes_in_clipboard_owner() {
    std::shared_ptr<pasteboard::LazyProvider> provider;
    {
        std::lock_guard lk(impl_->mu);
        impl_->app_knows_owner = true;
        if (impl_->tells_asks) provider = impl_->provider;
    }
    // It asked the owner for its types.
    if (provider) provider->types_asked(pasteboard::Reader{});
}

void FakeDesktop::set_pasteboard_tells_asks(bool tells) {
    std::lock_guard lk(impl_->mu);
    impl_->tells_asks = tells;
}

void FakeDesktop::set_app_thread(std::optional<ThreadActivity::State> state) {
    std::lock_guard lk(impl_->mu);
    // Stays set from here on, so a null state leaves a process whose thread cannot be read.
    impl_->app_process = true;
    if (!state) impl_->app_thread.reset();
    else if (impl_->app_thread) impl_->app_thread->state = *state;
    else impl_->app_thread = ThreadActivity{*state, {}};
}

void FakeDesktop::app_thread_runs(std::chrono::nanoseconds cpu) {
    bool takes_in;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->app_thread) impl_->app_thread->cpu += cpu;
        // Giving the thread time to run also lets a lagging application catch up with the new
        // clipboard owner. That call takes the lock itself, so it has to wait until this one is
        // released.
        takes_in = !impl_->app_knows_owner;
    }
    if (takes_in) app_takes_in_clipboard_owner();
}

void FakeDesktop::set_app_reads(Reads reads) {
    std::lock_guard lk(impl_->mu);
    impl_->reads = reads;
}
std::string FakeDesktop::app_text() const {
    std::lock_guard lk(impl_->mu);
    return impl_->app_text;
}
std::vector<std::string> FakeDesktop::app_chords() const {
    std::lock_guard lk(impl_->mu);
    return impl_->chords;
}
std::vector<std::string> FakeDesktop::app_submits() const {
    std::lock_guard lk(impl_->mu);
    return impl_->submits;
}
// Reads without a key press or a focus check. It adds to the text read count but leaves app_text
// alone.
std::optional<std::string> FakeDesktop::app_read_now() { return impl_->read(0, pasteboard::kTextType); }
void FakeDesktop::set_app_focused(bool focused) {
    std::lock_guard lk(impl_->mu);
    impl_->app_focused = focused;
}
bool FakeDesktop::app_focused() const {
    std::lock_guard lk(impl_->mu);
    return impl_->app_focused;
}

void FakeDesktop::set_layout(std::map<char32_t, std::pair<std::uint16_t, bool>> layout) {
    std::lock_guard lk(impl_->mu);
    impl_->layout = std::move(layout);
}

std::shared_ptr<KeySynth> FakeDesktop::synth() { return std::make_shared<FakeSynth>(impl_); }
void FakeDesktop::fail_synth_steps(std::set<int> steps) {
    std::lock_guard lk(impl_->mu);
    // Restarts the count, so {1} fails the next key() call.
    impl_->synth_step = 0;
    impl_->synth_failures = std::move(steps);
}
std::shared_ptr<HotKeys> FakeDesktop::hot_keys() { return std::make_shared<FakeHotKeys>(impl_); }
void FakeDesktop::refuse_hot_keys(std::set<std::string> rendered) {
    std::lock_guard lk(impl_->mu);
    impl_->refused = std::move(rendered);
}
std::shared_ptr<pasteboard::Pasteboard> FakeDesktop::pasteboard() { return std::make_shared<FakePasteboard>(impl_); }
void FakeDesktop::user_copies(const std::string& text) {
    // The final false skips the scripted write failure, so the user's copy goes through even then
    // and still takes the clipboard from a lazy owner.
    impl_->replace({{{pasteboard::kTextType, text}}}, {}, nullptr, false);
}
void FakeDesktop::fail_pasteboard_writes(std::optional<std::string> reason) {
    std::lock_guard lk(impl_->mu);
    impl_->write_failure = std::move(reason);
}
int FakeDesktop::pasteboard_text_reads() const {
    std::lock_guard lk(impl_->mu);
    // Covers text reads by the application and through the pasteboard object alike.
    return impl_->text_reads;
}

}  // namespace platform::input
