// Long recordings cut at the pauses of the voice-activity head, and batches:
// the segmentation with a scan stand-in, stitched planted transcripts, and
// batched runs against one run per utterance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/parakeet/run.h"
#include "graph_harness.h"
#include "log_capture.h"
#include "parakeet_model.h"
#include "parakeet_test_util.h"
#include "temp_dir.h"

using namespace tvk::fixtures;
using namespace tvk_test;
using tvk::parakeet::Interval;
using tvk::parakeet::LongformConfig;
using tvk::parakeet::Segment;

namespace {

constexpr int64_t kSr = 16000;
// Rounds instead of truncating: a product such as 119.8 * 16000 can land a hair below 1916800 in a
// double, and a plain cast would then be one sample short of the expected count.
int64_t s(double seconds) { return static_cast<int64_t>(std::llround(seconds * kSr)); }

// The scan stand-in: speech intervals of the whole recording (seconds),
// reported per block relative to its start; the blocks it was asked for.
struct Scan {
    std::vector<Interval> speech;
    std::vector<std::pair<int64_t, int64_t>> blocks;
    // The returned function captures this, so the Scan has to outlive the segmentation call that
    // uses it. That is also how the test reads blocks back afterwards.
    tvk::parakeet::ScanFn fn() {
        return [this](int64_t first, int64_t count, std::vector<Interval>& out) {
            blocks.emplace_back(first, count);
            out.clear();
            const double a = static_cast<double>(first) / kSr, b = static_cast<double>(first + count) / kSr;
            // Keeps the intervals that overlap the block, clips them to its ends and shifts them
            // to its start. Speech {0, 121} asked for the block from 120 to 121 s is reported as
            // {0, 1}. An interval that merely touches an end is left out.
            for (auto [x, y] : speech)
                if (y > a && x < b) out.emplace_back(std::max(x, a) - a, std::min(y, b) - a);
            return TALEVERK_STATUS_OK;
        };
    }
};

TEST(ParakeetSegments, ScanBlocksAndCuts) {
    // The cases lean on the default limits: 30 s for a segment and 120 s for a scan block.
    const LongformConfig c;
    // Blocks and segments are (first sample, number of samples) pairs, not start and end. At 120.3
    // s a full 120 s block would leave 0.3 s, so the first is shortened to 119.8 s and the last
    // gets 0.5 s; the segment cuts still fall on multiples of 30 s. With a pause from 12.0 to 12.6
    // s the cut is at 12.3 s. When speech starts at 31 s, the cut is at 15.5 s and the silent
    // first part gives no segment.
    struct Case {
        const char* what;
        double seconds;
        std::vector<Interval> speech;
        std::vector<std::pair<int64_t, int64_t>> blocks;
        std::vector<Segment> segments;
    } cases[] = {
        {"one block, cut at the longest segment", 100, {{0, 100}}, {{0, s(100)}},
         {{0, s(30)}, {s(30), s(30)}, {s(60), s(30)}, {s(90), s(10)}}},
        {"the last block keeps half a second", 121, {{0, 121}}, {{0, s(120)}, {s(120), s(1)}},
         {{0, s(30)}, {s(30), s(30)}, {s(60), s(30)}, {s(90), s(30)}, {s(120), s(1)}}},
        {"a block of 119.8 and one of 0.5 seconds", 120.3, {{0, 120.3}}, {{0, s(119.8)}, {s(119.8), s(0.5)}},
         {{0, s(30)}, {s(30), s(30)}, {s(60), s(30)}, {s(90), s(30)}, {s(120), s(0.3)}}},
        {"the middle of the only pause", 40, {{0, 12.0}, {12.6, 40}}, {{0, s(40)}}, {{0, s(12.3)}, {s(12.3), s(27.7)}}},
        {"no speech before the cut", 40, {{31, 40}}, {{0, s(40)}}, {{s(15.5), s(24.5)}}},
        {"a tail under 20 ms is dropped", 30.00625, {{0, 30.00625}}, {{0, s(30.00625)}}, {{0, s(30)}}},
        {"one segment needs no scan", 30, {{0, 30}}, {}, {{0, s(30)}}},
    };
    for (const auto& k : cases) {
        Scan scan{k.speech, {}};
        std::vector<Segment> out;
        ASSERT_EQ(tvk::parakeet::segment_longform(s(k.seconds), c, scan.fn(), out), 0) << k.what;
        // Compared even when the expected list is empty: for 30 s the scan must not be called at
        // all.
        EXPECT_EQ(scan.blocks, k.blocks) << k.what;
        EXPECT_EQ(out, k.segments) << k.what;
    }
    // The limit is inclusive: 30 s * 16000 = 480000 samples still fit, one more does not.
    EXPECT_TRUE(tvk::parakeet::fits_one_segment(480000, c));
    EXPECT_FALSE(tvk::parakeet::fits_one_segment(480001, c));
    // A failing scan ends the segmentation with its status.
    std::vector<Segment> out;
    // The length must be above 30 s, or the scan would not be called and its status never seen.
    EXPECT_EQ(tvk::parakeet::segment_longform(s(40), c, [](int64_t, int64_t, std::vector<Interval>&) { return 13; }, out),
              13);
}

TEST(ParakeetSegments, SpeechIntervalsAndPauses) {
    LongformConfig c;
    // Four frames of 0.08 s each, with the third below the speech threshold. Frames 0 and 1 give 0
    // to 0.16 s, frame 3 gives 0.24 to 0.32 s.
    const float p[] = {0.6f, 0.6f, 0.4f, 0.6f};
    c.min_gap_seconds = 0.0;
    c.min_speech_seconds = 0.0;
    EXPECT_EQ(tvk::parakeet::speech_intervals(p, 4, c), (std::vector<Interval>{{0, 0.16}, {0.24, 0.32}}));
    // The gap between the two intervals is 0.08 s, under this minimum, so they merge into one.
    c.min_gap_seconds = 0.1;
    EXPECT_EQ(tvk::parakeet::speech_intervals(p, 4, c), (std::vector<Interval>{{0, 0.32}}));
    // The merged interval lasts 0.32 s, which is now too short to count as speech.
    c.min_speech_seconds = 0.4;
    EXPECT_TRUE(tvk::parakeet::speech_intervals(p, 4, c).empty());
    // Without speech the whole length is one pause.
    EXPECT_EQ(tvk::parakeet::find_pauses({}, c, 5.0), (std::vector<Interval>{{0, 5.0}}));
    // The intervals are given out of order on purpose. The gaps left, 1.9 to 2.0 s and 3.0 to 3.1
    // s, are too short to be reported, and no false pause may appear before the interval listed
    // first.
    EXPECT_EQ(tvk::parakeet::find_pauses({{2.0, 3.0}, {0.0, 1.9}}, c, 3.1), (std::vector<Interval>{}));
    // The stored decimals are read as the doubles they were written as.
    tvk::parakeet::ParakeetHparams h;
    // One frame of the head covers 160 * 8 = 1280 samples, which is 0.08 s at 16 kHz.
    h.sample_rate = 16000;
    h.hop_length = 160;
    h.subsampling_factor = 8;
    const LongformConfig made = tvk::parakeet::make_longform_config(h);
    // An exact comparison on purpose: 0.1 stored as a float and widened would be about
    // 0.1000000015 and fail here.
    EXPECT_EQ(made.min_speech_seconds, 0.1);
    EXPECT_DOUBLE_EQ(made.frame_seconds, 0.08);
}

// The second list holds durations in frames of 80 ms. The first token takes frame 0, " hei" frames
// 1 and 2 (80 to 240 ms), and the last token frames 7 to 10 (560 to 880 ms). The expected times
// below all follow from this.
const ParakeetPlant kScript{{kPkEnUs, kPkHei, kPkVer, kPkDen, kPkOg, kPkTakk}, {1, 2, 0, 3, 1, 4}, 1};

class ParakeetLongForm : public ::testing::Test {
protected:
    void open(ParakeetDims d, float vad_bias) {
        d.vad = true;
        ParakeetPlant plant = kScript;
        // A large positive bias makes every frame speech, a large negative one makes every frame
        // silence, whatever the audio.
        plant.vad_bias = vad_bias;
        ASSERT_EQ(o_.open(write_planted_parakeet(plant, dir_.file("p.gguf"), d)), 0);
    }
    // Members are destroyed in reverse order, so the model goes before the directory that holds
    // its file.
    TempDir dir_;
    LogCapture log_;
    OpenModel o_;
};

TEST_F(ParakeetLongForm, LongerThanOneSegmentTakesTheLongFormRun) {
    open(ParakeetDims{}, 10.0f);
    std::vector<float> a = audio(30.0, Sound::noise);
    ASSERT_EQ(run(o_, a), 0);
    EXPECT_FALSE(log_.contains("parakeet long-form"));
    // One sample beyond 30 s is enough to leave the single run. The tail of one sample is then
    // dropped, hence one segment and an unchanged text. The log is not cleared in between, so the
    // check for the missing message has to come first.
    a.push_back(0.0f);
    ASSERT_EQ(run(o_, a), 0);
    EXPECT_TRUE(log_.contains("parakeet long-form: 1 scan blocks, 1 segments"));
    EXPECT_STREQ(taleverk_full_text(o_.session.get()), "hei verden og takk");
}

TEST_F(ParakeetLongForm, SegmentsAreStitchedOnTheWholeTimeline) {
    ParakeetDims d;
    d.max_segment = 2.0f;
    d.scan_block = 4.0f;
    open(d, 10.0f);  // every frame speech: cuts at 2 and 4 seconds
    // 5 s become blocks of 4 and 1 s and segments of 2, 2 and 1 s. The script ends at 880 ms, so
    // it fits even the last segment and is decoded three times.
    ASSERT_EQ(run(o_, audio(5.0)), 0);
    EXPECT_TRUE(log_.contains("parakeet long-form: 2 scan blocks, 3 segments"));
    EXPECT_STREQ(taleverk_full_text(o_.session.get()), "hei verden og takk hei verden og takk hei verden og takk");
    std::vector<std::pair<int32_t, int32_t>> ranges;
    // Each span is text, start, end, first word and number of words. Times are shifted by the
    // segment's start (2000 + 80 = 2080 ms) and word indices continue across segments.
    EXPECT_EQ(segments(o_.session.get(), &ranges),
              (std::vector<Span>{{"hei verden og takk", 80, 880, 0, 4},
                                 {"hei verden og takk", 2080, 2880, 4, 4},
                                 {"hei verden og takk", 4080, 4880, 8, 4}}));
    EXPECT_EQ(ranges, (std::vector<std::pair<int32_t, int32_t>>{{0, 5}, {5, 5}, {10, 5}}));
    const auto t = tokens(o_.session.get());
    ASSERT_EQ(t.size(), 15u);
    // Token 5 is the first of the second segment, as each segment holds five; its word index is 4,
    // after the four words of the first.
    EXPECT_EQ(t[5], (Tok{kPkHei, 2080, 2240, 4, " hei"}));
    EXPECT_EQ(t[14], (Tok{kPkTakk, 4560, 4880, 11, " takk"}));
    taleverk_token tok;
    taleverk_token_init(&tok);
    ASSERT_EQ(taleverk_get_token(o_.session.get(), 7, &tok), 0);
    EXPECT_EQ(tok.seg_index, 1);
    // Word 6 is the third of the second segment: it starts at 2000 + 480 ms and points at token 8
    // of the whole list.
    EXPECT_EQ(words(o_.session.get())[6], (Span{"og", 2480, 2560, 8, 1}));

    // With segment timestamps the token list stays empty, while the three segments remain.
    const taleverk_run_params p = run_params(nullptr, TALEVERK_TIMESTAMPS_SEGMENT);
    ASSERT_EQ(run(o_, audio(5.0), &p), 0);
    EXPECT_EQ(taleverk_n_tokens(o_.session.get()), 0);
    EXPECT_EQ(taleverk_n_segments(o_.session.get()), 3);

    // Aborted between segments: no result.
    o_.s().abort_callback = [](void* n) { return ++*static_cast<int*>(n) > 2; };
    int calls = 0;
    o_.s().abort_user_data = &calls;
    EXPECT_EQ(run(o_, audio(5.0)), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(taleverk_n_segments(o_.session.get()), 0);
}

TEST_F(ParakeetLongForm, SilenceEverywhereGivesNoResult) {
    ParakeetDims d;
    d.max_segment = 2.0f;
    d.scan_block = 4.0f;
    open(d, -10.0f);
    // Silence is a success with an empty result, not an error; both blocks are still scanned.
    ASSERT_EQ(run(o_, audio(5.0)), 0);
    EXPECT_TRUE(log_.contains("parakeet long-form: 2 scan blocks, 0 segments"));
    EXPECT_EQ(taleverk_n_segments(o_.session.get()), 0);
    EXPECT_STREQ(taleverk_full_text(o_.session.get()), "");
}

// ---- batches: the operations table's batch slot, as no exported entry calls it

class ParakeetBatch : public ::testing::Test {
protected:
    using Items = std::vector<std::vector<float>>;
    // The item at null_item loses its samples but keeps its length, so the refusal comes from the
    // pointer and not from a zero count.
    taleverk_status batch(const Items& items, const taleverk_run_params* p = nullptr, int null_item = -1) {
        std::vector<const float*> ptr;
        std::vector<int32_t> n;
        for (size_t i = 0; i < items.size(); ++i) {
            ptr.push_back(static_cast<int>(i) == null_item ? nullptr : items[i].data());
            n.push_back(static_cast<int32_t>(items[i].size()));
        }
        // Emptied first, so that entries found after the call belong to this batch.
        o_.s().batch_results.clear();
        return o_.model->ops->run_batch(o_.session.get(), ptr.data(), n.data(), static_cast<int32_t>(n.size()), p);
    }
    // (id, t0, t1) of a result's tokens.
    static std::vector<std::tuple<int32_t, int64_t, int64_t>> ids(const std::vector<tvk::TokenEntry>& t) {
        std::vector<std::tuple<int32_t, int64_t, int64_t>> out;
        for (const auto& e : t) out.emplace_back(e.id, e.t0_ms, e.t1_ms);
        return out;
    }
    // Each item's encoder frames (the batch pads to the longest) and tokens
    // equal its own run's; the number of tokens the items got.
    size_t serial_equals_batched(const Items& items, const taleverk_run_params* p) {
        EXPECT_EQ(batch(items, p), 0);
        // Both are copied because the single runs below overwrite the session's state.
        const auto batched = o_.s().batch_results;
        const std::vector<float> enc = o_.s().enc_out;
        EXPECT_EQ(batched.size(), items.size());
        // The batch output is laid out as items * T * d values, T being the padded frame count, so
        // item i starts at i * T * d. Only own.size() values are compared from there, which leaves
        // the padding out.
        const size_t d = static_cast<size_t>(o_.m().hparams.d_model), T = enc.size() / d / items.size();
        size_t n_tokens = 0;
        // The second bound matters because a failed EXPECT does not stop the function.
        for (size_t i = 0; i < items.size() && i < batched.size(); ++i) {
            EXPECT_EQ(run(o_, items[i], p), 0);
            const std::vector<float>& own = o_.s().enc_out;
            EXPECT_LT(max_abs_diff(own, std::vector<float>(enc.begin() + i * T * d, enc.begin() + i * T * d + own.size())),
                      1e-4)
                << i;
            EXPECT_EQ(batched[i].status, 0);
            // Returned so that a caller can tell real agreement from empty results that match
            // trivially.
            n_tokens += o_.s().tokens.size();
            EXPECT_EQ(ids(batched[i].tokens), ids(o_.s().tokens)) << i;
            EXPECT_EQ(batched[i].full_text, o_.s().full_text) << i;
            for (size_t k = 0; k < batched[i].tokens.size() && k < o_.s().tokens.size(); ++k)
                EXPECT_NEAR(batched[i].tokens[k].p, o_.s().tokens[k].p, 1e-4);
        }
        return n_tokens;
    }
    TempDir dir_;
    OpenModel o_;
};

TEST_F(ParakeetBatch, BatchedEqualsSerial) {
    for (const char* head : {"tdt", "rnnt", "ctc"}) {
        ParakeetDims d;
        d.head = head;
        ASSERT_EQ(o_.open(parakeet_gguf(d, parakeet_tensors(d, parakeet_seeded(21))).write(dir_.file("b.gguf"))), 0);
        // Different lengths: padded to the longest and masked.
        EXPECT_GT(serial_equals_batched(
                      {audio(1.0, Sound::noise, 1), audio(1.7, Sound::noise, 2), audio(0.6, Sound::noise, 3)}, nullptr),
                  0u)
            << head;
        // One utterance: a single run, also appended as a batch item.
        serial_equals_batched({audio(0.8, Sound::noise, 4)}, nullptr);
    }
    // With prompts, every item takes the run language's class.
    ParakeetDims d;
    d.num_prompts = 2;
    d.prompt_locales = {"en-US", "nb-NO"};
    d.prompt_indices = {0, 1};
    ASSERT_EQ(o_.open(parakeet_gguf(d, parakeet_tensors(d, parakeet_seeded(22))).write(dir_.file("b.gguf"))), 0);
    // Picks the second class, so a batch that fell back to the first one would differ from the
    // single runs only if both did not do the same.
    const taleverk_run_params p = run_params("nb-NO");
    serial_equals_batched({audio(1.0, Sound::noise, 5), audio(1.2, Sound::noise, 6)}, &p);
    // This locale is not among the model's prompts; the batch is refused before any item is
    // appended.
    const taleverk_run_params unknown = run_params("de-DE");
    EXPECT_EQ(batch({audio(1.0)}, &unknown), TALEVERK_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(o_.s().batch_results.empty());
}

TEST_F(ParakeetBatch, FallbacksAndRefusals) {
    ParakeetDims d;
    ASSERT_EQ(o_.open(parakeet_gguf(d, parakeet_tensors(d, parakeet_seeded(23))).write(dir_.file("b.gguf"))), 0);
    const Items items = {audio(1.0, Sound::noise, 1), audio(0.7, Sound::noise, 2), audio(1.1, Sound::noise, 3)};
    // An item without samples: one run per item, that one with status 1.
    ASSERT_EQ(batch(items, nullptr, 1), 0);
    const auto r = o_.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].status, TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].has_result, 0);
    // The item after the refused one must still get the result of its own run.
    ASSERT_EQ(run(o_, items[2]), 0);
    EXPECT_EQ(ids(r[2].tokens), ids(o_.s().tokens));
    EXPECT_EQ(o_.model->ops->run_batch(o_.session.get(), nullptr, nullptr, 1, nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
    // Aborted before the second item: what was appended stays.
    o_.s().abort_callback = [](void* n) { return ++*static_cast<int*>(n) > 1; };
    int calls = 0;
    o_.s().abort_user_data = &calls;
    EXPECT_EQ(batch(items), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(o_.s().batch_results.size(), 1u);
    // The counter is already past its limit, so any later poll on this session would abort.
    o_.s().abort_callback = nullptr;

    // With a voice-activity head and one long item, each runs on its own and
    // only the long one is segmented.
    ParakeetDims v;
    v.vad = true;
    v.max_segment = 2.0f;
    v.scan_block = 4.0f;
    ParakeetPlant plant = kScript;
    ASSERT_EQ(o_.open(write_planted_parakeet(plant, dir_.file("v.gguf"), v)), 0);
    // 1 s fits the 2 s limit and stays whole; 3 s exceeds it and is split in two, each part
    // decoding the full script.
    ASSERT_EQ(batch({audio(1.0), audio(3.0)}), 0);
    const auto lr = o_.s().batch_results;
    ASSERT_EQ(lr.size(), 2u);
    EXPECT_EQ(lr[0].segments.size(), 1u);
    EXPECT_EQ(lr[1].segments.size(), 2u);
    EXPECT_EQ(lr[1].full_text, "hei verden og takk hei verden og takk");
}

}  // namespace
