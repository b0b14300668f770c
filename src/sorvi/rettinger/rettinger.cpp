/*
 * Learns dictionary suggestions from corrections of dictated text. correction_pairs reads dictated
 * and corrected texts from the history, candidates_of aligns a pair word by word and picks small
 * replacements and added capitals, and build_suggestions counts them, leaves out what the
 * dictionary or the dismissals cover, ranks the rest and cuts the list. A dismissal is stored as a
 * key in a JSON file in the data directory. suggestion_key builds that key both for storing and
 * for looking up, so the two stay in step.
 */
#include "sorvi/rettinger/rettinger.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "managers/history/manager.h"
#include "json/salvage.h"
#include "platform/base/bounded_json.h"
#include "platform/base/damaged_file.h"
#include "platform/base/own_file.h"
#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "sorvi_text/near.h"
#include "sorvi_text/numbers/parse.h"
#include "user_errors/user_errors.h"
#include "sorvi_text/unicode.h"

namespace sorvi::rettinger {

namespace {

// Compared with lower-cased words. One of these alone is not taken as a heard form or for a change
// of capitals, since such an entry would strike in nearly every text.
constexpr std::string_view kCommon[] = {
    "det", "de",  "den", "dem", "og",   "i",   "på",  "en",  "et",   "ei",  "er", "som", "at",  "til", "med", "for",
    "av",  "om",  "så",  "men", "eller", "jeg", "du",  "vi",  "han",  "hun", "dere", "seg", "meg", "deg", "oss", "har",
    "var", "kan", "skal", "vil", "må",  "fra", "ved", "the", "a",    "an",  "of", "to",  "and", "is",  "it"};

constexpr std::string_view kNumberWords[] = {"én",     "ett",   "null",   "halv",    "halve",    "andre",
                                             "dobbel", "tredje", "dobbelt", "første", "halvanna", "halvannen"};

constexpr std::string_view kNegations[] = {"no",    "nei",   "not",   "nor",     "ikke",      "inga",      "none",
                                           "ikkje", "ingen", "intet", "inkje",   "aldri",     "never",     "verken",
                                           "nobody", "hverken", "nothing", "neither", "ingenting", "ingensteds"};

constexpr std::string_view kDismissedFile = "ordforslag-avvist.json";

bool alnum(char32_t c) { return (c < 128 && std::isalnum(static_cast<int>(c))) || sorvi_text::is_alphanumeric(c); }
bool upper(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 128 && sorvi_text::is_uppercase(c)); }
bool lower(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 128 && sorvi_text::is_lowercase(c)); }

std::string encode(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) sorvi_text::append_utf8(s, chars[i]);
    return s;
}

bool begins_upper(std::string_view raw) {
    auto c = sorvi_text::first_char(raw);
    return c && upper(*c);
}
bool begins_lower(std::string_view raw) {
    auto c = sorvi_text::first_char(raw);
    return c && lower(*c);
}
// True for a capital after the first character, as in "eBok" but not "Oslo"; the empty check keeps
// the iterator from passing the end.
bool inner_upper(std::string_view raw) {
    auto chars = sorvi_text::chars_of(raw);
    return std::any_of(chars.begin() + (chars.empty() ? 0 : 1), chars.end(), upper);
}

std::string joined(const std::vector<Token>& t, std::size_t from, std::size_t to, bool raw) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (!out.empty()) out += ' ';
        out += raw ? t[i].raw : t[i].lower;
    }
    return out;
}

struct Candidate {
    SorviDictKind kind = SorviDictKind::ord;
    std::string heard, written;
    bool name = false;
    auto operator<=>(const Candidate&) const = default;
};

// True when one word is the other with a negating prefix, in either direction: "mulig" and
// "umulig" match through "u", 6 letters against 5 + 1.
bool negation_prefix(const std::string& a, const std::string& b) {
    for (std::string_view p : {"u", "un", "in", "ikke-"})
        if ((b.size() == a.size() + p.size() && b.starts_with(p) && b.ends_with(a)) ||
            (a.size() == b.size() + p.size() && a.starts_with(p) && a.ends_with(b)))
            return true;
    return false;
}

// Turns a stretch of A that was replaced by a stretch of B into an erstatt candidate, or nothing.
// "drammens veien" corrected to "Drammensveien" inside a sentence gives these two as heard and
// written, with name true.
std::optional<Candidate> replacement(const std::vector<Token>& A, std::size_t a0, std::size_t a1,
                                     const std::vector<Token>& B, std::size_t b0, std::size_t b1) {
    auto either = [&](auto&& f) {
        for (std::size_t i = a0; i < a1; ++i)
            if (f(A[i])) return true;
        for (std::size_t j = b0; j < b1; ++j)
            if (f(B[j])) return true;
        return false;
    };
    // A number or a negation on either side changes what was said rather than how it was heard, so
    // no rule is drawn from it.
    if (either([](const Token& t) { return is_number_word(t.lower) || is_negation_word(t.lower); })) return std::nullopt;
    if (a1 - a0 == 1 && b1 - b0 == 1 && negation_prefix(A[a0].lower, B[b0].lower)) return std::nullopt;
    std::string heard;
    if (a1 - a0 == 1) {
        heard = A[a0].lower;
        if (sorvi_text::char_count(heard) < 2 || is_common_word(heard)) return std::nullopt;
    } else {
        heard = joined(A, a0, a1, false);
    }
    bool name = false;
    for (std::size_t j = b0; j < b1; ++j) name |= is_acronym(B[j].raw) || inner_upper(B[j].raw);
    // A capital at the start of a sentence tells nothing about the word, hence the sentence_start
    // test.
    if (!name) name = begins_upper(B[b0].raw) && !B[b0].sentence_start;
    const bool unknown =
        either([](const Token& t) { return !sorvi_text::near::is_known_word(t.lower) && !is_common_word(t.lower); });
    // Known words exchanged for other known words are a rewording, not a mishearing, unless the
    // written side looks like a name.
    if (!unknown && !name) return std::nullopt;
    std::string written = joined(B, b0, b1, true);
    if (sorvi_text::to_lower(written) == heard) return std::nullopt;
    return Candidate{SorviDictKind::erstatt, std::move(heard), std::move(written), name};
}

// Both tokens have the same lower-case form here. Added capitals count: "pdf" to "PDF" passes as
// an acronym, "oslo" to "Oslo" passes inside a sentence, and "Oslo" to "oslo" gives nothing.
std::optional<Candidate> case_change(const Token& a, const Token& b) {
    const std::string& w = a.lower;
    if (is_number_word(w) || is_negation_word(w) || sorvi_text::char_count(w) < 2 || is_common_word(w))
        return std::nullopt;
    const bool proper = begins_lower(a.raw) && begins_upper(b.raw) && !b.sentence_start;
    const bool acronym = is_acronym(b.raw) && !is_acronym(a.raw);
    const bool mixed = inner_upper(b.raw) && !inner_upper(a.raw);
    if (!proper && !acronym && !mixed) return std::nullopt;
    return Candidate{SorviDictKind::ord, w, b.raw, true};
}

// The candidates of one pair, in text order.
std::vector<Candidate> candidates_of(const CorrectionPair& pair) {
    const auto A = tokenize(pair.dictated), B = tokenize(pair.corrected);
    const std::size_t n = A.size(), m = B.size();
    if (n == 0 || m == 0 || static_cast<std::uint64_t>(n + 1) * (m + 1) > kMaxCells) return {};
    const std::size_t w = m + 1;
    // d[i * w + j] is the edit distance between the first i words of A and the first j of B. Words
    // are compared in lower case, so a change of capitals costs nothing and ends up in an equal
    // segment for case_change.
    std::vector<std::uint32_t> d((n + 1) * w);
    for (std::size_t i = 0; i <= n; ++i) d[i * w] = static_cast<std::uint32_t>(i);
    for (std::size_t j = 0; j <= m; ++j) d[j] = static_cast<std::uint32_t>(j);
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            const std::uint32_t sub = d[(i - 1) * w + j - 1] + (A[i - 1].lower == B[j - 1].lower ? 0 : 1);
            d[i * w + j] = std::min({sub, d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1});
        }
    enum class Step { diag, del, ins };
    std::vector<Step> steps;
    // Traces back from the end, which is why steps are reversed afterwards. The first row and
    // column hold plain counts, so with j at 0 the del test succeeds and with i at 0 the ins
    // branch runs; neither index goes below zero.
    for (std::size_t i = n, j = m; i > 0 || j > 0;) {
        if (i > 0 && j > 0 && d[i * w + j] == d[(i - 1) * w + j - 1] + (A[i - 1].lower == B[j - 1].lower ? 0 : 1)) {
            steps.push_back(Step::diag);
            --i, --j;
        } else if (i > 0 && d[i * w + j] == d[(i - 1) * w + j] + 1) {
            steps.push_back(Step::del);
            --i;
        } else {
            steps.push_back(Step::ins);
            --j;
        }
    }
    std::reverse(steps.begin(), steps.end());

    struct Segment {
        bool equal;
        std::size_t a0, a1, b0, b1;
    };
    std::vector<Segment> segments;
    std::size_t i = 0, j = 0, equal = 0;
    for (std::size_t k = 0; k < steps.size();) {
        if (steps[k] == Step::diag && A[i].lower == B[j].lower) {
            segments.push_back({true, i, i + 1, j, j + 1});
            ++equal, ++i, ++j, ++k;
            continue;
        }
        // Neighbouring edits are gathered into one segment. In "vi bor i drammens veien nå"
        // against "vi bor i Drammensveien nå" a deletion and a substitution form the segment A[3,
        // 5), B[3, 4).
        Segment s{false, i, i, j, j};
        while (k < steps.size() && !(steps[k] == Step::diag && A[i].lower == B[j].lower)) {
            if (steps[k] != Step::ins) ++i;
            if (steps[k] != Step::del) ++j;
            ++k;
        }
        s.a1 = i, s.b1 = j;
        segments.push_back(s);
    }
    // When fewer than half of the dictated words survive, the text was rewritten and its
    // differences say little about single words: 2 of 5 gives 4 < 5 and stops, 3 of 5 goes on.
    if (2 * equal < n) return {};
    std::vector<Candidate> out;
    for (const auto& s : segments) {
        std::optional<Candidate> c;
        if (s.equal) {
            if (A[s.a0].raw != B[s.b0].raw) c = case_change(A[s.a0], B[s.b0]);
        } else if (s.a1 - s.a0 >= 1 && s.a1 - s.a0 <= 3 && s.b1 - s.b0 >= 1 && s.b1 - s.b0 <= 3) {
            // Pure insertions and deletions have an empty side and don't get here, nor do
            // stretches of more than three words.
            c = replacement(A, s.a0, s.a1, B, s.b0, s.b1);
        }
        if (c) out.push_back(std::move(*c));
    }
    return out;
}

}  // namespace

// Punctuation is cut from both ends but kept inside, so "(e-post)." gives "e-post". start is
// updated after the token is stored, so a closing mark affects the next word: in "Ja. Oslo er fin"
// both "Ja" and "Oslo" have the flag set. A piece without letters or digits gives no token but can
// still end a sentence.
std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> out;
    bool start = true;
    for (auto piece : sorvi_text::split_whitespace(text)) {
        if (piece.empty()) continue;
        const auto chars = sorvi_text::chars_of(piece);
        std::size_t from = 0, to = chars.size();
        while (from < to && !alnum(chars[from])) ++from;
        while (to > from && !alnum(chars[to - 1])) --to;
        if (from < to) {
            std::string raw = encode(chars, from, to);
            std::string low = sorvi_text::to_lower(raw);
            out.push_back({std::move(raw), std::move(low), start});
            start = false;
        }
        const char32_t last = chars.empty() ? 0 : chars.back();
        if (last == '.' || last == '!' || last == '?' || last == ':') start = true;
    }
    return out;
}

bool is_common_word(std::string_view lower) { return std::ranges::find(kCommon, lower) != std::end(kCommon); }

bool is_number_word(std::string_view lower) {
    if (lower.find_first_of("0123456789") != std::string_view::npos) return true;
    if (std::ranges::find(kNumberWords, lower) != std::end(kNumberWords)) return true;
    auto p = sorvi_text::numbers::parse::parse_number(lower);
    return p && p->kind != sorvi_text::numbers::parse::NumberKind::And;
}

bool is_negation_word(std::string_view lower) {
    if (std::ranges::find(kNegations, lower) != std::end(kNegations)) return true;
    return lower.ends_with("n't") || lower.ends_with("n\u2019t");
}

// Characters other than letters are passed over: "B2B" has two capitals and counts, a single "A"
// doesn't, and one small letter rules the word out.
bool is_acronym(std::string_view raw) {
    std::size_t letters = 0;
    for (char32_t c : sorvi_text::chars_of(raw)) {
        if (!sorvi_text::is_alphabetic(c) && !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) continue;
        ++letters;
        if (!upper(c)) return false;
    }
    return letters >= 2;
}

// A word without a heard form gives ">pdf", a replacement "drammens veien>drammensveien". Lower
// case and trimming let a dismissal cover other capitalisations; a changed format would no longer
// match the stored keys.
std::string suggestion_key(std::string_view written, const std::optional<std::string>& heard) {
    return sorvi_text::to_lower(sorvi_text::trim(heard.value_or(""))) + ">" +
           sorvi_text::to_lower(sorvi_text::trim(written));
}

std::vector<DictSuggestion> build_suggestions(const std::vector<CorrectionPair>& pairs, const Entries& entries,
                                              const std::set<std::string>& dismissed) {
    // counts groups equal candidates, while order keeps the sequence in which they first appeared,
    // which the later tie-breaks rely on.
    std::map<Candidate, std::uint32_t> counts;
    std::vector<Candidate> order;
    for (const auto& pair : pairs)
        for (auto& c : candidates_of(pair))
            if (counts[c]++ == 0) order.push_back(std::move(c));

    std::vector<DictSuggestion> out;
    for (const auto& c : order) {
        // Disabled entries don't hide a suggestion. A replacement is known as soon as an entry has
        // the heard form, whatever it writes; a plain word must match exactly, so an entry "pdf"
        // doesn't cover "PDF".
        const bool known = std::ranges::any_of(entries, [&](const dict_store::SorviDictEntry& e) {
            if (!e.enabled) return false;
            if (c.kind == SorviDictKind::erstatt)
                return std::ranges::any_of(e.spoken, [&](const std::string& f) { return dict_store::word_key(f) == c.heard; });
            return sorvi_text::trim(e.written) == c.written;
        });
        if (known) continue;
        DictSuggestion s;
        s.word = c.written;
        s.times = counts[c];
        s.kind = c.kind;
        if (c.kind == SorviDictKind::erstatt) s.spoken = {c.heard};
        s.strong = s.times >= 2 || c.name || is_acronym(c.written);
        const std::optional<std::string> heard = s.spoken.empty() ? std::nullopt : std::optional(s.spoken[0]);
        if (dismissed.contains(suggestion_key(s.word, heard))) continue;
        out.push_back(std::move(s));
    }
    // One replacement per heard form: the first with the highest count.
    std::map<std::string, std::uint32_t> best;
    // Worked out after the known and dismissed ones are gone, so a dismissed replacement doesn't
    // block another for the same heard form.
    for (const auto& s : out)
        if (s.kind == SorviDictKind::erstatt) best[s.spoken[0]] = std::max(best[s.spoken[0]], s.times);
    std::set<std::string> taken;
    // With counts 1, 3 and 3 for one heard form the second stays: the first misses the maximum and
    // the third finds the form taken. taken is captured by reference because the algorithm may
    // copy the predicate.
    std::erase_if(out, [&](const DictSuggestion& s) {
        if (s.kind != SorviDictKind::erstatt) return false;
        if (s.times != best[s.spoken[0]] || taken.contains(s.spoken[0])) return true;
        taken.insert(s.spoken[0]);
        return false;
    });
    // A stable sort, so candidates equal in all three tests stay in order of first appearance. It
    // must come before the cut below, which drops the lowest ranked.
    std::ranges::stable_sort(out, [](const DictSuggestion& a, const DictSuggestion& b) {
        if (a.strong != b.strong) return a.strong;
        if (a.times != b.times) return a.times > b.times;
        return sorvi_text::to_lower(a.word) < sorvi_text::to_lower(b.word);
    });
    if (out.size() > kMaxSuggestions) out.resize(kMaxSuggestions);
    return out;
}

// An empty set means nothing is dismissed, also when there is no data directory. nullopt is kept
// for a damaged file that could not be put aside, and a caller must not write over the file then.
std::optional<std::set<std::string>> load_rejected(const dict_store::WordListApp& app) {
    if (!app.data_dir) return std::set<std::string>{};
    auto data = app.data_dir();
    if (!data) return std::set<std::string>{};
    auto text = platform::read_own_file(*data / kDismissedFile);
    if (!text) return std::set<std::string>{};
    auto v = platform::parse_json_or_discarded(*text);
    std::set<std::string> out;
    bool whole = v.is_array();
    for (const auto& k : whole ? v : nlohmann::json::array()) {
        if (k.is_string()) out.insert(k.get<std::string>());
        else whole = false;
    }
    if (whole) return out;
    // Each dismissal that still reads stays dismissed: the damaged file is
    // kept aside, those written in its place, and the window told.
    out.clear();
    for (const auto& k : strict_json::salvage_list(*text).items)
        if (k.is_string()) out.insert(k.get<std::string>());
    const nlohmann::json kept(std::vector<std::string>(out.begin(), out.end()));
    if (auto r = platform::damaged::repair(platform::own_place(*data / kDismissedFile).path, "ordforslag", out.size(),
                                           out.empty() ? std::nullopt : std::optional<std::string>(kept.dump()), *text);
        !r) {
        // Never written over before it is kept aside.
        platform::log::warn("orvik_app_lib::sorvi::rettinger", "The damaged dismissals could not be kept aside ({})",
                            r.error().message);
        return std::nullopt;
    }
    return out;
}

Entries load_owner_entries(const dict_store::WordListApp& app) {
    if (!app.data_dir) return {};
    auto data = app.data_dir();
    if (!data) return {};
    return dict_store::load_personal(*data, app.owner());
}

std::expected<std::vector<CorrectionPair>, std::string> correction_pairs(const SuggestionApp& app) {
    auto history = app.history ? app.history() : nullptr;
    if (!history) return std::unexpected(std::string("history unavailable"));
    auto c = history->connect();
    if (!c) return std::unexpected(c.error().message);
    const auto owner = app.words.owner();
    // IS treats two NULLs as equal where = does not, so a NULL owner finds the rows without one.
    // The newest correction comes first.
    auto st = c->prepare(
        "SELECT COALESCE(post_processed_text, transcription_text), corrected_text\n"
        "             FROM transcription_history\n"
        "             WHERE corrected_text IS NOT NULL AND corrected_text != '' AND eier IS ?1\n"
        "             ORDER BY COALESCE(corrected_at, timestamp) DESC");
    if (!st) return std::unexpected(st.error().message);
    if (auto b = st->bind(1, managers::history::opt(owner)); !b) return std::unexpected(b.error().message);
    std::vector<CorrectionPair> pairs;
    while (true) {
        auto more = st->step();
        // A failed step drops the pairs read so far, so the caller gets the full list or an error.
        if (!more) return std::unexpected(more.error().message);
        if (!*more) break;
        const auto row = st->row();
        pairs.push_back({row.text_at(0).value_or(""), row.text_at(1).value_or("")});
    }
    return pairs;
}

std::expected<std::vector<DictSuggestion>, std::string> sorvi_dict_suggestions(const SuggestionApp& app) {
    auto pairs = correction_pairs(app);
    if (!pairs) return std::unexpected(pairs.error());
    // For display, dismissals that could not be repaired count as none;
    // sorvi_dict_suggestion_dismiss refuses to go on in that case.
    return build_suggestions(*pairs, load_owner_entries(app.words), load_rejected(app.words).value_or(std::set<std::string>{}));
}

std::expected<void, std::string> sorvi_dict_suggestion_dismiss(const dict_store::WordListApp& app,
                                                               const std::string& word,
                                                               const std::optional<std::string>& spoken) {
    // One read-change-write at a time: two dismissals at once keep both.
    static std::mutex dismiss_lock;
    std::lock_guard lk(dismiss_lock);
    if (!app.data_dir) return std::unexpected(std::string("no app data"));
    auto data = app.data_dir();
    if (!data) return std::unexpected(std::string("no app data"));
    auto keys = load_rejected(app);
    // Stops before the write below, which would otherwise replace the damaged file.
    if (!keys) return std::unexpected(std::string("lagre_feil"));
    keys->insert(suggestion_key(word, spoken));
    const nlohmann::json list(std::vector<std::string>(keys->begin(), keys->end()));
    // The replace handler swaps invalid UTF-8 for a replacement character; with the default
    // handler dump would throw.
    auto w = platform::write_private_file(*data / kDismissedFile, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!w) {
        platform::log::warn("orvik_app_lib::sorvi::rettinger", "A dismissed suggestion was not saved ({})", w.error().message);
        return std::unexpected(std::string(user_errors::save_failure_code(w.error().code)));
    }
    return {};
}

}  // namespace sorvi::rettinger
