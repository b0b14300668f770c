// The Wayland input layer against a real compositor: headless sway, the
// user's keyboard, and native windows (GTK and foot) holding the focus.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/input/wayland.h"
#include "platform/pasteboard/wayland_pasteboard.h"
#include "platform/testing/spawn.h"
#include "platform/testing/sway.h"
#include "platform/testing/unruly_clipboard_owner.h"
#include "platform/testing/x11_paste_target.h"
#include "platform/testing/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace pt = platform::testing;
namespace pb = platform::pasteboard;
using platform::input::KeyDirection;
using platform::input::NamedKey;
using platform::input::SynthKey;

// The desktop of one test: the compositor, the user's keyboard, and this
// process inside the session.
struct Session {
    pt::HeadlessSway sway;
    std::unique_ptr<pt::WaylandKeyboard> keyboard;
    std::unique_ptr<pt::ScopedEnv> env;
    std::string why;
    explicit Session(const std::string& layout = "us", const std::string& variant = "") {
        if (!sway.ok()) {
            why = sway.error();
            return;
        }
        auto k = pt::WaylandKeyboard::start(sway.socket(), layout, variant);
        if (!k) {
            why = k.error();
            return;
        }
        keyboard = std::move(*k);
        auto vars = sway.env();
        vars["XDG_RUNTIME_DIR"] = std::nullopt;
        env = std::make_unique<pt::ScopedEnv>(vars);
    }
    bool ok() const { return keyboard != nullptr; }
};

// wl-copy's own clipboard (or primary selection): the user's.
bool wl_copy(const std::string& text, pb::Selection selection = pb::Selection::clipboard) {
    const pt::TempDir dir("vokra-wl-copy");
    std::ofstream(dir.path() / "in") << text;
    const auto sh = std::string(selection == pb::Selection::primary ? "wl-copy --primary" : "wl-copy") + " < '" +
                    (dir.path() / "in").string() + "'";
    auto s = pt::spawn_child("sh", {"sh", "-c", sh}, {}, {}, {});
    int status = 0;
    return s.pid > 0 && ::waitpid(s.pid, &status, 0) == s.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> wl_paste(pb::Selection selection = pb::Selection::clipboard) {
    const pt::TempDir dir("vokra-wl-paste");
    std::vector<std::string> argv{"wl-paste", "--no-newline"};
    if (selection == pb::Selection::primary) argv.push_back("--primary");
    auto s = pt::spawn_child("wl-paste", argv, {}, dir.path() / "out", {});
    int status = 0;
    if (s.pid <= 0 || ::waitpid(s.pid, &status, 0) != s.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    std::ifstream in(dir.path() / "out");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::expected<void, std::string> chord(platform::input::KeySynth& k, const std::vector<SynthKey>& mods, SynthKey key) {
    for (const auto& m : mods)
        if (auto r = k.key(m, KeyDirection::press); !r) return r;
    auto r = k.key(key, KeyDirection::click);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) (void)k.key(*it, KeyDirection::release);
    return r;
}

// Each paste chord into the window that answers it: the clipboard set
// through data control is what lands, and the V of the chord is the key that
// writes "v" on the session's layout.
TEST(WaylandInput, PasteChordsLandInNativeWindows) {
    struct Case {
        const char* what;
        const char* layout;
        const char* variant;
        bool foot;
        std::vector<NamedKey> mods;
        bool v;  // the V key, else Insert
    };
    const Case cases[] = {
        {"Ctrl+V into GTK", "us", "", false, {NamedKey::Control}, true},
        {"Ctrl+V into GTK on Dvorak", "us", "dvorak", false, {NamedKey::Control}, true},
        {"Shift+Insert into GTK", "us", "", false, {NamedKey::Shift}, false},
        {"Ctrl+Shift+V into foot", "us", "", true, {NamedKey::Control, NamedKey::Shift}, true},
        {"Ctrl+Shift+V into foot on Norwegian", "no", "", true, {NamedKey::Control, NamedKey::Shift}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(c.layout, c.variant);
        if (!s.ok()) GTEST_SKIP() << s.why;
        std::unique_ptr<pt::WaylandField> field;
        if (c.foot) {
            auto f = pt::FootField::start(s.sway);
            if (!f) GTEST_SKIP() << f.error();
            field = std::move(*f);
        } else {
            auto f = pt::WaylandTextField::start(s.sway, VOKRA_WAYLAND_TEXT_FIELD);
            ASSERT_TRUE(f) << f.error();
            field = std::move(*f);
        }
        auto board = pb::make_wayland_pasteboard();
        ASSERT_TRUE(board) << board.error();
        auto synth = platform::input::make_wayland_key_synth();
        ASSERT_TRUE(synth) << synth.error();
        const std::string text = std::string("limt inn ") + c.what;
        ASSERT_TRUE((*board)->write({{{pb::kTextType, text}}}));
        std::vector<SynthKey> mods;
        for (auto m : c.mods) mods.push_back(SynthKey::named(m));
        SynthKey key = SynthKey::named(NamedKey::Insert);
        if (c.v) {
            auto v = (*synth)->code_for_character(U'v');
            ASSERT_TRUE(v) << v.error();
            key = SynthKey::code(*v);
        }
        ASSERT_TRUE(chord(**synth, mods, key));
        EXPECT_TRUE(field->wait_for_text(text, 20s)) << field->text();
    }
}

// Direct typing writes the text as it is, characters the layout lacks too,
// and leaves the session's keymap in place for the keys after it.
TEST(WaylandInput, DirectTypingWritesEveryCharacter) {
    Session s;
    if (!s.ok()) GTEST_SKIP() << s.why;
    auto field = pt::WaylandTextField::start(s.sway, VOKRA_WAYLAND_TEXT_FIELD);
    ASSERT_TRUE(field) << field.error();
    auto synth = platform::input::make_wayland_key_synth();
    ASSERT_TRUE(synth) << synth.error();
    const std::string text = "Hei, Åse! 3 × 4 € ✓";
    auto typed = (*synth)->fast_text(text);
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_TRUE(*typed);
    ASSERT_TRUE((*field)->wait_for_text(text, 20s)) << (*field)->text();
    ASSERT_TRUE((*synth)->key(SynthKey::character(U'q'), KeyDirection::click));
    EXPECT_TRUE((*field)->wait_for_text(text + "q", 20s)) << (*field)->text();
}

// The clipboard and the seat's primary selection, each through data
// control without touching the other: another client's text is read, our
// own offer is read by wl-paste, the user's text put back is theirs, and
// someone else's copy (or selection) is a change and ends our offer.
TEST(WaylandInput, TheClipboardAndThePrimarySelectionAreReadSetAndPutBack) {
    Session s;
    if (!s.ok()) GTEST_SKIP() << s.why;
    using pb::Selection;
    for (const Selection selection : {Selection::clipboard, Selection::primary}) {
        const Selection other = selection == Selection::primary ? Selection::clipboard : Selection::primary;
        SCOPED_TRACE(selection == Selection::primary ? "the primary selection" : "the clipboard");
        if (!wl_copy("brukerens tekst", selection) || !wl_copy("den andre", other)) GTEST_SKIP() << "wl-clipboard is missing";
        auto board = pb::make_wayland_pasteboard(selection);
        ASSERT_TRUE(board) << board.error();
        auto types = (*board)->item_types();
        ASSERT_EQ(types.size(), 1u);
        pb::Item saved;
        for (const auto& t : types[0])
            if (auto d = (*board)->data(0, t)) saved.push_back({t, *d});
        EXPECT_EQ((*board)->data(0, pb::kTextType), std::optional<std::string>("brukerens tekst"));
        const long before = (*board)->change_count();
        ASSERT_TRUE((*board)->write({{{pb::kTextType, "diktat"}}}));
        EXPECT_GT((*board)->change_count(), before);
        EXPECT_EQ(wl_paste(selection), std::optional<std::string>("diktat"));
        EXPECT_EQ(wl_paste(other), std::optional<std::string>("den andre"));
        ASSERT_TRUE((*board)->write({saved}));
        EXPECT_EQ(wl_paste(selection), std::optional<std::string>("brukerens tekst"));
        // A change of the other selection is none of this one's.
        const long mine = (*board)->change_count();
        ASSERT_TRUE(wl_copy("annet", other));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ((*board)->change_count(), mine);
        ASSERT_TRUE(wl_copy("ny", selection));
        const auto end = std::chrono::steady_clock::now() + 10s;
        while ((*board)->change_count() == mine && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        EXPECT_GT((*board)->change_count(), mine);
        EXPECT_EQ((*board)->data(0, pb::kTextType), std::optional<std::string>("ny"));
    }
}

// A read within a bound ends by its deadline however the owner sends (not at
// all, a few bytes and then nothing, a byte at a time), or once it has sent
// more than the cap.
TEST(WaylandInput, ABoundedReadEndsByItsDeadlineOrAtTheCap) {
    using pt::Unruly;
    Session s;
    if (!s.ok()) GTEST_SKIP() << s.why;
    auto board = pb::make_wayland_pasteboard();
    ASSERT_TRUE(board) << board.error();
    // An owner that sends more than the cap is read to the cap, however
    // slowly its bytes come through on a busy machine: its deadline is one
    // no read reaches. The others never finish, and their reads end by a
    // short deadline, well before the longest any read may take.
    struct Case {
        Unruly how;
        pb::ReadFault fault;
        std::chrono::milliseconds deadline;
    };
    const Case cases[] = {{Unruly::stalls, pb::ReadFault::late, 300ms},
                          {Unruly::trickles, pb::ReadFault::late, 300ms},
                          {Unruly::huge, pb::ReadFault::too_large, 60s},
                          {Unruly::silent, pb::ReadFault::late, 300ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(pt::name_of(c.how));
        const long before = (*board)->change_count();
        auto owner = pt::UnrulyClipboardOwner::start(c.how, pt::UnrulyClipboardOwner::Server::wayland, "brukerens tekst");
        ASSERT_TRUE(owner) << owner.error();
        pt::ServedClipboardOwner served(std::move(*owner));
        const auto end = std::chrono::steady_clock::now() + 10s;
        while ((*board)->change_count() == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        const auto start = std::chrono::steady_clock::now();
        const pb::ReadBound bound{start + c.deadline, 1024u * 1024};
        auto types = (*board)->types_within(bound);
        ASSERT_TRUE(types);
        ASSERT_EQ(types->size(), 1u);
        EXPECT_EQ((*board)->read_within(0, pb::kTextType, bound), std::unexpected(c.fault));
        if (c.fault == pb::ReadFault::late) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        }
    }
}

// Notes the processes each read of a lazy offer names.
class ExpectingProvider : public pb::LazyProvider {
public:
    std::string provide(const std::string& type) override { return provide(type, {}); }
    std::string provide(const std::string& type, const pb::Reader& reader) override {
        if (type != pb::kTextType) return "";
        std::lock_guard lk(mu);
        readers.push_back(reader);
        return "lazy text";
    }
    std::vector<std::int32_t> expected_readers() override {
        std::lock_guard lk(mu);
        return expected;
    }
    void owner_lost() override {}
    std::mutex mu;
    std::vector<std::int32_t> expected;
    std::vector<pb::Reader> readers;
};

// The compositor does not say who reads: a read is named by the expected
// process that holds the reading end of its pipe, itself or through a child
// (wl-paste hands the pipe to a cat of its own). wl-paste is not sway, which
// is expected; then it is expected itself.
TEST(WaylandInput, AReadIsNamedByTheExpectedProcessHoldingItsPipe) {
    Session s;
    if (!s.ok()) GTEST_SKIP() << s.why;
    if (!wl_copy("brukerens tekst")) GTEST_SKIP() << "wl-clipboard is missing";
    auto board = pb::make_wayland_pasteboard();
    ASSERT_TRUE(board) << board.error();
    auto provider = std::make_shared<ExpectingProvider>();
    provider->expected = {static_cast<std::int32_t>(s.sway.pid())};
    ASSERT_TRUE((*board)->declare_lazy({pb::kTextType}, provider));
    EXPECT_EQ(wl_paste(), std::optional<std::string>("lazy text"));
    // The next reader waits on a fifo until it is expected, then reads.
    const pt::TempDir dir("vokra-wl-reader");
    const auto fifo = dir.path() / "go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sh = "cat '" + fifo.string() + "' > /dev/null && exec wl-paste --no-newline";
    auto reader = pt::spawn_child("sh", {"sh", "-c", sh}, {}, dir.path() / "out", {});
    ASSERT_GT(reader.pid, 0);
    {
        std::lock_guard lk(provider->mu);
        provider->expected.push_back(reader.pid);
    }
    std::ofstream(fifo).flush();
    int status = 0;
    ASSERT_EQ(::waitpid(reader.pid, &status, 0), reader.pid);
    std::ifstream out(dir.path() / "out");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "lazy text");
    std::lock_guard lk(provider->mu);
    ASSERT_EQ(provider->readers.size(), 2u);
    EXPECT_TRUE(provider->readers[0].pids_known);
    EXPECT_TRUE(provider->readers[0].pids.empty()) << testing::PrintToString(provider->readers[0].pids);
    EXPECT_EQ(provider->readers[1].pids, std::vector<std::int32_t>{reader.pid});
}

// The focused window as sway names it: a native one by its process, its
// application id and its program; an XWayland one by its class only (its
// reads of the clipboard come from XWayland); none without sway's socket.
TEST(WaylandInput, TheFocusedApplicationIsSwaysFocusedWindow) {
    pt::HeadlessSway sway({.xwayland = true});
    if (!sway.ok()) GTEST_SKIP() << sway.error();
    auto vars = sway.env();
    vars["XDG_RUNTIME_DIR"] = std::nullopt;
    pt::ScopedEnv env(vars);
    auto desktop = platform::input::make_wayland_desktop();
    auto foot = pt::FootField::start(sway);
    if (!foot) GTEST_SKIP() << foot.error();
    const auto native = desktop->focused_app();
    EXPECT_EQ(native.pids, std::vector<std::int32_t>{(*foot)->pid()});
    for (const char* name : {"vokra-test-foot", "foot"})
        EXPECT_NE(std::find(native.names.begin(), native.names.end(), name), native.names.end())
            << name << " in " << testing::PrintToString(native.names);
    auto x = pt::X11PasteTarget::start({});
    ASSERT_TRUE(x) << x.error();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (sway.focused_pid() != ::getpid() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sway.focused_pid(), ::getpid()) << "the XWayland window never had the focus";
    const auto xwayland = desktop->focused_app();
    EXPECT_TRUE(xwayland.pids.empty()) << testing::PrintToString(xwayland.pids);
    EXPECT_FALSE(xwayland.names.empty());
    pt::ScopedEnv without({{"SWAYSOCK", std::nullopt}});
    EXPECT_TRUE(desktop->focused_app().names.empty());
}

// Each desktop tells what a process's main thread is doing (the focused
// application's, whose turn the paste waits for): asleep in `sleep`,
// runnable and gaining processor time while it spins, stopped with that time
// kept, and nothing once it has ended, reaped or not.
TEST(WaylandInput, TheDesktopsTellWhatAProcesssMainThreadIsDoing) {
    using State = platform::input::ThreadActivity::State;
    const std::shared_ptr<platform::input::Desktop> desktops[] = {platform::input::make_wayland_desktop(),
                                                                  platform::input::make_x11_desktop()};
    const auto asleep = pt::spawn_child("sleep", {"sleep", "60"}, {});
    const auto spins = pt::spawn_child("sh", {"sh", "-c", "while :; do :; done"}, {});
    ASSERT_GT(asleep.pid, 0) << asleep.error;
    ASSERT_GT(spins.pid, 0) << spins.error;
    const auto within = [](auto&& done) {
        for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(2ms);
        return done();
    };
    const auto in_state = [](platform::input::Desktop& d, pid_t pid, State state) {
        const auto a = d.activity(pid);
        return a && a->state == state;
    };
    for (const auto& d : desktops) {
        EXPECT_TRUE(within([&] { return in_state(*d, asleep.pid, State::asleep); }));
        const auto first = d->activity(spins.pid);
        ASSERT_TRUE(first);
        EXPECT_TRUE(within([&] {
            const auto a = d->activity(spins.pid);
            return a && a->state == State::runnable && a->cpu >= first->cpu + 5ms;
        }));
    }
    ::kill(spins.pid, SIGSTOP);
    for (const auto& d : desktops) {
        EXPECT_TRUE(within([&] { return in_state(*d, spins.pid, State::stopped); }));
        const auto stopped = d->activity(spins.pid);
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(d->activity(spins.pid)->cpu, stopped->cpu);
    }
    ::kill(spins.pid, SIGKILL);
    for (const auto& d : desktops) EXPECT_TRUE(within([&] { return !d->activity(spins.pid); })) << "an ended process";
    ASSERT_TRUE(pt::reap_within(spins.pid, 10s));
    ::kill(asleep.pid, SIGKILL);
    ASSERT_TRUE(pt::reap_within(asleep.pid, 10s));
    for (const auto& d : desktops) {
        EXPECT_FALSE(d->activity(spins.pid));
        EXPECT_FALSE(d->activity(asleep.pid));
        EXPECT_FALSE(d->activity(-1));
    }
}

// Without a compositor each layer fails with a reason, never a crash.
TEST(WaylandInput, WithoutACompositorEachLayerSaysWhy) {
    pt::ScopedEnv none(std::map<std::string, std::optional<std::string>>{{"WAYLAND_DISPLAY", "/nonexistent/wayland-9"}});
    auto synth = platform::input::make_wayland_key_synth();
    ASSERT_FALSE(synth);
    EXPECT_NE(synth.error().find("/nonexistent/wayland-9"), std::string::npos) << synth.error();
    auto board = pb::make_wayland_pasteboard();
    ASSERT_FALSE(board);
    EXPECT_NE(board.error().find("cannot connect"), std::string::npos) << board.error();
}

}  // namespace
