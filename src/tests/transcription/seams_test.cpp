// Words a decoder heard twice across a seam or inside one piece, removed
// unless the partner or the speaking rate says they were spoken twice.
#include <gtest/gtest.h>

#include "managers/transcription/dictation/seams.h"

namespace managers::transcription::dictation {
namespace {

// One row's input in the order SeamPiece takes it. The loop below copies the fields across by
// position, so reordering them here changes what the function is given.
struct Piece {
    std::string text;
    // What the partner heard for this piece, if it was asked. With nullopt the speaking rate alone
    // decides. With a text, hearing the words once or twice decides: at 300 ms "vi ses i morgen
    // tidlig" is far too fast to be real, yet it stays when the partner heard the words again.
    std::optional<std::string> marks;
    // Spoken length, the measure for the rate. The rows fit this test: words minus half the
    // repeat, against the rate times the seconds. Eight words with a doubled four give 8 - 2 = 6;
    // at 2.6 w/s, 2000 ms allows 5.2, so the block goes, while 2400 ms allows 6.24, so it stays.
    std::uint32_t ms;
};

struct Case {
    const char* what;
    std::vector<Piece> pieces;
    std::vector<std::string> want;
    // Words dropped from each piece, fillers included, in the order of the pieces.
    std::vector<std::uint64_t> removed;
    // The function's return value, which counts content words only. It can be lower than the sum
    // of `removed`: "Vi, eh, ses i morgen." loses five words but adds four here.
    std::uint64_t total;
};

// The rows sit close to both sides of each limit, so a small change to a rate, a minimum length or
// the choice of reference flips one of them. In the filler row the third piece is compared with
// the first, across "eh mm.", and "y z v w" matches even though "Eh," stands in the middle.
TEST(SeamRepeats, Table) {
    const Case cases[] = {
        {"five words heard again, spoken fast: removed",
         {{"a b c d e f g h i j", std::nullopt, 4000}, {"f g h i j k l", std::nullopt, 1000}},
         {"a b c d e f g h i j", "k l"}, {0, 5}, 5},
        {"the same at a slow rate: kept (7 - 2.5 < 2.5 w/s x 2.8 s)",
         {{"a b c d e f g h i j", std::nullopt, 4000}, {"f g h i j k l", std::nullopt, 2800}},
         {"a b c d e f g h i j", "f g h i j k l"}, {0, 0}, 0},
        {"three words are no repeat",
         {{"a b c d e f g", std::nullopt, 4000}, {"e f g h", std::nullopt, 300}}, {"a b c d e f g", "e f g h"}, {0, 0}, 0},
        {"a piece of fillers is never the reference",
         {{"x y z Eh, v w", std::nullopt, 4000}, {"eh mm.", std::nullopt, 500}, {"y z v w q", std::nullopt, 300}},
         {"x y z Eh, v w", "eh mm.", "q"}, {0, 0, 4}, 4},
        {"the largest overlap wins",
         {{"z a b a b a b", std::nullopt, 4000}, {"a b a b a b y", std::nullopt, 300}}, {"z a b a b a b", "y"}, {0, 6}, 6},
        {"the repeat counts by content words, its fillers go with it",
         {{"vi ses i morgen", std::nullopt, 4000}, {"Vi, eh, ses i morgen. Ha det", std::nullopt, 300}},
         {"vi ses i morgen", "Ha det"}, {0, 5}, 4},
        {"under 1.5 s elsewhere the rate is 2.6 w/s",
         {{"a b c d", std::nullopt, 1000}, {"a b c d e f", std::nullopt, 1500}}, {"a b c d", "e f"}, {0, 4}, 4},
        {"... and at 1.7 s of speech it keeps them",
         {{"a b c d", std::nullopt, 1000}, {"a b c d e f", std::nullopt, 1700}}, {"a b c d", "a b c d e f"}, {0, 0}, 0},
        {"the partner heard the four words twice: kept",
         {{"vi ses i morgen", "Vi ses i morgen.", 4000}, {"vi ses i morgen tidlig", "Vi ses i morgen tidlig.", 300}},
         {"vi ses i morgen", "vi ses i morgen tidlig"}, {0, 0}, 0},
        {"the partner heard them once: removed",
         {{"vi ses i morgen", "Vi ses i morgen.", 4000}, {"vi ses i morgen tidlig", "Tidlig.", 300}},
         {"vi ses i morgen", "tidlig"}, {0, 4}, 4},
        {"a doubled block inside a piece, spoken fast",
         {{"vi går nå hjem vi går nå hjem", std::nullopt, 2000}}, {"vi går nå hjem"}, {4}, 4},
        {"... spoken slowly: kept", {{"vi går nå hjem vi går nå hjem", std::nullopt, 2400}},
         {"vi går nå hjem vi går nå hjem"}, {0}, 0},
        {"... that the partner heard twice: kept",
         {{"vi går nå hjem vi går nå hjem", "Vi går nå hjem, vi går nå hjem.", 2000}},
         {"vi går nå hjem vi går nå hjem"}, {0}, 0},
        {"seven words are never checked", {{"a b c a b c d", std::nullopt, 500}}, {"a b c a b c d"}, {0}, 0},
        {"a block of three is no double", {{"x a b c a b c y z", std::nullopt, 500}}, {"x a b c a b c y z"}, {0}, 0},
        {"untouched texts stay byte for byte",
         {{"a  b\tc", std::nullopt, 500}, {"d   e", std::nullopt, 500}}, {"a  b\tc", "d   e"}, {0, 0}, 0},
    };
    for (const Case& c : cases) {
        std::vector<SeamPiece> pieces;
        // The removed count starts at zero, so what is read back below comes from this call alone.
        for (const auto& p : c.pieces) pieces.push_back({p.text, p.marks, p.ms, 0});
        // The call edits the pieces in place, so it has to come before the texts and counts are
        // collected.
        EXPECT_EQ(remove_seam_repeats(pieces), c.total) << c.what;
        std::vector<std::string> texts;
        std::vector<std::uint64_t> removed;
        for (const auto& p : pieces) {
            texts.push_back(p.text);
            removed.push_back(p.removed);
        }
        // An exact comparison: a piece that loses nothing must keep even its double spaces and
        // tabs, so it may not be split and joined again.
        EXPECT_EQ(texts, c.want) << c.what;
        EXPECT_EQ(removed, c.removed) << c.what;
    }
}

}  // namespace
}  // namespace managers::transcription::dictation
