/*
 * Transcribes a long recording piece by piece. feed passes samples to a chunker, and the chunks it
 * yields go at once through decode_chunk to the manager's engine; the transcripts collect in order
 * until finish decodes the remaining chunks and hands them over. The first error is kept, stops
 * further decoding and comes back from finish. join_transcripts can make one text of the pieces.
 */
#include "managers/transcription/chunked/chunked.h"

#include <algorithm>

#include "managers/transcription/join.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/base/log.h"

namespace managers::transcription::chunked {

std::expected<Transcript, EngineError> decode_chunk(TranscriptionManager& manager, std::uint64_t generation,
                                                    std::vector<float> chunk, const RunOptions& options,
                                                    std::string_view model_id) {
    manager.touch();
    auto r = manager.engine().transcribe(generation, std::move(chunk), options);
    // A cancelled run says nothing about the model, so only other failures reach
    // forget_lost_model.
    if (!r && !r.error().is_cancelled()) manager.forget_lost_model(model_id, r.error().message);
    return r;
}

std::pair<std::string, std::optional<std::string>> join_transcripts(const std::vector<Transcript>& transcripts) {
    if (transcripts.empty()) return {};
    // Kept only if every transcript names the same language: en and en give en, while en and de,
    // or en and a transcript without a language, give none.
    std::optional<std::string> language = transcripts.front().language;
    for (const auto& t : transcripts)
        if (!t.language || t.language != language) language.reset();
    if (transcripts.size() == 1) return {transcripts.front().text, language};
    std::string text;
    for (const auto& t : transcripts) append_joined(text, t.text);
    return {text, language};
}

// A cancellation passes unchanged, so that callers can still tell it from a failure by
// is_cancelled.
EngineError engine_failure_error(const EngineError& e) {
    if (e.is_cancelled()) return e;
    return EngineError::failed("taleverk transcription failed: " + e.message);
}

// manager_ must be declared before chunker_, whose initializer reads it; the parameter has been
// moved from by then.
ChunkedTranscription::ChunkedTranscription(std::shared_ptr<TranscriptionManager> manager, std::uint64_t generation,
                                           RunOptions options, std::string model_id, settings::VadBackend vad_backend,
                                           std::size_t chunk_samples)
    : manager_(std::move(manager)), generation_(generation), options_(std::move(options)),
      model_id_(std::move(model_id)),
      chunker_(manager_->host().detectors(vad_backend), chunk_samples) {}

void ChunkedTranscription::feed(std::span<const float> samples) {
    if (error_) return;
    seen_ += samples.size();
    decode_chunks(chunker_.chunk_audio_with_vad(samples));
}

void ChunkedTranscription::decode_chunks(std::vector<audio_toolkit::chunking::Chunk> chunks) {
    for (auto& chunk : chunks) {
        if (error_) return;
        // Taken before the chunk is moved into decode_chunk. At 16000 samples a second, 480000
        // samples are 30 s.
        const double duration = static_cast<double>(chunk.size()) / 16000.0;
        const auto t0 = manager_->clock().now();
        auto r = decode_chunk(*manager_, generation_, std::move(chunk), options_, model_id_);
        if (!r) {
            platform::log::info(kTarget, "Chunk decoding stopped: {}", error_text(r.error()));
            error_ = std::move(r.error());
            return;
        }
        transcripts_.push_back(std::move(*r));
        // The floor of one microsecond keeps the speed ratio from dividing by zero.
        const double elapsed =
            std::max(std::chrono::duration<double>(manager_->clock().now() - t0).count(), 0.000001);
        platform::log::info(kTarget, "Decoded long-form chunk {} ({:.1f}s of audio) in {:.2f}s ({}x real time)",
                            transcripts_.size(), duration, elapsed, duration / elapsed);
    }
}

std::expected<std::vector<Transcript>, EngineError> ChunkedTranscription::finish() {
    if (error_) return std::unexpected(*error_);
    decode_chunks(chunker_.chunk_audio());
    if (error_) return std::unexpected(*error_);
    if (transcripts_.size() > 1)
        platform::log::info(kTarget, "Decoded {:.1f}s of audio in {} chunks",
                            static_cast<double>(chunker_.total()) / 16000.0, transcripts_.size());
    // Moves the member out, so a second call would not return these transcripts again; call finish
    // once, after the last feed.
    return std::move(transcripts_);
}

}  // namespace managers::transcription::chunked
