// The history page's commands.
#include "managers/history/commands.h"
#include "history_support.h"
#include "job_queue_double.h"

namespace history_test {
namespace {

namespace cmd = commands::history;

// Every test gets an open history and a queue whose job callback does nothing and reports success.
// open() has to run first, because the queue is built on the history it makes.
struct HistoryCommands : HistoryFixture {
    std::unique_ptr<JobQueueDouble> jobs;
    void SetUp() override {
        open();
        jobs = std::make_unique<JobQueueDouble>(*history, events.emitter, [](std::int64_t, const auto&) {
            return std::expected<void, std::string>{};
        });
    }
    // Keeps the order of the page, so comparing the result checks the sorting as well as the
    // selection.
    std::vector<std::int64_t> ids_of(const cmd::PaginatedHistory& p) {
        std::vector<std::int64_t> v;
        for (const auto& e : p.entries) v.push_back(e.id);
        return v;
    }
};

// Three owners' rows share the table: 105 without an account, 45 of user-45 and 3 of user-3. Each
// request may see only the rows of whoever `signed_in` names at that moment.
TEST_F(HistoryCommands, Paging) {
    std::vector<std::int64_t> out, three, mine;
    {
        auto c = conn();
        // One transaction takes all 153 inserts, which spares a commit for each. It must be
        // committed before the history is asked, since other connections do not see uncommitted
        // rows.
        ASSERT_TRUE(c.exec("BEGIN"));
        // ASSERT_TRUE leaves only the function it stands in, here the lambda, which therefore has
        // to return void. A failed insert ends that call but not the test.
        auto add = [&](std::vector<std::int64_t>& ids, int n, const std::optional<std::string>& owner) {
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(c.execute("INSERT INTO transcription_history (file_name, timestamp, title, "
                                      "transcription_text, eier) VALUES ('a.wav', ?1, 't', 'x', ?2)",
                                      kStart + i, opt(owner)));
                ids.push_back(c.last_insert_rowid());
            }
        };
        add(out, 105, std::nullopt);
        add(mine, 45, "user-45");
        add(three, 3, "user-3");
        ASSERT_TRUE(c.exec("COMMIT"));
    }
    // The ids were collected oldest first, so they are reversed and then cut to n from position
    // `from`. The end is clipped to the size: newest(mine, 40, 20) gives the 5 oldest of 45.
    // `from` must not exceed the size.
    auto newest = [](std::vector<std::int64_t> v, std::size_t from, std::size_t n) {
        std::reverse(v.begin(), v.end());
        return std::vector<std::int64_t>(v.begin() + from, v.begin() + std::min(v.size(), from + n));
    };
    struct Row {
        const char* what;
        std::optional<std::string> owner;
        cmd::GetHistoryEntriesArgs args;
        std::vector<std::int64_t> ids;
        bool more;
    };
    // A cursor is the id of the last entry already shown and is itself left out: newest(out, 19,
    // 1)[0] is the 20th newest, and the next page begins with the 21st. A limit of 500 is cut to
    // 100, which leaves 5 of the 105 and so has_more. Limit 0 gives an empty page that still tells
    // whether the owner has rows. A cursor without a limit is ignored and all rows come back.
    const std::vector<Row> rows = {
        {"first page", {}, {{}, 20}, newest(out, 0, 20), true},
        {"after a cursor", {}, {newest(out, 19, 1)[0], 20}, newest(out, 20, 20), true},
        {"limit above 100", {}, {{}, 500}, newest(out, 0, 100), true},
        {"limit 0", {}, {{}, 0}, {}, true},
        {"cursor without limit", {}, {newest(out, 50, 1)[0], {}}, newest(out, 0, 105), false},
        {"45: first 20", "user-45", {{}, 20}, newest(mine, 0, 20), true},
        {"45: next 20", "user-45", {newest(mine, 19, 1)[0], 20}, newest(mine, 20, 20), true},
        {"45: last 5", "user-45", {newest(mine, 39, 1)[0], 20}, newest(mine, 40, 20), false},
        {"another owner", "user-3", {{}, 20}, newest(three, 0, 3), false},
        {"an owner without rows", "user-0", {{}, 0}, {}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        *signed_in = r.owner;
        // The page is asked for after the owner has been switched, so the same history object
        // answers for each owner in turn.
        auto page = cmd::get_history_entries(*history, r.args);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(ids_of(*page), r.ids);
        EXPECT_EQ(page->has_more, r.more);
    }
    *signed_in = "user-3";
    // One of three rows is asked for, so the newest, three[2], comes back with has_more true.
    // Comparing the two ends of the text also fixes the key order: entries first, ble_feil_at last
    // within an entry, has_more at the end.
    auto json = strict_json::to_text(*cmd::get_history_entries(*history, {{}, 1}));
    EXPECT_TRUE(json.starts_with(R"({"entries":[{"id":)" + std::to_string(three[2]))) << json;
    EXPECT_TRUE(json.ends_with(R"("ble_feil_at":null}],"has_more":true})")) << json;
}

TEST_F(HistoryCommands, KeepMark) {
    const std::int64_t id = insert_row("a.wav", kStart, "x");
    const std::int64_t foreign = insert_row("b.wav", kStart, "y", std::string("user-2"));
    // Toggled twice and read from the table after each call, so the mark is seen to go both on and
    // off.
    ASSERT_TRUE(cmd::toggle_history_entry_saved(*history, {id}));
    EXPECT_EQ(int_of("SELECT saved FROM transcription_history WHERE id = " + std::to_string(id)), 1);
    ASSERT_TRUE(cmd::toggle_history_entry_saved(*history, {id}));
    EXPECT_EQ(int_of("SELECT saved FROM transcription_history WHERE id = " + std::to_string(id)), 0);
    // Another owner's row and an id that does not exist get the same error, so the answer does not
    // tell whether a foreign row is there.
    for (std::int64_t other : {foreign, id + 100}) {
        auto r = cmd::toggle_history_entry_saved(*history, {other});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Query returned no rows");
    }
    EXPECT_EQ(int_of("SELECT saved FROM transcription_history WHERE id = " + std::to_string(foreign)), 0);
    // Two actions only: the refused toggles announce nothing.
    EXPECT_EQ(events.history_actions(),
              (std::vector<std::string>{"toggled:" + std::to_string(id), "toggled:" + std::to_string(id)}));
}

TEST_F(HistoryCommands, RemovingOneEntry) {
    write_wav("mine.wav");
    write_wav("theirs.wav");
    write_wav("kept.wav");
    const std::int64_t mine = insert_row("mine.wav", kStart, "x");
    const std::int64_t theirs = insert_row("theirs.wav", kStart, "y", std::string("user-2"));
    const std::int64_t kept = insert_row("kept.wav", kStart, "z");
    jobs->enqueue(mine, JobKind::retry);
    jobs->enqueue(theirs, JobKind::retry);
    // The samples of a recording can also be held in memory, apart from its file; removing the row
    // has to drop both.
    LatestRecording::process().store(mine, {0.1f});
    // Forgets what the two enqueues noted, so that the list checked below holds only what the
    // removal causes.
    jobs->clear_seen();

    ASSERT_TRUE(cmd::delete_history_entry(*history, *jobs, {mine}));
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history WHERE id = " + std::to_string(mine)), 0);
    EXPECT_FALSE(fs::exists(recordings / "mine.wav"));
    EXPECT_FALSE(LatestRecording::process().has_samples(mine));
    // Removing the row also finishes its waiting job.
    EXPECT_EQ(jobs->seen(), (std::vector<std::string>{"sync", "finished:" + std::to_string(mine)}));
    // Another owner's entry and an unknown one are answered alike.
    for (std::int64_t other : {theirs, kept + 100}) ASSERT_TRUE(cmd::delete_history_entry(*history, *jobs, {other}));
    // The command reported success for the foreign row, yet the row and its file must be
    // untouched.
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history WHERE id = " + std::to_string(theirs)), 1);
    EXPECT_TRUE(fs::exists(recordings / "theirs.wav"));
    EXPECT_EQ(jobs->seen().size(), 2u) << "the other owner's job runs on";
    // A row that cannot be deleted keeps its recording.
    sql("CREATE TRIGGER keep BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'busy disk'); END;");
    // The trigger makes SQLite refuse the delete, and its message is passed on unchanged. That
    // kept.wav survives shows that the file may go only once the row is gone; the other order
    // would leave a row without its recording.
    auto r = cmd::delete_history_entry(*history, *jobs, {kept});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "busy disk");
    EXPECT_TRUE(fs::exists(recordings / "kept.wav"));
    // The foreign and the unknown id are announced as deleted too, in keeping with their
    // successful answers. The delete that failed is not announced.
    EXPECT_EQ(events.history_actions(),
              (std::vector<std::string>{"deleted:" + std::to_string(mine), "deleted:" + std::to_string(theirs),
                                        "deleted:" + std::to_string(kept + 100)}));
}

TEST_F(HistoryCommands, RecordingPaths) {
    const std::pair<std::string, bool> rows[] = {
        {"orvik-1.wav", true}, {"finnes-ikke.wav", true}, {"../history.db", false}, {"/etc/passwd", false},
        {"a/b.wav", false},    {"", false},               {".", false},             {"..", false},
        {"\xff.wav", false},
    };
    // Only the name is judged, not whether the file exists: "finnes-ikke.wav" is never written and
    // still gets a path. Refused are names with a folder part, absolute paths, the empty name, the
    // two dot names and a byte that is not valid UTF-8.
    for (const auto& [name, ok] : rows) {
        auto p = cmd::get_audio_file_path(*history, {name});
        EXPECT_EQ(p.has_value(), ok) << name;
        if (p)
            EXPECT_EQ(*p, (recordings / name).string());
        else
            EXPECT_EQ(p.error(), "Invalid file path");
    }
}

TEST_F(HistoryCommands, AvailableRecordings) {
    // The boundary lies between these two: 45 bytes count as a recording and 44 do not. The
    // content is plain x, so it is the size that decides and not a readable WAV header.
    write_file(recordings / "45.wav", std::string(45, 'x'));
    write_file(recordings / "44.wav", std::string(44, 'x'));
    // A folder with a fitting name must not pass for a recording.
    fs::create_directory(recordings / "dir.wav");
    // Large enough to count, so its size is not what keeps it out; its row points out of the
    // recordings folder.
    write_file(dir / "outside.wav", std::string(100, 'x'));
    const std::int64_t five = insert_row("45.wav", kStart, "x");
    const std::int64_t small = insert_row("44.wav", kStart, "x");
    const std::int64_t folder = insert_row("dir.wav", kStart, "x");
    const std::int64_t outside = insert_row("../outside.wav", kStart, "x");
    const std::int64_t cached = insert_row("none.wav", kStart, "x");
    const std::int64_t empty_cache = insert_row("none2.wav", kStart, "x");
    LatestRecording::process().store(cached, {0.2f});
    // The answer keeps the order and the repeats of the question, hence `five` twice. `cached` has
    // no file but has samples in memory, which is enough; the unknown id 999 is left out without
    // an error.
    auto got = cmd::sorvi_har_opptak(*history, {{five, small, five, 999, folder, outside, cached, empty_cache}});
    EXPECT_EQ(got, (std::vector<std::int64_t>{five, five, cached}));
    // An entry stored in memory with no samples is no recording either.
    LatestRecording::process().store(empty_cache, {});
    EXPECT_TRUE(cmd::sorvi_har_opptak(*history, {{empty_cache}}).empty());
}

// The facts beside a row's text: what record_dictation stored (the length
// and the model), a paste that did not land, in the order asked, only the
// owner's rows; a row made before the facts were kept has none.
TEST_F(HistoryCommands, FactsOfRows) {
    managers::history::DictationFacts facts;
    facts.audio_ms = 4200;
    facts.model = "nb-whisper-small";
    facts.app_kind = sorvi::app_context::AppKind::epost;
    auto dictated = history->record_dictation("orvik-7.wav", "hei verden", false, {}, {}, facts);
    ASSERT_TRUE(dictated);
    auto unpasted = history->record_dictation("orvik-8.wav", "hallo", false, {}, {}, {});
    ASSERT_TRUE(unpasted);
    // The flag tells where the text ended up: true is reported as "on_clipboard", false as
    // "not_copied".
    ASSERT_TRUE(history->note_not_pasted(unpasted->id, true));
    auto lost = history->record_dictation("orvik-9.wav", "hallo igjen", false, {}, {}, {});
    ASSERT_TRUE(lost);
    ASSERT_TRUE(history->note_not_pasted(lost->id, false));
    auto partly = history->record_dictation("orvik-10.wav", "hei «sitat»", false, {}, {}, {});
    ASSERT_TRUE(partly);
    // The part that was not typed is stored with the row and comes back as not_typed.
    ASSERT_TRUE(history->note_typed_partly(partly->id, "«sitat»"));
    const std::int64_t bare = insert_row("b.wav", kStart, "x");
    const std::int64_t other = insert_row("c.wav", kStart, "y", "user-9");
    // `bare` was inserted after the dictated rows but is asked for first, so an answer sorted by
    // id would fail. The row of user-9 and the unknown 999 must be missing from it.
    auto got =
        cmd::sorvi_history_facts(*history, {{bare, other, dictated->id, unpasted->id, lost->id, partly->id, 999}});
    ASSERT_TRUE(got) << got.error();
    // Expected text of a row without length, model or app kind. The arguments are pasted in as raw
    // JSON, so strings have to bring their own quotes.
    auto none = [](std::int64_t id, const char* paste, const char* not_typed = "null") {
        return "{\"id\":" + std::to_string(id) + ",\"audio_ms\":null,\"model\":null,\"app_kind\":null,\"paste_result\":" +
               paste + ",\"polish_skipped\":null,\"not_typed\":" + not_typed + "}";
    };
    // Compared as text, which checks the key order and that missing facts are written as null, not
    // left out.
    EXPECT_EQ(strict_json::to_text(*got),
              "[" + none(bare, "null") + ",{\"id\":" + std::to_string(dictated->id) +
                  ",\"audio_ms\":4200,\"model\":\"nb-whisper-small\",\"app_kind\":\"epost\",\"paste_result\":null,\"polish_skipped\":null,"
                  "\"not_typed\":null}," +
                  none(unpasted->id, "\"on_clipboard\"") + "," + none(lost->id, "\"not_copied\"") + "," +
                  none(partly->id, "\"typed_partly\"", "\"«sitat»\"") + "]");
    // The limit counts the ids as sent: 201 copies of one id are refused although they name a
    // single row.
    EXPECT_EQ(cmd::sorvi_history_facts(*history, {std::vector<std::int64_t>(201, bare)}).error(), "at most 200 ids per call");
}

// A page asks for a new row's facts once it hears of the row: they are
// stored by then (a page that asked at once got none and kept that).
TEST_F(HistoryCommands, ANewRowIsAnnouncedWithItsFacts) {
    std::vector<std::string> heard;
    // The listener asks for the facts from inside the announcement, the earliest moment at which a
    // page could. Facts stored after the event was sent would show here as nulls.
    events.emitter->listen_json(std::string(kHistoryUpdateEvent), [&](const nlohmann::json& payload) {
        const HistoryUpdatePayload p = payload.get<HistoryUpdatePayload>();
        const auto* added = std::get_if<HistoryUpdatePayload::Added>(&p.change);
        // Other kinds of change reach this listener too and are passed over.
        if (added == nullptr) return;
        auto got = cmd::sorvi_history_facts(*history, {std::vector<std::int64_t>{added->entry.id}});
        // A failed or empty answer is kept as "no facts", so the comparison below shows it instead
        // of a crash in the callback.
        heard.push_back(got && got->size() == 1 ? strict_json::to_text((*got)[0]) : "no facts");
    });
    managers::history::DictationFacts facts;
    facts.audio_ms = 3100;
    facts.model = "nb-whisper-base";
    auto dictated = history->record_dictation("orvik-5.wav", "hei igjen", false, {}, {}, facts);
    ASSERT_TRUE(dictated);
    // Checked without waiting: the listener has to have run, exactly once, by the time
    // record_dictation returns.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], "{\"id\":" + std::to_string(dictated->id) +
                            ",\"audio_ms\":3100,\"model\":\"nb-whisper-base\",\"app_kind\":null,\"paste_result\":null,"
                            "\"polish_skipped\":null,\"not_typed\":null}");
}

TEST_F(HistoryCommands, ClearingTheOwnersHistory) {
    *signed_in = "user-1";
    for (auto name : {"a.wav", "b.wav", "c.wav", "d.wav"}) write_wav(name);
    // Has no owner, so user-1's clearing must leave the row and its file alone.
    const std::int64_t anonymous = insert_row("a.wav", kStart, "uten konto");
    const std::int64_t plain = insert_row("b.wav", kStart, "min", std::string("user-1"));
    // The last two arguments add a column and its value to the insert. Saved and corrected rows
    // get no protection from this command.
    const std::int64_t saved = insert_row("c.wav", kStart, "lagret", std::string("user-1"), ", saved", ", 1");
    const std::int64_t corrected =
        insert_row("d.wav", kStart, "rettet", std::string("user-1"), ", corrected_text", ", 'Rettet'");
    // The mark is also kept in a table of its own, which has to outlive the row; it is counted
    // after the clearing.
    ASSERT_TRUE(cmd::sorvi_ble_feil(*history, {plain}));
    // Gives the owner totals to compare, since the statistics must stay as they were when the rows
    // go.
    ASSERT_TRUE(history->record_dictation("e.wav", "fire ord til statistikken", false, {}, {}, {}));
    const Totals stats = totals("user-1");
    // Makes this row user-1's whatever record_dictation stored as owner, so that the clearing
    // takes it as the fourth row.
    sql("UPDATE transcription_history SET eier = 'user-1' WHERE file_name = 'e.wav'");
    // The samples belong to the row that stays, and the clearing must empty the slot even so.
    LatestRecording::process().store(anonymous, {0.3f});
    events.clear();

    ASSERT_TRUE(cmd::sorvi_history_clear(*history));
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history"), 1);
    EXPECT_EQ(int_of("SELECT id FROM transcription_history"), anonymous);
    EXPECT_TRUE(fs::exists(recordings / "a.wav"));
    for (auto name : {"b.wav", "c.wav", "d.wav"}) EXPECT_FALSE(fs::exists(recordings / name)) << name;
    EXPECT_EQ(totals("user-1"), stats);
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM sorvi_ble_feil"), 1);
    EXPECT_FALSE(LatestRecording::process().has_samples(anonymous));
    // No free pages may be left when the command returns: the space of the deleted rows is given
    // back as part of the call, not later in the background.
    EXPECT_EQ(int_of("PRAGMA freelist_count"), 0);
    const auto actions = events.history_actions();
    // Four rows went: b, c, d and e. The first three are checked by id in the order they were
    // inserted, the row of e.wav only through the count.
    ASSERT_EQ(actions.size(), 4u);
    EXPECT_EQ(actions[0], "deleted:" + std::to_string(plain));
    EXPECT_EQ(actions[1], "deleted:" + std::to_string(saved));
    EXPECT_EQ(actions[2], "deleted:" + std::to_string(corrected));

    // Nothing left: no event, the slot is emptied all the same.
    events.clear();
    // Filled again because the first clearing emptied it; otherwise the check below would hold
    // without the command doing anything.
    LatestRecording::process().store(anonymous, {0.3f});
    ASSERT_TRUE(cmd::sorvi_history_clear(*history));
    EXPECT_TRUE(events.all().empty());
    EXPECT_FALSE(LatestRecording::process().has_samples(anonymous));

    // A row that cannot be removed: the ones removed before it are announced.
    const std::int64_t first = insert_row("f.wav", kStart, "1", std::string("user-1"));
    const std::int64_t second = insert_row("g.wav", kStart, "2", std::string("user-1"));
    // The trigger holds only the second row, so the first delete succeeds before the command meets
    // the error.
    sql("CREATE TRIGGER keep BEFORE DELETE ON transcription_history WHEN old.id = " + std::to_string(second) +
        " BEGIN SELECT RAISE(ABORT, 'not now'); END;");
    auto r = cmd::sorvi_history_clear(*history);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not now");
    EXPECT_EQ(events.history_actions(), (std::vector<std::string>{"deleted:" + std::to_string(first)}));
}

TEST_F(HistoryCommands, ErrorMarks) {
    const std::int64_t id = insert_row("a.wav", kStart, "x");
    const std::int64_t foreign = insert_row("b.wav", kStart, "y", std::string("user-2"));
    ASSERT_TRUE(cmd::sorvi_ble_feil(*history, {id}));
    // Moves the clock between the two marks. If the second one replaced the first, the stored time
    // would be kStart + 30 instead of kStart.
    advance(std::chrono::seconds(30));
    ASSERT_TRUE(cmd::sorvi_ble_feil(*history, {id}));
    EXPECT_EQ(int_of("SELECT ble_feil_at FROM transcription_history WHERE id = " + std::to_string(id)), kStart);
    // Marking again adds no second record to the separate table either.
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM sorvi_ble_feil"), 1);
    EXPECT_EQ(int_of("SELECT at FROM sorvi_ble_feil"), kStart);
    // A foreign and an unknown id differ only in the number the message repeats.
    for (std::int64_t other : {foreign, id + 50}) {
        auto r = cmd::sorvi_ble_feil(*history, {other});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "History entry " + std::to_string(other) + " not found");
    }
    // Unlike the keep mark, an error mark sends no event, whether it succeeds or is refused.
    EXPECT_TRUE(events.all().empty());
}

TEST_F(HistoryCommands, CorrectionsRetriesAndFiles) {
    const std::int64_t id = insert_row("a.wav", kStart, "x");
    const std::int64_t foreign = insert_row("b.wav", kStart, "y", std::string("user-2"));
    // The row has no correction yet; clearing is no error then, and it still counts as an update
    // in the events below.
    auto cleared = cmd::clear_history_entry_correction(*history, {id});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->corrected_text, std::nullopt);
    auto set = cmd::set_history_entry_correction(*history, {id, "X!"});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->correction_source, "manuell");
    EXPECT_EQ(cmd::clear_history_entry_correction(*history, {foreign}).error(),
              "History entry " + std::to_string(foreign) + " not found");
    // One update from the clearing and one from the new correction; the refused call on the
    // foreign row adds none.
    EXPECT_EQ(events.history_actions(),
              (std::vector<std::string>{"updated:" + std::to_string(id), "updated:" + std::to_string(id)}));

    // Three retries leave a single "queued" entry: the foreign row is not taken, and the row
    // already waiting is not queued twice. The cancel then finishes that one job.
    cmd::retry_history_entry_transcription(*history, *jobs, {id});
    cmd::retry_history_entry_transcription(*history, *jobs, {foreign});
    cmd::retry_history_entry_transcription(*history, *jobs, {id});
    cmd::cancel_history_entry_transcription(*jobs, {id});
    EXPECT_EQ(jobs->seen(), (std::vector<std::string>{"queued:" + std::to_string(id), "sync", "unload", "sync",
                                                      "finished:" + std::to_string(id)}));

    HistoryEntry made;
    made.id = 77;
    // Three ways a file job can end: an entry, whose id is passed on; an error, whose text is
    // passed on unchanged; and an exception, which the command catches and turns into an error
    // with a prefix. The jobs ignore their path, so /tmp/lyd.mp3 need not exist.
    const std::pair<cmd::FileJob, std::expected<std::int64_t, std::string>> rows[] = {
        {[&](const std::string&) { return std::expected<HistoryEntry, std::string>(made); }, 77},
        {[](const std::string&) { return std::expected<HistoryEntry, std::string>(std::unexpected("The file has no audio")); },
         std::unexpected("The file has no audio")},
        {[](const std::string&) -> std::expected<HistoryEntry, std::string> { throw std::runtime_error("worker died"); },
         std::unexpected("Failed to read the file: worker died")},
    };
    for (const auto& [job, want] : rows) {
        auto got = cmd::transcribe_file(job, {"/tmp/lyd.mp3"});
        // has_value is compared with ASSERT because the branches below read the value or the error
        // of both sides.
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got)
            EXPECT_EQ(got->id, *want);
        else
            EXPECT_EQ(got.error(), want.error());
    }
}

TEST_F(HistoryCommands, OlderHistorySettings) {
    ASSERT_TRUE(cmd::update_history_limit(*history, {12}));
    EXPECT_EQ(settings::get_settings(run.host).history_limit, 12u);
    // Each name is read back through the enum's stored name, so both directions of the mapping are
    // checked. The order matters: the loop leaves months3 set, and the refused names below are
    // checked against it.
    for (const char* name : {"never", "preserve_limit", "days3", "weeks2", "months3"}) {
        ASSERT_TRUE(cmd::update_recording_retention_period(*history, {name})) << name;
        EXPECT_EQ(strict_json::enum_name(settings::get_settings(run.host).recording_retention_period), name);
    }
    // Names have to match exactly: other capitals, an added underscore and an empty text are
    // refused, and the setting stays as it was.
    for (const char* name : {"Days3", "NEVER", "days_3", ""}) {
        auto r = cmd::update_recording_retention_period(*history, {name});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("Invalid retention period: ") + name);
        EXPECT_EQ(settings::get_settings(run.host).recording_retention_period,
                  settings::RecordingRetentionPeriod::Months3);
    }
    // The setting is saved before the sweep, whose error is the command's.
    set_retention(HistoryRetention::DontKeep, AudioRetention::Off);
    // With DontKeep set above, the sweep wants to delete this row, and the trigger then makes it
    // fail.
    insert_row("a.wav", kStart, "x");
    sql("CREATE TRIGGER keep BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'held'); END;");
    // The command reports the error of the sweep, yet the limit of 3 reads back afterwards: an
    // error here does not mean that nothing was changed.
    EXPECT_EQ(cmd::update_history_limit(*history, {3}).error(), "held");
    EXPECT_EQ(settings::get_settings(run.host).history_limit, 3u);
}

TEST_F(HistoryCommands, CompactingInTheBackground) {
    // 200 rows of 500 characters are about 100,000 bytes of text, enough to fill many database
    // pages. Deleting the rows leaves those pages in the file as free ones.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) INSERT INTO "
        "transcription_history (file_name, timestamp, title, transcription_text) SELECT 'a.wav', 1, 't', "
        "printf('%.500c', 'x') FROM n");
    sql("DELETE FROM transcription_history");
    // Without free pages at this point the last check would pass even if nothing was compacted.
    ASSERT_GT(int_of("PRAGMA freelist_count"), 0);
    cmd::compact_in_background(history);
    // The call does not wait for the work to end, so the count is polled until it reaches zero.
    EXPECT_TRUE(eventually([&] { return int_of("PRAGMA freelist_count") == 0; }));
}

}  // namespace
}  // namespace history_test
