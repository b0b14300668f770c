// The access switches, the card's status and the assistants' files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "mcp/mcp_fixture.h"
#include "platform/base/private_file.h"
#include "sorvi/mcp/mcp.h"

namespace {

using namespace mcp_test;
namespace mcp = sorvi::mcp;

// The failure code, or "ok".
template <class T>
std::string code(const std::expected<T, std::string>& r) {
    return r ? std::string("ok") : r.error();
}

std::string read(const fs::path& p) { return platform::read_file(p).value_or("<none>"); }
mode_t mode_of(const fs::path& p) {
    // The result of stat is ignored, so zeroing the struct first makes a missing file report mode
    // 0 rather than garbage.
    struct stat st{};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky, so
    // the value compares directly with 0600 or 0700.
    return st.st_mode & 07777;
}

// The callbacks in app capture this and read the members when they are called. A test can
// therefore change owner, exe or config between two calls without building app again, and nudges
// counts the nudge calls across the whole test.
struct Access : ::testing::Test {
    test::TempDir tmp{"i38-access"};
    fs::path data = tmp.path() / "data";
    fs::path claude_dir = tmp.path() / "config" / "Claude";
    fs::path config = claude_dir / "claude_desktop_config.json";
    fs::path exe = "/opt/vokra/bin/vokra";
    std::optional<std::string> owner = "u1";
    int nudges = 0;
    mcp::McpApp app;

    void SetUp() override {
        fs::create_directories(data);
        fs::create_directories(claude_dir);
        app.data_dir = [this]() -> std::expected<fs::path, std::string> { return data; };
        app.exe_path = [this]() -> std::expected<fs::path, std::string> { return exe; };
        app.owner = [this] { return owner; };
        app.claude_desktop_config = [this]() -> std::optional<fs::path> { return config; };
        app.nudge = [this] { ++nudges; };
        app.url = "https://api.vokra.no/mcp";
    }
    // The hook is set through a free function, not on app, and the tests give it lambdas that
    // refer to their own locals. Clearing it here, which also happens after a failed ASSERT, keeps
    // it from being called once those locals are gone.
    void TearDown() override { mcp::set_before_rename_hook(nullptr); }
};

TEST_F(Access, TheStateFileReadsStrictlyAndIsWrittenPrivately) {
    struct Case {
        std::string text;
        mcp::McpTilstand want;
    };
    // The expected values list lokal, synk, synk_transkript, venter_sletting and
    // venter_sletting_for in that order, and members left out keep their defaults. A number where
    // a bool belongs leaves the switch off, an unknown member is ignored, and a byte that is not
    // UTF-8 comes back as the replacement character EF BF BD.
    for (const auto& c : std::vector<Case>{{R"({"lokal":true})", {true}},
                                           // A file that does not read whole keeps each switch that does.
                                           {R"({"lokal":true,"lokal":true})", {true}},
                                           {R"({"lokal":true} x)", {true}},
                                           {R"({"lokal":true,"synk":tr)", {true}},
                                           {"{\"venter_sletting\":true,\x01#}]\"{x,\"venter_sletting_for\":\"u1\"}",
                                            {false, false, false, true, "u1"}},
                                           {"{\"lokal\":true,\"venter_sletting_for\":\"u\xFF\"}",
                                            {true, false, false, false, "u\xEF\xBF\xBD"}},
                                           {R"([true])", {}},
                                           {R"({"lokal":1})", {}},
                                           {R"({"synk":true,"venter_sletting_for":"u1","annet":[1]})",
                                            {false, true, false, false, "u1"}}}) {
        write_text(mcp::tilgang_path(data), c.text);
        EXPECT_EQ(mcp::McpTilstand::load(data), c.want) << c.text;
    }
    // write_text created this folder with ordinary permissions. Removing it makes set_lokal create
    // both folder and file, so the modes checked below are its own work.
    fs::remove_all(data / "mcp");
    ASSERT_TRUE(mcp::set_lokal(app, true));
    // All five members are written even when they are off, with null for no account, and the text
    // ends without a newline.
    EXPECT_EQ(read(mcp::tilgang_path(data)),
              "{\n  \"lokal\": true,\n  \"synk\": false,\n  \"synk_transkript\": false,\n  \"venter_sletting\": false,\n"
              "  \"venter_sletting_for\": null\n}");
    EXPECT_EQ(mode_of(mcp::tilgang_path(data)), 0600u);
    EXPECT_EQ(mode_of(data / "mcp"), 0700u);
}

TEST_F(Access, ConnectingKeepsEveryOtherMemberByteForByteAndRemovingUndoesIt) {
    // Connecting is refused with "av" while local access is off, which is the state when no access
    // file exists.
    EXPECT_EQ(code(mcp::koble_claude(app)), "av");
    ASSERT_TRUE(mcp::set_lokal(app, true));
    // The spacing is uneven on purpose: the expected text below shows which whitespace is laid out
    // anew and which is kept.
    const std::string original =
        "{\"theme\" :  \"dark\",\n \"mcpServers\": {\"other\": {\"command\":\"x\",  \"env\":{\"KEY\":\"s\"}}},\n"
        "   \"zeta\":[1, 2 ,3]}  \n";
    write_text(config, original);
    ::chmod(config.c_str(), 0640);
    auto s = mcp::koble_claude(app);
    ASSERT_TRUE(s) << code(s);
    EXPECT_EQ(s->claude_desktop, "koblet");
    // The members of the top level and of mcpServers are put on lines of their own, but each value
    // keeps its inner bytes: the two spaces before "env" and the odd "[1, 2 ,3]" survive. The new
    // entry goes last.
    EXPECT_EQ(read(config),
              "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n  \"other\": {\"command\":\"x\",  \"env\":{\"KEY\":\"s\"}},\n"
              "  \"vokra\": {\"args\":[\"--mcp\"],\"command\":\"/opt/vokra/bin/vokra\"}\n},\n  \"zeta\": [1, 2 ,3]\n}\n");
    EXPECT_EQ(read(config.string() + ".vokra.bak"), original);
    // The edit must keep the 0640 set above, although the file is replaced by a rename.
    EXPECT_EQ(mode_of(config), 0640u);
    EXPECT_FALSE(fs::exists(claude_dir / ".claude_desktop_config.json.vokra-tmp"));

    // With the first backup gone, its absence two lines later proves that an edit that changes
    // nothing makes no backup.
    fs::remove(config.string() + ".vokra.bak");
    EXPECT_EQ(mcp::add_server_entry(config, "vokra", exe), mcp::Edit::unchanged);
    EXPECT_FALSE(fs::exists(config.string() + ".vokra.bak"));

    ASSERT_TRUE(mcp::fjern_claude(app));
    EXPECT_EQ(mcp::status(app).claude_desktop, "ikke_koblet");
    // Removal takes out only the vokra entry. The layout from the first edit stays; the user's
    // original spacing is not brought back.
    EXPECT_EQ(read(config), "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n  \"other\": {\"command\":\"x\",  "
                            "\"env\":{\"KEY\":\"s\"}}\n},\n  \"zeta\": [1, 2 ,3]\n}\n");
    EXPECT_EQ(mcp::remove_server_entry(config, "vokra"), mcp::Edit::unchanged);
}

TEST_F(Access, TheCardsClaudeDesktopState) {
    ASSERT_TRUE(mcp::set_lokal(app, true));
    struct Case {
        std::optional<std::string> file;
        std::string want;
    };
    // Connected means this command and these arguments and nothing more: another path or an extra
    // "env" gives "ikke_koblet". Member order does not matter, since koble_claude writes "args"
    // first and this text has it last.
    const std::string entry = R"({"command":"/opt/vokra/bin/vokra","args":["--mcp"]})";
    for (const auto& c : std::vector<Case>{{std::nullopt, "ikke_koblet"},
                                           {"{}", "ikke_koblet"},
                                           {"{", "ikke_koblet"},
                                           {R"({"mcpServers":{"vokra":)" + entry + "}}", "koblet"},
                                           {R"({"mcpServers":{"vokra":{"command":"/x","args":["--mcp"]}}})", "ikke_koblet"},
                                           {R"({"mcpServers":{"vokra":{"command":"/opt/vokra/bin/vokra","args":["--mcp"],"env":{}}}})",
                                            "ikke_koblet"}}) {
        // Each round starts without the file, so the nullopt case really sees none.
        fs::remove(config);
        if (c.file) write_text(config, *c.file);
        EXPECT_EQ(mcp::status(app).claude_desktop, c.want) << c.file.value_or("none");
    }
    // A missing folder counts as no Claude at all, whereas a missing file in an existing folder is
    // merely not connected. Connecting then creates the file, and with nothing to preserve it
    // leaves no backup.
    fs::remove_all(claude_dir);
    EXPECT_EQ(mcp::status(app).claude_desktop, "ingen_claude");
    EXPECT_EQ(code(mcp::koble_claude(app)), "ingen_claude");
    fs::create_directories(claude_dir);
    ASSERT_TRUE(mcp::koble_claude(app));
    EXPECT_EQ(read(config), "{\n  \"mcpServers\": {\n  \"vokra\": {\"args\":[\"--mcp\"],\"command\":\"/opt/vokra/bin/vokra\"}\n}\n}\n");
    EXPECT_FALSE(fs::exists(config.string() + ".vokra.bak"));
    // This is valid JSON but not an object, so there is no place for an entry; both edits refuse
    // it.
    write_text(config, "[1]");
    EXPECT_EQ(code(mcp::koble_claude(app)), "ugyldig_fil");
    EXPECT_EQ(code(mcp::fjern_claude(app)), "ugyldig_fil");
    exe = "";
    // The path callback's own code is passed on, and it wins over "ugyldig_fil" although the
    // config still holds the array.
    app.exe_path = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("flytt_app")); };
    EXPECT_EQ(code(mcp::koble_claude(app)), "flytt_app");
}

TEST_F(Access, AFileChangedUnderTheWriteIsReadAgainAtMostThreeTimes) {
    ASSERT_TRUE(mcp::set_lokal(app, true));
    write_text(config, R"({"a":1})");
    int rewrites = 0;
    // The first call changes the file just before the rename, so that attempt is dropped and the
    // file read again; the second call leaves it alone. That gives two calls, and the result holds
    // "a": 2, not the stale 1.
    mcp::set_before_rename_hook([&](const fs::path& p) {
        if (rewrites++ == 0) write_text(p, R"({"a":2})");
    });
    ASSERT_TRUE(mcp::koble_claude(app));
    EXPECT_EQ(rewrites, 2);
    EXPECT_NE(read(config).find("\"a\": 2"), std::string::npos);
    // Now the file changes at every attempt: the growing number makes each text differ, and the
    // vokra entry gives each retry something to remove. The edit gives up instead of overwriting.
    mcp::set_before_rename_hook([&](const fs::path& p) {
        write_text(p, R"({"mcpServers":{"vokra":{}},"n":)" + std::to_string(rewrites++) + "}");
    });
    EXPECT_EQ(code(mcp::fjern_claude(app)), "skrivefeil");
}

TEST_F(Access, ClaudeCodesLineQuotesThePathForTheShell) {
    // A plain path stays bare and a space brings single quotes. A quote inside closes the string,
    // adds an escaped quote and opens it again, so o'neil becomes o'\''neil. An empty path needs
    // '' or the shell would drop the argument.
    for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
             {"/opt/vokra/bin/vokra", "/opt/vokra/bin/vokra"},
             {"/home/a b/vokra", "'/home/a b/vokra'"},
             {"/home/o'neil/vokra", "'/home/o'\\''neil/vokra'"},
             {"", "''"}}) {
        exe = path;
        EXPECT_EQ(mcp::status(app).claude_code, "claude mcp add --scope user vokra -- " + want + " --mcp");
    }
}

TEST_F(Access, TheSyncSwitchesAndThePendingDeletion) {
    owner.reset();
    EXPECT_EQ(code(mcp::set_synk(app, true, true)), "ikke_innlogget");
    owner = "u1";
    // This file names u0 as the synced account, while the signed-in owner is u1.
    write_text(data / "mcp" / "synk.json", R"({"user_id":"u0"})");
    ASSERT_TRUE(mcp::set_synk(app, true, true));
    EXPECT_EQ(mcp::McpTilstand::load(data), (mcp::McpTilstand{false, true, true, false, std::nullopt}));
    owner.reset();
    ASSERT_TRUE(mcp::set_synk(app, true, false));  // already on: no account needed
    owner = "u1";
    // Turning sync off also clears the transcript switch, despite the true passed here, and marks
    // a deletion for u0 from synk.json rather than for the current owner.
    ASSERT_TRUE(mcp::set_synk(app, false, true));
    EXPECT_EQ(mcp::McpTilstand::load(data), (mcp::McpTilstand{false, false, false, true, "u0"}));
    ASSERT_TRUE(mcp::set_synk(app, false, true));  // off stays off
    EXPECT_EQ(mcp::McpTilstand::load(data), (mcp::McpTilstand{false, false, false, true, "u0"}));
    ASSERT_TRUE(mcp::set_synk(app, true, false));  // another account: the deletion stays
    EXPECT_EQ(mcp::McpTilstand::load(data), (mcp::McpTilstand{false, true, false, true, "u0"}));
    // Without synk.json the pending deletion falls to the signed-in owner, u1. Turning sync on
    // again as that same account then cancels it.
    fs::remove(data / "mcp" / "synk.json");
    ASSERT_TRUE(mcp::set_synk(app, false, false));
    EXPECT_EQ(mcp::McpTilstand::load(data).venter_sletting_for, "u1");
    ASSERT_TRUE(mcp::set_synk(app, true, false));
    EXPECT_EQ(mcp::McpTilstand::load(data), (mcp::McpTilstand{false, true, false, false, std::nullopt}));
    // Eight calls were made and the one without an account failed. The other seven each nudge,
    // even the one that changed nothing.
    EXPECT_EQ(nudges, 7);
}

TEST_F(Access, StartUpRepointsOnlyAnOldCopysEntry) {
    const std::string other = R"({"command":"/usr/bin/x","args":[]})";
    // The entry has the old command and an "env" of its own. Refreshing must replace the command,
    // keep the "env" and leave the neighbour "a" as it was.
    write_text(config, R"({"mcpServers":{"a":)" + other + R"(,"vokra":{"env":{"Z":"1"},"command":"/opt/gammel/bin/orvik","args":["--mcp"]}}})");
    EXPECT_EQ(mcp::refresh_claude_entry(config, "vokra", exe), mcp::Edit::written);
    EXPECT_EQ(read(config), "{\n  \"mcpServers\": {\n  \"a\": " + other +
                                ",\n  \"vokra\": {\"args\":[\"--mcp\"],\"command\":\"/opt/vokra/bin/vokra\",\"env\":{\"Z\":\"1\"}}\n}\n}\n");
    EXPECT_EQ(mcp::refresh_claude_entry(config, "vokra", exe), mcp::Edit::unchanged);
    // An entry with an unrelated command is not taken for an old copy and stays as it is.
    write_text(config, R"({"mcpServers":{"vokra":{"command":"/somewhere/else"}}})");
    EXPECT_EQ(mcp::refresh_claude_entry(config, "vokra", exe), mcp::Edit::unchanged);
    write_text(config, R"({"mcpServers":[]})");
    EXPECT_EQ(code(mcp::refresh_claude_entry(config, "vokra", exe)), "ugyldig_fil");
}

}  // namespace
