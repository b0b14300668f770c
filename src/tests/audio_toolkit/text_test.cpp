// The transcription flows' text tools.
#include <gtest/gtest.h>

#include "audio_toolkit/text.h"

namespace text = audio_toolkit::text;

// The pattern folds case beyond ASCII as well and takes at most one mark after the word: "eh,."
// gives "eh,". The ellipsis in "Äh…" is not among the marks and stays out of the match. "c++"
// before a space fails because there is no word boundary between a plus sign and a space.
TEST(FillerPattern, WholeWordsAnyCaseWithOnePunctuationMark) {
    struct Case {
        const char* word;
        const char* subject;
        const char* match;  // null: no match
    } cases[] = {
        {"eh", "Eh, jeg vet ikke", "Eh,"},
        {"eh", "sa han eh.", "eh."},
        {"eh", "EH", "EH"},
        {"eh", "ehm", nullptr},
        {"eh", "veh", nullptr},
        {"eh", "eh,. videre", "eh,"},
        {"äh", "Äh… ja", "Äh"},
        {"äh", "mäh", nullptr},
        {"хм", "Хм, да", "Хм,"},
        {"хм", "хмурый", nullptr},
        {"a.b", "axb", nullptr},  // the word is escaped
        {"a.b", "a.b.", "a.b."},
        {"(hm)", "(hm) ja", nullptr},  // \b cannot stand before a bracket
        {"c++", "c++ er", nullptr},
    };
    for (const Case& c : cases) {
        const sorvi_text::Pattern p = text::filler_pattern(c.word);
        const auto m = p.find(c.subject);
        if (c.match == nullptr) {
            EXPECT_FALSE(m) << c.word << " in " << c.subject;
        } else {
            ASSERT_TRUE(m) << c.word << " in " << c.subject;
            // Group 0 is the whole match, so it shows whether the punctuation mark was taken
            // along.
            EXPECT_EQ((*m)[0], c.match) << c.word;
        }
    }
    EXPECT_TRUE(text::try_filler_pattern("ehm"));
    // The byte 0xff cannot occur in UTF-8. The try_ form answers with an empty result, so one bad
    // word in a list need not stop the others.
    EXPECT_FALSE(text::try_filler_pattern("\xff")) << "a word that does not compile is skipped";
}

TEST(TextUtilities, NormalizeKeyAndCustomWordKeys) {
    // Hyphens and spaces drop out while accented letters stay as they are.
    EXPECT_EQ(text::normalize_key("Café-Bar 2"), "cafébar2");
    EXPECT_EQ(text::normalize_key("İstanbul"), "i\u0307stanbul");  // one character lower-cases into two
    EXPECT_EQ(text::normalize_key("\u00a9\u00aa\u00b2 ΣΑ"), "\u00aa\u00b2σα");  // © never counts; ª and ² do
    EXPECT_EQ(text::normalize_key("..."), "");

    // Each key carries the index of its word, and a word may give none, one or two. "R&D" gives
    // "rd" with the sign dropped and "randd" with it read as "and". For "&" the dropped form is
    // empty, so only "and" is left. "..." and the two words with a non-ASCII letter give no key,
    // yet still take up an index.
    const std::vector<std::string> words = {"Café-Bar 2", "R&D", "Tripletex", "&", "A&", "...", "Øst"};
    const std::vector<text::CustomWordKey> want = {
        {"rd", 1}, {"randd", 1}, {"tripletex", 2}, {"and", 3}, {"a", 4}, {"aand", 4}};
    EXPECT_EQ(text::custom_word_keys(words), want);
}

TEST(TextUtilities, SplitAffixes) {
    struct Case {
        const char* token;
        const char* lead;
        const char* trail;
    } cases[] = {
        {"«Ødegård»,", "«", "»,"},
        {"...", "...", "..."},
        {"ord", "", ""},
        {"(2024)?", "(", ")?"},
        {"\u00a9x\u00a9", "\u00a9", "\u00a9"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        // A token without a letter or digit, such as "...", comes back whole as both lead and
        // trail, so putting the two around a replacement would double it.
        const auto [lead, trail] = text::split_affixes(c.token);
        EXPECT_EQ(lead, c.lead) << c.token;
        EXPECT_EQ(trail, c.trail) << c.token;
    }
}

// The flag goes in and comes out: the first letter or digit uses it up, even a digit that has no
// capital. Text without either leaves it set for the next piece. A capital may be longer than its
// letter, as "ß" becomes "SS".
TEST(TextUtilities, AppendCapitalized) {
    struct Case {
        const char* piece;
        bool flag;
        const char* out;
        bool flag_after;
    } cases[] = {
        {"  ødegård", true, "  Ødegård", false},
        {"...", true, "...", true},
        {"", true, "", true},
        {"ødegård", false, "ødegård", false},
        {"«straße»", true, "«Straße»", false},
        {"ßtart", true, "SStart", false},
        {"1 ting", true, "1 ting", false},
    };
    for (const Case& c : cases) {
        // Text already in the output must stay as it is.
        std::string out = "> ";
        bool flag = c.flag;
        text::append_capitalized(out, c.piece, flag);
        EXPECT_EQ(out, std::string("> ") + c.out) << c.piece;
        EXPECT_EQ(flag, c.flag_after) << c.piece;
    }
}

// Cuts at the first "-" or "_", then replaces a few codes by exact match: "no-NB" becomes "no",
// then "nb". Upper-case "NO" and the longer "nob" match no entry and pass through.
TEST(TextUtilities, NormalizeLanguageCode) {
    const std::pair<const char*, const char*> table[] = {
        {"no-NB", "nb"}, {"zh_Hant", "zh"}, {"NO", "NO"}, {"no", "nb"},  {"tl", "fil"}, {"iw-IL", "he"},
        {"jw", "jv"},    {"nn", "nn"},      {"", ""},     {"-x", ""},    {"en-US_x", "en"}, {"nob", "nob"},
    };
    for (auto [in, want] : table) EXPECT_EQ(text::normalize_language_code(in), want) << in;
}

TEST(TextUtilities, UnspacedScriptClassIsTheChunkersOne) {
    EXPECT_TRUE(text::is_unspaced_script_char(U'語'));
    EXPECT_FALSE(text::is_unspaced_script_char(U'å'));
}

// The first letter's own code does not swallow the next one: in "pfister" the f still gives a 1.
// Equal codes with an h between them count once (s and c in "ashcraft"), but a vowel separates
// them, as in "honeyman". Short codes are filled up with zeros.
TEST(CustomWords, Soundex) {
    struct Case {
        const char* word;
        const char* code;
    } cases[] = {{"pfister", "p123"}, {"ashcraft", "a261"}, {"robert", "r163"}, {"rupert", "r163"},
                 {"tymczak", "t522"}, {"lee", "l000"},      {"honeyman", "h555"}, {"a", "a000"}};
    for (const Case& c : cases) EXPECT_EQ(text::soundex(c.word), c.code) << c.word;
}

// A score is the edit distance over the length, lowered when both words sound alike, and must lie
// below the threshold. "kudernetas" scores 2 / 10 = 0.2 and misses 0.18, while "kubernaxes" has
// the same distance but sounds alike and passes. Punctuation around the match is kept, and so is
// text already in capitals. Whitespace comes out as single spaces even where no word matches.
TEST(CustomWords, Correction) {
    struct Case {
        std::vector<std::string> words;
        const char* in;
        const char* out;
    } cases[] = {
        {{"OpenAI"}, "we use open ai now", "we use OpenAI now"},
        // No two-word match across the comma; "Open," alone sounds like it.
        {{"OpenAI"}, "we use Open, AI now", "we use OpenAI, AI now"},
        {{"OpenAI"}, "OPENAI rocks", "OPENAI rocks"},
        {{"OpenAI"}, "(Openai.) rocks", "(OpenAI.) rocks"},
        {{"OpenAI"}, "openai", "OpenAI"},
        {{"Kubernetes"}, "we run kubernetis", "we run Kubernetes"},
        {{"Kubernetes"}, "we run Kubernetis", "we run Kubernetes"},
        {{"Kubernetes"}, "we run kudernetas", "we run kudernetas"},  // 2 in 10, sounds differ
        {{"Kubernetes"}, "we run kubernaxes", "we run Kubernetes"},  // 2 in 10, sounds alike
        {{"Kubernetes"}, "we run kubernetas", "we run Kubernetes"},  // 1 in 10
        {{"Tyrone"}, "tyroan", "Tyrone"},                          // 2 in 6, but sounds alike
        {{"Bjørn"}, "bjorn", "bjorn"},
        {{"Bjorn"}, "bjørn", "bjørn"},
        {{"Kubernetes", "Kubernetas"}, "kubernetis", "Kubernetes"},  // equal scores: the earlier word
        {{"R&D"}, "r and d", "R&D"},
        {{"R&D"}, "R and D.", "R&D."},
        {{"Xx"}, "the\ntext  here", "the text here"},
        {{"Tripletex"}, "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(text::correct_custom_words(c.in, c.words, 0.18), c.out) << c.in;
    // Two letters of ten differ and the sounds do too, so the score is exactly 0.2. This call and
    // the next pin the comparison as strictly below.
    EXPECT_EQ(text::correct_custom_words("kudernetis", {"Kubernetes"}, 0.2), "kudernetis")
        << "a score at the threshold does not count";
    EXPECT_EQ(text::correct_custom_words("kudernetis", {"Kubernetes"}, 0.21), "Kubernetes");
    // Both words match exactly, "Brand" on one token and "Brandnew" on two. Taking the shorter
    // would leave "new" behind.
    EXPECT_EQ(text::correct_custom_words("brand new", {"Brandnew", "Brand"}, 0.18), "Brandnew")
        << "the longer window wins a tie";
}
