// Dictation pieces over a scripted engine and a scripted detector: where the
// pieces fall, the tail, the whole-dictation decode, the records, the
// latency record and the failures.
#include "managers/transcription/dictation/session.h"
#include "manager_fixture.h"
#include "scripted_detector.h"

namespace test::transcription {
namespace {

using namespace managers::transcription::dictation;
// Samples in one second of audio. Tests speak in seconds, while the engine runs and the scripted
// speech count samples.
constexpr std::size_t kSecond = 16000;

// Rounds instead of truncating, because a product such as 9.4 * 16000 may land just under the
// whole number in floating point and would then lose a sample.
std::size_t at(double seconds) { return static_cast<std::size_t>(std::llround(seconds * kSecond)); }

// Speech with quiet stretches given in seconds.
Speech quiet_at(std::vector<std::pair<double, double>> seconds) {
    std::vector<std::pair<std::size_t, std::size_t>> p;
    for (auto [a, b] : seconds) p.emplace_back(at(a), at(b));
    return speech_with_pauses(p);
}
// Speech with a pause of 384 ms (12 frames) centred on each of the times,
// which lie on frame edges: 324 ms between the widened speech spans, cut in
// its middle, at the time itself.
Speech pauses_at(std::vector<double> centres) {
    std::vector<std::pair<double, double>> q;
    // For a centre of 8 the quiet runs from 7.808 s to 8.192 s, samples 124928 to 131072, which
    // are the edges of 512-sample frames 244 and 256. A centre off the frame grid would move the
    // cut away from the time the tests expect.
    for (double c : centres) q.emplace_back(c - 0.192, c + 0.192);
    return quiet_at(q);
}

// Runs a DictationSession over the fixture's scripted engines and a scripted detector. A test sets
// vad.speech and the engine scripts, calls dictate, then compares the decoded stretches, the piece
// records and the latency record. Tests that loop over cases call SetUp again for each one.
class SessionTest : public ManagerTest {
public:
    void SetUp() override {
        ManagerTest::SetUp();
        // A fresh Detectors clears the speech, the failure point and the count left by an earlier
        // case. A test must therefore set these after SetUp, not before.
        vad = Detectors{};
        detectors = vad.factory();
        // The records are collected outside the manager, so whatever an earlier test or case left
        // is taken and thrown away here. Without that the exact record counts below would not
        // hold.
        cli::enable_piece_collector();
        (void)cli::take_debug_pieces();
    }
    // The pairing setting has to be in place before the model is loaded, since the load decides
    // whether the punctuation partner comes with it. The last check confirms that it did, or did
    // not.
    void start(bool paired = false) {
        set([&](settings::AppSettings& s) { s.sorvi.engine.pair_marks = paired; });
        make();
        ASSERT_TRUE(manager->load_model(kWordsModel));
        ASSERT_EQ(manager->punctuation_partner_loaded(), paired);
    }
    // Feeds `seconds` of positioned audio in blocks (0: all at once) and finishes.
    std::expected<DictationResult, EngineError> dictate(double seconds, double block_s = 0) {
        // A test that needs the partner calls start(true) first; otherwise an unpaired manager is
        // started here. A second dictate in the same test reuses the manager, and the engine's
        // list of runs goes on growing.
        if (!manager) start();
        DictationSession s(manager, words->generation(), RunOptions{}, kWordsModel, settings::VadBackend::Silero);
        const auto audio = positioned(at(seconds));
        // With block_s at 0 the whole audio is one block. Otherwise the last block is cut to what
        // remains.
        const std::size_t block = block_s > 0 ? at(block_s) : audio.size();
        for (std::size_t i = 0; i < audio.size(); i += block) {
            s.feed(std::span(audio).subspan(i, std::min(block, audio.size() - i)));
            fed_runs.push_back(words->runs().size());
        }
        // finish consumes the session, hence the move. Whatever is decoded from here on is not
        // counted in fed_runs.
        return std::move(s).finish();
    }
    // The stretches the words engine decoded, in seconds.
    std::vector<std::pair<double, double>> runs(std::size_t from = 0) const {
        // Positions are rounded to tenths of a second: sample 150400 / 1600 is 94, and 94 / 10 is
        // the same double as the literal 9.4, so the spans can be compared with ==. Pass `from` to
        // skip the runs of an earlier dictation.
        std::vector<std::pair<double, double>> out;
        const auto r = words->runs();
        for (std::size_t i = from; i < r.size(); ++i)
            out.emplace_back(std::round(static_cast<double>(r[i].start) / 1600.0) / 10.0,
                             std::round(static_cast<double>(r[i].end()) / 1600.0) / 10.0);
        return out;
    }
    Detectors vad;
    std::vector<std::size_t> fed_runs;  // runs done after each feed
};

using Spans = std::vector<std::pair<double, double>>;

TEST_F(SessionTest, AShortDictationIsDecodedWhole) {
    auto r = dictate(3);
    ASSERT_TRUE(r);
    EXPECT_EQ(runs(), (Spans{{0, 3}})) << "the whole decode replaces the tail piece, which is never decoded";
    EXPECT_EQ(r->text, "run 0-48000");
    const auto records = cli::take_debug_pieces();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].whole);
    EXPECT_FALSE(records[0].replaced);
    EXPECT_EQ(records[0].piece, 0u);
    EXPECT_EQ(records[0].end_s, 3.0);
    EXPECT_EQ(records[0].final_words, 2u);
    EXPECT_EQ(vad.made, 0) << "under 4 s no detector is made";
    {
        // With this variable at 0 there is no whole-dictation decode. The tail piece then covers
        // the same 0 to 3 s, so the run looks identical and the record alone tells the two apart.
        ScopedEnv hel("SORVI_HEL", "0");
        auto own = dictate(3);
        ASSERT_TRUE(own);
        EXPECT_EQ(runs(1), (Spans{{0, 3}}));
        const auto rec = cli::take_debug_pieces();
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_FALSE(rec[0].whole);
        EXPECT_FALSE(rec[0].live);
    }
}

TEST_F(SessionTest, WhereTheTailGoes) {
    struct Case {
        const char* what;
        double seconds;
        Speech speech;
        Spans runs;
        std::optional<TailKind> tail;
        std::vector<bool> replaced;  // of each record, in order
    };
    // In the first case the piece 0-8 is decoded, then the 1.4 s tail joins it as a new run 0-9.4,
    // and the first record becomes replaced. In the second the same 1.4 s would make 15.8 - 3.2 =
    // 12.6 s, too long, so it stands alone. In the third the stretch after 9.5 s is never run and
    // leaves no record, yet the tail kind is still Own. The last shows that silence is dropped
    // only when a piece came before it.
    const Case cases[] = {
        {"1.4 s after an 8 s piece: merged into it", 9.4, pauses_at({8}), {{0, 8}, {0, 9.4}}, TailKind::Merged,
         {true, false}},
        {"merging would span 12.6 s: its own piece", 15.8, pauses_at({3.2, 14.4}), {{0, 3.2}, {3.2, 14.4}, {14.4, 15.8}},
         TailKind::Own, {false, false, false}},
        {"a silent tail after a piece: dropped", 11, [](std::size_t p) { return p < at(8) ? pauses_at({4.8})(p) : 0.05f; },
         {{0, 4.8}, {4.8, 9.5}}, TailKind::Own, {false, false}},
        {"silence without a piece: still decoded", 5, quiet_at({{0, 5}}), {{0, 5}}, TailKind::Own, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ScopedEnv hel("SORVI_HEL", "0");
        vad.speech = c.speech;
        auto r = dictate(c.seconds);
        ASSERT_TRUE(r);
        EXPECT_EQ(runs(), c.runs);
        // Comparing the whole list also checks how many records there are.
        std::vector<bool> replaced;
        for (const auto& rec : cli::take_debug_pieces()) replaced.push_back(rec.replaced);
        EXPECT_EQ(replaced, c.replaced);
        EXPECT_EQ(latency->record.tail_kind, c.tail);
        // The expectation is read from the case's label: a label ending in "dropped" demands the
        // log line, and another ending forbids it. Rewording a label can therefore change the
        // test.
        EXPECT_EQ(log.has("has no speech; dropped"), std::string_view(c.what).ends_with("dropped"));
    }
}

TEST_F(SessionTest, TheHeadAudioEndsAtThirtySeconds) {
    // 480000 samples are exactly 30 s, which still gets a whole decode; a single sample more rules
    // it out. The session is driven by hand here to add that one sample.
    for (std::size_t extra : {0, 1}) {
        SetUp();
        vad.speech = pauses_at({9.6, 19.2});
        make();
        ASSERT_TRUE(manager->load_model(kWordsModel));
        DictationSession s(manager, words->generation(), RunOptions{}, kWordsModel, settings::VadBackend::Silero);
        s.feed(positioned(480000 + extra));
        ASSERT_TRUE(std::move(s).finish());
        bool whole = false;
        for (const auto& rec : cli::take_debug_pieces()) whole = whole || rec.whole;
        EXPECT_EQ(whole, extra == 0) << extra;
    }
}

TEST_F(SessionTest, TheWholeDecodeAndItsGuards) {
    struct Case {
        const char* what;
        std::string whole;
        std::optional<std::string> marks;
        bool adopted, rate, witness, runaway;
    };
    // Over 10 s, 12 words pass and 11 do not, so the rate floor lies above 1.1 and no higher than
    // 1.2 words a second. In the witness case the words engine has 12 words and the partner 16.
    // The loop has 19 words as written, yet the rate guard is expected too, so the plain word
    // count is not what is judged; with the loop counted once, 7 words remain.
    const Case cases[] = {
        {"10 s of speech, 12 words: adopted", "a b c d e f g h i j k l", std::nullopt, true, false, false, false},
        {"11 words: guarded by rate", "a b c d e f g h i j k", std::nullopt, false, true, false, false},
        {"the partner heard 4 more: guarded", "a b c d e f g h i j k l", "a b c d e f g h i j k l m n o p", false, false,
         true, false},
        {"a loop: guarded", "x y z w x y z w x y z w x y z w a b c", std::nullopt, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        start(c.marks.has_value());
        // The answer is chosen by stretch: a run over the full ten seconds gets the case's text, a
        // shorter or later one gets "the piece".
        words->script = [&](const EngineRun& run) {
            return run.start == 0 && run.len == at(10) ? said(c.whole) : said("the piece");
        };
        marks->script = [&](const EngineRun&) { return said(c.marks.value_or("")); };
        auto r = dictate(10);
        ASSERT_TRUE(r);
        const auto records = cli::take_debug_pieces();
        ASSERT_FALSE(records.empty());
        // The whole decode is recorded first, because the scripted speech has no pause that would
        // let a piece be decoded during the feed. A tail piece, if one is needed, follows it as
        // record 1.
        const auto& w = records[0];
        EXPECT_TRUE(w.whole);
        EXPECT_EQ(w.replaced, !c.adopted);
        EXPECT_EQ(w.truncation_guard, c.rate);
        EXPECT_EQ(w.witness_guard, c.witness);
        EXPECT_EQ(w.runaway_guard, c.runaway);
        EXPECT_EQ(w.speech_s, 10.0);
        EXPECT_EQ(records.size(), c.adopted ? 1u : 2u) << "a guarded whole decode lets the tail piece be decoded";
        if (c.adopted) {
            EXPECT_EQ(r->text, c.whole);
        } else {
            EXPECT_EQ(records[1].piece, 0u);
            EXPECT_FALSE(records[1].whole);
        }
        EXPECT_TRUE(log.has(c.adopted ? "Decoded the whole dictation" : "Whole dictation decode guarded"));
    }
}

TEST_F(SessionTest, PiecesWhileSpeakingAndOnlyTheTailAtTheEnd) {
    // Pauses every 8 s; 35 s fed in 100 ms blocks as the recorder delivers them.
    vad.speech = pauses_at({8, 16, 24, 32});
    // At 35 s the dictation is past the head audio's limit, so no whole decode interferes and the
    // environment needs no switch. Four cuts give four pieces of 8 s and a tail of 3 s.
    auto r = dictate(35, 0.1);
    ASSERT_TRUE(r);
    // The count after the last feed and before finish, which separates the work done while
    // recording from the work left for the end.
    const std::size_t while_fed = fed_runs.back();
    EXPECT_EQ(runs(0).size(), while_fed + 1) << "finish decodes one piece: the tail";
    EXPECT_EQ(runs(while_fed), (Spans{{32, 35}}));
    EXPECT_EQ(r->pieces, 5u);
    EXPECT_EQ(r->pieces_while_recording, 4u);
    EXPECT_EQ(r->text, "run 0-128000 run 128000-256000 run 256000-384000 run 384000-512000 run 512000-560000");
    // Boundaries: where each later piece begins, with the pause before it.
    ASSERT_EQ(r->boundaries.size(), 4u);
    // A boundary is an offset into the joined text, counting the space between pieces: "run
    // 0-128000 " has 13 characters, so the second piece begins at 13.
    EXPECT_EQ(r->boundaries[0].first, std::string("run 0-128000 ").size());
    EXPECT_EQ(r->boundaries[3].first, r->text.size() - std::string("run 512000-560000").size());
    // The pause is measured between the widened speech spans, so it is 60 ms shorter than the
    // scripted 384 ms.
    for (const auto& b : r->boundaries) EXPECT_EQ(b.second, 324u);
    const auto records = cli::take_debug_pieces();
    ASSERT_EQ(records.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(records[i].live) << i;
    EXPECT_FALSE(records[4].live);
    EXPECT_EQ(latency->record.chunks_total, 5u);
    EXPECT_EQ(latency->record.chunks_before_key_up, 4u);
    EXPECT_EQ(latency->record.tail_kind, TailKind::Own);
    EXPECT_EQ(latency->record.tail_s, 3.0);
    EXPECT_EQ(latency->record.runaway_guard_fired, false);
    // Each pair holds the piece's index and whether it was decoded while recording: true for the
    // first, false for the tail.
    EXPECT_EQ(latency->chunks.front(), (std::pair<std::size_t, bool>{0, true}));
    EXPECT_EQ(latency->chunks.back(), (std::pair<std::size_t, bool>{4, false}));
    EXPECT_TRUE(log.has("Dictation decoded in 5 pieces (4 while recording)"));
}

TEST_F(SessionTest, LanguageAndMarksOfThePieces) {
    ScopedEnv hel("SORVI_HEL", "0");
    vad.speech = pauses_at({8});
    start(true);
    // Each engine answers by where the run starts, so the two pieces get different words, and the
    // words engine also reports a different language for each.
    words->script = [](const EngineRun& r) {
        return r.start == 0 ? said("jeg kommer i morgen tidlig", "nb") : said("i morgen tidlig til kontoret", "nn");
    };
    marks->script = [](const EngineRun& r) {
        return r.start == 0 ? said("Jeg kommer i morgen tidlig.") : said("I morgen tidlig til kontoret.");
    };
    auto r = dictate(12);
    ASSERT_TRUE(r);
    EXPECT_EQ(runs(), (Spans{{0, 8}, {8, 12}}));
    // The pieces disagree on the language, so the result names none instead of picking one.
    EXPECT_EQ(r->language, std::nullopt) << "nb and nn";
    EXPECT_TRUE(r->paired);
    EXPECT_FALSE(log.has("words a piece repeated")) << "three words are no repeat";
    EXPECT_TRUE(log.has("Dictation decoded in 2 pieces (1 while recording), words + marks"));
    // The capital can come only from the partner, since the words engine wrote "jeg" in lower
    // case.
    EXPECT_EQ(r->text.substr(0, 4), "Jeg ");
    EXPECT_EQ(r->text.back(), '.');
    const auto records = cli::take_debug_pieces();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].marks_words, 5u);
    EXPECT_EQ(records[1].marks_words, 5u);
}

TEST_F(SessionTest, WordsHeardAgainAcrossTheSeam) {
    ScopedEnv hel("SORVI_HEL", "0");
    for (bool check : {true, false}) {
        SetUp();
        // nullopt leaves the variable unset, which keeps the seam check on; "0" turns it off.
        ScopedEnv seams("SORVI_SEAM_CHECK", check ? std::nullopt : std::optional<std::string>("0"));
        vad.speech = pauses_at({8});
        start();
        // The four words "ses i morgen tidlig" end the first piece and begin the second, one more
        // than the three that the test above leaves alone. With the check on they are removed from
        // the second piece, and its six words become two.
        words->script = [](const EngineRun& r) {
            return r.start == 0 ? said("vi ses i morgen tidlig") : said("ses i morgen tidlig på kontoret");
        };
        auto r = dictate(12);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, check ? "vi ses i morgen tidlig på kontoret" : "vi ses i morgen tidlig ses i morgen tidlig på kontoret");
        const auto records = cli::take_debug_pieces();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].seam_repeat_removed, check ? 4u : 0u);
        // This count is taken before the removal, so it is 6 either way; final_words is what
        // remains afterwards.
        EXPECT_EQ(records[1].words, 6u);
        EXPECT_EQ(records[1].final_words, check ? 2u : 6u);
        EXPECT_EQ(log.has("Removed 4 words a piece repeated from the piece before it"), check);
    }
}

TEST_F(SessionTest, FailuresOfTheEngineAndTheDetector) {
    ScopedEnv hel("SORVI_HEL", "0");
    vad.speech = pauses_at({4.8, 9.6});
    start();
    // The return type is spelled out because the two branches return different types, an
    // unexpected error and a transcript.
    words->script = [](const EngineRun& r) -> std::expected<Transcript, EngineError> {
        if (r.start > 0) return std::unexpected(EngineError::failed("the worker crashed"));
        return said("first");
    };
    auto r = dictate(14);
    // The first piece succeeded, but the result is still the error: its text is not handed back as
    // a partial result. The tail from 9.6 s is never run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the worker crashed");
    EXPECT_EQ(runs(), (Spans{{0, 4.8}, {4.8, 9.6}})) << "nothing is decoded after the first error";
    EXPECT_EQ(log.count("Dictation piece decoding stopped: the worker crashed"), 1);

    // A detector that breaks: the rest is one piece, and the dictation still has text.
    SetUp();
    vad.speech = pauses_at({4.8, 9.6});
    // The break comes after the cut at 4.8 s and before the one at 9.6 s. The second pause is
    // therefore never found, and everything from 4.8 s to the end becomes one piece.
    vad.fail_after = 200;
    start();
    // Empties the engine's list of runs, so that runs() below holds this dictation alone.
    words->forget_calls();
    auto rest = dictate(14, 0.5);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(log.has("the rest of the dictation is one piece: the detector broke"));
    EXPECT_EQ(runs(), (Spans{{0, 4.8}, {4.8, 14}}));
}

TEST_F(SessionTest, TheWholeDecodeFailingOrCancelled) {
    for (bool cancelled : {false, true}) {
        SetUp();
        start();
        words->script = [&](const EngineRun& r) -> std::expected<Transcript, EngineError> {
            // The whole decode and the tail piece both cover 0 to 3 s, so this condition matches
            // both. An ordinary failure falls back to the pieces, as the log line shows, and then
            // fails there as well; a cancellation comes back as a cancellation.
            if (r.start == 0 && r.len == at(3)) {
                if (cancelled) return std::unexpected(EngineError::cancelled());
                return std::unexpected(EngineError::failed("out of memory"));
            }
            return said("piece");
        };
        auto r = dictate(3);
        if (cancelled) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is_cancelled());
        } else {
            ASSERT_FALSE(r) << "the tail piece runs on the same stretch and fails too";
            EXPECT_TRUE(log.has("The whole dictation decode failed (out of memory); using the pieces"));
        }
    }
}

TEST_F(SessionTest, TheDiagnosticPieceLines) {
    ScopedEnv text("SORVI_T20_TEXT", "1");
    ScopedEnv hel("SORVI_HEL", "0");
    start();
    words->script = [](const EngineRun&) { return said("hei \"du\""); };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(dictate(2));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The quotes inside the words are printed as they are, without escaping. The marks read None
    // because no partner was loaded.
    EXPECT_EQ(err, "\rT20PIECE idx=0 len=2.00 speech=2.00 tail=0.00 words=hei \"du\" marks=None\n");
}

TEST(PieceOptions, TheSwitch) {
    RunOptions given;
    taleverk::WhisperRunOptions w;
    // The seed must come through in each case. The temperature of 0.4 differs from 0, so the
    // checks can tell a value that was kept from one that was overwritten.
    w.seed = 7;
    w.temperature = 0.4f;
    given.family = w;
    struct Case {
        std::optional<std::string> value;
        taleverk::TimestampKind timestamps;
        bool fixed_temperature;
    };
    // "app" leaves both settings alone, "fallback" turns off just the timestamps, and "timestamps"
    // fixes just the temperature. An unset variable and an unknown value both do the two together.
    const Case cases[] = {{"app", taleverk::TimestampKind::Auto, false},
                          {"fallback", taleverk::TimestampKind::None, false},
                          {"timestamps", taleverk::TimestampKind::Auto, true},
                          {std::nullopt, taleverk::TimestampKind::None, true},
                          {"other", taleverk::TimestampKind::None, true}};
    for (const Case& c : cases) {
        ScopedEnv env("SORVI_PIECE_OPTIONS", c.value);
        const RunOptions o = piece_options(given);
        EXPECT_EQ(o.timestamps, c.timestamps) << c.value.value_or("unset");
        const auto& fw = std::get<taleverk::WhisperRunOptions>(*o.family);
        EXPECT_EQ(fw.seed, 7u);
        EXPECT_EQ(fw.temperature, c.fixed_temperature ? 0.0f : 0.4f);
        // A fixed temperature needs the increment at 0 as well, or decoding could still step up to
        // a higher temperature. Where it is not fixed, the increment stays unset.
        EXPECT_EQ(fw.temperature_inc, c.fixed_temperature ? std::optional<float>(0.0f) : std::nullopt);
    }
    ScopedEnv unset("SORVI_PIECE_OPTIONS", std::nullopt);
    // Options given without a family still come back with Whisper options filled in, and their
    // seed stays unset.
    const RunOptions bare = piece_options(RunOptions{});
    EXPECT_EQ(std::get<taleverk::WhisperRunOptions>(*bare.family).seed, std::nullopt);
}

TEST(PieceRecords, TwentyOneKeysInOrder) {
    cli::PieceRecord r;
    r.marks_words = 3;
    const auto j = cli::serialize({r, cli::PieceRecord{}});
    std::vector<std::string> keys;
    // The keys are read in iteration order and the expected list is not alphabetical, so a JSON
    // type that sorts its keys would fail here. A new field has to be added at its place in the
    // list.
    for (auto it = j[0].begin(); it != j[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"decode", "piece", "start_s", "end_s", "speech_s", "tail_s", "live",
                                              "replaces_last", "replaced", "decode_ms", "words", "marks_words",
                                              "final_words", "truncation_guard", "witness_guard", "lead_guard",
                                              "fragment_guard", "runaway_guard", "windows", "seam_repeat_removed",
                                              "whole"}));
    EXPECT_EQ(j[0]["marks_words"], 3);
    // A record without a partner's count is written with null, which keeps it distinct from a
    // partner that heard 0 words.
    EXPECT_TRUE(j[1]["marks_words"].is_null());
}

}  // namespace
}  // namespace test::transcription
