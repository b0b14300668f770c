// The shell on a display: GLib's main loop as the main thread from the
// start, and the desktop module (GTK, WebKitGTK, the tray) opened on the
// main thread when the first window, tray icon, dialog, monitor list or
// pointer reading asks for it. When the desktop cannot be opened (no module,
// or GTK refuses the display) the shell runs headless from then on: window
// records whose launch addresses go to the launch file.
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "desktop.h"
#include "platform/base/thread.h"
#include "platform/system/environment.h"
#include "shell_base.h"
#include "x11_opens.h"

// The children started through GLib (WebKit's web and network processes,
// through its subprocess launcher) run in process groups of their own, not
// the program's: a signal to the program's group (a terminal's Ctrl+C,
// `kill -TERM -<group>`) then reaches the program, which quits in order, and
// not its web processes, which end with it as it goes. Otherwise one killed
// as it starts, before it has told WebKit its pid, ends the program with
// WebKit's fatal error (SIGTRAP) instead of its quit. The program exports
// this definition (src/CMakeLists.txt), which GLib's own library calls (the
// desktop module's libraries bind their own dependencies first, so WebKit's
// calls into GIO are not the program's to take). The program's other
// children come from the process spawner of platform/system.
namespace {
struct ChildSetup {
    GSpawnChildSetupFunc setup;
    gpointer data;
};
}  // namespace

extern "C" gboolean g_spawn_async_with_pipes_and_fds(const gchar* working_directory, const gchar* const* argv,
                                                     const gchar* const* envp, GSpawnFlags flags,
                                                     GSpawnChildSetupFunc child_setup, gpointer user_data,
                                                     gint stdin_fd, gint stdout_fd, gint stderr_fd,
                                                     const gint* source_fds, const gint* target_fds, gsize n_fds,
                                                     GPid* child_pid_out, gint* stdin_pipe_out, gint* stdout_pipe_out,
                                                     gint* stderr_pipe_out, GError** error) {
    using Spawn = decltype(&g_spawn_async_with_pipes_and_fds);
    static const Spawn next = reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, "g_spawn_async_with_pipes_and_fds"));
    if (!next) {
        g_set_error_literal(error, G_SPAWN_ERROR, G_SPAWN_ERROR_FAILED, "GLib's spawn was not found");
        return FALSE;
    }
    // Run in the child between fork and exec: async-signal-safe calls only.
    ChildSetup theirs{child_setup, user_data};
    const auto own_group = [](gpointer p) {
        (void)::setpgid(0, 0);
        const auto* s = static_cast<const ChildSetup*>(p);
        if (s->setup) s->setup(s->data);
    };
    return next(working_directory, argv, envp, flags, own_group, &theirs, stdin_fd, stdout_fd, stderr_fd, source_fds,
                target_fds, n_fds, child_pid_out, stdin_pipe_out, stdout_pipe_out, stderr_pipe_out, error);
}

namespace platform::shell::detail {

namespace {

constexpr std::chrono::milliseconds kBound{5000};

class GlibQueue final : public MainThread {
public:
    bool post(std::function<void()> fn) override { return enqueue(std::move(fn), false); }
    bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    // After the loop has returned: what it left queued never runs.
    void ended() {
        close();
        loop_ended();
    }

    // Runs `work` on a thread of its own, dispatching the loop's sources
    // here until it has returned; of the queue's tasks only those that
    // thread waits for run meanwhile, the others are held and queued after
    // it in their order (Shell::run_beside_windows). Main thread only.
    // `first`, when given, runs here once the thread is started, before the
    // loop is served; the tasks it queues run at once as before, the
    // others wait for it.
    void serve_during(std::function<void()> work, std::function<void()> first = {}) {
        std::atomic<bool> done{false};
        std::exception_ptr error, first_error;
        if (!first) holding_ = true;
        std::thread worker = spawn_named("start-up", [&] {
            {
                std::lock_guard lk(mu_);
                serving_ = std::this_thread::get_id();
            }
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lk(mu_);
                serving_.reset();
            }
            done = true;
            g_main_context_wakeup(nullptr);
        });
        if (first) {
            try {
                first();
            } catch (...) {
                first_error = std::current_exception();
            }
            holding_ = true;
        }
        while (!done) g_main_context_iteration(nullptr, TRUE);
        worker.join();
        holding_ = false;
        for (auto& fn : std::exchange(held_, {})) queue_later(new Task{this, std::move(fn), false});
        if (first_error) std::rethrow_exception(first_error);
        if (error) std::rethrow_exception(error);
    }

protected:
    bool post_waited(std::function<void()> fn) override {
        bool served = false;
        {
            std::lock_guard lk(mu_);
            served = serving_ == std::this_thread::get_id();
        }
        return enqueue(std::move(fn), served);
    }

private:
    struct Task {
        GlibQueue* queue;
        std::function<void()> fn;
        bool served;  // waited for by the work the main thread serves
    };

    static gboolean run(gpointer p) {
        auto* t = static_cast<Task*>(p);
        if (t->queue->holding_ && !t->served) {
            t->queue->held_.push_back(std::move(t->fn));
            return G_SOURCE_REMOVE;
        }
        try {
            t->fn();
        } catch (...) {
            report_panic(current_panic_info());
        }
        return G_SOURCE_REMOVE;
    }
    static void destroy(gpointer p) { delete static_cast<Task*>(p); }

    bool enqueue(std::function<void()> fn, bool served) {
        {
            std::lock_guard lk(mu_);
            if (closed_) return false;
        }
        // On the main thread with no loop running, the task runs at once.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, new Task{this, std::move(fn), served}, destroy);
        return true;
    }
    // Queued for a later turn of the loop even on the main thread.
    void queue_later(Task* task) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, run, task, destroy);
        g_source_attach(source, nullptr);
        g_source_unref(source);
    }

    std::thread::id main_ = std::this_thread::get_id();
    std::mutex mu_;
    bool closed_ = false;
    std::optional<std::thread::id> serving_;  // the thread of the work being served
    // Main thread only.
    bool holding_ = false;
    std::vector<std::function<void()>> held_;
};

template <class T>
std::expected<T, std::string> on_bound(std::expected<std::expected<T, std::string>, MainThreadError> r) {
    if (!r) return std::unexpected(std::string(to_string(r.error())));
    return std::move(*r);
}

class DesktopShell final : public ShellBase, private DesktopHost {
public:
    explicit DesktopShell(PageShellConfig c) : ShellBase(std::move(c)) {
        if (!config_.dialogs) dialogs_ = std::make_shared<DesktopDialogs>(*this);
    }
    ~DesktopShell() override { g_main_loop_unref(loop_); }

    MainThread& main_thread() override { return queue_; }
    bool has_display() const override { return !headless_.load(); }

    std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& o) override {
        return on_bound(queue_.call(
            [this, o]() -> std::expected<std::shared_ptr<Window>, std::string> {
                if (window(o.label)) return std::unexpected("a window labelled " + o.label + " already exists");
                auto d = desktop();
                if (!d) return std::unexpected(d.error());
                // A panel on Wayland is a layer at the screen's edge; a
                // compositor without layers (GNOME) would make it an
                // ordinary window, tiled or placed anywhere.
                if (!o.focusable && !(*d)->places_panels())
                    return std::unexpected(std::string("the Wayland compositor offers no layer-shell to place a panel"));
                server_->register_window(o.label, o.page);
                auto launch = server_->launch_url(o.label);
                if (!launch) return std::unexpected(launch.error());
                auto w = (*d)->create_window(o, *launch);
                if (o.label == "main" && policy_ == ActivationPolicy::Accessory) (*d)->set_skip_taskbar(*w, true);
                if (o.label == "main" && menu_bar_) (*d)->install_menu_bar(*w, *menu_bar_);
                add_window(w);
                if (headless_) write_launch_file();
                return w;
            },
            kBound));
    }
    std::vector<Monitor> monitors() override {
        auto r = queue_.call(
            [this] {
                auto d = desktop();
                return d ? (*d)->monitors() : std::vector<Monitor>{};
            },
            kBound);
        return r ? *r : std::vector<Monitor>{};
    }
    std::expected<void, std::string> set_activation_policy(ActivationPolicy p) override {
        // Linux has no Dock: an accessory application keeps its windows off
        // the task bar. Without the desktop there is no window to change.
        auto r = queue_.call(
            [this, p] {
                policy_ = p;
                if (!desktop_) return;
                if (auto w = window("main")) desktop_->set_skip_taskbar(*w, p == ActivationPolicy::Accessory);
            },
            kBound);
        if (!r) return std::unexpected(std::string(to_string(r.error())));
        return {};
    }
    std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(TrayOptions o) override {
        return on_bound(queue_.call(
            [this, o = std::move(o)]() mutable -> std::expected<std::shared_ptr<TrayIcon>, std::string> {
                auto d = desktop();
                if (!d) return std::unexpected(d.error());
                return (*d)->create_tray_icon(std::move(o));
            },
            kBound));
    }
    std::expected<void, std::string> set_menu_bar(Menu menu) override {
        auto r = queue_.call(
            [this, menu = std::move(menu)] {
                menu_bar_ = menu;
                if (!desktop_) return;
                if (auto w = window("main")) desktop_->install_menu_bar(*w, menu);
            },
            kBound);
        if (!r) return std::unexpected(std::string(to_string(r.error())));
        return {};
    }
    std::shared_ptr<PointerSource> pointer() override { return pointer_; }
    void run_beside_windows(std::function<void()> work) override {
        // Without a window (none made yet, or the shell runs headless) there
        // is nothing to serve.
        if (!queue_.is_main_thread() || !desktop_ || headless_) return work();
        queue_.serve_during(std::move(work));
    }
    void run_beside_windows(std::function<void()> work, std::function<void()> first) override {
        if (!queue_.is_main_thread() || headless_) {
            first();
            return run_beside_windows(std::move(work));
        }
        // `work` waits for the desktop's libraries (which `first`'s windows
        // open): the libraries and threads it would load and start
        // meanwhile wait for the loader's lock behind them and slow their
        // load down. Then it goes on beside the window's making.
        queue_.serve_during(
            [this, work = std::move(work)] {
                {
                    std::unique_lock lk(opened_mu_);
                    opened_cv_.wait(lk, [this] { return opened_; });
                }
                work();
            },
            [this, first = std::move(first)] {
                OpenedAtEnd opened{this};
                first();
            });
    }
    void exit(int code) override {
        queue_.post([this, code] {
            if (exiting_) return;
            exiting_ = true;
            exit_code_ = code;
            run_exit_event(code);
            quit();
        });
    }
    int run() override {
        // On the main thread with no loop running, a post runs at once.
        queue_.post([this] {
            if (!ready()) quit();
        });
        if (!quitting_) g_main_loop_run(loop_);
        queue_.ended();
        server_->stop();
        return exit_code_;
    }

private:
    // The loop ends (or is not entered); no task is taken after this.
    void quit() {
        quitting_ = true;
        x11_opens_.end();
        queue_.close();
        g_main_loop_quit(loop_);
    }

    // The desktop, opened on first use (main thread). One that cannot be
    // opened is the headless stand-in from then on.
    std::expected<Desktop*, std::string> desktop() {
        if (desktop_) return desktop_.get();
        OpenedAtEnd opened{this};
        auto m = desktop_module();
        std::expected<std::unique_ptr<Desktop>, std::string> d = std::unexpected(m ? std::string() : m.error());
        if (m) d = (*m)->open(*this);
        if (d) {
            desktop_ = std::move(*d);
            if (!quitting_) x11_opens_.begin();
            return desktop_.get();
        }
        log::error(kShellTarget, "no window can be shown ({}); the shell runs headless", d.error());
        headless_ = true;
        desktop_ = headless_desktop([this](const std::string& label) {
            queue_.post([this, label] {
                if (auto w = window(label)) destroyed(*w);
                write_launch_file();
            });
        });
        return desktop_.get();
    }

    // DesktopHost (main_thread(), config() and window() serve both sides).
    const PageShellConfig& config() const override { return config_; }
    std::shared_ptr<Window> window(std::string_view label) override { return ShellBase::window(label); }
    bool close_requested(Window& w) override {
        WindowEvent e{WindowEvent::Kind::CloseRequested};
        deliver_window_event(w, e);
        return e.prevent_close;
    }
    void focus_changed(Window& w, bool focused) override {
        WindowEvent e{WindowEvent::Kind::FocusChanged};
        e.focused = focused;
        deliver_window_event(w, e);
    }
    void title_changed(Window& w, const std::string& title) override {
        WindowEvent e{WindowEvent::Kind::TitleChanged};
        e.title = title;
        deliver_window_event(w, e);
    }
    void destroyed(Window& w) override {
        auto keep = window(w.label());
        WindowEvent e{WindowEvent::Kind::Destroyed};
        deliver_window_event(w, e);
        remove_window(w.label());
    }
    void theme_changed(Theme theme) override {
        WindowEvent e{WindowEvent::Kind::ThemeChanged, theme};
        for (const auto& label : window_labels())
            if (auto w = window(label)) deliver_window_event(*w, e);
    }
    void menu_event(const std::string& id) override { ShellBase::menu_event(id); }
    AboutPanel about_panel() override {
        std::lock_guard lk(mu_);
        return about_;
    }

    // The desktop's dialogs, opened for the first one; refused (cancelled)
    // when it cannot be opened.
    class DesktopDialogs final : public Dialogs {
    public:
        explicit DesktopDialogs(DesktopShell& s) : s_(s) {}
        void message(const MessageDialog& d, std::function<void(bool)> done) override {
            on_main([d, done = std::move(done)](Dialogs* dl) mutable {
                dl ? dl->message(d, std::move(done)) : done(false);
            });
        }
        void open(const FileDialog& d, std::function<void(std::optional<std::vector<std::string>>)> done) override {
            on_main([d, done = std::move(done)](Dialogs* dl) mutable {
                dl ? dl->open(d, std::move(done)) : done(std::nullopt);
            });
        }
        void save(const FileDialog& d, std::function<void(std::optional<std::string>)> done) override {
            on_main([d, done = std::move(done)](Dialogs* dl) mutable {
                dl ? dl->save(d, std::move(done)) : done(std::nullopt);
            });
        }

    private:
        // Runs `f` with the desktop's dialogs on the main thread, or with
        // none (a refusal) when the desktop cannot open or the loop is gone.
        template <class F>
        void on_main(F f) {
            auto task = std::make_shared<F>(std::move(f));
            auto run = [this, task] {
                auto d = s_.desktop();
                (*task)(d ? &(*d)->dialogs() : nullptr);
            };
            if (s_.queue_.is_main_thread()) return run();
            if (!s_.queue_.post(run)) (*task)(nullptr);
        }
        DesktopShell& s_;
    };

    // The seat's pointer, read on the main thread.
    class DesktopPointer final : public PointerSource {
    public:
        explicit DesktopPointer(DesktopShell& s) : s_(s) {}
        std::optional<PointerState> read() override {
            auto r = s_.queue_.call(
                [this]() -> std::optional<PointerState> {
                    auto d = s_.desktop();
                    return d ? (*d)->read_pointer() : std::nullopt;
                },
                std::chrono::milliseconds(500));
            return r ? *r : std::nullopt;
        }

    private:
        DesktopShell& s_;
    };

    GlibQueue queue_;
    // GDK grabs the X server on this thread: the input and clipboard layers'
    // connections are opened here while the loop runs.
    X11OpensOnTheLoop x11_opens_{[this] { return queue_.is_main_thread(); }};
    GMainLoop* loop_ = g_main_loop_new(nullptr, FALSE);
    bool exiting_ = false;
    bool quitting_ = false;
    void desktop_opened() {
        {
            std::lock_guard lk(opened_mu_);
            opened_ = true;
        }
        opened_cv_.notify_all();
    }
    // Marks the desktop opened when the scope ends, however it ends.
    struct OpenedAtEnd {
        DesktopShell* s;
        ~OpenedAtEnd() { s->desktop_opened(); }
    };

    std::unique_ptr<Desktop> desktop_;
    std::atomic<bool> headless_{false};
    // Set once the desktop was opened (or found unusable), or the windows'
    // making ended without it.
    std::mutex opened_mu_;
    std::condition_variable opened_cv_;
    bool opened_ = false;
    std::optional<Menu> menu_bar_;
    std::shared_ptr<PointerSource> pointer_ = std::make_shared<DesktopPointer>(*this);
};

}  // namespace

void prepare_desktop_environment() {
    // WebKit's JavaScript engine stops its threads for the collector with
    // SIGUSR1 unless told another signal, and takes over the program's
    // handler there: a real-time signal that nothing else here uses instead,
    // set before WebKit starts (its web processes inherit it and read it
    // too) and before the shell's threads read the environment.
    // JavaScriptCore's option reader, which takes every JSC_ variable for
    // one of its options, reports this one as invalid once a process: it
    // has none for the signal.
    // Without a GPU every page is painted on the CPU (composite_on_gpu), and
    // no GL is needed in this process: GDK would open GLX (Mesa's software
    // rasterizer) as it opens the display only to choose visuals for GL, and
    // WebKit would open EGL (the same rasterizer again) as it makes the first
    // view, only to see whether it can composite, before it starts the web
    // process. Without them GTK opens the display at once, and WebKit opens
    // EGL after the web process has been started, beside it. A value the
    // user set is kept.
    // All three are for this process and WebKit's own: the programs it
    // starts (a browser, a script, the engine worker) get them as they were.
    // They are set at launch (PageShell::prepare_environment), before any
    // thread; set again here they replace themselves, which is safe beside
    // threads where adding is not.
    system::set_for_this_process("JSC_SIGNAL_FOR_GC", std::to_string(SIGRTMIN + 6));
    if (!composite_on_gpu()) {
        system::default_for_this_process("GDK_GL", "disable");
        system::default_for_this_process("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    }
}

std::expected<std::unique_ptr<PageShell>, std::string> build_desktop(PageShellConfig config) {
    prepare_desktop_environment();
    auto shell = std::make_unique<DesktopShell>(std::move(config));
    if (auto r = shell->start_server(); !r) return std::unexpected(r.error());
    return std::unique_ptr<PageShell>(std::move(shell));
}

}  // namespace platform::shell::detail
