// Storing dictations and file transcriptions, reading the newest one, and
// removing rows with their recordings.
#include <atomic>
#include <thread>

#include "history_support.h"
#include "recordings/take_name.h"

namespace history_test {
namespace {

// Days and hours below ten are padded with a space, and the hour is on a 12-hour clock, so half
// past midnight is 12:30AM. A timestamp too large for a calendar date falls back to its bare
// number.
TEST(HistoryTitle, LocalTimeInEnglish) {
    platform::testing::TimeZoneScope oslo("Europe/Oslo");
    const std::pair<std::int64_t, const char*> rows[] = {
        {1767223800, "January  1, 2026 - 12:30AM"},  // 00:30 local, 23:30 UTC the day before
        {1772719620, "March  5, 2026 -  3:07PM"},
        {1774744200, "March 29, 2026 -  1:30AM"},    // the last hour before summer time
        {1774747800, "March 29, 2026 -  3:30AM"},    // one UTC hour later
        {1792888200, "October 25, 2026 -  2:30AM"},  // the repeated hour, both times
        {1792891800, "October 25, 2026 -  2:30AM"},
        {1798756200, "December 31, 2026 - 11:30PM"},
        {std::numeric_limits<std::int64_t>::max(), "Recording 9223372036854775807"},
    };
    for (const auto& [ts, title] : rows) EXPECT_EQ(entry_title(ts), title) << ts;
}

using HistoryStore = HistoryFixture;

// The two ways of storing differ. save_transcription masks the row but returns and announces the
// text as it was given, while record_dictation gives the masked text in its result and its event
// too.
TEST_F(HistoryStore, IdentityNumbersAreMaskedInTheRow) {
    open();
    // Built with matching check digits, so that it counts as an identity number.
    const std::string id = valid_national_id(1, 2, 85);
    HistoryEntry e;
    e.file_name = "file.wav";
    e.timestamp = kStart;
    e.transcription_text = "nr " + id;
    e.post_processed_text = "Nr. " + id + ".";
    e.source_name = "opptak.m4a";
    auto saved = history->save_transcription(e);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->transcription_text, "nr " + id);
    EXPECT_EQ(saved->title, entry_title(kStart));
    // Read back from the database, because the returned entry still holds the number in clear.
    auto stored = *history->get_entry_by_id(saved->id);
    EXPECT_EQ(stored->transcription_text, "nr " + kBullets);
    EXPECT_EQ(stored->post_processed_text, "Nr. " + kBullets + ".");
    auto added = std::get<HistoryUpdatePayload::Added>(events.payloads().at(0).change);
    EXPECT_EQ(added.entry.transcription_text, "nr " + id);

    events.clear();
    auto dictated = history->record_dictation("orvik-1.wav", "ring " + id, false, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(dictated);
    EXPECT_EQ(dictated->transcription_text, "ring " + kBullets);
    EXPECT_EQ(std::get<HistoryUpdatePayload::Added>(events.payloads().at(0).change).entry.transcription_text,
              "ring " + kBullets);
}

TEST_F(HistoryStore, MeasurementsAndStatisticsOfADictation) {
    platform::testing::TimeZoneScope oslo("Europe/Oslo");
    open();
    using sorvi::app_context::AppKind;
    struct Row {
        const char* text;
        std::optional<std::string> post;
        DictationFacts facts;
        const char* stored;  // audio_ms, four counts, app_kind
        Totals added;
    };
    // The post-processed text is what is counted when there is one: "ett to" has two words, but
    // its row adds 4. Timed words are added when the audio length is known, and kind words when
    // the app kind is. The last text has no words, so its row is stored with its measurements but
    // adds nothing, not even a dictation.
    const Row rows[] = {
        {"ett to tre", std::nullopt, {}, "-|-|-|-|-|-", {3, 1, 0, 3, 0}},
        {"ett to", "Ett, to, tre, fire.", {1200, CleanupCounts{0, 0, 0, 0}, AppKind::epost}, "1200|0|0|0|0|epost",
         {4, 1, 4, 4, 4}},
        {"ja", std::nullopt, {std::nullopt, CleanupCounts{2, 1, 3, 4}, std::nullopt}, "-|2|1|3|4|-", {1, 1, 0, 1, 0}},
        {"... !", std::nullopt, {900, std::nullopt, AppKind::annet}, "900|-|-|-|-|annet", {0, 0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // The rows add up in the same day and hour, so each case is checked by the difference it
        // makes.
        const Totals before = totals("");
        auto e = history->record_dictation("orvik-5.wav", r.text, r.post.has_value(), r.post, std::nullopt, r.facts);
        ASSERT_TRUE(e);
        // A dash stands for NULL, which keeps "not measured" apart from a measured 0 as in the
        // second row.
        EXPECT_EQ(text_of("SELECT COALESCE(audio_ms, '-') || '|' || COALESCE(fillers_removed, '-') || '|' || "
                          "COALESCE(restarts_fixed, '-') || '|' || COALESCE(dictionary_hits, '-') || '|' || "
                          "COALESCE(line_breaks, '-') || '|' || COALESCE(app_kind, '-') FROM transcription_history "
                          "WHERE id = " + std::to_string(e->id)),
                  r.stored);
        const Totals after = totals("");
        EXPECT_EQ((Totals{after.day_words - before.day_words, after.dictations - before.dictations,
                          after.timed_words - before.timed_words, after.hour_words - before.hour_words,
                          after.kind_words - before.kind_words}),
                  r.added);
    }
    // Stored at 13:00 local time on 5 March.
    EXPECT_EQ(int_of("SELECT words FROM sorvi_stats_hour WHERE eier = '' AND hour = 13"), 8);
    EXPECT_EQ(int_of("SELECT longest_ms FROM sorvi_stats_day WHERE day = '2026-03-05'"), 1200);
    // The second and third rows came with cleanup counts. Counts that are all 0 are still a tally.
    EXPECT_EQ(int_of("SELECT tallied FROM sorvi_stats_day WHERE day = '2026-03-05'"), 2);
}

// A dictation made while signed out has a NULL owner in the history but the empty string in the
// statistics tables.
TEST_F(HistoryStore, OwnersOfDictationsAndTheNewestOne) {
    open();
    auto signed_out = history->record_dictation("orvik-1.wav", "uten konto", false, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(int_of("SELECT eier IS NULL FROM transcription_history WHERE id = " + std::to_string(signed_out->id)), 1);
    EXPECT_EQ(totals("").day_words, 2);
    EXPECT_EQ((*history->latest_dictation())->id, signed_out->id);

    *signed_in = "user-1";
    // The signed-out dictation is not handed over to the account that signs in next.
    EXPECT_FALSE(*history->latest_dictation());
    advance(std::chrono::seconds(10));
    auto mine = history->record_dictation("orvik-2.wav", "med konto nå", false, std::nullopt, std::nullopt, {});
    EXPECT_EQ(totals("user-1").day_words, 3);
    // Newer rows that are no dictation with text do not count.
    insert_row("orvik-3.wav", now() + 5, "", std::string("user-1"));
    // Both rows are later than the dictation and have the same owner; the first lacks text and the
    // second has a source name, so the newest dictation is still `mine`.
    insert_row("file.wav", now() + 9, "fil", std::string("user-1"), ", source_name", ", 'a.mp3'");
    EXPECT_EQ((*history->latest_dictation())->id, mine->id);
    // Another owner's row is still found by id.
    *signed_in = "user-2";
    EXPECT_EQ((*history->get_entry_by_id(mine->id))->transcription_text, "med konto nå");
}

// Covers one row of each kind: with a recording, with the recording already gone, with a path
// leading out of the folder, and one that cannot be deleted.
TEST_F(HistoryStore, RemovingRowsWithTheirRecordings) {
    open();
    write_wav("a.wav");
    write_wav("c.wav");
    write_file(dir / "outside.wav", "keep");
    const std::int64_t a = insert_row("a.wav", 1, "a");
    const std::int64_t gone = insert_row("gone.wav", 1, "b");
    // The name climbs out of the recordings folder to a file that does exist. The row must go
    // while the file stays.
    const std::int64_t outside = insert_row("../outside.wav", 1, "c");
    const std::int64_t locked = insert_row("c.wav", 1, "d");
    sql("CREATE TRIGGER keep BEFORE DELETE ON transcription_history WHEN old.id = " + std::to_string(locked) +
        " BEGIN SELECT RAISE(ABORT, 'kept by a trigger'); END;");
    platform::testing::LogCapture logs;
    auto c = conn();
    // Order matters: the three rows that can be deleted come before the locked one, so the result
    // carries their ids and the error together.
    const std::vector<RowFile> rows = {{a, "a.wav"}, {gone, "gone.wav"}, {outside, "../outside.wav"},
                                       {locked, "c.wav"}, {a + 100, "x.wav"}};
    const Removal r = HistoryManager::delete_entry(c, recordings, rows);
    EXPECT_EQ(r.removed_ids, (std::vector<std::int64_t>{a, gone, outside}));
    // Three rows went but one file, a.wav. The second row had no file left, and the third names
    // one outside the folder.
    EXPECT_EQ(r.files_removed, 1u);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "kept by a trigger");
    EXPECT_FALSE(fs::exists(recordings / "a.wav"));
    // The recording of a row that could not be deleted is kept, so the remaining row still has its
    // audio.
    EXPECT_TRUE(fs::exists(recordings / "c.wav"));
    EXPECT_TRUE(fs::exists(dir / "outside.wav"));
    EXPECT_EQ(logs.count("Deleted old WAV file: "), 1);
    EXPECT_TRUE(logs.has("has no recording"));
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history"), 1);
}

// Under DontKeep the new row is due as soon as it is stored, so record_dictation runs into the
// trigger in its own sweep. The failure is logged, while the caller gets the stored entry and the
// row stays.
TEST_F(HistoryStore, AFailedSweepDoesNotFailTheDictation) {
    open();
    set_retention(HistoryRetention::DontKeep, AudioRetention::Off);
    sql("CREATE TRIGGER keep BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    platform::testing::LogCapture logs;
    auto e = history->record_dictation("orvik-1.wav", "tekst", false, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(e);
    EXPECT_TRUE(logs.has("History retention clean-up failed: disk says no"));
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history"), 1);
    // An "added" event and no "deleted" one, as the row is still there.
    EXPECT_EQ(events.history_actions(), (std::vector<std::string>{"added:" + std::to_string(e->id)}));
}

// A take is held from its creation, and the hold is passed on to record_dictation, which lets go
// of it after storing the row. Until then a sweep passes the file by.
TEST_F(HistoryStore, TheTakeIsSweptOnlyOnceItsRowIsStored) {
    open();
    // Puts the floor 100 s before the simulated present; takes named by a second before the floor
    // would be left alone.
    set_sweep_floor(kStart - 100);
    auto first = recordings::create_take(recordings, now());
    ASSERT_TRUE(first);
    write_wav(first->file_name);
    // A second take in the same second gets the next one.
    auto second = recordings::create_take(recordings, now());
    ASSERT_TRUE(second);
    // The name is made from the second, so a taken one moves the new take on by one, to now() + 1.
    EXPECT_EQ(second->file_name, recordings::take_name(now() + 1));
    write_wav(second->file_name);

    // With audio off, the first dictation's take goes in the sweep right
    // after its row; the second take, still being transcribed, stays.
    auto e = history->record_dictation(first->file_name, "første", false, std::nullopt, std::nullopt, {},
                                       std::move(first->hold));
    ASSERT_TRUE(e);
    EXPECT_FALSE(recordings::is_in_use(first->file_name));
    EXPECT_FALSE(fs::exists(first->path));
    EXPECT_TRUE(fs::exists(second->path));
    // Nothing but the hold kept this file, so the next sweep removes it without any row having
    // been stored for it.
    second->hold.release();
    ASSERT_TRUE(history->cleanup_old_entries());
    EXPECT_FALSE(fs::exists(second->path));
}

}  // namespace
}  // namespace history_test

namespace history_test {
namespace {

// The operations share one connection for the manager's life: a handle is
// the same connection each time, the thread that holds it may take it again,
// and another thread waits until it is let go; the manager may go first.
TEST_F(HistoryStore, OneLongLivedConnectionHeldByOneThreadAtATime) {
    open();
    sqlite3* first = nullptr;
    // Atomic because the other thread writes it while this one reads it.
    std::atomic<bool> other_in{false};
    std::thread other;
    {
        auto a = history->connect();
        ASSERT_TRUE(a);
        first = a->get();
        auto again = history->connect();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->get(), first);
        // An open transaction is the case that matters: on a shared connection, statements of a
        // second thread would become part of it.
        ASSERT_TRUE(a->exec("BEGIN IMMEDIATE"));
        other = std::thread([&] {
            auto b = history->connect();
            other_in = b && b->get() == first;
        });
        // Gives the other thread time to get in if nothing held it back. A slow start of that
        // thread cannot make the check below fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(other_in.load()) << "another thread came in while the handle was held";
        ASSERT_TRUE(a->exec("COMMIT"));
    }
    // Joined after the block has ended, since both handles are released there. Joining inside it
    // would wait for a thread that is itself waiting for the handle.
    other.join();
    EXPECT_TRUE(other_in.load());
    auto held = history->connect();
    ASSERT_TRUE(held);
    // Drops the test's pointer to the manager while a handle is out. The insert below shows that
    // the handle keeps the connection open by itself.
    history.reset();
    EXPECT_TRUE(held->execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                              "VALUES ('a.wav', 1, 't', 'x')"));
}

}  // namespace
}  // namespace history_test
