// The meeting job's last step: the minutes by the cloud or the local model
// (the local model also after a failed cloud attempt), "referat.json", the
// audio and the final status.
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "sorvi/mote/privat.h"
#include "sorvi/mote/referat/local.h"
#include "sorvi/mote/referat/sky/leverandor.h"
#include "sorvi/mote/steg.h"
#include "sorvi/polish/sidecar/sidecar.h"

namespace fs = std::filesystem;

namespace sorvi::mote::jobb {

namespace {

// Bridges the Sky client to build_minutes through a callback that makes one blocking request per
// call. The callback holds `k` by reference, so the provider must stay within this function, as it
// does here. On failure both errors travel together: the one from the building and the provider's
// last cloud code, which minutes_step reads as `cloud` when it decides between waiting, retrying
// and failing.
std::expected<referat::Referat, MinutesFailure> product_minutes(const sky::SkyKlient& k,
                                                                const std::vector<TranskriptLinje>& lines,
                                                                const referat::MinutesContext& context) {
    referat::sky::leverandor::SkyLeverandor provider(
        [&k](std::string_view user) -> std::expected<referat::sky::leverandor::SkyRef, std::string> {
            // Of a failed call only the code string is passed on, the form that minutes_stop
            // compares with. Absent counts become 0 and an absent prompt an empty string.
            auto raa = sky::klient::referat_blocking(k, user);
            if (!raa) return std::unexpected(raa.error().kode());
            return referat::sky::leverandor::SkyRef{std::move(raa->referat), raa->inn.value_or(0),
                                                    raa->ut.value_or(0), raa->prompt.value_or("")};
        });
    auto built = referat::sky::build_minutes(provider, lines, context);
    if (!built) return std::unexpected(MinutesFailure{built.error(), provider.last_error()});
    return std::move(*built);
}

// Runs the local model's server for just this one set of minutes: started, given up to 300 seconds
// to become ready, and stopped on both return paths. No value means the server was not ready in
// time or the building gave none.
std::optional<referat::Referat> server_minutes(const polish::sidecar::ServerSpec& spec,
                                               const std::function<bool()>& proceed,
                                               std::vector<TranskriptLinje> lines,
                                               const referat::MinutesContext& context) {
    auto& server = polish::sidecar::minutes_sidecar();
    server.ensure_started(spec);
    if (!server.wait_ready(std::chrono::seconds(300))) {
        server.stop();
        return std::nullopt;
    }
    // The callback ignores its three texts and only answers whether the work may go on, so the
    // gate is the caller's `proceed`.
    auto model = referat::minutes_model(server, [&](std::string_view, std::string_view, std::string_view) {
        return proceed();
    });
    // The result is kept in `r` so that the server stops after the last model call and before the
    // caller gets the minutes.
    auto r = referat::build_local_minutes(model, std::move(lines), context);
    server.stop();
    return r;
}

}  // namespace

std::optional<referat::Referat> local_minutes(const MoteApp& app, const polish::sidecar::ServerSpec& spec,
                                              const std::function<bool()>& proceed,
                                              std::vector<TranskriptLinje> lines,
                                              const referat::MinutesContext& context) {
    // A set hook replaces the whole server run, start and stop included.
    const auto& h = hooks_of(app);
    return h.local_minutes ? h.local_minutes(spec, proceed, std::move(lines), context)
                           : server_minutes(spec, proceed, std::move(lines), context);
}

// Sorts a cloud code into waiting for the account, waiting for the network or failing. The result
// is empty only for "http_401" with `retry_left` set, which tells the caller to try again with a
// fresh client; with `retry_left` false there is always a value, so callers may dereference it
// unchecked. A code not listed, such as "http_500", ends as "referat_feil".
std::optional<CloudStop> minutes_stop(std::string_view code, bool retry_left) {
    if (code == "ingen_konto") return CloudStop::venter("konto");
    if (code == "tidsavbrudd" || code == "nett") return CloudStop::venter("nett");
    if (code == "http_401") return retry_left ? std::nullopt : std::optional(CloudStop::venter("konto"));
    if (code == "http_429" || code == "http_503") return CloudStop::venter("nett");
    return CloudStop::feilet("referat_feil");
}

// Gives the short code for the log line in minutes_step; the choice to wait or fail rests on the
// separate cloud code. Kind 3 carries the HTTP status in `detail`, so 429 gives "http_429", and a
// kind outside 0 to 8 reads as "for_lang".
std::string minutes_failure_code(const referat::sky::SkyError& e) {
    switch (e.kind) {
        case 0: return "ingen_nokkel";
        case 1: return "tidsavbrudd";
        case 2: return "nett";
        case 3: return "http_" + std::to_string(e.detail);
        case 4: return "avslag";
        case 5: return "avkuttet";
        case 6: return "format";
        case 7: return "skjema";
        case 8: return "vakt";
        default: return "for_lang";
    }
}

void minutes_step(const MoteApp& app, const std::string& id, const fs::path& dir, MoteMeta& meta,
                  const std::vector<TranskriptLinje>& lines, const referat::MinutesContext& grunnlag, Tider& tider) {
    const auto& h = hooks_of(app);
    // Must come before `referat_vei` is read below, since rerouting can change which way the
    // minutes are made.
    reroute_when_sky_off(app, meta);
    const auto spec = local_minutes_server(app);
    auto make_client = [&](bool refresh) { return cloud_client(app, refresh); };
    auto end_with = [&](const CloudStop& stop) {
        meta.tider = tider;
        stop_for_cloud(app, meta, stop);
    };
    auto fail_local = [&](bool have_model) {
        meta.status = Status::feilet(have_model ? "referat_feil" : "ingen_modell");
        meta.tider = tider;
        update_meta(app, meta);
    };
    std::optional<sky::SkyKlient> client;
    // The Sky route needs a client and can do without a local model; the local route needs the
    // model. Both are settled before the status says that minutes are being made.
    if (meta.referat_vei == Vei::sky) {
        auto made = make_client(false);
        if (!made) return end_with(*minutes_stop(made.error().kode(), false));
        client = std::move(*made);
    } else if (!spec) {
        return fail_local(false);
    }
    meta.status = Status::lager_referat();
    update_meta(app, meta);
    // Taken once, outside the loop, so the time reported includes a failed cloud attempt and the
    // local run after it.
    const auto t0 = app.clock_ref().now();
    bool retry_left = true;
    auto proceed = [&] { return dictation_gate(id, h.dictating, app.clock_ref()); };

    std::optional<referat::Referat> minutes;
    // Runs at most twice. A second round comes only after a first "http_401" that the local model
    // did not make good; by then `retry_left` is false, so minutes_stop always gives a stop.
    for (;;) {
        std::optional<MinutesFailure> failed;
        const bool cloud_attempt = meta.referat_vei == Vei::sky && client;
        if (cloud_attempt) {
            auto r = h.sky_minutes ? h.sky_minutes(*client, lines, grunnlag) : product_minutes(*client, lines, grunnlag);
            if (r) minutes = std::move(*r);
            else failed = std::move(r.error());
        }
        // Runs on the local route and also straight after a failed cloud attempt, so with a local
        // model present a rejected login is retried only if that model gives nothing usable.
        if (!minutes && spec) {
            auto r = local_minutes(app, *spec, proceed, lines, grunnlag);
            // Minutes count only if at least one model call succeeded: 4 calls with 3 failed are
            // kept, 4 of 4 failed or no calls at all are dropped.
            if (r && r->logg.kall > 0 && r->logg.kall_feil < r->logg.kall) minutes = std::move(*r);
        }
        if (failed)
            platform::log::warn(kTarget, "Meeting notes: {} not used ({}){}", "Sky", minutes_failure_code(failed->error),
                                minutes ? ", local notes instead" : "");
        // Checked after the long work and before anything more is stored, so a cancelled meeting
        // gets neither a minutes file nor a new status from here.
        if (is_cancelled(id)) return;
        if (minutes) break;
        if (!cloud_attempt) return fail_local(spec.has_value());
        if (!failed || !failed->cloud) return fail_local(true);
        // Worked out here but acted on only after the check below, so Sky being turned off takes
        // precedence over waiting for the cloud.
        auto stop = minutes_stop(*failed->cloud, retry_left);
        const bool both_local = meta.tale_vei == Vei::lokal && meta.referat_vei == Vei::lokal;
        if (!both_local && !sky_wanted(app)) {
            const Routes r = choose_routes(app);
            meta.tale_vei = r.tale_sky ? Vei::sky : Vei::lokal;
            meta.referat_vei = r.referat_sky ? Vei::sky : Vei::lokal;
            update_meta(app, meta);
            platform::log::info(kTarget, "Meeting: Sky turned off; the Mac goes on");
            // "ingen_modell" is reported only when there is no local model and the new route for
            // the minutes is local too.
            return fail_local(spec.has_value() || meta.referat_vei == Vei::sky);
        }
        if (stop) return end_with(*stop);
        retry_left = false;
        auto fresh = make_client(true);
        if (!fresh) return end_with(*minutes_stop(fresh.error().kode(), false));
        client = std::move(*fresh);
    }

    tider.referat_s = std::chrono::duration<double>(app.clock_ref().now() - t0).count();
    // Minutes of work per hour of meeting: 120 s spent on a 1800 s meeting is 2 / 0.5 = 4.0. A
    // meeting without length gives 0 instead of a division by zero.
    const double per_hour = meta.varighet_s > 0 ? tider.referat_s / 60.0 / (meta.varighet_s / 3600.0) : 0.0;
    platform::log::info(kTarget,
                        "Meeting notes ({}): {} decisions, {} tasks, {} points, {} calls ({} failed), {:.1f} min per "
                        "meeting hour",
                        minutes->motor == referat::Motor::Claude ? "Claude" : "Lokal", minutes->beslutninger.size(),
                        minutes->oppgaver.size(), minutes->poeng.size(), minutes->logg.kall, minutes->logg.kall_feil,
                        per_hour);
    // The file is written before the audio is touched, so when saving fails the step returns with
    // the recording still there.
    auto written = privat::write_private(dir / kMinutesFile, referat::to_file_text(*minutes));
    if (!written) {
        platform::log::warn(kTarget, "Meeting: notes not saved ({})", written.error().message);
        meta.status = Status::feilet("referat_feil");
        update_meta(app, meta);
        return;
    }
    // The audio goes only when the transcript it was made from is on disk whole.
    auto on_disk = platform::read_own_file(dir / lagring::kTranscriptFile);
    // The file is read back and parsed, and every line must equal those the minutes were made
    // from; a missing file or one differing line keeps the audio. The warning is left out when
    // `behold_lyd` is set.
    if (on_disk && lagring::parse_transcript(*on_disk) == lines)
        delete_audio(dir, meta);
    else if (!meta.behold_lyd)
        platform::log::warn(kTarget, "Meeting: audio kept; the transcript is not on disk");
    meta.tider = tider;
    meta.status = Status::ferdig();
    update_meta(app, meta);
    if (h.nudge) h.nudge();
}

}  // namespace sorvi::mote::jobb
