/*
 * Implements the audio host on libpulse: device listing, capture, blocking playback and output
 * mute. A Connection owns a threaded main loop and a context; blocking calls start an operation
 * under the main-loop lock, release it, and wait for a callback on the main-loop thread to fill in
 * the result. PulseHost reuses its Connection while that is good and looks devices up in a fresh
 * snapshot. Capture state lives in a StreamShared, which holds the Connection strongly while the
 * Connection refers back weakly. Samples reach the client on the main-loop thread, while device
 * loss and rate changes are reported through a separate event thread.
 */
#include "platform/audio/pulse_host.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/base/channel.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace platform::audio {
namespace {

constexpr std::string_view kTarget = "platform::audio::pulse";
constexpr std::string_view kHeadsetTarget = "orvik_recorder::backend::headset_pulse";

// Separates a server that cannot be reached from a device that is gone: PA_ERR_CONNECTIONREFUSED
// becomes HostUnavailable, PA_ERR_NOENTITY becomes DeviceNotAvailable. Codes without a case,
// PA_ERR_UNKNOWN among them, end as BackendError.
DeviceErrorKind kind_of_pa_error(int err) {
    switch (err) {
        case PA_ERR_ACCESS: return DeviceErrorKind::PermissionDenied;
        case PA_ERR_NOENTITY:
        case PA_ERR_KILLED: return DeviceErrorKind::DeviceNotAvailable;
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_INVALIDSERVER:
        case PA_ERR_AUTHKEY:
        case PA_ERR_VERSION: return DeviceErrorKind::HostUnavailable;
        case PA_ERR_INVALID: return DeviceErrorKind::InvalidInput;
        case PA_ERR_NOTSUPPORTED:
        case PA_ERR_NOTIMPLEMENTED: return DeviceErrorKind::UnsupportedOperation;
        case PA_ERR_TOOLARGE: return DeviceErrorKind::UnsupportedConfig;
        case PA_ERR_BUSY: return DeviceErrorKind::DeviceBusy;
        default: return DeviceErrorKind::BackendError;
    }
}

// Builds texts such as "PulseAudio: opening the record stream: No such entity". Where err comes
// from the context, callers read it while they hold the main-loop lock, since a later operation
// could replace it.
DeviceError pa_error(int err, std::string_view what) {
    return DeviceError::of(kind_of_pa_error(err), "PulseAudio: " + std::string(what) + ": " + pa_strerror(err));
}

// A timeout has no PulseAudio error code of its own, so it bypasses kind_of_pa_error and is
// reported as BackendError.
DeviceError timed_out(std::string_view what) {
    return DeviceError::of(DeviceErrorKind::BackendError, "PulseAudio: " + std::string(what) + ": timed out");
}

// The server numbers sources and sinks separately, so both can have index 3. Even ids for sources
// and odd ids for sinks keep them apart: source 3 is 6 and sink 3 is 7.
AudioDeviceId source_id(uint32_t index) { return index * 2; }
AudioDeviceId sink_id(uint32_t index) { return index * 2 + 1; }

// What one listing knows of a device.
struct Record {
    DeviceInfo info;
    uint32_t index = PA_INVALID_INDEX;
    pa_sample_spec spec{};
    std::string monitor_source;  // a sink's monitor
    // Stays PA_INVALID_INDEX for a device without a card, so two such devices must not be taken as
    // sharing one.
    uint32_t card = PA_INVALID_INDEX;
    // Empty when the server does not give the property. take_headset uses both to pair a headset's
    // microphone with its output.
    std::string bus, device_string;
};

// A missing list and a missing key both give "", so code that compares two results has to rule out
// empty ones first.
std::string prop(const pa_proplist* p, const char* key) {
    const char* v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? v : "";
}

std::string opt_text(const char* s) { return s ? s : ""; }

// A one-shot result filled by a callback on the main-loop thread.
template <class T>
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // A PulseAudio error code, with 0 for success.
    int error = 0;
    // Callbacks fill this without taking mu, so they must do it before finish; the mutex in finish
    // and wait then makes the value visible to the waiting thread.
    T value{};
    void finish(int err = 0) {
        {
            std::lock_guard lk(mu);
            error = err;
            done = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds t) {
        std::unique_lock lk(mu);
        // The predicate covers a callback that finished before the wait began, as well as spurious
        // wakeups.
        return cv.wait_for(lk, t, [&] { return done; });
    }
    bool finished() {
        std::lock_guard lk(mu);
        return done;
    }
};

// Runs error callbacks off the main-loop thread, in order.
class EventThread {
public:
    EventThread() {
        auto [tx, rx] = make_channel<std::function<void()>>();
        tx_ = std::move(tx);
        // One thread takes the jobs from the channel one after another, which keeps reports in the
        // order they were posted. The loop ends when recv yields nothing.
        thread_ = spawn_named("pulse-events", [rx = std::move(rx)]() mutable {
            while (auto job = rx.recv()) (*job)();
        });
    }
    ~EventThread() {
        // Dropping the sender closes the channel and lets the loop end. It has to come before the
        // join, which would otherwise wait for a thread that is itself waiting for jobs.
        tx_.reset();
        // A job holds a stream's shared state while it runs, and through it the Connection. If
        // that is the last reference, this destructor runs on the event thread itself, which
        // cannot join itself and is detached instead.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else if (thread_.joinable())
            thread_.join();
    }
    void post(std::function<void()> job) { tx_.send(std::move(job)); }

private:
    Sender<std::function<void()>> tx_;
    std::thread thread_;
};

struct StreamShared;

class Connection {
public:
    static std::expected<std::shared_ptr<Connection>, DeviceError> open(const PulseOptions& options);
    ~Connection();

    // Also true while the context is still connecting; open is what waits for PA_CONTEXT_READY.
    // The state is atomic, so this can be read without the main-loop lock.
    bool good() const { return PA_CONTEXT_IS_GOOD(state_.load()); }
    // Must not be called on the main-loop thread, where callbacks already run with this lock held.
    // Calls that touch the context or its streams from other threads need it.
    void lock() { pa_threaded_mainloop_lock(ml_); }
    void unlock() { pa_threaded_mainloop_unlock(ml_); }
    pa_context* ctx() const { return ctx_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    EventThread& events() { return events_; }

    // Starts an operation under the lock and waits for its callback.
    template <class T, class Start>
    std::expected<T, DeviceError> run(std::string_view what, Start start) {
        // The callback gets a pointer to this local, so the function may not return while the
        // callback can still run. The steps after the wait see to that. It must not be called from
        // a callback: the main-loop thread would be waiting for a reply that only it can deliver.
        Waiter<T> w;
        lock();
        pa_operation* op = start(ctx_, &w);
        if (!op) {
            // Read before unlocking, while no other operation can change the context's last error.
            const int err = pa_context_errno(ctx_);
            unlock();
            return std::unexpected(pa_error(err, what));
        }
        // The main-loop thread needs the lock to dispatch the reply, so holding it across the wait
        // would turn each operation into a timeout.
        unlock();
        const bool done = w.wait(timeout_);
        // Taking the lock again does more than protect the calls below. Callbacks run with it
        // held, so once it is ours, a callback that has set done has also returned and no longer
        // touches w.
        lock();
        // The reply may arrive between the timeout and the lock, hence the second look. Cancelling
        // under the lock ensures the callback will not run later with a pointer to a dead w.
        if (!done && !w.finished()) pa_operation_cancel(op);
        pa_operation_unref(op);
        unlock();
        // Tests finished rather than done, so a reply that came just after the timeout still
        // counts as a result.
        if (!w.finished()) return std::unexpected(timed_out(what));
        if (w.error) return std::unexpected(pa_error(w.error, what));
        return std::move(w.value);
    }

    std::expected<std::vector<Record>, DeviceError> snapshot();
    struct Defaults {
        std::string sink, source;
    };
    std::expected<Defaults, DeviceError> defaults();

    void add_stream(const std::shared_ptr<StreamShared>& s);
    void on_source_changed(uint32_t index, uint32_t rate);

private:
    Connection() = default;
    static void on_state(pa_context* c, void* u);
    static void on_subscribe(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* u);

    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    std::chrono::milliseconds timeout_{5000};
    // Written under state_mu_ so that the wait in open cannot miss a change, and atomic so that
    // good can read it without that mutex.
    std::atomic<pa_context_state_t> state_{PA_CONTEXT_UNCONNECTED};
    std::mutex state_mu_;
    std::condition_variable state_cv_;
    // Destroyed after the destructor body has stopped the main loop, so callbacks can no longer
    // post to it. Jobs still queued then find their weak stream references expired and do nothing.
    EventThread events_;
    std::mutex streams_mu_;
    // Weak because a StreamShared owns its Connection; strong references here would form a cycle
    // that keeps both alive for good.
    std::vector<std::weak_ptr<StreamShared>> streams_;
};

void Connection::on_state(pa_context* c, void* u) {
    auto* self = static_cast<Connection*>(u);
    {
        std::lock_guard lk(self->state_mu_);
        self->state_.store(pa_context_get_state(c));
    }
    self->state_cv_.notify_all();
}

std::expected<std::shared_ptr<Connection>, DeviceError> Connection::open(const PulseOptions& options) {
    // The constructor is private, which rules out std::make_shared. From here on an early return
    // drops c, and the destructor cleans up whatever had been created by then.
    std::shared_ptr<Connection> c(new Connection());
    c->timeout_ = options.timeout;
    c->ml_ = pa_threaded_mainloop_new();
    if (!c->ml_) return std::unexpected(DeviceError::of(DeviceErrorKind::ResourceExhausted, "PulseAudio: no main loop"));
    pa_threaded_mainloop_set_name(c->ml_, "pulse-mainloop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options.app_name.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "no.vokra");
    c->ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->ml_), options.app_name.c_str(), props);
    pa_proplist_free(props);
    if (!c->ctx_) return std::unexpected(DeviceError::of(DeviceErrorKind::ResourceExhausted, "PulseAudio: no context"));
    // Registered before connecting so that no state change goes unseen. The raw pointer stays
    // valid because the destructor clears both callbacks before the object goes away.
    pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
    pa_context_set_subscribe_callback(c->ctx_, &Connection::on_subscribe, c.get());
    // An empty server name lets libpulse choose its default server. PA_CONTEXT_NOAUTOSPAWN means a
    // missing daemon gives an error instead of being started.
    if (pa_context_connect(c->ctx_, options.server.empty() ? nullptr : options.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        return std::unexpected(pa_error(pa_context_errno(c->ctx_), "connecting to the sound server"));
    }
    // Until this call no main-loop thread exists, which is why the setup above takes no lock. From
    // here on the context is shared with that thread.
    if (pa_threaded_mainloop_start(c->ml_) < 0)
        return std::unexpected(DeviceError::of(DeviceErrorKind::ResourceExhausted, "PulseAudio: main loop did not start"));
    {
        std::unique_lock lk(c->state_mu_);
        // A failed or terminated context also ends the wait, so a refused connection is reported
        // at once and not after the full timeout.
        const bool settled = c->state_cv_.wait_for(lk, c->timeout_, [&] {
            auto s = c->state_.load();
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!settled) return std::unexpected(timed_out("connecting to the sound server"));
    }
    if (c->state_.load() != PA_CONTEXT_READY) {
        c->lock();
        const int err = pa_context_errno(c->ctx_);
        c->unlock();
        // An error of 0 would read as success in the message and map to BackendError; the
        // substitute makes it HostUnavailable.
        return std::unexpected(pa_error(err ? err : PA_ERR_CONNECTIONREFUSED, "connecting to the sound server"));
    }
    c->lock();
    // Source events feed on_subscribe, which detects rate changes. The reply is not waited for, so
    // a refused subscription does not make open fail.
    if (pa_operation* op = pa_context_subscribe(c->ctx_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
        pa_operation_unref(op);
    c->unlock();
    return c;
}

Connection::~Connection() {
    // The callbacks are cleared and the context dropped under the lock, so no callback can start
    // with a pointer to this object. The lock must be released before pa_threaded_mainloop_stop,
    // which waits for a thread that may need it to finish.
    if (ml_) {
        lock();
        if (ctx_) {
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        unlock();
        pa_threaded_mainloop_stop(ml_);
        pa_threaded_mainloop_free(ml_);
    } else if (ctx_) {
        pa_context_unref(ctx_);
    }
}

// Lists sinks, then sources, into one vector with the sinks first. These are two requests, so a
// device that appears or goes between them may show up on one side only, for example a sink whose
// monitor is not in the result.
std::expected<std::vector<Record>, DeviceError> Connection::snapshot() {
    auto sinks = run<std::vector<Record>>("listing sinks", [](pa_context* c, Waiter<std::vector<Record>>* w) {
        return pa_context_get_sink_info_list(
            c,
            [](pa_context* c, const pa_sink_info* i, int eol, void* u) {
                auto* w = static_cast<Waiter<std::vector<Record>>*>(u);
                // The callback runs once per sink with eol 0, then once more with a positive eol
                // at the end, or a negative one on failure. Finishing earlier would let run return
                // and destroy w while another call is still due.
                if (eol < 0) return w->finish(pa_context_errno(c));
                if (eol > 0) return w->finish();
                Record r;
                r.index = i->index;
                r.info.id = sink_id(i->index);
                // A device without a name keeps uid unset. It is still listed, but it cannot be
                // opened, because streams are connected by name.
                if (i->name) r.info.uid = i->name;
                if (i->description) r.info.name = i->description;
                r.info.output = true;
                r.spec = i->sample_spec;
                r.monitor_source = opt_text(i->monitor_source_name);
                r.card = i->card;
                r.bus = prop(i->proplist, PA_PROP_DEVICE_BUS);
                r.device_string = prop(i->proplist, PA_PROP_DEVICE_STRING);
                w->value.push_back(std::move(r));
            },
            w);
    });
    if (!sinks) return std::unexpected(sinks.error());
    auto sources = run<std::vector<Record>>("listing sources", [](pa_context* c, Waiter<std::vector<Record>>* w) {
        return pa_context_get_source_info_list(
            c,
            [](pa_context* c, const pa_source_info* i, int eol, void* u) {
                auto* w = static_cast<Waiter<std::vector<Record>>*>(u);
                if (eol < 0) return w->finish(pa_context_errno(c));
                if (eol > 0) return w->finish();
                Record r;
                r.index = i->index;
                r.info.id = source_id(i->index);
                if (i->name) r.info.uid = i->name;
                if (i->description) r.info.name = i->description;
                r.info.input = true;
                // A source counts as a monitor if it names the sink it belongs to or if its device
                // class says so; one of the two is enough.
                r.info.monitor =
                    i->monitor_of_sink != PA_INVALID_INDEX || prop(i->proplist, PA_PROP_DEVICE_CLASS) == "monitor";
                r.spec = i->sample_spec;
                r.card = i->card;
                r.bus = prop(i->proplist, PA_PROP_DEVICE_BUS);
                r.device_string = prop(i->proplist, PA_PROP_DEVICE_STRING);
                w->value.push_back(std::move(r));
            },
            w);
    });
    if (!sources) return std::unexpected(sources.error());
    std::vector<Record> all = std::move(*sinks);
    for (auto& r : *sources) all.push_back(std::move(r));
    return all;
}

std::expected<Connection::Defaults, DeviceError> Connection::defaults() {
    return run<Defaults>("reading the server's defaults", [](pa_context* c, Waiter<Defaults>* w) {
        return pa_context_get_server_info(
            c,
            [](pa_context*, const pa_server_info* i, void* u) {
                auto* w = static_cast<Waiter<Defaults>*>(u);
                if (i) {
                    w->value.sink = opt_text(i->default_sink_name);
                    w->value.source = opt_text(i->default_source_name);
                }
                // A null info means that the request failed. PA_ERR_UNKNOWN makes run return an
                // error instead of two empty names.
                w->finish(i ? 0 : PA_ERR_UNKNOWN);
            },
            w);
    });
}

// Gives the capture format in the machine's byte order. I24 maps to 24 bits inside a 32-bit word,
// which agrees with the 4 bytes per sample that format_info gives for it; a packed 3-byte format
// would break the sample count in on_stream_read.
std::expected<pa_sample_format_t, DeviceError> pa_format_for(SampleFormat f) {
    switch (f) {
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I24: return PA_SAMPLE_S24_32NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        default:
            return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig,
                                                   "PulseAudio cannot capture " + std::string(format_info(f).name)));
    }
}

// The device's own format as the layer reports it: 16-bit integer stays
// I16; every other linear format is read as F32 (the server converts).
std::expected<SampleFormat, DeviceError> layer_format(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return SampleFormat::I16;
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW:
            return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig, "Audio format is not linear PCM"));
        default:
            // Valid formats not named above land here, so a 24-bit or 32-bit integer device is
            // reported as F32. The check keeps PA_SAMPLE_INVALID and unknown values out.
            if (pa_sample_format_valid(f)) return SampleFormat::F32;
            return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig,
                                                   "Sample format is not supported; supported formats are F32 and I16"));
    }
}

// ----- input streams -----

struct StreamShared {
    // Keeps the main loop and context alive for as long as the stream or one of its running
    // reports needs them.
    std::shared_ptr<Connection> conn;
    pa_stream* stream = nullptr;
    SampleFormat format = SampleFormat::F32;
    std::size_t bytes_per_sample = 4;
    DataCallback data;

    // Held while the client's error callback runs, so the stream's destructor waits for a callback
    // in progress. The mutex is not recursive, so that callback must not destroy its own stream.
    std::mutex error_mu;
    ErrorCallback error;
    // Guarded by error_mu. Once the destructor has set it to false, queued reports no longer reach
    // the client.
    bool alive = true;

    // Under the main-loop lock.
    bool playing = false;
    // Set when the server ends the stream and not reset afterwards; play then fails and pause does
    // nothing.
    bool lost = false;
    // Set before a deliberate teardown, so that the resulting state change is not reported as a
    // disconnected device.
    bool closing = false;
    // Compared with the index in source change events. For a captured output it is the index of
    // the monitor source.
    uint32_t source_index = PA_INVALID_INDEX;
    uint32_t source_rate = 0;
    // The silent playback stream that holds the headset, or null when none is held.
    pa_stream* silent = nullptr;

    std::mutex state_mu;
    std::condition_variable state_cv;
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;

    std::optional<std::string> source_uid;

    // Hands the error to the event thread, because a client callback that waits for the server
    // would block the main loop. The job keeps a weak reference, so a queued report does not
    // prolong the life of a closed stream.
    void report(DeviceError e, std::weak_ptr<StreamShared> self) {
        conn->events().post([self = std::move(self), e = std::move(e)] {
            auto s = self.lock();
            if (!s) return;
            std::lock_guard lk(s->error_mu);
            if (s->alive && s->error) s->error(e);
        });
    }
    // Callbacks receive a raw pointer to this object; this gives them a weak reference to pass to
    // report. It has to be set before the callbacks are registered.
    std::weak_ptr<StreamShared> weak;
};

void Connection::add_stream(const std::shared_ptr<StreamShared>& s) {
    std::lock_guard lk(streams_mu_);
    // Closed streams leave expired entries behind; they are swept here, so the list does not grow
    // over a series of recordings.
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    streams_.push_back(s);
}

// Runs on the main-loop thread.
void Connection::on_source_changed(uint32_t index, uint32_t rate) {
    // Matches are collected under the mutex and handled after it is released. The strong
    // references keep the streams' shared state alive in between.
    std::vector<std::shared_ptr<StreamShared>> hit;
    {
        std::lock_guard lk(streams_mu_);
        for (auto& w : streams_)
            if (auto s = w.lock(); s && s->source_index == index) hit.push_back(std::move(s));
    }
    for (auto& s : hit) {
        // Change events also come for volume and other properties, so the rate is compared with
        // the last one seen. A source going from 48000 to 44100 Hz is reported once; later events
        // that still say 44100 are skipped.
        if (s->closing || s->lost || s->source_rate == rate) continue;
        s->source_rate = rate;
        if (s->playing) {
            // Fire and forget: this runs on the main-loop thread, which cannot wait for its own
            // reply. The playing flag is cleared at once, so a later play sends a new request.
            if (pa_operation* op = pa_stream_cork(s->stream, 1, nullptr, nullptr)) pa_operation_unref(op);
            s->playing = false;
        }
        s->report(DeviceError::of(DeviceErrorKind::StreamInvalidated, "Device sample rate changed"), s->weak);
    }
}

void Connection::on_subscribe(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* u) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
    // The event carries an index but no rate, so the source is queried first and on_source_changed
    // runs from the reply. A source that has gone in the meantime gives a negative eol and is
    // ignored.
    pa_operation* op = pa_context_get_source_info_by_index(
        c, index,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
            if (eol != 0 || !i) return;
            static_cast<Connection*>(u)->on_source_changed(i->index, i->sample_spec.rate);
        },
        u);
    if (op) pa_operation_unref(op);
}

void on_stream_state(pa_stream* s, void* u) {
    auto* sh = static_cast<StreamShared*>(u);
    const pa_stream_state_t st = pa_stream_get_state(s);
    {
        std::lock_guard lk(sh->state_mu);
        sh->state = st;
    }
    // Wakes wait_ready. The code below runs with the main-loop lock held, as libpulse callbacks
    // do, which is what guards closing, lost and playing.
    sh->state_cv.notify_all();
    // The lost flag limits this to one report per stream, even if a failed state is followed by
    // another final state.
    if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !sh->closing && !sh->lost) {
        sh->lost = true;
        sh->playing = false;
        sh->report(DeviceError::of(DeviceErrorKind::DeviceNotAvailable, "Device disconnected"), sh->weak);
    }
}

// When the oldest sample not yet read was captured: the stream's latency
// (what the source holds and what waits for this client) before now, or
// for a monitor, whose samples are not yet played, after it. 0 until the
// server's first timing update has come.
std::int64_t first_unread_captured_ns(pa_stream* s) {
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &latency, &negative) != 0) return 0;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    // Microseconds to nanoseconds. With the clock at 2,000,000,000 ns and a latency of 25,000 µs,
    // the sample was captured at 1,975,000,000 ns.
    const auto ns = static_cast<std::int64_t>(latency) * 1000;
    return negative ? now + ns : now - ns;
}

void on_stream_read(pa_stream* s, size_t, void* u) {
    auto* sh = static_cast<StreamShared*>(u);
    const void* data = nullptr;
    size_t nbytes = 0;
    // Several fragments may be waiting, so the loop reads until the buffer is empty, which peek
    // shows as a size of 0.
    while (pa_stream_peek(s, &data, &nbytes) == 0 && nbytes > 0) {
        // A null pointer with a non-zero size is a hole in the recording; it is skipped without
        // telling the client. The count passed on is of samples across the channels: 3840 bytes of
        // F32 are 960 samples, or 480 stereo frames.
        if (data)
            sh->data(SampleBlock{sh->format, data, nbytes / sh->bytes_per_sample, first_unread_captured_ns(s)});
        // Needed for holes too, since peek would otherwise return the same fragment again. It
        // comes after the client's callback because data points into the stream's buffer, and the
        // capture time above refers to this fragment only until it is dropped.
        pa_stream_drop(s);
    }
}

void on_stream_overflow(pa_stream*, void* u) {
    auto* sh = static_cast<StreamShared*>(u);
    // Unlike report, this calls the client directly on the main-loop thread, so the callback must
    // not wait for the server here. If the mutex is taken, the overrun goes unreported, because
    // waiting could deadlock with an error callback that wants the main-loop lock.
    std::unique_lock lk(sh->error_mu, std::try_to_lock);
    if (lk.owns_lock() && sh->alive && sh->error) sh->error(DeviceError::bare(DeviceErrorKind::Xrun));
}

// Waits for a stream to become ready (or fail) after connecting.
std::expected<void, DeviceError> wait_ready(StreamShared& sh, pa_stream* s, std::chrono::milliseconds timeout,
                                            std::string_view what) {
    std::unique_lock lk(sh.state_mu);
    const bool settled = sh.state_cv.wait_for(lk, timeout, [&] {
        return sh.state == PA_STREAM_READY || sh.state == PA_STREAM_FAILED || sh.state == PA_STREAM_TERMINATED;
    });
    if (!settled) return std::unexpected(timed_out(what));
    if (sh.state != PA_STREAM_READY) {
        // on_stream_state takes state_mu while the main-loop lock is held. Taking the two in the
        // opposite order here could deadlock, so state_mu is released first.
        lk.unlock();
        sh.conn->lock();
        const int err = pa_context_errno(sh.conn->ctx());
        sh.conn->unlock();
        return std::unexpected(pa_error(err ? err : PA_ERR_UNKNOWN, what));
    }
    (void)s;
    return {};
}

class PulseInputStream final : public InputStream {
public:
    explicit PulseInputStream(std::shared_ptr<StreamShared> sh) : sh_(std::move(sh)) {}
    ~PulseInputStream() override {
        // Drops the headset hold first, while the Connection is still referenced.
        set_recording_state(0);
        auto& c = *sh_->conn;
        c.lock();
        // Marked and stripped of callbacks under one lock, so the main-loop thread sees either a
        // working stream or none. Data callbacks have ended once this lock is released.
        sh_->closing = true;
        pa_stream_set_state_callback(sh_->stream, nullptr, nullptr);
        pa_stream_set_read_callback(sh_->stream, nullptr, nullptr);
        pa_stream_set_overflow_callback(sh_->stream, nullptr, nullptr);
        pa_stream_disconnect(sh_->stream);
        pa_stream_unref(sh_->stream);
        sh_->stream = nullptr;
        c.unlock();
        // Taken only after the main-loop lock is released: an error callback on the event thread
        // may hold error_mu while it waits for the main loop. After this, no further error reaches
        // the client.
        std::lock_guard lk(sh_->error_mu);
        sh_->alive = false;
    }

    std::expected<void, DeviceError> play() override { return cork(false); }
    std::expected<void, DeviceError> pause() override { return cork(true); }
    void set_recording_state(std::uint8_t state) override;

private:
    std::expected<void, DeviceError> cork(bool corked);
    void take_headset();
    void release_headset();
    std::shared_ptr<StreamShared> sh_;
};

std::expected<void, DeviceError> PulseInputStream::cork(bool corked) {
    auto& c = *sh_->conn;
    c.lock();
    // Pausing a lost stream succeeds, as nothing is flowing any more, but starting it has to fail.
    if (sh_->lost) {
        c.unlock();
        if (corked) return {};
        return std::unexpected(DeviceError::of(DeviceErrorKind::DeviceNotAvailable, "Device disconnected"));
    }
    // Already in the wanted state, so no request is sent; calling play twice costs one round trip.
    if (sh_->playing == !corked) {
        c.unlock();
        return {};
    }
    // run takes the lock itself and then waits, so it has to be free here for the main-loop thread
    // to deliver the reply.
    c.unlock();
    auto r = c.run<int>(corked ? "pausing the stream" : "starting the stream",
                        [s = sh_->stream, corked](pa_context*, Waiter<int>* w) {
                            return pa_stream_cork(
                                s, corked ? 1 : 0,
                                [](pa_stream* s, int ok, void* u) {
                                    static_cast<Waiter<int>*>(u)->finish(
                                        ok ? 0 : pa_context_errno(pa_stream_get_context(s)));
                                },
                                w);
                        });
    if (!r) return std::unexpected(r.error());
    c.lock();
    // Set once the server has confirmed, so a failed or timed-out request leaves the flag as it
    // was and the call can be repeated.
    sh_->playing = !corked;
    c.unlock();
    return {};
}

void PulseInputStream::set_recording_state(std::uint8_t state) {
    // State 1 takes the headset; other values release it, including the 0 passed by the
    // destructor.
    if (state == 1)
        take_headset();
    else
        release_headset();
}

void on_silent_write(pa_stream* s, size_t nbytes, void*) {
    void* buf = nullptr;
    // begin_write may return a buffer of a different size and updates nbytes to match. The memset
    // and the write below have to use that value and not the size first requested.
    if (pa_stream_begin_write(s, &buf, &nbytes) < 0 || !buf) return;
    std::memset(buf, 0, nbytes);
    pa_stream_write(s, buf, nbytes, nullptr, 0, PA_SEEK_RELATIVE);
}

// Opens a silent playback stream on the Bluetooth output that belongs to the captured microphone
// and keeps it until release_headset. It finds the source by name, checks that it is on Bluetooth,
// then looks for the matching sink. Failure is logged and not returned, so recording goes on
// without the hold. It makes several blocking requests, so it must not run on a libpulse callback.
void PulseInputStream::take_headset() {
    auto& c = *sh_->conn;
    c.lock();
    const bool held = sh_->silent != nullptr;
    c.unlock();
    // A second call while the hold is in place does nothing, which keeps it to one silent stream.
    if (held || !sh_->source_uid) return;
    const std::string& uid = *sh_->source_uid;
    auto all = c.snapshot();
    if (!all) {
        log::debug(kHeadsetTarget, "take_headset: no device has UID {}", uid);
        return;
    }
    const Record* in = nullptr;
    for (const auto& r : *all)
        if (r.info.input && r.info.uid == uid) in = &r;
    if (!in) {
        log::debug(kHeadsetTarget, "take_headset: no device has UID {}", uid);
        return;
    }
    if (in->bus != "bluetooth") {
        log::debug(kHeadsetTarget, "take_headset: {} is not a Bluetooth device", uid);
        return;
    }
    // A sink on the same card is the first choice. Only when none matches does the next loop
    // compare device strings, and an empty string is excluded there, since two devices without the
    // property would otherwise look like a pair. In both loops the first match wins.
    const Record* out = nullptr;
    for (const auto& r : *all)
        if (!out && r.info.output && r.bus == "bluetooth" && in->card != PA_INVALID_INDEX && r.card == in->card) out = &r;
    for (const auto& r : *all)
        if (!out && r.info.output && r.bus == "bluetooth" && !in->device_string.empty() &&
            r.device_string == in->device_string)
            out = &r;
    if (!out) {
        log::debug(kHeadsetTarget, "take_headset: found no output device for {}", uid);
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string out_uid = out->info.uid.value_or("");
    auto fail = [&](const std::string& why) { log::warn(kHeadsetTarget, "cannot hold the headset ({}): {}", out_uid, why); };
    c.lock();
    // Uses the sink's own sample spec, so the silence needs no conversion by the server.
    pa_stream* s = pa_stream_new(c.ctx(), "Vokra headset hold", &out->spec, nullptr);
    if (!s) {
        const int err = pa_context_errno(c.ctx());
        c.unlock();
        return fail(pa_error(err, "opening the silent output").display());
    }
    // Used here for its state, condition variable and conn, so that wait_ready can serve this
    // stream too. It is not added to the Connection's stream list and reports nothing to the
    // client.
    auto waiter = std::make_shared<StreamShared>();
    waiter->conn = sh_->conn;
    pa_stream_set_state_callback(
        s,
        [](pa_stream* s, void* u) {
            auto* w = static_cast<StreamShared*>(u);
            {
                std::lock_guard lk(w->state_mu);
                w->state = pa_stream_get_state(s);
            }
            w->state_cv.notify_all();
        },
        waiter.get());
    pa_stream_set_write_callback(s, &on_silent_write, nullptr);
    // PA_STREAM_DONT_MOVE ties the stream to the headset, so the server does not shift the silence
    // to another output.
    const int rc = pa_stream_connect_playback(s, out_uid.c_str(), nullptr, PA_STREAM_DONT_MOVE, nullptr, nullptr);
    c.unlock();
    auto ready = rc < 0 ? std::expected<void, DeviceError>(std::unexpected(pa_error(PA_ERR_NOENTITY, "the output device is gone")))
                        : wait_ready(*waiter, s, c.timeout(), "opening the silent output");
    c.lock();
    // The state callback points at waiter, which is gone when this function returns. It has to be
    // cleared under the lock even if the stream opened well; the write callback stays, since it
    // uses no such pointer.
    pa_stream_set_state_callback(s, nullptr, nullptr);
    if (!ready) {
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        c.unlock();
        return fail(ready.error().display());
    }
    // Stored only now that the stream is ready, so release_headset does not meet one that is half
    // open.
    sh_->silent = s;
    c.unlock();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(kHeadsetTarget, "holding the headset: silent output on {} (started in {}ms)", out_uid, ms.count());
}

void PulseInputStream::release_headset() {
    auto& c = *sh_->conn;
    c.lock();
    pa_stream* s = sh_->silent;
    // Cleared under the same lock that tears the stream down, so calling this again finds null and
    // does nothing.
    sh_->silent = nullptr;
    if (s) {
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
    }
    c.unlock();
    if (s) log::debug(kHeadsetTarget, "released the headset");
}

// ----- the host -----

class PulseHost final : public Host {
public:
    explicit PulseHost(PulseOptions o) : options_(std::move(o)) {}

    std::string_view name() const override { return "pulseaudio"; }
    std::string_view display_name() const override { return "PulseAudio"; }
    std::string_view id_prefix() const override { return "pulse"; }

    std::expected<std::vector<DeviceInfo>, DeviceError> list_devices() override {
        auto c = connection();
        if (!c) return std::unexpected(c.error());
        auto all = (*c)->snapshot();
        if (!all) return std::unexpected(all.error());
        std::vector<DeviceInfo> out;
        for (auto& r : *all) out.push_back(r.info);
        return out;
    }

    std::expected<std::string, DeviceError> device_uid(AudioDeviceId device) override {
        auto r = record(device);
        if (!r) return std::unexpected(r.error());
        // The device exists but the server gave it no name, so there is no lasting identifier to
        // return.
        if (!r->info.uid) return std::unexpected(DeviceError::bare(DeviceErrorKind::DeviceNotAvailable));
        return *r->info.uid;
    }

    std::expected<AudioDeviceId, DeviceError> default_input() override { return default_device(false); }
    std::expected<AudioDeviceId, DeviceError> default_output() override { return default_device(true); }

    std::expected<DeviceConfig, DeviceError> default_config(AudioDeviceId device, Scope scope) override {
        auto c = connection();
        if (!c) return std::unexpected(c.error());
        auto all = (*c)->snapshot();
        if (!all) return std::unexpected(all.error());
        auto r = find(*all, device);
        if (!r) return std::unexpected(r.error());
        const Record* rec = *r;
        // A sink's input side is its monitor.
        if (scope == Scope::Input && rec->info.output) {
            // The requested sink gives way to the source whose name equals its monitor_source;
            // rate, channels and format are then taken from that source.
            rec = nullptr;
            for (const auto& x : *all)
                if (x.info.input && x.info.uid == (*r)->monitor_source) rec = &x;
            if (!rec) return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig, "the device has no input"));
        } else if (scope == Scope::Output && !rec->info.output) {
            return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig, "the device has no output"));
        }
        auto f = layer_format(rec->spec.format);
        if (!f) return std::unexpected(f.error());
        return DeviceConfig{std::nullopt, rec->spec.rate, rec->spec.channels, *f};
    }

    std::expected<std::vector<ConfigRange>, DeviceError> supported_configs(AudioDeviceId device, Scope scope) override {
        auto r = record(device);
        if (!r) return std::unexpected(r.error());
        // No step to the monitor here: asking a sink for its input side gives an empty list, while
        // default_config answers with the monitor. A device without the requested side is not an
        // error.
        const bool has = scope == Scope::Input ? r->info.input : r->info.output;
        if (!has) return std::vector<ConfigRange>{};
        // One range whose lowest and highest rate are both the device's current rate. A 48000 Hz
        // stereo source yields 48000 to 48000 Hz with 2 channels as F32.
        return std::vector<ConfigRange>{
            ConfigRange{std::nullopt, r->spec.rate, r->spec.rate, r->spec.channels, SampleFormat::F32}};
    }

    std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(AudioDeviceId device,
                                                                                const StreamParams& params,
                                                                                SampleFormat format, DataCallback data,
                                                                                ErrorCallback error) override;

    // No question is put to the server. A refusal shows up later, when PA_ERR_ACCESS from an
    // operation becomes PermissionDenied.
    Permission microphone_permission() override { return Permission::Granted; }

    std::expected<void, DeviceError> play_blocking(std::optional<AudioDeviceId> device,
                                                   const PlaybackBuffer& buffer) override;

    std::expected<bool, DeviceError> output_muted() override {
        auto c = connection();
        if (!c) return std::unexpected(c.error());
        // The server resolves @DEFAULT_SINK@ when the request arrives, so this follows a change of
        // default without another lookup.
        return (*c)->run<bool>("reading the output's mute", [](pa_context* c, Waiter<bool>* w) {
            return pa_context_get_sink_info_by_name(
                c, "@DEFAULT_SINK@",
                [](pa_context* c, const pa_sink_info* i, int eol, void* u) {
                    auto* w = static_cast<Waiter<bool>*>(u);
                    if (eol < 0) return w->finish(pa_context_errno(c));
                    if (eol > 0) {
                        if (!w->finished()) w->finish();
                        return;
                    }
                    // Only stores the value. The end marker that follows calls finish, because w
                    // has to outlive that second call.
                    w->value = i->mute != 0;
                },
                w);
        });
    }

    std::expected<void, DeviceError> set_output_muted(bool muted) override {
        auto c = connection();
        if (!c) return std::unexpected(c.error());
        auto r = (*c)->run<int>("setting the output's mute", [muted](pa_context* c, Waiter<int>* w) {
            return pa_context_set_sink_mute_by_name(
                c, "@DEFAULT_SINK@", muted ? 1 : 0,
                [](pa_context* c, int ok, void* u) {
                    static_cast<Waiter<int>*>(u)->finish(ok ? 0 : pa_context_errno(c));
                },
                w);
        });
        if (!r) return std::unexpected(r.error());
        return {};
    }

private:
    std::expected<std::shared_ptr<Connection>, DeviceError> connection() {
        // Held while connecting, so simultaneous callers share one new Connection. The price is
        // that they may wait up to the connect timeout.
        std::lock_guard lk(mu_);
        // A Connection that has failed is replaced on the next call. Streams opened on the old one
        // keep it alive through their own references, so the swap does not pull it from under
        // them.
        if (conn_ && conn_->good()) return conn_;
        auto c = Connection::open(options_);
        if (!c) return std::unexpected(c.error());
        conn_ = *c;
        return conn_;
    }

    // The pointer refers into the vector passed in, so that vector has to outlive its use.
    static std::expected<const Record*, DeviceError> find(const std::vector<Record>& all, AudioDeviceId id) {
        for (const auto& r : all)
            if (r.info.id == id) return &r;
        return std::unexpected(DeviceError::of(DeviceErrorKind::DeviceNotAvailable, "PulseAudio: no such device"));
    }

    std::expected<Record, DeviceError> record(AudioDeviceId id) {
        auto c = connection();
        if (!c) return std::unexpected(c.error());
        auto all = (*c)->snapshot();
        if (!all) return std::unexpected(all.error());
        auto r = find(*all, id);
        if (!r) return std::unexpected(r.error());
        // A copy, because the snapshot that the pointer refers to ends with this function.
        return **r;
    }

    std::expected<AudioDeviceId, DeviceError> default_device(bool output) {
        auto c = connection();
        if (!c) return std::unexpected(c.error());
        auto d = (*c)->defaults();
        if (!d) return std::unexpected(d.error());
        auto all = (*c)->snapshot();
        if (!all) return std::unexpected(all.error());
        // The server gives its defaults by name, while callers need an id, so the name is looked
        // up in a snapshot. If the default changes between the two requests and the old device is
        // gone, this ends in the error below.
        const std::string& name = output ? d->sink : d->source;
        for (const auto& r : *all)
            if ((output ? r.info.output : r.info.input) && r.info.uid == name) return r.info.id;
        return std::unexpected(DeviceError::of(DeviceErrorKind::DeviceNotAvailable,
                                               output ? "PulseAudio: no default output" : "PulseAudio: no default input"));
    }

    PulseOptions options_;
    std::mutex mu_;
    std::shared_ptr<Connection> conn_;
};

std::expected<std::unique_ptr<InputStream>, DeviceError> PulseHost::build_input_stream(AudioDeviceId device,
                                                                                      const StreamParams& params,
                                                                                      SampleFormat format,
                                                                                      DataCallback data,
                                                                                      ErrorCallback error) {
    // The cheap checks come first, so bad parameters fail without a server connection. The channel
    // limit also keeps the later cast to uint8_t from cutting the value.
    if (auto bad = check_stream_params(params)) return std::unexpected(*bad);
    auto pa_fmt = pa_format_for(format);
    if (!pa_fmt) return std::unexpected(pa_fmt.error());
    if (params.channels > PA_CHANNELS_MAX)
        return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig, "PulseAudio: too many channels"));
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    auto all = (*c)->snapshot();
    if (!all) return std::unexpected(all.error());
    auto found = find(*all, device);
    if (!found) return std::unexpected(found.error());
    const Record* src = *found;
    if (src->info.output) {  // an output is captured through its monitor
        src = nullptr;
        for (const auto& x : *all)
            if (x.info.input && x.info.uid == (*found)->monitor_source) src = &x;
        if (!src)
            return std::unexpected(DeviceError::of(DeviceErrorKind::DeviceNotAvailable, "PulseAudio: the output has no monitor"));
    }
    if (!src->info.uid)
        return std::unexpected(DeviceError::bare(DeviceErrorKind::DeviceNotAvailable));

    auto sh = std::make_shared<StreamShared>();
    // Set right after creation, because on_stream_state may need it as soon as the stream starts
    // connecting.
    sh->weak = sh;
    sh->conn = *c;
    sh->format = format;
    sh->bytes_per_sample = static_cast<std::size_t>(format_info(format).bytes);
    sh->data = std::move(data);
    sh->error = std::move(error);
    sh->source_index = src->index;
    sh->source_rate = src->spec.rate;
    // The name of the requested device, not of the monitor that stands in for an output.
    // take_headset looks for it among inputs, so it serves microphones.
    sh->source_uid = (*found)->info.uid;

    const pa_sample_spec spec{*pa_fmt, params.sample_rate, static_cast<uint8_t>(params.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    // The default is 10 ms: 480 frames at 48000 Hz. Below 100 Hz the division gives 0, so the
    // minimum of 1 applies. As stereo F32, with 8 bytes per frame, 480 frames become a fragment of
    // 3840 bytes; the other buffer fields are left to the server.
    const uint32_t frames = params.buffer_frames.value_or(std::max<uint32_t>(1, params.sample_rate / 100));
    const pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                              static_cast<uint32_t>(-1), static_cast<uint32_t>(frames * pa_frame_size(&spec))};
    Connection& conn = **c;
    conn.lock();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    pa_stream* s = pa_stream_new_with_proplist(conn.ctx(), params.stream_name.empty() ? "Vokra" : params.stream_name.c_str(),
                                               &spec, &map, props);
    pa_proplist_free(props);
    if (!s) {
        const int err = pa_context_errno(conn.ctx());
        conn.unlock();
        return std::unexpected(pa_error(err, "creating the record stream"));
    }
    sh->stream = s;
    // Registered before connecting, so that the first state changes reach wait_ready.
    pa_stream_set_state_callback(s, &on_stream_state, sh.get());
    pa_stream_set_read_callback(s, &on_stream_read, sh.get());
    pa_stream_set_overflow_callback(s, &on_stream_overflow, sh.get());
    // The stream starts corked, matching the initial playing value of false, so no data flows
    // before play. PA_STREAM_DONT_MOVE makes the loss of the source end the stream instead of
    // moving it, which on_stream_state then reports. The two timing flags keep the latency current
    // for first_unread_captured_ns.
    const int rc = pa_stream_connect_record(
        s, src->info.uid->c_str(), &attr,
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE));
    // Saved before the lock is released, because another thread's request could then change the
    // context's last error.
    const int connect_err = rc < 0 ? pa_context_errno(conn.ctx()) : 0;
    conn.unlock();
    auto ready = rc < 0 ? std::expected<void, DeviceError>(std::unexpected(pa_error(connect_err, "opening the record stream")))
                        : wait_ready(*sh, s, conn.timeout(), "opening the record stream");
    if (!ready) {
        conn.lock();
        // No PulseInputStream exists yet to clean up, so its teardown is repeated here. The
        // callbacks must go before sh does, as they hold a raw pointer to it.
        sh->closing = true;
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_overflow_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        sh->stream = nullptr;
        conn.unlock();
        return std::unexpected(ready.error());
    }
    // A stream on an idle source may switch it to the rate that suits the
    // stream; that is the stream's own doing, not a change under it.
    if (auto now = conn.snapshot())
        for (const auto& x : *now)
            if (x.info.input && x.index == sh->source_index) sh->source_rate = x.spec.rate;
    // Added last: until then on_source_changed cannot see the stream, so the rate adjustment above
    // is not taken for a change and source_rate can be written without the lock.
    conn.add_stream(sh);
    log::debug(kTarget, "record stream on {} ({} Hz, {} ch)", *src->info.uid, params.sample_rate, params.channels);
    return std::make_unique<PulseInputStream>(std::move(sh));
}

// ----- blocking playback -----

struct Playback {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int error = 0;
    // Points into the caller's buffer without a copy, which works because play_blocking does not
    // return before playback is over or abandoned.
    const uint8_t* data = nullptr;
    // Counted in bytes. After setup, written changes only in the write callback.
    size_t total = 0, written = 0;
    bool draining = false;
    void finish(int err) {
        {
            std::lock_guard lk(mu);
            // The first result stands. A state change during teardown cannot overwrite the outcome
            // of the drain.
            if (done) return;
            done = true;
            error = err;
        }
        cv.notify_all();
    }
};

void on_playback_write(pa_stream* s, size_t nbytes, void* u) {
    auto* p = static_cast<Playback*>(u);
    // The server may ask for more than is left; the last request is cut to the remainder, and
    // later ones get nothing.
    const size_t n = std::min(nbytes, p->total - p->written);
    if (n > 0) {
        // With no free callback given, libpulse copies the data, so the caller's buffer is not
        // referenced afterwards.
        pa_stream_write(s, p->data + p->written, n, nullptr, 0, PA_SEEK_RELATIVE);
        p->written += n;
    }
    if (p->written == p->total && !p->draining) {
        // The write callback can come again while the drain is pending; the flag keeps it to one
        // drain. The drain's reply is what marks the sound as fully played, not the last write.
        p->draining = true;
        pa_operation* op = pa_stream_drain(
            s,
            [](pa_stream* s, int ok, void* u) {
                static_cast<Playback*>(u)->finish(ok ? 0 : pa_context_errno(pa_stream_get_context(s)));
            },
            u);
        if (op) pa_operation_unref(op);
    }
}

std::expected<void, DeviceError> PulseHost::play_blocking(std::optional<AudioDeviceId> device,
                                                          const PlaybackBuffer& buffer) {
    if (buffer.channels == 0 || buffer.sample_rate == 0)
        return std::unexpected(DeviceError::of(DeviceErrorKind::InvalidInput, "the sound has no channels or rate"));
    if (buffer.channels > PA_CHANNELS_MAX)
        return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig, "PulseAudio: too many channels"));
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    // Left empty when no device is given, which lets the server pick its default sink.
    std::string sink;
    if (device) {
        auto r = record(*device);
        if (!r) return std::unexpected(r.error());
        if (!r->info.output || !r->info.uid)
            return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig, "the device has no output"));
        sink = *r->info.uid;
    }
    // Comes after the connection and device checks, so an empty sound still reports an unreachable
    // server or an unknown device.
    if (buffer.samples.empty()) return {};
    Connection& conn = **c;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, buffer.sample_rate, static_cast<uint8_t>(buffer.channels)};
    Playback p;
    p.data = reinterpret_cast<const uint8_t*>(buffer.samples.data());
    // Rounds down to whole frames, since a write must not split one. Seven stereo float samples
    // are 28 bytes, which at 8 bytes per frame leaves 24; the odd sample is dropped.
    p.total = buffer.samples.size() * sizeof(float) / pa_frame_size(&spec) * pa_frame_size(&spec);
    conn.lock();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
    pa_stream* s = pa_stream_new_with_proplist(conn.ctx(), "Vokra sound", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!s) {
        const int err = pa_context_errno(conn.ctx());
        conn.unlock();
        return std::unexpected(pa_error(err, "creating the playback stream"));
    }
    pa_stream_set_state_callback(
        s,
        [](pa_stream* s, void* u) {
            auto st = pa_stream_get_state(s);
            if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
                static_cast<Playback*>(u)->finish(pa_context_errno(pa_stream_get_context(s)));
        },
        &p);
    pa_stream_set_write_callback(s, &on_playback_write, &p);
    // A short target latency, so that the drain ends soon after the sound does.
    const pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(pa_usec_to_bytes(40000, &spec)),
                              static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
    const int rc = pa_stream_connect_playback(s, sink.empty() ? nullptr : sink.c_str(), &attr,
                                              PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
    // Without this the wait below would run to its timeout, as a stream that never connected sends
    // no callback.
    if (rc < 0) p.finish(pa_context_errno(conn.ctx()));
    conn.unlock();
    // The wait is the sound's own length plus the connection's timeout. 24000 frames at 48000 Hz
    // last 500 ms, so a 5000 ms timeout gives 5500 ms in total. The multiplication comes before
    // the division to keep fractions of a second.
    const auto length = std::chrono::milliseconds(p.total / pa_frame_size(&spec) * 1000 / buffer.sample_rate);
    bool finished;
    {
        std::unique_lock lk(p.mu);
        finished = p.cv.wait_for(lk, length + conn.timeout(), [&] { return p.done; });
    }
    conn.lock();
    // p lives on this stack frame, so the callbacks that point to it are removed under the lock
    // before the function returns.
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    if (pa_stream_get_state(s) == PA_STREAM_READY) pa_stream_disconnect(s);
    pa_stream_unref(s);
    conn.unlock();
    if (!finished) return std::unexpected(timed_out("playing the sound"));
    if (p.error) return std::unexpected(pa_error(p.error, "playing the sound"));
    return {};
}

}  // namespace

// Does not contact the server; the first method that needs it opens the connection, and errors
// surface there.
std::shared_ptr<Host> make_pulse_host(PulseOptions options) { return std::make_shared<PulseHost>(std::move(options)); }

}  // namespace platform::audio
