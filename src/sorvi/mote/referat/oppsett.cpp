/*
 * Turns the item lists of the minutes into the layout that readers see, and renders rows of it as
 * Markdown. fra_lister builds the whole layout from the lists, so summary, points, decisions and
 * tasks must be in the Referat before it runs. fyll_oppsett upgrades stored minutes: it hands
 * those without any layout to fra_lister and otherwise only moves decision lines out of the topic
 * sections. Both end by stamping the version, which makes a second fyll_oppsett do nothing.
 */
#include "sorvi/mote/referat/oppsett.h"

#include <algorithm>

#include "sorvi/mote/referat/rydd.h"
#include "sorvi_text/unicode.h"

namespace sorvi::mote::referat::oppsett {

namespace {

// Stable by source id as text; an empty id sorts first.
void sort_by_source(std::vector<Linje>& lines) {
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Linje& a, const Linje& b) { return a.kilde_segment < b.kilde_segment; });
}

}  // namespace

// The pieces come trimmed, with their end mark, and empty ones are dropped. Example: "Kl. 10
// starter vi. Per ringer." gives two sentences, since the digit after "Kl." does not open a new
// one.
std::vector<std::string> sentences(std::string_view text) {
    std::vector<std::string> out;
    auto push = [&](std::string_view piece) {
        const auto t = sorvi_text::trim(piece);
        if (!t.empty()) out.emplace_back(t);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = sorvi_text::decode_at(text, i);
        i += d.len;
        if (d.cp != U'.' && d.cp != U'!' && d.cp != U'?') continue;
        // A mark inside a token, as in "3.5", ends nothing. A mark on the very last byte is
        // skipped too, because the push after the loop takes that remainder.
        if (i >= text.size() || !sorvi_text::is_whitespace(sorvi_text::decode_at(text, i).cp)) continue;
        std::size_t j = i;
        while (j < text.size()) {
            const auto w = sorvi_text::decode_at(text, j);
            if (!sorvi_text::is_whitespace(w.cp)) break;
            j += w.len;
        }
        bool ends = j >= text.size();
        if (!ends) {
            const char32_t c = sorvi_text::decode_at(text, j).cp;
            ends = sorvi_text::is_uppercase(c) || c == U'"' || c == U'(' || c == U'«';
        }
        if (!ends) continue;
        push(text.substr(start, i - start));
        start = i;
    }
    push(text.substr(start));
    return out;
}

// The tldr stands in, whole and not cut to three sentences, only when the summary has no sentence
// at all.
std::string short_summary(std::string_view summary, std::string_view tldr) {
    const auto ss = sentences(summary);
    if (ss.empty()) return std::string(sorvi_text::trim(tldr));
    std::string out;
    for (std::size_t i = 0; i < ss.size() && i < kShortSentences; ++i) {
        if (i) out += ' ';
        out += ss[i];
    }
    return out;
}

std::string first_sentence(std::string_view text) {
    auto ss = sentences(text);
    return ss.empty() ? std::string() : std::move(ss.front());
}

// hvem and frist are not carried over; step_from_item is the conversion that keeps them.
Linje line_from_item(const Punkt& item, bool beslutning) {
    Linje l;
    l.tekst = item.tekst;
    l.beslutning = beslutning;
    l.kilde_segment = item.kilde_segment;
    l.tid = item.tid;
    l.sitat = item.sitat;
    l.flagg = item.flagg;
    return l;
}

// The values are matched to the fields of Steg by position, so their order must follow its
// declaration.
Steg step_from_item(const Punkt& item) {
    return Steg{item.hvem, item.tekst, item.frist, item.kilde_segment, item.tid, item.sitat};
}

// Empty sections go first, so they take up no room under the limit. "Annet" always ends up last.
// Example: twelve sections without "Annet" keep the first nine, and the last three merge into a
// new "Annet", ten in all; nine plus "Annet" stay as they are.
std::vector<Seksjon> tidy_sections(std::vector<Seksjon> sections) {
    std::erase_if(sections, [](const Seksjon& s) { return s.punkter.empty(); });
    std::optional<Seksjon> other;
    for (auto it = sections.begin(); it != sections.end(); ++it) {
        if (it->tittel == kOther) {
            other = std::move(*it);
            sections.erase(it);
            break;
        }
    }
    // n leaves out the "Annet" section taken above. Merging therefore starts at ten others when
    // there is one, and at eleven when there is none.
    const std::size_t n = sections.size();
    if (other && n < kMaxSections) {
        sections.push_back(std::move(*other));
    } else if ((other && n >= kMaxSections) || (!other && n > kMaxSections)) {
        Seksjon rest{std::string(kOther), {}};
        for (std::size_t i = kMaxSections - 1; i < n; ++i)
            rest.punkter.insert(rest.punkter.end(), sections[i].punkter.begin(), sections[i].punkter.end());
        if (other) rest.punkter.insert(rest.punkter.end(), other->punkter.begin(), other->punkter.end());
        sort_by_source(rest.punkter);
        // The surplus lines were copied into rest above; shrinking before that would lose them.
        sections.resize(kMaxSections - 1);
        sections.push_back(std::move(rest));
    }
    return sections;
}

void fra_lister(Referat& r, const std::vector<Seksjon>& sections, const std::vector<Linje>& open) {
    r.kort = short_summary(r.sammendrag, r.tldr);
    if (r.tldr.empty()) r.tldr = first_sentence(r.sammendrag);
    // The plain points are used only when there are neither sections nor open questions. If the
    // points are missing too, no empty "Hovedpunkter" section is made.
    if (!sections.empty() || !open.empty() || r.poeng.empty()) {
        r.seksjoner = tidy_sections(sections);
    } else {
        Seksjon main{std::string(kMainPoints), {}};
        for (const auto& p : r.poeng) main.punkter.push_back(line_from_item(p, false));
        // Lines with a source first, by id; the others after them as they came.
        std::stable_sort(main.punkter.begin(), main.punkter.end(), [](const Linje& a, const Linje& b) {
            // Two lines without a source compare as equal, which the sort needs for a consistent
            // order.
            if (a.kilde_segment.empty() || b.kilde_segment.empty()) return !a.kilde_segment.empty() && b.kilde_segment.empty();
            return a.kilde_segment < b.kilde_segment;
        });
        r.seksjoner = {std::move(main)};
    }
    r.besluttet.clear();
    for (const auto& d : r.beslutninger) r.besluttet.push_back(line_from_item(d, true));
    r.neste_steg.clear();
    for (const auto& t : r.oppgaver) r.neste_steg.push_back(step_from_item(t));
    r.apne = open;
    r.oppsett = OPPSETT;
}

void fyll_oppsett(Referat& r) {
    if (r.oppsett >= OPPSETT) return;
    // No layout was stored, so all of it is derived from the lists.
    if (r.tldr.empty() && r.seksjoner.empty() && r.neste_steg.empty()) {
        fra_lister(r, {}, {});
        return;
    }
    r.kort = short_summary(r.sammendrag, r.tldr);
    std::vector<Linje> decisions;
    for (auto& s : r.seksjoner) {
        std::vector<Linje> rest;
        // The lines are moved out, so s.punkter must be replaced right after this loop.
        for (auto& l : s.punkter) (l.beslutning ? decisions : rest).push_back(std::move(l));
        s.punkter = std::move(rest);
    }
    // A section that held nothing but decisions is now empty and would show as a bare heading.
    std::erase_if(r.seksjoner, [](const Seksjon& s) { return s.punkter.empty(); });
    sort_by_source(decisions);
    r.besluttet = std::move(decisions);
    r.oppsett = OPPSETT;
}

void rows_markdown(std::string_view prefix, std::string_view earlier_label, std::vector<std::string>& lines,
                   std::string_view heading, const std::vector<Linje>& rows, std::string_view marker) {
    if (rows.empty()) return;
    lines.push_back(std::string(prefix) + std::string(heading));
    for (const auto& row : rows) {
        lines.push_back("- " + std::string(marker) + row.tekst);
        if (!row.tidligere.empty())
            lines.push_back("  - " + std::string(earlier_label) + ": " + sky::strip_earlier_prefix(row.tidligere));
        for (const auto& u : row.under) lines.push_back("  - " + u);
    }
    // The blank line closes the block and keeps the next heading apart from the list.
    lines.emplace_back();
}

}  // namespace sorvi::mote::referat::oppsett
