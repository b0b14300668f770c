/*
 * Runs background transcription of stored recordings on one worker thread and turns media files
 * into new history entries that join the same work. Retries wait in one queue and imported files
 * in another, and retries are taken first. Each job loads its WAV file, gets text from the cloud
 * or the local model, may post-process it, and writes it to history. One mutex guards the queues,
 * the running job and the holds on recordings, and it is released before events, tray updates or
 * model unloading. Background work gives way to dictation by waiting for tray state 0 before
 * pieces of work, and cancellation is a shared flag that the job polls between steps.
 */
#include "managers/transcription_jobs/jobs.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio_toolkit/audio/decode.h"
#include "audio_toolkit/audio/utils.h"
#include "audio_toolkit/chunking.h"
#include "managers/transcription/chunked/chunked.h"
#include "managers/transcription/join.h"
#include "managers/transcription/live/live.h"
#include "managers/transcription/tidy.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "sorvi_text/credits.h"
#include "sorvi_text/unicode.h"

namespace managers::transcription_jobs {
namespace log = platform::log;
namespace tx = managers::transcription;
using namespace std::chrono_literals;
using tx::live::TranscriptionJobStatus;

namespace {

// At the 16,000 samples per second that local_text reckons with, a block is 60 seconds. It sets
// how much audio goes to the chunker between two looks at the tray state.
constexpr std::size_t kBlockSamples = 960'000;
// The length given to the chunker, 40 seconds at the same rate.
constexpr std::size_t kChunkSamples = 640'000;

// The samples of a mono 16-bit WAV file, each / 32767.
std::expected<std::vector<float>, std::string> read_wav(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    // No handle exists after a failed open, so the error text is asked for with a null handle.
    if (!f) return std::unexpected(std::string(sf_strerror(nullptr)));
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV || subtype != SF_FORMAT_PCM_16) {
        sf_close(f);
        return std::unexpected(std::string("not a 16-bit integer WAV file"));
    }
    std::vector<short> raw(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(std::max(1, info.channels)));
    const sf_count_t got = sf_read_short(f, raw.data(), static_cast<sf_count_t>(raw.size()));
    sf_close(f);
    // A header may announce more frames than the file holds. A short read is an error, so that the
    // zeros left in the buffer are never transcribed as silence.
    if (got != static_cast<sf_count_t>(raw.size())) return std::unexpected(std::string("the file ends early"));
    std::vector<float> samples;
    samples.reserve(raw.size());
    // 32767 becomes exactly 1.0, while -32768 comes out just below -1.0.
    for (short s : raw) samples.push_back(static_cast<float>(s) / 32767.0f);
    return samples;
}

// Wall-clock milliseconds: import_file uses them in file names and, divided by 1000, as the
// entry's time in seconds.
std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Moves the written file to the first free name "<stem>.wav",
// "<stem>-1.wav", ...: a hard link never replaces a file, so two imports in
// one millisecond keep both recordings.
std::expected<std::string, std::string> claim_name(const std::filesystem::path& dir, const std::filesystem::path& partial,
                                                   const std::string& stem) {
    for (int n = 0; n < 1000; ++n) {
        const std::string name = n == 0 ? stem + ".wav" : stem + "-" + std::to_string(n) + ".wav";
        const std::filesystem::path final_path = dir / name;
        // After the link both names lead to the same data, so removing the partial name leaves the
        // recording in place under its final one.
        if (::link(partial.c_str(), final_path.c_str()) == 0) {
            remove_file_quietly(partial);
            return name;
        }
        // Only a taken name leads to the next number. Any other failure would repeat for each
        // name, so it ends the search, and the partial file stays for the caller to remove.
        if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
    }
    return std::unexpected(std::string("no free file name"));
}

}  // namespace

// The prefix and the suffix may share their hyphen, so "orvik-venter.wav" counts. Imported files,
// named "orvik-file-...", do not end this way, and run_job therefore never deletes their audio.
bool is_waiting_recording(std::string_view name) {
    return name.size() >= 11 && name.starts_with("orvik-") && name.ends_with("-venter.wav");
}

// Names from history are appended to the recordings folder, so one that could lead out of it is
// refused. A NUL is refused because it would cut the path short when passed as a C string.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

void remove_file_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    // remove returns false without an error when the file is already gone, so that case is silent.
    // Other failures are logged and not passed on.
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        log::error(kJobsTarget, "Failed to remove {}: {}", path.string(), ec.message());
}

// Counts by the same rule join_paragraphs uses, so the logged number matches the paragraphs in the
// stored text.
std::size_t count_paragraphs(const std::vector<std::string>& paragraphs) {
    std::size_t n = 0;
    for (const auto& p : paragraphs) n += !sorvi_text::trim(p).empty();
    return n;
}

// Blank paragraphs leave no gap: "A", " ", "B" becomes "A", one empty line, "B".
std::string join_paragraphs(const std::vector<std::string>& paragraphs) {
    std::string out;
    for (const auto& p : paragraphs) {
        if (sorvi_text::trim(p).empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += p;
    }
    return out;
}

// ---- the queue -----------------------------------------------------------

TranscriptionJobQueue::TranscriptionJobQueue(JobWorld world) : world_(std::move(world)) {}

// The worker uses this object's members, so the thread must have ended before they are destroyed.
// The join lasts until the job in progress has returned.
TranscriptionJobQueue::~TranscriptionJobQueue() {
    stop_.cancel();
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TranscriptionJobQueue::start() {
    thread_ = platform::spawn_named("transcription-jobs", [this] { worker_loop(stop_); });
}

// Reads both queues without locking; the caller must hold mu_.
bool TranscriptionJobQueue::waits(std::int64_t id) const {
    return std::find(priority_.begin(), priority_.end(), id) != priority_.end() ||
           std::find(normal_.begin(), normal_.end(), id) != normal_.end();
}

// State 0 is queued, 1 running, 2 finished and any other value failed; percent matters only for 1
// and error only for failed. An exception from the event sink is logged here, so it cannot fail a
// job or end the worker. Callers have released mu_ by then.
void TranscriptionJobQueue::emit(std::int64_t id, int state, std::uint8_t percent, std::string error) {
    if (!world_.events) return;
    TranscriptionJobStatus status;
    switch (state) {
        case 0: status = TranscriptionJobStatus::queued(); break;
        case 1: status = TranscriptionJobStatus::running(percent); break;
        case 2: status = TranscriptionJobStatus::finished(); break;
        default: status = TranscriptionJobStatus::failed(std::move(error)); break;
    }
    try {
        world_.events->emit(tx::live::kTranscriptionJobEvent, tx::live::TranscriptionJob{id, status});
    } catch (const std::exception& e) {
        log::warn(kJobsTarget, "Failed to emit the transcription job event: {}", e.what());
    }
}

void TranscriptionJobQueue::enqueue(std::int64_t id, JobKind kind) {
    // The hold is prepared before mu_ is taken, so history is never called under the lock. An
    // entry that is missing or has an unfit name is still queued, without a hold; run_job then
    // reports the reason as a failed event.
    std::optional<recordings::InUse> hold;
    if (world_.history)
        if (auto e = world_.history->get_entry_by_id(id); e && *e && is_plain_file_name((*e)->file_name))
            hold.emplace((*e)->file_name);
    {
        std::lock_guard lk(mu_);
        // An id is in the queues or running at most once. For a duplicate the new hold simply ends
        // with this call, and the one in holds_ stays.
        if ((current_ && current_->second == id) || waits(id)) return;
        (kind == JobKind::retry ? priority_ : normal_).push_back(id);
        if (hold) holds_.emplace(id, std::move(*hold));
        // Changed under the same lock as the queues, so the flag cannot lag behind them.
        pending_.store(true);
    }
    emit(id, 0);
    if (world_.sync_tray) world_.sync_tray();
    cv_.notify_all();
}

void TranscriptionJobQueue::cancel(std::int64_t id) {
    bool removed = false, idle = false;
    {
        std::lock_guard lk(mu_);
        for (auto* q : {&priority_, &normal_}) {
            const auto before = q->size();
            std::erase(*q, id);
            removed |= q->size() != before;
        }
        const bool running = current_ && current_->second == id;
        // A running job is only told to stop. It still needs its recording, so its hold stays
        // until run_next drops it, and run_next also sends its finished event.
        if (running) current_->first->store(true, std::memory_order_release);
        if (removed && !running) holds_.erase(id);
        idle = !current_ && priority_.empty() && normal_.empty();
        pending_.store(!idle);
    }
    if (!removed) return;
    // Runs when the last waiting job was taken away and nothing is running. An unset tray_state
    // counts as idle.
    if (idle && world_.manager && (!world_.tray_state || world_.tray_state() == 0))
        world_.manager->unload_if_immediate("background transcription");
    if (world_.sync_tray) world_.sync_tray();
    emit(id, 2);
}

// Returns false only when both queues are empty; a failed or cancelled job still gives true, so
// the worker goes on to the next.
bool TranscriptionJobQueue::run_next() {
    std::int64_t id = 0;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lk(mu_);
        auto& q = !priority_.empty() ? priority_ : normal_;
        if (q.empty()) return false;
        id = q.front();
        q.pop_front();
        // Set under the same lock as the pop, so enqueue and cancel never see the id as neither
        // waiting nor running.
        current_ = {cancel, id};
    }
    emit(id, 1, 0);
    std::expected<void, std::string> result;
    // An exception becomes an ordinary failure of this job, so the worker thread survives it.
    try {
        result = run_job(id, cancel);
    } catch (...) {
        result = std::unexpected(platform::current_exception_text());
    }
    bool idle = false;
    {
        std::lock_guard lk(mu_);
        // Cleared before the final event goes out, so a listener that queues the same entry again
        // is not turned away as a duplicate.
        current_.reset();
        if (!waits(id)) holds_.erase(id);
        idle = priority_.empty() && normal_.empty();
        pending_.store(!idle);
    }
    if (world_.sync_tray) world_.sync_tray();
    // A cancelled job is reported as finished even when it ended with an error, since stopping it
    // was asked for.
    if (result || cancel->load(std::memory_order_acquire)) {
        emit(id, 2);
    } else {
        log::warn(kJobsTarget, "Transcription of history entry {} failed: {}", id, result.error());
        emit(id, 3, 0, result.error());
    }
    if (idle && world_.manager && (!world_.tray_state || world_.tray_state() == 0))
        world_.manager->unload_if_immediate("background transcription");
    return true;
}

void TranscriptionJobQueue::worker_loop(const platform::CancellationToken& stop) {
    while (!stop.is_cancelled()) {
        {
            std::unique_lock lk(mu_);
            // The time limit bounds the wait should a wake-up be missed: the destructor cancels
            // without holding mu_, so its notify can come just before the worker sleeps.
            cv_.wait_for(lk, 200ms, [&] { return stop.is_cancelled() || !priority_.empty() || !normal_.empty(); });
        }
        if (stop.is_cancelled()) return;
        while (run_next() && !stop.is_cancelled()) {
        }
    }
}

// ---- importing a file ----------------------------------------------------

namespace {

// What a decoder's error says of the file, as the user's line names it.
user_errors::ImportFailure decode_failure_of(std::string_view error) {
    namespace d = audio_toolkit::audio::decode;
    using F = user_errors::ImportFailure;
    // Matches on the start of the text, so a decoder may add detail after the fixed phrase. Text
    // that matches none of the phrases counts as damaged.
    if (error.starts_with(d::kNoDecoder)) return F::NoDecoder;
    if (error.starts_with(d::kNotOpened)) return F::NotOpened;
    if (error.starts_with(d::kNotMedia)) return F::NotMedia;
    if (error.starts_with(d::kNoAudio)) return F::NoAudio;
    if (error.starts_with(d::kFormatNotSupported)) return F::Unsupported;
    return F::Damaged;
}

}  // namespace

// Decoding and writing happen on the calling thread; only the transcription is queued. Each
// failure after the write begins removes the file it would leave behind.
std::expected<HistoryEntry, TranscriptionJobQueue::ImportError> TranscriptionJobQueue::import_file(
    const std::filesystem::path& path) {
    using F = user_errors::ImportFailure;
    auto samples = audio_toolkit::audio::decode::decode_audio_file(path);
    if (!samples) return std::unexpected(ImportError{decode_failure_of(samples.error()), samples.error()});
    if (samples->empty()) return std::unexpected(ImportError{F::NoAudio, std::string(audio_toolkit::audio::decode::kNoAudio)});
    const std::filesystem::path dir = world_.history->recordings_dir();
    const std::string stem = "orvik-file-" + std::to_string(unix_ms());
    // The partial file's name is the process's own, so two imports never
    // write one file.
    const std::filesystem::path partial =
        dir / (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&*samples)) +
               ".wav.partial");
    // Writing under the partial name keeps an unfinished file from ever bearing a name that
    // history could refer to.
    if (auto w = audio_toolkit::audio::utils::write_wav_file(partial, *samples); !w) {
        remove_file_quietly(partial);
        return std::unexpected(ImportError{F::NotKept, w.error()});
    }
    auto name = claim_name(dir, partial, stem);
    if (!name) {
        remove_file_quietly(partial);
        return std::unexpected(ImportError{F::NotKept, name.error()});
    }
    const std::string source = path.has_filename() ? path.filename().string() : path.string();
    auto entry = world_.history->save_import(*name, unix_ms() / 1000, source);
    if (!entry) {
        // The partial name is already gone here, so the claimed file is the one to remove;
        // otherwise a recording without an entry would remain.
        remove_file_quietly(dir / *name);
        return std::unexpected(ImportError{F::NotKept, entry.error()});
    }
    log::info(kJobsTarget, "Queued file transcription for history entry {}", entry->id);
    // The entry must be saved first, because enqueue looks it up to place the hold on its
    // recording.
    enqueue(entry->id, JobKind::file);
    return std::move(*entry);
}

// ---- one job ----------------------------------------------------------------

bool TranscriptionJobQueue::wait_for_dictation(const CancelFlag& cancel) {
    // Polls every 200 ms on the manager's clock. False means cancelled and nothing else; the flag
    // is read before the tray state, so a cancelled job does not go on merely because the tray is
    // idle.
    platform::Clock& clock = world_.manager->clock();
    for (;;) {
        if (cancel->load(std::memory_order_acquire)) return false;
        if (!world_.tray_state || world_.tray_state() == 0) return true;
        clock.sleep_for(200ms);
    }
}

// A text means the cloud answered, no value means the local model should take over, and an error
// means that no local model can. A cancel also gives no value, so the caller must look at
// `cancelled` first.
std::expected<std::optional<std::string>, std::string> TranscriptionJobQueue::cloud_text(
    const std::vector<float>& samples, bool local_available, const CancelFlag& cancel, bool& cancelled) {
    auto fall_back = [&](const std::string& code) -> std::expected<std::optional<std::string>, std::string> {
        if (!local_available) return std::unexpected(code);
        log::warn(kJobTarget, "Sky retry: {}, local chain", code);
        return std::optional<std::string>();
    };
    if (!wait_for_dictation(cancel)) {
        cancelled = true;
        return std::optional<std::string>();
    }
    world_.cloud->fresh_access_token();
    if (auto c = world_.cloud->connect(); !c) return fall_back(c.error());
    std::string joined;
    for (const auto& piece : world_.cloud->split_long_take(samples)) {
        auto answer = world_.cloud->transcribe_piece(piece);
        // One failed piece drops the text joined so far. The local model then hears the whole
        // recording, so the two sources are never mixed in one text.
        if (!answer) return fall_back(answer.error());
        if (answer->kind == 2 || sorvi_text::trim(answer->text).empty() ||
            sorvi_text::is_subtitle_credit(answer->text))
            continue;
        const std::string kept = world_.cloud->after_cloud(answer->text, answer->kind);
        if (!joined.empty()) joined += ' ';
        joined += kept;
    }
    // An empty text is still an answer: run_job does not try the local model after it but reports
    // that there is no speech.
    return std::optional<std::string>(std::move(joined));
}

std::expected<std::string, std::string> TranscriptionJobQueue::local_text(const std::vector<float>& samples,
                                                                         std::int64_t id, const CancelFlag& cancel) {
    tx::TranscriptionManager& m = *world_.manager;
    const auto t0 = m.clock().now();
    m.touch();
    m.initiate_model_load();
    auto run = m.prepare_run();
    if (!run) return std::unexpected(tx::error_text(run.error()));
    // Clears the flag on each way out, exceptions included. It is set only after prepare_run has
    // succeeded, so a failed preparation never raises it.
    struct Busy {
        tx::TranscriptionManager& m;
        explicit Busy(tx::TranscriptionManager& mm) : m(mm) { m.file_transcribing.store(true); }
        ~Busy() { m.file_transcribing.store(false); }
    } busy(m);

    audio_toolkit::chunking::LongFormChunker chunker(m.host().detectors(run->settings.vad_backend), kChunkSamples);
    audio_toolkit::chunking::WindowSpeech speech(m.host().detectors(run->settings.vad_backend));
    std::vector<std::string> paragraphs;
    std::uint64_t processed = 0;
    std::optional<std::uint8_t> last_percent;
    bool cancelled = false;

    // A cancel returns success with `cancelled` set, so the callers must test that flag. Further
    // chunks of the same block then stop at wait_for_dictation without reaching the engine.
    auto decode = [&](std::vector<float> chunk) -> std::expected<void, std::string> {
        // The model hears the chunk up to shortly after its last speech.
        const std::size_t length = chunk.size();
        chunk.resize(speech.extent(chunk));
        for (int attempt = 1; !chunk.empty(); ++attempt) {
            if (!wait_for_dictation(cancel)) {
                cancelled = true;
                return {};
            }
            const std::uint64_t generation = m.engine().generation();
            auto r = tx::chunked::decode_chunk(m, generation, chunk, run->plan.options, run->model_id);
            if (!r) {
                // An engine run can be cancelled although this job was not. The first two such
                // results lead to another try, after waiting for the tray again and reading a new
                // generation; the third is returned as an error.
                if (r.error().kind == tx::EngineError::Kind::Cancelled && attempt < 3) {
                    log::warn(kJobTarget, "A background chunk was cancelled; trying it again");
                    continue;
                }
                return std::unexpected(tx::error_text(tx::chunked::engine_failure_error(r.error())));
            }
            processed += length;
            if (!cancel->load(std::memory_order_acquire)) {
                // With 1,600,000 samples, a first chunk of 640,000 gives 40. The cap holds the
                // value at 100, and an event goes out only when the whole number changes.
                const auto percent =
                    static_cast<std::uint8_t>(std::min<std::uint64_t>(100, processed * 100 / samples.size()));
                if (percent != last_percent) {
                    last_percent = percent;
                    emit(id, 1, percent);
                }
            }
            paragraphs.push_back(std::string(sorvi_text::trim(r->text)));
            return {};
        }
        processed += length;  // no speech: nothing to run
        return {};
    };

    // A recording of 2,000,000 samples is fed as 960,000, 960,000 and 80,000. The chunker lives
    // across the blocks, so a chunk need not end where a block does.
    for (std::size_t at = 0; at < samples.size() && !cancelled; at += kBlockSamples) {
        if (!wait_for_dictation(cancel)) {
            cancelled = true;
            break;
        }
        const std::size_t n = std::min(kBlockSamples, samples.size() - at);
        for (auto& chunk : chunker.chunk_audio_with_vad(std::vector<float>(samples.begin() + at, samples.begin() + at + n)))
            if (auto d = decode(std::move(chunk)); !d) return std::unexpected(d.error());
    }
    // Fetches what the chunker still holds after the last block; without this the end of the
    // recording would be lost.
    if (!cancelled)
        for (auto& chunk : chunker.chunk_audio())
            if (auto d = decode(std::move(chunk)); !d) return std::unexpected(d.error());
    // Empty text here means cancelled, not silent, so run_job checks the cancel flag before it
    // judges the text.
    if (cancelled) return std::string();
    log::debug(kJobTarget, "Transcribed {} chunks in the background", paragraphs.size());

    const settings::AppSettings& settings = run->settings;
    const tx::LanguageSource source =
        tx::language_source(run->plan.options.task == taleverk::Task::Translate, run->plan.model_languages,
                            settings.selected_language, run->plan.options.language.value_or("auto"), std::nullopt);
    for (auto& p : paragraphs)
        p = tx::tidy_transcript_text(p, settings, !run->plan.options.vocabulary.empty(), source,
                                     run->plan.model_languages);
    const double audio_s = static_cast<double>(samples.size()) / 16000.0;
    const double elapsed = std::chrono::duration<double>(m.clock().now() - t0).count();
    log::info(kJobTarget, "Background transcription of {:.1f}s of audio in {} paragraphs took {:.1f}s ({:.1f}x real time)",
              audio_s, count_paragraphs(paragraphs), elapsed, elapsed > 0 ? audio_s / elapsed : 0.0);
    return join_paragraphs(paragraphs);
}

std::expected<void, std::string> TranscriptionJobQueue::run_job(std::int64_t id, const CancelFlag& cancel) {
    auto found = world_.history->get_entry_by_id(id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected("History entry " + std::to_string(id) + " not found");
    const HistoryEntry entry = **found;
    // Checked before the name is joined to the folder, so neither the read nor the later removal
    // can use a path made from an unfit name.
    if (!is_plain_file_name(entry.file_name))
        return std::unexpected("Failed to load audio: not a file name in the recordings folder: " + entry.file_name);
    const std::filesystem::path path = world_.history->recordings_dir() / entry.file_name;
    auto samples = read_wav(path);
    if (!samples) return std::unexpected("Failed to load audio: " + samples.error());
    if (samples->empty()) return std::unexpected(std::string("Recording has no audio samples"));

    tx::TranscriptionManager& m = *world_.manager;
    const settings::AppSettings settings = m.host().current_settings();
    // A model already loaded is enough; otherwise one must be selected and its path must be found.
    const bool local_available =
        m.model_is_loaded() || (!settings.selected_model.empty() && m.models().get_model_path(settings.selected_model));
    // The setting decides when it has a value. Without one, the cloud is used only when no local
    // model is available.
    const bool cloud = world_.cloud && (settings.sorvi.sky.paa ? *settings.sorvi.sky.paa : !local_available);

    std::string text;
    bool from_cloud = false;
    if (cloud) {
        bool cancelled = false;
        auto c = cloud_text(*samples, local_available, cancel, cancelled);
        // Returning success is enough, since run_next reports a cancelled job as finished.
        if (cancelled) return {};
        if (!c) return std::unexpected(c.error());
        if (*c) {
            text = std::move(**c);
            from_cloud = true;
        }
    }
    if (!from_cloud) {
        auto l = local_text(*samples, id, cancel);
        if (!l) return std::unexpected(l.error());
        if (cancel->load(std::memory_order_acquire)) return {};
        text = std::move(*l);
    }

    // Blank text is a failure and never reaches update_transcription, so a retry that hears
    // nothing does not overwrite the entry's text.
    if (sorvi_text::trim(text).empty()) return std::unexpected(std::string("Recording contains no speech"));
    if (cancel->load(std::memory_order_acquire)) return {};
    std::string final_text = text;
    std::optional<std::string> post, prompt;
    // Without a post-processor the plain text is stored, and the two optional values stay empty.
    if (world_.post_process) std::tie(final_text, post, prompt) = world_.post_process(text, settings, entry.post_process_requested);
    // The last look at the flag: a cancel that comes later no longer keeps the text from being
    // stored.
    if (cancel->load(std::memory_order_acquire)) return {};
    if (auto u = world_.history->update_transcription(id, final_text, post, prompt); !u) return std::unexpected(u.error());
    // Comes after the text is stored, so a failed or cancelled job keeps its audio and can be
    // retried. The retention choice is the one read when the job began.
    if (is_waiting_recording(entry.file_name) && settings.sorvi.privacy.audio_retention == ::sorvi::settings::AudioRetention::Off) remove_file_quietly(path);
    return {};
}

}  // namespace managers::transcription_jobs
