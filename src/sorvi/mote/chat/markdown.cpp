#include "sorvi/mote/chat/markdown.h"

#include "sorvi/mote/referat/oppsett.h"

namespace sorvi::mote::chat {

const MinutesLabels LABELS_NB{
    "Kort fortalt", "Beslutninger", "Oppgaver", "Åpne spørsmål", "Hovedpunkter", "Annet", "Før", "Deltakere",
    "Notater", "Transkripsjon", "KI-utkast laget av Vokra · https://vokra.no",
    "KI-utkast laget av [Vokra](https://vokra.no?kilde=referat)", true};
const MinutesLabels LABELS_EN{
    "In short", "Decisions", "Tasks", "Open questions", "Main points", "Other", "Before", "Participants", "Notes",
    "Transcript", "AI draft made by Vokra · https://vokra.no",
    "AI draft made by [Vokra](https://vokra.no?kilde=referat)", false};

std::vector<std::string> minutes_markdown(const referat::Referat& referat, bool markdown, const MinutesLabels& labels) {
    namespace oppsett = referat::oppsett;
    referat::Referat r = referat;
    oppsett::fyll_oppsett(r);
    const std::string_view mark = markdown ? "## " : "";
    std::vector<std::string> out;
    if (!r.kort.empty()) {
        out.push_back(std::string(mark) + std::string(labels.in_short));
        out.push_back(r.kort);
        out.emplace_back();
    }
    oppsett::rows_markdown(mark, labels.before, out, labels.decisions, r.besluttet, "✓ ");
    if (!r.neste_steg.empty()) {
        out.push_back(std::string(mark) + std::string(labels.tasks));
        for (const auto& s : r.neste_steg) {
            std::string body = s.hvem.empty() ? s.tekst : s.hvem + ": " + s.tekst;
            if (!s.frist.empty()) body += " (" + s.frist + ")";
            out.push_back((markdown ? "- [ ] " : "- ") + body);
        }
        out.emplace_back();
    }
    oppsett::rows_markdown(mark, labels.before, out, labels.open_questions, r.apne, "");
    for (const auto& s : r.seksjoner) {
        std::string_view heading = s.tittel;
        if (heading == oppsett::kMainPoints) heading = labels.main_points;
        else if (heading == oppsett::kOther) heading = labels.other;
        oppsett::rows_markdown(mark, labels.before, out, heading, s.punkter, "");
    }
    return out;
}

}  // namespace sorvi::mote::chat
