// System-wide shortcuts through the desktop's global-shortcuts portal
// (org.freedesktop.portal.GlobalShortcuts of xdg-desktop-portal). The
// desktop binds the program's actions by name, once per start: one session
// holds them all, each with its id, the name the desktop's shortcut
// settings show, and the keys suggested. The desktop may give an action
// other keys (its own dialog or settings), which it reports and which then
// fire the same id. Activated is a press, Deactivated a release. The
// portal's answers come as Response signals of request objects
// (portal_client.h).
//
// The actions go with CreateSession as well as with BindShortcuts: KDE
// Plasma 5.27 binds what CreateSession carries and answers BindShortcuts
// with its shortcut settings page, which takes the focus from the user's
// window. Where the session's answer already lists every action, nothing
// more is asked; otherwise BindShortcuts asks once. What the desktop bound
// is read from its answer: an action it left out is unheard.
//
// The session is made and bound on a thread of its own, since binding may
// show the desktop's dialog for as long as the user leaves it: nothing
// waits for it. A refusal stays the answer: the actions are unheard, and
// the desktop is not asked again.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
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

// The list of actions in the portal's type a(sa{sv}).
GVariant* action_list(const std::vector<DesktopAction>& actions) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& a : actions) {
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&opts, "{sv}", "description", g_variant_new_string(a.name.c_str()));
        if (a.keys)
            g_variant_builder_add(&opts, "{sv}", "preferred_trigger", g_variant_new_string(portal_trigger(*a.keys).c_str()));
        g_variant_builder_add(&list, "(s@a{sv})", a.id.c_str(), g_variant_builder_end(&opts));
    }
    return g_variant_builder_end(&list);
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
        binding_ = platform::spawn_named("portal-shortcuts", [this] { bind_once(); });
        return {};
    }

    bool binds_actions() const override { return true; }

    std::expected<void, std::string> bind_actions(std::vector<DesktopAction> actions, ActionHandler handler) override {
        {
            std::lock_guard lk(mu_);
            if (given_) return std::unexpected(std::string("the desktop binds the actions once per start"));
            given_ = true;
            actions_ = std::move(actions);
            handler_ = std::move(handler);
        }
        wake_.notify_all();
        return {};
    }

    // The desktop binds actions, not keys.
    bool is_registered(const Shortcut&) override { return false; }
    std::expected<void, HotKeyError> register_shortcut(const Shortcut&, ShortcutHandler) override {
        return std::unexpected(HotKeyError{HotKeyError::Kind::Failed, "the desktop binds the program's actions by name"});
    }
    std::expected<void, std::string> unregister_shortcut(const Shortcut&) override {
        return std::unexpected(std::string("the desktop binds the program's actions by name"));
    }

    std::optional<DesktopKeys> desktop_keys() override {
        std::lock_guard lk(mu_);
        if (refused_) return std::nullopt;
        return keys_;
    }

    void on_desktop_keys_changed(std::function<void()> fn) override {
        std::lock_guard lk(mu_);
        changed_ = std::move(fn);
    }

    bool shortcut_held() override {
        std::lock_guard lk(mu_);
        return !held_.empty();
    }
    std::optional<std::chrono::steady_clock::time_point> last_shortcut_press() override {
        std::lock_guard lk(mu_);
        return last_press_;
    }

private:
    // Waits for the actions, makes the session with them, and binds them
    // unless the session's answer shows them bound already.
    void bind_once() {
        std::vector<DesktopAction> actions;
        {
            std::unique_lock lk(mu_);
            wake_.wait(lk, [&] { return given_ || closing_; });
            if (closing_) return;
            actions = actions_;
        }
        auto r = bind(actions);
        std::function<void()> tell;
        std::vector<std::string> unbound;
        {
            std::lock_guard lk(mu_);
            if (closing_) return;
            if (r) keys_.answered = true;
            else refused_ = true;
            tell = changed_;
            for (const auto& a : actions)
                if (!keys_.keys.count(a.id)) unbound.push_back(a.id);
        }
        if (r) {
            if (unbound.size() == actions.size())
                platform::log::warn(kTarget, "The desktop bound none of the program's shortcuts: they are unheard");
            else
                for (const auto& id : unbound) platform::log::warn(kTarget, "The desktop did not bind {}: it is unheard", id);
        } else {
            platform::log::warn(kTarget, "Global shortcuts are unheard: {}", r.error());
        }
        if (tell) tell();
    }

    std::expected<void, std::string> bind(const std::vector<DesktopAction>& actions) {
        GVariant* created = nullptr;
        auto made = portal_.create_session(
            kShortcutsIface, "global-shortcuts", kSessionBound,
            [&](GVariantBuilder& opts) { g_variant_builder_add(&opts, "{sv}", "shortcuts", action_list(actions)); },
            &created);
        if (!made) return std::unexpected(made.error());
        {
            std::lock_guard lk(mu_);
            session_ = *made;
        }
        platform::log::info(kTarget, "Global shortcuts go through the desktop's portal (session {})", *made);
        const bool all = note_answer(created, actions);
        g_variant_unref(created);
        if (all) {
            platform::log::info(kTarget, "The desktop bound the shortcuts with the session");
            return {};
        }
        const std::string token = portal_.next_token();
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        auto r = portal_.request(kShortcutsIface, "BindShortcuts", token,
                                 g_variant_new("(o@a(sa{sv})sa{sv})", made->c_str(), action_list(actions), "", &opts),
                                 kBindBound);
        if (!r) return std::unexpected("the desktop did not bind the shortcuts: " + r.error());
        note_answer(*r, actions);
        g_variant_unref(*r);
        return {};
    }

    // Notes the actions an answer lists as bound, and their keys; true when
    // it lists every action.
    bool note_answer(GVariant* results, const std::vector<DesktopAction>& actions) {
        GVariant* got = results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
        if (!got) return false;
        note_triggers(got);
        g_variant_unref(got);
        std::lock_guard lk(mu_);
        for (const auto& a : actions)
            if (!keys_.keys.count(a.id)) return false;
        return true;
    }

    // Notes the keys the desktop reports for the actions; true when any changed.
    bool note_triggers(GVariant* shortcuts) {
        GVariantIter it;
        g_variant_iter_init(&it, shortcuts);
        const gchar* id = nullptr;
        GVariant* opts = nullptr;
        bool changed = false;
        std::lock_guard lk(mu_);
        while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &opts)) {
            const bool ours = std::any_of(actions_.begin(), actions_.end(), [&](const DesktopAction& a) { return a.id == id; });
            const gchar* trigger = nullptr;
            if (!g_variant_lookup(opts, "trigger_description", "&s", &trigger)) trigger = "";
            if (ours) {
                auto [at, added] = keys_.keys.try_emplace(id, trigger);
                if (added || at->second != trigger) {
                    if (*trigger) platform::log::info(kTarget, "The desktop gives {} the keys \"{}\"", id, trigger);
                    else platform::log::info(kTarget, "The desktop binds {} with no keys yet", id);
                    changed = true;
                }
                at->second = trigger;
            }
            g_variant_unref(opts);
        }
        return changed;
    }

    bool ours(const char* session) {
        std::lock_guard lk(mu_);
        return session_ == session;
    }

    void tell_changed() {
        std::function<void()> tell;
        {
            std::lock_guard lk(mu_);
            tell = changed_;
        }
        if (tell) tell();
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
            if (changed) p->tell_changed();
            return;
        }
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        guint64 timestamp = 0;
        GVariant* opts = nullptr;
        g_variant_get(params, "(&o&st@a{sv})", &session, &id, &timestamp, &opts);
        if (opts) g_variant_unref(opts);
        if (!session || !p->ours(session) || !id) return;
        ActionHandler handler;
        {
            std::lock_guard lk(p->mu_);
            handler = p->handler_;
            if (m == "Activated") {
                p->held_.insert(id);
                p->last_press_ = std::chrono::steady_clock::now();
            } else {
                p->held_.erase(id);
            }
        }
        if (handler) handler(id, m == "Activated" ? ShortcutState::pressed : ShortcutState::released);
    }

    portal::Client portal_;
    bool started_ = false;
    std::vector<guint> subscriptions_;
    std::thread binding_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::string session_;  // set once, before any binding
    std::vector<DesktopAction> actions_;
    ActionHandler handler_;
    DesktopKeys keys_;
    std::function<void()> changed_;
    // The actions pressed and not yet released.
    std::set<std::string> held_;
    std::optional<std::chrono::steady_clock::time_point> last_press_;
    bool given_ = false;  // the actions came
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
