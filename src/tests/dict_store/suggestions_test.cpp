// Word-list suggestions from corrections: the builder's examples, and the
// commands over a history.db made with the history's own schema.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "history/history_support.h"
#include <fstream>

#include "platform/base/private_file.h"
#include "sorvi/rettinger/rettinger.h"

namespace fs = std::filesystem;
using namespace sorvi::rettinger;
using sorvi::dict_store::SorviDictEntry;
using sorvi::dict_store::SorviDictSource;

namespace {

// Lets a test name only the inputs it is about; by default there are no entries and no dismissed
// keys. The tests below first pin the word tests, then how corrections become suggestions, and
// last the commands that read them from the history and store dismissals.
std::vector<DictSuggestion> build(std::vector<CorrectionPair> pairs, const sorvi::dict_store::Entries& entries = {},
                                  const std::set<std::string>& dismissed = {}) {
    return build_suggestions(pairs, entries, dismissed);
}

TEST(Suggestions, TokensAndWordTests) {
    // Punctuation is cut from the words but still decides where a sentence starts: "Oslo" after a
    // comma does not start one, "ja" after the exclamation mark does.
    auto t = tokenize("Hei, Oslo! (ja)");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].raw, "Hei");
    EXPECT_TRUE(t[0].sentence_start);
    EXPECT_EQ(t[1].raw, "Oslo");
    EXPECT_FALSE(t[1].sentence_start);
    EXPECT_EQ(t[2].raw, "ja");
    EXPECT_TRUE(t[2].sentence_start);
    // Dots or dashes standing alone give no token, so index 1 is "nå", and it still counts as the
    // start of a sentence.
    EXPECT_EQ(tokenize("... Ærlig: -- nå")[0].lower, "ærlig");
    EXPECT_TRUE(tokenize("... Ærlig: -- nå")[1].sentence_start);

    for (const char* w : {"5", "to", "tre", "tjueen", "første", "halvannen", "én", "hundre"}) EXPECT_TRUE(is_number_word(w)) << w;
    for (const char* w : {"og", "oslo", "tensor"}) EXPECT_FALSE(is_number_word(w)) << w;
    for (const char* w : {"ikke", "ikkje", "aldri", "don't", "can\u2019t", "ingensteds"}) EXPECT_TRUE(is_negation_word(w)) << w;
    // A word that merely begins with a negation is not one, though "ingensteds" above is.
    EXPECT_FALSE(is_negation_word("ingenmannsland"));
    for (const char* w : {"NRK", "A4B", "TV-2", "ÆØÅ"}) EXPECT_TRUE(is_acronym(w)) << w;
    // One capital is too few, as in "A4" against "A4B", and a lowercase letter rules a word out.
    for (const char* w : {"A4", "Nrk", "iPhone", "2"}) EXPECT_FALSE(is_acronym(w)) << w;
    // The key is the heard form, ">" and the word, both trimmed and lowercased. With no heard form
    // the part before ">" is empty. Dismissals are stored under these keys, so a new format would
    // bring dismissed suggestions back.
    EXPECT_EQ(suggestion_key("TensorFlow", " Tensor flow"), "tensor flow>tensorflow");
    EXPECT_EQ(suggestion_key("Oslo", std::nullopt), ">oslo");
}

TEST(Suggestions, ThePartsExamples) {
    // Only the case differs and the word stands inside the sentence, so one correction is enough
    // for a strong suggestion without a spoken form. At the start of a sentence, as below, a
    // capital says nothing about the word.
    auto s = build({{"vi kjørte til oslo i går", "vi kjørte til Oslo i går"}});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], (DictSuggestion{"Oslo", 1, sorvi::dict_store::SorviDictKind::ord, {}, true}));
    EXPECT_TRUE(build({{"oslo er fin.", "Oslo er fin."}}).empty());

    s = build({{"vi bruker tensor flow", "vi bruker TensorFlow"}});
    ASSERT_EQ(s.size(), 1u);
    // Two heard words became one, so the suggestion is a replacement with the heard form as its
    // spoken form.
    EXPECT_EQ(s[0], (DictSuggestion{"TensorFlow", 1, sorvi::dict_store::SorviDictKind::erstatt, {"tensor flow"}, true}));

    // None of these may become an entry: a prefix that turns the meaning round, changed numbers in
    // words or digits, a changed negation, and a sentence rewritten so far that its words no
    // longer pair up, even though "oslo" also got its capital.
    for (auto [a, b] : std::initializer_list<std::pair<const char*, const char*>>{
             {"det er lovlig her", "det er ulovlig her"},
             {"vi kommer to dager", "vi kommer tre dager"},
             {"vi kommer 5 dager", "vi kommer 6 dager"},
             {"det er ikke sant", "det er ikkje sant"},
             {"møtet med oslo kommune var i går", "Vi snakket med Oslo i dag om alt"}})
        EXPECT_TRUE(build({{a, b}}).empty()) << a;

    // Counts, strength and one replacement per heard form.
    const CorrectionPair volkra{"vi bruker volkra nå", "vi bruker vokra nå"};
    s = build({volkra, volkra, volkra});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].times, 3u);
    EXPECT_TRUE(s[0].strong);
    s = build({volkra});
    ASSERT_EQ(s.size(), 1u);
    // Unlike a change of case, a replacement of one similar word by another is not strong after a
    // single correction.
    EXPECT_FALSE(s[0].strong);
    const CorrectionPair other{"vi bruker volkra nå", "vi bruker volkraft nå"};
    s = build({other, volkra, volkra});
    // Both corrections start from "volkra", and a heard form can have only one replacement. Two
    // against one decides for "vokra", although the other came first.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].word, "vokra");
    s = build({other, volkra});
    ASSERT_EQ(s.size(), 1u);
    // With one correction each, the pair given first wins.
    EXPECT_EQ(s[0].word, "volkraft");

    // Entries already there hide a suggestion; disabled ones do not.
    SorviDictEntry e{"x", sorvi::dict_store::SorviDictKind::erstatt, {" Volkra "}, "Vokra", true, SorviDictSource::manuell, 0};
    // The entry's spoken form is compared without spaces and case, so " Volkra " covers "volkra".
    EXPECT_TRUE(build({volkra}, {e}).empty());
    e.enabled = false;
    EXPECT_EQ(build({volkra}, {e}).size(), 1u);
    SorviDictEntry oslo{"y", sorvi::dict_store::SorviDictKind::ord, {}, "Oslo", true, SorviDictSource::manuell, 0};
    EXPECT_TRUE(build({{"vi kjørte til oslo i går", "vi kjørte til Oslo i går"}}, {oslo}).empty());
    EXPECT_TRUE(build({volkra}, {}, {"volkra>vokra"}).empty());

    // Twelve at most, strong first, then times, then the word.
    std::vector<CorrectionPair> many;
    // Fifteen words, "Zeda" to "Zedo", each corrected once and only in case.
    for (int i = 0; i < 15; ++i) {
        const std::string tail = std::string("ed") + static_cast<char>('a' + i);
        many.push_back({"vi møtte z" + tail + " i går", "vi møtte Z" + tail + " i går"});
    }
    // Added last but corrected twice, so it can come first only through the sorting. It takes one
    // of the twelve places and leaves eleven, "Zeda" to "Zedk".
    many.push_back(volkra);
    many.push_back(volkra);
    s = build(many);
    ASSERT_EQ(s.size(), 12u);
    EXPECT_EQ(s[0].word, "vokra");
    EXPECT_EQ(s[1].word, "Zeda");
    EXPECT_EQ(s[11].word, "Zedk");
}

struct SuggestionCommands : history_test::HistoryFixture {
    SuggestionApp app;
    void SetUp() override {
        open();
        app.words.data_dir = [d = dir]() -> std::expected<fs::path, std::string> { return d; };
        // The history is looked up at each call through the fixture, so the app follows whatever
        // the fixture holds at that time.
        app.history = [this] { return history; };
    }
    // Inserts a row directly, with the same time for the recording and the correction; an empty
    // owner is stored as NULL. A failed insert ends only this helper and not the test, as
    // ASSERT_TRUE returns from the function it stands in.
    void row(const std::string& dictated, const std::optional<std::string>& processed, const std::string& corrected,
             std::int64_t at, const std::string& owner = "") {
        auto c = conn();
        ASSERT_TRUE(c.execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, "
                              "post_processed_text, corrected_text, corrected_at, eier) VALUES ('f', ?1, 't', ?2, ?3, ?4, ?5, ?6)",
                              at, dictated, managers::history::opt(processed), corrected, at,
                              owner.empty() ? managers::history::Value(nullptr) : managers::history::Value(owner)));
    }
};

TEST_F(SuggestionCommands, PairsComeFromTheOwnersCorrectedRowsNewestFirst) {
    row("vi bruker volkra nå", std::nullopt, "vi bruker vokra nå", 10);
    // The processed text is what the user saw and corrected, so it is used in place of the raw
    // "rått".
    row("rått", "vi kjørte til oslo i går", "vi kjørte til Oslo i går", 20);
    // Neither of the next two rows may give a pair: the first has an empty correction, the second
    // belongs to another owner.
    row("vi kjørte til bergen", std::nullopt, "", 30);
    row("vi kjørte til bergen", std::nullopt, "vi kjørte til Bergen", 40, "someone");
    auto pairs = correction_pairs(app);
    ASSERT_TRUE(pairs) << pairs.error();
    ASSERT_EQ(pairs->size(), 2u);
    EXPECT_EQ((*pairs)[0].dictated, "vi kjørte til oslo i går");
    EXPECT_EQ((*pairs)[1].dictated, "vi bruker volkra nå");
    auto s = sorvi_dict_suggestions(app);
    ASSERT_TRUE(s);
    // Both were corrected once, and "Oslo" comes first because it is strong.
    EXPECT_EQ(strict_json::to_text(*s),
              R"([{"word":"Oslo","times":1,"kind":"ord","spoken":[],"strong":true},{"word":"vokra","times":1,"kind":"erstatt","spoken":["volkra"],"strong":false}])");

    SuggestionApp none;
    EXPECT_EQ(sorvi_dict_suggestions(none).error(), "history unavailable");
}

TEST_F(SuggestionCommands, DismissalsAreKeptSortedPrivateAndNeverLost) {
    ASSERT_TRUE(sorvi_dict_suggestion_dismiss(app.words, "TensorFlow", "Tensor flow"));
    ASSERT_TRUE(sorvi_dict_suggestion_dismiss(app.words, "Oslo", std::nullopt));
    // An empty heard form gives the same key as none, so this repeats the dismissal above and the
    // file holds two keys.
    ASSERT_TRUE(sorvi_dict_suggestion_dismiss(app.words, "Oslo", ""));
    const fs::path f = dir / "ordforslag-avvist.json";
    EXPECT_EQ(*platform::read_file(f), R"([">oslo","tensor flow>tensorflow"])");
    struct stat st{};
    ::stat(f.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_rejected(app.words)->count("tensor flow>tensorflow"), 1u);

    // Each thread reads the file, adds a key and writes it back. If two of these overlapped, one
    // key would be lost and the count would fall short of 8 + 2 = 10.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i] { (void)sorvi_dict_suggestion_dismiss(app.words, "w" + std::to_string(i), std::nullopt); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_rejected(app.words)->size(), 10u);

    // Of a damaged file each key that still reads stays, once it is kept aside.
    std::ofstream(f) << R"([">a", 3, ">b")";
    // The text has no closing bracket and 3 is not a string, yet both keys are recovered, and the
    // file is then written again as a whole list.
    EXPECT_EQ(load_rejected(app.words), (std::set<std::string>{">a", ">b"}));
    EXPECT_EQ(*platform::read_file(f), R"([">a",">b"])");
    app.words.data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("x")); };
    // The folder's own message, "x", is not passed on; the caller gets a fixed text.
    EXPECT_EQ(sorvi_dict_suggestion_dismiss(app.words, "a", std::nullopt).error(), "no app data");
}

}  // namespace
