#pragma once
// The content-free latency record of each dictation: the open records that
// the dictation flow stamps, their finishing and parking for the paste
// receipt, the log file "diagnostics/latency.jsonl" with its rotation and
// pruning, the 500 most recent records, and the summary the page reads.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_frame/services.h"
#include "platform/base/clock.h"
#include "sorvi/latency/latency_enums.h"

namespace sorvi::settings {
class LatencyLog;
}

namespace sorvi::latency {

enum class Mark : std::uint8_t {
    KeyDown, OverlayVisible, MicFirstSample, FirstSpeech, KeyUp, StopCalled, SamplesReady,
    SkySent, AsrDone, TextDone, PolishDone, ChordInjected, PasteRead, HistoryDone,
};
inline constexpr std::size_t kMarkCount = 14;

enum class ModelTier { Small, Medium };
STRICT_JSON_ENUM(ModelTier, "small", "medium")

// Milliseconds relative to the record's reference instant, null when unset.
struct Marks {
    std::optional<double> key_down, overlay_visible, mic_first_sample, first_speech, key_up, stop_called,
        samples_ready, sky_sent, asr_done, text_done, polish_done, chord_injected, paste_read, history_done;
    std::optional<double>& operator[](Mark m);
    const std::optional<double>& operator[](Mark m) const;
};

struct Chunk {
    std::optional<double> cut, done;
};

struct Record {
    std::uint32_t v = 1;
    std::int64_t at_unix_ms = 0;
    std::string app_version;
    std::optional<std::string> model_id, backend, device;
    std::optional<ModelTier> tier;
    Marks marks;
    std::vector<Chunk> chunks;
    double audio_s = 0;
    std::optional<double> kept_speech_s, words_per_speech_s;
    std::optional<DictationMode> mode;
    std::optional<LockMethod> lock_method;
    std::optional<LatencyLanguage> language;
    std::uint32_t chunks_total = 0, chunks_before_key_up = 0;
    std::optional<double> tail_s;
    std::optional<TailKind> tail_kind;
    bool runaway_guard_fired = false, truncation_guard_fired = false;
    std::uint32_t possible_content_loss_flags = 0;
    bool warm_up_ran = false;
    std::optional<double> idle_s_before;
    std::optional<std::uint32_t> model_load_ms;
    std::uint32_t model_loads_in_session = 0;
    bool worker_restarted = false;
    std::optional<TextLevel> level;
    std::optional<TextStyle> style;
    std::optional<AppCategory> app_category;
    std::optional<PolishOutcome> polish_outcome;
    std::optional<PasteOutcome> paste_outcome;
    bool join_space_added = false, esc_after_key_up = false, mis_press_cancel = false, synthetic = false;
    std::optional<LatencyOutcome> outcome;
};

// One compact JSON line (no newline); a line back into a record, refusing
// duplicate members, wrong types and unknown enum names.
std::string record_line(const Record& r);
std::optional<Record> read_record_line(std::string_view line);

enum class LengthBucket { Under5s, From5To10s, From10To30s, From30To60s, From60To120s, Over120s };
LengthBucket bucket_of(double audio_s);
std::string_view bucket_name(LengthBucket b);          // "under5s", ...
std::string_view bucket_display_name(LengthBucket b);  // "Under5s", ...

// The two log lines of a finished record, as write_record logs them; empty
// when the record gets none.
std::optional<std::string> slow_line(const Record& r);
std::optional<std::string> timing_line(const Record& r);

// Lines of a file, readable or not; 0 when it cannot be opened.
std::uint64_t count_lines(const std::filesystem::path& path);

using Instant = platform::Clock::steady_time;

struct OpenRecord {
    Record record;
    std::array<std::optional<Instant>, kMarkCount> at{};
    std::vector<std::pair<std::optional<Instant>, std::optional<Instant>>> chunk_at;
    std::vector<Instant> receipts;  // at most 32
    Record finish(LatencyOutcome outcome) &&;
};

enum class InputKind { Start, Stop, Other };

// The process-wide latency state behind one lock. Records finished by an
// operation are written after the lock is released.
class Latency {
public:
    explicit Latency(std::shared_ptr<platform::Clock> clock, std::string app_version);

    // The finished record's log lines, file and recent queue.
    void write_record(Record r);
    void apply_setting(std::optional<std::filesystem::path> folder, bool enabled);
    void prune_log(std::int64_t now_unix_ms);
    std::vector<Record> recent() const;
    std::optional<std::filesystem::path> folder() const;

    // Opening, stopping and closing.
    void note_input(InputKind kind, Instant at);
    void open_record(std::uint64_t id);
    void set_model(std::uint64_t id, std::optional<std::string> model_id);
    void note_stop(std::uint64_t id);
    std::optional<double> close_record(std::uint64_t id, LatencyOutcome outcome);
    std::optional<std::uint64_t> active_id() const;

    // Stamps: the first instant stays.
    void mark(Mark m);
    void mark_for(std::uint64_t id, Mark m);

    // Setters of the active record (set_audio_length names its dictation).
    void set_audio_length(std::uint64_t id, std::uint64_t samples);
    void note_chunk(std::size_t piece, bool is_cut);
    void set_tail(TailKind kind, std::uint64_t tail_samples);
    void set_piece_stats(std::uint32_t pieces, std::uint32_t before_key_up, std::uint32_t runaway_fires,
                         std::uint32_t truncation_fires);
    void set_idle(double idle_ms);
    void set_warm_up(bool ran);
    std::optional<Instant> active_key_up() const;

    // Paste receipts.
    void expect_receipt(std::uint64_t id);
    void note_chord(Instant at);
    void note_receipt(Instant at);
    void paste_settled(std::optional<Instant> chord);

private:
    struct LogFile {
        std::filesystem::path path, rotated;
        std::uint64_t lines = 0;
    };
    OpenRecord* find(std::optional<std::uint64_t> id);
    // Takes the parked record out, finished as typed; the receipt it
    // awaited is no longer awaited. There must be one.
    Record flush_parked_locked();
    void prune_locked(std::int64_t now_unix_ms);
    std::int64_t unix_ms() const;
    void write_all(std::vector<Record> records);

    std::shared_ptr<platform::Clock> clock_;
    std::string app_version_;
    mutable std::mutex mu_;
    std::optional<std::uint64_t> active_, awaiting_receipt_;
    std::optional<std::pair<std::uint64_t, OpenRecord>> parked_;
    std::optional<Instant> pending_key_down_, pending_key_up_;
    std::map<std::uint64_t, OpenRecord> open_;
    std::deque<Record> recent_;
    std::optional<LogFile> log_;
    std::optional<std::filesystem::path> folder_;
};

// The program's latency state (the process clock, the build's version).
Latency& state();

// The settings patch's switch of the log file, over a latency state.
std::shared_ptr<settings::LatencyLog> settings_switch(Latency& latency);

// The page's summary of the records since start.
strict_json::Ordered summary(const std::vector<Record>& records);

// "get_latency_summary" over a latency state.
class SummaryService final : public LatencyService {
public:
    explicit SummaryService(Latency& latency) : latency_(latency) {}
    command_frame::Answer run(std::string_view command, const command_frame::Json& args, const std::string& window) override;

private:
    Latency& latency_;
};

}  // namespace sorvi::latency
