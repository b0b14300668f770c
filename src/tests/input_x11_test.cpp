// The input and paste layer on a real X server (a private Xvfb): keys sent
// with XTest reach the coordinator double through both hooks, a bound key
// never reaches the focused client, and each paste method puts its text into
// a client of our own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "clipboard/clipboard.h"
#include "shortcut/input_init.h"
#include "input_rig.h"
#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/x11_paste_target.h"
#include "platform/testing/xclip.h"
#include "platform/testing/xvfb.h"
#include "shortcut/global_shortcut.h"
// Last: Xlib's macros (Status, Bool, None) would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace kc = platform::input::key_code;
using platform::input::KeyDirection;
using platform::input::SynthKey;
using platform::testing::X11PasteTarget;
using platform::testing::eventually;
using settings::PasteMethod;
using namespace std::chrono_literals;

namespace {

class InputX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new platform::testing::Xvfb();
        if (!xvfb_->ok()) return;
        env_ = new platform::testing::ScopedEnv({{"DISPLAY", xvfb_->display()}});
        keep_ = XOpenDisplay(nullptr);  // the server resets when its last client leaves
    }
    static void TearDownTestSuite() {
        if (keep_) XCloseDisplay(keep_);
        delete env_;
        delete xvfb_;
        keep_ = nullptr;
        env_ = nullptr;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (!xvfb_->ok()) GTEST_SKIP() << xvfb_->error();
        rig_ = std::make_unique<input_test::Rig>();
        auto& app = rig_->app;
        app.desktop = platform::input::make_x11_desktop();
        app.hot_keys = *platform::input::make_x11_hot_keys();
        app.pasteboard = *platform::pasteboard::make_x11_pasteboard();
        app.make_synth = [] { return platform::input::make_x11_key_synth(); };
        app.spawner = &platform::system::process_spawner();
        rig_->manage_neighbours();
        rig_->run_main_thread();
        ASSERT_TRUE(commands::initialize_input_simulator(app));
        synth_ = *platform::input::make_x11_key_synth();
    }
    void TearDown() override {
        synth_.reset();
        rig_.reset();
    }
    void keys(std::initializer_list<std::pair<std::uint16_t, KeyDirection>> steps) {
        for (const auto& [code, dir] : steps) ASSERT_TRUE(synth_->key(SynthKey::code(code), dir));
    }
    void ctrl_shift_space() {
        keys({{kc::kLeftControl, KeyDirection::press},
              {kc::kLeftShift, KeyDirection::press},
              {0x31, KeyDirection::click},
              {kc::kLeftShift, KeyDirection::release},
              {kc::kLeftControl, KeyDirection::release}});
    }
    std::expected<void, std::string> paste(const std::string& text) {
        std::expected<void, std::string> r;
        std::thread([&] { r = clipboard::paste(rig_->app, text); }).join();
        return r;
    }

    static inline platform::testing::Xvfb* xvfb_ = nullptr;
    static inline platform::testing::ScopedEnv* env_ = nullptr;
    static inline Display* keep_ = nullptr;
    std::unique_ptr<input_test::Rig> rig_;
    std::shared_ptr<platform::input::KeySynth> synth_;
};

TEST_F(InputX11, TheDefaultDictationKeyStartsAndStopsADictation) {
    commands::initialize_shortcuts(rig_->app);
    ASSERT_TRUE(eventually([&] { return rig_->app.layer->orvik_keys_listener_active.load(); }));
    keys({{kc::kRightControl, KeyDirection::press}, {kc::kRightControl, KeyDirection::release}});
    ASSERT_TRUE(rig_->coordinator->wait_for(2));
    auto k = rig_->coordinator->keys();
    EXPECT_EQ(k[0].binding_id, "transcribe");
    EXPECT_EQ(k[0].source, "ctrl_right");
    EXPECT_TRUE(k[0].pressed);
    EXPECT_FALSE(k[1].pressed);
}

TEST_F(InputX11, ABoundKeyFiresOnceAndNeverReachesTheFocusedClientOnEitherHook) {
    for (auto impl : {settings::KeyboardImplementation::OrvikKeys, settings::KeyboardImplementation::ShellShortcuts}) {
        SCOPED_TRACE(static_cast<int>(impl));
        TearDown();
        SetUp();
        rig_->change_settings([&](settings::AppSettings& s) {
            s.keyboard_implementation = impl;
            s.bindings["transcribe"].current_binding = "ctrl+shift+space";
        });
        auto target = X11PasteTarget::start({});
        ASSERT_TRUE(target);
        commands::initialize_shortcuts(rig_->app);
        if (impl == settings::KeyboardImplementation::OrvikKeys) {
            ASSERT_TRUE(eventually([&] { return rig_->app.layer->orvik_keys_listener_active.load(); }));
        }
        ctrl_shift_space();
        ASSERT_TRUE(synth_->key(SynthKey::character(U'x'), KeyDirection::click));
        ASSERT_TRUE((*target)->wait_for_text("x", 3s)) << (*target)->text();  // the x came, the space did not
        ASSERT_TRUE(rig_->coordinator->wait_for(2));
        std::this_thread::sleep_for(20ms);
        auto k = rig_->coordinator->keys();
        ASSERT_EQ(k.size(), 2u);
        EXPECT_TRUE(k[0].pressed);
        EXPECT_FALSE(k[1].pressed);
    }
}

TEST_F(InputX11, AKeyHeldByAnotherClientIsRefused) {
    Display* other = XOpenDisplay(nullptr);
    const KeyCode f5 = XKeysymToKeycode(other, XK_F5);
    XGrabKey(other, f5, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    auto r = shortcut::global_shortcut::register_shortcut(rig_->app, {"transcribe", "", "", "ctrl+f5", "ctrl+f5"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Couldn't register shortcut 'ctrl+f5': another X client already holds Ctrl+F5");
    EXPECT_EQ(r.error().kind, user_errors::ShortcutFailure::HeldElsewhere);
    XCloseDisplay(other);
}

TEST_F(InputX11, EachPasteMethodPutsItsTextIntoTheClient) {
    platform::testing::TempDir dir("x11-paste");
    const auto script = dir.path() / "type.sh";
    std::ofstream(script) << "#!/bin/sh\nexec xdotool type --delay 1 \"$1\"\n";
    ::chmod(script.c_str(), 0700);
    struct Case {
        PasteMethod method;
        bool reliable;
    };
    const Case cases[] = {{PasteMethod::CtrlV, false},       {PasteMethod::CtrlV, true},
                          {PasteMethod::ShiftInsert, false}, {PasteMethod::CtrlShiftV, false},
                          {PasteMethod::CtrlShiftV, true},   {PasteMethod::Direct, false},
                          {PasteMethod::ExternalScript, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.method) << " reliable=" << c.reliable);
        rig_->change_settings([&](settings::AppSettings& s) {
            s.paste_method = c.method;
            s.reliable_paste = c.reliable;
            s.external_script_path = script.string();
        });
        auto target = X11PasteTarget::start({});
        ASSERT_TRUE(target);
        ASSERT_TRUE(paste("Hei på deg, Åse!")) << "paste failed";
        EXPECT_TRUE((*target)->wait_for_text("Hei på deg, Åse!", 5s)) << (*target)->text();
    }
}

TEST_F(InputX11, CtrlVLeavesTheUsersClipboard) {
    rig_->change_settings([](settings::AppSettings& s) {
        s.paste_method = PasteMethod::CtrlV;
        s.reliable_paste = false;
    });
    platform::testing::XclipOwner user("copied by the user");
    ASSERT_TRUE(user.ok());
    auto target = X11PasteTarget::start({});
    ASSERT_TRUE(target);
    ASSERT_TRUE(paste("diktert tekst"));
    EXPECT_TRUE((*target)->wait_for_text("diktert tekst", 3s));
    EXPECT_EQ(platform::testing::xclip_out(), "copied by the user");
}

TEST_F(InputX11, ReliablePasteRestoresOnceTheReadsGoQuiet) {
    rig_->change_settings([](settings::AppSettings& s) {
        s.paste_method = PasteMethod::CtrlV;
        s.reliable_paste = true;
    });
    ASSERT_TRUE(rig_->app.pasteboard->write({{{platform::pasteboard::kTextType, "the user's copy"}}}));
    auto target = X11PasteTarget::start({X11PasteTarget::Reads::twice, 50ms});
    ASSERT_TRUE(target);
    const long before = rig_->app.pasteboard->change_count();
    ASSERT_TRUE(paste("Hei"));
    const long published = before + 1;
    // The restore is the next owner change after the publish. It comes
    // within the transaction's own bound (8 s), however slow the machine.
    ASSERT_TRUE(eventually([&] { return rig_->app.pasteboard->change_count() > published; }, 15s));
    const auto restored = std::chrono::steady_clock::now();
    auto reads = (*target)->read_times();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_GE(reads[1] - reads[0], 50ms);
    EXPECT_GE(restored - reads[1], 200ms);
    EXPECT_EQ((*target)->text(), "Hei");
    EXPECT_EQ(platform::testing::xclip_out(), "the user's copy");
}

TEST_F(InputX11, ReliablePasteLeavesANewerCopyAlone) {
    rig_->change_settings([](settings::AppSettings& s) {
        s.paste_method = PasteMethod::CtrlV;
        s.reliable_paste = true;
    });
    ASSERT_TRUE(rig_->app.pasteboard->write({{{platform::pasteboard::kTextType, "old"}}}));
    auto target = X11PasteTarget::start({X11PasteTarget::Reads::none, 50ms});
    ASSERT_TRUE(target);
    platform::testing::LogCapture logs;
    ASSERT_TRUE(paste("Hei"));
    platform::testing::XclipOwner user("newer");
    ASSERT_TRUE(eventually([&] { return logs.has("clipboard changed externally"); }));
    EXPECT_TRUE(logs.has("[reliable-paste] settling: clipboard ownership lost"));
    EXPECT_EQ(platform::testing::xclip_out(), "newer");
}

}  // namespace
