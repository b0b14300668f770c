// The history entry, its row mapping and JSON forms, and the change event.
#include "../golden.h"
#include "history_support.h"
#include "commands/describers.h"
#include "managers/history/describe.h"

namespace history_test {
namespace {

// Sets just five fields, so the nulls and the two false flags in bare_json come from the defaults
// of HistoryEntry itself. PayloadForms compares whole strings, so a new value here has to be
// changed in both JSON literals as well.
HistoryEntry bare_entry() {
    HistoryEntry e;
    e.id = 7;
    e.file_name = "orvik-1.wav";
    e.timestamp = 1;
    e.title = "T";
    e.transcription_text = "hei";
    return e;
}

TEST(HistoryEntryJson, PayloadForms) {
    HistoryEntry full = bare_entry();
    full.saved = true;
    full.post_processed_text = "Hei.";
    full.post_process_prompt = "p";
    full.post_process_requested = true;
    full.source_name = "a.mp3";
    full.corrected_text = "Hei!";
    // A negative time shows that the value is signed on the way out and on the way back in.
    full.corrected_at = -5;
    full.correction_source = "manuell";
    full.ble_feil_at = 9;
    // Unset optionals are written as null, not left out, and the keys must come in exactly this
    // order because the text is compared, not a parsed tree.
    const std::string bare_json =
        R"({"id":7,"file_name":"orvik-1.wav","timestamp":1,"saved":false,"title":"T","transcription_text":"hei",)"
        R"("post_processed_text":null,"post_process_prompt":null,"post_process_requested":false,"source_name":null,)"
        R"("corrected_text":null,"corrected_at":null,"correction_source":null,"ble_feil_at":null})";
    const std::string full_json =
        R"({"id":7,"file_name":"orvik-1.wav","timestamp":1,"saved":true,"title":"T","transcription_text":"hei",)"
        R"("post_processed_text":"Hei.","post_process_prompt":"p","post_process_requested":true,"source_name":"a.mp3",)"
        R"("corrected_text":"Hei!","corrected_at":-5,"correction_source":"manuell","ble_feil_at":9})";
    using P = HistoryUpdatePayload;
    // Added and updated carry the whole entry, while deleted and toggled carry only an id.
    const std::pair<P, std::string> rows[] = {
        {P{P::Added{bare_entry()}}, R"({"action":"added","entry":)" + bare_json + "}"},
        {P{P::Updated{full}}, R"({"action":"updated","entry":)" + full_json + "}"},
        {P{P::Deleted{-3}}, R"({"action":"deleted","id":-3})"},
        {P{P::Toggled{4}}, R"({"action":"toggled","id":4})"},
    };
    for (const auto& [payload, json] : rows) {
        EXPECT_EQ(payload.to_json(), json);
        // Reads the fixed text, not the output of to_json, so a fault in the writer can't hide one
        // in the reader. The assert keeps *back from being used when reading failed.
        auto back = P::from_json(json);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, payload);
    }
}

TEST(HistoryEntryJson, Reading) {
    struct Row {
        std::string json;
        bool ok;
    };
    // The first row leaves out every nullable key and adds an unknown one, and is still accepted.
    // The second lacks only post_process_requested, which has no null form and must be present.
    // The third differs by the case of "ID", which does not count as "id".
    const Row rows[] = {
        {R"({"id":1,"file_name":"f","timestamp":2,"saved":false,"title":"t","transcription_text":"x",)"
         R"("post_process_requested":true,"extra":[1]})",
         true},
        {R"({"id":1,"file_name":"f","timestamp":2,"saved":false,"title":"t","transcription_text":"x"})", false},
        {R"({"ID":1,"file_name":"f","timestamp":2,"saved":false,"title":"t","transcription_text":"x",)"
         R"("post_process_requested":true})",
         false},
    };
    for (const auto& r : rows) {
        auto e = strict_json::read_text<HistoryEntry>(r.json);
        EXPECT_EQ(e.has_value(), r.ok) << r.json;
        if (e) {
            // An absent source_name reads as an empty optional, the same as an explicit null.
            EXPECT_FALSE(e->source_name);
            EXPECT_TRUE(e->post_process_requested);
        }
    }
    // An unknown action is an error, and so is a known action without the id it needs.
    EXPECT_FALSE(HistoryUpdatePayload::from_json(R"({"action":"renamed","id":1})"));
    EXPECT_FALSE(HistoryUpdatePayload::from_json(R"({"action":"deleted"})"));
}

TEST(HistoryTypes, DescriptionsMatchTheGoldenFile) {
    commands::register_describers();
    command_frame::TypeRegistry r;
    command_frame::Describe<commands::history::PaginatedHistory>::describe_type(r);
    command_frame::Describe<sorvi::stats::VokraStats>::describe_type(r);
    // Only two types are described by hand; the other three are brought in by them, and each of
    // the two is stored after the types it brings in.
    EXPECT_EQ(r.stored_order(), (std::vector<std::string>{"HistoryEntry", "PaginatedHistory", "DayWords", "AppKind", "VokraStats"}));
    golden::expect_matches(command_frame::to_json(r), "history_types.json");
}

using HistoryEntryRows = HistoryFixture;

TEST_F(HistoryEntryRows, RowsMapByColumnName) {
    open();
    struct Row {
        const char* what;
        std::string select;
        bool ok;
        bool saved;
    };
    const std::string cols = std::string(kEntryColumns);
    // The extra leading column moves every entry column one place to the right, and the second row
    // reverses them, so a mapping by position would fail both. A saved value of 2 must read as
    // true. A NULL title or a missing column makes from_row return an error.
    const Row rows[] = {
        {"saved stored as 2", "SELECT 'extra' AS x, " + cols + " FROM transcription_history WHERE file_name = 'two'",
         true, true},
        {"columns in another order",
         "SELECT ble_feil_at, corrected_at, correction_source, corrected_text, source_name, post_process_requested, "
         "post_process_prompt, post_processed_text, transcription_text, title, saved, timestamp, file_name, id FROM "
         "transcription_history WHERE file_name = 'two'",
         true, true},
        {"NULL title", "SELECT " + cols + " FROM loose", false, false},
        {"a column missing", "SELECT id, file_name FROM transcription_history WHERE file_name = 'two'", false, false},
    };
    sql("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES ('two', 1, "
        "2, 't', 'x')");
    // In SQLite, CREATE TABLE AS copies column names but no NOT NULL constraints, and WHERE 0
    // copies no rows. That is what lets this table hold a NULL title.
    sql("CREATE TABLE loose AS SELECT * FROM transcription_history WHERE 0; INSERT INTO loose (id, file_name, "
        "timestamp, saved, title, transcription_text, post_process_requested) VALUES (9, 'untitled', 1, 0, NULL, 'x', "
        "0)");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto c = conn();
        auto st = c.prepare(r.select);
        ASSERT_TRUE(st) << st.error().message;
        // There must be a row to map, so that a refusal below comes from from_row and not from an
        // empty result.
        ASSERT_TRUE(*st->step());
        auto e = HistoryEntry::from_row(st->row());
        EXPECT_EQ(e.has_value(), r.ok);
        if (e) {
            EXPECT_EQ(e->saved, r.saved);
            EXPECT_EQ(e->post_processed_text, std::nullopt);
        }
    }
    auto c = conn();
    // E9 opens a three-byte UTF-8 sequence, but 6A can't continue one. Reading therefore puts one
    // U+FFFD in place of E9 and keeps the j, and the entry still loads.
    ASSERT_TRUE(c.exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES "
                       "('bad.wav', 1, 't', CAST(X'68E96A' AS TEXT))"));
    // The last row id belongs to the connection, so this has to be the connection that did the
    // insert.
    auto damaged = query_entry_by_id(c, c.last_insert_rowid());
    ASSERT_TRUE(damaged);
    EXPECT_EQ((*damaged)->transcription_text, "h\uFFFDj");
    // The outer result tells whether the query worked, the inner optional whether a row was found.
    // An unknown id is a success with nothing in it.
    auto none = query_entry_by_id(c, 12345);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace history_test
