#include "sorvi_text/numbers/parse.h"

#include <algorithm>
#include <string>
#include <vector>

#include "sorvi_text/unicode.h"

namespace sorvi_text::numbers::parse {
namespace {

enum class Tok : std::uint8_t { Unit, Tens, Hundred, Thousand, Million, Milliard, And, Ordinal };

struct Lexeme {
    std::string_view form;
    Tok kind;
    std::uint64_t value;
};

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
        std::stable_sort(l.begin(), l.end(),
                         [](const Lexeme& a, const Lexeme& b) { return a.form.size() > b.form.size(); });
        return l;
    }();
    return sorted;
}

// Splits the whole text into lexicon entries, longest entry first, with
// backtracking; the first complete split wins.
bool segment(std::string_view rest, std::vector<const Lexeme*>& out) {
    if (rest.empty()) return true;
    for (const auto& lx : lexicon()) {
        if (!rest.starts_with(lx.form)) continue;
        out.push_back(&lx);
        if (segment(rest.substr(lx.form.size()), out)) return true;
        out.pop_back();
    }
    return false;
}

bool is_unit(const Lexeme* t, std::uint64_t lo, std::uint64_t hi) {
    return t->kind == Tok::Unit && t->value >= lo && t->value <= hi;
}

}  // namespace

std::optional<ParsedNumber> parse_number(std::string_view word) {
    const std::string lower = to_lower(word);
    std::vector<const Lexeme*> t;
    if (lower.empty() || !segment(lower, t) || t.empty()) return std::nullopt;
    using K = NumberKind;
    if (t.size() == 1) {
        switch (t[0]->kind) {
            case Tok::Unit: return ParsedNumber{K::Number, false, t[0]->value};
            case Tok::Tens: return ParsedNumber{K::Number, true, t[0]->value};
            case Tok::And: return ParsedNumber{K::And, false, 0};
            case Tok::Ordinal: return ParsedNumber{K::Ordinal, false, t[0]->value};
            default: return ParsedNumber{K::Scale, false, t[0]->value};
        }
    }
    if (t.size() == 3 && is_unit(t[0], 1, 9) && t[1]->kind == Tok::And && t[2]->kind == Tok::Tens)
        return ParsedNumber{K::Number, false, t[0]->value + t[2]->value};
    if (t.size() == 2 && t[0]->kind == Tok::Tens) {
        if (is_unit(t[1], 1, 9)) return ParsedNumber{K::Number, false, t[0]->value + t[1]->value};
        if (t[1]->kind == Tok::Ordinal && t[1]->value <= 9)
            return ParsedNumber{K::Ordinal, false, t[0]->value + t[1]->value};
    }
    for (const auto* x : t)
        if (x->kind == Tok::Ordinal) return std::nullopt;
    const bool year_head = (t[0]->kind == Tok::Tens && t[0]->value == 20) || is_unit(t[0], 11, 19);
    if (year_head) {
        const std::uint64_t h = t[0]->value * 100;
        const auto two_digit = [](std::uint64_t v) { return v >= 10 && v <= 99; };
        if (t.size() == 2 && (t[1]->kind == Tok::Unit || t[1]->kind == Tok::Tens) && two_digit(t[1]->value))
            return ParsedNumber{K::Compound, true, h + t[1]->value};
        if (t.size() == 2 && t[1]->kind == Tok::Hundred) return ParsedNumber{K::Compound, true, h};
        if (t.size() == 4 && is_unit(t[1], 1, 9) && t[2]->kind == Tok::And && t[3]->kind == Tok::Tens &&
            two_digit(t[1]->value + t[3]->value))
            return ParsedNumber{K::Compound, true, h + t[1]->value + t[3]->value};
        if (t.size() == 3 && t[1]->kind == Tok::Tens && is_unit(t[2], 1, 9))
            return ParsedNumber{K::Compound, true, h + t[1]->value + t[2]->value};
    }
    return std::nullopt;
}

}  // namespace sorvi_text::numbers::parse
