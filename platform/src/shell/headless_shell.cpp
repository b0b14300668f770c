// The headless loop: windows are records of their state, and their launch
// addresses go to a private file (so that a browser under test can open them).
// The same records stand in for the desktop when it cannot be opened.
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/base/thread.h"
#include "desktop.h"
#include "shell_base.h"

namespace platform::shell::detail {

namespace {

// The work area equals the full 1920 by 1080 area, and HeadlessWindow::center() relies on the same
// two numbers.
Monitor headless_monitor() { return Monitor{"headless", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0, true}; }

// A first-in, first-out task queue. Tasks may be posted from any thread and run on the one that
// calls run(), which has to be the thread that built the queue for is_main_thread() to be right.
class LoopQueue final : public MainThread {
public:
    // True means the task was queued, not that it will run: a stop() that comes first drops it.
    // False is returned once run() has closed the queue.
    bool post(std::function<void()> fn) override {
        {
            std::lock_guard lk(mu_);
            if (closed_) return false;
            q_.push_back(std::move(fn));
        }
        cv_.notify_one();
        return true;
    }
    bool is_main_thread() const override { return std::this_thread::get_id() == main_; }

    // Runs tasks until stop(); the rest are dropped.
    void run() {
        while (true) {
            // Declared inside the loop so that a finished task and its captures are destroyed
            // before the next wait.
            std::function<void()> fn;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return !q_.empty() || stopped_; });
                // stopped_ is tested before a task is taken, so stop() wins over a queue that
                // still has entries.
                if (stopped_) break;
                fn = std::move(q_.front());
                q_.pop_front();
            }
            // The task runs without mu_, so it may itself call post() or stop(). One that throws
            // is reported and the loop goes on with the next.
            try {
                fn();
            } catch (...) {
                report_panic(current_panic_info());
            }
        }
        // The leftover tasks are swapped out and destroyed after mu_ is released, since a captured
        // object's destructor might post again and would deadlock on the lock.
        std::deque<std::function<void()>> left;
        {
            std::lock_guard lk(mu_);
            // Closing and emptying happen under one lock, so no task can slip in after the swap
            // and stay there.
            closed_ = true;
            left.swap(q_);
        }
        loop_ended();
    }
    void stop() {
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
    }

private:
    std::thread::id main_ = std::this_thread::get_id();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    bool stopped_ = false;
    bool closed_ = false;
};

// Keeps a window's state as plain fields guarded by mu_. After close(), the changes and most
// queries return an error, while label(), theme(), scale_factor() and scripts() still answer.
class HeadlessWindow final : public Window {
public:
    // `closed` is told the label once the window is closed.
    HeadlessWindow(std::function<void(const std::string&)> closed, const WindowOptions& o)
        : closed_by_(std::move(closed)), label_(o.label), title_(o.title), visible_(o.visible),
          rect_{0, 0, o.width, o.height} {}
    const std::string& label() const override { return label_; }
    std::expected<void, std::string> show() override { return set([&] { visible_ = true; }); }
    std::expected<void, std::string> hide() override { return set([&] { visible_ = false; focused_ = false; }); }
    // Focusing a hidden window succeeds but leaves it unfocused; hide() likewise clears the focus,
    // so a hidden window is never recorded as focused.
    std::expected<void, std::string> set_focus() override { return set([&] { focused_ = visible_; }); }
    std::expected<void, std::string> show_without_focus() override { return set([&] { visible_ = true; }); }
    std::expected<void, std::string> minimize() override { return set([&] { minimized_ = true; }); }
    std::expected<void, std::string> unminimize() override { return set([&] { minimized_ = false; }); }
    std::expected<void, std::string> center() override {
        // An 800 by 600 window lands at x = (1920 - 800) / 2 = 560 and y = (1080 - 600) / 2 = 240.
        // One larger than the monitor gets a negative position, so 2000 wide gives x = -40.
        return set([&] { rect_.x = (1920 - rect_.width) / 2, rect_.y = (1080 - rect_.height) / 2; });
    }
    std::expected<void, std::string> set_position(int x, int y) override { return set([&] { rect_.x = x, rect_.y = y; }); }
    std::expected<void, std::string> set_size(int w, int h) override { return set([&] { rect_.width = w, rect_.height = h; }); }
    std::expected<bool, std::string> is_visible() override { return get(visible_); }
    std::expected<bool, std::string> is_minimized() override { return get(minimized_); }
    std::expected<bool, std::string> is_focused() override { return get(focused_); }
    std::expected<Theme, std::string> theme() override { return Theme::Light; }
    std::expected<std::string, std::string> title() override {
        std::lock_guard lk(mu_);
        if (closed_) return std::unexpected(gone());
        return title_;
    }
    std::expected<Rect, std::string> outer_rect() override { return get(rect_); }
    std::expected<Rect, std::string> inner_rect() override { return get(rect_); }
    std::expected<double, std::string> scale_factor() override { return 1.0; }
    // The script is only recorded, in call order, and nothing runs it; scripts() hands out a copy
    // of the list.
    std::expected<void, std::string> eval(std::string script) override {
        std::lock_guard lk(mu_);
        if (closed_) return std::unexpected(gone());
        scripts_.push_back(std::move(script));
        return {};
    }
    std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
        return set([&] { ignore_cursor_ = ignore; });
    }
    std::expected<void, std::string> close() override;

    std::vector<std::string> scripts() const {
        std::lock_guard lk(mu_);
        return scripts_;
    }

private:
    static std::string gone() { return "the window is closed"; }
    // Every simple change goes through here, so the closed check and the change happen under one
    // lock. f runs with mu_ held and must not call back into the window, because the mutex is not
    // recursive.
    template <class F>
    std::expected<void, std::string> set(F f) {
        std::lock_guard lk(mu_);
        if (closed_) return std::unexpected(gone());
        f();
        return {};
    }
    // Takes the field by reference so that it is read after mu_ is locked; passing it by value
    // would read it before.
    template <class T>
    std::expected<T, std::string> get(const T& v) const {
        std::lock_guard lk(mu_);
        if (closed_) return std::unexpected(gone());
        return v;
    }

    std::function<void(const std::string&)> closed_by_;
    // Set once in the constructor, which is why label() can return a reference without locking.
    std::string label_;
    mutable std::mutex mu_;
    std::string title_;
    bool visible_ = false, focused_ = false, minimized_ = false, closed_ = false, ignore_cursor_ = false;
    Rect rect_;
    std::vector<std::string> scripts_;
};

// Joins the window records to ShellBase and the page server. Windows enter through create_window()
// and leave through closed(), and both rewrite the launch file, so it follows the set of open
// windows.
class HeadlessShell final : public ShellBase {
public:
    explicit HeadlessShell(PageShellConfig c) : ShellBase(std::move(c)) {}

    MainThread& main_thread() override { return loop_; }
    bool has_display() const override { return false; }

    std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& o) override {
        // Labels identify windows, so a second one with a label in use is refused before anything
        // is registered with the server.
        if (window(o.label)) return std::unexpected("a window labelled " + o.label + " already exists");
        server_->register_window(o.label, o.page);
        // HeadlessWindow::close() calls this back, which leads to closed() and takes the window
        // out of the shell.
        auto w = std::make_shared<HeadlessWindow>([this](const std::string& label) { closed(label); }, o);
        add_window(w);
        write_launch_file();
        return w;
    }
    std::vector<Monitor> monitors() override { return {headless_monitor()}; }
    std::expected<void, std::string> set_activation_policy(ActivationPolicy p) override {
        policy_ = p;
        return {};
    }
    // The work is posted, so exiting_ is touched only by the loop and needs no lock. The first
    // request wins: exit(0) followed by exit(3) ends with 0, and the exit event is run once,
    // before the loop stops.
    void exit(int code) override {
        auto run_exit = [this, code] {
            if (exiting_) return;
            exiting_ = true;
            exit_code_ = code;
            run_exit_event(code);
            loop_.stop();
        };
        // A refused post means the loop has already ended, so there is nothing left to stop.
        if (!loop_.post(run_exit)) return;
    }
    int run() override {
        // ready() is queued, not called directly, so it runs inside the loop, after tasks posted
        // earlier. If it returns false the loop stops at once and run() returns the current exit
        // code.
        loop_.post([this] {
            if (!ready()) loop_.stop();
        });
        loop_.run();
        // The server is stopped only after the loop has ended, so it is still there for every task
        // that runs.
        server_->stop();
        return exit_code_;
    }
    std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(TrayOptions o) override {
        return std::make_shared<RecordingTray>(std::move(o));
    }
    std::expected<void, std::string> set_menu_bar(Menu menu) override {
        std::lock_guard lk(mu_);
        menu_bar_ = std::move(menu);
        return {};
    }
    std::shared_ptr<PointerSource> pointer() override { return no_pointer_; }
    void closed(const std::string& label) {
        remove_window(label);
        write_launch_file();
    }

private:
    // Reports that there is no pointer state; one shared instance serves all callers of pointer().
    struct NoPointer final : PointerSource {
        std::optional<PointerState> read() override { return std::nullopt; }
    };
    LoopQueue loop_;
    bool exiting_ = false;
    Menu menu_bar_;
    std::shared_ptr<PointerSource> no_pointer_ = std::make_shared<NoPointer>();
};

std::expected<void, std::string> HeadlessWindow::close() {
    {
        std::lock_guard lk(mu_);
        if (closed_) return std::unexpected(gone());
        // Marked closed under the lock, so of two simultaneous calls one goes on and the other
        // gets the error. The callback follows after the lock is released, because code it reaches
        // may ask this window something and would block on mu_.
        closed_ = true;
    }
    closed_by_(label_);
    return {};
}

// The desktop as the headless shell has it: window records, a recording
// tray, dialogs that refuse, no pointer.
class HeadlessDesktop final : public Desktop {
public:
    // The callback is copied into each window created here, so every close is reported to the same
    // receiver with the window's label.
    explicit HeadlessDesktop(std::function<void(const std::string&)> closed) : closed_(std::move(closed)) {}
    std::shared_ptr<Window> create_window(const WindowOptions& o, const std::string&) override {
        return std::make_shared<HeadlessWindow>(closed_, o);
    }
    bool places_panels() override { return true; }
    // This and install_menu_bar() accept the request and do nothing, as a window record has
    // neither a taskbar entry nor a menu bar.
    void set_skip_taskbar(Window&, bool) override {}
    void install_menu_bar(Window&, const Menu&) override {}
    std::vector<Monitor> monitors() override { return {headless_monitor()}; }
    std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(TrayOptions o) override {
        return std::make_shared<RecordingTray>(std::move(o));
    }
    Dialogs& dialogs() override { return *dialogs_; }
    std::optional<PointerState> read_pointer() override { return std::nullopt; }

private:
    std::function<void(const std::string&)> closed_;
    std::shared_ptr<Dialogs> dialogs_ = refusing_dialogs();
};

}  // namespace

std::unique_ptr<Desktop> headless_desktop(std::function<void(const std::string&)> closed) {
    return std::make_unique<HeadlessDesktop>(std::move(closed));
}

// The shell is handed out only with its server started; if that fails, the shell is destroyed here
// and the error is returned.
std::expected<std::unique_ptr<PageShell>, std::string> build_headless(PageShellConfig config) {
    auto shell = std::make_unique<HeadlessShell>(std::move(config));
    if (auto r = shell->start_server(); !r) return std::unexpected(r.error());
    return std::unique_ptr<PageShell>(std::move(shell));
}

}  // namespace platform::shell::detail
