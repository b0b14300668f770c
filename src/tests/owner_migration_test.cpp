// The owner migration over a real data folder and history database, with
// the word-list and note stores as plain files.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/private_file.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "sorvi/eier/eier.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sorvi::eier::Note;
using sorvi::eier::OwnerFile;
using sorvi::eier::WordEntry;

// Creates the parent folders first, since an ofstream does not. The stream is a temporary, closed
// at the end of the statement, so a read that follows sees the whole text.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
// A missing file reads as "<missing>", so a comparison shows the absence in its output. That text
// is not JSON either, so parsing it throws.
std::string get(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }

// Builds one word-list entry under the four keys that entries_of reads back; leaving out spoken
// gives an empty array.
json entry(std::string kind, bool enabled, std::string written, std::vector<std::string> spoken = {}) {
    return {{"kind", kind}, {"enabled", enabled}, {"written", written}, {"spoken", spoken}};
}

// Holds the state behind the fake services. The lambdas set in SetUp capture the fixture, so a
// test may change signed_in or open the database afterwards and the next migration sees it. gtest
// builds a new fixture for each test, so counters and records start afresh.
struct Migration : testing::Test {
    platform::testing::TempDir tmp{"eier"};
    fs::path data = tmp.path();
    // No value means signed out. An empty string is a different case: someone is signed in with an
    // empty id.
    std::optional<std::string> signed_in;
    std::mutex words_mu, notes_mu;
    // The owner passed to each publish call, in order; no value stands for signed out.
    std::vector<std::optional<std::string>> published;
    int nudges = 0;
    int next_id = 1;
    // Null until open_history runs. Declared after tmp, so it is released before the temporary
    // folder object is destroyed.
    std::shared_ptr<sqlite3> db;
    sorvi::eier::OwnerServices s;

    // Keeps the whole JSON object as the last field beside the parsed ones, because write_list
    // writes that object back. A value of the wrong type throws, which load_entries turns into an
    // error.
    static std::vector<WordEntry> entries_of(const json& j) {
        std::vector<WordEntry> out;
        for (const auto& e : j) out.push_back({e["kind"], e["enabled"], e["written"], e["spoken"].get<std::vector<std::string>>(), e});
        return out;
    }

    void SetUp() override {
        s.data_dir = [this] { return std::optional<fs::path>(data); };
        s.signed_in_owner = [this] { return signed_in; };
        s.lock_word_lists = [this] { return std::unique_lock<std::mutex>(words_mu); };
        // A missing list comes back as an error, not as an empty list: get returns "<missing>" and
        // the parse throws.
        s.load_entries = [](const fs::path& p) -> std::expected<std::vector<WordEntry>, std::string> {
            try {
                return entries_of(json::parse(get(p)));
            } catch (const std::exception& e) {
                return std::unexpected(std::string(e.what()));
            }
        };
        s.default_list = [] { return entries_of(json::array({entry("ord", true, "Vokra", {"vokra"})})); };
        // Writes only the raw objects. A change made to a parsed field alone would not reach the
        // file.
        s.write_list = [](const fs::path& p, const std::vector<WordEntry>& es) -> std::expected<void, std::string> {
            json a = json::array();
            for (const auto& e : es) a.push_back(e.raw);
            put(p, a.dump());
            return {};
        };
        s.lock_notes = [this] { return std::unique_lock<std::mutex>(notes_mu); };
        // A missing folder gives no notes: with the error code, the iterator starts at its end
        // instead of throwing. graver.json lies in the same folder but is not a note, so it is
        // skipped.
        s.list_notes = [](const fs::path& dir) {
            std::vector<Note> out;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec))
                if (e.path().extension() == ".json" && e.path().filename() != "graver.json")
                    out.push_back({e.path().stem().string(), json::parse(get(e.path()))});
            // Directory order is unspecified; sorting keeps the order of the notes the same from
            // run to run.
            std::sort(out.begin(), out.end(), [](const Note& a, const Note& b) { return a.id < b.id; });
            return out;
        };
        // The file name comes from the note's id and the text from its content, so a note that
        // changes id needs both changed. dump() writes keys in sorted order without blanks, which
        // is why the tests can compare exact text such as {"id":"n1","tekst":"hei"}.
        s.write_note = [](const fs::path& dir, const Note& n) -> std::expected<void, std::string> {
            put(dir / (n.id + ".json"), n.content.dump());
            return {};
        };
        // Removing a file that is not there is no error to fs::remove, so deleting an absent note
        // succeeds.
        s.delete_note = [](const fs::path& dir, const std::string& id) -> std::expected<void, std::string> {
            fs::remove(dir / (id + ".json"));
            return {};
        };
        s.new_note_id = [this] { return "ny-" + std::to_string(next_id++); };
        s.list_meetings = [this] {
            std::vector<std::string> ids;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(data / "moter", ec)) ids.push_back(e.path().filename().string());
            std::sort(ids.begin(), ids.end());
            return ids;
        };
        s.meeting_dir = [this](const std::string& id) { return std::optional<fs::path>(data / "moter" / id); };
        // The outer optional says whether there is a history at all, the inner expected whether
        // its connection opened. This fake gives no history or a working one, not a failed
        // opening.
        s.history_connection = [this]() -> std::optional<std::expected<std::shared_ptr<sqlite3>, std::string>> {
            if (!db) return std::nullopt;
            return db;
        };
        s.word_lists_fixed = [] { return false; };
        s.publish_active_lists = [this](const std::optional<std::string>& o) { published.push_back(o); };
        s.nudge_company_list = [this] { ++nudges; };
    }

    // Seeds unowned rows in both forms: eier is NULL in the two row tables, but an empty string in
    // the statistics tables, where it is part of the primary key. Day d1 and hour 9 exist for both
    // '' and 'abc', so merely renaming the owner would break the key; the rows have to be added
    // together.
    void open_history() {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((data / "history.db").c_str(), &raw), SQLITE_OK);
        // The handle gets its owner before the tables are made, so it is closed even if the next
        // assertion returns early.
        db.reset(raw, &sqlite3_close);
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY, eier TEXT);"
                               "CREATE TABLE sorvi_ble_feil (id INTEGER PRIMARY KEY, eier TEXT);"
                               "CREATE TABLE sorvi_stats_day (eier TEXT, day TEXT, words INT, dictations INT, timed_words INT,"
                               " audio_ms INT, longest_ms INT, tallied INT, fillers_removed INT, restarts_fixed INT,"
                               " dictionary_hits INT, line_breaks INT, PRIMARY KEY (eier, day));"
                               "CREATE TABLE sorvi_stats_hour (eier TEXT, hour INT, words INT, PRIMARY KEY (eier, hour));"
                               "CREATE TABLE sorvi_stats_kind (eier TEXT, kind TEXT, words INT, PRIMARY KEY (eier, kind));"
                               "INSERT INTO transcription_history (eier) VALUES (NULL), (NULL), ('other');"
                               "INSERT INTO sorvi_ble_feil (eier) VALUES (NULL);"
                               "INSERT INTO sorvi_stats_day VALUES ('', 'd1', 10, 1, 10, 1000, 500, 1, 0, 0, 0, 0),"
                               " ('abc', 'd1', 5, 1, 5, 500, 900, 1, 1, 1, 1, 1), ('', 'd2', 3, 1, 3, 300, 300, 1, 0, 0, 0, 0);"
                               "INSERT INTO sorvi_stats_hour VALUES ('', 9, 4), ('abc', 9, 6);"
                               "INSERT INTO sorvi_stats_kind VALUES ('', 'epost', 7);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    // Gives a result as text, columns split by commas and each row ended by a semicolon, with SQL
    // nulls as NULL. Three rows of one column read "abc;abc;other;".
    std::string query(const std::string& sql) {
        std::string out;
        sqlite3_exec(
            db.get(), sql.c_str(),
            [](void* o, int n, char** v, char**) {
                // The callback has to be a plain C function pointer, so it captures nothing and
                // gets the output string through the void pointer.
                auto* s = static_cast<std::string*>(o);
                for (int i = 0; i < n; ++i) *s += std::string(v[i] ? v[i] : "NULL") + (i + 1 < n ? "," : ";");
                // Any other value would make sqlite3_exec stop after this row.
                return 0;
            },
            &out, nullptr);
        return out;
    }
};

// With nobody signed in and no eier.json yet, the id in the older sync file decides who receives
// the data. The blanks around it are trimmed, so the folders and rows say abc.
TEST_F(Migration, SignedOutWithAnOlderIdGivesEverythingToIt) {
    put(data / "ordliste-synk.json", R"({"user_id": "  abc  "})");
    put(data / "dictionary.json", json::array({entry("ord", true, "Sørvi")}).dump());
    put(data / "notater/uten-konto/n1.json", R"({"id":"n1","tekst":"hei"})");
    put(data / "notater/uten-konto/graver.json", "[]");
    put(data / "moter/m1/meta.json", "{}");
    put(data / "moter/m2/eier", "someone\n");
    put(data / "moter/m3/eier", "   \n");
    open_history();
    platform::testing::LogCapture logs;
    sorvi::eier::migrate_to_owner(s);

    EXPECT_FALSE(fs::exists(data / "dictionary.json"));  // moved, not copied
    EXPECT_EQ(json::parse(get(data / "ordlister/abc.json"))[0]["written"], "Sørvi");
    EXPECT_EQ(get(data / "notater/abc/n1.json"), R"({"id":"n1","tekst":"hei"})");
    EXPECT_FALSE(fs::exists(data / "notater/uten-konto/n1.json"));
    // list_notes leaves this file out, so it has to be removed apart from the notes.
    EXPECT_FALSE(fs::exists(data / "notater/uten-konto/graver.json"));
    EXPECT_EQ(get(data / "moter/m1/eier"), "abc\n");
    EXPECT_EQ(get(data / "moter/m2/eier"), "someone\n");
    EXPECT_EQ(get(data / "moter/m3/eier"), "abc\n");  // blank counts as unowned
    EXPECT_EQ(query("SELECT eier FROM transcription_history ORDER BY id"), "abc;abc;other;");
    EXPECT_EQ(query("SELECT eier FROM sorvi_ble_feil"), "abc;");
    // On d1 the counts add up, 10 + 5 = 15 words and 1000 + 500 = 1500 ms, while the longest
    // dictation is the larger of 500 and 900. The d2 row has no counterpart and only changes
    // owner.
    EXPECT_EQ(query("SELECT eier, day, words, audio_ms, longest_ms, line_breaks FROM sorvi_stats_day ORDER BY day"),
              "abc,d1,15,1500,900,1;abc,d2,3,300,300,0;");
    // Hour 9 was in both sets: 4 + 6 = 10 words.
    EXPECT_EQ(query("SELECT eier, hour, words FROM sorvi_stats_hour"), "abc,9,10;");
    EXPECT_EQ(query("SELECT eier, kind, words FROM sorvi_stats_kind"), "abc,epost,7;");
    // The two meetings are m1 and m3, as m2 has an owner. The two dictations are the NULL rows of
    // transcription_history; the row in sorvi_ble_feil is not counted.
    for (const char* line : {"eier: the word list made without an account is the account's",
                             "eier: 1 notes made without an account given to the account",
                             "eier: 2 unmarked meetings given to the account", "eier: 2 unmarked dictations given to the account"})
        EXPECT_TRUE(logs.has(line)) << line;
    // The data went to abc, yet aktiv is null because nobody is signed in.
    EXPECT_EQ(get(data / "eier.json"), "{\n  \"aktiv\": null,\n  \"migrert\": true\n}");
    // The published lists follow who is signed in, not who received the data.
    EXPECT_EQ(published, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(nudges, 1);

    // A second run finds nothing left and changes nothing.
    logs.clear();
    // eier.json now says migrated, so a signed-out run gives nothing out. The notes, meetings and
    // dictations messages all contain "given".
    sorvi::eier::migrate_to_owner(s);
    EXPECT_FALSE(logs.has("given"));
}

// Each case starts from a fresh folder with an older id "u1" and an unowned list. A signed-out
// case that read the older id after the migration would show up as a moved list.
TEST_F(Migration, WhatDecidesTheTarget) {
    struct Case {
        const char* what;
        std::optional<std::string> signed_in;
        std::string eier_json;  // "" for none
        bool moved;             // dictionary.json given to "u1"
        // Compared byte for byte: the compact form means the file was left alone, the form
        // indented by two blanks that it was written anew.
        std::string eier_after;
    } cases[] = {
        {"signed out, migrated: older files are not read", std::nullopt, R"({"aktiv": null, "migrert": true})", false,
         R"({"aktiv": null, "migrert": true})"},
        {"signed out, migrated while someone was active", std::nullopt, R"({"aktiv": "u1", "migrert": true})", false,
         "{\n  \"aktiv\": null,\n  \"migrert\": true\n}"},
        {"signed in as the recorded owner: not rewritten", "u1", R"({"aktiv": "u1", "migrert": true})", true,
         R"({"aktiv": "u1", "migrert": true})"},
        {"signed in, unreadable file", "u1", R"({"aktiv": "u1", "migrert": true} trailing)", true,
         "{\n  \"aktiv\": \"u1\",\n  \"migrert\": true\n}"},
        {"a key twice: the file does not read whole, and what still reads says migrated", std::nullopt,
         R"({"aktiv": null, "migrert": true, "migrert": true})", false, "{\n  \"aktiv\": null,\n  \"migrert\": true\n}"},
        {"signed out, cut short: still migrated, nothing given", std::nullopt, R"({"aktiv": null, "mi)", false,
         "{\n  \"aktiv\": null,\n  \"migrert\": true\n}"},
        {"an empty id receives nothing", "", "", false, "{\n  \"aktiv\": \"\",\n  \"migrert\": true\n}"},
    };
    for (const auto& c : cases) {
        fs::remove_all(data);
        fs::create_directories(data);
        put(data / "mcp/synk.json", R"({"user_id": "u1"})");
        // An empty list is still a file to move, so its arrival under ordlister shows which owner
        // was chosen.
        put(data / "dictionary.json", "[]");
        if (!c.eier_json.empty()) put(data / "eier.json", c.eier_json);
        signed_in = c.signed_in;
        sorvi::eier::migrate_to_owner(s);
        EXPECT_EQ(fs::exists(data / "ordlister/u1.json"), c.moved) << c.what;
        EXPECT_EQ(get(data / "eier.json"), c.eier_after) << c.what;
    }
}

// The owner's entries stay first and the new ones follow in their order. Being switched off does
// not keep an entry out, as Kari shows. Of the two Vokra entries one is left; the check reads the
// written form, not the spoken ones.
TEST_F(Migration, WordListsMergeWithoutDuplicates) {
    signed_in = "u1";
    put(data / "ordlister/u1.json", json::array({entry("ord", true, "Bergen")}).dump());
    put(data / "dictionary.json", json::array({entry("ord", true, " bergen "),           // same word, case and blanks
                                               entry("ord", true, "Vokra", {"vokra"}),   // a shipped default
                                               entry("ord", true, "Vokra", {"vokka"}),   // not quite the default
                                               entry("navn", false, "Kari")})
                                      .dump());
    sorvi::eier::migrate_to_owner(s);
    std::vector<std::string> words;
    for (const auto& e : json::parse(get(data / "ordlister/u1.json"))) words.push_back(e["written"]);
    EXPECT_EQ(words, (std::vector<std::string>{"Bergen", "Vokra", "Kari"}));
    EXPECT_FALSE(fs::exists(data / "dictionary.json"));
}

// A note id the owner already has: deleted when the two are the same note,
// moved under a new id when they differ.
TEST_F(Migration, NotesUnderTheSameId) {
    signed_in = "u1";
    put(data / "notater/u1/a.json", R"({"id":"a","tekst":"same"})");
    put(data / "notater/u1/b.json", R"({"id":"b","tekst":"mine"})");
    put(data / "notater/uten-konto/a.json", R"({"id":"a","tekst":"same"})");
    put(data / "notater/uten-konto/b.json", R"({"id":"b","tekst":"theirs"})");
    platform::testing::LogCapture logs;
    sorvi::eier::migrate_to_owner(s);
    // The owner's own note keeps its id and text; it is the incoming one that gives way.
    EXPECT_EQ(get(data / "notater/u1/b.json"), R"({"id":"b","tekst":"mine"})");
    // The id inside the note changes along with the file name. next_id starts at 1, hence ny-1.
    EXPECT_EQ(json::parse(get(data / "notater/u1/ny-1.json")), json::parse(R"({"id":"ny-1","tekst":"theirs"})"));
    EXPECT_FALSE(fs::exists(data / "notater/uten-konto/a.json"));
    EXPECT_FALSE(fs::exists(data / "notater/uten-konto/b.json"));
    // Only b counts as given; a was a duplicate and was just deleted.
    EXPECT_TRUE(logs.has("eier: 1 notes made without an account given to the account"));
}

// Dropping one table makes a statement of the ownership change fail. The changes must be one
// transaction, so the rows in the other tables keep their old owner.
TEST_F(Migration, AFailingStatementLeavesTheWholeHistory) {
    signed_in = "abc";
    open_history();
    ASSERT_EQ(sqlite3_exec(db.get(), "DROP TABLE sorvi_stats_kind", nullptr, nullptr, nullptr), SQLITE_OK);
    platform::testing::LogCapture logs;
    sorvi::eier::migrate_to_owner(s);
    EXPECT_TRUE(logs.has("eier: unmarked dictations not given out (no such table: sorvi_stats_kind)"));
    EXPECT_EQ(query("SELECT eier FROM transcription_history ORDER BY id"), "NULL;NULL;other;");
    // Days d1 and d2 are both still unowned, so no partly merged totals remain.
    EXPECT_EQ(query("SELECT count(*) FROM sorvi_stats_day WHERE eier = ''"), "2;");
    // Autocommit is on only outside a transaction, so this shows that the failed one was ended and
    // not left open on the shared connection.
    EXPECT_TRUE(sqlite3_get_autocommit(db.get()));
}

// An owner id that could steer a path never reaches one.
TEST_F(Migration, OwnerIdsOutsideThePlainShapeTouchNoFolder) {
    // A step upwards, a separator, a trailing blank and one character too many. An id from
    // signed_in_owner is not trimmed like the one in a stored file, so "u1 " is refused.
    for (const std::string& id : std::vector<std::string>{"../x", "a/b", "u1 ", std::string(65, 'a')}) {
        fs::remove_all(data);
        put(data / "dictionary.json", "[]");
        put(data / "notater/uten-konto/n.json", "{}");
        put(data / "moter/m1/meta.json", "{}");
        signed_in = id;
        // A new capture for each id, so a message logged for an earlier one cannot satisfy the
        // check.
        platform::testing::LogCapture logs;
        sorvi::eier::migrate_to_owner(s);
        EXPECT_TRUE(fs::exists(data / "dictionary.json")) << id;
        EXPECT_TRUE(fs::exists(data / "notater/uten-konto/n.json")) << id;
        EXPECT_FALSE(fs::exists(data / "moter/m1/eier")) << id;
        EXPECT_FALSE(fs::exists(data / "ordlister")) << id;
        EXPECT_TRUE(logs.has("the owner id is not a plain id")) << id;
    }
    // Letters of either case, digits and hyphens pass, up to 64 characters; the 65 above is the
    // first length refused.
    for (const std::string& ok : std::vector<std::string>{"u1", "0f8e-11aa", std::string(64, 'Z')})
        EXPECT_TRUE(sorvi::eier::valid_owner_id(ok)) << ok;
}

// In a file that parses whole, a value of the wrong type counts as absent: aktiv 5 gives no owner
// and migrert "yes" gives false. In a broken one, migrated is assumed unless a readable migrert
// says otherwise, as the cut-off text with false shows; its aktiv is dropped because the byte FF
// is not valid UTF-8.
TEST(OwnerFiles, LenientReaders) {
    platform::testing::TempDir tmp;
    const fs::path d = tmp.path();
    struct Case {
        std::string text;
        OwnerFile want;
    } cases[] = {
        {R"({"aktiv":"u","migrert":true})", {"u", true}},
        {R"({"migrert":true})", {std::nullopt, true}},
        {R"({"aktiv":5,"migrert":"yes","other":1})", {std::nullopt, false}},
        // A file that does not read whole was written by a migration that
        // ran: what of it still reads, the migration done.
        {R"([1])", {std::nullopt, true}},
        {R"({"aktiv":"u"} x)", {"u", true}},
        {"{\"aktiv\":\"u\xFF\",\"migrert\":false", {std::nullopt, false}},
        {"", {std::nullopt, true}},
    };
    for (const auto& c : cases) {
        put(d / "eier.json", c.text);
        EXPECT_EQ(sorvi::eier::read_owner_state(d), c.want) << c.text;
    }
    // An id of blanks only is the same as no id, and so is a missing file below.
    put(d / "s.json", R"({"user_id": "  "})");
    EXPECT_FALSE(sorvi::eier::stored_user_id(d, "s.json"));
    put(d / "s.json", R"({"user_id": " x "})");
    EXPECT_EQ(sorvi::eier::stored_user_id(d, "s.json"), "x");
    EXPECT_FALSE(sorvi::eier::stored_user_id(d, "missing.json"));
    ASSERT_TRUE(sorvi::eier::write_owner_file(d, "u9"));
    // The file ends with a line feed, which the reader takes off again.
    EXPECT_EQ(get(d / "eier"), "u9\n");
    EXPECT_EQ(sorvi::eier::read_folder_owner(d), "u9");
}

}  // namespace
