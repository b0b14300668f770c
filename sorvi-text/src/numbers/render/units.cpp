/*
 * Rewrites numbers in running text into their written form: clock times, kroner amounts,
 * phone-like digit runs, percentages, dates and units. render_units applies its patterns in a
 * fixed order, each pass reading the text the pass before it produced. Digit runs go through
 * read_run, which records how the digits were grouped, and render_run, which picks a new grouping
 * or leaves the run alone. UNIT_SYMBOLS feeds both the unit pattern and the lookup of its matches.
 */
#include <charconv>
#include <vector>

#include "sorvi_text/numbers/render.h"
#include "sorvi_text/starts.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/token_tests.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text {

// A row with a symbol is a word to be replaced; a row with {} has no replacement and only marks
// the word as a unit for the small-number rules. The count must equal the rows, as a larger one
// would add blank rows that match an empty word.
const UnitSymbol UNIT_SYMBOLS[39] = {
    {"gram", "g"},        {"kilogram", "kg"},     {"kilo", "kg"},        {"milligram", "mg"},
    {"liter", "l"},       {"desiliter", "dl"},    {"centiliter", "cl"},  {"milliliter", "ml"},
    {"kilometer", "km"},  {"meter", "m"},         {"centimeter", "cm"},  {"millimeter", "mm"},
    {"kroner", {}},       {"krone", {}},          {"kr", {}},            {"prosent", {}},
    {"grader", {}},       {"km", {}},             {"kg", {}},            {"cm", {}},
    {"mm", {}},           {"g", {}},              {"mg", {}},            {"l", {}},
    {"dl", {}},           {"cl", {}},             {"ml", {}},            {"m", {}},
    {"mill", {}},         {"stykker", {}},        {"kvadratmeter", {}},  {"kvm", {}},
    {"tonn", {}},         {"watt", {}},           {"volt", {}},          {"GB", {}},
    {"MB", {}},           {"TB", {}},             {"prosentpoeng", {}},
};

bool is_valid_national_id(std::string_view d) {
    if (d.size() != 11) return false;
    for (char c : d)
        if (c < '0' || c > '9') return false;
    // Weighs the first n digits and compares the result with the digit after them. A sum of 24
    // leaves 2 and gives 9, a sum of 22 gives 11 and so 0, and a sum of 12 gives 10, which no
    // digit can express, so the number is invalid.
    auto check = [&](const int* weights, std::size_t n) {
        int sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += (d[i] - '0') * weights[i];
        int k = 11 - sum % 11;
        if (k == 11) k = 0;
        return k != 10 && k == d[n] - '0';
    };
    static const int w1[] = {3, 7, 6, 1, 8, 9, 4, 5, 2};
    static const int w2[] = {5, 4, 3, 2, 7, 6, 5, 4, 3, 2};
    // The second check also covers the first check digit, hence ten weights.
    return check(w1, 9) && check(w2, 10);
}

}  // namespace sorvi_text

namespace sorvi_text::numbers::render {

// Groups from the right, so "1234567" becomes "1 234 567" with a space as `sep`. It counts bytes,
// so the digits must be ASCII.
std::string group_digits(std::string_view digits, std::size_t len, char32_t sep) {
    digits = digits.substr(0, std::min(len, digits.size()));
    std::string out;
    // Leaves room for one separator per three digits at up to three bytes each in UTF-8.
    out.reserve(digits.size() + digits.size() / 3 * 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) append_utf8(out, sep);
        out.push_back(digits[i]);
    }
    return out;
}

std::string format_grouped(std::uint64_t value, char32_t sep) {
    const std::string d = std::to_string(value);
    return group_digits(d, d.size(), sep);
}

namespace {

// Takes only rows with a symbol. The closing \b keeps "3 meter" apart from a longer word such as
// "3 meterstokk".
std::string build_unit_word() {
    std::string alt;
    for (const auto& row : UNIT_SYMBOLS) {
        if (!row.symbol) continue;
        if (!alt.empty()) alt += '|';
        alt += escape_pattern(row.word);
    }
    return "(\\d) (" + alt + ")\\b";
}

const LazyPattern CLOCK_WORD{R"((?i)\b(?:klokka|klokken) (\d{1,2})(?:[.:](\d{2}))?\b)", nullptr, Pattern::Jit::Off};
// The amount starts at four digits, so "4500 kroner" is grouped here, while DIGIT_RUN leaves a
// bare four-digit number such as a year alone.
const LazyPattern KRONER_AMOUNT{R"(\b(\d{4,})( ?(?:kroner|kr\b|NOK)))", starts::digit_after_boundary};
const LazyPattern DIGIT_RUN{R"(\d+(?:[ \x{a0}]\d+)*)"};
// The \b after "prosent" keeps "5 prosentpoeng" out.
const LazyPattern PERCENT{R"((\d)[ \x{a0}]?(?:prosent\b|pst\.|%))"};
// The word in front is required, since "3.5" alone may just as well be a decimal.
const LazyPattern DATE_AFTER_WORD{
    R"((?i)\b(til|med|fra|den|innen|før|etter|siden|på|om|mandag|tirsdag|onsdag|torsdag|fredag|lørdag|søndag) (\d{1,2})\.(\d{1,2})\b)",
    starts::word_before_digit};
const LazyPattern EKS_MOMS{R"((?i)\beks\.? moms\b)"};
const LazyPattern ORG_NR{R"((?i)\borg\.? ?(?:nummer|nr\.?)(\s))"};
const LazyPattern UNIT_WORD{&build_unit_word};
const LazyPattern KL_DOT_TIME{R"(\bkl\. (\d{1,2})\.(\d{2})\b)"};

// Gives a value only when the whole string parses, so digits of other scripts, which \d lets
// through, give none.
std::optional<unsigned> small_number(std::string_view s) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Digits and the groups they were spoken in, of one digit run.
struct Run {
    std::vector<std::string> groups;
    std::string digits;  // all digit characters, in order
    // Counted in characters, so it differs from digits.size() when a digit takes more than one
    // byte.
    std::size_t count = 0;
    bool spaced = false;
    bool ascii_spaces_only = true;
};

Run read_run(std::string_view m) {
    Run r;
    // Opens the first group, so that groups.back() exists when the first digit arrives.
    r.groups.emplace_back();
    for (std::size_t i = 0; i < m.size();) {
        const auto [c, n] = decode_at(m, i);
        if (c == U' ' || c == 0xA0) {
            r.spaced = true;
            if (c == 0xA0) r.ascii_spaces_only = false;
            r.groups.emplace_back();
        } else {
            r.digits.append(m.substr(i, n));
            r.groups.back().append(m.substr(i, n));
            ++r.count;
        }
        i += n;
    }
    return r;
}

// The digit characters split into groups of the given sizes, joined by spaces.
std::string split_as(std::string_view digits, std::initializer_list<std::size_t> sizes) {
    // Steps by whole characters. The sizes should add up to the digit count, as digits beyond them
    // are dropped.
    std::string out;
    std::size_t pos = 0;
    for (std::size_t size : sizes) {
        if (!out.empty()) out += ' ';
        std::size_t start = pos;
        for (std::size_t k = 0; k < size && pos < digits.size(); ++k) {
            pos += decode_at(digits, pos).len;
        }
        out.append(digits.substr(start, pos - start));
    }
    return out;
}

// No value means the run stays as it was written.
std::optional<std::string> render_run(const Run& r, const NumberStyle& style) {
    const std::size_t n = r.count;
    if (n == 0) return std::nullopt;
    auto group_sizes = [&] {
        std::vector<std::size_t> sizes;
        for (const auto& g : r.groups) sizes.push_back(char_count(g));
        return sizes;
    };
    if (n == 8) {
        const auto sizes = group_sizes();
        // "80012345" becomes "800 12 345". A number starting with 8 that was spaced in another way
        // falls through to the general rules for eight digits.
        if (r.digits[0] == '8' &&
            (!r.spaced || (r.ascii_spaces_only && sizes == std::vector<std::size_t>{3, 2, 3})))
            return split_as(r.digits, {3, 2, 3});
        // A spaced run with a group of four or more, such as "1234 5678", keeps its grouping.
        for (std::size_t s : sizes)
            if (s >= 4 && r.spaced) return std::nullopt;
        return style.phone_three_two_three ? split_as(r.digits, {3, 2, 3})
                                           : split_as(r.digits, {2, 2, 2, 2});
    }
    // From here on, spacing already in the text is kept.
    if (r.spaced) return std::nullopt;
    if (n == 9) return split_as(r.digits, {3, 3, 3});
    if (n == 11) {
        // A valid national id stays in one piece; other runs of eleven are split, so
        // "12345678901", whose check digits fail, becomes "1234 56 78901".
        if (is_valid_national_id(r.digits)) return std::nullopt;
        return split_as(r.digits, {4, 2, 5});
    }
    if (n < 5) return std::nullopt;
    // Grouping counts characters; the run is ASCII unless other decimal digits were said.
    if (r.digits.size() != n) return std::nullopt;
    return group_digits(r.digits, r.digits.size(), style.space);
}

}  // namespace

std::string render_units(std::string_view input, const NumberStyle& style) {
    const std::string space = utf8(style.space);
    // Both "klokka 14:30" and "klokka 14.30" become "kl. 14.30", the one form the last pass looks
    // for.
    std::string text = CLOCK_WORD->replace_all(input, [](const Captures& m) {
        std::string out = "kl. ";
        out += m[1];
        if (m.matched(2)) {
            out += '.';
            out += m[2];
        }
        return out;
    });
    text = KRONER_AMOUNT->replace_all(text, [&](const Captures& m) {
        std::uint64_t v = 0;
        auto d = m[1];
        auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
        // An amount too large for 64 bits is left as it was.
        if (ec != std::errc() || p != d.data() + d.size()) return std::string(m[0]);
        return format_grouped(v, style.space) + std::string(m[2]);
    });
    text = DIGIT_RUN->replace_all(text, [&](const Captures& m) {
        // The offsets belong to the text of this pass, not to `input`, whose positions earlier
        // passes may have shifted.
        if (tokens::touches_token(m.subject(), m.start(), m.end())) return std::string(m[0]);
        return render_run(read_run(m[0]), style).value_or(std::string(m[0]));
    });
    text = PERCENT->replace_all(text, [&](const Captures& m) {
        return std::string(m[1]) + (style.percent_as_word ? " prosent" : space + "%");
    });
    text = DATE_AFTER_WORD->replace_all(text, [](const Captures& m) {
        auto day = small_number(m[2]);
        auto month = small_number(m[3]);
        // A dot already there would be doubled by the one added below.
        const bool dot_after = m.end() < m.subject().size() && m.subject()[m.end()] == '.';
        // "den 17.5" gets its closing dot, while "på 3.75" is left alone since 75 is no month.
        if (!day || !month || *day < 1 || *day > 31 || *month < 1 || *month > 12 || dot_after)
            return std::string(m[0]);
        return std::string(m[1]) + " " + std::string(m[2]) + "." + std::string(m[3]) + ".";
    });
    text = EKS_MOMS->replace_all(text, "eks. moms");
    text = ORG_NR->replace_all(text, [](const Captures& m) { return "org.nr." + std::string(m[1]); });
    text = UNIT_WORD->replace_all(text, [](const Captures& m) {
        for (const auto& row : UNIT_SYMBOLS)
            if (row.symbol && row.word == m[2]) return std::string(m[1]) + " " + std::string(*row.symbol);
        return std::string(m[0]);
    });
    // Runs last so that it also reaches the times the first pass wrote.
    if (style.time_colon)
        text = KL_DOT_TIME->replace_all(text, [](const Captures& m) {
            return "kl. " + std::string(m[1]) + ":" + std::string(m[2]);
        });
    return text;
}

}  // namespace sorvi_text::numbers::render
