#include "sorvi/mote/chat/meeting_search.h"

#include "sorvi/mote/chat/sok.h"

#include <algorithm>

#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/referat/referat.h"
#include "sorvi/mote/transkript.h"
#include "sorvi_text/unicode.h"
#include "utils/text.h"

namespace sorvi::mote::chat {

bool remove_found_words(std::vector<std::string_view>& words, std::string_view text) {
    const std::string low = sok::lower(text);
    std::erase_if(words, [&](std::string_view w) { return low.find(w) != std::string::npos; });
    return words.empty();
}

namespace {

// Feeds the meeting's texts in the search's order until every word is found.
bool meeting_matches(const MoteMeta& meta, const std::optional<std::string>& folder_name,
                     const std::filesystem::path& dir, std::vector<std::string_view> words) {
    auto found = [&](std::string_view text) { return remove_found_words(words, text); };
    if (found(meta.tittel) || found(meta.deltakere)) return true;
    if (folder_name && found(*folder_name)) return true;
    if (found(lagring::read_user_notes(dir))) return true;
    if (auto r = referat::load(dir)) {
        for (const auto* t : {&r->sammendrag, &r->tldr, &r->kort})
            if (found(*t)) return true;
        for (const auto* list : {&r->beslutninger, &r->oppgaver, &r->poeng})
            for (const auto& p : *list)
                if (found(p.tekst) || found(p.hvem)) return true;
        auto lines = [&](const std::vector<referat::Linje>& ls) {
            for (const auto& l : ls) {
                if (found(l.tekst)) return true;
                for (const auto& u : l.under)
                    if (found(u)) return true;
            }
            return false;
        };
        for (const auto& s : r->seksjoner)
            if (lines(s.punkter)) return true;
        if (lines(r->apne)) return true;
        for (const auto& s : r->seksjoner)
            if (found(s.tittel)) return true;
    }
    for (const auto& [id, name] : lagring::read_speaker_names(dir))
        if (found(name)) return true;
    auto transcript = platform::read_own_file(dir / lagring::kTranscriptFile);
    if (!transcript) return false;
    // A byte that is no UTF-8 costs its own character, once the file is kept aside.
    if (!utils::is_valid_utf8(*transcript)) transcript = lagring::read_transcript_text(dir).value_or("");
    lagring::TranscriptCursor cursor{*transcript};
    while (auto line = lagring::next_transcript_line(cursor))
        if (found(line->text)) return true;
    return false;
}

}  // namespace

std::vector<std::string> sorvi_mote_sok(const ChatApp& app, std::string_view sporring) {
    if (!app.data_dir) return {};
    auto data = app.data_dir();
    if (!data) return {};
    const auto folders = app.list_folders ? app.list_folders(*data) : read_folders(*data);
    const Owner owner = app.owner();
    const auto candidates = app.meetings_of_owner ? app.meetings_of_owner(*data, owner) : meetings_by_marker(*data, owner);

    const std::string query = sok::lower(sorvi_text::trim(sporring));
    const bool everything = sorvi_text::char_count(query) < 2;
    const auto words = sorvi_text::split_whitespace(query);

    std::vector<std::string> out;
    for (const auto& m : candidates) {
        std::optional<std::string> folder_name;
        if (m.mappe && !folders.empty()) {
            auto f = std::find_if(folders.begin(), folders.end(), [&](const Mappe& f) { return f.id == *m.mappe; });
            if (f != folders.end()) folder_name = f->navn;
        }
        auto dir = meeting_dir(*data, m.id);
        if (!dir) continue;
        if (everything || meeting_matches(m, folder_name, *dir, {words.begin(), words.end()})) out.push_back(m.id);
    }
    return out;
}

}  // namespace sorvi::mote::chat
