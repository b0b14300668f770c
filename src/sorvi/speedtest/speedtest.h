#pragma once
// The command-line speed test: a WAV file fed through the recording
// manager's injected capture at the pace of live speech, the key-up, and the
// dictation's own transcription; one JSON line with the load time, a record
// per run and the median key-up-to-text time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/dictation.h"
#include "cli/cli_args.h"
#include "managers/audio/audio.h"
#include "platform/base/clock.h"
#include "settings/app_settings.h"

namespace sorvi::speedtest {

// The binding that names the synthetic recording.
inline constexpr std::string_view kBinding = "sorvi-speedtest";
inline constexpr std::string_view kWarmWaitVariable = "SORVI_DIZUDIV_WARM_WAIT_MS";

struct Options {
    std::filesystem::path wav;
    std::optional<std::string> model;
    double pace = 1.0;  // as the user gave it
    std::optional<std::uint64_t> repeat;
    bool json = false;
    bool debug_pieces = false;
    std::optional<std::string> warm_wait;  // the variable's raw value
};
Options options_from(const cli::CliArgs& args, const std::filesystem::path& wav, std::optional<std::string> warm_wait);

// Milliseconds: one optional '+', then decimal digits only, no overflow.
std::optional<std::uint64_t> parse_warm_wait(std::string_view text);
// The middle value, the mean of the two middle values, or none.
std::optional<double> median(std::vector<double> values);
// White-space-separated words.
std::uint64_t word_count(std::string_view text);

// What the test reaches of the running program.
struct World {
    std::function<::settings::AppSettings()> settings;
    std::function<std::expected<void, std::string>(const std::string& model_id)> load_model;
    std::function<void()> prewarm;
    std::function<bool(std::chrono::nanoseconds)> wait_ready;
    // Creates and registers a recording manager when the run has none.
    std::function<std::expected<void, std::string>()> ensure_recorder;
    std::function<std::shared_ptr<managers::audio::AudioRecordingManager>()> recorder;
    std::function<std::shared_ptr<actions::Transcriber>()> transcriber;
    std::function<std::optional<std::string>()> bound_backend;
    std::function<bool()> paired;
    std::shared_ptr<platform::Clock> clock;
};

// The exit status: 0 after the summary line, 1 for a failed load, recorder
// or run, 2 when the test refuses to start or the file cannot be read.
int run(const Options& options, const World& world, std::ostream& out, std::ostream& err);

}  // namespace sorvi::speedtest
