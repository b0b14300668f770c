// Application kinds from the built-in table, table loading, the frontmost
// application's kind and the picker check, over scripted platform layers.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "sorvi/app_context/frontmost.h"

namespace {

using namespace sorvi::app_context;
using K = AppKind;

AppId mac(std::string id) { return BundleId{std::move(id)}; }
AppId win(std::string exe) { return ExecutableName{std::move(exe)}; }

TEST(AppKind, ShippedTableResolvesByIdPrefixAndExecutable) {
    const auto& table = AppKindTable::shipped();
    ASSERT_FALSE(table.empty()) << "the built-in table did not load";
    struct Case {
        AppId id;
        K kind;
    };
    const std::vector<Case> cases = {
        {mac("COM.APPLE.MAIL"), K::epost},
        {mac("com.jetbrains.intellij.ce"), K::ki_og_terminal},
        {mac("com.jetbrains"), K::annet},  // the prefix ends with its dot
        {mac("com.google.Chrome"), K::annet},
        {mac("com.google.Chrome.app.mdpkiolbdkhdjpekfbkbmhigcaggjagi"), K::jobbchat},
        {mac("com.google.Chrome.app.other"), K::annet},
        {mac("net.whatsapp.WhatsApp"), K::meldinger},
        {mac("md.obsidian"), K::dokument},
        {mac("dev.warp.Warp-Stable"), K::ki_og_terminal},
        {mac("no.vokra.app"), K::annet},
        {mac("no.vokra.app.dev"), K::annet},
        {mac("com.unknown.thing"), K::annet},
        {win("Code - Insiders.EXE"), K::ki_og_terminal},
        {win("OUTLOOK.exe"), K::epost},
        {win("Teams.exe"), K::jobbchat},
        {win("com.jetbrains.rider"), K::annet},  // prefixes are for bundle identifiers
        {win("com.apple.mail"), K::annet},
        {std::monostate{}, K::annet},
    };
    for (const auto& c : cases) {
        const std::string shown = std::visit(
            [](const auto& v) -> std::string {
                if constexpr (requires { v.value; }) return v.value;
                return "(none)";
            },
            c.id);
        EXPECT_EQ(table.kind_of(c.id), c.kind) << shown;
    }
}

TEST(AppKind, NamesRoundTripInOrder) {
    std::vector<std::string> names;
    for (K k : kAllKinds) {
        names.emplace_back(name(k));
        EXPECT_EQ(app_kind_from_name(name(k)), k);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ki_og_terminal", "epost", "meldinger", "jobbchat", "dokument", "annet"}));
    EXPECT_EQ(app_kind_from_name("chat"), std::nullopt);
    EXPECT_EQ(nlohmann::json(K::jobbchat).dump(), "\"jobbchat\"");
    EXPECT_EQ(nlohmann::json("dokument").get<K>(), K::dokument);
    for (const char* bad : {R"("chat")", "3", R"("Epost")"})
        EXPECT_THROW(nlohmann::json::parse(bad).get<K>(), nlohmann::json::exception) << bad;
}

TEST(AppKindTable, BuildRefusesBrokenTables) {
    struct Case {
        std::string json, error;
    };
    const std::vector<Case> cases = {
        {R"({"version": 1})", "missing field `kinds`"},
        {R"({"kinds": {"chat": {}}})", "unknown kind chat"},
        {R"({"kinds": {"epost": {"mac": ["com.apple.Mail"]}, "dokument": {"mac": ["COM.apple.mail"]}}})",
         "COM.apple.mail is listed as epost and dokument"},
        {R"({"kinds": {"epost": {"mac": ["a.b", "A.B"]}}})", "A.B is listed as epost and epost"},
        {R"({"kinds": {"epost": {"windows": ["x.exe"]}, "annet": {"windows": ["X.EXE"]}}})",
         "X.EXE is listed as epost and annet"},
        {R"({"kinds": {"epost": {"mac": ["a"], "mac": ["b"]}}})", "duplicate field `mac`"},
        {R"({"kinds": {"epost": {"mac": "a"}}})", "invalid type: `mac` is not a sequence"},
        {R"({"kinds": {"epost": {"windows": [1]}}})", "invalid type: `windows` holds a non-string"},
    };
    for (const auto& c : cases) {
        auto built = AppKindTable::build(c.json);
        ASSERT_FALSE(built.has_value()) << c.json;
        EXPECT_EQ(built.error(), c.error) << c.json;
    }
    auto malformed = AppKindTable::build(R"({"kinds": )");
    ASSERT_FALSE(malformed.has_value());
    EXPECT_NE(malformed.error().find("parse error"), std::string::npos) << malformed.error();
}

TEST(AppKindTable, BuildAcceptsWhatTheFormatAllows) {
    // Extra keys, repeated prefixes (first in order wins), missing arrays, an
    // identifier in one kind's "mac" and another's "windows", and keys that
    // repeat outside a kind.
    auto built = AppKindTable::build(R"({
        "comment": {"x": {"y": 1, "y": 2}}, "version": 1,
        "kinds": {
            "dokument": {"mac_prefix": ["org.", "org.editor."], "windows": ["same.id"]},
            "ki_og_terminal": {"mac_prefix": ["org."], "mac": ["same.id", "ÉCOLE.App"]},
            "epost": {}
        }})");
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->kind_of(mac("org.editor.x")), K::dokument);
    EXPECT_EQ(built->kind_of(mac("same.id")), K::ki_og_terminal);
    EXPECT_EQ(built->kind_of(win("same.id")), K::dokument);
    EXPECT_EQ(built->kind_of(mac("école.app")), K::ki_og_terminal);  // lower-cased beyond ASCII
}

std::mutex warnings_mu;
std::vector<std::string> warnings;
void capture(platform::log::Level level, std::string_view target, std::string_view text) {
    std::lock_guard lock(warnings_mu);
    if (level == platform::log::Level::warn) warnings.push_back(std::string(target) + " " + std::string(text));
}

TEST(AppKindTable, UnusableTableLeavesEveryAppAnnetWithAWarning) {
    platform::log::set_sink(capture);
    const auto table = AppKindTable::load(
        R"({"kinds": {"epost": {"mac": ["com.apple.mail"]}, "dokument": {"mac": ["com.apple.mail"]}}})");
    platform::log::set_sink(nullptr);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.kind_of(mac("com.apple.mail")), K::annet);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "orvik_app_lib::sorvi::app_context apps.json did not load (com.apple.mail is listed as epost and "
              "dokument); every app is Andre apper");
}

struct Frontmost : testing::Test {
    static constexpr std::int32_t kOwnPid = 4242;
    FrontmostKind ask() { return frontmost_kind(workspace, secure, AppKindTable::shipped(), kOwnPid); }
    platform::workspace::ScriptedWorkspace workspace;
    platform::input::ScriptedSecureInput secure;
};

TEST_F(Frontmost, KindFollowsTheFrontmostApplication) {
    struct Case {
        std::optional<platform::workspace::RunningApp> front;
        bool secure_input;
        FrontmostApp app;
        K kind;
    };
    const std::vector<Case> cases = {
        {{{101, "com.apple.mail"}}, false, {mac("com.apple.mail"), 101}, K::epost},
        {{{101, "com.apple.mail"}}, true, {mac("com.apple.mail"), 101}, K::annet},
        {{{kOwnPid, "com.apple.mail"}}, false, {mac("com.apple.mail"), kOwnPid}, K::annet},
        {{{102, std::nullopt}}, false, {std::monostate{}, 102}, K::annet},
        {std::nullopt, false, {std::monostate{}, std::nullopt}, K::annet},
    };
    for (const auto& c : cases) {
        workspace.set_frontmost(c.front);
        secure.set_enabled(c.secure_input);
        const auto got = ask();
        EXPECT_EQ(got.app, c.app);
        EXPECT_EQ(got.secure_input, c.secure_input);
        EXPECT_EQ(got.kind, c.kind) << (c.front ? c.front->pid : -1) << " secure=" << c.secure_input;
    }
}

TEST_F(Frontmost, PickerCheckUsesTheFocusedApplication) {
    platform::accessibility::ScriptedFocusedApp focus;
    struct Case {
        std::optional<std::string> bundle_id;
        bool picker;
    };
    const std::vector<Case> cases = {
        {"com.apple.CharacterPaletteIM", true},
        {"com.apple.characterpicker", true},
        {"com.apple.EmojiPicker.extension", true},
        {"com.apple.emoji", false},
        {"com.apple.mail", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        workspace.add_running({7, c.bundle_id});
        focus.set_focused(7);
        EXPECT_EQ(focused_app_is_picker(focus, workspace), c.picker) << c.bundle_id.value_or("(none)");
    }
    EXPECT_EQ(focus.last_timeout(), std::chrono::milliseconds(200));
    focus.set_focused(8);  // not a running application
    EXPECT_FALSE(focused_app_is_picker(focus, workspace));
    focus.set_focused(std::nullopt);
    EXPECT_FALSE(focused_app_is_picker(focus, workspace));
}

}  // namespace
