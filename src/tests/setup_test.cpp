// The setup's reading of the settings: debug option, log level, notice.
#include "setup/setup.h"

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "settings/defaults.h"

namespace {

using settings::LogLevel;

// Checks how settings turn into logging state and how a notice gets its language. The first test
// covers the level calculation alone, the second applies it to the global logging state, and the
// third picks between a notice's two texts.
TEST(Setup, FileLogLevelFromTheSettings) {
    struct Case {
        LogLevel level;
        bool save_latency;
        // Without save_latency the result is capped at 2: Trace falls from 5 to 2, while Error
        // stays at 1.
        std::uint8_t want;
    } cases[] = {
        {LogLevel::Trace, true, 5}, {LogLevel::Debug, true, 4},  {LogLevel::Info, true, 3},
        {LogLevel::Warn, true, 2},  {LogLevel::Error, true, 1},  {LogLevel::Trace, false, 2},
        {LogLevel::Info, false, 2}, {LogLevel::Warn, false, 2},  {LogLevel::Error, false, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(setup::file_log_level(c.level, c.save_latency), c.want)
            << static_cast<int>(c.level) << " " << c.save_latency;
}

TEST(Setup, DebugOptionSetsTheCopyAndTheLogging) {
    struct Case {
        bool debug, save_latency;
        std::uint8_t log_level;
        bool debug_mode;
    } cases[] = {{false, false, 2, false}, {true, false, 2, true}, {true, true, 5, true}, {false, true, 2, false}};
    for (const auto& c : cases) {
        settings::AppSettings s;
        s.sorvi.diag.save_latency = c.save_latency;
        setup::apply_debug_option(c.debug, s);
        // Must follow apply_debug_option, which changes the record that this call reads.
        setup::apply_log_settings(s);
        EXPECT_EQ(logging::LOG_LEVEL.load(), c.log_level) << c.debug << c.save_latency;
        EXPECT_EQ(logging::DEBUG_MODE.load(), c.debug_mode) << c.debug << c.save_latency;
    }
    // Both values are global to the process, so they are set back for the tests that run later.
    logging::set_log_level(2);
    logging::set_debug_mode(false);
}

TEST(Setup, NoticeInTheApplicationsLanguage) {
    const platform::credentials::Notice notice{"norsk", "english"};
    EXPECT_EQ(setup::notice_text(notice, "nb"), "norsk");
    EXPECT_EQ(setup::notice_text(notice, "nn"), "norsk");
    EXPECT_EQ(setup::notice_text(notice, "en"), "english");
}

}  // namespace
