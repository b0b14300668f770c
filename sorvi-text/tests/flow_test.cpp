/*
 * Checks how the separator between two stitched pieces of speech is kept, weakened to a comma or
 * dropped. Each case is written in a small layout notation: parse() turns it into parallel lists,
 * join_at_seam() edits those in place, and render() writes them back for comparison. Pauses steer
 * the join but are not rendered, so expected texts carry no "~". The second test covers the word
 * and span checks directly.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sorvi_text/flow.h"

namespace sorvi_text::flow {
namespace {

// "vi skal kjøpe en|. bil i morgen" : words split at spaces, "|x" sets the
// separator after the word before it; "~N" the pause before the next word.
struct Stitched {
    // The lists run in parallel: seps[i] follows words[i], and pauses[i] comes before it. Every
    // word must add one entry to all three.
    std::vector<std::string> words, seps;
    std::vector<std::uint32_t> pauses;
};

Stitched parse(const std::string& layout) {
    Stitched s;
    std::istringstream in(layout);
    std::uint32_t pause = 0;
    for (std::string tok; in >> tok;) {
        // A separator needs a word before it, since back() on an empty list is undefined; a layout
        // may therefore not begin with "|".
        if (tok[0] == '|') s.seps.back() = tok.substr(1);
        else if (tok[0] == '~') pause = static_cast<std::uint32_t>(std::stoul(tok.substr(1)));
        else {
            s.words.push_back(tok);
            s.seps.emplace_back();
            s.pauses.push_back(pause);
            // Cleared so that a pause counts for one word only: in "en |. ~300 bil i", "bil" gets
            // 300 and "i" gets 0.
            pause = 0;
        }
    }
    return s;
}

std::string render(const Stitched& s) {
    std::string out;
    for (std::size_t i = 0; i < s.words.size(); ++i) {
        out += (i ? " " : "") + s.words[i];
        if (!s.seps[i].empty()) out += " |" + s.seps[i];
    }
    return out;
}

std::string joined(const std::string& layout) {
    Stitched s = parse(layout);
    join_at_seam(s.words, s.seps, s.pauses);
    return render(s);
}

TEST(FlowAcrossSeams, JoinAtSeam) {
    struct Row {
        const char* in;
        const char* out;
    };
    // Pairs of rows mark the limits. A pause of 300 lets "en bil" join, 1500 keeps the stop.
    // Twelve words before "Og så" give a comma, thirteen keep the stop. "og kjøpte mat til alle"
    // joins with no separator, while the shorter "og kjøpte mat" gets a comma. Capitals are left
    // as they were, as in "at Vi".
    const Row rows[] = {
        {"vi skal kjøpe en |. ~300 bil i morgen", "vi skal kjøpe en bil i morgen"},
        {"vi skal kjøpe en |. ~1500 bil i morgen", "vi skal kjøpe en |. bil i morgen"},
        {"vi kjøpte en |. Hva koster den |?", "vi kjøpte en |. Hva koster den |?"},
        {"han sa at |. Vi kommer i morgen tidlig", "han sa at Vi kommer i morgen tidlig"},
        {"vi dro hjem |. Da var klokka ti", "vi dro hjem |, Da var klokka ti"},
        {"vi møtes 17 |. mai", "vi møtes 17 |. mai"},
        {"vi møtes ca |. ti", "vi møtes ca |. ti"},
        {"jeg tror |, vi rekker det", "jeg tror vi rekker det"},
        {"jeg tror |, kanskje", "jeg tror |, kanskje"},
        {"jeg kjøpte melk |. ~300 Brød og egg |.", "jeg kjøpte melk |, Brød og egg |."},
        {"Ja |. Vi kommer i morgen", "Ja |, Vi kommer i morgen"},
        {"Takk |. Vi kommer i morgen", "Takk |. Vi kommer i morgen"},
        {"vi spiste |. ~500 Og så gikk vi hjem", "vi spiste |, Og så gikk vi hjem"},
        {"vi spiste |. ~500 og kjøpte mat til alle", "vi spiste og kjøpte mat til alle"},
        {"vi spiste |. ~500 og kjøpte mat", "vi spiste |, og kjøpte mat"},
        {"vi spiste |. ~900 Og så gikk vi hjem", "vi spiste |. Og så gikk vi hjem"},
        {"a b c d e f g h i j k l m |. Og så gikk vi hjem til de andre", "a b c d e f g h i j k l m |. Og så gikk vi hjem til de andre"},
        {"a b c d e f g h i j k l |. Og så gikk vi hjem til de andre", "a b c d e f g h i j k l |, Og så gikk vi hjem til de andre"},
        {"ja", "ja"},
    };
    for (const Row& r : rows) EXPECT_EQ(joined(r.in), r.out) << r.in;
}

TEST(FlowAcrossSeams, WordTests) {
    EXPECT_EQ(norm_word("F.eks."), "f.eks");
    EXPECT_EQ(norm_word("17."), "17");
    EXPECT_EQ(norm_word("«Hei»!"), "hei");
    EXPECT_TRUE(is_abbreviation("x", "Kl."));
    EXPECT_TRUE(is_abbreviation("bl", "a"));
    EXPECT_TRUE(is_abbreviation("f", "eks"));
    EXPECT_FALSE(is_abbreviation("x", "a"));

    const std::vector<std::string> w = {"det", "er", "ikke", "sant", "nei"};
    // Both indexes are inclusive, so 2 to 3 is "ikke sant", which needs its commas. "liksom"
    // passes without commas, but not with one on the left side alone.
    EXPECT_TRUE(is_tag_span(w, std::vector<std::string>{"", ",", "", ",", ""}, 2, 3));
    EXPECT_FALSE(is_tag_span(w, std::vector<std::string>{"", "", "", "", ""}, 2, 3));
    const std::vector<std::string> ok = {"ok", "vi", "drar"};
    EXPECT_TRUE(is_tag_span(ok, std::vector<std::string>{",", "", ""}, 0, 0));
    const std::vector<std::string> liksom = {"det", "er", "liksom", "bra"};
    EXPECT_TRUE(is_tag_span(liksom, std::vector<std::string>{"", "", "", ""}, 2, 2));
    EXPECT_FALSE(is_tag_span(liksom, std::vector<std::string>{"", ",", "", ""}, 2, 2));
    EXPECT_FALSE(is_tag_span(liksom, std::vector<std::string>{"", "", ",", ""}, 3, 3));

    // Here the offsets are bytes and the end is exclusive: 0 to 2 is "12". A letter, hyphen or
    // underscore touching the span makes it unfree; a space, a bracket or the edge of the text
    // does not.
    EXPECT_TRUE(tokens::is_free_span("12 kr", 0, 2));
    EXPECT_FALSE(tokens::is_free_span("a12 kr", 1, 3));
    EXPECT_FALSE(tokens::is_free_span("-12", 1, 3));
    EXPECT_FALSE(tokens::is_free_span("12_", 0, 2));
    EXPECT_TRUE(tokens::is_free_span("(12)", 1, 3));
}

}  // namespace
}  // namespace sorvi_text::flow
