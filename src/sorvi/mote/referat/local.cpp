/*
 * Turns transcript lines into meeting minutes by asking a chat model for small pieces and checking
 * its answers with word rules. The transcript is cut into blocks that yield items, stretches with
 * decision words are asked about once more, and the review retypes, repairs and merges what came
 * back. The surviving points are then grouped into topics, a summary is drafted from items and
 * topics, and the lists are assembled. Setup is filled once and then read by the passes, while one
 * Logg collects their counts and times. A failed request costs its own contribution, not the whole
 * result.
 */
#include "sorvi/mote/referat/local.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "sorvi/mote/referat/oppsett.h"
#include "sorvi/mote/referat/patterns.h"
#include "sorvi/mote/referat/prompts.h"
#include "sorvi/mote/referat/rydd.h"
#include "sorvi/polish/sidecar/prebuilt.h"
#include "sorvi_text/unicode.h"

namespace sorvi::mote::referat {

namespace {

using nlohmann::json;
using tekst::join;
using Words = std::vector<std::string>;

// Non-ASCII letters stay as they are, and the replace handler swaps invalid UTF-8 for a
// replacement character. With the default handler, dump would throw on such text.
std::string json_string(std::string_view s) {
    return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A whole number of the answer: an integer of JSON, not a float.
std::optional<std::int64_t> whole(const json& v) {
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // values. A number above INT64_MAX is clamped instead of wrapping to a negative one, and the
    // callers' range or lookup checks then turn it away.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > std::uint64_t(INT64_MAX)) return INT64_MAX;
        return std::int64_t(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// The pointer leads into v and is valid as long as v lives unchanged. A key that holds JSON null
// gives a pointer to that null, so callers still have to test the type.
const json* member(const json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

bool contains_word(const Words& ws, const std::string& w) { return std::find(ws.begin(), ws.end(), w) != ws.end(); }

std::string upper_first(std::string_view t) {
    if (t.empty()) return {};
    // Takes the byte length of the first character, so that a letter of several bytes, such as å,
    // is raised whole and not split.
    const auto d = sorvi_text::decode_at(t, 0);
    return sorvi_text::to_upper(t.substr(0, d.len)) + std::string(t.substr(d.len));
}

// Data derived from the transcript and the meeting context. It is filled by set_up and passed on
// as const, so the passes can rely on line indexes staying valid.
struct Setup {
    // Owns the transcript lines; an item's seg is an index into them.
    QuoteIndex index;
    std::string context_text;
    // Words of participants, their descriptions, places, organisations, cases and proper names.
    // The review keeps an owner when one of its words is found here.
    std::unordered_set<std::string> name_words;
    // One group per participant, used to see whether a person named in an item is also mentioned
    // near its quote.
    std::vector<KeywordGroup> groups;
    std::string full_text;
    std::vector<std::string> participants;
    const std::vector<TranscriptLine>& lines() const { return index.lines; }
};

// Carries requests to the model and counts them. It holds references, so the model and the log
// must outlive it.
class Run {
 public:
    Run(const MinutesModel& model, Logg& logg) : model_(model), logg_(logg) {}

    double now() const {
        // A clock set on the model replaces the steady clock. The readings serve as seconds to
        // subtract from each other, so their starting point does not matter.
        if (model_.clock) return model_.clock();
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    // A clock that steps backwards gives 0 and not a negative duration.
    static double span(double from, double to) { return to > from ? to - from : 0.0; }

    // One request; none when it failed (counted).
    std::optional<json> call(std::string_view system, std::string_view user, std::string_view schema,
                             std::uint32_t limit) {
        ++logg_.kall;
        // before_call runs first and can stop the request by returning false; it runs even if no
        // chat function is set. Both cases count as a call and as a failed call, and the caller
        // gets no answer.
        if ((model_.before_call && !model_.before_call(system, user, schema)) || !model_.chat) {
            ++logg_.kall_feil;
            return std::nullopt;
        }
        auto answer = model_.chat(system, user, schema, limit);
        if (!answer) {
            ++logg_.kall_feil;
            return std::nullopt;
        }
        return std::move(*answer);
    }

 private:
    const MinutesModel& model_;
    Logg& logg_;
};

void read_items(const Setup& s, const json& answer, const char* key, tekst::AnswerKind kind, std::vector<Punkt>& out) {
    // A missing list or one of the wrong type adds nothing. Items are appended, so several keys
    // and several answers can be gathered in the same vector in reading order.
    const json* list = member(answer, key);
    if (!list || !list->is_array()) return;
    for (const auto& e : *list) out.push_back(tekst::read_answer_item(s.index, e, kind));
}

// The text of lines seg-1 .. seg+1, cut to the transcript.
std::string neighbourhood(const std::vector<TranscriptLine>& lines, const std::optional<std::size_t>& seg) {
    if (!seg) return {};
    const std::size_t from = *seg > 0 ? *seg - 1 : 0;
    const std::size_t to = std::min(*seg + 1, lines.size() - 1);
    std::string out;
    for (std::size_t i = from; i <= to; ++i) {
        if (i > from) out += ' ';
        out += lines[i].text;
    }
    return out;
}

// The evidence an item is judged against: its own quote followed by the transcript text around its
// line.
std::string quote_context(const Setup& s, const Punkt& p, std::size_t before) {
    return p.sitat + " " + tekst::window_text(s.lines(), p.seg, before);
}

Words context_words(const Setup& s, const Punkt& p, std::size_t before) {
    return tekst::words(tekst::window_text(s.lines(), p.seg, before));
}

// True as soon as one named person is missing from ctx. With no hits there is nothing to back, so
// the answer is false.
bool any_group_uncovered(const std::vector<KeywordHit>& hits, const Words& ctx) {
    for (const auto& h : hits)
        if (!regler::hits_group(*h.group, ctx)) return true;
    return false;
}

// ---- review ----------------------------------------------------------------

std::vector<Punkt> review(const Setup& s, const std::vector<Punkt>& map, const std::vector<Punkt>& window_decisions,
                          const std::vector<lokal::Window>& windows, Run& run, Logg& logg) {
    const auto& lines = s.lines();
    // Decisions from the windows go in first, and decisions from the map pass join them only after
    // the checks below.
    std::vector<Punkt> decisions = window_decisions, tasks, points;
    // Takes a copy, since map is const. An item whose claimed type does not hold up is kept as a
    // point instead of being lost.
    auto to_point = [&](Punkt p) {
        p.type = Typ::Poeng;
        ++logg.omtypet;
        points.push_back(std::move(p));
    };
    // 1. Typing.
    for (const auto& c : map) {
        if (c.type == Typ::Poeng) {
            points.push_back(c);
        } else if (c.type == Typ::Oppgave) {
            // The first test that matches decides. An assignment already given becomes a point
            // unless BES_WORD is in the quote, meeting mechanics are dropped, and a promise or
            // decision phrase confirms the task. A task matching none of these becomes a point.
            const std::string qt = c.sitat + " " + c.tekst;
            if (regler::GOT_ASSIGNMENT->is_match(qt) && !regler::BES_WORD->is_match(c.sitat))
                to_point(c);
            else if (regler::MEETING_MECHANICS->is_match(c.sitat))
                ++logg.fjernet;
            else if (regler::TASK_PROMISE->is_match(c.sitat) || regler::DECISION_PHRASE->is_match(qt))
                tasks.push_back(c);
            else
                to_point(c);
        } else {
            // A decision from the map pass needs a window near its line. Windows are widened by
            // one line on both sides, so window 5 to 9 accepts seg 4 to 10; the test on w.first
            // avoids wrapping below zero. Without a line or a window the item becomes a point.
            const lokal::Window* taken = nullptr;
            if (c.seg)
                for (const auto& w : windows)
                    if (*c.seg >= (w.first > 0 ? w.first - 1 : 0) && *c.seg <= w.second + 1) {
                        taken = &w;
                        break;
                    }
            if (!taken) {
                to_point(c);
                continue;
            }
            // The window pass has precedence: a map decision on the same line as one of its
            // decisions, or sharing at least half the words by word_overlap, is a repeat. If the
            // window's request failed there is nothing to compare with, and the map decision can
            // still stand if its context shows that something was decided.
            bool repeat = false;
            const Words mine = tekst::words(c.sitat);
            for (const auto& d : window_decisions) {
                if (!d.vindu || *d.vindu != *taken) continue;
                if ((c.seg && d.seg && *c.seg == *d.seg) || regler::word_overlap(mine, tekst::words(d.sitat)) >= 0.5)
                    repeat = true;
            }
            if (repeat)
                ++logg.fjernet;
            else if (regler::is_decided(quote_context(s, c, 1)))
                decisions.push_back(c);
            else
                to_point(c);
        }
    }
    // 2. Repeats.
    decisions = regler::drop_repeats(decisions);
    tasks = regler::drop_repeats(tasks);
    // 3. Repeated points.
    logg.poeng_inn = points.size();
    // A point gives way to a decision that says the same, and among equal points the first one
    // stays. Tasks are not compared here; that happens in step 13, after points may have become
    // tasks.
    std::vector<Punkt> kept_points;
    for (auto& p : points) {
        bool repeat = std::any_of(decisions.begin(), decisions.end(), [&](const Punkt& d) { return regler::same_item(p, d); }) ||
                      std::any_of(kept_points.begin(), kept_points.end(), [&](const Punkt& k) { return regler::same_item(p, k); });
        if (repeat)
            ++logg.fjernet;
        else
            kept_points.push_back(std::move(p));
    }
    logg.poeng_ut = kept_points.size();
    // 4. One list.
    std::vector<Punkt> items;
    // Decisions come first, then tasks, then points. Step 12 keeps the earlier of two equal tasks,
    // so a task found as such wins over a point converted later.
    for (auto* l : {&decisions, &tasks, &kept_points})
        for (auto& p : *l) items.push_back(std::move(p));
    // Erasing shifts the indexes of later items, so this must not run while the requests below
    // still refer to items by index.
    auto drop_too_long = [&] {
        const auto before = items.size();
        std::erase_if(items, [](const Punkt& p) { return regler::too_long(p.tekst); });
        logg.fjernet += before - items.size();
    };
    drop_too_long();
    // 5. Owners of points.
    for (auto& p : items) {
        if (p.type != Typ::Poeng || p.hvem.empty()) continue;
        const auto hits = regler::name_hits(p.hvem, s.groups);
        const Words quote = tekst::words(p.sitat);
        // An owner who matches participants is kept if at least one of them is mentioned in the
        // quote. An owner who matches no participant gives no hits and is left for the check in
        // step 10.
        const bool none_hit = !hits.empty() && std::none_of(hits.begin(), hits.end(), [&](const KeywordHit& h) {
            return regler::hits_group(*h.group, quote);
        });
        if (regler::COUNCIL_MEMBER->is_match(p.hvem) || none_hit) {
            p.hvem.clear();
            ++logg.hvem_tomt;
        }
    }
    // 6. Fix requests.
    const double fix_start = run.now();
    // Pairs an index in items with the problems found there. The indexes hold through step 8
    // because nothing is added to or removed from items before step 9.
    std::vector<std::pair<std::size_t, std::vector<std::string>>> requests;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& p = items[i];
        const auto hits = regler::name_hits(p.tekst + " " + p.hvem, s.groups);
        const Words ctx = context_words(s, p, 4);
        std::vector<std::string> problems;
        for (const auto& h : hits) {
            if (regler::hits_group(*h.group, ctx)) continue;
            // A group of one lets owner and text be tested separately for the same person. An
            // unbacked owner can just be cleared, while an unbacked name inside the text needs a
            // rewrite and becomes a problem for the fix call.
            const std::vector<KeywordGroup> one = {*h.group};
            if (!regler::name_hits(p.hvem, one).empty()) p.hvem.clear();
            if (!regler::name_hits(p.tekst, one).empty()) {
                Words w = h.words;
                // Sorting brings equal words together so that unique can remove them; the message
                // then names a word once.
                std::sort(w.begin(), w.end());
                w.erase(std::unique(w.begin(), w.end()), w.end());
                problems.push_back("navn uten dekning: " + join(w, " "));
            }
        }
        if (regler::FIRST_PERSON->is_match(p.tekst)) problems.emplace_back("førsteperson");
        if (!problems.empty()) requests.emplace_back(i, std::move(problems));
    }
    // 7. The fix call.
    if (!requests.empty()) {
        // Entries carry the item index plus one as their number, so the numbers can have gaps:
        // items 2 and 5 are sent as 3 and 6. An answer with number 4 becomes index 3, which was
        // not requested and is skipped.
        std::vector<lokal::FixEntry> entries;
        for (const auto& [i, problems] : requests)
            entries.push_back({i + 1, items[i].tekst, join(problems, "; "), tekst::window_text(lines, items[i].seg, 2)});
        if (auto answer = run.call(prompts::FIX_PROMPT, lokal::fix_message(s.context_text, entries), prompts::FIX_SCHEMA,
                                   prompts::FIX_TOKENS)) {
            const json* list = member(*answer, "punkter");
            if (list && list->is_array()) {
                for (const auto& e : *list) {
                    // Malformed entries are skipped one at a time, so one bad element does not
                    // discard the other rewrites.
                    if (!e.is_object()) continue;
                    const json* nr = member(e, "nr");
                    const json* text = member(e, "tekst");
                    const auto n = nr ? whole(*nr) : std::nullopt;
                    if (!n || *n < 1 || !text || !text->is_string()) continue;
                    const std::string t = text->get<std::string>();
                    if (t.empty()) continue;
                    const std::size_t i = std::size_t(*n - 1);
                    // This is also the bounds check for items[i], since the requested indexes came
                    // from items itself.
                    const bool requested = std::any_of(requests.begin(), requests.end(),
                                                       [&](const auto& r) { return r.first == i; });
                    if (!requested) continue;
                    // A rewrite that breaks the length limit is refused when the present text
                    // keeps it. Otherwise step 9 would delete an item that was fine in length
                    // before the call.
                    if (regler::too_long(t) && !regler::too_long(items[i].tekst)) continue;
                    items[i].tekst = t;
                    ++logg.omskrevet;
                }
            }
        }
    }
    // 8. Reported speech.
    for (const auto& [i, problems] : requests) {
        auto& p = items[i];
        // Runs on the requested items even if the fix call failed. If a person in the text still
        // lacks backing near the quote, the reporting phrase is cut out instead.
        if (!any_group_uncovered(regler::name_hits(p.tekst, s.groups), context_words(s, p, 4))) continue;
        auto m = regler::REPORTED_SPEECH->find(p.tekst);
        if (!m) continue;
        const std::string cut = p.tekst.substr(0, m->start()) + p.tekst.substr(m->end());
        // An empty result would leave an item without text, and an unchanged one is not a rewrite
        // to count.
        if (cut.empty() || cut == p.tekst) continue;
        // The cut may have removed the start of the sentence, so the new first letter is raised.
        p.tekst = upper_first(cut);
        ++logg.omskrevet;
    }
    // 9. Too long again.
    if (!requests.empty()) drop_too_long();
    // Covers the time from looking for problems to the second length check, not just the model
    // call.
    logg.omskriving_s = Run::span(fix_start, run.now());
    // 10. Checks on every item.
    for (auto& p : items) {
        // These checks come after the rewriting, so that flags and owners are judged on the text
        // that will be shown.
        p.sitat_status = regler::quote_status(s.index.full_key, p.sitat);
        if (!p.hvem.empty()) {
            const Words ctx = context_words(s, p, 2);
            const Words hw = tekst::words(p.hvem);
            // One known word is enough: an owner of two words stays if either is among the name
            // words or near the quote.
            const bool known = std::any_of(hw.begin(), hw.end(), [&](const std::string& w) {
                return s.name_words.contains(w) || contains_word(ctx, w);
            });
            if (!known) {
                p.hvem.clear();
                ++logg.hvem_tomt;
            }
        }
        const std::string qc = quote_context(s, p, 1);
        if (!p.frist.empty()) {
            const Words qw = tekst::words(qc);
            const Words fw = tekst::words(p.frist);
            // A deadline must share at least one word with the quote or the text around it;
            // otherwise it is taken as unsupported and cleared.
            if (std::none_of(fw.begin(), fw.end(), [&](const std::string& w) { return contains_word(qw, w); }))
                p.frist.clear();
        }
        p.flagg = regler::number_flags(p.tekst, qc);
        if (p.seg) {
            const auto& line = lines[*p.seg];
            p.kilde_segment = line.id;
            // Cleared first, so that a line without the marker leaves no old time behind. The time
            // is what stands between the first ~ and the next ]: a line starting with [3~00:12]
            // gives 00:12.
            p.tid.clear();
            const auto tilde = line.line.find('~');
            if (tilde != std::string::npos) {
                const auto close = line.line.find(']', tilde);
                if (close != std::string::npos) p.tid = line.line.substr(tilde + 1, close - tilde - 1);
            }
        }
    }
    // 11. Points that are tasks.
    for (auto& p : items) {
        if (p.type != Typ::Poeng) continue;
        // Trimmed so that a space after a question mark does not hide it. Questions, decisions,
        // meeting mechanics, given assignments, proposals and agreements stay points.
        const std::string t(sorvi_text::trim(p.tekst));
        if (t.empty() || t.ends_with('?') || regler::is_decided(t) || regler::OPEN_QUESTION->is_match(t) ||
            regler::MEETING_MECHANICS->is_match(t) || regler::GOT_ASSIGNMENT->is_match(t) ||
            rydd::PROPOSAL_OR_PAST->is_match(t) || rydd::AGREED_WORDS->is_match(t))
            continue;
        // Passive task phrases are taken out first, so that their wording does not count as a sign
        // that the work is already done.
        if (rydd::ALREADY_DONE->is_match(regler::main_clause(rydd::PASSIVE_TASK->replace_all(t, " ")))) continue;
        // The whole line gives more to find an owner in than the quote. The quote stands in when
        // there is no line or its text is empty.
        const std::string source = p.seg && !lines[*p.seg].text.empty() ? lines[*p.seg].text : p.sitat;
        const auto owner = rydd::find_owner(p.sitat, source, t, s.full_text, s.participants);
        if (!owner) continue;
        std::optional<std::string> named;
        if (auto m = rydd::NAMED_ASSIGNEE->find(t)) named = rydd::assignee_name(*m);
        const StemSet ts = regler::stems(t), qs = regler::stems(p.sitat + " " + source);
        // Besides an owner, the text needs a named assignee, a task verb or clear likeness to its
        // source. Likeness takes both an overlap of 0.5 and two shared stems, so an overlap of 0.5
        // resting on a single shared stem is not enough.
        if (!named && !rydd::has_task_verb(t) && !(regler::stem_overlap(ts, qs) >= 0.5 && regler::count_shared(ts, qs) >= 2))
            continue;
        const Words ww = context_words(s, p, 2);
        const auto kept = rydd::keep_named_owner(named, s.full_text, s.participants, ww);
        const auto owner_text = rydd::owner_or_listed(kept, *owner, ww);
        // The point's deadline is not carried over to the task. If no owner text remains after the
        // checks, the item still becomes a task, with an empty owner.
        p.type = Typ::Oppgave;
        p.frist.clear();
        p.hvem = owner_text ? rydd::full_name(s.participants, *owner_text) : std::string();
        ++logg.til_oppgave;
    }
    // 12. Repeated tasks.
    std::vector<bool> out(items.size(), false);
    auto word_count = [](const Punkt& p) { return sorvi_text::split_whitespace(p.tekst).size(); };
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A task without a line is left alone, because nearness cannot be measured for it.
        if (items[i].type != Typ::Oppgave || out[i] || !items[i].seg) continue;
        for (std::size_t j = i + 1; j < items.size() && !out[i]; ++j) {
            const auto &a = items[i], &b = items[j];
            if (b.type != Typ::Oppgave || out[j] || !b.seg) continue;
            // The smaller index is subtracted from the larger because the values are unsigned.
            // Tasks count as repeats only on the same or neighbouring lines and with the same
            // content.
            const std::size_t gap = *a.seg > *b.seg ? *a.seg - *b.seg : *b.seg - *a.seg;
            if (gap > 1 || !regler::same_content(a.tekst, b.tekst)) continue;
            // A task with an owner beats one without, then one with a deadline beats one without,
            // then the longer text wins, and a tie keeps the earlier. If both have owners and no
            // deadline, with 6 words against 8, the second is kept.
            bool keep_i;
            if (a.hvem.empty() != b.hvem.empty())
                keep_i = !a.hvem.empty();
            else if (a.frist.empty() != b.frist.empty())
                keep_i = !a.frist.empty();
            else
                keep_i = word_count(a) >= word_count(b);
            out[keep_i ? j : i] = true;
            ++logg.dobbel;
        }
    }
    std::vector<Punkt> remaining;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!out[i]) remaining.push_back(std::move(items[i]));
    items = std::move(remaining);
    // 13. Points that repeat decisions or tasks.
    std::vector<std::pair<std::string, std::optional<std::size_t>>> doers;
    // Pointers into items, so items must not be resized or moved from until the comparison below
    // is over.
    std::vector<const Punkt*> task_items;
    for (const auto& p : items) {
        if (p.type == Typ::Poeng) continue;
        doers.emplace_back(p.hvem + " " + p.tekst, p.seg);
        if (p.type == Typ::Oppgave) task_items.push_back(&p);
    }
    std::vector<bool> gone(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& p = items[i];
        if (p.type != Typ::Poeng) continue;
        bool repeat = false;
        // Two ways to be a repeat: the same content as a decision or task at most one line away,
        // or same_item with a task at any distance. The second catches items that have no line.
        if (p.seg)
            for (const auto& [text, seg] : doers)
                if (seg && (*seg > *p.seg ? *seg - *p.seg : *p.seg - *seg) <= 1 && regler::same_content(text, p.tekst))
                    repeat = true;
        for (const auto* t : task_items)
            if (regler::same_item(p, *t)) repeat = true;
        if (repeat) {
            gone[i] = true;
            ++logg.dobbel;
        }
    }
    std::vector<Punkt> final_items;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!gone[i]) final_items.push_back(std::move(items[i]));
    // 14. Order.
    order_items(final_items);
    return final_items;
}

// ---- topics ------------------------------------------------------------------

bool same_lower(std::string_view a, std::string_view b) { return sorvi_text::to_lower(a) == sorvi_text::to_lower(b); }

// Points grouped under titles, with open questions held apart so that they do not appear in both
// places.
struct Topics {
    std::vector<Seksjon> sections;
    std::vector<Linje> open;
};

// Sections with these titles are not folded for being thin, and they are left out of the sentence
// that lists topics.
bool is_fixed_title(const Seksjon& s) { return s.tittel == oppsett::kOther || s.tittel == oppsett::kMainPoints; }

// Works from small to large: lines of talk go first, then emptied sections, then thin sections,
// and last the surplus above the limit. In talk_kind, 0 marks a line that may be removed and 2 a
// line of substance.
void clean_sections(std::vector<Seksjon>& sections, Logg& logg) {
    auto kind = [](const Linje& l) { return rydd::talk_kind(l.tekst); };
    auto has_substance = [&](const Seksjon& s) {
        return std::any_of(s.punkter.begin(), s.punkter.end(), [&](const Linje& l) { return kind(l) == 2; });
    };
    for (auto& s : sections) {
        // A section with substance keeps its talk lines at this stage; one without loses those of
        // kind 0 and may end up empty.
        if (has_substance(s)) continue;
        const auto before = s.punkter.size();
        std::erase_if(s.punkter, [&](const Linje& l) { return kind(l) == 0; });
        logg.prat += before - s.punkter.size();
    }
    std::erase_if(sections, [](const Seksjon& s) { return s.punkter.empty(); });
    if (sections.empty()) return;
    auto& first = sections.front().punkter;
    // Talk that opens the first section or closes the last one is trimmed even if the section has
    // substance. Stopping at one line keeps the section from becoming empty.
    while (first.size() > 1 && kind(first.front()) == 0) {
        first.erase(first.begin());
        ++logg.prat;
    }
    auto& last = sections.back().punkter;
    while (last.size() > 1 && kind(last.back()) == 0) {
        last.pop_back();
        ++logg.prat;
    }
    // Thin sections.
    auto thin = [&](const Seksjon& s) {
        // A section is thin without any substance, or when its single line has no concrete detail,
        // capital within the sentence, decision or open question and fewer than 7 stems.
        if (!has_substance(s)) return true;
        if (s.punkter.size() != 1) return false;
        const auto& t = s.punkter[0].tekst;
        return !rydd::CONCRETE_DETAIL->is_match(t) && !rydd::MID_SENTENCE_CAPITAL->is_match(t) &&
               !regler::is_decided(t) && !regler::OPEN_QUESTION->is_match(t) && regler::stems(t).size() < 7;
    };
    for (std::size_t i = 0; i < sections.size();) {
        const auto& s = sections[i];
        if (!thin(s) || sections.size() <= 1 || is_fixed_title(s)) {
            ++i;
            continue;
        }
        // The first section can only go forward and the last only back. Between two neighbours the
        // previous one is the default, unless the section has substance and one likeness reaches
        // 0.2: 0.1 against 0.3 goes forward, while 0.1 against 0.15 goes back.
        bool into_previous = i > 0;
        if (i > 0 && has_substance(s) && i + 1 < sections.size()) {
            const auto like = rydd::neighbour_likeness(sections, i);
            if (std::max(*like.previous, *like.next) >= 0.2) into_previous = *like.previous >= *like.next;
        }
        rydd::fold_section(sections, i, into_previous ? rydd::Fold::IntoPrevious : rydd::Fold::IntoNext);
        ++logg.tema_flettet;
        // Steps back so that the merged section is tested again. After a fold into the next one, i
        // already points at the merged section. The loop relies on fold_section making the list
        // shorter.
        if (into_previous) --i;
    }
    // Over the limit, the section with the fewest lines is folded, the earliest one on a tie.
    // Sections with fixed titles are passed over.
    while (sections.size() > oppsett::kMaxSections) {
        std::size_t pick = 0;
        bool found = false;
        for (std::size_t i = 0; i < sections.size(); ++i) {
            if (is_fixed_title(sections[i])) continue;
            if (!found || sections[i].punkter.size() < sections[pick].punkter.size()) pick = i, found = true;
        }
        const auto like = rydd::neighbour_likeness(sections, pick);
        // No likeness threshold applies here, as something has to be folded. The previous section
        // wins a tie, the first section goes forward and the last goes back.
        const bool into_previous = pick > 0 && (!like.next || *like.previous >= *like.next);
        rydd::fold_section(sections, pick, into_previous ? rydd::Fold::IntoPrevious : rydd::Fold::IntoNext);
        ++logg.tema_flettet;
    }
}

Topics topic_pass(const Setup& s, const std::vector<Punkt>& items, const std::vector<std::size_t>& order, Run& run,
                  Logg& logg) {
    // From here k is a place in order, not an index in items; the item is items[order[k]]. The
    // vectors topic and flag are both indexed by k.
    const std::size_t n = order.size();
    std::vector<std::optional<std::string>> topic(n);
    std::vector<bool> flag(n, false);
    // With fewer than three points no request is made, and they end up together under the main
    // heading.
    if (n >= 3) {
        std::vector<std::string> texts;
        for (auto i : order) texts.push_back(items[i].tekst);
        if (auto answer = run.call(prompts::TOPIC_PROMPT, lokal::topic_message(s.context_text, texts),
                                   prompts::TOPIC_SCHEMA, prompts::TOPIC_TOKENS)) {
            // Turns the numbers of the answer, which start at 1, into k. With n = 5, number 5
            // gives 4, while 0 and 6 are refused.
            auto in_range = [&](const json* v) -> std::optional<std::size_t> {
                const auto w = v ? whole(*v) : std::nullopt;
                if (!w || *w < 1 || std::uint64_t(*w) > n) return std::nullopt;
                return std::size_t(*w - 1);
            };
            if (const json* open = member(*answer, "apne_sporsmal"); open && open->is_array())
                for (const auto& e : *open)
                    if (auto k = in_range(&e)) {
                        const auto& p = items[order[*k]];
                        // The model's claim that a point is open is not enough; the text or quote
                        // must match the pattern too.
                        flag[*k] = regler::OPEN_QUESTION->is_match(p.tekst + " " + p.sitat);
                    }
            bool any = false;
            if (const json* list = member(*answer, "punkter"); list && list->is_array())
                for (const auto& e : *list) {
                    if (!e.is_object()) continue;
                    auto k = in_range(member(e, "nr"));
                    if (!k) continue;
                    const json* t = member(e, "tema");
                    // If a number is repeated, the last entry decides. A title that topic_title
                    // turns down leaves the point without a topic of its own.
                    topic[*k] = regler::topic_title(t && t->is_string() ? t->get<std::string>() : std::string());
                }
            for (const auto& t : topic) any = any || t.has_value();
            // The list of cases is a second way to answer, used when no point got a title. An
            // entry gives the first point of a case, and first points must rise: with 1, 4, 3 the
            // third is skipped.
            if (!any)
                if (const json* cases = member(*answer, "saker"); cases && cases->is_array()) {
                    std::optional<std::size_t> last;
                    for (const auto& e : *cases) {
                        if (!e.is_object()) continue;
                        auto k = in_range(member(e, "forste"));
                        const json* t = member(e, "tittel");
                        if (!k || !t || !t->is_string()) continue;
                        auto title = regler::topic_title(t->get<std::string>());
                        if (!title || (last && *k <= *last)) continue;
                        topic[*k] = std::move(title);
                        last = k;
                    }
                }
        }
    }
    Topics out;
    for (std::size_t k = 0; k < n; ++k)
        if (flag[k]) out.open.push_back(oppsett::line_from_item(items[order[k]], false));

    const bool any_topic = std::any_of(topic.begin(), topic.end(), [](const auto& t) { return t.has_value(); });
    if (!any_topic) {
        Seksjon main{std::string(oppsett::kMainPoints), {}};
        for (std::size_t k = 0; k < n; ++k)
            if (!flag[k]) main.punkter.push_back(oppsett::line_from_item(items[order[k]], false));
        if (!main.punkter.empty()) out.sections.push_back(std::move(main));
    } else {
        // The first title found also covers the points before it, and later points without a title
        // inherit the latest one. None, A, none, B becomes A, A, A, B. At least one title exists
        // in this branch, so the search cannot come up empty.
        std::string current = *std::find_if(topic.begin(), topic.end(), [](const auto& t) { return t.has_value(); })->operator->();
        struct RunOfPoints {
            std::string title;
            std::vector<std::size_t> points;
        };
        std::vector<RunOfPoints> runs;
        for (std::size_t k = 0; k < n; ++k) {
            if (topic[k]) current = *topic[k];
            // Neighbouring points with the same title share a run regardless of letter case, and
            // the first spelling is kept. A topic that returns later starts a new run.
            if (!runs.empty() && same_lower(runs.back().title, current))
                runs.back().points.push_back(k);
            else
                runs.push_back({current, {k}});
        }
        if (runs.size() > 2) {
            // A single point between two runs of the same title is taken into them: A with points
            // 0 and 1, B with 2 and A with 3 become A with 0 to 3, still in meeting order. The
            // maximum keeps i at 1 or more, so runs[i - 1] exists.
            for (std::size_t i = 1; i + 1 < runs.size();) {
                if (runs[i].points.size() == 1 && same_lower(runs[i - 1].title, runs[i + 1].title)) {
                    auto& into = runs[i - 1].points;
                    into.push_back(runs[i].points[0]);
                    into.insert(into.end(), runs[i + 1].points.begin(), runs[i + 1].points.end());
                    runs.erase(runs.begin() + std::ptrdiff_t(i), runs.begin() + std::ptrdiff_t(i + 2));
                    i = std::max<std::size_t>(i - 1, 1);
                } else {
                    ++i;
                }
            }
        }
        // Open questions took part in forming the runs but are left out of the sections. A run
        // made up of open questions alone gives no section.
        for (const auto& r : runs) {
            Seksjon sec{r.title, {}};
            for (auto k : r.points)
                if (!flag[k]) sec.punkter.push_back(oppsett::line_from_item(items[order[k]], false));
            if (!sec.punkter.empty()) out.sections.push_back(std::move(sec));
        }
    }
    if (!out.sections.empty()) clean_sections(out.sections, logg);
    return out;
}

std::string summary_pass(const Setup& s, const std::vector<Punkt>& items, const std::vector<std::size_t>& order,
                         const Topics& topics, Run& run, Logg& logg) {
    // Without items there is nothing to summarise, so no request is spent.
    if (items.empty()) return {};
    std::vector<std::string> lines{s.context_text, "", "Saker:"};
    // Sections can be empty while points exist, for instance when they are all open questions. The
    // points are then listed under the main heading in the order given.
    if (!topics.sections.empty()) {
        for (const auto& sec : topics.sections) {
            lines.push_back(sec.tittel + ":");
            for (const auto& l : sec.punkter) lines.push_back("- " + l.tekst);
        }
    } else {
        lines.push_back(std::string(oppsett::kMainPoints) + ":");
        for (auto i : order) lines.push_back("- " + items[i].tekst);
    }
    // Tasks are written twice: with a colon after the owner for the model to read, and without it
    // as plain text to check claims against.
    std::vector<std::string> decisions, tasks_shown, tasks_backing, open;
    for (const auto& p : items) {
        if (p.type == Typ::Beslutning) decisions.push_back(p.tekst);
        if (p.type == Typ::Oppgave) {
            tasks_shown.push_back(p.hvem.empty() ? p.tekst : p.hvem + ": " + p.tekst);
            tasks_backing.push_back(p.hvem + " " + p.tekst);
        }
    }
    for (const auto& l : topics.open) open.push_back(l.tekst);
    push_list_block(lines, "Beslutninger", decisions);
    push_list_block(lines, "Oppgaver", tasks_shown);
    if (!open.empty()) push_list_block(lines, "Åpne spørsmål", open);

    // Stays empty when the request fails or the field is not a string, and the cleaning below then
    // runs on empty text.
    std::string answer;
    if (auto a = run.call(prompts::SUMMARY_PROMPT, join(lines, "\n"), prompts::SUMMARY_SCHEMA, prompts::SUMMARY_TOKENS))
        if (const json* v = member(*a, "sammendrag"); v && v->is_string()) answer = v->get<std::string>();

    // The summary is checked against item texts, quotes and section titles, not against the prompt
    // that was sent.
    std::vector<std::string> source;
    for (const auto& p : items) source.push_back(p.tekst + " " + p.sitat);
    for (const auto& sec : topics.sections) source.push_back(sec.tittel);
    const std::string cleaned = rydd::clean_summary(answer, join(source, " "));
    // A second check compares the claims with the decisions and tasks, and the number removed is
    // logged.
    auto kept = rydd::drop_unbacked_claims(cleaned, decisions, tasks_backing);
    logg.paastand = kept.removed;
    return kept.text;
}

Setup set_up(std::vector<TranscriptLine> lines, const MinutesContext& context) {
    // The lines are moved into the index, and the fields left empty here are filled below.
    Setup s{QuoteIndex::build(std::move(lines)), context_block(context), {}, {}, {}, {}};
    auto add_words = [&](const std::string& text) {
        for (auto& w : tekst::words(text)) s.name_words.insert(std::move(w));
    };
    // These title words are not used as stems, so sharing one of them does not count as a mention
    // of a participant.
    static const std::unordered_set<std::string_view> not_stems = {
        "medlem", "bisitter", "tidligere", "orientering", "komitémedlem", "ekspedisjonssjef", "kommunestyremedlem",
        "avdelingsdirektør"};
    for (const auto& [name, what] : context.deltakere) {
        add_words(name);
        add_words(what);
        s.participants.push_back(name);
        KeywordGroup g{name, {}, {}};
        // Short name parts are left out of the group. The length is in characters, not bytes: bø
        // has 2 characters but 3 bytes and is skipped.
        for (auto& w : tekst::words(name))
            if (sorvi_text::char_count(w) >= 3) g.words.insert(std::move(w));
        // A description containing bisitter adds no stems, though its words are still in
        // name_words. Otherwise words of at least 6 characters count, except those listed above.
        if (what.find("bisitter") == std::string::npos)
            for (auto& w : tekst::words(what))
                if (sorvi_text::char_count(w) >= 6 && !not_stems.contains(w)) g.stems.insert(std::move(w));
        s.groups.push_back(std::move(g));
    }
    // These words can support an owner in the review but form no groups, so places and
    // organisations are not checked as if they were participants.
    for (const auto* list : {&context.steder, &context.organisasjoner, &context.saker, &context.rettenavn})
        for (const auto& t : *list) add_words(t);
    std::vector<std::string> texts;
    for (const auto& l : s.lines()) texts.push_back(l.text);
    s.full_text = join(texts, " ");
    return s;
}

}  // namespace

MinutesModel minutes_model(polish::sidecar::Sidecar& server, MinutesModel::BeforeCall before_call) {
    MinutesModel m;
    // The server is captured by reference and must outlive the returned model. The clock is not
    // set here, so timing falls back to the steady clock.
    m.chat = [&server](std::string_view system, std::string_view user, std::string_view schema, std::uint32_t limit) {
        return polish::sidecar::chat_prebuilt(server, [] { return true; }, system, user, schema, limit);
    };
    m.before_call = std::move(before_call);
    return m;
}

namespace lokal {

// Blocks hold line indexes and are closed by word count. A line is not split, so a block can go
// past kBlockWords by part of its last line.
std::vector<std::vector<std::size_t>> cut_blocks(const std::vector<TranscriptLine>& lines) {
    std::vector<std::size_t> counts;
    for (const auto& l : lines) counts.push_back(sorvi_text::split_whitespace(l.text).size());
    std::vector<std::vector<std::size_t>> blocks;
    std::vector<std::size_t> pending;
    std::size_t running = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        pending.push_back(i);
        running += counts[i];
        if (running >= kBlockWords) {
            blocks.push_back(pending);
            pending.assign(pending.size() > 1 ? pending.end() - 2 : pending.end() - 1, pending.end());
            running = 0;
            for (auto k : pending) running += counts[k];
        }
    }
    if (!pending.empty()) {
        // What is left may be just the lines that the last block already ended with. Sending them
        // again would cost a request and give no new text.
        const bool only_overlap = !blocks.empty() && blocks.back().size() >= pending.size() &&
                                  std::equal(pending.begin(), pending.end(), blocks.back().end() - std::ptrdiff_t(pending.size()));
        if (!only_overlap) blocks.push_back(pending);
    }
    return blocks;
}

std::vector<Window> decision_windows(const std::vector<TranscriptLine>& lines) {
    std::vector<Window> windows;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (!regler::DECISION_WORDS->is_match(lines[k].text)) continue;
        // Two lines on either side of a hit, cut to the transcript. Windows that overlap or touch
        // are joined: hits on 10 and 15 give 8 to 12 and 13 to 17, which become 8 to 17. A hit on
        // 16 instead starts a window of its own, 14 to 18.
        const Window w{k >= 2 ? k - 2 : 0, std::min(k + 2, lines.size() - 1)};
        if (!windows.empty() && windows.back().second + 1 >= w.first)
            windows.back().second = std::max(windows.back().second, w.second);
        else
            windows.push_back(w);
    }
    return windows;
}

// The number starts at 1 and is given with the total, so the model is told which part of the
// transcript it sees.
std::string block_message(std::string_view context_text, std::size_t number, std::size_t count,
                          std::string_view excerpt) {
    return std::string(context_text) + "\n\nTranskripsjon (del " + std::to_string(number) + " av " +
           std::to_string(count) + "):\n\n" + std::string(excerpt);
}

std::string window_message(std::string_view context_text, std::string_view excerpt) {
    return std::string(context_text) + "\n\nUtdrag:\n\n" + std::string(excerpt);
}

// The fields are laid out by hand, while the strings go through json_string so that quotes and
// line breaks in them cannot break the list. The number is what ties an answer back to its item.
std::string fix_message(std::string_view context_text, const std::vector<FixEntry>& entries) {
    std::vector<std::string> parts;
    for (const auto& e : entries)
        parts.push_back("{\n\"nr\": " + std::to_string(e.nr) + ",\n\"tekst\": " + json_string(e.tekst) +
                        ",\n\"feil\": " + json_string(e.feil) + ",\n\"utdrag\": " + json_string(e.utdrag) + "\n}");
    return std::string(context_text) + "\n\nPunkter:\n[\n" + join(parts, ",\n") + "\n]";
}

std::string topic_message(std::string_view context_text, const std::vector<std::string>& points) {
    std::vector<std::string> lines;
    // Numbers start at 1, and topic_pass subtracts 1 again when it reads the answer.
    for (std::size_t i = 0; i < points.size(); ++i) lines.push_back(std::to_string(i + 1) + ". " + points[i]);
    return std::string(context_text) + "\n\nPunkter i møtets rekkefølge:\n" + join(lines, "\n");
}

// One title ends the sentence alone; three give «A», «B» og «C». With no titles besides the fixed
// ones the result is empty.
std::string topics_sentence(const std::vector<Seksjon>& sections) {
    std::vector<std::string> titles;
    for (const auto& s : sections)
        if (!is_fixed_title(s)) titles.push_back("«" + s.tittel + "»");
    if (titles.empty()) return {};
    if (titles.size() == 1) return "Møtet tok opp " + titles[0] + ".";
    const std::string last = titles.back();
    titles.pop_back();
    return "Møtet tok opp " + join(titles, ", ") + " og " + last + ".";
}

}  // namespace lokal

Referat build_local_minutes(const MinutesModel& model, std::vector<TranscriptLine> lines,
                            const MinutesContext& context) {
    Referat r;
    // An alias of the log inside the result, so what the passes count is returned with r.
    Logg& logg = r.logg;
    Run run(model, logg);
    const double start = run.now();
    // The start time was taken before this, so map_s includes the setup as well as the requests.
    const Setup s = set_up(std::move(lines), context);
    const auto& tl = s.lines();

    // Map pass.
    std::vector<Punkt> map;
    const auto blocks = lokal::cut_blocks(tl);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const auto message = lokal::block_message(s.context_text, b + 1, blocks.size(), tekst::excerpt(tl, blocks[b]));
        // A block whose request fails adds no items, and the loop goes on. It is still part of the
        // number of blocks logged below.
        if (auto answer = run.call(prompts::MAP_PROMPT, message, prompts::MAP_SCHEMA, prompts::MAP_TOKENS)) {
            read_items(s, *answer, "beslutninger", tekst::AnswerKind::Decision, map);
            read_items(s, *answer, "oppgaver", tekst::AnswerKind::Task, map);
            read_items(s, *answer, "poeng", tekst::AnswerKind::Point, map);
        }
    }
    logg.blokker = blocks.size();
    logg.map_punkter = map.size();
    const double map_end = run.now();
    logg.map_s = Run::span(start, map_end);

    // Decision windows.
    std::vector<Punkt> window_decisions;
    const auto windows = lokal::decision_windows(tl);
    for (const auto& w : windows) {
        std::vector<std::size_t> idx;
        // Windows include both ends, hence <= and not <.
        for (std::size_t i = w.first; i <= w.second; ++i) idx.push_back(i);
        auto answer = run.call(prompts::WINDOW_PROMPT, lokal::window_message(s.context_text, tekst::excerpt(tl, idx)),
                               prompts::WINDOW_SCHEMA, prompts::WINDOW_TOKENS);
        if (!answer) continue;
        std::vector<Punkt> found;
        read_items(s, *answer, "beslutninger", tekst::AnswerKind::Decision, found);
        for (auto& d : found) {
            // The window must be stored before the item is moved: the review uses it to compare
            // map decisions with those of the same window.
            d.vindu = w;
            // A decision from a window needs a quote that was found in the transcript and words of
            // deciding in it or in the lines next to it. Otherwise it is dropped, not turned into
            // a point.
            if (d.sitat_status != QuoteStatus::IkkeFunnet && regler::is_decided(d.sitat + " " + neighbourhood(tl, d.seg)))
                window_decisions.push_back(std::move(d));
            else
                ++logg.fjernet;
        }
    }
    logg.vedtak_vinduer = windows.size();
    logg.vedtak_s = Run::span(map_end, run.now());

    // Review, topics, summary.
    const auto items = review(s, map, window_decisions, windows, run, logg);
    const double topic_start = run.now();
    // Holds the indexes of the points, while positions has an entry for every item so that it can
    // be looked up by those same indexes. The list of items is const from here on, which keeps
    // them valid.
    std::vector<std::size_t> order;
    std::vector<std::optional<std::size_t>> positions;
    for (std::size_t i = 0; i < items.size(); ++i) positions.push_back(items[i].seg);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].type == Typ::Poeng) order.push_back(i);
    order_by_position(order, positions);
    const Topics topics = topic_pass(s, items, order, run, logg);
    const double summary_start = run.now();
    logg.tema_s = Run::span(topic_start, summary_start);
    r.sammendrag = summary_pass(s, items, order, topics, run, logg);
    const double end = run.now();
    logg.sammendrag_s = Run::span(summary_start, end);
    logg.total_s = Run::span(start, end);

    // Assembly.
    for (const auto& p : items) {
        // The three lists keep the order that the review gave the items.
        auto& list = p.type == Typ::Beslutning ? r.beslutninger : p.type == Typ::Oppgave ? r.oppgaver : r.poeng;
        list.push_back(p);
    }
    r.motor = Motor::Lokal;
    oppsett::fra_lister(r, topics.sections, topics.open);
    // The sentence about topics is a fallback for when the short text is still empty. It reads
    // r.seksjoner, so it has to come after fra_lister.
    if (r.kort.empty()) r.kort = lokal::topics_sentence(r.seksjoner);
    // Counted on the finished result and not on topics, so the numbers match what is returned.
    logg.tema = r.seksjoner.size();
    logg.apne = r.apne.size();
    return r;
}

}  // namespace sorvi::mote::referat
