/*
 * Builds meeting minutes by asking a provider once and holding its answer against the transcript.
 * build_minutes sends the prompt, context and lines, read_raw turns the JSON into records, and
 * check_item resolves cited ids to line indexes, drops items without a known citation and clears
 * owners and deadlines that lack evidence. Each surviving SkyPunkt keeps an index into the lines
 * vector, so that vector must stay unchanged until to_punkt and to_linje have run. The builder
 * then sorts the items, removes duplicates, cleans the summary and fills the lists and sections.
 */
#include "sorvi/mote/referat/sky/sky.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "sorvi/mote/referat/oppsett.h"
#include "sorvi/mote/referat/patterns.h"
#include "sorvi/mote/referat/rydd.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"

namespace sorvi::mote::referat::sky {

namespace {

using nlohmann::json;
using Span = std::pair<std::size_t, std::size_t>;

// Anchored at the start and able to cross one sentence end, so "du" or "deg" must come in the
// first two sentences. Callers pass the text after a name: in "Kari, bra. Kan du ta det?" the name
// counts as addressed.
const sorvi_text::LazyPattern SECOND_PERSON(R"re((?i)^[^.!?]*[.!?]?\s*[^.!?]*\b(du|deg)\b)re");
// Inner hyphens belong to the run, so "Anne-Lise" is one word and a search for "Anne" does not hit
// it.
const sorvi_text::LazyPattern WORD_RUN(R"re(\w+(?:-\w+)*)re");

// Words too common to prove anything: as owner tokens they would confirm an owner in almost any
// line. strip_owner also uses them to see that a name goes on.
constexpr std::string_view kSmallWords[] = {"i",   "og",  "av",  "en",  "et",  "ei",  "de",  "på",
                                            "for", "til", "med", "den", "det", "som", "fra", "eller"};

bool small_word(std::string_view w) {
    return std::find(std::begin(kSmallWords), std::end(kSmallWords), w) != std::end(kSmallWords);
}

bool starts_upper(std::string_view t) {
    const auto c = sorvi_text::first_char(t);
    return c && sorvi_text::is_uppercase(*c);
}

bool starts_lower(std::string_view t) {
    const auto c = sorvi_text::first_char(t);
    return c && sorvi_text::is_lowercase(*c);
}

// Takes what stands between the first '~' and the next ']': "~03:15]" gives "03:15". A line
// without both marks gives an empty text.
std::string line_time(const TranscriptLine& l) {
    const auto tilde = l.line.find('~');
    if (tilde == std::string::npos) return {};
    const auto close = l.line.find(']', tilde);
    if (close == std::string::npos) return {};
    return l.line.substr(tilde + 1, close - tilde - 1);
}

// ---- reading the raw answer ---------------------------------------------------

bool read_text(const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// One element that is not a string rejects the whole list.
bool read_texts(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    out.clear();
    for (const auto& e : v) {
        if (!e.is_string()) return false;
        out.push_back(e.get<std::string>());
    }
    return true;
}

// A field reader: reads the value into the record, false on a wrong type.
template <class R>
using FieldReader = bool (*)(const json&, R&);

template <class R>
struct FieldSpec {
    const char* key;
    FieldReader<R> read;
    bool required;
};

// Accepts a record as an object read by key or as an array read by position. Unknown keys are
// ignored, but an array longer than the field list is refused. An absent optional field keeps its
// default, while a present one of the wrong type fails the record.
template <class R, std::size_t N>
std::optional<R> read_record(const json& v, const FieldSpec<R> (&fields)[N]) {
    R r{};
    if (v.is_object()) {
        for (const auto& f : fields) {
            auto it = v.find(f.key);
            if (it == v.end()) {
                if (f.required) return std::nullopt;
                continue;
            }
            if (!f.read(*it, r)) return std::nullopt;
        }
        return r;
    }
    if (v.is_array()) {
        if (v.size() > N) return std::nullopt;
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= v.size()) {
                if (fields[i].required) return std::nullopt;
                continue;
            }
            if (!fields[i].read(v[i], r)) return std::nullopt;
        }
        return r;
    }
    return std::nullopt;
}

// A single bad record fails the list, and through read_record the whole answer, so no half-read
// list gets further.
template <class R, std::size_t N>
bool read_list(const json& v, std::vector<R>& out, const FieldSpec<R> (&fields)[N]) {
    if (!v.is_array()) return false;
    out.clear();
    for (const auto& e : v) {
        auto r = read_record(e, fields);
        if (!r) return false;
        out.push_back(std::move(*r));
    }
    return true;
}

// The member name doubles as the JSON key, so renaming a member changes the key that is read.
#define TEXT_FIELD(R, m) FieldSpec<R>{#m, [](const json& v, R& r) { return read_text(v, r.m); }, false}
#define TEXTS_FIELD(R, m) FieldSpec<R>{#m, [](const json& v, R& r) { return read_texts(v, r.m); }, false}

// The order of the entries is part of the format: it gives the positions when a record arrives as
// an array. The same holds for the tables below.
const FieldSpec<RaaBeslutning> kDecisionFields[] = {TEXT_FIELD(RaaBeslutning, tekst), TEXT_FIELD(RaaBeslutning, hvem),
                                                    TEXT_FIELD(RaaBeslutning, tidligere),
                                                    TEXTS_FIELD(RaaBeslutning, linjer)};
const FieldSpec<RaaOppgave> kTaskFields[] = {TEXT_FIELD(RaaOppgave, tekst), TEXT_FIELD(RaaOppgave, hvem),
                                             TEXT_FIELD(RaaOppgave, frist), TEXTS_FIELD(RaaOppgave, linjer)};
const FieldSpec<RaaPunkt> kPointFields[] = {TEXT_FIELD(RaaPunkt, tekst), TEXTS_FIELD(RaaPunkt, linjer),
                                            TEXT_FIELD(RaaPunkt, tema), TEXTS_FIELD(RaaPunkt, under)};
const FieldSpec<RaaApen> kOpenFields[] = {TEXT_FIELD(RaaApen, tekst), TEXTS_FIELD(RaaApen, linjer)};
// The first three lists must be present, though they may be empty. The other fields may be left
// out.
const FieldSpec<Raa> kRaaFields[] = {
    {"beslutninger", [](const json& v, Raa& r) { return read_list(v, r.beslutninger, kDecisionFields); }, true},
    {"oppgaver", [](const json& v, Raa& r) { return read_list(v, r.oppgaver, kTaskFields); }, true},
    {"hovedpunkter", [](const json& v, Raa& r) { return read_list(v, r.hovedpunkter, kPointFields); }, true},
    {"apne_sporsmal", [](const json& v, Raa& r) { return read_list(v, r.apne_sporsmal, kOpenFields); }, false},
    TEXT_FIELD(Raa, sammendrag),
    TEXT_FIELD(Raa, tldr)};

#undef TEXT_FIELD
#undef TEXTS_FIELD

}  // namespace

const std::string& system_prompt() {
    // Built on first use and then shared. SkyLeverandor compares requests with this text, and the
    // fingerprint is taken over it.
    static const std::string prompt = std::string(PROMPT_INSTRUCTIONS) + std::string(PROMPT_LAYOUT) + std::string(PROMPT_CLOSE);
    return prompt;
}

// SHA-256 over prompt, newline and schema, as 64 lowercase hex digits. A change to either text
// gives a new value, which is how answers made under another prompt are noticed.
const std::string& prompt_fingerprint() {
    static const std::string hex = [] {
        const std::string text = system_prompt() + "\n" + answer_schema();
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
        std::string out;
        char buf[3];
        for (unsigned i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, "%02x", md[i]);
            out += buf;
        }
        return out;
    }();
    return hex;
}

std::string user_message(const MinutesContext& context, const std::vector<TranscriptLine>& lines) {
    // The guard line is placed ahead of the transcript. The lines go in through their line field,
    // the form that carries the time mark, not the bare text.
    std::string out = context_block(context) + "\n\n" + std::string(GUARD_LINE) + "\n\nTranskripsjon:\n\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i].line;
    }
    return out;
}

std::optional<Raa> read_raw(const json& answer) { return read_record(answer, kRaaFields); }

// ---- records -------------------------------------------------------------------

Punkt SkyPunkt::to_punkt(const std::vector<TranscriptLine>& lines) const {
    // at() throws on an index outside the vector, so a SkyPunkt must be used with the lines it was
    // checked against.
    const auto& l = lines.at(linje);
    Punkt p;
    p.type = type;
    p.tekst = tekst;
    p.hvem = hvem;
    p.frist = frist;
    // The quote is copied from the transcript line and not from the provider's answer, which is
    // why its status can be set to exact.
    p.sitat = l.text;
    p.sitat_status = QuoteStatus::Eksakt;
    p.kilde_segment = l.id;
    p.tid = line_time(l);
    p.flagg = flagg;
    p.seg = linje;
    return p;
}

Linje SkyPunkt::to_linje(const std::vector<TranscriptLine>& lines) const {
    const auto& l = lines.at(linje);
    Linje out;
    out.tekst = tekst;
    out.beslutning = type == Typ::Beslutning && !apen;
    out.tidligere = tidligere;
    out.under = under;
    out.kilde_segment = l.id;
    out.tid = line_time(l);
    out.sitat = l.text;
    out.flagg = flagg;
    return out;
}

bool is_open_question(const std::vector<TranscriptLine>& lines, const SkyPunkt& item) {
    // Both texts are searched as one, so it is enough that the item or its first cited line reads
    // as an open question.
    return regler::OPEN_QUESTION->is_match(item.tekst + " " + lines.at(item.linje).text);
}

// ---- the guard -------------------------------------------------------------------

std::vector<std::size_t> cited_lines(const std::vector<std::string>& ids, const IdTable& table) {
    std::vector<std::size_t> out;
    for (const auto& id : ids) {
        auto it = table.find(std::string(sorvi_text::trim(id)));
        // Unknown ids are skipped, so an item counts as uncited when none of its ids resolve.
        if (it == table.end()) continue;
        // Repeats collapse only when adjacent: 4, 4, 7, 4 becomes 4, 7, 4. The order is the
        // provider's, so the front is the first line cited, not necessarily the earliest.
        if (!out.empty() && out.back() == it->second) continue;
        out.push_back(it->second);
    }
    return out;
}

bool shares_word(std::string_view value, std::string_view evidence) {
    const auto vw = tekst::words(value);
    // An empty value shares nothing. Otherwise one common word is enough, so a deadline of several
    // words passes when one of them was said.
    if (vw.empty()) return false;
    const auto ew = tekst::words(evidence);
    return std::any_of(vw.begin(), vw.end(),
                       [&](const std::string& w) { return std::find(ew.begin(), ew.end(), w) != ew.end(); });
}

bool same_stem(std::string_view a, std::string_view b, std::size_t least) {
    // Equal words are turned away here, since this test is for two different forms of one word.
    // "jenta" and "jenten" share the stem "jent", which passes with least 4 and fails with 5. Both
    // words must carry an ending; a bare stem does not match.
    if (a == b) return false;
    auto stem = [](std::string_view w) -> std::optional<std::string_view> {
        for (std::string_view e : {"ene", "en", "a"})
            if (w.ends_with(e)) return w.substr(0, w.size() - e.size());
        return std::nullopt;
    };
    const auto sa = stem(a), sb = stem(b);
    return sa && sb && *sa == *sb && sorvi_text::char_count(*sa) >= least;
}

std::vector<Span> find_word(std::string_view token, std::string_view text) {
    // Returns byte spans of whole-word hits, whatever their case. A hyphenated token is also tried
    // as separate words: "Anne-Lise" finds "Anne Lise" too.
    const std::string tok = sorvi_text::to_lower(token);
    std::vector<Span> out;
    const auto runs = WORD_RUN->find_all(text);
    std::vector<std::string> lower;
    for (const auto& m : runs) lower.push_back(sorvi_text::to_lower(m[0]));
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (lower[i] == tok) out.emplace_back(runs[i].start(), runs[i].end());
    // A hyphenated token also matches its parts as words in a row.
    if (tok.find('-') != std::string::npos) {
        std::vector<std::string> parts;
        for (std::size_t from = 0;;) {
            const auto dash = tok.find('-', from);
            parts.push_back(tok.substr(from, dash == std::string::npos ? std::string::npos : dash - from));
            if (dash == std::string::npos) break;
            from = dash + 1;
        }
        for (std::size_t i = 0; i + parts.size() <= runs.size(); ++i) {
            bool ok = true;
            for (std::size_t k = 0; k < parts.size() && ok; ++k) {
                ok = lower[i + k] == parts[k];
                if (ok && k > 0) {
                    const auto gap = text.substr(runs[i + k - 1].end(), runs[i + k].start() - runs[i + k - 1].end());
                    // Just whitespace may stand between the parts, so "Anne, Lise" is not taken
                    // for one name.
                    ok = !gap.empty() && sorvi_text::trim(gap).empty();
                }
            }
            if (ok) out.emplace_back(runs[i].start(), runs[i + parts.size() - 1].end());
        }
        // The second pass appends behind the first, so the spans are sorted back into text order.
        std::sort(out.begin(), out.end());
    }
    return out;
}

bool at_sentence_start(std::string_view text, std::size_t position) {
    // A capital letter here says nothing about whether the word is a name, which is why callers
    // ask. Colon and ellipsis count as sentence ends.
    const auto before = sorvi_text::trim_end(text.substr(0, position));
    if (before.empty()) return true;
    const char32_t c = *sorvi_text::last_char(before);
    return c == U'.' || c == U'!' || c == U'?' || c == U'…' || c == U':';
}

bool is_vocative(std::string_view text, Span span) {
    // Two forms count as address: the name opens a sentence with a comma right after it, as in
    // "Kari, kan du", or it follows a comma and closes the sentence, as in "Kan du ta det, Kari?".
    if (at_sentence_start(text, span.first) && span.second < text.size() && text[span.second] == ',') return true;
    const auto before = sorvi_text::trim_end(text.substr(0, span.first));
    if (!before.ends_with(',')) return false;
    const auto after = sorvi_text::trim_start(text.substr(span.second));
    return after.empty() || after[0] == '?' || after[0] == '.' || after[0] == '!';
}

bool is_ambiguous_word(std::string_view token, const std::vector<TranscriptLine>& lines) {
    // A token is ambiguous when the transcript has it both in lower case and capitalised inside a
    // sentence, such as "stein" and "Stein". The two may come from different lines. Callers then
    // ask for a capital or a form of address before a hit counts as the person.
    const std::string lower = sorvi_text::to_lower(token);
    bool as_word = false, as_name = false;
    for (const auto& l : lines) {
        if (!as_word)
            for (const auto& m : WORD_RUN->find_all(l.text))
                if (m[0] == lower) as_word = true;
        if (!as_name)
            for (const auto& s : find_word(token, l.text))
                if (starts_upper(std::string_view(l.text).substr(s.first)) && !at_sentence_start(l.text, s.first))
                    as_name = true;
        if (as_word && as_name) return true;
    }
    return false;
}

std::vector<OwnerToken> owner_words(std::string_view owner) {
    std::vector<OwnerToken> out;
    const auto runs = WORD_RUN->find_all(owner);
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
        const auto gap = owner.substr(runs[i].end(), runs[i + 1].start() - runs[i].end());
        const std::string_view a = runs[i][0], b = runs[i + 1][0];
        // Neighbouring capitalised words are also offered as one hyphenated name, so the owner
        // "Anne Lise" can match a transcript that writes "Anne-Lise". The separate words still
        // follow as tokens of their own.
        if (!gap.empty() && sorvi_text::trim(gap).empty() && starts_upper(a) && starts_upper(b) &&
            a.find('-') == std::string_view::npos && b.find('-') == std::string_view::npos)
            out.push_back({std::string(a) + "-" + std::string(b), true});
    }
    for (const auto& m : runs) {
        const std::string_view w = m[0];
        std::vector<std::string_view> parts;
        for (std::size_t from = 0;;) {
            const auto dash = w.find('-', from);
            parts.push_back(w.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
            if (dash == std::string_view::npos) break;
            from = dash + 1;
        }
        // With all parts capitalised, "Anne-Lise" stays one token, so "Anne" alone cannot confirm
        // it. "IT-ansvarlig" is split into the name token "IT" and the plain word "ansvarlig".
        const bool whole = parts.size() > 1 && std::all_of(parts.begin(), parts.end(), [](auto p) { return starts_upper(p); });
        if (whole) {
            out.push_back({std::string(w), true});
            continue;
        }
        for (auto p : parts) {
            if (small_word(sorvi_text::to_lower(p))) continue;
            out.push_back({std::string(p), starts_upper(p)});
        }
    }
    return out;
}

bool addressed_before(const std::vector<TranscriptLine>& lines, std::size_t first, std::string_view owner,
                      std::size_t distance) {
    // Looks at the single line that lies distance lines ahead of the first cited one, where a
    // person may be asked before accepting. Near the start there is no such line, and the
    // subtraction would wrap.
    if (first < distance) return false;
    const std::string& text = lines[first - distance].text;
    for (const auto& t : owner_words(owner)) {
        if (t.name) {
            const bool ambiguous = is_ambiguous_word(t.text, lines);
            for (const auto& s : find_word(t.text, text)) {
                const bool vocative = is_vocative(text, s);
                // An ambiguous token in lower case is read as the ordinary word unless its place
                // in the sentence shows address.
                if (ambiguous && !vocative && !starts_upper(std::string_view(text).substr(s.first))) continue;
                if (vocative || SECOND_PERSON->is_match(std::string_view(text).substr(s.second))) return true;
            }
        } else {
            // A plain word such as a role has no capital to go by, so it must open a sentence
            // before a comma, close one after a comma, or be followed by "du" or "deg" in the same
            // or the next sentence.
            const std::string w = sorvi_text::escape_pattern(sorvi_text::to_lower(t.text));
            const std::string sources[] = {"(?i)(?:^|[.!?]\\s+)" + w + ",", "(?i),\\s*" + w + "\\s*(?:[?.!]|$)",
                                           "(?i)\\b" + w + "\\b[^.!?]*[.!?]?\\s*[^.!?]*\\b(du|deg)\\b"};
            for (const auto& src : sources)
                if (sorvi_text::Pattern::compile_or_die(src).is_match(text)) return true;
        }
    }
    return false;
}

std::vector<std::string> sub_points(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
        const std::string t(sorvi_text::trim(s));
        // Filtering comes before counting, so rejected entries do not use up the three places.
        if (t.empty() || regler::FIRST_PERSON->is_match(t) || regler::too_long(t)) continue;
        out.push_back(t);
        if (out.size() == 3) break;
    }
    return out;
}

std::string strip_owner(std::string_view text, std::string_view owner) {
    // Tries the full owner first, then its first word: with owner "Kari Berg", "Kari sender
    // rapporten" becomes "Sender rapporten". Text that fits neither is returned unchanged.
    const std::string_view trimmed = sorvi_text::trim(owner);
    const auto ws = sorvi_text::split_whitespace(trimmed);
    const std::string_view candidates[] = {trimmed, ws.empty() ? std::string_view() : ws.front()};
    for (auto c : candidates) {
        // The size test leaves at least one byte after the name for decode_at.
        if (c.empty() || c.size() >= text.size() || !text.starts_with(c)) continue;
        const auto after = text.substr(c.size());
        if (!sorvi_text::is_whitespace(sorvi_text::decode_at(after, 0).cp)) continue;
        const auto rest = sorvi_text::trim_start(after);
        if (rest.empty()) continue;
        const auto first = sorvi_text::split_whitespace(rest).front();
        const std::string lower = sorvi_text::to_lower(first);
        // A capital, "&" or a small word next means that the name or a list of people goes on.
        // Without this, "Kari og Per ringer" would become "Og Per ringer".
        if (starts_upper(first) || lower == "&" || small_word(lower)) continue;
        // The first character is cut by its decoded length, since a letter such as "å" takes more
        // than one byte.
        const auto d = sorvi_text::decode_at(rest, 0);
        return sorvi_text::to_upper(rest.substr(0, d.len)) + std::string(rest.substr(d.len));
    }
    return std::string(text);
}

namespace {

// The inflected-form confirmation of a name token in one cited line.
bool inflected_match(const std::string& token, const std::string& line_text, const std::vector<TranscriptLine>& lines) {
    // Confirms an owner that is really an ordinary word in another form: "Lederen" is backed by
    // "lederene" in the cited line. The stem must also occur in lower case somewhere in the
    // transcript, alone or with an ending.
    const std::string lower = sorvi_text::to_lower(token);
    std::string stem;
    for (std::string_view e : {"ene", "en", "a"})
        if (lower.ends_with(e)) {
            stem = lower.substr(0, lower.size() - e.size());
            break;
        }
    if (stem.empty()) return false;
    bool in_line = false;
    for (const auto& m : WORD_RUN->find_all(line_text)) {
        const std::string w = sorvi_text::to_lower(m[0]);
        // A capitalised word inside a sentence may be someone's name, so it counts only where a
        // sentence begins.
        if (same_stem(lower, w, 5) && (!starts_upper(m[0]) || at_sentence_start(line_text, m.start()))) in_line = true;
    }
    if (!in_line) return false;
    bool ordinary = false;
    for (const auto& l : lines) {
        for (const auto& m : WORD_RUN->find_all(l.text)) {
            if (!starts_lower(m[0])) continue;
            const std::string w = sorvi_text::to_lower(m[0]);
            if (w == stem) ordinary = true;
            for (std::string_view e : {"ene", "er", "en", "a", "e"})
                if (w == stem + std::string(e)) ordinary = true;
        }
        // The token itself, capitalised inside a sentence: the transcript knows the name.
        for (const auto& s : find_word(token, l.text)) {
            if (!starts_upper(std::string_view(l.text).substr(s.first))) continue;
            const auto before = sorvi_text::trim_end(std::string_view(l.text).substr(0, s.first));
            if (!before.empty()) {
                const char c = before.back();
                // One such use marks the token as a name in this transcript. That overrules the
                // ordinary-word evidence, so a similar word cannot stand in for the person.
                if (c != '.' && c != '!' && c != ':' && c != '?') return false;
            }
        }
    }
    return ordinary;
}

bool owner_confirmed(const std::vector<TranscriptLine>& lines, const std::vector<std::size_t>& cited,
                     std::string_view owner) {
    // One confirmed token is enough. An empty owner has no tokens and gives false.
    std::string joined;
    // The trailing space keeps the last word of one line apart from the first of the next.
    for (auto i : cited) joined += lines[i].text + " ";
    const auto cited_words = tekst::words(joined);
    for (const auto& t : owner_words(owner)) {
        if (!t.name) {
            const std::string lower = sorvi_text::to_lower(t.text);
            for (const auto& w : cited_words) {
                if (w == lower) return true;
                if (starts_lower(t.text)) {
                    const auto a = sorvi_text::chars_of(lower), b = sorvi_text::chars_of(w);
                    const std::size_t shorter = std::min(a.size(), b.size());
                    // Allows for other endings on long words: the shorter one, at least six
                    // characters, must agree except for its last two. "prosjektleder" and
                    // "prosjektledelsen" share the first 11 of 13. Characters are compared, not
                    // bytes, so "å" counts once.
                    if (shorter >= 6 && std::equal(a.begin(), a.begin() + std::ptrdiff_t(shorter - std::min<std::size_t>(2, shorter)), b.begin()))
                        return true;
                }
                if (same_stem(lower, w, 4)) return true;
            }
            continue;
        }
        const bool ambiguous = is_ambiguous_word(t.text, lines);
        for (auto i : cited) {
            const auto& text = lines[i].text;
            for (const auto& s : find_word(t.text, text))
                if (!ambiguous || starts_upper(std::string_view(text).substr(s.first)) || is_vocative(text, s))
                    return true;
            if (inflected_match(t.text, text, lines)) return true;
        }
    }
    return false;
}

}  // namespace

void check_item(const std::vector<TranscriptLine>& lines, const IdTable& ids, Typ kind, bool open,
                const RawItem& raw, std::vector<SkyPunkt>& out, std::size_t& dropped) {
    // Each call adds either one item to out or one to dropped. build_minutes relies on this when
    // it weighs the two against each other.
    const auto cited = cited_lines(raw.linjer, ids);
    if (cited.empty()) return void(++dropped);
    std::string text(sorvi_text::trim(raw.tekst));
    if (text.empty() || regler::FIRST_PERSON->is_match(text) || regler::too_long(text)) return void(++dropped);
    const std::size_t first = cited.front();
    std::vector<std::string> parts;
    for (auto i : cited) parts.push_back(lines[i].text);
    // The window around the first cited line joins the evidence, so a number or deadline said
    // close by still counts as backed.
    parts.push_back(tekst::window_text(lines, first, 2));
    const std::string evidence = tekst::join(parts, " ");

    std::string owner(sorvi_text::trim(raw.hvem));
    std::string deadline(sorvi_text::trim(raw.frist));
    if (kind == Typ::Oppgave) {
        // A task's owner needs a mention in a cited line or an address one or two lines ahead of
        // the first. Other kinds need just a word shared with the evidence.
        const bool confirmed = owner_confirmed(lines, cited, owner) || addressed_before(lines, first, owner, 1) ||
                               addressed_before(lines, first, owner, 2);
        if (!confirmed && !owner.empty()) {
            // The name is taken off the text before owner is cleared; in the other order
            // strip_owner would have nothing to look for.
            text = strip_owner(text, owner);
            owner.clear();
        }
    } else if (!shares_word(owner, evidence)) {
        owner.clear();
    }
    if (!shares_word(deadline, evidence)) deadline.clear();

    std::string earlier = strip_earlier_prefix(raw.tidligere);
    if (!earlier.empty()) {
        std::vector<std::string> all;
        for (const auto& l : lines) all.push_back(l.text);
        // The earlier value is held against the whole transcript, because the old number may have
        // been said long before the cited line.
        if (!regler::number_flags(earlier, tekst::join(all, " ")).empty()) earlier.clear();
    }
    SkyPunkt p;
    // Must run before text is moved away. Numbers flagged here stay in the item as a mark and do
    // not drop it.
    p.flagg = regler::number_flags(text, evidence);
    p.tekst = std::move(text);
    p.hvem = std::move(owner);
    p.frist = std::move(deadline);
    p.tidligere = std::move(earlier);
    p.tema = regler::clean_title(raw.tema);
    p.under = sub_points(raw.under);
    p.linje = first;
    p.apen = open;
    p.type = kind;
    out.push_back(std::move(p));
}

// ---- the builder -------------------------------------------------------------------

std::optional<std::uint64_t> line_seconds(std::string_view line) {
    // "~75:30]" gives 4530 seconds, as minutes may pass 59. A form with two colons gives nothing,
    // since the part after the first is not a plain number.
    const auto tilde = line.find('~');
    if (tilde == std::string_view::npos) return std::nullopt;
    const auto close = line.find(']', tilde);
    if (close == std::string_view::npos) return std::nullopt;
    const auto inside = line.substr(tilde + 1, close - tilde - 1);
    const auto colon = inside.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
        t = sorvi_text::trim(t);
        if (t.starts_with('+')) t.remove_prefix(1);
        if (t.empty()) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : t) {
            // Checked before the multiplication, so v * 10 + 9 still fits.
            if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
            v = v * 10 + std::uint64_t(c - '0');
        }
        return v;
    };
    const auto m = number(inside.substr(0, colon));
    const auto s = number(inside.substr(colon + 1));
    if (!m || !s || *m > UINT64_MAX / 60 || *m * 60 > UINT64_MAX - *s) return std::nullopt;
    return *m * 60 + *s;
}

std::uint32_t answer_budget(const std::vector<TranscriptLine>& lines) {
    std::optional<std::uint64_t> largest;
    for (const auto& l : lines)
        if (auto t = line_seconds(l.line)) largest = std::max(largest.value_or(0), *t);
    // Without a readable time the budget equals the lower end of the range below.
    if (!largest) return 8000;
    // One step per full 120 seconds, worth 100 tokens each. An hour gives 30 steps, so 3000 extra
    // and 9000 in all; the total runs from 8000 to 16000. The guard keeps the product from
    // wrapping, and such a huge time lands on the cap anyway.
    const std::uint64_t steps = *largest > UINT64_MAX / 3000 ? UINT64_MAX / 100 : (*largest * 3000) / 360000;
    const std::uint64_t extra = steps > 100 ? 10000 : std::clamp<std::uint64_t>(100 * steps, 2000, 10000);
    return std::uint32_t(6000 + extra);
}

std::expected<Referat, SkyError> build_minutes(MinutesProvider& provider, const std::vector<TranscriptLine>& lines,
                                               const MinutesContext& context, const BuildOptions& options) {
    // options.clock replaces the steady clock when set; both give seconds as a double.
    auto now = [&] {
        if (options.clock) return options.clock();
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    const double start = now();
    MinutesRequest request{system_prompt(), user_message(context, lines), answer_schema(), answer_budget(lines)};
    // The limit is in bytes and tested ahead of the call, so an oversized transcript is not sent.
    if (request.user.size() > kMaxUserBytes) return std::unexpected(SkyError{9, 0});
    auto answer = provider.kall(request);
    if (!answer) return std::unexpected(answer.error());
    auto raw = read_raw(answer->answer);
    if (!raw) return std::unexpected(SkyError{7, 0});

    IdTable ids;
    // If two lines carry the same id, the later one wins.
    for (std::size_t i = 0; i < lines.size(); ++i) ids[lines[i].id] = i;
    std::vector<SkyPunkt> items;
    std::size_t dropped = 0;
    // The braces fill RawItem by position: cited ids, text, owner, deadline, earlier value, topic,
    // sub-points. Fields that a kind lacks stay empty.
    for (const auto& d : raw->beslutninger)
        check_item(lines, ids, Typ::Beslutning, false, {d.linjer, d.tekst, d.hvem, "", d.tidligere, "", {}}, items, dropped);
    for (const auto& t : raw->oppgaver)
        check_item(lines, ids, Typ::Oppgave, false, {t.linjer, t.tekst, t.hvem, t.frist, "", "", {}}, items, dropped);
    for (const auto& p : raw->hovedpunkter)
        check_item(lines, ids, Typ::Poeng, false, {p.linjer, p.tekst, "", "", "", p.tema, p.under}, items, dropped);
    for (const auto& a : raw->apne_sporsmal)
        check_item(lines, ids, Typ::Poeng, true, {a.linjer, a.tekst, "", "", "", "", {}}, items, dropped);

    // Refuses the answer when more items were dropped than kept: 3 against 3 passes, 4 dropped
    // against 3 kept does not. With no items at all, it passes if nothing was dropped and there is
    // a summary. This runs ahead of the filters below, so their removals do not weigh in.
    if ((items.empty() && (dropped > 0 || sorvi_text::trim(raw->sammendrag).empty())) || dropped > items.size())
        return std::unexpected(SkyError{8, 0});

    Referat r;
    // Order and filter.
    std::stable_sort(items.begin(), items.end(), [](const SkyPunkt& a, const SkyPunkt& b) { return a.linje < b.linje; });
    std::erase_if(items, [&](const SkyPunkt& p) { return p.apen && !is_open_question(lines, p); });
    // Holds copies of the texts, because erase_if moves items while the comparison runs.
    std::vector<std::pair<std::string, std::size_t>> doers;
    for (const auto& p : items)
        if (p.type != Typ::Poeng) doers.emplace_back(p.hvem + " " + p.tekst, p.linje);
    std::erase_if(items, [&](const SkyPunkt& p) {
        if (p.type != Typ::Poeng || p.apen) return false;
        for (const auto& [text, at] : doers)
            if ((at > p.linje ? at - p.linje : p.linje - at) <= 1 && regler::same_content(p.tekst, text)) {
                ++r.logg.dobbel;
                return true;
            }
        return false;
    });

    // Summary and one-liner.
    std::vector<std::string> evidence{context.tittel}, decisions, tasks;
    for (const auto& p : items) {
        // The summary is held against the title, the surviving items and their first cited lines,
        // not the full transcript, so a number known from a dropped item does not back a sentence.
        evidence.push_back(p.tekst + " " + lines[p.linje].text);
        if (p.type == Typ::Beslutning && !p.apen) decisions.push_back(p.tekst);
        if (p.type == Typ::Oppgave) tasks.push_back(p.hvem + " " + p.tekst);
    }
    const std::string source = tekst::join(evidence, " ");
    auto summary = rydd::drop_unbacked_claims(rydd::clean_summary(raw->sammendrag, source), decisions, tasks);
    auto tldr = rydd::drop_unbacked_claims(rydd::clean_summary(raw->tldr, source), decisions, tasks);
    r.logg.paastand = summary.removed + tldr.removed;
    r.sammendrag = summary.text;
    r.tldr = oppsett::first_sentence(tldr.text);
    // The fallback comes before short_summary, which takes the final one-liner.
    if (r.tldr.empty()) r.tldr = oppsett::first_sentence(r.sammendrag);
    r.kort = oppsett::short_summary(r.sammendrag, r.tldr);

    // Lists and layout.
    std::vector<Seksjon> sections;
    for (const auto& p : items) {
        // Tested first because open questions also have type Poeng and would otherwise land in a
        // section.
        if (p.apen) {
            r.apne.push_back(p.to_linje(lines));
        } else if (p.type == Typ::Beslutning) {
            r.beslutninger.push_back(p.to_punkt(lines));
            r.besluttet.push_back(p.to_linje(lines));
        } else if (p.type == Typ::Oppgave) {
            r.oppgaver.push_back(p.to_punkt(lines));
            const auto& l = lines[p.linje];
            // The step shows the owner in its own field, so the name is taken off the text here;
            // the entry in oppgaver keeps it.
            r.neste_steg.push_back(Steg{p.hvem, strip_owner(p.tekst, p.hvem), p.frist, l.id, line_time(l), l.text});
        } else {
            r.poeng.push_back(p.to_punkt(lines));
            const std::string title = p.tema.empty() ? std::string(oppsett::kMainPoints) : p.tema;
            // Titles are compared without regard to case. The first spelling stays, and sections
            // come in the order their first points appear in the transcript.
            auto it = std::find_if(sections.begin(), sections.end(), [&](const Seksjon& s) {
                return sorvi_text::to_lower(s.tittel) == sorvi_text::to_lower(title);
            });
            if (it == sections.end()) sections.push_back({title, {p.to_linje(lines)}});
            else it->punkter.push_back(p.to_linje(lines));
        }
    }
    r.seksjoner = oppsett::tidy_sections(std::move(sections));
    r.oppsett = OPPSETT;
    r.motor = Motor::Claude;
    r.logg.kall = 1;
    // Counts what check_item turned away. Duplicates are in dobbel, and open questions removed by
    // the filter are not counted here.
    r.logg.fjernet = dropped;
    r.logg.sky_fjernet = dropped;
    r.logg.tema = r.seksjoner.size();
    r.logg.apne = r.apne.size();
    r.logg.sky_inn_tokens = answer->input_tokens;
    r.logg.sky_ut_tokens = answer->output_tokens;
    const double end = now();
    // A clock that steps backwards gives 0, not a negative time.
    r.logg.total_s = end > start ? end - start : 0.0;
    r.logg.prompt = prompt_fingerprint().substr(0, 12);
    return r;
}

}  // namespace sorvi::mote::referat::sky
