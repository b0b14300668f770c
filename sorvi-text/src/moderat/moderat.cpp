/*
 * Rewrites Norwegian words such as "laga" and "boka" to "laget" and "boken" and copies the rest of
 * the text unchanged. The forms come from a derived table, whose rows give just a form and its
 * kind, and from curated rows that override it. `apply` goes through the text once, passes over
 * what is quoted, technical, glued or kept, and asks `builtin_entry` about the other words except
 * "ei", which it handles itself. `load_map` and `DerivedIndex` read the same derived rows and must
 * agree on them. A map set in `g_override` is used ahead of both tables.
 */
#include "sorvi_text/moderat.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <vector>

#include "../built_tables.h"
#include "../text_util.h"
#include "../word_runs.h"
#include "sorvi_text/innebygd.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/pipeline.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/typo.h"
#include "sorvi_text/unicode.h"
#include "sorvi_text/word_tables.h"

namespace sorvi_text::moderat {
namespace {

// Tab-separated rows: a kind, the form, its replacement and optionally an infinitive. "V" rows are
// verbs; an "N" or "D" row becomes one only through a fourth column, so "klara" gives "klarte", or
// "klare" after an infinitive marker. A "-" row removes a form, which then stays as written even
// if the derived table has it. Rows are read in order, so the last one for a form wins.
constexpr std::string_view kCurated =
    "V\tlaga\tlaget\tlage\nV\thuska\thusket\thuske\nV\tringa\tringet\tringe\nV\thoppa\thoppet\thoppe\n"
    "V\tmista\tmistet\tmiste\nV\ttakka\ttakket\ttakke\nV\trydda\tryddet\trydde\nV\tlasta\tlastet\tlaste\n"
    "V\tmekka\tmekket\tmekke\n"
    "N\tlista\tlisten\nN\tsida\tsiden\nN\tkona\tkonen\nN\tklokka\tklokken\nN\tnatta\tnatten\n"
    "N\tjorda\tjorden\nN\tsola\tsolen\nN\tstranda\tstranden\nN\thytta\thytten\nN\thelga\thelgen\n"
    "N\ttrappa\ttrappen\nN\ttunga\ttungen\nN\tflaska\tflasken\nN\tstua\tstuen\nN\tplata\tplaten\n"
    "N\tkaka\tkaken\nN\tkua\tkuen\nN\tlua\tluen\nN\tkatta\tkatten\nN\truta\truten\nN\tbøtta\tbøtten\n"
    "N\tferga\tfergen\nN\trotta\trotten\nN\tkula\tkulen\nN\tmora\tmoren\nN\tgreia\tgreien\nN\tnesa\tnesen\n"
    "N\tkassa\tkassen\nN\theksa\theksen\n"
    "D\tnettlesa\tnettleser\nD\tnettlesar\tnettleser\nD\tnettlesaren\tnettleseren\nD\tveit\tvet\n"
    "D\tblei\tble\nD\theim\thjem\nD\theime\thjemme\nD\tsjøl\tselv\nD\tmjølk\tmelk\nD\ttrur\ttror\n"
    "D\tdokker\tdere\nD\tfekk\tfikk\nD\tberre\tbare\nD\tnoko\tnoe\nD\tklara\tklarte\tklare\n"
    "D\tsvara\tsvarte\tsvare\n"
    "-\tminna\n-\tsansa\n-\tfarta\n-\tella\n-\thalla\n-\tdora\n-\thilda\n-\tebba\n-\tkima\n-\tvida\n"
    "-\tlala\n-\ttuna\n-\tbusa\n-\tpara\n-\tbola\n-\taga\n-\tsanna\n-\tlea\n-\tkola\n-\tmimosa\n"
    "-\tgeorgina\n-\ttygga\n-\tpakka\n-\tjakta\n-\tleika\n-\tlufta\n-\tgrensa\n-\tluka\n-\thavna\n"
    "-\tvilla\n-\tøya\n-\tsaga\n-\theia\n-\tekta\n";

// Compared with lower-cased words. "har" is not among them, so "har laga" becomes "har laget"
// while "vil laga" becomes "vil lage".
constexpr std::array<std::string_view, 15> INFINITIVE_MARKERS = {
    "å", "la", "lar", "vil", "kan", "må", "skal", "bør", "tør", "ville", "kunne", "burde", "torde", "skulle", "måtte"};
// Words that may stand between a marker and its verb, as in "vil ikke laga". A word in neither
// list ends the search.
constexpr std::array<std::string_view, 33> SKIPPABLE_WORDS = {
    "ikke", "aldri",  "bare", "også", "jo",  "nok", "vel", "gjerne", "alltid", "heller", "kanskje",
    "egentlig", "faktisk", "virkelig", "liksom", "da", "nå", "snart", "jeg", "du", "han", "hun",
    "vi",   "dere",   "de",   "den",  "det", "man", "dem", "meg",    "deg",    "oss",    "seg"};

// Digits, hyphens and apostrophes end a match, so "laga-2" yields the word "laga"; `glued` then
// keeps that piece from being rewritten.
const LazyPattern LETTERS(R"(\p{L}+)");

// Empty columns are kept and the result has at least one element, so `each_curated` can read the
// first column without a check.
std::vector<std::string_view> columns(std::string_view line) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const auto tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return out;
        start = tab + 1;
    }
}

// Each line of `table` without its line feed and a carriage return before it.
template <class Line>
void each_line(std::string_view table, Line line) {
    // A last line without a line feed is still visited, and a line feed at the very end adds no
    // empty line.
    for (std::size_t start = 0; start < table.size();) {
        auto end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        std::string_view l = table.substr(start, end - start);
        if (l.ends_with('\r')) l.remove_suffix(1);
        line(l);
        start = end + 1;
    }
}

// Cuts a whole UTF-8 character, not a byte, so no half sequence is left when the last letter is
// "ø" or "å".
std::string without_last_char(std::string_view form) {
    return std::string(form.substr(0, prev_char_start(form, form.size())));
}

// A half-open byte range of the text.
struct Span {
    std::size_t start, end;
};

// Quotations and technical tokens are gathered in separate passes, so the spans can overlap and
// come out of order; `apply` sorts them.
std::vector<Span> protected_spans(std::string_view text) {
    std::vector<Span> spans;
    // The character that ends the open quotation, or 0 when none is open. Until it is met, other
    // quote marks count for nothing.
    char32_t closer = 0;
    std::size_t open = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        if (closer != 0) {
            if (d.cp == closer) {
                spans.push_back({open, i + d.len});
                closer = 0;
            }
        } else {
            // The closer is fixed at the opening because “ plays two parts: it opens a quotation
            // that ends in ” and closes one begun with „.
            closer = d.cp == U'"' || d.cp == U'`' ? d.cp
                     : d.cp == U'«'               ? U'»'
                     : d.cp == U'“'               ? U'”'
                     : d.cp == U'„'               ? U'“'
                                                  : 0;
            open = i;
        }
        i += d.len;
    }
    // A quotation that is never closed protects everything to the end of the text.
    if (closer != 0) spans.push_back({open, text.size()});
    for (const auto token : split_whitespace(text)) {
        std::string_view core = token;
        // Sentence punctuation is taken off for the test alone; the span pushed below still covers
        // the whole token.
        while (!core.empty() && std::string_view(",.!:;?").find(core.back()) != std::string_view::npos)
            core.remove_suffix(1);
        if (!core.empty() && tokens::is_technical_token(core)) {
            // The pointer difference is a byte offset, which requires the tokens to be views into
            // `text`.
            const auto start = static_cast<std::size_t>(token.data() - text.data());
            spans.push_back({start, start + token.size()});
        }
    }
    return spans;
}

// Tells a piece of something larger, such as "@laga" or "laga_2", from a word that stands by
// itself.
bool glued(std::string_view text, std::size_t start, std::size_t end) {
    constexpr std::u32string_view kNeighbours = U"#'-./@\\_’";
    const char32_t before = detail::char_before(text, start);
    if (is_numeric(before) || kNeighbours.find(before) != std::u32string_view::npos) return true;
    const char32_t after = detail::char_at(text, end);
    // A full stop after the word needs one more character to decide: in "laga." it ends a sentence
    // and the word is free, in "laga.no" a letter follows at once and the word is glued.
    if (after == U'.') {
        const char32_t next = detail::char_at(text, end + 1);
        return is_letter(next) || is_numeric(next);
    }
    return is_numeric(after) || (after != U'.' && kNeighbours.find(after) != std::u32string_view::npos);
}

// "å", a modal verb, or one of them behind up to three skippable words.
bool after_infinitive_marker(std::string_view text, std::size_t start) {
    // Reads backwards a word at a time. For "vil ikke alltid laga" it passes "alltid" and "ikke"
    // and stops at "vil" with true. If the fourth word back is still a skippable one, the loop
    // runs out and the answer is false.
    std::size_t pos = start;
    for (int words = 0; words < 4; ++words) {
        // A line feed right before the word ends the search here. In "vil, laga" the space is
        // accepted, but the comma then leaves no letters to read, and `pos == end` ends it.
        if (detail::char_before(text, pos) != U' ') return false;
        while (pos > 0 && text[pos - 1] == ' ') --pos;
        const std::size_t end = pos;
        while (pos > 0 && is_letter(detail::char_before(text, pos))) pos = prev_char_start(text, pos);
        if (pos == end) return false;
        const std::string word = to_lower(text.substr(pos, end - pos));
        if (detail::contains(INFINITIVE_MARKERS, word)) return true;
        if (!detail::contains(SKIPPABLE_WORDS, word)) return false;
    }
    return false;
}

// Looks at the nearest character before the word that is neither a space nor a no-break space;
// reaching the start of the text also counts.
bool at_sentence_start(std::string_view text, std::size_t start) {
    std::size_t pos = start;
    while (pos > 0) {
        const std::size_t prev = prev_char_start(text, pos);
        const char32_t c = decode_at(text, prev).cp;
        if (c == U' ' || c == 0xA0) {
            pos = prev;
            continue;
        }
        // A hyphen counts only as a bullet in the first column: "- Boka" starts a sentence, "ord -
        // Boka" does not.
        if (c == U'-') return prev == 0 || text[prev - 1] == '\n';
        return c == U'\n' || c == U'!' || c == U'.' || c == U':' || c == U'?' || c == U'…';
    }
    return true;
}

// The replacement in the case the word was written in, or none.
std::optional<std::string> in_written_case(std::string_view word, const std::string& replacement, bool lower_only) {
    const auto chars = chars_of(word);
    const auto all = [&](std::size_t from, auto pred) {
        for (std::size_t i = from; i < chars.size(); ++i)
            if (!pred(chars[i])) return false;
        return true;
    };
    // An empty word also returns here, which is what makes `chars[0]` valid further down.
    if (all(0, is_lowercase)) return replacement;
    if (lower_only) return std::nullopt;
    if (is_uppercase(chars[0]) && all(1, is_lowercase)) return std::nullopt;  // decided by the caller
    if (chars.size() >= 2 && all(0, is_uppercase)) return to_upper(replacement);
    // Mixed case such as "bOKA" has no case to carry over, so the word is left alone.
    return std::nullopt;
}

}  // namespace

namespace {

// A row of a derived table that makes an entry: its form, its kind (N, V
// or VI, compared upper-cased) and whether the kind was written in lower case.
struct DerivedRow {
    std::string_view form;
    enum Kind : std::uint8_t { Noun, Verb, VerbInfinitive } kind;
    bool lower_only;
};

// Accepts a line only if one or two bytes stand before its first tab; everything after that tab is
// the form. Headers, remarks and unknown kinds give none and are skipped by the callers.
std::optional<DerivedRow> derived_row(std::string_view line) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos || line.starts_with('#') || tab == 0 || tab > 2) return std::nullopt;
    const std::string_view form = line.substr(tab + 1);
    // Counted in characters: "øy" takes three bytes but has two characters, so it is refused,
    // while "øya" passes.
    if (char_count(form) < 3) return std::nullopt;
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    const char k0 = upper(line[0]);
    // The first letter alone decides: "vi" and "vI" mark the row as lower case only, "Vi" does
    // not.
    const bool lower_only = line[0] >= 'a' && line[0] <= 'z';
    if (tab == 1 && k0 == 'N') return DerivedRow{form, DerivedRow::Noun, lower_only};
    if (tab == 1 && k0 == 'V') return DerivedRow{form, DerivedRow::Verb, lower_only};
    if (tab == 2 && k0 == 'V' && upper(line[1]) == 'I') return DerivedRow{form, DerivedRow::VerbInfinitive, lower_only};
    return std::nullopt;
}

// Builds the entry by swapping the last character: "boka" as a noun gives "bok" + "en", and
// "kasta" as a verb gives "kastet", with "kaste" as infinitive for the third kind. The character
// is cut without a look at what it is, so the table must hold forms where that works. A plain verb
// row has no infinitive, and `apply` then leaves the word alone after a marker.
Entry derived_entry(const DerivedRow& row) {
    const std::string stem = without_last_char(row.form);
    switch (row.kind) {
        case DerivedRow::Noun: return {stem + "en", std::nullopt, false, row.lower_only};
        case DerivedRow::Verb: return {stem + "et", std::nullopt, true, row.lower_only};
        case DerivedRow::VerbInfinitive: break;
    }
    return {stem + "et", stem + "e", true, row.lower_only};
}

// The rows of a curated table in order: `set(form, entry)` for an entry,
// `erase(form)` for a "-" row.
template <class Set, class Erase>
void each_curated(std::string_view curated, Set set, Erase erase) {
    each_line(curated, [&](std::string_view line) {
        if (line.starts_with('#') || trim(line).empty()) return;
        const auto c = columns(line);
        // Rows of another shape are passed over silently, so a mistyped kind shows up only as a
        // form that never changes.
        if (c.size() < 2 || c[0].size() != 1) return;
        const std::string form(c[1]);
        if (c[0] == "-") {
            erase(form);
            return;
        }
        if ((c[0] != "V" && c[0] != "N" && c[0] != "D") || c.size() < 3) return;
        Entry e{std::string(c[2]), std::nullopt, c[0] == "V", false};
        if (c.size() >= 4 && !c[3].empty()) {
            e.infinitive = std::string(c[3]);
            e.verb = true;
        }
        set(form, std::move(e));
    });
}

// The derived table's rows by form, without a map of them all: an open
// table of the rows' offsets (the build makes it for the embedded table).
// A later row of a form stands in place of an earlier one, as in load_map.
class DerivedIndex {
 public:
  // `slots` made before for `table`, or empty to make them now.
  DerivedIndex(std::string_view table, std::span<const std::uint32_t> slots) : table_(table), slots_(slots) {
      // Slots made beforehand must come from this same table and this same `hash`, since `find`
      // probes them as they are. A change to either means making them again.
      if (!slots_.empty()) return;
      const auto rows = static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')) + 1;
      // `rows` is an upper bound, so at most half of the slots fill up and a probe is sure to meet
      // an empty one. The power of two lets `& (size - 1)` do the wrapping: with 20 rows the size
      // goes 16, 32, 64.
      std::size_t size = 16;
      while (size < rows * 2) size *= 2;
      own_.assign(size, 0);
      for (std::size_t start = 0; start < table.size();) {
          const std::size_t end = line_end(start);
          if (const auto row = derived_row(line_at(start, end))) {
              std::size_t k = hash(row->form) & (size - 1);
              while (own_[k] != 0 && form_at(own_[k] - 1) != row->form) k = (k + 1) & (size - 1);
              // The offset is stored plus one because 0 marks a free slot. The probe stops at an
              // equal form as well as at a free slot, so a later row overwrites the earlier one.
              // Offsets have to fit in 32 bits.
              own_[k] = static_cast<std::uint32_t>(start + 1);
          }
          start = end + 1;
      }
      // From here `slots_` views `own_`, so what `slots()` returns is valid only while this index
      // lives.
      slots_ = own_;
  }
  std::span<const std::uint32_t> slots() const { return slots_; }

  std::optional<DerivedRow> find(std::string_view form) const {
      const std::size_t mask = slots_.size() - 1;
      // Follows the same path as the insertion. Nothing is ever removed from the slots, so the
      // first empty one proves that the form is absent.
      for (std::size_t k = hash(form) & mask; slots_[k] != 0; k = (k + 1) & mask) {
          const std::size_t start = slots_[k] - 1;
          if (form_at(start) == form) return derived_row(line_at(start, line_end(start)));
      }
      return std::nullopt;
  }

 private:
  static std::uint64_t hash(std::string_view s) {
      std::uint64_t h = 1469598103934665603ull;
      // The cast keeps the bytes of "æ", "ø" and "å" from being sign-extended where `char` is
      // signed; the hash would otherwise differ between platforms and no longer fit slots made
      // elsewhere.
      for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      // The mask keeps only the low bits, so the high ones are folded into them.
      return h ^ (h >> 29);
  }
  std::size_t line_end(std::size_t start) const {
      const auto nl = table_.find('\n', start);
      return nl == std::string_view::npos ? table_.size() : nl;
  }
  std::string_view line_at(std::size_t start, std::size_t end) const {
      std::string_view l = table_.substr(start, end - start);
      if (l.ends_with('\r')) l.remove_suffix(1);
      return l;
  }
  // The form of the row at `start` (a row the index holds).
  std::string_view form_at(std::size_t start) const {
      const std::string_view line = line_at(start, line_end(start));
      return line.substr(line.find('\t') + 1);
  }
  std::string_view table_;
  std::span<const std::uint32_t> slots_;  // a row's offset + 1; 0 for none; a power of two of them
  std::vector<std::uint32_t> own_;
};

// The curated table's last word on a form: its entry, or none where a "-"
// row removed it.
const std::unordered_map<std::string, std::optional<Entry>>& curated_forms() {
    // A stored none means "removed" and a missing key means "not listed"; `builtin_entry` relies
    // on the difference.
    static const auto forms = [] {
        std::unordered_map<std::string, std::optional<Entry>> out;
        each_curated(
            kCurated, [&](const std::string& form, Entry e) { out[form] = std::move(e); },
            [&](const std::string& form) { out[form] = std::nullopt; });
        return out;
    }();
    return forms;
}

// Not owned here. While it is set, both `builtin_map` and `builtin_entry` answer from this map
// alone.
std::atomic<const Map*> g_override{nullptr};

}  // namespace

// The curated rows must run after the derived ones, so that they can replace or erase what those
// put in.
Map load_map(std::string_view derived, std::string_view curated) {
    Map map;
    each_line(derived, [&](std::string_view line) {
        if (const auto row = derived_row(line)) map[std::string(row->form)] = derived_entry(*row);
    });
    each_curated(
        curated, [&](const std::string& form, Entry e) { map[form] = std::move(e); },
        [&](const std::string& form) { map.erase(form); });
    return map;
}

const Map& builtin_map() {
    if (const Map* o = g_override.load(std::memory_order_acquire)) return *o;
    static const Map map = load_map(tables::moderat_main(), curated_table());
    return map;
}

// Gives what `builtin_map` would hold for the form without building the whole map. The curated
// forms are asked first because `load_map` applies them last, and a removed form returns none here
// instead of falling through to its derived row.
std::optional<Entry> builtin_entry(std::string_view form) {
    if (const Map* o = g_override.load(std::memory_order_acquire)) {
        const auto it = o->find(std::string(form));
        return it == o->end() ? std::nullopt : std::optional<Entry>(it->second);
    }
    const auto& curated = curated_forms();
    if (const auto it = curated.find(std::string(form)); it != curated.end()) return it->second;
    static const DerivedIndex index(tables::moderat_main(), built::moderat_slots());
    if (const auto row = index.find(form)) return derived_entry(*row);
    return std::nullopt;
}

std::string_view curated_table() { return kCurated; }

}  // namespace sorvi_text::moderat

namespace sorvi_text::built {
// Passing no slots makes the constructor do the indexing, so the layout is the one `find` expects.
// The slots are copied out because the index, which owns them, ends with this function.
std::vector<std::uint32_t> make_moderat_slots(std::string_view table) {
    const moderat::DerivedIndex index(table, {});
    return {index.slots().begin(), index.slots().end()};
}
}  // namespace sorvi_text::built

namespace sorvi_text::moderat {

namespace {

// Words that agree with a feminine word and stand right after it: the
// possessives after a definite noun ("boka mi"), the adjectives after the
// article ("ei lita bok"), each with its common-gender form.
struct Agreement {
    std::string_view feminine, common;
};
// Kept apart from the article's table so that "mi" changes only after a definite noun and "lita"
// only after "ei".
constexpr Agreement kAfterNoun[] = {{"mi", "min"}, {"di", "din"}, {"si", "sin"}};
constexpr Agreement kAfterArticle[] = {{"lita", "liten"}, {"anna", "annen"}};

std::optional<std::string_view> common_form(std::span<const Agreement> table, std::string_view lower) {
    for (const auto& a : table)
        if (a.feminine == lower) return a.common;
    return std::nullopt;
}

// A feminine noun in its definite form: the entry writes the form less its
// "a" and "en" ("boka", "boken").
bool feminine_definite(std::string_view form, const Entry& e) {
    // The comparison shuts out entries that end in "a" but are replaced by something other than
    // the "en" form, as a possessive after them has nothing to agree with.
    return !e.verb && form.ends_with('a') && e.moderate == without_last_char(form) + "en";
}

// `replacement` in the case `word` was written in: lower, upper or a capital first letter.
std::string like_written(std::string_view word, std::string_view replacement) {
    // Unlike `in_written_case` this never declines, since the word before has already been changed
    // and this one has to follow: "MI" gives "MIN", "Mi" gives "Min". `word` must not be empty.
    const auto chars = chars_of(word);
    if (chars.size() >= 2 && std::all_of(chars.begin(), chars.end(), [](char32_t c) { return is_uppercase(c); }))
        return to_upper(replacement);
    if (is_uppercase(chars[0])) return tokens::capitalize_first(replacement);
    return std::string(replacement);
}

}  // namespace

// `keep` must hold lower-case words, because each word is lower-cased before it is looked up
// there.
std::string apply(std::string_view text, const std::unordered_set<std::string>& keep) {
    auto spans = protected_spans(text);
    // The sweep with `next_span` below works only on spans ordered by their start.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    const auto words = LETTERS->find_all(text);
    // A word the stage leaves as written: quoted, technical, glued to its
    // neighbours or kept.
    const auto stays = [&](std::size_t k) {
        // Checks all the spans, as this is asked about the word ahead, which the sweep has not
        // reached yet.
        const std::size_t start = words[k].start(), end = words[k].end();
        for (const Span& s : spans)
            if (s.start < end && s.end > start) return true;
        return glued(text, start, end) || keep.contains(to_lower(words[k][0]));
    };
    // The word after word k when one space alone lies between them.
    const auto follower = [&](std::size_t k) -> std::optional<std::size_t> {
        const std::size_t end = words[k].end();
        // A comma, a line feed or a second space between the words means that there is no
        // follower.
        if (k + 1 >= words.size() || words[k + 1].start() != end + 1 || text[end] != ' ') return std::nullopt;
        return k + 1;
    };
    // The words come left to right: a word overlaps a span when the spans
    // that start before its end reach past its start.
    std::size_t next_span = 0, reach = 0;
    std::string out;
    out.reserve(text.size() + 8);
    // `text` up to this offset is already in `out`. Words that are passed over need no copying of
    // their own; they go along with the gap before the next change.
    std::size_t copied = 0;
    // A word that agrees with the feminine word rewritten before it (npos:
    // none), and its form.
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t agreeing = kNone;
    std::string_view agreeing_form;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const auto& m = words[k];
        const std::size_t start = m.start(), end = m.end();
        const std::string_view word = m[0];
        // `reach` keeps the furthest end seen, so a long quotation still covers the word after a
        // shorter technical token inside it has ended.
        for (; next_span < spans.size() && spans[next_span].start < end; ++next_span)
            reach = std::max(reach, spans[next_span].end);
        // The word passed `stays` when the one before it was rewritten, so it is written without
        // new checks and is not looked up by itself.
        if (agreeing == k) {
            agreeing = kNone;
            out.append(text.substr(copied, start - copied));
            out += like_written(word, agreeing_form);
            copied = end;
            continue;
        }
        const bool in_span = reach > start;
        if (in_span || glued(text, start, end)) continue;
        const std::string w = to_lower(word);
        if (keep.contains(w)) continue;

        std::string replacement;
        bool lower_only = false;
        // The word after this one that must change with it.
        std::size_t agrees = kNone;
        std::string_view agrees_form;
        const auto agreement = [&](std::span<const Agreement> table) {
            // "boka mi" becomes "boken min". If "mi" is quoted or kept, false is returned and
            // "boka" stays too, so that no "boken mi" arises. Without an agreeing follower the
            // word is free to change alone.
            const auto next = follower(k);
            if (!next) return true;
            const auto form = common_form(table, to_lower(words[*next][0]));
            if (!form) return true;
            // Both change, or neither.
            if (stays(*next)) return false;
            agrees = *next;
            agrees_form = *form;
            return true;
        };
        if (w == "ei") {
            const std::size_t next = end + 1;
            // The article needs a word one space after it, so "ei," and "ei 5" stay.
            if (detail::char_at(text, end) != U' ' || !is_letter(detail::char_at(text, next))) continue;
            std::size_t stop = next;
            while (stop < text.size() && is_letter(decode_at(text, stop).cp)) stop += decode_at(text, stop).len;
            const std::string following = to_lower(text.substr(next, stop - next));
            // In "ei blott" and "ei heller" the word means "not" and is no article.
            if (following == "ei" || following == "blott" || following == "heller") continue;
            if (!agreement(kAfterArticle)) continue;
            replacement = "en";
        } else {
            const auto found = builtin_entry(w);
            if (!found) continue;
            const Entry& e = *found;
            lower_only = e.lower_only;
            // The same form can be participle or infinitive, and the words before it decide: "har
            // laga" gives "laget", "vil laga" gives "lage". With no infinitive in the entry the
            // word is left, as "vil laget" would be wrong.
            if (e.verb && after_infinitive_marker(text, start)) {
                if (!e.infinitive) continue;
                replacement = *e.infinitive;
            } else {
                replacement = e.moderate;
            }
            // After a modal verb "si" is the verb ("kan boka si noe"), no possessive.
            if (feminine_definite(w, e)) {
                if (!agreement(kAfterNoun)) continue;
                // Only the follower is let go; "boka" itself still becomes "boken".
                if (agrees != kNone && agrees_form == "sin" && after_infinitive_marker(text, start)) agrees = kNone;
            }
        }
        std::optional<std::string> written = in_written_case(word, replacement, lower_only);
        // A capital inside a sentence may mark a name, so the word changes only where the sentence
        // start accounts for it: "Boka er" gives "Boken er", while "Boka" in "i Boka" stays.
        if (!written && !lower_only) {
            const auto chars = chars_of(word);
            const bool capitalised =
                is_uppercase(chars[0]) &&
                std::all_of(chars.begin() + 1, chars.end(), [](char32_t c) { return is_lowercase(c); });
            if (capitalised && at_sentence_start(text, start)) written = tokens::capitalize_first(replacement);
        }
        if (!written) continue;
        out.append(text.substr(copied, start - copied));
        out += *written;
        copied = end;
        // Set only after this word has been written, so a word declined for its case does not drag
        // its follower along.
        agreeing = agrees;
        agreeing_form = agrees_form;
    }
    out.append(text.substr(copied));
    return out;
}

namespace {
// Adds only words that occur in `text`, in lower case. The test has to come before the move, which
// empties `run.lower`.
void add_vocabulary_words(std::unordered_set<std::string>& words, std::string_view text) {
    for (auto& run : detail::word_runs(text))
        if (innebygd::vocabulary_word(run.lower)) words.insert(std::move(run.lower));
}
}  // namespace

// Starts from a copy of all the dictionary's index words, whether or not they occur in the text.
std::unordered_set<std::string> protected_words(const pipeline::Pipeline& state, std::string_view text) {
    std::unordered_set<std::string> words = state.dictionary.index().index_words;
    if (state.use_vocabulary) add_vocabulary_words(words, text);
    return words;
}

std::unordered_set<std::string> words_to_keep(const pipeline::Pipeline& state, std::string_view text) {
    // Without the vocabulary the proper names are returned whole, whatever the text holds; with it
    // they are not consulted.
    if (!state.use_vocabulary) return typo::proper_names();
    std::unordered_set<std::string> words;
    add_vocabulary_words(words, text);
    return words;
}

}  // namespace sorvi_text::moderat

namespace sorvi_text::testing {

// Replaces the derived table but keeps the curated rows. `exchange` hands back the earlier
// pointer, so scopes can nest as long as they end in reverse order.
ScopedModeratForms::ScopedModeratForms(std::string_view derived)
    : map_(std::make_unique<moderat::Map>(moderat::load_map(derived, moderat::curated_table()))),
      previous_(moderat::g_override.exchange(map_.get(), std::memory_order_acq_rel)) {}

// The body runs before the members are destroyed, so the pointer is withdrawn before `map_` goes.
ScopedModeratForms::~ScopedModeratForms() { moderat::g_override.store(previous_, std::memory_order_release); }

}  // namespace sorvi_text::testing
