#pragma once
// The records that carry work to the speech engine and results back: how to
// run (`RunOptions`) and stream (`StreamOptions`), and what comes out
// (`Transcript`, `StreamUpdate`, `StreamText`, `Capabilities`). Plain values;
// the worker pipe gives each one fixed JSON form (engine_supervisor/protocol.h).
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace taleverk {

// The enumerations: the index is the position in the declaration.
enum class Task : std::uint8_t { Transcribe, Translate, Instruct };
enum class TimestampKind : std::uint8_t { None, Auto, Segment, Word, Token };
enum class Toggle : std::uint8_t { Default, Off, On };
enum class CommitPolicy : std::uint8_t { Auto, OnFinalize, StablePrefix };
enum class DeviceType : std::uint8_t { Cpu, Gpu, Igpu, Accel, Unknown };
// How a model's compute backend is chosen; the engine's codes differ from
// these positions (see taleverk.h).
enum class BackendRequest : std::uint8_t { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda, Rocm };

// Whisper's own run options; an absent field leaves the engine's default.
struct WhisperRunOptions {
    std::optional<std::string> initial_prompt;
    std::optional<bool> condition_on_prev_tokens;
    std::optional<float> temperature;
    std::optional<float> temperature_inc;
    std::optional<float> compression_ratio_thold;
    std::optional<float> logprob_thold;
    std::optional<float> no_speech_thold;
    std::optional<std::int32_t> max_prev_context_tokens;
    std::optional<std::uint32_t> seed;
    std::optional<float> max_initial_timestamp;
    bool operator==(const WhisperRunOptions&) const = default;
};

// Options that only one model family understands.
using RunFamilyOptions = std::variant<WhisperRunOptions>;

struct RunOptions {
    Task task = Task::Transcribe;
    TimestampKind timestamps = TimestampKind::Auto;
    Toggle pnc = Toggle::Default;
    Toggle itn = Toggle::Default;
    Toggle diarize = Toggle::Default;
    std::optional<std::string> language;
    std::optional<std::string> target_language;
    bool keep_special_tags = false;
    std::int32_t spec_k_drafts = -1;
    std::optional<RunFamilyOptions> family;
    std::vector<std::string> vocabulary;
    std::optional<std::string> prompt;
    std::optional<std::string> prefix;
    bool operator==(const RunOptions&) const = default;
};

// Streaming families' settings; an absent field keeps the family's default.
struct ParakeetStreamOptions {
    std::optional<std::int32_t> att_context_right;
    bool operator==(const ParakeetStreamOptions&) const = default;
};
struct ParakeetBufferedStreamOptions {
    std::optional<std::int32_t> left_ms;
    std::optional<std::int32_t> chunk_ms;
    std::optional<std::int32_t> right_ms;
    bool operator==(const ParakeetBufferedStreamOptions&) const = default;
};
struct MoonshineStreamingOptions {
    std::optional<std::int32_t> min_decode_interval_ms;
    bool operator==(const MoonshineStreamingOptions&) const = default;
};
struct VoxtralRealtimeStreamOptions {
    std::optional<std::int32_t> num_delay_tokens;
    std::optional<std::int32_t> min_decode_interval_ms;
    bool operator==(const VoxtralRealtimeStreamOptions&) const = default;
};
using StreamFamilyOptions = std::variant<ParakeetStreamOptions, ParakeetBufferedStreamOptions,
                                         MoonshineStreamingOptions, VoxtralRealtimeStreamOptions>;

struct StreamOptions {
    CommitPolicy commit_policy = CommitPolicy::Auto;
    std::uint32_t stable_prefix_agreement_n = 0;
    std::optional<StreamFamilyOptions> family;
    bool operator==(const StreamOptions&) const = default;
};

// Times are milliseconds. An unknown probability is NaN (two NaNs compare
// equal here, so records with unknown probabilities compare as values).
inline bool same_probability(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct Segment {
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t first_word = 0;
    std::int32_t n_words = 0;
    std::int32_t first_token = 0;
    std::int32_t n_tokens = 0;
    std::string text;
    std::int32_t speaker_id = 0;
    bool operator==(const Segment&) const = default;
};

struct Word {
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t seg_index = 0;
    std::int32_t first_token = 0;
    std::int32_t n_tokens = 0;
    std::string text;
    bool operator==(const Word&) const = default;
};

struct Token {
    std::int32_t id = 0;
    float p = std::numeric_limits<float>::quiet_NaN();
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t seg_index = 0;
    std::int32_t word_index = 0;
    std::string text;
    bool operator==(const Token& o) const {
        return id == o.id && same_probability(p, o.p) && t0_ms == o.t0_ms && t1_ms == o.t1_ms &&
               seg_index == o.seg_index && word_index == o.word_index && text == o.text;
    }
};

struct SpeakerSegment {
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t speaker_id = 0;
    float p = std::numeric_limits<float>::quiet_NaN();
    bool operator==(const SpeakerSegment& o) const {
        return t0_ms == o.t0_ms && t1_ms == o.t1_ms && speaker_id == o.speaker_id && same_probability(p, o.p);
    }
};

struct Timings {
    float load_ms = 0;
    float mel_ms = 0;
    float encode_ms = 0;
    float decode_ms = 0;
    bool operator==(const Timings&) const = default;
};

struct Transcript {
    std::string text;
    std::string raw_text;
    std::optional<std::string> language;
    TimestampKind timestamp_kind = TimestampKind::Auto;
    std::vector<Segment> segments;
    std::vector<SpeakerSegment> speaker_segments;
    std::vector<Word> words;
    std::vector<Token> tokens;
    Timings timings;
    bool operator==(const Transcript&) const = default;
};

struct StreamText {
    std::string full;
    std::string committed;
    std::string tentative;
    bool operator==(const StreamText&) const = default;
};

struct StreamUpdate {
    bool result_changed = false;
    bool is_final = false;
    std::int32_t revision = 0;
    std::int64_t input_received_ms = 0;
    std::int64_t audio_committed_ms = 0;
    std::int64_t buffered_ms = 0;
    bool committed_changed = false;
    bool tentative_changed = false;
    bool operator==(const StreamUpdate&) const = default;
};

struct Capabilities {
    std::int32_t native_sample_rate = 0;
    std::vector<std::string> languages;
    std::vector<std::string> translate_target_languages;
    TimestampKind max_timestamp_kind = TimestampKind::None;
    bool supports_language_detect = false;
    bool supports_translate = false;
    bool supports_streaming = false;
    bool supports_spec_decode = false;
    std::int64_t max_audio_ms = 0;
    bool operator==(const Capabilities&) const = default;
};

}  // namespace taleverk
