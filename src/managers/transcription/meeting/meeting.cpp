/*
 * Turns two sample tracks into one cleaned text, window by window. The worker reads a mixed block,
 * hands it to the chunker and takes each window that comes back through decoding, the optional
 * punctuation partner and a segment entry before it reads on. A watcher thread runs beside this
 * loop and cancels engine calls when a dictation starts; the two share the flags busy and stop and
 * the engine pointers. The engines must therefore be in place before the watcher starts, and it
 * must be joined before they go. The windows are joined, tidied and cleaned only after the last
 * one.
 */
#include "managers/transcription/meeting/meeting.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <sndfile.h>

#include "managers/transcription/chunked/chunked.h"
#include "managers/transcription/join.h"
#include "managers/transcription/run_plan.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/base/log.h"
#include "sorvi_text/credits.h"
#include "sorvi_text/merge.h"
#include "sorvi_text/unicode.h"
#include "utils/env_flag.h"

namespace managers::transcription::meeting {
namespace log = platform::log;
using namespace std::chrono_literals;

// ---- track readers ------------------------------------------------------------

namespace {

// next() indexes without a bounds check, so remaining() has to be asked first; a call past the end
// would also make the unsigned subtraction in remaining() wrap.
class MemoryTrack final : public TrackReader {
public:
    explicit MemoryTrack(std::vector<std::int16_t> s) : samples_(std::move(s)) {}
    std::uint64_t remaining() const override { return samples_.size() - at_; }
    std::optional<std::int16_t> next() override { return samples_[at_++]; }

private:
    std::vector<std::int16_t> samples_;
    std::size_t at_ = 0;
};

// Owns the libsndfile handle from construction on and closes it in the destructor. left_ starts
// from the length the file reports, not from what can really be read.
class WavTrack final : public TrackReader {
public:
    WavTrack(SNDFILE* f, std::uint64_t frames) : file_(f), left_(frames) {}
    ~WavTrack() override { sf_close(file_); }
    std::uint64_t remaining() const override { return left_; }
    std::optional<std::int16_t> next() override {
        // Counted down before the read, so a failing read still uses up its place: loops over
        // remaining() come to an end and the two tracks stay aligned.
        --left_;
        short s = 0;
        if (sf_read_short(file_, &s, 1) != 1) return std::nullopt;
        return s;
    }

private:
    SNDFILE* file_;
    std::uint64_t left_;
};

// Guards the function in tidy_slot(), which may be replaced while a worker is reading it.
std::mutex tidy_mu;
SentenceStartTidy& tidy_slot() {
    static SentenceStartTidy tidy;
    return tidy;
}
// Copies the function under the lock and runs the copy outside it, so a slow tidy doesn't hold up
// the setter and a tidy that calls the setter itself cannot deadlock.
std::string sentence_starts(std::string_view text) {
    SentenceStartTidy tidy;
    {
        std::lock_guard lk(tidy_mu);
        tidy = tidy_slot();
    }
    return tidy ? tidy(text) : std::string(text);
}

}  // namespace

// Takes effect from the next sentence_starts call, even in the middle of a meeting; an empty
// function brings back the unchanged text.
void set_sentence_start_tidy(SentenceStartTidy tidy) {
    std::lock_guard lk(tidy_mu);
    tidy_slot() = std::move(tidy);
}

std::unique_ptr<TrackReader> memory_track(std::vector<std::int16_t> samples) {
    return std::make_unique<MemoryTrack>(std::move(samples));
}

// The frame count is used as the sample count, which holds for one channel. With no handle to ask
// after a failed open, sf_strerror(nullptr) gives the error text.
std::expected<std::unique_ptr<TrackReader>, std::string> open_wav_track(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return std::unexpected(std::string(sf_strerror(nullptr)));
    return std::make_unique<WavTrack>(f, static_cast<std::uint64_t>(info.frames));
}

std::vector<float> read_track_block(TrackReader* reader) {
    std::vector<float> block;
    if (!reader) return block;
    // Fixed before the loop, because each next() lowers remaining(). An unreadable sample becomes
    // 0, and 32767 becomes exactly 1.0.
    const std::uint64_t n = std::min<std::uint64_t>(reader->remaining(), kTrackBlockSamples);
    block.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) block.push_back(static_cast<float>(reader->next().value_or(0)) / 32767.0f);
    return block;
}

// Tracks of 1,500,000 and 1,000,000 samples give a block of 960,000, then one of 540,000 with only
// its first 40,000 summed, then none. The tracks stay aligned because each fills whole blocks
// until its own end.
std::optional<std::vector<float>> read_mixed_block(MeetingAudio& audio) {
    std::vector<float> a = read_track_block(audio.microphone.get());
    std::vector<float> b = read_track_block(audio.system.get());
    if (a.empty() && b.empty()) return std::nullopt;
    // Puts the longer block in a, so the loop over b stays inside it and the tail of a is kept.
    if (a.size() < b.size()) std::swap(a, b);
    for (std::size_t i = 0; i < b.size(); ++i) a[i] = std::clamp(a[i] + b[i], -1.0f, 1.0f);
    return a;
}

// ---- model choice and clean-up ----------------------------------------------

std::optional<std::string> meeting_model_id(ModelSource& models) {
    const std::string candidate = utils::env_text("SORVI_MOTE_MODELL").value_or(std::string(kDefaultMeetingModel));
    bool usable = true;
    if (auto partner = marks_partner_for(candidate); partner && !models.get_model_path(*partner)) usable = false;
    if (usable && models.get_model_path(candidate)) return candidate;
    // No partner is demanded of the fallback; run_meeting_worker looks one up again for whichever
    // model was chosen.
    if (models.get_model_path(kFallbackMeetingModel)) return std::string(kFallbackMeetingModel);
    return std::nullopt;
}

sorvi_text::pipeline::CleanOptions meeting_clean_options(const std::optional<settings::AppSettings>& settings) {
    sorvi_text::pipeline::CleanOptions o;
    // Without settings there is no row to resolve, so the record is written out here; style 1 is
    // the value clean_options_for gives Noytral.
    if (!settings) {
        o.group_four_digits = 1;
        o.small_numbers_as_words = 1;
        o.message_layout = 1;
        o.style = 1;
        o.level = 2;
        o.layout_kind = 4;
        return o;
    }
    o = clean_options_for(settings->sorvi.text, AppKind::annet);
    o.layout_kind = 4;
    return o;
}

// With no settings the language gate is skipped and the text is cleaned. A selected "en" returns
// it untouched, while "auto" and an empty selection count as Norwegian.
std::string clean_meeting_text(std::string_view text, const std::optional<settings::AppSettings>& settings) {
    // The clean pass writes Norwegian: another language's text keeps the
    // model's own words and marks (an English question its "?").
    if (settings && !norwegian_gate(settings->selected_language)) return std::string(text);
    const sorvi_text::pipeline::CleanOptions options = meeting_clean_options(settings);
    // Held in a local until clean() has returned, since the call works on its state.
    auto reader = sorvi_text::pipeline::shared_pipeline().read();
    sorvi_text::pipeline::CleanSignal signals;
    sorvi_text::pipeline::CleanCounters counters;
    return sorvi_text::pipeline::clean(reader.state, text, {}, options, 1, signals, counters, true).text;
}

// ---- the worker -------------------------------------------------------------

namespace {

// True for anything but blank text: a lone "." counts too.
bool has_words(std::string_view text) { return !sorvi_text::trim(text).empty(); }

// partner stays null when the model has none, or when its file or its load fails. The watcher
// reads both pointers without a lock, so they must not change while it runs.
struct Engines {
    std::shared_ptr<Engine> meeting;
    std::shared_ptr<Engine> partner;
};

// Cancels the window in flight whenever a dictation starts during it.
void watch_dictations(const std::atomic<bool>& stop, const std::atomic<bool>& busy, MeetingHooks& hooks,
                      const Engines& engines, platform::Clock& clock) {
    while (!stop.load(std::memory_order_acquire)) {
        if (busy.load(std::memory_order_acquire) && hooks.dictation_active()) {
            // Both are cancelled because busy doesn't tell which of the two is running.
            engines.meeting->cancel();
            if (engines.partner) engines.partner->cancel();
            // Holds until run_on clears busy instead of sending another cancel on every pass; the
            // check of stop keeps the join from hanging.
            while (busy.load(std::memory_order_acquire) && !stop.load(std::memory_order_acquire))
                clock.sleep_for(50ms);
        }
        clock.sleep_for(100ms);
    }
}

}  // namespace

// The early returns for a missing file or a failed load come before the watcher exists and need no
// join. Once it runs, every stop has to go through ended and the common exit below.
MeetingOutcome run_meeting_worker(TranscriptionManager& manager, MeetingAudio audio, std::uint64_t total_samples,
                                  MeetingHooks& hooks) {
    platform::Clock& clock = manager.clock();
    const auto t0 = clock.now();
    // Read once, so a change of settings during the meeting has no effect on it. The optional is
    // kept beside current because the clean-up treats absent settings differently from default
    // ones.
    const std::optional<settings::AppSettings> settings =
        manager.host().settings ? std::optional(manager.host().settings()) : std::nullopt;
    const settings::AppSettings current = settings.value_or(settings::AppSettings{});

    // When no meeting model resolves, the selected model is tried, and the error below then names
    // that one.
    const std::string model_id = meeting_model_id(manager.models()).value_or(current.selected_model);
    auto path = manager.models().get_model_path(model_id);
    if (!path)
        return std::unexpected(
            MeetingStop{false, fmt::format("The meeting model '{}' is not available ({})", model_id, path.error())});
    const ComputeChoice choice = compute_choice(current, std::nullopt);

    Engines engines;
    engines.meeting = manager.start_engine(EngineRole::Meeting);
    auto loaded = engines.meeting->load(ModelSpec{path->string(), choice.backend, choice.device});
    if (!loaded)
        return std::unexpected(
            MeetingStop{false, fmt::format("The meeting model failed to load ({})", error_text(loaded.error()))});
    log::info(kMeetingTarget, "Meeting: loaded '{}' on '{}' in {} ms", model_id, loaded->device,
              std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count());

    const std::string language = resolve_language(current, manager.models(), model_id);
    const std::vector<std::string> vocabulary = vocabulary_source(current, manager.host());
    // Only the options are kept, but a translate setting still reaches the meeting through their
    // task and target language.
    const RunOptions options = build_run_plan(*loaded, current, language, vocabulary).options;

    RunOptions partner_options;
    if (auto partner = marks_partner_for(model_id)) {
        if (auto partner_path = manager.models().get_model_path(*partner)) {
            engines.partner = manager.start_engine(EngineRole::MeetingMarks);
            auto p = engines.partner->load(ModelSpec{partner_path->string(), choice.backend, choice.device});
            if (!p) {
                log::warn(kMeetingTarget, "Meeting: punctuation partner failed to load ({}); words alone",
                          error_text(p.error()));
                engines.partner.reset();
            } else {
                log::info(kMeetingTarget, "Meeting: punctuation partner '{}' on '{}'", *partner, p->device);
                // Planned from the partner's own load result: a language it doesn't list is
                // dropped, and vocabulary is passed only if it supports it.
                partner_options = build_run_plan(*p, current, language, vocabulary).options;
            }
        }
    }

    audio_toolkit::chunking::LongFormChunker chunker(manager.host().detectors(current.vad_backend), kWindowSamples);
    audio_toolkit::chunking::WindowSpeech speech(manager.host().detectors(current.vad_backend));
    const double audio_s = static_cast<double>(total_samples) / 16000.0;
    hooks.progress(0, audio_s);

    std::atomic<bool> busy{false}, stop{false};
    std::thread watcher([&] { watch_dictations(stop, busy, hooks, engines, clock); });

    MeetingTranscript transcript;
    transcript.model = model_id;
    std::vector<Transcript> windows;
    std::uint64_t samples_done = 0;
    std::optional<MeetingStop> ended;

    // Waits while a dictation runs; false when the caller gave up.
    auto wait_for_dictation = [&](bool may_end) {
        // With may_end false, keep_going is never asked and the result is always true. With it
        // true, the caller is asked at every wait and once more at the end, so this is also the
        // cancel check before each decode.
        while (hooks.dictation_active()) {
            if (may_end && !hooks.keep_going()) return false;
            clock.sleep_for(200ms);
        }
        return !may_end || hooks.keep_going();
    };
    auto run_on = [&](Engine& engine, std::vector<float> samples, const RunOptions& o) {
        // Read before busy is raised, so a cancel the watcher sends on seeing this run's flag
        // comes after the number was taken.
        const std::uint64_t generation = engine.generation();
        busy.store(true, std::memory_order_release);
        auto r = engine.transcribe(generation, std::move(samples), o);
        busy.store(false, std::memory_order_release);
        return r;
    };

    // Returns false only after setting ended; true means the window has its transcript and its
    // segment, even if both are empty.
    auto window_steps = [&](std::vector<float>& window) -> bool {
        // The model hears the window up to shortly after its last speech;
        // its place in the meeting is the whole window's.
        const std::size_t length = window.size();
        const std::size_t heard = speech.extent(window);
        const double from_s = static_cast<double>(samples_done) / 16000.0;
        if (heard == 0) {
            log::debug(kMeetingTarget, "Meeting: no speech in {:.1f}-{:.1f}s; not transcribed", from_s,
                       from_s + static_cast<double>(length) / 16000.0);
        } else if (heard < length) {
            log::debug(kMeetingTarget, "Meeting: {:.1f}s without speech at the end of the window at {:.1f}s left out",
                       static_cast<double>(length - heard) / 16000.0, from_s);
        }
        // Cuts only what the models hear. With 480,000 of 640,000 samples heard they get 30 s,
        // while the segment and samples_done still move on by 40 s.
        window.resize(heard);
        // Starts as an empty success, so a window without speech skips the loop and still gets a
        // segment with no words.
        std::expected<Transcript, EngineError> r = Transcript{};
        while (heard > 0) {
            if (!wait_for_dictation(true)) {
                ended = MeetingStop{true, {}};
                return false;
            }
            r = run_on(*engines.meeting, window, options);
            if (r || r.error().kind != EngineError::Kind::Cancelled) break;
            // Counts over the whole meeting, not per window, and partner runs are left out. Errors
            // other than a cancel have already left the loop and end the meeting below.
            if (++transcript.retried >= kMaxCancelledRuns + 1) {
                ended = MeetingStop{false, "Meeting window cancelled too often"};
                return false;
            }
        }
        if (!r) {
            ended = MeetingStop{false, fmt::format("Meeting decode failed ({})", error_text(r.error()))};
            return false;
        }
        Transcript t = std::move(*r);
        t.text = sorvi_text::strip_subtitle_credits(t.text);
        // While the caller is giving up, a partner run would only be
        // cancelled again; the next window step ends the worker.
        if (engines.partner && has_words(t.text) && hooks.keep_going()) {
            for (int attempt = 1; attempt <= kPartnerAttempts; ++attempt) {
                wait_for_dictation(false);
                auto p = run_on(*engines.partner, window, partner_options);
                if (!p) {
                    // Only a cancelled run is tried again. Any other error, blank marks or the
                    // last attempt used up leaves the window with the meeting model's own text.
                    if (p.error().kind == EngineError::Kind::Cancelled) continue;
                    break;
                }
                const std::string marks = sorvi_text::strip_subtitle_credits(p->text);
                if (has_words(marks)) {
                    std::string merged = sorvi_text::merge::merge_pair(t.text, marks);
                    // Nothing merged: the window keeps its own words.
                    if (has_words(merged)) t.text = sentence_starts(merged);
                }
                break;
            }
        }
        MeetingSegment seg;
        seg.start_s = static_cast<double>(samples_done) / 16000.0;
        seg.end_s = static_cast<double>(samples_done + length) / 16000.0;
        // Counted after the merge but before the final clean-up, so the segments' sum can differ
        // from the finished text.
        seg.words = word_count(t.text);
        transcript.segments.push_back(seg);
        samples_done += length;
        windows.push_back(std::move(t));
        hooks.progress(seg.end_s, audio_s);
        return true;
    };

    for (bool more = true; more && !ended;) {
        std::vector<audio_toolkit::chunking::Chunk> ready;
        if (auto block = read_mixed_block(audio)) {
            ready = chunker.chunk_audio_with_vad(std::move(*block));
        } else {
            ready = chunker.chunk_audio();
            more = false;
        }
        // The break leaves only this loop; ended stops the outer one. The last pass, with no block
        // left, takes what the chunker still holds.
        for (auto& w : ready)
            if (!window_steps(w)) break;
    }

    // Stop, join, then unload: the watcher can no longer call cancel on an engine that is being
    // unloaded.
    stop.store(true, std::memory_order_release);
    watcher.join();
    (void)engines.meeting->unload();
    // Windows already transcribed are dropped here; a stopped meeting returns no partial text.
    if (ended) return std::unexpected(std::move(*ended));

    transcript.windows = windows.size();
    transcript.audio_s = audio_s;
    transcript.text = clean_meeting_text(sentence_starts(chunked::join_transcripts(windows).first), settings);
    // Includes the model load and all waiting for dictations, not just decoding.
    transcript.elapsed_s = std::chrono::duration<double>(clock.now() - t0).count();
    log::info(kMeetingTarget, "Meeting: transcribed {:.0f} s of audio in {} windows in {:.0f} s ({} retried after a dictation)",
              audio_s, transcript.windows, transcript.elapsed_s, transcript.retried);
    if (!has_words(transcript.text)) log::warn(kMeetingTarget, "Meeting: the transcript is empty");
    return transcript;
}

}  // namespace managers::transcription::meeting
