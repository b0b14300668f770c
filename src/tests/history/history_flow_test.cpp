// A history's life: dictations stored, kept, corrected and retried, swept
// under each retention, then cleared.
#include "managers/history/commands.h"
#include "history_support.h"
#include "job_queue_double.h"
#include "recordings/take_name.h"

namespace history_test {
namespace {

namespace cmd = commands::history;
using HistoryFlow = HistoryFixture;

// Every event in order: history changes as "added:<id>", job reports as "job:<status>:<id>".
std::vector<std::string> sequence(const HistoryEvents& events) {
    std::vector<std::string> out;
    for (const auto& e : events.all()) {
        // Every event with another name is taken for a job report, so its payload must hold status
        // and entry_id.
        if (e.name == kHistoryUpdateEvent)
            out.push_back(HistoryEvents::action_of(e.payload.get<HistoryUpdatePayload>()));
        else
            out.push_back("job:" + e.payload["status"].get<std::string>() + ":" +
                          std::to_string(e.payload["entry_id"].get<std::int64_t>()));
    }
    return out;
}

TEST_F(HistoryFlow, StoreKeepCorrectRetrySweepClear) {
    platform::testing::TimeZoneScope oslo("Europe/Oslo");
    open();
    set_sweep_floor(kStart - 10);
    set_retention(HistoryRetention::Days30, AudioRetention::Days3);
    using sorvi::app_context::AppKind;

    // Three dictations, a minute apart.
    std::vector<HistoryEntry> stored;
    std::vector<fs::path> files;
    const std::pair<const char*, AppKind> dictated[] = {
        {"Hei på deg", AppKind::meldinger}, {"Dette er den andre", AppKind::epost}, {"Tre ord her", AppKind::dokument}};
    for (const auto& [text, kind] : dictated) {
        auto take = recordings::create_take(recordings, now());
        ASSERT_TRUE(take);
        write_wav(take->file_name, 32000);
        files.push_back(take->path);
        // The hold on the new file is moved into the call, so the take no longer has it once the
        // entry is recorded.
        auto e = history->record_dictation(take->file_name, text, false, std::nullopt, std::nullopt,
                                           {2000, CleanupCounts{1, 0, 0, 0}, kind}, std::move(take->hold));
        ASSERT_TRUE(e);
        stored.push_back(*e);
        advance(std::chrono::seconds(60));
    }
    const auto id = [&](int i) { return stored[i].id; };
    const auto n = [&](int i) { return std::to_string(id(i)); };
    // The texts have 3, 4 and 3 words, which makes 10 in each word total, from 3 dictations.
    EXPECT_EQ(totals(""), (Totals{10, 3, 10, 10, 10}));

    // Keep the first, correct the second, retry the third through the queue.
    ASSERT_TRUE(cmd::toggle_history_entry_saved(*history, {id(0)}));
    // The corrected text has four words like the original, and the totals further down show no
    // change from it.
    ASSERT_TRUE(cmd::set_history_entry_correction(*history, {id(1), "Dette er den andre!"}));
    // Stands in for the transcription work. The update is made inside the job, which is why its
    // "updated" event falls between "running" and "finished" in the final sequence.
    JobQueueDouble jobs(*history, events.emitter, [&](std::int64_t entry, const JobQueueDouble::StopFlag&) {
        auto e = history->get_entry_by_id(entry);
        if (!e || !*e) return std::expected<void, std::string>(std::unexpected("History entry not found"));
        EXPECT_TRUE(fs::exists(recordings / (*e)->file_name));
        auto u = history->update_transcription(entry, "Nå er teksten en annen og lengre", std::nullopt, std::nullopt);
        if (!u) return std::expected<void, std::string>(std::unexpected(u.error().message));
        return std::expected<void, std::string>{};
    });
    // This only queues the job; nothing runs until run_next is called.
    cmd::retry_history_entry_transcription(*history, jobs, {id(2)});
    ASSERT_TRUE(jobs.run_next());
    EXPECT_EQ((*history->get_entry_by_id(id(2)))->transcription_text, "Nå er teksten en annen og lengre");
    // The new text has 7 words where the old had 3, so each word total rises by 4, from 10 to 14.
    // The dictation count stays at 3, since a retry is not a new dictation.
    EXPECT_EQ(totals(""), (Totals{14, 3, 14, 14, 14}));
    EXPECT_EQ(int_of("SELECT words FROM sorvi_stats_kind WHERE kind = 'dokument'"), 7);

    // Two days on: a day's text retention takes the third; its file goes with it.
    advance(std::chrono::hours(48));
    // All three rows are now older than a day, but only the third is neither saved nor corrected.
    // Its recording is still within the three days for audio, so the file goes because its row
    // goes.
    set_retention(HistoryRetention::Hours24, AudioRetention::Days3);
    ASSERT_TRUE(history->cleanup_old_entries());
    EXPECT_EQ(*text_of("SELECT group_concat(id, ',') FROM transcription_history"), n(0) + "," + n(1));
    EXPECT_TRUE(fs::exists(files[0]));
    EXPECT_TRUE(fs::exists(files[1]));
    EXPECT_FALSE(fs::exists(files[2]));

    // Two more days: three days of audio retention take the kept rows' recordings, not the rows.
    advance(std::chrono::hours(48));
    // The recordings are now about four days old and past the audio limit. Being saved or
    // corrected protects the row and its text, not the sound file.
    ASSERT_TRUE(history->cleanup_old_entries());
    EXPECT_FALSE(fs::exists(files[0]));
    EXPECT_FALSE(fs::exists(files[1]));
    EXPECT_EQ(*text_of("SELECT group_concat(id, ',') FROM transcription_history"), n(0) + "," + n(1));

    // No other retention removes a kept or corrected row.
    for (HistoryRetention r : {HistoryRetention::Days7, HistoryRetention::Days30, HistoryRetention::DontKeep}) {
        // The last pass leaves DontKeep in force, and the fourth dictation below depends on that.
        set_retention(r, AudioRetention::Off);
        ASSERT_TRUE(history->cleanup_old_entries());
        EXPECT_EQ(*text_of("SELECT group_concat(id, ',') FROM transcription_history"), n(0) + "," + n(1));
    }
    // Under "don't keep" a new dictation goes right after it is stored.
    auto take = recordings::create_take(recordings, now());
    write_wav(take->file_name);
    auto fourth = history->record_dictation(take->file_name, "Siste ord", false, std::nullopt, std::nullopt, {},
                                            std::move(take->hold));
    // The call succeeds and returns the entry although its row and file are already gone, with no
    // cleanup call here. The id stays usable for the event check at the end.
    ASSERT_TRUE(fourth);
    EXPECT_FALSE(fs::exists(take->path));
    EXPECT_EQ(*text_of("SELECT group_concat(id, ',') FROM transcription_history"), n(0) + "," + n(1));

    ASSERT_TRUE(cmd::sorvi_history_clear(*history));
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history"), 0);
    EXPECT_TRUE(fs::is_empty(recordings));
    // Clearing the history leaves the statistics alone. "Siste ord" added 2 words and one
    // dictation, giving 16 and 4. It was recorded with neither a length nor a kind, so the timed
    // words and the kind words stay at 14.
    EXPECT_EQ(totals(""), (Totals{16, 4, 14, 16, 14}));

    const std::string f = std::to_string(fourth->id);
    // Each removed row gives one "deleted" event, whether by sweep, by DontKeep or by clearing.
    // The sweep that took only the recordings of the kept rows gives none.
    EXPECT_EQ(sequence(events), (std::vector<std::string>{
                                    "added:" + n(0), "added:" + n(1), "added:" + n(2), "toggled:" + n(0),
                                    "updated:" + n(1), "job:queued:" + n(2), "job:running:" + n(2),
                                    "updated:" + n(2), "job:finished:" + n(2), "deleted:" + n(2), "added:" + f,
                                    "deleted:" + f, "deleted:" + n(0), "deleted:" + n(1)}));
}

}  // namespace
}  // namespace history_test
