#pragma once
// The parsed command line of the desktop role and the option parser that
// builds it. The option table drives both parsing and the help output.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

struct CliArgs {
    bool start_hidden = false;
    bool no_tray = false;
    bool login_item = false;
    bool toggle_transcription = false;
    bool toggle_post_process = false;
    bool cancel = false;
    bool debug = false;
    std::optional<std::filesystem::path> transcribe_file;
    std::optional<std::string> model;
    std::optional<std::uint64_t> device_index;
    bool list_devices = false;
    bool list_models = false;
    std::optional<std::uint64_t> repeat;
    bool json = false;
    std::optional<std::filesystem::path> dictionary;
    bool no_dictionary = false;
    bool speed_test = false;
    std::optional<double> speed_pace;
    std::optional<std::string> marks_model;
    bool debug_pieces = false;
    std::optional<std::filesystem::path> meeting_notes;
    std::optional<std::filesystem::path> meeting_text;
    std::optional<std::filesystem::path> meeting_names;
    std::optional<std::filesystem::path> meeting_out;
    bool mcp = false;
    std::optional<std::filesystem::path> mcp_data;

    bool operator==(const CliArgs&) const = default;
};

// True when the launch is a command-line job of the desktop role.
bool cli_job(const CliArgs& args);
// True when the launch asks for a take's action (--toggle-transcription,
// --toggle-post-process, --cancel): a key the user bound runs it, and the
// focus belongs to the window the take is for.
bool take_command(const CliArgs& args);

// A parse that ends the process instead of yielding `CliArgs`: a help
// request (status 0, text for stdout) or a usage error (status 2, text for
// stderr).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

// `args[0]` is the program path; the rest are the options.
std::expected<CliArgs, ParseExit> parse(std::span<const std::string> args);

// The help text, with `program` in the usage line.
std::string help_text(std::string_view program);

// Strict value forms: decimal digits with an optional leading "+" (64 bits),
// and the decimal text of a 64-bit float (exponent, inf and nan allowed).
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
std::optional<double> parse_float(std::string_view text);

}  // namespace cli
