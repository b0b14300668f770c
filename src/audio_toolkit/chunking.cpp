/*
 * Cuts long audio into pieces, mostly at pauses in speech. Samples collect in a buffer while a
 * detector gives one probability per frame; a walk with two thresholds turns these into speech
 * spans, and the gaps between spans are the places to cut. LongFormChunker and DictationSplitter
 * share that front part but choose cuts by different rules; both count positions from the start of
 * the recording and subtract the buffer's start before indexing. plan_chunks needs no detector and
 * cuts where the energy is least.
 */
#include "audio_toolkit/chunking.h"

#include <algorithm>
#include <cmath>

#include "platform/base/log.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"

namespace audio_toolkit::chunking {
namespace {

constexpr std::string_view kTarget = "orvik_app_lib::audio_toolkit::chunking";
constexpr double kRate = 16000.0;
// Two thresholds keep a span from flickering: 0.5 opens it, only values under 0.35 can close it,
// and a frame between them changes nothing while no silence is pending or while one is.
constexpr float kSpeechOn = 0.5f;
constexpr float kSpeechOff = 0.35f;
constexpr std::size_t kMinSilence = 1600;   // 100 ms
constexpr std::size_t kMinSpan = 4000;      // 250 ms
constexpr std::size_t kEdgePad = 480;       // 30 ms
constexpr std::size_t kMaxGapShare = 960;
constexpr std::size_t kMinTail = 80000;     // 5 s

double seconds(std::size_t samples) { return static_cast<double>(samples) / kRate; }

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace

// ---- spans, pauses, cuts ------------------------------------------------

void SpanWalk::advance(std::span<const float> probs, std::size_t frame_size) {
    // next_frame outlives the call, so the caller passes the whole growing list each time and only
    // new frames are read. An open span and a pending silence carry over too.
    for (; next_frame < probs.size(); ++next_frame) {
        const float p = probs[next_frame];
        const std::size_t pos = next_frame * frame_size;
        if (p >= kSpeechOn) {
            if (!triggered) start = pos;
            triggered = true;
            silence.reset();
        } else if (p < kSpeechOff && triggered) {
            if (!silence) silence = pos;
            // The silence is measured from its first low frame. With 480-sample frames and low
            // values throughout, the fifth frame, 1,920 samples on, closes the span; the fourth is
            // at 1,440, still under 1,600.
            if (pos - *silence < kMinSilence) continue;
            // The span ends where the silence began, not where it was confirmed. One of 4,000
            // samples or fewer is dropped, and its time counts as pause.
            if (*silence - start > kMinSpan) closed.push_back({start, *silence});
            triggered = false;
            silence.reset();
        }
    }
}

// Works on a copy of the closed spans, so the walk can go on afterwards. A span still open runs to
// `total`, even with a silence pending. A closed one ends at least 1,600 samples before the end of
// the walked frames, which the 480 of padding cannot bridge, so callers can tell the two apart by
// the last end.
std::vector<SpeechSpan> SpanWalk::spans(std::size_t total) const {
    std::vector<SpeechSpan> out = closed;
    if (triggered && total > start && total - start > kMinSpan) out.push_back({start, total});
    widen_spans(out, total);
    return out;
}

// Spans must be in order. A gap of 600 gives each neighbour 300 and closes; one of 5,000 gives
// each 480 and leaves 4,040. The outer two edges get the plain pad, held within 0 and `total`.
void widen_spans(std::vector<SpeechSpan>& spans, std::size_t total) {
    if (spans.empty()) return;
    spans.front().start = spans.front().start > kEdgePad ? spans.front().start - kEdgePad : 0;
    for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
        const std::size_t gap = spans[i + 1].start > spans[i].end ? spans[i + 1].start - spans[i].end : 0;
        const std::size_t grow = std::min(gap, kMaxGapShare) / 2;
        spans[i].end = std::min(spans[i].end + grow, total);
        spans[i + 1].start = spans[i + 1].start > grow ? spans[i + 1].start - grow : 0;
    }
    spans.back().end = std::min(spans.back().end + kEdgePad, total);
}

std::vector<SpeechSpan> speech_spans(std::span<const float> probs, std::size_t frame_size, std::size_t total) {
    SpanWalk walk;
    walk.advance(probs, frame_size);
    return walk.spans(total);
}

// Silence before the first span and after the last counts too, and no spans at all give one pause
// over everything. Spans 8,000-40,000 and 56,000-100,000 with 100,000 covered give 0.5 s at 4,000
// and 1 s at 48,000.
std::vector<PauseCandidate> pause_candidates(std::span<const SpeechSpan> spans, std::size_t covered) {
    std::vector<PauseCandidate> out;
    std::size_t last_end = 0;
    for (const SpeechSpan& s : spans) {
        if (s.start > last_end) out.push_back({(last_end + s.start) / 2, seconds(s.start - last_end)});
        last_end = std::max(last_end, s.end);
    }
    if (last_end < covered) out.push_back({(last_end + covered) / 2, seconds(covered - last_end)});
    return out;
}

// Cuts greedily from `start` until at most `max_len` remains. Pauses must be sorted by position,
// as `first` only moves forward; one qualifies from 5 s after the last cut up to `max_len` after
// it.
std::vector<std::size_t> choose_cut_points(std::span<const PauseCandidate> pauses, std::size_t total,
                                           std::size_t start, std::size_t max_len) {
    const double target = std::min(seconds(max_len), 30.0);
    std::vector<std::size_t> cuts;
    std::size_t first = 0;
    while (total > start && total - start > max_len) {
        while (first < pauses.size() && pauses[first].position < start + kMinTail) ++first;
        std::size_t last = first;
        while (last < pauses.size() && pauses[last].position <= start + max_len) ++last;
        std::size_t cut;
        if (first == last) {
            const std::size_t remaining = total - start;
            // With no pause to use, a remainder that would leave under 5 s after a full piece is
            // halved: at a `max_len` of 480,000, 500,000 samples become two of 250,000, not
            // 480,000 and 20,000.
            cut = start + (remaining < max_len + kMinTail ? remaining / 2 : max_len);
        } else {
            auto score = [&](const PauseCandidate& p) {
                const double length = seconds(p.position - start);
                // A pause earns its length, up to 1, and loses 0.05 for each second short of the
                // target or 0.1 for each beyond. At a 30 s target, a 0.4 s pause at 28 s scores
                // 0.3 and beats a 1 s pause at 10 s, which scores 0.
                const double penalty = length > target ? (length - target) * 0.1 : (target - length) * 0.05;
                return std::min(p.seconds, 1.0) - penalty;
            };
            std::optional<std::size_t> best_leaving_tail, best_any;
            for (std::size_t i = first; i < last; ++i) {
                const double s = score(pauses[i]);
                if (!best_any || s > score(pauses[*best_any])) best_any = i;
                // A pause that leaves at least 5 s after it wins over a better-scored one that
                // does not; equal scores keep the earlier.
                if (total - pauses[i].position >= kMinTail && (!best_leaving_tail || s > score(pauses[*best_leaving_tail])))
                    best_leaving_tail = i;
            }
            cut = pauses[best_leaving_tail.value_or(*best_any)].position;
        }
        cuts.push_back(cut);
        start = cut;
    }
    return cuts;
}

// Extends `probs`, one probability per frame from sample 0, and returns how far the audio is
// covered. With 480-sample frames and 1,000 samples, a normal call covers 960 and leaves 40 for
// later; a final one pads those 40 with zeros to a full frame and covers all 1,000. That frame's
// probability stays, so `final` belongs to the last call.
std::expected<std::size_t, std::string> frame_samples(FrameProbabilities& vad, std::span<const float> buffer,
                                                      std::size_t buffer_start, std::size_t total, bool final) {
    if (!vad.detector) {
        auto made = vad.factory();
        if (!made) return std::unexpected(std::move(made.error()));
        vad.detector = std::move(*made);
        vad.frame_size = vad.detector->frame_size();
        if (vad.frame_size == 0) vad::frame_size_is_zero();
    }
    const std::size_t fs = vad.frame_size;
    const std::size_t done = vad.probs.size() * fs;
    // After a padded last frame `done` lies past `total`, and the subtraction below would wrap.
    if (done >= total) return total;
    const std::size_t whole = (total - done) / fs * fs;
    if (whole > 0) {
        auto probs = vad.detector->frame_probabilities(buffer.subspan(done - buffer_start, whole));
        if (!probs) return std::unexpected(std::move(probs.error()));
        vad.probs.insert(vad.probs.end(), probs->begin(), probs->end());
    }
    if (!final || done + whole == total) return done + whole;
    std::vector<float> tail(fs, 0.0f);
    const auto rest = buffer.subspan(done + whole - buffer_start);
    std::copy(rest.begin(), rest.end(), tail.begin());
    auto last = vad.detector->frame_probabilities(tail);
    if (!last) return std::unexpected(std::move(last.error()));
    vad.probs.insert(vad.probs.end(), last->begin(), last->end());
    return total;
}

// ---- long-form chunker --------------------------------------------------

LongFormChunker::LongFormChunker(vad::DetectorFactory factory, std::size_t max_len) : max_len_(max_len) {
    vad_.factory = std::move(factory);
}

std::expected<std::size_t, std::string> LongFormChunker::frame_samples(bool final) {
    auto covered = chunking::frame_samples(vad_, buffer_, begin_, total_, final);
    if (covered) walk_.advance(vad_.probs, vad_.frame_size);
    return covered;
}

void LongFormChunker::log_vad_failure(const std::string& error) {
    platform::log::warn(kTarget, "Voice activity detection failed at {:.1f}s; decoding the rest in one piece: {}",
                        seconds(total_), error);
    // From here on the audio only gathers in the buffer, until chunk_audio hands it out as one
    // chunk.
    failed_ = true;
}

// `cut` is absolute and must lie between `begin_` and `total_`. The buffer and `begin_` move
// together, so the buffer's first sample stays the one at `begin_`.
Chunk LongFormChunker::take_chunk(std::size_t cut) {
    platform::log::debug(kTarget, "Long-form chunk: {:.1f}-{:.1f}s", seconds(begin_), seconds(cut));
    const auto n = static_cast<std::ptrdiff_t>(cut - begin_);
    Chunk chunk(buffer_.begin(), buffer_.begin() + n);
    buffer_.erase(buffer_.begin(), buffer_.begin() + n);
    begin_ = cut;
    return chunk;
}

std::vector<Chunk> LongFormChunker::chunk_audio_with_vad(std::vector<float> block) {
    total_ += block.size();
    if (buffer_.empty())
        buffer_ = std::move(block);
    else
        buffer_.insert(buffer_.end(), block.begin(), block.end());
    std::vector<Chunk> out;
    if (failed_ || total_ - begin_ <= max_len_ + kMinTail) return out;
    auto covered = frame_samples(false);
    if (!covered) {
        log_vad_failure(covered.error());
        return out;
    }
    const std::vector<SpeechSpan> spans = walk_.spans(*covered);
    // Cut only while speech goes on at the end: a pause there may still grow into the best cut.
    if (spans.empty() || spans.back().end != *covered) return out;
    for (std::size_t cut : choose_cut_points(pause_candidates(spans, *covered), *covered, begin_, max_len_)) {
        // The cuts were planned over everything covered, and each one taken shortens what is
        // pending. Once that is down to `max_len` plus 5 s, later cuts wait for a call that has
        // more audio.
        if (*covered - begin_ <= max_len_ + kMinTail) break;
        out.push_back(take_chunk(cut));
    }
    return out;
}

// Ends the recording. Up to `max_len` goes out as one chunk without another detector run; more is
// cut first, the last partial frame included. The remainder follows as the final chunk, also after
// a failure.
std::vector<Chunk> LongFormChunker::chunk_audio() {
    std::vector<Chunk> out;
    if (!failed_ && total_ - begin_ > max_len_) {
        if (auto covered = frame_samples(true); !covered) {
            log_vad_failure(covered.error());
        } else {
            const std::vector<SpeechSpan> spans = walk_.spans(total_);
            for (std::size_t cut : choose_cut_points(pause_candidates(spans, total_), total_, begin_, max_len_))
                out.push_back(take_chunk(cut));
        }
    }
    if (begin_ < total_) out.push_back(take_chunk(total_));
    return out;
}

// ---- the speech of a window ---------------------------------------------

std::expected<std::size_t, std::string> speech_extent(vad::VoiceActivityDetector& detector,
                                                      std::span<const float> window) {
    const std::size_t fs = detector.frame_size();
    if (fs == 0) vad::frame_size_is_zero();
    detector.reset();
    // A last piece shorter than a frame holds no word of its own.
    auto probs = detector.frame_probabilities(window.first(window.size() / fs * fs));
    if (!probs) return std::unexpected(std::move(probs.error()));
    const auto last = std::find_if(probs->rbegin(), probs->rend(), [](float p) { return p >= kSpeechOn; });
    if (last == probs->rend()) return 0;
    // Counts the frames up to and including the last speech frame: found at index 2 of 5, the
    // distance is 3.
    const auto frames = static_cast<std::size_t>(probs->rend() - last);
    return std::min(window.size(), frames * fs + kSpeechTailKept);
}

std::size_t WindowSpeech::extent(std::span<const float> window) {
    if (failed_) return window.size();
    if (!detector_) {
        auto made = factory_();
        if (!made) return whole(window, made.error());
        detector_ = std::move(*made);
    }
    auto n = speech_extent(*detector_, window);
    return n ? *n : whole(window, n.error());
}

std::size_t WindowSpeech::whole(std::span<const float> window, const std::string& error) {
    platform::log::warn(kTarget, "Voice activity detection failed; windows are transcribed whole: {}", error);
    failed_ = true;
    return window.size();
}

// ---- energy split -------------------------------------------------------

std::vector<Chunk> plan_chunks(std::vector<float> samples) {
    // In samples at 16 kHz: up to 30 s stays whole. Longer audio is cut into pieces of at most 28
    // s, with quiet sought in windows of ten 30 ms blocks.
    constexpr std::size_t kLimit = 480000, kKeep = 448000, kBlock = 480, kWindow = 10;
    const std::size_t n = samples.size();
    std::vector<Chunk> out;
    if (n <= kLimit) {
        out.push_back(std::move(samples));
        return out;
    }
    const std::size_t blocks = n / kBlock;
    // Running totals: e[k] is the energy of the first k blocks, so a window's energy is one
    // subtraction.
    std::vector<double> e(blocks + 1, 0.0);
    for (std::size_t i = 0; i < blocks; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < kBlock; ++j) {
            const double v = samples[i * kBlock + j];
            sum += v * v;
        }
        e[i + 1] = e[i] + sum;
    }
    const std::size_t last = e.size() - 1;
    auto window = [&](std::size_t k) { return e[std::min(k + kWindow, last)] - e[std::min(k, last)]; };
    std::vector<std::size_t> cuts;
    for (std::size_t f = 0; n - f > kKeep;) {
        // The window starts from 18 s on and ends by 28 s, and the cut falls in its middle. For f
        // = 0 that is blocks 600 to 923, so cuts from 290,400 to 445,440; equal energies keep the
        // earliest.
        const std::size_t lo = (f + 288000) / kBlock;
        const std::size_t hi = (f + kKeep) / kBlock - kWindow;
        std::size_t best = lo;
        for (std::size_t k = lo + 1; k <= hi; ++k)
            if (window(k) < window(best)) best = k;
        const std::size_t cut = std::clamp(best * kBlock + kBlock * kWindow / 2, f + 1, n - 1);
        cuts.push_back(cut);
        f = cut;
    }
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        out.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(from),
                         samples.begin() + static_cast<std::ptrdiff_t>(cut));
        from = cut;
    }
    out.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end());
    return out;
}

// Splits one chunk at a time, when the pieces of the one before are used up. Pieces are moved out,
// so the sequence can be read once.
std::optional<Chunk> LongAudioChunks::next() {
    while (next_piece_ == pieces_.size()) {
        if (next_chunk_ == chunks_.size()) return std::nullopt;
        pieces_ = plan_chunks(std::move(chunks_[next_chunk_++]));
        next_piece_ = 0;
    }
    return std::move(pieces_[next_piece_++]);
}

// ---- scripts without spaces ---------------------------------------------

namespace {
sorvi_text::LazyPattern unspaced_script(kUnspacedScriptClass.data());
}  // namespace

bool is_unspaced_script_char(char32_t c) {
    // Surrogates and values past U+10FFFF have no valid UTF-8 form, so they are turned away before
    // encoding.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    return unspaced_script->is_match(sorvi_text::utf8(c));
}

// ---- dictation splitter -------------------------------------------------

void DictationSplitter::push(std::span<const float> block) {
    // `buffer` holds the audio from `piece_start` to `total`; the three must change in step, or
    // absolute positions would miss their samples.
    buffer.insert(buffer.end(), block.begin(), block.end());
    total += block.size();
}

std::expected<std::size_t, std::string> DictationSplitter::frame_samples(bool final) {
    return chunking::frame_samples(vad, buffer, piece_start, total, final);
}

void DictationSplitter::log_vad_failure(const std::string& error) {
    platform::log::warn(kTarget,
                        "Voice activity detection failed at {:.1f}s; the rest of the dictation is one piece: {}",
                        seconds(total), error);
    failed = true;
}

// Walks afresh from the frame that holds `from`, so a span open before it is not carried in, then
// shifts the spans back to absolute positions. With 480-sample frames and `from` at 1,000 the walk
// starts at 960, so a span can begin before `from`.
std::vector<SpeechSpan> DictationSplitter::spans_from(std::size_t from, std::size_t covered) const {
    const std::size_t fs = vad.frame_size;
    if (fs == 0) return {};
    const std::size_t first = from / fs;
    const std::size_t last = std::min(vad.probs.size(), ceil_div(covered, fs));
    if (first >= last) return {};
    const std::size_t base = first * fs;
    std::vector<SpeechSpan> spans =
        speech_spans(std::span(vad.probs).subspan(first, last - first), fs, covered > base ? covered - base : 0);
    for (SpeechSpan& s : spans) {
        s.start += base;
        s.end += base;
    }
    return spans;
}

// Gives the next cut and its pause length, or nothing while it can wait. The first pause of 0.3 s
// or more wins if its middle lies 3 to 12 s into the piece and at least 1 s before `a`. Otherwise
// a cut is forced only past 13 s, or past 12 s at the end: the longest pause in range, then the
// least speech-like frame, then 12 s flat.
std::optional<std::pair<std::size_t, std::size_t>> DictationSplitter::merge_speech_runs(std::size_t a,
                                                                                         bool at_end) const {
    constexpr std::size_t kEarliest = 48000, kLatest = 192000, kLongest = 208000, kMinPause = 4800, kBeforeEnd = 16000;
    const std::size_t l = piece_start;
    const std::size_t limit = at_end ? kLatest : kLongest;
    const bool may_force = a > l && a - l > limit;
    const std::vector<SpeechSpan> spans = spans_from(l, a);

    struct Pause {
        std::size_t middle, length;
    };
    std::vector<Pause> kept;
    auto consider = [&](std::size_t from, std::size_t to) {
        const std::size_t middle = (from + to) / 2;
        if (middle > l && middle < a && middle >= l + kEarliest && middle <= l + kLatest)
            kept.push_back({middle, to > from ? to - from : 0});
    };
    for (std::size_t i = 1; i < spans.size(); ++i) consider(spans[i - 1].end, spans[i].start);
    // Silence after the last span may still grow, so it counts only at the end. To win unforced it
    // must last 2 s, since its middle has to be 1 s before `a`.
    if (at_end && !spans.empty()) consider(spans.back().end, a);

    for (const Pause& p : kept)
        if (p.length >= kMinPause && p.middle + kBeforeEnd <= a) return std::pair{p.middle, p.length};
    if (!may_force) return std::nullopt;
    if (!kept.empty()) {
        const Pause* best = &kept.front();
        for (const Pause& p : kept)
            if (p.length > best->length) best = &p;
        return std::pair{best->middle, best->length};
    }
    // Forced: the least speech-like frame between 9 and 12 s into the piece.
    const std::size_t fs = vad.frame_size;
    if (fs > 0) {
        const std::size_t from = ceil_div(l + 144000, fs);
        const std::size_t to = std::min(vad.probs.size(), (l + kLatest) / fs);
        std::optional<std::size_t> best;
        // Equal probabilities take the later frame, which makes the piece longer. The cut falls in
        // the frame's middle, with a pause length of 0.
        for (std::size_t i = from; i < to; ++i)
            if (vad.probs[i] < kSpeechOn && (!best || vad.probs[i] <= vad.probs[*best])) best = i;
        if (best) return std::pair{*best * fs + fs / 2, std::size_t{0}};
    }
    return std::pair{l + kLatest, std::size_t{0}};
}

std::size_t DictationSplitter::speech_in_range(std::size_t from, std::size_t to, std::size_t covered) const {
    std::size_t n = 0;
    for (const SpeechSpan& s : spans_from(from, covered)) {
        const std::size_t a = std::max(s.start, from), b = std::min(s.end, to);
        if (b > a) n += b - a;
    }
    return n;
}

std::optional<std::size_t> DictationSplitter::speech_end_in_range(std::size_t from, std::size_t to,
                                                                  std::size_t covered) const {
    std::optional<std::size_t> end;
    for (const SpeechSpan& s : spans_from(from, covered)) {
        if (s.start >= to) break;
        const std::size_t e = std::min(s.end, to);
        end = e > from ? e - from : 0;
    }
    return end;
}

// Finds the longest pause lying wholly in the range with its middle at least 2 s from both ends,
// so a range under 4 s has none. Equal lengths keep the earlier one.
std::optional<std::size_t> DictationSplitter::inner_pause(std::size_t from, std::size_t to,
                                                          std::size_t covered) const {
    constexpr std::size_t kFromEnds = 32000;
    const std::vector<SpeechSpan> spans = spans_from(from, covered);
    std::optional<std::size_t> best_middle;
    std::size_t best_length = 0;
    for (std::size_t i = 1; i < spans.size(); ++i) {
        const std::size_t a = spans[i - 1].end, b = spans[i].start;
        if (a < from || a >= b || b > to) continue;
        const std::size_t middle = (a + b) / 2;
        if (middle < from + kFromEnds || middle + kFromEnds > to) continue;
        if (!best_middle || b - a > best_length) {
            best_middle = middle;
            best_length = b - a;
        }
    }
    if (!best_middle) return std::nullopt;
    return *best_middle - from;
}

DictationPiece DictationSplitter::split_pieces(std::size_t cut, std::size_t covered, std::size_t pause) {
    constexpr std::size_t kFromEnds = 32000, kMinForHint = 64000, kContext = 32000;
    const std::size_t l = piece_start;
    DictationPiece piece;
    piece.speech_samples = speech_in_range(l, cut, covered);
    piece.speech_end = speech_end_in_range(l, cut, covered).value_or(cut - l);
    if (auto inner = inner_pause(l, cut, covered)) {
        piece.has_inner_pause = true;
        piece.inner_pause_offset = *inner;
    }
    const std::size_t fs = vad.frame_size;
    // Without an inner pause, a piece of 4 s or more can get a hint: the least probable frame at
    // least 2 s from both ends, the one nearer the centre on a tie. The length test also keeps
    // `cut - kFromEnds` from wrapping.
    if (!piece.has_inner_pause && cut >= l + kMinForHint && fs > 0) {
        const std::size_t from = ceil_div(l + kFromEnds, fs);
        const std::size_t to = std::min(vad.probs.size(), (cut - kFromEnds) / fs);
        const std::size_t centre = (l + cut) / 2;
        auto distance = [&](std::size_t i) {
            const std::size_t middle = i * fs + fs / 2;
            return middle > centre ? middle - centre : centre - middle;
        };
        std::optional<std::size_t> best;
        for (std::size_t i = from; i < to; ++i) {
            if (!best || vad.probs[i] < vad.probs[*best] ||
                (vad.probs[i] == vad.probs[*best] && distance(i) < distance(*best)))
                best = i;
        }
        if (best) {
            piece.has_split_hint = true;
            piece.split_hint_offset = *best * fs + fs / 2 - l;
        }
    }
    // Must come before `previous_samples` is replaced below: the context is the end of the piece
    // before this one.
    if (previous_samples) {
        const std::size_t n = std::min(kContext, previous_samples->size());
        piece.context.assign(previous_samples->end() - static_cast<std::ptrdiff_t>(n), previous_samples->end());
    }
    const auto len = static_cast<std::ptrdiff_t>(cut - l);
    piece.samples.assign(buffer.begin(), buffer.begin() + len);
    buffer.erase(buffer.begin(), buffer.begin() + len);
    platform::log::debug(kTarget, "Dictation piece: {:.1f}-{:.1f}s ({:.1f}s of speech)", seconds(l), seconds(cut),
                         seconds(piece.speech_samples));
    piece.start = l;
    piece.pause_before_ms = pause_before_ms;

    previous_samples = piece.samples;
    previous_context = piece.context;
    previous_start = l;
    previous_speech_samples = piece.speech_samples;
    previous_pause_before_ms = pause_before_ms;
    piece_start = cut;
    // `pause` follows this piece, so it is stored only after the piece has received the earlier
    // value; 4,800 samples become 300 ms.
    pause_before_ms = static_cast<std::uint32_t>(pause * 1000 / 16000);
    ++pieces;
    return piece;
}

}  // namespace audio_toolkit::chunking
