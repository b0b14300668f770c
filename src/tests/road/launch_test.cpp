// The launch a user meets, from outside: a returning user who starts the
// program and presses the dictation key a second later gets a take, a
// command line (`--help`, a job, an engine worker) opens none of the
// desktop's libraries (only the program with a window does), and a program
// whose desktop cannot be opened runs headless.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <set>

#include "platform/testing/x11_keys.h"
#include "road/road_program.h"
#include "run_process.h"
// Last: Xlib's macros break the headers above.
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kModel = "nb-whisper-planted";
constexpr const char* kRecording = "Microphone is receiving samples; recording is ready";

// GTK, GDK, WebKitGTK and its JavaScript engine, the tray's dbusmenu and
// gtk-layer-shell, as the loader names their files.
constexpr std::array kDesktopLibraries{"libgtk-3.so",  "libgdk-3.so",          "libwebkit2gtk-4.1.so",
                                       "libjavascriptcoregtk-4.1.so", "libdbusmenu-glib.so", "libdbusmenu-gtk3.so",
                                       "libgtk-layer-shell.so"};

// The desktop's libraries named in the text (one file or loader line after another).
std::set<std::string> desktop_libraries_in(const std::string& text) {
    std::set<std::string> out;
    for (const char* name : kDesktopLibraries)
        if (text.find(name) != std::string::npos) out.insert(name);
    return out;
}

std::string mapped_files(pid_t pid) { return platform::read_file("/proc/" + std::to_string(pid) + "/maps").value_or(""); }

// A command line on a display the program could open: every library the
// loader initialises, in the program and in the children it starts (the
// engine worker of a job), dlopen included, are in its LD_DEBUG lines.
TEST(Launch, ACommandLineOpensNoDesktopLibrary) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok()) GTEST_SKIP() << desk.error();
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"--help"}, 0},
        {{"--list-models"}, 0},
        // A job that fails: no such file.
        {{"--transcribe-file", (desk.root() / "missing.wav").string()}, 2},
        // An argument the program does not know.
        {{"--no-such-option"}, 2},
    };
    // This build's program, or another build's named by $VOKRA_PROGRAM_UNDER_TEST.
    const char* other = std::getenv("VOKRA_PROGRAM_UNDER_TEST");
    const std::string exe = other && *other ? other : VOKRA_EXE;
    auto env = desk.env();
    env["LD_DEBUG"] = "libs";
    for (const auto& c : cases) {
        std::vector<std::string> argv{"vokra"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = test::run_process(exe, argv, env);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out;
        EXPECT_NE(r.err.find("calling init:"), std::string::npos) << "no loader lines for " << c.args[0];
        EXPECT_EQ(desktop_libraries_in(r.err), std::set<std::string>{}) << c.args[0];
    }
}

class RoadLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(fs::path(VOKRA_EXE).parent_path() / "resources/resources/models/silero-vad-v6.2-F32.gguf"))
            GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
        if (auto why = mic.missing()) GTEST_SKIP() << *why;
        home.plant_whisper(kModel);
        auto settings = road::dictation_settings(kModel);
        settings["onboarding_completed"] = true;
        home.store_settings(settings);
    }
    road::Home home;
    road::Microphone mic;
};

// A returning user's start on a desktop: the key pressed a second after the
// launch (as someone who starts the program and dictates at once) starts a
// take, and the next press ends it. A press before the key listener is up is
// lost, so the take shows that the listener was up by then. On a machine
// busy enough that `vokra --help` takes over a tenth of a second the press
// comes ten times that after the launch instead. The window's program has
// the desktop's libraries open; its engine worker has none.
TEST_F(RoadLaunch, TheDictationKeyWorksWithinASecondOfLaunch) {
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    const auto h0 = std::chrono::steady_clock::now();
    ASSERT_EQ(test::run_process(VOKRA_EXE, {"vokra", "--help"}).status, 0);
    const auto help = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - h0);
    const auto press_at = std::max(std::chrono::milliseconds(1000), 10 * help);

    road::Program app(home, mic, {.display = &desk});
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(t0 + press_at);
    ASSERT_TRUE(platform::testing::tap_key(desk.xvfb.display(), XK_Control_R));
    EXPECT_TRUE(app.wait_for(kRecording, 30s)) << "no take for the press " << press_at.count() << " ms after launch";
    EXPECT_EQ(app.count("orvik-keys listener started"), 1u);
    mic.speak();
    ASSERT_TRUE(mic.wait_spoken(60s));
    ASSERT_TRUE(platform::testing::tap_key(desk.xvfb.display(), XK_Control_R));
    ASSERT_TRUE(app.wait_for("Transcription completed in", 60s));

    EXPECT_TRUE(road::within(30s, [&] { return desktop_libraries_in(mapped_files(app.pid())).contains("libwebkit2gtk-4.1.so"); }))
        << "the window's program has no WebKitGTK";
    const auto workers = app.workers();
    EXPECT_FALSE(workers.empty()) << "no engine worker";
    for (pid_t w : workers) EXPECT_EQ(desktop_libraries_in(mapped_files(w)), std::set<std::string>{}) << "worker " << w;
    auto st = app.quit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->to_string(), "exit status: 0");
}

// A press and a quit that come while the start-up makes its managers, the
// window's page loading meanwhile: the press is a take once the road exists,
// and the quit ends the run with status zero once the start-up is done.
TEST_F(RoadLaunch, APressAndAQuitWhileTheManagersAreMadeBesideTheLoadingWindow) {
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    constexpr const char* kManagersBegin = "catalog model(s) into the registry";
    {
        road::Program app(home, mic, {.display = &desk});
        ASSERT_TRUE(app.wait_for(kManagersBegin, 30s));
        app.signal(SIGUSR2);
        EXPECT_TRUE(app.wait_for(kRecording, 60s)) << "no take for a press during the start-up";
        auto st = app.quit(30s);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->to_string(), "exit status: 0");
    }
    road::Program app(home, mic, {.display = &desk});
    ASSERT_TRUE(app.wait_for(kManagersBegin, 30s));
    app.signal(SIGTERM);
    auto st = app.wait_exit(60s);
    ASSERT_TRUE(st) << "still running 60 s after a SIGTERM during the start-up";
    EXPECT_EQ(st->to_string(), "exit status: 0");
}

// The launcher and the program it runs in a folder of their own (hard
// links, copies across file systems) with the build's resources, and
// without the desktop module.
class ProgramWithoutDesktop {
public:
    ProgramWithoutDesktop() {
        const fs::path built = fs::path(VOKRA_EXE).parent_path();
        std::error_code ec;
        for (const char* name : {"vokra", "vokra-app"}) {
            fs::create_hard_link(built / name, dir_.path() / name, ec);
            if (ec) fs::copy_file(built / name, dir_.path() / name, ec);
            if (ec) return;
        }
        fs::create_directory_symlink(built / "resources", dir_.path() / "resources", ec);
        ok_ = !ec;
    }
    bool ok() const { return ok_; }
    fs::path program() const { return dir_.path() / "vokra"; }

private:
    platform::testing::TempDir dir_{"vokra-no-desktop"};
    bool ok_ = false;
};

// A Wayland socket that takes every connection and hangs up at once: it
// answers a connect, and GTK's first round trip fails.
class HangingUpCompositor {
public:
    HangingUpCompositor(const fs::path& runtime_dir, const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = (runtime_dir / name).string();
        if (fd_ < 0 || path.size() >= sizeof a.sun_path) return;
        std::copy(path.begin(), path.end(), a.sun_path);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
        ok_ = true;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) ::close(c);
            }
        });
    }
    ~HangingUpCompositor() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A display answers, yet no window can be shown: the program's desktop
// module is missing beside it (on an X display), or GTK refuses the display
// (a Wayland socket whose compositor hangs up). The program runs headless as
// it does without a display: it says why, its launch address opens the main
// window's page, a dictation by signal gives a take, and a quit ends it with 0.
TEST_F(RoadLaunch, WhereNoWindowCanBeShownTheProgramRunsHeadless) {
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    ProgramWithoutDesktop copy;
    ASSERT_TRUE(copy.ok());
    HangingUpCompositor compositor(home.root() / "run", "wayland-hangs-up");
    ASSERT_TRUE(compositor.ok());
    struct Case {
        const char* name;
        road::Program::Options options;
        const char* why;
    };
    const Case cases[] = {
        {"no desktop module",
         {.program = copy.program(), .display = &desk, .env = {{"VOKRA_SHELL_LAUNCH_FILE", home.launch_file().string()}}},
         "the desktop module could not be loaded"},
        {"a display GTK refuses", {.env = {{"WAYLAND_DISPLAY", "wayland-hangs-up"}}}, "GTK could not open the display"},
    };
    std::size_t takes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(home.launch_file(), ec);
        road::Program app(home, mic, c.options);
        ASSERT_TRUE(app.wait_for("the shell runs headless", 60s));
        EXPECT_EQ(app.count(c.why), 1u);
        auto& page = app.page();
        ASSERT_TRUE(page.ok());
        EXPECT_EQ(page.call("get_app_settings").status, 200);
        app.signal(SIGUSR2);
        ASSERT_TRUE(app.wait_for(kRecording, 30s));
        mic.speak();
        ASSERT_TRUE(mic.wait_spoken(60s));
        app.signal(SIGUSR2);
        ASSERT_TRUE(app.wait_for("Transcription completed in", 60s));
        ++takes;
        // The take is stored a moment after its text is made.
        road::Json rows;
        EXPECT_TRUE(road::within(10s, [&] {
            auto r = page.call("get_history_entries", road::Json{{"cursor", nullptr}, {"limit", 50}});
            rows = r.body;
            return r.status == 200 && r.body["entries"].size() == takes;
        })) << rows.dump();
        auto st = app.quit();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->to_string(), "exit status: 0");
    }
}

}  // namespace
