#pragma once
// A dictation taken with a product model that cannot stream, decoded in
// pieces cut at pauses while the user speaks, so that most of the work is
// done when the key comes up. Finish decodes the tail, may decode the whole
// dictation once more in one go (up to 30 s), removes words repeated across
// the seams, lays the partner's punctuation over the words and joins the
// pieces into one text.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio_toolkit/chunking.h"
#include "cli/headless.h"
#include "managers/transcription/dictation/pair.h"
#include "managers/transcription/engine.h"
#include "settings/enums.h"

namespace managers::transcription::dictation {

using cli::PieceRecord;

// 30 s: the longest dictation that is also decoded whole.
inline constexpr std::size_t kHeadSamples = 480000;

struct DecodedPiece {
    std::string text;
    std::optional<std::string> marks;
    std::optional<std::string> language;
    std::uint64_t speech = 0;
    std::size_t record = 0;
    std::uint32_t pause_before_ms = 0;
};

struct DictationResult {
    std::string text;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> boundaries;
    std::optional<std::string> language;
    std::uint32_t repair_fires = 0;
    std::uint32_t runaway_fires = 0;
    std::uint64_t pieces = 0;
    std::uint64_t pieces_while_recording = 0;
    bool paired = false;
};

// The piece run options for SORVI_PIECE_OPTIONS.
RunOptions piece_options(RunOptions options);

class DictationSession {
public:
    DictationSession(std::shared_ptr<TranscriptionManager> manager, std::uint64_t generation, RunOptions options,
                     std::string model_id, settings::VadBackend vad_backend);
    DictationSession(DictationSession&&) = default;

    void feed(std::span<const float> samples);
    // The whole recording in one call after it ended: none of its pieces
    // counts as decoded while recording.
    void feed_after_recording(std::span<const float> samples);
    // Consumes the session.
    std::expected<DictationResult, EngineError> finish() &&;

    // What has been decoded so far.
    const std::vector<DecodedPiece>& decoded() const { return decoded_; }
    const std::vector<PieceRecord>& records() const { return records_; }
    bool paired() const { return engines_.partner_generation.has_value(); }
    // Samples fed before the first error.
    std::uint64_t samples_seen() const { return chunker_.total; }
    bool failed() const { return error_.has_value(); }

private:
    void decode_piece(DictationPiece piece);
    void cut_pieces(std::size_t covered, bool at_end, std::vector<DictationPiece>& into);
    std::optional<DictationPiece> tail_piece();
    void decode_whole(std::vector<float> head, const std::vector<DictationPiece>& fresh, bool& adopted);
    double elapsed_ms(platform::Clock::steady_time since) const;

    std::shared_ptr<TranscriptionManager> manager_;
    PairEngines engines_;
    audio_toolkit::chunking::DictationSplitter chunker_;
    std::optional<std::vector<float>> head_audio_;
    std::vector<DecodedPiece> decoded_;
    std::vector<PieceRecord> records_;
    std::optional<EngineError> error_;
    GuardCounters counters_;
    std::uint64_t pieces_while_recording_ = 0;
    bool finishing_ = false;
};

}  // namespace managers::transcription::dictation
