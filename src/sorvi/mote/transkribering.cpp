// The meeting's transcript: locally through the meeting worker, or in
// resumable cloud parts of at most two minutes cut at quiet moments.
#include <algorithm>
#include <array>
#include <cmath>

#include "json/salvage.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "sorvi/mote/privat.h"
#include "sorvi/mote/referat/navn.h"
#include "sorvi/mote/referat/tekst.h"
#include "sorvi/mote/steg.h"
#include "sorvi_text/credits.h"
#include "sorvi_text/unicode.h"

namespace fs = std::filesystem;

namespace sorvi::mote::jobb {

namespace {

// Wall time in seconds since t0, read from the app's own clock. Both ways of transcribing use it
// for tider.tale_s, so t0 must come from that same clock.
double seconds_since(const MoteApp& app, platform::Clock::steady_time t0) {
    return std::chrono::duration<double>(app.clock_ref().now() - t0).count();
}

// Neither track opens: "ingen_lyd", the audio let go after a retry.
void no_audio(const MoteApp& app, const fs::path& dir, MoteMeta& meta) {
    meta.status = Status::feilet("ingen_lyd");
    if (meta.nytt_forsok) delete_audio(dir, meta);
    update_meta(app, meta);
}

// Puts the known names right in the transcript lines. The number of corrections goes out through
// `fixed`, which both callers only log.
std::vector<TranskriptLinje> named_lines(std::vector<TranskriptLinje> lines, const std::vector<std::string>& names,
                                         std::size_t& fixed) {
    auto out = referat::navn::fix_names(lines, names);
    fixed = out.fixes.size();
    return std::move(out.lines);
}

// Gives false when the file could not be written, after a warning. The cloud way keeps its saved
// parts in that case; the local way carries on with the lines it has in memory.
bool write_transcript(const fs::path& dir, const std::vector<TranskriptLinje>& lines) {
    auto written = privat::write_private(dir / lagring::kTranscriptFile, lagring::join_transcript_lines(lines));
    if (!written) platform::log::warn(kTarget, "Meeting: transcript not saved ({})", written.error().message);
    return bool(written);
}

// What the meeting worker asks and tells while it runs. It holds references to the app and the
// progress context, so both must outlive the worker's run; the meeting id is its own copy.
class JobHooks final : public mw::MeetingHooks {
public:
    JobHooks(const MoteApp& app, std::string id, ProgressContext& ctx) : app_(app), id_(std::move(id)), ctx_(ctx) {}
    bool dictation_active() override {
        // An unset `dictating` hook counts as no dictation going on.
        const auto& h = hooks_of(app_);
        return h.dictating && h.dictating();
    }
    bool keep_going() override { return !is_cancelled(id_); }
    void progress(double done_s, double total_s) override { report_progress(ctx_, done_s, total_s); }

private:
    const MoteApp& app_;
    std::string id_;
    ProgressContext& ctx_;
};

// Whole percent of the audio done at slutt_s, for tracks of 16000 samples a second. With 2880000
// samples in all (180 s), 90 s gives 50. The end itself would give 100 but is held at 99, so a
// meeting still being written never shows as finished. A negative or NaN value fails the p > 0
// test and becomes 0, which keeps the cast to eight bits in range.
std::uint8_t share(double slutt_s, std::uint64_t total) {
    double p = std::floor(slutt_s * 16000.0 / double(std::max<std::uint64_t>(total, 1)) * 100.0);
    if (!(p > 0)) p = 0;
    return std::uint8_t(std::min(99.0, p));
}

}  // namespace

namespace {
// A track of the meeting folder for the meeting worker's readers, read
// through the 8 KiB buffered track reader a few thousand samples at a time.
class FolderTrack final : public mw::TrackReader {
public:
    // left_ asks reader_ for its length, so reader_ must stay declared before left_: members are
    // initialised in the order of their declaration.
    explicit FolderTrack(jobb::TrackReader r) : reader_(std::move(r)), left_(reader_.length()) {}
    std::uint64_t remaining() const override { return left_; }
    // Hands out one sample from buf_ and refills it when at_ has caught up with filled_. left_
    // starts at the track's stated length and falls by one per call, before the read, so
    // remaining() counts calls rather than samples delivered. A refill that yields nothing ends
    // the track with nullopt.
    std::optional<std::int16_t> next() override {
        --left_;
        if (at_ == filled_) {
            at_ = 0;
            filled_ = reader_.read(buf_);
            if (filled_ == 0) return std::nullopt;
        }
        return buf_[at_++];
    }

private:
    jobb::TrackReader reader_;
    std::uint64_t left_;
    std::array<std::int16_t, 4096> buf_{};
    std::size_t at_ = 0, filled_ = 0;
};
}  // namespace

// Null when the track does not open, so a meeting with one track still gives a usable
// MeetingAudio.
std::unique_ptr<mw::TrackReader> buffered_track(const fs::path& path) {
    auto t = TrackReader::open(path);
    return t ? std::make_unique<FolderTrack>(std::move(*t)) : nullptr;
}

mw::MeetingAudio meeting_audio(const fs::path& dir) {
    mw::MeetingAudio audio;
    audio.microphone = buffered_track(dir / lagring::kMicTrack);
    audio.system = buffered_track(dir / lagring::kSystemTrack);
    return audio;
}

// Runs the whole meeting through the worker hook. None means there are no lines to go on with: no
// audio, no worker, a cancelled job or a failed run. Of these, missing audio and a failed run also
// leave a failed status in meta; the others leave the status to the caller.
std::optional<std::vector<TranskriptLinje>> transcribe_local(const MoteApp& app, const std::string& id,
                                                             const fs::path& dir, MoteMeta& meta,
                                                             const std::vector<std::string>& names, Tider& tider) {
    auto opened = open_audio(dir);
    if (!opened) {
        no_audio(app, dir, meta);
        return std::nullopt;
    }
    const std::uint64_t total = opened->length;
    // Only the length was wanted. Assigning an error destroys the opened audio before
    // meeting_audio opens the same tracks again for the worker.
    opened = std::unexpected(std::string());
    const auto& h = hooks_of(app);
    if (!h.run_worker) return std::nullopt;

    ProgressContext ctx;
    ctx.app = app;
    ctx.meta = meta;
    report_progress(ctx, 0, 1);
    const auto t0 = app.clock_ref().now();
    JobHooks hooks(app, id, ctx);
    auto outcome = h.run_worker(meeting_audio(dir), total, hooks);
    {
        // The progress calls work on ctx.meta, not on the caller's meta. It is copied back under
        // the context's lock before any of the exits below, so a failed status is set on the
        // newest state instead of the one from before the run.
        std::lock_guard lk(ctx.mu);
        meta = ctx.meta;
    }
    // Two layers: an empty outcome means the worker gave no result at all, and an error inside it
    // is a cancelled or a failed run. Only the failed run is logged and marked "tale_feil".
    if (!outcome) return std::nullopt;
    if (!*outcome) {
        if (outcome->error().cancelled) return std::nullopt;
        platform::log::warn(kTarget, "Meeting: transcription failed ({})", outcome->error().message);
        meta.status = Status::feilet("tale_feil");
        update_meta(app, meta);
        return std::nullopt;
    }
    const auto& t = **outcome;
    tider.tale_s = seconds_since(app, t0);
    tider.modell = t.model;
    std::vector<referat::TimedPiece> pieces;
    for (const auto& s : t.segments) pieces.push_back({s.start_s, s.end_s, std::size_t(s.words)});
    std::size_t fixed = 0;
    auto lines = named_lines(referat::tekst::build_lines(t.text, pieces, t.audio_s), names, fixed);
    // Minutes of work per hour of audio: 120 s of work on 1800 s of audio is 2 min over 0.5 h, so
    // 4.0. Audio without length gives 0 instead of a division by zero.
    const double per_hour = t.audio_s > 0 ? tider.tale_s / 60.0 / (t.audio_s / 3600.0) : 0.0;
    platform::log::info(kTarget, "Meeting: {} segments, {} names fixed, {:.1f} min of speech work per meeting hour",
                        lines.size(), fixed, per_hour);
    // Asked again after the long run, so that a meeting cancelled meanwhile gets no transcript
    // file.
    if (is_cancelled(id)) return std::nullopt;
    write_transcript(dir, lines);
    return lines;
}

// ---- the cloud way ---------------------------------------------------------

std::optional<std::vector<DelTekst>> read_parts(const fs::path& dir) {
    // Three outcomes: no file gives none, a file that reads whole gives its parts, and a damaged
    // one gives the parts that could be salvaged. The caller treats none as an empty list and
    // starts from the first part.
    auto text = platform::read_own_file(dir / lagring::kPartsFile);
    if (!text) return std::nullopt;
    auto v = strict_json::parse(*text, {.refuse_duplicates = true});
    auto parts = v && v->is_array() ? strict_json::read<std::vector<DelTekst>>(*v)
                                    : strict_json::Result<std::vector<DelTekst>>(std::unexpected(strict_json::Error{}));
    if (parts) return std::move(*parts);
    // Each part of a damaged file that still reads is one not uploaded
    // again: the file is kept aside, those parts written in its place, and
    // the window told.
    auto salvaged = strict_json::salvage_records<DelTekst>(*text);
    const fs::path file = platform::own_place(dir / lagring::kPartsFile).path;
    auto kept = platform::damaged::repair(file, "deler", salvaged.items.size(),
                                          salvaged.items.empty() ? std::nullopt
                                                                 : std::optional<std::string>(parts_text(salvaged.items)),
                                          *text);
    if (!kept) platform::log::warn(kTarget, "Meeting: damaged Sky parts could not be kept aside ({})", kept.error().message);
    if (salvaged.items.empty()) return std::nullopt;
    return std::move(salvaged.items);
}

// Used both for the repaired file and after each answered part, so the two writers share one form.
std::string parts_text(const std::vector<DelTekst>& parts) { return strict_json::to_text(parts); }

// Finds the quietest stretch of kCutWindow frames within the search zone and cuts in its middle.
// The zone starts at frame kCutFirstFrame and spans kCutFrames frames; frames beyond the buffer's
// end count as silent. The result is a sample index into the buffer.
std::size_t cut_point(std::span<const float> buffer) {
    std::vector<double> energy(kCutFrames, 0.0);
    for (std::size_t f = 0; f < kCutFrames; ++f) {
        const std::size_t at = (kCutFirstFrame + f) * kFrame;
        double e = 0;
        for (std::size_t i = at; i < at + kFrame && i < buffer.size(); ++i) e += double(buffer[i]) * double(buffer[i]);
        energy[f] = e;
    }
    double sum = 0;
    for (std::size_t f = 0; f < kCutWindow; ++f) sum += energy[f];
    double best = sum;
    std::size_t best_k = 0;
    for (std::size_t k = 1; k + kCutWindow <= kCutFrames; ++k) {
        // The window slides by one frame: the new frame's energy is added and the one left behind
        // taken off, so no window is summed afresh. That leaves small rounding errors, hence the
        // 1e-12 margin: equally quiet windows keep the earliest place, and a wholly silent zone is
        // cut in its first window.
        sum += energy[k + kCutWindow - 1] - energy[k - 1];
        if (sum < best - 1e-12) best = sum, best_k = k;
    }
    return (kCutFirstFrame + best_k) * kFrame + kCutWindow / 2 * kFrame;
}

// Sorts a Sky error into waiting or failing. A missing account or a 401 waits for "konto";
// time-outs, network trouble, 429 and the listed 5xx answers wait for "nett". Everything else,
// such as a 404 or a 501, is final as "tale_feil".
CloudStop transcript_stop(const sky::SkyFeil& f) {
    using K = sky::SkyFeil::Kind;
    switch (f.kind) {
        case K::IngenKonto: return CloudStop::venter("konto");
        case K::Tidsavbrudd:
        case K::Nett: return CloudStop::venter("nett");
        case K::Http:
            if (f.status == 401) return CloudStop::venter("konto");
            if (f.status == 429 || f.status == 500 || f.status == 502 || f.status == 503 || f.status == 504)
                return CloudStop::venter("nett");
            return CloudStop::feilet("tale_feil");
        default: return CloudStop::feilet("tale_feil");
    }
}

// Cuts the mixed audio into parts, uploads those not saved before and stores the list after each
// answer. A stop therefore costs at most the part under way, since the next run picks up the saved
// ones. ContinueLocally is returned when Sky is switched off; nullopt means the job ends here for
// now.
CloudResult transcribe_cloud(const MoteApp& app, const std::string& id, const fs::path& dir, MoteMeta& meta,
                             const std::vector<std::string>& names, Tider& tider) {
    auto opened = open_audio(dir);
    if (!opened) {
        no_audio(app, dir, meta);
        return std::nullopt;
    }
    const std::uint64_t total = std::max<std::uint64_t>(opened->length, 1);
    opened = std::unexpected(std::string());
    const auto& h = hooks_of(app);
    auto make_client = [&](bool refresh) { return cloud_client(app, refresh); };
    auto client = make_client(false);
    if (!client) {
        stop_for_cloud(app, meta, transcript_stop(client.error()));
        return std::nullopt;
    }
    std::vector<DelTekst> saved = read_parts(dir).value_or(std::vector<DelTekst>{});
    // Taken once, so the parts sent in this run share the same word list.
    const auto ordliste = h.sky_word_list ? h.sky_word_list() : std::nullopt;
    // A resumed meeting starts its progress at the end of its last saved part, not at 0.
    meta.status = Status::skriver(saved.empty() ? 0 : share(saved.back().slutt_s, total));
    update_meta(app, meta);
    const auto t0 = app.clock_ref().now();
    auto send = [&](const sky::SkyKlient& k, std::string wav, sky::Duration timeout) {
        return h.send_part ? h.send_part(k, std::move(wav), timeout, ordliste)
                           : sky::klient::send_part_blocking(k, std::move(wav), timeout, ordliste);
    };

    auto audio = meeting_audio(dir);
    std::vector<float> buffer;
    bool more = true;
    std::uint64_t cut_before = 0;
    std::size_t index = 0;
    for (;;) {
        // Reads until the buffer is longer than one part may be or the tracks run out. More than
        // kPartLimit samples means a cut is needed; otherwise the rest is the last part.
        while (more && buffer.size() <= kPartLimit) {
            auto block = mw::read_mixed_block(audio);
            if (!block) more = false;
            else buffer.insert(buffer.end(), block->begin(), block->end());
        }
        const std::size_t n = buffer.size() > kPartLimit ? cut_point(buffer) : buffer.size();
        // The end: nothing more to read and a rest below kSmallestPart, which is dropped. This is
        // also where the loop ends after the last part has emptied the buffer.
        if (!more && n == buffer.size() && n < kSmallestPart) break;
        std::vector<float> part(buffer.begin(), buffer.begin() + std::ptrdiff_t(n));
        buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(n));
        // Positions come from a whole count of samples, so rounding does not pile up from part to
        // part: 1840000 samples before the cut is 115.0 s. The comparison with saved starts below
        // relies on the same audio giving the same cuts.
        const double start = double(cut_before) / 16000.0;
        const double dur = double(n) / 16000.0;
        cut_before += n;
        ++index;

        // A part saved before is taken again where one begins at its start;
        // a saved part lost in between costs only itself.
        if (index <= saved.size() && std::abs(saved[index - 1].start_s - start) < 0.01) continue;
        // Passed before each upload and after the check for saved parts, so parts already held
        // cost no wait. On false the job stops with its saved parts still in the file.
        if (!dictation_gate(id, h.dictating, app.clock_ref())) return std::nullopt;
        std::string wav = sky::wav_bytes(part);
        part = {};
        auto sky_off = [&] {
            if (!reroute_when_sky_off(app, meta)) return false;
            platform::log::info(kTarget, "Meeting: Sky off before part {}; the Mac goes on", index);
            return true;
        };
        if (sky_off()) return ContinueLocally{};
        // The client is made anew for each part, as a long meeting may outlast a sign-in. Errors
        // other than a missing account keep the previous client, and the upload itself then shows
        // whether it still works.
        if (auto again = make_client(false)) {
            client = std::move(again);
        } else if (again.error().kind == sky::SkyFeil::Kind::IngenKonto) {
            meta.status = Status::venter("konto");
            update_meta(app, meta);
            platform::log::info(kTarget, "Meeting: signed out before part {}; waits for a sign-in", index);
            return std::nullopt;
        }
        // The audio is passed as a copy here because a 401 sends the same bytes once more with a
        // refreshed client. A second 401 is not retried and goes through transcript_stop to
        // "konto".
        auto answer = send(*client, wav, sky::request_timeout(dur));
        if (!answer && answer.error() == sky::SkyFeil::http(401)) {
            auto fresh = make_client(true);
            if (!fresh) {
                stop_for_cloud(app, meta, transcript_stop(fresh.error()));
                return std::nullopt;
            }
            client = std::move(fresh);
            if (sky_off()) return ContinueLocally{};
            answer = send(*client, std::move(wav), sky::request_timeout(dur));
        }
        if (!answer) {
            platform::log::warn(kTarget, "Meeting: Sky part {} failed ({})", index, answer.error().kode());
            stop_for_cloud(app, meta, transcript_stop(answer.error()));
            return std::nullopt;
        }
        std::string text(sorvi_text::trim(answer->text));
        // A subtitle credit is no speech. The part is still stored, with empty text, so that a
        // resumed run does not upload it again.
        if (sorvi_text::is_subtitle_credit(text)) text.clear();
        // Saved parts that this one overlaps were cut from other audio.
        auto later = saved.begin() + std::ptrdiff_t(std::min(saved.size(), index - 1));
        // Example: parts at 0-110 s and 220-330 s are saved and the one between is lost. Part 2
        // starts at 110, which does not match 220, so it is uploaded. Its end is 220, nothing
        // saved overlaps it, and it goes in at place 1; part 3 then finds its saved start at 220.
        later = saved.erase(later, std::find_if(later, saved.end(), [&](const DelTekst& p) {
                                return p.start_s >= start + dur - 0.01;
                            }));
        saved.insert(later, {start, start + dur, std::move(text)});
        if (is_cancelled(id)) return std::nullopt;
        auto written = privat::write_private(dir / lagring::kPartsFile, parts_text(saved));
        if (!written) platform::log::warn(kTarget, "Meeting: Sky parts not saved ({})", written.error().message);
        meta.status = Status::skriver(share(start + dur, total));
        update_meta(app, meta);
    }
    if (is_cancelled(id)) return std::nullopt;
    // index is now the number of parts this audio gave. Saved ones past that belong to no part of
    // it and must not reach the transcript.
    saved.resize(std::min(saved.size(), index));
    // Added to what tider holds, unlike the local way, which sets it. The time includes waits at
    // the dictation gate.
    tider.tale_s += seconds_since(app, t0);
    tider.modell = "sky";

    std::string joined;
    std::vector<referat::TimedPiece> pieces;
    const auto settings = h.app_settings ? h.app_settings() : std::nullopt;
    for (const auto& p : saved) {
        const std::string cleaned = p.tekst.empty() ? std::string() : mw::clean_meeting_text(p.tekst, settings);
        // Counts the runs between white space in the cleaned text. Cleaned parts are joined by one
        // space, so the counts of the pieces add up to the words of `joined`, which is how text
        // and times are matched up.
        std::size_t words = 0;
        std::string_view rest = cleaned;
        while (!rest.empty()) {
            const auto a = rest.find_first_not_of(" \t\n\r\f\v");
            if (a == std::string_view::npos) break;
            rest.remove_prefix(a);
            ++words;
            const auto b = rest.find_first_of(" \t\n\r\f\v");
            rest.remove_prefix(b == std::string_view::npos ? rest.size() : b);
        }
        if (words == 0) continue;
        if (!joined.empty()) joined += ' ';
        joined += cleaned;
        // The times come from a file, so they are bounded: a negative start becomes 0 and a part
        // from 10 to 8 becomes 10 to 10.
        pieces.push_back({std::max(p.start_s, 0.0), std::max(p.start_s, 0.0) + std::max(p.slutt_s - p.start_s, 0.0),
                          words});
    }
    std::size_t fixed = 0;
    auto lines = named_lines(referat::tekst::build_lines(joined, pieces, double(total) / 16000.0), names, fixed);
    platform::log::info(kTarget, "Meeting: {} Sky parts, {} segments, {} names fixed", saved.size(), lines.size(),
                        fixed);
    // The parts go only once the transcript is on disk. After a failed write they stay, and a new
    // run can build the lines from them without uploading.
    if (write_transcript(dir, lines)) {
        std::error_code ec;
        fs::remove(platform::own_place(dir / lagring::kPartsFile).path, ec);
    }
    return lines;
}

}  // namespace sorvi::mote::jobb
