// The launch on a machine whose CPUs are busy (two CPUs, both kept spinning
// by stress-ng, the program started on those two alone), where a start takes
// long enough for things to meet in it: a quit sent to the program's whole
// process group as its web processes start ends the program with status 0
// and leaves none of them behind; a take asked for at the same instant as
// the launch (`vokra` and `vokra --toggle-transcription` started together)
// is kept, by one program.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <optional>
#include <set>
#include <sstream>

#include "platform/base/proc_stat.h"
#include "road/road_program.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two of the test's CPUs, kept busy by stress-ng while the object lives; a
// Pin runs what the test starts meanwhile on those two alone.
class BusyCpus {
public:
    BusyCpus() {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
        for (int c = 0; c < CPU_SETSIZE && cpus_.size() < 2; ++c)
            if (CPU_ISSET(c, &mine)) cpus_.push_back(c);
        if (cpus_.size() < 2) return;
        namespace sys = platform::system;
        sys::SpawnRequest r;
        r.program = "stress-ng";
        r.search_path = true;
        r.args = {"--cpu", "2", "--taskset", std::to_string(cpus_[0]) + "," + std::to_string(cpus_[1]), "--quiet"};
        r.new_process_group = true;
        r.stdout_mode = sys::Stdio::Null;
        r.stderr_mode = sys::Stdio::Null;
        auto c = sys::process_spawner().spawn(r);
        if (!c) return;
        stress_ = std::move(*c);
        // Busy once its two spinners run.
        spinning_ = road::within(10s, [&] { return children(stress_->pid()).size() >= 2; });
    }
    ~BusyCpus() {
        if (!stress_) return;
        stress_->kill_group(SIGTERM);
        if (!stress_->wait_for(10s)) {
            stress_->kill_group(SIGKILL);
            stress_->wait_for(10s);
        }
    }
    bool ok() const { return spinning_; }
    std::string why_not() const {
        return cpus_.size() < 2 ? "the test has fewer than two CPUs" : "stress-ng did not start its spinners";
    }

    // The calling thread on the two CPUs while it lives: the programs it
    // starts meanwhile (and theirs) stay there.
    class Pin {
    public:
        explicit Pin(const std::vector<int>& cpus) {
            CPU_ZERO(&before_);
            ::sched_getaffinity(0, sizeof before_, &before_);
            cpu_set_t two;
            CPU_ZERO(&two);
            for (int c : cpus) CPU_SET(c, &two);
            ::sched_setaffinity(0, sizeof two, &two);
        }
        ~Pin() { ::sched_setaffinity(0, sizeof before_, &before_); }

    private:
        cpu_set_t before_;
    };
    Pin pin() const { return Pin(cpus_); }

    // The children of a process, by pid.
    static std::vector<pid_t> children(pid_t pid) {
        std::vector<pid_t> out;
        std::error_code ec;
        for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::istringstream in(platform::read_file(it->path() / "children").value_or(""));
            for (pid_t c; in >> c;) out.push_back(c);
        }
        return out;
    }

private:
    std::vector<int> cpus_;
    std::unique_ptr<platform::system::Child> stress_;
    bool spinning_ = false;
};

std::string comm_of(pid_t pid) {
    auto c = platform::read_file("/proc/" + std::to_string(pid) + "/comm").value_or("");
    while (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}

// Still running (a zombie whose parent has not reaped it yet has ended).
bool alive(pid_t pid) {
    const auto fields = platform::stat_fields("/proc/" + std::to_string(pid) + "/stat");
    return fields && !fields->starts_with("Z ") && !fields->starts_with("X ");
}

class BusyStart : public ::testing::Test {
protected:
    void SetUp() override {
        if (!road::has_silero()) GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
        if (auto why = mic.missing()) GTEST_SKIP() << *why;
        if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
        home.plant_whisper(road::kModel);
        auto settings = road::dictation_settings(road::kModel);
        settings["onboarding_completed"] = true;
        home.store_settings(settings);
        busy.emplace();
        ASSERT_TRUE(busy->ok()) << busy->why_not();
    }
    road::Home home;
    road::Microphone mic;
    road::Display desk;
    std::optional<BusyCpus> busy;
};

// A quit to the whole process group, as a terminal's Ctrl+C or a
// supervisor's `kill -TERM -<group>` sends it, at the moment the program's
// first, second or third web process (the network process, the main
// window's, the pill's) has just been started: WebKit's processes are not in
// that group, the program quits in order with status 0, and its web
// processes end with it. Were they in the group, one killed before it told
// WebKit its pid would end the program with WebKit's SIGTRAP.
using GroupQuit = BusyStart;

TEST_F(GroupQuit, AQuitToTheWholeGroupAsTheWebProcessesStartEndsWithZero) {
    constexpr int kTries = 12;
    int zero = 0;
    for (int i = 0; i < kTries; ++i) {
        const std::size_t nth = 1 + static_cast<std::size_t>(i % 3);
        // The moments spread over the process's first milliseconds.
        const auto after = std::chrono::milliseconds(i * 7 % 30);
        SCOPED_TRACE("try " + std::to_string(i) + ": SIGTERM " + std::to_string(after.count()) + " ms after web process " +
                     std::to_string(nth) + " started");
        std::optional<road::Program> app;
        {
            auto pin = busy->pin();
            app.emplace(home, mic, road::Program::Options{.display = &desk, .own_group = true});
        }
        std::set<pid_t> web;
        // Looked for every millisecond; a process that never comes (no pill)
        // leaves the quit for the bound's end.
        platform::testing::within(
            20s,
            [&] {
                for (pid_t c : BusyCpus::children(app->pid()))
                    if (comm_of(c).starts_with("WebKit")) web.insert(c);
                return web.size() >= nth;
            },
            1ms);
        std::this_thread::sleep_for(after);
        app->signal_group(SIGTERM);
        auto st = app->wait_exit(60s);
        ASSERT_TRUE(st) << "still running 60 s after the group's SIGTERM";
        EXPECT_EQ(st->to_string(), "exit status: 0") << web.size() << " web process(es) started";
        zero += st->to_string() == "exit status: 0";
        EXPECT_TRUE(road::within(30s, [&] {
            for (pid_t p : web)
                if (alive(p)) return false;
            return true;
        })) << "a web process outlived the program";
    }
    std::printf("%d of %d group quits ended with status 0\n", zero, kTries);
}

// The user starts the program and presses the dictation key at once: a
// plain launch and `vokra --toggle-transcription` started together (in
// either order). One of them is the program, the other hands its launch to
// it and ends with status 0; the program records the take, and a quit ends
// it with status 0. Never two programs, never a lost take.
using LaunchWithATake = BusyStart;

TEST_F(LaunchWithATake, ATakeAskedForAtTheSameInstantAsTheLaunchIsKept) {
    constexpr int kTries = 12;
    int kept = 0;
    for (int i = 0; i < kTries; ++i) {
        const bool toggle_first = i % 2 == 1;
        SCOPED_TRACE("try " + std::to_string(i) + (toggle_first ? ": the toggle first" : ": the launch first"));
        std::optional<road::Program> plain, toggle;
        {
            auto pin = busy->pin();
            const road::Program::Options with_take{.args = {"--toggle-transcription"}, .display = &desk};
            if (toggle_first) toggle.emplace(home, mic, with_take);
            plain.emplace(home, mic, road::Program::Options{.display = &desk});
            if (!toggle_first) toggle.emplace(home, mic, with_take);
        }
        road::Program* program = nullptr;
        road::Program* handed = nullptr;
        ASSERT_TRUE(road::within(60s, [&] {
            if (!plain->running()) program = &*toggle, handed = &*plain;
            else if (!toggle->running()) program = &*plain, handed = &*toggle;
            return program != nullptr;
        })) << "both launches run as programs";
        auto forwarded = handed->wait_exit(10s);
        ASSERT_TRUE(forwarded);
        EXPECT_EQ(forwarded->to_string(), "exit status: 0") << handed->output();
        const bool recorded = program->wait_for(road::kRecording, 60s);
        EXPECT_TRUE(recorded) << "the take was lost (the program is the " << (program == &*plain ? "plain" : "toggle")
                              << " launch)";
        kept += recorded;
        EXPECT_TRUE(program->running()) << program->output();
        auto st = program->quit(30s);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->to_string(), "exit status: 0");
    }
    std::printf("%d of %d takes asked for with the launch were kept\n", kept, kTries);
}

}  // namespace
