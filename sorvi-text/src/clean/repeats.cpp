#include <algorithm>
#include <array>
#include <deque>
#include <vector>

#include "sorvi_text/clean.h"
#include "sorvi_text/starts.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/restart.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"
#include "../word_runs.h"
#include "../restart/reformulations.h"

namespace sorvi_text::clean {

namespace {

const LazyPattern REPEATED_SHORT_WORD{
    R"((?i)\b(jeg|du|han|hun|vi|de|dere|man|en|et|ei|å|i|på|til|for|med|som|at|og|det|den)( [\p{L}]+)?, (jeg|du|han|hun|vi|de|dere|man|en|et|ei|å|i|på|til|for|med|som|at|og|det|den)( [\p{L}]+)?\b)",
    starts::words_before_repeated_short_word};
constexpr std::string_view MODALS = "må|skal|kan|bør|vil|burde|skulle|kunne|ville";
const LazyPattern MODAL_RESTART{+[] {
    return "(?i)\\b(jeg|du|han|hun|vi|de|dere|man) (?:" + std::string(MODALS) +
           "), (jeg|du|han|hun|vi|de|dere|man) (" + std::string(MODALS) + ")\\b";
}};

constexpr std::array<std::string_view, 24> SHORT_FUNCTION_WORDS = {
    "i", "å", "og", "at", "en", "et", "ei", "vi", "du", "av", "om", "på",
    "som", "til", "for", "med", "jeg", "han", "hun", "men", "så", "fra", "der", "når"};
constexpr std::array<std::string_view, 81> KNOWN_SHORT_WORDS = {
    "i",  "å",  "e",  "æ",  "o",  "en", "et", "ei", "er", "de", "du", "vi", "da", "jo", "nå", "så", "på",
    "av", "om", "se", "si", "ta", "gi", "bo", "ha", "få", "gå", "la", "to", "ni", "ti", "ny", "ut", "ja",
    "me", "ho", "eg", "ok", "år", "ål", "øy", "is", "le", "nu", "dø", "ro", "sy", "by", "tå", "ku", "oi",
    "mi", "di", "kl", "nr", "ca", "km", "kg", "cm", "mm", "tv", "pc", "it", "ai", "sa", "ba", "fy", "lo",
    "do", "re", "hi", "no", "so", "go", "an", "at", "in", "on", "of", "or", "as"};
constexpr std::array<std::string_view, 10> DE_DERE_KEEP = {"er", "at", "om", "var", "ble", "det", "som", "blir", "alle", "hvis"};
constexpr std::array<std::string_view, 6> REPEATABLE_CONJUNCTIONS = {"fordi", "men", "som", "og", "at", "å"};
constexpr std::array<std::string_view, 24> RESTART_CLOSERS = {
    "i", "du", "vi", "de", "og", "at", "å", "av", "om", "en", "et", "ei",
    "jeg", "han", "hun", "man", "men", "som", "til", "for", "med", "på", "den", "dere"};
constexpr int kMaxRepeatEdits = 64;

using Word = detail::WordRun;
using detail::word_runs;

// A word as the phrase rules read it: its lower-cased form is held
// elsewhere, so that dropping words moves plain values only.
struct Run {
    std::size_t start, end;
    std::string_view lower;
};

// The runs the phrase rules read, with a gap where the last edit was: an
// edit drops the words it cuts into the gap and shifts every word after it
// by adding to one offset, so it costs the words between it and the edit
// before, not all the words after it. The words after the gap hold their
// offsets less that shift (modulo 2^64).
class RunList {
 public:
  explicit RunList(std::vector<Run> runs) : v_(std::move(runs)), gap_at_(v_.size()) {}
  std::size_t size() const { return v_.size() - gap_; }
  bool empty() const { return size() == 0; }
  Run operator[](std::size_t k) const {
      if (k < gap_at_) return v_[k];
      Run r = v_[k + gap_];
      r.start += shift_;
      r.end += shift_;
      return r;
  }
  // Words [cut, keep) go; word `keep` now starts at `start` and reads
  // `lower`; it and every word after it move by `delta` bytes.
  void drop(std::size_t cut, std::size_t keep, std::size_t start, std::ptrdiff_t delta, std::string_view lower) {
      move_gap(cut);
      gap_ += keep - cut;
      shift_ += static_cast<std::size_t>(delta);
      Run& first = v_[gap_at_ + gap_];
      first.start = start - shift_;
      first.lower = lower;
  }
  std::vector<Run> runs() && {
      move_gap(size());
      v_.resize(size());
      return std::move(v_);
  }

 private:
  void move_gap(std::size_t at) {
      for (; gap_at_ < at; ++gap_at_) {
          Run r = v_[gap_at_ + gap_];
          r.start += shift_;
          r.end += shift_;
          v_[gap_at_] = r;
      }
      while (gap_at_ > at) {
          --gap_at_;
          Run r = v_[gap_at_];
          r.start -= shift_;
          r.end -= shift_;
          v_[gap_at_ + gap_] = r;
      }
  }
  std::vector<Run> v_;
  std::size_t gap_at_, gap_ = 0;  // the gap's first slot and length
  std::size_t shift_ = 0;
};

template <class W>
std::string_view raw_gap(std::string_view text, const W& a, const W& b) {
    return text.substr(a.end, b.start - a.end);
}

bool ascii_digits(std::string_view w) { return detail::all_chars(w, detail::is_ascii_digit); }

bool all_digit_words(const RunList& w, std::size_t from, std::size_t n) {
    for (std::size_t k = from; k < from + n; ++k)
        if (!ascii_digits(w[k].lower)) return false;
    return true;
}

bool starts_upper(std::string_view text, std::size_t pos) { return is_uppercase(decode_at(text, pos).cp); }

// One edit: the text from the start of word `cut` to the start of word
// `keep` goes, and the first character of the kept part is adjusted.
enum class Adjust { Unchanged, Capitalise, Lower };
struct Edit {
    std::size_t cut, keep;  // word indices
    Adjust adjust;
};

Adjust case_of(std::string_view text, const Run& first) {
    return starts_upper(text, first.start) ? Adjust::Capitalise : Adjust::Unchanged;
}

// Each rule searches from its frontier (no match lies before it in the
// current text) up to `limit` (no match starts at or after it) and moves the
// frontier to where it stopped.
std::optional<Edit> repeated_group(std::string_view text, const RunList& w, std::size_t& from,
                                   std::size_t limit) {
    for (std::size_t i = from; i < limit; ++i)
        for (std::size_t n = 4; n >= 2; --n) {
            if (i + 2 * n > w.size() || w[i].lower != w[i + n].lower) continue;
            bool joined = true;
            for (std::size_t k = i; k + 1 < i + 2 * n && joined; ++k)
                if (k != i + n - 1 && raw_gap(text, w[k], w[k + 1]) != " ") joined = false;
            if (!joined) continue;
            const std::string_view between = raw_gap(text, w[i + n - 1], w[i + n]);
            if (between != " " && between != ", ") continue;
            bool equal = true;
            for (std::size_t k = 0; k < n && equal; ++k) equal = w[i + k].lower == w[i + n + k].lower;
            if (!equal || all_digit_words(w, i, n)) continue;
            if (between == ", " && detail::char_at(text, w[i + 2 * n - 1].end) != ' ') continue;
            from = i;
            return Edit{i, i + n, case_of(text, w[i])};
        }
    from = w.size();
    return std::nullopt;
}

std::optional<Edit> repeated_conjunction(std::string_view text, const RunList& w, std::size_t& from,
                                         std::size_t limit) {
    const std::size_t end = std::min(limit, w.size() - 1);
    for (std::size_t j = from; j < end; ++j) {
        if (w[j + 1].lower != w[j].lower || !detail::contains(REPEATABLE_CONJUNCTIONS, w[j].lower)) continue;
        if (raw_gap(text, w[j], w[j + 1]) != ". ") continue;
        const std::string_view before = trim_end(text.substr(0, w[j].start));
        if (before.empty() || before.ends_with('.') || before.ends_with('!') || before.ends_with('?')) continue;
        from = j;
        return Edit{j, j + 1, Adjust::Lower};
    }
    from = w.size();
    return std::nullopt;
}

bool has_boundary(std::string_view gap) {
    return detail::any_char(gap, [](char32_t c) { return c == '.' || c == '!' || c == '?' || c == U'…' || c == '\n'; });
}

std::optional<Edit> restarted_opening(std::string_view text, const RunList& w, std::size_t k,
                                      std::size_t& from, std::size_t limit) {
    auto gap = [&](std::size_t a) { return restart::gap_text(text, w[a].end, w[a + 1].start); };
    const std::size_t end = w.size() > 2 * k ? std::min(limit, w.size() - 2 * k) : 0;
    for (std::size_t i = from; i < end; ++i) {
        if (w[i].lower != w[i + k].lower) continue;
        if (i > 0 && !has_boundary(raw_gap(text, w[i - 1], w[i]))) continue;
        bool joined = true;
        for (std::size_t x = i; x + 1 < i + 2 * k && joined; ++x)
            if (x != i + k - 1 && gap(x) != " ") joined = false;
        if (!joined) continue;
        const std::string between = gap(i + k - 1);
        if (between != ". " && between != "? " && between != "! ") continue;
        if (gap(i + 2 * k - 1) != " ") continue;
        bool equal = true;
        for (std::size_t x = 0; x < k && equal; ++x) equal = w[i + x].lower == w[i + k + x].lower;
        if (!equal || !detail::contains(RESTART_CLOSERS, w[i + k - 1].lower) || all_digit_words(w, i, k)) continue;
        from = i;
        return Edit{i, i + k, case_of(text, w[i])};
    }
    from = w.size();
    return std::nullopt;
}

// Applies the edit to the text and its word list: the words before the cut
// stay, the kept words shift, and the first kept word is read again (its
// lower-cased form kept in `made`).
void apply_edit(std::string& text, RunList& w, std::deque<std::string>& made, const Edit& e) {
    const std::size_t cut = w[e.cut].start;
    const std::size_t keep = w[e.keep].start;
    const std::size_t first_len = decode_at(text, keep).len;
    std::string head(text.substr(keep, first_len));
    if (e.adjust == Adjust::Capitalise) head = tokens::capitalize_first(head);
    if (e.adjust == Adjust::Lower) head = to_lower(head);
    text.replace(cut, keep + first_len - cut, head);
    const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(cut + head.size()) - static_cast<std::ptrdiff_t>(keep + first_len);
    const std::size_t end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(w[e.keep].end) + shift);
    w.drop(e.cut, e.keep, cut, shift, made.emplace_back(to_lower(std::string_view(text).substr(cut, end - cut))));
}

std::string repeated_short_word(std::string_view text) {
    return REPEATED_SHORT_WORD->replace_all(text, [](const Captures& m) {
        if (!detail::equal_ascii_nocase(m[1], m[3])) return std::string(m[0]);
        if (!m.matched(2) && m.matched(4) && to_lower(trim(m[4])) == detail::last_word_before(m.subject(), m.start()))
            return std::string(m[1]);
        if (m.matched(2)) {
            if (m.matched(4) && to_lower(m[2]) == to_lower(m[4])) return std::string(m[3]) + std::string(m[4]);
            return std::string(m[0]);
        }
        return std::string(m[3]) + std::string(m[4]);
    });
}

bool pair_word(std::string_view w) {
    return w == "de" || w == "det" || w == "den" || w == "der" || w == "dem";
}

// Drops the repeats of a word; `w` becomes the words of the text made (the
// kept words, moved back by what went before them: a cut ends where a word
// ended and goes up to the end of another, so no two runs meet).
std::string stutters(std::string_view text, std::vector<Word>& w) {
    if (w.size() < 2) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0, kept = 0, shift = 0;
    const auto keep = [&](std::size_t x) {
        w[x].start -= shift;
        w[x].end -= shift;
        if (kept != x) w[kept] = std::move(w[x]);
        ++kept;
    };
    for (std::size_t i = 0; i < w.size();) {
        const std::string& lw = w[i].lower;
        // A comma may part the repeats of a short function word only.
        const auto short_fn = [&] { return char_count(lw) <= 3 && is_short_function_word(lw); };
        std::size_t k = i;
        while (k + 1 < w.size() && w[k + 1].lower == lw) {
            const std::string_view gap = raw_gap(text, w[k], w[k + 1]);
            if (gap != " " && !(gap == ", " && short_fn())) break;
            ++k;
        }
        const bool digits_only = ascii_digits(lw);
        if (k > i && !digits_only && !(k == i + 1 && pair_word(lw))) {
            const std::size_t end_i = w[i].end, end_k = w[k].end;
            out.append(text.substr(copied, end_i - copied));
            copied = end_k;
            keep(i);
            shift += end_k - end_i;
        } else {
            for (std::size_t x = i; x <= k; ++x) keep(x);
        }
        i = k + 1;
    }
    w.resize(kept);
    out.append(text.substr(copied));
    return out;
}

bool drops_fragment(std::string_view text, const std::vector<Word>& w, std::size_t k) {
    const std::string& f = w[k].lower;
    const std::string& n = w[k + 1].lower;
    const std::string_view p = k > 0 ? std::string_view(w[k - 1].lower) : std::string_view();
    if (f == "de" && (n == "dere" || n == "deres") && !detail::contains(DE_DERE_KEEP, p)) return true;
    const std::string_view written = text.substr(w[k].start, w[k].end - w[k].start);
    return n.starts_with(f) && char_count(n) >= char_count(f) + 3 && detail::all_chars(f, is_letter) &&
           detail::all_chars(written, is_lowercase) && !detail::contains(KNOWN_SHORT_WORDS, f);
}

std::string fragments(std::string_view text, const std::vector<Word>& w) {
    std::string out;
    out.reserve(text.size());
    std::size_t written = 0;
    for (std::size_t k = 0; k + 1 < w.size(); ++k) {
        const std::size_t len = char_count(w[k].lower);
        if (len < 1 || len > 2 || w[k].start < written) continue;
        if (w[k + 1].start != w[k].end + 1 || text[w[k].end] != ' ') continue;
        if (!drops_fragment(text, w, k)) continue;
        out.append(text.substr(written, w[k].start - written));
        written = w[k + 1].start;
        if (starts_upper(text, w[k].start)) {
            out += tokens::capitalize_first(text.substr(w[k + 1].start, w[k + 1].end - w[k + 1].start));
            written = w[k + 1].end;
        }
    }
    out.append(text.substr(written));
    return out;
}

}  // namespace

bool is_short_function_word(std::string_view word) { return detail::contains(SHORT_FUNCTION_WORDS, word); }

namespace {

// `words` holds the words of `input` and is kept in step with the edits.
std::string collapse_phrases(std::string_view input, std::vector<Word>& words) {
    // A rule reads at most nine words and the gaps around them, so after an
    // edit at word q only matches from word q - 9 to q can be new: a match
    // starting after q reads only words and gaps the edit moved unchanged.
    constexpr std::size_t kReach = 9;
    std::string text(input);
    // The rules read plain runs; `words` is made again from them once, after the edits.
    std::vector<Run> runs;
    runs.reserve(words.size());
    for (const Word& word : words) runs.push_back({word.start, word.end, word.lower});
    RunList w(std::move(runs));
    std::deque<std::string> made;
    bool edited = false;
    // Each rule's matches can only start in [from, clean): none lies before
    // its frontier, and none from `clean` on (unknown at first). A search
    // that finds nothing leaves the range empty; an edit adds the words it
    // can make new matches at, the range held as one span holding both.
    constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
    struct Range {
        std::size_t from = 0, clean = kUnknown;
    };
    Range a, c, b3, b2;
    auto searched = [&](Range& r, std::optional<Edit> found) {
        if (!found) r.from = r.clean = w.size();
        return found;
    };
    auto limit = [&](const Range& r) { return std::min(r.clean, w.size()); };
    for (int edits = 0; edits < kMaxRepeatEdits && !w.empty(); ++edits) {
        auto edit = searched(a, repeated_group(text, w, a.from, limit(a)));
        if (!edit) edit = searched(c, repeated_conjunction(text, w, c.from, limit(c)));
        if (!edit) edit = searched(b3, restarted_opening(text, w, 3, b3.from, limit(b3)));
        if (!edit) edit = searched(b2, restarted_opening(text, w, 2, b2.from, limit(b2)));
        if (!edit) break;
        const std::size_t removed = edit->keep - edit->cut;
        apply_edit(text, w, made, *edit);
        edited = true;
        const std::size_t back = edit->cut > kReach ? edit->cut - kReach : 0;
        for (Range* r : {&a, &c, &b3, &b2}) {
            // A start after the cut was a start `removed` words later before.
            if (r->from >= r->clean)
                r->clean = edit->cut + 1;
            else if (r->clean != kUnknown)
                r->clean = std::max(edit->cut + 1, r->clean > removed ? r->clean - removed : 0);
            r->from = std::min(r->from, back);
        }
    }
    if (edited) {
        std::vector<Word> rebuilt;
        rebuilt.reserve(w.size());
        for (const Run& r : std::move(w).runs()) rebuilt.push_back({r.start, r.end, std::string(r.lower)});
        words = std::move(rebuilt);
    }
    return text;
}

}  // namespace

std::string collapse_repeated_phrases(std::string_view input) {
    std::vector<Word> w = word_runs(input);
    return collapse_phrases(input, w);
}

namespace steps {

std::string repeats_and_fragments(std::string_view snapshot, RestartTally& tally) {
    std::string text = repeated_short_word(snapshot);
    text = MODAL_RESTART->replace_all(text, [](const Captures& m) {
        if (!sorvi_text::detail::equal_ascii_nocase(m[1], m[2])) return std::string(m[0]);
        return std::string(m[2]) + " " + std::string(m[3]);
    });
    // The words are found once and again only after a pass that changed the text.
    std::vector<Word> w = word_runs(text);
    std::string next = stutters(text, w);
    text = collapse_phrases(next, w);
    next = fragments(text, w);
    if (next != text) w = word_runs(next);
    text = restart::fix_reformulations(next, w);
    if (text != snapshot) tally.raise();
    return text;
}

}  // namespace steps

}  // namespace sorvi_text::clean
