/*
 * These functions answer the page's meeting commands, from listing and retrying to deleting,
 * reading and naming speakers. A command name and its arguments enter at the dispatcher at the
 * end, which calls one function and turns its result into a reply or an error code. Functions that
 * take a meeting id check it against the current owner before touching the folder or handing back
 * content. The running recording is shared through one locked slot, which the status poll, the
 * delete and the system-audio restart all use. Retry and delete also work with the job queue, and
 * there the order of saving, queueing, cancelling and removing matters.
 */
#include "sorvi/mote/kommandoer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "sorvi/eier/eier.h"
#include "sorvi/mote/demp.h"
#include "sorvi/mote/jobb.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/mote/mikrofon.h"
#include "sorvi/mote/privat.h"
#include "sorvi/mote/talerskille/modeller.h"
#include "sorvi/mote/tilbakemelding.h"
#include "sorvi/mote/transkript.h"
#include "sorvi/polish/model/model.h"
#include "sysaudio/sysaudio.h"
#include "user_errors/user_errors.h"

namespace sorvi::mote {

namespace fs = std::filesystem;
using command_frame::Answer;
using command_frame::Json;

// The owner is asked for on each call, so a change of account takes effect at the next check. An
// unset hook counts as signed out, and the folder's owner is then compared with an empty value. An
// id that gives no folder path is simply not visible.
bool MeetingCommandsContext::visible(const fs::path& data, std::string_view id) const {
    auto dir = meeting_dir(data, id);
    if (!dir) return false;
    const auto who = hooks.owner ? hooks.owner() : std::nullopt;
    return eier::read_folder_owner(*dir) == who;
}

std::string sorvi_mote_list(const MeetingCommandsContext& c) {
    const auto who = c.hooks.owner ? c.hooks.owner() : std::nullopt;
    auto data = data_dir(c.app);
    if (!data) return "[]";
    // The readable ones and the damaged ones of the owner, newest first.
    auto list = meetings_of_owner(*data, who);
    // A meeting at rest whose tracks are not there has no audio, whatever its record says.
    for (auto& m : list) {
        // Only failed and finished meetings are corrected, since at other steps the tracks may
        // still be on their way. One remaining track is enough to count as having audio. The flag
        // changes only in this list's copy; nothing is written back to the record.
        if (m.lyd_slettet || (m.status.steg != Steg::feilet && m.status.steg != Steg::ferdig)) continue;
        auto dir = meeting_dir(*data, m.id);
        std::error_code ec;
        if (dir && !fs::exists(*dir / std::string(lagring::kMicTrack), ec) &&
            !fs::exists(*dir / std::string(lagring::kSystemTrack), ec))
            m.lyd_slettet = true;
    }
    // The damaged ones are gathered for the whole data folder, so each must pass the owner check
    // here.
    for (auto& m : damaged_meetings(*data))
        if (c.visible(*data, m.id)) list.push_back(std::move(m));
    // Meetings with the same start keep their order, which puts readable ones before damaged ones.
    std::stable_sort(list.begin(), list.end(),
                     [](const MoteMeta& a, const MoteMeta& b) { return a.startet > b.startet; });
    // Each record is already JSON text, so the array is joined by hand: two records give [a,b] and
    // none gives [].
    std::string out = "[";
    bool first = true;
    for (const auto& m : list) {
        if (!first) out += ',';
        first = false;
        out += lagring::meta_compact_text(m);
    }
    return out + "]";
}

// An invalid id, another owner's meeting and an unreadable record all answer "ugyldig", so the
// page can't tell them apart. The record is changed in memory first and saved once, after the last
// check has passed.
std::expected<void, std::string> sorvi_mote_retry(const MeetingCommandsContext& c, std::string_view id) {
    auto data = data_dir(c.app);
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    auto dir = meeting_dir(*data, id);
    if (!dir || !c.visible(*data, id)) return std::unexpected(std::string("ugyldig"));
    auto meta = lagring::read_meta(*dir);
    if (!meta) return std::unexpected(std::string("ugyldig"));
    if (meta->status.steg == Steg::tar_opp) return std::unexpected(std::string("tar_opp"));
    // After these two failures the new attempt has to start from the audio, so it is refused when
    // the audio is gone. The transcript and parts files are removed before queueing, so their old
    // contents are not there for the next attempt. A file that doesn't exist is no error to the
    // removal. Other failures keep both files.
    if (meta->status.steg == Steg::feilet && (meta->status.feil == "ingen_tale" || meta->status.feil == "ingen_lyd")) {
        if (meta->lyd_slettet) return std::unexpected(std::string("ingen_lyd"));
        meta->nytt_forsok = true;
        std::error_code ec;
        fs::remove(platform::own_place(*dir / std::string(lagring::kTranscriptFile)).path, ec);
        fs::remove(platform::own_place(*dir / std::string(lagring::kPartsFile)).path, ec);
    }
    // The routes are chosen anew for each retry and replace the ones stored in the record, so a
    // retry may run elsewhere than the first attempt did.
    const Routes routes = choose_routes(c.app);
    meta->tale_vei = routes.tale_sky ? Vei::sky : Vei::lokal;
    meta->referat_vei = routes.referat_sky ? Vei::sky : Vei::lokal;
    meta->status = Status::i_ko();
    // Saved before it is queued, because the job thread may take the id at once and should then
    // find the new status and routes on disk. A second retry of a queued meeting adds no second
    // entry, as the queue skips ids it already holds.
    jobb::update_meta(c.app, *meta);
    jobb::enqueue(meta->id);
    return {};
}

std::expected<void, std::string> sorvi_mote_delete(const MeetingCommandsContext& c, std::string_view id) {
    auto data = data_dir(c.app);
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    auto dir = meeting_dir(*data, id);
    if (!dir || !c.visible(*data, id)) return std::unexpected(std::string("ugyldig"));
    // The meeting is swapped out of the slot under the lock but stopped after the lock is
    // released, so a status poll doesn't wait for the recorder to stop. From the swap on, polls
    // report no recording.
    std::optional<RunningMeeting> running;
    {
        std::lock_guard lk(RECORDING_SLOT_LOCK);
        if (RECORDING_SLOT && RECORDING_SLOT->id == id) running.swap(RECORDING_SLOT);
    }
    if (running) {
        // The result is dropped because the recording is about to be deleted. The recorder is
        // stopped and destroyed before its folder is removed.
        if (running->recorder) (void)running->recorder->stop();
        running.reset();
        demp::MEETING_ON = false;
        if (c.app.meeting_pill) c.app.meeting_pill(false, false);
    }
    // Cancelled before the folder goes, so the id has left the queue and a job already working on
    // it can see that it should end.
    jobb::cancel(std::string(id));
    if (auto removed = lagring::remove_meeting_dir(*dir); !removed) {
        platform::log::warn(kTarget, "Meeting: the folder was not removed ({})", removed.error().message());
        return std::unexpected(std::string("slett_feil"));
    }
    // Reached only once the folder is gone; a failed removal returns before it.
    if (c.hooks.nudge_sync) c.hooks.nudge_sync();
    return {};
}

// Each input comes from its hook when one is set, otherwise from the platform or the polish
// model's own progress record. Fields not assigned here, such as `sky` and `claude_nokkel`, keep
// their default of false.
MoteInfo build_mote_info(const MeetingCommandsContext& c) {
    MoteInfo info;
    info.systemlyd = (c.hooks.sysaudio_supported ? c.hooks.sysaudio_supported() : sorvi_sysaudio_supported()) == 1;
    std::pair<bool, std::uint64_t> download;
    if (c.hooks.minutes_download) {
        download = c.hooks.minutes_download();
    } else {
        auto& p = polish::model::progress();
        download = {p.downloading.load(), p.total.load()};
    }
    // A local server alone is not enough: while a download runs, the model is reported as not
    // ready.
    info.modell = local_minutes_server(c.app).has_value() && !download.first;
    const MoteStartSettings s = c.app.settings ? c.app.settings() : MoteStartSettings{};
    info.behold_lyd = s.behold_lyd;
    info.andre_talere = s.andre_talere;
    // The byte count changes meaning with the state: the total of a running download, 0 when the
    // minutes model is on disk, otherwise what remains to be fetched. A disk error during the
    // check counts as not on disk.
    if (download.first) {
        info.modell_bytes = download.second;
    } else {
        bool on_disk = false;
        if (auto data = data_dir(c.app)) {
            std::error_code ec;
            on_disk = fs::is_regular_file(polish::model::dizudiv_model_path(*data, kMinutesModelFile), ec);
        }
        if (on_disk) {
            info.modell_bytes = 0;
        } else {
            info.modell_bytes = kMinutesModelBytes;
            // The small speech model is added only when the catalogue knows it and says it is not
            // downloaded. With a `size_mb` of 200 that adds 209,715,200 bytes, giving
            // 5,285,540,032 in all.
            if (c.hooks.model_info)
                if (auto m = c.hooks.model_info(kSmallSpeechModel); m && !m->is_downloaded)
                    info.modell_bytes += m->size_mb * 1'048'576ULL;
        }
    }
    info.modell_laster = download.first;
    if (auto data = data_dir(c.app)) info.talermodeller = talerskille::models_present(*data / "models" / "talerskille");
    return info;
}

namespace {

// The page's sources, seeing only the owner's meetings; none without a data folder.
std::optional<PageSources> owner_sources(const MeetingCommandsContext& c) {
    // A visibility filter already set in the hooks is kept, and the data folder is then not looked
    // up here. The filter made below holds the context by reference, so the sources must not
    // outlive the call that asked for them.
    PageSources s = c.hooks.page;
    if (!s.visible) {
        auto data = data_dir(c.app);
        if (!data) return std::nullopt;
        s.visible = [&c, d = *data](std::string_view i) { return c.visible(d, i); };
    }
    return s;
}

}  // namespace

// No data folder and no meeting to show give the same "null".
std::string sorvi_mote_get(const MeetingCommandsContext& c, std::string_view id, std::optional<std::size_t> lines) {
    auto s = owner_sources(c);
    if (!s) return "null";
    auto d = gather_meeting(c.app, *s, id, lines);
    return d ? d->serialize() : std::string("null");
}

std::string sorvi_mote_transkript(const MeetingCommandsContext& c, std::string_view id, std::size_t from,
                                  std::size_t count, std::string_view sid) {
    auto s = owner_sources(c);
    if (!s) return "null";
    auto page = transcript_page(c.app, *s, id, from, count, sid);
    return page ? strict_json::to_text(*page) : std::string("null");
}

// The Markdown is encoded as a JSON string, so quotes and line breaks in it arrive escaped.
std::string sorvi_mote_markdown(const MeetingCommandsContext& c, std::string_view id) {
    auto s = owner_sources(c);
    if (!s) return "null";
    auto text = meeting_markdown(c.app, *s, id);
    return text ? strict_json::dump(strict_json::Ordered(*text)) : std::string("null");
}

namespace {

// The status poll's level display: the levels shown last and when.
struct LevelHold {
    std::mutex mu;
    // Empty means there is no earlier reading, and the two levels below are then ignored.
    std::optional<platform::Clock::steady_time> at;
    float mic = 0, system = 0;
};

// One instance serves the whole process, so all callers polling the status share the same falling
// levels.
LevelHold& level_hold() {
    static LevelHold h;
    return h;
}

// A louder peak shows at once, while a quieter one can't pull the level below its natural fall.
// With 0.8 before and a factor of 0.5, a peak of 0.3 gives 0.4 and a peak of 0.6 gives 0.6.
float held(float peak, float before, double factor) {
    return std::clamp(std::max(peak, float(before * factor)), 0.0f, 1.0f);
}

}  // namespace

// Clearing the time is enough: the next poll starts from its own peaks instead of fading from the
// old levels.
void forget_level_reading() {
    auto& h = level_hold();
    std::lock_guard lk(h.mu);
    h.at.reset();
}

std::optional<OpptakStatus> sorvi_mote_status(const MoteApp& app) {
    const auto now = app.clock_ref().now();
    // Held for the whole poll, so the meeting and its recorder can't be taken from the slot while
    // they are read. The level lock is taken inside this one; keep that order.
    std::lock_guard slot(RECORDING_SLOT_LOCK);
    if (!RECORDING_SLOT) return std::nullopt;
    const RunningMeeting& r = *RECORDING_SLOT;
    OpptakStatus st;
    float mic_peak = 0, system_peak = 0;
    opptak::RecorderStats* stats = r.recorder ? &r.recorder->stats() : nullptr;
    if (stats) {
        // Read and zeroed in one atomic step, so a peak arriving in between is not lost. Each poll
        // therefore gets the peak since the previous poll.
        mic_peak = stats->mic_peak.exchange(0.0f);
        system_peak = stats->system_peak.exchange(0.0f);
    }
    {
        auto& h = level_hold();
        std::lock_guard lk(h.mu);
        if (h.at) {
            // The time is read before the locks, so overlapping polls may get here in reverse
            // order; without the floor at zero the factor would exceed 1 and raise the level.
            // After 0.18 s the factor is 0.5, after 0.36 s it is 0.25.
            const double dt = std::max(0.0, std::chrono::duration<double>(now - *h.at).count());
            const double f = std::exp2(-dt / kLevelHalfLife);
            h.mic = held(mic_peak, h.mic, f);
            h.system = held(system_peak, h.system, f);
        } else {
            h.mic = std::clamp(mic_peak, 0.0f, 1.0f);
            h.system = std::clamp(system_peak, 0.0f, 1.0f);
        }
        h.at = now;
        st.mikrofon = h.mic;
        st.system = h.system;
    }
    st.id = r.id;
    st.tittel = r.meta.tittel;
    st.sekunder = std::max(0.0, std::chrono::duration<double>(now - r.started).count());
    st.systemlyd = r.systemlyd;
    st.dempet = demp::MUTED.load();
    if (stats) {
        // At 29.9 s the floor gives 29 and nothing is reported; from 30 s on it is, provided
        // system audio is being recorded and the count of sound samples is still zero. Without a
        // recorder these flags stay false.
        st.system_stille = r.systemlyd && std::floor(st.sekunder) >= SYSTEM_STILLE_ETTER_S &&
                           stats->system_sound_samples.load() == 0;
        st.system_borte = r.systemlyd && stats->system_away.load();
        st.skrivefeil = stats->write_failed.load();
        // While the user has muted, silence is expected and is not reported.
        st.mikrofon_stille = !st.dempet && stats->mic_silent.load();
    }
    return st;
}

// Words are copied one by one with a single space between them, so "  a   b " becomes "a b". The
// cut comes last and so counts the tidied text. Input of white space alone gives an empty string.
std::string tidy_speaker_name(std::string_view navn) {
    std::string joined;
    std::size_t i = 0;
    // The cast matters: a byte of a multi-byte character may be negative as a char, which
    // `std::isspace` does not accept.
    auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
    while (i < navn.size()) {
        while (i < navn.size() && space(navn[i])) ++i;
        const std::size_t b = i;
        while (i < navn.size() && !space(navn[i])) ++i;
        if (i > b) {
            if (!joined.empty()) joined += ' ';
            joined.append(navn.substr(b, i - b));
        }
    }
    return first_chars(joined, kSpeakerNameChars);
}

// The speaker id is checked before any disk access, then the folder and its owner. The whole name
// map is read, changed in one entry and written back, so the other speakers keep their names.
std::expected<void, std::string> sorvi_mote_taler_navn(const MeetingCommandsContext& c, std::string_view id,
                                                       std::string_view taler, std::string_view navn) {
    if (!valid_speaker_id(taler)) return std::unexpected(std::string("ukjent taler"));
    const std::string name = tidy_speaker_name(navn);
    auto data = data_dir(c.app);
    if (!data) return std::unexpected(data.error());
    auto dir = meeting_dir(*data, id);
    std::error_code ec;
    if (!dir || !fs::is_directory(*dir, ec) || !c.visible(*data, id))
        return std::unexpected(std::string("fant ikke møtet"));
    auto names = lagring::read_speaker_names(*dir);
    // Removing a speaker who has no name changes nothing, and the file is still written.
    if (name.empty()) names.erase(std::string(taler));
    else names[std::string(taler)] = name;
    const std::string text = nlohmann::json(names).dump();
    if (auto w = privat::write_private(*dir / std::string(kSpeakerNamesFile), text); !w) {
        platform::log::warn(kTarget, "Meeting: the speakers' names were not saved ({})", w.error().message);
        return std::unexpected(std::string(user_errors::save_failure_code(w.error().code)));
    }
    return {};
}

bool sorvi_mote_demp(bool dempet) {
    demp::MUTED.store(dempet);
    return demp::MUTED.load();
}

// Only leaves a request flag for the recorder, under the slot's lock so that the recorder can't go
// away meanwhile. Nothing happens without a running meeting, its system audio or its recorder.
void sorvi_mote_systemlyd_igjen() {
    std::lock_guard lk(RECORDING_SLOT_LOCK);
    if (RECORDING_SLOT && RECORDING_SLOT->systemlyd && RECORDING_SLOT->recorder)
        RECORDING_SLOT->recorder->stats().system_restart_asked.store(true);
}

namespace {

// A missing argument and one of another type both read as empty, the same as an empty string sent
// by the page.
std::string text_of(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A count argument (the table has checked its type); none when absent or null.
std::optional<std::size_t> count_of(const Json& args, const char* key) {
    auto it = args.find(key);
    // Negative numbers and fractions also give none: 5 is taken, -1 and 2.5 are not.
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    return static_cast<std::size_t>(it->get<std::uint64_t>());
}

Answer done(const std::expected<void, std::string>& r) {
    if (!r) return command_frame::fail(Json(r.error()));
    return command_frame::null_reply();
}

Answer meta_answer(const std::expected<MoteMeta, std::string>& r) {
    if (!r) return command_frame::fail(Json(r.error()));
    return command_frame::text_reply(lagring::meta_compact_text(*r));
}

}  // namespace

// Commands are matched in turn by exact name. Those run through `on_worker` still block until the
// body ends, which is why the lambdas may capture local values by reference. The code given beside
// each body is the answer only if it throws; ordinary errors keep their own.
Answer MeetingCommands::run(std::string_view command, const Json& args, const std::string&) {
    const mapper::FolderHooks folders{c_.hooks.sync_tray};
    const std::string id = text_of(args, "id");
    if (command == "sorvi_mote_start") {
        const std::string tittel = text_of(args, "tittel"), deltakere = text_of(args, "deltakere");
        return meta_answer(on_worker<MoteMeta>([&] { return start_meeting(c_.app, tittel, deltakere); }, "start"));
    }
    if (command == "sorvi_mote_stop")
        return meta_answer(on_worker<MoteMeta>([&] { return stop_meeting(c_.app); }, "stop"));
    if (command == "sorvi_mote_list") return command_frame::text_reply(sorvi_mote_list(c_));
    if (command == "sorvi_mote_spor") return command_frame::fail(Json("av"));
    if (command == "sorvi_mote_retry") return done(on_worker([&] { return sorvi_mote_retry(c_, id); }, "ugyldig"));
    if (command == "sorvi_mote_delete") return done(on_worker([&] { return sorvi_mote_delete(c_, id); }, "slett_feil"));
    if (command == "sorvi_mote_info") {
        // The empty code is not sent to the page: if the worker throws, the card is built once
        // more on this thread.
        auto card = on_worker<MoteInfo>([&]() -> std::expected<MoteInfo, std::string> { return build_mote_info(c_); }, "");
        return command_frame::value(card ? *card : build_mote_info(c_));
    }
    if (command == "sorvi_mote_get") return command_frame::text_reply(sorvi_mote_get(c_, id, count_of(args, "linjer")));
    if (command == "sorvi_mote_transkript")
        return command_frame::text_reply(sorvi_mote_transkript(c_, id, count_of(args, "fra").value_or(0),
                                                               count_of(args, "antall").value_or(0), text_of(args, "sid")));
    if (command == "sorvi_mote_markdown") return command_frame::text_reply(sorvi_mote_markdown(c_, id));
    // When no update hook is set, the command falls through to the unknown-command reply at the
    // end. A missing `endring` is passed on as an empty object.
    if (command == "sorvi_mote_update" && c_.hooks.update) {
        const Json change = args.value("endring", Json::object());
        return meta_answer(on_worker<MoteMeta>([&] { return c_.hooks.update(id, change); }, "lagre_feil"));
    }
    if (command == "sorvi_mote_tilbakemelding") {
        auto verdi = strict_json::read<Verdi>(args.value("verdi", Json()));
        // An absent reason stays distinct from an empty one.
        std::optional<std::string> grunn;
        if (auto it = args.find("grunn"); it != args.end() && it->is_string()) grunn = it->get<std::string>();
        // Looked up once for the filter below; without a data folder no meeting is visible.
        auto data = data_dir(c_.app);
        auto r = tilbakemelding::sorvi_mote_tilbakemelding(
            c_.app, id, verdi.value_or(Verdi::opp), grunn,
            [&](std::string_view i) { return data && c_.visible(*data, i); });
        if (!r) return command_frame::fail(Json(r.error()));
        return command_frame::text_reply(r->serialize());
    }
    if (command == "sorvi_mote_status") {
        auto st = sorvi_mote_status(c_.app);
        return st ? command_frame::value(*st) : command_frame::null_reply();
    }
    if (command == "sorvi_mote_vis") {
        // The window is brought up before the event is sent, and the event carries no meeting id.
        if (c_.hooks.show_main_window) c_.hooks.show_main_window();
        emit_meeting_view(c_.app, std::nullopt);
        return command_frame::null_reply();
    }
    if (command == "sorvi_mote_taler_navn")
        return done(sorvi_mote_taler_navn(c_, id, text_of(args, "taler"), text_of(args, "navn")));
    if (command == "sorvi_mote_demp") {
        auto it = args.find("dempet");
        // Only an explicit true mutes; an absent or non-boolean value unmutes.
        return command_frame::value(sorvi_mote_demp(it != args.end() && it->is_boolean() && it->get<bool>()));
    }
    if (command == "sorvi_mote_systemlyd_igjen") {
        sorvi_mote_systemlyd_igjen();
        return command_frame::null_reply();
    }
    if (command == "sorvi_mapper_list") return command_frame::text_reply(mapper::sorvi_mapper_list(c_.app));
    if (command == "sorvi_mappe_ny") {
        auto r = mapper::sorvi_mappe_ny(c_.app, folders, text_of(args, "navn"));
        if (!r) return command_frame::fail(Json(r.error()));
        return command_frame::text_reply(r->serialize());
    }
    if (command == "sorvi_mappe_navn") {
        auto r = mapper::sorvi_mappe_navn(c_.app, folders, id, text_of(args, "navn"));
        if (!r) return command_frame::fail(Json(r.error()));
        return command_frame::text_reply(r->serialize());
    }
    if (command == "sorvi_mappe_slett") return done(mapper::sorvi_mappe_slett(c_.app, folders, id));
    return command_frame::fail(Json(command_frame::unknown_command_text(command)));
}

}  // namespace sorvi::mote
