/*
 * Supplies the stored-file defaults behind ChatApp's hooks, plus the clock, owner and date helpers
 * used by the meeting chat. The owner is the signed-in user id, and meetings are matched against
 * it through the marker in each meeting's folder. Data that cannot be read gives an empty or
 * shorter result, not an error.
 */
#include "sorvi/mote/chat/app.h"

#include <ctime>

#include "json/salvage.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/eier/eier.h"
#include "sorvi/mote/mote.h"

namespace fs = std::filesystem;

namespace sorvi::mote::chat {

platform::Clock& ChatApp::clock_ref() const { return clock ? *clock : *platform::default_clock(); }

// An unset identity hook and a signed-out account both give no owner, which selects the unmarked
// meetings.
Owner ChatApp::owner() const {
    if (!identity) return std::nullopt;
    auto id = identity();
    if (!id) return std::nullopt;
    return id->user_id;
}

std::vector<MoteMeta> meetings_by_marker(const fs::path& data, const Owner& owner) {
    std::vector<MoteMeta> out;
    for (auto& m : list_meetings(data)) {
        auto dir = meeting_dir(data, m.id);
        auto marker = dir ? eier::read_folder_owner(*dir) : std::nullopt;
        // With an owner the marker must equal it; without one there must be no marker. A meeting
        // whose folder does not resolve counts as unmarked. The order of list_meetings is kept.
        if (owner ? marker == *owner : !marker) out.push_back(std::move(m));
    }
    return out;
}

std::vector<Mappe> read_folders(const fs::path& data) {
    auto text = platform::read_own_file(meetings_root(data) / "mapper.json");
    if (!text) return {};
    // Of a damaged list, each folder that still reads.
    std::vector<Mappe> out;
    for (const auto& f : strict_json::salvage_list(*text).items) {
        if (!f.is_object()) continue;
        auto id = f.find("id");
        auto navn = f.find("navn");
        // Both fields must be present and be strings; an entry that fails is skipped without
        // losing the rest.
        if (id == f.end() || navn == f.end() || !id->is_string() || !navn->is_string()) continue;
        out.push_back({id->get<std::string>(), navn->get<std::string>()});
    }
    return out;
}

std::string local_date(std::int64_t ms, bool iso) {
    static constexpr const char* kMonths[] = {"januar", "februar", "mars",     "april",   "mai",      "juni",
                                              "juli",   "august",  "september", "oktober", "november", "desember"};
    std::int64_t secs = ms / 1000;
    // Division truncates toward zero, so instants before 1970 need rounding down: -1 ms gives 0
    // with remainder -1, and becomes second -1, the last one of 1969.
    if (ms % 1000 < 0) --secs;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return {};
    const long long year = 1900LL + tm.tm_year;
    // Keeps the year within the four digits that the ISO form pads to.
    if (year < 0 || year > 9999) return {};
    char buf[64];
    if (iso) std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", year, tm.tm_mon + 1, tm.tm_mday);
    else std::snprintf(buf, sizeof buf, "%d. %s %lld", tm.tm_mday, kMonths[tm.tm_mon], year);
    return buf;
}

}  // namespace sorvi::mote::chat
