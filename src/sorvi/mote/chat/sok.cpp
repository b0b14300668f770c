#include "sorvi/mote/chat/sok.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <unicode/uchar.h>

#include "sorvi_text/unicode.h"

namespace sorvi::mote::chat::sok {

const std::array<std::string_view, 154> STOP_WORDS{
    "og",      "i",      "jeg",     "det",    "at",      "en",      "et",     "ei",      "den",     "til",
    "er",      "som",    "på",      "de",     "med",     "han",     "av",     "ikke",    "ikkje",   "der",
    "så",      "var",    "meg",     "seg",    "men",     "ett",     "har",    "om",      "vi",      "min",
    "mitt",    "mine",   "ha",      "hadde",  "hun",     "nå",      "over",   "da",      "ved",     "fra",
    "du",      "ut",     "sin",     "sitt",   "sine",    "dem",     "oss",    "opp",     "man",     "kan",
    "hans",    "hennes", "hvor",    "eller",  "hva",     "skal",    "selv",   "her",     "alle",    "vil",
    "bli",     "ble",    "blitt",   "kunne",  "inn",     "når",     "være",   "vært",    "kom",     "noen",
    "noe",     "ville",  "dere",    "deres",  "kun",     "ja",      "nei",    "etter",   "ned",     "skulle",
    "denne",   "dette",  "disse",   "for",    "deg",     "si",      "mot",    "å",       "hvorfor", "uten",
    "hvordan", "ingen",  "din",     "ditt",   "dine",    "blir",    "samme",  "hvilken", "hvilke",  "hvilket",
    "sånn",    "slik",   "mellom",  "vår",    "vårt",    "våre",    "hver",   "hvem",    "hvis",    "både",
    "bare",    "enn",    "fordi",   "før",    "mange",   "også",    "begge",  "siden",   "the",     "sa",
    "sagt",    "sier",   "gjør",    "gjorde", "gjort",   "få",      "fikk",   "får",     "går",     "gikk",
    "litt",    "mye",    "veldig",  "liksom", "altså",   "jo",      "vel",    "nok",     "egentlig", "ok",
    "okei",    "mm",     "eh",      "ehm",    "hm",      "møte",    "møtet",  "møtene",  "møter",   "snakket",
    "snakke",  "snakker", "nevnt",  "nevnte"};

const std::array<std::string_view, 27> SUFFIXES{"hetenes", "hetene", "hetens", "heten", "heter", "endes", "ende",
                                                "edes",    "enes",   "erte",   "ede",   "ane",   "ene",   "ens",
                                                "ers",     "ets",    "het",    "ert",   "en",    "ar",    "er",
                                                "as",      "es",     "et",     "te",    "a",     "e"};

namespace {

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return sorvi_text::is_alphanumeric(c);
}

// The next run of word characters from `pos`, as byte offsets; none at the end.
std::optional<std::pair<std::size_t, std::size_t>> next_run(std::string_view text, std::size_t& pos) {
    auto word_at = [&](std::size_t i, std::size_t& len) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            len = 1;
            return is_word_char(b);
        }
        const auto d = sorvi_text::decode_at(text, i);
        len = d.len;
        return is_word_char(d.cp);
    };
    std::size_t len = 0;
    while (pos < text.size() && !word_at(pos, len)) pos += len;
    if (pos >= text.size()) return std::nullopt;
    const std::size_t start = pos;
    while (pos < text.size() && word_at(pos, len)) pos += len;
    return std::pair{start, pos};
}

const std::unordered_set<std::string_view>& stop_set() {
    static const std::unordered_set<std::string_view> set(STOP_WORDS.begin(), STOP_WORDS.end());
    return set;
}

std::size_t chars(std::string_view s) { return sorvi_text::char_count(s); }

}  // namespace

std::string lower(std::string_view text) {
    // The full lower-case mapping differs from the simple one only for U+0130
    // and the final sigma; texts without either map character by character.
    if (text.find("\xC4\xB0") != std::string_view::npos || text.find("\xCE\xA3") != std::string_view::npos)
        return sorvi_text::to_lower(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += char(b >= 'A' && b <= 'Z' ? b + 32 : b);
            ++i;
            continue;
        }
        const auto d = sorvi_text::decode_at(text, i);
        const auto l = static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp)));
        if (l == d.cp) out.append(text.substr(i, d.len));
        else sorvi_text::append_utf8(out, l);
        i += d.len;
    }
    return out;
}

std::optional<std::string> SplitWords::next() {
    auto run = next_run(text_, pos_);
    if (!run) return std::nullopt;
    return std::string(text_.substr(run->first, run->second - run->first));
}

namespace {

// The stem is always a prefix of the word.
std::string_view stem_view(std::string_view word) {
    static const auto suffix_chars = [] {
        std::array<std::size_t, SUFFIXES.size()> n{};
        for (std::size_t i = 0; i < SUFFIXES.size(); ++i) n[i] = chars(SUFFIXES[i]);
        return n;
    }();
    const std::size_t n = chars(word);
    for (std::size_t i = 0; i < SUFFIXES.size(); ++i)
        if (word.ends_with(SUFFIXES[i]) && n >= suffix_chars[i] + 3) return word.substr(0, word.size() - SUFFIXES[i].size());
    if (n >= 5 && word.ends_with('s')) {
        const std::size_t before = sorvi_text::prev_char_start(word, word.size() - 1);
        const auto c = sorvi_text::decode_at(word, before).cp;
        static constexpr std::u32string_view kVowels = U"aeiouyæøås";
        if (kVowels.find(c) == std::u32string_view::npos) return word.substr(0, word.size() - 1);
    }
    return word;
}

// Calls `f` with each run of an already lower-cased text that gives a
// search word, before stemming.
template <class F>
void each_piece(std::string_view lower, F&& f) {
    static const std::size_t longest_stop = [] {
        std::size_t n = 0;
        for (auto w : STOP_WORDS) n = std::max(n, w.size());
        return n;
    }();
    std::size_t pos = 0;
    while (auto run = next_run(lower, pos)) {
        const std::string_view piece = lower.substr(run->first, run->second - run->first);
        if (piece.size() <= 4 && chars(piece) == 1 && !(piece.size() == 1 && piece[0] >= '0' && piece[0] <= '9'))
            continue;
        if (piece.size() <= longest_stop && stop_set().contains(piece)) continue;
        f(piece);
    }
}

// Calls `f` with each search word of an already lower-cased text.
template <class F>
void each_word(std::string_view lower, F&& f) {
    each_piece(lower, [&](std::string_view piece) { f(stem_view(piece)); });
}

// The longest ending the stemmer removes, in bytes.
std::size_t longest_suffix() {
    static const std::size_t n = [] {
        std::size_t m = 1;
        for (auto e : SUFFIXES) m = std::max(m, e.size());
        return m;
    }();
    return n;
}

}  // namespace

std::string stem(std::string_view word) { return std::string(stem_view(word)); }

std::vector<std::string> words(std::string_view text) {
    const std::string low = lower(text);
    std::vector<std::string> out;
    each_word(low, [&](std::string_view w) { out.emplace_back(w); });
    return out;
}

std::vector<std::string> chunk_lines(const std::vector<std::string>& lines, std::size_t limit, std::size_t overlap) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t sum = 0, end = start;
        std::string chunk;
        while (end < lines.size()) {
            const std::size_t len = lines[end].size();
            if (sum != 0 && sum + len > limit) break;
            if (end > start) chunk += '\n';
            chunk += lines[end];
            sum += len + 1;
            ++end;
        }
        out.push_back(std::move(chunk));
        if (end >= lines.size()) break;
        const std::size_t taken = end - start;
        start = std::max(start + 1, end - std::min(overlap, taken - 1));
    }
    return out;
}

void offer_block(Utvalg& state, const std::vector<SokBlokk>& blocks, std::size_t index, double score) {
    const SokBlokk& b = blocks.at(index);
    if (state.taken.contains(index)) return;
    if (state.per_meeting[b.mote] >= kBlocksPerMeeting) return;
    if (state.treff.size() >= kBlocks) return;
    const std::size_t n = chars(b.tekst);
    if (state.chars + n > kContextChars) return;
    ++state.per_meeting[b.mote];
    state.chars += n;
    state.taken.insert(index);
    state.treff.push_back({b.tekst, b.mote, score, b.art});
}

namespace {

constexpr std::size_t kSectionLimit = 1200;
constexpr std::size_t kTranscriptLimit = 700;
constexpr double kWeights[3] = {1.35, 1.2, 1.0};
constexpr double kMeetingGain = 0.8;
constexpr double kRecencyDays = 45.0;
constexpr double kDayMs = 86'400'000.0;
constexpr double kFloor = 0.18;
constexpr std::size_t kFallbackMeetings = 3;

bool blank(std::string_view s) { return sorvi_text::trim(s).empty(); }

void minutes_blocks(const MoteTekst& m, std::size_t index, std::vector<SokBlokk>& out) {
    std::vector<std::vector<std::string>> sections;
    std::vector<std::string> open;
    for (const auto& raw : m.referat) {
        if (blank(raw)) {
            if (!open.empty()) sections.push_back(std::move(open));
            open.clear();
            continue;
        }
        std::string_view l = raw;
        while (l.starts_with("## ")) l.remove_prefix(3);
        open.emplace_back(l);
    }
    if (!open.empty()) sections.push_back(std::move(open));
    for (std::size_t s = 0; s < sections.size(); ++s) {
        if (sections[s].size() < 2) continue;
        const std::vector<std::string> body(sections[s].begin() + 1, sections[s].end());
        auto chunks = chunk_lines(body, kSectionLimit, 0);
        for (std::size_t k = 0; k < chunks.size(); ++k)
            out.push_back({"Referat, " + sections[s][0] + ":\n" + chunks[k], index, s == 0 && k == 0, BlokkArt::Referat});
    }
}

void notes_blocks(const MoteTekst& m, std::size_t index, std::vector<SokBlokk>& out) {
    std::vector<std::string> lines;
    std::string_view rest = m.notater;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view l = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (nl != std::string_view::npos && l.ends_with('\r')) l.remove_suffix(1);
        l = sorvi_text::trim(l);
        if (!l.empty()) lines.emplace_back(l);
    }
    if (lines.empty()) return;
    for (auto& c : chunk_lines(lines, kSectionLimit, 0)) out.push_back({"Notater:\n" + c, index, false, BlokkArt::Notater});
}

}  // namespace

std::vector<SokBlokk> blocks_of(const std::vector<MoteTekst>& meetings) {
    std::vector<SokBlokk> out;
    for (std::size_t m = 0; m < meetings.size(); ++m) {
        minutes_blocks(meetings[m], m, out);
        notes_blocks(meetings[m], m, out);
        if (!meetings[m].transkript.empty())
            for (auto& c : chunk_lines(meetings[m].transkript, kTranscriptLimit, 1))
                out.push_back({std::move(c), m, false, BlokkArt::Transkript});
    }
    return out;
}

bool recency_question(std::string_view question) {
    const std::string low = lower(question);
    std::string padded = " ";
    SplitWords split(low);
    while (auto w = split.next()) padded += *w + " ";
    for (std::string_view phrase : {"sist", "siste", "nylig", "forrige", "igår", "i går", "denne uka", "denne uken"})
        if (padded.find(" " + std::string(phrase) + " ") != std::string::npos) return true;
    return false;
}

std::vector<SokTreff> rank(const std::vector<MoteTekst>& meetings, std::string_view question, std::int64_t now_ms) {
    const std::vector<std::string> q = words(question);
    const std::unordered_set<std::string> qset(q.begin(), q.end());

    const std::vector<SokBlokk> blocks = blocks_of(meetings);
    if (blocks.empty()) return {};
    const double recency = recency_question(question) ? 1.5 : 0.25;

    // Per block: its length and the counts of the question's distinct words in it.
    const std::vector<std::string> distinct(qset.begin(), qset.end());
    const std::size_t n = blocks.size();
    std::vector<std::size_t> dl(n);
    std::vector<std::vector<std::size_t>> tf(n);
    std::vector<std::size_t> df(distinct.size());
    double total = 0;
    for (std::size_t b = 0; b < n; ++b) {
        const std::string low = lower(blocks[b].tekst);
        std::vector<std::size_t> counts(distinct.size());
        std::size_t length = 0;
        // A stem is the word or a prefix of it shorter by at most one ending, so
        // only a word that begins with a question word is stemmed here.
        each_piece(low, [&](std::string_view piece) {
            ++length;
            for (std::size_t i = 0; i < distinct.size(); ++i)
                if (piece.starts_with(distinct[i]) && piece.size() - distinct[i].size() <= longest_suffix() &&
                    stem_view(piece) == distinct[i])
                    ++counts[i];
        });
        dl[b] = length;
        total += double(length);
        for (std::size_t i = 0; i < distinct.size(); ++i) df[i] += counts[i] > 0;
        tf[b] = std::move(counts);
    }
    const double avgdl = std::max(total / double(n), 1.0);

    std::vector<double> factor(meetings.size(), 1.0);
    if (!q.empty())
        for (std::size_t m = 0; m < meetings.size(); ++m) {
            std::unordered_set<std::string> names;
            for (auto& w : words(meetings[m].tittel)) names.insert(std::move(w));
            for (const auto& d : meetings[m].deltakere)
                for (auto& w : words(d)) names.insert(std::move(w));
            const auto matched = std::count_if(q.begin(), q.end(), [&](const std::string& w) { return names.contains(w); });
            factor[m] = 1.0 + (double(matched) * kMeetingGain) / double(q.size());
        }

    struct Candidate {
        std::size_t block;
        double score;
    };
    std::vector<Candidate> candidates;
    for (std::size_t b = 0; b < n; ++b) {
        double s = 0;
        const double k = 1.2 * (0.25 + 0.75 * double(dl[b]) / avgdl);
        for (std::size_t i = 0; i < distinct.size(); ++i) {
            const double count = double(tf[b][i]);
            if (count == 0) continue;
            const double d = double(df[i]);
            const double idf = std::log((double(n) - d + 0.5) / (d + 0.5) + 1.0);
            s += idf * count * 2.2 / (count + k);
        }
        if (!(s > 0)) continue;
        const MoteTekst& m = meetings[blocks[b].mote];
        // In double precision: a start near either end of the 64-bit range must not overflow.
        const double age = std::max(0.0, double(now_ms) - double(m.startet));
        const double days = age / kDayMs;
        const double score = ((s * kWeights[static_cast<std::size_t>(blocks[b].art)]) * factor[blocks[b].mote]) *
                             (1.0 + recency * std::exp(-days / kRecencyDays));
        candidates.push_back({b, score});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    Utvalg state;
    if (!candidates.empty()) {
        const double threshold = kFloor * candidates.front().score;
        for (const auto& c : candidates) {
            if (c.score < threshold) break;
            offer_block(state, blocks, c.block, c.score);
        }
    }

    if (recency > 1.0 || state.treff.size() <= 2) {
        std::vector<std::size_t> order(meetings.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return meetings[a].startet > meetings[b].startet; });
        order.resize(std::min(order.size(), kFallbackMeetings));
        for (std::size_t m : order) {
            for (std::size_t b = 0; b < n; ++b)
                if (blocks[b].mote == m && blocks[b].forste) {
                    offer_block(state, blocks, b, 0.0);
                    break;
                }
        }
    }
    return std::move(state.treff);
}

}  // namespace sorvi::mote::chat::sok
