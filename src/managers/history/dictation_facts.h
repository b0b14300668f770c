#pragma once
// The measurements of one dictation, made by the transcription flow and
// stored with its history row and in the statistics.
#include <cstdint>
#include <optional>
#include <string>

#include "sorvi/app_context/app_kind.h"

namespace managers::history {

struct CleanupCounts {
    std::uint32_t fillers_removed = 0;
    std::uint32_t restarts_fixed = 0;
    std::uint32_t dictionary_hits = 0;
    std::uint32_t line_breaks = 0;
    bool operator==(const CleanupCounts&) const = default;
};

struct DictationFacts {
    std::optional<std::uint32_t> audio_ms;
    // The four clean-up counts exist together or not at all.
    std::optional<CleanupCounts> counts;
    std::optional<sorvi::app_context::AppKind> app_kind;
    // The id of the speech model that wrote the text; stored in `model`.
    std::optional<std::string> model{};
    // Why polish was skipped for the text ("too_slow", ...); stored in `polish_skipped`.
    std::optional<std::string> polish_skipped{};
    bool operator==(const DictationFacts&) const = default;
};

}  // namespace managers::history
