/*
 * Labels transcript lines by speaker in two passes. label_speakers reads loudness levels of both
 * tracks, lets label_lines mark lines "deg" or "andre" and writes that result first.
 * split_other_voices then streams the system track through a Detector, embed_segments turns
 * finished speech into windows with embeddings, and the clustered turns rename "andre" lines to
 * numbered voices. The label map is passed by reference and changed only after the steps that can
 * fail, so an error in the second pass leaves the first pass's labels standing. Engines come from
 * g_engines, with sherpa-onnx as the default.
 */
#include "sorvi/mote/talerskille/separasjon.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "platform/base/log.h"
#include "sherpa/sherpa_onnx_c.h"
#include "sherpa/silero_config.h"
#include "sorvi/mote/jobb.h"
#include "sorvi/mote/privat.h"
#include "sorvi/mote/talerskille/modeller.h"

namespace fs = std::filesystem;

namespace sorvi::mote::talerskille {

namespace {

// Owns the native detector and destroys it with itself.
class SherpaDetector final : public Detector {
public:
    explicit SherpaDetector(SherpaOnnxVoiceActivityDetector* d) : d_(d) {}
    ~SherpaDetector() override { SherpaOnnxDestroyVoiceActivityDetector(d_); }
    void accept(const float* s, std::size_t n) override {
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(d_, s, std::int32_t(n));
    }
    void flush() override { SherpaOnnxVoiceActivityDetectorFlush(d_); }
    std::optional<Segment> front() override {
        if (SherpaOnnxVoiceActivityDetectorEmpty(d_)) return std::nullopt;
        // Front hands out a segment the caller must free. Its samples are copied into `out` first,
        // so the result stays valid after the destroy and after pop(). The segment stays in the
        // queue until pop().
        const SherpaOnnxSpeechSegment* seg = SherpaOnnxVoiceActivityDetectorFront(d_);
        if (!seg) return std::nullopt;
        Segment out;
        out.start = seg->start;
        if (seg->samples && seg->n > 0) out.samples.assign(seg->samples, seg->samples + seg->n);
        SherpaOnnxDestroySpeechSegment(seg);
        return out;
    }
    void pop() override { SherpaOnnxVoiceActivityDetectorPop(d_); }

private:
    SherpaOnnxVoiceActivityDetector* d_;
};

class SherpaExtractor final : public Extractor {
public:
    explicit SherpaExtractor(const SherpaOnnxSpeakerEmbeddingExtractor* e)
        : e_(e), dim_(std::size_t(std::max(0, SherpaOnnxSpeakerEmbeddingExtractorDim(e)))) {}
    ~SherpaExtractor() override { SherpaOnnxDestroySpeakerEmbeddingExtractor(e_); }
    std::size_t dim() const override { return dim_; }
    // Each call makes and destroys its own stream, so no audio carries over from one window to the
    // next. A null embedding is not an error: it gives an empty optional, which embed_segments
    // skips.
    std::expected<std::optional<std::vector<float>>, std::string> embed(const float* s, std::size_t n) override {
        const SherpaOnnxOnlineStream* stream = SherpaOnnxSpeakerEmbeddingExtractorCreateStream(e_);
        if (!stream) return std::unexpected(std::string("stream"));
        SherpaOnnxOnlineStreamAcceptWaveform(stream, 16000, s, std::int32_t(n));
        // Tells the extractor that no more audio follows, so it can work on the last samples; it
        // has to come before the embedding is computed.
        SherpaOnnxOnlineStreamInputFinished(stream);
        std::optional<std::vector<float>> out;
        if (const float* v = SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(e_, stream)) {
            out.emplace(v, v + dim_);
            SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(v);
        }
        SherpaOnnxDestroyOnlineStream(stream);
        return out;
    }

private:
    const SherpaOnnxSpeakerEmbeddingExtractor* e_;
    std::size_t dim_;
};

std::mutex g_engines_mu;
Engines g_engines;

// Defaults are filled into the copy, so g_engines keeps just what set_engines gave it. The lock is
// released before a factory runs, and loading a model does not hold up set_engines.
Engines engines() {
    std::lock_guard lk(g_engines_mu);
    Engines e = g_engines;
    if (!e.detector) e.detector = [](const fs::path& f) { return sherpa_detector(f / kVadFile); };
    if (!e.extractor) e.extractor = [](const fs::path& f) { return sherpa_extractor(f / kEmbeddingFile); };
    return e;
}

std::int64_t round_half_away(double x) { return std::int64_t(std::llround(x)); }

}  // namespace

std::expected<std::unique_ptr<Detector>, std::string> sherpa_detector(const fs::path& silero) {
    const std::string path = silero.string();
    // The fixed configuration: threshold 0.5, 0.25 s of silence or speech,
    // 512-sample windows, segments of at most 20 s, one CPU thread.
    const SherpaOnnxVadModelConfig config = sherpa_silero_config(path.c_str());
    auto* d = SherpaOnnxCreateVoiceActivityDetector(&config, 60.0f);
    if (!d) return std::unexpected(std::string("vad"));
    return std::make_unique<SherpaDetector>(d);
}

std::expected<std::unique_ptr<Extractor>, std::string> sherpa_extractor(const fs::path& model) {
    std::error_code ec;
    if (!fs::is_regular_file(model, ec)) return std::unexpected(std::string("embedding"));
    const std::string path = model.string();
    SherpaOnnxSpeakerEmbeddingExtractorConfig config{};
    // The config only borrows this pointer, so `path` must live until the create call below has
    // returned.
    config.model = path.c_str();
    config.num_threads = 2;
    config.debug = 0;
    config.provider = "cpu";
    const auto* e = SherpaOnnxCreateSpeakerEmbeddingExtractor(&config);
    if (!e) return std::unexpected(std::string("embedding"));
    return std::make_unique<SherpaExtractor>(e);
}

void set_engines(Engines e) {
    std::lock_guard lk(g_engines_mu);
    g_engines = std::move(e);
}

// The two vectors grow together: windows[i] is the time span of embeddings[i], and clustering
// relies on equal lengths. They are appended to, not cleared, so repeated calls collect a whole
// track.
std::expected<void, std::string> embed_segments(Extractor& extractor, std::vector<klynge::Window>& windows,
                                                std::vector<std::vector<float>>& embeddings, Detector& detector) {
    while (auto seg = detector.front()) {
        const std::size_t count = seg->samples.size();
        if (count > 0) {
            // Segment starts count samples at 16 kHz; a negative start is taken as 0.
            const double g = double(std::max<std::int64_t>(seg->start, 0)) / 16000.0;
            const double h = double(count) / 16000.0;
            // Equal parts are cut rather than 3 s pieces with a short rest. A 7 s segment has
            // 112000 samples and gives k = 3 windows of about 2.33 s, with sample ranges 0 to
            // 37333, 37333 to 74667 and 74667 to 112000.
            const std::size_t k = std::max<std::size_t>(1, std::size_t(std::ceil(h / 3.0)));
            for (std::size_t j = 0; j < k; ++j) {
                const double ws = g + double(j) * h / double(k);
                const double we = g + double(j + 1) * h / double(k);
                const std::int64_t l = round_half_away((ws - g) * 16000.0);
                // The upper bound is held to the sample count, so rounding cannot read past the
                // segment.
                const std::int64_t r = std::min<std::int64_t>(std::int64_t(count), round_half_away((we - g) * 16000.0));
                if (r <= l) continue;
                auto e = extractor.embed(seg->samples.data() + l, std::size_t(r - l));
                if (!e) {
                    detector.pop();
                    return std::unexpected(e.error());
                }
                if (!*e) continue;
                const auto& v = **e;
                if (!std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) continue;
                windows.push_back({ws, we});
                embeddings.push_back(v);
            }
        }
        detector.pop();
    }
    return {};
}

double line_start(std::string_view linje) {
    const auto tilde = linje.find('~');
    if (tilde == std::string_view::npos) return 0.0;
    const auto close = linje.find(']', tilde);
    if (close == std::string_view::npos) return 0.0;
    std::string_view stamp = linje.substr(tilde + 1, close - tilde - 1);
    double t = 0.0;
    // Each colon multiplies what came before by 60: "01:05" gives 1, then 1 * 60 + 5 = 65, and
    // "1:02:03" gives 1, 62, 3723. Only a part that reads in full as a finite number counts.
    while (true) {
        const auto colon = stamp.find(':');
        std::string part(stamp.substr(0, colon));
        char* end = nullptr;
        const double v = std::strtod(part.c_str(), &end);
        if (!part.empty() && end == part.c_str() + part.size() && std::isfinite(v)) t = t * 60.0 + v;
        if (colon == std::string_view::npos) break;
        stamp.remove_prefix(colon + 1);
    }
    return t;
}

std::map<std::string, std::string> label_lines(const std::vector<float>& mic, const std::vector<float>& system,
                                               const std::vector<TranskriptLinje>& lines) {
    const float tm = jobb::activity_threshold(mic);
    const float ts = jobb::activity_threshold(system);
    const std::size_t frames = std::max(mic.size(), system.size());
    // Turns seconds into an index of 480-sample (30 ms) frames: 1.0 s is sample 16000, frame 33.
    // The comparison is made in double, so a huge stamp yields `frames` before a cast could
    // overflow. The levels must have been made with the same frame length.
    auto frame_of = [&](double t) {
        const double samples = std::floor(std::max(t, 0.0) * 16000.0);
        const double f = samples / 480.0;
        return f >= double(frames) ? frames : std::min(frames, std::size_t(samples) / 480);
    };
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t a = frame_of(line_start(lines[i].line));
        // A line ends where the next begins, the last one at the end of the longer track. When the
        // next stamp is earlier, max gives an empty range instead of a reversed one.
        const std::size_t b = i + 1 == lines.size() ? frames : std::max(a, frame_of(line_start(lines[i + 1].line)));
        std::uint64_t own = 0, others = 0;
        for (std::size_t f = a; f < b; ++f) {
            const float m = f < mic.size() ? mic[f] : 0.0f;
            const float s = f < system.size() ? system[f] : 0.0f;
            // A frame where both tracks are active counts for the system track only.
            if (s > ts) ++others;
            else if (m > tm) ++own;
        }
        // Under 10 active frames (0.3 s) the line gets no label. Otherwise one side needs 1.5
        // times the other: 15 against 10 gives "deg", 14 against 10 gives none.
        if (own + others < 10) continue;
        if (float(own) >= 1.5f * float(others)) out[lines[i].id] = "deg";
        else if (float(others) >= 1.5f * float(own)) out[lines[i].id] = "andre";
    }
    return out;
}

std::expected<std::uint32_t, std::string> split_other_voices(const MoteApp& app, const fs::path& dir,
                                                             const std::vector<TranskriptLinje>& lines,
                                                             std::map<std::string, std::string>& segmenter) {
    // This and the following checks return 0, which is success without a split: the labels stay as
    // they are.
    if (!(app.settings ? app.settings().andre_talere : MoteStartSettings{}.andre_talere)) return 0u;
    std::error_code ec;
    if (!fs::exists(dir / lagring::kSystemTrack, ec)) return 0u;
    if (std::none_of(segmenter.begin(), segmenter.end(), [](const auto& kv) { return kv.second == "andre"; }))
        return 0u;
    auto data = data_dir(app);
    if (!data) return 0u;
    const fs::path folder = *data / "models" / "talerskille";
    if (!models_present(folder)) {
        platform::log::info(kTarget, "Speakers: the models are not on disk yet; «Andre» stays this time");
        spawn_model_fetch(folder);
        return 0u;
    }
    const auto t0 = app.clock_ref().now();
    auto reader = jobb::TrackReader::open(dir / lagring::kSystemTrack);
    if (!reader) return std::unexpected(std::string("feil_format"));
    const auto made = engines();
    auto detector = made.detector(folder);
    if (!detector) return std::unexpected(detector.error());
    auto extractor = made.extractor(folder);
    if (!extractor) return std::unexpected(extractor.error());

    std::vector<klynge::Window> windows;
    std::vector<std::vector<float>> embeddings;
    std::vector<std::int16_t> raw(512);
    std::vector<float> block(512);
    for (;;) {
        const std::size_t n = reader->read(raw);
        // Scales 16-bit samples to floats from -1.0 up to just below 1.0.
        for (std::size_t i = 0; i < n; ++i) block[i] = float(raw[i]) / 32768.0f;
        if (n == 512) {
            (*detector)->accept(block.data(), n);
            // Draining after every block keeps finished segments from piling up in the detector's
            // buffer.
            if (auto e = embed_segments(**extractor, windows, embeddings, **detector); !e) return std::unexpected(e.error());
            continue;
        }
        if (n > 0) (*detector)->accept(block.data(), n);
        // A short read is normal only at the end of the track. Stopping earlier is an error, so
        // voices are not clustered from part of a recording.
        if (reader->position() < reader->length()) return std::unexpected(std::string("read error"));
        break;
    }
    (*detector)->flush();
    // The flush closes speech still open at the end of the track, so the queue must be drained
    // once more.
    if (auto e = embed_segments(**extractor, windows, embeddings, **detector); !e) return std::unexpected(e.error());
    const auto turns = klynge::cluster_speakers(windows, embeddings);
    // The embeddings are copies and the turns are made, so both models can be freed before the
    // lines are labelled.
    extractor->reset();
    detector->reset();

    std::uint32_t voices = 0;
    double last_end = 0.0;
    for (const auto& t : turns) {
        voices = std::max(voices, t.voice);
        last_end = std::max(last_end, t.end);
    }
    if (voices >= 2) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto it = segmenter.find(lines[i].id);
            if (it == segmenter.end() || it->second != "andre") continue;
            const double s = line_start(lines[i].line);
            const double e = i + 1 < lines.size() ? line_start(lines[i + 1].line) : std::max(last_end, s + 1.0);
            // Lines with equal or reversed stamps still get a span of 0.01 s, enough to overlap a
            // turn.
            const double e2 = std::max(e, s + 0.01);
            std::vector<double> total(voices + 1, 0.0);
            // Sums the overlap of the line with each voice. For a line from 10 to 20 s, voice 1 at
            // 10 to 13 and voice 2 at 13 to 18 total 3 and 5, so it becomes "andre-2". A tie goes
            // to the lower number, and a line without overlap stays "andre".
            for (const auto& t : turns) total[t.voice] += std::max(std::min(t.end, e2) - std::max(t.start, s), 0.0);
            std::uint32_t best = 1;
            for (std::uint32_t v = 2; v <= voices; ++v)
                if (total[v] > total[best]) best = v;
            if (total[best] > 0) it->second = "andre-" + std::to_string(best);
        }
    }
    platform::log::info(kTarget, "Speakers: {} turns, {} others, in {:.1f} s", turns.size(), voices,
                        std::chrono::duration<double>(app.clock_ref().now() - t0).count());
    return voices;
}

}  // namespace sorvi::mote::talerskille

namespace sorvi::mote::jobb {

std::optional<std::vector<float>> read_levels(const fs::path& path) {
    auto reader = TrackReader::open(path);
    if (!reader) return std::nullopt;
    std::vector<float> levels;
    levels.reserve(std::size_t(reader->length() / kFrame + 1));
    // The buffer holds a whole number of frames, so only the last chunk can end inside a frame and
    // the levels do not depend on the chunking.
    std::vector<std::int16_t> buf(kFrame * 256);
    std::uint64_t left = reader->length();
    while (left > 0) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(left, buf.size()));
        const std::size_t n = reader->read(std::span(buf.data(), want));
        if (n != want) return std::nullopt;
        auto lv = frame_levels(std::span<const std::int16_t>(buf.data(), n));
        levels.insert(levels.end(), lv.begin(), lv.end());
        left -= n;
    }
    return levels;
}

float activity_threshold(const std::vector<float>& levels) {
    if (levels.empty()) return 0.008f;
    // nth_element reorders its input, so it works on a copy; the caller's levels must stay in time
    // order. With 10 levels, index 2 is picked: 0.01 there gives a threshold of 0.03, while 0.002
    // would give 0.006 and is raised to 0.008.
    std::vector<float> sorted = levels;
    const std::size_t at = sorted.size() / 5;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(at), sorted.end());
    return std::max(0.008f, 3.0f * sorted[at]);
}

bool write_speaker_file(const fs::path& dir, const talerskille::TalerFil& file) {
    return bool(privat::write_private(dir / lagring::kSpeakersFile, strict_json::to_text(file)));
}

bool label_speakers(const MoteApp& app, const fs::path& dir, const std::vector<TranskriptLinje>& lines) {
    auto mic = read_levels(dir / lagring::kMicTrack);
    auto sys = read_levels(dir / lagring::kSystemTrack);
    if (!mic || !sys) return false;
    talerskille::TalerFil file{1, talerskille::label_lines(*mic, *sys, lines), 0};
    // Written before the voice split, so the track labels are on disk even when the split fails or
    // takes long.
    if (!write_speaker_file(dir, file)) return false;
    auto voices = talerskille::split_other_voices(app, dir, lines, file.segmenter);
    if (!voices) {
        platform::log::warn(talerskille::kTarget, "Speakers: the system track was not split ({})", voices.error());
        return true;
    }
    // With fewer than two voices the labels are unchanged, and the file already written stands.
    if (*voices >= 2) {
        file.versjon = 2;
        file.andre = *voices;
        (void)write_speaker_file(dir, file);
    }
    return true;
}

}  // namespace sorvi::mote::jobb
