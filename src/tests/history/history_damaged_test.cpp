// A history.db damaged three ways (cut short, garbled in its middle pages,
// one bad byte in a page's header): at the next start every row SQLite
// still reads of it is in the new database, the damaged file is kept aside
// byte for byte, later writes keep those rows, and the window is told.
#include <fstream>
#include <map>
#include <sstream>

#include "history_support.h"
#include "managers/history/commands.h"
#include "user_errors/user_errors.h"
#include "platform/base/damaged_file.h"

namespace history_test {
namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Damage {
    const char* name;
    void (*apply)(std::string& bytes, std::size_t page_size);
};

// The rows the damaged file still gives when each id is asked for alone
// (of a cut file, from its whole pages under a header that counts them):
// what a salvage must keep at the least.
std::map<std::int64_t, std::string> readable_by_id(const fs::path& dir, std::string bytes, std::size_t page, int ids) {
    const std::size_t whole = bytes.size() / page;
    bytes.resize(whole * page);
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(28 + i)] = static_cast<char>(whole >> (24 - 8 * i));
    const fs::path file = dir / "oracle.db";
    std::ofstream(file, std::ios::binary) << bytes;
    std::map<std::int64_t, std::string> out;
    sqlite3* raw = nullptr;
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, SqliteCloser> db(raw);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT transcription_text FROM transcription_history WHERE id = ?1", -1, &s, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(s);
        return out;
    }
    for (int id = 1; id <= ids; ++id) {
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, id);
        if (sqlite3_step(s) == SQLITE_ROW) out[id] = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    db.reset();
    fs::remove(file);
    return out;
}

class HistoryDamaged : public HistoryFixture, public testing::WithParamInterface<Damage> {
protected:
    void SetUp() override {
        HistoryFixture::SetUp();
        platform::damaged::reset_for_tests();
    }
    void TearDown() override {
        platform::damaged::reset_for_tests();
        HistoryFixture::TearDown();
    }
};

constexpr int kRows = 400;

TEST_P(HistoryDamaged, EveryRowStillReadIsKeptTheFileIsKeptAsideAndTheUserIsTold) {
    open();
    for (int i = 1; i <= kRows; ++i)
        insert_row("f" + std::to_string(i) + ".wav", 1'700'000'000 + i,
                   "diktat nummer " + std::to_string(i) + " " + std::string(150, 'a' + i % 26));
    history->wait_for_background();
    history.reset();
    const std::size_t page = static_cast<std::size_t>(int_of("PRAGMA page_size"));
    std::string bytes = read_all(db);
    ASSERT_GT(bytes.size(), 20 * page);
    GetParam().apply(bytes, page);
    write_file(db, bytes);
    platform::testing::TempDir oracle{"history-oracle", scratch_base()};
    const auto readable = readable_by_id(oracle.path(), bytes, page, kRows);
    ASSERT_GT(readable.size(), 0u) << "the damage leaves rows to read";
    ASSERT_LT(readable.size(), static_cast<std::size_t>(kRows)) << "the damage costs rows";

    open();
    const std::string aside = db.string() + ".korrupt-" + std::to_string(now());
    EXPECT_EQ(read_all(aside), bytes) << "kept aside byte for byte";
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history"), static_cast<std::int64_t>(readable.size()));
    for (const auto& [id, text] : readable)
        EXPECT_EQ(text_of("SELECT transcription_text FROM transcription_history WHERE id = " + std::to_string(id)), text)
            << id;
    const auto told = platform::damaged::reports();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].store, "historikk");
    EXPECT_EQ(told[0].kept, readable.size());
    EXPECT_EQ(told[0].kept_as, fs::path(aside));

    // A new dictation keeps them, with an id past every one kept.
    const auto id = insert_row("ny.wav", 1'800'000'000, "ny tekst");
    EXPECT_GT(id, readable.rbegin()->first);
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history"), static_cast<std::int64_t>(readable.size() + 1));

    // The next start finds a sound file and tells nothing more.
    history.reset();
    open();
    EXPECT_EQ(platform::damaged::reports().size(), 1u);
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history"), static_cast<std::int64_t>(readable.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, HistoryDamaged,
    testing::Values(Damage{"cut",
                           [](std::string& b, std::size_t page) { b.resize(b.size() / page * page * 55 / 100 / page * page); }},
                    Damage{"garbled",
                           [](std::string& b, std::size_t page) {
                               const std::size_t from = b.size() / page * 45 / 100 * page;
                               for (std::size_t i = from; i < from + 3 * page; ++i)
                                   b[i] = static_cast<char>((i * 7919 + 13) % 251);
                           }},
                    Damage{"one_byte",
                           [](std::string& b, std::size_t page) {
                               // The header of a leaf page in the middle: a page type SQLite knows none of.
                               b[b.size() / page / 2 * page] = '\x55';
                           }}),
    [](const auto& info) { return std::string(info.param.name); });

// Pages that go bad while the program runs: History's list says so in the
// window's words (a restart keeps what still reads), never SQLite's text.
using HistoryRunning = HistoryFixture;

TEST_F(HistoryRunning, PagesThatGoBadWhileItRunsAreToldInTheWindowsWords) {
    open();
    for (int i = 1; i <= kRows; ++i) insert_row("f.wav", 1'700'000'000 + i, "diktat " + std::string(150, 'a'));
    history->wait_for_background();
    const std::size_t page = static_cast<std::size_t>(int_of("PRAGMA page_size"));
    std::string bytes = read_all(db);
    const std::size_t from = bytes.size() / page * 45 / 100 * page;
    for (std::size_t i = from; i < from + 3 * page; ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
    bytes[27] = static_cast<char>(bytes[27] + 1);  // the change counter: the connection reads the file anew
    write_file(db, bytes);

    std::optional<std::string> said;
    std::optional<std::int64_t> cursor;
    for (int pages = 0; pages < 10 && !said; ++pages) {
        auto r = commands::history::get_history_entries(*history, {cursor, 100});
        if (!r) said = r.error();
        else if (!r->has_more) break;
        else cursor = r->entries.back().id;
    }
    ASSERT_TRUE(said) << "the damage is met";
    EXPECT_EQ(*said, user_errors::history_damaged_text("nb"));
    EXPECT_EQ(said->find("malformed"), std::string::npos);
}

}  // namespace
}  // namespace history_test
