// The paste on the scripted desktop: text preparation, each method, the
// chords and submit keys with their failures, the snapshot limits, the user's
// program, and the reliable paste on simulated time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "clipboard/clipboard.h"
#include "shortcut/input_init.h"
#include "input/main_step.h"
#include "input/paste_keys.h"
#include "input_rig.h"
#include "paste_tx/paste_tx.h"
#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"

namespace pb = platform::pasteboard;
namespace kc = platform::input::key_code;
using input_test::Rig;
using platform::input::FakeDesktop;
using settings::PasteMethod;

namespace {

struct PasteRig : Rig {
    explicit PasteRig(std::function<void(settings::AppSettings&)> fn = {}) : Rig(true) {
        run_main_thread();
        EXPECT_TRUE(commands::initialize_input_simulator(app));
        app.spawner = &platform::system::process_spawner();
        change_settings([&](settings::AppSettings& s) {
            s.paste_delay_ms = 0;
            s.paste_delay_after_ms = 0;
            s.reliable_paste = false;
            if (fn) fn(s);
        });
    }
    std::optional<std::string> clipboard_text() { return desktop->pasteboard()->data(0, pb::kTextType); }
    std::vector<std::string> clipboard_types() {
        auto t = desktop->pasteboard()->item_types();
        return t.empty() ? std::vector<std::string>{} : t[0];
    }
    // Pastes "Hei" as the paste target does, which types it instead of
    // pasting: no chord is sent, and the paste says so.
    void expect_typed_instead() {
        std::expected<clipboard::PasteDone, std::string> r;
        std::thread([&] { r = clipboard::paste_read(app, "Hei"); }).join();
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->typed_instead);
        EXPECT_EQ(desktop->app_text(), "Hei");
        EXPECT_TRUE(desktop->app_chords().empty());
    }
    // Runs clipboard::paste on a thread of its own (it never runs on the main thread).
    std::expected<void, std::string> paste(const std::string& text) {
        std::expected<void, std::string> r;
        std::thread([&] { r = clipboard::paste(app, text); }).join();
        return r;
    }
};

TEST(Paste, PreparesTheText) {
    struct Case {
        const char* name;
        std::function<void(settings::AppSettings&)> settings;
        const char* text;
        const char* app_gets;
        std::vector<std::string> submits;
        std::optional<std::string> clipboard_after;  // none: the user's copy
    };
    auto direct = [](settings::AppSettings& s) { s.paste_method = PasteMethod::Direct; };
    const Case cases[] = {
        {"empty: nothing at all",
         [](settings::AppSettings& s) {
             s.clipboard_handling = settings::ClipboardHandling::CopyToClipboard;
             s.auto_submit = true;
         },
         "", "", {}, std::nullopt},
        {"direct strips a leading line feed", direct, "\nHello world\n ", "Hello world", {}, std::nullopt},
        {"direct keeps inner line feeds", direct, "Hello\nworld", "Hello\nworld", {"enter"}, std::nullopt},
        {"direct: only spaces and line feeds", direct, "  \n \n", "", {}, std::nullopt},
        {"direct: only spaces are typed", direct, "   ", "   ", {}, std::nullopt},
        {"a trailing space",
         [](settings::AppSettings& s) { s.append_trailing_space = true; }, "Hello", "Hello ", {}, std::nullopt},
        {"no trailing space after a line feed",
         [](settings::AppSettings& s) { s.append_trailing_space = true; }, "Hello\n", "Hello\n", {}, std::nullopt},
        {"auto-submit (Return also makes a new line in the application)",
         [](settings::AppSettings& s) { s.auto_submit = true; }, "Hei", "Hei\n", {"enter"}, std::nullopt},
        {"no submit after a line feed and spaces",
         [](settings::AppSettings& s) { s.auto_submit = true; }, "Hei\n  ", "Hei\n  ", {}, std::nullopt},
        {"ctrl+enter", [](settings::AppSettings& s) {
             s.auto_submit = true;
             s.auto_submit_key = settings::AutoSubmitKey::CtrlEnter;
         }, "Hei", "Hei", {"ctrl_enter"}, std::nullopt},
        {"cmd+enter is Super+Return", [](settings::AppSettings& s) {
             s.auto_submit = true;
             s.auto_submit_key = settings::AutoSubmitKey::CmdEnter;
         }, "Hei", "Hei", {"cmd_enter"}, std::nullopt},
        {"none with copy: only the clipboard", [](settings::AppSettings& s) {
             s.paste_method = PasteMethod::NoPaste;
             s.clipboard_handling = settings::ClipboardHandling::CopyToClipboard;
             s.auto_submit = true;
         }, "Hei", "", {}, "Hei"},
        {"shift+insert", [](settings::AppSettings& s) { s.paste_method = PasteMethod::ShiftInsert; }, "Hei", "Hei", {},
         std::nullopt},
        {"ctrl+shift+v", [](settings::AppSettings& s) { s.paste_method = PasteMethod::CtrlShiftV; }, "Hei", "Hei", {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PasteRig rig(c.settings);
        rig.desktop->user_copies("the user's copy");
        ASSERT_TRUE(rig.paste(c.text));
        EXPECT_EQ(rig.desktop->app_text(), c.app_gets);
        EXPECT_EQ(rig.desktop->app_submits(), c.submits);
        EXPECT_EQ(rig.clipboard_text(), c.clipboard_after.value_or("the user's copy"));
        if (c.clipboard_after) {
            EXPECT_EQ(rig.clipboard_types(), (std::vector<std::string>{pb::kTextType, pb::kTransientType,
                                                                       pb::kConcealedType, pb::kAutoGeneratedType}));
        }
    }
}

TEST(Paste, ChordAndSubmitFailuresReleaseWhatTheyPressed) {
    struct Case {
        PasteMethod method;
        settings::AutoSubmitKey key;
        std::set<int> failing;  // synthesiser steps that fail
        const char* error;      // the paste's error, or a warning when the paste succeeds
    };
    using K = settings::AutoSubmitKey;
    const Case cases[] = {
        {PasteMethod::CtrlV, K::Enter, {1}, "Failed to press modifier key: synthetic failure"},
        {PasteMethod::CtrlV, K::Enter, {2}, "Failed to click V key: synthetic failure"},
        {PasteMethod::CtrlV, K::Enter, {3}, "Failed to release modifier key: synthetic failure"},
        {PasteMethod::ShiftInsert, K::Enter, {2}, "Failed to click Insert key: synthetic failure"},
        {PasteMethod::CtrlShiftV, K::Enter, {2}, "Failed to press Shift key: synthetic failure"},
        {PasteMethod::CtrlShiftV, K::Enter, {4}, "Failed to release Shift key: synthetic failure"},
        {PasteMethod::CtrlV, K::Enter, {5}, "Paste succeeded, but auto-submit failed: Failed to release Return key: "
                                            "synthetic failure"},
        {PasteMethod::CtrlV, K::CtrlEnter, {5}, "Paste succeeded, but auto-submit failed: Failed to press Return key: "
                                                "synthetic failure"},
        {PasteMethod::CtrlV, K::CmdEnter, {4}, "Paste succeeded, but auto-submit failed: Failed to press Meta/Cmd key: "
                                               "synthetic failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        PasteRig rig([&](settings::AppSettings& s) {
            s.paste_method = c.method;
            s.auto_submit = true;
            s.auto_submit_key = c.key;
        });
        rig.desktop->user_copies("the user's copy");
        rig.desktop->fail_synth_steps(c.failing);
        platform::testing::LogCapture logs;
        auto r = rig.paste("Hei");
        if (std::string(c.error).rfind("Paste succeeded", 0) == 0) {
            EXPECT_TRUE(r);
            EXPECT_TRUE(logs.has(c.error));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(rig.desktop->modifier_flags() & platform::input::flag::kPasteModifiers, 0u);
        EXPECT_EQ(rig.clipboard_text(), "the user's copy");  // restored after the chord, whatever it did
    }
}

TEST(Paste, StepsTheMainThreadWillNotRun) {
    for (bool refuse : {true, false}) {
        PasteRig rig([](settings::AppSettings& s) { s.paste_method = PasteMethod::Direct; });
        rig.stop_main_runner();
        if (refuse) rig.main.set_refuse(true);
        else rig.main.set_drop(true);
        auto r = rig.paste("Hei");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), refuse ? "Failed to run input on the main thread: the main loop refused the task"
                                    : "Main thread dropped the input request");
    }
}

TEST(Paste, VKeyOfTheActiveLayout) {
    PasteRig rig;
    platform::testing::LogCapture logs;
    ASSERT_TRUE(rig.paste("Hei"));
    EXPECT_TRUE(logs.has("Resolved Ctrl+V for the active keyboard layout to keycode 9"));
    rig.desktop->set_layout({{U'a', {0x00, false}}});
    ASSERT_TRUE(rig.paste("a"));
    EXPECT_TRUE(logs.has("Could not resolve Ctrl+V for the active keyboard layout (no key of the active keyboard "
                         "layout gives it); using the V key code 9"));
    EXPECT_EQ(rig.desktop->app_chords(), (std::vector<std::string>{"ctrl_v", "ctrl_v"}));
    // Logged as the Linux module's, not as another system's.
    int told = 0;
    for (const auto& r : logs.all()) {
        if (r.text.find("Ctrl+V for the active keyboard layout") == std::string::npos) continue;
        ++told;
        EXPECT_EQ(r.target, "orvik_app_lib::input::paste_keys") << r.text;
    }
    EXPECT_EQ(told, 2);
}

TEST(Paste, ModifierHeldTooLongFailsThePasteAfterThreeSeconds) {
    PasteRig rig;
    rig.desktop->user_copies("the user's copy");
    rig.desktop->press(kc::kLeftOption);  // the user keeps Alt down
    std::expected<void, std::string> r;
    std::thread paster([&] { r = clipboard::paste(rig.app, "Hei"); });
    // Each try waits 300 ms (real) for the modifier; simulated time runs out.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    rig.manual->advance(std::chrono::seconds(3));
    paster.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a modifier is held");
    EXPECT_TRUE(rig.desktop->app_chords().empty());
    EXPECT_EQ(rig.clipboard_text(), "the user's copy");
    rig.desktop->release(kc::kLeftOption);
    EXPECT_TRUE(rig.paste("Hei"));  // a later paste is not blocked
}

TEST(Paste, SnapshotLimits) {
    PasteRig rig;
    const std::string big(70u * 1024 * 1024, 'x');
    ASSERT_TRUE(rig.app.pasteboard->write({{{"image/png", big}, {pb::kTextType, "small"}}}));
    auto snap = paste_tx::snapshot_pasteboard(rig.app);
    ASSERT_EQ(snap.items.size(), 1u);
    EXPECT_EQ(snap.items[0], (pb::Item{{pb::kTextType, "small"}}));
    ASSERT_TRUE(rig.app.pasteboard->clear());
    ASSERT_TRUE(paste_tx::restore_pasteboard(rig.app, snap));
    EXPECT_EQ(rig.clipboard_types(), std::vector<std::string>{pb::kTextType});
    // An empty pasteboard restores as an empty one.
    ASSERT_TRUE(rig.app.pasteboard->clear());
    auto empty = paste_tx::snapshot_pasteboard(rig.app);
    ASSERT_TRUE(rig.app.pasteboard->write({{{pb::kTextType, "x"}}}));
    ASSERT_TRUE(paste_tx::restore_pasteboard(rig.app, empty));
    EXPECT_TRUE(rig.app.pasteboard->item_types().empty());
}

// A clipboard that cannot be set (its writes fail, or there is none, as
// without a display): a copy fails with its text, and a paste by the
// clipboard types the text instead, sending no chord, and says so.
TEST(Paste, AClipboardThatCannotBeSetTypesTheTextInstead) {
    struct Case {
        const char* name;
        bool none;
    };
    for (const auto& c : {Case{"writes fail", false}, Case{"no clipboard", true}}) {
        SCOPED_TRACE(c.name);
        PasteRig rig;
        if (c.none) {
            rig.app.pasteboard = nullptr;
            EXPECT_EQ(clipboard::set_text_transient(rig.app, "Hei"), std::optional<std::string>(clipboard::kNoClipboard));
        } else {
            rig.desktop->fail_pasteboard_writes("the clipboard is gone");
            // Said as what happened to the clipboard, not as another system's call.
            EXPECT_EQ(clipboard::set_text_transient(rig.app, "Hei"),
                      std::optional<std::string>("The clipboard did not take the text (the clipboard is gone)"));
            const paste_tx::PasteboardSnapshot copy{{{{pb::kTextType, "the user's copy"}}}};
            EXPECT_EQ(paste_tx::restore_pasteboard(rig.app, copy),
                      std::unexpected(std::string("The clipboard did not take back what it held (the clipboard is gone)")));
        }
        rig.expect_typed_instead();
    }
}

// A clipboard the paste cannot keep whole (a type of it over the 64 MiB the
// program keeps) is left as it is, by the paste with the reliable
// transaction and by the one without: the text is typed instead, no chord
// is sent, and the paste says so.
TEST(Paste, AClipboardTooLargeToKeepIsLeftAsItIsAndTheTextTyped) {
    const std::string big(70u * 1024 * 1024, 'x');
    for (const bool reliable : {false, true}) {
        SCOPED_TRACE(reliable ? "reliable" : "without the transaction");
        PasteRig rig([&](settings::AppSettings& s) { s.reliable_paste = reliable; });
        ASSERT_TRUE(rig.app.pasteboard->write({{{"image/png", big}, {pb::kTextType, "small"}}}));
        rig.expect_typed_instead();
        EXPECT_EQ(rig.clipboard_types(), (std::vector<std::string>{"image/png", pb::kTextType}));
        EXPECT_EQ(rig.app.pasteboard->data(0, "image/png").value_or("").size(), big.size());
    }
}

// A step the main thread has not begun by the paste's deadline is given up:
// the paste fails with that, and the step does not run once the main loop
// runs again (no late second paste).
TEST(Paste, AStepTheMainThreadHasNotBegunByTheDeadlineNeverRuns) {
    PasteRig rig([](settings::AppSettings& s) { s.paste_method = PasteMethod::Direct; });
    rig.stop_main_runner();  // the main loop is held
    auto r = rig.paste("Hei");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), input::kMainStepGivenUp);
    while (rig.main.pump() > 0) {
    }
    EXPECT_EQ(rig.desktop->app_text(), "");
}

// ---- the user's program ----------------------------------------------------

struct Script {
    std::filesystem::path path;
    Script(const std::filesystem::path& dir, const std::string& body, mode_t mode = 0700) : path(dir / "paste.sh") {
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), mode);
    }
};

TEST(Paste, ExternalScript) {
    platform::testing::TempDir dir("paste-script");
    struct Case {
        const char* name;
        std::optional<std::string> path;  // "{}" stands for the script
        std::string body;
        mode_t mode;
        const char* error;  // nullptr: success
    };
    const Case cases[] = {
        {"not configured", std::nullopt, "", 0700, "External script path is not configured"},
        {"empty path", "", "", 0700, "External script path is not configured"},
        {"writes the text", "{}", "printf '%s' \"$1\" > \"$(dirname \"$0\")/out\"", 0700, nullptr},
        {"exit code 3", "{}", "exit 3", 0700, "External script '{}' failed with exit code 3"},
        {"ended by a signal", "{}", "kill -9 $$", 0700, "External script '{}' failed with exit code none (ended by signal 9)"},
        {"relative path", "paste.sh", "", 0700, "Failed to execute external script 'paste.sh': the path is not absolute"},
        {"missing", "/nonexistent/paste.sh", "", 0700,
         "Failed to execute external script '/nonexistent/paste.sh': No such file or directory"},
        {"not executable", "{}", "", 0600, "Failed to execute external script '{}': not executable"},
        {"group-writable", "{}", "", 0770, "Failed to execute external script '{}': writable by group or others"},
        {"a folder", "DIR", "", 0700, "Failed to execute external script 'DIR': not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(dir.path(), c.body, c.mode);
        auto fill = [&](std::string s) {
            for (auto at = s.find("{}"); at != std::string::npos; at = s.find("{}")) s.replace(at, 2, script.path.string());
            for (auto at = s.find("DIR"); at != std::string::npos; at = s.find("DIR")) s.replace(at, 3, dir.path().string());
            return s;
        };
        std::optional<std::string> path = c.path ? std::optional(fill(*c.path)) : std::nullopt;
        PasteRig rig([&](settings::AppSettings& s) {
            s.paste_method = PasteMethod::ExternalScript;
            s.external_script_path = path;
        });
        auto r = rig.paste("Hei på deg");
        if (!c.error) {
            ASSERT_TRUE(r) << r.error();
            std::ifstream in(dir.path() / "out");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Hei på deg");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), fill(c.error));
        }
    }
}

TEST(Paste, ExternalScriptIsKilledAfterThirtySeconds) {
    platform::testing::TempDir dir("paste-script");
    Script script(dir.path(), "exec sleep 600");
    PasteRig rig([&](settings::AppSettings& s) {
        s.paste_method = PasteMethod::ExternalScript;
        s.external_script_path = script.path.string();
    });
    std::expected<void, std::string> r;
    std::atomic<bool> ended{false};
    std::thread paster([&] {
        r = clipboard::paste(rig.app, "Hei");
        ended = true;
    });
    // Simulated time runs until the paste ends (the program alone never would).
    for (int i = 0; i < 5000 && !ended; ++i) {
        rig.manual->advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    paster.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "External script '" + script.path.string() + "' failed with exit code none (killed after 30 s)");
}

// ---- the reliable paste ------------------------------------------------------

// The application's clock over the rig's simulated time, counting the waits
// begun on it: the settle thread begins one per poll.
struct CountingClock final : platform::Clock {
    explicit CountingClock(std::shared_ptr<platform::ManualClock> c) : inner(std::move(c)) {}
    steady_time now() const override { return inner->now(); }
    system_time system_now() const override { return inner->system_now(); }
    void sleep_for(std::chrono::nanoseconds d) override {
        ++waits;
        inner->sleep_for(d);
    }
    std::shared_ptr<platform::ManualClock> inner;
    std::atomic<int> waits{0};
};

struct ReliableRig : PasteRig {
    std::shared_ptr<CountingClock> counting;
    explicit ReliableRig(std::function<void(settings::AppSettings&)> fn = {})
        : PasteRig([fn](settings::AppSettings& s) {
              s.reliable_paste = true;
              if (fn) fn(s);
          }) {
        counting = std::make_shared<CountingClock>(manual);
        app.clock = counting;
    }
    // Advances simulated time in 15 ms steps up to `total`, each step once
    // the settle thread has looked at the last one, until the transaction is
    // finished; then checks that the clipboard holds `want`. Returns the
    // simulated time that took.
    std::optional<std::chrono::milliseconds> until_clipboard(const std::string& want, std::chrono::milliseconds total) {
        int seen = counting->waits.load();
        for (std::chrono::milliseconds t{0}; t <= total; t += std::chrono::milliseconds(15)) {
            // The thread waits again (it looked), or it finished.
            for (int i = 0; i < 5000 && pending() && counting->waits.load() == seen; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            for (int i = 0; i < 5000 && pending() && manual->sleepers() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (!pending()) return clipboard_text() == want ? std::optional(t) : std::nullopt;
            seen = counting->waits.load();
            manual->advance(std::chrono::milliseconds(15));
        }
        return std::nullopt;
    }
    bool pending() {
        std::lock_guard lk(app.layer->pending_mu);
        return app.layer->pending_transaction != nullptr;
    }
};

TEST(ReliablePaste, RestoresAfterTheReadsGoQuiet) {
    ReliableRig rig;
    rig.desktop->user_copies("the user's copy");
    platform::testing::LogCapture logs;
    ASSERT_TRUE(rig.paste("Hei"));
    EXPECT_EQ(rig.desktop->app_text(), "Hei");  // the first read, at the chord
    rig.manual->advance(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.desktop->app_read_now(), "Hei");  // the second read, 50 ms later
    auto took = rig.until_clipboard("the user's copy", std::chrono::seconds(2));
    ASSERT_TRUE(took);
    EXPECT_GE(*took, std::chrono::milliseconds(200));
    EXPECT_LE(*took, std::chrono::milliseconds(200 + 2 * 15));
    EXPECT_EQ(logs.count("[reliable-paste] clipboard read "), 1);
    EXPECT_TRUE(logs.has("[reliable-paste] settling: reads went quiet"));
    EXPECT_TRUE(logs.has("[reliable-paste] restored previous clipboard"));
    EXPECT_EQ(logs.count("[reliable-paste] published transcript as lazy promise"), 1);
}

TEST(ReliablePaste, RestoresAfterEightSecondsWhenNothingReads) {
    ReliableRig rig([](settings::AppSettings& s) { s.auto_submit = true; });
    rig.desktop->set_app_reads(FakeDesktop::Reads::marker_only);  // a marker is not a read
    rig.desktop->user_copies("the user's copy");
    platform::testing::LogCapture logs;
    ASSERT_TRUE(rig.paste("Hei"));
    auto took = rig.until_clipboard("the user's copy", std::chrono::seconds(9));
    ASSERT_TRUE(took);
    EXPECT_GE(*took, std::chrono::seconds(8));
    EXPECT_LE(*took, std::chrono::seconds(8) + std::chrono::milliseconds(30));
    EXPECT_TRUE(logs.has("[reliable-paste] settling: no read within timeout, restoring anyway"));
    EXPECT_TRUE(rig.desktop->app_submits().empty());
    EXPECT_FALSE(logs.has("[reliable-paste] clipboard read"));  // the marker request was no read
}

// The paste target's paste waits for the target's read: with one it
// succeeds at the read; with none it fails once the transaction has put
// the user's clipboard back.
TEST(ReliablePaste, APasteNobodyReadsFailsOnceTheClipboardIsBack) {
    for (const auto reads : {FakeDesktop::Reads::once, FakeDesktop::Reads::marker_only}) {
        const bool read = reads == FakeDesktop::Reads::once;
        SCOPED_TRACE(read ? "read" : "not read");
        ReliableRig rig;
        rig.desktop->set_app_reads(reads);
        rig.desktop->user_copies("the user's copy");
        std::expected<clipboard::PasteDone, std::string> r;
        std::atomic<bool> done{false};
        std::thread paste([&] {
            r = clipboard::paste_read(rig.app, "Hei");
            done = true;
        });
        if (read) {
            EXPECT_TRUE(platform::testing::eventually([&] { return done.load(); }));
            EXPECT_TRUE(rig.pending()) << "it did not wait for the clipboard";
        }
        EXPECT_TRUE(rig.until_clipboard("the user's copy", std::chrono::seconds(9)));
        paste.join();
        if (read) EXPECT_TRUE(r) << r.error();
        else EXPECT_EQ(r, std::unexpected(std::string(clipboard::kNotRead)));
    }
}

// An application that follows the clipboard (a GTK terminal: its Paste waits
// for a new owner's types) gets the chord once it has asked for the types,
// however late within the bound; one that follows it and never asks gets
// the chord when the bound has passed, and its paste does nothing; one that
// does not follow the clipboard gets the chord at once, without the old
// fixed delay before it (which is the paste without the transaction's).
TEST(ReliablePaste, TheChordWaitsForTheTypesQuestionOfAnApplicationThatAsksIt) {
    struct Case {
        const char* name;
        bool follows;
        std::optional<std::chrono::milliseconds> asks_after;
        bool lands;
    };
    const Case cases[] = {
        {"it asks 40 ms after the offer", true, std::chrono::milliseconds(40), true},
        {"it asks 200 ms after the offer", true, std::chrono::milliseconds(200), true},
        {"it never asks", true, std::nullopt, false},
        {"it does not follow the clipboard", false, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableRig rig([&](settings::AppSettings& s) { s.paste_delay_ms = 60; });
        rig.desktop->user_copies("the user's copy");
        rig.desktop->set_app_lags_clipboard_owner(c.follows);
        const long before = rig.desktop->pasteboard()->change_count();
        std::expected<clipboard::PasteDone, std::string> r;
        std::thread paste([&] { r = clipboard::paste_read(rig.app, "Hei"); });
        EXPECT_TRUE(platform::testing::eventually([&] { return rig.desktop->pasteboard()->change_count() > before; }));
        if (c.follows) {
            // Simulated time, a millisecond at a time: no chord until it asked.
            // It asks while the paste sleeps, before the millisecond it asks
            // at: the paste then wakes to find the question, however late
            // its thread runs (asked after its wake, the question waited for
            // a millisecond that never came).
            const auto until = c.asks_after.value_or(paste_tx::kTypesAskedBound);
            for (std::chrono::milliseconds t{0}; t < until; ++t) {
                ASSERT_TRUE(platform::testing::eventually([&] { return rig.manual->sleepers() > 0; }));
                ASSERT_TRUE(rig.desktop->app_chords().empty()) << "the chord came " << t.count() << " ms after the offer";
                if (c.asks_after && t + std::chrono::milliseconds(1) == until) rig.desktop->app_takes_in_clipboard_owner();
                rig.manual->advance(std::chrono::milliseconds(1));
            }
        }
        EXPECT_TRUE(platform::testing::eventually([&] { return rig.desktop->app_chords().size() == 1; }));
        EXPECT_TRUE(platform::testing::eventually([&] { return rig.pending(); }));
        EXPECT_TRUE(rig.until_clipboard("the user's copy", std::chrono::seconds(9)));
        paste.join();
        EXPECT_EQ(rig.desktop->app_text(), c.lands ? "Hei" : "");
        if (c.lands) EXPECT_TRUE(r) << r.error();
        else EXPECT_EQ(r, std::unexpected(std::string(clipboard::kNotRead)));
    }
}

// An application that follows the clipboard takes in a new offer only when
// its main thread runs, and a chord before that does nothing. Where the
// clipboard cannot tell whether it asked for the types (Wayland), the chord
// waits until that thread has run since the offer and slept, or has had a
// turn of its own; one that sleeps throughout (it does not follow the
// clipboard) gets it at the old bound, one stopped throughout at the
// longest, and one whose process cannot be watched at the old bound. Where
// the clipboard tells (X11), a starved application's question is waited for
// past its bound.
TEST(ReliablePaste, TheChordWaitsForTheApplicationsTurnAfterTheOffer) {
    using State = platform::input::ThreadActivity::State;
    using std::chrono::milliseconds;
    // The application's part in the millisecond from `t` after the offer.
    using Script = std::function<void(FakeDesktop&, milliseconds t)>;
    const auto runs_at = [](milliseconds at) {
        return [at](FakeDesktop& d, milliseconds t) {
            if (t == at) {
                d.set_app_thread(State::runnable);
                d.app_thread_runs(std::chrono::microseconds(500));
                d.set_app_thread(State::asleep);
            }
        };
    };
    struct Case {
        const char* name;
        bool tells = false;
        bool follows = true;
        std::optional<State> thread;
        Script script;
        milliseconds chord_at;
        bool lands;
    };
    const milliseconds starved{500};
    const Case cases[] = {
        {"idle: it runs at the offer and sleeps", false, true, State::asleep, runs_at(milliseconds(0)),
         milliseconds(1) + paste_tx::kTakeInQuiet, true},
        {"starved: runnable without processor time, then it runs and sleeps", false, true, State::runnable,
         runs_at(starved), starved + milliseconds(1) + paste_tx::kTakeInQuiet, true},
        {"busy of its own accord", false, true, State::runnable,
         [](FakeDesktop& d, milliseconds) { d.app_thread_runs(milliseconds(1)); }, paste_tx::kTakeInTurn, true},
        {"stopped throughout", false, true, State::stopped, {}, paste_tx::kTakeInBound, false},
        {"asleep throughout: it does not follow the clipboard", false, false, State::asleep, {},
         paste_tx::kTypesUnknownBound, true},
        {"its process cannot be watched", false, false, std::nullopt, {}, paste_tx::kTypesUnknownBound, true},
        {"a clipboard that tells: it asks once it runs, starved past the question's bound", true, true,
         State::runnable, runs_at(starved), starved + milliseconds(1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableRig rig;
        rig.desktop->user_copies("the user's copy");
        rig.desktop->set_app_lags_clipboard_owner(c.follows);
        rig.desktop->set_pasteboard_tells_asks(c.tells);
        rig.desktop->set_app_thread(c.thread);
        const long before = rig.desktop->pasteboard()->change_count();
        std::expected<clipboard::PasteDone, std::string> r;
        std::thread paste([&] { r = clipboard::paste_read(rig.app, "Hei"); });
        ASSERT_TRUE(platform::testing::eventually([&] { return rig.desktop->pasteboard()->change_count() > before; }));
        // Simulated time a millisecond at a time, each once the paste has
        // looked at the last one and sleeps again (or sent the chord).
        const auto soon = [](auto&& done) {
            for (int i = 0; i < 200000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
            return done();
        };
        std::optional<milliseconds> chord;
        for (milliseconds t{0}; t <= paste_tx::kTakeInBound + milliseconds(10) && !chord; ++t) {
            ASSERT_TRUE(soon([&] { return rig.manual->sleepers() > 0; }));
            if (!rig.desktop->app_chords().empty()) chord = t;
            if (chord) break;
            if (c.script) c.script(*rig.desktop, t);
            const int seen = rig.counting->waits.load();
            rig.manual->advance(milliseconds(1));
            ASSERT_TRUE(soon([&] { return rig.counting->waits.load() > seen; }));
        }
        ASSERT_TRUE(chord) << "no chord";
        EXPECT_EQ(chord->count(), c.chord_at.count());
        EXPECT_TRUE(rig.until_clipboard("the user's copy", std::chrono::seconds(9)));
        paste.join();
        EXPECT_EQ(rig.desktop->app_text(), c.lands ? "Hei" : "");
        if (c.lands) EXPECT_TRUE(r) << r.error();
        else EXPECT_EQ(r, std::unexpected(std::string(clipboard::kNotRead)));
    }
}

TEST(ReliablePaste, LeavesANewerCopyAlone) {
    ReliableRig rig;
    rig.desktop->set_app_reads(FakeDesktop::Reads::none);
    rig.desktop->user_copies("old");
    platform::testing::LogCapture logs;
    ASSERT_TRUE(rig.paste("Hei"));
    rig.desktop->user_copies("newer");
    ASSERT_TRUE(rig.until_clipboard("newer", std::chrono::milliseconds(100)));
    EXPECT_TRUE(logs.has("[reliable-paste] settling: clipboard ownership lost"));
    EXPECT_TRUE(logs.has("[reliable-paste] clipboard changed externally; leaving it untouched"));
}

TEST(ReliablePaste, SubmitsOnlyIntoTheWindowThatHadTheChord) {
    for (bool moved : {false, true}) {
        ReliableRig rig([](settings::AppSettings& s) { s.auto_submit = true; });
        rig.desktop->user_copies("old");
        ASSERT_TRUE(rig.paste("Hei"));
        if (moved) rig.desktop->set_app_focused(false);
        ASSERT_TRUE(rig.until_clipboard("old", std::chrono::seconds(1)));
        rig.desktop->set_app_focused(true);
        EXPECT_EQ(rig.desktop->app_text(), moved ? "Hei" : "Hei\n");
        EXPECT_EQ(rig.desktop->app_submits(), moved ? std::vector<std::string>{} : std::vector<std::string>{"enter"});
    }
}

TEST(ReliablePaste, TheNextPasteFinishesThePendingOneFirst) {
    ReliableRig rig([](settings::AppSettings& s) { s.auto_submit = true; });
    rig.desktop->user_copies("the user's copy");
    ASSERT_TRUE(rig.paste("first"));
    ASSERT_TRUE(rig.paste(" second"));
    EXPECT_EQ(rig.desktop->app_text(), "first\n second");  // the first was read, so it was submitted
    EXPECT_EQ(rig.desktop->app_submits().size(), 1u);
    ASSERT_TRUE(rig.until_clipboard("the user's copy", std::chrono::seconds(1)));
}

TEST(ReliablePaste, CopyToClipboardLeavesTheTranscriptConcealed) {
    ReliableRig rig([](settings::AppSettings& s) { s.clipboard_handling = settings::ClipboardHandling::CopyToClipboard; });
    rig.desktop->user_copies("old");
    ASSERT_TRUE(rig.paste("Hei"));
    ASSERT_TRUE(rig.until_clipboard("Hei", std::chrono::seconds(1)));
    EXPECT_EQ(rig.clipboard_types(), (std::vector<std::string>{pb::kTextType, pb::kTransientType, pb::kConcealedType,
                                                               pb::kAutoGeneratedType}));
}

TEST(ReliablePaste, AFailedChordRestoresQuicklyAndTheSettleThreadFinishesWhenTheMainThreadCannot) {
    ReliableRig rig;
    rig.desktop->user_copies("old");
    rig.desktop->fail_synth_steps({1});
    platform::testing::LogCapture logs;
    ASSERT_TRUE(rig.paste("Hei"));  // a failed chord is not the paste's failure
    rig.stop_main_runner();
    rig.main.set_refuse(true);
    auto took = rig.until_clipboard("old", std::chrono::seconds(1));
    ASSERT_TRUE(took);
    EXPECT_GE(*took, std::chrono::milliseconds(500));
    EXPECT_TRUE(logs.has("[reliable-paste] failed to send paste chord: Failed to press modifier key: synthetic failure"));
    EXPECT_TRUE(logs.has("[reliable-paste] settling: chord injection failed, restoring quickly"));
}

TEST(ReliablePaste, TheExitPathFinishesAPendingPaste) {
    ReliableRig rig;
    rig.desktop->set_app_reads(FakeDesktop::Reads::none);
    rig.desktop->user_copies("old");
    ASSERT_TRUE(rig.paste("Hei"));
    paste_tx::finish_pending(rig.app);
    EXPECT_EQ(rig.clipboard_text(), "old");
}

// A quit that comes while a paste is being sent (before it is pending) ends
// that paste too: its wait for the window's read ends at once, and the
// user's clipboard is back, instead of both waiting out the read's bound.
TEST(ReliablePaste, APasteSentAfterTheExitPathEndsAtOnce) {
    ReliableRig rig;
    rig.desktop->set_app_reads(FakeDesktop::Reads::none);
    rig.desktop->user_copies("old");
    paste_tx::finish_pending(rig.app);
    std::expected<clipboard::PasteDone, std::string> r;
    std::atomic<bool> done{false};
    std::thread paste([&] {
        r = clipboard::paste_read(rig.app, "Hei");
        done = true;
    });
    const bool ended = platform::testing::eventually([&] { return done.load(); });
    for (int i = 0; i < 100 && !done; ++i) {  // frees a paste that waits on simulated time
        rig.manual->advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    paste.join();
    EXPECT_TRUE(ended) << "the paste waited for a read after the quit";
    EXPECT_EQ(r, std::unexpected(std::string(clipboard::kWaitEnded)));
    EXPECT_EQ(rig.clipboard_text(), "old");
    EXPECT_FALSE(rig.pending());
}

TEST(ReliablePaste, FallsBackWithoutTheSimulator) {
    PasteRig rig([](settings::AppSettings& s) { s.reliable_paste = true; });
    rig.desktop->user_copies("old");
    rig.state.reset(new platform::shell::ManagedState());  // no simulator
    rig.app.state = rig.state.get();
    platform::testing::LogCapture logs;
    auto r = rig.paste("Hei");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Input simulator state is not initialized");
    EXPECT_TRUE(logs.has("Reliable paste unavailable (Input simulator state is not initialized); falling back to legacy paste"));
    EXPECT_EQ(rig.clipboard_text(), "old");
}

}  // namespace
