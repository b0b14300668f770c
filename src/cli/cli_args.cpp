/*
 * Turns the command line into a CliArgs record, or into a ParseExit carrying help text or a usage
 * error. One table, kOptions, drives registration with CLI11, the help text and the storing of
 * values, so names, placeholders and target fields stay together. parse first refuses flags
 * written with a value, then lets CLI11 check syntax and the relations between options, and
 * finally converts the collected strings with store. CLI11 sees values only as strings, so number
 * and UTF-8 errors are worded here.
 */
#include "cli/cli_args.h"

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <variant>

#include "utils/text.h"

namespace cli {
namespace {

using PathField = std::optional<std::filesystem::path> CliArgs::*;
using TextField = std::optional<std::string> CliArgs::*;
using UnsignedField = std::optional<std::uint64_t> CliArgs::*;
using FloatField = std::optional<double> CliArgs::*;
using Field = std::variant<bool CliArgs::*, PathField, TextField, UnsignedField, FloatField>;

// One row of the option table. The placeholder decides whether parse registers a flag or a valued
// option, while the type of field decides how store converts it, so the placeholder must be empty
// exactly when field points to a bool.
struct OptionSpec {
    std::string_view name;         // long name without dashes
    char short_name;               // 0 when there is none
    std::string_view placeholder;  // empty for a flag
    Field field;
    bool hidden;
    std::string_view help;
};

// In help order, which is also the order of the record's fields.
const std::array<OptionSpec, 26> kOptions{{
    {"start-hidden", 0, "", &CliArgs::start_hidden, false, "Start with the main window hidden"},
    {"no-tray", 0, "", &CliArgs::no_tray, false, "Disable the system tray icon"},
    {"login-item", 0, "", &CliArgs::login_item, true,
     "sorvi, review 18.11 (M2): set by the login item (Windows `Run` key, Linux autostart entry, macOS 12 launch "
     "agent). The start is quiet: menu bar only, unless setup is not done or a permission is missing"},
    {"toggle-transcription", 0, "", &CliArgs::toggle_transcription, false,
     "Toggle transcription on/off (sent to running instance)"},
    {"toggle-post-process", 0, "", &CliArgs::toggle_post_process, false,
     "Toggle transcription with post-processing on/off (sent to running instance)"},
    {"cancel", 0, "", &CliArgs::cancel, false, "Cancel the current operation (sent to running instance)"},
    {"debug", 0, "", &CliArgs::debug, false, "Enable debug mode with verbose logging"},
    {"transcribe-file", 'f', "WAV", &CliArgs::transcribe_file, false,
     "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch transcription path as the app — "
     "no mic, no silence removal, no download (the model must already be installed). Long audio is still chunked "
     "at pauses, as in the app"},
    {"model", 0, "MODEL", &CliArgs::model, false,
     "Model id to load for --transcribe-file (default: the selected model)"},
    {"device-index", 0, "N", &CliArgs::device_index, false,
     "Hard-select the compute device for --transcribe-file by its registry index (see --list-devices). Omit to "
     "use the persisted accelerator setting. taleverk (whisper-family) models only"},
    {"list-devices", 0, "", &CliArgs::list_devices, false,
     "List the taleverk compute devices (with indices) and exit"},
    {"list-models", 0, "", &CliArgs::list_models, false,
     "List the available models (with ids) and exit. Pass an id to --model. Honors --json for machine-readable "
     "output"},
    {"repeat", 0, "N", &CliArgs::repeat, false,
     "Repeat the transcription N times (best_ms reports the fastest run)"},
    {"json", 0, "", &CliArgs::json, false, "Emit --transcribe-file results as JSON"},
    {"dictionary", 0, "JSON", &CliArgs::dictionary, false,
     "sorvi: dictionary terms that bias recognition for this run instead of the settings' custom words: a JSON "
     "list, or `{\"entries\": [{\"write\": …}]}`"},
    {"no-dictionary", 0, "", &CliArgs::no_dictionary, false,
     "sorvi: run with no dictionary terms at all (the baseline for measuring --dictionary)"},
    {"speed-test", 0, "", &CliArgs::speed_test, false,
     "sorvi: time --transcribe-file as a dictation instead: the WAV is fed through the injected capture at "
     "real-time pace (no microphone, no key press), then key-up and the normal text path; prints key-up → text "
     "per run (--repeat) as JSON. Nothing is pasted"},
    {"speed-pace", 0, "X", &CliArgs::speed_pace, false,
     "sorvi: playback speed for --speed-test (1.0 = real time)"},
    {"marks-model", 0, "MODEL", &CliArgs::marks_model, false,
     "sorvi: the punctuating partner for this run instead of the catalog's (a Vokra model id, e.g. "
     "nb-whisper-medium-q5_0), for comparing pairs"},
    {"debug-pieces", 0, "", &CliArgs::debug_pieces, false,
     "sorvi: numbers per dictation piece (start and end second in the kept audio, words, decode ms, live or "
     "final, words decoded twice and removed) as `pieces` in each --speed-test run, and on stderr for a plain "
     "--transcribe-file. The pieces never carry text. On a private clip use `--speed-test --debug-pieces` "
     "without --json: stdout is then numbers only (--json adds each run's raw and text)"},
    {"meeting-notes", 0, "WAV", &CliArgs::meeting_notes, false,
     "sorvi T40: the meeting path headlessly on this WAV (16 kHz mono): the meeting engine, segments, name fix "
     "and the notes; prints numbers"},
    {"meeting-text", 0, "TXT", &CliArgs::meeting_text, false,
     "sorvi T40: the notes alone on a segment file (`[S0001 ~mm:ss] …`)"},
    {"meeting-names", 0, "JSON", &CliArgs::meeting_names, false,
     "sorvi T40: the meeting's name list (the bench's navneliste JSON)"},
    {"meeting-out", 0, "PREFIX", &CliArgs::meeting_out, false,
     "sorvi T40: write PREFIX.txt, PREFIX.json and PREFIX.md"},
    {"mcp", 0, "", &CliArgs::mcp, false,
     "sorvi T45: run as a read-only MCP server on stdin/stdout (Claude Desktop, Claude Code) and exit when stdin "
     "closes. Starts no window, no tray and no model; answers only while the switch is on in Vokra"},
    {"mcp-data", 0, "DIR", &CliArgs::mcp_data, false,
     "sorvi T45: the data folder for --mcp (default: the app's own)"},
}};

// A pair of long option names. Both must be spelled as in kOptions, because parse looks them up
// and dereferences the result without a check.
struct Relation {
    std::string_view a, b;
};
// Exclusion works both ways in CLI11, so one row per pair is enough.
const std::array<Relation, 2> kConflicts{{{"dictionary", "no-dictionary"}, {"meeting-notes", "meeting-text"}}};
// The first option needs the second, not the reverse. Needs chain: --speed-pace requires
// --speed-test, which in turn requires --transcribe-file, so giving only the first two is still an
// error.
const std::array<Relation, 5> kRequires{{{"speed-test", "transcribe-file"},
                                         {"speed-pace", "speed-test"},
                                         {"marks-model", "transcribe-file"},
                                         {"debug-pieces", "transcribe-file"},
                                         {"mcp-data", "mcp"}}};

constexpr std::string_view kCommand = "vokra";
constexpr std::string_view kDescription = "Vokra – tale til tekst";
constexpr std::string_view kHelpHelp = "Print help";

std::string program_name(std::span<const std::string> args) {
    if (args.empty()) return std::string(kCommand);
    // Keeps the last path component, so "/usr/bin/tool" shows as "tool". A path ending in a
    // separator has no file name and falls back to the fixed command.
    std::string name = std::filesystem::path(args[0]).filename().string();
    return name.empty() ? std::string(kCommand) : name;
}

std::string usage_line(std::string_view program) { return "Usage: " + std::string(program) + " [OPTIONS]"; }

std::string option_column(const OptionSpec& o) {
    // The four spaces take the place of "-f, ", which lines up the long names of options with and
    // without a short form.
    std::string col = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
    col += "--";
    col += o.name;
    if (!o.placeholder.empty()) {
        col += " <";
        col += o.placeholder;
        col += ">";
    }
    return col;
}

ParseExit usage_error(std::string_view program, std::string_view message) {
    ParseExit e;
    // Usage errors exit with 2, which scripts can tell from the 0 that parse gives for --help.
    e.status = 2;
    e.err = "error: " + std::string(message) + "\n\n" + usage_line(program) + "\n\nFor more information, try '--help'.\n";
    return e;
}

// Converts one given value into its field; the error text on a bad value.
std::optional<std::string> store(CliArgs& args, const OptionSpec& o, const std::string& value) {
    // For --repeat with the value "x" this yields: invalid value 'x' for '--repeat <N>': not an
    // unsigned 64-bit integer.
    auto bad = [&](std::string_view what) {
        return "invalid value '" + value + "' for '--" + std::string(o.name) + " <" + std::string(o.placeholder) +
               ">': " + std::string(what);
    };
    // The member pointer's type picks the conversion at compile time, and args.*field writes the
    // result. An empty return means the value was stored.
    return std::visit(
        [&](auto field) -> std::optional<std::string> {
            using F = decltype(field);
            if constexpr (std::is_same_v<F, PathField>) {
                // The path is taken as given; whether it exists is not checked here.
                args.*field = std::filesystem::path(value);
            } else if constexpr (std::is_same_v<F, TextField>) {
                // The message names the option but leaves out the value, since those bytes are not
                // valid text.
                if (!utils::is_valid_utf8(value)) return "invalid UTF-8 in the value of '--" + std::string(o.name) + "'";
                args.*field = value;
            } else if constexpr (std::is_same_v<F, UnsignedField>) {
                auto n = parse_unsigned(value);
                if (!n) return bad("not an unsigned 64-bit integer");
                args.*field = *n;
            } else if constexpr (std::is_same_v<F, FloatField>) {
                auto x = parse_float(value);
                if (!x) return bad("not a floating-point number");
                args.*field = *x;
            } else {
                // What remains is the bool case. The value is ignored, so the caller must call
                // store only for flags that were really given.
                args.*field = true;
            }
            return std::nullopt;
        },
        o.field);
}

// A flag given a value ("--debug=true"): the parser would take a value that
// agrees with the flag, but a flag has none.
std::optional<std::string> flag_with_value(std::span<const std::string> args) {
    // Index 0 is the program path, so the scan starts after it.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view a = args[i];
        // After a bare "--" the arguments are no longer options, so a later "--debug=1" is not
        // reported here.
        if (a == "--") break;
        const auto eq = a.find('=');
        if (!a.starts_with("--") || eq == std::string_view::npos) continue;
        // For "--debug=true" the equals sign is at 7, and five characters from position 2 give
        // "debug". "--debug=" is refused as well, with an empty value in the message, while
        // "--model=x" passes because that option has a placeholder.
        const std::string_view name = a.substr(2, eq - 2);
        for (const auto& o : kOptions)
            if (o.name == name && o.placeholder.empty())
                return "unexpected value '" + std::string(a.substr(eq + 1)) + "' for '--" + std::string(name) +
                       "': the flag takes no value";
    }
    return std::nullopt;
}

}  // namespace

bool cli_job(const CliArgs& a) {
    // The optional fields count as soon as they are given, even with an empty value. speed_test
    // needs no mention because kRequires ties it to transcribe_file, and mcp is not counted as a
    // job.
    return a.transcribe_file || a.list_devices || a.list_models || a.meeting_notes || a.meeting_text;
}

bool take_command(const CliArgs& a) { return a.toggle_transcription || a.toggle_post_process || a.cancel; }

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // One leading plus has been removed, and a digit must follow: "+5" gives 5, while "++5", "-5",
    // " 5" and an empty text are refused.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Catches both overflow, as with 18446744073709551616, and trailing characters, as in "5x",
    // where from_chars stops early without an error.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_float(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // from_chars accepts no leading plus but does accept a minus, so without this test "+-1"
        // would be read as -1.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    // from_chars takes "nan(chars)"; the plain forms are enough here.
    if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The whole text must be consumed. This also covers text that is no number at all, because
    // from_chars then stops at the start of a text known to be non-empty.
    if (end != text.data() + text.size()) return std::nullopt;
    // Out of range rounds to infinity or zero, as the standard text form does.
    if (ec != std::errc{} && ec != std::errc::result_out_of_range) return std::nullopt;
    return value;
}

std::string help_text(std::string_view program) {
    // The help row is added by hand and is not in kOptions, so its width is the starting value.
    // Hidden options are left out here as they are below, so a long hidden name does not widen the
    // column.
    std::size_t width = std::string_view("-h, --help").size();
    for (const auto& o : kOptions)
        if (!o.hidden) width = std::max(width, option_column(o).size());
    auto line = [&](const std::string& col, std::string_view help) {
        // The subtraction is unsigned, so a column printed here must have been counted in width; a
        // longer one would wrap round to a huge padding.
        return "  " + col + std::string(width - col.size() + 2, ' ') + std::string(help) + "\n";
    };
    std::string out = std::string(kDescription) + "\n\n" + usage_line(program) + "\n\nOptions:\n";
    for (const auto& o : kOptions)
        if (!o.hidden) out += line(option_column(o), o.help);
    out += line("-h, --help", kHelpHelp);
    return out;
}

std::expected<CliArgs, ParseExit> parse(std::span<const std::string> args) {
    const std::string program = program_name(args);
    CLI::App app{std::string(kDescription), std::string(kCommand)};
    app.set_help_flag("-h,--help", std::string(kHelpHelp));

    // CLI11 keeps references to these strings and fills them during app.parse, so they must stay
    // in place until then. The array matches kOptions index by index, as handles does.
    std::array<std::string, kOptions.size()> values;
    std::array<CLI::Option*, kOptions.size()> handles{};
    // Returns null for a name that is not in the table, and null as well until the registration
    // loop below has run.
    auto handle = [&](std::string_view name) {
        for (std::size_t i = 0; i < kOptions.size(); ++i)
            if (kOptions[i].name == name) return handles[i];
        return static_cast<CLI::Option*>(nullptr);
    };
    for (std::size_t i = 0; i < kOptions.size(); ++i) {
        const auto& o = kOptions[i];
        std::string names = (o.short_name ? std::string("-") + o.short_name + "," : std::string()) + "--" +
                            std::string(o.name);
        // Valued options are bound to plain strings, which leaves the conversion and its error
        // wording to store.
        handles[i] = o.placeholder.empty() ? app.add_flag(names)->disable_flag_override()
                                           : app.add_option(names, values[i])->type_name(std::string(o.placeholder));
    }
    // The relations need the handles of both options, so they can be set only after the whole
    // table is registered.
    for (const auto& r : kConflicts) handle(r.a)->excludes(handle(r.b));
    for (const auto& r : kRequires) handle(r.a)->needs(handle(r.b));

    // CLI11 takes the arguments without the program path, in reverse order.
    std::vector<std::string> rest;
    // For the program path followed by --repeat and 3 this gives "3", "--repeat". With no
    // arguments at all the loop does not run, and parsing continues with an empty list.
    for (std::size_t i = args.size(); i > 1; --i) rest.push_back(args[i - 1]);
    // Runs before CLI11, so a command line with both --help and "--debug=1" reports the error and
    // not the help.
    if (auto err = flag_with_value(args)) return std::unexpected(usage_error(program, *err));
    try {
        app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        return std::unexpected(ParseExit{0, help_text(program), {}});
    } catch (const CLI::ParseError& e) {
        return std::unexpected(usage_error(program, e.what()));
    }

    CliArgs parsed;
    for (std::size_t i = 0; i < kOptions.size(); ++i) {
        // Skipping options that were not given keeps the record's defaults. Without this each flag
        // would be set to true and the numeric options would fail on an empty string.
        if (handles[i]->count() == 0) continue;
        // Values are checked in table order and the first bad one ends the parse, so of several
        // bad values only one is reported.
        if (auto err = store(parsed, kOptions[i], values[i])) return std::unexpected(usage_error(program, *err));
    }
    return parsed;
}

}  // namespace cli
