// The retention sweep over rows and recordings, and its timer thread.
#include <thread>

#include "history_support.h"
#include "recordings/take_name.h"

namespace history_test {
namespace {

using HistoryRetentionSweep = HistoryFixture;

// Runs the same twelve rows through each of the four text retentions, with every row's age
// measured from the simulated clock. The loop fills the table anew each time, because a sweep
// removes rows that the next retention has to judge again.
TEST_F(HistoryRetentionSweep, RowsPastTheTextRetention) {
    open();
    struct Row {
        const char* what;
        std::int64_t age;
        std::string file, text, cols, vals;
        bool kept[4];  // hours_24, days_7, days_30, dont_keep
    };
    // The limits are inclusive: at 24 hours a row aged 86'400 s stays and one aged 86'401 s goes,
    // and likewise 604'800 and 604'801 for a week. Saved, corrected and file-transcription rows
    // stay even under dont_keep. A placeholder stays when it has both the -venter name and an
    // empty text; the last two rows each lack one of these and go under all four retentions.
    const std::vector<Row> rows = {
        {"new", 0, "a.wav", "x", "", "", {true, true, true, false}},
        {"a day", 86'400, "a.wav", "x", "", "", {true, true, true, false}},
        {"a day and a second", 86'401, "a.wav", "x", "", "", {false, true, true, false}},
        {"a week", 604'800, "a.wav", "x", "", "", {false, true, true, false}},
        {"a week and a second", 604'801, "a.wav", "x", "", "", {false, false, true, false}},
        {"thirty days and a second", 2'592'001, "a.wav", "x", "", "", {false, false, false, false}},
        {"saved", 9'000'000, "a.wav", "x", ", saved", ", 1", {true, true, true, true}},
        {"corrected", 9'000'000, "a.wav", "x", ", corrected_text", ", 'y'", {true, true, true, true}},
        {"file transcription", 9'000'000, "a.wav", "x", ", source_name", ", 'f.mp3'", {true, true, true, true}},
        {"waiting placeholder", 9'000'000, "orvik-77-venter.wav", "", "", "", {true, true, true, true}},
        {"placeholder with text", 9'000'000, "orvik-77-venter.wav", "x", "", "", {false, false, false, false}},
        {"empty text, other name", 9'000'000, "orvik-77.wav", "", "", "", {false, false, false, false}},
    };
    // Same order as the kept columns, since k indexes both arrays.
    const HistoryRetention retentions[] = {HistoryRetention::Hours24, HistoryRetention::Days7,
                                           HistoryRetention::Days30, HistoryRetention::DontKeep};
    for (int k = 0; k < 4; ++k) {
        set_retention(retentions[k], AudioRetention::Days3);
        sql("DELETE FROM transcription_history");
        std::vector<std::int64_t> ids;
        for (const auto& r : rows) ids.push_back(insert_row(r.file, now() - r.age, r.text, std::nullopt, r.cols, r.vals));
        // Cleared after the inserts and just before the sweep, so that the comparison below sees
        // this round's events alone.
        events.clear();
        ASSERT_TRUE(history->cleanup_old_entries());
        std::vector<std::string> deleted;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool present =
                int_of("SELECT COUNT(*) FROM transcription_history WHERE id = " + std::to_string(ids[i])) == 1;
            EXPECT_EQ(present, rows[i].kept[k]) << rows[i].what << " under retention " << k;
            if (!rows[i].kept[k]) deleted.push_back("deleted:" + std::to_string(ids[i]));
        }
        // Compares the order too: the events follow insertion order, that is, rising ids. Under
        // hours_24 these are rows 3 to 6, 11 and 12 of the table, although their timestamps run
        // from newer to older.
        EXPECT_EQ(events.history_actions(), deleted);
    }
}

// A take's age is read from the second in its file name, as the files themselves are all written
// during the test. Sweepable takes lie between the sweep floor and the retention limit.
TEST_F(HistoryRetentionSweep, RecordingsPastTheAudioRetention) {
    open();
    const std::int64_t t = now();
    const std::int64_t floor = t - 10 * 86'400;
    set_sweep_floor(floor);
    struct Row {
        std::string name;
        bool kept_off, kept_days3;
    };
    // The floor itself is swept and the second before it is not. Three days are 259'200 s: a take
    // of exactly that age stays under Days3, one a second older goes. The last five names are no
    // plain take names: a placeholder, no digits, a trailing letter, a number too large for 64
    // bits, and a foreign name. They stay under both settings.
    const std::vector<Row> rows = {
        {recordings::take_name(floor - 1), true, true},
        {recordings::take_name(floor), false, false},
        {recordings::take_name(t - 259'201), false, false},
        {recordings::take_name(t - 259'200), false, true},
        {recordings::take_name(t), false, true},
        {"orvik-123-venter.wav", true, true},
        {"orvik-.wav", true, true},
        {"orvik-17x.wav", true, true},
        {"orvik-99999999999999999999.wav", true, true},
        {"notat.wav", true, true},
    };
    // Five and six days old, so both names are due under Off and under Days3. What spares the
    // first is the hold, and the second is a directory.
    const std::string in_use = recordings::take_name(t - 5 * 86'400);
    const std::string folder = recordings::take_name(t - 6 * 86'400);
    // A kept row does not keep its recording.
    insert_row(rows[1].name, t, "x", std::nullopt, ", saved", ", 1");
    for (AudioRetention audio : {AudioRetention::Off, AudioRetention::Days3}) {
        set_retention(HistoryRetention::Days30, audio);
        // Written again in each round, because the round before removed some of them.
        for (const auto& r : rows) write_file(recordings / r.name, "RIFF");
        write_file(recordings / in_use, "RIFF");
        fs::create_directories(recordings / folder);
        // Held across the first sweep of the round and released by hand before the second one.
        recordings::InUse hold(in_use);
        platform::testing::LogCapture logs;
        ASSERT_TRUE(history->cleanup_old_entries());
        for (const auto& r : rows)
            EXPECT_EQ(fs::exists(recordings / r.name), audio == AudioRetention::Off ? r.kept_off : r.kept_days3)
                << r.name;
        EXPECT_TRUE(fs::exists(recordings / in_use));
        EXPECT_TRUE(fs::is_directory(recordings / folder));
        EXPECT_TRUE(logs.has("Could not delete old dictation audio: "));
        // Off removes the takes at floor, t - 259'201, t - 259'200 and t, which makes 4; Days3
        // removes the first two of these. The held take and the directory are not in the count.
        EXPECT_TRUE(logs.has(audio == AudioRetention::Off ? "Deleted 4 dictation recordings past «Behold lydopptak»"
                                                          : "Deleted 2 dictation recordings past «Behold lydopptak»"));
        hold.release();
        ASSERT_TRUE(history->cleanup_old_entries());
        EXPECT_FALSE(fs::exists(recordings / in_use)) << "a skipped file goes at a later sweep";
    }
    // The saved row is still there although the take it names, the one at the floor, was deleted
    // in both rounds.
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history"), 1);
}

// The clean-up of rows does not depend on the audio part: with the recordings folder gone and no
// floor to be had, the old row is still deleted and announced.
TEST_F(HistoryRetentionSweep, RowsGoWithoutRecordingsFolderOrSweepFloor) {
    open();
    set_retention(HistoryRetention::Hours24, AudioRetention::Off);
    fs::remove_all(recordings);
    // Removing the stored floor is not enough, as a new one could be inserted. The trigger makes
    // that insert fail, and its message is what the log line below ends with.
    sql("DELETE FROM sorvi_stats_meta WHERE key = 'wav_rydd_fra'; CREATE TRIGGER no_floor BEFORE INSERT ON "
        "sorvi_stats_meta BEGIN SELECT RAISE(ABORT, 'read-only meta'); END;");
    // 90'000 s are 25 hours, one hour past the retention.
    const std::int64_t old = insert_row("orvik-1.wav", now() - 90'000, "x");
    platform::testing::LogCapture logs;
    ASSERT_TRUE(history->cleanup_old_entries());
    EXPECT_TRUE(logs.has("Audio clean-up skipped, no sweep floor: read-only meta"));
    EXPECT_EQ(events.history_actions(), (std::vector<std::string>{"deleted:" + std::to_string(old)}));
}

TEST_F(HistoryRetentionSweep, EventsFollowTheRowsActuallyRemoved) {
    open();
    set_retention(HistoryRetention::Hours24, AudioRetention::Days3);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(insert_row("r.wav", now() - 90'000, "x"));
    // Gives the middle row samples in memory, to show that the sweep drops them together with the
    // row.
    LatestRecording::process().store(ids[1], {0.5f});
    {
        platform::testing::LogCapture logs;
        ASSERT_TRUE(history->cleanup_old_entries());
        EXPECT_TRUE(logs.has("Cleaned up 3 history entries past retention"));
        EXPECT_FALSE(LatestRecording::process().has_samples(ids[1]));
    }
    EXPECT_EQ(events.history_actions(), (std::vector<std::string>{"deleted:" + std::to_string(ids[0]),
                                                                  "deleted:" + std::to_string(ids[1]),
                                                                  "deleted:" + std::to_string(ids[2])}));
    // A row that cannot be deleted stops the sweep; the rows removed before
    // it are still announced.
    events.clear();
    ids.clear();
    for (int i = 0; i < 3; ++i) ids.push_back(insert_row("r.wav", now() - 90'000, "x"));
    // Blocks the middle of three equally old rows. The first is deleted, the second fails and ends
    // the sweep, and the third is not reached, so one event is expected.
    sql("CREATE TRIGGER keep BEFORE DELETE ON transcription_history WHEN old.id = " + std::to_string(ids[1]) +
        " BEGIN SELECT RAISE(ABORT, 'locked row'); END;");
    auto r = history->cleanup_old_entries();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "locked row");
    EXPECT_EQ(events.history_actions(), (std::vector<std::string>{"deleted:" + std::to_string(ids[0])}));
}

TEST_F(HistoryRetentionSweep, TimerSweepsAtOnceAndEveryHalfHour) {
    open();
    // Makes the delete of the old row fail in every sweep, so the row stays due and the number of
    // logged failures equals the number of sweeps.
    sql("CREATE TRIGGER stuck BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'stuck'); END;");
    insert_row("r.wav", 1, "x");
    platform::testing::LogCapture logs;
    // A clock of its own, so that only the timer sleeps on it.
    auto timer_clock = std::make_shared<platform::ManualClock>();
    auto timer = RetentionThread::start(history, timer_clock);
    ASSERT_TRUE(timer);
    const auto failures = [&] { return logs.count("History retention clean-up failed: stuck"); };
    // Waits for the thread to be asleep as well as for the failure. Advancing the clock before it
    // sleeps would let it count its interval from the later time, and the next steps would miss
    // the sweep.
    ASSERT_TRUE(eventually([&] { return failures() == 1 && timer_clock->sleepers() == 1; }));
    // 1799 s is one second short of the half hour. The count is read once the thread is seen
    // asleep, and the single second after that brings the second sweep.
    timer_clock->advance(std::chrono::seconds(1799));
    ASSERT_TRUE(eventually([&] { return timer_clock->sleepers() == 1; }));
    EXPECT_EQ(failures(), 1);
    timer_clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return failures() == 2 && timer_clock->sleepers() == 1; }));
    // The stop is requested before the clock moves, so the thread wakes to a pending stop and ends
    // without a third sweep. In the other order it could sweep once more, and without the advance
    // it might sleep on in simulated time.
    timer->request_stop();
    timer_clock->advance(RetentionThread::kInterval);
    timer->join();
    EXPECT_EQ(failures(), 2);
}

}  // namespace
}  // namespace history_test
