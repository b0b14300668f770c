// The statistics of the insight page, read through `sorvi_get_stats`.
#include "managers/history/commands.h"
#include "history_support.h"

namespace history_test {
namespace {

// Words are split at white space, the no-break and em spaces included, and a piece counts when it
// holds a letter or digit. So "e-post:" and the mail address are one word each, "12,5" is one, and
// dashes, dots and quotes standing alone are none.
TEST(DictationWords, Counting) {
    const std::pair<const char*, std::uint32_t> rows[] = {
        {"", 0},          {" \n\t", 0},           {"Hei, på deg!", 3},        {"e-post: kari@firma.no", 2},
        {"12,5 kr", 2},   {"— … «»", 0},          {"'sitat' og “mer”", 3},    {"\u00a0ja\u2003", 1},
    };
    for (const auto& [text, n] : rows) EXPECT_EQ(sorvi::stats::count_words(text), n) << text;
}

// Fills the statistics tables directly, so that each figure can be worked out from known rows
// without storing dictations first.
struct HistoryStats : HistoryFixture {
    void SetUp() override { open(); }
    void day(const std::string& owner, const std::string& d, std::int64_t words, std::int64_t dictations,
             std::int64_t timed = 0, std::int64_t audio = 0, std::int64_t longest = 0, std::int64_t tallied = 0) {
        auto c = conn();
        // The last four counts are the same in each row, 3, 2, 1 and 4, whatever `tallied` says. A
        // sum over n rows is therefore n times these.
        ASSERT_TRUE(c.execute("INSERT INTO sorvi_stats_day (eier, day, words, dictations, timed_words, audio_ms, "
                              "longest_ms, tallied, fillers_removed, restarts_fixed, dictionary_hits, line_breaks) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 3, 2, 1, 4)",
                              owner, d, words, dictations, timed, audio, longest, tallied));
    }
    std::string stats_json(std::uint32_t days) {
        auto s = commands::history::sorvi_get_stats(*history, {days});
        EXPECT_TRUE(s) << (s ? "" : s.error());
        // A failed call gives an empty string, which cannot equal the expected JSON, so the
        // comparison fails along with the check above.
        return s ? s->to_json() : "";
    }
};

// Gives the inside of the wordsByDay array without its brackets, one entry with 0 words for each
// day.
std::string zero_days(const std::vector<const char*>& days) {
    std::string s;
    for (const char* d : days) s += std::string(s.empty() ? "" : ",") + R"({"day":")" + d + R"(","words":0})";
    return s;
}

// Rows with the empty owner belong to dictations made while signed out, and they are not shown to
// a signed-out reader: the 50 words of 4 March stay out. The three days end with today, and
// figures with nothing behind them are null, not 0.
TEST_F(HistoryStats, SignedOutReadsNothing) {
    platform::testing::TimeZoneScope oslo("Europe/Oslo");
    day("", "2026-03-04", 50, 9);
    EXPECT_EQ(stats_json(3), R"({"wordsTotal":0,"wordsByDay":[)" + zero_days({"2026-03-03", "2026-03-04", "2026-03-05"}) +
                                 R"(],"dictations":0,"audioSeconds":null,"longestDictationS":null,)"
                                 R"("fillersRemoved":null,"restartsFixed":null,"dictionaryHits":null,"lineBreaks":null,)"
                                 R"("categoryShare":null,"busiestHour":null,"longestStreak":0,"currentStreak":0})");
}

// Six rows of one owner, plus rows of the empty owner that must not leak into any figure.
TEST_F(HistoryStats, FiguresOfAnOwner) {
    platform::testing::TimeZoneScope oslo("Europe/Oslo");
    *signed_in = "user-1";
    day("user-1", "2026-02-20", 10, 2, 10, 4000, 2500, 1);  // a Friday
    day("user-1", "2026-02-23", 5, 1);                      // the Monday after: the weekend does not break it
    day("user-1", "2026-02-24", 0, 0);
    day("user-1", "2026-03-02", 4, 1);
    day("user-1", "2026-03-03", 6, 1);
    day("user-1", "2026-03-04", 8, 1);                      // today, 5 March, has nothing yet
    day("", "2026-03-05", 99, 9);
    // Hours 14 and 9 tie at 20 words, and the earlier one is expected. Of the kinds, 'spill' is
    // left out of the shares and 'dokument' has no words, so the whole is 40: 30/40 is 0.75 and
    // 10/40 is 0.25.
    sql("INSERT INTO sorvi_stats_hour (eier, hour, words) VALUES ('user-1', 14, 20), ('user-1', 9, 20), ('user-1', 8, "
        "3), ('', 7, 99);"
        "INSERT INTO sorvi_stats_kind (eier, kind, words) VALUES ('user-1', 'annet', 10), ('user-1', 'epost', 30), "
        "('user-1', 'spill', 50), ('user-1', 'dokument', 0)");
    // Three days are asked for but fourteen come back, reaching to the owner's first row on 20
    // February, with a 0 for each day without words.
    std::string by_day;
    const std::pair<const char*, int> days[] = {{"2026-02-20", 10}, {"2026-02-21", 0}, {"2026-02-22", 0},
                                                {"2026-02-23", 5},  {"2026-02-24", 0}, {"2026-02-25", 0},
                                                {"2026-02-26", 0},  {"2026-02-27", 0}, {"2026-02-28", 0},
                                                {"2026-03-01", 0},  {"2026-03-02", 4}, {"2026-03-03", 6},
                                                {"2026-03-04", 8},  {"2026-03-05", 0}};
    for (const auto& [d, w] : days)
        by_day += std::string(by_day.empty() ? "" : ",") + R"({"day":")" + d + R"(","words":)" + std::to_string(w) + "}";
    // 10 timed words took 4000 ms, so 33 words make 13 200 ms, given as 13 s. The longest
    // dictation of 2500 ms is given as 3 s. Six rows give 6 × 3 = 18 fillers. The streak of 3 is 2
    // to 4 March; the earlier one, Friday and Monday, ends at 2 because Tuesday has no words.
    EXPECT_EQ(stats_json(3), R"({"wordsTotal":33,"wordsByDay":[)" + by_day +
                                 R"(],"dictations":6,"audioSeconds":13,"longestDictationS":3,"fillersRemoved":18,)"
                                 R"("restartsFixed":12,"dictionaryHits":6,"lineBreaks":24,)"
                                 R"("categoryShare":{"epost":0.75,"annet":0.25},"busiestHour":9,"longestStreak":3,)"
                                 R"("currentStreak":3})");
}

TEST_F(HistoryStats, FewDictationsAndALongPast) {
    platform::testing::TimeZoneScope oslo("Europe/Oslo");
    *signed_in = "user-2";
    day("user-2", "2006-01-02", 7, 1, 7, 600, 600);
    day("user-2", "2026-03-05", 3, 1);
    sql("INSERT INTO sorvi_stats_hour (eier, hour, words) VALUES ('user-2', 13, 10)");
    auto s = commands::history::sorvi_get_stats(*history, {0});
    ASSERT_TRUE(s);
    // The list is capped at 3660 days counting today, so it starts in 2016 although the first row
    // is from 2006.
    EXPECT_EQ(s->words_by_day.size(), 3660u);
    EXPECT_EQ(s->words_by_day.front().day, "2016-02-27");
    EXPECT_EQ(s->words_by_day.back(), (sorvi::stats::DayWords{"2026-03-05", 3}));
    // There is an hour row, but two dictations are too few for a busiest hour; the six of the test
    // above were enough.
    EXPECT_EQ(s->busiest_hour, std::nullopt);
    EXPECT_EQ(s->audio_seconds, std::nullopt);        // the measured day lies outside the window
    EXPECT_EQ(s->longest_dictation_s, std::nullopt);  // under a second
    // Both rows carry a count of 3, but neither has a tallied dictation, so the figure is unknown.
    EXPECT_EQ(s->fillers_removed, std::nullopt);
    EXPECT_EQ(s->category_share, std::nullopt);
    // 7 + 3: the total includes the day from 2006 that the list of days leaves out.
    EXPECT_EQ(s->words_total, 10u);
    EXPECT_EQ(s->current_streak, 1u);
    EXPECT_EQ(s->longest_streak, 1u);
}

}  // namespace
}  // namespace history_test
