#pragma once
// Long recordings of models without long-form input, decoded in chunks cut
// at pauses: each chunk is one engine run, the transcripts are joined into
// one text. The first engine error ends the decoding; finish returns it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_toolkit/chunking.h"
#include "managers/transcription/engine.h"
#include "settings/enums.h"

namespace managers::transcription {
class TranscriptionManager;
}

namespace managers::transcription::chunked {

inline constexpr std::string_view kTarget = "orvik_app_lib::managers::transcription::chunked";
// 40 s: the chunk length of a recording's transcription.
inline constexpr std::size_t kChunkSamples = 640000;

// One engine run over a chunk on the manager's main engine; an error other
// than a cancellation tells the manager the model may be lost.
std::expected<Transcript, EngineError> decode_chunk(TranscriptionManager& manager, std::uint64_t generation,
                                                    std::vector<float> chunk, const RunOptions& options,
                                                    std::string_view model_id);

// The joined text of the transcripts, and the language when all report the
// same one.
std::pair<std::string, std::optional<std::string>> join_transcripts(const std::vector<Transcript>& transcripts);

// What the transcription reports for an engine error: a cancellation stays
// one, any other becomes "taleverk transcription failed: {}".
EngineError engine_failure_error(const EngineError& e);

class ChunkedTranscription {
public:
    ChunkedTranscription(std::shared_ptr<TranscriptionManager> manager, std::uint64_t generation, RunOptions options,
                         std::string model_id, settings::VadBackend vad_backend,
                         std::size_t chunk_samples = kChunkSamples);

    void feed(std::span<const float> samples);
    std::expected<std::vector<Transcript>, EngineError> finish();

    // Samples fed before the first error.
    std::uint64_t samples_seen() const { return seen_; }
    bool failed() const { return error_.has_value(); }
    std::size_t chunks_decoded() const { return transcripts_.size(); }

private:
    void decode_chunks(std::vector<audio_toolkit::chunking::Chunk> chunks);

    std::shared_ptr<TranscriptionManager> manager_;
    std::uint64_t generation_;
    RunOptions options_;
    std::string model_id_;
    audio_toolkit::chunking::LongFormChunker chunker_;
    std::vector<Transcript> transcripts_;
    std::optional<EngineError> error_;
    std::uint64_t seen_ = 0;
};

}  // namespace managers::transcription::chunked
