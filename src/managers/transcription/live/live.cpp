/*
 * Runs the live side of a dictation: start_stream claims a generation number and gives a detached
 * worker the receiving end of a channel, and run_worker reads audio from it until the recording
 * ends. The worker waits for the model, picks a way of decoding, and feeds the samples to a native
 * stream, a piece session or a chunk decoder. finish_live_stream sends Finish and blocks for the
 * reply, so a worker that cannot decode still stays to answer Batch. During a native stream,
 * on_stream_update and the worker share one LiveStats under its mutex.
 */
#include "managers/transcription/live/live.h"

#include <thread>

#include "audio_toolkit/text.h"
#include "managers/transcription/chunked/chunked.h"
#include "managers/transcription/dictation/session.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "sorvi_text/unicode.h"

namespace managers::transcription::live {
namespace log = platform::log;

// ---- event payloads ---------------------------------------------------------

void to_json(nlohmann::json& j, const StreamTextEvent& e) {
    j = nlohmann::json{{"committed", e.committed}, {"tentative", e.tentative}};
}
void from_json(const nlohmann::json& j, StreamTextEvent& e) {
    j.at("committed").get_to(e.committed);
    j.at("tentative").get_to(e.tentative);
}

namespace {
const char* state_name(TranscriptionJobStatus::State s) {
    switch (s) {
        case TranscriptionJobStatus::State::queued: return "queued";
        case TranscriptionJobStatus::State::running: return "running";
        case TranscriptionJobStatus::State::finished: return "finished";
        case TranscriptionJobStatus::State::failed: return "failed";
    }
    // The switch names every enumerator, so this is reached only by a value outside the
    // enumeration.
    return "queued";
}
}  // namespace

void to_json(nlohmann::json& j, const TranscriptionJobStatus& s) {
    j = nlohmann::json{{"state", state_name(s.state)}};
    // percent and error are written only for the state they belong to, and from_json demands them
    // with at() for that same state, so the two functions must change together.
    if (s.state == TranscriptionJobStatus::State::running) j["percent"] = s.percent;
    if (s.state == TranscriptionJobStatus::State::failed) j["error"] = s.error;
}
// A missing key or an unknown state throws before s is assigned, so a failed read leaves s as it
// was.
void from_json(const nlohmann::json& j, TranscriptionJobStatus& s) {
    const std::string state = j.at("state").get<std::string>();
    if (state == "queued") s = TranscriptionJobStatus::queued();
    else if (state == "running") s = TranscriptionJobStatus::running(j.at("percent").get<std::uint8_t>());
    else if (state == "finished") s = TranscriptionJobStatus::finished();
    else if (state == "failed") s = TranscriptionJobStatus::failed(j.at("error").get<std::string>());
    else throw nlohmann::json::other_error::create(501, "unknown job state " + state, &j);
}
void to_json(nlohmann::json& j, const TranscriptionJob& e) {
    j = nlohmann::json{{"entry_id", e.entry_id}, {"status", e.status}};
}
void from_json(const nlohmann::json& j, TranscriptionJob& e) {
    j.at("entry_id").get_to(e.entry_id);
    j.at("status").get_to(e.status);
}

// ---- the update handler ---------------------------------------------------

namespace {
// A plain cast of a negative count would wrap to a huge unsigned number; -1 becomes 0 here.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

// The lock is held to the end, through language identification and the emit, so nothing called
// from here may lock st.mu again. The handler itself carries state between updates: a Chinese
// variant found once stays for the rest of the stream.
void on_stream_update(StreamUpdateHandler& h, const engine_supervisor::LiveUpdate& u) {
    LiveStats& st = *h.stats;
    std::lock_guard lk(st.mu);
    // Compute time is added up over the updates, while the revision and the millisecond counters
    // replace the previous values.
    st.compute += u.elapsed;
    st.revision = static_cast<std::uint32_t>(u.update.revision);
    st.input_received_ms = non_negative(u.update.input_received_ms);
    st.audio_committed_ms = non_negative(u.update.audio_committed_ms);
    st.buffered_ms = non_negative(u.update.buffered_ms);

    if (u.text) {
        ++st.updates_emitted;
        bool convert = h.variant != chinese_script::LanguageKind::NotChinese;
        if (!convert && h.detect_later) {
            const std::string sample = u.text->committed + u.text->tentative;
            // Committed and tentative text count together, so 4 and 2 characters are enough and 3
            // and 2 are not. A shorter text goes out unconverted, and the next one is tested
            // again.
            if (sorvi_text::char_count(sample) >= 6) {
                const auto& identifier = h.identifier ? *h.identifier : audio_toolkit::text::cld2_identifier();
                const auto code = identifier.identify(sample, h.candidates);
                // No code, or a language that is not Chinese, leaves the variant at NotChinese, so
                // identification runs again on the next text long enough. A Chinese result sets
                // convert from then on and ends the identification.
                h.variant = code ? audio_toolkit::text::chinese_variant(*code) : chinese_script::LanguageKind::NotChinese;
                convert = h.variant != chinese_script::LanguageKind::NotChinese;
            }
        }
        StreamTextEvent e{u.text->committed, u.text->tentative};
        if (convert && h.script != settings::ChineseScript::AsTranscribed) {
            const bool cantonese = h.variant == chinese_script::LanguageKind::Cantonese;
            e.committed = chinese_script::convert(e.committed, cantonese, h.script);
            e.tentative = chinese_script::convert(e.tentative, cantonese, h.script);
        }
        if (h.events) {
            // An exception from the emitter stops here, so a failed event costs one snapshot of
            // the preview and not the stream; the performance line below still gets its turn.
            try {
                h.events->emit(kStreamTextEvent, e);
            } catch (...) {
            }
        }
    }

    const auto now = h.clock->now();
    // A reading earlier than the mark is ruled out before the subtraction. The mark moves on even
    // when debug logging is off, so turning it on does not bring an overdue line at once.
    if (now >= st.perf_clock && now - st.perf_clock >= std::chrono::seconds(5)) {
        if (log::enabled(log::Level::debug)) {
            // Samples become seconds at 16000 per second: 80000 samples are 5 s of audio, and with
            // 2 s of compute the line reports 2.50x real-time.
            const double audio_s = static_cast<double>(st.samples_fed) / 16000.0;
            const double compute_s = seconds(st.compute);
            log::debug(kTarget,
                       "Live preview perf: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), "
                       "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
                       "updates emitted",
                       audio_s, compute_s, compute_s > 0 ? audio_s / compute_s : 0.0,
                       static_cast<double>(st.input_received_ms) / 1000.0,
                       static_cast<double>(st.audio_committed_ms) / 1000.0, st.buffered_ms, st.revision,
                       st.frames_fed, st.updates_emitted);
        }
        st.perf_clock = now;
    }
}

// ---- the worker -------------------------------------------------------------

LiveMode choose_mode(std::string_view model_id, const LoadedInfo& info, bool long_form_chunking) {
    // The order of the tests decides: for a product model the chunking setting is never looked at,
    // and streaming wins over chunks for the others. A non-product model without streaming but
    // with long-form input ends at Off even when chunking is on.
    const bool streams = info.capabilities.supports_streaming;
    if (is_product_model(model_id)) return streams ? LiveMode::Streaming : LiveMode::Pieces;
    if (streams) return LiveMode::Streaming;
    if (long_form_chunking && !info.supports_long_form) return LiveMode::Chunked;
    return LiveMode::Off;
}

namespace {

// After an early end: audio dropped, the first Finish answered Batch.
void drain(platform::Receiver<LiveMessage>& inbox) {
    // The worker has to stay until a Finish arrives, since finish_live_stream blocks on the reply;
    // returning at once would leave that Finish without its Batch answer. An Abort or a closed
    // channel ends the wait with no reply.
    while (auto m = inbox.recv()) {
        if (auto* f = std::get_if<LiveMessage::Finish>(&m->value)) {
            (void)f->reply.send(LiveOutcome{LiveOutcome::Batch{}});
            return;
        }
        if (std::holds_alternative<LiveMessage::Abort>(m->value)) return;
    }
}

// Builds a list for the log line only: en and zh give ["en", "zh"], and an empty list gives [].
// Quotes inside a name are not escaped.
std::string join_languages(const std::vector<std::string>& languages) {
    std::string s = "[";
    for (std::size_t i = 0; i < languages.size(); ++i) s += (i ? ", \"" : "\"") + languages[i] + "\"";
    return s + "]";
}

// What the worker holds for native streaming. In the other modes the handle stays empty and the
// supervisor null, so these members may be used only after begin_stream has succeeded. The
// supervisor is borrowed, while the statistics are shared with the update handler.
struct StreamState {
    std::optional<engine_supervisor::StreamHandle> handle;
    engine_supervisor::EngineSupervisor* supervisor = nullptr;
    std::shared_ptr<LiveStats> stats;
    bool want_language = false;
};

// The result has two layers: an error means the stream was stopped and is passed on as Stopped,
// and an empty value means the stream was lost, so the model is reported lost and the outcome
// stays Batch. Text that is blank after trimming also stays Batch, which gives the recording a
// second attempt.
LiveOutcome finalize_streaming(TranscriptionManager& m, StreamState& s, const RunPlan& plan,
                               const std::string& model_id) {
    LiveOutcome out{LiveOutcome::Batch{}};
    auto fin = s.handle->finalize(s.want_language);
    std::size_t chars = 0;
    if (!fin) {
        log::info(kLiveTarget, "Live transcription finalize stopped: {}", error_text(fin.error()));
        out.value = LiveOutcome::Stopped{fin.error()};
    } else if (!*fin) {
        log::error(kLiveTarget, "Live transcription could not be finalized; falling back to batch transcription");
        m.forget_lost_model(model_id, "live transcription failed and the model could not be restarted");
    } else {
        const engine_supervisor::StreamFinal& f = **fin;
        {
            // This lock needs its own block: the mutex is taken again below for the summary line,
            // and a std::mutex locked twice by one thread does not work.
            std::lock_guard lk(s.stats->mu);
            s.stats->compute += f.elapsed;
            s.stats->revision = static_cast<std::uint32_t>(f.update.revision);
            s.stats->input_received_ms = non_negative(f.update.input_received_ms);
            s.stats->audio_committed_ms = non_negative(f.update.audio_committed_ms);
            s.stats->buffered_ms = non_negative(f.update.buffered_ms);
        }
        if (sorvi_text::trim(f.text.full).empty()) {
            log::info(kLiveTarget, "Live transcription produced no text; retrying in batch");
        } else {
            RawTranscription raw;
            raw.text = f.text.full;
            raw.language = f.language;
            raw.options = plan.options;
            // Taken before raw is moved into the outcome. It is the length in bytes, so the log's
            // chars figure is higher than the character count for text outside ASCII.
            chars = raw.text.size();
            out.value = LiveOutcome::Transcribed{std::move(raw)};
        }
    }
    std::lock_guard lk(s.stats->mu);
    const double compute_s = seconds(s.stats->compute);
    const double audio_s = static_cast<double>(s.stats->samples_fed) / 16000.0;
    log::info(kLiveTarget,
              "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x real-time): "
              "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} updates "
              "emitted, {} chars",
              compute_s, audio_s, compute_s > 0 ? audio_s / compute_s : 0.0,
              static_cast<double>(s.stats->input_received_ms) / 1000.0,
              static_cast<double>(s.stats->audio_committed_ms) / 1000.0, s.stats->buffered_ms, s.stats->revision,
              s.stats->frames_fed, s.stats->updates_emitted, chars);
    return out;
}

// Compares what the decoder saw with the length of the whole recording before its text is
// accepted. With 48000 samples recorded and 46400 seen, the text would lack audio, so the answer
// is Batch. A failed decoder skips the comparison, because it may have been fed no further, and
// finish() then reports the actual error.
template <class Decoder, class Finish>
LiveOutcome finalize_decoder(Decoder& d, std::uint64_t n, const char* what, Finish&& finish) {
    if (d.samples_seen() != n && !d.failed()) {
        log::debug(kLiveTarget, "Live {} saw {} of the recording's {} samples; transcribing it in batch", what,
                   d.samples_seen(), n);
        return {LiveOutcome::Batch{}};
    }
    return finish();
}

}  // namespace

void run_worker(std::shared_ptr<TranscriptionManager> mp, platform::Receiver<LiveMessage> inbox, CancelFlag cancel,
                std::uint64_t generation) {
    TranscriptionManager& m = *mp;
    // Shared by every way out. The ready flag is cleared before the generation goes back to 0,
    // because from that moment start_stream may admit another worker. Both steps check the
    // generation, so a worker whose slot has passed to another leaves that one's state alone. The
    // exchange writes to its first argument on a mismatch, hence the local copy.
    auto cleanup = [&] {
        if (m.active_stream_generation.load() == generation) m.stream_ready.store(false);
        std::uint64_t expected = generation;
        m.active_stream_generation.compare_exchange_strong(expected, 0);
    };

    m.wait_until_loaded();
    const std::string model_id = m.current_model().value_or("");
    const auto info = m.engine().loaded_info();
    if (!info) {
        log::info(kLiveTarget,
                  "Live preview: model '{}' is not a loaded taleverk model; streaming is unavailable, using batch "
                  "transcription",
                  model_id);
        // The early exits share this order: the feed is released, the inbox drained, and the
        // generation given back last, so start_stream refuses a second worker until this one has
        // met its Finish, Abort or close.
        m.audio_feed().release_stream();
        drain(inbox);
        cleanup();
        return;
    }
    log::info(kLiveTarget, "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} "
                           "languages={}",
              model_id, info->arch, info->variant, info->capabilities.supports_streaming,
              info->capabilities.supports_translate, join_languages(info->capabilities.languages));

    settings::AppSettings settings = m.host().current_settings();
    const LiveMode mode = choose_mode(model_id, *info, settings.long_form_chunking);

    const std::uint64_t now = m.now_ms(), last = m.last_activity_ms.load();
    // Unsigned subtraction would wrap if the last activity were later than now: with now 5000 and
    // last 8000 the idle time is 0.
    const std::uint64_t idle_ms = now > last ? now - last : 0;
    if (LatencyLog* latency = m.host().latency.get())
        latency->update_open_record(
            [&](PieceLatency& rec) { rec.idle_s_before = static_cast<double>(idle_ms) / 1000.0; });
    // Warm-up starts only past a full minute: 60000 ms does not trigger it, 60001 does. It runs on
    // a detached thread so the worker can go on to the audio, and it holds its own reference to
    // the manager and shares the cancel flag.
    if (idle_ms >= 60'001)
        platform::spawn_named("warm-up", [mp, idle_ms, cancel] { mp->warm_up(idle_ms, cancel); }).detach();

    if (mode == LiveMode::Off) {
        m.audio_feed().release_stream();
        drain(inbox);
        cleanup();
        return;
    }

    // A second reading: the mode stays as chosen from the first, while the language, the run plan,
    // the script and the detector backend follow this one.
    settings = m.host().current_settings();
    const std::string language = resolve_language(settings, m.models(), model_id);
    const RunPlan plan = build_run_plan(*info, settings, language, vocabulary_source(settings, m.host()));

    // At most one decoder is set up, according to the mode. The loop below tests pieces, then
    // chunks, and takes neither being set to mean the native stream.
    std::optional<dictation::DictationSession> pieces;
    std::optional<chunked::ChunkedTranscription> chunks;
    StreamState stream;
    if (mode == LiveMode::Chunked) {
        log::info(kLiveTarget, "Live long-form chunking started (model '{}')", model_id);
        chunks.emplace(mp, m.engine().generation(), plan.options, model_id, settings.vad_backend);
    } else if (mode == LiveMode::Pieces) {
        log::info(kLiveTarget, "Live dictation pieces started (model '{}')", model_id);
        pieces.emplace(mp, m.engine().generation(), plan.options, model_id, settings.vad_backend);
    } else {
        const LanguageSource source =
            language_source(plan.options.task == taleverk::Task::Translate, plan.model_languages, language,
                            plan.options.language.value_or("auto"), std::nullopt);
        // An unknown language is handled twice: finalize is asked for it at the end, and
        // detect_later lets the preview look for it in the text meanwhile.
        stream.want_language = source.kind == LanguageSource::Kind::Unknown;
        StreamUpdateHandler handler;
        handler.script = settings.chinese_script;
        // With AsTranscribed no conversion is wanted, so the variant stays NotChinese,
        // detect_later stays false and no update spends time on identification.
        if (settings.chinese_script != settings::ChineseScript::AsTranscribed) {
            // Translated text is English whatever was spoken, so the variant comes from "en" and
            // not from the spoken language.
            if (source.kind == LanguageSource::Kind::TranslatedToEnglish)
                handler.variant = audio_toolkit::text::chinese_variant("en");
            else if (auto code = source.language())
                handler.variant = audio_toolkit::text::chinese_variant(*code);
            handler.detect_later = source.kind == LanguageSource::Kind::Unknown;
        }
        stream.stats = std::make_shared<LiveStats>();
        // Without this mark the default time point would count as the last report, and the first
        // update could print a performance line long before 5 s of streaming.
        stream.stats->perf_clock = m.clock().now();
        handler.events = m.host().events;
        handler.candidates = plan.model_languages;
        handler.stats = stream.stats;
        // A borrowed pointer: the host must keep its identifier for as long as updates can arrive.
        handler.identifier = m.host().language_identifier.get();
        handler.clock = m.host().clock;

        stream.supervisor = m.engine().supervisor();
        auto begin = [&]() -> std::expected<engine_supervisor::StreamHandle, EngineError> {
            if (!stream.supervisor) return std::unexpected(EngineError::failed(kEngineStopped));
            const std::uint64_t number = stream.supervisor->next_stream_id();
            const std::uint64_t gen = stream.supervisor->cancel_generation();
            taleverk::StreamOptions so;
            so.commit_policy = taleverk::CommitPolicy::Auto;
            so.stable_prefix_agreement_n = 0;
            // The handler lives behind a shared pointer so that copies of the callback work on one
            // state and a variant found by one update is there for the next. It is moved out of
            // the local variable, so begin() can be called only once.
            auto state = std::make_shared<StreamUpdateHandler>(std::move(handler));
            return stream.supervisor->begin_stream(plan.options, so, number, gen,
                                                   [state](const engine_supervisor::LiveUpdate& u) {
                                                       on_stream_update(*state, u);
                                                   });
        };
        auto begun = begin();
        if (!begun) {
            const std::string why = error_text(begun.error());
            log::error(kLiveTarget, "Failed to begin stream: {}", why);
            m.forget_lost_model(model_id, why);
            m.audio_feed().release_stream();
            drain(inbox);
            cleanup();
            return;
        }
        stream.handle.emplace(std::move(*begun));
        // Set only in streaming mode and only once the stream has begun; the other modes leave it
        // false throughout.
        m.stream_ready.store(true);
        log::info(kLiveTarget, "Live streaming transcription started (model '{}', backend '{}')", model_id,
                  info->backend);
    }

    // The decoder or stream is destroyed before cleanup gives the generation back, so the next
    // worker cannot be admitted while this one still holds them.
    auto end = [&] {
        stream.handle.reset();
        pieces.reset();
        chunks.reset();
        cleanup();
    };
    m.touch();
    while (auto msg = inbox.recv()) {
        if (auto* a = std::get_if<LiveMessage::Audio>(&msg->value)) {
            // Cancelled audio is dropped, but the loop keeps reading, because a Finish may still
            // follow and its sender waits for the reply.
            if (cancel && cancel->load()) continue;
            m.touch();
            if (pieces) {
                pieces->feed(a->samples);
            } else if (chunks) {
                // Failed chunks get no more audio; their error comes out of finish() when the
                // recording stops.
                if (!chunks->failed()) chunks->feed(a->samples);
            } else {
                {
                    // The size is counted before the samples are moved away below. The lock ends
                    // with this block, so feed_stream runs without it and on_stream_update can
                    // take it.
                    std::lock_guard lk(stream.stats->mu);
                    ++stream.stats->frames_fed;
                    stream.stats->samples_fed += a->samples.size();
                }
                stream.supervisor->feed_stream(stream.handle->id(), std::move(a->samples));
            }
            continue;
        }
        if (auto* f = std::get_if<LiveMessage::Finish>(&msg->value)) {
            LiveOutcome out{LiveOutcome::Batch{}};
            // Only chunks and pieces are checked against this total; a native stream is finalized
            // without the comparison.
            const std::uint64_t n = f->total_samples;
            if (chunks) {
                out = finalize_decoder(*chunks, n, "chunks", [&]() -> LiveOutcome {
                    // Read before finish(), which can decode further chunks, so that the log tells
                    // work done during the recording from the total, as in 3 of 5.
                    const std::size_t before = chunks->chunks_decoded();
                    auto r = chunks->finish();
                    if (r) {
                        if (before > 0)
                            log::info(kLiveTarget, "{} of {} chunks were decoded while recording", before, r->size());
                        auto [text, lang] = chunked::join_transcripts(*r);
                        RawTranscription raw{std::move(text), std::move(lang), {}, plan.options};
                        return {LiveOutcome::Transcribed{std::move(raw)}};
                    }
                    // A cancelled run must not become Batch, which would have the stop path decode
                    // the recording after all. Other errors do fall back to Batch.
                    if (r.error().kind == EngineError::Kind::Cancelled) return {LiveOutcome::Stopped{r.error()}};
                    log::info(kLiveTarget, "Live chunks failed ({}); transcribing in batch", error_text(r.error()));
                    return {LiveOutcome::Batch{}};
                });
            } else if (pieces) {
                out = finalize_decoder(*pieces, n, "pieces", [&]() -> LiveOutcome {
                    // finish() is called on an rvalue and uses the session up; nothing may be
                    // asked of it afterwards, and end() then destroys it.
                    auto r = std::move(*pieces).finish();
                    if (r) {
                        log::debug(kLiveTarget, "{} of {} dictation pieces were decoded while recording",
                                   r->pieces_while_recording, r->pieces);
                        RawTranscription raw;
                        raw.text = std::move(r->text);
                        raw.language = std::move(r->language);
                        for (auto [at, pause] : r->boundaries) raw.boundaries.push_back({at, pause});
                        raw.options = plan.options;
                        return {LiveOutcome::Transcribed{std::move(raw)}};
                    }
                    if (r.error().kind == EngineError::Kind::Cancelled) return {LiveOutcome::Stopped{r.error()}};
                    log::info(kLiveTarget, "Live pieces failed ({}); transcribing in batch", error_text(r.error()));
                    return {LiveOutcome::Batch{}};
                });
            } else {
                out = finalize_streaming(m, stream, plan, model_id);
            }
            // The worker lets its stream go before it answers, so a dictation
            // started the moment this one is answered finds none active.
            end();
            (void)f->reply.send(std::move(out));
            return;
        }
        break;  // Abort: no reply
    }
    // Reached after an Abort or when the channel closes without a Finish, so there is no one to
    // answer.
    end();
}

}  // namespace managers::transcription::live

namespace managers::transcription {

void TranscriptionManager::start_stream() {
    // This test only turns away the plain case. Two callers may both pass it with numbers 7 and 8;
    // the exchange below then lets one replace 0, and the other returns with its number unused.
    if (audio_feed_->active.load() || active_stream_generation.load() != 0) {
        platform::log::warn(kTarget, "start_stream called while a stream worker is already active");
        return;
    }
    // 0 in active_stream_generation means no worker, so the numbers handed out here must never be
    // 0.
    const std::uint64_t gen = stream_generation.fetch_add(1);
    std::uint64_t idle = 0;
    if (!active_stream_generation.compare_exchange_strong(idle, gen)) {
        platform::log::warn(kTarget, "start_stream lost a race with another stream worker");
        return;
    }
    auto [tx, rx] = platform::make_channel<LiveMessage>();
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    // The sender is attached before active is set and before the thread starts, so whoever sees
    // the flag finds a worker to send to, and audio can queue while the model loads.
    audio_feed_->attach_worker(LiveWorker{std::move(tx), cancel});
    audio_feed_->active.store(true);
    stream_ready.store(false, std::memory_order_release);
    // The previous hearing is cleared before the new one starts; the other way round, this could
    // wipe a fresh result.
    audio_feed_->set_hearing(std::nullopt);
    start_live_hearing();
    // The thread is detached, so it holds a shared pointer to keep the manager alive until the
    // worker ends.
    platform::spawn_named("live-worker", [self = shared_from_this(), rx = std::move(rx), cancel, gen]() mutable {
        live::run_worker(std::move(self), std::move(rx), std::move(cancel), gen);
    }).detach();
}

// Blocks until the worker has replied, which includes any decoding left to do. Empty when there is
// no worker, when its inbox is already closed, or when it goes away without a reply; an engaged
// Batch, by contrast, is an answer from the worker.
std::optional<LiveOutcome> TranscriptionManager::finish_live_stream(std::uint64_t total_samples) {
    auto worker = audio_feed_->take_live_worker();
    if (!worker) return std::nullopt;
    auto [reply, answer] = platform::make_channel<LiveOutcome>();
    if (!worker->sender.send(LiveMessage{LiveMessage::Finish{total_samples, std::move(reply)}})) return std::nullopt;
    return answer.recv();
}

}  // namespace managers::transcription
