// Spoken numbers as digits: "og en halv million", dates, clock times,
// decimals, digit strings, and numbers that are large or stand by a unit,
// a currency or a label; small numbers in running prose stay words.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "../../text_util.h"
#include "../../word_runs.h"
#include "sorvi_text/clean.h"
#include "sorvi_text/flow.h"
#include "sorvi_text/numbers/parse.h"
#include "sorvi_text/numbers/render.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::numbers::render {
namespace {

using parse::NumberKind;
using parse::ParsedNumber;

// Group 1 is the count and group 2 the scale, and half_scales reads both by number.
const LazyPattern HALF_SCALE(
    R"((?i)\b(elleve|fire|seks|tolv|åtte|ett|fem|sju|syv|tre|en|ni|ti|to) og en halv (million|millioner|milliard|milliarder)\b)");

constexpr std::array<std::string_view, 12> MONTHS = {"januar", "februar", "mars",      "april",   "mai",      "juni",
                                                     "juli",   "august",  "september", "oktober", "november", "desember"};
// "kl." is listed with its dot because number_tokens keeps the dot of that abbreviation.
constexpr std::array<std::string_view, 3> CLOCK_WORDS = {"kl.", "klokka", "klokken"};
// These words can also be articles, so standing alone they become a digit only when the words
// around them speak for it.
constexpr std::array<std::string_view, 5> ONE_WORDS = {"en", "ett", "én", "ein", "eitt"};
// Compared with the next word as it is written, not lower-cased: "NOK" is the currency here, while
// the ordinary word "nok" does not match.
constexpr std::array<std::string_view, 4> CURRENCY_AFTER = {"kr", "NOK", "krone", "kroner"};
constexpr std::array<std::string_view, 19> AFTER_LABEL = {"i",   "og",  "er", "da",   "til", "var",  "så",
                                                          "har", "kan", "må", "vil",  "på",  "med",  "fra",
                                                          "blir", "skal", "før", "eller", "etter"};
constexpr std::array<std::string_view, 11> BEFORE_LABEL = {"i",     "og",    "om", "etter", "innen", "under",
                                                           "før",   "på",    "fra", "til",  "med"};
constexpr std::array<std::string_view, 2> PAIR_WORDS = {"eller", "til"};
// The sizes of these tables are written out, so a new word needs a higher count. A count that is
// too high would leave empty entries at the end, which would match an empty word.
constexpr std::array<std::string_view, 52> LABEL_WORDS = {
    "linje",   "steg",    "side",    "kapittel", "versjon", "nr.",    "nr",      "nummer",  "punkt",     "port",
    "uke",     "dag",     "runde",   "fase",     "nivå",    "økt",    "rom",     "sak",     "del",       "trinn",
    "figur",   "tabell",  "vedlegg", "fil",      "post",    "spor",   "sesong",  "episode", "klasse",    "time",
    "oppgave", "avsnitt", "paragraf", "rad",     "kolonne", "boks",   "plass",   "etasje",  "leilighet", "bygg",
    "hus",     "stand",   "gate",    "vei",      "veien",   "gata",   "python",  "iphone",  "windows",   "macos",
    "ios",     "android"};

// start and end are byte offsets in the text. They must be used for slicing instead of the length
// of lower, since lowering may change the number of bytes.
struct Token {
    std::string lower;
    std::size_t start, end;
    std::optional<ParsedNumber> number;
};

// Replaces the bytes from start up to, but not including, end. The offsets refer to the text after
// half_scales, not to the caller's input.
struct Replacement {
    std::size_t start, end;
    std::string text;
};

// The runs of "[\p{L}\p{N}.]+" lower-cased, trailing dots dropped but from
// the abbreviations that keep theirs.
std::vector<Token> number_tokens(std::string_view text) {
    std::vector<Token> out;
    auto runs = detail::word_runs(text, '.');
    out.reserve(runs.size());
    for (auto& run : runs) {
        std::string lower = std::move(run.lower);
        std::size_t end = run.end;
        // The end moves back with each dropped dot, so the dot remains visible between tokens. In
        // "tjue. fem" the byte after "tjue" is a dot and not a space, which keeps numbers from
        // joining across a sentence end. "kl." keeps its dot so that the space after it is found.
        if (!lower.empty() && lower.back() == '.' && lower != "kl." && lower != "nr." && lower != "ca." && lower != "tlf.")
            while (!lower.empty() && lower.back() == '.') {
                lower.pop_back();
                --end;
            }
        if (lower.empty()) continue;
        std::optional<ParsedNumber> number = parse::parse_number(lower);
        if (number && !detail::all_chars(lower, is_alphabetic)) number.reset();
        out.push_back({std::move(lower), run.start, end, number});
    }
    return out;
}

// Ordinals are left out: they are written as dates on their own and never join a run.
bool counts_in_run(const Token& t) {
    return t.number && (t.number->kind == NumberKind::Number || t.number->kind == NumberKind::Scale ||
                        t.number->kind == NumberKind::Compound || t.number->kind == NumberKind::And);
}

// Exactly one space: a comma, a line break or a double space separates numbers. The position test
// comes first and guarantees that text[a.end] exists.
bool one_space_between(std::string_view text, const Token& a, const Token& b) {
    return b.start == a.end + 1 && text[a.end] == ' ';
}

std::string two_digits(std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Chooses between plain digits, grouped digits and a scale word. A year is never grouped, whatever
// the style says.
std::string formatted(std::uint64_t v, bool year, bool money_or_unit, const NumberStyle& style) {
    if (year) return std::to_string(v);
    if (v == 0) return "0";
    if (v < 1'000'000) {
        // With a style that groups four digits, 1100 to 2199 still stay plain unless a measure
        // follows, since they may be years: 1984 is kept as it is, but as an amount of money it is
        // grouped.
        if (v >= 1000 && v <= 9999 &&
            (!style.group_four_digits || (v >= 1100 && v <= 2199 && !money_or_unit)))
            return std::to_string(v);
        return format_grouped(v, style.space);
    }
    if (v < 1'000'000'000) {
        // Whole millions keep the word: 3000000 becomes "3 millioner" and 1000000 "1 million",
        // while 1300000 is written out in grouped digits.
        if (v % 1'000'000 == 0) return std::to_string(v / 1'000'000) + (v == 1'000'000 ? " million" : " millioner");
        return format_grouped(v, style.space);
    }
    if (v < 1'000'000'000'000 && v % 1'000'000'000 == 0)
        return std::to_string(v / 1'000'000'000) + (v == 1'000'000'000 ? " milliard" : " milliarder");
    return format_grouped(v, style.space);
}

// With with_symbol_only set, a row counts only if it has a symbol and its word matches exactly as
// written. Otherwise any row counts, and the lower-cased form may match too.
bool is_unit_word(std::string_view word, bool with_symbol_only) {
    std::optional<std::string> lower;  // made at the first row that needs it
    for (const auto& row : UNIT_SYMBOLS) {
        if (with_symbol_only) {
            if (row.symbol && row.word == word) return true;
        } else if (row.word == word) {
            return true;
        } else {
            if (!lower) lower = to_lower(word);
            if (row.word == *lower) return true;
        }
    }
    return false;
}

// A word counts as filler when removing hesitations leaves nothing of it. The emptiness test keeps
// bare punctuation from passing as filler.
bool is_filler(std::string_view word) {
    const auto core = trim_non_alphanumeric(word);
    return !core.empty() && clean::has_filler_word(core) && split_whitespace(clean::remove_hesitations(core)).empty();
}

// Rule 9.8: a lone "en" after a label is a numeral here.
bool label_makes_numeral(std::string_view text, const std::vector<Token>& tokens, std::size_t label,
                         const std::optional<std::string>& next) {
    // Decides from the words around the label. First it steps back over fillers in front of the
    // label, so that a hesitation does not hide the word or the sentence start that really comes
    // before it.
    std::string_view left = trim_end(text.substr(0, tokens[label].start));
    bool dropped = false;
    for (;;) {
        const auto space = left.find_last_of(" \t\n");
        std::string_view last = left.substr(space == std::string_view::npos ? 0 : space + 1);
        const std::string_view bare = trim_non_alphanumeric(last);
        // The walk back ends at the first piece that is not a filler, or that contains a hyphen.
        if (bare.empty() || !is_filler(bare) || last.find('-') != std::string_view::npos) break;
        left = left.substr(0, left.size() - last.size());
        while (!left.empty() && (std::string_view(" \t\n,.").find(left.back()) != std::string_view::npos ||
                                 left.ends_with("…"))) {
            // The ellipsis character takes several bytes and must be removed whole; cutting one
            // byte would leave a broken character at the end.
            left.remove_suffix(left.ends_with("…") ? std::string_view("…").size() : 1);
        }
        dropped = true;
    }
    const std::string_view rest = trim_end(left);
    const bool sentence_start = rest.empty() || std::string_view(".!?\n").find(rest.back()) != std::string_view::npos;
    std::optional<std::string> before;
    // The neighbouring token is preferred. The longer way through the remaining text is used only
    // when fillers were dropped, and then only if that text ends in a letter or digit, not in
    // punctuation.
    if (label > 0 && one_space_between(text, tokens[label - 1], tokens[label]) && !is_filler(tokens[label - 1].lower))
        before = tokens[label - 1].lower;
    else if (dropped && !rest.empty()) {
        const auto last = last_char(rest);
        if (last && (is_alphabetic(*last) || is_numeric(*last))) {
            const auto words = split_whitespace(rest);
            before = to_lower(words.back());
        }
    }
    // A label that opens the sentence, or a "en" with no word directly after it, is enough.
    // Otherwise the next word must be one that does not fit after an article, such as "er" or
    // "til".
    if (sentence_start || !next || detail::contains(AFTER_LABEL, to_lower(*next))) return true;
    // In "i uke en kommer" the word "i" before the label settles it.
    if (before && detail::contains(BEFORE_LABEL, *before)) return true;
    return next && is_unit_word(*next, true);
}

// "to og en halv million" becomes "2,5 millioner". The scale is made plural whatever form was
// spoken, so "en og en halv million" gives "1,5 millioner".
std::string half_scales(std::string_view text) {
    return HALF_SCALE->replace_all(text, [](const Captures& m) {
        const auto n = parse::parse_number(to_lower(m[1]));
        if (!n || n->kind != NumberKind::Number) return std::string(m[0]);
        std::string scale = to_lower(m[2]);
        if (!scale.ends_with("er")) scale += "er";
        return std::to_string(n->value) + ",5 " + scale;
    });
}

}  // namespace

bool is_label_word(std::string_view word) { return detail::contains(LABEL_WORDS, detail::ascii_lower(word)); }

// Works through the tokens run by run, where a run is a stretch of number words with single spaces
// between them. The rules are tried from the most specific to the general one, and the first that
// fits takes its words. Nothing is edited on the way: replacements are collected and spliced in at
// the end, so token offsets stay valid throughout.
std::string render_numbers(std::string_view input, const NumberStyle& style) {
    // Must come before the tokens are made, because their offsets point into this rewritten text.
    const std::string text = half_scales(input);
    const auto tokens = number_tokens(text);
    const std::size_t n = tokens.size();
    std::vector<Replacement> out;
    // The last number of the run before, for a pair across "eller" or "til".
    struct Pairable {
        std::size_t last_token, start, end;
        std::uint64_t value;
        bool closed, digits, measure;
    };
    std::optional<Pairable> pending;
    const auto span_of = [&](std::size_t a, std::size_t b) { return std::string_view(text).substr(a, b - a); };

    for (std::size_t i = 0; i < n;) {
        const Token& tok = tokens[i];
        if (!tok.number || tok.number->kind == NumberKind::And) {
            ++i;
            continue;
        }
        // Ordinals are rewritten only as dates: "tjueførste mai" becomes "21. mai", with the month
        // in lower case. Without a month name right after it, or above 31, the ordinal stays a
        // word.
        if (tok.number->kind == NumberKind::Ordinal) {
            const std::uint64_t v = tok.number->value;
            if (i + 1 < n && one_space_between(text, tok, tokens[i + 1]) &&
                detail::contains(MONTHS, tokens[i + 1].lower) && tokens::is_free_span(text, tok.start, tok.end) &&
                v >= 1 && v <= 31) {
                out.push_back({tok.start, tokens[i + 1].end, std::to_string(v) + ". " + tokens[i + 1].lower});
                i += 2;
            } else {
                ++i;
            }
            continue;
        }
        if (!tokens::is_free_span(text, tok.start, tok.end)) {
            ++i;
            continue;
        }
        // Taking the earlier number out here means it can pair with this run only. The digit
        // string, decimal and clock rules leave without setting a new one, so their numbers never
        // take part in a pair.
        const std::optional<Pairable> prior = std::exchange(pending, std::nullopt);
        // j ends one past the run. An "og" at the end is given back, since it joins the number to
        // ordinary text and not to another number.
        std::size_t j = i + 1;
        while (j < n && one_space_between(text, tokens[j - 1], tokens[j]) && counts_in_run(tokens[j]) &&
               tokens::is_free_span(text, tokens[j].start, tokens[j].end))
            ++j;
        while (j > i + 1 && tokens[j - 1].number->kind == NumberKind::And) --j;
        std::vector<ParsedNumber> words;
        for (std::size_t k = i; k < j; ++k) words.push_back(*tokens[k].number);
        // Positions in the entries count from the start of the run, hence the added i in the two
        // helpers below.
        const auto entries = parse::group_numbers(words);
        // Each entry's tokens; an "og" no number took ("tjue og tretti") lies between two entries.
        const auto first_token = [&](std::size_t e) { return i + entries[e].first; };
        const auto end_token = [&](std::size_t e) { return first_token(e) + entries[e].consumed; };
        const std::size_t run_end = tokens[j - 1].end;
        const std::optional<std::string> before =
            i > 0 && one_space_between(text, tokens[i - 1], tok) ? std::optional(tokens[i - 1].lower) : std::nullopt;
        // Taken from the text as written, unlike the word before, because the currency and symbol
        // comparisons depend on upper and lower case.
        const std::optional<std::string> after =
            j < n && one_space_between(text, tokens[j - 1], tokens[j])
                ? std::optional(std::string(span_of(tokens[j].start, tokens[j].end)))
                : std::nullopt;
        const bool has_and = std::any_of(words.begin(), words.end(), [](const ParsedNumber& w) {
            return w.kind == NumberKind::And;
        });

        // 6: a digit string.
        if (!has_and && entries.size() >= 3 && std::all_of(entries.begin(), entries.end(), [](const auto& e) {
                return (e.one_digit || e.two_digit) && !e.scaled;
            })) {
            // Three or more small numbers in a row are read as digits: "fem fem to en" becomes
            // "5521", and "tjueto førtifire femtifem" becomes "224455". An "og" or a scale word in
            // the run rules this out.
            std::string digits;
            for (const auto& e : entries) digits += std::to_string(e.value);
            out.push_back({tok.start, run_end, digits});
            i = j;
            continue;
        }
        // 7: a decimal number.
        if (entries.size() == 1) {
            // "tre komma fem" becomes "3,5" and "tre punkt fem" becomes "3.5". The separator word
            // is token j, so the decimals begin at j + 1.
            const std::string_view rest = std::string_view(text).substr(run_end);
            const bool komma = rest.starts_with(" komma "), punkt = rest.starts_with(" punkt ");
            if ((komma || punkt) && j + 1 < n && tokens[j + 1].number && tokens[j + 1].start == tokens[j].end + 1) {
                std::string digits;
                std::size_t last = j;
                for (std::size_t k = j + 1; k < n; ++k) {
                    const auto& d = tokens[k].number;
                    if (!d || (d->kind != NumberKind::Number && d->kind != NumberKind::Compound)) break;
                    // A value of 10 or more is accepted only as the first and last decimal: "tre
                    // komma fjorten" is "3,14". In "tre komma en fjorten" the decimals stop after
                    // the 1, and "fjorten" is handled as the start of a new run.
                    if (d->value >= 10) {
                        if (k == j + 1) {
                            digits += std::to_string(d->value);
                            last = k;
                        }
                        break;
                    }
                    digits += std::to_string(d->value);
                    last = k;
                    if (k + 1 >= n || !one_space_between(text, tokens[k], tokens[k + 1])) break;
                }
                // With no usable decimal, for example when a scale word follows, the run falls
                // through to the rules below.
                if (!digits.empty()) {
                    out.push_back({tok.start, tokens[last].end,
                                   std::to_string(entries[0].value) + (komma ? "," : ".") + digits});
                    i = last + 1;
                    continue;
                }
            }
        }
        // 8: a clock time.
        if (before && detail::contains(CLOCK_WORDS, *before)) {
            const auto& hour = entries[0];
            // The minutes must follow the hour directly. An "og" between the two belongs to
            // neither entry and makes the token positions differ.
            const bool minute = entries.size() >= 2 && end_token(0) == first_token(1) && entries[1].value >= 1 &&
                                entries[1].value <= 59 && !entries[1].scaled;
            // A lone hour below 13 stays in words, as in "klokka tre", while "klokka femten"
            // becomes "kl. 15". When the first number cannot be an hour, the whole run is left as
            // it is.
            if (hour.value > 24 || hour.scaled || (!minute && hour.value < 13)) {
                i = j;
                continue;
            }
            const std::size_t used = end_token(minute ? 1 : 0) - i;
            std::string written = "kl. ";
            if (minute)
                written += two_digits(hour.value) + (style.time_colon ? ":" : ".") + two_digits(entries[1].value);
            else
                written += std::to_string(hour.value);
            // The replacement starts at the clock word, so "klokka ti tretti" becomes "kl. 10.30"
            // or "kl. 10:30" by the style, without a doubled "kl.".
            out.push_back({tokens[i - 1].start, tokens[i + used - 1].end, written});
            // Moves past the words used for the time only; what is left of the run is looked at
            // again as a run of its own.
            i += used;
            continue;
        }
        // 9: each number by its neighbours.
        struct Decision {
            bool digits = false, measure = false, one_word = false;  // one_word: a lone "en" or "ett"
        };
        // Decisions are made for all entries first and written out later, because a number can
        // still be changed by the one it is paired with.
        std::vector<Decision> decided(entries.size());
        for (std::size_t e = 0; e < entries.size(); ++e) {
            const std::size_t a = first_token(e), b = end_token(e);
            // Inside the run the word before is another number word or an "og" that no number
            // took.
            const std::optional<std::string> prev = e == 0 ? before : std::optional(tokens[a - 1].lower);
            const std::optional<std::string> next =
                e + 1 == entries.size() ? after : std::optional(std::string(span_of(tokens[b].start, tokens[b].end)));
            const bool unit = next && is_unit_word(*next, false);
            const bool currency = (next && detail::contains(CURRENCY_AFTER, *next)) ||
                                  (prev && (*prev == "kr" || *prev == "kroner"));
            const bool label = prev && is_label_word(*prev);
            // True when the number consists of nothing but words for one and scale words. Such
            // numbers, like "hundre" or "en million", stay words even in front of a currency.
            bool all_one = true;
            for (std::size_t k = a; k < b; ++k)
                if (tokens[k].number->kind != NumberKind::Scale && !detail::contains(ONE_WORDS, tokens[k].lower))
                    all_one = false;
            const bool single_one = b - a == 1 && detail::contains(ONE_WORDS, tokens[a].lower);
            Decision& d = decided[e];
            d.measure = currency || unit;
            d.one_word = single_one;
            if (!single_one)
                d.digits = !all_one && (entries[e].value >= 13 || label || unit || currency);
            else if (!label)
                d.digits = next && is_unit_word(*next, true);
            else
                d.digits = label_makes_numeral(text, tokens, a - 1, next);
        }
        // Two numbers joined by "og" are one range or pair ("mellom ti og tjue kroner"): written alike,
        // the measure after the second one counting for both.
        for (int sweep = 0; sweep < 2; ++sweep)
            for (std::size_t e = 0; e + 1 < entries.size(); ++e) {
                Decision &x = decided[e], &y = decided[e + 1];
                // A gap of exactly one token between two entries is the "og" between them. With
                // three joined numbers, the first sweep brings the third one's decision to the
                // second, and the next sweep brings it on to the first.
                if (x.one_word || y.one_word || end_token(e) + 1 != first_token(e + 1)) continue;
                x.digits = y.digits = x.digits || y.digits;
                x.measure = y.measure = x.measure || y.measure;
            }
        if (prior && prior->last_token + 2 == i && detail::contains(PAIR_WORDS, tokens[i - 1].lower) &&
            one_space_between(text, tokens[i - 2], tokens[i - 1]) && one_space_between(text, tokens[i - 1], tok) &&
            !decided[0].one_word) {
            // The same agreement across "eller" or "til", where the two numbers lie in different
            // runs. In "ti eller femten kroner" the 15 is written in digits, so the 10 that was
            // passed over earlier gets its replacement now.
            Decision& d = decided[0];
            if (prior->digits && !d.digits) {
                d.digits = true;
                d.measure = d.measure || prior->measure;
            } else if (d.digits && !prior->digits) {
                out.push_back({prior->start, prior->end, formatted(prior->value, prior->closed, d.measure, style)});
            }
        }
        // Stored after the pairing above, so a chain such as "femten eller ti eller fem" carries
        // its digits on from number to number. A lone "en" is not offered as a partner.
        if (const std::size_t e = entries.size() - 1; !decided[e].one_word)
            pending = Pairable{end_token(e) - 1,      tokens[first_token(e)].start, tokens[end_token(e) - 1].end,
                               entries[e].value,      entries[e].closed,            decided[e].digits,
                               decided[e].measure};
        for (std::size_t e = 0; e < entries.size(); ++e) {
            if (!decided[e].digits) continue;
            const std::size_t a = first_token(e), b = end_token(e);
            std::string written = formatted(entries[e].value, entries[e].closed, decided[e].measure, style);
            std::size_t start = tokens[a].start;
            // "kroner femti" becomes "kr 50", so the replacement must cover the currency word too.
            // It can stand before the first number only, as later entries follow other number
            // words.
            if (e == 0 && before == "kroner") {
                start = tokens[a - 1].start;
                written = "kr " + written;
            }
            out.push_back({start, tokens[b - 1].end, written});
        }
        i = j;
    }

    // The copy loop moves forward through the text and depends on ascending start offsets.
    std::stable_sort(out.begin(), out.end(), [](const Replacement& x, const Replacement& y) { return x.start < y.start; });
    std::string result;
    result.reserve(text.size() + 8);
    std::size_t copied = 0;
    for (const auto& r : out) {
        // When two replacements overlap, the one that starts first is kept and the other is
        // dropped, so no part of the text is written twice.
        if (r.start < copied) continue;
        result.append(text, copied, r.start - copied);
        result += r.text;
        copied = r.end;
    }
    // Adds what follows the last replacement, or the whole text if there were none.
    result.append(text, copied);
    return result;
}

}  // namespace sorvi_text::numbers::render
