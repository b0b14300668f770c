/*
 * Keeps the microphone stream and turns what it captures into one vector of samples per recording.
 * A start opens or reuses the stream, lends the voice detector to a new sink and hands that sink
 * to the capture engine; a stop gets the sink back, takes detector and samples out of it and may
 * schedule the stream's closing. Injected recordings use the same sink and state but bypass the
 * engine. Where the locks nest, state_mu_ comes before stream_open_mu_, and that before
 * recorder_mu_. Generation counters let a delayed close or a slow stop notice that it has been
 * overtaken.
 */
#include "managers/audio/audio.h"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

#include "audio_toolkit/vad/smoothed.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/shell/events.h"

namespace managers::audio {
namespace {

namespace log = platform::log;
namespace cap = orvik_recorder::capture;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string human(Clock::duration d) { return cap::human(std::chrono::duration_cast<std::chrono::nanoseconds>(d)); }

// An unanswered query is kept apart from false, since undo_mute works from the same three values.
std::string mute_text(std::optional<bool> v) { return v ? (*v ? "true" : "false") : "undetermined"; }

constexpr std::chrono::seconds kIdleClose{30};

}  // namespace

// Hands blocks to a callback on a thread of its own through a bounded queue
// that drops when full, so the delivery thread never waits for the callback.
struct AudioRecordingManager::Forwarder {
    // The thread starts in the body, after every member it uses has been built. warn_on_drop
    // decides whether a full queue is worth a log line.
    Forwarder(std::string name, std::size_t capacity, std::function<void(std::vector<float>)> fn, bool warn_on_drop)
        : capacity_(capacity), fn_(std::move(fn)), warn_(warn_on_drop) {
        thread_ = platform::spawn_named(std::move(name), [this] { run(); });
    }
    // stop_ is set under the mutex so that the thread cannot miss it between testing its condition
    // and going to sleep. Blocks still queued are not delivered; only a callback already running
    // is waited for.
    ~Forwarder() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Copies the block, since the span belongs to the caller. When the queue is full the new block
    // is the one lost and the older ones keep their order: with capacity 64 and 64 waiting, the
    // 65th is dropped.
    void offer(std::span<const float> block) {
        bool dropped = false;
        {
            std::lock_guard lk(mu_);
            if (queue_.size() >= capacity_) {
                dropped = true;
            } else {
                queue_.emplace_back(block.begin(), block.end());
            }
        }
        if (dropped) {
            // The exchange lets only the first drop of this forwarder's life be logged, so a
            // callback that stays slow does not flood the log.
            if (warn_ && !warned_.exchange(true))
                log::warn(kTarget, "the live feed fell behind; blocks of microphone samples were dropped");
            return;
        }
        cv_.notify_one();
    }
    // Waits for an empty queue and for the running callback, because run() takes a block off the
    // queue before delivering it. It must not be called from the callback, which would then wait
    // for itself.
    void flush() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            std::vector<float> b = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same lock as the pop, so flush() never sees an empty queue while a
            // block is still on its way to the callback.
            busy_ = true;
            // The callback runs without the mutex; otherwise offer() would block the delivery
            // thread for as long as the callback takes.
            lk.unlock();
            try {
                fn_(std::move(b));
            } catch (...) {
                // A callback that throws loses its own block only; the loop goes on, and busy_ is
                // still cleared below so that flush() can return.
                log::error(kTarget, "a microphone callback failed: {}", platform::current_exception_text());
            }
            lk.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }
    std::size_t capacity_;
    std::function<void(std::vector<float>)> fn_;
    bool warn_;
    std::atomic<bool> warned_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<float>> queue_;
    bool stop_ = false;
    bool busy_ = false;
    std::thread thread_;
};

// Looks for "closed" in the state file of each entry under root, a substring search because the
// word follows a label and padding, as in "state:      closed". A missing root gives no entries
// and an unreadable file gives empty text, so both count as open.
bool lid_closed_from_proc(const std::filesystem::path& root) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        std::ifstream in(entry.path() / "state");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("closed") != std::string::npos) return true;
    }
    return false;
}

// Only a capture cause can name a kind. An error without one, or with a kind not listed here,
// comes out as "unknown".
std::string recording_error_kind(const AudioError& e) {
    if (!e.capture) return "unknown";
    switch (e.capture->kind) {
        case cap::RecorderErrorKind::PermissionDenied: return "microphone_permission_denied";
        case cap::RecorderErrorKind::DeviceUnavailable: return "no_input_device";
        default: return "unknown";
    }
}

// The two callbacks capture copies of what they call, not this, so the forwarder threads never
// reach into the manager. A dropped level goes unreported, while a dropped block of the live feed
// is warned of once.
AudioRecordingManager::AudioRecordingManager(AudioDeps deps, SamplesCallback samples) : deps_(std::move(deps)) {
    if (!deps_.clock) deps_.clock = platform::default_clock();
    auto emit = deps_.emit_mic_levels;
    levels_ = std::make_shared<Forwarder>(
        "orvik-mic-level", 64, [emit](std::vector<float> l) { if (emit) emit(l); }, false);
    if (samples)
        samples_ = std::make_shared<Forwarder>(
            "orvik-live-feed", 512, [samples](std::vector<float> b) { samples(b); }, true);
}

// Takes the recorder out under its mutex and closes it with the mutex released. A recording still
// running is ended by close_recorder and its samples are discarded.
AudioRecordingManager::~AudioRecordingManager() {
    std::optional<Recorder> rec;
    {
        std::lock_guard lk(recorder_mu_);
        rec = std::move(recorder_);
        recorder_.reset();
    }
    if (rec) close_recorder(std::move(*rec));
}

// An explicit mode wins over the saved setting. In always-on mode the stream is opened here, and a
// failure to open it fails the whole creation.
std::expected<std::shared_ptr<AudioRecordingManager>, AudioError> AudioRecordingManager::create(
    AudioDeps deps, SamplesCallback samples, std::optional<MicrophoneMode> mode) {
    // The settings are read first because deps is moved from on the next line.
    auto s = settings::get_settings(*deps.settings);
    std::shared_ptr<AudioRecordingManager> m(new AudioRecordingManager(std::move(deps), std::move(samples)));
    m->mode_ = mode.value_or(s.always_on_microphone ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand);
    m->channel_ = s.selected_channel;
    if (m->mode_ == MicrophoneMode::AlwaysOn)
        if (auto r = m->start_microphone_stream(); !r) return std::unexpected(r.error());
    return m;
}

void AudioRecordingManager::sleep_for(std::chrono::nanoseconds d) { deps_.clock->sleep_for(d); }

MicrophoneMode AudioRecordingManager::mode() const {
    std::lock_guard lk(mode_mu_);
    return mode_;
}

bool AudioRecordingManager::stream_open() const {
    std::lock_guard lk(stream_open_mu_);
    return stream_open_;
}

std::optional<std::uint16_t> AudioRecordingManager::channel() const {
    std::lock_guard lk(channel_mu_);
    return channel_;
}

// Returns once what was queued has been delivered. levels_ exists for the manager's whole life,
// samples_ only when a callback was given.
void AudioRecordingManager::flush_callbacks() {
    levels_->flush();
    if (samples_) samples_->flush();
}

// ----- device resolution -----

void AudioRecordingManager::clear_device_cache() {
    std::lock_guard lk(device_cache_mu_);
    device_cache_.reset();
}

// Turns the configured microphone name into a device id; an empty id stands for the system
// default. It tries the cache first, then the backend's list. The result also says whether the id
// came from the cache, where it may be stale, and whether the chosen microphone was absent from
// the list.
ResolvedDevice AudioRecordingManager::resolve_device(const settings::AppSettings& s) {
    bool lid_closed = false;
    if (s.clamshell_microphone) {
        const auto t0 = Clock::now();
        // The lid is queried only when a clamshell microphone is configured, as the answer would
        // change nothing otherwise.
        lid_closed = deps_.lid_closed && deps_.lid_closed();
        log::debug(kTarget, "device resolve: clamshell_check={} (clamshell={})", human(Clock::now() - t0), lid_closed);
    }
    const std::optional<std::string>& wanted = lid_closed ? s.clamshell_microphone : s.selected_microphone;
    const bool from_selected = !lid_closed;
    if (!wanted) {
        log::debug(kTarget, "device resolve: no mic configured -> system default");
        return {};
    }
    {
        std::lock_guard lk(device_cache_mu_);
        // The cache holds a single name and id pair. Comparing the name makes a changed setting,
        // or a change of the lid, miss and look the device up again.
        if (device_cache_ && device_cache_->first == *wanted) {
            log::debug(kTarget, "device resolve: cache hit for '{}'", *wanted);
            return {device_cache_->second, std::nullopt, true};
        }
    }
    const auto t0 = Clock::now();
    std::optional<std::string> found;
    bool listed = false;
    try {
        auto list = deps_.backend->list_devices();
        if (!list) {
            log::debug(kTarget, "Failed to list devices, using default: {}", list.error().message);
        } else {
            listed = true;
            // Where several devices share the name, the first one listed is taken.
            for (const auto& d : *list)
                if (d.name == *wanted) {
                    found = d.id;
                    break;
                }
        }
    } catch (...) {
        // An exception counts as a failed listing: the caller gets the default device instead of
        // an error.
        log::warn(kTarget, "Listing the microphones panicked (a device left); using the default");
    }
    log::debug(kTarget, "device resolve: enumerate={} (found={})", human(Clock::now() - t0), found.has_value());
    if (found) {
        std::lock_guard lk(device_cache_mu_);
        device_cache_ = std::make_pair(*wanted, *found);
        return {found, std::nullopt, false};
    }
    ResolvedDevice r;
    // The name is reported missing only when the list was really read and the name is the ordinary
    // selection. A failed listing or an absent clamshell microphone must not make
    // start_microphone_stream clear the user's choice.
    if (listed && from_selected) r.missing = *wanted;
    return r;
}

// ----- the stream -----

std::expected<AudioRecordingManager::Recorder, cap::CaptureError> AudioRecordingManager::open_recorder(
    const std::optional<std::string>& device, std::optional<std::uint16_t> channel, std::size_t frames_per_chunk) {
    // Each attempt builds a new Recorder with its own failure flag. The error callback copies the
    // pointer to the flag rather than referring to rec, which is moved out on return.
    auto attempt = [&](cap::ChannelSelection sel) -> std::expected<Recorder, cap::CaptureError> {
        Recorder rec;
        cap::CaptureRequest req;
        req.frames_per_chunk = frames_per_chunk;
        req.device_id = device;
        // The rate behind sample counts further down, such as the padding in stop_recording: 16000
        // samples are one second.
        req.sample_rate = 16000;
        req.channels = sel;
        req.signal_recording = false;
        auto failed = rec.failed;
        auto engine = cap::CaptureEngine<AudioSink>::open(
            deps_.backend, req, [failed](cap::CaptureError) { failed->store(true); }, deps_.deadlines);
        if (!engine) return std::unexpected(engine.error());
        rec.engine = std::move(*engine);
        return rec;
    };
    auto r = attempt(channel ? cap::ChannelSelection::single(*channel) : cap::ChannelSelection::average());
    // Only a bad channel choice falls back to averaging, for instance a saved channel that the
    // present microphone lacks. Every other error goes back to the caller unchanged.
    if (!r && r.error().kind == cap::RecorderErrorKind::InvalidChannel) {
        log::warn(kTarget, "{}; averaging all input channels instead", r.error().display());
        r = attempt(cap::ChannelSelection::average());
    }
    return r;
}

// Puts the output back as apply_mute found it, and does nothing when no mute is applied, so it may
// be called at any time. If the output was already muted it stays muted; if it was unmuted, or its
// state could not be read, it is unmuted.
void AudioRecordingManager::undo_mute(bool with_log) {
    std::lock_guard lk(applied_mute_mu_);
    if (!applied_mute_) return;
    const std::optional<bool> prev = applied_mute_->previous;
    if (prev != true && deps_.host) (void)deps_.host->set_output_muted(false);
    applied_mute_.reset();
    if (with_log) log::debug(kTarget, "Mute removed (restored prev_muted={})", mute_text(prev));
}

// Makes sure a working stream is open. stream_open_mu_ is held throughout, so two callers cannot
// both open the device, and stream_open_ turns true only after the recorder is stored, so every
// error return leaves it false.
std::expected<void, AudioError> AudioRecordingManager::start_microphone_stream() {
    std::lock_guard open_lk(stream_open_mu_);
    if (stream_open_) {
        std::optional<Recorder> old;
        {
            std::lock_guard lk(recorder_mu_);
            // The flag is set by the engine's error callback, by a stop that went wrong and by
            // switch_microphone. A flagged stream still counts as open but is replaced here.
            if (recorder_ && !recorder_->failed->load()) {
                log::trace(kTarget, "Microphone stream already active");
                return {};
            }
        }
        log::warn(kTarget, "Microphone stream failed; reopening");
        undo_mute(false);
        {
            std::lock_guard lk(recorder_mu_);
            old = std::move(recorder_);
            recorder_.reset();
        }
        if (old) close_recorder(std::move(*old));
        stream_open_ = false;
        // The cached id may name the device that has just failed or left, so the reopening looks
        // it up anew.
        clear_device_cache();
    }
    const auto started = Clock::now();
    undo_mute(false);
    const auto s = settings::get_settings(*deps_.settings);

    auto t0 = Clock::now();
    ResolvedDevice resolved = resolve_device(s);
    const auto d_resolve = Clock::now() - t0;

    t0 = Clock::now();
    // The detector must be in place before the device opens, because its frame size becomes the
    // size of the chunks the engine delivers.
    if (auto r = preload_vad(); !r) return std::unexpected(r.error());
    std::size_t frame_size = 0;
    {
        // A lent detector has left its frame size in the slot, so the stream can be opened even
        // while a sink holds the detector itself.
        std::lock_guard lk(vad_mu_);
        if (auto* h = std::get_if<VadHandle>(&vad_))
            frame_size = h->detector->frame_size();
        else if (auto* l = std::get_if<Lent>(&vad_))
            frame_size = l->frame_size;
    }
    const auto d_vad = Clock::now() - t0;

    const std::optional<std::uint16_t> ch = channel();
    t0 = Clock::now();
    auto rec = open_recorder(resolved.device, ch, frame_size);
    // A cached id may be stale, so it earns one more try with a fresh lookup. An id just listed,
    // or the default device, is not tried again.
    if (!rec && resolved.from_cache) {
        log::warn(kTarget, "Recorder open failed ({}); re-resolving device and retrying once", rec.error().display());
        clear_device_cache();
        resolved = resolve_device(s);
        rec = open_recorder(resolved.device, ch, frame_size);
    }
    const auto d_open = Clock::now() - t0;
    if (!rec) return std::unexpected(AudioError::from(rec.error()));

    log::debug(kTarget, "mic stream breakdown: device_resolve={} vad_ensure={} open={}", human(d_resolve), human(d_vad),
               human(d_open));
    {
        std::lock_guard lk(recorder_mu_);
        recorder_ = std::move(*rec);
    }
    stream_open_ = true;
    // The chosen microphone was absent and the default opened in its place, so the saved choice is
    // cleared. This waits for a successful open; a failed one leaves the setting alone.
    if (resolved.missing) {
        // One locked change, so a choice the user makes meanwhile is not undone.
        bool cleared = false;
        auto r = settings::update_settings_if(*deps_.settings, [&](settings::AppSettings& st) {
            if (st.selected_microphone != resolved.missing) return false;
            st.selected_microphone.reset();
            cleared = true;
            return true;
        });
        // The event goes out only when the setting was really cleared and the update succeeded, so
        // listeners are not told of a change that did not happen.
        if (r && cleared && deps_.events)
            deps_.events->emit("settings-changed", {{"setting", "selected_microphone"}, {"value", "Default"}});
    }
    log::info(kTarget, "Microphone stream initialized in {}", human(Clock::now() - started));
    return {};
}

// Takes the recorder by value, so it is gone when this returns, even if closing fails. A running
// recording is stopped first, which lets its detector go back to the slot. recording_active_mu_ is
// held meanwhile so that apply_mute cannot mute the output for a recording that is ending.
void AudioRecordingManager::close_recorder(Recorder rec) {
    {
        std::lock_guard lk(recording_active_mu_);
        if (recording_active_) {
            (void)stop_and_collect(rec);
            recording_active_ = false;
        }
    }
    if (auto r = rec.engine->close(); !r) log::warn(kTarget, "Closing the microphone failed: {}", r.error().display());
}

// Does nothing on a closed stream. The callers here hold state_mu_ and have seen the state Idle,
// which keeps a recording from being cut off. The mute is lifted before the device is released.
void AudioRecordingManager::stop_microphone_stream() {
    std::lock_guard open_lk(stream_open_mu_);
    if (!stream_open_) return;
    undo_mute(false);
    std::optional<Recorder> rec;
    {
        std::lock_guard lk(recorder_mu_);
        rec = std::move(recorder_);
        recorder_.reset();
    }
    if (rec) close_recorder(std::move(*rec));
    stream_open_ = false;
    log::debug(kTarget, "Microphone stream stopped");
}

void AudioRecordingManager::schedule_idle_close() { schedule_close(kIdleClose); }

// A start (or another close) in between keeps the stream.
void AudioRecordingManager::schedule_close(std::chrono::nanoseconds after) {
    // The close remembers its own number and is void once the counter moves on. If it gets 7 and a
    // recording starts ten seconds later, the counter reads 8 when the thread wakes, and the
    // stream stays open.
    const std::uint64_t gen = ++stream_generation_;
    // The detached thread holds only a weak pointer, so a waiting close does not keep the manager
    // alive. The clock is copied because the thread sleeps on it before it has the manager.
    std::weak_ptr<AudioRecordingManager> weak = weak_from_this();
    auto clock = deps_.clock;
    platform::spawn_named("orvik-idle-close", [weak, gen, clock, after] {
        if (after > std::chrono::nanoseconds(0)) clock->sleep_for(after);
        auto self = weak.lock();
        if (!self) return;
        // Held across the check and the stop, so no recording can start between them. The lock is
        // declared after self and so released first, before what may be the last reference goes.
        std::lock_guard lk(self->state_mu_);
        if (self->stream_generation_.load() != gen || self->state_.kind != RecordingState::Kind::Idle) return;
        if (after > std::chrono::nanoseconds(0))
            log::info(kTarget, "Closing idle microphone stream after {}", cap::human(after));
        self->stop_microphone_stream();
    }).detach();
}

// ----- the detector -----

std::expected<VadHandle, AudioError> AudioRecordingManager::make_vad(VadBackend backend) {
    if (!deps_.make_detector) return std::unexpected(AudioError::of("VAD is not available"));
    auto inner = deps_.make_detector(backend);
    if (!inner) return std::unexpected(AudioError::of(inner.error()));
    const std::size_t fs = (*inner)->frame_size();
    if (fs == 0) audio_toolkit::vad::frame_size_is_zero();
    VadHandle h;
    h.detector = std::make_unique<audio_toolkit::vad::SmoothedVad>(std::move(*inner), 450, 450, 60);
    // The normal and the long hangover are stored in frames, so they depend on the detector's
    // frame size. With frames of 480 samples at 16000 a second, each lasts 30 ms: 450 ms is 15
    // frames and 1650 ms is 55.
    h.normal_hangover_frames = audio_toolkit::vad::frames_for_ms(450, fs);
    h.long_hangover_frames = audio_toolkit::vad::frames_for_ms(1650, fs);
    log::info(kTarget, "Initialized {} VAD backend ({} samples/frame)", strict_json::enum_name(backend), fs);
    return h;
}

// Fills the slot only when it is empty; a lent detector counts as present, so no second one is
// built beside it. vad_mu_ is held during the build to keep two callers from both building. A
// failure leaves the slot empty, and the next call tries again.
std::expected<void, AudioError> AudioRecordingManager::preload_vad() {
    std::lock_guard lk(vad_mu_);
    if (!std::holds_alternative<Empty>(vad_)) return {};
    const auto s = settings::get_settings(*deps_.settings);
    auto h = make_vad(s.vad_backend);
    if (!h) return std::unexpected(h.error());
    vad_ = std::move(*h);
    return {};
}

// Moves the detector out to a new recording and leaves a Lent marker behind. The caller must have
// made sure that no recording is running, since a marker found here is taken to mean that the
// detector is lost.
std::expected<VadHandle, AudioError> AudioRecordingManager::take_vad() {
    {
        std::lock_guard lk(vad_mu_);
        if (std::holds_alternative<Lent>(vad_)) {
            log::warn(kTarget, "The last recording did not return its VAD detector; reloading it");
            vad_ = Empty{};
        }
    }
    // Called with vad_mu_ released, because preload_vad locks it itself. The slot is therefore
    // examined again afterwards.
    if (auto r = preload_vad(); !r) return std::unexpected(r.error());
    std::lock_guard lk(vad_mu_);
    if (auto* h = std::get_if<VadHandle>(&vad_)) {
        VadHandle out = std::move(*h);
        // This assignment ends the life of the handle h points to, so the frame size is read from
        // out, and h must not be used any more.
        vad_ = Lent{out.detector->frame_size()};
        return out;
    }
    return std::unexpected(AudioError::of("VAD is not available"));
}

// Replaces whatever the slot holds, usually the Lent marker. The detector of an injected recording
// ends up here as well and serves the next ordinary one.
void AudioRecordingManager::return_vad(VadHandle handle) {
    std::lock_guard lk(vad_mu_);
    vad_ = std::move(handle);
}

// ----- recordings -----

std::unique_ptr<AudioSink> AudioRecordingManager::make_sink(VadHandle handle, std::uint8_t mode,
                                                           std::optional<platform::Sender<Ready>> ready) {
    // The sink's callbacks own shares of the forwarders, so these live at least as long as the
    // sink that feeds them.
    auto levels = levels_;
    auto samples = samples_;
    std::function<void(std::span<const float>)> tap = deps_.take_tap ? deps_.take_tap() : nullptr;
    return std::make_unique<AudioSink>(
        std::move(handle), mode, [levels](std::vector<float> l) { levels->offer(l); },
        [samples, tap](std::span<const float> s) {
            // Offering to the forwarder never waits for the callback, but the tap runs directly on
            // the thread that delivers the samples and has to be quick.
            if (samples) samples->offer(s);
            if (tap) tap(s);
        },
        std::move(ready), deps_.mark_first_stored);
}

// Goes from Idle to Recording, with state_mu_ held over the opening of the device, so a stop or
// cancel arriving meanwhile waits for the outcome. On each failure the state stays Idle. A sink
// that was built but not used gives its detector back.
std::expected<void, AudioError> AudioRecordingManager::try_start_recording(const std::string& binding_id,
                                                                           std::uint8_t vad_mode,
                                                                           std::optional<platform::Sender<Ready>> ready) {
    std::lock_guard state_lk(state_mu_);
    if (state_.kind != RecordingState::Kind::Idle) return std::unexpected(AudioError::of("Already recording"));
    // Voids any idle close still waiting, so it cannot shut the stream under this recording.
    ++stream_generation_;
    bool retried = false;
    for (;;) {
        if (auto r = start_microphone_stream(); !r) {
            log::error(kTarget, "Failed to open microphone stream: {}", r.error().display());
            return std::unexpected(r.error());
        }
        auto handle = take_vad();
        if (!handle) return std::unexpected(handle.error());
        // ready is passed as a copy, because a second round of the loop needs it again.
        auto sink = make_sink(std::move(*handle), vad_mode, ready);
        std::unique_lock rec_lk(recorder_mu_);
        if (!recorder_) {
            // The sink owns the detector by now. Without this the slot would keep its Lent marker
            // and the next start would have to load a new one.
            if (auto h = sink->abandon()) return_vad(std::move(*h));
            log::error(kTarget, "Recorder not available");
            return std::unexpected(AudioError::of("Recorder not available"));
        }
        auto started = recorder_->engine->start(std::move(sink));
        if (!started) {
            if (auto h = started.error().sink->abandon()) return_vad(std::move(*h));
            const cap::CaptureError& e = started.error().error;
            // A stream can look healthy until it is used, so one failed start leads to one
            // reopening. AlreadyRecording is excluded because it does not point to a broken
            // device.
            if (!retried && e.kind != cap::RecorderErrorKind::AlreadyRecording) {
                log::warn(kTarget, "Microphone failed before this recording ({}); reopening", e.display());
                recorder_->failed->store(true);
                // start_microphone_stream locks recorder_mu_ itself, so going round the loop with
                // it held would deadlock. The flag set above makes that call replace the recorder.
                rec_lk.unlock();
                retried = true;
                continue;
            }
            return std::unexpected(AudioError{"Failed to start recorder", e});
        }
        rec_lk.unlock();
        ++recording_generation_;
        {
            std::lock_guard lk(recording_active_mu_);
            // From here on apply_mute takes effect; before this it returns without muting.
            recording_active_ = true;
        }
        state_ = {RecordingState::Kind::Recording, binding_id};
        recording_flag_ = true;
        log::debug(kTarget, "Recording requested for binding {}", binding_id);
        return {};
    }
}

// Ends the engine's capture, puts the detector back and returns the samples. The caller must
// either hold recorder_mu_ or have moved rec out. An empty optional means only that the engine
// could not stop; a capture cut short still yields the audio it has.
std::optional<std::vector<float>> AudioRecordingManager::stop_and_collect(Recorder& rec) {
    auto report = rec.engine->stop();
    if (!report) {
        log::error(kTarget, "Failed to stop recording: {}", report.error().display());
        last_capture_all_zero_ = false;
        // NotRecording says nothing against the device. After any other error the stream is
        // marked, and the next start reopens it.
        if (report.error().kind != cap::RecorderErrorKind::NotRecording) rec.failed->store(true);
        std::lock_guard lk(vad_mu_);
        // The sink did not come back, and the detector with it, so the slot is emptied and the
        // next preload_vad builds a new one.
        vad_ = Empty{};
        return std::nullopt;
    }
    if (report->outcome == cap::Outcome::Failed) {
        rec.failed->store(true);
        log::warn(kTarget, "Recording cut short by a microphone failure; keeping the audio before it: {}",
                  report->failure->display());
    } else if (report->outcome == cap::Outcome::SinkPanicked) {
        log::error(kTarget, "Recording cut short; audio processing panicked: {}", report->panic);
    }
    if (report->dropped_frames > 0)
        log::warn(kTarget, "Recording completed after dropping {} microphone frames", report->dropped_frames);
    auto done = report->sink->finish();
    // The samples are still returned. The flag affects the next recording, and
    // last_capture_all_zero_ keeps the finding for this one.
    if (done.only_zeros) {
        rec.failed->store(true);
        log::warn(kTarget, "Microphone sent only zeros; reopening it before the next recording");
    }
    if (done.vad) return_vad(std::move(*done.vad));
    last_capture_all_zero_ = done.only_zeros;
    return std::move(done.samples);
}

// An empty optional means that no injected recording was running, which is how stop_recording and
// cancel_recording know to turn to the engine. One that captured nothing still returns a vector.
std::optional<std::vector<float>> AudioRecordingManager::finish_injected() {
    std::unique_ptr<AudioSink> sink;
    {
        std::lock_guard lk(injected_mu_);
        sink = std::move(injected_);
        if (sink && !injected_pending_.empty()) {  // the zero-padded last chunk
            // The true length is noted before padding: 100 samples left over with frames of 512 go
            // out as 512, with real at 100.
            const std::size_t real = injected_pending_.size();
            injected_pending_.resize(injected_frame_, 0.0f);
            sink->on_chunk(injected_pending_, real, 1);
        }
        injected_pending_.clear();
    }
    if (!sink) return std::nullopt;
    // Runs outside injected_mu_. The sink has already been moved out, so a push arriving now is
    // answered with "stopped".
    auto done = sink->finish();
    if (done.vad) return_vad(std::move(*done.vad));
    last_capture_all_zero_ = done.only_zeros;
    return std::move(done.samples);
}

void AudioRecordingManager::after_recording() {
    // An always-on stream stays open between recordings; only on-demand mode gives the device
    // back.
    if (mode() != MicrophoneMode::OnDemand) return;
    const auto s = settings::get_settings(*deps_.settings);
    // The take's samples do not wait for the device's release.
    schedule_close(s.lazy_stream_close ? std::chrono::nanoseconds(kIdleClose) : std::chrono::nanoseconds(0));
}

// observed_cancel is the cancel generation as the caller knew it; a different value now means the
// recording was cancelled. The result is empty for a cancelled recording or one that is not this
// binding's, while a stop that captured nothing returns an empty vector.
std::optional<std::vector<float>> AudioRecordingManager::stop_recording(const std::string& binding_id,
                                                                         std::uint64_t observed_cancel) {
    ++recording_generation_;
    {
        std::lock_guard lk(state_mu_);
        if (state_.kind != RecordingState::Kind::Recording || state_.binding_id != binding_id) return std::nullopt;
        // Stopping refuses new starts and leaves the collecting to this call. state_mu_ is then
        // released, so that cancel_recording can get through during the buffer below.
        state_.kind = RecordingState::Kind::Stopping;
        recording_flag_ = true;
    }
    const auto s = settings::get_settings(*deps_.settings);
    if (s.extra_recording_buffer_ms > 0) {
        log::debug(kTarget, "Extra recording buffer: sleeping {}ms before stopping", s.extra_recording_buffer_ms);
        const auto until = deps_.clock->now() + std::chrono::milliseconds(s.extra_recording_buffer_ms);
        for (auto now = deps_.clock->now(); now < until; now = deps_.clock->now()) {
            if (cancel_generation_.load() != observed_cancel) {
                log::debug(kTarget, "Recording stop cancelled during extra buffer");
                break;
            }
            // Sleeps in steps of at most 25 ms so that a cancel is noticed soon. A buffer of 60 ms
            // is waited out in steps ending at 25, 50 and 60 ms.
            deps_.clock->sleep_until(std::min(until, now + 25ms));
        }
    }
    std::optional<std::vector<float>> samples = finish_injected();
    bool injected = samples.has_value();
    if (!injected) {
        std::lock_guard lk(recorder_mu_);
        if (!recorder_) {
            log::error(kTarget, "Recorder not available");
            last_capture_all_zero_ = false;
        } else {
            samples = stop_and_collect(*recorder_);
        }
    }
    {
        // Cleared before the state returns to Idle. In the other order a new recording could start
        // in between and have its own flag wiped here.
        std::lock_guard lk(recording_active_mu_);
        recording_active_ = false;
    }
    {
        std::lock_guard lk(state_mu_);
        state_ = {};
        recording_flag_ = false;
    }
    if (!injected) after_recording();
    // Checked only after collecting, so that even a cancelled stop ends the capture and gets the
    // detector back; just the samples are discarded.
    if (cancel_generation_.load() != observed_cancel) {
        log::debug(kTarget, "Recording stop cancelled; discarding captured samples");
        return std::nullopt;
    }
    // Every kept block has reached the live consumers before the caller
    // tells them how long the take is.
    if (samples_) samples_->flush();
    std::vector<float> out = samples.value_or(std::vector<float>{});
    // A take shorter than one second is filled up with silence to 1.25 seconds: 8000 samples
    // become 20000, 12000 of them zeros. A take of 16000 or more is left alone, and an empty one
    // stays empty.
    if (!out.empty() && out.size() < 16000) out.resize(20000, 0.0f);
    return out;
}

void AudioRecordingManager::cancel_recording() {
    ++recording_generation_;
    // Raised before waiting for state_mu_, so a stop in its extra buffer sees the cancel at its
    // next check.
    ++cancel_generation_;
    std::unique_lock lk(state_mu_);
    switch (state_.kind) {
        case RecordingState::Kind::Recording: {
            state_ = {};
            recording_flag_ = false;
            lk.unlock();
            // The samples are thrown away, but the sink is still finished, because that is what
            // returns the detector to its slot.
            if (!finish_injected()) {
                {
                    std::lock_guard rl(recorder_mu_);
                    if (recorder_) (void)stop_and_collect(*recorder_);
                }
                {
                    std::lock_guard al(recording_active_mu_);
                    recording_active_ = false;
                }
                after_recording();
            }
            return;
        }
        case RecordingState::Kind::Stopping:
            // The raised generation is enough: the running stop compares it and discards its own
            // samples. Collecting here too would stop the engine twice.
            log::debug(kTarget, "Cancellation requested while recording is stopping");
            return;
        case RecordingState::Kind::Idle: return;
    }
}

// ----- the output's mute -----

void AudioRecordingManager::apply_mute() {
    // Held to the end so that close_recorder cannot finish the recording between the check and the
    // mute, which would leave the output muted with no recording. Injected recordings do not set
    // recording_active_, so they never mute the output.
    std::lock_guard active(recording_active_mu_);
    std::lock_guard lk(applied_mute_mu_);
    // A second call must not get past this test: it would read the output as muted, store that as
    // the earlier state, and undo_mute would then leave it muted.
    if (applied_mute_ || !recording_active_ || !deps_.host) return;
    std::optional<bool> prev;
    // A failed query leaves prev empty, which undo_mute treats like an unmuted output.
    if (auto m = deps_.host->output_muted()) prev = *m;
    applied_mute_ = AppliedMute{prev};
    (void)deps_.host->set_output_muted(true);
    log::debug(kTarget, "Mute applied (prev_muted={})", mute_text(prev));
}

void AudioRecordingManager::remove_mute() { undo_mute(true); }

// ----- reconfiguration -----

std::expected<void, AudioError> AudioRecordingManager::set_selected_channel(std::optional<std::uint16_t> ch) {
    // Held until the end so that no recording starts while the stream is down. If the stream is
    // closed, only the number is stored, and the next opening uses it.
    std::lock_guard state_lk(state_mu_);
    if (state_.kind != RecordingState::Kind::Idle)
        return std::unexpected(AudioError::of("Cannot change the input channel while recording"));
    const bool was_open = stream_open();
    if (was_open) {
        ++stream_generation_;
        stop_microphone_stream();
    }
    std::optional<std::uint16_t> old;
    {
        std::lock_guard lk(channel_mu_);
        old = channel_;
        channel_ = ch;
    }
    if (was_open) {
        if (auto r = start_microphone_stream(); !r) {
            std::lock_guard lk(channel_mu_);
            // The old channel comes back so that a failed change is not kept. The stream stays
            // closed until something starts it again.
            channel_ = old;
            return std::unexpected(r.error());
        }
    }
    return {};
}

std::expected<void, AudioError> AudioRecordingManager::switch_microphone() {
    // State is held so that no recording starts or stops in between; one
    // that runs keeps its stream, marked to reopen on the new microphone.
    std::lock_guard state_lk(state_mu_);
    // Cleared even when the stream is closed, so the next opening lists the devices again.
    clear_device_cache();
    if (!stream_open()) return {};
    if (state_.kind != RecordingState::Kind::Idle) {
        std::lock_guard lk(recorder_mu_);
        if (recorder_) recorder_->failed->store(true);
        return {};
    }
    ++stream_generation_;
    stop_microphone_stream();
    return start_microphone_stream();
}

// mode_ is written last: if the stream cannot be opened for always-on, the old mode stays in
// force. Asking for the current mode changes nothing.
std::expected<void, AudioError> AudioRecordingManager::update_mode(MicrophoneMode wanted) {
    const MicrophoneMode current = mode();
    if (current == MicrophoneMode::OnDemand && wanted == MicrophoneMode::AlwaysOn) {
        ++stream_generation_;
        if (auto r = start_microphone_stream(); !r) return std::unexpected(r.error());
    } else if (current == MicrophoneMode::AlwaysOn && wanted == MicrophoneMode::OnDemand) {
        // Held across the stop, so a recording that starts meanwhile keeps its stream.
        std::lock_guard state_lk(state_mu_);
        // If a recording is running, the stream is left to it. after_recording then finds
        // on-demand mode and schedules the close.
        if (state_.kind == RecordingState::Kind::Idle) {
            ++stream_generation_;
            stop_microphone_stream();
        }
    }
    std::lock_guard lk(mode_mu_);
    mode_ = wanted;
    return {};
}

// Swaps the detector and reopens an open stream with it, going back to the old detector if that
// fails. The new one is built before anything is touched, so a backend that cannot load leaves
// stream and slot as they were.
std::expected<void, AudioError> AudioRecordingManager::change_vad_backend(VadBackend backend) {
    std::lock_guard state_lk(state_mu_);
    if (state_.kind != RecordingState::Kind::Idle)
        return std::unexpected(AudioError::of("Cannot change the VAD backend while recording"));
    auto fresh = make_vad(backend);
    if (!fresh) return std::unexpected(fresh.error());
    const bool was_open = stream_open();
    ++stream_generation_;
    // An open stream delivers chunks of the old detector's frame size, so it has to be closed and
    // reopened for the new one.
    if (was_open) stop_microphone_stream();
    VadSlot old;
    {
        std::lock_guard lk(vad_mu_);
        old = std::move(vad_);
        vad_ = std::move(*fresh);
    }
    const std::string name(strict_json::enum_name(backend));
    if (!was_open) {
        log::info(kTarget, "VAD backend changed to {}", name);
        return {};
    }
    auto first = start_microphone_stream();
    if (first) {
        log::info(kTarget, "VAD backend changed to {}", name);
        return {};
    }
    {
        std::lock_guard lk(vad_mu_);
        vad_ = std::move(old);
    }
    if (auto again = start_microphone_stream(); !again)
        log::error(kTarget, "Failed to restore microphone stream after VAD backend change failed: {}",
                   again.error().display());
    // The first error is returned even when the old detector's stream came back, since the
    // requested change did not take place.
    return std::unexpected(
        AudioError{"Failed to reopen microphone with " + name + " VAD: " + first.error().display(), first.error().capture});
}

// ----- the injected recording -----

std::expected<void, AudioError> AudioRecordingManager::begin_injected_recording(VadHandle detector,
                                                                                const std::string& binding_id) {
    std::lock_guard state_lk(state_mu_);
    if (state_.kind != RecordingState::Kind::Idle) {
        // The detector was handed over for good, so a refusal puts it in the slot instead of
        // destroying it.
        return_vad(std::move(detector));
        return std::unexpected(AudioError::of("Already recording"));
    }
    // Read before the handle is moved into the sink. The size must not be zero, or the loop in
    // push_injected_samples would never end.
    const std::size_t frame = detector.detector ? detector.detector->frame_size() : 512;
    {
        std::lock_guard lk(injected_mu_);
        injected_ = make_sink(std::move(detector), 1, std::nullopt);
        injected_pending_.clear();
        injected_frame_ = frame;
    }
    ++recording_generation_;
    state_ = {RecordingState::Kind::Recording, binding_id};
    recording_flag_ = true;
    return {};
}

// Cuts blocks of any length into whole frames and keeps the rest for the next call. With frames of
// 512 and 300 samples waiting, a block of 1000 makes 1300: two frames go out and 276 samples
// remain.
std::expected<void, AudioError> AudioRecordingManager::push_injected_samples(std::span<const float> block) {
    std::lock_guard lk(injected_mu_);
    // Once a stop or cancel has taken the sink, this error tells the feeder to end.
    if (!injected_) return std::unexpected(AudioError::of("stopped"));
    injected_pending_.insert(injected_pending_.end(), block.begin(), block.end());
    std::size_t at = 0;
    while (injected_pending_.size() - at >= injected_frame_) {
        injected_->on_chunk(std::span<const float>(injected_pending_).subspan(at, injected_frame_), injected_frame_, 1);
        at += injected_frame_;
    }
    // Erased once after the loop, because the spans given to the sink point into this vector and
    // the rest needs to move only once.
    injected_pending_.erase(injected_pending_.begin(), injected_pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
}

}  // namespace managers::audio
