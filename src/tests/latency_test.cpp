// Latency records: the log lines, the file with rotation and pruning, the
// open records with their stamps, parking and receipts, and the summary.
#include <gtest/gtest.h>

#include <fstream>

#include "app/latency_links.h"
#include "input/app.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "sorvi/latency/latency.h"

namespace {

using namespace sorvi::latency;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::testing::LogCapture;
using Ordered = strict_json::Ordered;

// Builds a record from just the marks a test names, in milliseconds counted from the key-up; the
// others stay unset. The outcome is Typed unless given.
Record measured(double audio_s, std::initializer_list<std::pair<Mark, double>> marks,
                LatencyOutcome outcome = LatencyOutcome::Typed) {
    Record r;
    r.audio_s = audio_s;
    r.outcome = outcome;
    for (auto [m, v] : marks) r.marks[m] = v;
    return r;
}

TEST(LatencyLines, SlowAndTimingLines) {
    // The two empty values differ. An empty slow expects that no such line is made, while an empty
    // timing means that the timing line is not checked for that row.
    struct Row {
        Record r;
        std::optional<std::string> slow, timing;
    };
    // The total is the paste read, or else the chord, or else the finished text: the failed row
    // has neither read nor chord and shows 1900. For 2 s of audio 1600 ms is still in time and
    // 1600.5 is slow, printed rounded as 1601. A stage is the gap between two marks, so 1000 to
    // 1800 gives 800 ms. With only the chord known, no stage is named.
    const Row rows[] = {
        {measured(2, {{Mark::KeyUp, 0}, {Mark::PasteRead, 1600}}), std::nullopt,
         "latens: slipp→opptak_stoppet - ms, →sendt -, →svar -, →limt_inn -, totalt 1600 (lyd 2.0 s)"},
        {measured(2, {{Mark::KeyUp, 0}, {Mark::StopCalled, 20}, {Mark::PasteRead, 1600.5}}),
         "Slow dictation: 1601 ms in bucket Under5s; slowest stage key_up_to_stop 20 ms", std::nullopt},
        // 60 s is judged against 2400 ms.
        {measured(60, {{Mark::ChordInjected, 2000}}), std::nullopt, std::nullopt},
        {measured(60, {{Mark::ChordInjected, 2401}}), "Slow dictation: 2401 ms in bucket From60To120s", std::nullopt},
        // A tie names the later stage; negative values show as 0.
        {measured(7,
                  {{Mark::KeyUp, 0},
                   {Mark::StopCalled, 500},
                   {Mark::SamplesReady, 1000},
                   {Mark::AsrDone, 1800},
                   {Mark::TextDone, 1900},
                   {Mark::SkySent, -3}},
                  LatencyOutcome::Failed),
         "Slow dictation: 1900 ms in bucket From5To10s; slowest stage samples_to_asr 800 ms",
         "latens: slipp→opptak_stoppet 1000 ms, →sendt 0, →svar 1800, →limt_inn -, totalt 1900 (lyd 7.0 s, feilet)"},
        {measured(1, {}), std::nullopt,
         "latens: slipp→opptak_stoppet - ms, →sendt -, →svar -, →limt_inn -, totalt - (lyd 1.0 s)"},
        {measured(1, {{Mark::PasteRead, 9000}}, LatencyOutcome::Cancelled), std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(slow_line(row.r), row.slow);
        if (row.timing) { EXPECT_EQ(timing_line(row.r), row.timing); }
    }
    // At 9000 ms this record would be slow if it were not synthetic; the flag silences both lines.
    Record synthetic = measured(1, {{Mark::PasteRead, 9000}});
    synthetic.synthetic = true;
    EXPECT_FALSE(slow_line(synthetic));
    EXPECT_FALSE(timing_line(synthetic));
    // A bucket includes its lower bound: 4.99 s is under 5, while 5, 60 and 120 open the next
    // bucket.
    const std::pair<double, std::string_view> buckets[] = {
        {4.99, "under5s"}, {5, "from5_to10s"}, {29.9, "from10_to30s"}, {60, "from60_to120s"}, {120, "over120s"}};
    for (auto [s, name] : buckets) EXPECT_EQ(bucket_name(bucket_of(s)), name) << s;
}

TEST(LatencyRecordLine, WrittenInOrderAndReadStrictly) {
    // The marks are given with the key-up first, yet the line must start them with key_down: the
    // order in the text is fixed and does not follow the caller.
    Record r = measured(1.5, {{Mark::KeyUp, 0}, {Mark::KeyDown, -250.5}});
    r.at_unix_ms = 1'700'000'000'000;
    r.app_version = "0.3.1";
    r.chunks = {{1.0, std::nullopt}};
    r.paste_outcome = PasteOutcome::Ok;
    // JSON has no infinity, so this must come out as null.
    r.idle_s_before = std::numeric_limits<double>::infinity();
    const std::string line = record_line(r);
    EXPECT_TRUE(line.starts_with(R"({"v":1,"at_unix_ms":1700000000000,"app_version":"0.3.1","model_id":null,)"
                                 R"("backend":null,"device":null,"tier":null,"marks":{"key_down":-250.5,)"))
        << line;
    EXPECT_NE(line.find(R"("chunks":[{"cut":1.0,"done":null}],"audio_s":1.5,)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("idle_s_before":null,)"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(R"("synthetic":false,"outcome":"typed"})")) << line;
    const auto back = read_record_line(line);
    ASSERT_TRUE(back);
    // The records are compared through their text. The infinity was written as null and reads back
    // as empty, so the expected copy has that member reset first.
    EXPECT_EQ(record_line(*back), record_line([&] {
                  Record x = r;
                  x.idle_s_before.reset();
                  return x;
              }()));
    // An older line with members missing, in another order, with unknown ones.
    const auto old = read_record_line(R"( {"outcome":"empty","at_unix_ms":5,"extra":[1]} )");
    // Spaces around the object are accepted, and a line without "v" counts as version 1.
    ASSERT_TRUE(old);
    EXPECT_EQ(old->at_unix_ms, 5);
    EXPECT_EQ(old->v, 1u);
    EXPECT_EQ(old->outcome, LatencyOutcome::Empty);
    // Refused are a repeated member, a wrong type, an unknown outcome name, an outcome given as an
    // object, an array and plain text.
    for (std::string_view bad : {R"({"v":1,"v":1})", R"({"v":"1"})", R"({"outcome":"done"})", R"({"outcome":{"typed":null}})",
                                 "[]", "not json"})
        EXPECT_FALSE(read_record_line(bad)) << bad;
}

// Members are initialised in the order they are declared: lat needs clock, and folder needs dir.
// The folder itself is not created here, so tests can check whether saving creates it.
struct LatencyFile : ::testing::Test {
    platform::testing::TempDir dir;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(
        platform::Clock::system_time{std::chrono::milliseconds(1'800'000'000'000)});
    Latency lat{clock, "1.2.3"};
    fs::path folder = dir.path() / "diagnostics";
    // The same instant the clock starts at; keep the two equal. It stays put when a test moves the
    // clock.
    std::int64_t now_ms = 1'800'000'000'000;

    // A file that can't be opened gives an empty list, so a missing file and an empty one look
    // alike. Tests that care about the difference ask fs::exists.
    static std::vector<std::string> lines_of(const fs::path& p) {
        std::ifstream in(p);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Empty is the default outcome because such a record is saved without adding a log line.
    static Record at(std::int64_t unix_ms, LatencyOutcome o = LatencyOutcome::Empty) {
        Record r;
        r.at_unix_ms = unix_ms;
        r.outcome = o;
        return r;
    }
};

TEST_F(LatencyFile, SavingOffWritesNothingButTheQueueFills) {
    LogCapture logs;
    lat.apply_setting(folder, false);
    // With saving off the record still goes to the queue in memory and its timing line to the log;
    // only the file is left out.
    lat.write_record(measured(1, {{Mark::PasteRead, 100}}));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(lat.recent().size(), 1u);
    EXPECT_TRUE(logs.has("latens: slipp"));
    // Records without log lines still reach the file.
    lat.apply_setting(folder, true);
    // Drops the timing line logged above, so the check for an empty log covers the four records
    // below alone.
    logs.clear();
    for (auto o : {LatencyOutcome::Cancelled, LatencyOutcome::Abandoned, LatencyOutcome::Empty, LatencyOutcome::Silent})
        lat.write_record(at(now_ms, o));
    EXPECT_TRUE(logs.all().empty());
    // The file has four lines and the queue five: the record made while saving was off is not
    // added to the file afterwards.
    EXPECT_EQ(lines_of(folder / "latency.jsonl").size(), 4u);
    EXPECT_EQ(lat.recent().size(), 5u);
}

// A symbolic link and a hard link planted under the records' names, each to
// a file elsewhere: the records go to files of their own beside them, the
// planted entries and their targets stay as they were.
TEST_F(LatencyFile, RecordsAreNeverWrittenThroughAPlantedLink) {
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard links" : "symbolic links");
        // Each round starts from a fresh folder, so the files of the first kind of link do not
        // disturb the second.
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::vector<fs::path> victims;
        for (const char* name : {"latency.jsonl", "latency.1.jsonl"}) {
            const fs::path v = dir.path() / (std::string("victim-") + name);
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before the link is made.
            std::ofstream(v) << "someone else's\n";
            if (hard) {
                fs::create_hard_link(v, folder / name);
            } else {
                fs::create_symlink(v, folder / name);
            }
            victims.push_back(v);
        }
        LogCapture logs;
        lat.apply_setting(folder, true);
        for (int i = 0; i < 3; ++i) lat.write_record(at(now_ms));
        // Pruning drops lines from the files, so it has to leave the planted entries alone as
        // well.
        lat.prune_log(now_ms);
        for (const auto& v : victims) {
            EXPECT_EQ(lines_of(v), std::vector<std::string>{"someone else's"}) << v;
            // A hard link adds to the count, so 2 proves that the planted entry is still there; 1
            // would mean it had been removed or replaced. A symbolic link does not add to it.
            EXPECT_EQ(fs::hard_link_count(v), hard ? 2u : 1u) << v;
        }
        EXPECT_EQ(lines_of(folder / "latency.vokra-kept.jsonl").size(), 3u);
        EXPECT_TRUE(logs.has("Left " + (folder / "latency.jsonl").string() + " alone")) << logs.all().size();
        EXPECT_TRUE(logs.has("Left " + (folder / "latency.1.jsonl").string() + " alone"));
        // Saving is turned off before the next round removes the folder.
        lat.apply_setting(folder, false);
    }
}

TEST_F(LatencyFile, RotatesAtTwoThousandLinesAndPrunesOldOnes) {
    fs::create_directories(folder);
    {
        // The inner block closes the stream, so the lines are on disk before the setting is
        // applied. They lie 1 ms apart, well inside the age limit.
        std::ofstream out(folder / "latency.jsonl");
        for (int i = 0; i < 2000; ++i) out << record_line(at(now_ms - i)) << "\n";
    }
    {
        std::ofstream out(folder / "latency.1.jsonl");
        // One record a single millisecond older than 30 days (2,592,000,000 ms) and one unreadable
        // line: nothing worth keeping.
        out << record_line(at(now_ms - 2'592'000'001)) << "\nbroken\n";
    }
    // Turning saving on prunes at once, which is why the older file is gone by the next line.
    lat.apply_setting(folder, true);
    EXPECT_FALSE(fs::exists(folder / "latency.1.jsonl"));  // nothing in it was kept
    // The file already holds 2000 lines, so they move to latency.1.jsonl and the new record starts
    // a fresh file.
    lat.write_record(at(now_ms));
    EXPECT_EQ(lines_of(folder / "latency.1.jsonl").size(), 2000u);
    EXPECT_EQ(lines_of(folder / "latency.jsonl").size(), 1u);
}

TEST_F(LatencyFile, PruneKeepsTheCutOffAndDropsTheUnreadable) {
    // Comes before the file is written, because it creates the folder and would also prune what
    // was already there.
    lat.apply_setting(folder, true);
    // Exactly at the cut-off, which still counts as young enough; one millisecond older is
    // dropped.
    const std::string keep = record_line(at(now_ms - 2'592'000'000));
    {
        std::ofstream out(folder / "latency.jsonl");
        out << record_line(at(now_ms - 2'592'000'001)) << "\n" << keep << "\n{\"v\":\"x\"}\n  {\"at_unix_ms\":" << now_ms
            << "}  \n";
    }
    lat.prune_log(now_ms);
    // Kept lines stay as they were, down to the spaces around the second one. They are not parsed
    // and written anew.
    EXPECT_EQ(lines_of(folder / "latency.jsonl"),
              (std::vector<std::string>{keep, "  {\"at_unix_ms\":" + std::to_string(now_ms) + "}  "}));
}

TEST_F(LatencyFile, TheQueueHoldsFiveHundred) {
    // Times 0 to 500 make 501 records. The oldest, 0, is pushed out, so the queue starts at 1.
    for (int i = 0; i < 501; ++i) lat.write_record(at(i));
    const auto r = lat.recent();
    ASSERT_EQ(r.size(), 500u);
    EXPECT_EQ(r.front().at_unix_ms, 1);
}

TEST_F(LatencyFile, AFolderThatCannotBeMadeIsLogged) {
    LogCapture logs;
    // A regular file stands where a parent folder is needed, so creating the folder fails whatever
    // rights the test runs with.
    std::ofstream(dir.path() / "file") << "x";
    lat.apply_setting(dir.path() / "file" / "diagnostics", true);
    EXPECT_TRUE(logs.has("Failed to create the diagnostics dir: "));
    // The failed write is logged, and the record still reaches the queue.
    lat.write_record(at(now_ms));
    EXPECT_TRUE(logs.has("Failed to write the latency log: "));
    EXPECT_EQ(lat.recent().size(), 1u);
}

// The open records of the dictation flow, on a clock the test moves.
struct LatencyStamps : LatencyFile {
    // Moves the clock that lat shares, so stamps differ by exact amounts and no test has to sleep.
    void step(std::chrono::milliseconds d = 100ms) { clock->advance(d); }
    // Returns a copy of the newest finished record. There must be at least one, as back() on an
    // empty list is undefined.
    Record last() const { return lat.recent().back(); }
};

TEST_F(LatencyStamps, ATypedDictationFromKeyToRead) {
    // The key press is reported before its record exists and is taken up by the record opened
    // next. With the key-up 100 ms after opening, 40 ms before opening becomes -140.
    lat.note_input(InputKind::Start, clock->now() - 40ms);
    lat.open_record(1);
    lat.set_model(1, "whisper-small");
    step();
    lat.mark(Mark::OverlayVisible);
    // The key-up is the zero of the record's marks, so everything stamped at this instant, the
    // overlay included, reads 0.
    lat.note_input(InputKind::Stop, clock->now());
    step(10ms);
    lat.note_stop(1);
    // 24000 samples come out as 1.5 s, that is 16000 samples per second.
    lat.set_audio_length(1, 24000);
    // The argument true stamps the cut of piece 3, which happens 10 ms after the key-up.
    lat.note_chunk(3, true);
    step();
    lat.mark(Mark::TextDone);
    lat.expect_receipt(1);
    lat.note_receipt(clock->now());  // a read before the chord does not count
    step();
    lat.note_chord(clock->now());
    step(5ms);
    lat.note_receipt(clock->now());
    step(5ms);
    // A second read, 5 ms later, changes nothing: the first read after the chord stays, giving 215
    // and not 220.
    lat.note_receipt(clock->now());
    const auto secs = lat.close_record(1, LatencyOutcome::Typed);
    ASSERT_TRUE(secs);
    // Closing returns seconds from the key-up to the read: 10 + 100 + 100 + 5 ms.
    EXPECT_DOUBLE_EQ(*secs, 0.215);
    const Record r = last();
    EXPECT_EQ(r.marks.key_down, -140.0);
    EXPECT_EQ(r.marks.overlay_visible, 0.0);
    EXPECT_EQ(r.marks.key_up, 0.0);
    EXPECT_EQ(r.marks.stop_called, 10.0);
    EXPECT_EQ(r.marks.text_done, 110.0);
    EXPECT_EQ(r.marks.chord_injected, 210.0);
    EXPECT_EQ(r.marks.paste_read, 215.0);
    EXPECT_EQ(r.paste_outcome, PasteOutcome::Ok);
    EXPECT_EQ(r.model_id, "whisper-small");
    EXPECT_EQ(r.app_version, "1.2.3");
    EXPECT_EQ(r.audio_s, 1.5);
    ASSERT_EQ(r.chunks.size(), 4u);  // three empty entries before piece 3
    EXPECT_FALSE(r.chunks[0].cut);
    EXPECT_EQ(r.chunks[3].cut, 10.0);
    EXPECT_EQ(r.chunks_total, 4u);
    EXPECT_FALSE(lat.active_id());
    // A record can be closed once; the second attempt finds nothing.
    EXPECT_FALSE(lat.close_record(1, LatencyOutcome::Typed));
}

TEST_F(LatencyStamps, ParkedUntilTheReadOrTheSettle) {
    // Both rounds close a typed record after its chord but before any read. One then gets the
    // read, the other only the settle.
    for (bool settles : {false, true}) {
        const std::uint64_t id = settles ? 2 : 1;
        lat.open_record(id);
        step();
        lat.note_stop(id);
        lat.expect_receipt(id);
        lat.note_chord(clock->now());
        const auto chord = clock->now();
        step(30ms);
        const std::size_t before = lat.recent().size();
        // Stop and chord share an instant and no read has come, so the time known so far is zero.
        EXPECT_EQ(lat.close_record(id, LatencyOutcome::Typed), 0.0);
        EXPECT_EQ(lat.recent().size(), before);  // parked
        if (settles) {
            // A settle is matched by the instant of its chord, so one that is 1 ms off must leave
            // the parked record waiting.
            lat.paste_settled(chord + 1ms);  // another paste's settle
            EXPECT_EQ(lat.recent().size(), before);
            lat.paste_settled(chord);
        } else {
            // The read arrives 30 ms after the chord and completes the record even though it was
            // closed before.
            lat.note_receipt(clock->now());
        }
        ASSERT_EQ(lat.recent().size(), before + 1);
        EXPECT_EQ(last().paste_outcome, settles ? PasteOutcome::NoReceipt : PasteOutcome::Ok);
        if (!settles) { EXPECT_EQ(last().marks.paste_read, 30.0); }
    }
}

TEST_F(LatencyStamps, OutcomesOfClosing) {
    // No chord: "legacy"; the result falls back to text_done.
    lat.open_record(1);
    lat.note_stop(1);
    step();
    lat.mark(Mark::TextDone);
    // The finished text lies 100 ms after the stop, which stands in for the key-up nobody
    // reported.
    EXPECT_EQ(lat.close_record(1, LatencyOutcome::Typed), 0.1);
    EXPECT_EQ(last().paste_outcome, PasteOutcome::Legacy);
    // A cancel after and before the key-up.
    lat.open_record(2);
    lat.note_stop(2);
    lat.close_record(2, LatencyOutcome::Cancelled);
    EXPECT_TRUE(last().esc_after_key_up);
    lat.open_record(3);
    // This record was never stopped, so there is no key-up to measure from and closing returns no
    // time.
    EXPECT_FALSE(lat.close_record(3, LatencyOutcome::Cancelled));
    EXPECT_FALSE(last().esc_after_key_up);
    // 33 reads: the last is not kept.
    lat.open_record(4);
    lat.note_stop(4);
    lat.expect_receipt(4);
    // These 32 reads are dated a second before the chord, so none of them counts as its receipt,
    // yet they use up the room for reads.
    for (int i = 0; i < 32; ++i) lat.note_receipt(clock->now() - 1s);
    lat.note_chord(clock->now());
    lat.note_receipt(clock->now());
    lat.close_record(4, LatencyOutcome::Typed);
    EXPECT_EQ(lat.recent().size(), 3u);  // parked: the 33rd read was dropped
    // Without a chord instant the settle applies to the parked record as it is.
    lat.paste_settled(std::nullopt);
    EXPECT_EQ(last().paste_outcome, PasteOutcome::NoReceipt);
}

TEST_F(LatencyStamps, OpeningAbandonsTheUnstoppedAndKeepsThree) {
    lat.open_record(1);  // never stopped
    for (std::uint64_t id = 2; id <= 6; ++id) {
        lat.open_record(id);
        lat.note_stop(id);
    }
    // 1 abandoned at once; opening 6 left 2..5 open, three kept: 2 abandoned.
    const auto r = lat.recent();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].outcome, LatencyOutcome::Abandoned);
    EXPECT_EQ(r[1].outcome, LatencyOutcome::Abandoned);
    // Record 2 was already finished as abandoned, so it can't be closed again.
    EXPECT_FALSE(lat.close_record(2, LatencyOutcome::Typed));
    lat.close_record(3, LatencyOutcome::Empty);
    EXPECT_EQ(lat.recent().size(), 3u);
    // Closing an older record leaves the newest one active.
    EXPECT_EQ(lat.active_id(), 6u);
    // A stop without a reported key-up takes its own instant.
    step();
    lat.note_stop(7);  // unknown: nothing
    lat.close_record(6, LatencyOutcome::Silent);
    // Record 6 was stopped before the step above. Both marks keep that instant and do not move to
    // the time of closing.
    EXPECT_EQ(last().marks.key_up, 0.0);
    EXPECT_EQ(last().marks.stop_called, 0.0);
}

// The program's links: the transcription manager's seam and the paste
// layer's hooks land in the active record.
TEST_F(LatencyStamps, TheManagerAndPasteLinksStampTheRecord) {
    namespace mt = managers::transcription;
    // The adapter the transcription manager writes to. It carries no record id except in calls
    // such as update_open_record's target, the active record.
    auto log = app::transcription_latency(lat);
    input::App paste;
    // The paste layer stamps with its own clock pointer. It has to be the same clock as lat's, or
    // the chord and the read would lie on another time line.
    paste.clock = clock;
    app::link_paste_latency(paste, lat);

    lat.open_record(1);
    step();
    lat.note_stop(1);
    // For pieces, true stamps the cut and false the finish: piece 1 is cut at 0 and done at 100.
    log->note_chunk(1, true);
    step();
    log->note_chunk(1, false);
    // Stages come as numbers. 8 lands in asr_done at 100 ms; 9 and 10 come one step later and fill
    // text_done and polish_done, both at 200.
    log->mark_stage(8);
    step();
    log->mark_stage(9);
    log->mark_stage(10);
    log->mark_stage(6);  // no such stage: nothing
    log->update_open_record([](mt::PieceLatency& r) {
        r.tail_kind = mt::TailKind::Merged;
        r.tail_s = 0.25;
    });
    // The updates arrive in separate calls and must add up: this one may not wipe the tail values
    // set just before, nor the next one these counts.
    log->update_open_record([](mt::PieceLatency& r) {
        r.chunks_total = 3;
        r.chunks_before_key_up = 2;
        r.runaway_guard_fired = true;
        r.truncation_guard_fired = false;
    });
    log->update_open_record([](mt::PieceLatency& r) { r.idle_s_before = 61.5; });
    lat.expect_receipt(1);
    step();
    const auto chord = clock->now();
    paste.latency_mark_chord(chord);
    ASSERT_TRUE(lat.close_record(1, LatencyOutcome::Typed));
    EXPECT_TRUE(lat.recent().empty()) << "parked until the paste is read or settles";
    step(5ms);
    // The hook is given no instant, so the time is taken when it is called: 5 ms after the chord
    // at 300, hence 305.
    paste.latency_note_read();
    ASSERT_EQ(lat.recent().size(), 1u);
    const Record r = last();
    EXPECT_EQ(r.marks.asr_done, 100.0);
    EXPECT_EQ(r.marks.text_done, 200.0);
    EXPECT_EQ(r.marks.polish_done, 200.0);
    EXPECT_EQ(r.marks.chord_injected, 300.0);
    EXPECT_EQ(r.marks.paste_read, 305.0);
    ASSERT_EQ(r.chunks.size(), 2u);
    EXPECT_EQ(r.chunks[1].cut, 0.0);
    EXPECT_EQ(r.chunks[1].done, 100.0);
    // The manager has a TailKind of its own, so this also checks the translation into the record's
    // type.
    EXPECT_EQ(r.tail_kind, TailKind::Merged);
    EXPECT_EQ(r.tail_s, 0.25);
    // The reported total wins over the list, which holds just two entries.
    EXPECT_EQ(r.chunks_total, 3u);
    EXPECT_EQ(r.chunks_before_key_up, 2u);
    EXPECT_TRUE(r.runaway_guard_fired);
    EXPECT_FALSE(r.truncation_guard_fired);
    EXPECT_EQ(r.idle_s_before, 61.5);
    EXPECT_EQ(r.paste_outcome, PasteOutcome::Ok);

    // A paste that settles without a read.
    lat.open_record(2);
    lat.note_stop(2);
    lat.expect_receipt(2);
    const auto chord2 = clock->now();
    paste.latency_mark_chord(chord2);
    lat.close_record(2, LatencyOutcome::Typed);
    // Passes the same instant as the chord, which is how the settle finds its parked record.
    paste.latency_close_after_settle(chord2);
    ASSERT_EQ(lat.recent().size(), 2u);
    EXPECT_EQ(last().paste_outcome, PasteOutcome::NoReceipt);
}

TEST(LatencySummary, Aggregates) {
    // With no records the six buckets are still listed, with "no_data" in place of percentiles,
    // and each stage is null.
    const Ordered empty = summary({});
    EXPECT_EQ(empty["records"], 0);
    ASSERT_EQ(empty["buckets"].size(), 6u);
    for (const auto& b : empty["buckets"]) {
        EXPECT_EQ(b["count"], 0);
        EXPECT_EQ(b["miss_share"], 0.0);
        EXPECT_EQ(b["p50"], "no_data");
        EXPECT_EQ(b["p99"], "no_data");
    }
    for (const auto& [k, v] : empty["stages"].items()) EXPECT_TRUE(v.is_null()) << k;
    EXPECT_EQ(empty["counters"]["ble_feil"].dump(), R"({"feil_ord":0,"manglet_tekst":0,"limt_inn_feil_sted":0,"for_treg":0})");

    std::vector<Record> rs;
    // Bucket under5s: ten measured, eight with a read.
    for (int i = 1; i <= 8; ++i) rs.push_back(measured(1, {{Mark::PasteRead, i * 100.0}}));
    // Records without a read are misses and still count in the bucket, the failed one included.
    rs.push_back(measured(1, {}));
    rs.push_back(measured(1, {}, LatencyOutcome::Failed));
    // from5_to10s: 100, 200, 300 (5 s belongs here).
    for (double v : {300.0, 100.0, 200.0}) rs.push_back(measured(5, {{Mark::PasteRead, v}}));
    // from10_to30s: a single record without a read.
    rs.push_back(measured(12, {}));
    // Stage values 10, 20, 30, 100 in over120s; non-measured ones never count.
    for (double v : {10.0, 20.0, 30.0, 100.0})
        rs.push_back(measured(200, {{Mark::KeyUp, 0}, {Mark::StopCalled, v}, {Mark::SamplesReady, v + 5},
                                    {Mark::AsrDone, v + 55}, {Mark::PasteRead, v + 60}}));
    // These outcomes are not measured. Their stop at 1000 ms would pull the stage medians up if
    // they were let in, and their read at 5 ms would add to the bucket.
    for (auto o : {LatencyOutcome::Cancelled, LatencyOutcome::Abandoned, LatencyOutcome::Empty, LatencyOutcome::Silent})
        rs.push_back(measured(200, {{Mark::KeyUp, 0}, {Mark::StopCalled, 1000}, {Mark::PasteRead, 5}}, o));
    // Synthetic records stay out of buckets and stages too, but they have a counter of their own.
    Record syn = measured(200, {{Mark::KeyUp, 0}, {Mark::StopCalled, 1000}});
    syn.synthetic = true;
    syn.paste_outcome = PasteOutcome::Ok;
    rs.push_back(syn);

    const Ordered s = summary(rs);
    EXPECT_EQ(s["records"], rs.size());
    const auto& under5 = s["buckets"][0];
    EXPECT_EQ(under5["count"], 10);
    EXPECT_EQ(under5["misses"], 2);
    EXPECT_EQ(under5["miss_share"], 0.2);
    // Misses sort after the eight measured times. The middle of ten is the fifth, 500 ms; the
    // ninth, for p90, is already a miss.
    EXPECT_EQ(under5["p50"], Ordered({{"ms", 500.0}}));
    EXPECT_EQ(under5["p90"], "miss");
    EXPECT_EQ(under5["p99"], "miss");
    const auto& five = s["buckets"][1];
    // Sorted, the three values are 100, 200 and 300. The median is the second, and both higher
    // percentiles land on the third.
    EXPECT_EQ(five["p50"], Ordered({{"ms", 200.0}}));
    EXPECT_EQ(five["p90"], Ordered({{"ms", 300.0}}));
    EXPECT_EQ(five["p99"], Ordered({{"ms", 300.0}}));
    EXPECT_EQ(s["buckets"][2]["p50"], "miss");
    EXPECT_EQ(s["buckets"][2]["miss_share"], 1.0);
    // Nine records of 200 s were added, but only the four typed ones that aren't synthetic count.
    EXPECT_EQ(s["buckets"][5]["count"], 4);
    // The median of 10, 20, 30 and 100; with an even number the two middle values are averaged.
    EXPECT_EQ(s["stages"]["key_up_to_stop"], 25.0);
    EXPECT_EQ(s["stages"]["samples_to_asr"], 50.0);
    // The total less the recognition time: v + 60 - 50 gives 20, 30, 40 and 110, with a median of
    // 35.
    EXPECT_EQ(s["stages"]["non_asr_overhead"], 35.0);
    EXPECT_TRUE(s["stages"]["text_to_chord"].is_null());
    // The measured records of the four filled buckets, plus two of those left out of the buckets.
    EXPECT_EQ(s["counters"]["dictations"], 10 + 3 + 1 + 4 + 2);
    EXPECT_EQ(s["counters"]["cancelled"], 1);
    EXPECT_EQ(s["counters"]["synthetic"], 1);
    // Only the synthetic record has a paste outcome of Ok, so this counter does include synthetic
    // ones.
    EXPECT_EQ(s["counters"]["paste_ok"], 1);
    // The members are joined in the order they are stored, so a changed order fails as well as a
    // changed name.
    std::string keys;
    for (const auto& [k, v] : s.items()) keys += k + " ";
    EXPECT_EQ(keys, "records buckets stages counters ");
}

}  // namespace

namespace {

TEST(LatencySummary, TheCommandReadsTheRecentRecords) {
    sorvi::latency::Latency lat(std::make_shared<platform::ManualClock>(), "1");
    // No setting has been applied here; the command answers from the queue in memory and needs no
    // file.
    lat.write_record(measured(1, {{Mark::PasteRead, 120}}));
    sorvi::latency::SummaryService service(lat);
    const auto answer = service.run("get_latency_summary", command_frame::Json::object(), "main");
    ASSERT_TRUE(answer);
    // The answer carries its JSON as text, so it is parsed again before the values are compared.
    const auto reply = command_frame::Json::parse(answer->text);
    EXPECT_EQ(reply["records"], 1);
    EXPECT_EQ(reply["buckets"][0]["p50"]["ms"], 120.0);
    // A name the service doesn't know gives an empty result, even when it is the start of a known
    // one.
    EXPECT_FALSE(service.run("get_latency", command_frame::Json::object(), "main"));
}

}  // namespace
