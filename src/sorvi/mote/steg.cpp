#include "sorvi/mote/steg.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <exception>

#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "platform/base/log.h"
#include "sorvi/eier/eier.h"
#include "sorvi/mote/referat/navn.h"
#include "sorvi/mote/talerskille/separasjon.h"
#include "sorvi/mote/transkript.h"
#include "sorvi_text/near.h"

namespace fs = std::filesystem;

namespace sorvi::mote::jobb {

namespace {

// The code points of a UTF-8 text with their byte spans.
struct CodePoint {
    UChar32 c;
    std::size_t begin, end;
};
std::vector<CodePoint> code_points(std::string_view s) {
    std::vector<CodePoint> out;
    std::int32_t i = 0;
    const auto n = std::int32_t(s.size());
    while (i < n) {
        const std::int32_t b = i;
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        out.push_back({c, std::size_t(b), std::size_t(i)});
    }
    return out;
}

std::string_view trim_space(std::string_view s) {
    auto cps = code_points(s);
    std::size_t a = 0, z = cps.size();
    while (a < z && u_isUWhiteSpace(cps[a].c)) ++a;
    while (z > a && u_isUWhiteSpace(cps[z - 1].c)) --z;
    if (a == z) return {};
    return s.substr(cps[a].begin, cps[z - 1].end - cps[a].begin);
}

std::vector<std::string_view> split_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::optional<std::size_t> start;
    for (const auto& cp : code_points(s)) {
        if (u_isUWhiteSpace(cp.c)) {
            if (start) out.push_back(s.substr(*start, cp.begin - *start));
            start.reset();
        } else if (!start) {
            start = cp.begin;
        }
    }
    if (start) out.push_back(s.substr(*start));
    return out;
}

std::size_t word_count(const std::vector<TranskriptLinje>& lines) {
    std::size_t n = 0;
    for (const auto& l : lines) n += split_space(l.text).size();
    return n;
}

referat::MinutesContext grunnlag_of(const MoteMeta& meta, const std::vector<Deltaker>& deltakere,
                                    std::vector<std::string> names) {
    referat::MinutesContext g;
    g.tittel = meta.tittel;
    for (const auto& d : deltakere) g.deltakere.emplace_back(d.navn, d.resten);
    g.rettenavn = std::move(names);
    return g;
}

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void delete_audio_once(const fs::path& dir, MoteMeta& meta) {
    if (meta.lyd_slettet) return;
    delete_audio(dir, meta);
}

// One meeting, steps 1 to 12; throws what a step throws.
void job_body(const MoteApp& app, const std::string& id) {
    auto data = data_dir(app);
    if (!data) return;
    auto dir = meeting_dir(*data, id);
    if (!dir) return;
    auto read = lagring::read_meta(*dir);
    if (!read) return;
    MoteMeta meta = std::move(*read);

    if (auto marker = eier::read_folder_owner(*dir)) {
        auto owner = app.signed_in_owner ? app.signed_in_owner() : std::nullopt;
        if (!owner || *owner != *marker) {
            meta.status = Status::venter("konto");
            update_meta(app, meta);
            return;
        }
    }

    reroute_when_sky_off(app, meta);

    const auto deltakere = parse_participants(meta.deltakere);
    const auto& h = hooks_of(app);
    const auto names = name_words(deltakere, h.custom_words ? h.custom_words() : std::vector<std::string>{});
    const auto grunnlag = grunnlag_of(meta, deltakere, names);
    Tider tider = meta.tider.value_or(Tider{});

    std::vector<TranskriptLinje> lines;
    if (auto text = lagring::read_transcript_text(*dir)) {
        lines = lagring::parse_transcript(*text);
    } else {
        if (silence_check(*dir) == Lyd::silence) {
            platform::log::warn(kTarget, "Meeting: the recording is silence from start to end; nothing sent");
            meta.status = Status::feilet("stille");
            meta.tider = tider;
            delete_audio(*dir, meta);
            update_meta(app, meta);
            return;
        }
        std::optional<std::vector<TranskriptLinje>> made;
        if (meta.tale_vei == Vei::sky) {
            auto r = transcribe_cloud(app, id, *dir, meta, names, tider);
            if (std::holds_alternative<ContinueLocally>(r))
                made = transcribe_local(app, id, *dir, meta, names, tider);
            else
                made = std::move(std::get<0>(r));
        } else {
            made = transcribe_local(app, id, *dir, meta, names, tider);
        }
        if (!made) return;
        lines = std::move(*made);
    }

    if (lines.empty()) {
        meta.status = Status::feilet("ingen_tale");
        meta.tider = tider;
        if (meta.nytt_forsok && !meta.behold_lyd) delete_audio_once(*dir, meta);
        update_meta(app, meta);
        return;
    }
    // Too short to transcribe: the audio stays for the user to play or delete.
    if (meta.varighet_s < kShortestMeeting || word_count(lines) < kFewestWords) {
        meta.status = Status::feilet("for_kort");
        meta.tider = tider;
        update_meta(app, meta);
        return;
    }
    if (!file_exists(*dir / lagring::kSpeakersFile)) {
        if (h.label_speakers) h.label_speakers(*dir, lines);
        else (void)label_speakers(app, *dir, lines);
    }
    minutes_step(app, id, *dir, meta, lines, grunnlag, tider);
}

}  // namespace

void run_one(const MoteApp& app, const std::string& id) {
    try {
        job_body(app, id);
    } catch (...) {
        platform::log::warn(kTarget, "Meeting job panicked");
        try {
            auto data = data_dir(app);
            auto dir = data ? meeting_dir(*data, id) : std::nullopt;
            if (auto meta = dir ? lagring::read_meta(*dir) : std::nullopt) {
                meta->status = Status::feilet("referat_feil");
                update_meta(app, *meta);
            }
        } catch (...) {
        }
    }
    finish_job(id);
}

void run_job(const MoteApp& app, const platform::CancellationToken& stop) {
    while (auto id = take_next(stop)) run_one(app, *id);
}

// ---- name words -------------------------------------------------------------

std::vector<Deltaker> parse_participants(std::string_view text) {
    std::vector<Deltaker> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_space(line);
        for (;;) {
            if (line.starts_with("*") || line.starts_with("-")) line.remove_prefix(1);
            else if (line.starts_with("\u2022")) line.remove_prefix(3);
            else break;
        }
        line = trim_space(line);
        std::size_t cut = std::string_view::npos, len = 0;
        for (std::string_view sep : {std::string_view(","), std::string_view(":"), std::string_view("\u2013")}) {
            auto at = line.find(sep);
            if (at < cut) cut = at, len = sep.size();
        }
        Deltaker d;
        if (cut == std::string_view::npos) {
            d.navn = std::string(line);
        } else {
            d.navn = std::string(trim_space(line.substr(0, cut)));
            d.resten = std::string(trim_space(line.substr(cut + len)));
        }
        if (!d.navn.empty()) out.push_back(std::move(d));
    }
    return out;
}

void add_name_candidate(std::vector<std::string>& list, std::string_view word) {
    auto cps = code_points(word);
    std::size_t a = 0, z = cps.size();
    while (a < z && !u_isalnum(cps[a].c)) ++a;
    while (z > a && !u_isalnum(cps[z - 1].c)) --z;
    if (a == z) return;
    std::string trimmed(word.substr(cps[a].begin, cps[z - 1].end - cps[a].begin));
    if (referat::navn::name_key(trimmed).size() <= 4) return;
    std::string lower;
    for (const auto& cp : code_points(trimmed)) {
        UChar32 c = u_tolower(cp.c);
        char buf[4];
        std::int32_t n = 0;
        UBool err = false;
        U8_APPEND(buf, n, 4, c, err);
        if (!err) lower.append(buf, std::size_t(n));
    }
    if (sorvi_text::near::is_known_word(lower)) return;
    if (std::find(list.begin(), list.end(), trimmed) != list.end()) return;
    list.push_back(std::move(trimmed));
}

std::vector<std::string> name_words(const std::vector<Deltaker>& deltakere, const std::vector<std::string>& custom) {
    std::vector<std::string> out;
    for (const auto& d : deltakere)
        for (auto w : split_space(d.navn)) add_name_candidate(out, w);
    for (const auto& w : custom) {
        auto cps = code_points(w);
        if (cps.empty() || !u_isupper(cps[0].c) || w.find(' ') != std::string::npos) continue;
        add_name_candidate(out, w);
    }
    return out;
}

// ---- cloud steps -------------------------------------------------------------

const JobbHooks& hooks_of(const MoteApp& app) {
    static const JobbHooks none;
    return app.jobb ? *app.jobb : none;
}

std::expected<sky::SkyKlient, sky::SkyFeil> cloud_client(const MoteApp& app, bool refresh) {
    const auto& h = hooks_of(app);
    if (!h.sky_client) return std::unexpected(sky::SkyFeil::of(sky::SkyFeil::Kind::IngenKonto));
    return h.sky_client(refresh);
}

bool sky_wanted(const MoteApp& app) {
    const auto& h = hooks_of(app);
    const auto paa = h.sky_switch ? h.sky_switch() : std::nullopt;
    if (paa) return *paa;
    return !(h.local_engine_ready && h.local_engine_ready());
}

bool reroute_when_sky_off(const MoteApp& app, MoteMeta& meta) {
    if (meta.tale_vei != Vei::sky && meta.referat_vei != Vei::sky) return false;
    if (sky_wanted(app)) return false;
    const Routes r = choose_routes(app);
    meta.tale_vei = r.tale_sky ? Vei::sky : Vei::lokal;
    meta.referat_vei = r.referat_sky ? Vei::sky : Vei::lokal;
    update_meta(app, meta);
    platform::log::info(kTarget, "Meeting: Sky turned off; the Mac goes on");
    return true;
}

void stop_for_cloud(const MoteApp& app, MoteMeta& meta, const CloudStop& stop) {
    meta.status = stop.kind == CloudStop::Kind::Venter ? Status::venter(stop.code) : Status::feilet(stop.code);
    update_meta(app, meta);
}

// ---- the silence check -------------------------------------------------------

Lyd silence_check(const fs::path& dir) {
    auto opened = open_audio(dir);
    if (!opened || opened->length == 0) return Lyd::unknown;
    auto audio = meeting_audio(dir);
    while (auto block = mw::read_mixed_block(audio)) {
        for (float s : *block)
            if (std::abs(s) >= kSilenceLevel) return Lyd::sound;
    }
    return Lyd::silence;
}

}  // namespace sorvi::mote::jobb
