/*
 * Decodes a dictation with a second model and sends the cleaned text through a channel whose
 * receiving end waits in the polish step's pending slot. At key-up the receiver is stored first;
 * then a running live worker is asked to finish, a detached thread is started over a copy of the
 * recording, or an answer without text is sent at once. Both workers cut the audio into windows,
 * decode them in order on the hearing engine under one cancel generation, and join and clean the
 * transcripts. Loading and unloading of that engine's model follows whether the host reports its
 * whole-text chain as ready.
 */
#include "managers/transcription/hearing/hearing.h"

#include "audio_toolkit/chunking.h"
#include "managers/transcription/chunked/chunked.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "sorvi_text/pipeline.h"

namespace managers::transcription::hearing {
namespace log = platform::log;

namespace {

// A host that sets no callback counts as not ready, so no hearing is started and the model is not
// loaded.
bool chain_ready(const TranscriptionManager& m) {
    return m.host().whole_text_chain_ready && m.host().whole_text_chain_ready();
}

double ms_since(platform::Clock& clock, platform::Clock::steady_time t0) {
    return std::chrono::duration<double, std::milli>(clock.now() - t0).count();
}

// The joined, cleaned text of the transcripts.
std::string joined_text(const TranscriptionManager& m, const std::vector<Transcript>& transcripts) {
    return clean_hearing_text(m, chunked::join_transcripts(transcripts).first);
}

// Nobody joins the thread, so the body must own everything it uses; the callers hand it a shared
// pointer to the manager for that reason.
void start_detached(std::string name, std::function<void()> body) {
    platform::spawn_named(std::move(name), std::move(body)).detach();
}

}  // namespace

// The language is resolved against the hearing model, not the main one, and of the run plan only
// the options are kept.
RunOptions hearing_options(TranscriptionManager& m, const LoadedInfo& info) {
    const settings::AppSettings settings = m.host().current_settings();
    const std::string language = resolve_language(settings, m.models(), kHearingModel);
    return build_run_plan(info, settings, language, vocabulary_source(settings, m.host())).options;
}

std::string clean_hearing_text(const TranscriptionManager& m, std::string_view text) {
    sorvi_text::pipeline::CleanOptions options = TextCleanupOptions::from_current_settings(m.host());
    if (options.layout_kind == 0) options.small_numbers_as_words = 0;
    // The reader has to live until run returns, because run works on the state it holds.
    auto reader = sorvi_text::pipeline::shared_pipeline().read();
    return sorvi_text::pipeline::run(reader.state, text, {}, options).text;
}

void clear_pending_hearing() { (void)polish::take_pending_hearing(); }

void spawn_hearing_worker(TranscriptionManager& m, std::span<const float> samples,
                          platform::Clock::steady_time stop_instant) {
    // On this early return the pending slot is left as it was.
    if (samples.empty() || !chain_ready(m)) return;
    auto [tx, rx] = platform::make_channel<polish::HearingResult>();
    // The length is stored in seconds at 16 kHz: 48000 samples give 3.0.
    polish::replace_pending_hearing(
        polish::PendingHearing{std::move(rx), stop_instant, static_cast<double>(samples.size()) / 16000.0});

    // The live worker gets a copy of the sender, so when the send fails the original can still
    // serve the paths below.
    if (auto live = m.audio_feed().take_hearing()) {
        if (live->send(LiveHearingMessage{LiveHearingMessage::Finish{tx}})) return;
    }

    if (auto info = m.hearing_engine().loaded_info()) {
        const settings::AppSettings settings = m.host().current_settings();
        // The samples are copied because the thread may outlive the caller's span. Options and
        // settings are read here, before the thread starts, so a later change of settings does not
        // alter this hearing.
        HearingJob job{m.shared_from_this(), std::vector<float>(samples.begin(), samples.end()),
                       hearing_options(m, *info), settings.vad_backend};
        try {
            start_detached("sorvi-hearing", [job = std::move(job), tx = std::move(tx)]() mutable {
                run_hearing(std::move(job), std::move(tx));
            });
        } catch (const std::exception& e) {
            log::warn(kHearingTarget, "Second hearing thread failed to start ({})", e.what());
        }
        return;
    }

    (void)tx.send(polish::HearingResult{std::nullopt, 0});
    // The reply without text has already gone out, so this load can only serve a later dictation.
    // With no compute choice recorded, nothing is loaded.
    if (auto choice = m.last_compute_choice()) {
        auto self = m.shared_from_this();
        start_detached("sorvi-hearing-load", [self, choice = *choice] { sync_hearing_model(*self, choice); });
    }
}

void sync_hearing_model(TranscriptionManager& m, const ComputeChoice& choice) {
    // Recorded before anything can return, so that a key-up that finds no model loaded can try
    // again with this choice.
    m.set_last_compute_choice(choice);
    Engine& engine = m.hearing_engine();
    if (chain_ready(m)) {
        if (engine.loaded_info()) return;
        auto path = m.models().get_model_path(kHearingModel);
        if (!path) {
            log::warn(kHearingTarget, "Second hearing model '{}' is not available ({})", kHearingModel, path.error());
            return;
        }
        const auto t0 = m.clock().now();
        auto loaded = engine.load(ModelSpec{path->string(), choice.backend, choice.device});
        if (!loaded) {
            log::warn(kHearingTarget, "Second hearing model failed to load ({})", error_text(loaded.error()));
            return;
        }
        log::info(kHearingTarget, "Loaded second hearing model '{}' on '{}' in {}ms", kHearingModel, loaded->device,
                  static_cast<std::uint64_t>(ms_since(m.clock(), t0)));
        return;
    }
    // Reached only when the chain is not ready; unload blocks until the engine has let the model
    // go.
    if (engine.loaded_info()) (void)engine.unload();
}

void run_hearing(HearingJob job, platform::Sender<polish::HearingResult> reply) {
    TranscriptionManager& m = *job.manager;
    const auto t0 = m.clock().now();
    audio_toolkit::chunking::LongFormChunker chunker(m.host().detectors(job.vad_backend), kHearingWindowSamples);
    std::vector<audio_toolkit::chunking::Chunk> windows = chunker.chunk_audio_with_vad(std::move(job.samples));
    // The second call collects the audio the chunker still held after the first, so the end of the
    // recording is decoded too.
    for (auto& w : chunker.chunk_audio()) windows.push_back(std::move(w));

    Engine& engine = m.hearing_engine();
    // Read once for all windows: a cancel during any of them also stops the ones that follow.
    const std::uint64_t generation = engine.generation();
    std::vector<Transcript> transcripts;
    bool failed = false;
    for (auto& w : windows) {
        auto r = engine.transcribe(generation, std::move(w), job.options);
        if (!r) {
            log::warn(kHearingTarget, "Second hearing decode stopped ({})", error_text(r.error()));
            failed = true;
            break;
        }
        transcripts.push_back(std::move(*r));
    }
    std::optional<std::string> text;
    // One failed window drops the whole text, so the polish step gets no hearing with a gap in it.
    // The reply is sent either way.
    if (!failed) text = joined_text(m, transcripts);
    const double elapsed = ms_since(m.clock(), t0);
    log::info(kHearingTarget, "Second hearing: {} window(s), {:.0f} ms{}", windows.size(), elapsed,
              failed ? ", failed" : "");
    (void)reply.send(polish::HearingResult{std::move(text), elapsed});
}

void run_live_hearing(HearingJob job, platform::Receiver<LiveHearingMessage> commands) {
    TranscriptionManager& m = *job.manager;
    audio_toolkit::chunking::LongFormChunker chunker(m.host().detectors(job.vad_backend), kHearingWindowSamples);
    Engine& engine = m.hearing_engine();
    // Taken before the first audio arrives, so a cancel at any time during the recording makes the
    // next decode fail.
    const std::uint64_t generation = engine.generation();
    std::vector<Transcript> transcripts;
    bool failed = false;
    std::size_t before_key_up = 0;

    auto decode_window = [&](std::vector<float> window) {
        // After a failure the loop keeps taking messages and counting windows without decoding
        // them, so that Finish still gets its reply.
        if (failed) return;
        auto r = engine.transcribe(generation, std::move(window), job.options);
        if (!r) {
            log::warn(kHearingTarget, "Second hearing decode stopped ({})", error_text(r.error()));
            failed = true;
            return;
        }
        transcripts.push_back(std::move(*r));
    };

    // Decoding runs on this same thread, so messages that arrive meanwhile wait in the channel.
    // When the channel closes, the loop ends without a reply.
    while (auto msg = commands.recv()) {
        if (auto* a = std::get_if<LiveHearingMessage::Audio>(&msg->value)) {
            for (auto& w : chunker.chunk_audio_with_vad(std::move(a->samples))) {
                decode_window(std::move(w));
                ++before_key_up;
            }
            continue;
        }
        if (auto* f = std::get_if<LiveHearingMessage::Finish>(&msg->value)) {
            // Time is counted from here, so the reported figure covers only the remaining windows
            // and the clean-up, whereas run_hearing reports its whole run.
            const auto t_key = m.clock().now();
            std::size_t after = 0;
            for (auto& w : chunker.chunk_audio()) {
                decode_window(std::move(w));
                ++after;
            }
            std::optional<std::string> text;
            // With no transcript at all the reply carries no text, rather than an empty one.
            if (!failed && !transcripts.empty()) text = joined_text(m, transcripts);
            const double elapsed = ms_since(m.clock(), t_key);
            log::info(kHearingTarget, "Second hearing (live): {} window(s) before key-up, {} after, {:.0f} ms after "
                                      "key-up{}",
                      before_key_up, after, elapsed, failed ? ", failed" : "");
            (void)f->reply.send(polish::HearingResult{std::move(text), elapsed});
        }
        return;  // Finish answered, or Stop
    }
}

}  // namespace managers::transcription::hearing
