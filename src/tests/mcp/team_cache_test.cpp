// The team cache file and the owner's meetings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "mote/mote_fixture.h"
#include "sorvi/eier/eier.h"
#include "sorvi/mcp/team.h"
#include "sorvi/mote/eier_moter.h"

namespace {

namespace fs = std::filesystem;
using sorvi::mcp::team::TeamCache;

// The stream is a temporary that closes at the end of the statement, so the text is on disk when
// the function returns. Binary mode keeps the bytes as given.
void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The mask removes the file type and keeps the permission bits. If the path cannot be read the
// zeroed struct gives 0, which none of the expected modes equals.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

const char* kFolder = R"({"id":"team:a","navn":"Salg","antall":3})";
const char* kPoint = R"({"tekst":"t","hvem":"","frist":""})";

// Builds a summary as text and not through a JSON library, so that one member can be left out by
// name. The values are raw JSON and carry their own quotes.
std::string summary(std::string_view drop = {}) {
    const std::vector<std::pair<std::string, std::string>> members = {
        {"id", R"("team:u2:m1")"}, {"mappe", R"("team:a")"}, {"forfatter", R"("Kari")"}, {"tittel", R"("Plan")"},
        {"startet", "5"}, {"varighet_min", "30"}, {"deltakere", R"(["Ola"])"}, {"sammendrag", R"("s")"},
        {"beslutninger", std::string("[") + kPoint + "]"}, {"oppgaver", "[]"}, {"hovedpunkter", "[]"}};
    std::string out = "{";
    for (const auto& [k, v] : members) {
        if (k == drop) continue;
        // A comma goes in once something follows the brace, so the text stays valid even when the
        // first member is the one dropped.
        if (out.size() > 1) out += ",";
        out += "\"" + k + "\":" + v;
    }
    return out + "}";
}

struct TeamCacheFile : ::testing::Test {
    test::TempDir tmp{"i38-team"};
    fs::path data() const { return tmp.path(); }
    void put(std::string_view text) { write_text(sorvi::mcp::team::cache_path(data()), text); }
};

// One bad part refuses the whole file: a missing or repeated member, text after the end, or a
// number of the wrong form. Unknown members are let through. An empty user id does not count as an
// owner, even when the owner asked for is empty too.
TEST_F(TeamCacheFile, AFileReadsOnlyWhenWellFormedAndWrittenForTheOwner) {
    struct Case {
        std::string text;
        std::optional<std::string> owner;
        bool read;
    };
    const std::string ok_head = R"({"user_id":"u1","hentet":-7,"mapper":[)";
    // The folder's count is an unsigned 32-bit number: 4294967295 is the largest that fits and is
    // read, one more is refused and not wrapped to 0. A fraction is refused even when it is whole,
    // as in 1.0.
    const std::vector<Case> cases = {
        {ok_head + kFolder + "],\"referater\":[" + summary() + "]}", "u1", true},
        {ok_head + kFolder + "]}", "u2", false},
        {ok_head + kFolder + "]}", std::nullopt, false},
        {R"({"user_id":""})", "", false},
        {"{}", "u1", false},
        {R"({"user_id":"u1","ukjent":{"x":[1]}})", "u1", true},
        {ok_head + R"({"id":"team:a","navn":"Salg","rolle":null,"antall":4294967295}]})", "u1", true},
        {ok_head + R"({"id":"team:a","navn":"Salg","rolle":"les","antall":4294967296}]})", "u1", false},
        {ok_head + R"({"id":"team:a","navn":"Salg","antall":-1}]})", "u1", false},
        {ok_head + R"({"id":"team:a","navn":"Salg","antall":1.0}]})", "u1", false},
        {ok_head + R"({"id":"team:a","navn":"Salg"}]})", "u1", false},
        {ok_head + R"({"id":"team:a","id":"team:b","navn":"Salg","antall":1}]})", "u1", false},
        {R"({"user_id":"u1","user_id":"u1"})", "u1", false},
        {R"({"user_id":"u1"} x)", "u1", false},
        {R"({"user_id":"u1","referater":[)" + summary("sammendrag") + "]}", "u1", false},
        {R"({"user_id":"u1","referater":[)" + summary() + "]}", "u1", true},
    };
    for (const auto& c : cases) {
        put(c.text);
        const TeamCache got = TeamCache::load(data(), c.owner);
        // A refused file reads as an empty cache. The files that should be read all carry a user
        // id, so they differ from the empty one even without folders.
        EXPECT_EQ(got != TeamCache{}, c.read) << c.text;
        // Refusing a file must leave it where it is; loading does not clean up.
        EXPECT_TRUE(fs::exists(sorvi::mcp::team::cache_path(data())));
    }
}

TEST_F(TeamCacheFile, ASaveWritesCompactDeclaredOrderPrivatelyAndReadsBack) {
    TeamCache c;
    c.user_id = "u1";
    c.hentet = 12;
    c.stotter = true;
    // One folder without a role and one with, because a missing role has to be written as null and
    // not left out.
    c.mapper = {{"team:a", "Salg", std::nullopt, 2}, {"team:b", "Drift", "skriv", 0}};
    sorvi::mcp::team::TeamReferat r;
    r.id = "team:u2:m1";
    r.mappe = "team:a";
    r.deltakere = {"Ola"};
    r.oppgaver = {{"Ring", "Ola", "fredag"}};
    c.referater = {r};
    TeamCache::save(data(), c);
    const auto path = sorvi::mcp::team::cache_path(data());
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The members come in declared order, user_id first, where an alphabetical writer would start
    // with admin.
    EXPECT_EQ(text.rfind(R"({"user_id":"u1","hentet":12,"stotter":true,"admin":false,"mapper":[)"
                         R"({"id":"team:a","navn":"Salg","rolle":null,"antall":2},)", 0),
              0u)
        << text;
    EXPECT_NE(text.find(R"("oppgaver":[{"tekst":"Ring","hvem":"Ola","frist":"fredag"}])"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The file is for its user alone, and so is the folder around it, which the save has to create
    // here.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(TeamCache::load(data(), "u1"), c);
    // The owner is checked at reading: the same file gives another user an empty cache.
    EXPECT_EQ(TeamCache::load(data(), "u2"), TeamCache{});

    // The second argument ends up as the list's synk; the folders come from the cache.
    auto liste = sorvi::mcp::team::liste(c, true);
    EXPECT_EQ(strict_json::to_text(liste).rfind(R"({"mapper":[{"id":"team:a")", 0), 0u);
    EXPECT_TRUE(liste.synk);
    TeamCache::remove(data());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(TeamCacheFile, AnOpenMcpFolderIsMadePrivateOnSave) {
    // The folder exists before the save, so the save cannot rely on the mode it gives to folders
    // that it makes itself. The chmod fixes the mode at 0755 whatever the umask is.
    fs::create_directories(data() / "mcp");
    ::chmod((data() / "mcp").c_str(), 0755);
    TeamCache c;
    c.user_id = "u1";
    TeamCache::save(data(), c);
    EXPECT_EQ(mode_of(data() / "mcp"), 0700u);
}

struct OwnerMeetings : mote_test::MeetingFolder {};

// The text in the marker is trimmed, so "u1" with a newline belongs to u1 and a marker of blanks
// counts as no owner, just like a missing one. The order is newest first: 300 comes before 200.
TEST_F(OwnerMeetings, TheMarkerDecidesAndTheOrderIsTheStoreOrder) {
    put(mote_test::meeting("moote-aaaa-1", 100));
    write_text(dir("moote-aaaa-1") / "eier", "u1\n");
    put(mote_test::meeting("moote-bbbb-2", 300));
    put(mote_test::meeting("moote-cccc-3", 200));
    write_text(dir("moote-cccc-3") / "eier", "  \n");
    put(mote_test::meeting("moote-dddd-4", 400));
    write_text(dir("moote-dddd-4") / "eier", "u2");
    auto ids = [&](const std::optional<std::string>& owner) {
        std::vector<std::string> out;
        for (const auto& m : sorvi::mote::meetings_of_owner(tmp.path(), owner)) out.push_back(m.id);
        return out;
    };
    EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"moote-bbbb-2", "moote-cccc-3"}));
    EXPECT_EQ(ids("u1"), (std::vector<std::string>{"moote-aaaa-1"}));
    EXPECT_EQ(ids("u2"), (std::vector<std::string>{"moote-dddd-4"}));
    // Owners are compared whole; "u" must not match as the start of u1 or u2.
    EXPECT_TRUE(ids("u").empty());
}

}  // namespace
