// The page shell's channel: a call's round trip and an event's delay from
// emit to a reader of the stream, beside a bare cpp-httplib echo in the same
// run; the desktop program's launch to first paint under Xvfb, and to a
// returning user's dictation key; the libraries a command line loads.
// Figures from a Chromium page come from bench/pages.bench.mjs.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <httplib.h>

#include "spoken_words.h"
// After httplib: Xlib's macros break other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "platform/base/private_file.h"
#include "platform/shell/page_shell.h"
#include "platform/system/process.h"
#include "platform/testing/pulse_daemon.h"
#include "platform/testing/strangers.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/x11_keys.h"
#include "platform/testing/xvfb.h"

namespace {

// Windows come and go while they are inspected: X errors are expected.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

using namespace std::chrono_literals;
namespace shell = platform::shell;

std::string brotli(const std::string& s) {
    size_t n = BrotliEncoderMaxCompressedSize(s.size()) + 64;
    std::string out(n, '\0');
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(), reinterpret_cast<const uint8_t*>(s.data()), &n,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

const std::string kPage = brotli("<!doctype html><html><head></head><body></body></html>");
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

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// From exec to the first frame that shows the settings page (its buttons).
void BM_LaunchToFirstPaint(benchmark::State& state) {
    platform::testing::PrivateDesktop desk;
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
        const auto t0 = std::chrono::steady_clock::now();
        auto child = platform::system::process_spawner().spawn(r);
        bool painted = false;
        while (!(painted = page_painted(d)) && std::chrono::steady_clock::now() - t0 < 60s)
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

// The 1-minute load average, as /proc/loadavg has it.
double load_now() {
    auto text = platform::read_file("/proc/loadavg");
    return text ? std::atof(text->c_str()) : -1;
}

// stress-ng busy on twice as many CPU workers as the machine has, for the
// object's life.
class Stress {
public:
    explicit Stress(bool on) {
        if (!on) return;
        platform::system::SpawnRequest r;
        r.program = "stress-ng";
        r.search_path = true;
        r.args = {"--cpu", std::to_string(2 * std::thread::hardware_concurrency()), "--timeout", "900"};
        r.stdout_mode = platform::system::Stdio::Null;
        r.stderr_mode = platform::system::Stdio::Null;
        r.new_process_group = true;
        auto c = platform::system::process_spawner().spawn(r);
        if (c) child_ = std::move(*c);
        std::this_thread::sleep_for(2s);  // the workers up to speed
    }
    ~Stress() {
        if (!child_) return;
        child_->kill_group(SIGTERM);
        if (!child_->wait_for(10s)) child_->kill_group(SIGKILL);
        child_->wait_for(10s);
    }
    bool failed(bool wanted) const { return wanted && !child_; }

private:
    std::unique_ptr<platform::system::Child> child_;
};

// A returning user's start under Xvfb, on the test's PulseAudio daemon: the
// onboarding done, the dictation key (right Ctrl) toggling, a planted model.
// The user presses the key 1 s after launch, as someone who starts the
// program and dictates at once. range(0) 1: beside stress-ng --cpu <2×nproc>.
//   key_ms      launch to the program's "orvik-keys listener started"
//   take_ms     launch to the take of that press opening the microphone;
//               a press the program never heard is pressed again every 5 s,
//               and counts against taken_at_1s
//   taken_at_1s share of the starts whose press at 1 s made a take
//   paint_ms    launch to the first frame of the window's view
//   help_ms     `vokra --help` in the same run; load the 1-minute load average
// Medians over the iterations. VOKRA_EXE in the environment measures another
// build of the program.
void BM_LaunchToDictationKey(benchmark::State& state) {
    const char* other = std::getenv("VOKRA_EXE");
    const std::string exe = other && *other ? other : VOKRA_EXE;
    platform::testing::PrivateDesktop desk;
    if (!desk.ok()) return state.SkipWithError("no Xvfb");
    platform::testing::PulseDaemon pulse;
    if (!pulse.ok()) return state.SkipWithError("no PulseAudio daemon");
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    XSetErrorHandler(ignore_x_errors);
    const auto data = desk.home() / ".local/share/no.vokra.desktop";
    Stress stress(state.range(0) != 0);
    if (stress.failed(state.range(0) != 0)) return state.SkipWithError("stress-ng did not start");
    std::vector<double> key_ms, take_ms, paint_ms, help_ms, loads;
    int taken_at_1s = 0, starts = 0;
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
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(data / "models");
        dictation_test::write_planted_model(data / "models/planted.gguf");
        const nlohmann::json settings = {{"onboarding_completed", true}, {"selected_model", "planted"},
                                         {"shortcut_activation", "toggle"}, {"audio_feedback", false},
                                         {"always_on_microphone", false}};
        if (!platform::write_private_file(data / "settings_store.json", nlohmann::json{{"settings", settings}}.dump()))
            return state.SkipWithError("settings not written");
        platform::system::SpawnRequest r;
        r.program = exe;
        for (const auto& [k, v] : desk.env()) r.env_changes.emplace_back(k, v);
        r.env_changes.emplace_back("NO_AT_BRIDGE", "1");
        r.env_changes.emplace_back("SPDLOG_LEVEL", "info");
        r.env_changes.emplace_back("PULSE_SERVER", pulse.server());
        r.stdout_mode = platform::system::Stdio::Pipe;
        const auto t0 = std::chrono::steady_clock::now();
        auto child = platform::system::process_spawner().spawn(r);
        if (!child) return state.SkipWithError("the program did not start");
        std::atomic<double> key{-1}, take{-1};
        std::thread reader([&, fd = (*child)->take_stdout()] {
            std::string out;
            char buf[8192];
            ssize_t n;
            while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
                out.append(buf, static_cast<size_t>(n));
                if (key.load() < 0 && out.find("orvik-keys listener started") != std::string::npos) key = ms_since(t0);
                if (take.load() < 0 && out.find("Microphone stream initialized") != std::string::npos) take = ms_since(t0);
            }
        });
        double painted = -1, pressed = -1;
        bool first_press_heard = true;
        while (std::chrono::steady_clock::now() - t0 < 60s && (painted < 0 || take.load() < 0 || key.load() < 0)) {
            const double now = ms_since(t0);
            if (take.load() < 0 && (pressed < 0 ? now >= 1000 : now >= pressed + 5000)) {
                if (pressed >= 0) first_press_heard = false;
                platform::testing::tap_key(desk.xvfb().display(), XK_Control_R);
                pressed = ms_since(t0);
            }
            if (painted < 0 && page_painted(d)) painted = ms_since(t0);
            std::this_thread::sleep_for(5ms);
        }
        (*child)->kill(SIGTERM);
        if (!(*child)->wait_for(15s)) (*child)->kill(SIGKILL);
        reader.join();
        if (painted < 0 || key.load() < 0 || take.load() < 0) {
            static std::string why;
            why = "within 60 s: key listener " + std::to_string(key.load()) + " ms, take " + std::to_string(take.load()) +
                  " ms, painted " + std::to_string(painted) + " ms (-1: none)";
            return state.SkipWithError(why.c_str());
        }
        ++starts;
        taken_at_1s += first_press_heard;
        key_ms.push_back(key.load());
        take_ms.push_back(take.load());
        paint_ms.push_back(painted);
        loads.push_back(load_now());
    }
    state.counters["key_ms"] = median(key_ms);
    state.counters["take_ms"] = median(take_ms);
    state.counters["taken_at_1s"] = starts ? static_cast<double>(taken_at_1s) / starts : 0;
    state.counters["paint_ms"] = median(paint_ms);
    state.counters["help_ms"] = median(help_ms);
    state.counters["load"] = median(loads);
    XCloseDisplay(d);
}
BENCHMARK(BM_LaunchToDictationKey)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the dynamic loader does for `vokra --help` and for a job
// (`--list-models`, which starts an engine worker) on a display: the
// program's libraries (dlopen included), relocations and the loader's
// start-up cycles, and the desktop's libraries (GTK, GDK, WebKitGTK,
// JavaScriptCore, dbusmenu, gtk-layer-shell) in it and its children.
// VOKRA_EXE in the environment measures another build.
void BM_LibrariesOfACommandLine(benchmark::State& state) {
    const char* other = std::getenv("VOKRA_EXE");
    const std::string exe = other && *other ? other : VOKRA_EXE;
    platform::testing::PrivateDesktop desk;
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

}  // namespace

BENCHMARK_MAIN();
