/*
 * Plays the desktop's side of the GlobalShortcuts and RemoteDesktop portals on a test bus, and
 * runs the real xdg-desktop-portal in front of it as a child process. The constructor starts a
 * loop thread, registers the backend's objects, takes its bus name, writes a portal file that
 * leads the frontend to it, and waits until the frontend serves. Calls from the frontend are
 * handled on the loop thread, while the test reads and steers the same state from its own threads
 * under one mutex. Dialogs are answered at once or, if the options say so, held until the test
 * asks for the answer. Key presses and trigger changes go out as signals through the same loop
 * thread.
 */
#include "platform/testing/shortcuts_portal.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system/main_context.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_dir.h"

namespace platform::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.vokratest";
constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* kImplIface = "org.freedesktop.impl.portal.GlobalShortcuts";
constexpr const char* kRemoteImplIface = "org.freedesktop.impl.portal.RemoteDesktop";

// The constructor parses this and registers interfaces from it by name. GDBus checks incoming
// arguments and outgoing replies against these signatures, so a change here needs the matching
// change in the g_variant_get and g_variant_new formats of method and remote_method.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/>
      <arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keycode" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Request">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

}  // namespace

// Lives on the heap behind impl_, so its address can be given to GDBus as user data and to the
// loop thread. It has to outlive both, which is why the destructor unregisters the objects and
// joins the thread before the Impl goes.
struct ShortcutsPortal::Impl {
    // Holds the portal file and the frontend's log, and doubles as the frontend's runtime
    // directory.
    TempDir dir{"vokra-portal"};
    std::string error;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* info = nullptr;
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    // The child's pid while there is one to signal and reap, else -1. ok() and the destructor go
    // by its sign.
    pid_t frontend = -1;
    guint owner = 0;
    // Registration ids, to be undone in the destructor. They are touched only on the loop thread,
    // so they need no lock.
    std::vector<guint> objects;
    // Guards the session maps, the logs, the held calls and the counters. Never wait for the loop
    // thread while holding it: the handlers there take it too.
    mutable std::mutex mu;
    // session -> (id -> trigger)
    std::map<std::string, std::map<std::string, std::string>> sessions;
    PortalOptions options;
    // The remote-desktop sessions open now, and what the backend was told.
    std::map<std::string, bool> remote_sessions;  // -> started
    RemoteDesktopLog remote;
    // Starts whose consent dialog is unanswered: (invocation, session).
    std::vector<std::pair<GDBusMethodInvocation*, std::string>> held_starts;
    // Binds whose dialog is unanswered: (invocation, session, shortcuts).
    struct HeldBind {
        GDBusMethodInvocation* inv;
        std::string session;
        std::map<std::string, std::string> shortcuts;
    };
    std::vector<HeldBind> held_binds;
    // Counts each BindShortcuts call as it arrives, whether its dialog is held, granted or
    // refused.
    int binds_asked = 0;
    std::map<std::string, std::string> names;  // by id, as the last bind gave them

    // Runs fn on the loop's thread and returns when it is done. Callers rely on that wait, since
    // their lambdas capture locals by reference. It needs the loop thread running and mu not held
    // by the caller.
    void on_thread(std::function<void()> fn) { system::invoke_and_wait(ctx, std::move(fn)); }

    // Turns the id-to-trigger map into the wire form: {"talk": "F9"} becomes [("talk",
    // {"trigger_description": <"F9">})]. An empty map gives an empty array of the same type. The
    // result is a floating reference, taken over by the container it is put into, so callers do
    // not unref it.
    static GVariant* shortcut_list(const std::map<std::string, std::string>& shortcuts) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& [id, trigger] : shortcuts) {
            GVariantBuilder opts;
            g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&opts, "{sv}", "trigger_description", g_variant_new_string(trigger.c_str()));
            g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&opts));
        }
        return g_variant_builder_end(&list);
    }

    // Puts a Session object at the path the frontend chose, so that it can close the session. Both
    // kinds of session use it. It runs on the loop thread, because GDBus delivers an object's
    // calls to the main context that was the thread's default at registration.
    void export_session(const std::string& path) {
        static const GDBusInterfaceVTable vtable = {
            .method_call =
                [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                   GDBusMethodInvocation* inv, gpointer self) {
                    auto* impl = static_cast<Impl*>(self);
                    {
                        // One handler serves both maps: erase does nothing where the path is
                        // absent, and its count makes only remote-desktop sessions add to closed.
                        // A dialog still held for this session is later answered as closed,
                        // because its entry is gone.
                        std::lock_guard lk(impl->mu);
                        impl->sessions.erase(path);
                        if (impl->remote_sessions.erase(path)) ++impl->remote.closed;
                    }
                    g_dbus_method_invocation_return_value(inv, nullptr);
                },
            .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                               gpointer) -> GVariant* { return g_variant_new_uint32(1); },
            .set_property = nullptr,
            .padding = {},
        };
        // No destroy notify is given, so GDBus never frees the Impl. The object stays registered
        // after Close, until the destructor unregisters it.
        objects.push_back(g_dbus_connection_register_object(bus, path.c_str(),
                                                            g_dbus_node_info_lookup_interface(info, "org.freedesktop.impl.portal.Session"),
                                                            &vtable, this, nullptr, nullptr));
    }

    // Handles the GlobalShortcuts calls on the loop thread. CreateSession and ListShortcuts fall
    // through to the common reply with response 0 at the end. BindShortcuts returns early, because
    // its reply may have to wait for the test.
    static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
                       GDBusMethodInvocation* inv, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const std::string_view m(name);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        if (m == "CreateSession") {
            const gchar *handle = nullptr, *session = nullptr, *app = nullptr;
            GVariant* opts = nullptr;
            g_variant_get(params, "(&o&o&s@a{sv})", &handle, &session, &app, &opts);
            g_variant_unref(opts);
            {
                std::lock_guard lk(impl->mu);
                // The lookup alone creates the entry. An empty map means the session is open with
                // nothing bound, which answer_bind tells apart from a session that is gone.
                impl->sessions[session];
            }
            impl->export_session(session);
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session));
        } else if (m == "BindShortcuts") {
            const gchar *handle = nullptr, *session = nullptr, *parent = nullptr;
            GVariant *list = nullptr, *opts = nullptr;
            g_variant_get(params, "(&o&o@a(sa{sv})&s@a{sv})", &handle, &session, &list, &parent, &opts);
            // Collected in a local map first, so the session shows no new shortcut until the bind
            // is granted. If an id comes twice, the later one wins.
            std::map<std::string, std::string> bound;
            GVariantIter it;
            g_variant_iter_init(&it, list);
            const gchar* id = nullptr;
            GVariant* o = nullptr;
            while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &o)) {
                // A failed lookup leaves the pointer alone, so a shortcut without a preferred
                // trigger is bound with an empty one.
                const gchar* trigger = "";
                g_variant_lookup(o, "preferred_trigger", "&s", &trigger);
                bound[id] = trigger;
                const gchar* name = "";
                g_variant_lookup(o, "description", "&s", &name);
                {
                    std::lock_guard lk(impl->mu);
                    // Recorded when asked, not when granted: names also keeps shortcuts that are
                    // then refused, held or left out by binds_only.
                    impl->names[id] = name;
                }
                // trigger and name point into o, so they had to be copied into the maps before
                // this.
                g_variant_unref(o);
            }
            g_variant_unref(list);
            g_variant_unref(opts);
            // The reply is built in answer, with a builder of its own, so this one is released
            // unused.
            g_variant_builder_clear(&results);
            // Held to the end of the branch, since answer_bind expects mu to be taken.
            std::lock_guard lk(impl->mu);
            ++impl->binds_asked;
            // Nothing is sent in this case. The frontend's call stays open until answer_held_binds
            // replies, and session is copied because it points into the call's parameters.
            if (impl->options.hold_shortcuts_bind) impl->held_binds.push_back({inv, session, std::move(bound)});
            else impl->answer_bind(inv, session, bound);
            return;
        } else if (m == "ListShortcuts") {
            const gchar *handle = nullptr, *session = nullptr;
            g_variant_get(params, "(&o&o)", &handle, &session);
            std::lock_guard lk(impl->mu);
            g_variant_builder_add(&results, "{sv}", "shortcuts", shortcut_list(impl->sessions[session]));
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results)));
    }

    // Handles the RemoteDesktop calls on the loop thread. The two Notify methods come first, as
    // their arguments have another shape and they answer with no response code. The rest share the
    // leading arguments and, apart from Start, the reply at the end.
    static void remote_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const std::string_view m(name);
        if (m == "NotifyKeyboardKeycode" || m == "NotifyKeyboardKeysym") {
            const gchar* session = nullptr;
            GVariant* opts = nullptr;
            gint32 code = 0;
            guint32 state = 0;
            g_variant_get(params, "(&o@a{sv}iu)", &session, &opts, &code, &state);
            g_variant_unref(opts);
            std::lock_guard lk(impl->mu);
            auto it = impl->remote_sessions.find(session);
            // Keys count only after consent: CreateSession enters the session as false and
            // answer_start turns it to true. A key sent before that, or after Close, gets an error
            // and leaves no trace in the log.
            if (it == impl->remote_sessions.end() || !it->second) {
                g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                           "the session is not started");
                return;
            }
            // Code 30 with state 1 is logged as "press 30", and keysym 0x61 with state 0 as
            // "release keysym 0x61". The longest text, "release keysym 0x" plus eight digits,
            // takes 26 bytes with its terminator, so nothing is cut.
            char text[64];
            if (m == "NotifyKeyboardKeycode") std::snprintf(text, sizeof text, "%s %d", state ? "press" : "release", code);
            else std::snprintf(text, sizeof text, "%s keysym 0x%x", state ? "press" : "release", static_cast<unsigned>(code));
            impl->remote.keys.push_back(text);
            g_dbus_method_invocation_return_value(inv, nullptr);
            return;
        }
        const gchar *handle = nullptr, *session = nullptr, *app = nullptr;
        GVariant* opts = nullptr;
        // Start carries a parent window before its options. The format has to match the tuple
        // exactly, so it is unpacked on its own.
        if (m == "Start") {
            const gchar* parent = nullptr;
            g_variant_get(params, "(&o&o&s&s@a{sv})", &handle, &session, &app, &parent, &opts);
        } else {
            g_variant_get(params, "(&o&o&s@a{sv})", &handle, &session, &app, &opts);
        }
        guint32 response = 0;
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        if (m == "CreateSession") {
            {
                std::lock_guard lk(impl->mu);
                // Known but not started yet. The entry is made before the object is exported, so a
                // Close finds it.
                impl->remote_sessions[session] = false;
            }
            impl->export_session(session);
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session));
        } else if (m == "SelectDevices") {
            guint32 types = 0, persist = 0;
            g_variant_lookup(opts, "types", "u", &types);
            std::lock_guard lk(impl->mu);
            // Logged for each call, as 0 when the option is absent, while persist_modes and
            // restore_data grow only when theirs is given. The lists can therefore differ in
            // length and should not be matched by index.
            impl->remote.device_types.push_back(types);
            if (g_variant_lookup(opts, "persist_mode", "u", &persist)) impl->remote.persist_modes.push_back(persist);
            if (GVariant* restore = g_variant_lookup_value(opts, "restore_data", nullptr)) {
                // Kept as text so a test can compare it simply. Without type annotations, data of
                // the form answer_start hands out prints as ('vokratest', 1, <'keyboard'>).
                gchar* text = g_variant_print(restore, FALSE);
                impl->remote.restore_data.push_back(text);
                g_free(text);
                g_variant_unref(restore);
            }
        } else if (m == "Start") {
            // As with a bind, answer builds the reply, so the builder and the options are released
            // here, before either way of answering.
            g_variant_builder_clear(&results);
            g_variant_unref(opts);
            std::lock_guard lk(impl->mu);
            ++impl->remote.asked;
            // The session is copied into a string here, since the pointer belongs to the call's
            // parameters and the entry outlasts this handler.
            if (impl->options.hold_remote_desktop_start) impl->held_starts.emplace_back(inv, session);
            else impl->answer_start(inv, session);
            return;
        }
        g_variant_unref(opts);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u@a{sv})", response, g_variant_builder_end(&results)));
    }

    // The user's answer to a dialog of a session: "closed" when the session
    // went away meanwhile, else a refusal, else what `grant` adds.
    static void answer(GDBusMethodInvocation* inv, bool open, bool refused, const std::function<void(GVariantBuilder&)>& grant) {
        guint32 response = 0;
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        // Closed is tested first, so a session that is both gone and refused gets 2, not 1. grant
        // runs only for an open session that is not refused, so the other two answers change no
        // state and carry empty results.
        if (!open) response = 2;
        else if (refused) response = 1;
        else grant(results);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u@a{sv})", response, g_variant_builder_end(&results)));
    }

    // The user's answer to a start's consent dialog; under `mu`.
    void answer_start(GDBusMethodInvocation* inv, const std::string& session) {
        // Whether the session is open and whether to refuse are looked up now, not when the start
        // was asked, so a held start follows what happened in the meantime.
        answer(inv, remote_sessions.count(session) > 0, options.refuse_remote_desktop, [&](GVariantBuilder& results) {
            remote_sessions[session] = true;
            ++remote.started;
            g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
            // The last persist mode logged decides, whichever session asked for it: after 0 then 2
            // the consent is returned with mode 2, and after 2 then 0 it is left out.
            if (!remote.persist_modes.empty() && remote.persist_modes.back() != 0) {
                // The consent, as the frontend is to keep it behind a token.
                g_variant_builder_add(&results, "{sv}", "persist_mode", g_variant_new_uint32(remote.persist_modes.back()));
                g_variant_builder_add(&results, "{sv}", "restore_data",
                                      g_variant_new("(suv)", "vokratest", 1u, g_variant_new_string("keyboard")));
            }
        });
    }

    // The user's answer to a bind's dialog; under `mu`.
    void answer_bind(GDBusMethodInvocation* inv, const std::string& session, std::map<std::string, std::string> bound) {
        // Narrows the grant as a user who accepts only some shortcuts would. With {"a", "b"} asked
        // and binds_only holding "a", only "a" is bound. An empty list drops all of them, and an
        // unset one keeps all.
        if (options.binds_only)
            std::erase_if(bound, [&](const auto& b) {
                return std::find(options.binds_only->begin(), options.binds_only->end(), b.first) == options.binds_only->end();
            });
        answer(inv, sessions.count(session) > 0, options.refuse_shortcuts, [&](GVariantBuilder& results) {
            // Replaces what the session had: a bind of {"b"} after one of {"a"} leaves only "b".
            // It is stored before the reply goes out, so press already works when the client
            // learns of the grant.
            sessions[session] = bound;
            g_variant_builder_add(&results, "{sv}", "shortcuts", shortcut_list(bound));
        });
    }

    // Answers each held bind on the loop thread and returns how many there were, counting those
    // refused or found closed. It returns 0 when none was held.
    int answer_held_binds() {
        int n = 0;
        on_thread([&] {
            std::lock_guard lk(mu);
            for (auto& b : held_binds) answer_bind(b.inv, b.session, b.shortcuts);
            n = static_cast<int>(held_binds.size());
            // The invocations were used up by their replies, so they must not stay for a second
            // round.
            held_binds.clear();
        });
        return n;
    }

    // Does for held starts what answer_held_binds does for binds, with the same count.
    int answer_held() {
        int n = 0;
        on_thread([&] {
            std::lock_guard lk(mu);
            for (auto& [inv, session] : held_starts) answer_start(inv, session);
            n = static_cast<int>(held_starts.size());
            held_starts.clear();
        });
        return n;
    }

    // Finds the open session that has this shortcut bound. If several do, the one whose path sorts
    // first wins. It returns a copy, because the entry may be erased as soon as the lock is
    // released.
    std::optional<std::string> session_of(const std::string& id) const {
        std::lock_guard lk(mu);
        for (const auto& [session, shortcuts] : sessions)
            if (shortcuts.count(id)) return session;
        return std::nullopt;
    }

    // Broadcasts a signal of the GlobalShortcuts backend and flushes it before returning. A
    // floating params is consumed. True means GDBus accepted the signal for sending, not that
    // someone received it.
    bool emit(const char* signal, GVariant* params) {
        bool ok = false;
        on_thread([&] {
            ok = g_dbus_connection_emit_signal(bus, nullptr, kDesktopPath, kImplIface, signal, params, nullptr);
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        });
        return ok;
    }
};

// Builds the setup in stages and stops at the first that fails, leaving the reason in error. The
// destructor copes with each such halfway state. The order matters: loop thread, objects, bus
// name, portal file, frontend.
ShortcutsPortal::ShortcutsPortal(const std::string& bus_address, PortalOptions options)
    : impl_(std::make_unique<Impl>()) {
    Impl& i = *impl_;
    i.options = options;
    GError* err = nullptr;
    // Made before anything can fail, so the destructor can release the context and the loop
    // unconditionally.
    i.ctx = g_main_context_new();
    i.loop = g_main_loop_new(i.ctx, FALSE);
    i.info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Opens a private connection, not the process-wide shared one, so the destructor can close it
    // without cutting off other users.
    i.bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!i.bus) {
        i.error = std::string("cannot reach the session bus: ") + (err ? err->message : "?");
        if (err) g_error_free(err);
        return;
    }
    // Keeps GDBus from ending the test process when the bus goes away.
    g_dbus_connection_set_exit_on_close(i.bus, FALSE);
    // From here on the backend can answer while the test's thread blocks, as it does below while
    // waiting for the frontend.
    i.thread = std::thread([&i] {
        g_main_context_push_thread_default(i.ctx);
        g_main_loop_run(i.loop);
        g_main_context_pop_thread_default(i.ctx);
    });
    bool named = false;
    // Registered from the loop thread with its context as the default, so the handlers run there
    // and not on the caller's context.
    i.on_thread([&] {
        static const GDBusInterfaceVTable vtable = {
            .method_call = &Impl::method,
            .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                               gpointer) -> GVariant* { return g_variant_new_uint32(1); },
            .set_property = nullptr,
            .padding = {},
        };
        static const GDBusInterfaceVTable remote_vtable = {
            .method_call = &Impl::remote_method,
            .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                               gpointer) -> GVariant* {
                // Keyboard, pointer and touchscreen.
                return g_variant_new_uint32(std::string_view(property) == "AvailableDeviceTypes" ? 7u : 1u);
            },
            .set_property = nullptr,
            .padding = {},
        };
        // Only the interfaces asked for are exported, and the portal file below lists the same
        // ones.
        if (i.options.shortcuts)
            i.objects.push_back(g_dbus_connection_register_object(
                i.bus, kDesktopPath, g_dbus_node_info_lookup_interface(i.info, kImplIface), &vtable, &i, nullptr, nullptr));
        if (i.options.remote_desktop)
            i.objects.push_back(g_dbus_connection_register_object(i.bus, kDesktopPath,
                                                                  g_dbus_node_info_lookup_interface(i.info, kRemoteImplIface),
                                                                  &remote_vtable, &i, nullptr, nullptr));
        // Asked for after the objects are registered, so whoever sees the name appear finds the
        // interfaces in place.
        GVariant* r = g_dbus_connection_call_sync(i.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kBackendName, 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (r) {
            guint32 code = 0;
            g_variant_get(r, "(u)", &code);
            // Any other code, or a call that failed, leaves named false and ends the setup.
            named = code == 1;
            g_variant_unref(r);
        }
    });
    if (!named) {
        i.error = "cannot own the backend's name on the bus";
        return;
    }
    // The frontend finds the backend by its portal file for this desktop.
    std::string interfaces;
    // Each name ends in a semicolon, so with both options on the value reads
    // "org.freedesktop.impl.portal.GlobalShortcuts;org.freedesktop.impl.portal.RemoteDesktop;".
    if (options.shortcuts) interfaces += std::string(kImplIface) + ";";
    if (options.remote_desktop) interfaces += std::string(kRemoteImplIface) + ";";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the frontend starts.
    std::ofstream(i.dir.path() / "vokratest.portal") << "[portal]\nDBusName=" << kBackendName
                                                      << "\nInterfaces=" << interfaces << "\nUseIn=vokratest\n";
    // XDG_CURRENT_DESKTOP has to equal the file's UseIn, and XDG_DESKTOP_PORTAL_DIR has to name
    // the directory it was written to, or the frontend would not pick this backend.
    EnvChanges env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address},
                      {"XDG_DESKTOP_PORTAL_DIR", i.dir.path().string()},
                      {"XDG_CURRENT_DESKTOP", "vokratest"},
                      {"XDG_RUNTIME_DIR", i.dir.path().string()},
                      {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt}};
    const char* exe = "/usr/libexec/xdg-desktop-portal";
    auto s = spawn_child(exe, {exe, "--replace", "--verbose"}, env, {}, i.dir.path() / "frontend.log");
    if (s.pid < 0) {
        i.error = "xdg-desktop-portal could not be started: " + s.error;
        return;
    }
    // Stored at once, so the destructor ends the child however the rest of the wait turns out.
    i.frontend = s.pid;
    // It serves once it owns its name and shows the interface; on a busy
    // machine its start takes a while.
    const char* served = options.shortcuts ? "org.freedesktop.portal.GlobalShortcuts" : "org.freedesktop.portal.RemoteDesktop";
    // With both options on, only GlobalShortcuts is waited for. The limit is checked between
    // tries, so a last call of up to 2 s can run past it.
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < end) {
        // Auto-start is off, so that the poll does not make the bus launch another frontend in
        // place of the child. A failed call just means not yet.
        GVariant* v = g_dbus_connection_call_sync(i.bus, "org.freedesktop.portal.Desktop", kDesktopPath,
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", served, "version"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                                                  nullptr);
        if (v) {
            g_variant_unref(v);
            return;
        }
        int status = 0;
        // A child that ended is reaped here, which ends the wait early. The pid is then forgotten,
        // because the system may give it to another process and the destructor would signal that
        // one.
        if (::waitpid(i.frontend, &status, WNOHANG) == i.frontend) {
            i.frontend = -1;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // The frontend's own output goes into the error, as the log file vanishes with the temporary
    // directory. After a timeout the child still runs, but the error keeps ok() false.
    std::ifstream log(i.dir.path() / "frontend.log");
    i.error = std::string("the portal frontend offers no ") + served +
              (i.frontend < 0 ? " (it ended)" : " within 90 s") + ": " + std::string(std::istreambuf_iterator<char>(log), {});
}

// Takes things down in the reverse of their dependence: the frontend first, so it makes no further
// calls, then the held calls and objects, the loop thread, and last the connection.
ShortcutsPortal::~ShortcutsPortal() {
    Impl& i = *impl_;
    if (i.frontend > 0) {
        ::kill(i.frontend, SIGTERM);
        int status = 0;
        // Gives the child about 3 s, 100 waits of 30 ms, to end by itself. If it is reaped here,
        // the next waitpid returns -1 and not 0, so no SIGKILL goes to a pid that is no longer
        // ours.
        for (int n = 0; n < 100 && ::waitpid(i.frontend, &status, WNOHANG) == 0; ++n) std::this_thread::sleep_for(30ms);
        if (::waitpid(i.frontend, &status, WNOHANG) == 0) {
            ::kill(i.frontend, SIGKILL);
            ::waitpid(i.frontend, &status, 0);
        }
    }
    // The thread was never started if the bus could not be reached. Nothing would then run what
    // on_thread hands over, so all of this is skipped.
    if (i.thread.joinable()) {
        // Dialogs still held get a refusal, or "closed" if their session is gone, so no invocation
        // is left unanswered.
        i.options.refuse_remote_desktop = true;
        i.options.refuse_shortcuts = true;
        i.answer_held();
        i.answer_held_binds();
        // Done while the loop still runs, on the thread that owns the list; afterwards no handler
        // can be entered with this Impl.
        i.on_thread([&] {
            for (guint id : i.objects) g_dbus_connection_unregister_object(i.bus, id);
        });
        // Has to come before the join, which would otherwise wait forever on a running loop.
        system::quit_loop(i.ctx, i.loop);
        i.thread.join();
    }
    if (i.bus) {
        g_dbus_connection_close_sync(i.bus, nullptr, nullptr);
        g_object_unref(i.bus);
    }
    if (i.info) g_dbus_node_info_unref(i.info);
    g_main_loop_unref(i.loop);
    g_main_context_unref(i.ctx);
}

// Tells how the setup went. It does not look at the child again, so a frontend that ends later
// goes unnoticed here.
bool ShortcutsPortal::ok() const { return impl_->error.empty() && impl_->frontend > 0; }
const std::string& ShortcutsPortal::error() const { return impl_->error; }

std::map<std::string, std::string> ShortcutsPortal::bound() const {
    std::lock_guard lk(impl_->mu);
    std::map<std::string, std::string> out;
    // insert keeps the first value for an id. If two sessions bind "talk", the trigger shown is
    // that of the path that sorts first, the same session that press would use.
    for (const auto& [session, shortcuts] : impl_->sessions) out.insert(shortcuts.begin(), shortcuts.end());
    return out;
}

std::map<std::string, std::string> ShortcutsPortal::names() const {
    std::lock_guard lk(impl_->mu);
    return impl_->names;
}

bool ShortcutsPortal::wait_bound(const std::string& id, std::chrono::milliseconds bound) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    // Looks before it checks the time, so a shortcut already bound gives true even with a bound of
    // zero. A bind that is refused or stays held runs into the limit and gives false.
    while (!impl_->session_of(id)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Sends Activated to the session that holds the shortcut, and returns false without a signal if no
// open session has it bound.
bool ShortcutsPortal::press(const std::string& id) {
    auto session = impl_->session_of(id);
    if (!session) return false;
    // The timestamp is passed as a guint64 on purpose: the "t" format reads 64 bits from the
    // variable arguments, and a plain 0 would be an int.
    return impl_->emit("Activated", g_variant_new("(ost@a{sv})", session->c_str(), id.c_str(), guint64{0},
                                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
}

// The counterpart of press. It keeps no track of keys held down, so a release without a press is
// sent as well.
bool ShortcutsPortal::release(const std::string& id) {
    auto session = impl_->session_of(id);
    if (!session) return false;
    return impl_->emit("Deactivated", g_variant_new("(ost@a{sv})", session->c_str(), id.c_str(), guint64{0},
                                                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
}

// Acts as if the user had given a bound shortcut another trigger in the desktop's settings. An id
// that is not bound gives false and changes nothing.
bool ShortcutsPortal::change(const std::string& id, const std::string& trigger) {
    auto session = impl_->session_of(id);
    if (!session) return false;
    std::map<std::string, std::string> shortcuts;
    {
        std::lock_guard lk(impl_->mu);
        impl_->sessions[*session][id] = trigger;
        // The signal carries the session's full list, not just the changed entry. It is copied so
        // that the lock is released before emit, which waits for the loop thread; a handler there
        // may itself be waiting for mu.
        shortcuts = impl_->sessions[*session];
    }
    return impl_->emit("ShortcutsChanged", g_variant_new("(o@a(sa{sv}))", session->c_str(), Impl::shortcut_list(shortcuts)));
}

}  // namespace platform::testing

namespace platform::testing {

// A copy taken under the lock, so the test can examine it while more calls come in. Later events
// do not show in it.
RemoteDesktopLog ShortcutsPortal::remote_desktop() const {
    std::lock_guard lk(impl_->mu);
    return impl_->remote;
}

// Returns how many starts were waiting, whether they were then granted, refused or found closed.
int ShortcutsPortal::answer_remote_desktop() { return impl_->answer_held(); }

int ShortcutsPortal::answer_shortcuts() { return impl_->answer_held_binds(); }

int ShortcutsPortal::binds_asked() const {
    std::lock_guard lk(impl_->mu);
    return impl_->binds_asked;
}

// Asks the frontend, not this backend, for the version it shows to applications. The result is
// empty if the call fails or takes over 5 s, or if the property is not a uint32.
std::optional<std::uint32_t> ShortcutsPortal::frontend_version(const char* iface) const {
    GVariant* v = g_dbus_connection_call_sync(impl_->bus, "org.freedesktop.portal.Desktop", kDesktopPath,
                                              "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, "version"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (!v) return std::nullopt;
    GVariant* inner = nullptr;
    // inner gets a reference of its own, so the reply can be dropped before the value is read.
    g_variant_get(v, "(v)", &inner);
    g_variant_unref(v);
    std::optional<std::uint32_t> out;
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(inner);
    if (inner) g_variant_unref(inner);
    return out;
}

}  // namespace platform::testing
