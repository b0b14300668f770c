// Long recordings: the voice-activity head scans the audio in long blocks,
// the audio is cut at pauses into segments of at most max_segment_seconds,
// and the segment runs are stitched into one result on the whole timeline.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "run.h"
#include "graph_threads.h"

namespace tvk::parakeet {
namespace {

// A stored float as the decimal it was written as (0.1f becomes 0.1).
double as_decimal(float v) {
    // Six significant digits drop the widening error: 0.1f is about 0.10000000149 as a double,
    // prints as 0.1 and parses back as 0.1. Products with the sample rate and comparisons of
    // seconds then work from the intended decimal.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(v));
    return std::strtod(buf, nullptr);
}

// Rounds to the nearest integer in the current rounding mode; under the default mode ties go to
// the even neighbour, so 2.5 gives 2.
int64_t rint64(double v) { return static_cast<int64_t>(std::rint(v)); }

// Tells whether speech touches the stretch from 0 to end. Both tests are strict, so an interval
// that starts exactly at end belongs to what follows and does not count.
bool has_speech_before(const std::vector<Interval>& iv, double end) {
    for (const Interval& i : iv)
        if (i.second > 0.0 && i.first < end) return true;
    return false;
}

// The scan of one block with the voice-activity head: its speech intervals
// in seconds from the block start.
taleverk_status score_block(ParakeetSession& s, const ParakeetModel& m, const float* samples, int64_t first,
                            int64_t count, int32_t& counter, std::vector<float>& all_probs,
                            std::vector<Interval>& speech) {
    // The caller gets times relative to the block, not to the recording; segment_longform shifts
    // them. The probabilities are appended to all_probs over all scanned blocks and serve the
    // debug dump only.
    const ParakeetHparams& hp = m.hparams;
    const LongformConfig c = make_longform_config(hp);
    const double dur = static_cast<double>(count) / c.sample_rate;
    speech.clear();
    // A block below the minimum length is taken as speech from start to end without running the
    // head, so its audio is not lost as silence. It adds nothing to all_probs and does not raise
    // counter.
    if (count < c.min_block_samples) {
        speech.emplace_back(0.0, dur);
        return TALEVERK_STATUS_OK;
    }
    if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
    std::vector<float> probs;
    if (taleverk_status st = vad_probabilities(s, m, samples + first, count, counter++, probs)) return st;
    all_probs.insert(all_probs.end(), probs.begin(), probs.end());
    speech = speech_intervals(probs.data(), static_cast<int64_t>(probs.size()), c);
    // Interval ends are whole frames times the frame length, and the last frame can reach past the
    // samples. The clamp keeps the end inside the block, so that it does not run into the next one
    // once shifted.
    for (Interval& i : speech) i.second = std::min(i.second, dur);
    return TALEVERK_STATUS_OK;
}

}  // namespace

// Computes one speech probability per subsampled encoder frame for count samples. The graph is
// built for this frame count and lives only for this call; block serves to name the debug dumps.
taleverk_status vad_probabilities(ParakeetSession& s, const ParakeetModel& m, const float* samples, int64_t count,
                                  int32_t block, std::vector<float>& probs) {
    const ParakeetHparams& hp = m.hparams;
    std::vector<float> mel;
    int32_t n_mels = 0, F = 0;
    if (int st = m.frontend->compute(samples, static_cast<uint64_t>(count), mel, n_mels, F, s.n_threads))
        return st;
    ContextPtr ctx(graph_context(size_t{1} << 20));
    if (!ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    VadHeadGraph g = build_vad_head(ctx.get(), m.weights, hp, F, m.backend_name.c_str());
    if (g.graph == nullptr || g.prob == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = allocate_graph(s, m, g.graph, "parakeet vad: ggml_backend_sched_new failed", nullptr))
        return st;
    // The input can be written only now, because allocate_graph is what gives the graph's tensors
    // their memory.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    SubsampledLengths L = subsampled_lengths(hp, count, F);
    if (hp.kestrel_masking) {
        fill_length_masks(EncoderGraph{.subsample_masks = g.subsample_masks}, {L}, {F}, 0);
    }
    if (compute_graph(s.sched.get(), g.graph, s.n_threads) != GGML_STATUS_SUCCESS)
        return TALEVERK_STATUS_BACKEND_ERROR;
    // The graph's output can be wider than the number of frames backed by audio, so the result is
    // cut to the smaller of the two. A negative length becomes 0 and yields an empty vector.
    const int64_t width = g.prob->ne[1];
    const int64_t n = std::min<int64_t>(L.l3, width);
    probs.assign(static_cast<size_t>(std::max<int64_t>(n, 0)), 0.0f);
    ggml_backend_tensor_get(g.prob, probs.data(), 0, probs.size() * sizeof(float));
    if (debug::dump_enabled()) {
        const std::string prefix = "vad.b" + std::to_string(block) + ".";
        const int64_t shape[] = {n_mels, F};
        debug::dump_host_f32((prefix + "mel").c_str(), mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "vad.mel");
        debug::dump_tensor((prefix + "pre_encode").c_str(), g.pre_encode_out, "vad.pre_encode");
        debug::dump_tensor((prefix + "proj").c_str(), g.proj, "vad.proj");
        debug::dump_tensor((prefix + "ctx").c_str(), g.ctx, "vad.ctx");
        debug::dump_tensor((prefix + "prob").c_str(), g.prob, "vad.prob");
    }
    return TALEVERK_STATUS_OK;
}

// Derives the segmentation settings from the hyperparameters. Fields not assigned here, such as
// min_block_samples and the tail lengths, keep the defaults of LongformConfig.
LongformConfig make_longform_config(const ParakeetHparams& hp) {
    LongformConfig c;
    c.sample_rate = hp.sample_rate;
    // The length of one probability frame: with a hop of 160 samples at 16000 Hz and a subsampling
    // factor of 8 it is 0.01 * 8 = 0.08 seconds. A sample rate of 0 gives 0 instead of a division
    // by zero.
    c.frame_seconds = hp.sample_rate > 0
                          ? static_cast<double>(hp.hop_length) / hp.sample_rate * hp.subsampling_factor
                          : 0.0;
    c.speech_threshold = hp.vad_speech_threshold;
    c.min_speech_seconds = as_decimal(hp.vad_min_speech_seconds);
    c.min_gap_seconds = as_decimal(hp.vad_min_gap_seconds);
    c.max_segment_seconds = as_decimal(hp.max_segment_seconds);
    c.min_segment_seconds = as_decimal(hp.min_segment_seconds);
    c.min_pause_seconds = as_decimal(hp.min_pause_seconds);
    c.scan_block_seconds = as_decimal(hp.scan_block_seconds);
    return c;
}

// Uses the same rounding and the same inclusive limit as cmax in segment_longform, so run() and
// the segmentation agree on which recordings need no cut. Change both together.
bool fits_one_segment(int64_t n_samples, const LongformConfig& c) {
    return rint64(c.max_segment_seconds * c.sample_rate) >= n_samples;
}

// Turns frame probabilities into intervals of seconds: runs at or above the threshold are
// collected, runs with a short gap are joined, and short results are dropped. With 0.08 second
// frames, speech in frames 10 to 14 becomes 0.8 to 1.2.
std::vector<Interval> speech_intervals(const float* p, int64_t n, const LongformConfig& c) {
    std::vector<Interval> out;
    const double f = c.frame_seconds;
    int64_t open = -1;
    // The loop goes one step past the last frame. That step counts as silence and closes a run
    // that is still open at the end, without reading p[n].
    for (int64_t i = 0; i <= n; ++i) {
        const bool speech = i < n && p[i] >= c.speech_threshold;
        if (speech) {
            if (open < 0) open = i;
            continue;
        }
        if (open < 0) continue;
        const double a = static_cast<double>(open) * f, e = static_cast<double>(i) * f;
        // Gaps are measured against the end of the last stored interval. With a minimum gap of
        // 0.2, speech from 1.28 after an interval ending at 1.2 extends that interval instead of
        // opening a new one.
        if (!out.empty() && a - out.back().second < c.min_gap_seconds)
            out.back().second = e;
        else
            out.emplace_back(a, e);
        open = -1;
    }
    // Dropping short intervals has to wait until the joining is done: several short bursts close
    // together can pass the minimum as one interval although each alone would fail it.
    std::erase_if(out, [&](const Interval& i) { return i.second - i.first < c.min_speech_seconds; });
    return out;
}

// Returns the stretches of 0 to span without speech that last at least min_pause_seconds, in time
// order. The list is taken by value because it is sorted here. Speech at 1-3, 2-2.5 and 5-6 in a
// span of 6 with a minimum of 0.5 gives the pauses 0-1 and 3-5.
std::vector<Interval> find_pauses(std::vector<Interval> iv, const LongformConfig& c, double span) {
    std::sort(iv.begin(), iv.end());
    std::vector<Interval> pauses;
    double covered = 0.0;
    for (const Interval& i : iv) {
        // The 1e-6 tolerance keeps a pause of exactly the minimum length from being lost to
        // floating-point error.
        if (i.first - covered >= c.min_pause_seconds - 1e-6) pauses.emplace_back(covered, i.first);
        // The maximum matters for overlapping intervals: one that lies inside an earlier one must
        // not pull the covered end back and create a false pause.
        covered = std::max(covered, i.second);
    }
    if (span - covered >= c.min_pause_seconds - 1e-6) pauses.emplace_back(covered, span);
    return pauses;
}

// Cuts n samples into segments of (first sample, sample count), each at most cmax long. The scan
// is a callback, so the cutting logic does not depend on the model. Stretches without speech are
// left out, so the segments need not cover the whole input, and the list can be empty on success.
taleverk_status segment_longform(int64_t n, const LongformConfig& c, const ScanFn& scan, std::vector<Segment>& out) {
    out.clear();
    if (n <= 0) return TALEVERK_STATUS_OK;
    const double sr = c.sample_rate;
    const int64_t cmax = rint64(c.max_segment_seconds * sr);
    if (n <= cmax) {
        out.emplace_back(0, n);
        return TALEVERK_STATUS_OK;
    }
    const int64_t Lb = rint64(c.scan_block_seconds * sr);
    // The least number of samples that the last block should hold when there is more than one.
    const int64_t G = std::max({rint64(c.tail_seconds * sr), rint64(c.tail_min_seconds * sr), int64_t{4}});
    std::vector<int64_t> blocks;
    for (int64_t r = n; r > 0;) {
        // When more than one block remains, the length is reduced so that at least G samples are
        // left over. With Lb 100, G 10 and 105 remaining, the block takes 95 and the last one gets
        // 10 rather than 5. This relies on Lb not being below G, which also keeps the lengths
        // positive.
        const int64_t len = r <= Lb ? r : std::min(r - G, Lb);
        blocks.push_back(len);
        r -= len;
    }
    // origin is the sample where the uncut audio starts, pending the number of scanned samples
    // from there, and first the start of the next block. Between blocks first equals origin +
    // pending, and the times in speech count from origin.
    int64_t origin = 0, pending = 0, first = 0;
    int32_t cuts = 0;
    std::vector<Interval> speech, found;
    for (int64_t len : blocks) {
        if (taleverk_status st = scan(first, len, found)) return st;
        // The block begins pending samples after origin, so its times are shifted by that much.
        // This must happen before pending grows by the block's length.
        for (const Interval& i : found) speech.emplace_back(i.first + pending / sr, i.second + pending / sr);
        pending += len;
        first += len;
        // One block can bring in more than one segment's worth of audio, so cutting repeats until
        // the rest fits into a segment.
        while (pending > cmax) {
            const std::vector<Interval> pauses = find_pauses(speech, c, pending / sr);
            double cut = -1.0;
            // First choice is the middle of a pause that lies wholly between the minimum and
            // maximum segment length. Pauses come in time order and later ones overwrite cut, so
            // the longest possible segment wins: with limits 10 and 30, pauses 12-14 and 27-29
            // give 28.
            for (const Interval& p : pauses)
                if (p.first >= c.min_segment_seconds && p.second <= c.max_segment_seconds) cut = (p.first + p.second) / 2;
            // Second choice is a pause that sticks out of the limits but has its middle inside
            // them: 28-31 with a maximum of 30 gives 29.5.
            if (cut < 0)
                for (const Interval& p : pauses) {
                    const double mid = (p.first + p.second) / 2;
                    if (mid >= c.min_segment_seconds && mid <= c.max_segment_seconds) cut = mid;
                }
            // Without a usable pause the cut falls at the maximum length, even in the middle of
            // speech.
            if (cut < 0) cut = c.max_segment_seconds;
            const int64_t w = rint64(cut * sr);
            // The cut goes back to seconds from the rounded sample count, so the remaining speech
            // times match the new origin exactly.
            const double cs = w / sr;
            if (has_speech_before(speech, cs)) out.emplace_back(origin, w);
            std::vector<Interval> kept;
            // Speech after the cut moves to the new origin. An interval that crosses the cut keeps
            // its later part from 0 on: with a cut at 28, 27.5-33 becomes 0-5.
            for (const Interval& i : speech)
                if (i.second > cs) kept.emplace_back(std::max(i.first - cs, 0.0), i.second - cs);
            speech = std::move(kept);
            origin += w;
            pending -= w;
            ++cuts;
        }
    }
    // What is left after the last cut becomes a segment only if it is long enough and contains
    // speech; a trailing silence or a tiny rest is dropped.
    if (cuts == 0)
        out.emplace_back(origin, pending);
    else if (pending >= c.min_block_samples && has_speech_before(speech, pending / sr))
        out.emplace_back(origin, pending);
    return TALEVERK_STATUS_OK;
}

// Segments the recording, runs run_single on each segment and joins the results in local vectors,
// because the runs share the session's result fields and would overwrite one another there. The
// joined result is moved into the session at the end.
taleverk_status run_longform(ParakeetSession& s, const ParakeetModel& m, const float* samples, int32_t n_samples,
                             const taleverk_run_params* params) {
    debug::init_dump_dir();
    const LongformConfig c = make_longform_config(m.hparams);
    const int64_t start = now_us();
    int32_t counter = 0;
    std::vector<float> probs;
    std::vector<Segment> segments;
    const ScanFn scan = [&](int64_t first, int64_t count, std::vector<Interval>& speech) {
        return score_block(s, m, samples, first, count, counter, probs, speech);
    };
    if (taleverk_status st = segment_longform(n_samples, c, scan, segments)) return st;
    if (debug::dump_enabled() && !probs.empty()) {
        const int64_t shape[] = {static_cast<int64_t>(probs.size())};
        debug::dump_host_f32("vad.prob", probs.data(), shape[0], shape, 1, "vad.prob");
    }
    log(TALEVERK_LOG_DEBUG, "parakeet long-form: %d scan blocks, %zu segments", counter, segments.size());
    if (debug::dump_enabled() && !segments.empty()) {
        std::vector<float> flat;
        for (const Segment& g : segments) {
            flat.push_back(static_cast<float>(g.first));
            flat.push_back(static_cast<float>(g.second));
        }
        const int64_t shape[] = {static_cast<int64_t>(segments.size()), 2};
        debug::dump_host_f32("longform.segments", flat.data(), static_cast<int64_t>(flat.size()), shape, 2,
                             "longform.segments");
    }
    // The runs work on a copy with token timestamps, so that the joined result has the finest
    // times. The kind the caller asked for is applied once after the joining.
    taleverk_run_params copy{};
    if (params != nullptr) std::memcpy(&copy, params, sizeof copy);
    copy.struct_size = sizeof copy;
    copy.timestamps = TALEVERK_TIMESTAMPS_TOKEN;

    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segs;
    std::string full, raw;
    // The encode time starts with the time already spent on scanning and cutting.
    int64_t mel_us = 0, decode_us = 0, encode_us = now_us() - start;
    // Moves a time in milliseconds from the segment to the whole recording and stops it at the
    // segment's end P. For a segment from 28 to 48 seconds, 1500 becomes 29500, and 20050 becomes
    // 48000 instead of overlapping the next segment.
    const auto shift = [](int64_t t, double O, double P) { return std::llround(std::min(P, O + static_cast<double>(t))); };
    const auto append_text = [](std::string& to, const std::string& add) {
        if (add.empty()) return;
        if (!to.empty()) to += ' ';
        to += add;
    };
    for (size_t i = 0; i < segments.size(); ++i) {
        // A stop between segments discards what was transcribed so far; the session holds no
        // partial result.
        if (abort_requested(s)) {
            s.clear_result_fields();
            return TALEVERK_STATUS_ABORTED;
        }
        const auto [first, count] = segments[i];
        s.clear_result_fields();
        const std::string prefix = "seg." + std::to_string(i) + ".";
        debug::push_stage(prefix.c_str());
        const taleverk_status st =
            run_single(s, m, samples + first, static_cast<int32_t>(count), &copy, nullptr);
        // The stage is popped before the status is looked at, so a failed run does not leave its
        // prefix on the dump stack.
        debug::pop_stage();
        if (st != TALEVERK_STATUS_OK) {
            s.clear_result_fields();
            return st;
        }
        mel_us += s.mel_us;
        encode_us += s.encode_us;
        decode_us += s.decode_us;
        const double O = static_cast<double>(first) * 1000.0 / c.sample_rate;
        const double P = static_cast<double>(first + count) * 1000.0 / c.sample_rate;
        // The numbers of entries joined so far. Indices inside a run start at 0 and become indices
        // into the joined lists by adding these, so they must be taken before this run's entries
        // are pushed.
        const int32_t S = static_cast<int32_t>(segs.size()), W = static_cast<int32_t>(words.size()),
                      K = static_cast<int32_t>(tokens.size());
        for (TokenEntry t : s.tokens) {
            t.t0_ms = shift(t.t0_ms, O, P);
            t.t1_ms = shift(t.t1_ms, O, P);
            // Unlike the word index, the segment index is set and not raised, so every token and
            // word of the run points to its first segment entry. This relies on a run giving at
            // most one such entry.
            t.seg_index = S;
            // With 12 words already joined, a token of word 3 in this run belongs to word 15 of
            // the whole.
            t.word_index += W;
            tokens.push_back(std::move(t));
        }
        for (WordEntry w : s.words) {
            w.t0_ms = shift(w.t0_ms, O, P);
            w.t1_ms = shift(w.t1_ms, O, P);
            w.seg_index = S;
            w.first_token += K;
            words.push_back(std::move(w));
        }
        for (SegmentEntry g : s.segments) {
            g.t0_ms = shift(g.t0_ms, O, P);
            g.t1_ms = shift(g.t1_ms, O, P);
            g.first_word += W;
            g.first_token += K;
            segs.push_back(std::move(g));
        }
        append_text(full, s.full_text);
        append_text(raw, s.raw_text);
    }
    // Clears what the last run left behind before the joined result moves in.
    s.clear_result_fields();
    s.tokens = std::move(tokens);
    s.words = std::move(words);
    s.segments = std::move(segs);
    s.full_text = std::move(full);
    s.raw_text = std::move(raw);
    s.mel_us = mel_us;
    s.encode_us = encode_us;
    s.decode_us = decode_us;
    // A recording in which nothing was transcribed is a success with empty lists, not an error.
    if (s.segments.empty()) return TALEVERK_STATUS_OK;
    apply_timestamp_kind(s, params != nullptr ? params->timestamps : TALEVERK_TIMESTAMPS_AUTO);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::parakeet
