/*
 * Turns Norwegian number words into values in two stages. parse_number splits one written word
 * into lexicon entries and reports what kind of number word it is; group_numbers turns a sequence
 * of such results into terms, and group_terms joins neighbouring terms into whole numbers. A long
 * compound such as "tohundreogfemtitre" also goes through group_terms, so joined and spaced
 * spellings share the same state machine. The lookup tables are built from the lexicon at first
 * use and stay unchanged afterwards, which matters because parsed entries are passed around as
 * pointers into it.
 */
#include "sorvi_text/numbers/parse.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sorvi_text/unicode.h"
#include "../text_util.h"

namespace sorvi_text::numbers::parse {
namespace {

// Unit covers 0 to 19, not just single digits. Tens are kept apart because a tens word can take a
// unit after it (tjue + fem), while a word such as "femten" cannot.
enum class Tok : std::uint8_t { Unit, Tens, Hundred, Thousand, Million, Milliard, And, Ordinal };

struct Lexeme {
    std::string_view form;
    Tok kind;
    std::uint64_t value;
};

// Holds the entries sorted by length, built once. Other tables and the split results keep pointers
// to its elements, so the vector must not be changed after it is built.
const std::vector<Lexeme>& lexicon() {
    static const std::vector<Lexeme> sorted = [] {
        std::vector<Lexeme> l = {
            {"null", Tok::Unit, 0},       {"en", Tok::Unit, 1},         {"én", Tok::Unit, 1},
            {"ett", Tok::Unit, 1},        {"ein", Tok::Unit, 1},        {"eitt", Tok::Unit, 1},
            {"to", Tok::Unit, 2},         {"tre", Tok::Unit, 3},        {"fire", Tok::Unit, 4},
            {"fem", Tok::Unit, 5},        {"seks", Tok::Unit, 6},       {"sju", Tok::Unit, 7},
            {"syv", Tok::Unit, 7},        {"åtte", Tok::Unit, 8},       {"ni", Tok::Unit, 9},
            {"ti", Tok::Unit, 10},        {"elleve", Tok::Unit, 11},    {"tolv", Tok::Unit, 12},
            {"tretten", Tok::Unit, 13},   {"fjorten", Tok::Unit, 14},   {"femten", Tok::Unit, 15},
            {"seksten", Tok::Unit, 16},   {"sytten", Tok::Unit, 17},    {"atten", Tok::Unit, 18},
            {"nitten", Tok::Unit, 19},    {"tjue", Tok::Tens, 20},      {"tyve", Tok::Tens, 20},
            {"tretti", Tok::Tens, 30},    {"tredve", Tok::Tens, 30},    {"førti", Tok::Tens, 40},
            {"femti", Tok::Tens, 50},     {"seksti", Tok::Tens, 60},    {"sytti", Tok::Tens, 70},
            {"åtti", Tok::Tens, 80},      {"nitti", Tok::Tens, 90},     {"hundre", Tok::Hundred, 100},
            {"tusen", Tok::Thousand, 1000}, {"million", Tok::Million, 1000000},
            {"millioner", Tok::Million, 1000000}, {"milliard", Tok::Milliard, 1000000000},
            {"milliarder", Tok::Milliard, 1000000000}, {"og", Tok::And, 0},
            {"første", Tok::Ordinal, 1},  {"andre", Tok::Ordinal, 2},   {"tredje", Tok::Ordinal, 3},
            {"fjerde", Tok::Ordinal, 4},  {"femte", Tok::Ordinal, 5},   {"sjette", Tok::Ordinal, 6},
            {"sjuende", Tok::Ordinal, 7}, {"syvende", Tok::Ordinal, 7}, {"åttende", Tok::Ordinal, 8},
            {"niende", Tok::Ordinal, 9},  {"tiende", Tok::Ordinal, 10}, {"ellevte", Tok::Ordinal, 11},
            {"tolvte", Tok::Ordinal, 12}, {"trettende", Tok::Ordinal, 13}, {"fjortende", Tok::Ordinal, 14},
            {"femtende", Tok::Ordinal, 15}, {"sekstende", Tok::Ordinal, 16}, {"syttende", Tok::Ordinal, 17},
            {"attende", Tok::Ordinal, 18}, {"nittende", Tok::Ordinal, 19}, {"tjuende", Tok::Ordinal, 20},
            {"trettiende", Tok::Ordinal, 30}, {"tredevte", Tok::Ordinal, 30},
        };
        // Longest first, so that "tretten" is tried before "tre". The size is in bytes, which
        // serves equally well for words with "å" or "ø": an entry that extends another one is
        // longer in bytes too.
        std::stable_sort(l.begin(), l.end(),
                         [](const Lexeme& a, const Lexeme& b) { return a.form.size() > b.form.size(); });
        return l;
    }();
    return sorted;
}

// A set of byte pairs.
struct PairSet {
    // 1024 words of 64 bits give 65536 bits, one for each possible pair of bytes.
    std::array<std::uint64_t, 1024> bits{};
    void add(unsigned char a, unsigned char b) {
        // The first byte is the high half of the index. For "to" that is 0x746F, or 29807: bit 47
        // of word 465, since 465 * 64 + 47 = 29807.
        const unsigned v = a << 8 | b;
        bits[v >> 6] |= std::uint64_t{1} << (v & 63);
    }
    bool has(unsigned char a, unsigned char b) const {
        const unsigned v = a << 8 | b;
        return bits[v >> 6] >> (v & 63) & 1;
    }
};

// The first two bytes of every lexicon entry (each has two at least): most
// words begin with none and need no search.
const PairSet& entry_openings() {
    static const PairSet set = [] {
        PairSet s;
        // Bytes are taken, not characters: for "åtte" the pair is the two bytes of "å" alone.
        for (const auto& lx : lexicon())
            s.add(static_cast<unsigned char>(lx.form[0]), static_cast<unsigned char>(lx.form[1]));
        return s;
    }();
    return set;
}

// The last two bytes of every entry: a split ends with one.
const PairSet& entry_endings() {
    static const PairSet set = [] {
        PairSet s;
        for (const auto& lx : lexicon())
            s.add(static_cast<unsigned char>(lx.form[lx.form.size() - 2]),
                  static_cast<unsigned char>(lx.form.back()));
        return s;
    }();
    return set;
}

// The length test comes first because the pair lookup reads rest[1]. A single leftover byte cannot
// begin an entry, since the shortest entries have two.
bool may_begin_entry(std::string_view rest) {
    return rest.size() >= 2 &&
           entry_openings().has(static_cast<unsigned char>(rest[0]), static_cast<unsigned char>(rest[1]));
}

// The entries by first byte, longest first as in the lexicon.
const std::array<std::vector<const Lexeme*>, 256>& entries_by_first_byte() {
    static const auto by_byte = [] {
        std::array<std::vector<const Lexeme*>, 256> out;
        // Walking the lexicon in its sorted order is what keeps each list longest first; segment
        // relies on that.
        for (const auto& lx : lexicon()) out[static_cast<unsigned char>(lx.form[0])].push_back(&lx);
        return out;
    }();
    return by_byte;
}

// Splits the whole text into lexicon entries, longest entry first, with
// backtracking; the first complete split wins.
bool segment(std::string_view rest, std::vector<const Lexeme*>& out) {
    // Reaching the end means that the entries in out cover the whole text. On failure out is left
    // as the caller had it, since a push that leads nowhere is popped again.
    if (rest.empty()) return true;
    if (!may_begin_entry(rest)) return false;
    // "femtiende" shows the backtracking: "femti" matches first but leaves "ende", which has no
    // complete split, so it is popped and "fem" + "tiende" is found instead. The recursion ends
    // because no entry is empty.
    for (const Lexeme* entry : entries_by_first_byte()[static_cast<unsigned char>(rest[0])]) {
        const Lexeme& lx = *entry;
        if (!rest.starts_with(lx.form)) continue;
        out.push_back(&lx);
        if (segment(rest.substr(lx.form.size()), out)) return true;
        out.pop_back();
    }
    return false;
}

// Both bounds are included. Callers pass 1 as the lower bound where "null" must not take part in a
// compound.
bool is_unit(const Lexeme* t, std::uint64_t lo, std::uint64_t hi) {
    return t->kind == Tok::Unit && t->value >= lo && t->value <= hi;
}

}  // namespace

// Returns nothing unless the whole word splits into entries that make up one number. In the
// result, the flag of a Number marks a lone tens word that may still take a unit, and the flag of
// a Compound marks a year-like value that nothing may be added to.
std::optional<ParsedNumber> parse_number(std::string_view word) {
    // Most words open with no entry's first two bytes: when those are ASCII
    // they are told apart before the word is lower-cased.
    if (word.size() < 2) return std::nullopt;
    // A non-ASCII byte in the pair skips this test, because lowering such a letter needs the full
    // to_lower below; the word then takes the long way.
    if (const auto a = static_cast<unsigned char>(word[0]), b = static_cast<unsigned char>(word[1]); a < 0x80 && b < 0x80) {
        if (!entry_openings().has(detail::ascii_lower(a), detail::ascii_lower(b))) return std::nullopt;
    }
    // The same for the last two bytes, which end the split's last entry.
    if (const auto a = static_cast<unsigned char>(word[word.size() - 2]), b = static_cast<unsigned char>(word.back());
        a < 0x80 && b < 0x80) {
        if (!entry_endings().has(detail::ascii_lower(a), detail::ascii_lower(b))) return std::nullopt;
    }
    const std::string lower = to_lower(word);
    std::vector<const Lexeme*> t;
    if (lower.empty() || !segment(lower, t) || t.empty()) return std::nullopt;
    using K = NumberKind;
    // A lone entry maps straight to its kind. The default branch takes "hundre", "tusen" and the
    // larger scales, whose values multiply or add only once they are grouped with their
    // neighbours.
    if (t.size() == 1) {
        switch (t[0]->kind) {
            case Tok::Unit: return ParsedNumber{K::Number, false, t[0]->value};
            case Tok::Tens: return ParsedNumber{K::Number, true, t[0]->value};
            case Tok::And: return ParsedNumber{K::And, false, 0};
            case Tok::Ordinal: return ParsedNumber{K::Ordinal, false, t[0]->value};
            default: return ParsedNumber{K::Scale, false, t[0]->value};
        }
    }
    // The unit-first order: "femogtjue" is 5 + 20 = 25. The flag is false because the unit place
    // is already filled.
    if (t.size() == 3 && is_unit(t[0], 1, 9) && t[1]->kind == Tok::And && t[2]->kind == Tok::Tens)
        return ParsedNumber{K::Number, false, t[0]->value + t[2]->value};
    // "tjuefem" gives 25 and "tjueførste" gives the ordinal 21. This has to stand before the year
    // rule, where "tjue" could also be the head of a year.
    if (t.size() == 2 && t[0]->kind == Tok::Tens) {
        if (is_unit(t[1], 1, 9)) return ParsedNumber{K::Number, false, t[0]->value + t[1]->value};
        if (t[1]->kind == Tok::Ordinal && t[1]->value <= 9)
            return ParsedNumber{K::Ordinal, false, t[0]->value + t[1]->value};
    }
    // Ordinals are accepted alone or right after a tens word; any other compound that contains
    // one, such as "hundreogførste", is refused.
    for (const auto* x : t)
        if (x->kind == Tok::Ordinal) return std::nullopt;
    // A head of 11 to 19, or 20, can count hundreds, as in "nittenåttifire": 19 * 100 + 80 + 4 =
    // 1984. The group rules further down know this reading only for 18, 19 and 20, so a compound
    // like "syttenåttini" (1789) depends on this block.
    const bool year_head = (t[0]->kind == Tok::Tens && t[0]->value == 20) || is_unit(t[0], 11, 19);
    if (year_head) {
        const std::uint64_t h = t[0]->value * 100;
        // The part after the head must have two digits. "nittenfem" fails here, and since grouping
        // would make two numbers of it, the word as a whole is not a number.
        const auto two_digit = [](std::uint64_t v) { return v >= 10 && v <= 99; };
        if (t.size() == 2 && (t[1]->kind == Tok::Unit || t[1]->kind == Tok::Tens) && two_digit(t[1]->value))
            return ParsedNumber{K::Compound, true, h + t[1]->value};
        // "nittenhundre" is 1900. It is flagged as closed like the other year readings, so no
        // later word is added to it.
        if (t.size() == 2 && t[1]->kind == Tok::Hundred) return ParsedNumber{K::Compound, true, h};
        if (t.size() == 4 && is_unit(t[1], 1, 9) && t[2]->kind == Tok::And && t[3]->kind == Tok::Tens &&
            two_digit(t[1]->value + t[3]->value))
            return ParsedNumber{K::Compound, true, h + t[1]->value + t[3]->value};
        if (t.size() == 3 && t[1]->kind == Tok::Tens && is_unit(t[2], 1, 9))
            return ParsedNumber{K::Compound, true, h + t[1]->value + t[2]->value};
    }
    // Tens and units are joined here before grouping, so that group_terms sees finished values.
    // "tohundreogfemtitre" becomes 2, the scale 100, "og" and 53, which group to 253.
    std::vector<Term> terms;  // composed numbers: terms, then one group over all of them
    for (std::size_t i = 0; i < t.size(); ++i) {
        const Lexeme* x = t[i];
        // The three entries "fem", "og", "tjue" become the one term 25, and the index moves past
        // the two extra entries. This also works inside a longer word: "hundreogfemogtjue" is 100
        // + 25.
        if (is_unit(x, 1, 9) && i + 2 < t.size() && t[i + 1]->kind == Tok::And && t[i + 2]->kind == Tok::Tens) {
            terms.push_back({Term::Kind::Word, x->value + t[i + 2]->value, false});
            i += 2;
        } else if (x->kind == Tok::Tens && i + 1 < t.size() && is_unit(t[i + 1], 1, 9)) {
            terms.push_back({Term::Kind::Word, x->value + t[i + 1]->value, false});
            ++i;
        } else if (x->kind == Tok::Unit || x->kind == Tok::Tens) {
            terms.push_back({Term::Kind::Word, x->value, x->kind == Tok::Tens});
        } else if (x->kind == Tok::And) {
            terms.push_back({Term::Kind::And, 0, false});
        } else {
            terms.push_back({Term::Kind::Scale, x->value, false});
        }
    }
    const auto groups = group_terms(terms);
    // One group is not enough, because an "og" that no number took forms no group: "toog" yields
    // one group but leaves a term over, so it is refused. "femseks" fails on the group count.
    if (groups.size() != 1 || groups[0].consumed != terms.size()) return std::nullopt;
    const std::uint64_t v = groups[0].value;
    // From 100 up the result is a Compound, which group_numbers passes on as a Digits term that a
    // following scale can still multiply.
    return ParsedNumber{v < 100 ? K::Number : K::Compound, false, v};
}

// Reads the terms from left to right and makes each group as long as the state machine allows.
// Terms that fit in no number get no group, so callers must use first and consumed to find where a
// number stands instead of assuming that groups touch.
std::vector<Group> group_terms(std::span<const Term> terms) {
    // Small is a word below 20, Tens a tens word whose unit place is open, and Done a value that
    // only a scale may follow. Hundred and Scaled follow a hundred or a larger scale and can take
    // a smaller rest.
    enum class State { Start, Small, Tens, Done, Hundred, Scaled };
    using TK = Term::Kind;
    std::vector<Group> out;
    for (std::size_t i = 0; i < terms.size();) {
        State st = State::Start;
        // The value is big + cur: big collects what the scales have closed, cur is the part still
        // being built. For "to tusen tre hundre", cur 2 becomes big 2000, then cur goes from 3 to
        // 300, giving 2300.
        std::uint64_t big = 0, cur = 0, last_scale = 0;
        bool scaled = false, closed = false;
        std::size_t taken = 0;
        for (bool open = true; open && i + taken < terms.size();) {
            const Term& t = terms[i + taken];
            std::size_t take = 0;
            switch (t.kind) {
                case TK::Word:
                    if (st == State::Start) {
                        cur = t.value;
                        // A finished value such as 25 goes to Done, so a unit word after it starts
                        // a new number.
                        st = t.flag ? State::Tens : t.value < 20 ? State::Small : State::Done;
                        take = 1;
                    } else if (st == State::Tens && t.value >= 1 && t.value <= 9 && !scaled) {
                        cur += t.value;
                        st = State::Done;
                        take = 1;
                    } else if (st == State::Small || st == State::Tens) {
                        // Two words spoken as a year: "nitten åttifire" is 19 * 100 + 84 = 1984.
                        // This holds only for the first two terms of a group, and the group closes
                        // at once. "tjue fem" never gets here, since the branch above has made it
                        // 25.
                        if (taken == 1 && !scaled && (cur == 18 || cur == 19 || cur == 20) && t.value >= 10 &&
                            t.value <= 99) {
                            cur = cur * 100 + t.value;
                            closed = true;
                            take = 1;
                            open = false;
                        }
                    } else if ((st == State::Hundred || st == State::Scaled) && cur % 100 == 0) {
                        // After "hundre" or "tusen" the last two digits are free, so the word is
                        // simply added: "hundre tjue" is 120.
                        cur += t.value;
                        st = t.flag ? State::Tens : State::Done;
                        take = 1;
                    }
                    break;
                case TK::Scale:
                    // A hundred multiplies cur instead of moving it to big, so that a later
                    // "tusen" can multiply the result: "to hundre tusen" goes 2, 200, 200000. A
                    // bare "hundre" counts as 100.
                    if (t.value == 100) {
                        if (st == State::Start) {
                            cur = 100;
                            take = 1;
                        } else if ((st == State::Small || st == State::Tens || st == State::Done) && cur >= 1 &&
                                   cur <= 99) {
                            cur *= 100;
                            take = 1;
                        }
                        if (take) st = State::Hundred;
                    } else if (!(cur == 0 && st != State::Start) && !(big != 0 && big < t.value * 1000)) {
                        // The condition above keeps scales falling: after 3000 another "tusen" is
                        // refused because 3000 is below 1000 * 1000, while "en million to tusen"
                        // passes with 1000000. It also refuses a scale with nothing to multiply,
                        // as in "null tusen". A scale that opens the group counts once.
                        big += t.value * (st == State::Start && cur == 0 ? 1 : cur);
                        cur = 0;
                        // Kept for the "og" rule, which must know whether the coming scale is
                        // smaller than the last one.
                        last_scale = t.value;
                        st = State::Scaled;
                        take = 1;
                    }
                    if (take) scaled = true;
                    break;
                case TK::Digits:
                    // An open compound is split so that the group can go on. 2000 from "totusen"
                    // gives big 2000 and cur 0, and "tre hundre" can follow; 200 from "tohundre"
                    // gives cur 200, and a following "tusen" makes 200000.
                    if (st == State::Start && !t.flag) {
                        big = (t.value / 1000) * 1000;
                        cur = t.value % 1000;
                        scaled = true;
                        st = t.value % 100 == 0 ? State::Hundred : State::Done;
                        take = 1;
                    } else if (st == State::Start) {
                        // A flagged value is a finished year reading, so the group ends with it.
                        cur = t.value;
                        closed = true;
                        take = 1;
                        open = false;
                    } else if (st == State::Scaled && t.value < 1000) {
                        // "to tusen trehundre" is 2000 + 300. The limit of 1000 keeps the rest
                        // below the smallest scale that can have led to this state.
                        cur += t.value;
                        st = State::Done;
                        take = 1;
                    }
                    break;
                case TK::And:
                    // "og" belongs to a number only when a fitting term follows, so both are taken
                    // together. If not, the group ends before it: "tjue og tretti" stays two
                    // numbers with the "og" in neither.
                    if ((st == State::Small || st == State::Hundred || st == State::Scaled) &&
                        i + taken + 1 < terms.size()) {
                        const Term& n = terms[i + taken + 1];
                        // "hundre og to hundre", "tusen og tre tusen": the word after "og" counts
                        // the scale before again (or a larger one after "tusen"), so it starts a number
                        // of its own; "hundre og tjuefem tusen" is one.
                        const bool counts_scale =
                            i + taken + 2 < terms.size() && terms[i + taken + 2].kind == TK::Scale &&
                            (st == State::Hundred ? terms[i + taken + 2].value == 100 && cur != 0
                                                  : terms[i + taken + 2].value >= last_scale);
                        if (n.kind == TK::Digits && n.value < 1000 && st == State::Scaled) {
                            // "to tusen og tohundre" is 2000 + 200, where the rest arrives as one
                            // compound.
                            cur += n.value;
                            st = State::Done;
                            take = 2;
                        } else if (n.kind == TK::Word && n.flag && st == State::Small && !scaled && cur >= 1 &&
                                   cur <= 9) {
                            // The older order, a unit word before a tens word (fem og tjue, 25);
                            // "femten og tjue" is two numbers.
                            cur += n.value;
                            st = State::Tens;
                            take = 2;
                        } else if (n.kind == TK::Word && (st == State::Hundred || st == State::Scaled) &&
                                   !counts_scale) {
                            cur += n.value;
                            // "hundre og tjue" leaves the Tens state, "hundre og fem" leaves Done;
                            // in both cases the rest is added to cur, so 120 and 105.
                            st = n.flag ? State::Tens : State::Done;
                            take = 2;
                        }
                    }
                    break;
            }
            // The term that did not fit is not lost: the outer loop starts the next group with it.
            if (take == 0) break;
            taken += take;
        }
        // An "og" cannot open a number. Stepping over it here is also what keeps the outer loop
        // from standing still.
        if (taken == 0) {
            ++i;
            continue;
        }
        Group g{big + cur, i, taken, scaled, closed, false, false};
        // The digit marks are for a single plain word. "tjuefem" written as one word is marked as
        // two digits, while "tjue fem" in two words is not.
        if (taken == 1 && terms[i].kind == TK::Word) {
            g.one_digit = terms[i].value < 10;
            g.two_digit = terms[i].value >= 10 && terms[i].value <= 99;
        }
        out.push_back(g);
        i += taken;
    }
    return out;
}

// Makes exactly one term for each word, so first and consumed in the groups are also indexes into
// the words given. A change that skips or merges words here would shift the callers' positions.
std::vector<Group> group_numbers(std::span<const ParsedNumber> words) {
    std::vector<Term> terms;
    for (const auto& w : words) {
        switch (w.kind) {
            case NumberKind::Number: terms.push_back({Term::Kind::Word, w.value, w.flag}); break;
            case NumberKind::Compound: terms.push_back({Term::Kind::Digits, w.value, w.flag}); break;
            case NumberKind::Scale: terms.push_back({Term::Kind::Scale, w.value, false}); break;
            // An ordinal would land here along with "og", so callers are expected to keep ordinals
            // out of the sequence.
            default: terms.push_back({Term::Kind::And, 0, false}); break;
        }
    }
    return group_terms(terms);
}

}  // namespace sorvi_text::numbers::parse
