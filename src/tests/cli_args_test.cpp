/*
 * Runs the command line parser on whole argument vectors and checks both of its outcomes. A good
 * line gives a CliArgs record, whose fields are then compared or passed on to `cli_job`. A line
 * that ends the program gives an error value with an exit status and separate texts for stdout and
 * stderr: 2 with a message for wrong usage, 0 with the help text for a help flag. Nothing is
 * printed and the process does not exit, so the tests can read it all from the result.
 */
#include "cli/cli_args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// Puts a program path in front, because the parser takes the first element as the program and not
// as an option.
std::vector<std::string> line(std::initializer_list<const char*> rest) {
    std::vector<std::string> v{"/opt/vokra/vokra"};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

struct UsageCase {
    const char* what;
    std::vector<std::string> args;
};

// GoogleTest finds this overload by the argument's type and prints the short description when a
// case fails, not the raw bytes of the struct.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.what; }

class UsageError : public testing::TestWithParam<UsageCase> {};

// Stdout has to stay empty, so that a script reading the output does not take an error for a
// result.
TEST_P(UsageError, ExitsTwoWithMessageAndUsageOnStderr) {
    auto r = cli::parse(GetParam().args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 2);
    EXPECT_TRUE(r.error().out.empty());
    EXPECT_NE(r.error().err.find("error: "), std::string::npos) << r.error().err;
    EXPECT_NE(r.error().err.find("Usage: vokra [OPTIONS]"), std::string::npos) << r.error().err;
}

// The cases cover unknown options, flags given a value (even an agreeing or empty one), options
// without the one they depend on, conflicting pairs and malformed values. 18446744073709551616 is
// 2^64, one more than a 64-bit count can hold; the largest valid value is among the accepted cases
// below. The last two hold bytes that are not valid UTF-8: a lone 0xff and an encoded surrogate.
INSTANTIATE_TEST_SUITE_P(
    Lines, UsageError,
    testing::Values(UsageCase{"worker switch second", line({"--debug", "--transcribe-worker"})},
                    UsageCase{"cpu-only alone", line({"--cpu-only"})},
                    UsageCase{"version long", line({"--version"})},
                    UsageCase{"version short", line({"-V"})},
                    UsageCase{"positional", line({"file.wav"})},
                    UsageCase{"flag with a value", line({"--start-hidden=false"})},
                    UsageCase{"flag with an agreeing value", line({"--debug=true"})},
                    UsageCase{"mcp flag with a value", line({"--mcp=1"})},
                    UsageCase{"flag with an empty value", line({"-f", "a.wav", "--json="})},
                    UsageCase{"missing value", line({"--model"})},
                    UsageCase{"speed-pace without speed-test", line({"-f", "a.wav", "--speed-pace", "1.0"})},
                    UsageCase{"speed-test without file", line({"--speed-test"})},
                    UsageCase{"marks-model without file", line({"--marks-model", "m"})},
                    UsageCase{"debug-pieces without file", line({"--debug-pieces"})},
                    UsageCase{"mcp-data without mcp", line({"--mcp-data", "/d"})},
                    UsageCase{"dictionary conflict", line({"--dictionary", "d.json", "--no-dictionary"})},
                    UsageCase{"meeting conflict", line({"--meeting-notes", "a.wav", "--meeting-text", "t.txt"})},
                    UsageCase{"negative repeat", line({"--repeat", "-1"})},
                    UsageCase{"repeat joined negative", line({"--repeat=-1"})},
                    UsageCase{"fractional index", line({"--device-index", "1.5"})},
                    UsageCase{"repeat overflow", line({"--repeat", "18446744073709551616"})},
                    UsageCase{"repeat sign only", line({"--repeat", "+"})},
                    UsageCase{"repeat hex", line({"--repeat", "0x10"})},
                    UsageCase{"pace not a number", line({"-f", "a", "--speed-test", "--speed-pace", "fast"})},
                    UsageCase{"pace double sign", line({"-f", "a", "--speed-test", "--speed-pace", "+-1"})},
                    UsageCase{"model not UTF-8", line({"--model", "ab\xff"})},
                    UsageCase{"marks-model surrogate", line({"-f", "a", "--marks-model", "\xed\xa0\x80"})}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "cpu-only
        // alone" becomes "cpu_only_alone". Descriptions must still differ after this, since two
        // equal names in one suite are refused. The cast matters because `isalnum` is undefined
        // for negative char values.
        std::string n = info.param.what;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

struct GoodCase {
    std::vector<std::string> args;
    std::function<bool(const cli::CliArgs&)> holds;
};

TEST(CliParse, AcceptedValuesLandInTheirFields) {
    // Counts may have a plus sign, and 0 is a value of its own, distinct from the option being
    // absent. A path such as --meeting-out keeps its bytes even when they are not UTF-8, while
    // --model refuses them.
    const GoodCase cases[] = {
        {line({"--repeat", "+3"}), [](auto& a) { return a.repeat == 3u; }},
        {line({"--repeat", "0"}), [](auto& a) { return a.repeat == 0u; }},
        {line({"--repeat=18446744073709551615"}), [](auto& a) { return a.repeat == UINT64_MAX; }},
        {line({"--device-index", "2"}), [](auto& a) { return a.device_index == 2u && !a.repeat; }},
        {line({"-f", "a.wav", "--speed-test", "--speed-pace", "1.5e0"}),
         [](auto& a) { return a.speed_pace == 1.5 && a.speed_test; }},
        {line({"-f", "a.wav", "--speed-test", "--speed-pace", "+.25"}), [](auto& a) { return a.speed_pace == 0.25; }},
        {line({"--model", "nb-whisper-medium-q5_0"}), [](auto& a) { return a.model == "nb-whisper-medium-q5_0"; }},
        {line({"--login-item"}), [](auto& a) { return a.login_item && !a.start_hidden; }},
        {line({"--mcp", "--mcp-data", "/srv/d"}), [](auto& a) { return a.mcp && a.mcp_data == "/srv/d"; }},
        {line({"--meeting-out", "\xff/out"}), [](auto& a) { return a.meeting_out->native() == "\xff/out"; }},
        {line({"--toggle-transcription", "--toggle-post-process", "--cancel"}),
         [](auto& a) { return a.toggle_transcription && a.toggle_post_process && a.cancel; }},
    };
    for (const auto& c : cases) {
        auto r = cli::parse(c.args);
        // Stops at the first refused line, because the next step dereferences the result.
        ASSERT_TRUE(r.has_value()) << c.args.back() << ": " << r.error().err;
        EXPECT_TRUE(c.holds(*r)) << c.args.back();
    }
}

TEST(CliParse, NoOptionsGivesTheEmptyRecord) {
    auto r = cli::parse(line({}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, cli::CliArgs{});
}

TEST(CliParse, ShortAndLongTranscribeFileAgree) {
    auto a = cli::parse(line({"-f", "/x/a.wav", "--json"}));
    auto b = cli::parse(line({"--transcribe-file", "/x/a.wav", "--json"}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->transcribe_file, std::filesystem::path("/x/a.wav"));
}

// Help wins over the other options on the line and comes back as an error value with status 0, so
// a caller has to look at the status and not take each error for a failure.
TEST(CliParse, HelpGoesToStdoutWithProgramFileName) {
    for (const char* flag : {"--help", "-h"}) {
        auto r = cli::parse(line({"--debug", flag}));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, 0);
        EXPECT_TRUE(r.error().err.empty());
        EXPECT_EQ(r.error().out, cli::help_text("vokra"));
    }
    // The usage line shows the last part of the program path, so a renamed binary shows its own
    // name. An empty vector, without even a program path, is accepted as a line without options.
    auto renamed = cli::parse(std::vector<std::string>{"/usr/bin/diktat", "-h"});
    EXPECT_NE(renamed.error().out.find("Usage: diktat [OPTIONS]"), std::string::npos);
    auto no_argv0 = cli::parse(std::vector<std::string>{});
    EXPECT_TRUE(no_argv0.has_value());
}

// The option is still accepted by the parser, as a case above shows; it is just left out of the
// help.
TEST(CliParse, HelpHidesLoginItem) {
    const std::string help = cli::help_text("vokra");
    EXPECT_EQ(help.find("login-item"), std::string::npos);
    EXPECT_NE(help.find("--mcp-data <DIR>"), std::string::npos);
}

TEST(CliJob, OnlyTheJobOptionsMakeAJob) {
    // Options that only shape a job, such as --json, --repeat or --meeting-out, parse without one
    // but do not start one.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {line({}), false},
        {line({"-f", "a.wav"}), true},
        {line({"--list-devices"}), true},
        {line({"--list-models", "--json"}), true},
        {line({"--meeting-notes", "a.wav"}), true},
        {line({"--meeting-text", "t.txt"}), true},
        {line({"--meeting-names", "n.json"}), false},
        {line({"--meeting-out", "p"}), false},
        {line({"--json", "--repeat", "3", "--dictionary", "d.json"}), false},
    };
    for (const auto& [args, job] : cases) {
        auto r = cli::parse(args);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(cli::cli_job(*r), job) << args.back();
    }
}

// The whole text has to be a number: spaces, trailing letters, hexadecimal floats and a NaN with a
// payload are refused. Infinity and NaN do parse, so a caller that needs a finite value has to
// check for it.
TEST(CliValues, FloatForms) {
    EXPECT_EQ(cli::parse_float("1e3"), 1000.0);
    EXPECT_EQ(cli::parse_float("-2.5"), -2.5);
    EXPECT_TRUE(std::isinf(*cli::parse_float("inf")));
    EXPECT_TRUE(std::isnan(*cli::parse_float("NaN")));
    for (const char* bad : {"", "+", "1.0x", " 1", "1 ", "nan(1)", "0x1p3", "--1"})
        EXPECT_FALSE(cli::parse_float(bad).has_value()) << bad;
}

}  // namespace
