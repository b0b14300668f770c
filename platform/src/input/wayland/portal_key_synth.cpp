// Key synthesis through the desktop's remote-desktop portal
// (org.freedesktop.portal.RemoteDesktop: GNOME, KDE Plasma), for compositors
// without a virtual keyboard. One session with the keyboard device only is
// asked for when the synthesiser is made, on a thread of its own, so the
// desktop's consent dialog holds up nothing and the desktop asks at most
// once per program start; keys wait for it through ready(), and a refusal
// stays the answer. A portal of version 2 or later keeps the consent
// (persist mode "until revoked") and gives a restore token, which is kept
// in a private file and offered at the next start. Keys go as evdev codes,
// which the compositor reads through the session's keymap: the key that
// gives a character is looked up in that keymap (read from the seat's
// keyboard, else the environment's default), and a character the layout
// lacks goes as its keysym. Every press waits for the portal's answer, so
// the keys arrive in order. The portal closes the session with the
// connection, so a process that dies mid-chord holds nothing.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "keymap_keys.h"
#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "platform/base/thread.h"
#include "platform/input/wayland.h"
#include "portal_client.h"
#include "wayland_client.h"

namespace platform::input {

namespace {

constexpr const char* kTarget = "orvik_app_lib::platform::portal";
constexpr const char* kRemoteIface = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboardDevice = 1;
// Persist until the user revokes it.
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr auto kSessionBound = std::chrono::seconds(15);
// Starting may show the desktop's own consent dialog, which stays up as
// long as the user leaves it; only a paste waits for it, within its own bound.
constexpr auto kStartBound = std::chrono::hours(24);

class PortalKeySynth final : public wayland::KeymapSynth<PortalKeySynth> {
public:
    explicit PortalKeySynth(std::optional<std::filesystem::path> token_file) : token_file_(std::move(token_file)) {}

    ~PortalKeySynth() override {
        {
            std::lock_guard lk(mu_);
            release_all();
        }
        {
            std::lock_guard lk(state_mu_);
            closing_ = true;
        }
        answered_.notify_all();
        portal_.cancel();
        if (starting_.joinable()) starting_.join();
        portal_.stop();
        portal_.close_session(session_);
        if (keymap_) xkb_keymap_unref(keymap_);
        if (ctx_) xkb_context_unref(ctx_);
    }

    std::expected<void, std::string> open() {
        auto version = portal_.open(kRemoteIface, "remote-desktop");
        if (!version) return std::unexpected(version.error());
        version_ = *version;
        if (auto types = portal_.property(kRemoteIface, "AvailableDeviceTypes"); types && !(*types & kKeyboardDevice))
            return std::unexpected(std::string("the desktop's remote-desktop portal offers no keyboard"));
        ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (auto c = wayland::Connection::open()) wayland_ = std::move(*c);
        {
            std::lock_guard lk(mu_);
            follow_session();
            if (!keymap_) return std::unexpected(std::string("no keymap for the remote-desktop keyboard"));
        }
        starting_ = platform::spawn_named("portal-consent", [this] { start_session(); });
        return {};
    }

    std::expected<bool, std::string> ready(std::chrono::milliseconds bound) override {
        std::unique_lock lk(state_mu_);
        answered_.wait_for(lk, bound, [&] { return started_ || refused_ || closing_; });
        if (refused_) return std::unexpected(*refused_);
        return started_;
    }

    std::expected<void, std::string> key(const SynthKey& k, KeyDirection dir) override {
        if (auto r = ready(std::chrono::milliseconds(0)); !r || !*r)
            return std::unexpected(r ? std::string("the desktop has not yet allowed the remote-desktop keyboard") : r.error());
        std::lock_guard lk(mu_);
        if (const auto* named = std::get_if<NamedKey>(&k.which)) return send(wayland::named_evdev(*named), dir);
        if (const auto* code = std::get_if<std::uint16_t>(&k.which)) {
            auto evdev = x11::evdev_from_key_code(*code);
            if (!evdev) return std::unexpected("no key for virtual key code " + std::to_string(*code));
            return send(*evdev, dir);
        }
        const xkb_keysym_t sym = wayland::keysym_of(std::get<char32_t>(k.which));
        if (auto place = wayland::find_key(keymap_, sym)) return send_place(*place, dir);
        if (sym == XKB_KEY_NoSymbol) return std::unexpected(std::string("the character has no keysym"));
        if (dir != KeyDirection::release)
            if (auto r = notify_sym(sym, true); !r) return r;
        if (dir != KeyDirection::press) return notify_sym(sym, false);
        return {};
    }

    // KWin keeps one keyboard state for every keyboard: a release through the
    // portal lets go of a modifier the user still holds, so it joins no
    // chord. (A desktop that keeps each device's keys apart ignores the
    // release of a key its device never pressed.)
    std::expected<int, std::string> release_others_modifiers() override {
        if (auto r = ready(std::chrono::milliseconds(0)); !r || !*r)
            return std::unexpected(r ? std::string("the desktop has not yet allowed the remote-desktop keyboard") : r.error());
        std::lock_guard lk(mu_);
        int n = 0;
        for (const unsigned evdev : wayland::kModifierEvdevs) {
            if (held_.count(evdev)) continue;
            auto r = notify(evdev, false);
            if (!r) return std::unexpected(r.error());
            ++n;
        }
        return n;
    }

    // Typed key by key (the portal has no text entry).
    std::expected<bool, std::string> fast_text(std::string_view) override { return false; }

private:
    friend wayland::KeymapSynth<PortalKeySynth>;

    // The session, on its own thread: the answer for ready(), logged.
    void start_session() {
        auto r = make_session();
        std::lock_guard lk(state_mu_);
        if (closing_) return;
        if (r) {
            started_ = true;
            platform::log::info(kTarget, "Keys go through the desktop's remote-desktop portal (session {})", session_);
        } else {
            refused_ = "no way to send keys to the focused window: " + r.error();
            platform::log::warn(kTarget, "Failed to initialize input system: {}", *refused_);
        }
        answered_.notify_all();
    }

    std::expected<void, std::string> make_session() {
        auto created = portal_.create_session(kRemoteIface, "remote-desktop", kSessionBound);
        if (!created) return std::unexpected(created.error());
        session_ = *created;

        const std::string select = portal_.next_token();
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(select.c_str()));
        g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
        const bool persists = version_ >= 2;
        if (persists) {
            g_variant_builder_add(&opts, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
            if (auto kept = stored_token())
                g_variant_builder_add(&opts, "{sv}", "restore_token", g_variant_new_string(kept->c_str()));
        }
        auto selected = portal_.request(kRemoteIface, "SelectDevices", select,
                                        g_variant_new("(oa{sv})", session_.c_str(), &opts), kSessionBound);
        if (!selected) return std::unexpected("the remote-desktop portal gave no keyboard: " + selected.error());
        g_variant_unref(*selected);

        const std::string start = portal_.next_token();
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(start.c_str()));
        auto started = portal_.request(kRemoteIface, "Start", start,
                                       g_variant_new("(osa{sv})", session_.c_str(), "", &opts), kStartBound);
        if (!started) return std::unexpected("the remote-desktop session did not start: " + started.error());
        guint32 devices = 0;
        g_variant_lookup(*started, "devices", "u", &devices);
        const gchar* restore = nullptr;
        if (persists && g_variant_lookup(*started, "restore_token", "&s", &restore) && restore) keep_token(restore);
        g_variant_unref(*started);
        if (!(devices & kKeyboardDevice))
            return std::unexpected(std::string("the desktop did not allow the remote-desktop keyboard"));
        if (!persists)
            platform::log::info(kTarget,
                                "The remote-desktop portal (version {}) keeps no consent between starts; the desktop asks "
                                "again at the next start",
                                version_);
        return {};
    }

    std::optional<std::string> stored_token() const {
        if (!token_file_) return std::nullopt;
        auto text = platform::read_file(*token_file_);
        if (!text || text->empty() || text->size() > 256) return std::nullopt;
        return *text;
    }

    void keep_token(const std::string& token) {
        if (!token_file_ || token.empty() || stored_token() == token) return;
        if (auto w = platform::write_private_file(*token_file_, token); !w)
            platform::log::warn(kTarget, "Could not keep the remote-desktop consent: {}", w.error().message);
        else
            platform::log::info(kTarget, "Kept the desktop's remote-desktop consent for the next start");
    }

    // The keymap the user's keyboard has now; the environment's default
    // when there is none to read. Not changed inside a chord.
    void follow_session() {
        if (!held_.empty() || !ctx_) return;
        std::string want;
        if (wayland_)
            if (auto session = wayland_->session_keymap()) want = *session;
        if (want.empty() && !keymap_) want = wayland::default_keymap();
        if (want.empty() || want == keymap_text_) return;
        if (xkb_keymap* km = xkb_keymap_new_from_string(ctx_, want.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS)) {
            if (keymap_) xkb_keymap_unref(keymap_);
            keymap_ = km;
            keymap_text_ = want;
        }
    }

    std::expected<void, std::string> send_place(const wayland::KeyPlace& p, KeyDirection dir) {
        if (p.shift)
            if (auto r = notify(wayland::kShiftEvdev, true); !r) return r;
        auto r = send(p.evdev, dir);
        if (p.shift) (void)notify(wayland::kShiftEvdev, false);
        return r;
    }

    std::expected<void, std::string> send(unsigned evdev, KeyDirection dir) {
        if (dir != KeyDirection::release)
            if (auto r = notify(evdev, true); !r) return r;
        if (dir != KeyDirection::press) return notify(evdev, false);
        return {};
    }

    std::expected<void, std::string> notify(unsigned evdev, bool down) {
        return notify_key("NotifyKeyboardKeycode", static_cast<gint32>(evdev), down, held_);
    }
    std::expected<void, std::string> notify_sym(xkb_keysym_t sym, bool down) {
        return notify_key("NotifyKeyboardKeysym", static_cast<gint32>(sym), down, held_syms_);
    }
    std::expected<void, std::string> notify_key(const char* method, gint32 key, bool down, std::set<std::uint32_t>& held) {
        auto r = portal_.call(kRemoteIface, method,
                              g_variant_new("(o@a{sv}iu)", session_.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                                            key, down ? 1u : 0u));
        if (!r) return std::unexpected("the remote-desktop portal refused the key: " + r.error());
        if (down) held.insert(static_cast<std::uint32_t>(key));
        else held.erase(static_cast<std::uint32_t>(key));
        return {};
    }

    int release_all() {
        int n = 0;
        for (std::uint32_t evdev : std::set<std::uint32_t>(held_)) n += notify(evdev, false).has_value();
        for (std::uint32_t sym : std::set<std::uint32_t>(held_syms_)) n += notify_sym(sym, false).has_value();
        return n;
    }

    portal::Client portal_;
    std::optional<std::filesystem::path> token_file_;
    std::uint32_t version_ = 0;
    std::string session_;
    std::unique_ptr<wayland::Connection> wayland_;
    xkb_context* ctx_ = nullptr;
    std::string keymap_text_;
    std::set<std::uint32_t> held_;       // evdev codes
    std::set<std::uint32_t> held_syms_;  // keysyms
    // The session's start, and the desktop's answer.
    std::thread starting_;
    std::mutex state_mu_;
    std::condition_variable answered_;
    bool started_ = false;
    bool closing_ = false;
    std::optional<std::string> refused_;
};

}  // namespace

std::expected<std::shared_ptr<KeySynth>, std::string> make_portal_key_synth(std::optional<std::filesystem::path> token_file) {
    auto synth = std::make_shared<PortalKeySynth>(std::move(token_file));
    if (auto r = synth->open(); !r) return std::unexpected(r.error());
    return synth;
}

bool remote_desktop_portal_offered() {
    return portal::offered(kRemoteIface).has_value();
}

}  // namespace platform::input
