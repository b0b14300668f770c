#pragma once
// One dictation piece through the main model ("words") and, in pair mode,
// at the same time through the punctuation partner ("marks"), with the
// guards that repair a bad decode of a Whisper-type model on a short piece:
// too few words for the speech (truncation), a looping phrase (runaway),
// words the partner heard that the main model lost (witness), a clipped
// start (lead), and a lone letter decoded from a noise (fragment).
//
// The guards' thresholds come from synthetic decodes; no real speech has
// tuned them here.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_toolkit/chunking.h"
#include "managers/transcription/engine.h"

namespace managers::transcription {
class TranscriptionManager;
}

namespace managers::transcription::dictation {

inline constexpr std::string_view kTarget = "orvik_app_lib::managers::transcription::dictation";

using audio_toolkit::chunking::DictationPiece;

struct GuardedDecode {
    std::string text;
    std::optional<std::string> language;
    std::uint64_t windows = 0;
    bool truncation_fired = false;
    bool runaway_fired = false;
};

struct PairDecode {
    std::string words;
    std::optional<std::string> marks;
    std::optional<std::string> language;
    std::uint64_t windows = 0;
    bool truncation_fired = false;
    bool runaway_fired = false;
    bool witness_fired = false;
    bool lead_fired = false;
};

// How often a guard rewrote a piece's words (truncation, witness, lead), and
// how often the runaway guard removed repeats.
struct GuardCounters {
    std::uint32_t repair_fires = 0;
    std::uint32_t runaway_fires = 0;
};

// What a piece's decode runs on.
struct PairEngines {
    TranscriptionManager* manager = nullptr;
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> partner_generation;  // pair mode
    RunOptions options;
    std::string model_id;
};

std::expected<PairDecode, EngineError> decode_piece_pair(const PairEngines& engines, const DictationPiece& piece,
                                                         GuardCounters& counters);
std::expected<GuardedDecode, EngineError> decode_guarded(Engine& engine, std::uint64_t generation,
                                                         const DictationPiece& piece, const RunOptions& options);
// The two halves of the samples decoded apart and joined; none without a
// split point.
std::expected<std::optional<std::string>, EngineError> decode_in_halves(Engine& engine, std::uint64_t generation,
                                                                        std::span<const float> samples,
                                                                        std::optional<std::size_t> split,
                                                                        const RunOptions& options);

// Decoding windows in a text: timestamps that run back count a new window.
std::uint64_t count_windows(std::string_view text);
// A four-word block repeated at least twice right after itself (in a text of
// 12 words or more) keeps only its first occurrence; true when it did.
std::pair<std::string, bool> collapse_repeats(std::string_view text);

// Whitespace words with the punctuation around each removed, lower-cased;
// words left empty are skipped.
std::vector<std::string> normalized_words(std::string_view text);
std::uint64_t word_edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::map<std::string, std::size_t> word_counts(const std::vector<std::string>& words);

bool witness_prefers(std::string_view candidate, std::string_view current, std::string_view marks);
bool marks_outnumber_words(std::string_view words, std::string_view marks);
// The decode of the lead and the piece, without the words spoken in the
// lead, when the partner prefers it.
std::optional<std::string> trim_lead_words(std::string_view lead_text, std::string_view words, std::string_view marks);

// A single-letter decode of under a second of speech that the partner
// confirms; the caller empties the words.
bool is_lone_letter(std::uint64_t speech_samples, std::string_view words, const std::optional<std::string>& marks);

// An environment switch compared by exact value.
bool env_is(const char* name, std::string_view value);

}  // namespace managers::transcription::dictation
