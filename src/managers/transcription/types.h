#pragma once
// The records that carry a recording's text out of the decoders: the raw
// result (from a decoder, or ready-made from the live stream) and the result
// the stop path and the command line receive; and what the live worker and
// the live hearing are sent while a recording runs.
#include <array>
#include <cstdint>
#include <memory>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "managers/transcription/engine.h"
#include "platform/base/channel.h"
#include "sorvi/app_context/app_kind.h"
#include "sorvi/polish/hearing.h"

namespace managers::transcription {

// Where a dictation piece begins in the text (characters) and the pause
// before it (ms).
using Boundary = std::pair<std::uint64_t, std::uint64_t>;

struct RawTranscription {
    std::string text;
    std::optional<std::string> language;
    std::vector<Boundary> boundaries;
    RunOptions options;  // what the decoding ran with
};

struct CleanStats {
    std::uint32_t fillers_removed = 0;
    std::uint32_t restarts_fixed = 0;
    std::uint32_t dictionary_hits = 0;
    std::uint32_t line_breaks = 0;
    bool operator==(const CleanStats&) const = default;
};

struct TranscriptionResult {
    std::string raw_text;
    std::string text;
    std::vector<Boundary> boundaries{};
    std::optional<std::string> language{};
    std::optional<CleanStats> clean_stats{};
    std::optional<sorvi::app_context::AppKind> app_kind{};
    // Why the text was not polished, when polish was meant for it ("too_slow", ...).
    std::optional<std::string> polish_skipped{};
};

// ---- messages of the live work --------------------------------------------

struct LiveOutcome {
    struct Transcribed {
        RawTranscription raw;
    };
    struct Batch {};
    struct Stopped {
        EngineError error;
    };
    std::variant<Transcribed, Batch, Stopped> value;
};

struct LiveMessage {
    struct Audio {
        std::vector<float> samples;
    };
    struct Finish {
        std::uint64_t total_samples = 0;
        platform::Sender<LiveOutcome> reply;
    };
    struct Abort {};
    std::variant<Audio, Finish, Abort> value;
};

struct LiveHearingMessage {
    struct Audio {
        std::vector<float> samples;
    };
    // Key-up: the hearing finishes what it has and answers on `reply`.
    struct Finish {
        platform::Sender<polish::HearingResult> reply;
    };
    // The recording was thrown away: end without an answer.
    struct Stop {};
    std::variant<Audio, Finish, Stop> value;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace managers::transcription
