// The dictation road walked from outside: the real program, started as a
// user starts it, on the test's sound server with a microphone that speaks,
// with a model of the user's own in its data folder. Nothing inside the
// program is called: the test sends signals and keys, calls the page shell
// as the page does, holds the focus with an X client of its own, and reads
// what lands there, the page's events, the history and the files.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "moonshine_streaming_model.h"
#include "road/clipboard_manager_child.h"
#include "road/main_window.h"
#include "platform/testing/desktop_app.h"
#include "platform/testing/notification_daemon.h"
#include "platform/testing/sni_watcher.h"
#include "platform/testing/x11_keys.h"
#include "platform/testing/x11_paste_target.h"
#include "platform/testing/xclip.h"
#include "road/road_program.h"
#include "road/unruly_owner_child.h"
#include "run_process.h"
#include "tokenizer/unicode.h"
// Last: Xlib's macros (None, Bool, Success) break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/testing/x11_selection_reply.h"

namespace {

using namespace std::chrono_literals;
using road::Json;
namespace fs = std::filesystem;

using road::kModel;
constexpr const char* kStreamingModel = "planted-streaming";
constexpr const char* kReady = "oppstart: login start";
using road::kRecording;
constexpr const char* kNoSimulator = "Input simulator state is not initialized";

using road::has_silero;

// A streaming model of the user's own that writes "hei verden" as it hears.
void plant_streaming(const road::Home& home) {
    namespace fx = tvk::fixtures;
    fx::MoonshineStreamingDims d;
    d.frame_len = 80;
    d.windows = {9, 3, 9, 3};
    d.positions = 1024;  // about 20 s of audio
    auto b = fx::moonshine_streaming_gguf(
        d, fx::planted_moonshine_streaming_tensors(
               d, {{fx::kMsBos, fx::kMsHei}, {fx::kMsHei, fx::kMsVer}, {fx::kMsVer, fx::kMsDen}, {fx::kMsDen, fx::kMsEos}}));
    b.boolean("stt.capability.streaming", true);
    fs::create_directories(home.data_dir() / "models");
    b.write((home.data_dir() / "models" / (std::string(kStreamingModel) + ".gguf")).string());
}

// A product model and its punctuation partner of the user's own, under the
// names the models view downloads them as: whatever they hear, the product
// model writes `words` and the partner `marks`, a vocabulary piece a word.
constexpr const char* kPairedModel = "nb-whisper-medium-verbatim-q5_0";
void plant_pair(const road::Home& home, std::string_view words, std::string_view marks) {
    namespace fx = tvk::fixtures;
    const auto plant = [](std::string_view text, const fs::path& file) {
        std::vector<std::string> pieces;
        std::vector<int32_t> script;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find(' ', at), text.size());
            const std::string piece = " " + std::string(text.substr(at, end - at));
            auto it = std::find(pieces.begin(), pieces.end(), piece);
            if (it == pieces.end()) it = pieces.insert(pieces.end(), piece);
            script.push_back(fx::kWordHei + static_cast<int32_t>(it - pieces.begin()));
            at = end + 1;
        }
        script.push_back(fx::kWhisperEot);
        // Written beside and renamed over, as a download lands.
        const fs::path part = file.string() + ".part";
        fx::write_planted_gguf(fx::planted_script(3, script), part.string(), fx::planted_dims(),
                               [&](fx::GgufBuilder&, std::vector<std::string>& vocabulary) {
                                   // Byte-level pieces, as the model's vocabulary holds them.
                                   for (std::size_t i = 0; i < pieces.size(); ++i) {
                                       std::string bytes;
                                       for (const unsigned char c : pieces[i]) bytes += tvk::unicode::byte_to_utf8(c);
                                       vocabulary[static_cast<std::size_t>(fx::kWordHei) + i] = bytes;
                                   }
                               });
        fs::rename(part, file);
    };
    const fs::path models = home.data_dir() / "models";
    fs::create_directories(models);
    plant(words, models / (std::string(kPairedModel) + ".bin"));
    plant(marks, models / "nb-whisper-base-q5_0.bin");
}

class Road : public ::testing::Test {
protected:
    void SetUp() override {
        if (!has_silero()) GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
        if (auto why = mic.missing()) GTEST_SKIP() << *why;
        home.plant_whisper(kModel);
    }
    // A take by SIGUSR2: start, speak, stop.
    void dictate_by_signal(road::Program& app, int times = 1) {
        const std::size_t before = app.count(kRecording);
        app.signal(SIGUSR2);
        ASSERT_TRUE(app.wait_for(kRecording, 30s, before + 1));
        mic.speak(times);
        ASSERT_TRUE(mic.wait_spoken(60s));
        app.signal(SIGUSR2);
    }
    // The settings of a user whose onboarding an earlier start finished.
    void onboarded(Json settings) {
        settings["onboarding_completed"] = true;
        home.store_settings(settings);
    }
    std::vector<Json> history(road::PageSession& page) {
        auto r = page.call("get_history_entries", Json{{"cursor", nullptr}, {"limit", 50}});
        EXPECT_EQ(r.status, 200) << r.body.dump();
        return r.status == 200 ? r.body["entries"].get<std::vector<Json>>() : std::vector<Json>{};
    }

    road::Home home;
    road::Microphone mic;
};

// Presses the key with XTest, as a keyboard would.
void tap_key(const std::string& display, KeySym key) { ASSERT_TRUE(platform::testing::tap_key(display, key)); }

// Whether a large top-level window of the program (the main window; its
// title may come only with its page) is mapped.
bool program_window_shown(const std::string& display, pid_t pid) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    Window root = DefaultRootWindow(d), parent, *kids = nullptr;
    unsigned n = 0;
    bool shown = false;
    if (XQueryTree(d, root, &root, &parent, &kids, &n))
        for (unsigned i = 0; i < n && !shown; ++i) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable || a.width < 400 || a.height < 300)
                continue;
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, left = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data) ==
                    Success &&
                data && count == 1)
                shown = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
            if (data) XFree(data);
        }
    if (kids) XFree(kids);
    XCloseDisplay(d);
    return shown;
}

// The top-level windows: id, title and whether each is mapped.
std::string top_level_windows(const std::string& display) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return "no display";
    Window root = DefaultRootWindow(d), parent, *kids = nullptr;
    unsigned n = 0;
    std::string out;
    if (XQueryTree(d, root, &root, &parent, &kids, &n))
        for (unsigned i = 0; i < n; ++i) {
            char* name = nullptr;
            XWindowAttributes a{};
            out += "\n  " + std::to_string(kids[i]);
            if (XFetchName(d, kids[i], &name) && name) {
                out += " \"" + std::string(name) + "\"";
                XFree(name);
            }
            if (XGetWindowAttributes(d, kids[i], &a)) out += a.map_state == IsViewable ? " shown" : " not shown";
        }
    if (kids) XFree(kids);
    XCloseDisplay(d);
    return out;
}

// Waits until the start-up is done: the dictation key set up, and the main
// window shown, which takes the focus just after it maps (unless the program
// starts hidden). The focus is waited for a while too: the test's client
// taking it in between would lose it to the window a moment later.
void wait_for_start(road::Program& app, const std::string& display, bool window_shown = true) {
    ASSERT_TRUE(app.wait_for("Shortcuts initialized successfully", 60s));
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    if (!window_shown) return;
    ASSERT_TRUE(road::within(30s, [&] { return road::main_window_shown(display); }));
    (void)road::within(5s, [&] { return road::main_window_focused(display); });
}

// Once the start-up is done, gives the focus to the test's X client.
void focus_after_start(road::Program& app, const std::string& display, platform::testing::X11PasteTarget& target,
                       bool window_shown = true) {
    wait_for_start(app, display, window_shown);
    if (testing::Test::HasFatalFailure()) return;
    target.focus();
    // The client asks for the focus from a thread of its own.
    ASSERT_TRUE(road::within(10s, [&] { return road::x_focus_is(display, target.window()); }))
        << "the test's client did not get the focus";
}

// The X input focus, sampled every 5 ms on a connection of its own while it
// lives: every window other than `own` that held it, by the title of its
// top-level window.
class FocusWatch {
public:
    FocusWatch(const std::string& display, unsigned long own) : own_(own) {
        thread_ = std::thread([this, display] {
            XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
            Display* d = XOpenDisplay(display.c_str());
            if (!d) return;
            while (!stop_) {
                Window f = 0;
                int revert = 0;
                XGetInputFocus(d, &f, &revert);
                if (f != own_) {
                    const std::string who = describe(d, f);
                    std::lock_guard lk(mu_);
                    if (foreign_.empty() || foreign_.back() != who) foreign_.push_back(who);
                }
                std::this_thread::sleep_for(5ms);
            }
            XCloseDisplay(d);
        });
    }
    ~FocusWatch() { stop(); }
    // The holders other than `own` so far.
    std::vector<std::string> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lk(mu_);
        return foreign_;
    }

private:
    static std::string describe(Display* d, Window w) {
        if (w == PointerRoot) return "the pointer root";
        if (w == 0) return "no window";
        // Up to the child of the root, the top-level window.
        for (Window at = w;;) {
            Window root = 0, parent = 0, *kids = nullptr;
            unsigned n = 0;
            if (!XQueryTree(d, at, &root, &parent, &kids, &n)) break;
            if (kids) XFree(kids);
            if (parent == root || parent == 0) {
                w = at;
                break;
            }
            at = parent;
        }
        char* name = nullptr;
        std::string out = "window " + std::to_string(w);
        if (XFetchName(d, w, &name) && name) {
            out += " \"" + std::string(name) + "\"";
            XFree(name);
        }
        return out;
    }
    const unsigned long own_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> foreign_;
    std::thread thread_;
};

// The keys the synthetic (XTest) keyboards hold down, as `xinput
// query-state` reads them: X key codes.
std::vector<unsigned> synthetic_keys_down(const std::string& display) {
    std::vector<unsigned> down;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return down;
    const Atom xtest = XInternAtom(d, "XTEST Device", False);
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
        if (info[i].use != XISlaveKeyboard) continue;
        int count = 0;
        Atom* props = XIListProperties(d, info[i].deviceid, &count);
        const bool synthetic = std::find(props, props + count, xtest) != props + count;
        if (props) XFree(props);
        XDevice* dev = synthetic ? XOpenDevice(d, static_cast<XID>(info[i].deviceid)) : nullptr;
        if (!dev) continue;
        if (XDeviceState* state = XQueryDeviceState(d, dev)) {
            auto* c = state->data;
            for (int k = 0; k < state->num_classes; ++k) {
                if (c->c_class == KeyClass) {
                    const auto* keys = reinterpret_cast<const XKeyState*>(c);
                    for (unsigned kc = 0; kc < 256; ++kc)
                        if (keys->keys[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
                }
                c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
            }
            XFreeDeviceState(state);
        }
        XCloseDevice(d, dev);
    }
    if (info) XIFreeDeviceInfo(info);
    XCloseDisplay(d);
    return down;
}

unsigned x_keycode_of(const std::string& display, KeySym key) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return 0;
    const unsigned code = XKeysymToKeycode(d, key);
    XCloseDisplay(d);
    return code;
}

// An X client that takes the clipboard with a text, answers the first
// question about its types and then goes away without giving the
// clipboard back: the next read finds no owner.
class VanishingOwner {
public:
    explicit VanishingOwner(const std::string& display) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) return;
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
        XSync(d_, False);
        owned_ = XGetSelectionOwner(d_, clipboard_) == w_;
        thread_ = std::thread([this] { serve_once(); });
    }
    ~VanishingOwner() {
        if (thread_.joinable()) thread_.join();
        if (d_) XCloseDisplay(d_);
    }
    bool owns() const { return owned_; }
    bool gone() const { return gone_.load(); }

private:
    void serve_once() {
        const Atom targets = XInternAtom(d_, "TARGETS", False), utf8 = XInternAtom(d_, "UTF8_STRING", False);
        for (int i = 0; i < 3000 && !gone_; ++i) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type != SelectionRequest) continue;
                const XSelectionRequestEvent& q = e.xselectionrequest;
                XSelectionEvent a = platform::testing::selection_reply(q);
                if (q.target == targets) {
                    const Atom list[] = {targets, utf8};
                    XChangeProperty(d_, q.requestor, q.property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(list), 2);
                    a.property = q.property;
                }
                XSendEvent(d_, q.requestor, False, 0, reinterpret_cast<XEvent*>(&a));
                XSync(d_, False);
                // Gone before anyone reads the text.
                XCloseDisplay(d_);
                d_ = nullptr;
                gone_ = true;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ::Display* d_ = nullptr;
    Window w_ = 0;
    Atom clipboard_ = 0;
    bool owned_ = false;
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

// The user's second start: the onboarding was finished on the first (a
// headless one here, through the page as the page finishes it), and now
// the program runs on a desktop with its window. A dictation by SIGUSR2 and
// one by the dictation key (XTest) land in the focused X client, the second
// joined to the first by a space; the clipboard the user had was held by a
// program that went away, which the paste copes with. The same with the
// window hidden at launch (no page sets anything up).
class RoadSecondStart : public Road, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(RoadSecondStart, DictationsBySignalAndByKeyLandInTheFocusedWindow) {
    home.store_settings(road::dictation_settings(kModel));
    {
        road::Program first(home, mic, {});
        ASSERT_TRUE(first.wait_for(kReady, 60s));
        auto done = first.page().call("complete_onboarding");
        ASSERT_EQ(done.status, 200) << done.body.dump();
        ASSERT_TRUE(first.quit());
    }

    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    platform::testing::ScopedEnv in_display(desk.session());
    auto target = platform::testing::X11PasteTarget::start({});
    ASSERT_TRUE(target) << target.error();
    road::Program app(home, mic, {.args = GetParam(), .display = &desk});
    // The start-up sets the shortcuts up; the key listener runs.
    focus_after_start(app, desk.xvfb.display(), **target, GetParam().empty());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app.wait_for("orvik-keys listener started", 30s));

    VanishingOwner owner(desk.xvfb.display());
    ASSERT_TRUE(owner.owns());
    dictate_by_signal(app);
    ASSERT_FALSE(HasFatalFailure());
    // The window takes the text in as it reads it: it is whole at its full stop.
    ASSERT_TRUE(road::within(60s, [&] {
        const std::string t = (*target)->text();
        return !t.empty() && t.back() == '.';
    })) << (*target)->text();
    const std::string first = (*target)->text();
    EXPECT_TRUE(first.starts_with("Hei verden")) << first;
    EXPECT_TRUE(owner.gone());
    // The paste's keys are up (the chord holds its Shift a moment past the read).
    ASSERT_TRUE(app.wait_for("Text pasted successfully", 30s));

    const std::size_t before = app.count(kRecording);
    tap_key(desk.xvfb.display(), XK_Control_R);
    ASSERT_TRUE(app.wait_for(kRecording, 30s, before + 1));
    mic.speak();
    ASSERT_TRUE(mic.wait_spoken(60s));
    tap_key(desk.xvfb.display(), XK_Control_R);
    EXPECT_TRUE((*target)->wait_for_text(first + " " + first, 60s)) << (*target)->text();

    EXPECT_EQ(app.count(kNoSimulator), 0u);
    EXPECT_TRUE(app.running());
}

INSTANTIATE_TEST_SUITE_P(Road, RoadSecondStart,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--start-hidden"}),
                         [](const auto& info) { return info.param.empty() ? "Shown" : "StartHidden"; });

// A program killed inside its paste, while the chord holds Shift down on the
// synthetic keyboard (Shift+Insert, into a window no table names), leaves
// nothing of it behind: the synthetic keyboard holds no key a moment after
// the kill, before any new start (a key held by a dead program is the
// user's stuck key), and the next dictation lands in the focused window.
// Killed again and again inside the chord, it never leaves a key held.
TEST_F(Road, AKillInsideThePasteLeavesNoKeyHeldAfterTheNextStart) {
    onboarded(road::dictation_settings(kModel));
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    const std::string display = desk.xvfb.display();
    platform::testing::ScopedEnv in_display(desk.session());
    auto target = platform::testing::X11PasteTarget::start({});
    ASSERT_TRUE(target) << target.error();
    const unsigned shift = x_keycode_of(display, XK_Shift_L);
    auto holds_shift = [&] {
        const auto down = synthetic_keys_down(display);
        return std::find(down.begin(), down.end(), shift) != down.end();
    };
    for (int kill = 0; kill < 3; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill + 1));
        road::Program app(home, mic, {.display = &desk});
        focus_after_start(app, display, **target);
        ASSERT_FALSE(HasFatalFailure());
        dictate_by_signal(app);
        ASSERT_FALSE(HasFatalFailure());
        // The chord holds Shift for a tenth of a second: the kill comes inside it.
        ASSERT_TRUE(road::within(60s, holds_shift));
        app.signal(SIGKILL);
        ASSERT_TRUE(app.wait_exit(10s));
        EXPECT_TRUE(road::within(5s, [&] { return synthetic_keys_down(display).empty(); }))
            << "held after the kill: " << testing::PrintToString(synthetic_keys_down(display));
    }
    const std::string before = (*target)->text();

    road::Program app(home, mic, {.display = &desk});
    ASSERT_TRUE(app.wait_for("Input simulator initialized", 30s));
    EXPECT_TRUE(synthetic_keys_down(display).empty()) << testing::PrintToString(synthetic_keys_down(display));
    focus_after_start(app, display, **target);
    ASSERT_FALSE(HasFatalFailure());
    dictate_by_signal(app);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(road::within(60s, [&] { return (*target)->text().find("Hei verden", before.size()) != std::string::npos; }))
        << (*target)->text();
    EXPECT_EQ(app.count("a modifier is held"), 0u);
    // This paste's chord lets its keys go too.
    EXPECT_TRUE(road::within(5s, [&] { return synthetic_keys_down(display).empty(); }))
        << testing::PrintToString(synthetic_keys_down(display));
}

// What the user had on the clipboard is theirs again within a second of
// the paste, even while another program keeps reading the clipboard (a
// clipboard manager): the focused window read the transcript first.
TEST_F(Road, TheUsersClipboardIsBackWithinASecondOfThePaste) {
    onboarded(road::dictation_settings(kModel));
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    platform::testing::ScopedEnv in_display(desk.session());
    auto target = platform::testing::X11PasteTarget::start({});
    ASSERT_TRUE(target) << target.error();
    const std::string mine = "brukerens egen tekst";
    platform::testing::XclipOwner owner(mine);
    ASSERT_TRUE(owner.ok() && platform::testing::xclip_out() == mine) << "xclip is missing";
    road::Program app(home, mic, {.display = &desk});
    focus_after_start(app, desk.xvfb.display(), **target);
    ASSERT_FALSE(HasFatalFailure());
    FocusWatch focus(desk.xvfb.display(), (*target)->window());
    dictate_by_signal(app);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(road::within(60s, [&] { return !(*target)->read_times().empty(); }))
        << "the focus went to " << testing::PrintToString(focus.stop());
    EXPECT_EQ(focus.stop(), std::vector<std::string>{});
    ASSERT_TRUE(road::within(10s, [&] { return platform::testing::xclip_out() == mine; }))
        << platform::testing::xclip_out();
    const auto back = std::chrono::steady_clock::now();
    const auto read = (*target)->read_times().front();
    EXPECT_TRUE((*target)->text().starts_with("Hei verden")) << (*target)->text();
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(back - read).count(), 1000);
}

// A clipboard manager (a process of its own) reads every new clipboard, and
// again a moment later; its reads are not the paste's. A target that reads
// the clipboard only 600 ms after Ctrl+V gets the dictation as one that
// reads at once does, and the user's own clipboard is back after each.
TEST_F(Road, BesideAClipboardManagerASlowAndAFastTargetGetTheDictation) {
    onboarded(road::dictation_settings(kModel));
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    platform::testing::ScopedEnv in_display(desk.session());
    road::ClipboardManagerChild manager(100ms);
    ASSERT_TRUE(manager.ok()) << manager.why();
    const std::string mine = "brukerens passord";
    platform::testing::XclipOwner owner(mine);
    ASSERT_TRUE(owner.ok() && platform::testing::xclip_out() == mine) << "xclip is missing";
    road::Program app(home, mic, {.display = &desk});
    wait_for_start(app, desk.xvfb.display());
    ASSERT_FALSE(HasFatalFailure());
    using Target = platform::testing::X11PasteTarget;
    const std::pair<const char*, std::chrono::milliseconds> cases[] = {{"a slow target", 600ms}, {"a fast target", 0ms}};
    for (const auto& [what, before_read] : cases) {
        SCOPED_TRACE(what);
        auto target = Target::start({Target::Reads::once, 50ms, before_read});
        ASSERT_TRUE(target) << target.error();
        (*target)->focus();
        const std::size_t seen = manager.texts().size();
        dictate_by_signal(app);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(road::within(60s, [&] { return !(*target)->read_times().empty(); }));
        // The second dictation is joined to the first by a space.
        const auto dictated = [](const std::string& t) { return t.find("Hei verden") != std::string::npos; };
        EXPECT_TRUE(dictated((*target)->text())) << (*target)->text();
        EXPECT_TRUE(road::within(10s, [&] { return platform::testing::xclip_out() == mine; }))
            << platform::testing::xclip_out();
        // The manager is an ordinary one: it read the transcript too.
        const auto texts = manager.texts();
        EXPECT_TRUE(std::any_of(texts.begin() + static_cast<std::ptrdiff_t>(std::min(seen, texts.size())), texts.end(),
                                dictated))
            << testing::PrintToString(texts);
    }
    EXPECT_EQ(app.count("Text pasted successfully"), 2u);
}

// The paste key follows the offer of the dictation at once into a window
// that does not follow the clipboard (it never asks a new owner for its
// types), once the program's first paste has shown that it does not: within
// 40 ms on the X server's clock, with no fixed wait before it. A window that
// follows the clipboard and asks late (a busy GTK terminal, 120 ms after
// each change; its paste does nothing until the answer came) gets the key
// once it has asked, and the dictation lands in it.
TEST_F(Road, ThePasteKeyWaitsForTheTypesQuestionNotForAClock) {
    onboarded(road::dictation_settings(kModel));
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    platform::testing::ScopedEnv in_display(desk.session());
    using Target = platform::testing::X11PasteTarget;
    auto busy = Target::start({.asks_types_after = 120ms});
    ASSERT_TRUE(busy) << busy.error();
    auto plain = Target::start({});
    ASSERT_TRUE(plain) << plain.error();
    platform::testing::XclipOwner owner("brukerens egen tekst");
    ASSERT_TRUE(owner.ok()) << "xclip is missing";
    road::Program app(home, mic, {.display = &desk});
    focus_after_start(app, desk.xvfb.display(), **plain);
    ASSERT_FALSE(HasFatalFailure());
    const auto take_into = [&](Target& target, std::size_t n) {
        target.focus();
        ASSERT_TRUE(road::within(10s, [&] { return road::x_focus_is(desk.xvfb.display(), target.window()); }));
        dictate_by_signal(app);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(app.wait_for("Text pasted successfully", 60s, n)) << app.output();
        ASSERT_TRUE(app.wait_for("restored previous clipboard", 30s, n));
    };
    for (std::size_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        take_into(**plain, n);
        ASSERT_FALSE(HasFatalFailure());
    }
    const auto after = (*plain)->chords_after_change();
    ASSERT_EQ(after.size(), 3u);
    for (std::size_t i = 1; i < after.size(); ++i) {
        ASSERT_TRUE(after[i].has_value());
        EXPECT_LT(*after[i], 40) << "the paste key came " << *after[i] << " ms after the offer";
    }
    take_into(**busy, 4);
    ASSERT_FALSE(HasFatalFailure());
    // (Joined to the last dictation by a space: both windows are this process's.)
    EXPECT_TRUE(road::within(10s, [&] { return (*busy)->text().find("Hei verden jeg heter Kari.") != std::string::npos; }))
        << (*busy)->text();
    const auto busy_after = (*busy)->chords_after_change();
    ASSERT_EQ(busy_after.size(), 1u);
    ASSERT_TRUE(busy_after[0].has_value());
    EXPECT_GE(*busy_after[0], 120) << "the paste key came before the window asked for the types";
}

// A focused window that never asks for the clipboard: the paste failed. No
// success is logged or counted in the latency record, the text stays on the
// clipboard, and the history row says it was not pasted and is there.
TEST_F(Road, APasteNobodyReadsFailsAndTheTextStaysOnTheClipboard) {
    auto settings = road::dictation_settings(kModel);
    settings["sorvi"]["diag"]["save_latency"] = true;
    onboarded(settings);
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    platform::testing::ScopedEnv in_display(desk.session());
    using Target = platform::testing::X11PasteTarget;
    auto target = Target::start({Target::Reads::none});
    ASSERT_TRUE(target) << target.error();
    platform::testing::XclipOwner owner("brukerens egen tekst");
    ASSERT_TRUE(owner.ok()) << "xclip is missing";
    const fs::path latency = home.data_dir() / "diagnostics" / "latency.jsonl";
    {
        road::Program app(home, mic, {.display = &desk});
        focus_after_start(app, desk.xvfb.display(), **target);
        ASSERT_FALSE(HasFatalFailure());
        dictate_by_signal(app);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(app.wait_for("Failed to paste transcription: the window that had the focus did not read", 60s));
        // A window no table names gets the chord the most applications take.
        EXPECT_EQ((*target)->chords(), std::vector<std::string>{"shift_insert"});
        EXPECT_TRUE(road::within(10s, [] { return platform::testing::xclip_out().starts_with("Hei verden"); }))
            << platform::testing::xclip_out();
        EXPECT_EQ(app.count("Text pasted successfully"), 0u);
        // The take's record: a failed dictation, no paste in it.
        std::string records;
        std::vector<Json> takes;
        ASSERT_TRUE(road::within(20s, [&] {
            takes.clear();
            auto text = platform::read_file(latency);
            if (!text) return false;
            records = *text;
            std::istringstream lines(records);
            for (std::string l; std::getline(lines, l);)
                if (auto j = Json::parse(l, nullptr, false); j.is_object() && !j.value("synthetic", false))
                    takes.push_back(j);
            return !takes.empty();
        })) << records;
        ASSERT_EQ(takes.size(), 1u) << records;
        EXPECT_EQ(takes[0].value("outcome", ""), "failed") << records;
        EXPECT_TRUE(!takes[0].contains("paste_outcome") || takes[0]["paste_outcome"].is_null()) << records;
        ASSERT_TRUE(app.quit());
    }
    road::Program app(home, mic, {});
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    auto& page = app.page();
    const auto rows = history(page);
    ASSERT_EQ(rows.size(), 1u);
    auto facts = page.call("sorvi_history_facts", Json{{"ids", {rows[0]["id"]}}});
    ASSERT_EQ(facts.status, 200) << facts.body.dump();
    ASSERT_EQ(facts.body.size(), 1u) << facts.body.dump();
    EXPECT_EQ(facts.body[0]["paste_result"], "on_clipboard") << facts.body.dump();
}

// Another program holds the user's clipboard and misbehaves as the paste
// reads it to keep it: it stalls after the list of types, trickles a byte
// every 1.5 s, offers 100 MB, or answers nothing. The dictation lands once,
// within 4 s of the take's end, typed (which leaves that clipboard where it
// is: the program still holds it, and the row says the text was typed);
// the same where it holds the primary selection, which the window's
// Shift+Insert pastes;
// the main loop answers the tray's panel within 200 ms throughout. Beside an owner
// that behaves, the paste goes by the clipboard and gives it back.
TEST_F(Road, AClipboardOwnerThatMisbehavesNeitherHoldsUpNorDoublesThePaste) {
    onboarded(road::dictation_settings(kModel));
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    platform::testing::ScopedEnv in_display(desk.session());
    const std::string mine = "brukerens egen tekst";
    std::optional<platform::testing::XclipOwner> xclip(std::in_place, mine);
    ASSERT_TRUE(xclip->ok() && platform::testing::xclip_out() == mine) << "xclip is missing";
    platform::testing::StatusNotifierWatcher tray(desk.bus.address());
    ASSERT_TRUE(tray.ok()) << tray.error();
    road::Program app(home, mic, {.display = &desk});
    wait_for_start(app, desk.xvfb.display());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(tray.wait_for_item(30s));
    using pt_unruly = platform::testing::Unruly;
    using Server = road::UnrulyOwnerChild::Server;
    struct Case {
        std::optional<pt_unruly> how;
        Server selection = Server::x11;
    };
    const Case cases[] = {{std::nullopt},
                          {pt_unruly::stalls},
                          {pt_unruly::trickles},
                          {pt_unruly::huge},
                          {pt_unruly::silent},
                          {pt_unruly::stalls, Server::x11_primary},
                          {pt_unruly::huge, Server::x11_primary}};
    for (const auto& [how, selection] : cases) {
        SCOPED_TRACE(how ? platform::testing::name_of(*how) : "an owner that behaves");
        SCOPED_TRACE(selection == Server::x11_primary ? "the primary selection" : "the clipboard");
        std::optional<road::UnrulyOwnerChild> owner;
        if (how) {
            xclip.reset();
            owner.emplace(*how, selection, mine);
            ASSERT_TRUE(owner->ok()) << owner->why();
        }
        auto target = platform::testing::X11PasteTarget::start({});
        ASSERT_TRUE(target) << target.error();
        (*target)->focus();
        ASSERT_TRUE(road::within(10s, [&] { return road::x_focus_is(desk.xvfb.display(), (*target)->window()); }));
        const std::size_t pasted = app.count("Text pasted successfully");
        dictate_by_signal(app);
        ASSERT_FALSE(HasFatalFailure());
        const auto stopped = std::chrono::steady_clock::now();
        road::MainLoopProbe probe([&] { return tray.item_property("Status").has_value(); });
        const bool landed = road::within(40s, [&] { return (*target)->text().find("Hei verden") != std::string::npos; });
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
        ASSERT_TRUE(landed) << (*target)->text();
        EXPECT_LT(took.count(), 4000) << "the dictation landed " << took.count() << " ms after the take";
        // The paste's end, and nothing more of it afterwards.
        EXPECT_TRUE(app.wait_for("Text pasted successfully", 30s, pasted + 1));
        std::this_thread::sleep_for(2s);
        EXPECT_LT(probe.stop(), 200) << "the main loop did not answer the tray";
        EXPECT_FALSE(probe.failed());
        const std::string text = (*target)->text();
        EXPECT_EQ(text.find("Hei verden", text.find("Hei verden") + 1), std::string::npos) << text;
        if (how) {
            EXPECT_FALSE(owner->lost()) << "the user's clipboard was taken from its owner";
            EXPECT_TRUE((*target)->chords().empty());
        } else {
            EXPECT_TRUE(road::within(10s, [&] { return platform::testing::xclip_out() == mine; }))
                << platform::testing::xclip_out();
        }
        std::fprintf(stderr, "[ x11 %s%s ] landed %lld ms after the take; the tray waited at most %ld ms\n",
                     how ? platform::testing::name_of(*how) : "behaves",
                     selection == Server::x11_primary ? " (primary)" : "", static_cast<long long>(took.count()),
                     probe.stop());
    }
    // The rows: the text typed beside each owner that misbehaves.
    ASSERT_TRUE(app.quit());
    const auto rows = road::history_with_facts(home, mic);
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool misbehaves = cases[rows.size() - 1 - i].how.has_value();  // newest first
        EXPECT_EQ(rows[i].second["paste_result"], misbehaves ? Json("typed_instead") : Json()) << rows[i].second.dump();
    }
}

// A desktop whose focused window never reads the clipboard (`deaf`).
class RoadPasteWait : public Road {
protected:
    using Target = platform::testing::X11PasteTarget;
    void SetUp() override {
        Road::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        onboarded(road::dictation_settings(kModel));
        if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
        in_display.emplace(desk.session());
        auto t = Target::start({Target::Reads::none});
        ASSERT_TRUE(t) << t.error();
        deaf = std::move(*t);
    }
    // A take by signal into `target`, focused once the start-up is done, up
    // to its paste chord.
    void dictate_into(road::Program& app, Target& target) {
        focus_after_start(app, desk.xvfb.display(), target);
        ASSERT_FALSE(HasFatalFailure());
        dictate_by_signal(app);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(road::within(60s, [&] { return !target.chords().empty(); }));
    }
    road::Display desk;
    std::optional<platform::testing::ScopedEnv> in_display;
    std::unique_ptr<Target> deaf;
};

// A quit while the paste waits for a window that never reads ends the wait
// at once: the program is gone within a second and a half of SIGTERM, not
// held by the wait, and the dictation is in History, not pasted.
TEST_F(RoadPasteWait, AQuitWhileAPasteWaitsForARead) {
    {
        road::Program app(home, mic, {.display = &desk});
        dictate_into(app, *deaf);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(app.wait_for("[reliable-paste] paste chord sent", 10s));
        const auto asked = std::chrono::steady_clock::now();
        auto st = app.quit(30s);
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(st);
        EXPECT_EQ(st->to_string(), "exit status: 0");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        std::printf("quit %lld ms after SIGTERM\n", static_cast<long long>(ms));
        EXPECT_LT(took, 1500ms) << ms << " ms";
        EXPECT_EQ(app.count("Text pasted successfully"), 0u);
    }
    const auto rows = road::history_with_facts(home, mic);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].first["transcription_text"].get<std::string>().starts_with("Hei verden")) << rows[0].first.dump();
    EXPECT_EQ(rows[0].second["paste_result"], "not_copied") << rows[0].second.dump();
}

// Started at login (the main window hidden), a dictation into a window that
// never reads the paste: the text that did not land is told where the user
// looks, in a desktop notice that says it is on the clipboard; the main
// window stays hidden until the user clicks the notice, which brings it
// forward (with the focus where a window manager gives it: under one,
// BackgroundEventUnderAWindowManager).
TEST_F(RoadPasteWait, AfterALoginStartATextThatDidNotLandIsToldInANotice) {
    platform::testing::NotificationDaemon notices(desk.bus.address());
    ASSERT_TRUE(notices.ok()) << notices.error();
    road::Program app(home, mic, {.args = {"--login-item"}, .display = &desk});
    focus_after_start(app, desk.xvfb.display(), *deaf, false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(program_window_shown(desk.xvfb.display(), app.pid()));
    dictate_by_signal(app);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app.wait_for("Failed to paste transcription", 60s));
    ASSERT_TRUE(notices.wait_for(1, 30s)) << "no notice";
    const auto got = notices.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].summary == "Teksten ble ikke limt inn" || got[0].summary == "The text was not pasted")
        << got[0].summary;
    EXPECT_TRUE(got[0].body.find("utklippstavlen") != std::string::npos ||
                got[0].body.find("clipboard") != std::string::npos)
        << got[0].body;
    EXPECT_FALSE(program_window_shown(desk.xvfb.display(), app.pid()));
    ASSERT_TRUE(notices.click(got[0].id));
    EXPECT_TRUE(road::within(20s, [&] { return program_window_shown(desk.xvfb.display(), app.pid()); }))
        << "the click did not bring the main window forward; the windows:" << top_level_windows(desk.xvfb.display());
    EXPECT_TRUE(app.quit());
}

// The tray item's properties once `holds` is true of them (within 20 s), and
// whether it came; the last ones read, else.
template <class Holds>
std::pair<bool, std::map<std::string, std::string>> item_once(const platform::testing::StatusNotifierWatcher& tray,
                                                              Holds holds) {
    std::map<std::string, std::string> props;
    const bool came = road::within(20s, [&] {
        auto p = tray.item_properties();
        if (p) props = *p;
        return p && holds(props);
    });
    return {came, props};
}

// The labels of a tray menu's entries, separators as "-".
std::vector<std::string> menu_labels(const platform::testing::StatusNotifierWatcher& tray) {
    std::vector<std::string> out;
    if (auto m = tray.menu_layout())
        for (const auto& c : m->children) out.push_back(c.type == "separator" ? "-" : c.label);
    return out;
}

bool holds_text(const std::string& in, std::initializer_list<const char*> any) {
    for (const char* t : any)
        if (in.find(t) != std::string::npos) return true;
    return false;
}

// The same login start on a desktop with a tray but no notification service
// (a bare window manager without dunst or mako), or one that refuses the
// notice: the text that did not land is told on the tray's item, which asks
// for attention with the warning picture and says the notice (summary and
// body) in its title and tooltip and as its menu's first entry; the main
// window stays hidden. That entry opens the window, and the item is as it was
// before the take.
class RoadPasteWaitUnshown : public RoadPasteWait, public ::testing::WithParamInterface<bool> {};

TEST_P(RoadPasteWaitUnshown, ATextThatDidNotLandIsToldInTheTray) {
    std::optional<platform::testing::NotificationDaemon> refusing;
    if (GetParam()) {
        refusing.emplace(desk.bus.address());
        ASSERT_TRUE(refusing->ok()) << refusing->error();
        refusing->refuse("org.freedesktop.DBus.Error.LimitsExceeded");
    }
    platform::testing::StatusNotifierWatcher tray(desk.bus.address());
    ASSERT_TRUE(tray.ok()) << tray.error();
    road::Program app(home, mic, {.args = {"--login-item"}, .display = &desk});
    focus_after_start(app, desk.xvfb.display(), *deaf, false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(tray.wait_for_item(30s)) << app.output();
    auto [rested, before] = item_once(tray, [](auto& p) { return p["Status"] == "Active" && !p["Title"].empty(); });
    ASSERT_TRUE(rested) << testing::PrintToString(before);
    const auto rest_menu = menu_labels(tray);
    ASSERT_FALSE(program_window_shown(desk.xvfb.display(), app.pid()));

    dictate_by_signal(app);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app.wait_for("Failed to paste transcription", 60s));
    const auto summary = {"Teksten ble ikke limt inn", "The text was not pasted"};
    const auto body = {"Den ligger på utklippstavlen", "It is on the clipboard"};
    auto [told, props] = item_once(tray, [&](auto& p) { return p["Status"] == "NeedsAttention"; });
    EXPECT_TRUE(told) << testing::PrintToString(props) << "\n" << app.output();
    // The warning picture, the item's own, which it shows for attention too.
    EXPECT_NE(props["IconPixmap"], before["IconPixmap"]);
    EXPECT_EQ(props["AttentionIconPixmap"], props["IconPixmap"]);
    for (const char* key : {"Title", "ToolTip"}) {
        EXPECT_TRUE(holds_text(props[key], summary)) << key << ": " << props[key];
        EXPECT_TRUE(holds_text(props[key], body)) << key << ": " << props[key];
    }
    // The menu: the version, then the notice, which opens the window.
    platform::testing::ExportedMenuItem root;
    ASSERT_TRUE(road::within(10s, [&] {
        auto m = tray.menu_layout();
        if (m) root = *m;
        return m && root.children.size() > 2 && holds_text(root.children[2].label, summary);
    })) << testing::PrintToString(menu_labels(tray));
    EXPECT_TRUE(root.children[2].enabled);
    EXPECT_FALSE(program_window_shown(desk.xvfb.display(), app.pid()));

    ASSERT_TRUE(tray.click(root.children[2].id));
    EXPECT_TRUE(road::within(20s, [&] { return program_window_shown(desk.xvfb.display(), app.pid()); }))
        << "the tray's notice did not bring the main window forward; the windows:"
        << top_level_windows(desk.xvfb.display());
    auto [cleared, after] = item_once(tray, [&](auto& p) { return p["Status"] == "Active"; });
    EXPECT_TRUE(cleared) << testing::PrintToString(after);
    EXPECT_EQ(after["Title"], before["Title"]);
    EXPECT_EQ(after["IconPixmap"], before["IconPixmap"]);
    EXPECT_EQ(after["AttentionIconPixmap"], before["AttentionIconPixmap"]);
    EXPECT_TRUE(road::within(10s, [&] { return menu_labels(tray) == rest_menu; }))
        << testing::PrintToString(menu_labels(tray));
    if (refusing) {
        EXPECT_EQ(refusing->received().size(), 1u);
    }
    EXPECT_TRUE(app.quit());
}

INSTANTIATE_TEST_SUITE_P(, RoadPasteWaitUnshown, ::testing::Values(false, true), [](const auto& info) {
    return std::string(info.param ? "WithARefusingNotificationService" : "WithoutANotificationService");
});

// With a notification service and a tray both there, the notice goes to the
// service as before and the tray stays as it is: no attention, no notice in
// its title or menu.
TEST_F(RoadPasteWait, WithANotificationServiceTheTrayStaysAsItIs) {
    platform::testing::NotificationDaemon notices(desk.bus.address());
    ASSERT_TRUE(notices.ok()) << notices.error();
    platform::testing::StatusNotifierWatcher tray(desk.bus.address());
    ASSERT_TRUE(tray.ok()) << tray.error();
    road::Program app(home, mic, {.args = {"--login-item"}, .display = &desk});
    focus_after_start(app, desk.xvfb.display(), *deaf, false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(tray.wait_for_item(30s)) << app.output();
    auto [rested, before] = item_once(tray, [](auto& p) { return p["Status"] == "Active" && !p["Title"].empty(); });
    ASSERT_TRUE(rested) << testing::PrintToString(before);
    const auto rest_menu = menu_labels(tray);

    dictate_by_signal(app);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app.wait_for("Failed to paste transcription", 60s));
    ASSERT_TRUE(notices.wait_for(1, 30s)) << "no notice";
    EXPECT_TRUE(holds_text(notices.received()[0].summary, {"Teksten ble ikke limt inn", "The text was not pasted"}))
        << notices.received()[0].summary;
    ASSERT_TRUE(app.wait_for("is shown (", 20s));
    // Time for a late change of the tray.
    std::this_thread::sleep_for(1s);
    auto props = tray.item_properties();
    ASSERT_TRUE(props) << props.error();
    EXPECT_EQ((*props)["Status"], "Active");
    EXPECT_EQ((*props)["Title"], before["Title"]);
    EXPECT_EQ((*props)["IconPixmap"], before["IconPixmap"]);
    EXPECT_EQ(menu_labels(tray), rest_menu);
    EXPECT_EQ(app.count("stands in the tray"), 0u);
    EXPECT_TRUE(app.quit());
}

// The same quit at another moment, as a log-out meets it: the two presses are
// second launches (`vokra --toggle-transcription`, as a desktop's key runs
// it) and SIGTERM comes as the take's row is stored, before its paste waits.
// When the paste ends with the quit, its road still tells the tray, which
// asks the main window's appearance of the main loop; that loop has ended by
// then, and nothing may wait for it: the program is gone within 3 s each
// time (0.3-0.4 s on an idle machine, up to 2 s on two CPUs the rest of the
// suite keeps busy; the wait for the ended loop held it 5.4 s).
TEST_F(RoadPasteWait, AQuitAsTheRowOfAnUnreadPasteIsStored) {
    const auto toggle = [&] {
        road::Program second(home, mic, {.args = {"--toggle-transcription"}, .display = &desk});
        auto st = second.wait_exit(60s);
        ASSERT_TRUE(st) << "the second launch did not end";
        ASSERT_EQ(st->to_string(), "exit status: 0");
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        road::Program app(home, mic, {.display = &desk});
        focus_after_start(app, desk.xvfb.display(), *deaf);
        ASSERT_FALSE(HasFatalFailure());
        const std::size_t before = app.count(kRecording);
        toggle();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(app.wait_for(kRecording, 30s, before + 1));
        mic.speak();
        ASSERT_TRUE(mic.wait_spoken(60s));
        toggle();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(app.wait_for("Saved history entry with id", 60s));
        const auto asked = std::chrono::steady_clock::now();
        auto st = app.quit(30s);
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(st);
        EXPECT_EQ(st->to_string(), "exit status: 0");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        std::printf("quit %lld ms after SIGTERM\n", static_cast<long long>(ms));
        EXPECT_LT(took, 3000ms) << ms << " ms";
        EXPECT_EQ(app.count("A dictation was still running at exit"), 0u);
    }
}

// The user dictates into a window that never reads, then moves to one that
// does and dictates again at once: the second paste does not wait behind
// the first one's wait (that wait ends, unread, as the second begins),
// lands, and the user's own clipboard is back after it. The first stays in
// History, not pasted, and its text is not left on the clipboard over the
// second's.
TEST_F(RoadPasteWait, ANewDictationDoesNotWaitForAnEarlierPasteNobodyReads) {
    auto reader = Target::start({});
    ASSERT_TRUE(reader) << reader.error();
    const std::string mine = "brukerens egen tekst";
    platform::testing::XclipOwner owner(mine);
    ASSERT_TRUE(owner.ok()) << "xclip is missing";
    {
        road::Program app(home, mic, {.display = &desk});
        dictate_into(app, *deaf);
        ASSERT_FALSE(HasFatalFailure());
        const auto first_chord = std::chrono::steady_clock::now();
        (*reader)->focus();
        dictate_by_signal(app);
        ASSERT_FALSE(HasFatalFailure());
        const auto stopped = std::chrono::steady_clock::now();
        ASSERT_TRUE(road::within(60s, [&] { return (*reader)->text().starts_with("Hei verden"); })) << (*reader)->text();
        const auto landed = std::chrono::steady_clock::now();
        using std::chrono::duration_cast;
        using ms = std::chrono::milliseconds;
        std::printf("second take: stopped %lld ms after the first chord, landed %lld ms after its stop\n",
                    static_cast<long long>(duration_cast<ms>(stopped - first_chord).count()),
                    static_cast<long long>(duration_cast<ms>(landed - stopped).count()));
        ASSERT_LT(stopped - first_chord, 6s) << "the second take came too late to meet the first one's wait";
        // The first wait would have lasted 8 s from its chord.
        EXPECT_LT(landed - first_chord, 7s);
        EXPECT_EQ(app.count("no read within timeout"), 0u);
        EXPECT_TRUE(road::within(10s, [&] { return platform::testing::xclip_out() == mine; }))
            << platform::testing::xclip_out();
        EXPECT_EQ(app.count("Text pasted successfully"), 1u);
        // Nothing the first take left comes back over the user's clipboard.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(platform::testing::xclip_out(), mine);
        EXPECT_TRUE(app.quit());
    }
    const auto rows = road::history_with_facts(home, mic);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[1].second["paste_result"] == "not_copied") << rows[1].second.dump();
    EXPECT_TRUE(rows[0].second["paste_result"].is_null()) << rows[0].second.dump();
}

// Another program holds Shift through XTest (an on-screen keyboard) as the
// take ends: the paste waits until it lets go, then lands as a plain
// Shift+Insert (the window's paste key is not known).
TEST_F(Road, AModifierAnotherProgramHoldsThroughXTestHoldsThePasteBack) {
    onboarded(road::dictation_settings(kModel));
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    const std::string display = desk.xvfb.display();
    platform::testing::ScopedEnv in_display(desk.session());
    auto target = platform::testing::X11PasteTarget::start({});
    ASSERT_TRUE(target) << target.error();
    road::Program app(home, mic, {.display = &desk});
    focus_after_start(app, display, **target);
    ASSERT_FALSE(HasFatalFailure());
    FocusWatch focus(display, (*target)->window());
    ::Display* keyboard = XOpenDisplay(display.c_str());
    ASSERT_NE(keyboard, nullptr);
    const KeyCode shift = XKeysymToKeycode(keyboard, XK_Shift_L);
    auto hold = [&](bool down) {
        XTestFakeKeyEvent(keyboard, shift, down, CurrentTime);
        XSync(keyboard, False);
    };
    const std::size_t before = app.count(kRecording);
    app.signal(SIGUSR2);
    ASSERT_TRUE(app.wait_for(kRecording, 30s, before + 1));
    mic.speak();
    ASSERT_TRUE(mic.wait_spoken(60s));
    hold(true);
    app.signal(SIGUSR2);
    const bool pasting = app.wait_for("Using paste method", 60s);
    if (pasting) std::this_thread::sleep_for(1s);
    const auto chords_while_held = (*target)->chords();
    hold(false);
    XCloseDisplay(keyboard);
    ASSERT_TRUE(pasting);
    EXPECT_TRUE(chords_while_held.empty()) << testing::PrintToString(chords_while_held);
    EXPECT_TRUE(road::within(30s, [&] { return (*target)->text().starts_with("Hei verden"); })) << (*target)->text();
    EXPECT_EQ((*target)->chords(), std::vector<std::string>{"shift_insert"});
    EXPECT_EQ(focus.stop(), std::vector<std::string>{});
}

// A take the microphone heard nothing in (exact digital silence), the main
// window hidden at launch: the word about the microphone goes to the
// desktop's notification service, the main window stays hidden, and the
// keyboard focus stays with the user's window all along, as it does through
// a take that is pasted.
TEST_F(Road, ASilentTakeIsToldInANoticeAndTheFocusStaysWithTheUser) {
    auto settings = road::dictation_settings(kModel);
    settings["app_language"] = "nb";
    onboarded(settings);
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    platform::testing::NotificationDaemon notices(desk.bus.address());
    ASSERT_TRUE(notices.ok()) << notices.error();
    const std::string display = desk.xvfb.display();
    platform::testing::ScopedEnv in_display(desk.session());
    auto target = platform::testing::X11PasteTarget::start({});
    ASSERT_TRUE(target) << target.error();
    road::Program app(home, mic, {.args = {"--start-hidden"}, .display = &desk});
    focus_after_start(app, display, **target, false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(program_window_shown(display, app.pid()));
    FocusWatch focus(display, (*target)->window());

    dictate_by_signal(app);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(road::within(60s, [&] { return !(*target)->read_times().empty(); }));

    // The microphone sends only zeros: the take is silent.
    const std::size_t before = app.count(kRecording);
    app.signal(SIGUSR2);
    ASSERT_TRUE(app.wait_for(kRecording, 30s, before + 1));
    std::this_thread::sleep_for(1500ms);
    app.signal(SIGUSR2);
    ASSERT_TRUE(app.wait_for("the whole take was silence", 30s));
    ASSERT_TRUE(notices.wait_for(1, 20s)) << "no notice";
    EXPECT_EQ(notices.received()[0].summary, "Mikrofonen svarer ikke");
    // Time for a late window or focus change.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(program_window_shown(display, app.pid())) << "the windows:" << top_level_windows(display);
    EXPECT_EQ(focus.stop(), std::vector<std::string>{});
    EXPECT_TRUE((*target)->text().starts_with("Hei verden")) << (*target)->text();
    // The pasted take told nothing: only the silent one.
    EXPECT_EQ(notices.received().size(), 1u);
}

// The live road hears the microphone: a long take with a product model is
// cut into pieces decoded while the user still speaks, and a streaming
// model's text reaches the page as "stream-text-event" during the take.
TEST_F(Road, TheLiveRoadDecodesWhileTheUserSpeaks) {
    plant_streaming(home);
    onboarded(road::dictation_settings(kModel));
    road::Program app(home, mic, {});
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    auto& page = app.page();

    // Four times the sentence, half a second apart: the pauses cut pieces.
    dictate_by_signal(app, 4);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app.wait_for("dictation pieces were decoded while recording", 60s));
    const std::string out = app.output();
    const auto at = out.find("dictation pieces were decoded while recording");
    const auto line = out.substr(out.rfind('\n', at) + 1, at - out.rfind('\n', at) - 1);
    // "<n> of <m> ": at least one piece was done before the key went up.
    std::istringstream words(line.substr(line.find_last_of("]") + 1));
    std::size_t live = 0, of_pieces = 0;
    std::string of;
    words >> live >> of >> of_pieces;
    EXPECT_GE(live, 1u) << line;
    EXPECT_GE(of_pieces, 2u) << line;
    EXPECT_EQ(app.count("transcribing it in batch"), 0u);
    ASSERT_TRUE(page.wait_events("transcription-complete-event", 1, 60s));

    auto chosen = page.call("set_active_model", Json{{"modelId", kStreamingModel}}, 60);
    ASSERT_EQ(chosen.status, 200) << chosen.body.dump();
    const std::size_t before = app.count(kRecording);
    app.signal(SIGUSR2);
    ASSERT_TRUE(app.wait_for(kRecording, 30s, before + 1));
    ASSERT_TRUE(app.wait_for("Live streaming transcription started", 30s));
    mic.speak(2);
    // The text comes while the take still records.
    EXPECT_TRUE(page.wait_events("stream-text-event", 1, 30s));
    ASSERT_TRUE(mic.wait_spoken(60s));
    const auto during = page.events("stream-text-event");
    app.signal(SIGUSR2);
    ASSERT_TRUE(page.wait_events("transcription-complete-event", 2, 60s));
    ASSERT_FALSE(during.empty());
    const Json last = during.back();
    EXPECT_EQ(last.value("committed", "") + last.value("tentative", ""), "hei verden") << last.dump();
}

// Takes the program did not live to store: one killed while it recorded,
// one killed while its transcription ran (its engine worker stopped). The
// next start shows both as rows that wait for a retry, and a retry gives
// them their text. The audio is not kept by the settings here: the file
// exists only until a take has its text.
TEST_F(Road, TakesKilledWhileRecordingOrTranscribingComeBackForARetry) {
    auto settings = road::dictation_settings(kModel);
    settings["sorvi"]["privacy"]["audio_retention"] = "off";
    onboarded(settings);
    {
        road::Program app(home, mic, {});
        ASSERT_TRUE(app.wait_for(kReady, 60s));
        app.signal(SIGUSR2);
        ASSERT_TRUE(app.wait_for(kRecording, 30s));
        mic.speak();
        // Killed once more than a second of the take is on disk.
        ASSERT_TRUE(road::within(30s, [&] {
            for (const auto& t : home.takes())
                if (fs::file_size(home.recordings() / t) > 44 + 32000) return true;
            return false;
        })) << testing::PrintToString(home.takes());
        app.signal(SIGKILL);
        ASSERT_TRUE(app.wait_exit(10s));
        ASSERT_TRUE(mic.wait_spoken(60s));
    }
    {
        road::Program app(home, mic, {});
        ASSERT_TRUE(app.wait_for(kReady, 60s));
        app.signal(SIGUSR2);
        ASSERT_TRUE(app.wait_for(kRecording, 30s));
        // The engine worker holds still from here on.
        ASSERT_TRUE(app.wait_for("Loaded taleverk model", 60s));
        const auto workers = app.workers();
        ASSERT_FALSE(workers.empty());
        for (pid_t w : workers) ::kill(w, SIGSTOP);
        mic.speak();
        ASSERT_TRUE(mic.wait_spoken(60s));
        app.signal(SIGUSR2);
        ASSERT_TRUE(app.wait_for("Recording stopped and samples retrieved", 30s));
        app.signal(SIGKILL);
        ASSERT_TRUE(app.wait_exit(10s));
        for (pid_t w : workers) {
            ::kill(w, SIGKILL);
            ::kill(w, SIGCONT);
        }
    }
    road::Program app(home, mic, {});
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    auto& page = app.page();
    auto rows = history(page);
    ASSERT_EQ(rows.size(), 2u) << Json(rows).dump();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(row["transcription_text"], "");
        EXPECT_TRUE(row["file_name"].get<std::string>().ends_with("-venter.wav"));
        EXPECT_TRUE(fs::exists(home.recordings() / row["file_name"].get<std::string>()));
        auto retried = page.call("retry_history_entry_transcription", Json{{"id", row["id"]}});
        EXPECT_EQ(retried.status, 200) << retried.body.dump();
    }
    ASSERT_TRUE(road::within(120s, [&] {
        auto now = history(page);
        return now.size() == 2 && std::all_of(now.begin(), now.end(), [](const Json& r) {
                   return r["transcription_text"].get<std::string>() == "hei verden jeg heter Kari";
               });
    })) << Json(history(page)).dump();
}

// A SIGUSR2 sent as soon as the program can take one, long before its
// window exists: the handlers are there first, and the press waits for the
// dictation road and starts a take.
TEST_F(Road, ASignalAtLaunchStartsATakeOnceTheRoadExists) {
    onboarded(road::dictation_settings(kModel));
    road::Program app(home, mic, {});
    ASSERT_TRUE(road::within(30s, [&] { return test::catches_signal(app.pid(), SIGUSR2) || !app.running(); }));
    const bool shell_up = fs::exists(home.launch_file());
    app.signal(SIGUSR2);
    EXPECT_FALSE(shell_up) << "the handlers came after the page shell";
    ASSERT_TRUE(app.wait_for(kRecording, 60s));
    mic.speak();
    ASSERT_TRUE(mic.wait_spoken(60s));
    app.signal(SIGUSR2);
    ASSERT_TRUE(app.wait_for("Transcription completed in", 60s));
    EXPECT_EQ(app.count("no dictation in this build"), 0u);
    // The take is stored after its text is cleaned up, a moment after that line.
    std::vector<Json> rows;
    ASSERT_TRUE(road::within(10s, [&] { return (rows = history(app.page())).size() == 1; }))
        << Json(rows).dump();
    EXPECT_TRUE(rows[0]["transcription_text"].get<std::string>().starts_with("Hei verden")) << rows[0].dump();
    EXPECT_TRUE(app.running());
}

// The program and the libraries it runs add to its environment only as it
// starts, before its threads: the C library frees the list of variables a
// thread may be reading when one is added, and the program crashed in
// getenv so (the tensor library adds a variable of its own as the first
// take loads it, on that take's thread). A watch preloaded into the program
// notes each variable added while more than one thread runs, through a
// start with the window, a take and a quit.
TEST_F(Road, NothingIsAddedToTheEnvironmentOnceThreadsRun) {
    onboarded(road::dictation_settings(kModel));
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    platform::testing::ScopedEnv in_display(desk.session());
    const fs::path log = home.root() / "env-watch.log";
    std::map<std::string, std::optional<std::string>> env{{"LD_PRELOAD", VOKRA_ENV_WATCH},
                                                          {"VOKRA_ENV_WATCH_LOG", log.string()}};
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime would refuse to start after a preloaded library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
#endif
    road::Program app(home, mic, {.display = &desk, .env = env});
    wait_for_start(app, desk.xvfb.display());
    ASSERT_FALSE(HasFatalFailure());
    dictate_by_signal(app);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app.wait_for("Transcription completed in", 60s));
    auto st = app.quit(30s);
    ASSERT_TRUE(st);
    std::ifstream in(log);
    const std::string noted((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(noted.find("watching "), std::string::npos) << "the watch was not loaded";
    EXPECT_EQ(noted.find("added "), std::string::npos) << noted;
}

// Signals in the program's first second, sent 0 to 500 ms after it began
// to run, while it still loads its libraries: each SIGUSR2 is a take once
// the road exists, each SIGTERM a quit with status 0, never the default
// action.
class RoadEarlySignal : public Road, public ::testing::WithParamInterface<int> {
protected:
    // Waits (busily: the first instructions take microseconds) until the
    // program has begun to run, then for the case's time.
    void wait_after_launch(road::Program& app) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!test::begun_running(app.pid(), SIGUSR2) && std::chrono::steady_clock::now() < end) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    }
};

TEST_P(RoadEarlySignal, APressIsATakeAndAQuitEndsWithZero) {
    onboarded(road::dictation_settings(kModel));
    {
        road::Program app(home, mic, {});
        wait_after_launch(app);
        app.signal(SIGUSR2);
        ASSERT_TRUE(app.wait_for(kRecording, 60s)) << "no take for a SIGUSR2 " << GetParam() << " ms after launch";
        EXPECT_TRUE(app.running());
        auto st = app.quit(30s);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->to_string(), "exit status: 0");
    }
    road::Program app(home, mic, {});
    wait_after_launch(app);
    app.signal(SIGTERM);
    auto st = app.wait_exit(60s);
    ASSERT_TRUE(st) << "still running 60 s after a SIGTERM " << GetParam() << " ms after launch";
    EXPECT_EQ(st->to_string(), "exit status: 0") << "a SIGTERM " << GetParam() << " ms after launch";
}

INSTANTIATE_TEST_SUITE_P(Road, RoadEarlySignal, ::testing::Values(0, 5, 50, 200, 500),
                         [](const auto& info) { return "After" + std::to_string(info.param) + "ms"; });

// A take started by a press at launch, before the key listener is up: the
// cancel key works for it once the listener runs.
TEST_F(Road, TheCancelKeyWorksForATakeStartedBeforeTheKeyListener) {
    onboarded(road::dictation_settings(kModel));
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    road::Program app(home, mic, {.display = &desk});
    ASSERT_TRUE(road::within(30s, [&] { return test::catches_signal(app.pid(), SIGUSR2) || !app.running(); }));
    app.signal(SIGUSR2);
    ASSERT_TRUE(app.wait_for(kRecording, 60s));
    ASSERT_TRUE(app.wait_for("orvik-keys listener started", 60s));
    // The listener grabs its keys a moment after it starts.
    ASSERT_TRUE(road::within(30s, [&] {
        tap_key(desk.xvfb.display(), XK_Escape);
        return app.wait_for("Operation cancellation completed", 2s);
    })) << "Escape did not cancel the take";
    EXPECT_EQ(app.count("Failed to register cancel shortcut"), 0u);
    EXPECT_TRUE(app.running());
}

// A first run: the onboarding is not finished, so no page has set the keys
// up yet. A take started by SIGUSR2 is cancelled by Escape all the same,
// and the next take too; between takes Escape is the focused window's.
TEST_F(Road, TheCancelKeyWorksForAFirstRunsTakeStartedBySignal) {
    auto settings = road::dictation_settings(kModel);
    settings["onboarding_completed"] = false;
    home.store_settings(settings);
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    platform::testing::ScopedEnv in_display(desk.session());
    using Target = platform::testing::X11PasteTarget;
    auto target = Target::start({});
    ASSERT_TRUE(target) << target.error();
    road::Program app(home, mic, {.display = &desk});
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    ASSERT_TRUE(road::within(30s, [&] { return road::main_window_shown(desk.xvfb.display()); }));
    for (int take = 1; take <= 2; ++take) {
        SCOPED_TRACE(take);
        (*target)->focus();
        app.signal(SIGUSR2);
        ASSERT_TRUE(app.wait_for(kRecording, 60s, static_cast<std::size_t>(take)));
        // The key is grabbed a moment after the take starts.
        ASSERT_TRUE(road::within(30s, [&] {
            tap_key(desk.xvfb.display(), XK_Escape);
            return app.wait_for("Operation cancellation completed", 2s, static_cast<std::size_t>(take));
        })) << "Escape did not cancel the take";
    }
    // No take runs: Escape reaches the focused window.
    (*target)->clear();
    (*target)->focus();
    const std::size_t cancels = app.count("Operation cancellation completed");
    EXPECT_TRUE(road::within(10s, [&] {
        tap_key(desk.xvfb.display(), XK_Escape);
        return (*target)->text().find('\x1b') != std::string::npos;
    })) << "Escape stayed grabbed: " << testing::PrintToString((*target)->text());
    EXPECT_EQ(app.count("Operation cancellation completed"), cancels);
    EXPECT_EQ(app.count("Failed to register cancel shortcut"), 0u);
    EXPECT_TRUE(app.running());
}

// No display (a Wayland session without XWayland): no clipboard and no
// keys to send. Copying answers the clipboard's failure text, and every
// dictation ends with the paste failure notice, its take in the history,
// whichever paste road the settings take: the clipboard's, typing the text,
// a submit key after it, a copy kept on the clipboard. The correction watch
// is on throughout.
TEST_F(Road, WithoutADisplayTheClipboardFailsWithItsTextAndTheTakeStays) {
    auto settings = road::dictation_settings(kModel);
    settings["sorvi"]["privacy"]["learn_from_corrections"] = true;
    onboarded(settings);
    road::Program app(home, mic, {});
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    auto& page = app.page();
    // The copy's line says what happened in the window's language; the log has the detail.
    const std::pair<const char*, const char*> lines[] = {
        {"nb", "Kunne ikke kopiere: uten skjerm finnes det ingen utklippstavle."},
        {"en", "Could not copy: without a display there is no clipboard."},
    };
    for (const auto& [language, line] : lines) {
        ASSERT_EQ(page.call("change_app_language_setting", Json{{"language", language}}).status, 200);
        for (const std::string text : {"abc", ""}) {
            auto r = page.call("sorvi_copy", Json{{"text", text}});
            EXPECT_EQ(r.status, 400) << text;
            EXPECT_EQ(r.body, Json(line)) << language;
        }
    }
    EXPECT_TRUE(app.wait_for("The copy failed: The clipboard did not take the text (no clipboard", 10s, 4));
    ASSERT_EQ(page.call("change_app_language_setting", Json{{"language", "nb"}}).status, 200);
    struct Case {
        const char* what;
        const char* command;  // the settings change before the take (none for the first)
        Json args;
    };
    const Case cases[] = {
        {"the clipboard's paste", nullptr, {}},
        {"a submit key after the paste", "change_auto_submit_setting", {{"enabled", true}}},
        {"the text typed", "change_paste_method_setting", {{"method", "direct"}}},
        {"a copy kept on the clipboard", "change_clipboard_handling_setting", {{"handling", "copy_to_clipboard"}}},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.command) {
            auto changed = page.call(c.command, c.args);
            ASSERT_EQ(changed.status, 200) << changed.body.dump();
        }
        dictate_by_signal(app);
        ASSERT_FALSE(HasFatalFailure());
        ++n;
        ASSERT_TRUE(page.wait_events("transcription-complete-event", n, 60s));
        EXPECT_EQ(page.events("transcription-complete-event")[n - 1]["outcome"], "failed");
        EXPECT_TRUE(page.wait_events("paste-error", n, 10s));
        EXPECT_EQ(page.events("paste-error").size(), n);
        // The window hears that the text is not on the clipboard either, and so does the row.
        EXPECT_EQ(page.events("paste-error")[n - 1], Json({{"copied", false}}));
        auto rows = history(page);
        ASSERT_EQ(rows.size(), n);
        EXPECT_TRUE(rows[0]["transcription_text"].get<std::string>().starts_with("Hei verden")) << rows[0].dump();
        auto facts = page.call("sorvi_history_facts", Json{{"ids", {rows[0]["id"]}}});
        ASSERT_EQ(facts.body.size(), 1u) << facts.body.dump();
        EXPECT_EQ(facts.body[0]["paste_result"], "not_copied") << facts.body.dump();
        ASSERT_TRUE(app.running());
    }
}

// The text a user gets with the default product model and its punctuation
// partner: the words of the one, the marks of the other, then the clean-up.
// The models are loaded afresh for each take (unloaded at once after it),
// so each row's pair is planted before its take. What lands in the focused
// window is what the text engine writes of the partner's text alone.
TEST_F(Road, TheDictationsTextIsTheWordsWithThePartnersMarksCleanedUp) {
    auto settings = road::dictation_settings(kPairedModel);
    settings["model_unload_timeout"] = "immediately";
    onboarded(settings);
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    platform::testing::ScopedEnv in_display(desk.session());
    auto target = platform::testing::X11PasteTarget::start({});
    ASSERT_TRUE(target) << target.error();
    const struct {
        const char* words;
        const char* marks;
        const char* text;
    } rows[] = {
        // Digits before the sentence's closing stop are grouped as anywhere else,
        // spoken or written as digits by the recogniser.
        {"ring meg på nummer fire sju tre null to fem seks åtte",
         "Ring meg på nummer fire sju tre null to fem seks åtte.", "Ring meg på nummer 47 30 25 68."},
        {"det kostet 125000", "Det kostet 125000.", "Det kostet 125\u00a0000."},
        // The names the engine knows; an ordinary word after "i" stays a word.
        {"jeg spurte chat gpt og la tallene i super office og hub spot",
         "Jeg spurte chat gpt og la tallene i super office og hub spot.",
         "Jeg spurte ChatGPT og la tallene i SuperOffice og HubSpot."},
        // Moderate forms: a radical verb past changes; an adjective in -a and
        // a noun's plural in -a stand.
        {"beina mine ble våte i hagen fordi det regna men maten var prima",
         "Beina mine ble våte i hagen fordi det regna, men maten var prima.",
         "Beina mine ble våte i hagen fordi det regnet, men maten var prima."},
        // A filler the partner wrote between commas takes its commas with it,
        // but for a comma the sentence has without it.
        {"vi må eh ringe kunden i dag", "Vi må, eh, ringe kunden i dag.", "Vi må ringe kunden i dag."},
        {"vi eh jeg tror det blir fint", "Vi, eh, jeg tror det blir fint.", "Vi, jeg tror det blir fint."},
    };
    // The models are loaded as the program starts: the first row's are there.
    plant_pair(home, rows[0].words, rows[0].marks);
    road::Program app(home, mic, {.args = {}, .display = &desk, .env = {}});
    focus_after_start(app, desk.xvfb.display(), **target);
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.words);
        if (&row != &rows[0]) plant_pair(home, row.words, row.marks);
        (*target)->clear();
        dictate_by_signal(app);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(road::within(60s, [&] { return !(*target)->read_times().empty(); }));
        // A take after the last is joined to it by a space.
        std::string text = (*target)->text();
        if (text.starts_with(' ')) text.erase(0, 1);
        EXPECT_EQ(text, row.text);
    }
    EXPECT_EQ(app.count("Loaded punctuation model 'nb-whisper-base-q5_0'"), std::size(rows));
}

// Typed key by key (the typing method) into Tk's text widget, a real
// application that reads its keys through Xlib, with the user setting
// another layout (or switching the group) before each dictation: each
// dictation lands whole, the characters the layout has and those it lacks
// alike, and the row has nothing to say of it. Tk names no process on its
// window, and the X server names it: each dictation after the first is
// joined to the last by a space. A character left without a key to be typed
// with stops the typing there, and the row says what did not land.
TEST_F(Road, TypedKeyByKeyEachDictationLandsWholeUnderTheLayoutSetBeforeIt) {
    auto settings = road::dictation_settings(kPairedModel);
    settings["paste_method"] = "direct";
    onboarded(settings);
    plant_pair(home, "hei blåbærsyltetøy sitat 1970", "Hei, blåbærsyltetøy «sitat» 1970!");
    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    const std::string display = desk.xvfb.display();
    platform::testing::ScopedEnv in_display(desk.session());
    auto tk = platform::testing::DesktopApp::start("tk", {.display = display, .bus = desk.bus.address()});
    if (!tk) GTEST_SKIP() << tk.error();
    road::Program app(home, mic, {.display = &desk});
    wait_for_start(app, display);
    ASSERT_FALSE(HasFatalFailure());
    const platform::testing::Layout layouts[] = {{"us"},          {"no"},    {"de"}, {"fr"},
                                                 {"us", "dvorak"}, {"ru,us"}, {"ru,us", "", 1}};
    constexpr const char* kPasted = "Text pasted successfully";
    constexpr const char* kNotPasted = "Failed to paste transcription";
    std::string table, first, before;
    std::size_t n = 0;
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name());
        ASSERT_EQ(platform::testing::set_layout(display, layout), std::nullopt);
        ASSERT_TRUE((*tk)->focus());
        dictate_by_signal(app);
        ASSERT_FALSE(HasFatalFailure());
        ++n;
        ASSERT_TRUE(road::within(60s, [&] { return app.count(kPasted) + app.count(kNotPasted) >= n; }));
        std::string landed;
        if (first.empty()) {
            // The text engine's text of the partner's: the first lands whole.
            ASSERT_TRUE(road::within(10s, [&] { return (*tk)->text().ends_with("!"); })) << (*tk)->text();
            first = landed = (*tk)->text();
            EXPECT_EQ(first, "Hei, blåbærsyltetøy «sitat» 1970!");
        } else {
            // Each later one after a space.
            const bool whole = (*tk)->wait_for_text(before + " " + first, 10s);
            landed = (*tk)->text().substr(before.size());
            EXPECT_TRUE(whole) << landed;
        }
        table += "\n  " + layout.name() + ": \"" + landed + "\"" + (app.count(kNotPasted) ? " (not pasted)" : "");
        before = (*tk)->text();
    }
    std::cout << "typed into Tk under each layout:" << table << "\n";
    EXPECT_EQ(app.count(kNotPasted), 0u);

    // Another program binds every key code without keysyms: « has no key to
    // be typed with. The text lands up to it, the whole text is on the
    // clipboard, and the row says what did not land.
    ASSERT_EQ(platform::testing::set_layout(display, {"no"}), std::nullopt);
    {
        Display* other = XOpenDisplay(display.c_str());
        ASSERT_TRUE(other);
        int lo = 8, hi = 255, per = 0;
        XDisplayKeycodes(other, &lo, &hi);
        KeySym* syms = XGetKeyboardMapping(other, static_cast<KeyCode>(lo), hi - lo + 1, &per);
        for (int kc = lo; kc <= hi; ++kc)
            if (std::all_of(syms + (kc - lo) * per, syms + (kc - lo + 1) * per, [](KeySym k) { return k == NoSymbol; })) {
                KeySym theirs[2] = {XK_Greek_alpha, XK_Greek_ALPHA};
                XChangeKeyboardMapping(other, kc, 2, theirs, 1);
            }
        XFree(syms);
        XCloseDisplay(other);
    }
    ASSERT_TRUE((*tk)->focus());
    dictate_by_signal(app);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app.wait_for(kNotPasted, 60s));
    EXPECT_TRUE((*tk)->wait_for_text(before + " Hei, blåbærsyltetøy ", 10s)) << (*tk)->text();
    EXPECT_TRUE(road::within(10s, [&] { return platform::testing::xclip_out() == " " + first; }))
        << platform::testing::xclip_out();
    ASSERT_TRUE(app.quit());
    road::Program again(home, mic, {});
    ASSERT_TRUE(again.wait_for(kReady, 60s));
    auto& page = again.page();
    const auto rows = history(page);
    ASSERT_EQ(rows.size(), std::size(layouts) + 1);
    Json ids = Json::array();
    for (const auto& row : rows) ids.push_back(row["id"]);
    auto facts = page.call("sorvi_history_facts", Json{{"ids", ids}});
    ASSERT_EQ(facts.status, 200) << facts.body.dump();
    ASSERT_EQ(facts.body.size(), rows.size());
    // The newest first.
    EXPECT_EQ(facts.body[0]["paste_result"], "typed_partly") << facts.body[0].dump();
    EXPECT_EQ(facts.body[0]["not_typed"], "«sitat» 1970!") << facts.body[0].dump();
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(facts.body[i]["paste_result"], nullptr) << facts.body[i].dump();
}

// A symbolic link under the latency record's name and a hard link under the
// older record's, each to a file of someone else's: a take's record goes to a
// file of the program's own beside them, and neither target is written.
TEST_F(Road, ATakesLatencyRecordIsNeverWrittenThroughAPlantedLink) {
    auto settings = road::dictation_settings(kModel);
    settings["sorvi"]["diag"]["save_latency"] = true;
    onboarded(settings);
    const fs::path diagnostics = home.data_dir() / "diagnostics";
    const fs::path elsewhere = home.data_dir().parent_path() / "elsewhere";
    fs::create_directories(diagnostics);
    fs::create_directories(elsewhere);
    struct Planted {
        std::string name;
        bool hard;
        fs::path victim;
        std::string bytes;
    };
    std::vector<Planted> planted = {{"latency.jsonl", false, elsewhere / "a.jsonl", "someone else's a\n"},
                                    {"latency.1.jsonl", true, elsewhere / "b.jsonl", "someone else's b\n"}};
    for (const auto& p : planted) {
        ASSERT_TRUE(platform::write_private_file(p.victim, p.bytes));
        fs::permissions(p.victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        if (p.hard) {
            fs::create_hard_link(p.victim, diagnostics / p.name);
        } else {
            fs::create_symlink(p.victim, diagnostics / p.name);
        }
    }
    const fs::path own = diagnostics / "latency.vokra-kept.jsonl";
    {
        road::Program app(home, mic, {});
        ASSERT_TRUE(app.wait_for(kReady, 60s));
        dictate_by_signal(app);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(road::within(30s, [&] {
            auto text = platform::read_file(own);
            return text && text->find("\"outcome\"") != std::string::npos;
        })) << platform::read_file(own).value_or("<none>");
        for (const auto& p : planted)
            EXPECT_GE(app.count("Left " + (diagnostics / p.name).string() + " alone"), 1u) << p.name;
        ASSERT_TRUE(app.quit());
    }
    for (const auto& p : planted) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(platform::read_file(p.victim).value_or("<unreadable>"), p.bytes);
        EXPECT_EQ(fs::status(p.victim).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        if (p.hard) {
            EXPECT_EQ(fs::hard_link_count(diagnostics / p.name), 2u);
        } else {
            EXPECT_EQ(fs::read_symlink(diagnostics / p.name), p.victim);
        }
    }
    EXPECT_EQ(fs::hard_link_count(own), 1u);
}

}  // namespace
