#pragma once
// Cutting 16 kHz mono audio at the speaker's pauses: the primitives over
// voice-activity probabilities, the long-form chunker for whole recordings,
// the energy split of over-long chunks, and the dictation splitter that cuts
// a running dictation into pieces. Positions and lengths are samples at
// 16,000 per second, absolute within the recording.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_toolkit/vad/vad.h"

namespace audio_toolkit::chunking {

using Chunk = std::vector<float>;

struct SpeechSpan {
    std::size_t start = 0, end = 0;  // end exclusive
    bool operator==(const SpeechSpan&) const = default;
};

struct PauseCandidate {
    std::size_t position = 0;  // middle of the pause
    double seconds = 0.0;      // its length
    bool operator==(const PauseCandidate&) const = default;
};

// Speech spans from per-frame probabilities by hysteresis (a span starts at
// a frame of 0.5 or more and ends where 100 ms of frames below 0.35 begin;
// spans of 250 ms or less are dropped), then widened. Positions are relative
// to the first probability; `total` is the number of samples the
// probabilities cover.
std::vector<SpeechSpan> speech_spans(std::span<const float> probs, std::size_t frame_size, std::size_t total);

// The hysteresis of speech_spans, resumable: a chunker keeps one over all
// its probabilities so that each analysis reads only the new frames.
struct SpanWalk {
    std::vector<SpeechSpan> closed;  // spans that have ended, not widened
    std::size_t next_frame = 0;
    bool triggered = false;
    std::size_t start = 0;
    std::optional<std::size_t> silence;  // where the pending silence began

    // Walks the frames from next_frame on (`probs` holds every frame from 0).
    void advance(std::span<const float> probs, std::size_t frame_size);
    // The spans so far, with an open span closed at `total`, widened.
    std::vector<SpeechSpan> spans(std::size_t total) const;
};

// The widening step of speech_spans: the first span starts 30 ms earlier, the
// last ends 30 ms later, and neighbours share their gap, each growing by up
// to 30 ms (within 0 and `total`).
void widen_spans(std::vector<SpeechSpan>& spans, std::size_t total);

// The gaps before and between spans, and after the last span up to `covered`.
std::vector<PauseCandidate> pause_candidates(std::span<const SpeechSpan> spans, std::size_t covered);

// Cut positions, ascending, that leave no chunk after `start` longer than
// `max_len`, chosen among the pauses by length and closeness to the target.
std::vector<std::size_t> choose_cut_points(std::span<const PauseCandidate> pauses, std::size_t total,
                                           std::size_t start, std::size_t max_len);

// The detector of a chunker and what it has said so far: one probability per
// frame from the start of the recording.
struct FrameProbabilities {
    vad::DetectorFactory factory;
    vad::DetectorPtr detector;  // made by the factory on first use
    std::vector<float> probs;
    std::size_t frame_size = 0;
};

// Runs the detector over the frames received since the last call (with
// `final`, the last partial frame too, zero-padded) and returns the position
// up to which probabilities now exist. `buffer` holds the samples from
// `buffer_start` to `total`. A frame size of 0 stops the program.
std::expected<std::size_t, std::string> frame_samples(FrameProbabilities& vad, std::span<const float> buffer,
                                                      std::size_t buffer_start, std::size_t total, bool final);

// Chunks of at most `max_len` samples, each ending in the middle of a pause,
// fed block by block or all at once. The chunks handed out by both calls,
// joined, equal the input exactly.
class LongFormChunker {
public:
    LongFormChunker(vad::DetectorFactory factory, std::size_t max_len);

    // Takes the block and returns the chunks that are ready now, if any. A
    // detector failure is logged once; from then on nothing is cut.
    std::vector<Chunk> chunk_audio_with_vad(std::vector<float> block);
    std::vector<Chunk> chunk_audio_with_vad(std::span<const float> block) {
        return chunk_audio_with_vad(std::vector<float>(block.begin(), block.end()));
    }
    // Ends the input and returns every remaining chunk.
    std::vector<Chunk> chunk_audio();

    bool failed() const { return failed_; }
    std::size_t total() const { return total_; }
    std::size_t begin() const { return begin_; }

private:
    std::expected<std::size_t, std::string> frame_samples(bool final);
    void log_vad_failure(const std::string& error);
    Chunk take_chunk(std::size_t cut);

    std::vector<float> buffer_;
    FrameProbabilities vad_;
    SpanWalk walk_;
    std::size_t begin_ = 0;
    std::size_t total_ = 0;
    std::size_t max_len_;
    bool failed_ = false;
};

// The part of a window worth giving a model: up to kSpeechTailKept past the
// end of the last frame `detector` (reset first) scores as speech, so that
// a long stretch without speech at a window's end (a meeting's last
// minutes, a break) is not given to a model that writes words into
// silence; 0 where no frame is speech. Any frame at the speech threshold
// counts, however short, so that no word is cut off.
inline constexpr std::size_t kSpeechTailKept = 16000;  // 1 s
std::expected<std::size_t, std::string> speech_extent(vad::VoiceActivityDetector& detector,
                                                      std::span<const float> window);

// speech_extent on a detector of its own, made on first use. Where none can
// be made or it fails, every window is given whole from then on, and that
// is logged once.
class WindowSpeech {
public:
    explicit WindowSpeech(vad::DetectorFactory factory) : factory_(std::move(factory)) {}
    std::size_t extent(std::span<const float> window);
    bool failed() const { return failed_; }

private:
    std::size_t whole(std::span<const float> window, const std::string& error);

    vad::DetectorFactory factory_;
    vad::DetectorPtr detector_;
    bool failed_ = false;
};

// Splits any chunk longer than 30 s at its quietest 300 ms windows by signal
// energy alone: every piece but the last lasts about 18 to 28 s.
std::vector<Chunk> plan_chunks(std::vector<float> samples);

// plan_chunks over each chunk in turn, one piece at a time.
class LongAudioChunks {
public:
    explicit LongAudioChunks(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}
    std::optional<Chunk> next();

private:
    std::vector<Chunk> chunks_;
    std::size_t next_chunk_ = 0;
    std::vector<Chunk> pieces_;
    std::size_t next_piece_ = 0;
};
inline LongAudioChunks chunk_long_audio(std::vector<Chunk> chunks) { return LongAudioChunks(std::move(chunks)); }

// The scripts written without spaces between words (Chinese, Japanese kana,
// Bopomofo, Thai, Lao, Khmer, Myanmar, CJK punctuation, full-width forms).
inline constexpr std::string_view kUnspacedScriptClass =
    "[\\p{Han}\\p{Hiragana}\\p{Katakana}\\p{Bopomofo}\\p{Thai}\\p{Lao}\\p{Khmer}\\p{Myanmar}"
    "\\x{3000}-\\x{303f}\\x{ff00}-\\x{ffef}]";
bool is_unspaced_script_char(char32_t c);

// ---- dictation splitter -------------------------------------------------

struct DictationPiece {
    bool has_inner_pause = false;
    std::size_t inner_pause_offset = 0;
    bool has_split_hint = false;
    std::size_t split_hint_offset = 0;
    std::vector<float> samples;
    std::vector<float> context;  // the end of the previous piece, up to 2 s
    std::size_t start = 0;
    std::size_t speech_samples = 0;
    std::size_t speech_end = 0;
    std::uint32_t pause_before_ms = 0;
    bool replaces_last = false;  // always false here; the dictation flow sets it
};

// Cuts a running dictation into pieces at real pauses, normally 3 to 12 s
// after each piece began. The dictation flow appends every block (push) and
// drives frame_samples, merge_speech_runs and split_pieces.
struct DictationSplitter {
    explicit DictationSplitter(vad::DetectorFactory factory) { vad.factory = std::move(factory); }

    std::vector<float> buffer;  // from piece_start on
    FrameProbabilities vad;     // the detector, its frame size and probabilities
    std::optional<std::vector<float>> previous_samples;
    std::vector<float> previous_context;
    std::size_t previous_start = 0;
    std::size_t previous_speech_samples = 0;
    std::uint32_t previous_pause_before_ms = 0;
    std::size_t piece_start = 0;
    std::size_t total = 0;
    std::size_t pieces = 0;
    std::uint32_t pause_before_ms = 0;
    bool failed = false;

    void push(std::span<const float> block);
    std::expected<std::size_t, std::string> frame_samples(bool final);
    void log_vad_failure(const std::string& error);

    // Where the current piece should end, if anywhere yet: (cut, pause length).
    std::optional<std::pair<std::size_t, std::size_t>> merge_speech_runs(std::size_t covered, bool at_end) const;
    // Cuts the current piece off at `cut` (within the buffered audio).
    DictationPiece split_pieces(std::size_t cut, std::size_t covered, std::size_t pause);

    std::size_t speech_in_range(std::size_t from, std::size_t to, std::size_t covered) const;
    std::optional<std::size_t> speech_end_in_range(std::size_t from, std::size_t to, std::size_t covered) const;
    std::optional<std::size_t> inner_pause(std::size_t from, std::size_t to, std::size_t covered) const;

private:
    // Spans over the frames from `from` to the one holding `covered`, absolute.
    std::vector<SpeechSpan> spans_from(std::size_t from, std::size_t covered) const;
};

}  // namespace audio_toolkit::chunking
