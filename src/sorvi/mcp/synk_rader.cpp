// The rows of the minutes sync.
#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "json/strict.h"
#include "sorvi/mcp/kilde.h"
#include "sorvi/mcp/synk.h"
#include "sorvi/mcp/team.h"
#include "sorvi/mcp/tekst.h"

namespace sorvi::mcp::synk {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The limit goes through tekst::byte_offset because substr counts bytes, not characters.
std::string cut(std::string_view s, std::size_t chars) { return std::string(s.substr(0, tekst::byte_offset(s, chars))); }

}  // namespace

std::string utc_time_text(std::int64_t unix_ms) {
    std::int64_t sec = unix_ms / 1000;
    std::int64_t rest = unix_ms % 1000;
    // Division rounds toward zero, so times before 1970 need a step down to keep the milliseconds
    // positive. For -1500, -1 and -500 become -2 and 500, which gives
    // 1969-12-31T23:59:58.500+00:00.
    if (rest < 0) {
        --sec;
        rest += 1000;
    }
    std::time_t t = std::time_t(sec);
    std::tm tm{};
    if (!::gmtime_r(&t, &tm) || tm.tm_year + 1900LL > 262'143 || tm.tm_year + 1900LL < -262'143) return "";
    char buf[64];
    if (rest)
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03lld+00:00", (long long)tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (long long)rest);
    else
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d+00:00", (long long)tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Equal rows give equal text because the members are sorted. Any change to what build_rows puts
// in, even a new member or another length limit, gives new fingerprints and has the rows sent
// again.
std::string fingerprint(const Json& row) {
    const std::string text = strict_json::dump(row);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Everything put in a row counts in its fingerprint, so a value that differs from run to run, such
// as the current time, would send every row on every pass.
std::vector<LocalRow> build_rows(const fs::path& data, const std::string& user_id, bool with_transcript) {
    std::map<std::string, std::string> names;
    for (const auto& f : kilde::load_folders(data)) names[f.id] = f.name;
    const auto cache = team::TeamCache::load(data, user_id);
    std::set<std::string> with_role;
    for (const auto& m : cache.mapper) {
        // Comes after the local folders, so a team folder's name wins when both have the same id.
        names[m.id] = m.navn;
        if (m.rolle) with_role.insert(m.id);
    }
    std::vector<LocalRow> out;
    for (const auto& m : kilde::owner_meetings(data, user_id)) {
        // A meeting skipped here has no local row, so run deletes the row it sent for it earlier.
        if (m.meta.status.steg != mote::Steg::ferdig || !m.minutes) continue;
        std::optional<std::string> transcript;
        // When transcripts are turned off the member becomes null. That changes the fingerprint,
        // and the row sent anew replaces the transcript in the table.
        if (with_transcript)
            if (auto t = kilde::transcript_text(data, m.meta.id)) transcript = cut(*t, 500'000);
        const auto notes = kilde::meeting_notes(m, std::nullopt);
        Json participants = Json::array();
        for (std::size_t i = 0; i < notes.head.participants.size() && i < 200; ++i)
            participants.push_back(cut(notes.head.participants[i], 200));
        Json row = Json::object();
        row["user_id"] = user_id;
        row["mote_id"] = m.meta.id;
        row["tittel"] = cut(notes.head.title, 200);
        row["startet"] = utc_time_text(m.meta.startet);
        row["start_lokal"] = cut(notes.head.start, 40);
        row["varighet_min"] = std::min<std::uint32_t>(notes.head.duration_min, 100'000);
        row["deltakere"] = std::move(participants);
        row["mappe"] = m.folder_id ? Json(cut(*m.folder_id, 100)) : Json(nullptr);
        auto name = m.folder_id ? names.find(*m.folder_id) : names.end();
        // A folder id without a known name is still sent, with a null name beside it.
        row["mappe_navn"] = name != names.end() ? Json(cut(name->second, 200)) : Json(nullptr);
        row["sammendrag"] = cut(notes.head.summary, 10'000);
        row["notat"] = notes.to_json();
        row["transkript"] = transcript ? Json(*transcript) : Json(nullptr);
        // The member is left out entirely unless stotter is set; null means the meeting is in no
        // team folder with a role.
        if (cache.stotter) {
            std::optional<std::string> uuid;
            if (m.folder_id && with_role.contains(*m.folder_id)) uuid = team::team_folder_uuid(*m.folder_id);
            row["team_mappe_id"] = uuid ? Json(*uuid) : Json(nullptr);
        }
        // The braces evaluate from left to right, so the fingerprint is taken before the row is
        // moved away.
        out.push_back({m.meta.id, fingerprint(row), std::move(row)});
    }
    return out;
}

}  // namespace sorvi::mcp::synk
