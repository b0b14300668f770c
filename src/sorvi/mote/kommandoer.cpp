#include "sorvi/mote/kommandoer.h"

#include "platform/base/log.h"
#include "sorvi/eier/eier.h"
#include "sorvi/mote/demp.h"
#include "sorvi/mote/jobb.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/mote/mikrofon.h"
#include "sorvi/mote/tilbakemelding.h"
#include "sorvi/polish/model/model.h"
#include "sysaudio/sysaudio.h"

namespace sorvi::mote {

namespace fs = std::filesystem;
using commands::Answer;
using commands::Json;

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
    std::string out = "[";
    bool first = true;
    for (const auto& m : meetings_of_owner(*data, who)) {
        if (!first) out += ',';
        first = false;
        out += lagring::meta_compact_text(m);
    }
    return out + "]";
}

std::expected<void, std::string> sorvi_mote_retry(const MeetingCommandsContext& c, std::string_view id) {
    auto data = data_dir(c.app);
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    auto dir = meeting_dir(*data, id);
    if (!dir || !c.visible(*data, id)) return std::unexpected(std::string("ugyldig"));
    auto meta = lagring::read_meta(*dir);
    if (!meta) return std::unexpected(std::string("ugyldig"));
    if (meta->status.steg == Steg::tar_opp) return std::unexpected(std::string("tar_opp"));
    if (meta->status.steg == Steg::feilet && (meta->status.feil == "ingen_tale" || meta->status.feil == "ingen_lyd")) {
        if (meta->lyd_slettet) return std::unexpected(std::string("ingen_lyd"));
        meta->nytt_forsok = true;
        std::error_code ec;
        fs::remove(*dir / std::string(lagring::kTranscriptFile), ec);
        fs::remove(*dir / std::string(lagring::kPartsFile), ec);
    }
    const Routes routes = choose_routes(c.app);
    meta->tale_vei = routes.tale_sky ? Vei::sky : Vei::lokal;
    meta->referat_vei = routes.referat_sky ? Vei::sky : Vei::lokal;
    meta->status = Status::i_ko();
    jobb::update_meta(c.app, *meta);
    jobb::enqueue(meta->id);
    return {};
}

std::expected<void, std::string> sorvi_mote_delete(const MeetingCommandsContext& c, std::string_view id) {
    auto data = data_dir(c.app);
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    auto dir = meeting_dir(*data, id);
    if (!dir || !c.visible(*data, id)) return std::unexpected(std::string("ugyldig"));
    std::optional<RunningMeeting> running;
    {
        std::lock_guard lk(RECORDING_SLOT_LOCK);
        if (RECORDING_SLOT && RECORDING_SLOT->id == id) running.swap(RECORDING_SLOT);
    }
    if (running) {
        if (running->recorder) (void)running->recorder->stop();
        running.reset();
        demp::MEETING_ON = false;
        if (c.app.meeting_pill) c.app.meeting_pill(false, false);
    }
    jobb::cancel(std::string(id));
    if (auto removed = lagring::remove_meeting_dir(*dir); !removed) {
        platform::log::warn(kTarget, "Meeting: the folder was not removed ({})", removed.error().message());
        return std::unexpected(std::string("slett_feil"));
    }
    if (c.hooks.nudge_sync) c.hooks.nudge_sync();
    return {};
}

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
    info.modell = local_minutes_server(c.app).has_value() && !download.first;
    const MoteStartSettings s = c.app.settings ? c.app.settings() : MoteStartSettings{};
    info.behold_lyd = s.behold_lyd;
    info.andre_talere = s.andre_talere;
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
            if (c.hooks.model_info)
                if (auto m = c.hooks.model_info(kSmallSpeechModel); m && !m->is_downloaded)
                    info.modell_bytes += m->size_mb * 1'048'576ULL;
        }
    }
    info.modell_laster = download.first;
    return info;
}

std::string sorvi_mote_get(const MeetingCommandsContext& c, std::string_view id) {
    PageSources s = c.hooks.page;
    if (!s.visible) {
        auto data = data_dir(c.app);
        if (!data) return "null";
        s.visible = [&c, d = *data](std::string_view i) { return c.visible(d, i); };
    }
    auto d = gather_meeting(c.app, s, id);
    return d ? d->serialize() : std::string("null");
}

namespace {

std::string text_of(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Answer done(const std::expected<void, std::string>& r) {
    if (!r) return commands::fail(Json(r.error()));
    return commands::null_reply();
}

Answer meta_answer(const std::expected<MoteMeta, std::string>& r) {
    if (!r) return commands::fail(Json(r.error()));
    return commands::text_reply(lagring::meta_compact_text(*r));
}

}  // namespace

Answer MeetingCommands::run(std::string_view command, const Json& args, const std::string&) {
    const mapper::FolderHooks folders{c_.hooks.sync_tray};
    const std::string id = text_of(args, "id");
    if (command == "sorvi_mote_start") {
        const std::string tittel = text_of(args, "tittel"), deltakere = text_of(args, "deltakere");
        return meta_answer(on_worker<MoteMeta>([&] { return start_meeting(c_.app, tittel, deltakere); }, "start"));
    }
    if (command == "sorvi_mote_stop")
        return meta_answer(on_worker<MoteMeta>([&] { return stop_meeting(c_.app); }, "stop"));
    if (command == "sorvi_mote_list") return commands::text_reply(sorvi_mote_list(c_));
    if (command == "sorvi_mote_spor") return commands::fail(Json("av"));
    if (command == "sorvi_mote_retry") return done(on_worker([&] { return sorvi_mote_retry(c_, id); }, "ugyldig"));
    if (command == "sorvi_mote_delete") return done(on_worker([&] { return sorvi_mote_delete(c_, id); }, "slett_feil"));
    if (command == "sorvi_mote_info") {
        auto card = on_worker<MoteInfo>([&]() -> std::expected<MoteInfo, std::string> { return build_mote_info(c_); }, "");
        return commands::value(card ? *card : build_mote_info(c_));
    }
    if (command == "sorvi_mote_get") return commands::text_reply(sorvi_mote_get(c_, id));
    if (command == "sorvi_mote_update" && c_.hooks.update) {
        const Json change = args.value("endring", Json::object());
        return meta_answer(on_worker<MoteMeta>([&] { return c_.hooks.update(id, change); }, "lagre_feil"));
    }
    if (command == "sorvi_mote_tilbakemelding") {
        auto verdi = strict_json::read<Verdi>(args.value("verdi", Json()));
        std::optional<std::string> grunn;
        if (auto it = args.find("grunn"); it != args.end() && it->is_string()) grunn = it->get<std::string>();
        auto data = data_dir(c_.app);
        auto r = tilbakemelding::sorvi_mote_tilbakemelding(
            c_.app, id, verdi.value_or(Verdi::opp), grunn,
            [&](std::string_view i) { return data && c_.visible(*data, i); });
        if (!r) return commands::fail(Json(r.error()));
        return commands::text_reply(r->serialize());
    }
    if (command == "sorvi_mapper_list") return commands::text_reply(mapper::sorvi_mapper_list(c_.app));
    if (command == "sorvi_mappe_ny") {
        auto r = mapper::sorvi_mappe_ny(c_.app, folders, text_of(args, "navn"));
        if (!r) return commands::fail(Json(r.error()));
        return commands::text_reply(r->serialize());
    }
    if (command == "sorvi_mappe_navn") {
        auto r = mapper::sorvi_mappe_navn(c_.app, folders, id, text_of(args, "navn"));
        if (!r) return commands::fail(Json(r.error()));
        return commands::text_reply(r->serialize());
    }
    if (command == "sorvi_mappe_slett") return done(mapper::sorvi_mappe_slett(c_.app, folders, id));
    return commands::fail(Json(commands::unknown_command_text(command)));
}

}  // namespace sorvi::mote
