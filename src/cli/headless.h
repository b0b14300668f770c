#pragma once
// The command-line jobs of the desktop role: device and model lists and the
// transcription of one WAV file through the dictation path, with timing,
// repetition and JSON output; and the entry of the speed test and the
// meeting run. Results on standard output, every message on standard error
// beginning "error: ", exit status 0, 1 (runtime failure) or 2 (bad input).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_args.h"
#include "managers/model/model_info.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/shell/shell.h"

namespace cli {

// One entry of a word list as the job reads it.
struct DictEntry {
    std::string written;
    std::string kind;
    bool enabled = true;
    nlohmann::json raw;  // the entry as the file holds it
};

// What the job reaches of the subsystems that own the work.
struct JobServices {
    std::function<std::vector<managers::model::ModelInfo>()> available_models;
    std::function<bool(std::string_view id)> is_product_model;
    // A JSON list of word-list entries, or an object with an "entries" list.
    std::function<std::expected<std::vector<DictEntry>, std::string>(const std::filesystem::path&)> load_dictionary;
    // Empties the company list and makes the entries the personal list.
    std::function<void(const std::vector<DictEntry>&)> install_dictionary;
    std::function<int(platform::shell::Shell&, const CliArgs&, const std::filesystem::path&)> speed_test;
    std::function<int(platform::shell::Shell&, const CliArgs&)> meeting_run;
    std::function<std::string()> selected_model;
    // Starts the polish model server and waits for it, within its bound;
    // none when polish has nothing to start, else whether it came. The
    // file's text then waits for the polish as long as the model needs
    // (within a bound), not a dictation's deadline: no one waits at a text
    // field for it.
    std::function<std::optional<bool>()> warm_polish;
    // Ends the process when the main loop has not done so within its bound
    // (10 s, then _exit).
    std::function<void(int status)> end_process;
};

// The binary's stand-ins for subsystems not yet part of it.
JobServices stand_in_job_services();

// The numbers of one dictation piece.
struct PieceRecord {
    std::uint64_t decode = 0, piece = 0;
    double start_s = 0, end_s = 0, speech_s = 0, tail_s = 0;
    bool live = false, replaces_last = false, replaced = false;
    double decode_ms = 0;
    std::uint64_t words = 0;
    std::optional<std::uint64_t> marks_words;
    std::uint64_t final_words = 0;
    bool truncation_guard = false, witness_guard = false, lead_guard = false, fragment_guard = false,
         runaway_guard = false;
    std::uint64_t windows = 0, seam_repeat_removed = 0;
    bool whole = false;
};
// The records as a JSON array, each object's keys in the record's order.
nlohmann::ordered_json serialize(const std::vector<PieceRecord>& records);

// Process-wide overrides the job sets before any transcription; the
// transcription paths read them.
void set_prompt_terms_override(std::vector<std::string> terms);
std::optional<std::vector<std::string>> prompt_terms_override();
void set_marks_partner_override(std::string id);
std::optional<std::string> marks_partner_override();
// Drops the overrides and the collector, for a process that runs more than
// one job (the tests).
void clear_job_overrides();
// The piece-record collector: present only once the job turns it on.
void enable_piece_collector();
bool piece_collector_enabled();
void collect_pieces(std::vector<PieceRecord> records);  // replaces the content when present
std::vector<PieceRecord> take_debug_pieces();

// A WAV file of 16 kHz mono 16-bit PCM, the only form the dictation path
// reads; anything else is refused with the stage that failed.
struct WavReadError {
    enum class Kind { Open, Format, Read } kind;
    std::string text;
};
std::expected<std::vector<std::int16_t>, WavReadError> read_dictation_wav(const std::filesystem::path& file);

// 16-bit samples as floats, sample / 32767.0.
std::vector<float> to_float_samples(const std::vector<std::int16_t>& pcm);

struct JobIo {
    std::ostream& out;
    std::ostream& err;
};

// The job itself: its exit status.
int run_headless(platform::shell::Shell& shell, const CliArgs& args, managers::transcription::TranscriptionManager& tm,
                 const JobServices& services, JobIo io);

// The job thread's body: runs the job (a panic gives status 1), unloads the
// model, flushes standard output and ends the process through the main loop
// (which saves the stores), or through `end_process` after a bound.
void headless_thread(platform::shell::Shell& shell, CliArgs args);

}  // namespace cli
