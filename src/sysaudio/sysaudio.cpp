/*
 * Captures the default output's sound through a platform audio host and passes the samples to a C
 * callback. A start creates a host, finds the output, builds and plays a stream, and then gives
 * host and stream to the caller as one opaque handle, which stop takes back. A failed step becomes
 * a status number and a null handle.
 */
#include "sysaudio/sysaudio.h"

#include <mutex>

#include "platform/audio/pulse_host.h"
#include "platform/base/log.h"

namespace sysaudio {
namespace {

namespace audio = platform::audio;
constexpr std::string_view kTarget = "sorvi::sysaudio";

std::mutex g_mu;
std::function<std::shared_ptr<audio::Host>()> g_factory;

std::shared_ptr<audio::Host> new_host() {
    // The factory runs with the lock held, so it must not call set_host_factory itself, which
    // would wait on the same mutex.
    std::lock_guard lk(g_mu);
    if (g_factory) return g_factory();
    return audio::make_pulse_host();
}

// What the opaque handle points to. Members are destroyed in reverse order, so the stream goes
// before the host that made it.
struct SystemTap {
    std::shared_ptr<audio::Host> host;
    std::unique_ptr<audio::InputStream> stream;
};

// Adds 1 so that the first error kind, with value 0, is not taken for success.
std::int32_t status_of(const audio::DeviceError& e) { return static_cast<std::int32_t>(e.kind) + 1; }

}  // namespace

void set_host_factory(std::function<std::shared_ptr<audio::Host>()> factory) {
    std::lock_guard lk(g_mu);
    g_factory = std::move(factory);
}

}  // namespace sysaudio

extern "C" int32_t sorvi_sysaudio_supported(void) {
    try {
        return sysaudio::new_host()->default_output() ? 1 : 0;
    } catch (...) {
        // An exception counts as unsupported and does not cross into the C caller.
        return 0;
    }
}

extern "C" void* sorvi_sysaudio_start(sorvi_sysaudio_callback callback, void* context, int32_t* status) {
    namespace audio = platform::audio;
    std::int32_t code = 0;
    void* handle = nullptr;
    try {
        auto tap = std::make_unique<sysaudio::SystemTap>();
        tap->host = sysaudio::new_host();
        auto out = tap->host->default_output();
        if (!out) {
            code = out.error().kind == audio::DeviceErrorKind::HostUnavailable ? -2 : -1;
        } else {
            // Copies the callback and context pointers, so whatever `context` points to must stay
            // alive until the capture has been stopped.
            auto data = [callback, context](const audio::SampleBlock& b) {
                // Empty blocks are held back to keep the promise of at least one sample per call.
                if (b.count >= 1 && callback)
                    callback(context, static_cast<const float*>(b.data), static_cast<int32_t>(b.count), b.captured_ns);
            };
            auto error = [](const audio::DeviceError& e) {
                platform::log::warn(sysaudio::kTarget, "system audio: {}", e.display());
            };
            // Asks for one channel at 16000 Hz in F32, which is what makes the cast to float in
            // the data callback valid.
            auto stream = tap->host->build_input_stream(
                *out, audio::StreamParams{1, 16000, std::nullopt, sysaudio::kStreamName}, audio::SampleFormat::F32,
                std::move(data), std::move(error));
            if (!stream) {
                // An output that disappeared since it was looked up gives the same -1 as having
                // none.
                code = stream.error().kind == audio::DeviceErrorKind::DeviceNotAvailable ? -1 : sysaudio::status_of(stream.error());
            } else if (auto played = (*stream)->play(); !played) {
                code = sysaudio::status_of(played.error());
            } else {
                tap->stream = std::move(*stream);
                // Ownership passes to the caller here, and only sorvi_sysaudio_stop frees it.
                handle = tap.release();
            }
        }
    } catch (const std::exception& e) {
        platform::log::error(sysaudio::kTarget, "system audio could not start: {}", e.what());
        code = -1;
    }
    // Written on success as well, where it is 0.
    if (status) *status = code;
    return handle;
}

extern "C" void sorvi_sysaudio_stop(void* handle) {
    if (!handle) return;
    auto* tap = static_cast<sysaudio::SystemTap*>(handle);
    tap->stream.reset();  // no callback runs once the stream is gone
    delete tap;
}
