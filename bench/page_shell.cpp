// The page shell's channel: a call's round trip and an event's delay from
// emit to a reader of the stream, beside a bare cpp-httplib echo in the same
// run; the desktop program's launch to first paint under Xvfb, and to a
// returning user's dictation key; the libraries a command line loads; and,
// in the real WebKitGTK window, History over 100,000 rows and a 30,000-line
// meeting beside a one-card view.
// Figures from a Chromium page come from bench/pages.bench.mjs.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include "figures.h"
#include "managers/history/manager.h"
#include "spoken_words.h"
// After httplib: Xlib's macros break other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

#include <poll.h>
#include <signal.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "platform/base/private_file.h"
#include "platform/shell/page_shell.h"
#include "platform/system/process.h"
#include "platform/testing/pulse_daemon.h"
#include "platform/testing/strangers.h"
#include "platform/testing/stored_asset.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/x11_keys.h"
#include "platform/testing/xvfb.h"
#include "web/assets.h"

namespace {

// Windows come and go while they are inspected: X errors are expected.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

using namespace std::chrono_literals;
namespace shell = platform::shell;

const std::string kPage = platform::testing::stored_asset("<!doctype html><html><head></head><body></body></html>");
const shell::WebAssetEntry kEntries[] = {{"/index.html", kPage}};
const shell::WebAssetTable kTable{kEntries, {}, {}};

// A headless page shell with an echo command, on its own thread.
struct Host {
    std::thread loop;
    shell::PageShell* s = nullptr;
    std::string token, origin;
    int port = 0;

    Host() {
        std::promise<void> ready;
        auto f = ready.get_future();
        loop = std::thread([this, &ready] {
            shell::PageShellConfig c;
            c.assets = std::make_unique<shell::TableAssetProvider>(kTable);
            c.headless = true;
            c.command_handler = [](const shell::Invocation& inv, std::shared_ptr<shell::Responder> r) {
                r->resolve(inv.args);
                return true;
            };
            c.setup = [&ready](shell::Shell& sh) -> std::expected<void, std::string> {
                shell::WindowOptions o;
                o.label = "main";
                (void)sh.create_window(o);
                ready.set_value();
                return {};
            };
            auto b = shell::PageShell::build(std::move(c));
            s = b->get();
            (*b)->run();
        });
        f.wait();
        port = s->server().port();
        origin = s->server().origin();
        auto url = s->server().launch_url("main");
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get(url->substr(origin.size()).c_str());
        auto loc = r->get_header_value("Location");
        token = loc.substr(loc.find('=') + 1);
    }
    ~Host() {
        s->exit(0);
        loop.join();
    }
};

void percentiles(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_CallRoundTrip_PageShell(benchmark::State& state) {
    Host host;
    httplib::Client c("127.0.0.1", host.port);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    const httplib::Headers h = {{"Vokra-Token", host.token}, {"Origin", host.origin}};
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = c.Post("/ipc/echo", h, R"({"text":"hei","n":1})", "application/json");
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!r || r->status != 200) state.SkipWithError("call failed");
    }
    percentiles(state, us);
}
BENCHMARK(BM_CallRoundTrip_PageShell)->Iterations(2000)->UseRealTime();

// A call's round trip while strangers hold connections: range(0) idle ones
// (from three loopback addresses) and range(1) that send a head a byte a
// second; and calls from range(2) page clients at once.
void BM_CallRoundTrip_AmongStrangers(benchmark::State& state) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    Host host;
    const auto clients = static_cast<std::size_t>(state.range(2));
    // The clients connect first, so their descriptors are the low ones select() takes.
    std::vector<std::unique_ptr<httplib::Client>> cs;
    const httplib::Headers h = {{"Vokra-Token", host.token}, {"Origin", host.origin}};
    for (std::size_t i = 0; i < clients; ++i) {
        cs.push_back(std::make_unique<httplib::Client>("127.0.0.1", host.port));
        cs.back()->set_keep_alive(true);
        cs.back()->set_tcp_nodelay(true);
        cs.back()->Post("/ipc/echo", h, "{}", "application/json");
    }
    platform::testing::SlowStrangers slow(host.port, static_cast<std::size_t>(state.range(1)));
    platform::testing::IdleStrangers idle(host.port, static_cast<std::size_t>(state.range(0)),
                                          {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    std::vector<double> us;
    std::mutex mu;
    std::atomic<bool> failed{false};
    for (auto _ : state) {
        std::vector<std::thread> ts;
        for (auto& c : cs)
            ts.emplace_back([&, c = c.get()] {
                const auto t0 = std::chrono::steady_clock::now();
                auto r = c->Post("/ipc/echo", h, R"({"text":"hei","n":1})", "application/json");
                const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
                if (!r || r->status != 200) failed = true;
                std::lock_guard lk(mu);
                us.push_back(took);
            });
        for (auto& t : ts) t.join();
    }
    if (failed) state.SkipWithError("a call failed");
    state.counters["open_strangers"] =
        static_cast<double>(platform::testing::open_count(idle.fds()) + platform::testing::open_count(slow.fds()));
    percentiles(state, us);
}
BENCHMARK(BM_CallRoundTrip_AmongStrangers)
    ->Args({0, 0, 1})
    ->Args({10000, 100, 1})
    ->Args({0, 0, 8})
    ->Args({10000, 100, 8})
    ->Iterations(500)
    ->UseRealTime();

void BM_CallRoundTrip_BareHttplib(benchmark::State& state) {
    httplib::Server svr;
    svr.Post("/echo", [](const httplib::Request& q, httplib::Response& r) { r.set_content(q.body, "application/json"); });
    svr.set_tcp_nodelay(true);
    const int port = svr.bind_to_any_port("127.0.0.1");
    std::thread t([&] { svr.listen_after_bind(); });
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = c.Post("/echo", R"({"text":"hei","n":1})", "application/json");
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!r || r->status != 200) state.SkipWithError("call failed");
    }
    percentiles(state, us);
    svr.stop();
    t.join();
}
BENCHMARK(BM_CallRoundTrip_BareHttplib)->Iterations(2000)->UseRealTime();

void BM_EmitToStreamReader(benchmark::State& state) {
    Host host;
    std::mutex mu;
    std::condition_variable cv;
    size_t seen = 0;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", host.port);
        c.set_read_timeout(5, 0);
        c.Get("/events", httplib::Headers{{"Vokra-Token", host.token}}, [&](const char* d, size_t n) {
            std::string_view chunk(d, n);
            size_t k = 0;
            for (size_t at = chunk.find("\"bench\""); at != std::string_view::npos; at = chunk.find("\"bench\"", at + 1)) ++k;
            if (k) {
                std::lock_guard lk(mu);
                seen += k;
                cv.notify_all();
            }
            return !stop.load();
        });
    });
    while (host.s->server().event_streams("main") == 0) std::this_thread::sleep_for(1ms);
    std::vector<double> us;
    size_t sent = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        host.s->events().emit("bench", nlohmann::json{{"n", sent}});
        ++sent;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return seen >= sent; });
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    percentiles(state, us);
    stop = true;
    host.s->events().emit("bench-end");
    reader.join();
}
BENCHMARK(BM_EmitToStreamReader)->Iterations(2000)->UseRealTime();

// Whether a mapped window of the main window's size shows the page's
// buttons (#1F4D3A).
bool page_painted(Display* d) {
    bool painted = false;
    Window root = DefaultRootWindow(d), parent, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(d, root, &root, &parent, &kids, &n);
    for (unsigned i = 0; i < n && !painted; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable || a.width < 800) continue;
        XImage* img = XGetImage(d, kids[i], 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!img) continue;
        for (int y = 0; y < a.height && !painted; y += 4)
            for (int x = 0; x < a.width && !painted; x += 4) painted = (XGetPixel(img, x, y) & 0xffffff) == 0x1f4d3a;
        XDestroyImage(img);
    }
    if (kids) XFree(kids);
    return painted;
}

// The first paint of a launch, watched as cheaply as the X server lets: a
// window of the main window's size is read back (page_painted's test) when
// it maps and after each drawing into it that the server reports (XDamage),
// instead of every few milliseconds. A launch on a busy machine then shares
// its CPUs with a watcher that costs nearly nothing, the same for the
// program and for the bare page. Without the extension it reads every
// window at each look, as page_painted does.
class PaintWatch {
public:
    explicit PaintWatch(Display* d) : d_(d) {
        int error_base = 0;
        damage_ok_ = XDamageQueryExtension(d_, &damage_event_, &error_base);
        // Made before the launch: only windows mapped from now on count,
        // not an earlier start's that the server has yet to take down.
        XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
        XSync(d_, True);
    }
    ~PaintWatch() {
        for (auto& [w, damage] : damages_)
            if (damage) XDamageDestroy(d_, damage);
        XSelectInput(d_, DefaultRootWindow(d_), NoEventMask);
        XSync(d_, True);
    }

    // Whether a window shows the page's buttons; reads only the windows
    // mapped or drawn into since the last look.
    bool painted() {
        if (!damage_ok_) return page_painted(d_);
        while (XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == MapNotify) {
                watch(e.xmap.window);
            } else if (e.type == DestroyNotify) {
                damages_.erase(e.xdestroywindow.window);
                dirty_.erase(e.xdestroywindow.window);
            } else if (e.type == damage_event_ + XDamageNotify) {
                const auto* de = reinterpret_cast<const XDamageNotifyEvent*>(&e);
                XDamageSubtract(d_, de->damage, None, None);
                dirty_.insert(de->drawable);
            }
        }
        bool found = false;
        for (Window w : std::exchange(dirty_, {})) found = found || shows_page(w);
        return found;
    }

private:
    void watch(Window w) {
        XWindowAttributes a{};
        if (damages_.contains(w) || !XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable || a.width < 800) return;
        damages_[w] = damage_ok_ ? XDamageCreate(d_, w, XDamageReportNonEmpty) : 0;
        dirty_.insert(w);
    }
    bool shows_page(Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return false;
        XImage* img = XGetImage(d_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!img) return false;
        bool painted = false;
        for (int y = 0; y < a.height && !painted; y += 4)
            for (int x = 0; x < a.width && !painted; x += 4) painted = (XGetPixel(img, x, y) & 0xffffff) == 0x1f4d3a;
        XDestroyImage(img);
        return painted;
    }

    Display* d_;
    bool damage_ok_ = false;
    int damage_event_ = 0;
    std::map<Window, Damage> damages_;
    std::set<Window> dirty_;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

using bench::load_average;
using bench::median;
using bench::worst;

// From exec to the first frame that shows the settings page (its buttons).
void BM_LaunchToFirstPaint(benchmark::State& state) {
    platform::testing::PrivateDesktop desk{platform::testing::PrivateDesktop::machines()};
    if (!desk.ok()) return state.SkipWithError("no Xvfb");
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    XSetErrorHandler(ignore_x_errors);
    std::vector<double> ms;
    for (auto _ : state) {
        platform::testing::TempDir home("bench-home");
        platform::system::SpawnRequest r;
        r.program = VOKRA_EXE;
        for (const auto& [k, v] : desk.env()) r.env_changes.emplace_back(k, v);
        r.env_changes.emplace_back("XDG_DATA_HOME", (home.path() / "data").string());
        r.env_changes.emplace_back("NO_AT_BRIDGE", "1");
        PaintWatch watch(d);
        const auto t0 = std::chrono::steady_clock::now();
        auto child = platform::system::process_spawner().spawn(r);
        bool painted = false;
        while (!(painted = watch.painted()) && std::chrono::steady_clock::now() - t0 < 60s)
            std::this_thread::sleep_for(5ms);
        ms.push_back(ms_since(t0));
        if (child) {
            (*child)->kill(SIGTERM);
            (*child)->wait_for(10s);
        }
        if (!painted) state.SkipWithError("never painted");
    }
    state.counters["median_ms"] = median(ms);
    XCloseDisplay(d);
}
BENCHMARK(BM_LaunchToFirstPaint)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// stress-ng busy on twice as many CPU workers as the machine has, for the
// object's life. In the bench's own session its workers and the program
// share one scheduling group (with kernel.sched_autogroup_enabled, as a
// program started from the shell that runs the load); in a session of its
// own the load is a group of its own, as a build in a terminal is beside a
// program started from the desktop.
class Stress {
public:
    enum class Where { none, same_session, own_session };
    explicit Stress(Where where) : own_session_(where == Where::own_session) {
        if (where == Where::none) return;
        platform::system::SpawnRequest r;
        r.search_path = true;
        r.args = {"--cpu", std::to_string(2 * std::thread::hardware_concurrency()), "--timeout", "900"};
        if (own_session_) {
            // setsid runs stress-ng in its own process: not a group leader
            // here, it leads the new session and its group (pgid = pid).
            r.program = "setsid";
            r.args.insert(r.args.begin(), "stress-ng");
        } else {
            r.program = "stress-ng";
            r.new_process_group = true;
        }
        r.stdout_mode = platform::system::Stdio::Null;
        r.stderr_mode = platform::system::Stdio::Null;
        auto c = platform::system::process_spawner().spawn(r);
        if (c) child_ = std::move(*c);
        std::this_thread::sleep_for(2s);  // the workers up to speed
    }
    ~Stress() {
        if (!child_) return;
        stop(SIGTERM);
        if (!child_->wait_for(10s)) stop(SIGKILL);
        child_->wait_for(10s);
    }
    bool failed(bool wanted) const { return wanted && !child_; }

private:
    void stop(int signal) {
        if (own_session_) ::kill(-child_->pid(), signal);
        else child_->kill_group(signal);
    }
    bool own_session_;
    std::unique_ptr<platform::system::Child> child_;
};

// One returning user's start under Xvfb, on the test's PulseAudio daemon:
// the onboarding done, the dictation key (right Ctrl) toggling, a planted
// model. The user presses the key 1 s after launch, as someone who starts
// the program and dictates at once; a press the program never heard is
// pressed again every 5 s. Milliseconds from launch, -1 for what never came:
//   key       the keys heard: the program's "orvik-keys listener started",
//             less the "keys heard from N ms before" it adds when the
//             listener took the keys heard since early in the start
//   listener  the listener's line itself
//   take      that press's take opening the microphone
//   painted   the first frame of the window's view
struct ReturningStart {
    double key = -1, listener = -1, take = -1, painted = -1;
    bool first_press_heard = true;
    std::string timeline;  // the log, each line after the ms at which it was read

    bool complete() const { return key >= 0 && take >= 0 && painted >= 0; }
    std::string why_not() const {
        return "within 60 s: key listener " + std::to_string(key) + " ms, take " + std::to_string(take) +
               " ms, painted " + std::to_string(painted) + " ms (-1: none)";
    }
};

std::expected<ReturningStart, std::string> start_returning_user(platform::testing::PrivateDesktop& desk,
                                                                platform::testing::PulseDaemon& pulse, Display* d,
                                                                const std::string& exe) {
    const auto data = desk.home() / ".local/share/no.vokra.desktop";
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data / "models");
    dictation_test::write_planted_model(data / "models/planted.gguf");
    const nlohmann::json settings = {{"onboarding_completed", true}, {"selected_model", "planted"},
                                     {"shortcut_activation", "toggle"}, {"audio_feedback", false},
                                     {"always_on_microphone", false}};
    if (!platform::write_private_file(data / "settings_store.json", nlohmann::json{{"settings", settings}}.dump()))
        return std::unexpected("settings not written");
    platform::system::SpawnRequest r;
    r.program = exe;
    for (const auto& [k, v] : desk.env()) r.env_changes.emplace_back(k, v);
    r.env_changes.emplace_back("NO_AT_BRIDGE", "1");
    const char* level = std::getenv("SPDLOG_LEVEL");
    r.env_changes.emplace_back("SPDLOG_LEVEL", level && *level ? level : "info");
    r.env_changes.emplace_back("PULSE_SERVER", pulse.server());
    r.stdout_mode = platform::system::Stdio::Pipe;
    PaintWatch watch(d);
    const auto t0 = std::chrono::steady_clock::now();
    auto child = platform::system::process_spawner().spawn(r);
    if (!child) return std::unexpected("the program did not start");
    ReturningStart s;
    std::atomic<double> key{-1}, take{-1}, listener{-1};
    std::thread reader([&, fd = (*child)->take_stdout()] {
        std::string out;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
            const auto line_at = std::to_string(static_cast<long>(ms_since(t0))) + " ";
            for (ssize_t i = 0; i < n; ++i) {
                if (s.timeline.empty() || s.timeline.back() == '\n') s.timeline += line_at;
                s.timeline += buf[i];
            }
            out.append(buf, static_cast<size_t>(n));
            if (const auto at = out.find("orvik-keys listener started");
                key.load() < 0 && at != std::string::npos && out.find('\n', at) != std::string::npos) {
                listener = ms_since(t0);
                const std::string line = out.substr(at, out.find('\n', at) - at);
                const auto heard = line.find("keys heard from ");
                key = listener.load() - (heard == std::string::npos ? 0 : std::atof(line.c_str() + heard + 16));
            }
            if (take.load() < 0 && out.find("Microphone stream initialized") != std::string::npos) take = ms_since(t0);
        }
    });
    double pressed = -1;
    while (std::chrono::steady_clock::now() - t0 < 60s && (s.painted < 0 || take.load() < 0 || key.load() < 0)) {
        const double now = ms_since(t0);
        if (take.load() < 0 && (pressed < 0 ? now >= 1000 : now >= pressed + 5000)) {
            if (pressed >= 0) s.first_press_heard = false;
            platform::testing::tap_key(desk.xvfb().display(), XK_Control_R);
            pressed = ms_since(t0);
        }
        if (s.painted < 0 && watch.painted()) s.painted = ms_since(t0);
        std::this_thread::sleep_for(5ms);
    }
    (*child)->kill(SIGTERM);
    if (!(*child)->wait_for(15s)) (*child)->kill(SIGKILL);
    reader.join();
    s.key = key.load();
    s.listener = listener.load();
    s.take = take.load();
    return s;
}

// The load of BM_LaunchToDictationKey and BM_LaunchToPaint_BarePage's
// range(0): 0 none, 1 stress-ng --cpu <2×nproc> in the bench's session, 2
// the same load in a session of its own.
Stress::Where load_of(const benchmark::State& state) {
    return state.range(0) == 0   ? Stress::Where::none
           : state.range(0) == 1 ? Stress::Where::same_session
                                 : Stress::Where::own_session;
}

// Skips the case with a text of its own making: SkipWithError keeps the
// pointer it is given until the case is reported.
void skip_with(benchmark::State& state, std::string why) {
    static std::string kept;
    kept = std::move(why);
    state.SkipWithError(kept.c_str());
}

// What a returning user's start is measured in: the program (VOKRA_EXE in
// the environment measures another build), a private desktop with a
// display open on it, the test's PulseAudio daemon and the load of load_of;
// failure names what could not be had.
struct StartRig {
    std::string exe;
    platform::testing::PrivateDesktop desk{platform::testing::PrivateDesktop::machines()};
    platform::testing::PulseDaemon pulse;
    Display* d = nullptr;
    std::optional<Stress> stress;
    const char* failure = nullptr;

    explicit StartRig(const benchmark::State& state) {
        const char* other = std::getenv("VOKRA_EXE");
        exe = other && *other ? other : VOKRA_EXE;
        if (!desk.ok()) failure = "no Xvfb";
        else if (!pulse.ok()) failure = "no PulseAudio daemon";
        if (failure) return;
        d = XOpenDisplay(desk.xvfb().display().c_str());
        XSetErrorHandler(ignore_x_errors);
        stress.emplace(load_of(state));
        if (stress->failed(state.range(0) != 0)) failure = "stress-ng did not start";
    }
    ~StartRig() {
        if (d) XCloseDisplay(d);
    }
};

// A returning user's start (start_returning_user), idle and beside the loads
// of load_of:
//   key_ms, listener_ms, take_ms, paint_ms as start_returning_user's
//   taken_at_1s share of the starts whose press at 1 s made a take
//   help_ms     `vokra --help` in the same run; load the 1-minute load average
// Medians over the iterations, and the worst key_ms and paint_ms. VOKRA_EXE
// in the environment measures another build of the program; VOKRA_BENCH_LOGS
// names a folder that keeps each start's log, every line after the
// milliseconds since launch at which it was read (SPDLOG_LEVEL, info
// unless given, is passed on).
void BM_LaunchToDictationKey(benchmark::State& state) {
    StartRig rig(state);
    if (rig.failure) return state.SkipWithError(rig.failure);
    auto [exe, desk, pulse, d] = std::tie(rig.exe, rig.desk, rig.pulse, rig.d);
    std::vector<double> key_ms, listener_ms, take_ms, paint_ms, help_ms, loads;
    int taken_at_1s = 0, starts = 0, starts_tried = 0;
    const char* logs_dir = std::getenv("VOKRA_BENCH_LOGS");
    const std::string logs = logs_dir ? logs_dir : "";
    for (auto _ : state) {
        {
            platform::system::SpawnRequest r;
            r.program = exe;
            r.args = {"--help"};
            r.stdout_mode = platform::system::Stdio::Pipe;
            const auto t0 = std::chrono::steady_clock::now();
            auto child = platform::system::process_spawner().spawn(r);
            if (!child) return state.SkipWithError("--help did not start");
            (void)platform::system::read_to_end((*child)->take_stdout().get());
            (*child)->wait_for(30s);
            help_ms.push_back(ms_since(t0));
        }
        auto s = start_returning_user(desk, pulse, d, exe);
        if (!s) return skip_with(state, s.error());
        if (!logs.empty()) {
            std::ofstream f(std::filesystem::path(logs) /
                            ("start-" + std::to_string(state.range(0)) + "-" + std::to_string(starts_tried) + ".log"));
            f << "0 launch\n" << s->timeline << static_cast<long>(s->key) << " key listener\n"
              << static_cast<long>(s->painted) << " painted\n";
        }
        ++starts_tried;
        if (!s->complete()) return skip_with(state, s->why_not());
        ++starts;
        taken_at_1s += s->first_press_heard;
        key_ms.push_back(s->key);
        listener_ms.push_back(s->listener);
        take_ms.push_back(s->take);
        paint_ms.push_back(s->painted);
        loads.push_back(load_average());
    }
    state.counters["key_ms"] = median(key_ms);
    state.counters["listener_ms"] = median(listener_ms);
    state.counters["take_ms"] = median(take_ms);
    state.counters["taken_at_1s"] = starts ? static_cast<double>(taken_at_1s) / starts : 0;
    state.counters["paint_ms"] = median(paint_ms);
    state.counters["paint_worst_ms"] = worst(paint_ms);
    state.counters["key_worst_ms"] = worst(key_ms);
    state.counters["help_ms"] = median(help_ms);
    state.counters["load"] = median(loads);
}
BENCHMARK(BM_LaunchToDictationKey)->Arg(0)->Arg(1)->Arg(2)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the dynamic loader does for `vokra --help` and for a job
// (`--list-models`, which starts an engine worker) on a display: the
// program's libraries (dlopen included), relocations and the loader's
// start-up cycles, and the desktop's libraries (GTK, GDK, WebKitGTK,
// JavaScriptCore, dbusmenu, gtk-layer-shell) in it and its children.
// VOKRA_EXE in the environment measures another build.
void BM_LibrariesOfACommandLine(benchmark::State& state) {
    const char* other = std::getenv("VOKRA_EXE");
    const std::string exe = other && *other ? other : VOKRA_EXE;
    platform::testing::PrivateDesktop desk{platform::testing::PrivateDesktop::machines()};
    if (!desk.ok()) return state.SkipWithError("no Xvfb");
    const std::string arg = state.range(0) == 0 ? "--help" : "--list-models";
    double libraries = 0, desktop = 0, relocations = 0, cycles = 0;
    for (auto _ : state) {
        platform::system::SpawnRequest r;
        r.program = exe;
        r.args = {arg};
        for (const auto& [k, v] : desk.env()) r.env_changes.emplace_back(k, v);
        r.env_changes.emplace_back("LD_DEBUG", "libs,statistics");
        r.stdout_mode = platform::system::Stdio::Null;
        r.stderr_mode = platform::system::Stdio::Pipe;
        auto child = platform::system::process_spawner().spawn(r);
        if (!child) return state.SkipWithError("the program did not start");
        const auto err = platform::system::read_to_end((*child)->take_stderr().get()).value_or("");
        (*child)->wait_for(60s);
        libraries = desktop = relocations = cycles = 0;
        // Each line begins with its process's pid: the program's own come
        // first; its children (an engine worker) are counted for their
        // desktop libraries only.
        std::istringstream lines(err);
        std::string program_pid;
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(':');
            const std::string pid = colon == std::string::npos ? "" : line.substr(0, colon);
            if (program_pid.empty()) program_pid = pid;
            if (pid != program_pid) {
                if (line.find("calling init:") != std::string::npos)
                    for (const char* name : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libdbusmenu",
                                             "libgtk-layer-shell"})
                        if (line.find(name) != std::string::npos) ++desktop;
                continue;
            }
            if (line.find("calling init:") != std::string::npos) {
                ++libraries;
                for (const char* name : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libdbusmenu",
                                         "libgtk-layer-shell"})
                    if (line.find(name) != std::string::npos) ++desktop;
            }
            auto figure = [&](const char* label, double& into) {
                if (auto at = line.find(label); at != std::string::npos)
                    into = std::atof(line.c_str() + at + std::strlen(label));
            };
            figure("number of relocations:", relocations);
            figure("total startup time in dynamic loader:", cycles);
        }
    }
    state.counters["libraries"] = libraries;
    state.counters["desktop_libraries"] = desktop;
    state.counters["relocations"] = relocations;
    state.counters["loader_Mcycles"] = cycles / 1e6;
}
BENCHMARK(BM_LibrariesOfACommandLine)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- views in the real window ---------------------------------------------

constexpr int kHistoryRows = 100'000;
constexpr int kMeetingLines = 30'000;
constexpr const char* kLongMeeting = "20261214-120000-beef";
constexpr const char* kLongMeetingTitle = "Langt møte";

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// "mm:ss" or "h:mm:ss", as the meeting job stamps its lines.
std::string stamp(int seconds) {
    const int h = seconds / 3600, m = seconds % 3600 / 60, sec = seconds % 60;
    return h ? std::to_string(h) + ":" + two_digits(m) + ":" + two_digits(sec) : two_digits(m) + ":" + two_digits(sec);
}

// A returning user's data folder (Norwegian, onboarding done): a history of
// `rows` dictations five seconds apart up to now, and one meeting whose
// transcript has `lines` lines from six speakers, as the meeting job leaves it.
std::expected<void, std::string> seed_views(const std::filesystem::path& data, int rows, int lines) {
    namespace fs = std::filesystem;
    if (auto r = platform::create_private_dir(data); !r) return std::unexpected("data folder: " + r.error().message);
    if (!platform::write_private_file(data / "settings_store.json",
                                      R"({"settings":{"onboarding_completed":true,"app_language":"nb"}})"))
        return std::unexpected("settings not written");
    auto h = managers::history::HistoryManager::create({}, data / "history.db", data / "recordings");
    if (!h) return std::unexpected("history: " + h.error().message);
    (*h)->wait_for_background();
    auto c = (*h)->connect();
    if (!c) return std::unexpected("history: " + c.error().message);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    (void)c->exec("BEGIN");
    auto st = c->prepare(
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, audio_ms, model) "
        "VALUES (?1, ?2, ?3, 'row', ?4, ?5, 'nb-whisper-small')");
    if (!st) return std::unexpected("history: " + st.error().message);
    for (int i = 1; i <= rows; ++i) {
        const std::int64_t ts = now - std::int64_t{rows + 1 - i} * 5;
        (void)st->reset();
        (void)st->bind_all("orvik-" + std::to_string(ts) + ".wav", ts, std::int64_t{i % 17 == 0},
                           "Diktat nummer " + std::to_string(i) +
                               ": vi går gjennom budsjettet for neste år, og Kari sender referatet til alle innen fredag.",
                           std::int64_t{4000 + i % 9000});
        if (auto r = st->step(); !r) return std::unexpected("history: " + r.error().message);
    }
    if (auto r = c->exec("COMMIT"); !r) return std::unexpected("history: " + r.error().message);

    const fs::path dir = data / "moter" / kLongMeeting;
    for (const auto& d : {data / "moter", dir})
        if (auto r = platform::create_private_dir(d); !r) return std::unexpected("meeting folder: " + r.error().message);
    const std::string meta = std::string(R"({"id":")") + kLongMeeting + R"(","tittel":")" + kLongMeetingTitle +
                             R"(","startet":1797235500000,"varighet_s":)" + std::to_string(lines * 36 / 100) +
                             R"(.0,"status":{"steg":"ferdig"},"deltakere":"","systemlyd":true,"behold_lyd":false,)"
                             R"("lyd_slettet":true,"tider":null,"mappe":null,"tale_vei":"lokal","referat_vei":"lokal",)"
                             R"("nytt_forsok":false})";
    const char* who[] = {"deg", "andre", "andre-1", "andre-2", "andre-3", "andre-4"};
    const char* words[] = {"budsjettet", "prosjektet", "kunden", "planen", "leveransen", "møtet", "avtalen", "rapporten"};
    std::string transcript, speakers = R"({"versjon":1,"segmenter":{)";
    for (int i = 0; i < lines; ++i) {
        std::string sid = std::to_string(i + 1);
        sid = "S" + std::string(sid.size() < 4 ? 4 - sid.size() : 0, '0') + sid;
        transcript += "[" + sid + " ~" + stamp(i * 36 / 100) + "] Linje " + std::to_string(i + 1) + ": vi snakker om " +
                      words[i % 8] + " og " + words[i * 7 % 8] + " en gang til.\n";
        speakers += (i ? ",\"" : "\"") + sid + "\":\"" + who[i % 6] + "\"";
    }
    speakers += R"(},"andre":0})";
    for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"meta.json", meta},
                                     {"transkript.txt", transcript}, {"talere.json", speakers}})
        if (!platform::write_private_file(dir / name, text)) return std::unexpected(std::string(name) + " not written");
    return {};
}

// The running program's main window under a private X server, watched for
// its title (the page sets it once a view is mounted) and for the damage of
// its drawing, and driven with XTest keys and clicks as a user drives it.
class ViewWindow {
public:
    explicit ViewWindow(Display* d) : d_(d) {
        net_wm_name_ = XInternAtom(d_, "_NET_WM_NAME", False);
        utf8_ = XInternAtom(d_, "UTF8_STRING", False);
        int error_base = 0;
        have_damage_ = XDamageQueryExtension(d_, &damage_event_, &error_base);
    }
    ~ViewWindow() {
        if (damage_) XDamageDestroy(d_, damage_);
    }

    bool ok() const { return have_damage_; }

    // Waits for a mapped window whose title ends in " – Vokra".
    bool find(std::chrono::seconds bound) {
        const auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < bound) {
            Window root = DefaultRootWindow(d_), parent, *kids = nullptr;
            unsigned n = 0;
            XQueryTree(d_, root, &root, &parent, &kids, &n);
            for (unsigned i = 0; i < n && !w_; ++i) {
                XWindowAttributes a{};
                if (!XGetWindowAttributes(d_, kids[i], &a) || a.map_state != IsViewable || a.width < 800) continue;
                if (title_of(kids[i]).ends_with(" – Vokra")) {
                    w_ = kids[i];
                    x_ = a.x, y_ = a.y, width_ = a.width, height_ = a.height;
                }
            }
            if (kids) XFree(kids);
            if (w_) break;
            std::this_thread::sleep_for(50ms);
        }
        if (!w_) return false;
        XSelectInput(d_, w_, PropertyChangeMask);
        damage_ = XDamageCreate(d_, w_, XDamageReportNonEmpty);
        XSync(d_, False);
        return true;
    }

    std::string title() const { return title_of(w_); }

    void focus() {
        XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
        XSync(d_, False);
    }

    // Presses and releases a key; returns when the server has the events.
    std::chrono::steady_clock::time_point key(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(d_, sym);
        const auto at = std::chrono::steady_clock::now();
        XTestFakeKeyEvent(d_, code, True, 0);
        XTestFakeKeyEvent(d_, code, False, 0);
        XFlush(d_);
        return at;
    }

    // A click at (x, y) of the window.
    std::chrono::steady_clock::time_point click(int x, int y) {
        XTestFakeMotionEvent(d_, DefaultScreen(d_), x_ + x, y_ + y, 0);
        XSync(d_, False);
        std::this_thread::sleep_for(100ms);
        const auto at = std::chrono::steady_clock::now();
        XTestFakeButtonEvent(d_, 1, True, 0);
        XTestFakeButtonEvent(d_, 1, False, 0);
        XFlush(d_);
        return at;
    }

    void pointer_away() {
        XTestFakeMotionEvent(d_, DefaultScreen(d_), x_ + width_ - 2, y_ + height_ - 2, 0);
        XSync(d_, False);
    }

    // Opens the View menu's item `index` with the keyboard (F10, Right to
    // View, Down to the item), waiting for GTK between the keys; returns the
    // time Return was pressed.
    std::chrono::steady_clock::time_point choose_view(int index) {
        focus();
        key(XK_F10);
        std::this_thread::sleep_for(300ms);
        for (int i = 0; i < 2; ++i) {
            key(XK_Right);
            std::this_thread::sleep_for(200ms);
        }
        for (int i = 0; i <= index; ++i) {
            key(XK_Down);
            std::this_thread::sleep_for(40ms);
        }
        std::this_thread::sleep_for(200ms);
        drain();
        return key(XK_Return);
    }

    // The time of the first damage after the title became `want` (the view's
    // first frame after it was mounted); none within the bound.
    std::optional<std::chrono::steady_clock::time_point> painted_as(const std::string& want,
                                                                    std::chrono::milliseconds bound) {
        const auto t0 = std::chrono::steady_clock::now();
        bool titled = title() == want;
        while (std::chrono::steady_clock::now() - t0 < bound) {
            XEvent ev;
            if (!next_event(ev, 5)) {
                if (!titled) titled = title() == want;
                continue;
            }
            if (ev.type == PropertyNotify && ev.xproperty.atom == net_wm_name_) titled = title() == want;
            else if (ev.type == damage_event_ + XDamageNotify) {
                XDamageSubtract(d_, damage_, None, None);
                if (titled) return std::chrono::steady_clock::now();
            }
        }
        return std::nullopt;
    }

    // The first frame after `since` in which the strip of the main column
    // changed from `before` and holds no stretch of empty card taller than
    // half a row (rows not drawn yet): the time, and the strip seen then.
    std::optional<std::chrono::steady_clock::time_point> filled_after(std::vector<std::uint32_t>& strip,
                                                                      std::chrono::milliseconds bound) {
        const auto before = strip;
        const auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < bound) {
            XEvent ev;
            if (!next_event(ev, 5) || ev.type != damage_event_ + XDamageNotify) continue;
            XDamageSubtract(d_, damage_, None, None);
            const auto at = std::chrono::steady_clock::now();
            strip = read_strip();
            if (strip != before && !has_gap(strip)) return at;
        }
        return std::nullopt;
    }

    // Waits until nothing was drawn for `quiet`.
    void settle(std::chrono::milliseconds quiet = 400ms) {
        auto last = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - last < quiet) {
            XEvent ev;
            if (next_event(ev, 10) && ev.type == damage_event_ + XDamageNotify) {
                XDamageSubtract(d_, damage_, None, None);
                last = std::chrono::steady_clock::now();
            }
        }
    }

    // Columns 250 to 450 of the window across the main area's height: the
    // left part of History's rows and of a meeting's cards.
    std::vector<std::uint32_t> read_strip() const {
        std::vector<std::uint32_t> out;
        const int top = 140, h = height_ - top - 40;
        XImage* img = XGetImage(d_, w_, kStripLeft, top, kStripWidth, h, AllPlanes, ZPixmap);
        if (!img) return out;
        out.reserve(static_cast<std::size_t>(kStripWidth * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < kStripWidth; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y) & 0xffffff));
        XDestroyImage(img);
        return out;
    }

    // The position of the first pixel of `rgb` in the window's main area
    // (right of the navigation), scanning rows from the top.
    std::optional<std::pair<int, int>> find_colour(std::uint32_t rgb) const {
        XImage* img = XGetImage(d_, w_, 0, 0, width_, height_, AllPlanes, ZPixmap);
        if (!img) return std::nullopt;
        std::optional<std::pair<int, int>> at;
        for (int y = 100; y < height_ && !at; ++y)
            for (int x = 240; x < width_ - 20 && !at; ++x)
                if ((XGetPixel(img, x, y) & 0xffffff) == rgb) at = {x, y};
        XDestroyImage(img);
        return at;
    }

    void drain() {
        XEvent ev;
        while (XPending(d_)) {
            XNextEvent(d_, &ev);
            if (ev.type == damage_event_ + XDamageNotify) XDamageSubtract(d_, damage_, None, None);
        }
    }

private:
    static constexpr int kStripLeft = 250, kStripWidth = 200;
    static constexpr std::uint32_t kCard = 0xf8faf4;

    // A run of strip rows all of the card's colour taller than 58 px (half a
    // History row; three transcript lines).
    static bool has_gap(const std::vector<std::uint32_t>& strip) {
        int run = 0;
        for (std::size_t y = 0; y * kStripWidth < strip.size(); ++y) {
            bool blank = true;
            for (int x = 0; x < kStripWidth && blank; ++x) blank = strip[y * kStripWidth + x] == kCard;
            run = blank ? run + 1 : 0;
            if (run > 58) return true;
        }
        return false;
    }

    bool next_event(XEvent& ev, int wait_ms) {
        if (!XPending(d_)) {
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, wait_ms);
            if (!XPending(d_)) return false;
        }
        XNextEvent(d_, &ev);
        return true;
    }

    std::string title_of(Window w) const {
        if (!w) return {};
        Atom type = None;
        int format = 0;
        unsigned long n = 0, rest = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d_, w, net_wm_name_, 0, 1024, False, utf8_, &type, &format, &n, &rest, &data) ==
                Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), n);
            XFree(data);
        }
        return out;
    }

    Display* d_;
    Window w_ = 0;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    Atom net_wm_name_ = None, utf8_ = None;
    int damage_event_ = 0;
    bool have_damage_ = false;
    Damage damage_ = 0;
};

// ---- the same window with a bare static page --------------------------------

// The frame of a view as a static page without scripts, on the program's
// own styles.
std::string bare_frame(const char* view, const char* styles, const std::string& body) {
    return std::string("<!doctype html><html lang=\"nb\"><head><meta charset=\"utf-8\"><title>Rader – Vokra</title>"
                       "<link rel=\"stylesheet\" href=\"/src/styles/frame.css\"><link rel=\"stylesheet\" href=\"") +
           styles + "\"></head><body><div class=\"vokra\"><nav class=\"m-nav\"><h1>Vokra</h1></nav><main class=\"m-main\">"
                    "<section id=\"" + view + "\" class=\"m-view\">" + body + "</section></main></div></body></html>";
}

// History: 700 rows (every page down of a run) of the windowed list's
// markup and height one after the other in its scroll box, the first row
// the list's tab stop.
std::string bare_history_page() {
    std::string rows;
    for (int i = 0; i < 700; ++i) {
        const std::string text = "Diktat nummer " + std::to_string(100000 - i) +
                                 ": vi går gjennom budsjettet for neste år, og Kari sender referatet til alle innen fredag.";
        const std::string when = "18.12.2026 " + two_digits(7 - i / 720 % 8) + ":" + two_digits(59 - i / 12 % 60);
        rows += "<div class=\"h-row\" role=\"listitem\" tabindex=\"" + std::string(i ? "-1" : "0") +
                "\" aria-label=\"" + when + ": " + text +
                "\" style=\"height: 116px; box-sizing: border-box\"><div class=\"h-meta\"><time>" + when +
                "</time> · <span class=\"h-duration\">0:0" + std::to_string(4 + i % 6) +
                "</span> · <span class=\"h-words\">17 ord</span> · <span class=\"h-model\">nb-whisper-small</span></div>"
                "<p class=\"h-text\">" + text + "</p><div class=\"h-foot\"><div class=\"h-actions\">";
        for (const char* b : {"Kopier", "Rett opp", "Ble feil", "Behold", "Slett"})
            rows += std::string("<button class=\"m-quiet\" tabindex=\"-1\">") + b + "</button>";
        rows += "</div></div></div>";
    }
    return bare_frame("historikk", "/src/views/historikk.css",
                      "<h2 class=\"m-view-title\">Historikk</h2><div class=\"h-main\"><div class=\"h-list-box\">"
                      "<div class=\"w-scroll\" id=\"history-list\"><div role=\"list\">" +
                          rows +
                          "</div></div></div></div><aside class=\"h-side\"><section class=\"m-section\">"
                          "<h3>Statistikk</h3></section></aside>");
}

// A meeting: its facts, notes and speakers, then 3,000 transcript lines of
// the meeting view's markup in the view's scrolling area, the first line a
// tab stop.
std::string bare_meeting_page() {
    const char* who[] = {"Deg", "Andre", "Andre 2", "Andre 3", "Andre 4", "Andre 5"};
    std::string body =
        "<h2 class=\"m-view-title\">Langt møte</h2><section class=\"m-section\"><p class=\"m-facts-line\">"
        "<span>14. desember 2026 12:00</span><span> · 3 t</span></p>"
        "<div class=\"m-field\"><label>Tittel</label><input type=\"text\" value=\"Langt møte\"></div>"
        "<div class=\"m-field\"><label>Deltakere</label><textarea rows=\"2\"></textarea></div></section>"
        "<section class=\"m-section\"><h3>Notater</h3><textarea rows=\"6\"></textarea></section>"
        "<section class=\"m-section\"><h3>Talere</h3><ul class=\"m-speakers\">";
    for (int i = 0; i < 6; ++i)
        body += std::string("<li><input type=\"text\" value=\"") + who[i] + "\"> <button class=\"m-quiet\">Gi navn</button></li>";
    body += "</ul></section><section class=\"m-section m-transcript\"><h3>Transkripsjon</h3>"
            "<div class=\"m-chunked m-lines\" role=\"list\">";
    const char* words[] = {"budsjettet", "prosjektet", "kunden", "planen", "leveransen", "møtet", "avtalen", "rapporten"};
    for (int i = 0; i < 3000; ++i)
        body += "<div class=\"m-line\" role=\"listitem\" tabindex=\"" + std::string(i ? "-1" : "0") +
                "\"><span class=\"m-line-time\">" + stamp(i * 36 / 100) +
                "</span><span class=\"m-line-speaker\" style=\"--spk: var(--m-spk-" + std::to_string(i % 6) + ")\">" +
                who[i % 6] + "</span><span class=\"m-line-text\">Linje " + std::to_string(i + 1) + ": vi snakker om " +
                words[i % 8] + " og " + words[i * 7 % 8] + " en gang til.</span></div>";
    body += "</div></section>";
    return bare_frame("mote", "/src/views/meetings/meetings.css", body);
}

// The dictation view's frame as a returning user's first view shows it:
// its heading, the model's line and a button.
std::string bare_dictation_page() {
    return bare_frame("diktering", "/src/views/diktering.css",
                      "<h2 class=\"m-view-title\">Diktering</h2><section class=\"m-section\"><p class=\"m-status\">"
                      "Planted Whisper er lastet</p><div class=\"m-actions\"><button>Kopier siste diktat</button></div>"
                      "</section>");
}

// The page above at "/", the program's own assets beside it.
class BarePageAssets final : public shell::AssetProvider {
public:
    explicit BarePageAssets(std::string page) : page_(std::move(page)) {}
    std::optional<std::string> get_asset(std::string_view key) const override {
        if (key == "/index.html") return page_;
        return web_.get_asset(key);
    }
    std::vector<std::pair<std::string_view, std::string_view>> list_assets() const override {
        return web_.list_assets();
    }
    std::vector<shell::CspHashSource> hash_sources_for(std::string_view key) const override {
        return web_.hash_sources_for(key);
    }

private:
    shell::TableAssetProvider web_{web::embedded_assets()};
    std::string page_;
};

// The bench in its worker role: the page shell's real window (the main
// window's size and background) showing a bare page, until SIGTERM; with
// `smooth` off WebKit draws each key's scroll in one step.
int run_bare_page_window(std::string page, bool smooth) {
    shell::PageShellConfig c;
    c.identifier = "no.vokra.bench";
    c.product_name = "Vokra";
    c.assets = std::make_unique<BarePageAssets>(std::move(page));
    // The rows' heights and speakers' colours are in their style attributes.
    c.policy_for = [](const std::string&) { return std::string("default-src 'self'; style-src 'self' 'unsafe-inline'"); };
    c.command_handler = [](const shell::Invocation&, std::shared_ptr<shell::Responder> r) {
        r->reject("no commands here");
        return true;
    };
    c.setup = [smooth](shell::Shell& sh) -> std::expected<void, std::string> {
        shell::WindowOptions o;
        o.label = "main";
        o.smooth_scrolling = smooth;
        o.title = "Vokra";
        o.width = 1100;
        o.height = 720;
        o.background = std::array<std::uint8_t, 4>{238, 241, 232, 255};
        o.visible = true;
        if (auto w = sh.create_window(o); !w) return std::unexpected(w.error());
        return {};
    };
    auto s = shell::PageShell::build(std::move(c));
    if (!s) {
        std::fprintf(stderr, "page shell: %s\n", s.error().c_str());
        return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([shell = s->get(), set] {
        int sig = 0;
        sigwait(&set, &sig);
        shell->exit(0);
    }).detach();
    return (*s)->run();
}

// A bare page's window (the bench in its worker role) on an X server of its
// own, watched and driven as the program's window is; `smooth` false turns
// WebKit's animated scrolling off.
class BarePageWindow {
public:
    BarePageWindow(const char* kind, bool smooth) {
        if (!desk_.ok()) return;
        platform::system::SpawnRequest r;
        r.program = "/proc/self/exe";
        r.args = {"--bare-page-window", kind, smooth ? "smooth" : "instant"};
        for (const auto& [k, v] : desk_.env()) r.env_changes.emplace_back(k, v);
        r.env_changes.emplace_back("NO_AT_BRIDGE", "1");
        auto c = platform::system::process_spawner().spawn(r);
        if (!c) return;
        child_ = std::move(*c);
        d_ = XOpenDisplay(desk_.xvfb().display().c_str());
        if (d_) win_.emplace(d_);
    }
    ~BarePageWindow() {
        if (child_) {
            child_->kill(SIGTERM);
            if (!child_->wait_for(10s)) child_->kill(SIGKILL);
        }
        win_.reset();
        if (d_) XCloseDisplay(d_);
    }

    // Finds the window and gives the page's first row the keyboard.
    bool ready(std::chrono::seconds bound) {
        if (!win_ || !win_->ok() || !win_->find(bound)) return false;
        win_->pointer_away();
        win_->settle();
        win_->focus();
        win_->key(XK_Tab);
        win_->settle(200ms);
        return true;
    }

    // The window, given the keyboard; each run of page downs goes on from
    // where the last one stopped.
    ViewWindow& window() {
        win_->focus();
        win_->settle(200ms);
        return *win_;
    }

private:
    platform::testing::PrivateDesktop desk_{platform::testing::PrivateDesktop::machines()};
    std::unique_ptr<platform::system::Child> child_;
    Display* d_ = nullptr;
    std::optional<ViewWindow> win_;
};

// In the real WebKitGTK window under Xvfb, a returning user's program over
// a history of 100,000 dictations and a meeting of 30,000 transcript lines:
// from the View menu's Return (History, and «Sky», a view of one card) or
// the click on the meeting in the meetings list to the first frame of the
// mounted view (ms; the ratios are over the one-card view's, all taken in
// turns in one run), and each further History page (Page Down on the list's
// row: from the key to the frame whose rows fill the list) and each page
// down the meeting's transcript; beside them each page down bare static
// pages of History's rows and of a meeting's lines in the same window
// (WebKit's own key-to-frame path, each on an X server of its own), with
// WebKit's smooth scrolling (as the program's window has it, where the
// views page themselves at once) and without it (WebKit's own page in one
// step), and the ratio of each view's median page over each bare page's.
// The machine's load is printed beside them.
// VOKRA_EXE in the environment measures another build of the program;
// VOKRA_BENCH_LOG=1 lets its log through to the bench's standard output.
void BM_ViewsInTheWindow(benchmark::State& state) {
    const char* other = std::getenv("VOKRA_EXE");
    const std::string exe = other && *other ? other : VOKRA_EXE;
    platform::testing::PrivateDesktop desk{platform::testing::PrivateDesktop::machines()};
    if (!desk.ok()) return state.SkipWithError("no Xvfb");
    const auto data = desk.home() / ".local/share/no.vokra.desktop";
    if (auto seeded = seed_views(data, kHistoryRows, kMeetingLines); !seeded)
        return state.SkipWithError(seeded.error().c_str());
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    XSetErrorHandler(ignore_x_errors);
    platform::system::SpawnRequest r;
    r.program = exe;
    for (const auto& [k, v] : desk.env()) r.env_changes.emplace_back(k, v);
    r.env_changes.emplace_back("NO_AT_BRIDGE", "1");
    r.env_changes.emplace_back("PULSE_SERVER", "unix:" + (desk.home() / "no-pulse").string());
    if (const char* log = std::getenv("VOKRA_BENCH_LOG"); log && std::string_view(log) == "1")
        r.stdout_mode = platform::system::Stdio::Inherit;
    auto child = platform::system::process_spawner().spawn(r);
    if (!child) return state.SkipWithError("the program did not start");
    std::vector<double> one_card, history, meeting, history_pages, transcript_pages, bare_history, bare_meeting,
        instant_history, instant_meeting;
    std::string failure;
    {
        BarePageWindow bare_rows("history", true), bare_lines("meeting", true), instant_rows("history", false),
            instant_lines("meeting", false);
        ViewWindow win(d);
        if (!win.ok()) failure = "no DAMAGE extension";
        else if (!win.find(60s)) failure = "no main window within 60 s";
        else if (!bare_rows.ready(60s) || !bare_lines.ready(60s) || !instant_rows.ready(60s) || !instant_lines.ready(60s))
            failure = "no bare page's window within 60 s";
        // The View menu's items: Dictation 0, History 1, Meetings 4, Cloud 10.
        auto open = [&](int index, const std::string& title) -> std::optional<double> {
            for (int attempt = 0; attempt < 3; ++attempt) {
                const auto t0 = win.choose_view(index);
                if (auto at = win.painted_as(title, 20s)) {
                    win.settle();
                    return std::chrono::duration<double, std::milli>(*at - t0).count();
                }
                win.key(XK_Escape);
                win.key(XK_Escape);
            }
            failure = "the view «" + title + "» did not open";
            return std::nullopt;
        };
        // The meeting's state badge («Ferdig», the only one in the list) and
        // its title left of it.
        auto open_meeting = [&]() -> std::optional<double> {
            if (!open(4, "Møter – Vokra")) return std::nullopt;
            win.pointer_away();
            win.settle();
            const auto badge = win.find_colour(0xdfe9df);
            if (!badge) {
                failure = "no meeting in the meetings list";
                return std::nullopt;
            }
            const auto t0 = win.click(badge->first - 24, badge->second + 4);
            const auto at = win.painted_as(std::string(kLongMeetingTitle) + " – Vokra", 30s);
            if (!at) {
                failure = "the meeting did not open";
                return std::nullopt;
            }
            win.pointer_away();
            win.settle();
            return std::chrono::duration<double, std::milli>(*at - t0).count();
        };
        // Page Down `n` times, each from the key to the frame that fills the strip.
        auto pages = [&](int n, std::vector<double>& out, ViewWindow& on, const char* what) {
            auto strip = on.read_strip();
            for (int i = 0; i < n && failure.empty(); ++i) {
                const auto t0 = on.key(XK_Next);
                const auto at = on.filled_after(strip, 5s);
                if (!at) {
                    failure = std::string(what) + ": page " + std::to_string(i + 1) + " was not drawn within 5 s";
                    break;
                }
                out.push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
                on.settle(150ms);
            }
        };

        if (failure.empty()) {
            win.pointer_away();
            // Every view once before the figures: the pages' scripts and styles loaded.
            (void)open(10, "Sky – Vokra");
            (void)open(1, "Historikk – Vokra");
            (void)open_meeting();
        }
        for (auto _ : state) {
            if (!failure.empty()) break;
            (void)open(0, "Diktering – Vokra");
            if (auto ms = open(10, "Sky – Vokra")) one_card.push_back(*ms);
            (void)open(0, "Diktering – Vokra");
            if (auto ms = open(1, "Historikk – Vokra")) history.push_back(*ms);
            if (failure.empty()) {
                // The heading has the focus; Tab gives it to the list's first row.
                win.key(XK_Tab);
                win.settle(200ms);
                pages(20, history_pages, win, "History");
            }
            if (auto ms = open_meeting()) meeting.push_back(*ms);
            if (failure.empty()) pages(20, transcript_pages, win, "the transcript");
            if (failure.empty()) pages(20, bare_history, bare_rows.window(), "the bare rows");
            if (failure.empty()) pages(20, bare_meeting, bare_lines.window(), "the bare lines");
            if (failure.empty()) pages(20, instant_history, instant_rows.window(), "the bare rows without smooth scrolling");
            if (failure.empty()) pages(20, instant_meeting, instant_lines.window(), "the bare lines without smooth scrolling");
        }
    }
    (*child)->kill(SIGTERM);
    if (!(*child)->wait_for(10s)) (*child)->kill(SIGKILL);
    XCloseDisplay(d);
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    const double card = median(one_card);
    state.counters["one_card_ms"] = card;
    state.counters["history_ms"] = median(history);
    state.counters["meeting_ms"] = median(meeting);
    state.counters["history_ratio"] = card > 0 ? median(history) / card : 0;
    state.counters["meeting_ratio"] = card > 0 ? median(meeting) / card : 0;
    state.counters["history_page_ms"] = median(history_pages);
    state.counters["history_page_max_ms"] = worst(history_pages);
    state.counters["transcript_page_ms"] = median(transcript_pages);
    state.counters["transcript_page_max_ms"] = worst(transcript_pages);
    state.counters["bare_history_page_ms"] = median(bare_history);
    state.counters["bare_history_page_max_ms"] = worst(bare_history);
    state.counters["bare_meeting_page_ms"] = median(bare_meeting);
    state.counters["bare_meeting_page_max_ms"] = worst(bare_meeting);
    state.counters["bare_history_instant_page_ms"] = median(instant_history);
    state.counters["bare_meeting_instant_page_ms"] = median(instant_meeting);
    // What each view adds to WebKit's own path: its median page over the bare page's.
    auto over = [](const std::vector<double>& a, const std::vector<double>& b) { return median(b) > 0 ? median(a) / median(b) : 0; };
    state.counters["history_page_over_bare"] = over(history_pages, bare_history);
    state.counters["transcript_page_over_bare"] = over(transcript_pages, bare_meeting);
    state.counters["history_page_over_instant_bare"] = over(history_pages, instant_history);
    state.counters["transcript_page_over_instant_bare"] = over(transcript_pages, instant_meeting);
    state.counters["load"] = load_average();
}
BENCHMARK(BM_ViewsInTheWindow)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// One start of the page shell's window showing the dictation view's frame
// as a static page (the bench in its worker role: GTK, WebKit and the
// shell, no program, no script): milliseconds from exec to its first frame.
// Returns once the window is gone again.
std::expected<double, std::string> start_bare_page(platform::testing::PrivateDesktop& desk, Display* d) {
    platform::system::SpawnRequest r;
    r.program = "/proc/self/exe";
    r.args = {"--bare-page-window", "dictation", "instant"};
    for (const auto& [k, v] : desk.env()) r.env_changes.emplace_back(k, v);
    r.env_changes.emplace_back("NO_AT_BRIDGE", "1");
    PaintWatch watch(d);
    const auto t0 = std::chrono::steady_clock::now();
    auto child = platform::system::process_spawner().spawn(r);
    if (!child) return std::unexpected("the bare page did not start");
    bool painted = false;
    while (!(painted = watch.painted()) && std::chrono::steady_clock::now() - t0 < 60s)
        std::this_thread::sleep_for(5ms);
    const double ms = ms_since(t0);
    (*child)->kill(SIGTERM);
    if (!(*child)->wait_for(15s)) (*child)->kill(SIGKILL);
    if (!painted) return std::unexpected("the bare page was not painted within 60 s");
    const auto gone = std::chrono::steady_clock::now();
    while (page_painted(d) && std::chrono::steady_clock::now() - gone < 10s) std::this_thread::sleep_for(20ms);
    return ms;
}

// The floor of the launch beside the program's: start_bare_page, idle and
// beside the loads of load_of. paint_ms the median, paint_worst_ms the
// worst; load the 1-minute load average.
void BM_LaunchToPaint_BarePage(benchmark::State& state) {
    platform::testing::PrivateDesktop desk{platform::testing::PrivateDesktop::machines()};
    if (!desk.ok()) return state.SkipWithError("no Xvfb");
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    XSetErrorHandler(ignore_x_errors);
    Stress stress(load_of(state));
    if (stress.failed(state.range(0) != 0)) return state.SkipWithError("stress-ng did not start");
    std::vector<double> paint_ms, loads;
    for (auto _ : state) {
        auto ms = start_bare_page(desk, d);
        if (!ms) return skip_with(state, ms.error());
        paint_ms.push_back(*ms);
        loads.push_back(load_average());
    }
    state.counters["paint_ms"] = median(paint_ms);
    state.counters["paint_worst_ms"] = worst(paint_ms);
    state.counters["load"] = median(loads);
    XCloseDisplay(d);
}
BENCHMARK(BM_LaunchToPaint_BarePage)->Arg(0)->Arg(1)->Arg(2)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The program's first paint over the bare page's, both started in turns
// under one load (load_of), so that each meets the same phases of it: each
// iteration starts a returning user (start_returning_user) and the bare
// page (start_bare_page), the bare page first in every other one.
//   paint_ratio   the program's median paint over the bare page's
//   paint_ms, bare_paint_ms, their medians; key_ms, key_worst_ms, take_ms
//   taken_at_1s   share of the program's starts whose press at 1 s made a take
//   load          the 1-minute load average
// VOKRA_EXE as in BM_LaunchToDictationKey.
void BM_FirstPaintOverBarePage(benchmark::State& state) {
    StartRig rig(state);
    if (rig.failure) return state.SkipWithError(rig.failure);
    auto [exe, desk, pulse, d] = std::tie(rig.exe, rig.desk, rig.pulse, rig.d);
    std::vector<double> paint_ms, bare_ms, key_ms, take_ms, loads;
    int taken_at_1s = 0, i = 0;
    auto bare_start = [&] {
        auto ms = start_bare_page(desk, d);
        if (!ms) skip_with(state, ms.error());
        else bare_ms.push_back(*ms);
        return ms.has_value();
    };
    for (auto _ : state) {
        const bool bare_first = i++ % 2 == 1;
        if (bare_first && !bare_start()) return;
        auto s = start_returning_user(desk, pulse, d, exe);
        if (!s) return skip_with(state, s.error());
        if (!s->complete()) return skip_with(state, s->why_not());
        taken_at_1s += s->first_press_heard;
        paint_ms.push_back(s->painted);
        key_ms.push_back(s->key);
        take_ms.push_back(s->take);
        if (!bare_first && !bare_start()) return;
        loads.push_back(load_average());
    }
    const double bare = median(bare_ms);
    state.counters["paint_ratio"] = bare > 0 ? median(paint_ms) / bare : 0;
    state.counters["paint_ms"] = median(paint_ms);
    state.counters["bare_paint_ms"] = bare;
    state.counters["key_ms"] = median(key_ms);
    state.counters["key_worst_ms"] = worst(key_ms);
    state.counters["take_ms"] = median(take_ms);
    state.counters["taken_at_1s"] = paint_ms.empty() ? 0 : static_cast<double>(taken_at_1s) / paint_ms.size();
    state.counters["load"] = median(loads);
}
BENCHMARK(BM_FirstPaintOverBarePage)->Arg(0)->Arg(1)->Arg(2)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::string_view(argv[1]) == "--bare-page-window") {
        const std::string_view kind = argv[2];
        return run_bare_page_window(kind == "meeting"     ? bare_meeting_page()
                                    : kind == "dictation" ? bare_dictation_page()
                                                          : bare_history_page(),
                                    std::string_view(argv[3]) != "instant");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
