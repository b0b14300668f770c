/*
 * Times how long a dictation takes from key-up to text by playing a WAV file into the recorder as
 * if it were spoken. run checks the settings, reads the file, loads the model, optionally waits
 * for a warm server, and then calls one_run for each repetition. Each run feeds the samples in
 * paced blocks, stops the recorder and transcribes what it kept. The first run that fails ends the
 * test without a summary; otherwise the records and their median go out as one JSON line, with
 * messages kept apart on err.
 */
#include "sorvi/speedtest/speedtest.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/headless.h"

namespace sorvi::speedtest {
namespace {

using ordered = nlohmann::ordered_json;
constexpr double kRate = 16000.0;

// JSON has no spelling for NaN or infinity, so they are written as null.
ordered number_or_null(double v) { return std::isfinite(v) ? ordered(v) : ordered(nullptr); }

struct RunRecord {
    double audio_s = 0, kept_s = 0, key_up_to_text_ms = 0;
    std::optional<ordered> pieces;
    std::optional<std::string> raw, text;
    std::uint64_t words = 0;
};

// Keys in byte order.
ordered to_json(const RunRecord& r) {
    ordered j = ordered::object();
    j["audio_s"] = number_or_null(r.audio_s);
    j["kept_s"] = number_or_null(r.kept_s);
    j["key_up_to_text_ms"] = number_or_null(r.key_up_to_text_ms);
    if (r.pieces) j["pieces"] = *r.pieces;
    if (r.raw) j["raw"] = *r.raw;
    j["synthetic"] = true;
    if (r.text) j["text"] = *r.text;
    j["words"] = r.words;
    // Zero kept seconds would divide by zero, so the rate is then 0.0. Otherwise 12 words in 4.8
    // kept seconds give 2.5.
    j["words_per_kept_s"] = r.kept_s == 0 ? ordered(0.0) : number_or_null(static_cast<double>(r.words) / r.kept_s);
    return j;
}

// One run: the synthetic recording, the key-up and the text.
std::expected<RunRecord, std::string> one_run(const Options& o, const World& w, const std::vector<float>& samples,
                                              double pace_used) {
    auto transcriber = w.transcriber ? w.transcriber() : nullptr;
    if (!transcriber) return std::unexpected(std::string("no transcription manager"));
    auto recorder = w.recorder ? w.recorder() : nullptr;
    if (!recorder) return std::unexpected(std::string("no recording manager"));
    if (recorder->is_recording()) return std::unexpected(std::string("Already recording"));
    auto detector = recorder->take_vad();
    if (!detector) return std::unexpected("injected capture: " + detector.error().display());
    const std::size_t chunk = detector->detector ? detector->detector->frame_size() : 512;
    if (auto r = recorder->begin_injected_recording(std::move(*detector), std::string(kBinding)); !r)
        return std::unexpected(r.error().display());
    transcriber->start_stream();
    // For failures once both the capture and the live stream run: it ends both and throws the
    // samples away. The returns above need no such clean-up, since the stream has not started
    // there.
    auto fail = [&](std::string message) -> std::unexpected<std::string> {
        (void)recorder->stop_recording(std::string(kBinding), recorder->cancel_generation());
        transcriber->stop_live_stream();
        return std::unexpected(std::move(message));
    };

    // Deadlines count from the start of the feed, so a late wake-up does not
    // slow the rest of it.
    platform::Clock& clock = *w.clock;
    // The wall time one block stands for: 512 samples at 16 kHz are 32 ms at pace 1 and 16 ms at
    // pace 2.
    const std::chrono::duration<double> chunk_duration(static_cast<double>(chunk) / kRate / pace_used);
    const auto start = clock.now();
    std::vector<float> block;
    std::size_t k = 0;
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        ++k;
        const std::size_t end = std::min(samples.size(), at + chunk);
        block.assign(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.begin() + static_cast<std::ptrdiff_t>(end));
        // The last block is padded with silence to the detector's frame size; audio_s below still
        // counts the file's own samples.
        block.resize(chunk, 0.0f);
        if (!recorder->push_injected_samples(block)) return fail("the capture stopped");
        const auto deadline =
            start + std::chrono::duration_cast<std::chrono::nanoseconds>(chunk_duration * static_cast<double>(k));
        // Sleeps again if it wakes early. With 32 ms blocks the third one is due 96 ms after the
        // start, however late the second was.
        for (auto now = clock.now(); now < deadline; now = clock.now()) clock.sleep_for(deadline - now);
    }

    // Taken before the recorder stops, so the measured time covers stopping the capture as well as
    // transcribing.
    const auto key_up = clock.now();
    (void)cli::take_debug_pieces();
    auto kept = recorder->stop_recording(std::string(kBinding), recorder->cancel_generation());
    // The recorder has already been told to stop here, so just the live stream is ended; fail
    // would stop the recorder a second time.
    if (!kept || kept->empty()) {
        transcriber->stop_live_stream();
        return std::unexpected(std::string("the capture returned no samples"));
    }
    RunRecord r;
    r.audio_s = static_cast<double>(samples.size()) / kRate;
    r.kept_s = static_cast<double>(kept->size()) / kRate;
    auto text = transcriber->transcribe_take(std::move(*kept));
    if (!text) return std::unexpected("transcription failed: " + text.error());
    r.key_up_to_text_ms = std::chrono::duration<double, std::milli>(clock.now() - key_up).count();
    r.words = word_count(text->text);
    if (o.json) {
        r.raw = text->raw_text;
        r.text = text->text;
    }
    // Read after the time was taken, so collecting the pieces does not lengthen the result.
    if (o.debug_pieces) r.pieces = cli::serialize(cli::take_debug_pieces());
    return r;
}

}  // namespace

Options options_from(const cli::CliArgs& args, const std::filesystem::path& wav, std::optional<std::string> warm_wait) {
    Options o;
    o.wav = wav;
    o.model = args.model;
    // Kept as given, even when unusable, because the summary reports it; run derives the pace it
    // feeds with.
    o.pace = args.speed_pace.value_or(1.0);
    o.repeat = args.repeat;
    o.json = args.json;
    o.debug_pieces = args.debug_pieces;
    o.warm_wait = std::move(warm_wait);
    return o;
}

std::optional<std::uint64_t> parse_warm_wait(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Checked after the sign is removed, so "+250" gives 250 while "+", "++5", "-5" and "12ms"
    // give none.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The digits can still be too many: 18446744073709551616 is one past the largest 64-bit value
    // and gives none.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<double> median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    // Plain < is no valid sort order once a NaN is among the values; strong_order ranks every
    // double. The vector is a copy, so the caller's run order survives.
    std::sort(values.begin(), values.end(), [](double a, double b) {
        return std::strong_order(a, b) == std::strong_ordering::less;
    });
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    // For 10, 20, 30 and 40 this is (20 + 30) / 2 = 25.
    return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::uint64_t word_count(std::string_view text) {
    std::uint64_t words = 0;
    bool in_word = false;
    // Counts the step from space to non-space, so runs of spaces add nothing. Bytes above ASCII
    // belong to words, which means a no-break space does not split one.
    for (unsigned char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

int run(const Options& o, const World& w, std::ostream& out, std::ostream& err) {
    const ::settings::AppSettings s = w.settings ? w.settings() : ::settings::AppSettings{};
    if (s.always_on_microphone) {
        err << "error: --speed-test refuses to run with the always-on microphone setting\n";
        return 2;
    }
    // Only the dictation's own form is read: another rate or channel count
    // would be fed as if it were 16 kHz mono and time the wrong audio.
    auto pcm = cli::read_dictation_wav(o.wav);
    if (!pcm) {
        err << "error: failed to read " << o.wav.string() << ": " << pcm.error().text << "\n";
        return 2;
    }
    const std::vector<float> samples = cli::to_float_samples(*pcm);
    const std::string model = o.model ? *o.model : s.selected_model;

    platform::Clock& clock = *w.clock;
    const auto load_start = clock.now();
    // load_model and clock must be set in the World; the other callbacks are tested before they
    // are called and may be empty.
    if (auto r = w.load_model(model); !r) {
        err << "error: load_model('" << model << "') failed: " << r.error() << "\n";
        return 1;
    }
    const auto load_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - load_start).count();

    if (o.warm_wait) {
        // A value that does not parse skips the wait without a message.
        if (auto ms = parse_warm_wait(*o.warm_wait)) {
            if (w.prewarm) w.prewarm();
            // 2500 becomes 2 s plus 500 ms. A server that is not warm in time is reported, and the
            // test goes on.
            const bool warm = w.wait_ready && w.wait_ready(std::chrono::seconds(*ms / 1000) +
                                                           std::chrono::milliseconds(*ms % 1000));
            err << "dizudiv server warm: " << (warm ? "true" : "false") << "\n";
        }
    }
    if (w.ensure_recorder) {
        if (auto r = w.ensure_recorder(); !r) {
            err << "error: recording manager: " << r.error() << "\n";
            return 1;
        }
    }
    // The pace divides the block duration, so zero and negative values are raised to 0.01. NaN
    // needs its own test because std::max would hand it back.
    const double pace_used = std::isnan(o.pace) ? 0.01 : std::max(o.pace, 0.01);

    // A repeat of 0 still makes one run.
    const std::uint64_t runs = std::max<std::uint64_t>(o.repeat.value_or(1), 1);
    ordered records = ordered::array();
    std::vector<double> times;
    for (std::uint64_t n = 1; n <= runs; ++n) {
        auto r = one_run(o, w, samples, pace_used);
        if (!r) {
            err << "error: speed test run " << n << ": " << r.error() << "\n";
            return 1;
        }
        times.push_back(r->key_up_to_text_ms);
        records.push_back(to_json(*r));
    }

    const auto p50 = median(times);
    const auto backend = w.bound_backend ? w.bound_backend() : std::nullopt;
    ordered summary = ordered::object();
    summary["bound_backend"] = backend ? ordered(*backend) : ordered(nullptr);
    summary["key_up_to_text_ms"] = ordered::array();
    for (double t : times) summary["key_up_to_text_ms"].push_back(number_or_null(t));
    summary["load_ms"] = load_ms;
    summary["model"] = model;
    summary["p50_ms"] = p50 ? number_or_null(*p50) : ordered(nullptr);
    summary["pace"] = number_or_null(o.pace);
    summary["paired"] = w.paired ? w.paired() : false;
    summary["runs"] = std::move(records);
    // The replace handler turns invalid UTF-8 in a transcript into the replacement character; the
    // default would throw and lose the summary.
    out << summary.dump(-1, ' ', false, ordered::error_handler_t::replace) << "\n";
    out.flush();
    return 0;
}

}  // namespace sorvi::speedtest
