/*
 * Runs one recording or transcript through the meeting steps and measures them. run loads the name
 * list, gets transcript lines from the engine or from a segment file, asks the local model for
 * minutes and collects its figures in one map as it goes. That map becomes the single line on the
 * output stream, printed last and only on success, while failure messages go to the error stream.
 * Files are written when a prefix is given, the transcript ahead of the model step and the rest
 * after it.
 */
#include "sorvi/mote/cli.h"

#include <cmath>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/base/private_file.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/mote/referat/navn.h"
#include "sorvi/mote/referat/tekst.h"
#include "sorvi/mote/steg.h"
#include "utils/env_flag.h"

namespace fs = std::filesystem;

namespace sorvi::mote::cli {

namespace {

namespace mw = managers::transcription::meeting;

// Rounds to one decimal, halves away from zero: 12.34 gives 12.3. The hourly rates are worked out
// from the unrounded seconds and rounded afterwards.
double tenth(double s) { return std::round(s * 10.0) / 10.0; }
// Minutes of work per hour of audio: 90 s of work on 1800 s of audio is 1.5 min over 0.5 h, so 3.
// A length of 0 gives 0 rather than a division by zero.
double per_hour(double work_s, double audio_s) { return audio_s > 0 ? work_s / 60.0 / (audio_s / 3600.0) : 0.0; }

// The last line's "~mm:ss" as seconds (the last part seconds, the one before it minutes).
double last_stamp(const std::vector<TranskriptLinje>& lines) {
    if (lines.empty()) return 0.0;
    const std::string& l = lines.back().line;
    const auto tilde = l.find('~');
    // The bracket is searched for from the tilde on, so one that closes earlier in the line is not
    // taken as the stamp's end.
    const auto close = l.find(']', tilde == std::string::npos ? 0 : tilde);
    if (tilde == std::string::npos || close == std::string::npos) return 0.0;
    std::vector<std::string> parts;
    std::string stamp = l.substr(tilde + 1, close - tilde - 1);
    std::size_t at = 0;
    // Pushes a part even for an empty stamp, so parts.back() below is valid.
    while (true) {
        auto c = stamp.find(':', at);
        parts.push_back(stamp.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos) break;
        at = c + 1;
    }
    // The whole part must be a finite number: "5x", "" and "inf" count as 0.
    auto num = [](const std::string& s) {
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        return !s.empty() && end == s.c_str() + s.size() && std::isfinite(v) ? v : 0.0;
    };
    const double sec = num(parts.back());
    const double min = parts.size() >= 2 ? num(parts[parts.size() - 2]) : 0.0;
    // "~12:34]" splits into 12 and 34 and gives 12 * 60 + 34 = 754.
    return min * 60.0 + sec;
}

// A model named in the environment wins; a variable that is set but empty counts as unset. An
// empty result makes run stop with 1.
std::optional<polish::sidecar::ServerSpec> minutes_server(const MoteApp& app) {
    if (auto env = utils::env_text(kModelVariable); env && !env->empty()) return minutes_server_for(app, *env);
    return local_minutes_server(app);
}

}  // namespace

std::string minutes_markdown(const referat::Referat& r, std::string_view source) {
    std::string md = "# Referat (app T40)\n\nKilde: " + std::string(source) + "\n\n";
    if (!r.sammendrag.empty()) md += "## Sammendrag\n\n" + r.sammendrag + "\n\n";
    const std::pair<const char*, const std::vector<referat::Punkt>*> groups[] = {
        {"Beslutning", &r.beslutninger}, {"Oppgave", &r.oppgaver}, {"Poeng", &r.poeng}};
    for (const auto& [name, items] : groups) {
        if (items->empty()) continue;
        md += "## " + std::string(name) + "\n\n";
        for (const auto& p : *items) {
            md += "- " + p.tekst;
            if (!p.hvem.empty()) md += " (hvem: " + p.hvem + ")";
            if (!p.frist.empty()) md += " (frist: " + p.frist + ")";
            // Tested as "neither of the two found states", so a status added later is marked
            // uncertain until it is listed here.
            if (p.sitat_status != referat::QuoteStatus::Eksakt && p.sitat_status != referat::QuoteStatus::Delvis)
                md += " **[USIKKER: sitatet finnes ikke i teksten]**";
            for (const auto& f : p.flagg) md += " [" + f + "]";
            // The two leading spaces keep the quote inside its bullet in Markdown.
            md += "\n  > «" + p.sitat + "» (" + p.kilde_segment + ")\n";
        }
        md += "\n";
    }
    return md;
}

int run(const MoteApp& app, const Options& o, std::ostream& out, std::ostream& err) {
    Navneliste names;
    if (o.names) {
        auto text = platform::read_file(*o.names);
        std::optional<Navneliste> list;
        // An unreadable file, bad JSON, a repeated key, a value that is not an object and a record
        // that does not fit all leave list empty and end in the one message below.
        if (text)
            if (auto v = strict_json::parse(*text, {.refuse_duplicates = true}); v && v->is_object())
                if (auto l = strict_json::read<Navneliste>(*v)) list = std::move(*l);
        if (!list) {
            err << "error: cannot read the name list " << o.names->string() << "\n";
            return 2;
        }
        names = std::move(*list);
    }
    // Started after the name list is read, so tale_s covers opening the track, the engine and the
    // name fix.
    const auto t0 = app.clock_ref().now();
    auto since = [&](platform::Clock::steady_time t) {
        return std::chrono::duration<double>(app.clock_ref().now() - t).count();
    };
    std::map<std::string, nlohmann::json> tall;
    std::vector<TranskriptLinje> lines;
    double audio_s = 0.0;
    if (o.notes) {
        // This reader checks the format and gives the length; the engine gets its own buffered
        // track of the same file.
        auto reader = jobb::TrackReader::open(*o.notes);
        if (!reader) {
            std::error_code ec;
            // The error_code form does not throw; a path that cannot be examined is reported as
            // one that cannot be opened.
            const bool exists = fs::is_regular_file(*o.notes, ec);
            err << "error: " << o.notes->string() << ": "
                << (exists ? "expected 16 kHz mono 16-bit PCM" : "cannot open the file") << "\n";
            return 2;
        }
        const std::uint64_t total = reader->length();
        mw::MeetingAudio audio;
        audio.microphone = jobb::buffered_track(*o.notes);
        // The run has no dictation to wait for and no way to be cancelled through these hooks, and
        // progress is dropped.
        struct Hooks final : mw::MeetingHooks {
            bool dictation_active() override { return false; }
            bool keep_going() override { return true; }
            void progress(double, double) override {}
        } hooks;
        const auto& h = jobb::hooks_of(app);
        // Failure has two layers: an empty optional when there is no worker or it returns none,
        // then an error inside the result. A cancelled one ends with 1 and no message.
        auto outcome = h.run_worker ? h.run_worker(std::move(audio), total, hooks) : std::nullopt;
        if (!outcome) {
            err << "error: transcription failed: no transcription manager\n";
            return 1;
        }
        if (!*outcome) {
            if (!outcome->error().cancelled) err << "error: transcription failed: " << outcome->error().message << "\n";
            return 1;
        }
        const auto& t = **outcome;
        std::vector<referat::TimedPiece> pieces;
        // Segments go on as times and word counts; the words themselves come from t.text as a
        // whole.
        for (const auto& s : t.segments) pieces.push_back({s.start_s, s.end_s, std::size_t(s.words)});
        auto fixed = referat::navn::fix_names(referat::tekst::build_lines(t.text, pieces, t.audio_s), names.rettenavn);
        lines = std::move(fixed.lines);
        audio_s = t.audio_s;
        const double tale_s = since(t0);
        tall["model"] = t.model;
        tall["windows"] = t.windows;
        tall["retries"] = t.retried;
        // decode_s is the time the engine reports; tale_s is measured here from t0.
        tall["decode_s"] = tenth(t.elapsed_s);
        tall["tale_s"] = tenth(tale_s);
        tall["tale_min_per_hour"] = tenth(per_hour(tale_s, audio_s));
        tall["names_fixed"] = fixed.fixes.size();
    } else if (o.text) {
        auto text = platform::read_file(*o.text);
        if (!text) {
            err << "error: " << o.text->string() << ": " << text.error().message << "\n";
            return 2;
        }
        lines = lagring::parse_transcript(*text);
        // There is no recording to measure here, so the last line's stamp gives the length; if
        // none can be read, the per-hour figure below becomes 0.
        audio_s = last_stamp(lines);
    }
    tall["audio_s"] = tenth(audio_s);
    tall["segments"] = lines.size();
    // Appends to the prefix text instead of replacing an extension, so the prefix a.b gives
    // a.b.txt.
    auto write = [&](std::string_view ext, std::string_view bytes) {
        if (o.out) (void)lagring::write_owner_only(o.out->string() + std::string(ext), bytes);
    };
    // Written before the model is looked up, so this step does not depend on the minutes
    // succeeding.
    write(".txt", lagring::join_transcript_lines(lines));

    const auto spec = minutes_server(app);
    if (!spec) {
        err << "error: the notes' model is missing (set " << kModelVariable << ")\n";
        return 1;
    }
    referat::MinutesContext context;
    context.tittel = names.mote;
    for (const auto& d : names.deltakere) context.deltakere.emplace_back(d.navn, d.rolle.value_or(""));
    context.steder = names.steder;
    context.organisasjoner = names.organisasjoner;
    context.saker = names.saker;
    context.rettenavn = names.rettenavn;
    // Taken after the server lookup, so referat_s covers local_minutes alone.
    const auto t1 = app.clock_ref().now();
    auto minutes = jobb::local_minutes(app, *spec, [] { return true; }, lines, context);
    if (!minutes) {
        err << "error: model server: server_ikke_klar\n";
        return 1;
    }
    const double referat_s = since(t1);
    tall["referat_s"] = tenth(referat_s);
    tall["referat_min_per_hour"] = tenth(per_hour(referat_s, audio_s));
    tall["beslutninger"] = minutes->beslutninger.size();
    tall["oppgaver"] = minutes->oppgaver.size();
    tall["poeng"] = minutes->poeng.size();
    tall["kall"] = minutes->logg.kall;
    tall["kall_feil"] = minutes->logg.kall_feil;
    const nlohmann::json numbers(tall);
    if (o.out) {
        // Every object's members in ascending byte order, at every level.
        nlohmann::json whole;
        // Parsed back from the file text so that its keys are sorted too when whole is dumped.
        whole["referat"] = nlohmann::json::parse(referat::to_file_text(*minutes));
        whole["tall"] = numbers;
        write(".json", whole.dump(2));
        write(".md", minutes_markdown(*minutes, o.out->string()));
    }
    out << numbers.dump() << "\n";
    return 0;
}

}  // namespace sorvi::mote::cli
