// Meeting start and stop: the folder, the first record, the recorder in the
// recording slot, and the hand-over of a kept meeting to the job queue.
#include <sys/random.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "sorvi/eier/eier.h"
#include "sorvi/mote/jobb.h"
#include "sorvi/mote/mikrofon.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/demp.h"
#include "sorvi/mote/privat.h"
#include "sysaudio/sysaudio.h"

namespace fs = std::filesystem;

namespace sorvi::mote {

namespace {

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

std::string local_format(std::time_t t, const char* fmt) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

std::int64_t unix_ms(const platform::Clock& c) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(c.system_now().time_since_epoch()).count();
}

MoteStartSettings settings_of(const MoteApp& app) { return app.settings ? app.settings() : MoteStartSettings{}; }

}  // namespace

std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t chars = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == n) break;
            ++chars;
        }
    }
    return std::string(s.substr(0, i));
}

std::string new_meeting_id(std::time_t local_now) {
    unsigned char bytes[2] = {0, 0};
    if (::getrandom(bytes, 2, 0) != 2) bytes[0] = bytes[1] = 0;
    char suffix[5];
    std::snprintf(suffix, sizeof suffix, "%02x%02x", bytes[0], bytes[1]);
    return local_format(local_now, "%Y%m%d-%H%M%S") + "-" + suffix;
}

std::string default_title(std::time_t local_now, std::string_view app_language) {
    std::string lang(app_language.substr(0, 2));
    for (auto& c : lang) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lang == "nb" || lang == "no" || lang == "nn") return "Møte kl. " + local_format(local_now, "%H.%M");
    return "Meeting at " + local_format(local_now, "%H:%M");
}

std::optional<Hendelse> event_under_way(const std::vector<Hendelse>& events, std::int64_t now_ms) {
    const Hendelse* best = nullptr;
    for (const auto& e : events) {
        if (!(e.start - kEventLeadMs <= now_ms && now_ms < e.slutt)) continue;
        if (!best || e.start > best->start) {
            best = &e;
        } else if (e.start == best->start && !(best->antall_deltakere != 0 && e.antall_deltakere == 0)) {
            best = &e;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

Routes choose_routes(const MoteApp& app) {
    const bool local = app.local_meeting_model_available && app.local_meeting_model_available();
    const bool minutes_local = local_minutes_server(app).has_value();
    const bool sky = app.sky_in_use && app.sky_in_use();
    return {sky && !local, sky && !minutes_local};
}

namespace {

std::expected<MoteMeta, std::string> start_recording(const MoteApp& app, const std::string& tittel,
                                                     const std::string& deltakere) {
    {
        std::lock_guard lk(RECORDING_SLOT_LOCK);
        if (RECORDING_SLOT) return std::unexpected(std::string("tar_opp_allerede"));
    }
    auto data = data_dir(app);
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    auto& clock = app.clock_ref();
    const std::time_t wall = std::chrono::system_clock::to_time_t(clock.system_now());
    const std::string id = new_meeting_id(wall);
    auto dir = meeting_dir(*data, id);
    if (!dir) return std::unexpected(std::string("ingen_mappe"));
    if (auto free = opptak::free_disk_space(*dir); free && *free < opptak::kMinFreeBytes) {
        platform::log::warn(kTarget, "Meeting: not started, under 1 GB free on the disk");
        return std::unexpected(std::string("lagring"));
    }
    const MoteStartSettings settings = settings_of(app);
    auto fail = [&](bool io, const std::string& message) -> std::unexpected<std::string> {
        platform::log::warn(kTarget, "Meeting: the recording did not start ({})", message);
        (void)lagring::remove_meeting_dir(*dir);
        return std::unexpected(std::string(io ? "lagring" : "mikrofon"));
    };
    if (auto made = platform::create_private_dir(*dir); !made) return fail(true, made.error().message);
    struct stat st {};
    if (::lstat(dir->c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 07777) != 0700) {
        std::error_code ec;
        fs::permissions(*dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        privat::warn_mode_not_changed(ec ? std::expected<void, std::error_code>(std::unexpected(ec))
                                         : std::expected<void, std::error_code>());
    }
    opptak::RecorderOptions options = app.recorder ? *app.recorder : opptak::RecorderOptions{};
    if (!options.clock) options.clock = app.clock;
    auto started = opptak::MeetingRecorder::start(*dir, settings.selected_microphone, options);
    if (!started) return fail(started.error().io, started.error().message);
    const auto instant = clock.now();
    if (auto owner = app.signed_in_owner ? app.signed_in_owner() : std::nullopt) {
        if (auto w = eier::write_owner_file(*dir, *owner); !w)
            platform::log::warn(kTarget, "Meeting: the account was not written ({})", w.error());
    }
    MoteMeta meta;
    meta.id = id;
    const std::string title = first_chars(trim(tittel), kTitleChars);
    meta.tittel = title.empty() ? default_title(wall, settings.app_language) : title;
    meta.startet = unix_ms(clock);
    meta.status = Status::tar_opp();
    meta.deltakere = first_chars(deltakere, kParticipantChars);
    meta.systemlyd = started->systemlyd;
    meta.behold_lyd = settings.behold_lyd;
    const Routes routes = choose_routes(app);
    meta.tale_vei = routes.tale_sky ? Vei::sky : Vei::lokal;
    meta.referat_vei = routes.referat_sky ? Vei::sky : Vei::lokal;
    jobb::update_meta(app, meta);
    std::lock_guard lk(RECORDING_SLOT_LOCK);
    RECORDING_SLOT = RunningMeeting{id, started->recorder, *dir, instant, started->systemlyd, meta};
    return meta;
}

void set_meeting_pill(const MoteApp& app, bool on, bool saved) {
    forget_level_reading();
    demp::MEETING_ON = on;
    if (app.meeting_pill) app.meeting_pill(on, saved);
}

}  // namespace

std::expected<MoteMeta, std::string> start_meeting(const MoteApp& app, std::string tittel, std::string deltakere) {
    if (STARTING.exchange(true)) return std::unexpected(std::string("tar_opp_allerede"));
    if (auto events = app.upcoming_events ? app.upcoming_events() : std::nullopt) {
        if (auto e = event_under_way(*events, unix_ms(app.clock_ref()))) {
            if (trim(tittel).empty() && !e->tittel.empty()) tittel = e->tittel;
            if (trim(deltakere).empty() && !e->deltakere.empty()) {
                deltakere.clear();
                for (std::size_t i = 0; i < e->deltakere.size(); ++i)
                    deltakere += (i ? "\n" : "") + e->deltakere[i];
            }
        }
    }
    std::expected<MoteMeta, std::string> result;
    try {
        result = start_recording(app, tittel, deltakere);
    } catch (...) {
        STARTING = false;
        throw;
    }
    STARTING = false;
    if (result) {
        set_meeting_pill(app, true, false);
        const bool tap = app.recorder && app.recorder->system_audio.supported ? app.recorder->system_audio.supported() == 1
                                                                              : sorvi_sysaudio_supported() == 1;
        if (settings_of(app).andre_talere && tap && app.fetch_speaker_models)
            if (auto data = data_dir(app)) app.fetch_speaker_models(*data / "models" / "talerskille");
    }
    return result;
}

void start_thread(const MoteApp& app, std::function<void()> show_main_window) {
    platform::spawn_named("sorvi-mote-start", [app, show = std::move(show_main_window)] {
        auto r = start_meeting(app, "", "");
        if (r || r.error() == "tar_opp_allerede") return;
        if (show) show();
        emit_meeting_view(app, r.error());
    }).detach();
}

std::expected<MoteMeta, std::string> stop_meeting(const MoteApp& app) {
    std::optional<RunningMeeting> running;
    {
        std::lock_guard lk(RECORDING_SLOT_LOCK);
        running.swap(RECORDING_SLOT);
    }
    if (!running) return std::unexpected(std::string("tar_ikke_opp"));
    auto& clock = app.clock_ref();
    const auto now = clock.now();
    const double elapsed = now >= running->started ? std::chrono::duration<double>(now - running->started).count() : 0.0;
    const double length = running->recorder ? running->recorder->stop() : 0.0;
    running->recorder.reset();
    MoteMeta meta = running->meta;
    meta.varighet_s = length;
    const std::string notes = lagring::read_user_notes(running->dir);
    if (std::max(length, elapsed) < kShortestKept && trim(notes).empty()) {
        (void)lagring::remove_meeting_dir(running->dir);
        set_meeting_pill(app, false, false);
        meta.status = Status::feilet("forkastet");
        emit_changed(app, meta);
        return std::unexpected(std::string("forkastet"));
    }
    meta.status = Status::i_ko();
    meta.behold_lyd = settings_of(app).behold_lyd;
    const Routes routes = choose_routes(app);
    meta.tale_vei = routes.tale_sky ? Vei::sky : Vei::lokal;
    meta.referat_vei = routes.referat_sky ? Vei::sky : Vei::lokal;
    jobb::update_meta(app, meta);
    jobb::enqueue(meta.id);
    set_meeting_pill(app, false, true);
    return meta;
}

}  // namespace sorvi::mote
