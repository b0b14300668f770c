/*
 * Simulates an audio host in memory, with devices that come from a script instead of from
 * hardware. Each device holds its sound as interleaved floats, and a stream cuts that feed into
 * blocks, encodes them and hands them to the data callback. Blocks are driven either by a feeder
 * thread at the stream's pace or by feed() on the caller's thread, and both go through the same
 * delivery function, which also runs the timeline of faults. The host, its streams and the feeder
 * threads share one state object with a single mutex and condition variable. User callbacks run
 * with that mutex released, so a counter of running callbacks lets a stream's destructor wait for
 * them.
 */
#include "platform/audio/scripted_host.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/base/thread.h"

namespace platform::audio {
namespace {

// Appends the object's bytes as they lie in memory, so samples come out in the machine's own byte
// order.
template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof(T));
}

template <class I>
I to_signed(float f, double scale) {
    const double x = std::clamp(static_cast<double>(f), -1.0, 1.0) * scale;
    const double r = std::round(x);
    const double lo = -scale, hi = scale - 1;
    return static_cast<I>(std::clamp(r, lo, hi));
}

}  // namespace

std::vector<std::uint8_t> encode_samples(const std::vector<float>& samples, SampleFormat format) {
    std::vector<std::uint8_t> out;
    out.reserve(samples.size() * static_cast<std::size_t>(format_info(format).bytes));
    for (float f : samples) {
        switch (format) {
            case SampleFormat::I8: put(out, to_signed<std::int8_t>(f, 128.0)); break;
            case SampleFormat::I16: put(out, to_signed<std::int16_t>(f, 32768.0)); break;
            // The 24-bit formats are written as 32-bit integers, so a sample takes four bytes with
            // its value in the low 24 bits, sign-extended for I24.
            case SampleFormat::I24: put(out, to_signed<std::int32_t>(f, 8388608.0)); break;
            case SampleFormat::I32: put(out, to_signed<std::int32_t>(f, 2147483648.0)); break;
            case SampleFormat::I64: put(out, to_signed<std::int64_t>(f, 9223372036854775808.0)); break;
            case SampleFormat::U8:
            // Unsigned formats are the signed value shifted up by half the range: -1.0 gives 0,
            // silence 128 and 1.0 gives 255. The intermediate type is wider than the result so
            // that the sum fits before the cast.
            case SampleFormat::DsdU8: put(out, static_cast<std::uint8_t>(to_signed<std::int16_t>(f, 128.0) + 128)); break;
            case SampleFormat::U16:
            case SampleFormat::DsdU16:
                put(out, static_cast<std::uint16_t>(to_signed<std::int32_t>(f, 32768.0) + 32768));
                break;
            case SampleFormat::U24:
                put(out, static_cast<std::uint32_t>(to_signed<std::int32_t>(f, 8388608.0) + 8388608));
                break;
            case SampleFormat::U32:
            case SampleFormat::DsdU32:
                // Needs a 64-bit intermediate, as adding 2^31 to a positive sample would overflow
                // a 32-bit signed integer.
                put(out, static_cast<std::uint32_t>(to_signed<std::int64_t>(f, 2147483648.0) + 2147483648LL));
                break;
            case SampleFormat::U64:
                // No wider type is used here, so the offset is added in unsigned arithmetic, where
                // wrapping is defined: -1.0 becomes 2^63 after the cast, and adding 2^63 wraps to
                // 0.
                put(out, static_cast<std::uint64_t>(to_signed<std::int64_t>(f, 9223372036854775808.0)) +
                             (std::uint64_t{1} << 63));
                break;
            // Float formats are neither clamped nor rounded, so values beyond 1.0 pass through
            // unchanged.
            case SampleFormat::F32: put(out, f); break;
            case SampleFormat::F64: put(out, static_cast<double>(f)); break;
        }
    }
    return out;
}

namespace {

// Loads the whole file as interleaved floats. Nothing is resampled or remixed, so a file whose
// rate or channel count differs from the device's is refused.
std::expected<std::vector<float>, std::string> read_wav(const ScriptedDevice& d) {
    SF_INFO info{};
    SNDFILE* f = sf_open(d.wav.c_str(), SFM_READ, &info);
    if (!f) return std::unexpected("cannot read " + d.wav.string() + ": " + sf_strerror(nullptr));
    if (static_cast<std::uint32_t>(info.samplerate) != d.sample_rate || info.channels != d.channels) {
        sf_close(f);
        return std::unexpected(d.wav.string() + " is not " + std::to_string(d.sample_rate) + " Hz, " +
                               std::to_string(d.channels) + " channels");
    }
    std::vector<double> buf(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_double(f, buf.data(), info.frames);
    sf_close(f);
    // The read may return fewer frames than the header promised; cutting the buffer keeps the
    // unread tail from being played as silence. The count is in frames, hence the multiplication
    // by channels.
    buf.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
    return std::vector<float>(buf.begin(), buf.end());
}

}  // namespace

struct ScriptedStreamState;

struct ScriptedHost::Impl {
    // Guards the plain fields here and the changing state of the streams. It is not recursive, so
    // it must be released before a user callback runs, or a callback that calls the host would
    // deadlock.
    mutable std::mutex mu;
    // Shared by waiters with different conditions: feeders, stream destructors and the wait
    // functions. Signal it with notify_all, since notify_one could wake the wrong one.
    std::condition_variable cv;
    struct Dev {
        // 0 means not assigned yet; next_id starts at 1 so that no device gets it.
        AudioDeviceId id = 0;
        ScriptedDevice d;
        std::vector<float> feed;  // interleaved, the device's channels
        // An unplugged device stays in devs with this cleared, which keeps its delivered count and
        // recording states readable by uid.
        bool present = true;
        bool stalled = false;
        std::uint64_t delivered = 0;
        std::vector<std::uint8_t> recording_states;
    };
    std::vector<Dev> devs;
    AudioDeviceId next_id = 1;
    std::optional<std::string> default_input, default_output;
    std::optional<DeviceError> list_error;
    bool list_throws = false;
    bool muted = false;
    std::optional<DeviceError> mute_error, playback_error;
    std::vector<ScriptedHost::Playback> playbacks;
    std::vector<bool> mute_calls;
    // Lets feed() and unplug() find the streams of a device. Each state points back to Impl, so
    // this is an ownership cycle until the stream's destructor erases its entry.
    std::vector<std::shared_ptr<ScriptedStreamState>> streams;
    std::atomic<int> alive{0};
    // Counts data callbacks only, while a stream's running count includes error callbacks too.
    std::atomic<int> in_flight{0};
    std::atomic<Permission> permission{Permission::Granted};

    // The presence check matters because a replaced device and its successor share an id. The
    // pointer goes into devs, so it holds only until the next add() may move the elements.
    Dev* by_id(AudioDeviceId id) {
        for (auto& d : devs)
            if (d.present && d.id == id) return &d;
        return nullptr;
    }
    Dev* by_uid(const std::string& uid) {
        for (auto& d : devs)
            if (d.present && d.d.uid == uid) return &d;
        return nullptr;
    }
    // Call with mu held once the host is shared. A wav is read only when no samples were given,
    // and a failed read throws before devs has changed.
    void add(ScriptedDevice d) {
        Dev dev;
        if (!d.wav.empty() && d.samples.empty()) {
            auto s = read_wav(d);
            if (!s) throw std::runtime_error(s.error());
            dev.feed = std::move(*s);
        } else {
            dev.feed = std::move(d.samples);
            d.samples = {};
        }
        // A device plugged in under the uid of a present one takes over its id, so open streams
        // carry on with the new device. If the old one was unplugged first, it no longer matches:
        // "mic" with id 1 comes back under a new id, and its old streams stay lost. Devices
        // without a uid never replace one another.
        if (d.uid)
            for (auto& old : devs)
                if (old.present && old.d.uid == d.uid) {
                    dev.id = old.id;
                    old.present = false;
                }
        if (dev.id == 0) dev.id = next_id++;
        dev.d = std::move(d);
        devs.push_back(std::move(dev));
    }
};

// One stream's state, shared by the stream object, its feeder thread and feed().
struct ScriptedStreamState {
    // Keeps the host's state alive for as long as a stream exists, even after the ScriptedHost
    // itself is gone.
    std::shared_ptr<ScriptedHost::Impl> impl;
    AudioDeviceId device = 0;
    std::string uid;
    SampleFormat format = SampleFormat::F32;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint32_t block_frames = 480;
    // Speed relative to real time: 2.0 halves the time between blocks. At zero or below no feeder
    // thread starts, and blocks come only through feed().
    double pace = 1.0;
    DataCallback data;
    ErrorCallback error;

    // Under impl->mu.
    bool playing = false;
    bool closing = false;
    // Set when the device goes away and not cleared again, so play() fails from then on and a new
    // stream is needed.
    bool lost = false;
    bool silent = false;  // never calls back
    // Counts blocks handed to the callback, not periods of time: it stands still during a stall,
    // and a burst advances it by one.
    std::uint64_t block = 0;
    // Starts at a value that no block number reaches in practice, so events at block 0 still count
    // as new.
    std::uint64_t events_block = ~std::uint64_t{0};  // the block whose events have run
    std::size_t pos = 0;  // frames into the feed
    // Stall periods and zero blocks still to come, and the size of the next burst in block
    // periods; 0 means none.
    std::uint64_t stall = 0, zeros = 0, burst = 0;
    bool stall_forever = false, zeros_forever = false, ended = false;
    int running = 0;  // deliveries in progress

    std::vector<float> block_buf;
};

namespace {

using Impl = ScriptedHost::Impl;

// Delivers one block period of the stream. Called without the lock.
// Returns false when the stream cannot deliver now.
bool deliver_one(ScriptedStreamState& s) {
    std::unique_lock lk(s.impl->mu);
    if (s.closing || !s.playing || s.lost || s.silent) return false;
    Impl::Dev* dev = s.impl->by_id(s.device);
    if (!dev) return false;
    std::optional<DeviceError> report;
    // A stall leaves the block number unchanged, so without this check its event would fire again
    // every period and never end. With a stall of count 2 at block 3, the first call sets 2 and
    // lowers it to 1, the second lowers it to 0, and the third delivers block 3.
    const bool fresh = s.events_block != s.block;
    s.events_block = s.block;
    for (const auto& ev : dev->d.timeline) {
        if (!fresh || ev.at_block != s.block) continue;
        switch (ev.kind) {
            case ScriptedEvent::Kind::Disconnect:
                dev->present = false;
                s.playing = false;
                s.lost = true;
                report = DeviceError::of(DeviceErrorKind::DeviceNotAvailable, "Device disconnected");
                break;
            case ScriptedEvent::Kind::RateChange:
                // The count carries the new rate, and 0 doubles the present one, so 48000 becomes
                // 96000. Streams opened later must ask for the new rate.
                dev->d.sample_rate = ev.count ? static_cast<std::uint32_t>(ev.count) : dev->d.sample_rate * 2;
                s.playing = false;
                report = DeviceError::of(DeviceErrorKind::StreamInvalidated, "Device sample rate changed");
                break;
            // Leaves the stream playing, so the same call goes on to deliver its block after the
            // report.
            case ScriptedEvent::Kind::Xrun: report = DeviceError::bare(DeviceErrorKind::Xrun); break;
            case ScriptedEvent::Kind::Stall:
                if (ev.count == 0)
                    s.stall_forever = true;
                else
                    s.stall = ev.count;
                break;
            case ScriptedEvent::Kind::Zeros:
                if (ev.count == 0)
                    s.zeros_forever = true;
                else
                    s.zeros = ev.count;
                break;
            case ScriptedEvent::Kind::Burst: s.burst = ev.count; break;
        }
    }
    // There is one report per call: if several events at this block set one, the last wins.
    if (report) {
        // Taken before the lock is dropped, so it reflects the events above and not a pause() made
        // inside the error callback.
        const bool stop = !s.playing;
        // Raised before unlocking so that the stream's destructor waits until the callback has
        // returned.
        ++s.running;
        lk.unlock();
        if (s.error) s.error(*report);
        lk.lock();
        --s.running;
        s.impl->cv.notify_all();
        if (stop) return false;
    }
    // An endless stall returns false and a counted one returns true, so feed() includes the
    // periods of a counted stall in its result although no callback ran.
    if (s.stall_forever || dev->stalled) return false;
    if (s.stall) {
        --s.stall;
        return true;
    }
    // A burst comes as one block of that many block periods.
    const std::size_t frames = s.block_frames * std::max<std::uint64_t>(1, s.burst);
    // Applies to one block only. With 480 frames per block, a burst of 3 gives a single callback
    // with 1440 frames, and the next one is back to 480.
    s.burst = 0;
    const std::size_t ch = s.channels;
    const std::size_t total = dev->feed.size() / std::max<std::size_t>(1, ch);
    // Starting from silence covers zero blocks, an empty feed and a feed that ends inside the
    // block, as the copy below writes only the frames it has.
    s.block_buf.assign(frames * ch, 0.0f);
    // The rewind happens only at the start of a block. A feed of 1000 frames in blocks of 480
    // gives 480, 480, then 40 frames with 440 of silence, and then starts over.
    if (s.pos >= total && dev->d.after_end == ScriptedDevice::AfterEnd::Loop && total > 0) s.pos = 0;
    // The last, partly filled block has still been delivered; the stream stops at the call after
    // it. An empty feed delivers nothing in this mode.
    if (s.pos >= total && dev->d.after_end == ScriptedDevice::AfterEnd::Stop) {
        s.ended = true;
        return false;
    }
    const bool zero = s.zeros_forever || s.zeros > 0;
    if (s.zeros) --s.zeros;
    // The position advances even while zeros are sent, so the sound resumes where it would have
    // been, not where it broke off.
    for (std::size_t f = 0; f < frames && s.pos < total; ++f, ++s.pos)
        if (!zero) std::copy_n(dev->feed.begin() + static_cast<std::ptrdiff_t>(s.pos * ch), ch, s.block_buf.begin() + static_cast<std::ptrdiff_t>(f * ch));
    std::vector<std::uint8_t> bytes = encode_samples(s.block_buf, s.format);
    // Advanced while the lock is still held, so a delivery that starts during the callback sees
    // the next block number.
    ++s.block;
    ++s.running;
    lk.unlock();
    s.impl->in_flight.fetch_add(1);
    // The pointer leads into a local vector and is valid only until the callback returns. The size
    // counts samples, not frames: 480 stereo frames give 960.
    s.data(SampleBlock{s.format, bytes.data(), s.block_buf.size()});
    s.impl->in_flight.fetch_sub(1);
    lk.lock();
    --s.running;
    // Looks the device up again because it may have been unplugged or replaced while the callback
    // ran; if it is gone, the block is not counted.
    if (Impl::Dev* d = s.impl->by_id(s.device)) ++d->delivered;
    s.impl->cv.notify_all();
    return true;
}

// Waits until the stream plays, sleeps until the next deadline, then delivers one block. It holds
// its own reference to the state and ends only when closing is set; a lost stream stays parked in
// the first wait until then.
void feeder(std::shared_ptr<ScriptedStreamState> s) {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    for (;;) {
        {
            std::unique_lock lk(s->impl->mu);
            s->impl->cv.wait(lk, [&] { return s->closing || (s->playing && !s->lost); });
            if (s->closing) return;
            // One block in real time, divided by the pace: 480 frames at 48000 Hz last 10 ms, or 5
            // ms at pace 2.
            const auto period = std::chrono::duration_cast<clock::duration>(
                std::chrono::duration<double>(static_cast<double>(s->block_frames) / s->rate / s->pace));
            // Adding to the previous deadline rather than to the present time avoids drift. The
            // lower bound limits catching up after a pause or a slow callback: with a 10 ms period
            // the deadline lies at most 40 ms back, so about five blocks go out at once instead of
            // one for every period missed.
            next = std::max(next + period, clock::now() - period * 4);
            // True means the stream was closed or paused during the sleep; a timeout gives false
            // and goes on to deliver.
            if (s->impl->cv.wait_until(lk, next, [&] { return s->closing || !s->playing; })) {
                if (s->closing) return;
                continue;
            }
        }
        deliver_one(*s);
    }
}

class ScriptedStream final : public InputStream {
public:
    ScriptedStream(std::shared_ptr<ScriptedStreamState> s) : s_(std::move(s)) {
        s_->impl->alive.fetch_add(1);
        if (s_->pace > 0) thread_ = spawn_named("scripted-feed", [s = s_] { feeder(s); });
    }
    // The order matters. Setting closing stops new deliveries, and waiting for running to reach 0
    // ensures that no callback is active afterwards. The join comes after the lock is released,
    // since the feeder needs the mutex to see closing. Do not destroy a stream from inside its own
    // callback: that callback is counted in running, so the wait would never end.
    ~ScriptedStream() override {
        auto impl = s_->impl;
        {
            std::unique_lock lk(impl->mu);
            s_->closing = true;
            impl->cv.notify_all();
            impl->cv.wait(lk, [&] { return s_->running == 0; });
            std::erase(impl->streams, s_);
        }
        if (thread_.joinable()) thread_.join();
        impl->alive.fetch_sub(1);
        // The count is atomic, but a waiter tests it under mu. Taking the lock before notifying
        // keeps the signal from falling between that test and the start of its wait.
        std::lock_guard lk(impl->mu);
        impl->cv.notify_all();
    }
    std::expected<void, DeviceError> play() override {
        std::lock_guard lk(s_->impl->mu);
        if (s_->lost) return std::unexpected(DeviceError::of(DeviceErrorKind::DeviceNotAvailable, "Device disconnected"));
        Impl::Dev* dev = s_->impl->by_id(s_->device);
        if (dev && dev->d.play_error) return std::unexpected(*dev->d.play_error);
        s_->playing = true;
        s_->impl->cv.notify_all();
        return {};
    }
    // Does not wait for a callback already in progress, so one may still finish after this
    // returns.
    std::expected<void, DeviceError> pause() override {
        std::lock_guard lk(s_->impl->mu);
        s_->playing = false;
        s_->impl->cv.notify_all();
        return {};
    }
    // Stored with the device rather than the stream, so the states can be read after the stream is
    // gone. A state set while the device is absent is dropped.
    void set_recording_state(std::uint8_t state) override {
        std::lock_guard lk(s_->impl->mu);
        if (Impl::Dev* dev = s_->impl->by_id(s_->device)) dev->recording_states.push_back(state);
    }

private:
    std::shared_ptr<ScriptedStreamState> s_;
    std::thread thread_;
};

DeviceInfo info_of(const Impl::Dev& d) {
    return DeviceInfo{d.id, d.d.uid, d.d.name, d.d.input, d.d.output, d.d.monitor};
}

DeviceError no_device() { return DeviceError::of(DeviceErrorKind::DeviceNotAvailable, "Scripted: no such device"); }

}  // namespace

// Devices get ids in script order, starting at 1. Throws if a device's wav cannot be loaded.
ScriptedHost::ScriptedHost(Script script) : impl_(std::make_shared<Impl>()) {
    for (auto& d : script.devices) impl_->add(std::move(d));
    impl_->default_input = script.default_input;
    impl_->default_output = script.default_output;
    impl_->list_error = script.list_error;
    impl_->list_throws = script.list_throws;
    impl_->muted = script.muted;
    impl_->mute_error = script.mute_error;
    impl_->playback_error = script.playback_error;
}

ScriptedHost::~ScriptedHost() = default;

Permission ScriptedHost::microphone_permission() { return impl_->permission.load(); }
void ScriptedHost::set_permission(Permission p) { impl_->permission.store(p); }
int ScriptedHost::streams_alive() const { return impl_->alive.load(); }
int ScriptedHost::callbacks_in_flight() const { return impl_->in_flight.load(); }

std::expected<std::vector<DeviceInfo>, DeviceError> ScriptedHost::list_devices() {
    std::lock_guard lk(impl_->mu);
    // Takes precedence over list_error; the lock guard releases the mutex as the exception leaves.
    if (impl_->list_throws) throw std::runtime_error("a device left while being listed");
    if (impl_->list_error) return std::unexpected(*impl_->list_error);
    std::vector<DeviceInfo> out;
    for (const auto& d : impl_->devs)
        if (d.present) out.push_back(info_of(d));
    return out;
}

std::expected<std::string, DeviceError> ScriptedHost::device_uid(AudioDeviceId device) {
    std::lock_guard lk(impl_->mu);
    Impl::Dev* d = impl_->by_id(device);
    if (!d) return std::unexpected(no_device());
    // A device that is present but has no uid gives a bare error, while an unknown id gets one
    // with a message.
    if (!d->d.uid) return std::unexpected(DeviceError::bare(DeviceErrorKind::DeviceNotAvailable));
    return *d->d.uid;
}

std::expected<AudioDeviceId, DeviceError> ScriptedHost::default_input() {
    std::lock_guard lk(impl_->mu);
    // A configured default is binding: if that device is absent or has no input, the call fails
    // rather than choosing another. Without one, the first present input that is not a monitor is
    // taken.
    if (impl_->default_input) {
        if (Impl::Dev* d = impl_->by_uid(*impl_->default_input); d && d->d.input) return d->id;
        return std::unexpected(no_device());
    }
    for (const auto& d : impl_->devs)
        if (d.present && d.d.input && !d.d.monitor) return d.id;
    return std::unexpected(no_device());
}

std::expected<AudioDeviceId, DeviceError> ScriptedHost::default_output() {
    std::lock_guard lk(impl_->mu);
    if (impl_->default_output) {
        if (Impl::Dev* d = impl_->by_uid(*impl_->default_output); d && d->d.output) return d->id;
        return std::unexpected(no_device());
    }
    for (const auto& d : impl_->devs)
        if (d.present && d.d.output) return d.id;
    return std::unexpected(no_device());
}

std::expected<DeviceConfig, DeviceError> ScriptedHost::default_config(AudioDeviceId device, Scope scope) {
    std::lock_guard lk(impl_->mu);
    Impl::Dev* d = impl_->by_id(device);
    if (!d) return std::unexpected(no_device());
    if (d->d.config_error) return std::unexpected(*d->d.config_error);
    if (scope == Scope::Output && !d->d.output)
        return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig, "the device has no output"));
    if (d->d.format != SampleFormat::F32 && d->d.format != SampleFormat::I16)
        return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig,
                                               "Sample format is not supported; supported formats are F32 and I16"));
    return DeviceConfig{std::nullopt, d->d.sample_rate, d->d.channels, d->d.format};
}

std::expected<std::vector<ConfigRange>, DeviceError> ScriptedHost::supported_configs(AudioDeviceId device, Scope scope) {
    std::lock_guard lk(impl_->mu);
    Impl::Dev* d = impl_->by_id(device);
    if (!d) return std::unexpected(no_device());
    const bool has = scope == Scope::Input ? d->d.input : d->d.output;
    // A device lacking the requested direction yields an empty list, not an error.
    if (!has) return std::vector<ConfigRange>{};
    return std::vector<ConfigRange>{
        ConfigRange{std::nullopt, d->d.sample_rate, d->d.sample_rate, d->d.channels, SampleFormat::F32}};
}

std::expected<std::unique_ptr<InputStream>, DeviceError> ScriptedHost::build_input_stream(AudioDeviceId device,
                                                                                        const StreamParams& params,
                                                                                        SampleFormat format,
                                                                                        DataCallback data,
                                                                                        ErrorCallback error) {
    if (auto bad = check_stream_params(params)) return std::unexpected(*bad);
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lk(impl_->mu);
        if (Impl::Dev* d = impl_->by_id(device)) delay = d->d.open_delay;
    }
    // Sleeps without the lock so that other calls and streams go on during a slow open. The device
    // may vanish meanwhile, which is why it is looked up again below.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    auto s = std::make_shared<ScriptedStreamState>();
    {
        std::lock_guard lk(impl_->mu);
        Impl::Dev* d = impl_->by_id(device);
        if (!d) return std::unexpected(no_device());
        if (d->d.open_error) return std::unexpected(*d->d.open_error);
        const auto& f = format_info(format);
        if (format == SampleFormat::I8 || f.bits == 64 || f.flags == 8)
            return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig,
                                                   "Scripted cannot capture " + std::string(f.name)));
        if (params.sample_rate != d->d.sample_rate || params.channels != d->d.channels)
            return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig,
                                                   "Sample rate " + std::to_string(params.sample_rate) +
                                                       " Hz is not supported"));
        s->impl = impl_;
        s->device = device;
        s->uid = d->d.uid.value_or("");
        s->format = format;
        s->channels = params.channels;
        s->rate = params.sample_rate;
        s->block_frames = params.buffer_frames.value_or(d->d.block_frames);
        // A requested buffer of 0 frames counts as no request and falls back to the device's block
        // size.
        if (s->block_frames == 0) s->block_frames = d->d.block_frames;
        s->pace = d->d.pace;
        s->silent = d->d.no_callbacks;
        s->data = std::move(data);
        s->error = std::move(error);
        // Registered under the same lock as the device check, so an unplug() either comes first
        // and makes the open fail, or comes later and finds this stream.
        impl_->streams.push_back(s);
    }
    // The stream starts paused; no block is delivered before play().
    return std::make_unique<ScriptedStream>(std::move(s));
}

// Plays nothing and returns at once: it records the buffer for playbacks(). Calls that fail are
// not recorded.
std::expected<void, DeviceError> ScriptedHost::play_blocking(std::optional<AudioDeviceId> device,
                                                             const PlaybackBuffer& buffer) {
    std::lock_guard lk(impl_->mu);
    if (impl_->playback_error) return std::unexpected(*impl_->playback_error);
    Playback p;
    if (device) {
        Impl::Dev* d = impl_->by_id(*device);
        if (!d) return std::unexpected(no_device());
        if (!d->d.output) return std::unexpected(DeviceError::of(DeviceErrorKind::UnsupportedConfig, "the device has no output"));
        p.device_uid = d->d.uid;
    }
    p.buffer = buffer;
    impl_->playbacks.push_back(std::move(p));
    return {};
}

std::expected<bool, DeviceError> ScriptedHost::output_muted() {
    std::lock_guard lk(impl_->mu);
    if (impl_->mute_error) return std::unexpected(*impl_->mute_error);
    return impl_->muted;
}

std::expected<void, DeviceError> ScriptedHost::set_output_muted(bool muted) {
    std::lock_guard lk(impl_->mu);
    if (impl_->mute_error) return std::unexpected(*impl_->mute_error);
    impl_->muted = muted;
    // Every successful call is logged, even one that leaves the mute state as it was.
    impl_->mute_calls.push_back(muted);
    return {};
}

void ScriptedHost::plug(ScriptedDevice device) {
    std::lock_guard lk(impl_->mu);
    impl_->add(std::move(device));
}

// Marks the device and its streams as gone under the lock, then reports the error with the lock
// released. An unknown or absent uid does nothing, and streams already lost are not told twice.
void ScriptedHost::unplug(const std::string& uid) {
    std::vector<std::shared_ptr<ScriptedStreamState>> hit;
    {
        std::lock_guard lk(impl_->mu);
        Impl::Dev* d = impl_->by_uid(uid);
        if (!d) return;
        d->present = false;
        for (auto& s : impl_->streams)
            if (s->device == d->id && !s->lost) {
                s->lost = true;
                s->playing = false;
                // Raised while the stream is known to be registered, so its destructor cannot
                // finish before the error callback below has returned.
                ++s->running;
                hit.push_back(s);
            }
        impl_->cv.notify_all();
    }
    for (auto& s : hit) {
        if (s->error) s->error(DeviceError::of(DeviceErrorKind::DeviceNotAvailable, "Device disconnected"));
        std::lock_guard lk(impl_->mu);
        --s->running;
        impl_->cv.notify_all();
    }
}

void ScriptedHost::set_default_input(std::optional<std::string> uid) {
    std::lock_guard lk(impl_->mu);
    impl_->default_input = std::move(uid);
}

// Holds back all streams of the device until called again with false, independently of stalls from
// the timeline. It has no effect on an absent device.
void ScriptedHost::stall(const std::string& uid, bool stalled) {
    std::lock_guard lk(impl_->mu);
    if (Impl::Dev* d = impl_->by_uid(uid)) d->stalled = stalled;
}

void ScriptedHost::set_list_error(std::optional<DeviceError> e, bool throws) {
    std::lock_guard lk(impl_->mu);
    impl_->list_error = std::move(e);
    impl_->list_throws = throws;
}

// Runs the callbacks on the calling thread and returns the successful deliveries summed over the
// device's streams: 3 blocks to 2 playing streams give 6. The stream list is copied first because
// each delivery takes the mutex itself.
std::size_t ScriptedHost::feed(const std::string& uid, std::size_t blocks) {
    std::vector<std::shared_ptr<ScriptedStreamState>> hit;
    {
        std::lock_guard lk(impl_->mu);
        Impl::Dev* d = impl_->by_uid(uid);
        if (!d) return 0;
        for (auto& s : impl_->streams)
            if (s->device == d->id) hit.push_back(s);
    }
    std::size_t n = 0;
    for (auto& s : hit)
        for (std::size_t i = 0; i < blocks; ++i) n += deliver_one(*s) ? 1 : 0;
    return n;
}

// Absent entries with this uid are included, so the total carries on when a device is unplugged
// and plugged in again. Each stream's callback adds one.
std::uint64_t ScriptedHost::blocks_delivered(const std::string& uid) {
    std::lock_guard lk(impl_->mu);
    std::uint64_t n = 0;
    for (const auto& d : impl_->devs)
        if (d.d.uid == uid) n += d.delivered;
    return n;
}

// The target is a total since the host was built, not since this call, so it may be met at once.
// The sum is repeated here because blocks_delivered() would lock mu a second time.
bool ScriptedHost::wait_for_blocks(const std::string& uid, std::uint64_t blocks, std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] {
        std::uint64_t n = 0;
        for (const auto& d : impl_->devs)
            if (d.d.uid == uid) n += d.delivered;
        return n >= blocks;
    });
}

// Waits for exactly n stream objects, playing or not, and returns false if the time runs out
// first.
bool ScriptedHost::wait_streams_alive(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->alive.load() == n; });
}

std::vector<ScriptedHost::Playback> ScriptedHost::playbacks() {
    std::lock_guard lk(impl_->mu);
    return impl_->playbacks;
}

std::vector<bool> ScriptedHost::mute_calls() {
    std::lock_guard lk(impl_->mu);
    return impl_->mute_calls;
}

std::vector<std::uint8_t> ScriptedHost::recording_states(const std::string& uid) {
    std::lock_guard lk(impl_->mu);
    std::vector<std::uint8_t> out;
    for (const auto& d : impl_->devs)
        if (d.d.uid == uid) out.insert(out.end(), d.recording_states.begin(), d.recording_states.end());
    return out;
}

// ----- the JSON form -----

namespace {

// Relies on the enum values running from 0 to kSampleFormatCount - 1 without gaps. The match is
// exact, including case.
std::optional<SampleFormat> format_named(const std::string& name) {
    for (int i = 0; i < kSampleFormatCount; ++i)
        if (format_info(static_cast<SampleFormat>(i)).name == name) return static_cast<SampleFormat>(i);
    return std::nullopt;
}

std::optional<ScriptedEvent::Kind> event_named(const std::string& name) {
    static const std::pair<const char*, ScriptedEvent::Kind> names[] = {
        {"disconnect", ScriptedEvent::Kind::Disconnect}, {"rate_change", ScriptedEvent::Kind::RateChange},
        {"xrun", ScriptedEvent::Kind::Xrun},             {"stall", ScriptedEvent::Kind::Stall},
        {"zeros", ScriptedEvent::Kind::Zeros},           {"burst", ScriptedEvent::Kind::Burst},
    };
    for (const auto& [n, k] : names)
        if (name == n) return k;
    return std::nullopt;
}

// A value that is not an object means no error at all. A missing kind is read as "Other", and a
// kind that matches no name leaves the default of DeviceError in place.
std::optional<DeviceError> error_of(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    DeviceError e;
    const std::string kind = j.value("kind", "Other");
    for (int i = 0; i < kDeviceErrorKindCount; ++i)
        if (kind_name(static_cast<DeviceErrorKind>(i)) == kind) e.kind = static_cast<DeviceErrorKind>(i);
    if (j.contains("message")) e.message = j.at("message").get<std::string>();
    return e;
}

}  // namespace

// Absent keys take defaults, while values of the wrong type throw. The try block also covers
// building the host, so a wav that cannot be loaded comes back as an error string like a parse
// failure.
std::expected<std::shared_ptr<ScriptedHost>, std::string> ScriptedHost::from_json_file(const std::filesystem::path& file) {
    try {
        std::ifstream in(file);
        if (!in) return std::unexpected("cannot read the audio script " + file.string());
        const nlohmann::json j = nlohmann::json::parse(in);
        Script script;
        if (j.contains("default_input")) script.default_input = j.at("default_input").get<std::string>();
        if (j.contains("default_output")) script.default_output = j.at("default_output").get<std::string>();
        script.muted = j.value("muted", false);
        script.list_throws = j.value("list_throws", false);
        if (j.contains("list_error")) script.list_error = error_of(j.at("list_error"));
        for (const auto& d : j.value("devices", nlohmann::json::array())) {
            ScriptedDevice dev;
            if (d.contains("uid")) dev.uid = d.at("uid").get<std::string>();
            if (d.contains("name")) dev.name = d.at("name").get<std::string>();
            dev.input = d.value("input", true);
            dev.output = d.value("output", false);
            dev.monitor = d.value("monitor", false);
            dev.sample_rate = d.value("rate", 48000u);
            dev.channels = d.value("channels", std::uint16_t{2});
            if (d.contains("format")) {
                auto f = format_named(d.at("format").get<std::string>());
                if (!f) return std::unexpected("unknown sample format " + d.at("format").dump());
                dev.format = *f;
            }
            if (d.contains("wav")) {
                std::filesystem::path w = d.at("wav").get<std::string>();
                // A relative path is taken from the script's own folder, not the working
                // directory, so a script and its sounds can be moved together.
                dev.wav = w.is_absolute() ? w : file.parent_path() / w;
            }
            const std::string after = d.value("after_end", "silence");
            // Any other word means silence, unlike an unknown format or event name, which fails
            // the load.
            dev.after_end = after == "stop"   ? ScriptedDevice::AfterEnd::Stop
                            : after == "loop" ? ScriptedDevice::AfterEnd::Loop
                                              : ScriptedDevice::AfterEnd::Silence;
            dev.block_frames = d.value("block_frames", 480u);
            dev.pace = d.value("pace", 1.0);
            dev.open_delay = std::chrono::milliseconds(d.value("open_delay_ms", 0));
            dev.no_callbacks = d.value("no_callbacks", false);
            if (d.contains("open_error")) dev.open_error = error_of(d.at("open_error"));
            for (const auto& ev : d.value("timeline", nlohmann::json::array())) {
                auto k = event_named(ev.value("event", ""));
                if (!k) return std::unexpected("unknown timeline event " + ev.dump());
                // An omitted count is 0, whose meaning depends on the event: endless for stall and
                // zeros, a doubled rate for rate_change, and an ordinary block for burst.
                dev.timeline.push_back({ev.value("at", std::uint64_t{0}), *k, ev.value("count", std::uint64_t{0})});
            }
            script.devices.push_back(std::move(dev));
        }
        return std::make_shared<ScriptedHost>(std::move(script));
    } catch (const std::exception& e) {
        return std::unexpected("cannot read the audio script " + file.string() + ": " + e.what());
    }
}

}  // namespace platform::audio
