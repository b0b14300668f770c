// History on a history.db of 100,000 rows (two owners, about 40 words each):
// the page query, a walk through all pages, the start-up mask pass's
// selection and the newest dictation. Beside the database the program
// writes "<db>.cli.sql", the same statements for `sqlite3 <db> < <db>.cli.sql`,
// so that SQLite's own time can be read next to ours.
//
// VOKRA_BENCH_HISTORY_DB names the database (default: a file in the
// temporary folder); an existing file of the right size is reused.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "managers/history/commands.h"
#include "managers/history/database.h"
#include "managers/history/manager.h"

namespace {
namespace fs = std::filesystem;
using namespace managers::history;

// Times reads of a history database through the application's own HistoryManager and history
// commands. The benchmarks share one manager, which the first of them to ask for it builds before
// its timed loop starts. That set-up opens the database, fills it again unless it holds exactly
// kRows rows, and writes the matching SQL script beside it. After that the timed loops only read,
// so their order does not change what they find.
constexpr int kRows = 100'000;
constexpr const char* kOwner = "owner-a";

fs::path db_path() {
    if (const char* p = std::getenv("VOKRA_BENCH_HISTORY_DB")) return p;
    return fs::temp_directory_path() / "vokra_bench_history" / "history.db";
}

// Adds kRows rows to the table without emptying it, so the caller deletes old rows first. Even i
// go to kOwner and odd i to owner-b, which gives each 50,000 rows taking turns through the table.
void fill(const fs::path& db) {
    auto c = get_connection(db);
    if (!c) std::abort();
    const char* words[] = {"møtet", "i", "morgen", "er", "flyttet", "til", "klokka", "ti", "og", "vi", "tar", "det",
                           "på", "rommet", "ved", "siden", "av", "kantina", "husk", "å", "ta", "med", "rapporten",
                           "fra", "forrige", "uke", "så", "går", "vi", "gjennom", "tallene", "sammen"};
    // A fixed seed gives the same texts on each rebuild, so figures from different runs are
    // measured on equal data.
    std::mt19937 rng(42);
    (void)c->exec("BEGIN");
    // One statement serves all rows inside one transaction. Without the transaction SQLite would
    // commit after each INSERT, 100,000 times.
    auto st = c->prepare(
        "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, post_processed_text, "
        "eier, audio_ms) VALUES (?1, ?2, 'title', ?3, ?4, ?5, ?6)");
    for (int i = 0; i < kRows; ++i) {
        std::string text;
        for (int w = 0; w < 40; ++w) text += std::string(w ? " " : "") + words[rng() % std::size(words)];
        // One row in 500 holds a run of six digits, as an order number would.
        if (i % 500 == 0) text += " ordre 4815162342";
        // Rows lie one minute apart: i = 0 gets 1,700,000,000 and the last, i = 99,999, gets
        // 1,705,999,940. The file name is built from this value, so it differs from row to row.
        const std::int64_t ts = 1'700'000'000 + i * 60;
        std::optional<std::string> post;
        if (i % 3 == 0) post = text + ".";
        (void)st->reset();
        (void)st->bind_all("orvik-" + std::to_string(ts) + ".wav", ts, text, opt(post),
                           std::string(i % 2 ? "owner-b" : kOwner), std::int64_t{12'000});
        (void)st->step();
    }
    (void)c->exec("COMMIT");
}

struct Bench {
    std::shared_ptr<HistoryManager> history;
    Bench() {
        const fs::path db = db_path();
        fs::create_directories(db.parent_path() / "recordings");
        // Must be read before the manager is created, since opening the database can itself put a
        // file at this path.
        bool fresh = !fs::exists(db);
        HistoryApp app;
        app.owner = [] { return std::optional<std::string>(kOwner); };
        auto h = HistoryManager::create(app, db, db.parent_path() / "recordings");
        if (!h) std::abort();
        history = *h;
        // The manager's own background work has to end first, or it would run beside the count,
        // the refill and the timings.
        history->wait_for_background();
        auto c = get_connection(db);
        const auto count = query_int(*c, "SELECT COUNT(*) FROM transcription_history");
        // A failed count, an empty result and a wrong number, such as 99,999 after a broken fill,
        // all lead to the same refill.
        if (fresh || !count || count->value_or(0) != kRows) {
            (void)c->exec("DELETE FROM transcription_history");
            fill(db);
        }
        write_cli_script(db);
    }
    // Written again at each start, also when the rows are reused. The owner stands here as the
    // literal 'owner-a', so a change of kOwner must be made in these statements too. LIMIT 21 and
    // 101 are one row more than the pages of 20 and 100 that the benchmarks ask for.
    static void write_cli_script(const fs::path& db) {
        const std::string cols = std::string(kEntryColumns);
        const std::string page = "SELECT " + cols + " FROM transcription_history ";
        std::ofstream out(db.string() + ".cli.sql");
        out << ".timer on\n.output /dev/null\n"
            << page << "WHERE eier IS 'owner-a' ORDER BY id DESC LIMIT 21;\n"
            << page << "WHERE eier IS 'owner-a' ORDER BY id DESC LIMIT 101;\n"
            << page << "WHERE id < 50000 AND eier IS 'owner-a' ORDER BY id DESC LIMIT 101;\n"
            << page << "WHERE eier IS 'owner-a' ORDER BY id DESC;\n"
            << "SELECT id, transcription_text, post_processed_text, corrected_text FROM transcription_history WHERE "
               "transcription_text GLOB '"
            << kSixDigitGlob << "' OR post_processed_text GLOB '" << kSixDigitGlob << "' OR corrected_text GLOB '"
            << kSixDigitGlob << "';\n"
            << page
            << "WHERE transcription_text != '' AND source_name IS NULL AND eier IS 'owner-a' ORDER BY timestamp DESC "
               "LIMIT 1;\n";
    }
};

// Built at the first call, so a filter that selects no benchmark here costs no database.
Bench& bench() {
    static Bench b;
    return b;
}

void BM_FirstPage(benchmark::State& state) {
    auto& h = *bench().history;
    const auto limit = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(commands::history::get_history_entries(h, {{}, limit}));
}
BENCHMARK(BM_FirstPage)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_PageAtId50000(benchmark::State& state) {
    auto& h = *bench().history;
    for (auto _ : state) benchmark::DoNotOptimize(commands::history::get_history_entries(h, {50'000, 100}));
}
BENCHMARK(BM_PageAtId50000)->Unit(benchmark::kMicrosecond);

void BM_WalkAllPages(benchmark::State& state) {
    auto& h = *bench().history;
    std::size_t pages = 0;
    for (auto _ : state) {
        std::optional<std::int64_t> cursor;
        pages = 0;
        while (true) {
            auto page = commands::history::get_history_entries(h, {cursor, 100});
            ++pages;
            if (!page || !page->has_more) break;
            // The next page starts from the last id of this one, so has_more must imply at least
            // one entry. With 50,000 rows for the owner and 100 a page, a full walk is 500 pages.
            cursor = page->entries.back().id;
        }
    }
    state.counters["pages"] = static_cast<double>(pages);
}
BENCHMARK(BM_WalkAllPages)->Unit(benchmark::kMillisecond);

void BM_MaskPassSelection(benchmark::State& state) {
    auto& h = *bench().history;
    std::size_t rows = 0;
    for (auto _ : state) {
        // Connecting and preparing are inside the timed part, as is stepping through the rows. The
        // selection has no owner condition, so it scans both owners' texts.
        auto c = h.connect();
        auto st = c->prepare(
            "SELECT id, transcription_text, post_processed_text, corrected_text FROM transcription_history WHERE "
            "transcription_text GLOB ?1 OR post_processed_text GLOB ?1 OR corrected_text GLOB ?1");
        (void)st->bind_all(std::string(kSixDigitGlob));
        rows = 0;
        while (*st->step()) ++rows;
    }
    // The count of the last iteration alone. fill puts an order number in 100,000 / 500 = 200
    // rows.
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_MaskPassSelection)->Unit(benchmark::kMillisecond);

void BM_LatestDictation(benchmark::State& state) {
    auto& h = *bench().history;
    for (auto _ : state) benchmark::DoNotOptimize(h.latest_dictation());
}
BENCHMARK(BM_LatestDictation)->Unit(benchmark::kMillisecond);

// A connection as every operation opens it, for the overhead per call.
void BM_OpenConnection(benchmark::State& state) {
    auto& h = *bench().history;
    // The returned connection is a temporary that ends with the statement, so letting go of it is
    // timed as well.
    for (auto _ : state) benchmark::DoNotOptimize(h.connect());
}
BENCHMARK(BM_OpenConnection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
