// Key input and paste under a private Xvfb:
// - from an XTest press of a bound key to its input at a recording
//   coordinator (p50, p99), through the key listener and the hot keys;
// - a paste of 200 characters until a client of our own holds them, with
//   ctrl_v, direct and the reliable paste, beside `xdotool type` and
//   `xclip` plus `xdotool key ctrl+v` into the same client.
// Figures are in milliseconds, as counters of one iteration each.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "clipboard/clipboard.h"
#include "shortcut/input_init.h"
#include "input/app.h"
#include "paste_tx/paste_tx.h"
#include "platform/credentials/credential_store.h"
#include "platform/shell/json_store.h"
#include "platform/testing/pumped_main_thread.h"
#include "platform/testing/recording_events.h"
#include "platform/testing/x11_paste_target.h"
#include "platform/testing/xvfb.h"
#include "secure_input/secure_input.h"
#include "settings/store.h"
#include "transcription_coordinator/coordinator.h"

// Measures two delays of the running application on an X server started for the benchmark: from a
// key press to its input at the coordinator, and from the start of a paste to the text being in a
// client. Each benchmark first starts the display and points DISPLAY at it, then builds a BenchApp
// with its main loop on a second thread, and takes the application down before the display.
// Samples are gathered by hand inside a single iteration and reported as counters. The external
// tools run against the same kind of client with the same application standing by, so their
// figures can be compared with ours.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::input::KeyDirection;
using platform::input::SynthKey;
namespace kc = platform::input::key_code;

// Records when each input arrives.
class TimingCoordinator final : public transcription_coordinator::TranscriptionCoordinator {
public:
    // The content of the input is ignored: a press and a release each add one time. The clock is
    // read on the sending thread, so the waiting thread's wake-up is not part of the sample.
    void send(transcription_coordinator::CoordinatorInput) override {
        std::lock_guard lk(mu_);
        times_.push_back(Clock::now());
        cv_.notify_all();
    }
    // n counts from 1 over the coordinator's whole life, as times_ is not cleared. An input that
    // came before the call is found at once, and nothing within 3 seconds gives nullopt.
    std::optional<Clock::time_point> wait_for(size_t n) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, std::chrono::seconds(3), [&] { return times_.size() >= n; })) return std::nullopt;
        return times_[n - 1];
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> times_;
};

// One application over the X display, its main thread on a thread of its own.
struct BenchApp {
    fs::path dir = fs::temp_directory_path() / "vokra_bench_input";
    std::unique_ptr<platform::shell::StoreRegistry> registry;
    settings::SettingsHost host;
    input::App app;
    platform::testing::PumpedMainThread main;
    platform::testing::RecordingEmitter events;
    platform::Runtime runtime;
    std::unique_ptr<platform::shell::ManagedState> state = std::make_unique<platform::shell::ManagedState>();
    // The same object is handed to state below, so what the application sends there can be waited
    // for here.
    std::shared_ptr<TimingCoordinator> coordinator = std::make_shared<TimingCoordinator>();
    std::thread main_runner;
    std::atomic<bool> running{true};

    // The order matters: the settings are written before the shortcuts are initialized, so these
    // start with the wanted implementation and binding, and the main loop already runs when the
    // initializers are called.
    explicit BenchApp(settings::KeyboardImplementation impl) {
        // Removes what an interrupted run left, so its stored settings cannot change this one.
        fs::remove_all(dir);
        platform::shell::StoreOptions o;
        o.data_dir = dir;
        registry = std::make_unique<platform::shell::StoreRegistry>(o);
        host.stores = registry.get();
        host.credentials = std::make_shared<platform::credentials::MemoryCredentialStore>();
        (void)settings::update_settings(host, [&](settings::AppSettings& s) {
            s.keyboard_implementation = impl;
            s.bindings["transcribe"].current_binding = "ctrl+shift+space";
            // Both configured paste delays are set to zero, or they would be added to each paste
            // time.
            s.paste_delay_ms = 0;
            s.paste_delay_after_ms = 0;
        });
        app.state = state.get();
        app.main_thread = &main;
        app.events = &events;
        app.settings = &host;
        app.runtime = &runtime;
        app.desktop = platform::input::make_x11_desktop();
        app.hot_keys = *platform::input::make_x11_hot_keys();
        app.pasteboard = *platform::pasteboard::make_x11_pasteboard();
        app.make_synth = [] { return platform::input::make_x11_key_synth(); };
        app.secure_input = platform::input::system_secure_input();
        app.spawner = &platform::system::process_spawner();
        state->manage<transcription_coordinator::TranscriptionCoordinator>(coordinator);
        state->manage(std::make_shared<secure_input::imp::SecureInputState>());
        // Holds the constructor until the new thread is registered as the main thread, so the
        // initializers below do not run before that.
        std::promise<void> started;
        main_runner = std::thread([&] {
            main.set_main_thread(std::this_thread::get_id());
            started.set_value();
            // The loop sleeps 100 microseconds when pump returns false. Work posted during that
            // sleep waits for its end, so about 0.1 ms of a sample can come from here.
            while (running.load())
                if (!main.pump()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
        started.get_future().wait();
        (void)commands::initialize_input_simulator(app);
        commands::initialize_shortcuts(app);
        // For OrvikKeys, waits until the listener reports itself active, since keys pressed
        // earlier could be missed. It gives up after 2000 steps of 1 ms, about 2 seconds, and goes
        // on.
        for (int i = 0; i < 2000 && impl == settings::KeyboardImplementation::OrvikKeys &&
                        !app.layer->orvik_keys_listener_active.load();
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stops the users of the members before the members themselves: first the main loop, then the
    // shortcut and paste threads, then state and runtime. The registry and the folder go last,
    // after up to 30 seconds for a backup still being written there.
    ~BenchApp() {
        app.stopping->store(true);
        running = false;
        main_runner.join();
        app.layer->stop_threads();
        paste_tx::join_settle_threads(app, true);
        state.reset();
        runtime.shutdown();
        if (host.run->backup_written) host.run->wait_backups(1, std::chrono::seconds(30));
        registry.reset();
        fs::remove_all(dir);
    }
    void change(const std::function<void(settings::AppSettings&)>& fn) { (void)settings::update_settings(host, fn); }
};

// Must exist before anything connects to X, and must outlive it. env is declared after xvfb, so it
// is destroyed first, while the server still exists. Without a server DISPLAY is left as it was,
// and callers check xvfb.ok().
struct PrivateX {
    platform::testing::Xvfb xvfb;
    std::unique_ptr<platform::testing::ScopedEnv> env;
    PrivateX() {
        if (!xvfb.ok()) return;
        env = std::make_unique<platform::testing::ScopedEnv>(
            std::map<std::string, std::optional<std::string>>{{"DISPLAY", xvfb.display()}});
    }
};

// Sorts its own copy and takes samples by index: of 200 values p50 is ms[100] and p99 is ms[198].
// With 20 or 5 samples p99 is simply the largest. No samples give no counters.
void percentiles(benchmark::State& state, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["samples"] = static_cast<double>(ms.size());
}

void key_to_coordinator(benchmark::State& state, settings::KeyboardImplementation impl) {
    PrivateX display;
    if (!display.xvfb.ok()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    std::vector<double> ms;
    {
        // The inner block ends the application before the figures are computed and while the
        // display still runs.
        BenchApp b(impl);
        auto synth = *platform::input::make_x11_key_synth();
        // Both modifiers stay down for the whole loop, so each round needs just one more key.
        synth->key(SynthKey::code(kc::kLeftControl), KeyDirection::press);
        synth->key(SynthKey::code(kc::kLeftShift), KeyDirection::press);
        size_t n = 0;
        for (auto _ : state) {
            for (int i = 0; i < 200; ++i) {
                // The clock starts before the synthetic press, so injecting the key counts too.
                const auto sent = Clock::now();
                synth->key(SynthKey::code(0x31), KeyDirection::press);
                // Each round expects two inputs: round i waits for number 2i + 1 here and 2i + 2
                // after the release, up to 400 in 200 rounds. A press without an answer gives no
                // sample.
                auto got = b.coordinator->wait_for(++n);
                synth->key(SynthKey::code(0x31), KeyDirection::release);
                // Waits for the release to arrive before the next press, so that the two are not
                // mixed up in the count.
                b.coordinator->wait_for(++n);
                if (got) ms.push_back(std::chrono::duration<double, std::milli>(*got - sent).count());
            }
        }
        synth->key(SynthKey::code(kc::kLeftShift), KeyDirection::release);
        synth->key(SynthKey::code(kc::kLeftControl), KeyDirection::release);
    }
    percentiles(state, ms);
}

void BM_KeyToCoordinator_KeyListener(benchmark::State& state) {
    key_to_coordinator(state, settings::KeyboardImplementation::OrvikKeys);
}
// One iteration already holds 200 presses. The counters are the result; the time the library
// prints is for the whole loop.
BENCHMARK(BM_KeyToCoordinator_KeyListener)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_KeyToCoordinator_HotKeys(benchmark::State& state) {
    key_to_coordinator(state, settings::KeyboardImplementation::ShellShortcuts);
}
BENCHMARK(BM_KeyToCoordinator_HotKeys)->Iterations(1)->Unit(benchmark::kMillisecond);

// Whole words are added until 200 is reached: four rounds of 47 characters make 188, two more
// words make 201, and resize drops the last space. The words are plain ASCII, so bytes and
// characters agree.
const std::string kText = [] {
    std::string t;
    const char* words[] = {"diktat", "tekst", "hei", "Vokra", "skriver", "dette", "ned", "raskt"};
    for (int i = 0; t.size() < 200; ++i) t += std::string(words[i % 8]) + " ";
    t.resize(200);
    return t;
}();

// Returns the raw wait status, which is 0 only for a normal exit with status 0, or -1 where the
// program could not start. The child gets the current environment and with it the private DISPLAY.
int run_child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

// Times one way of getting kText into a fresh client, `rounds` times.
void paste_into_client(benchmark::State& state, const std::function<bool(BenchApp&)>& paste, int rounds,
                       const std::function<void(settings::AppSettings&)>& settings_fn = {}) {
    PrivateX display;
    if (!display.xvfb.ok()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    std::vector<double> ms;
    {
        BenchApp b(settings::KeyboardImplementation::OrvikKeys);
        if (settings_fn) b.change(settings_fn);
        for (auto _ : state) {
            for (int i = 0; i < rounds; ++i) {
                // A new client for each round starts without the text of the round before, which
                // would otherwise end the wait at once. Its start-up lies before the clock starts.
                auto target = platform::testing::X11PasteTarget::start({});
                // A failure at any step ends the rounds but keeps the samples taken so far, so a
                // samples counter below the wanted rounds shows that it happened.
                if (!target) break;
                const auto start = Clock::now();
                if (!paste(b)) break;
                // The sample ends when the client holds the whole text, not when the paste call
                // returns.
                if (!(*target)->wait_for_text(kText, std::chrono::seconds(20))) break;
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        }
    }
    percentiles(state, ms);
}

bool our_paste(BenchApp& b) {
    std::expected<void, std::string> r;
    // The paste runs on a thread of its own, apart from the application's main loop. join makes r
    // ready to read; starting the thread is part of the sample.
    std::thread([&] { r = clipboard::paste(b.app, kText); }).join();
    return r.has_value();
}

void BM_Paste200_CtrlV(benchmark::State& state) {
    paste_into_client(state, our_paste, 20, [](settings::AppSettings& s) {
        s.paste_method = settings::PasteMethod::CtrlV;
        s.reliable_paste = false;
    });
}
BENCHMARK(BM_Paste200_CtrlV)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Paste200_Reliable(benchmark::State& state) {
    paste_into_client(state, our_paste, 20, [](settings::AppSettings& s) {
        s.paste_method = settings::PasteMethod::CtrlV;
        s.reliable_paste = true;
    });
}
BENCHMARK(BM_Paste200_Reliable)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Paste200_Direct(benchmark::State& state) {
    paste_into_client(state, our_paste, 5, [](settings::AppSettings& s) {
        s.paste_method = settings::PasteMethod::Direct;
    });
}
BENCHMARK(BM_Paste200_Direct)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Paste200_XdotoolType(benchmark::State& state) {
    // The application is idle here, and the sample includes starting the xdotool process.
    paste_into_client(state, [](BenchApp&) { return run_child({"xdotool", "type", "--delay", "0", kText}) == 0; }, 5);
}
BENCHMARK(BM_Paste200_XdotoolType)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Paste200_XclipAndXdotoolCtrlV(benchmark::State& state) {
    paste_into_client(
        state,
        [](BenchApp& b) {
            // xclip takes the selection, goes to the background and exits
            // after serving the one paste (-loops 1).
            std::string script = "printf '%s' \"$0\" | xclip -selection clipboard -i -loops 1 && "
                                 "xdotool key --clearmodifiers ctrl+v";
            (void)b;
            // kText is passed as $0 and not put into the script, so the shell does not interpret
            // it, and printf '%s' adds no newline that would make the text differ. The start of
            // the shell and both tools is timed.
            return run_child({"sh", "-c", script, kText}) == 0;
        },
        20);
}
BENCHMARK(BM_Paste200_XclipAndXdotoolCtrlV)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
