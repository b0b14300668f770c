// Finding the pasted span in a field, and the watch that learns from the
// user's edits, with the scriptable field and a manual clock.
#include <gtest/gtest.h>

#include "history/history_support.h"
#include "platform/testing/log_capture.h"
#include "sorvi/auto_rett/auto_rett.h"

using namespace sorvi::auto_rett;
using platform::accessibility::CharRange;
using platform::accessibility::FakeField;
using platform::accessibility::FakeTextFields;

namespace {

SpanRead in_field(const std::string& field, const std::string& pasted, std::int64_t expected = 0) {
    return find_in_window(field, 0, expected, pasted);
}

TEST(PastedSpan, FindsJudgesAndPlacesTheSpan) {
    struct Case {
        const char* field;
        const char* pasted;
        Verdict verdict;
        std::uint32_t w, p;
        const char* text;
    } cases[] = {
        {"vi møtes klokka elleve", "vi møtes klokka ti", Verdict::edited, 3, 4, "vi møtes klokka elleve"},
        {"hei ola", "Hei Ola.", Verdict::edited, 2, 2, "hei ola"},
        {"okei da", "ok", Verdict::gone, 0, 1, ""},
        {"Før:  vi   møtes klokka ti  etter", "vi møtes klokka ti", Verdict::unchanged, 4, 4, ""},
        {"helt andre ord her nå vi", "vi møtes klokka ti i morgen", Verdict::gone, 1, 6, ""},
        {"vi møtes ikke i det hele tatt på fredag klokka ti", "vi møtes klokka ti", Verdict::rewritten, 2, 4, ""},
        {"vi møtes │ klokka ti ─", "vi møtes klokka ti", Verdict::rewritten, 4, 4, ""},
    };
    for (const auto& c : cases) {
        auto r = in_field(c.field, c.pasted);
        EXPECT_EQ(r.verdict, c.verdict) << c.field;
        EXPECT_EQ(r.matched, c.w) << c.field;
        EXPECT_EQ(r.pasted_words, c.p) << c.field;
        if (c.verdict == Verdict::edited) { EXPECT_EQ(r.text, c.text); }
    }
    // UTF-16 positions: a character outside the BMP counts two units.
    const std::string before = "Notat 😀 om møtet: ";
    auto r = in_field(before + "vi møtes klokka ti. Mer tekst her.", "vi møtes klokka ti.", utf16_length(before));
    EXPECT_EQ(r.verdict, Verdict::unchanged);
    EXPECT_EQ(r.start, static_cast<std::int64_t>(utf16_of(before).size()));
    EXPECT_EQ(r.start, 19);
    EXPECT_EQ(r.length, 19);
    // Twice in the field: the copy nearest the expected start.
    const std::string once = "vi møtes klokka ti. ";
    r = in_field(once + once, "vi møtes klokka ti.", utf16_length(once));
    EXPECT_EQ(r.start, utf16_length(once));
    r = in_field(once + once, "vi møtes klokka ti.", 0);
    EXPECT_EQ(r.start, 0);

    EXPECT_EQ(utf8_of(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_of(utf16_of("ø😀")), "ø😀");
}

TEST(PastedSpan, ReadsTheFieldAroundTheExpectedPlace) {
    const std::string pasted = "vi møtes klokka ti";
    const auto n = utf16_length(pasted);
    FakeField::State s;
    s.text = utf16_of(std::string(10'000 + pasted.size(), 'x') + " " + pasted);
    FakeField field(s);
    EXPECT_FALSE(find_pasted_span(field, pasted, n, std::nullopt));  // no selection, far too long
    field.change([&](FakeField::State& st) { st.selection = CharRange{static_cast<std::int64_t>(st.text.size()), 0}; });
    auto r = find_pasted_span(field, pasted, n, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->verdict, Verdict::unchanged);
    EXPECT_EQ(r->start, static_cast<std::int64_t>(s.text.size()) - n);
    auto again = find_pasted_span(field, pasted, n, Hint{r->start, r->length});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->start, r->start);
    field.change([](FakeField::State& st) { st.readable = false; });
    EXPECT_FALSE(find_pasted_span(field, pasted, n, Hint{r->start, r->length}));
}

// ---- the watch ----

struct Watching : history_test::HistoryFixture {
    platform::testing::LogCapture logs;
    std::shared_ptr<FakeTextFields> fields = std::make_shared<FakeTextFields>();
    std::shared_ptr<FakeField> field;
    std::atomic<std::uint64_t> keys{0};
    std::atomic<std::int32_t> front{4242};
    WatchApp app;
    std::int64_t entry = 0;

    void SetUp() override {
        open();
        set_learning(true);
        sql("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
            "VALUES ('f', 1, 't', 'vi møtes klokka ti')");
        entry = int_of("SELECT max(id) FROM transcription_history");
        app.clock = clock;
        app.fields = fields;
        app.learning_on = [] { return true; };
        app.frontmost = [this] { return Frontmost{front.load(), std::string("com.example.notes")}; };
        app.own_pid = 1;
        app.key_presses = [this] { return keys.load(); };
        app.app_kind = [] { return std::string("dokument"); };
        app.store = [this](std::int64_t id, std::optional<std::string> text, const std::string& detail) {
            return managers::history::apply_auto_correction({&run.host, history, id}, std::move(text), detail);
        };
    }
    void TearDown() override {
        cancel_watch();
        for (int i = 0; i < 400 && watch_running(); ++i) {
            clock->advance(std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void paste(const std::string& text, const std::string& before = "Notat: ") {
        FakeField::State s;
        s.text = utf16_of(before + text);
        s.selection = CharRange{static_cast<std::int64_t>(s.text.size()), 0};
        s.pid = 4242;
        field = std::make_shared<FakeField>(s);
        fields->focus(field);
        start_watch(app, text, entry);
    }
    void edit(const std::string& whole) {
        field->change([&](FakeField::State& s) { s.text = utf16_of(whole); });
    }
    // Lets the sleeping watch run `d` on.
    void step(std::chrono::milliseconds d) {
        ASSERT_TRUE(history_test::eventually([&] { return clock->sleepers() > 0 || !watch_running(); }));
        clock->advance(d);
    }
    void reads(int n) {
        ASSERT_TRUE(history_test::eventually([&] { return field->reads() >= n || !watch_running(); }));
    }
    void ended() { ASSERT_TRUE(history_test::eventually([&] { return !watch_running(); })); }
    std::optional<std::string> corrected() {
        return text_of("SELECT corrected_text FROM transcription_history WHERE id = " + std::to_string(entry));
    }
};

TEST_F(Watching, AnEditThenLeavingTheFieldStoresTheCorrection) {
    paste("vi møtes klokka ti");
    step(std::chrono::milliseconds(350));
    reads(1);
    edit("Notat: vi møtes klokka elleve");
    step(std::chrono::milliseconds(750));
    reads(2);
    fields->focus(std::make_shared<FakeField>(FakeField::State{}));
    step(std::chrono::milliseconds(750));
    ended();
    EXPECT_EQ(corrected(), "vi møtes klokka elleve");
    EXPECT_TRUE(logs.has("Auto-rett: entry " + std::to_string(entry) +
                         " in dokument: stored a correction (3 of 4 words kept)"));
    EXPECT_EQ(fields->timeout(), std::chrono::milliseconds(500));
    EXPECT_EQ(fields->flags_set(), std::vector<std::string>{"AXManualAccessibility"});
}

TEST_F(Watching, SecureFieldsAndUnseenPastesAreSkipped) {
    fields->set_secure(true);
    paste("vi møtes klokka ti");
    step(std::chrono::milliseconds(350));
    ended();
    EXPECT_TRUE(logs.has("skipped: secure field"));
    EXPECT_EQ(field->reads(), 0);
    fields->set_secure(false);

    paste("vi møtes klokka ti");
    edit("Something else entirely now");
    const auto t0 = clock->now();
    step(std::chrono::milliseconds(350));
    reads(1);
    step(std::chrono::milliseconds(400));
    reads(2);
    step(std::chrono::milliseconds(1000));
    ended();
    EXPECT_EQ(field->reads(), 3);
    EXPECT_EQ(clock->now() - t0, std::chrono::milliseconds(1750));
    EXPECT_TRUE(logs.has("skipped: the pasted text was not seen in the field"));
    EXPECT_FALSE(corrected());
}

TEST_F(Watching, TextSentWithEnterIsStoredAsSeenAtReturn) {
    paste("vi møtes klokka ti", "");
    step(std::chrono::milliseconds(350));
    reads(1);
    edit("vi møtes klokka elleve");
    poke_auto_rett();
    reads(2);
    edit("");  // the chat empties its input
    step(std::chrono::milliseconds(250));
    ended();
    EXPECT_EQ(corrected(), "vi møtes klokka elleve");
    EXPECT_TRUE(logs.has("stored a correction (sent with Enter)"));
}

TEST_F(Watching, AFieldLeftAloneEndsAfterTwoMinutes) {
    paste("vi møtes klokka ti");
    step(std::chrono::milliseconds(350));
    reads(1);
    edit("Notat: vi møtes klokka elleve");
    for (int i = 2; watch_running() && i < 400; ++i) {
        step(std::chrono::milliseconds(750));
        reads(i);
    }
    ended();
    EXPECT_LE(field->reads(), 162);
    EXPECT_GE(field->reads(), 160);
    EXPECT_EQ(corrected(), "vi møtes klokka elleve");
}

TEST_F(Watching, ASecondPasteCancelsTheFirstWatch) {
    paste("vi møtes klokka ti");
    step(std::chrono::milliseconds(350));
    reads(1);
    auto first = field;
    first->change([](FakeField::State& s) { s.text = utf16_of("Notat: vi møtes klokka elleve"); });
    paste("noe helt annet");
    ASSERT_TRUE(history_test::eventually([&] { return logs.has("no correction: unchanged"); }));
    EXPECT_FALSE(corrected());
    ASSERT_TRUE(last_paste());
    EXPECT_EQ(last_paste()->pid, 4242);

    // Off: no watch starts, and a failed paste clears the record.
    app.learning_on = [] { return false; };
    paste("vi møtes klokka ti");
    ended();  // the running watch was cancelled, and none started
    start_watch(app, std::nullopt, std::nullopt);
    EXPECT_FALSE(last_paste());
    front = 1;  // the program itself
    app.learning_on = [] { return true; };
    const int lines = logs.count("Auto-rett: entry");
    paste("vi møtes klokka ti");
    ended();
    EXPECT_EQ(logs.count("Auto-rett: entry"), lines);
}

}  // namespace
