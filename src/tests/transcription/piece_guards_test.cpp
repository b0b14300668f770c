// The decode of one dictation piece with the punctuation partner and its
// guards. The thresholds are proven on synthetic decodes only: a scripted
// engine answers each stretch of audio with a chosen text.
#include "managers/transcription/dictation/pair.h"
#include "manager_fixture.h"

namespace test::transcription {
namespace {

using namespace managers::transcription::dictation;
// Samples per second of audio. The tests think in seconds and convert with this on the way in and
// out, so a piece at 10 s starts at sample 160000.
constexpr std::size_t kSecond = 16000;

// The expected texts keep one copy of a phrase that came three times in a row. Twelve "ja" read as
// the four-word phrase "ja ja ja ja" three times, so four of them stay. Two copies in a row are
// left alone even in a text of 13 words, and a text that did not fire must come back as it was.
TEST(PieceGuards, RunawayRepeatsCollapse) {
    struct Case {
        std::string text, want;
        bool fired;
    };
    const Case cases[] = {
        {"ja ja ja ja ja ja ja ja ja ja ja ja", "ja ja ja ja", true},
        {"ja ja ja ja ja ja ja ja ja ja ja", "ja ja ja ja ja ja ja ja ja ja ja", false},  // under 12 words
        {"vi må gå nå vi må gå nå vi må gå nå og så hjem", "vi må gå nå og så hjem", true},
        {"vi må gå nå vi må gå nå og så hjem til oss", "vi må gå nå vi må gå nå og så hjem til oss", false},
        {"a b  c d a b c d a b c d e f g h e f g h e f g h", "a b c d e f g h", true},  // twice over
        {"hei", "hei", false},
    };
    for (const Case& c : cases) {
        auto [text, fired] = collapse_repeats(c.text);
        EXPECT_EQ(text, c.want) << c.text;
        EXPECT_EQ(fired, c.fired) << c.text;
    }
}

TEST(PieceGuards, WindowsAndWords) {
    EXPECT_EQ(count_windows(""), 0u);
    EXPECT_EQ(count_windows("  "), 0u);
    EXPECT_EQ(count_windows("hei du"), 1u);
    EXPECT_EQ(count_windows("<|nb|> hei"), 1u);
    // A new window is counted where the time steps back: 5.00 to 0.00 and 3.00 to 1.50 are two
    // steps back, which with the first window make 3. Text without any times is one window, and
    // blank text is none.
    EXPECT_EQ(count_windows("<|0.00|> a <|5.00|> b <|0.00|> c <|3.00|> d <|1.50|>"), 3u);
    // Quotes and punctuation around a word go, and a part made of dots alone yields no word. The
    // comma inside "3,5" stays, and lower case must work beyond ASCII, as Å shows.
    EXPECT_EQ(normalized_words(" «Hei», du!  ... 3,5 Åse."), (std::vector<std::string>{"hei", "du", "3,5", "åse"}));
    struct Distance {
        std::vector<std::string> a, b;
        std::uint64_t d;
    };
    // The unit is a whole word. In the last row "b" becomes "x" and "d" is added, which makes 2;
    // against an empty list every word counts once.
    const Distance distances[] = {{{}, {}, 0},
                                  {{"a", "b", "c"}, {}, 3},
                                  {{"a", "b", "c"}, {"a", "c"}, 1},
                                  {{"a", "b", "c"}, {"a", "x", "c", "d"}, 2}};
    for (const auto& d : distances) EXPECT_EQ(word_edit_distance(d.a, d.b), d.d);
    EXPECT_EQ(word_counts({"a", "b", "a"}), (std::map<std::string, std::size_t>{{"a", 2}, {"b", 1}}));
}

TEST(PieceGuards, TheWitnessPrefers) {
    struct Case {
        const char* what;
        std::string candidate, current, marks;
        bool t20_off;
        bool want;
    };
    // A candidate has to pass three tests: more words than the current text, fewer word edits to
    // the marks, and no loss of a word that the current text and the marks share. In the fourth
    // row it has 4 words against 2 and is 1 edit away against 3, yet it lacks "tidlig", which both
    // others have, so it is refused. The value 0 lifts only that last test, as the fifth row shows
    // with the same texts.
    const Case cases[] = {
        {"more words, nearer the marks", "jeg kommer i morgen tidlig", "kommer tidlig", "Jeg kommer i morgen tidlig.",
         false, true},
        {"not more words", "kommer morgen", "kommer tidlig", "Jeg kommer i morgen tidlig.", false, false},
        {"not nearer", "x y z w v", "jeg kommer", "Jeg kommer.", false, false},
        {"loses a word the two agreed on", "jeg kommer i morgen", "kommer tidlig", "Jeg kommer i morgen tidlig.", false,
         false},
        {"... unless SORVI_T20 is 0", "jeg kommer i morgen", "kommer tidlig", "Jeg kommer i morgen tidlig.", true, true},
    };
    for (const Case& c : cases) {
        ScopedEnv t20("SORVI_T20", c.t20_off ? std::optional<std::string>("0") : std::nullopt);
        EXPECT_EQ(witness_prefers(c.candidate, c.current, c.marks), c.want) << c.what;
    }
    // The words come first and the marks second. Against three words, six in the marks do not
    // count as outnumbering and seven do, so this pair of lines pins the edge.
    EXPECT_FALSE(marks_outnumber_words("a b c", "a b c d e f")) << "three more is not enough";
    EXPECT_TRUE(marks_outnumber_words("a b c", "a b c d e f g"));
}

TEST(PieceGuards, TheLeadWordsAreCutWhereTheMarksBegin) {
    // The lead decode begins with two words of the previous piece.
    const std::string marks = "Vi sees i morgen tidlig på kontoret.";
    // Dropping "takk skal" leaves seven words with no edits to the marks, and any other cut is
    // further off. The result is accepted because seven is more than the three current words and
    // all three of those survive the cut.
    EXPECT_EQ(trim_lead_words("takk skal vi sees i morgen tidlig på kontoret", "sees tidlig kontoret", marks),
              "vi sees i morgen tidlig på kontoret");
    // The best cut keeps no more words than the current text: nothing.
    EXPECT_EQ(trim_lead_words("takk skal vi sees", "vi sees i morgen tidlig", marks), std::nullopt);
    // The best cut drops a word the current text and the marks share: nothing.
    EXPECT_EQ(trim_lead_words("takk skal vi sees i morgen tidlig på", "kontoret", marks), std::nullopt);
}

TEST(PieceGuards, ALoneLetter) {
    struct Case {
        std::uint64_t speech;
        std::string words;
        std::optional<std::string> marks;
        bool dropped;
    };
    // 9600 samples are 0.6 s. A single letter is dropped only when the speech is that short, the
    // letter is no Norwegian word by itself ("i" and "å" are), and the marks are absent, empty or
    // the same letter. Marks with more in them, such as "Eks du", save it, and so does a full
    // second of speech. Case and a trailing full stop make no difference.
    const Case cases[] = {
        {9600, "x", std::nullopt, true},  {9600, "X.", "", true},          {9600, "x", "X.", true},
        {9600, "i", std::nullopt, false}, {9600, "å", std::nullopt, false}, {9600, "x", "Eks du", false},
        {16000, "x", std::nullopt, false}, {9600, "xy", std::nullopt, false}, {9600, "x y", std::nullopt, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_lone_letter(c.speech, c.words, c.marks), c.dropped) << c.words;
}

// A piece of `seconds` starting at `start_s`, with its speech, splits and lead.
DictationPiece piece(double start_s, double seconds, double speech_s, std::optional<double> pause_at = std::nullopt,
                     std::optional<double> quiet_at = std::nullopt, double lead_s = 0) {
    // Rounding, not truncating, keeps a product that lands just under a whole number from losing a
    // sample. One sample is 62.5 microseconds, far more than the 1e-6 s that stretches()
    // tolerates, so a lost one would make the script miss its stretch.
    auto n = [](double s) { return static_cast<std::size_t>(std::llround(s * kSecond)); };
    DictationPiece p;
    p.start = n(start_s);
    // The audio is built from its length and its absolute start, which is how a scripted run can
    // later tell which stretch it was given.
    p.samples = positioned(n(seconds), p.start);
    p.speech_samples = n(speech_s);
    // The speech is taken to run to the end of the buffer, whatever speech_s says, so no case here
    // has a silent tail.
    p.speech_end = p.samples.size();
    // Both split offsets count from the start of the piece, not of the recording: a pause at 2.5
    // in a piece that starts at 10 s splits it at 12.5 s. The flag and the offset are set
    // together, since an offset of 0 could not by itself tell "none" from "at the start".
    if (pause_at) {
        p.has_inner_pause = true;
        p.inner_pause_offset = n(*pause_at);
    }
    if (quiet_at) {
        p.has_split_hint = true;
        p.split_hint_offset = n(*quiet_at);
    }
    // The lead is the audio that ends exactly where the piece begins: 2 s before a piece at 10 s
    // covers 8 to 10. The lead must not be longer than the start, because the subtraction is
    // unsigned and would wrap.
    if (lead_s > 0) p.context = positioned(n(lead_s), p.start - n(lead_s));
    return p;
}

// A script: the text of each exact stretch (in seconds), "?" for any other.
ScriptedEngine::Script stretches(std::map<std::pair<double, double>, std::string> texts) {
    // The script is kept by the engine after this function returns, so the lambda owns the table
    // instead of referring to the parameter.
    return [texts = std::move(texts)](const EngineRun& r) -> std::expected<Transcript, EngineError> {
        const double a = static_cast<double>(r.start) / kSecond, b = static_cast<double>(r.end()) / kSecond;
        // Seconds computed from sample counts need not equal a literal such as 13.9 bit for bit,
        // hence the tolerance.
        for (const auto& [span, text] : texts)
            if (std::abs(span.first - a) < 1e-6 && std::abs(span.second - b) < 1e-6) return said(text);
        // A stretch nobody planned for still succeeds, with one odd word. It shows up in the
        // compared texts and in the list of runs, not as an engine error.
        return said("?");
    };
}

class PairTest : public ManagerTest {
public:
    void SetUp() override { ManagerTest::SetUp(); }
    PairEngines engines(bool partner) {
        // The manager is made once per SetUp, so a test may ask for engines several times in a
        // loop and keep the same loaded model.
        if (!manager) {
            make();
            EXPECT_TRUE(manager->load_model(kWordsModel));
        }
        PairEngines e;
        e.manager = manager.get();
        e.generation = words->generation();
        // Without this the pair has no partner: the decode then gives no marks, and only the
        // guards that need no witness can act.
        if (partner) e.partner_generation = marks->generation();
        e.model_id = kWordsModel;
        return e;
    }
    // The stretches the words engine was asked for, in order and in seconds. Comparing the list
    // proves which retries happened and also that no others did.
    std::vector<std::pair<double, double>> word_runs() const {
        std::vector<std::pair<double, double>> out;
        for (const auto& r : words->runs())
            out.emplace_back(static_cast<double>(r.start) / kSecond, static_cast<double>(r.end()) / kSecond);
        return out;
    }
};

TEST_F(PairTest, TheTruncationGuardDecodesTheHalves) {
    struct Case {
        const char* what;
        DictationPiece p;
        std::string first;  // the whole piece's decode
        std::vector<std::pair<double, double>> runs;
        std::string words;
        bool fired;
    };
    // Five seconds of speech with 5 words is retried, with 6 it is not. In the first row the
    // halves give 3 + 4 = 7 words, more than 5, and replace the text. In the last they give 2
    // against 4 and are thrown away, yet the guard still counts as fired: the flag tells of the
    // retry, not of its success.
    const Case cases[] = {
        {"5 s of speech, 5 words: 6 > 5", piece(10, 5, 5, 2.5), "en to tre fire fem",
         {{10, 15}, {10, 12.5}, {12.5, 15}}, "en to tre fire fem seks sju", true},
        {"6 words are enough", piece(10, 5, 5, 2.5), "en to tre fire fem seks", {{10, 15}}, "en to tre fire fem seks",
         false},
        {"3.9 s never", piece(10, 3.9, 3.9, 2), "en", {{10, 13.9}}, "en", false},
        {"no pause split: nothing to retry", piece(10, 5, 5), "en to", {{10, 15}}, "en to", false},
        {"halves with fewer words are not taken", piece(20, 5, 5, 2.5), "en to tre fire", {{20, 25}, {20, 22.5}, {22.5, 25}},
         "en to tre fire", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs an empty run list and a new manager, as the runs are compared whole.
        SetUp();
        // One table serves all rows. Whatever the whole piece is, it answers with the row's own
        // text, while the halves have fixed answers.
        words->script = stretches({{{10, 15}, c.first},
                                   {{10, 13.9}, c.first},
                                   {{20, 25}, c.first},
                                   {{10, 12.5}, "en to tre"},
                                   {{12.5, 15}, "fire fem seks sju"},
                                   {{20, 22.5}, "en"},
                                   {{22.5, 25}, "to"}});
        GuardCounters counters;
        auto r = decode_piece_pair(engines(false), c.p, counters);
        ASSERT_TRUE(r);
        EXPECT_EQ(word_runs(), c.runs);
        EXPECT_EQ(r->words, c.words);
        EXPECT_EQ(r->truncation_fired, c.fired);
        EXPECT_EQ(counters.repair_fires, c.fired ? 1u : 0u);
        EXPECT_EQ(r->marks, std::nullopt);
    }
}

TEST_F(PairTest, TheWitnessAndTheLead) {
    const std::string marks_text = "Takk. Vi sees i morgen tidlig på kontoret.";
    struct Case {
        const char* what;
        std::map<std::pair<double, double>, std::string> words;
        std::string marks;
        std::optional<double> pause, quiet;
        bool t20_off;
        std::string want;
        bool witness, lead;
        std::vector<std::pair<double, double>> runs;
    };
    // The marks text has 8 words. Against "takk vi sees" that is 5 more, so the halves are tried;
    // in the first row it is only 6 against 5, and nothing is. In the fourth row the halves join
    // to "sees tidlig", no more words than before, so the lead is decoded too and loses "ja takk"
    // in front. The witness flag is true there although its halves were not used.
    const Case cases[] = {
        {"the partner heard no more: no retry", {{{10, 13}, "takk vi sees i morgen"}}, "Takk. Vi sees i morgen tidlig.",
         1.5, std::nullopt, false, "takk vi sees i morgen", false, false, {{10, 13}}},
        {"the halves give the words the partner heard",
         {{{10, 13}, "takk vi sees"}, {{10, 11.5}, "takk vi sees i morgen"}, {{11.5, 13}, "tidlig på kontoret"}},
         marks_text, 1.5, std::nullopt, false, "takk vi sees i morgen tidlig på kontoret", true, false,
         {{10, 13}, {10, 11.5}, {11.5, 13}}},
        {"the quiet split serves without a pause",
         {{{10, 13}, "takk vi sees"}, {{10, 12}, "takk vi sees i morgen"}, {{12, 13}, "tidlig på kontoret"}}, marks_text,
         std::nullopt, 2.0, false, "takk vi sees i morgen tidlig på kontoret", true, false, {{10, 13}, {10, 12}, {12, 13}}},
        {"the halves do not help; the lead does",
         {{{10, 13}, "sees tidlig"}, {{10, 11.5}, "sees"}, {{11.5, 13}, "tidlig"},
          {{8, 13}, "ja takk takk vi sees i morgen tidlig på kontoret"}},
         marks_text, 1.5, std::nullopt, false, "takk vi sees i morgen tidlig på kontoret", true, true,
         {{10, 13}, {10, 11.5}, {11.5, 13}, {8, 13}}},
        {"SORVI_T20=0: no lead",
         {{{10, 13}, "sees tidlig"}, {{10, 11.5}, "sees"}, {{11.5, 13}, "tidlig"},
          {{8, 13}, "ja takk takk vi sees i morgen tidlig på kontoret"}},
         marks_text, 1.5, std::nullopt, true, "sees tidlig", true, false, {{10, 13}, {10, 11.5}, {11.5, 13}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ScopedEnv t20("SORVI_T20", c.t20_off ? std::optional<std::string>("0") : std::nullopt);
        words->script = stretches(c.words);
        marks->script = stretches({{{10, 13}, c.marks}});
        GuardCounters counters;
        // Three seconds is too short for the truncation guard, so any retry comes from the
        // witness. Every row carries a 2 s lead, which shows that 8 to 13 is decoded only when the
        // halves fail to help.
        auto r = decode_piece_pair(engines(true), piece(10, 3, 3, c.pause, c.quiet, 2), counters);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->words, c.want);
        EXPECT_EQ(r->marks, c.marks);
        EXPECT_EQ(r->witness_fired, c.witness);
        EXPECT_EQ(r->lead_fired, c.lead);
        // Each guard that fires adds one, so the row where both do expects 2.
        EXPECT_EQ(counters.repair_fires, static_cast<std::uint32_t>(c.witness + c.lead));
        EXPECT_EQ(word_runs(), c.runs);
        // The retries go to the words engine alone; the marks come from a single decode of the
        // whole piece.
        ASSERT_EQ(marks->runs().size(), 1u);
        EXPECT_EQ(marks->runs()[0].generation, marks->generation()) << "the partner runs on its own generation";
    }
}

TEST_F(PairTest, APartnerFailureLeavesTheWordsAlone) {
    words->script = [](const EngineRun&) { return said("hei du"); };
    marks->script = [](const EngineRun&) -> std::expected<Transcript, EngineError> {
        return std::unexpected(EngineError::failed("worker crashed"));
    };
    // Both values of the setting must treat a failed partner alike: the piece succeeds with its
    // words and has no marks.
    for (const char* serial : {"1", "0"}) {
        ScopedEnv env("SORVI_PAIR_SERIAL", serial);
        GuardCounters counters;
        auto r = decode_piece_pair(engines(true), piece(0, 2, 2), counters);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->words, "hei du");
        EXPECT_EQ(r->marks, std::nullopt);
    }
    // One line per pass of the loop. It is counted before the script changes, because the next
    // failure is logged with other words.
    EXPECT_EQ(log.count("The punctuation model failed on a piece (worker crashed); using the words alone"), 2);
    // An exception instead of an error value. It must not leave the decode, and costs the piece
    // only its marks.
    marks->script = [](const EngineRun&) -> Transcript { throw std::runtime_error("bad"); };
    GuardCounters counters;
    auto r = decode_piece_pair(engines(true), piece(0, 2, 2), counters);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->marks, std::nullopt);
    EXPECT_TRUE(log.has("The punctuation decode panicked; using the words alone"));
}

TEST_F(PairTest, AWordsFailureEndsThePieceAndMayMeanTheModelIsGone) {
    // The engines are taken first since this loads the model that the later checks on
    // current_model() look for.
    auto e = engines(true);
    marks->script = [](const EngineRun&) { return said("Hei."); };
    words->script = [](const EngineRun&) -> std::expected<Transcript, EngineError> {
        return std::unexpected(EngineError::cancelled());
    };
    GuardCounters counters;
    auto r = decode_piece_pair(e, piece(0, 2, 2), counters);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(manager->current_model(), kWordsModel) << "a cancellation says nothing of the model";
    // Now the engine itself holds no model when the decode fails. The manager has to drop its
    // model too, unlike after the cancellation above.
    words->set_loaded(std::nullopt);
    words->script = [](const EngineRun&) -> std::expected<Transcript, EngineError> {
        return std::unexpected(EngineError::failed("no model is loaded"));
    };
    r = decode_piece_pair(e, piece(0, 2, 2), counters);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no model is loaded");
    EXPECT_EQ(manager->current_model(), std::nullopt);
}

TEST_F(PairTest, TheCountersAddBothDecodes) {
    const std::string loop = "ja ja ja ja ja ja ja ja ja ja ja ja";
    words->script = [&](const EngineRun&) { return said(loop); };
    marks->script = [&](const EngineRun&) { return said(loop); };
    GuardCounters counters;
    auto r = decode_piece_pair(engines(true), piece(0, 2, 2), counters);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->runaway_fired);
    EXPECT_EQ(r->words, "ja ja ja ja");
    EXPECT_EQ(r->marks, "ja ja ja ja");
    // The flag on the result is a single yes or no for the piece, while the counter adds the words
    // and the marks separately. Removing repeats is not a repair, so the other counter stays at 0.
    EXPECT_EQ(counters.runaway_fires, 2u);
    EXPECT_EQ(counters.repair_fires, 0u);
}

}  // namespace
}  // namespace test::transcription
