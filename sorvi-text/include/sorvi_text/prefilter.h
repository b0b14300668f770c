// A cheap test a pattern runs before PCRE2 sees the text: the literal
// pieces every match of the pattern must contain. A text holding none of
// them cannot match, so the pattern's pass over it is skipped.
//
// The needles are read from the pattern's source. Where the source is
// caseless ((?i), (?i:..)) a needle is compared against the text folded by
// `fold`, and a caseless needle holds only characters whose every caseless
// partner `fold` maps to one character (ASCII, å, æ, ø); any other
// character under (?i) ends the literal piece it is in. A source the
// reader does not follow (back-references, \K, verbs, (?x), ...) gets no
// needles: its every pass runs.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvi_text::prefilter {

struct Needles {
    std::vector<std::string> exact;         // compared with the text as it stands
    std::vector<std::string> folded;        // compared with fold(text)
    std::vector<std::string> exact_folded;  // fold() of each of `exact`
};

// The needles of `source` (the rules' syntax, before the word-class
// rewrite); nullopt when no literal is known to be in every match. Those
// of the built-in patterns were read at build time.
std::optional<Needles> needles_of(std::string_view source);
// The same, read from the source now.
std::optional<Needles> read_needles(std::string_view source);

// False only when `text` contains none of the needles.
bool may_match(const Needles& needles, std::string_view text);
// The same for the exact needles alone, searched for directly: for a part
// of a text, where the whole text's summary does not serve.
bool may_match_from(const Needles& needles, std::string_view text);

// is_valid_utf8(text), worked out once for each text whose summary is kept.
bool valid_utf8(std::string_view text);

// One replaced piece: bytes [start, end) of a text became [out_start,
// out_end) of the text made from it.
struct Edit {
    std::size_t start, end, out_start, out_end;
};
// Tells the summaries kept of `before` that `after` is made from it by
// `edits` (left to right, apart): the summary of `after` is patched from
// it, instead of folded and paired whole when a pattern next tests it.
void note_edits(std::string_view before, std::string_view after, std::span<const Edit> edits);

// Whether patterns consult their needles (always, but in tests that compare
// the results without them).
inline std::atomic<bool> g_consulted{true};
inline bool consulted() { return g_consulted.load(std::memory_order_relaxed); }

// ASCII capitals, Å Æ Ø and the signs KELVIN (U+212A), ANGSTROM (U+212B)
// and LONG S (U+017F) mapped to the small letter they fold to; every other
// byte as it stands. A match's text folds to a piece of the folded text.
std::string fold(std::string_view text);

}  // namespace sorvi_text::prefilter
