/*
 * Checks how log records are filtered, formatted and delivered to the console, the log file and
 * the page. A filter text is parsed into directives for the console, while the file and the page
 * follow a level and a debug switch that hold for the whole process. logging::build makes a
 * service from its options and logging::install puts it behind platform::log, so records written
 * after that pass through the filters to their targets. Tests that change this shared state use
 * the LoggingTest fixture, which puts it back afterwards.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "platform/base/private_file.h"
#include "temp_dir.h"

namespace {

using logging::Directive;
using logging::Level;

// Restores the process-wide switches after each test.
class LoggingTest : public testing::Test {
protected:
    void TearDown() override {
        // Levels run from 0 (off) through error, warn, info and debug to 5 (trace), so 2 is warn.
        // The service test counts on it: its first info record must stay out of the file.
        logging::set_log_level(2);
        logging::set_debug_mode(false);
        platform::log::set_sink(nullptr);
        // The installed service's sinks hold this test's console file and
        // page callback: later tests of the same process must not reach them.
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    }
};

TEST(LogFilterParse, Directives) {
    using D = std::vector<Directive>;
    // The directives come out ordered by the length of their name, with the nameless default
    // first, whatever the order in the text: " bb=info , a=warn,bb=error " gives "a" and then
    // "bb", where the later of the two levels for "bb" wins. A name without a level means 5,
    // everything. A pattern after the slash is accepted but leaves no trace in the directives.
    const std::pair<const char*, D> good[] = {
        {"warn,orvik_app_lib=debug", D{{std::nullopt, 2}, {"orvik_app_lib", 4}}},
        {"orvik_app_lib=debug,warn", D{{std::nullopt, 2}, {"orvik_app_lib", 4}}},
        {"DEBUG", D{{std::nullopt, 4}}},
        {"my::module", D{{"my::module", 5}}},
        {"x=", D{{"x", 5}}},
        {"x=OFF", D{{"x", 0}}},
        {" bb=info , a=warn,bb=error ", D{{"a", 2}, {"bb", 1}}},
        {"info/abc.*", D{{std::nullopt, 3}}},
    };
    for (const auto& [value, want] : good) {
        auto got = logging::parse_filter(value);
        ASSERT_TRUE(got.has_value()) << value << ": " << got.error();
        EXPECT_EQ(*got, want) << value;
    }
    // One bad piece rejects the whole text: a second slash, a second equals sign, an unknown level
    // or a pattern that does not compile.
    for (const char* bad : {"info/a/b", "a=b=c", "a=loud", "info/[", "a=debug=x"})
        EXPECT_FALSE(logging::parse_filter(bad).has_value()) << bad;
}

TEST(LogFilterParse, ConsoleFallsBackToInfo) {
    const Directive info{std::nullopt, 3};
    struct Case {
        std::optional<std::string> raw;
        bool warns;
    };
    // Every row ends at info, but just the texts that fail to parse give a warning. Unset, blank,
    // not valid UTF-8 or a lone comma fall back silently.
    for (const auto& c : {Case{std::nullopt, false}, Case{"   \t", false}, Case{"info/a/b", true},
                          Case{"a=loud", true}, Case{"debug\xff", false}, Case{",", false}}) {
        auto s = logging::console_setup(c.raw);
        EXPECT_EQ(s.directives, std::vector{info}) << c.raw.value_or("(unset)");
        EXPECT_EQ(s.warning.has_value(), c.warns) << c.raw.value_or("(unset)");
        if (c.warns) {
            // The warning quotes the refused text, so the user can see which setting was ignored.
            EXPECT_NE(s.warning->find("SPDLOG_LEVEL=\"" + *c.raw + "\""), std::string::npos) << *s.warning;
            EXPECT_NE(s.warning->find("info-level"), std::string::npos);
        }
    }
}

TEST(LogFilters, ConsoleLongestPrefixDecides) {
    struct Case {
        const char* text;
        const char* target;
        Level level;
        bool pass;
    };
    // The longest matching name decides, not the most generous one: for orvik_app_lib::x::y the
    // entry with ::x says error, so a warning is dropped although the shorter entry allows trace.
    // A target that matches no entry gets the default, and without a default it is silent even for
    // errors.
    const Case cases[] = {
        {"warn,orvik_app_lib=debug", "orvik_app_lib::managers::audio", Level::debug, true},
        {"warn,orvik_app_lib=debug", "orvik_app_lib::managers::audio", Level::trace, false},
        {"warn,orvik_app_lib=debug", "taleverk", Level::info, false},
        {"warn,orvik_app_lib=debug", "taleverk", Level::warn, true},
        {"orvik_app_lib=trace", "orvik_app_lib", Level::trace, true},
        {"orvik_app_lib=trace", "sorvi_dizudiv", Level::error, false},
        {"orvik_app_lib::x=error,orvik_app_lib=trace", "orvik_app_lib::x::y", Level::warn, false},
        {"off", "anything", Level::error, false},
    };
    for (const auto& c : cases) {
        auto dirs = logging::parse_filter(c.text);
        ASSERT_TRUE(dirs.has_value());
        EXPECT_EQ(logging::console_filter(*dirs, c.target, c.level), c.pass) << c.text << " " << c.target;
    }
    const auto fallback = logging::console_setup(std::nullopt).directives;
    EXPECT_TRUE(logging::console_filter(fallback, "x", Level::info));
    EXPECT_FALSE(logging::console_filter(fallback, "x", Level::debug));
}

TEST_F(LoggingTest, FileAndPageFollowTheSwitches) {
    struct Case {
        std::uint8_t log_level;
        const char* target;
        Level level;
        bool file;
    };
    // sorvi_dizudiv passes up to info even when the level is 0 or 1, while orvik_app_lib at 0
    // loses even its errors. A level above the scale, such as 9, acts like 5.
    const Case cases[] = {
        {2, "orvik_app_lib", Level::warn, true},   {2, "orvik_app_lib", Level::info, false},
        {0, "sorvi_dizudiv", Level::info, true},   {0, "sorvi_dizudiv", Level::debug, false},
        {0, "orvik_app_lib", Level::error, false}, {2, "sorvi_dizudiv", Level::debug, false},
        {1, "sorvi_dizudiv", Level::warn, true},   {5, "x", Level::trace, true},
        {9, "x", Level::trace, true},              {4, "x", Level::trace, false},
    };
    for (const auto& c : cases) {
        logging::set_log_level(c.log_level);
        EXPECT_EQ(logging::file_filter(c.target, c.level), c.file)
            << int(c.log_level) << " " << c.target << " " << int(c.level);
    }
    logging::set_log_level(4);
    // With debug mode off the page gets nothing, not even errors. Once it is on, the page follows
    // the same level as the file: 4 lets debug through and stops trace.
    EXPECT_FALSE(logging::page_filter("x", Level::error));
    logging::set_debug_mode(true);
    EXPECT_TRUE(logging::page_filter("x", Level::debug));
    EXPECT_FALSE(logging::page_filter("x", Level::trace));
    logging::set_log_level(9);
    EXPECT_TRUE(logging::page_filter("x", Level::trace));
}

TEST(LogLine, Format) {
    using namespace std::chrono;
    // The 890 milliseconds are cut off, not rounded up, so the line says 05:06:07. The time is
    // written without a local offset.
    const auto when = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{890};
    EXPECT_EQ(logging::format_line(when, "orvik_app_lib::cli", Level::warn, "hei"),
              "[2026-03-04][05:06:07][orvik_app_lib::cli][WARN] hei");
    // An empty message still leaves the space after the level.
    EXPECT_EQ(logging::format_line(when, "t", Level::trace, ""), "[2026-03-04][05:06:07][t][TRACE] ");
}

// Whatever a record's text holds, its line is one line of bounded length:
// the control characters and line separators escaped, a long text cut with
// its length told.
TEST(LogLine, ARecordIsOneBoundedLine) {
    using namespace std::chrono;
    const auto when = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
    // The text imitates a second record after its line break. Escaped, it stays within the first
    // line, so whoever reads the log by lines sees one record.
    EXPECT_EQ(logging::format_line(when, "t", Level::warn, "a\nb\r\n[2026-03-04][05:06:07][x][WARN] c\x1b[2J\u2028d\te"),
              "[2026-03-04][05:06:07][t][WARN] a\\nb\\r\\n[2026-03-04][05:06:07][x][WARN] c\\u{1b}[2J\\u{2028}d\\te");
    // Quotes, backslashes and bytes that are no UTF-8 pass through unchanged here, unlike in a
    // quoted value.
    EXPECT_EQ(logging::format_line(when, "t", Level::info, "quotes \" and \\ stay, \xff too"),
              "[2026-03-04][05:06:07][t][INFO] quotes \" and \\ stay, \xff too");
    // The length told is that of the whole text: 1048576 letters and the line break make 1048577
    // bytes.
    const std::string line = logging::format_line(when, "t", Level::info, std::string(1 << 20, 'a') + "\n");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_TRUE(line.ends_with(std::string(16, 'a') + "\u2026 (1048577 bytes)")) << line.substr(line.size() - 40);
    // The limit holds for the text; the 64 spare bytes cover what is put around it. Here that is
    // 32 for the head and 19 for the ellipsis and the length, 51 in all.
    EXPECT_LE(line.size(), platform::log::kRecordLimit + 64);
}

// An outside value in a record: quoted, escaped, cut after its first
// characters (never inside one).
TEST(LogLine, AnOutsideValueIsQuotedEscapedAndCut) {
    const auto quoted = [](std::string_view v, std::size_t limit = platform::log::kQuotedLimit) {
        return platform::log::quoted(v, limit);
    };
    // Single quotes and backslashes are escaped, since they would blur where the value ends;
    // double quotes stay. Some literals are split in two because a hex escape would otherwise
    // swallow a following letter such as b.
    const struct {
        std::string value, shown;
    } cases[] = {
        {"dark", "'dark'"},
        {"", "''"},
        {"x\ny\tz", "'x\\ny\\tz'"},
        {"say 'hi' \"there\" \\o/", "'say \\'hi\\' \"there\" \\\\o/'"},
        {"\x01\x7f\u0085\u2029\u202e\u2066", "'\\u{1}\\u{7f}\\u{85}\\u{2029}\\u{202e}\\u{2066}'"},
        {"bl\xc3\xa5" "b\xc3" "r \xff", "'blåb\\xc3r \\xff'"},  // bytes that are no UTF-8
        {"æøå", "'æøå'"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.value), c.shown) << c.shown;
    EXPECT_EQ(quoted("abcdef", 3), "'abc'\u2026 (6 bytes)");
    // The limit counts characters and the length told counts bytes: two of four letters are shown,
    // and the four take 8 bytes.
    EXPECT_EQ(quoted("åååå", 2), "'åå'\u2026 (8 bytes)");
    // The limit applies before escaping, so a value of line breaks can take twice as many bytes as
    // the limit says.
    std::string escaped_breaks;
    for (std::size_t k = 0; k < platform::log::kQuotedLimit; ++k) escaped_breaks += "\\n";
    EXPECT_EQ(quoted(std::string(1 << 20, '\n')), "'" + escaped_breaks + "'\u2026 (1048576 bytes)");
}

TEST(LogFile, BegunAnewInsteadOfPassingTheLimit) {
    test::TempDir dir;
    const auto path = dir.path() / "orvik.log";
    const std::string line20(19, 'x');
    struct Case {
        std::size_t existing;
        std::string want_tail;
        std::size_t want_size;
    };
    // The limit is 500,000 bytes and the line has 20. From 499,990 it would reach 500,010, so the
    // file is begun anew and holds 20; from 499,980 it lands on the limit and is appended.
    const Case cases[] = {
        {499'990, line20 + "\n", 20},          // would pass the limit: new file
        {499'980, line20 + "\n", 500'000},     // reaches it exactly: appended
        {0, line20 + "\n", 20},
        {500'000, line20 + "\n", 20},          // full at open: begun anew
    };
    for (const auto& c : cases) {
        // The stream is a temporary, closed at the end of this statement, so the file has its full
        // size on disk before it is opened below.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(c.existing, 'a');
        auto f = logging::SizeLimitedFile::open(path);
        ASSERT_TRUE(f.has_value());
        (*f)->write(line20 + "\n");
        // Read while the log file is still open, so a written line has to be on its way to the
        // file when write returns, not kept in a buffer.
        auto text = platform::read_file(path);
        EXPECT_EQ(text->size(), c.want_size) << c.existing;
        EXPECT_TRUE(text->ends_with(c.want_tail));
    }
    // Opening does not make a missing folder; building the service does that.
    EXPECT_FALSE(logging::SizeLimitedFile::open(dir.path() / "missing" / "orvik.log").has_value());
}

std::string contents(std::FILE* f) {
    // A stream open for both writing and reading must be flushed or repositioned before the switch
    // to reading; the rewind also brings it back to the first record.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
    return s;
}

std::size_t count(const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

TEST_F(LoggingTest, ServiceRoutesRecordsToTheirTargets) {
    test::TempDir dir;
    std::FILE* console = std::tmpfile();
    std::vector<std::pair<std::string, std::string>> pages;
    logging::Options o;
    // This text does not parse, so the console falls back to info and the service has a warning to
    // deliver, looked for below.
    o.filter_value = "info/a/b";
    o.log_dir = dir.path() / "data" / "logs";
    o.console = console;
    o.page = [&](std::string_view event, const std::string& payload) { pages.emplace_back(event, payload); };
    auto service = logging::build(o);
    ASSERT_TRUE(service.has_value()) << service.error();
    logging::install(*service);

    // With the level at 2 the info record reaches the console alone, the warning reaches console
    // and file, and the debug record reaches neither.
    platform::log::info("orvik_app_lib::managers::audio", "opened {}", 1);
    platform::log::warn("taleverk", "slow");
    platform::log::debug("orvik_app_lib", "quiet");
    // Both switches act on the running service at once: the next debug record goes to the file and
    // the page, while the console keeps the filter it was built with.
    logging::set_debug_mode(true);
    logging::set_log_level(4);
    platform::log::debug("orvik_app_lib", "now on the page");
    logging::set_debug_mode(false);
    platform::log::error("orvik_app_lib", "not on the page");

    const std::string out = contents(console);
    const std::string file = *platform::read_file(dir.path() / "data" / "logs" / "orvik.log");
    // The service makes the missing parent as well as the log folder, and both must be open to
    // their owner alone.
    for (const auto& made : {dir.path() / "data", dir.path() / "data" / "logs"})
        EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    EXPECT_EQ(count(out, "[orvik_app_lib][WARN] Ignoring SPDLOG_LEVEL=\"info/a/b\""), 1u) << out;
    EXPECT_EQ(count(file, "[orvik_app_lib][WARN] Ignoring SPDLOG_LEVEL"), 1u) << file;
    EXPECT_EQ(count(out, "[orvik_app_lib::managers::audio][INFO] opened 1\n"), 1u);
    EXPECT_EQ(count(out, "quiet"), 0u);
    EXPECT_EQ(count(out, "now on the page"), 0u);  // the console stays at info
    EXPECT_EQ(count(file, "opened 1"), 0u);
    EXPECT_EQ(count(file, "[taleverk][WARN] slow\n"), 1u);
    EXPECT_EQ(count(file, "[orvik_app_lib][DEBUG] now on the page\n"), 1u);
    // One record in all: the earlier ones came before debug mode was on, and the error came after
    // it was off again.
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].first, "log://log");
    auto payload = nlohmann::json::parse(pages[0].second);
    EXPECT_TRUE(payload["message"].get<std::string>().ends_with("[orvik_app_lib][DEBUG] now on the page"));
    EXPECT_TRUE(payload["level"].is_number());
    std::fclose(console);
}

// A job's line written in pieces while the log writes records from another
// thread: every line of either reaches the console whole.
TEST_F(LoggingTest, AJobsLinesAndTheLogsRecordsNeverTearEachOther) {
    test::TempDir dir;
    std::FILE* console = std::tmpfile();
    logging::Options o;
    o.log_dir = dir.path() / "logs";
    o.console = console;
    o.cli_job = true;
    auto service = logging::build(o);
    ASSERT_TRUE(service.has_value()) << service.error();
    logging::install(*service);

    constexpr int kLines = 2000;
    {
        // The stream holds a line back until its newline comes, so a record from the other thread
        // cannot land between the pieces. The block makes it end, and write its rest, before the
        // console is read.
        logging::ConsoleLines err(console);
        std::thread log([] {
            for (int i = 0; i < kLines; ++i) platform::log::info("sorvi_dizudiv", "record {}", i);
        });
        for (int i = 0; i < kLines; ++i) err << "job line: " << i << ' ' << (i % 2 ? "true" : "false") << "\n";
        err << "no newline yet";
        log.join();
    }  // the held rest is written as the stream ends

    std::istringstream lines(contents(console));
    int job = 0, records = 0;
    std::string line, last;
    while (std::getline(lines, line)) {
        if (line.starts_with("job line: ")) {
            // The running number proves more than whole lines: none is lost, doubled or out of
            // order, though the two sources may mix freely.
            EXPECT_EQ(line, "job line: " + std::to_string(job) + (job % 2 ? " true" : " false"));
            ++job;
        } else if (line.find("[sorvi_dizudiv][INFO] record ") != std::string::npos) {
            EXPECT_TRUE(line.ends_with("record " + std::to_string(records))) << line;
            ++records;
        } else {
            // A torn line would land here or fail one of the checks above, so the counts and the
            // last line together cover the whole output.
            last = line;
        }
    }
    EXPECT_EQ(job, kLines);
    EXPECT_EQ(records, kLines);
    EXPECT_EQ(last, "no newline yet");
    std::fclose(console);
}

TEST(LoggingBuild, FailsWhenTheLogFolderCannotBeMade) {
    test::TempDir dir;
    // A plain file stands where the parent folder should be, so the folder cannot be made and
    // build must return an error.
    std::ofstream(dir.path() / "file") << "x";
    logging::Options o;
    o.log_dir = dir.path() / "file" / "logs";
    EXPECT_FALSE(logging::build(o).has_value());
}

}  // namespace
