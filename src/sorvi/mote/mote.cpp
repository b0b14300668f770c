/*
 * Turns the folders under the meetings root into two lists, one of readable meetings and one of
 * damaged ones, and holds the process-wide recording state. A folder whose record parses and
 * carries the folder's own name as its id counts as readable. For other folders damaged_meeting
 * builds a substitute record in memory: guesses from the folder come first, then whatever fields
 * the broken record still gives up. The first sighting of a damaged meeting in a process also logs
 * it and tries to keep the bad record aside. The remaining functions send events to the windows,
 * describe the local model server and answer whether a recording is under way.
 */
#include "sorvi/mote/mote.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <system_error>

#include "json/salvage.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/shell/events.h"
#include "sorvi/mote/spor.h"
#include "sorvi/polish/model/model.h"

namespace fs = std::filesystem;

namespace sorvi::mote {

std::atomic<bool> STARTING{false};
std::mutex RECORDING_SLOT_LOCK;
std::optional<RunningMeeting> RECORDING_SLOT;

platform::Clock& MoteApp::clock_ref() const { return clock ? *clock : *platform::default_clock(); }

// A missing callback and a failing one give the same code, so the callback's own error text is
// dropped here.
std::expected<fs::path, std::string> data_dir(const MoteApp& app) {
    if (!app.data_dir) return std::unexpected(std::string("ingen_mappe"));
    auto d = app.data_dir();
    if (!d) return std::unexpected(std::string("ingen_mappe"));
    return *d;
}

// The id becomes a path component in meeting_dir, so the narrow alphabet matters: without '/' or
// '.' it cannot name a parent or nested folder. An id such as "20250102-090507-a1b2" has 20
// characters and passes.
bool valid_meeting_id(std::string_view id) {
    if (id.size() < 10 || id.size() > 40) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

fs::path meetings_root(const fs::path& data) { return data / "moter"; }

std::optional<fs::path> meeting_dir(const fs::path& data, std::string_view id) {
    if (!valid_meeting_id(id)) return std::nullopt;
    return meetings_root(data) / std::string(id);
}

std::vector<MoteMeta> list_meetings(const fs::path& data) {
    std::vector<MoteMeta> out;
    std::error_code ec;
    fs::directory_iterator it(meetings_root(data), ec), end;
    // A root that does not exist yet gives an empty list, not an error; a failure later in the
    // walk keeps what was gathered so far.
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (!it->is_directory(e2) || e2) continue;
        auto meta = lagring::read_meta(it->path());
        if (!meta) continue;
        if (meta->id != it->path().filename().string()) continue;
        out.push_back(std::move(*meta));
    }
    std::stable_sort(out.begin(), out.end(), [](const MoteMeta& a, const MoteMeta& b) { return a.startet > b.startet; });
    return out;
}

namespace {

// Why the folder's record cannot be read; none when it can.
std::optional<std::string> why_unreadable(const fs::path& dir) {
    const fs::path file = dir / lagring::kMetaFile;
    auto text = platform::read_own_file(file);
    if (!text) return "meta.json cannot be read (" + text.error().message + ")";
    auto meta = lagring::parse_meta(*text);
    if (!meta) return std::string("meta.json is not a valid meeting record");
    if (meta->id != dir.filename().string()) return "meta.json names another meeting (" + meta->id + ")";
    return std::nullopt;
}

// Unix ms of a folder name "%Y%m%d-%H%M%S-...", local time; else the folder's time.
std::int64_t start_of_folder(const fs::path& dir) {
    // strptime returns where it stopped reading. For "20250102-090507-a1b2" that is the '-' before
    // "a1b2", so the name is accepted and gives 2 January 2025, 09:05:07 local time. Any other
    // character there, or a failed parse, falls through to the folder's modification time, and 0
    // is the last resort, which sorts such a meeting to the end.
    std::tm t{};
    const std::string name = dir.filename().string();
    if (const char* end = ::strptime(name.c_str(), "%Y%m%d-%H%M%S", &t); end && (*end == '-' || *end == '\0')) {
        // A negative value makes mktime work out whether daylight saving applied; the zero left by
        // the initialiser would claim standard time and shift summer meetings by an hour.
        t.tm_isdst = -1;
        if (const std::time_t s = std::mktime(&t); s != -1) return std::int64_t(s) * 1000;
    }
    std::error_code ec;
    const auto written = fs::last_write_time(dir, ec);
    if (ec) return 0;
    // The file clock's epoch is not fixed by the standard, so the time is converted to the system
    // clock before it is read as Unix milliseconds.
    const auto sys = std::chrono::file_clock::to_sys(written);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// True the first time in the process a meeting is found damaged.
bool log_damaged_once(const std::string& id, const std::string& why, bool audio) {
    static std::mutex mu;
    static std::set<std::string> told;
    std::lock_guard lk(mu);
    // The set is keyed by id alone, so a second, different reason for the same meeting is not
    // logged in this process.
    if (!told.insert(id).second) return false;
    platform::log::warn(kTarget, "Meeting {}: {}; it is listed as damaged, {}", id, why,
                        audio ? "its audio kept" : "and it has no audio");
    return true;
}

// What of a damaged record still reads, over the listing's own guesses:
// its title, start, participants and folder. None of it is written back:
// the meeting stays damaged until the user deletes it.
void take_readable_fields(const fs::path& file, MoteMeta& m) {
    auto text = platform::read_own_file(file);
    if (!text) return;
    const auto s = strict_json::salvage_object(*text);
    if (!s.object) return;
    const auto& o = *s.object;
    // Another meeting's record says nothing of this one.
    if (auto named = o.find("id"); named != o.end() && (!named->is_string() || named->get<std::string>() != m.id)) return;
    // Missing, non-string and empty values all read as none, so the guess already in the record
    // stays.
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto v = o.find(key);
        if (v == o.end() || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
        return v->get<std::string>();
    };
    if (auto t = text_of("tittel")) m.tittel = *t;
    if (auto d = text_of("deltakere")) m.deltakere = *d;
    if (auto f = text_of("mappe")) m.mappe = *f;
    // Only a positive integer replaces the start taken from the folder; 0, a negative number or a
    // fraction leaves it alone.
    if (auto v = o.find("startet"); v != o.end() && v->is_number_integer() && v->get<std::int64_t>() > 0)
        m.startet = v->get<std::int64_t>();
}

// The damaged record is kept aside once, and the window told what was read.
void tell_damaged(const fs::path& file, const MoteMeta& m, const std::string& id) {
    std::error_code ec;
    // With no record on disk, as when only a track is left, there is nothing to keep aside or
    // report.
    if (!fs::exists(fs::symlink_status(file, ec))) return;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto kept = platform::damaged::keep_once(file, now);
    if (!kept) {
        platform::log::warn(kTarget, "Meeting {}: its damaged record could not be kept aside ({})", id,
                            kept.error().message);
        return;
    }
    // The last value is 1 only when the title differs from the id, meaning a title was recovered;
    // other recovered fields do not count.
    platform::damaged::report({"mote", file, *kept, m.tittel != id ? std::size_t{1} : std::size_t{0}});
}

}  // namespace

std::optional<MoteMeta> damaged_meeting(const fs::path& data, std::string_view id) {
    auto dir = meeting_dir(data, id);
    std::error_code ec;
    // symlink_status does not follow links, so a link to a directory is not taken for a meeting
    // folder.
    if (!dir || !fs::is_directory(fs::symlink_status(*dir, ec))) return std::nullopt;
    // A folder holding neither a record nor a track holds nothing of the user's.
    bool holds = false;
    for (auto name : {lagring::kMetaFile, lagring::kMicTrack, lagring::kSystemTrack})
        holds = holds || fs::exists(fs::symlink_status(*dir / std::string(name), ec));
    if (!holds) return std::nullopt;
    auto why = why_unreadable(*dir);
    // A readable record ends it here, before anything is logged or kept aside.
    if (!why) return std::nullopt;
    auto audio = jobb::open_audio(*dir);
    const bool first = log_damaged_once(std::string(id), *why, audio.has_value());
    MoteMeta m;
    m.id = std::string(id);
    m.tittel = m.id;
    m.startet = start_of_folder(*dir);
    // This must follow the guesses above: it overwrites them field by field and compares the
    // record's id with m.id.
    take_readable_fields(*dir / lagring::kMetaFile, m);
    m.status = Status::feilet(std::string(kDamaged));
    // The length is in samples at 16 kHz, so 480000 samples give 30 seconds.
    if (audio) m.varighet_s = double(audio->length) / 16000.0;
    m.lyd_slettet = !audio;
    if (first) tell_damaged(*dir / lagring::kMetaFile, m, m.id);
    return m;
}

std::vector<MoteMeta> damaged_meetings(const fs::path& data) {
    std::vector<MoteMeta> out;
    std::error_code ec;
    // Names that are not valid ids drop out inside damaged_meeting, so stray files and folders
    // need no check here.
    for (fs::directory_iterator it(meetings_root(data), ec), end; !ec && it != end; it.increment(ec))
        if (auto m = damaged_meeting(data, it->path().filename().string())) out.push_back(std::move(*m));
    std::stable_sort(out.begin(), out.end(), [](const MoteMeta& a, const MoteMeta& b) { return a.startet > b.startet; });
    return out;
}

void emit_changed(const MoteApp& app, const MoteMeta& meta) {
    if (!app.emitter) return;
    // Building the value and sending it both sit inside the try, so a failed notification never
    // reaches the caller as an exception.
    try {
        app.emitter->emit(kEventChanged, strict_json::to_value(meta));
    } catch (...) {
    }
}

void emit_meeting_view(const MoteApp& app, const std::optional<std::string>& code) {
    if (!app.emitter) return;
    try {
        app.emitter->emit(kEventView, code ? nlohmann::json(*code) : nlohmann::json(nullptr));
    } catch (...) {
    }
}

std::optional<polish::sidecar::ServerSpec> minutes_server_for(const MoteApp& app, const fs::path& model) {
    std::error_code ec;
    if (!fs::exists(model, ec)) return std::nullopt;
    // A callback that is set has the final word: when it finds no server, the default lookup is
    // not tried.
    auto server = app.llama_server ? app.llama_server() : polish::sidecar::llama_server_path();
    if (!server) return std::nullopt;
    polish::sidecar::ServerSpec spec;
    spec.server = *server;
    spec.model = model;
    spec.start_timeout = std::chrono::seconds(240);
    spec.context = 16384;
    spec.nice = true;
    return spec;
}

std::optional<polish::sidecar::ServerSpec> local_minutes_server(const MoteApp& app) {
    auto data = data_dir(app);
    if (!data) return std::nullopt;
    return minutes_server_for(app, polish::model::dizudiv_model_path(*data, kMinutesModelFile));
}

// STARTING covers the time before the slot is filled. Whoever starts a meeting must fill the slot
// before lowering the flag, or a caller in between would see no recording. Do not call this while
// holding RECORDING_SLOT_LOCK, since the mutex is not recursive.
bool is_recording() {
    if (STARTING.load()) return true;
    std::lock_guard lk(RECORDING_SLOT_LOCK);
    return RECORDING_SLOT.has_value();
}

}  // namespace sorvi::mote
