/*
 * Keeps one audio host for the whole process, built on the first request and guarded by a mutex.
 * ORVIK_AUDIO_HOST can select a scripted host; otherwise, or if its file fails to load, PulseAudio
 * is used. Setting a null host makes the next request build one again.
 */
#include <mutex>

#include "platform/audio/host.h"
#include "platform/audio/pulse_host.h"
#include "platform/audio/scripted_host.h"
#include "platform/base/log.h"
#include "platform/system/environment.h"

namespace platform::audio {
namespace {
std::mutex g_mu;
std::shared_ptr<Host> g_host;

std::shared_ptr<Host> from_environment() {
    const auto spec = system::process_environment().get("ORVIK_AUDIO_HOST");
    constexpr std::string_view kScripted = "scripted:";
    // The rest of the value is the path: "scripted:/tmp/a.json" loads /tmp/a.json.
    if (spec && spec->starts_with(kScripted)) {
        auto host = ScriptedHost::from_json_file(spec->substr(kScripted.size()));
        if (host) {
            log::info("platform::audio", "audio from the scripted host of {}", spec->substr(kScripted.size()));
            return *host;
        }
        log::error("platform::audio", "{}; using PulseAudio", host.error());
    }
    return make_pulse_host();
}
}  // namespace

std::shared_ptr<Host> process_host() {
    std::lock_guard lk(g_mu);
    if (!g_host) g_host = from_environment();
    return g_host;
}

void set_process_host(std::shared_ptr<Host> host) {
    std::lock_guard lk(g_mu);
    g_host = std::move(host);
}

}  // namespace platform::audio
