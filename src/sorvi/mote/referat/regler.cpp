/*
 * Judges candidate minutes items by comparing words. Texts are cut up by `tekst::words`, turned
 * into sets of words or stems, and scored by how much of the smaller set the larger one holds.
 * `read_answer_item` turns one model answer into a `Punkt` and gives it a quote status and, where
 * enough of the quote is found, a line in `seg`; `drop_repeats` and `order_items` rely on that
 * line, so they belong after it. The remaining functions test or tidy single texts and build
 * prompt text. Apart from a stop word set built once, nothing is kept between calls.
 */
#include "sorvi/mote/referat/regler.h"

#include <algorithm>

#include "sorvi/mote/referat/patterns.h"
#include "sorvi_text/unicode.h"

namespace sorvi::mote::referat {

namespace {

// Divides by the smaller set, so a short text wholly contained in a long one scores 1.0: 2 words
// against 8 with both shared gives 2/2. An empty side scores 0.0, which also keeps the division
// from being by zero.
template <class Set>
double overlap_of(const Set& a, const Set& b) {
    if (a.empty() || b.empty()) return 0.0;
    const Set& small = a.size() <= b.size() ? a : b;
    const Set& large = &small == &a ? b : a;
    std::size_t shared = 0;
    for (const auto& x : small) shared += large.contains(x);
    return double(shared) / double(small.size());
}

std::unordered_set<std::string> word_set(const std::vector<std::string>& ws) { return {ws.begin(), ws.end()}; }

bool all_ascii_digits(std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string context_block(const MinutesContext& c) {
    std::vector<std::string> lines{"Møte: " + c.tittel};
    if (!c.deltakere.empty()) {
        lines.emplace_back("Deltakere (fra innkallingen):");
        for (const auto& [name, what] : c.deltakere) lines.push_back("- " + name + ": " + what);
    }
    // An empty list adds no line at all, so the prompt never shows a label without values.
    auto list = [&](const char* label, const std::vector<std::string>& xs) {
        if (xs.empty()) return;
        std::string l = std::string(label) + ": ";
        for (std::size_t i = 0; i < xs.size(); ++i) l += (i ? "; " : "") + xs[i];
        lines.push_back(std::move(l));
    };
    list("Steder", c.steder);
    list("Organisasjoner", c.organisasjoner);
    list("Saker", c.saker);
    return tekst::join(lines, "\n");
}

// Each hit points into `groups`, so that vector must outlive the result and stay unchanged while
// the hits are in use.
std::vector<KeywordHit> keyword_hits(const std::vector<KeywordGroup>& groups, const std::vector<std::string>& words) {
    std::vector<KeywordHit> out;
    for (const auto& g : groups) {
        KeywordHit hit{&g, {}};
        for (const auto& w : words) {
            bool hits = g.words.contains(w);
            for (auto it = g.stems.begin(); !hits && it != g.stems.end(); ++it) hits = w.starts_with(*it);
            if (hits) hit.words.push_back(w);
        }
        if (!hit.words.empty()) out.push_back(std::move(hit));
    }
    return out;
}

namespace regler {

// Matched against whole words before any ending is cut, so every inflected form to be ignored
// needs its own entry, in lower case. The array size is part of the type: a removed word without a
// new size leaves an empty entry at the end.
const std::array<std::string_view, 119> STOP_WORDS = {
    "og", "i", "på", "at", "det", "er", "som", "en", "et", "ei", "til", "for", "med", "av", "om", "skal",
    "blir", "ble", "bli", "har", "hadde", "de", "den", "dem", "vi", "oss", "jeg", "meg", "du", "deg", "han",
    "hun", "seg", "sin", "sitt", "sine", "man", "kan", "må", "vil", "var", "være", "vært", "ikke", "så", "da",
    "nå", "men", "eller", "også", "bare", "fra", "etter", "før", "over", "under", "ut", "inn", "opp", "ned",
    "hva", "hvem", "hvor", "når", "hvis", "møtet", "møte", "enige", "enig", "bestemt", "besluttet", "vedtatt",
    "avtalt", "går", "gjør", "tar", "får", "sier", "mener", "alle", "noe", "noen", "mer", "mye", "litt",
    "helt", "veldig", "jo", "vel", "nok", "dette", "disse", "denne", "sånn", "slik", "ja", "nei", "ok",
    "greit", "bra", "fint", "der", "her", "hele", "sammen", "ett", "én", "deres", "vår", "våre", "enighet",
    "tok", "tatt", "valgt", "valgte", "bestemte", "vedtok", "beslutning", "beslutninger"};

// Cuts at most one ending from a word, and only if four characters remain: "prisen", "priser" and
// "prisene" all become "pris", while "huset" stays whole because "hus" is too short. Numbers skip
// the length test, so a lone "5" still counts as content.
StemSet stems(std::string_view text) {
    static const std::unordered_set<std::string_view> stop(STOP_WORDS.begin(), STOP_WORDS.end());
    StemSet out;
    for (auto& w : tekst::words(text)) {
        if (stop.contains(w)) continue;
        if (all_ascii_digits(w)) {
            out.insert(w);
            continue;
        }
        if (sorvi_text::char_count(w) < 3) continue;
        auto fits = [&](std::string_view ending) {
            return std::string_view(w).ends_with(ending) &&
                   sorvi_text::char_count(std::string_view(w).substr(0, w.size() - ending.size())) >= 4;
        };
        // The first ending that fits wins, so "ene" must come before "e"; otherwise "prisene"
        // would end as "prisen" and miss "pris". A refused long ending still lets a shorter one
        // through: "husene" becomes "husen".
        for (std::string_view ending : {"ene", "ane", "et", "en", "er", "es", "ar", "a", "e"}) {
            if (fits(ending)) {
                w.resize(w.size() - ending.size());
                break;
            }
        }
        out.insert(std::move(w));
    }
    return out;
}

std::size_t count_shared(const StemSet& a, const StemSet& b) {
    std::size_t n = 0;
    for (const auto& x : a) n += b.contains(x);
    return n;
}

double stem_overlap(const StemSet& a, const StemSet& b) { return overlap_of(a, b); }

double word_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return overlap_of(word_set(a), word_set(b));
}

bool shares_stem(std::string_view a, std::string_view b) { return count_shared(stems(a), stems(b)) > 0; }

// The count guards against short texts: two stems that are both shared overlap by 1.0 but are
// still not the same content. Three shared of four pass with 0.75, three of five fail with 0.6.
bool same_content(std::string_view a, std::string_view b) {
    const auto sa = stems(a), sb = stems(b);
    return count_shared(sa, sb) > 2 && stem_overlap(sa, sb) >= 0.7;
}

// Either measure is enough. Stop words count here, unlike in `same_content`, and items without
// quotes score 0.0 on the first test, which leaves the decision to their texts.
bool same_item(const Punkt& a, const Punkt& b) {
    return word_overlap(tekst::words(a.sitat), tekst::words(b.sitat)) >= 0.6 ||
           word_overlap(tekst::words(a.tekst), tekst::words(b.tekst)) >= 0.75;
}

// `key` must be in the form `tekst::key_of` produces, since the exact test is a plain substring
// search. A quote under three words is `Kort` even when the transcript holds it.
QuoteStatus quote_status(std::string_view key, std::string_view quote) {
    const auto qw = tekst::words(quote);
    const std::size_t n = qw.size();
    if (n < 3) return QuoteStatus::Kort;
    if (key.find(tekst::key_of(qw)) != std::string_view::npos) return QuoteStatus::Eksakt;
    // Six tenths of the words, rounded down, but at least four: 10 words need a run of 6, while 5
    // words give 3 and are raised to 4.
    const std::size_t threshold = std::max<std::size_t>(n * 6 / 10, 4);
    return tekst::longest_shared_run(qw, key) >= threshold ? QuoteStatus::Delvis : QuoteStatus::IkkeFunnet;
}

// More than two sentences or more than 45 words is too long. Blank pieces between breaks are not
// counted, and the text after the last break is counted separately below the loop.
bool too_long(std::string_view text) {
    const std::string t(sorvi_text::trim(text));
    std::size_t pieces = 0, from = 0;
    for (const auto& m : SENTENCE_BREAK->find_all(t)) {
        pieces += !sorvi_text::trim(std::string_view(t).substr(from, m.start() - from)).empty();
        from = m.end();
    }
    pieces += !sorvi_text::trim(std::string_view(t).substr(from)).empty();
    if (pieces > 2) return true;
    return sorvi_text::split_whitespace(t).size() > 45;
}

// Phrases about earlier decisions are blanked out first, so only a decision phrase outside them
// counts. The space put in their place keeps the words on either side apart.
bool is_decided(std::string_view text) {
    return DECISION_PHRASE->is_match(ALREADY_DECIDED->replace_all(text, " "));
}

std::string main_clause(std::string_view text) {
    const auto at = text.find(" at ");
    return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

std::vector<std::string> number_flags(std::string_view text, std::string_view source) {
    std::vector<std::string> flags;
    for (const auto& m : NUMBER->find_all(text))
        if (source.find(m[0]) == std::string_view::npos) flags.push_back("sjekk tallet: " + std::string(m[0]));
    // Sorting brings equal flags together, which `unique` needs, so a number used twice is flagged
    // once. The flags come out in text order, not in the order of the numbers in the text.
    std::sort(flags.begin(), flags.end());
    flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
    return flags;
}

// Trims again after removing the end marks, since a space may stand before them: "økonomi :"
// becomes "Økonomi". The first character is decoded rather than taken as one byte, because "ø"
// takes two. A text of only marks gives an empty title.
std::string clean_title(std::string_view text) {
    std::string_view t = sorvi_text::trim(text);
    while (!t.empty() && (t.back() == ':' || t.back() == '.')) t.remove_suffix(1);
    t = sorvi_text::trim(t);
    if (t.empty()) return {};
    const auto first = sorvi_text::decode_at(t, 0);
    return sorvi_text::to_upper(t.substr(0, first.len)) + std::string(t.substr(first.len));
}

// Refuses rather than shortens. After the six-word limit, `too_long` can only fail a title for its
// number of sentences.
std::optional<std::string> topic_title(std::string_view text) {
    std::string t = clean_title(text);
    if (t.empty() || sorvi_text::split_whitespace(t).size() > 6 || sorvi_text::char_count(t) > 60 ||
        FIRST_PERSON->is_match(t) || too_long(t))
        return std::nullopt;
    return t;
}

std::vector<KeywordHit> name_hits(std::string_view text, const std::vector<KeywordGroup>& groups) {
    return keyword_hits(groups, tekst::words(text));
}

// The same test as in `keyword_hits`, stopping at the first hit; `words` must already be
// normalised.
bool hits_group(const KeywordGroup& group, const std::vector<std::string>& words) {
    for (const auto& w : words) {
        if (group.words.contains(w)) return true;
        for (const auto& s : group.stems)
            if (w.starts_with(s)) return true;
    }
    return false;
}

// Items without a line are always kept. The type is not compared, so a task can be dropped as a
// repeat of a decision on the same line, and the input order settles which one stays.
std::vector<Punkt> drop_repeats(const std::vector<Punkt>& items) {
    std::vector<Punkt> kept;
    for (const auto& item : items) {
        bool repeat = false;
        if (item.seg) {
            const auto mine = word_set(tekst::words(item.sitat));
            for (const auto& k : kept) {
                if (k.seg != item.seg) continue;
                const auto theirs = word_set(tekst::words(k.sitat));
                const auto& small = mine.size() <= theirs.size() ? mine : theirs;
                const auto& large = &small == &mine ? theirs : mine;
                std::size_t shared = 0;
                for (const auto& w : small) shared += large.contains(w);
                // Half of the smaller quote's words is enough. The divisor is at least 1, so an
                // empty quote gives 0 and is never a repeat.
                if (double(shared) / double(std::max<std::size_t>(small.size(), 1)) >= 0.5) {
                    repeat = true;
                    break;
                }
            }
        }
        if (!repeat) kept.push_back(item);
    }
    return kept;
}

}  // namespace regler

namespace rydd {

// Small talk that mentions an amount is not dismissed at once but goes on to the procedure test,
// where it can still end as any of the three kinds.
int talk_kind(std::string_view text) {
    if (SMALL_TALK->is_match(text) && !AMOUNT->is_match(text)) return 0;
    if (!MEETING_PROCEDURE->is_match(text)) return 2;
    return CONCRETE_DETAIL->is_match(text) ? 1 : 0;
}

}  // namespace rydd

void order_items(std::vector<Punkt>& items) {
    auto rank = [](Typ t) { return t == Typ::Beslutning ? 0 : t == Typ::Oppgave ? 1 : 2; };
    std::stable_sort(items.begin(), items.end(), [&](const Punkt& a, const Punkt& b) {
        if (rank(a.type) != rank(b.type)) return rank(a.type) < rank(b.type);
        // Points compare as equal even when they have lines, so the stable sort leaves them in the
        // order they came.
        if (a.type == Typ::Poeng) return false;
        if (a.seg && b.seg) return *a.seg < *b.seg;
        return a.seg.has_value() && !b.seg.has_value();
    });
}

// Moves only the indices; `positions` is looked up by index value, and one outside it throws.
// Positions {none, 7, 2} turn {0, 1, 2} into {2, 1, 0}.
void order_by_position(std::vector<std::size_t>& indices, const std::vector<std::optional<std::size_t>>& positions) {
    std::stable_sort(indices.begin(), indices.end(), [&](std::size_t i, std::size_t j) {
        const auto& pi = positions.at(i);
        const auto& pj = positions.at(j);
        if (pi && !pj) return true;
        return pi && pj && *pi < *pj;
    });
}

void push_list_block(std::vector<std::string>& lines, std::string_view label, const std::vector<std::string>& items) {
    lines.emplace_back();
    if (items.empty()) {
        lines.push_back(std::string(label) + ": ingen");
        return;
    }
    lines.push_back(std::string(label) + " (" + std::to_string(items.size()) + "):");
    for (const auto& item : items) lines.push_back("- " + item);
}

namespace tekst {

Punkt read_answer_item(const QuoteIndex& index, const nlohmann::json& value, AnswerKind kind) {
    // A value that is no object, a missing key and a member that is not a string all read as empty
    // text, so a malformed answer gives a sparse item instead of an exception.
    auto member = [&](const char* key) -> std::string {
        if (!value.is_object()) return {};
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Punkt p;
    p.type = kind == AnswerKind::Decision ? Typ::Beslutning : kind == AnswerKind::Task ? Typ::Oppgave : Typ::Poeng;
    p.tekst = member("tekst");
    p.sitat = member("sitat");
    p.hvem = member("hvem");
    p.frist = member("frist");
    p.sitat_status = regler::quote_status(index.full_key, p.sitat);
    const auto qw = words(p.sitat);
    if (!qw.empty()) {
        std::size_t best = 0;
        std::optional<std::size_t> source;
        for (std::size_t i = 0; i < index.line_keys.size(); ++i) {
            const std::size_t r = longest_shared_run(qw, index.line_keys[i]);
            if (r > best) best = r, source = i;
        }
        // Pairs are tried only when no single line holds the whole quote, and win only with a
        // strictly longer run. The pair's index is then stored as the line. Ties go to the
        // earliest candidate.
        if (best < qw.size()) {
            for (std::size_t i = 0; i < index.pair_keys.size(); ++i) {
                const std::size_t r = longest_shared_run(qw, index.pair_keys[i]);
                if (r > best) best = r, source = i;
            }
        }
        // A run under three words is too weak to place the item, so `seg` stays empty.
        if (best >= 3) p.seg = source;
    }
    return p;
}

std::string window_text(const std::vector<TranscriptLine>& lines, std::optional<std::size_t> index, std::size_t before) {
    if (!index || lines.empty()) return {};
    const std::size_t from = *index > before ? *index - before : 0;
    const std::size_t to = std::min(*index + 1, lines.size() - 1);
    std::string out;
    for (std::size_t i = from; i <= to && from <= to; ++i) {
        if (i > from) out += ' ';
        out += lines[i].text;
    }
    return out;
}

}  // namespace tekst

}  // namespace sorvi::mote::referat
