// Parakeet runs on planted models (parakeet_model.h): the encoder's frames
// are all alike and the predictor and joint write a chosen script, so every
// token time is known exactly whatever the audio.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/parakeet/run.h"
#include "log_capture.h"
#include "parakeet_model.h"
#include "parakeet_test_util.h"
#include "temp_dir.h"

using namespace tvk::fixtures;
using namespace tvk_test;

namespace {

// "<en-US> hei verden og takk" with durations 1, 2, 0, 3, 1, 4 frames of 80 ms.
const ParakeetPlant kScript{{kPkEnUs, kPkHei, kPkVer, kPkDen, kPkOg, kPkTakk}, {1, 2, 0, 3, 1, 4}, 1};

// The log capture is declared before the model, so it is in place before a model is opened and
// outlives it.
class ParakeetRun : public ::testing::Test {
protected:
    void open(const ParakeetDims& dims, const ParakeetPlant& plant = kScript) {
        ASSERT_EQ(o_.open(write_planted_parakeet(plant, dir_.file("p.gguf"), dims)), 0);
    }
    TempDir dir_;
    LogCapture log_;
    OpenModel o_;
};

TEST_F(ParakeetRun, PlantedTdtModelWritesItsScriptWithExactTimes) {
    open(ParakeetDims{});
    // Traced from the script: the tag takes frame 0, " hei" frames 1 and 2 (80 to 240 ms), " ver"
    // has duration 0 and so starts and ends at 240, "den" takes three frames to 480, " og" one to
    // 560 and " takk" four to 880. The hidden tag is left out, so word numbers start at " hei".
    const std::vector<Tok> want = {{kPkHei, 80, 240, 0, " hei"},
                                   {kPkVer, 240, 240, 1, " ver"},
                                   {kPkDen, 240, 480, 1, "den"},
                                   {kPkOg, 480, 560, 2, " og"},
                                   {kPkTakk, 560, 880, 3, " takk"}};
    // The last two numbers are the first token and the token count. "verden" joins tokens 1 and 2,
    // taking its start from the zero-length " ver" and its end from "den".
    const std::vector<Span> want_words = {
        {"hei", 80, 240, 0, 1}, {"verden", 240, 480, 1, 2}, {"og", 480, 560, 3, 1}, {"takk", 560, 880, 4, 1}};
    for (Sound kind : {Sound::silence, Sound::tone, Sound::noise}) {
        ASSERT_EQ(run(o_, audio(1.5, kind)), 0);
        EXPECT_EQ(tokens(o_.session.get()), want);
        EXPECT_EQ(words(o_.session.get()), want_words);
        std::vector<std::pair<int32_t, int32_t>> token_ranges;
        EXPECT_EQ(segments(o_.session.get(), &token_ranges),
                  (std::vector<Span>{{"hei verden og takk", 80, 880, 0, 4}}));
        // First token and count: the tag is not among the five.
        EXPECT_EQ(token_ranges, (std::vector<std::pair<int32_t, int32_t>>{{0, 5}}));
        EXPECT_STREQ(taleverk_full_text(o_.session.get()), "hei verden og takk");
        EXPECT_STREQ(taleverk_raw_text(o_.session.get()), "<en-US> hei verden og takk");
        EXPECT_EQ(taleverk_returned_timestamp_kind(o_.session.get()), TALEVERK_TIMESTAMPS_TOKEN);
        taleverk_token t;
        taleverk_token_init(&t);
        ASSERT_EQ(taleverk_get_token(o_.session.get(), 0, &t), 0);
        EXPECT_GT(t.p, 0.99f);  // the planted logits leave no doubt
        EXPECT_EQ(t.seg_index, 0);
    }
    // Audio shorter than the script ends it at the last frame.
    ASSERT_EQ(run(o_, audio(0.5)), 0);  // 51 mel frames: 7 encoder frames
    // " og" starts at frame 6, the last of the seven; " takk" would start at frame 7 and is lost.
    EXPECT_STREQ(taleverk_full_text(o_.session.get()), "hei verden og");
}

TEST_F(ParakeetRun, LanguageTagsAreHiddenUnlessKept) {
    open(ParakeetDims{});
    taleverk_run_params p = run_params();
    // Keeping tags changes the numbering as well as the text: the tag becomes token 0 and word 0,
    // and everything after it moves up by one.
    p.keep_special_tags = 1;
    ASSERT_EQ(run(o_, audio(1.5), &p), 0);
    const auto t = tokens(o_.session.get());
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0], (Tok{kPkEnUs, 0, 80, 0, "<en-US>"}));
    EXPECT_EQ(words(o_.session.get())[0], (Span{"<en-US>", 0, 80, 0, 1}));
    EXPECT_STREQ(taleverk_full_text(o_.session.get()), "<en-US> hei verden og takk");

    const tvk::Tokenizer& tok = o_.m().vocab;
    EXPECT_TRUE(tvk::parakeet::is_hidden_tag(tok, kPkUnk));  // special
    // Hidden by its shape as a language tag, not only when it is the tag the script writes.
    EXPECT_TRUE(tvk::parakeet::is_hidden_tag(tok, kPkNbNo));
    EXPECT_FALSE(tvk::parakeet::is_hidden_tag(tok, kPkHei));
}

TEST_F(ParakeetRun, TagShapesAndSpaces) {
    tvk::Tokenizer tok;
    ASSERT_EQ(tok.set_pieces({"<en>", "<EN-us>", "<zho-Hans>", "<en-US>", "<e-US>", "<eng-USAAA>", "<en_US>"}, -1, -1,
                             -1, -1),
              0);
    // A tag needs a lower-case language of two or three letters, a hyphen and a further part:
    // "<en>" has no second part, "<EN-us>" has the wrong case, "<e-US>" is too short in front,
    // "<eng-USAAA>" too long behind, and "<en_US>" has an underscore. "<zho-Hans>" shows that a
    // four-letter second part passes.
    const bool want[] = {false, false, true, true, false, false, false};
    for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(tvk::parakeet::is_hidden_tag(tok, i), want[i]) << tok.pieces[i];
    std::string s = "  hei   verden ";
    // Works in place: outer spaces go, inner runs shrink to one.
    tvk::parakeet::normalize_spaces(s);
    EXPECT_EQ(s, "hei verden");
}

TEST_F(ParakeetRun, EachTimestampGranularity) {
    open(ParakeetDims{});
    // Each kind brings the coarser levels with it, and a range to a level that was not asked for
    // is {0, 0}. Without timestamps the segment and its text remain, with zero times; AUTO gives
    // what TOKEN gives.
    struct Case {
        int32_t kind, returned;
        size_t n_tokens, n_words;
        Span segment;
        std::pair<int32_t, int32_t> token_range;
    } cases[] = {
        {TALEVERK_TIMESTAMPS_NONE, 0, 0, 0, {"hei verden og takk", 0, 0, 0, 0}, {0, 0}},
        {TALEVERK_TIMESTAMPS_SEGMENT, 2, 0, 0, {"hei verden og takk", 80, 880, 0, 0}, {0, 0}},
        {TALEVERK_TIMESTAMPS_WORD, 3, 0, 4, {"hei verden og takk", 80, 880, 0, 4}, {0, 0}},
        {TALEVERK_TIMESTAMPS_TOKEN, 4, 5, 4, {"hei verden og takk", 80, 880, 0, 4}, {0, 5}},
        {TALEVERK_TIMESTAMPS_AUTO, 4, 5, 4, {"hei verden og takk", 80, 880, 0, 4}, {0, 5}},
    };
    for (const auto& c : cases) {
        const taleverk_run_params p = run_params(nullptr, c.kind);
        ASSERT_EQ(run(o_, audio(1.5), &p), 0);
        EXPECT_EQ(taleverk_returned_timestamp_kind(o_.session.get()), c.returned) << c.kind;
        EXPECT_EQ(tokens(o_.session.get()).size(), c.n_tokens) << c.kind;
        const auto w = words(o_.session.get());
        EXPECT_EQ(w.size(), c.n_words) << c.kind;
        // The word keeps its times, but its token range is empty because no tokens are returned.
        if (c.kind == TALEVERK_TIMESTAMPS_WORD) { EXPECT_EQ(w[1], (Span{"verden", 240, 480, 0, 0})); }
        std::vector<std::pair<int32_t, int32_t>> ranges;
        EXPECT_EQ(segments(o_.session.get(), &ranges), std::vector<Span>{c.segment}) << c.kind;
        EXPECT_EQ(ranges[0], c.token_range) << c.kind;
    }
}

TEST_F(ParakeetRun, AllHiddenTokensLeaveNoResult) {
    // The run itself succeeds, but with its only token hidden there is no segment to return, and
    // the timestamp kind is 0 instead of the token kind that AUTO gives otherwise.
    open(ParakeetDims{}, ParakeetPlant{{kPkEnUs}, {1}, 1});
    ASSERT_EQ(run(o_, audio(1.0)), 0);
    EXPECT_EQ(taleverk_n_segments(o_.session.get()), 0);
    EXPECT_STREQ(taleverk_full_text(o_.session.get()), "");
    EXPECT_EQ(taleverk_returned_timestamp_kind(o_.session.get()), 0);
}

TEST_F(ParakeetRun, RnntAndCtcHeads) {
    ParakeetDims rnnt;
    rnnt.head = "rnnt";
    open(rnnt);
    ASSERT_EQ(run(o_, audio(1.0)), 0);
    // Every symbol at frame 0, one frame long: the frame's budget is 10.
    for (const Tok& t : tokens(o_.session.get())) {
        EXPECT_EQ(t.t0, 0);
        EXPECT_EQ(t.t1, 80);
    }
    // Also proves that the loop above had tokens to check, since it would pass over an empty list.
    EXPECT_STREQ(taleverk_full_text(o_.session.get()), "hei verden og takk");

    ParakeetDims ctc;
    ctc.head = "ctc";
    // The encoder's frames are all alike, so this head writes the same token at every frame.
    // Repeats collapse into one token, which keeps the first frame's time, 0 to 80 ms, and does
    // not stretch over the repeats.
    open(ctc, ParakeetPlant{{kPkTakk}, {}, 0});
    ASSERT_EQ(run(o_, audio(1.0)), 0);
    EXPECT_EQ(tokens(o_.session.get()), (std::vector<Tok>{{kPkTakk, 0, 80, 0, " takk"}}));
}

TEST_F(ParakeetRun, PromptClassOfTheRunsLanguage) {
    ParakeetDims d;
    d.num_prompts = 3;
    d.prompt_locales = {"en-US", "nb-NO"};
    // The classes run against the order of the locales, so a lookup that returned the position in
    // the dictionary would be caught.
    d.prompt_indices = {2, 1};
    open(d);
    for (const char* lang : {"nb-NO", "en-US", ""}) {
        const taleverk_run_params p = run_params(lang);
        EXPECT_EQ(run(o_, audio(1.0), &p), 0) << lang;
    }
    const taleverk_run_params p = run_params("nb-no");  // case matters
    // Drops the lines of the runs before, so the error can only come from the next one.
    log_.clear();
    EXPECT_EQ(run(o_, audio(1.0), &p), TALEVERK_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "parakeet run: language \"nb-no\" not in prompt dictionary"));
    // The refused run also leaves nothing of the earlier successful runs to read.
    EXPECT_EQ(taleverk_n_segments(o_.session.get()), 0);

    // The class of a language: the dictionary's, the auto class, else the first entry.
    tvk::parakeet::ParakeetHparams hp = o_.m().hparams;
    EXPECT_EQ(tvk::parakeet::lookup_prompt_id(hp, "nb-NO"), 1);
    EXPECT_EQ(tvk::parakeet::lookup_prompt_id(hp, nullptr), 2);
    EXPECT_EQ(tvk::parakeet::lookup_prompt_id(hp, "sv-SE"), -1);
    // Set on a local copy, so the loaded model keeps its own value. With an auto class of 0 the
    // fallback is no longer the first entry's class, 2.
    hp.prompt_auto_id = 0;
    EXPECT_EQ(tvk::parakeet::lookup_prompt_id(hp, ""), 0);
    std::vector<float> one_hot;
    // 3 classes by 2 by 2 make 12 values, four rows of three, each with its 1 at class 1: the
    // single id given serves all the rows.
    EXPECT_TRUE(tvk::parakeet::fill_prompt_one_hot(one_hot, 3, 2, 2, {1}));
    EXPECT_EQ(one_hot, (std::vector<float>{0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0}));
    // Classes run from 0 to 2, so 3 is refused, as is an empty list of ids below.
    EXPECT_FALSE(tvk::parakeet::fill_prompt_one_hot(one_hot, 3, 2, 1, {3}));
    EXPECT_FALSE(tvk::parakeet::fill_prompt_one_hot(one_hot, 3, 2, 1, {}));
}

TEST_F(ParakeetRun, InputHelpers) {
    tvk::parakeet::ParakeetHparams hp;
    hp.kestrel_masking = true;
    hp.hop_length = 160;
    const auto l = tvk::parakeet::subsampled_lengths(hp, 16000, 101);
    // The first length comes from the samples, 16000 / 160 = 100, not from the 101 passed last.
    // Each halving then rounds up: 50, 25, 13.
    EXPECT_EQ((std::vector<int64_t>{l.b, l.l1, l.l2, l.l3}), (std::vector<int64_t>{100, 50, 25, 13}));
    // A chunk of 2 frames with 2 chunks of left context: query 5 sees keys 0 to 5.
    const auto full = tvk::parakeet::fill_full_chunk_mask(8, 4, 1);
    // A value of 0 means open, anything else closed. Query 5 lies in the chunk of frames 4 and 5,
    // so it sees to the end of its own chunk but not frames 6 and 7.
    for (int j = 0; j < 8; ++j) EXPECT_EQ(full[5 * 8 + j] == 0.0f, j <= 5) << j;
    // The blocked form of the same mask, chunk by chunk.
    const auto blocked = tvk::parakeet::fill_blocked_chunk_mask(7, 2, 2);
    // 7 frames need 4 chunks of 2, the last one padded. Each query has a window of 6 keys: two
    // chunks to the left and its own.
    ASSERT_EQ(blocked.size(), 4u * 2 * 6);
    for (int n = 0; n < 4; ++n)
        for (int q = 0; q < 2; ++q)
            for (int w = 0; w < 6; ++w) {
                // Maps a window slot back to frame numbers. For chunk 0 the keys run from -4 to 1,
                // so the first four slots lie before the audio and must be closed.
                const int query = n * 2 + q, key = (n - 2) * 2 + w;
                // Query 7 is padding in the last chunk. It keeps slot 0 open, so that no row of
                // the mask is closed throughout.
                const bool open = query < 7 ? key >= 0 && key < 7 && key <= (n + 1) * 2 - 1 : w == 0;
                EXPECT_EQ(blocked[(n * 2 + q) * 6 + w] == 0.0f, open) << n << " " << q << " " << w;
            }
    // Speaker activity right-aligned into the pre-encode frames, then gathered.
    EXPECT_EQ(tvk::parakeet::fill_speaker_masks({0.2f, 0.3f}, 1.0f, 4, {}, 4), (std::vector<float>{1, 1, 0.2f, 0.3f}));
    // Five values into three frames keep the last three: 3, 4, 5. Indices 2 and 0 then pick 5 and
    // 3; index 7 is out of range and the fourth place has no index, so both take the fill value 0.
    EXPECT_EQ(tvk::parakeet::fill_speaker_masks({1, 2, 3, 4, 5}, 0.0f, 3, {2, 0, 7}, 4),
              (std::vector<float>{5, 3, 0, 0}));
}

}  // namespace
