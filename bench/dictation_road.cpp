// The last step of a dictation as a user meets it: the real program on a
// private X display with its window, a planted model in its data folder, the
// test's PulseAudio daemon speaking into its microphone, and an X client of
// our own holding the focus. The dictation key (Right Control, push to talk)
// is held through XTest while the utterance plays and let go; the time runs
// from the release to the moment the client holds the pasted text.
//
// The model's own step (samples ready to the recogniser's answer) is read
// from the take's latency record and taken off: `beyond_model_ms` is the
// road's share of the wait. `stop_ms` is the record's key-up to the samples
// (the capture's stop and drain), `paste_ms` its answer to the paste's read.
// Medians over the takes of one run, idle and beside 2 × nproc spinning
// processes; `load` is the one-minute load average at the end of the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "figures.h"
#include "neighbours.h"
#include "platform/testing/x11_paste_target.h"
#include "road/road_program.h"
#include "sorvi/latency/latency.h"
// Last: Xlib's macros break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kModel = "nb-whisper-planted";
constexpr const char* kRecording = "Microphone is receiving samples; recording is ready";

// The dictation key on the synthetic keyboard.
class Key {
public:
    explicit Key(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (d_) code_ = XKeysymToKeycode(d_, XK_Control_R);
    }
    ~Key() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    void set(bool down) {
        XTestFakeKeyEvent(d_, code_, down, CurrentTime);
        XSync(d_, False);
    }

private:
    Display* d_ = nullptr;
    KeyCode code_ = 0;
};

// The newest record of a finished take in the latency file.
std::optional<sorvi::latency::Record> last_record(const fs::path& file, std::size_t after) {
    std::ifstream in(file);
    std::vector<sorvi::latency::Record> takes;
    for (std::string line; std::getline(in, line);)
        if (auto r = sorvi::latency::read_record_line(line); r && !r->synthetic) takes.push_back(std::move(*r));
    if (takes.size() <= after) return std::nullopt;
    return takes.back();
}

using bench::load_average;
using bench::median;
using bench::worst;

void key_release_to_text(benchmark::State& state) {
    road::Home home;
    road::Microphone mic;
    if (auto why = mic.missing()) return state.SkipWithError(why->c_str());
    home.plant_whisper(kModel);
    auto settings = road::dictation_settings(kModel);
    settings["onboarding_completed"] = true;
    settings["shortcut_activation"] = "push_to_talk";
    settings["sorvi"]["diag"]["save_latency"] = true;
    home.store_settings(settings);
    road::Display desk;
    if (!desk.ok()) return state.SkipWithError("Xvfb or dbus-daemon is missing");
    platform::testing::ScopedEnv in_display({{"DISPLAY", desk.xvfb.display()}});
    auto target = platform::testing::X11PasteTarget::start({});
    if (!target) return state.SkipWithError(target.error().c_str());
    road::Program app(home, mic, {.display = &desk});
    if (!app.wait_for("orvik-keys listener started", 120s) || !app.wait_for("oppstart: login start", 60s))
        return state.SkipWithError("the program did not start");
    // The window takes the focus as it is shown; the client takes it back.
    std::this_thread::sleep_for(3s);
    (*target)->focus();
    Key key(desk.xvfb.display());
    if (!key.ok()) return state.SkipWithError("no X display");
    const fs::path records = home.data_dir() / "diagnostics" / "latency.jsonl";

    bench::Neighbours load(static_cast<int>(state.range(0)) * static_cast<int>(std::thread::hardware_concurrency()));
    if (state.range(0) > 0 && !load.running()) return state.SkipWithError("stress-ng did not start");
    std::vector<double> total, model, beyond, stop, paste;
    std::size_t takes = 0;
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) {
            (*target)->clear();
            const std::size_t before = app.count(kRecording);
            key.set(true);
            if (!app.wait_for(kRecording, 30s, before + 1)) {
                key.set(false);
                return state.SkipWithError("the take did not start");
            }
            mic.speak();
            if (!mic.wait_spoken(60s)) return state.SkipWithError("the microphone did not speak");
            const auto released = Clock::now();
            key.set(false);
            if (!road::within(30s, [&] { return !(*target)->read_times().empty(); }))
                return state.SkipWithError("no text came");
            const auto read = (*target)->read_times().front();
            std::optional<sorvi::latency::Record> r;
            if (!road::within(10s, [&] { return (r = last_record(records, takes)).has_value(); }))
                return state.SkipWithError("no latency record");
            ++takes;
            const auto& m = r->marks;
            if (!m.samples_ready || !m.asr_done || !m.paste_read) return state.SkipWithError("the record misses a stamp");
            const double whole = std::chrono::duration<double, std::milli>(read - released).count();
            const double step = *m.asr_done - *m.samples_ready;
            total.push_back(whole);
            model.push_back(step);
            beyond.push_back(whole - step);
            stop.push_back(*m.samples_ready);
            paste.push_back(*m.paste_read - *m.asr_done);
            const auto at = [](const std::optional<double>& v) { return v ? std::to_string(std::lround(*v)) : std::string("-"); };
            std::fprintf(stderr,
                         "take %zu: release to text %.0f ms; record: key_up %s stop %s samples %s answer %s text %s "
                         "history %s chord %s read %s\n",
                         takes, whole, at(m.key_up).c_str(), at(m.stop_called).c_str(), at(m.samples_ready).c_str(),
                         at(m.asr_done).c_str(), at(m.text_done).c_str(), at(m.history_done).c_str(),
                         at(m.chord_injected).c_str(), at(m.paste_read).c_str());
            // The clipboard's return and the next take's start are not timed.
            std::this_thread::sleep_for(1500ms);
        }
    }
    state.counters["total_ms"] = median(total);
    state.counters["model_ms"] = median(model);
    state.counters["beyond_model_ms"] = median(beyond);
    state.counters["beyond_max_ms"] = worst(beyond);
    state.counters["stop_ms"] = median(stop);
    state.counters["paste_ms"] = median(paste);
    state.counters["load"] = load_average();
}
BENCHMARK(key_release_to_text)->Name("BM_KeyReleaseToText")->Arg(0)->Arg(2)->ArgName("busy_per_cpu")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
