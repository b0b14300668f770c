// Dictations into the applications users type into, from Debian's own
// packages: terminals (xterm, the VTE ones, Konsole, alacritty, kitty, foot)
// and GUI editors and a browser, on X11 and under sway, each beside a
// clipboard manager of the kind users run (copyq, parcellite, a wl-paste
// history as cliphist keeps one). With the default settings each gets the
// dictation by the paste key it takes, the program knows it landed, and the
// user's own clipboard (a text, a picture, a piece of a web page) is theirs
// again afterwards. A paste method the user chose is the one sent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "platform/testing/desktop_app.h"
#include "platform/testing/spawn.h"
#include "platform/testing/sway.h"
#include "platform/testing/wayland_filter.h"
#include "platform/testing/x11_window_manager.h"
#include "platform/testing/xclip.h"
#include "road/main_window.h"
#include "road/road_program.h"
// Last: Xlib's macros.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using road::Json;
namespace fs = std::filesystem;
namespace pt = platform::testing;

using road::kModel;
using road::kRecording;
constexpr const char* kPasted = "Text pasted successfully";
constexpr const char* kNotPasted = "Failed to paste transcription";
constexpr const char* kDictated = "Hei verden jeg heter Kari.";

using road::has_silero;

// What the user had copied: a text, a picture, a piece of a web page.
struct Copied {
    const char* what;
    std::string type;  // empty: text
    std::string data;
};
const Copied kText{"a text", "", "brukerens egen tekst"};
const Copied kHtml{"a piece of a web page", "text/html", "<p>brukerens <b>egen</b> side</p>"};
// The smallest PNG: one transparent pixel.
const Copied kPng{"a picture", "image/png",
                  std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
                              "\0\0\0\rIDATx\x9c" "c\xf8\x0f\0\0\x01\x01\0\x05\x18\xd8N\0\0\0\0IEND\xae" "B`\x82",
                              67)};

// What each dictation came to, printed as a table when the test ends.
class Landings {
public:
    explicit Landings(std::string desktop) : desktop_(std::move(desktop)) {}
    ~Landings() {
        std::string out = "\n" + line("desktop", "application", "beside", "user's clipboard", "landed", "counted", "kept");
        for (const auto& r : rows_) out += line(desktop_, r.app, r.beside, r.copied, yes(r.landed), yes(r.counted), yes(r.kept));
        std::cout << out << std::flush;
    }
    void add(std::string app, std::string beside, std::string copied, bool landed, bool counted, bool kept) {
        rows_.push_back({std::move(app), std::move(beside), std::move(copied), landed, counted, kept});
    }

private:
    struct Row {
        std::string app, beside, copied;
        bool landed, counted, kept;
    };
    static std::string yes(bool b) { return b ? "yes" : "NO"; }
    static std::string line(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                            const std::string& e, const std::string& f, const std::string& g) {
        std::ostringstream o;
        o << std::left << "| " << std::setw(14) << a << " | " << std::setw(16) << b << " | " << std::setw(18) << c
          << " | " << std::setw(21) << d << " | " << std::setw(6) << e << " | " << std::setw(7) << f << " | "
          << std::setw(4) << g << " |\n";
        return o.str();
    }
    std::string desktop_;
    std::vector<Row> rows_;
};

// A clipboard manager of the user's, in a home of its own: copyq keeps a
// history, parcellite keeps one too and gives an emptied clipboard back.
class Manager {
public:
    static std::expected<std::unique_ptr<Manager>, std::string> start(const std::string& name) {
        // One that ended, or whose clipboard monitor never came up, is
        // started again.
        std::string why;
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::unique_ptr<Manager> m(new Manager(name));
            if (auto seen = m->wait_running(); seen) return m;
            else why = seen.error();
        }
        return std::unexpected(why);
    }
    // Its clipboard monitor writes the log as it ends.
    ~Manager() {
        pt::end_group(pid_, 3s);
        EXPECT_FALSE(road::started_a_bus_of_its_own(dir_.path())) << name_;
    }
    // copyq's command line against this manager.
    std::string copyq(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"copyq"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto s = pt::spawn_child("copyq", argv, env_, dir_.path() / "out", {});
        int status = 0;
        if (s.pid < 0 || ::waitpid(s.pid, &status, 0) != s.pid) return {};
        std::ifstream in(dir_.path() / "out");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    explicit Manager(std::string name) : name_(std::move(name)) {
        const fs::path home = dir_.path();
        fs::create_directories(home / ".config");
        fs::permissions(home, fs::perms::owner_all);
        env_ = {{"HOME", home.string()},          {"XDG_CONFIG_HOME", (home / ".config").string()},
                {"XDG_RUNTIME_DIR", home.string()}, {"QT_QPA_PLATFORM", "xcb"},
                {"WAYLAND_DISPLAY", std::nullopt},  {"NO_AT_BRIDGE", "1"}};
        std::vector<std::string> argv = name_ == "parcellite" ? std::vector<std::string>{"setsid", "parcellite", "-n"}
                                                              : std::vector<std::string>{"setsid", "copyq"};
        auto s = pt::spawn_child("setsid", argv, env_, {}, home / "log");
        pid_ = s.pid;
        error_ = s.error;
    }
    // Whether a process of its group runs with `word` in its command line
    // (copyq's server starts its clipboard monitor as a process of its own).
    bool group_runs(const std::string& word) const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (::getpgid(std::stoi(pid)) != pid_) continue;
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            if (std::string(std::istreambuf_iterator<char>(in), {}).find(word) != std::string::npos) return true;
        }
        return false;
    }
    std::string log_tail() const {
        std::string all;
        for (const fs::path& f : {dir_.path() / "log", dir_.path() / ".local/share/copyq/copyq/copyq.log"}) {
            std::ifstream in(f);
            all += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
    }
    // Running once it has taken in a copy (copyq answers from its history;
    // parcellite writes its history file). A busy machine can take long to
    // bring it up: the bounds only catch one that never comes.
    std::expected<void, std::string> wait_running() {
        if (pid_ <= 0) return std::unexpected(error_);
        // Ended, and left unreaped so that its group stays its own.
        const auto alive = [&] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid != pid_;
        };
        if (name_ == "copyq" && !road::within(120s, [&] { return group_runs("monitorClipboard") || !alive(); }))
            return std::unexpected("copyq never started its clipboard monitor: " + log_tail());
        // A copy made before its monitor watched the clipboard is not taken
        // in, and neither is one that holds what the clipboard held before:
        // a new text every two seconds.
        const auto until = std::chrono::steady_clock::now() + 120s;
        for (int n = 1; std::chrono::steady_clock::now() < until && alive(); ++n) {
            const std::string probe = "probe " + name_ + " " + std::to_string(n);
            const auto took_in = [&] {
                if (name_ == "copyq") return copyq({"read", "0"}) == probe;
                std::ifstream in(dir_.path() / ".local/share/parcellite/history", std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(in), {}).find(probe) != std::string::npos;
            };
            pt::XclipOwner owner(probe);
            if (road::within(2s, took_in)) return {};
        }
        return std::unexpected(name_ + " never took in a copy: " + log_tail());
    }

    std::string name_;
    pt::TempDir dir_{"vokra-clipboard-manager"};
    pt::EnvChanges env_;
    pid_t pid_ = -1;
    std::string error_;
};

class AppsRoad : public ::testing::Test {
protected:
    bool can_dictate() {
        if (!has_silero()) {
            why_not = "tools/setup.sh writes the Silero GGUF file";
            return false;
        }
        if (auto why = mic.missing()) {
            why_not = *why;
            return false;
        }
        home.plant_whisper(kModel);
        return true;
    }
    void onboarded(Json settings) {
        settings["onboarding_completed"] = true;
        home.store_settings(settings);
    }
    // Starts a take by SIGUSR2, speaks, stops it, and waits until the
    // program says how its paste went.
    void dictate(road::Program& app) {
        const std::size_t before = app.count(kRecording);
        const std::size_t outcomes = app.count(kPasted) + app.count(kNotPasted);
        app.signal(SIGUSR2);
        ASSERT_TRUE(app.wait_for(kRecording, 30s, before + 1));
        mic.speak();
        ASSERT_TRUE(mic.wait_spoken(60s));
        app.signal(SIGUSR2);
        ASSERT_TRUE(road::within(60s, [&] { return app.count(kPasted) + app.count(kNotPasted) > outcomes; }));
    }
    // Waits until the program's window is up on the X display: it takes the
    // focus just after it maps, and a window focused before would lose it.
    void wait_for_start(road::Program& app, const std::string& display) {
        ASSERT_TRUE(app.wait_for("Shortcuts initialized successfully", 60s));
        ASSERT_TRUE(app.wait_for("oppstart: login start", 60s));
        ASSERT_TRUE(app.wait_for("Input simulator initialized", 60s));
        ASSERT_TRUE(road::within(30s, [&] { return road::main_window_shown(display); })) << "no window of the program";
        (void)road::within(5s, [&] { return road::main_window_focused(display); });
    }

    road::Home home;
    road::Microphone mic;
    std::string why_not;
};

class RoadApps : public AppsRoad {
protected:
    void SetUp() override {
        if (!can_dictate()) GTEST_SKIP() << why_not;
        if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    }
    pt::DesktopApp::Where where() const { return {desk.xvfb.display(), nullptr, desk.bus.address()}; }
    // With the user's copy on the clipboard, a dictation into the application
    // by name, focused: the program counts it as landed, it lands, and the
    // user's copy comes back; a row of the table.
    void dictate_into(road::Program& app, const std::string& name, const Copied& copied, const std::string& beside,
                      Landings& table) {
        auto target = pt::DesktopApp::start(name, where());
        if (!target) GTEST_SKIP() << target.error();
        pt::XclipOwner mine(copied.data, copied.type);
        ASSERT_TRUE(mine.ok() && pt::xclip_out(copied.type) == copied.data) << "xclip is missing";
        ASSERT_TRUE((*target)->focus());
        const std::size_t pasted = app.count(kPasted);
        dictate(app);
        ASSERT_FALSE(HasFatalFailure());
        const bool counted = app.count(kPasted) == pasted + 1;
        const bool landed = (*target)->wait_for_text(kDictated, 20s);
        const bool kept = road::within(10s, [&] { return pt::xclip_out(copied.type) == copied.data; });
        table.add(name, beside, copied.what, landed, counted, kept);
        EXPECT_TRUE(counted) << "the program called the paste a failure";
        EXPECT_TRUE(landed) << (*target)->text();
        EXPECT_TRUE(kept) << "the clipboard holds " << testing::PrintToString(pt::xclip_out(copied.type));
    }
    road::Display desk;
};

// With the default settings each application gets the dictation, the
// program counts the paste as landed, and the user's clipboard comes back,
// beside copyq and then beside parcellite.
TEST_F(RoadApps, EachApplicationGetsTheDictationByTheKeyItTakesAndTheClipboardIsKept) {
    struct Row {
        const char* app;
        const Copied& copied;
    };
    const std::pair<const char*, std::vector<Row>> by_manager[] = {
        {"copyq",
         {{"gnome-terminal", kPng}, {"xterm", kText}, {"alacritty", kHtml}, {"mousepad", kText}, {"chromium", kPng}}},
        {"parcellite", {{"lxterminal", kHtml}, {"konsole", kText}, {"kitty", kPng}, {"featherpad", kHtml}}},
    };
    onboarded(road::dictation_settings(kModel));
    pt::ScopedEnv in_display(desk.session());
    road::Program app(home, mic, {.display = &desk});
    wait_for_start(app, desk.xvfb.display());
    ASSERT_FALSE(HasFatalFailure());
    Landings table("X11");
    for (const auto& [manager_name, rows] : by_manager) {
        auto manager = Manager::start(manager_name);
        if (!manager) GTEST_SKIP() << manager_name << ": " << manager.error();
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.app) + " beside " + manager_name + ", the user's clipboard " + row.copied.what);
            dictate_into(app, row.app, row.copied, manager_name, table);
            if (HasFatalFailure() || IsSkipped()) return;
        }
    }
    EXPECT_EQ(app.count(kNotPasted), 0u);
    EXPECT_TRUE(app.running());
}

// The program not running, the user's key for a take runs `vokra` with a
// take's option while an editor has the focus: the program starts with no
// window (with the tray or without one), the editor keeps the focus, the
// take started by the option and stopped by it again lands there, and the
// user's clipboard is theirs again. `--cancel` starts it the same way, and
// the next take lands too. A plain launch then brings the window forward.
TEST_F(RoadApps, AStartByATakesCommandShowsNoWindowAndTheTakeLandsWhereTheUserWas) {
    struct Case {
        const char* what;
        const char* option;
        bool tray;
    };
    const Case cases[] = {
        {"--toggle-transcription, with the tray", "--toggle-transcription", true},
        {"--toggle-transcription, without the tray", "--toggle-transcription", false},
        {"--toggle-post-process", "--toggle-post-process", true},
        {"--cancel, then SIGUSR2", "--cancel", true},
    };
    pt::ScopedEnv in_display(desk.session());
    const std::string display = desk.xvfb.display();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = road::dictation_settings(kModel);
        settings["show_tray_icon"] = c.tray;
        onboarded(settings);
        auto editor = pt::DesktopApp::start("mousepad", where());
        if (!editor) GTEST_SKIP() << editor.error();
        pt::XclipOwner mine(kText.data);
        ASSERT_TRUE(mine.ok()) << "xclip is missing";
        ASSERT_TRUE((*editor)->focus());
        road::Program app(home, mic, {.args = {c.option}, .display = &desk});
        ASSERT_TRUE(app.wait_for("Input simulator initialized", 60s));
        ASSERT_TRUE(app.wait_for("oppstart: login start", 60s));
        const bool toggles = std::string_view(c.option) != "--cancel";
        if (toggles) {
            ASSERT_TRUE(app.wait_for(kRecording, 60s)) << "the option started no take";
            mic.speak();
            ASSERT_TRUE(mic.wait_spoken(60s));
            road::Program again(home, mic, {.args = {c.option}, .display = &desk});
            auto handed = again.wait_exit(30s);
            ASSERT_TRUE(handed);
            EXPECT_EQ(handed->to_string(), "exit status: 0") << again.output();
            ASSERT_TRUE(road::within(60s, [&] { return app.count(kPasted) + app.count(kNotPasted) > 0; }));
        } else {
            ASSERT_TRUE(app.wait_for("A second launch asks for --cancel", 60s));
            ASSERT_TRUE(app.wait_for("Operation cancellation completed", 30s));
            dictate(app);
            ASSERT_FALSE(HasFatalFailure());
        }
        EXPECT_FALSE(road::main_window_shown(display)) << "the program opened its window";
        EXPECT_FALSE(road::main_window_focused(display)) << "the program's window took the focus";
        EXPECT_EQ(app.count(kPasted), 1u) << "the program called the paste a failure";
        EXPECT_TRUE((*editor)->wait_for_text(kDictated, 20s)) << (*editor)->text();
        EXPECT_TRUE(road::within(10s, [&] { return pt::xclip_out() == kText.data; }))
            << "the clipboard holds " << testing::PrintToString(pt::xclip_out());
        if (c.tray) {
            // A plain launch asks for the window.
            road::Program plain(home, mic, {.display = &desk});
            EXPECT_TRUE(plain.wait_exit(30s));
            EXPECT_TRUE(road::within(30s, [&] { return road::main_window_shown(display); })) << "no window of the program";
        }
        EXPECT_TRUE(app.quit(30s));
    }
}

// A program of the desktop's own (a window manager, a compositor) in a
// session of its own, stopped with its whole group.
class DesktopProgram {
public:
    DesktopProgram(std::vector<std::string> argv, const pt::EnvChanges& env) {
        argv.insert(argv.begin(), "setsid");
        pid_ = pt::spawn_child("setsid", argv, env, {}, dir_.path() / "log").pid;
    }
    ~DesktopProgram() { pt::end_group(pid_, 3s); }
    bool started() const { return pid_ > 0; }
    fs::path dir() const { return dir_.path(); }

private:
    pt::TempDir dir_{"vokra-desktop-program"};
    pid_t pid_ = -1;
};

// Whether a window manager has taken the display (its check window on the root).
bool window_manager_runs(const std::string& display) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const bool set = platform::testing::window_manager_runs(d);
    XCloseDisplay(d);
    return set;
}

// Under a tiling window manager with a compositor (i3 and xcompmgr), as many
// users run X11: terminals of both kinds and an editor get the dictation,
// and the user's clipboard comes back.
TEST_F(RoadApps, UnderATilingWindowManagerWithACompositor) {
    pt::ScopedEnv in_display(desk.session());
    const pt::TempDir run("vokra-i3");
    fs::permissions(run.path(), fs::perms::owner_all);
    std::ofstream(run.path() / "config") << "font pango:monospace 8\nfocus_follows_mouse no\n";
    const pt::EnvChanges env = {{"XDG_RUNTIME_DIR", run.path().string()}, {"HOME", run.path().string()}};
    DesktopProgram i3({"i3", "-c", (run.path() / "config").string()}, env);
    if (!i3.started() || !road::within(20s, [&] { return window_manager_runs(desk.xvfb.display()); }))
        GTEST_SKIP() << "i3 could not be started";
    DesktopProgram compositor({"xcompmgr"}, env);
    ASSERT_TRUE(compositor.started()) << "xcompmgr could not be started";
    onboarded(road::dictation_settings(kModel));
    road::Program app(home, mic, {.display = &desk});
    wait_for_start(app, desk.xvfb.display());
    ASSERT_FALSE(HasFatalFailure());
    auto manager = Manager::start("copyq");
    if (!manager) GTEST_SKIP() << manager.error();
    struct Row {
        const char* app;
        const Copied& copied;
    };
    Landings table("X11, i3");
    for (const Row& row : {Row{"xterm", kHtml}, Row{"konsole", kPng}, Row{"mousepad", kText}}) {
        SCOPED_TRACE(row.app);
        dictate_into(app, row.app, row.copied, "copyq, xcompmgr", table);
        if (HasFatalFailure() || IsSkipped()) return;
    }
    EXPECT_TRUE(app.running());
}

// The user's own choice of paste method is the key sent, into a terminal as
// into an editor: Ctrl+Shift+V into alacritty (which reads the clipboard on
// a second connection of its own, and lands), Shift+Insert into mousepad,
// and Ctrl+Shift+V into xterm, which takes it as a control character: the
// paste failed and the text is left on the clipboard, as the row says.
TEST_F(RoadApps, AMethodTheUserChoseIsTheKeySent) {
    struct Case {
        const char* app;
        const char* method;
        bool lands;
    };
    const Case cases[] = {
        {"alacritty", "ctrl_shift_v", true},
        {"mousepad", "shift_insert", true},
        {"xterm", "ctrl_shift_v", false},
    };
    pt::ScopedEnv in_display(desk.session());
    auto manager = Manager::start("copyq");
    if (!manager) GTEST_SKIP() << manager.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " into " + c.app);
        auto settings = road::dictation_settings(kModel);
        settings["paste_method"] = c.method;
        onboarded(settings);
        auto target = pt::DesktopApp::start(c.app, where());
        if (!target) GTEST_SKIP() << target.error();
        pt::XclipOwner mine(kText.data);
        ASSERT_TRUE(mine.ok()) << "xclip is missing";
        road::Program app(home, mic, {.display = &desk});
        wait_for_start(app, desk.xvfb.display());
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE((*target)->focus());
        const auto started = std::chrono::steady_clock::now();
        dictate(app);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(app.count(kPasted), c.lands ? 1u : 0u);
        if (c.lands) {
            // Counted as it landed, not after the wait for a read that never came.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
            EXPECT_TRUE((*target)->wait_for_text(kDictated, 20s)) << (*target)->text();
            EXPECT_TRUE(road::within(10s, [&] { return pt::xclip_out() == kText.data; })) << pt::xclip_out();
        } else {
            // ^V, and the text on the clipboard for the user to paste.
            EXPECT_TRUE(road::within(10s, [&] { return (*target)->text().find('\x16') != std::string::npos; }))
                << testing::PrintToString((*target)->text());
            EXPECT_EQ((*target)->text().find("Hei verden"), std::string::npos);
            EXPECT_TRUE(road::within(10s, [&] { return pt::xclip_out().starts_with("Hei verden"); })) << pt::xclip_out();
        }
        EXPECT_TRUE(app.quit());
    }
}

// Editors that paste on Shift+Insert and not on Ctrl+V, which no table of the
// program names: GUI emacs yanks the clipboard there, gvim in its insert mode
// pastes the primary selection. Beside copyq, with the default settings each
// gets the dictation, the program counts it as landed, and the user's copy
// and selection are theirs again; with Shift+Insert chosen, gvim gets the
// dictation too, not what the user had selected.
TEST_F(RoadApps, EditorsThatPasteOnShiftInsertGetTheDictation) {
    struct Case {
        const char* app;
        const char* method;
    };
    const Case cases[] = {{"emacs", "ctrl_v"}, {"gvim", "ctrl_v"}, {"gvim", "shift_insert"}};
    const std::string selected = "brukerens markerte tekst";
    pt::ScopedEnv in_display(desk.session());
    auto manager = Manager::start("copyq");
    if (!manager) GTEST_SKIP() << manager.error();
    Landings table("X11");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.app) + " with " + c.method);
        auto settings = road::dictation_settings(kModel);
        settings["paste_method"] = c.method;
        onboarded(settings);
        road::Program app(home, mic, {.display = &desk});
        wait_for_start(app, desk.xvfb.display());
        ASSERT_FALSE(HasFatalFailure());
        pt::XclipOwner selection(selected, "", "primary");
        ASSERT_TRUE(selection.ok() && pt::xclip_out("", "primary") == selected) << "xclip is missing";
        dictate_into(app, c.app, kText, std::string("copyq, ") + c.method, table);
        if (HasFatalFailure() || IsSkipped()) return;
        EXPECT_TRUE(road::within(10s, [&] { return pt::xclip_out("", "primary") == selected; }))
            << "the selection holds " << testing::PrintToString(pt::xclip_out("", "primary"));
        EXPECT_TRUE(app.quit());
    }
}

// ---- under sway ---------------------------------------------------------------

using road::wl;

// A clipboard history as cliphist keeps one: `wl-paste --watch` hands each
// new clipboard to a command, which adds it to a file.
class WlPasteHistory {
public:
    explicit WlPasteHistory(const pt::HeadlessSway& sway) {
        const auto vars = sway.env();
        pt::EnvChanges env(vars.begin(), vars.end());
        env["XDG_RUNTIME_DIR"] = dir_.path().string();
        const std::string store = "cat >> '" + file().string() + "'; echo >> '" + file().string() + "'";
        auto s = pt::spawn_child("setsid", {"setsid", "wl-paste", "--watch", "sh", "-c", store}, env, {},
                                 dir_.path() / "log");
        pid_ = s.pid;
    }
    ~WlPasteHistory() { pt::end_group(pid_, 3s); }
    bool ok() const { return pid_ > 0; }
    // Stops and continues it (a history that reads late).
    void pause() const {
        if (pid_ > 0) ::kill(-pid_, SIGSTOP);
    }
    void resume() const {
        if (pid_ > 0) ::kill(-pid_, SIGCONT);
    }
    fs::path file() const { return dir_.path() / "history"; }
    std::string text() const {
        std::ifstream in(file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    pt::TempDir dir_{"vokra-wl-history"};
    pid_t pid_ = -1;
};

class WaylandRoadApps : public AppsRoad {
protected:
    explicit WaylandRoadApps(pt::SwayOptions options = {}) : sway(options) {}
    void SetUp() override {
        if (!can_dictate()) GTEST_SKIP() << why_not;
        if (!sway.ok()) GTEST_SKIP() << sway.error();
        if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is missing";
        auto k = pt::WaylandKeyboard::start(sway.socket());
        ASSERT_TRUE(k) << k.error();
        keyboard = std::move(*k);
    }
    pt::DesktopApp::Where on_sway() const { return {{}, &sway, bus.address(), keyboard.get()}; }
    // Each application by name gets a dictation with the default settings,
    // the program counts it as landed, and the user's copy is back on the
    // clipboard; a row of the table each. A `busy` application is stopped
    // as the take ends and let go 300 ms after the dictation was offered.
    struct Row {
        std::string app;
        const Copied& copied;
    };
    void dictate_into_each(road::Program& app, const std::vector<Row>& rows, const pt::DesktopApp::Where& where,
                           Landings& table, bool busy = false) {
        for (const auto& [name, copied] : rows) {
            SCOPED_TRACE(name + ", the user's clipboard " + copied.what);
            std::unique_ptr<pt::DesktopApp> target;
            std::unique_ptr<pt::WaylandField> entry;
            if (name == "a GTK entry") {
                auto f = pt::WaylandTextField::start(sway, VOKRA_WAYLAND_TEXT_FIELD);
                ASSERT_TRUE(f) << f.error();
                entry = std::move(*f);
            } else {
                auto t = pt::DesktopApp::start(name, where);
                if (!t) GTEST_SKIP() << t.error();
                target = std::move(*t);
            }
            copy_users(copied);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(target ? target->focus() : entry->focus(sway));
            const std::size_t pasted = app.count(kPasted);
            if (busy && target) {
                const std::size_t outcomes = app.count(kPasted) + app.count(kNotPasted);
                take_to_the_offer(app, *target);
                ASSERT_FALSE(HasFatalFailure());
                std::this_thread::sleep_for(300ms);
                target->resume();
                ASSERT_TRUE(road::within(60s, [&] { return app.count(kPasted) + app.count(kNotPasted) > outcomes; }));
            } else {
                dictate(app);
                ASSERT_FALSE(HasFatalFailure());
            }
            const bool counted = app.count(kPasted) == pasted + 1;
            const bool landed = target ? target->wait_for_text(kDictated, 20s) : entry->wait_for_text(kDictated, 20s);
            const bool kept = road::within(10s, [&] { return clipboard(copied.type) == copied.data; });
            table.add(busy ? name + ", busy" : name, "wl-paste history", copied.what, landed, counted, kept);
            EXPECT_TRUE(counted) << "the program called the paste a failure";
            EXPECT_TRUE(landed) << (target ? target->text() : entry->text());
            EXPECT_TRUE(kept) << testing::PrintToString(clipboard(copied.type));
        }
    }
    // The user's own copy, as wl-copy leaves it, and the history has taken it in.
    void copy_users(const Copied& copied) {
        const pt::TempDir dir("vokra-wl-mine");
        const fs::path file = dir.path() / "mine";
        std::ofstream(file, std::ios::binary) << copied.data;
        const std::size_t had = history->text().size();
        const std::string type = copied.type.empty() ? "" : " -t '" + copied.type + "'";
        ASSERT_TRUE(wl(sway, "wl-copy" + type + " < '" + file.string() + "'")) << "wl-clipboard is missing";
        ASSERT_EQ(clipboard(copied.type), copied.data);
        ASSERT_TRUE(road::within(10s, [&] { return history->text().size() > had; })) << "the history never took in a copy";
    }
    void copy_users_text() { copy_users(kText); }
    std::string primary() { return wl(sway, "wl-paste --primary --no-newline").value_or("(nothing)"); }
    std::string clipboard(const std::string& type = "") {
        return wl(sway, "wl-paste --no-newline" + (type.empty() ? std::string() : " -t '" + type + "'")).value_or("(nothing)");
    }
    // A take spoken into the focused target, which is stopped as the take
    // ends (busy when the paste key comes), until the program sends the key.
    void take_to_the_chord(road::Program& app, pt::DesktopApp& target) {
        take_busy_until(app, target, "[reliable-paste] paste chord sent");
    }
    // The same until the program has put the dictation on the clipboard.
    void take_to_the_offer(road::Program& app, pt::DesktopApp& target) {
        take_busy_until(app, target, "[reliable-paste] published transcript as lazy promise");
    }
    void take_busy_until(road::Program& app, pt::DesktopApp& target, const std::string& line) {
        const std::size_t seen = app.count(line);
        const std::size_t before = app.count(kRecording);
        app.signal(SIGUSR2);
        ASSERT_TRUE(app.wait_for(kRecording, 30s, before + 1));
        mic.speak();
        ASSERT_TRUE(mic.wait_spoken(60s));
        target.pause();
        app.signal(SIGUSR2);
        ASSERT_TRUE(app.wait_for(line, 60s, seen + 1));
    }
    // The program with these settings beside a wl-paste history.
    std::unique_ptr<road::Program> start_beside_a_history(Json settings = road::dictation_settings(kModel),
                                                          std::map<std::string, std::optional<std::string>> env = {}) {
        history = std::make_unique<WlPasteHistory>(sway);
        if (!history->ok()) {
            ADD_FAILURE() << "wl-paste is missing";
            return nullptr;
        }
        onboarded(std::move(settings));
        return start_program(std::move(env));
    }
    // The program, its window shown (sway gives it the focus as it maps).
    std::unique_ptr<road::Program> start_program(std::map<std::string, std::optional<std::string>> env = {}) {
        auto app = std::make_unique<road::Program>(
            home, mic, road::Program::Options{.wayland = &sway, .bus = &bus, .env = std::move(env)});
        EXPECT_TRUE(app->wait_for("Input simulator initialized", 60s));
        EXPECT_TRUE(road::within(60s, [&] {
            const auto pids = sway.window_pids();
            return std::find(pids.begin(), pids.end(), app->pid()) != pids.end();
        })) << "no window of the program";
        return app;
    }

    pt::HeadlessSway sway;
    pt::PrivateSessionBus bus;
    std::unique_ptr<pt::WaylandKeyboard> keyboard;
    std::unique_ptr<WlPasteHistory> history;
};

// Native Wayland windows beside a wl-paste history: the terminals with the
// default settings (foot, alacritty, kitty, Konsole, and the VTE ones, GNOME
// Terminal and LXTerminal), the editors (mousepad, a GTK entry) and chromium
// each get the dictation, and the user's text, picture or piece of a web
// page is theirs again.
TEST_F(WaylandRoadApps, EachApplicationGetsTheDictationBesideAWlPasteHistory) {
    auto app = start_beside_a_history();
    ASSERT_TRUE(app);
    Landings table("Wayland, sway");
    dictate_into_each(*app,
                      {{"foot", kPng},
                       {"alacritty", kHtml},
                       {"kitty", kText},
                       {"konsole", kPng},
                       {"gnome-terminal", kHtml},
                       {"lxterminal", kText},
                       {"mousepad", kPng},
                       {"chromium", kHtml},
                       {"a GTK entry", kText}},
                      on_sway(), table);
    EXPECT_EQ(app->count(kNotPasted), 0u);
}

// A wlroots desktop other than sway (labwc, wayfire, river) names the
// focused window to no program: here sway, its IPC socket kept from the
// program. Each window then gets Shift+Insert with the dictation on the
// clipboard and on the seat's primary selection: the terminals that paste
// the primary selection by that key (foot, alacritty, kitty) and an editor
// that pastes the clipboard (mousepad) get the dictation and never the
// text the user had selected, the program counts each as landed, and the
// user's copy and selection are theirs again.
TEST_F(WaylandRoadApps, OnADesktopThatNamesNoWindowEachGetsTheDictationAndNeverTheUsersSelection) {
    const std::string selected = "brukerens markerte tekst";
    auto app = start_beside_a_history(road::dictation_settings(kModel), {{"SWAYSOCK", std::nullopt}});
    ASSERT_TRUE(app);
    Landings table("Wayland, no IPC");
    for (const char* name : {"foot", "alacritty", "kitty", "mousepad"}) {
        SCOPED_TRACE(name);
        auto target = pt::DesktopApp::start(name, on_sway());
        if (!target) GTEST_SKIP() << target.error();
        copy_users(kText);
        ASSERT_FALSE(HasFatalFailure());
        const pt::TempDir dir("vokra-wl-selected");
        std::ofstream(dir.path() / "selected") << selected;
        ASSERT_TRUE(wl(sway, "wl-copy --primary < '" + (dir.path() / "selected").string() + "'"));
        ASSERT_EQ(primary(), selected);
        ASSERT_TRUE((*target)->focus());
        const std::size_t pasted = app->count(kPasted);
        dictate(*app);
        ASSERT_FALSE(HasFatalFailure());
        const bool counted = app->count(kPasted) == pasted + 1;
        const bool landed = (*target)->wait_for_text(kDictated, 20s);
        const bool kept = road::within(10s, [&] { return clipboard() == kText.data && primary() == selected; });
        table.add(name, "wl-paste history", "a text, a selection", landed, counted, kept);
        EXPECT_TRUE(counted) << "the program called the paste a failure";
        EXPECT_TRUE(landed) << (*target)->text();
        EXPECT_EQ((*target)->text().find(selected), std::string::npos) << (*target)->text();
        EXPECT_TRUE(kept) << "the clipboard holds " << testing::PrintToString(clipboard()) << ", the selection "
                          << testing::PrintToString(primary());
    }
    EXPECT_EQ(app->count(kNotPasted), 0u);
}

// The same desktop with an older clipboard control (version 1 of
// zwlr_data_control_manager_v1), which has no primary selection, and no
// XWayland: the dictation cannot go on the primary selection, so a window
// no table names gets Ctrl+V, which pastes nothing but the clipboard. An
// editor gets the dictation; a terminal gets a control character, never
// the user's selection, and the program says the paste failed and leaves
// the dictation on the clipboard for the user to paste.
TEST_F(WaylandRoadApps, WithoutAPrimarySelectionAWindowNoTableNamesGetsAKeyThatPastesOnlyTheDictation) {
    const std::string selected = "brukerens markerte tekst";
    pt::WaylandFilter compositor(sway.socket(), {"zwlr_data_control_manager_v1@1"});
    ASSERT_TRUE(compositor.ok()) << compositor.error();
    onboarded(road::dictation_settings(kModel));
    // (Through the filter sway takes the program's window for the test's.)
    auto app = std::make_unique<road::Program>(
        home, mic,
        road::Program::Options{.wayland = &sway,
                               .bus = &bus,
                               .env = {{"SWAYSOCK", std::nullopt}, {"WAYLAND_DISPLAY", compositor.socket()}}});
    ASSERT_TRUE(app->wait_for("Input simulator initialized", 60s));
    ASSERT_TRUE(app->wait_for("No primary selection", 10s));
    struct Row {
        const char* name;
        bool lands;
    };
    for (const Row& row : {Row{"foot", false}, Row{"mousepad", true}}) {
        SCOPED_TRACE(row.name);
        auto target = pt::DesktopApp::start(row.name, on_sway());
        if (!target) GTEST_SKIP() << target.error();
        const pt::TempDir dir("vokra-wl-selected");
        std::ofstream(dir.path() / "copied") << kText.data;
        std::ofstream(dir.path() / "selected") << selected;
        ASSERT_TRUE(wl(sway, "wl-copy < '" + (dir.path() / "copied").string() + "'"));
        ASSERT_TRUE(wl(sway, "wl-copy --primary < '" + (dir.path() / "selected").string() + "'"));
        ASSERT_EQ(primary(), selected);
        ASSERT_TRUE((*target)->focus());
        const std::size_t pasted = app->count(kPasted), failed = app->count(kNotPasted);
        const std::size_t ctrl_v = app->count("paste chord sent (CtrlV)");
        dictate(*app);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(app->wait_for("paste chord sent (CtrlV)", 20s, ctrl_v + 1));
        if (row.lands) {
            EXPECT_EQ(app->count(kPasted), pasted + 1);
            EXPECT_TRUE((*target)->wait_for_text(kDictated, 20s)) << (*target)->text();
            EXPECT_TRUE(road::within(10s, [&] { return clipboard() == kText.data; })) << clipboard();
        } else {
            // The terminal takes Ctrl+V as a character (its line discipline
            // holds ^V for the next one): nothing of either selection shows.
            EXPECT_TRUE(road::within(10s, [&] { return app->count(kNotPasted) == failed + 1; }));
            EXPECT_TRUE(road::within(10s, [&] { return clipboard().starts_with("Hei verden"); })) << clipboard();
        }
        EXPECT_EQ((*target)->text().find(selected), std::string::npos) << (*target)->text();
        EXPECT_EQ(primary(), selected);
    }
}

// A terminal busy as the dictation goes on the clipboard (stopped as the
// take ends, let go 300 ms after the program offered it) gets it beside a
// wl-paste history, with the default settings: GNOME Terminal and MATE's
// paste nothing on a paste key that reaches them together with the new
// offer, so the key waits until the terminal has taken the offer in. The
// program counts it as landed, and the user's copy is theirs again.
TEST_F(WaylandRoadApps, ATerminalBusyAsTheDictationIsOfferedGetsIt) {
    auto app = start_beside_a_history();
    ASSERT_TRUE(app);
    Landings table("Wayland, sway");
    dictate_into_each(*app, {{"gnome-terminal", kText}, {"mate-terminal", kHtml}, {"gnome-terminal", kPng}}, on_sway(),
                      table, true);
    EXPECT_EQ(app->count(kNotPasted), 0u);
}

// Under sway with XWayland, as most sway users have it: xterm there, which
// pastes only the primary selection, gets the dictation beside a wl-paste
// history, and the user's copy comes back.
class XWaylandRoadApps : public WaylandRoadApps {
protected:
    XWaylandRoadApps() : WaylandRoadApps(pt::SwayOptions{.xwayland = true}) {}
};

TEST_F(XWaylandRoadApps, XClientsGetTheDictationBesideAWlPasteHistory) {
    ASSERT_FALSE(sway.x_display().empty()) << "sway started no XWayland";
    auto app = start_beside_a_history();
    ASSERT_TRUE(app);
    Landings table("XWayland, sway");
    pt::DesktopApp::Where x_client{sway.x_display(), &sway, bus.address(), keyboard.get()};
    dictate_into_each(*app, {{"xterm", kHtml}}, x_client, table);
    EXPECT_EQ(app->count(kNotPasted), 0u);
}

// xterm pastes only the primary selection: the history's read of the
// clipboard, late on a busy machine (the history stopped until the paste key
// is sent), is not xterm's, so an xterm that never reads (stopped) is a
// paste that failed, with the dictation left on the clipboard.
TEST_F(XWaylandRoadApps, TheHistorysReadIsNotXtermsRead) {
    auto app = start_beside_a_history();
    ASSERT_TRUE(app);
    auto xterm = pt::DesktopApp::start("xterm", {sway.x_display(), &sway, bus.address(), keyboard.get()});
    if (!xterm) GTEST_SKIP() << xterm.error();
    copy_users_text();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE((*xterm)->focus());
    history->pause();
    take_to_the_chord(*app, **xterm);
    history->resume();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(road::within(10s, [&] { return history->text().find("Hei verden") != std::string::npos; }))
        << "the history did not read the dictation";
    EXPECT_TRUE(road::within(20s, [&] { return app->count(kNotPasted) == 1; }));
    EXPECT_EQ(app->count(kPasted), 0u);
    EXPECT_TRUE(road::within(10s, [&] { return clipboard().starts_with("Hei verden"); })) << clipboard();
    (*xterm)->resume();
}

// Beside a wl-paste history, which reads every new clipboard at once, a
// terminal busy when the paste key comes (stopped, then let go) gets the
// dictation when it reads, not the user's clipboard put back after the
// history's read; a terminal that never reads is a paste that failed. The
// history's read is not the window's: the user's copy is back after the
// first, the dictation left on the clipboard after the second. (The paste
// key is foot's own, chosen by the user.)
TEST_F(WaylandRoadApps, TheHistorysReadIsNotTheWindowsRead) {
    auto settings = road::dictation_settings(kModel);
    settings["paste_method"] = "ctrl_shift_v";
    auto app = start_beside_a_history(settings);
    ASSERT_TRUE(app);
    struct Case {
        const char* what;
        bool reads;
    };
    for (const auto& c : {Case{"a terminal busy for 700 ms", true}, Case{"a terminal that never reads", false}}) {
        SCOPED_TRACE(c.what);
        auto foot = pt::DesktopApp::start("foot", on_sway());
        if (!foot) GTEST_SKIP() << foot.error();
        copy_users_text();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE((*foot)->focus());
        const std::size_t pasted = app->count(kPasted), failed = app->count(kNotPasted);
        take_to_the_chord(*app, **foot);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(road::within(10s, [&] { return history->text().find("Hei verden") != std::string::npos; }))
            << "the history did not read the dictation";
        if (c.reads) {
            // Busy, as a terminal under load is, well past the history's read.
            std::this_thread::sleep_for(700ms);
            (*foot)->resume();
            EXPECT_TRUE((*foot)->wait_for_text(kDictated, 20s)) << (*foot)->text();
            EXPECT_EQ((*foot)->text().find(kText.data), std::string::npos) << (*foot)->text();
            EXPECT_TRUE(road::within(20s, [&] { return app->count(kPasted) == pasted + 1; }));
            EXPECT_TRUE(road::within(10s, [&] { return clipboard() == kText.data; })) << clipboard();
        } else {
            EXPECT_TRUE(road::within(20s, [&] { return app->count(kNotPasted) == failed + 1; }));
            EXPECT_EQ(app->count(kPasted), pasted);
            // Left on the clipboard for the user to paste.
            EXPECT_TRUE(road::within(10s, [&] { return clipboard().starts_with("Hei verden"); })) << clipboard();
            (*foot)->resume();
        }
    }
}

}  // namespace
