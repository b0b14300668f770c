#pragma once
// The road as a user walks it: the real `vokra` executable started the way
// a person starts it, in a home of its own (HOME, the XDG folders, a private
// runtime folder), on the test's PulseAudio daemon whose default microphone
// is a pipe source the test speaks into, and either on a private X display
// (Xvfb and a session bus: the GTK shell with its WebKitGTK window) or with
// no display at all (the headless shell, whose pages the test opens itself
// through the launch file). The test touches nothing inside the program:
// it writes files a user could have, sends signals and keys, calls the page
// shell as the page does, and reads the program's output, its files and the
// page's event stream.
//
//   road::Home home;
//   home.plant_whisper("nb-whisper-planted");
//   home.store_settings({{"selected_model", "nb-whisper-planted"}});
//   road::Microphone mic;                       // skips without espeak-ng/sox
//   road::Program app(home, mic, {});           // headless
//   auto& page = app.page();                    // the main window's session
//   page.call("complete_onboarding");
//   app.signal(SIGUSR2);                        // a dictation starts
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/spoken_take.h"
#include "http_client.h"
#include "platform/base/private_file.h"
#include "platform/base/proc_stat.h"
#include "platform/system/process.h"
#include "platform/testing/pulse_daemon.h"
#include "platform/testing/session_bus.h"
#include "platform/testing/spawn.h"
#include "platform/testing/sway.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/within.h"
#include "platform/testing/xvfb.h"

namespace road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The model a user planted (Home::plant_whisper), and the line the program
// logs once the microphone records.
inline constexpr const char* kModel = "nb-whisper-planted";
inline constexpr const char* kRecording = "Microphone is receiving samples; recording is ready";

// Whether the build's resources hold the Silero voice-activity model the
// takes are cut with.
inline bool has_silero() {
    return fs::exists(fs::path(VOKRA_EXE).parent_path() / "resources/resources/models/silero-vad-v6.2-F32.gguf");
}

// Waits (real time, 10 ms steps) until `done` holds or the bound passes.
template <class F>
bool within(std::chrono::milliseconds bound, F&& done) {
    return platform::testing::within(bound, std::forward<F>(done), 10ms);
}

// Whether a program run with this home started a session bus of its own
// (dbus-launch notes the bus there): it found none where it ran.
inline bool started_a_bus_of_its_own(const fs::path& home) { return fs::exists(home / ".dbus/session-bus"); }

// A home of the program's own. Its data folder is where the program keeps
// its settings, models, history and recordings.
class Home {
public:
    Home() : root_("vokra-road") {
        for (const char* d : {"home", "home/.config", "home/.local/share", "home/.cache", "home/.local/state", "run"})
            fs::create_directories(root_.path() / d);
        fs::permissions(root_.path() / "run", fs::perms::owner_all);
    }
    // No program run in it started a bus of its own (see Display::session).
    ~Home() { EXPECT_FALSE(started_a_bus_of_its_own(root_.path() / "home")) << root_.path(); }
    fs::path root() const { return root_.path(); }
    fs::path data_dir() const { return root_.path() / "home/.local/share/no.vokra.desktop"; }
    fs::path recordings() const { return data_dir() / "recordings"; }
    fs::path launch_file() const { return root_.path() / "launch.json"; }
    std::map<std::string, std::optional<std::string>> env() const {
        const auto h = root_.path() / "home";
        return {{"HOME", h.string()},
                {"XDG_CONFIG_HOME", (h / ".config").string()},
                {"XDG_DATA_HOME", (h / ".local/share").string()},
                {"XDG_CACHE_HOME", (h / ".cache").string()},
                {"XDG_STATE_HOME", (h / ".local/state").string()},
                {"XDG_RUNTIME_DIR", (root_.path() / "run").string()}};
    }
    // The settings a user's earlier runs left (members not given keep their defaults).
    void store_settings(const Json& settings) const {
        fs::create_directories(data_dir());
        ASSERT_TRUE(platform::write_private_file(data_dir() / "settings_store.json", Json{{"settings", settings}}.dump()));
    }
    // A model file of the user's own in the data folder, which writes
    // "hei verden jeg heter Kari" whatever it hears.
    void plant_whisper(const std::string& id) const {
        fs::create_directories(data_dir() / "models");
        dictation_test::write_planted_model(data_dir() / "models" / (id + ".gguf"));
    }
    // The take files in the recordings folder, by name.
    std::vector<std::string> takes() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(recordings(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("orvik-")) out.push_back(it->path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    platform::testing::TempDir root_;
};

// The test's PulseAudio daemon with a pipe source as the default
// microphone, and the Norwegian utterance spoken into it.
class Microphone {
public:
    Microphone() {
        utterance_ = dictation_test::norwegian_speech(scratch_.path());
        if (!pulse_.ok() || utterance_.empty()) return;
        source_ = pulse_.add_pipe_source("mic", "Test Mic");
        if (!source_ || !pulse_.pactl({"set-default-source", "mic"})) return;
        source_->start();
        ok_ = true;
    }
    // Why the microphone cannot be had (espeak-ng, sox or PulseAudio missing).
    std::optional<std::string> missing() const {
        if (ok_) return std::nullopt;
        if (!pulse_.ok()) return "PulseAudio: " + pulse_.error();
        if (utterance_.empty()) return std::string("espeak-ng and sox make the speech");
        return std::string("the pipe source could not be made");
    }
    std::string server() const { return pulse_.server(); }
    // The utterance `times` times, `pause` apart, a second of silence on each side.
    void speak(int times = 1, std::chrono::milliseconds pause = 500ms) {
        std::vector<std::int16_t> all(48000 * 2, 0);
        for (int i = 0; i < times; ++i) {
            if (i) all.resize(all.size() + static_cast<std::size_t>(pause.count()) * 96, 0);
            all.insert(all.end(), utterance_.begin(), utterance_.end());
        }
        all.resize(all.size() + 48000 * 2, 0);
        source_->queue(all);
    }
    // Recorded sound (48 kHz stereo, interleaved) once, a second of silence on each side.
    void play(const std::vector<std::int16_t>& sound) {
        std::vector<std::int16_t> all(48000 * 2, 0);
        all.insert(all.end(), sound.begin(), sound.end());
        all.resize(all.size() + 48000 * 2, 0);
        source_->queue(all);
    }
    bool wait_spoken(std::chrono::milliseconds bound) { return source_->wait_drained(bound); }
    // Seconds of the utterance once.
    double utterance_seconds() const { return static_cast<double>(utterance_.size()) / (48000.0 * 2); }

private:
    platform::testing::TempDir scratch_{"vokra-road-speech"};
    platform::testing::PulseDaemon pulse_;
    std::unique_ptr<platform::testing::PipeSource> source_;
    std::vector<std::int16_t> utterance_;
    bool ok_ = false;
};

// A private X display with a session bus, as a desktop session has.
struct Display {
    platform::testing::Xvfb xvfb;
    platform::testing::PrivateSessionBus bus;
    bool ok() const { return xvfb.ok() && bus.ok(); }
    // The session's variables, for what the test starts on the display (a
    // clipboard manager, a window manager): with the bus, none starts one of
    // its own (see kNoSessionBus).
    std::map<std::string, std::optional<std::string>> session() const {
        return {{"DISPLAY", xvfb.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    }
};

// The main window's page session, opened through the launch file of a
// headless program as a browser would: calls and the event stream.
class PageSession {
public:
    // Redeems the main window's launch address; fails the test when it cannot.
    PageSession(const fs::path& launch_file) {
        Json launch;
        if (!within(30s, [&] {
                auto text = platform::read_file(launch_file);
                if (!text) return false;
                launch = Json::parse(*text, nullptr, false);
                return launch.is_object() && launch["windows"].contains("main");
            })) {
            ADD_FAILURE() << "no launch file";
            return;
        }
        const std::string origin = launch["origin"];
        port_ = std::stoi(origin.substr(origin.rfind(':') + 1));
        origin_ = origin;
        const std::string url = launch["windows"]["main"];
        auto r = test::http::get(port_, url.substr(origin.size()), {}, {.connect = 300s, .read = 10s});
        if (r.status != 303) {
            ADD_FAILURE() << "the launch address was refused";
            return;
        }
        const auto loc = r.header("Location");
        token_ = loc.substr(loc.find("#vokra-token=") + 13);
        events_client_ = std::make_unique<test::http::StreamingGet>(port_, 30s);
        events_thread_ = std::thread([this] { read_events(); });
        // The stream is open once its first record came.
        if (!within(10s, [this] { return stream_open_.load(); })) ADD_FAILURE() << "no event stream";
    }
    ~PageSession() {
        stop_.store(true);
        if (events_client_) events_client_->stop();
        if (events_thread_.joinable()) events_thread_.join();
    }
    bool ok() const { return !token_.empty(); }

    struct Answer {
        int status = 0;  // 200 resolved, 400 rejected, 0 no answer
        Json body;
    };
    // A command as the page calls it.
    Answer call(const std::string& name, const Json& args = Json::object(), int timeout_s = 30) {
        const test::http::Headers h = {{"Vokra-Token", token_}, {"Origin", origin_}};
        auto r = test::http::post(port_, "/ipc/" + name, h, args.dump(), "application/json",
                                  {.connect = 300s, .read = std::chrono::seconds(timeout_s)});
        if (!r.status) return {};
        return {r.status, Json::parse(r.body, nullptr, false)};
    }

    // The payloads of the events of this name received so far.
    std::vector<Json> events(const std::string& name) {
        std::lock_guard lk(mu_);
        std::vector<Json> out;
        for (const auto& e : events_)
            if (e.value("event", "") == name) out.push_back(e.value("payload", Json()));
        return out;
    }
    // Waits until `count` events of this name came.
    bool wait_events(const std::string& name, std::size_t count, std::chrono::milliseconds bound) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, bound, [&] {
            std::size_t n = 0;
            for (const auto& e : events_) n += e.value("event", "") == name;
            return n >= count;
        });
    }
    // Every event as it came: {"event": name, "payload": ...}.
    std::vector<Json> all_events() {
        std::lock_guard lk(mu_);
        return events_;
    }

private:
    void read_events() {
        std::string pending;
        events_client_->get("/events", {{"Vokra-Token", token_}}, [&](const char* data, size_t n) {
            stream_open_.store(true);
            pending.append(data, n);
            for (auto at = pending.find("\n\n"); at != std::string::npos; at = pending.find("\n\n")) {
                const std::string record = pending.substr(0, at);
                pending.erase(0, at + 2);
                if (!record.starts_with("data: ")) continue;
                auto j = Json::parse(record.substr(6), nullptr, false);
                if (j.is_discarded()) continue;
                std::lock_guard lk(mu_);
                events_.push_back(std::move(j));
                cv_.notify_all();
            }
            return !stop_.load();
        });
    }

    int port_ = 0;
    std::string origin_, token_;
    std::unique_ptr<test::http::StreamingGet> events_client_;
    std::thread events_thread_;
    std::atomic<bool> stop_{false}, stream_open_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Json> events_;
};

// The program as a user starts it.
class Program {
public:
    struct Options {
        std::vector<std::string> args{};
        // Another copy of the program (default: this build's, or the one
        // $VOKRA_PROGRAM_UNDER_TEST names).
        std::optional<fs::path> program = std::nullopt;
        // On this display (GTK and WebKitGTK), or with none (the headless shell).
        const Display* display = nullptr;
        // In this Wayland session (its compositor's WAYLAND_DISPLAY and
        // XDG_SESSION_TYPE, no X display; GTK and WebKitGTK on Wayland) with
        // this session bus.
        const platform::testing::HeadlessSway* wayland = nullptr;
        const platform::testing::PrivateSessionBus* bus = nullptr;
        std::map<std::string, std::optional<std::string>> env{};
        // Started as a desktop's launcher starts it: its process joins the
        // scope whose cgroup.procs this is before the program runs.
        std::optional<fs::path> scope = std::nullopt;
        // In a process group of its own, as a terminal starts a job
        // (signal_group reaches the group).
        bool own_group = false;
    };

    Program(const Home& home, const Microphone& mic, Options o) : home_(home) {
        namespace sys = platform::system;
        sys::SpawnRequest r;
        // This build's executable, or another build's named by $VOKRA_PROGRAM_UNDER_TEST.
        const char* other = std::getenv("VOKRA_PROGRAM_UNDER_TEST");
        r.program = o.program ? o.program->string() : other && *other ? other : VOKRA_EXE;
        r.args = o.args;
        if (o.scope) {
            // The shell's pid is the program's once it execs.
            r.args.insert(r.args.begin(), {"-c", "echo $$ > \"$0\" && exec \"$@\"", o.scope->string(), r.program});
            r.program = "/bin/sh";
        }
        std::map<std::string, std::optional<std::string>> env = home.env();
        env["PULSE_SERVER"] = mic.server();
        env["SPDLOG_LEVEL"] = "debug";
        env["SORVI_ENGINE_THREADS"] = "1";
        // The planted models write their script from a fixed decoder
        // position and have no merges to encode a prompt with: the shipped
        // word tables go into no prompt.
        env["SORVI_PROMPT_TERMS"] = "0";
        env["NO_AT_BRIDGE"] = "1";
        env["WAYLAND_DISPLAY"] = std::nullopt;
        if (o.display) {
            env["DISPLAY"] = o.display->xvfb.display();
            env["DBUS_SESSION_BUS_ADDRESS"] = o.display->bus.address();
            env["VOKRA_SHELL_LAUNCH_FILE"] = std::nullopt;
        } else {
            env["DISPLAY"] = std::nullopt;
            env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
            env["VOKRA_SHELL_LAUNCH_FILE"] = home.launch_file().string();
            std::error_code ec;
            fs::remove(home.launch_file(), ec);
        }
        if (o.wayland) {
            for (auto& [k, v] : o.wayland->env()) env[k] = v;
            env["VOKRA_SHELL_LAUNCH_FILE"] = std::nullopt;
        }
        if (o.bus) env["DBUS_SESSION_BUS_ADDRESS"] = o.bus->address();
        for (auto& [k, v] : o.env) env[k] = v;
        for (auto& [k, v] : env) r.env_changes.emplace_back(k, v);
        r.stdout_mode = sys::Stdio::Pipe;
        r.stderr_mode = sys::Stdio::Pipe;
        r.new_process_group = o.own_group;
        auto c = sys::process_spawner().spawn(r);
        if (!c) throw std::runtime_error(c.error().message());
        child_ = std::move(*c);
        pid_ = child_->pid();
        platform::system::Fd fds[] = {child_->take_stdout(), child_->take_stderr()};
        for (auto& fd : fds)
            readers_.emplace_back([this, fd = std::move(fd)] {
                char buf[8192];
                ssize_t n;
                while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
                    std::lock_guard lk(out_mu_);
                    out_.append(buf, static_cast<size_t>(n));
                    out_cv_.notify_all();
                }
            });
    }
    ~Program() {
        page_.reset();
        const auto workers = this->workers();
        if (!child_->status()) {
            child_->kill(SIGKILL);
            child_->wait_for(10s);
        }
        for (pid_t w : workers) {
            ::kill(w, SIGKILL);
            ::kill(w, SIGCONT);
        }
        for (auto& t : readers_) t.join();
        if (::testing::Test::HasFailure() || std::getenv("VOKRA_ROAD_SHOW")) {
            std::lock_guard lk(out_mu_);
            std::fprintf(stderr, "---- vokra (pid %d) said:\n%s\n----\n", static_cast<int>(pid_), out_.c_str());
        }
    }

    pid_t pid() const { return pid_; }
    // Through the child's pidfd: none once it has been reaped, when its pid
    // may be another process's.
    void signal(int sig) { child_->kill(sig); }
    // To every process of its group (Options::own_group).
    void signal_group(int sig) { child_->kill_group(sig); }
    bool running() { return !child_->try_wait(); }
    // Ends the program with SIGTERM (a quit); its exit status.
    std::optional<platform::system::ExitStatus> quit(std::chrono::seconds bound = 20s) {
        signal(SIGTERM);
        return child_->wait_for(bound);
    }
    std::optional<platform::system::ExitStatus> wait_exit(std::chrono::seconds bound) {
        return child_->wait_for(bound);
    }
    std::optional<platform::system::ExitStatus> status() { return child_->try_wait(); }

    std::string output() {
        std::lock_guard lk(out_mu_);
        return out_;
    }
    std::size_t count(std::string_view text) {
        std::lock_guard lk(out_mu_);
        std::size_t n = 0;
        for (auto at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
        return n;
    }
    // Waits until the output holds `text` `times` times.
    bool wait_for(std::string_view text, std::chrono::milliseconds bound, std::size_t times = 1) {
        std::unique_lock lk(out_mu_);
        return out_cv_.wait_for(lk, bound, [&] {
            std::size_t n = 0;
            for (auto at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
            return n >= times;
        });
    }

    // The engine workers the program started.
    std::vector<pid_t> workers() const {
        std::vector<pid_t> out;
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            auto stat = platform::stat_fields((it->path() / "stat").string());
            auto cmd = platform::read_file(it->path() / "cmdline");
            if (!stat || !cmd) continue;
            std::istringstream rest(*stat);
            std::string state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid == pid_ && cmd->find("--transcribe-worker") != std::string::npos) out.push_back(std::stoi(name));
        }
        return out;
    }

    // The headless program's main window, opened once.
    PageSession& page() {
        if (!page_) page_ = std::make_unique<PageSession>(home_.launch_file());
        return *page_;
    }

private:
    const Home& home_;
    std::unique_ptr<platform::system::Child> child_;
    pid_t pid_ = -1;
    std::vector<std::thread> readers_;
    std::mutex out_mu_;
    std::condition_variable out_cv_;
    std::string out_;
    std::unique_ptr<PageSession> page_;
};

// A wl-clipboard command (any shell command) in a Wayland session (its
// environment, as HeadlessSway::env() gives it); its output, none on failure.
inline std::optional<std::string> wl(const std::map<std::string, std::optional<std::string>>& session,
                                     const std::string& command) {
    const platform::testing::TempDir dir("vokra-wl");
    platform::testing::EnvChanges env(session.begin(), session.end());
    env["XDG_RUNTIME_DIR"] = dir.path().string();
    auto s = platform::testing::spawn_child("sh", {"sh", "-c", command}, env, dir.path() / "out", {});
    int status = 0;
    if (s.pid <= 0 || ::waitpid(s.pid, &status, 0) != s.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return platform::read_file(dir.path() / "out").value_or("");
}
inline std::optional<std::string> wl(const platform::testing::HeadlessSway& sway, const std::string& command) {
    return wl(sway.env(), command);
}

// The history's rows, newest first, each with its facts (sorvi_history_facts),
// read by the program started again headless.
inline std::vector<std::pair<Json, Json>> history_with_facts(const Home& home, const Microphone& mic) {
    Program app(home, mic, {});
    EXPECT_TRUE(app.wait_for("oppstart: login start", 60s));
    auto& page = app.page();
    auto rows = page.call("get_history_entries", Json{{"cursor", nullptr}, {"limit", 50}});
    EXPECT_EQ(rows.status, 200) << rows.body.dump();
    std::vector<std::pair<Json, Json>> out;
    if (rows.status == 200)
        for (const auto& r : rows.body["entries"]) {
            auto facts = page.call("sorvi_history_facts", Json{{"ids", {r["id"]}}});
            EXPECT_EQ(facts.status, 200) << facts.body.dump();
            out.emplace_back(r, facts.status == 200 && facts.body.size() == 1 ? facts.body[0] : Json());
        }
    EXPECT_TRUE(app.quit());
    return out;
}

// The settings of a user who dictates with a planted model: Silero on,
// no sounds, recording on demand, audio kept three days, the cloud off,
// the dictation key toggles.
inline Json dictation_settings(const std::string& model) {
    return {{"selected_model", model},
            {"vad_enabled", true},
            {"audio_feedback", false},
            {"always_on_microphone", false},
            {"extra_recording_buffer_ms", 0},
            {"shortcut_activation", "toggle"},
            {"sorvi", {{"privacy", {{"audio_retention", "days3"}}}, {"sky", {{"paa", false}}}}}};
}

// The program's main loop as a user's desktop meets it: while it lives, a
// question the main loop answers (`ask`: true once answered) every 50 ms, on
// a thread of its own; the longest wait for an answer.
class MainLoopProbe {
public:
    explicit MainLoopProbe(std::function<bool()> ask) : thread_([this, ask = std::move(ask)] {
        while (!stop_) {
            const auto since = std::chrono::steady_clock::now();
            if (!ask()) failed_ = true;
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
            longest_ = std::max(longest_.load(), static_cast<long>(took.count()));
            std::this_thread::sleep_for(50ms);
        }
    }) {}
    ~MainLoopProbe() { stop(); }
    // Ends the calls; the longest wait, in milliseconds.
    long stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return longest_;
    }
    bool failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<long> longest_{0};
    std::thread thread_;
};

}  // namespace road
