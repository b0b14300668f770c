// Background jobs from history's side: a finished job's texts, the recount
// of its words, and the queue's rules that history relies on.
#include "history_support.h"
#include "job_queue_double.h"
#include "recordings/take_name.h"

namespace history_test {
namespace {

using HistoryJobs = HistoryFixture;

// Builds a text of exactly n words, so words(3) is "Ord ord ord" and words(0) is empty.
std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " ord" : "Ord");
    return s;
}

TEST_F(HistoryJobs, RetriedDictationsAreRecounted) {
    // Day and hour cells follow local time, so the expected cells hold only in a fixed zone.
    platform::testing::TimeZoneScope oslo("Europe/Oslo");
    open();
    struct Row {
        const char* what;
        std::int64_t ts;
        std::string previous;
        // When previous_post is set, it is the text that was counted: in "post-processed before"
        // the count goes from 5 to 7 and the cells from 9 to 11. A source marks a file
        // transcription, whose words leave the cells untouched. An unknown kind such as "spill"
        // leaves only the kind cell as it was.
        std::optional<std::string> previous_post, source, kind;
        // Without a length the timed words stay at 9, while the day, hour and kind words go from 9
        // to 12.
        std::optional<std::int64_t> audio_ms;
        std::string next;
        // Counted in place of next when set: 6 words against the earlier 3 turn 9 into 12, though
        // next itself has only 2.
        std::optional<std::string> next_post;
        std::string day;
        int hour;
        Totals seed, after;  // the day, hour and kind cells of the row
    };
    // UTC would put these words in hour 21, so this row shows that the local hour is used.
    const std::int64_t late = 1781559000;  // 23:30 on 15 June in Oslo, 21:30 UTC
    // The cells move by the new count less the old one. From 12 to 9 words is -3, so 20 becomes
    // 17. From 10 to 4 is -6, and a cell holding 3 stops at 0. The dictation count normally stays
    // put; the exception is "never counted", whose old text has no words, so its 7 new words also
    // bring the dictation count from 0 to 1.
    const std::vector<Row> rows = {
        {"12 to 9", kStart, words(12), {}, {}, "epost", 1000, words(9), {}, "2026-03-05", 13,
         {20, 2, 20, 20, 20}, {17, 2, 17, 17, 17}},
        {"never below zero", kStart, words(10), {}, {}, "epost", 1000, words(4), {}, "2026-03-05", 13,
         {3, 1, 3, 3, 3}, {0, 1, 0, 0, 0}},
        {"a file transcription", kStart, words(5), {}, "lyd.mp3", "epost", 1000, words(2), {}, "2026-03-05", 13,
         {9, 1, 9, 9, 9}, {9, 1, 9, 9, 9}},
        {"counted from the post-processed text", kStart, words(3), {}, {}, "epost", 1000, words(2), words(6),
         "2026-03-05", 13, {9, 1, 9, 9, 9}, {12, 1, 12, 12, 12}},
        {"post-processed before", kStart, words(1), words(5), {}, "epost", 1000, words(7), {}, "2026-03-05", 13,
         {9, 1, 9, 9, 9}, {11, 1, 11, 11, 11}},
        {"never counted", kStart, "...", {}, {}, "annet", 2000, words(7), {}, "2026-03-05", 13,
         {0, 0, 0, 0, 0}, {7, 1, 7, 7, 7}},
        {"same count", kStart, words(4), {}, {}, "epost", 1000, "Fire andre ord her", {}, "2026-03-05", 13,
         {9, 1, 9, 9, 9}, {9, 1, 9, 9, 9}},
        {"no recording length", kStart, words(5), {}, {}, "epost", {}, words(8), {}, "2026-03-05", 13,
         {9, 1, 9, 9, 9}, {12, 1, 9, 12, 12}},
        {"no known kind", kStart, words(5), {}, {}, "spill", 1000, words(8), {}, "2026-03-05", 13,
         {9, 1, 9, 9, 9}, {12, 1, 12, 12, 9}},
        {"late in the evening", late, words(5), {}, {}, "epost", 1000, words(8), {}, "2026-06-15", 23,
         {9, 1, 9, 9, 9}, {12, 1, 12, 12, 12}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // All rows share one database, so each starts from empty tables; otherwise the sums would
        // include cells from the row before.
        sql("DELETE FROM transcription_history; DELETE FROM sorvi_stats_day; DELETE FROM sorvi_stats_hour; DELETE FROM "
            "sorvi_stats_kind");
        auto c = conn();
        ASSERT_TRUE(c.execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, "
                              "post_processed_text, source_name, app_kind, audio_ms) VALUES ('r.wav', ?1, 't', ?2, ?3, "
                              "?4, ?5, ?6)",
                              r.ts, r.previous, opt(r.previous_post), opt(r.source), opt(r.kind), opt(r.audio_ms)));
        // Read before the statistics are seeded, because further inserts on this connection can
        // replace the last row id.
        const std::int64_t id = c.last_insert_rowid();
        const std::string kind = r.kind.value_or("epost");
        // A row seeded with zeros gets no cells at all, so the update has to create them itself.
        if (r.seed.dictations > 0) {
            ASSERT_TRUE(c.execute("INSERT INTO sorvi_stats_day (eier, day, words, dictations, timed_words) VALUES ('', "
                                  "?1, ?2, ?3, ?4)",
                                  r.day, r.seed.day_words, r.seed.dictations, r.seed.timed_words));
            ASSERT_TRUE(c.execute("INSERT INTO sorvi_stats_hour (eier, hour, words) VALUES ('', ?1, ?2)",
                                  std::int64_t{r.hour}, r.seed.hour_words));
            ASSERT_TRUE(c.execute("INSERT INTO sorvi_stats_kind (eier, kind, words) VALUES ('', ?1, ?2)", kind,
                                  r.seed.kind_words));
        }
        ASSERT_TRUE(history->update_transcription(id, r.next, r.next_post, std::nullopt));
        const std::string day = "'" + r.day + "'";
        // SUM over no rows is NULL in SQL, and COALESCE turns that into 0.
        const Totals got{int_of("SELECT COALESCE(SUM(words), 0) FROM sorvi_stats_day WHERE eier = '' AND day = " + day),
                         int_of("SELECT COALESCE(SUM(dictations), 0) FROM sorvi_stats_day WHERE day = " + day),
                         int_of("SELECT COALESCE(SUM(timed_words), 0) FROM sorvi_stats_day WHERE day = " + day),
                         int_of("SELECT COALESCE(SUM(words), 0) FROM sorvi_stats_hour WHERE hour = " +
                                std::to_string(r.hour)),
                         int_of("SELECT COALESCE(SUM(words), 0) FROM sorvi_stats_kind WHERE kind = '" + kind + "'")};
        // Looks only at the cells the row should touch. The overall totals are compared next, so
        // words put under a wrong day, hour or kind show up as well.
        EXPECT_EQ(got, r.after);
        EXPECT_EQ(totals(""), r.after) << "nothing outside the row's own cells";
    }
}

TEST_F(HistoryJobs, FinishedJobTextsReplaceTheEntrys) {
    open();
    const std::string nid = valid_national_id(17, 5, 64);
    // The last two arguments are pieces of SQL that extend the column list and the value list.
    // Each starts with a comma, and they must name as many columns as they give values.
    const std::int64_t id = insert_row("r.wav", kStart, "gammel", std::nullopt,
                                       ", post_processed_text, post_process_prompt, corrected_text",
                                       ", 'Gammel.', 'p', 'Min rettelse'");
    // Passing no post-processed text or prompt clears the old ones; it doesn't keep them. The
    // user's correction survives the new transcription.
    auto e = history->update_transcription(id, "ny tekst " + nid, std::nullopt, std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->transcription_text, "ny tekst " + kBullets);
    EXPECT_EQ(e->post_processed_text, std::nullopt);
    EXPECT_EQ(e->post_process_prompt, std::nullopt);
    // With the post-processed text gone, the effective text is the new transcription, even though
    // the entry has a correction.
    EXPECT_EQ(e->effective_text(), "ny tekst " + kBullets);
    EXPECT_EQ(e->corrected_text, "Min rettelse");
    // The national id is masked in the post-processed text too, not just in the transcription.
    auto with_post = history->update_transcription(id, "ny", "Ny " + nid + ".", "Gjør det pent");
    ASSERT_TRUE(with_post);
    EXPECT_EQ(with_post->post_processed_text, "Ny " + kBullets + ".");
    EXPECT_EQ(with_post->post_process_prompt, "Gjør det pent");
    EXPECT_EQ(events.history_actions(),
              (std::vector<std::string>{"updated:" + std::to_string(id), "updated:" + std::to_string(id)}));

    sql("DELETE FROM transcription_history");
    events.clear();
    // A job can finish after its entry has been deleted. The update must then fail with the id in
    // its message and send no event, and the events were cleared above so that the two earlier
    // updates don't count.
    auto gone = history->update_transcription(id, "sent", std::nullopt, std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "History entry " + std::to_string(id) + " not found");
    EXPECT_TRUE(events.all().empty());
}

// Gives each test four stored entries and a queue whose worker notes the id in ran and then calls
// body. The worker reaches body through this, so a test can set or replace it after SetUp, even
// with jobs already queued.
struct HistoryJobQueue : HistoryFixture {
    std::vector<std::int64_t> ran;
    std::function<std::expected<void, std::string>(std::int64_t, const JobQueueDouble::StopFlag&)> body;
    std::unique_ptr<JobQueueDouble> jobs;
    std::vector<std::int64_t> ids;

    void SetUp() override {
        open();
        for (int i = 0; i < 4; ++i) ids.push_back(insert_row(recordings::take_name(kStart - i), kStart, "tekst"));
        // Needs the history that open() sets up, so it can't be built earlier. As a member of the
        // derived fixture, the queue is also destroyed before the history and events it refers to.
        jobs = std::make_unique<JobQueueDouble>(*history, events.emitter,
                                                [this](std::int64_t id, const JobQueueDouble::StopFlag& stop) {
                                                    ran.push_back(id);
                                                    // Calling an empty std::function throws, so a test
                                                    // that sets no body gets a job that succeeds.
                                                    if (body) return body(id, stop);
                                                    return std::expected<void, std::string>{};
                                                });
    }
    std::string s(const char* what, int i) { return std::string(what) + ":" + std::to_string(ids[i]); }
};

TEST_F(HistoryJobQueue, RetriesGoBeforeFilesAndNothingIsQueuedTwice) {
    jobs->enqueue(ids[0], JobKind::file);
    jobs->enqueue(ids[1], JobKind::file);
    jobs->enqueue(ids[2], JobKind::retry);
    jobs->enqueue(ids[3], JobKind::retry);
    // Both of these ids are already waiting, one as a retry and one as a file, and neither gives a
    // second "queued" event.
    jobs->enqueue(ids[2], JobKind::retry);
    jobs->enqueue(ids[0], JobKind::retry);
    body = [&](std::int64_t id, const JobQueueDouble::StopFlag&) -> std::expected<void, std::string> {
        jobs->enqueue(id, JobKind::retry);  // running: not queued again
        return {};
    };
    // Runs until the queue is empty. Each job tries to queue itself again, so the loop would not
    // end if a running id were accepted.
    while (jobs->run_next()) {
    }
    // The two retries go first although they were queued last, and within each kind the order of
    // queueing holds.
    EXPECT_EQ(ran, (std::vector<std::int64_t>{ids[2], ids[3], ids[0], ids[1]}));
    // A "sync" follows each change to the queue. The "unload" comes once, as the last job ends
    // with nothing left waiting, and before that job's "sync" and "finished".
    EXPECT_EQ(jobs->seen(), (std::vector<std::string>{
                                s("queued", 0), "sync", s("queued", 1), "sync", s("queued", 2), "sync", s("queued", 3),
                                "sync", s("running", 2), "sync", s("finished", 2), s("running", 3), "sync",
                                s("finished", 3), s("running", 0), "sync", s("finished", 0), s("running", 1), "unload",
                                "sync", s("finished", 1)}));
    EXPECT_FALSE(jobs->jobs_active());
}

TEST_F(HistoryJobQueue, EndsOfJobs) {
    struct Row {
        const char* what;
        bool dictating;
        bool cancel_itself;
        std::optional<std::string> error;
        std::vector<std::string> tail;  // after "running"
    };
    // An idle queue unloads after its last job, but not during a dictation. A failure reports the
    // id and the message. A job the user stopped ends as "finished", even though its body returns
    // an error.
    const std::vector<Row> rows = {
        {"succeeded, idle", false, false, {}, {"unload", "sync", "finished"}},
        {"succeeded during a dictation", true, false, {}, {"sync", "finished"}},
        {"failed", false, false, "Recording contains no speech", {"unload", "sync", "failed:@:Recording contains no speech"}},
        {"stopped by the user", false, true, "cancelled", {"unload", "sync", "finished"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The queue is reused for all rows, so the events of the row before must go first.
        jobs->clear_seen();
        jobs->set_dictating(r.dictating);
        body = [&](std::int64_t id, const JobQueueDouble::StopFlag& stop) -> std::expected<void, std::string> {
            if (r.cancel_itself) {
                jobs->cancel(id);  // the running job: only its flag is set, no event yet
                EXPECT_TRUE(stop->load());
            }
            if (r.error) return std::unexpected(*r.error);
            return {};
        };
        jobs->enqueue(ids[0], JobKind::retry);
        ASSERT_TRUE(jobs->run_next());
        std::vector<std::string> want = {s("queued", 0), "sync", s("running", 0)};
        for (std::string t : r.tail) {
            // Puts the real id in place of "@", so the failure row expects "failed:<id>:Recording
            // contains no speech".
            if (auto at = t.find('@'); at != std::string::npos) t.replace(at, 1, std::to_string(ids[0]));
            if (t == "finished") t = s("finished", 0);
            want.push_back(t);
        }
        EXPECT_EQ(jobs->seen(), want);
    }
}

TEST_F(HistoryJobQueue, CancellingWaitingJobs) {
    jobs->enqueue(ids[0], JobKind::retry);
    jobs->enqueue(ids[1], JobKind::file);
    jobs->clear_seen();
    jobs->cancel(ids[0]);
    // A waiting job that is cancelled reports "finished" without ever reporting "running". There
    // is no "unload" yet, because ids[1] is still waiting.
    EXPECT_EQ(jobs->seen(), (std::vector<std::string>{"sync", s("finished", 0)}));
    EXPECT_TRUE(jobs->jobs_active());
    jobs->clear_seen();
    jobs->cancel(ids[1]);
    // Cancelling the same job again, or one that was never queued, does nothing and sends no
    // event.
    jobs->cancel(ids[1]);
    jobs->cancel(ids[3]);
    // With the last waiting job gone the queue is idle, so the "unload" comes here although no job
    // has run.
    EXPECT_EQ(jobs->seen(), (std::vector<std::string>{"unload", "sync", s("finished", 1)}));
    EXPECT_FALSE(jobs->jobs_active());
    EXPECT_FALSE(jobs->run_next());
}

TEST_F(HistoryJobQueue, QueuedRecordingsOutliveTheSweep) {
    set_sweep_floor(kStart - 100);
    // The rows stay, being within 30 days, but with audio retention off a sweep removes any
    // recording that no job needs.
    set_retention(HistoryRetention::Days30, AudioRetention::Off);
    // These are the names SetUp gave the first two rows, so file i belongs to ids[i].
    for (int i = 0; i < 2; ++i) write_wav(recordings::take_name(kStart - i));
    jobs->enqueue(ids[0], JobKind::retry);
    ASSERT_TRUE(history->cleanup_old_entries());
    EXPECT_TRUE(fs::exists(recordings / recordings::take_name(kStart)));
    EXPECT_FALSE(fs::exists(recordings / recordings::take_name(kStart - 1)));
    body = [&](std::int64_t id, const JobQueueDouble::StopFlag&) -> std::expected<void, std::string> {
        // Sweeps from inside the job, when it has left the waiting list but still needs its file.
        EXPECT_TRUE(history->cleanup_old_entries());
        EXPECT_TRUE(fs::exists(recordings / recordings::take_name(kStart))) << "the running job's recording";
        return {};
    };
    ASSERT_TRUE(jobs->run_next());
    // Once the job has ended nothing protects the recording, and the next sweep takes it.
    ASSERT_TRUE(history->cleanup_old_entries());
    EXPECT_FALSE(fs::exists(recordings / recordings::take_name(kStart)));
}

}  // namespace
}  // namespace history_test
