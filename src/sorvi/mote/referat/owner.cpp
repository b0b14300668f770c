// The task owner search of the minutes.
#include <algorithm>

#include "sorvi/mote/referat/oppsett.h"
#include "sorvi/mote/referat/patterns.h"
#include "sorvi/mote/referat/rydd.h"
#include "sorvi_text/unicode.h"

namespace sorvi::mote::referat::rydd {

// Compared with exact case, so only the capitalised forms are stopped. The array size must equal
// the number of words: a surplus slot would be an empty view, which matches an empty word.
const std::array<std::string_view, 46> NOT_NAMES = {
    "Det", "Den",  "Dette", "Disse", "De",     "Vi",   "Jeg",   "Du",     "Han",   "Hun",   "Man",   "Noen",
    "Alle", "Ingen", "Hver", "Møtet", "Styret", "Styrene", "Gruppen", "Gruppene", "Ja", "Nei", "Ok", "Takk",
    "Så",  "Men",  "Og",    "Da",    "Nå",     "Jo",   "Hei",   "Bra",    "Fint",  "Greit", "Supert", "Uff",
    "Altså", "Vel", "Kanskje", "En", "Et",     "Ei",   "Hvem",  "Hva",    "Når",   "Hvis"};
// Verbs that after "skal" describe a state or an event instead of work for someone. The entries
// are lower case, so callers must bring the word to that form.
const std::array<std::string_view, 11> NON_TASK_VERBS = {"ha",    "bli",   "få",      "stå",    "være",  "kunne",
                                                         "koste", "ligge", "komme",   "gjelde", "brukes"};
const std::array<std::string_view, 19> QUESTION_LEAD_WORDS = {
    "om", "da", "hva", "så", "nå", "her", "der", "hvem", "hvor", "når", "hvis", "hvilke", "dersom", "først",
    "hvordan", "hvorfor", "hvilken", "deretter", "etterpå"};
const std::array<std::string_view, 23> NOT_OWNER_WORDS = {"vi",   "du",   "jo",   "en",    "jeg",   "seg",
                                                          "vel",  "nok",  "tid",  "noe",   "meg",   "oss",
                                                          "det",  "den",  "man",  "ikke",  "dere",  "ofte",
                                                          "lang", "godt", "vondt", "alltid", "ingenting"};

namespace {

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

std::string first_word(std::string_view text) {
    const auto ws = sorvi_text::split_whitespace(text);
    return ws.empty() ? std::string() : std::string(ws.front());
}

bool is_mark(char c) { return c == '.' || c == '!' || c == '?'; }

// The sentence of `source` around the byte span [start, end).
std::string sentence_around(std::string_view source, std::size_t start) {
    // Scanning bytes is enough, since an ASCII mark cannot occur inside a multi-byte UTF-8
    // character. Any mark cuts here, whatever follows it, unlike in oppsett::sentences.
    std::size_t from = 0;
    for (std::size_t i = start; i > 0; --i)
        if (is_mark(source[i - 1])) {
            from = i;
            break;
        }
    std::size_t to = source.size();
    for (std::size_t i = start; i < source.size(); ++i)
        if (is_mark(source[i])) {
            to = i + 1;
            break;
        }
    return std::string(sorvi_text::trim(source.substr(from, to - from)));
}

// A pattern from a template whose NAME is an outside word, escaped.
sorvi_text::Pattern with_name(std::string_view tmpl, const std::string& escaped) {
    return sorvi_text::Pattern::compile_or_die(fill_template(tmpl, "NAME", escaped));
}

}  // namespace

// Decides in falling order of certainty: the stop list rejects even a participant's name, a word
// from the participant list is accepted, and otherwise the way the word is used in text decides.
// Up to three patterns are compiled per call, so the cheap tests stay first.
bool looks_like_name(std::string_view word, std::string_view text, const std::vector<std::string>& participants) {
    if (in(NOT_NAMES, word)) return false;
    const std::string lower = sorvi_text::to_lower(word);
    for (const auto& p : participants) {
        const auto ws = tekst::words(p);
        if (std::find(ws.begin(), ws.end(), lower) != ws.end()) return true;
    }
    // The word comes from free text; unescaped, a character such as "." or "(" would change the
    // pattern.
    const std::string name = sorvi_text::escape_pattern(word);
    // Strong signs, enough on their own: the word is addressed ("Kari, ..." or ", Kari?") or
    // stands next to a verb of speech ("sa Kari", "Kari lover").
    static constexpr std::string_view P1 =
        R"re(((^|[.!?]\s+|\b[Oo]g |\b[Ss]å )(NAME),|,\s*NAME[?.!]|\b(sa|takk,?|hei,?) NAME\b|\bNAME (sa|sier|lovet|lover)\b))re";
    // A weaker sign: the word follows a lower-case letter or a comma, so its capital does not come
    // from a sentence start.
    static constexpr std::string_view P2 = R"re([\p{Ll},;:]\s+NAME\b)re";
    // One place where the word stands beside another capitalised word cancels the weaker sign,
    // since it may then be part of a longer title.
    static constexpr std::string_view P3 = R"re([\p{Ll},;:]\s+\p{Lu}[\p{L}-]*\s+NAME\b|\bNAME\s+\p{Lu})re";
    if (with_name(P1, name).is_match(text)) return true;
    return with_name(P2, name).is_match(text) && !with_name(P3, name).is_match(text);
}

bool no_new_task(std::string_view sentence) {
    // Passive task phrases are blanked first so that their own words cannot trip the tests below;
    // the space keeps the neighbouring words apart.
    const std::string t = PASSIVE_TASK->replace_all(sentence, " ");
    if (HEDGE_WORDS->is_match(t) || NOT_A_TASK->is_match(t) || AGENDA_MOVE->is_match(t) ||
        regler::MEETING_MECHANICS->is_match(t))
        return true;
    // Only the main clause counts here, so a finished action in a side clause does not rule out a
    // new task.
    return ALREADY_DONE->is_match(regler::main_clause(t));
}

// Looks at everything before the byte offset, not just the sentence before it.
bool asks_who(std::string_view text, std::size_t position) {
    return sorvi_text::to_lower(text.substr(0, position)).find("hvem") != std::string::npos;
}

// Group 1 is the name and group 2 the act. "skal komme" gives no assignee because the verb is
// listed, "skal sendes" none because a form in -es is passive and says nothing of who does it.
std::optional<std::string> assignee_name(const sorvi_text::Captures& m) {
    const std::string_view act = m[2];
    if (act.starts_with("skal ")) {
        const std::string_view verb = act.substr(5);
        if (in(NON_TASK_VERBS, verb)) return std::nullopt;
        if (sorvi_text::char_count(verb) >= 2 && verb.ends_with("es")) return std::nullopt;
    }
    if (in(NOT_NAMES, first_word(m[1]))) return std::nullopt;
    return std::string(m[1]);
}

// One verb outside the list is enough, even when others in the text are on it.
bool has_task_verb(std::string_view text) {
    for (const auto& m : SKAL_VERB->find_all(text))
        if (!in(NON_TASK_VERBS, sorvi_text::to_lower(m[1]))) return true;
    return false;
}

// There are three outcomes: a name, an empty string when someone takes the task but no usable name
// is found, and nullopt when nothing points to an owner. The stages run from accepted requests
// through named assignments to the sentences of the quote, and the first hit wins, so their order
// is part of the result.
std::optional<std::string> find_owner(std::string_view quote, std::string_view source, std::string_view text,
                                      std::string_view names_text, const std::vector<std::string>& participants) {
    auto is_name = [&](std::string_view w) { return looks_like_name(w, names_text, participants); };

    // Accepted requests.
    for (const auto& m : REQUEST_ACCEPTED->find_all(source)) {
        const std::string_view request = m[3];
        if (!regler::shares_stem(text, request) || HEDGE_WORDS->is_match(request)) continue;
        std::string name;
        // A name just before the request is preferred; the one inside the match is tried only when
        // there is none before it.
        if (auto a = ADDRESSED_AT_END->find(source.substr(0, m.start())))
            name = std::string((*a)[1]);
        else if (auto q = ADDRESSED_QUESTION->find(m[0]))
            name = std::string((*q)[1]);
        // The request was accepted, so a missing or doubtful name still ends the search, with an
        // unnamed owner.
        if (!name.empty() && is_name(name)) return name;
        return std::string();
    }

    // Named assignments.
    for (const auto* p : {&NAME_YOU_VERB, &PROMISED_THIRD_PERSON}) {
        for (const auto& m : (*p)->find_all(source)) {
            // The whole sentence must pose a new task and share a stem with the item. Otherwise
            // the search goes on, with no unnamed result as above.
            const std::string sentence = sentence_around(source, m.start());
            if (is_name(m[1]) && !no_new_task(sentence) && regler::shares_stem(text, sentence))
                return std::string(m[1]);
        }
    }

    // Sentences of the quote.
    const bool decided = regler::is_decided(quote);
    for (const auto& s : oppsett::sentences(quote)) {
        // A question assigns nothing by itself, but the sentence that answers it may, as context
        // below records.
        if (s.ends_with('?') || no_new_task(s)) continue;
        const auto at = source.find(s);
        // True when the sentence has a deadline or directly follows a question in the source. A
        // quote that is not found word for word in the source can only qualify by its deadline.
        const bool context =
            DEADLINE->is_match(s) ||
            (at != std::string_view::npos && sorvi_text::trim_end(source.substr(0, at)).ends_with('?'));

        if (auto m = SELF_VERB->find(s); m && (ascii_iequals((*m)[1], "jeg") || context)) return std::string();
        // "jeg skal" is a promise on its own; other pronouns or verbs need context. "jeg skal
        // ikke" and "jeg skal ha" do not count.
        if (auto m = SELF_WILL->find(s)) {
            const bool ok = (ascii_iequals((*m)[1], "jeg") && ascii_iequals((*m)[2], "skal")) || context;
            const std::string word = sorvi_text::to_lower((*m)[3]);
            if (ok && !in(NON_TASK_VERBS, word) && word != "ikke") return std::string();
        }
        for (const auto& m : WORD_VERB_SELF->find_all(s)) {
            const std::string w = sorvi_text::to_lower(m[1]);
            const bool jeg = ascii_iequals(m[3], "jeg");
            if (ascii_iequals(m[3], "vi") && !context) continue;
            // A lead word such as "hvis" or "når" opens a clause, not a promise. "da", "så" and
            // "nå" are let through with "jeg", so "Da sender jeg den" counts.
            if (in(QUESTION_LEAD_WORDS, w) && !(jeg && (w == "da" || w == "så" || w == "nå"))) continue;
            return std::string();
        }
        // When the quote as a whole reads as a decision, only the first-person forms above can
        // yield an owner.
        if (decided) continue;
        for (const auto* p : {&THEN_VERB_NAME, &NAME_VERB})
            for (const auto& m : (*p)->find_all(s))
                if (is_name(m[1])) return std::string(m[1]);
        // Covers an answer such as "Det gjør Kari", and needs "hvem" somewhere earlier in the
        // source.
        if (auto m = DET_VERB_WORD->find(s); m && at != std::string_view::npos && asks_who(source, at)) {
            const std::string_view w = (*m)[2];
            if (!in(NOT_OWNER_WORDS, sorvi_text::to_lower(w))) {
                if (sorvi_text::starts_with_upper(w) && is_name(w)) return std::string(w);
                // The answer points to someone, but not by a word that holds up as a name.
                return std::string();
            }
        }
        // A passive task with a deadline is still a real task, so the owner is unnamed instead of
        // absent.
        if (PASSIVE_TASK->is_match(s) && DEADLINE->is_match(s)) return std::string();
    }
    return std::nullopt;
}

std::optional<std::string> keep_named_owner(const std::optional<std::string>& owner, std::string_view names_text,
                                            const std::vector<std::string>& participants,
                                            const std::vector<std::string>& window_words) {
    // Without window words nothing can be confirmed, so the owner is dropped.
    if (!owner || window_words.empty()) return std::nullopt;
    if (!looks_like_name(first_word(*owner), names_text, participants)) return std::nullopt;
    // Each word of the owner must occur in the window; "Kari Hansen" fails if only "kari" was said
    // there.
    for (const auto& w : tekst::words(*owner))
        if (std::find(window_words.begin(), window_words.end(), w) == window_words.end()) return std::nullopt;
    return owner;
}

std::optional<std::string> owner_or_listed(const std::optional<std::string>& owner, std::string_view fallback,
                                           const std::vector<std::string>& window_words) {
    // An empty owner counts as set, so a task taken by an unnamed person is not given to the
    // fallback.
    if (owner) return owner;
    if (fallback.empty()) return std::nullopt;
    const std::string lower = sorvi_text::to_lower(fallback);
    if (std::find(window_words.begin(), window_words.end(), lower) != window_words.end()) return std::string(fallback);
    return std::nullopt;
}

// Expands the owner only when exactly one participant has all of its words: "Kari" becomes "Kari
// Hansen" if she is the only Kari, and stays "Kari" if there are two or none.
std::string full_name(const std::vector<std::string>& participants, std::string_view owner) {
    if (owner.empty()) return {};
    const auto ow = tekst::words(owner);
    const std::string* found = nullptr;
    std::size_t count = 0;
    for (const auto& p : participants) {
        const auto pw = tekst::words(p);
        if (std::all_of(ow.begin(), ow.end(),
                        [&](const std::string& w) { return std::find(pw.begin(), pw.end(), w) != pw.end(); })) {
            found = &p;
            ++count;
        }
    }
    return count == 1 ? *found : std::string(owner);
}

}  // namespace sorvi::mote::referat::rydd
