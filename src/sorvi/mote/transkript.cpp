#include "sorvi/mote/transkript.h"

#include <algorithm>

#include "json/top_level.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/lagring.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace sorvi::mote {

std::vector<Taler> speakers_of_lines(const std::vector<Replikk>& lines, const std::map<std::string, std::string>& names) {
    std::vector<std::string> ids;
    bool deg = false;
    for (const auto& l : lines) {
        if (l.taler.empty()) continue;
        if (l.taler == "deg") {
            deg = true;
            continue;
        }
        if (std::find(ids.begin(), ids.end(), l.taler) == ids.end()) ids.push_back(l.taler);
    }
    if (deg) ids.insert(ids.begin(), "deg");
    std::vector<Taler> out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto it = names.find(ids[i]);
        out.push_back({ids[i], it != names.end() ? it->second : std::string(), static_cast<std::uint8_t>(i % 6)});
    }
    return out;
}

}  // namespace sorvi::mote

namespace sorvi::mote::lagring {

std::optional<std::map<std::string, std::string>> parse_speaker_map(std::string_view text) {
    auto v = strict_json::parse_unique_top_level(text);
    if (!v || !v->is_object()) return std::nullopt;
    for (const char* count : {"versjon", "andre"})
        if (auto it = v->find(count); it != v->end() && !strict_json::read<std::uint32_t>(*it)) return std::nullopt;
    auto it = v->find("segmenter");
    if (it == v->end()) return std::map<std::string, std::string>{};
    auto map = strict_json::read<std::map<std::string, std::string>>(*it);
    if (!map) return std::nullopt;
    return std::move(*map);
}

std::vector<Replikk> read_transcript(const fs::path& meeting_dir) {
    std::map<std::string, std::string> speakers;
    if (auto t = platform::read_own_file(meeting_dir / kSpeakersFile))
        if (auto m = parse_speaker_map(*t)) speakers = std::move(*m);
    auto text = platform::read_own_file(meeting_dir / kTranscriptFile);
    if (!text || !utils::is_valid_utf8(*text)) return {};
    auto parsed = parse_transcript(*text);
    std::vector<Replikk> out;
    out.reserve(parsed.size());
    for (auto& p : parsed) {
        Replikk r;
        if (auto tilde = p.line.find('~'); tilde != std::string::npos)
            if (auto close = p.line.find(']', tilde + 1); close != std::string::npos)
                r.tid = p.line.substr(tilde + 1, close - tilde - 1);
        r.tekst = std::move(p.text);
        if (auto it = speakers.find(p.id); it != speakers.end()) r.taler = it->second;
        r.sid = std::move(p.id);
        out.push_back(std::move(r));
    }
    return out;
}

std::map<std::string, std::string> read_speaker_names(const fs::path& meeting_dir) {
    auto text = platform::read_own_file(meeting_dir / kSpeakerNamesFile);
    if (!text) return {};
    auto v = strict_json::parse(*text);
    if (!v || !v->is_object()) return {};
    auto map = strict_json::read<std::map<std::string, std::string>>(*v);
    return map ? std::move(*map) : std::map<std::string, std::string>{};
}

}  // namespace sorvi::mote::lagring
