// System-wide shortcuts through the desktop's global-shortcuts portal
// (org.freedesktop.portal.GlobalShortcuts of xdg-desktop-portal). One
// session holds every shortcut of the program: each change binds the whole
// list again. A shortcut's id is its rendered text, and its preferred
// trigger the same keys in the portal's notation; the desktop may give it
// other keys (its own dialog), which it reports and which then fire the same
// id. Activated is a press, Deactivated a release. The portal's answers come
// as Response signals of request objects (portal_client.h). The session is
// made and the list bound on a thread of its own, since binding may show
// the desktop's dialog for as long as the user leaves it: registering holds
// up nothing, and the keys the desktop reports are told once it answers.
// A refusal stays the answer: the shortcuts are unheard, and the desktop is
// not asked again.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/input/wayland.h"
#include "portal_client.h"

namespace platform::input {

namespace {

constexpr const char* kTarget = "orvik_app_lib::platform::portal";
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr auto kSessionBound = std::chrono::seconds(15);
// Binding may show the desktop's own dialog, which stays up as long as the
// user leaves it; nothing waits for it.
constexpr auto kBindBound = std::chrono::hours(24);

// The portal's notation: CTRL, ALT, SHIFT, LOGO and a key symbol name.
std::string portal_trigger(const Shortcut& s) {
    std::string out;
    if (s.modifiers & Shortcut::kControl) out += "CTRL+";
    if (s.modifiers & Shortcut::kAlt) out += "ALT+";
    if (s.modifiers & Shortcut::kShift) out += "SHIFT+";
    if (s.modifiers & Shortcut::kSuper) out += "LOGO+";
    std::string key(orvik_keys::key_name(s.key));
    if (key.size() == 1 || key == "Space" || key == "Escape" || key == "Return" || key == "Tab")
        for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key == "escape") key = "Escape";
    return out + key;
}

class PortalHotKeys final : public HotKeys {
public:
    ~PortalHotKeys() override {
        {
            std::lock_guard lk(mu_);
            closing_ = true;
        }
        wake_.notify_all();
        portal_.cancel();
        if (binding_.joinable()) binding_.join();
        if (started_)
            portal_.on_thread([this] {
                for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(portal_.bus(), id);
            });
        portal_.stop();
        portal_.close_session(session_);
    }

    std::expected<void, std::string> open() {
        if (auto v = portal_.open(kShortcutsIface, "global-shortcuts"); !v) return std::unexpected(v.error());
        started_ = true;
        portal_.on_thread([this] {
            for (const char* member : {"Activated", "Deactivated", "ShortcutsChanged"})
                subscriptions_.push_back(g_dbus_connection_signal_subscribe(
                    portal_.bus(), portal::kPortal, kShortcutsIface, member, portal::kPortalPath, nullptr,
                    G_DBUS_SIGNAL_FLAGS_NONE, &PortalHotKeys::on_signal, this, nullptr));
        });
        binding_ = platform::spawn_named("portal-shortcuts", [this] { bind_loop(); });
        return {};
    }

    bool is_registered(const Shortcut& s) override {
        std::lock_guard lk(mu_);
        return bound_.count(render_shortcut(s)) > 0;
    }

    // The list is bound again in the background.
    std::expected<void, HotKeyError> register_shortcut(const Shortcut& s, ShortcutHandler handler) override {
        const std::string id = render_shortcut(s);
        {
            std::lock_guard lk(mu_);
            if (bound_.count(id)) return std::unexpected(HotKeyError{HotKeyError::Kind::Failed, id + " is already registered"});
            bound_[id] = Binding{s, std::move(handler), {}};
            dirty_ = true;
        }
        wake_.notify_all();
        return {};
    }

    std::expected<void, std::string> unregister_shortcut(const Shortcut& s) override {
        {
            std::lock_guard lk(mu_);
            if (!bound_.erase(render_shortcut(s))) return std::unexpected(render_shortcut(s) + " is not registered");
            dirty_ = true;
        }
        wake_.notify_all();
        return {};
    }

    // None once the desktop refused: nobody hears the shortcuts.
    std::optional<std::map<std::string, std::string>> desktop_keys() override {
        std::lock_guard lk(mu_);
        if (refused_) return std::nullopt;
        std::map<std::string, std::string> out;
        for (const auto& [id, b] : bound_) out[id] = b.trigger;
        return out;
    }

    void on_desktop_keys_changed(std::function<void()> fn) override {
        std::lock_guard lk(mu_);
        changed_ = std::move(fn);
    }

private:
    struct Binding {
        Shortcut shortcut;
        ShortcutHandler handler;
        std::string trigger;  // what the desktop reports
    };
    // The session, then each change of the list bound, until closing or a
    // refusal.
    void bind_loop() {
        auto r = make_session();
        while (r) {
            {
                std::unique_lock lk(mu_);
                wake_.wait(lk, [&] { return dirty_ || closing_; });
                if (closing_) return;
                dirty_ = false;
            }
            r = bind_all();
        }
        std::function<void()> tell;
        {
            std::lock_guard lk(mu_);
            if (closing_) return;
            refused_ = true;
            tell = changed_;
        }
        platform::log::warn(kTarget, "Global shortcuts are unheard: {}", r.error());
        if (tell) tell();
    }

    std::expected<void, std::string> make_session() {
        auto made = portal_.create_session(kShortcutsIface, "global-shortcuts", kSessionBound);
        if (!made) return std::unexpected(made.error());
        const std::string session = *made;
        {
            std::lock_guard lk(mu_);
            session_ = session;
        }
        platform::log::info(kTarget, "Global shortcuts go through the desktop's portal (session {})", session);
        return {};
    }

    std::expected<void, std::string> bind_all() {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        {
            std::lock_guard lk(mu_);
            for (const auto& [id, b] : bound_) {
                GVariantBuilder opts;
                g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
                const std::string description = "Vokra: " + id;
                g_variant_builder_add(&opts, "{sv}", "description", g_variant_new_string(description.c_str()));
                g_variant_builder_add(&opts, "{sv}", "preferred_trigger",
                                      g_variant_new_string(portal_trigger(b.shortcut).c_str()));
                g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&opts));
            }
        }
        const std::string token = portal_.next_token();
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        auto r = portal_.request(kShortcutsIface, "BindShortcuts", token, g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &opts),
                         kBindBound);
        if (!r) return std::unexpected("the desktop did not bind the shortcuts: " + r.error());
        bool changed = false;
        if (GVariant* got = g_variant_lookup_value(*r, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
            changed = note_triggers(got);
            g_variant_unref(got);
        }
        g_variant_unref(*r);
        std::function<void()> tell;
        {
            std::lock_guard lk(mu_);
            tell = changed_;
        }
        if (changed && tell) tell();
        return {};
    }

    // Notes the keys the desktop reports; true when any changed.
    bool note_triggers(GVariant* shortcuts) {
        GVariantIter it;
        g_variant_iter_init(&it, shortcuts);
        const gchar* id = nullptr;
        GVariant* opts = nullptr;
        bool changed = false;
        std::lock_guard lk(mu_);
        while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &opts)) {
            const gchar* trigger = nullptr;
            if (auto b = bound_.find(id); b != bound_.end() && g_variant_lookup(opts, "trigger_description", "&s", &trigger)) {
                if (b->second.trigger != trigger) {
                    platform::log::info(kTarget, "The desktop gives {} the keys \"{}\"", id, trigger);
                    changed = true;
                }
                b->second.trigger = trigger;
            }
            g_variant_unref(opts);
        }
        return changed;
    }

    bool ours(const char* session) {
        std::lock_guard lk(mu_);
        return session_ == session;
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                          GVariant* params, gpointer self) {
        auto* p = static_cast<PortalHotKeys*>(self);
        const std::string_view m(member);
        if (m == "ShortcutsChanged") {
            const gchar* session = nullptr;
            GVariant* shortcuts = nullptr;
            g_variant_get(params, "(&o@a(sa{sv}))", &session, &shortcuts);
            const bool changed = session && shortcuts && p->ours(session) && p->note_triggers(shortcuts);
            if (shortcuts) g_variant_unref(shortcuts);
            std::function<void()> tell;
            {
                std::lock_guard lk(p->mu_);
                tell = p->changed_;
            }
            if (changed && tell) tell();
            return;
        }
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        guint64 timestamp = 0;
        GVariant* opts = nullptr;
        g_variant_get(params, "(&o&st@a{sv})", &session, &id, &timestamp, &opts);
        if (opts) g_variant_unref(opts);
        if (!session || !p->ours(session) || !id) return;
        ShortcutHandler handler;
        Shortcut shortcut;
        {
            std::lock_guard lk(p->mu_);
            auto b = p->bound_.find(id);
            if (b == p->bound_.end()) return;
            handler = b->second.handler;
            shortcut = b->second.shortcut;
        }
        if (handler) handler(shortcut, m == "Activated" ? ShortcutState::pressed : ShortcutState::released);
    }

    portal::Client portal_;
    bool started_ = false;
    std::vector<guint> subscriptions_;
    std::thread binding_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::string session_;  // set once, before any binding
    std::map<std::string, Binding> bound_;
    std::function<void()> changed_;
    bool dirty_ = false;  // the list changed since it was last bound
    bool refused_ = false;
    bool closing_ = false;
};

}  // namespace

std::expected<std::shared_ptr<HotKeys>, std::string> make_portal_hot_keys() {
    auto keys = std::make_shared<PortalHotKeys>();
    if (auto r = keys->open(); !r) return std::unexpected(r.error());
    return keys;
}

}  // namespace platform::input
