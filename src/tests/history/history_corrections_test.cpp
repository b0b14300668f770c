// The owner's corrections: by hand from the page and found by the watcher.
#include "history_support.h"

namespace history_test {
namespace {

// The tests send corrections down two routes, set_entry_correction and apply_auto_correction, and
// then read the row itself to see what was stored. SetUp leaves one row whose raw and
// post-processed texts differ, and the tables of cases reuse it. For that reason the loops first
// put the correction columns into a known state by plain SQL and empty the event list, then act
// and compare.
struct HistoryCorrections : HistoryFixture {
    std::int64_t id = 0;
    void SetUp() override {
        open();
        set_learning(true);
        id = insert_row("orvik-1.wav", kStart, "hei på deg", std::nullopt, ", post_processed_text", ", 'Hei på deg.'");
    }
    // A null text also writes NULL to corrected_at; otherwise the time is 1, which no call under
    // test would write. The strings are pasted between single quotes, so they must not hold an
    // apostrophe.
    void set_correction(const char* text, const char* source) {
        sql(std::string("UPDATE transcription_history SET corrected_text = ") + (text ? "'" + std::string(text) + "'" : "NULL") +
            ", correction_source = " + (source ? "'" + std::string(source) + "'" : "NULL") +
            ", corrected_at = " + (text ? "1" : "NULL") + " WHERE id = " + std::to_string(id));
    }
    // Joining NULL with || gives NULL for the whole string, so COALESCE puts '-' in its place. A
    // row without a correction reads "-|-|-", and one set by hand here reads "Hei du.|manuell|1".
    std::string state() {
        return *text_of("SELECT COALESCE(corrected_text, '-') || '|' || COALESCE(correction_source, '-') || '|' || "
                        "COALESCE(corrected_at, '-') FROM transcription_history WHERE id = " +
                        std::to_string(id));
    }
};

TEST_F(HistoryCorrections, ByHand) {
    const std::string nid = valid_national_id(3, 4, 70);
    const std::string at = std::to_string(kStart);
    struct Row {
        std::optional<std::string> text;
        std::string after;
    };
    const std::vector<Row> rows = {
        {"Hei, på deg!", "Hei, på deg!|manuell|" + at},
        {" \tHei på deg.\n", "-|-|-"},                  // only white space differs from the effective text
        {"hei på deg", "hei på deg|manuell|" + at},     // the raw transcription is not the effective text
        {"   ", "-|-|-"},
        {std::nullopt, "-|-|-"},
        {"  ring " + nid + " ", "ring " + kBullets + "|manuell|" + at},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text.value_or("(none)"));
        // Starting from a stored automatic correction makes both outcomes visible: "-|-|-" proves
        // that the call cleared the columns, and "manuell" that it replaced the source.
        set_correction("før", "auto");
        events.clear();
        auto e = history->set_entry_correction(id, r.text);
        ASSERT_TRUE(e) << e.error().message;
        EXPECT_EQ(state(), r.after);
        // The returned entry must carry what was stored, trimmed and masked, not the text passed
        // in.
        EXPECT_EQ(e->corrected_text, text_of("SELECT corrected_text FROM transcription_history WHERE id = " +
                                             std::to_string(id)));
        EXPECT_EQ(e->post_processed_text, "Hei på deg.");
        // Clearing a correction sends one update as well, just like storing one.
        EXPECT_EQ(events.history_actions(), (std::vector<std::string>{"updated:" + std::to_string(id)}));
    }
}

TEST_F(HistoryCorrections, UnknownAndForeignEntriesAreNotFound) {
    const std::int64_t foreign = insert_row("orvik-2.wav", kStart, "annen eier", std::string("user-9"));
    // A missing id and another owner's row must give the same message, so the reply does not tell
    // that the foreign row exists.
    for (std::int64_t target : {id + 1000, foreign}) {
        auto e = history->set_entry_correction(target, std::string("ny"));
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message, "History entry " + std::to_string(target) + " not found");
    }
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history WHERE corrected_text IS NOT NULL"), 0);
    EXPECT_TRUE(events.all().empty());
    *signed_in = "user-9";
    // The same call succeeds once the owner is signed in, so ownership alone caused the refusal
    // above.
    EXPECT_TRUE(history->set_entry_correction(foreign, std::string("ny")));
}

TEST_F(HistoryCorrections, FoundByTheWatcher) {
    struct Row {
        const char* what;
        const char* before_text;
        const char* before_source;
        std::optional<std::string> text;
        bool learning;
        std::string outcome, after;
    };
    // The clock moves 60 seconds on, so a new stamp differs from the 1 that set_correction writes.
    const std::string later = std::to_string(kStart + 60);
    // One message covers several cases: a manual correction, a missing entry, and a text equal to
    // the effective one apart from outer white space.
    const std::string kept = "no correction: a manual one exists, or the entry is gone";
    const std::vector<Row> rows = {
        {"first", nullptr, nullptr, "Hei på deg, Kari.", true, "stored a correction (sent with Enter)",
         "Hei på deg, Kari.|auto|" + later},
        {"after an automatic one", "Hei du.", "auto", "  Hei på deg, Ola. ", true,
         "stored a correction (sent with Enter)", "Hei på deg, Ola.|auto|" + later},
        {"after a manual one", "Hei du.", "manuell", "Hei på deg, Ola.", true, kept, "Hei du.|manuell|1"},
        {"the effective text", nullptr, nullptr, "Hei på deg.", true, kept, "-|-|-"},
        {"the effective text and a line break", nullptr, nullptr, "Hei på deg.\n", true, kept, "-|-|-"},
        {"the raw transcription", nullptr, nullptr, "hei på deg", true, "stored a correction (sent with Enter)",
         "hei på deg|auto|" + later},
        {"only white space", nullptr, nullptr, " \n", true, kept, "-|-|-"},
        {"no change seen", nullptr, nullptr, std::nullopt, true, "no correction: unchanged (sent with Enter)", "-|-|-"},
        {"learning off", nullptr, nullptr, "Hei på deg, Kari.", false, "no correction: the setting was turned off",
         "-|-|-"},
    };
    advance(std::chrono::seconds(60));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        set_correction(r.before_text, r.before_source);
        set_learning(r.learning);
        events.clear();
        const std::string outcome =
            apply_auto_correction({&run.host, history, id}, r.text, " (sent with Enter)");
        EXPECT_EQ(outcome, r.outcome);
        EXPECT_EQ(state(), r.after);
        const bool stored = r.outcome.starts_with("stored");
        EXPECT_EQ(events.history_actions().size(), stored ? 1u : 0u);
    }
    // The last case turned learning off, and the calls below would otherwise stop at that setting.
    set_learning(true);
    // An effective text stored with a trailing line break: a correction that
    // only drops the break is none.
    const std::int64_t broken = insert_row("orvik-3.wav", kStart, "Ja takk.\n\u2003");
    // The stored text ends in a line break and a wide space, so both sides must be compared
    // without outer white space. "Ja takk!" below differs in a real character and is stored.
    EXPECT_EQ(apply_auto_correction({&run.host, history, broken}, std::string("Ja takk."), ""), kept);
    EXPECT_EQ(apply_auto_correction({&run.host, history, broken}, std::string("Ja takk!"), ""), "stored a correction");
    EXPECT_EQ(apply_auto_correction({&run.host, nullptr, id}, std::string("x"), ""), "no correction: history unavailable");
    EXPECT_EQ(apply_auto_correction({&run.host, history, id + 99}, std::string("x"), ""), kept);
}

}  // namespace
}  // namespace history_test
