// The Wayland input layer against a real compositor: headless sway, the
// user's keyboard, and native windows (GTK and foot) holding the focus.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "platform/input/wayland.h"
#include "platform/pasteboard/wayland_pasteboard.h"
#include "platform/testing/spawn.h"
#include "platform/testing/sway.h"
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

// wl-copy's own clipboard: the user's.
bool wl_copy(const std::string& text) {
    const pt::TempDir dir("vokra-wl-copy");
    std::ofstream(dir.path() / "in") << text;
    const auto sh = "wl-copy < '" + (dir.path() / "in").string() + "'";
    auto s = pt::spawn_child("sh", {"sh", "-c", sh}, {}, {}, {});
    int status = 0;
    return s.pid > 0 && ::waitpid(s.pid, &status, 0) == s.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> wl_paste() {
    const pt::TempDir dir("vokra-wl-paste");
    auto s = pt::spawn_child("wl-paste", {"wl-paste", "--no-newline"}, {}, dir.path() / "out", {});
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

// The clipboard: another client's text is read through data control, our
// own offer is read by wl-paste, and the user's text put back is theirs.
TEST(WaylandInput, TheClipboardIsReadSetAndPutBack) {
    Session s;
    if (!s.ok()) GTEST_SKIP() << s.why;
    if (!wl_copy("brukerens tekst")) GTEST_SKIP() << "wl-clipboard is missing";
    auto board = pb::make_wayland_pasteboard();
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
    EXPECT_EQ(wl_paste(), std::optional<std::string>("diktat"));
    ASSERT_TRUE((*board)->write({saved}));
    EXPECT_EQ(wl_paste(), std::optional<std::string>("brukerens tekst"));
    // Someone else's copy is a change and ends our offer.
    const long mine = (*board)->change_count();
    ASSERT_TRUE(wl_copy("ny"));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while ((*board)->change_count() == mine && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_GT((*board)->change_count(), mine);
    EXPECT_EQ((*board)->data(0, pb::kTextType), std::optional<std::string>("ny"));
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
