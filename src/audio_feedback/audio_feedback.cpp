/*
 * Plays the short sounds that mark a start, a stop or an error. An event is first checked against
 * the settings and resolved to a file by theme; a detached thread then reads the settings again,
 * picks the device, decodes the whole file, scales it and plays it. A failure on that thread ends
 * in the log and never reaches the caller.
 */
#include "audio_feedback/audio_feedback.h"

#include <sndfile.h>

#include <algorithm>

#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace audio_feedback {
namespace {

namespace log = platform::log;
using settings::SoundTheme;

std::optional<std::filesystem::path> resource(const FeedbackEnv& env, const std::string& name) {
    if (!env.resources) return std::nullopt;
    auto p = env.resources(name);
    if (!p) return std::nullopt;
    return *p;
}

// The output device to play on: the default (none), or the first output
// whose name is the wanted one.
std::expected<std::optional<platform::audio::AudioDeviceId>, std::string> choose_device(
    platform::audio::Host& host, const std::optional<std::string>& wanted) {
    // No choice and the stored word "Default" mean the same: none is returned, and the host is not
    // asked for its list.
    if (!wanted || *wanted == "Default") {
        log::debug(kTarget, "Using default device");
        return std::nullopt;
    }
    auto list = host.list_devices();
    if (!list) return std::unexpected(list.error().display());
    for (const auto& d : *list) {
        if (d.name != *wanted) continue;
        // A device of the right name without output configurations, such as an input that shares
        // the name, is passed over and the search goes on.
        auto cfg = host.supported_configs(d.id, platform::audio::Scope::Output);
        if (cfg && !cfg->empty()) return d.id;
    }
    // A device that is gone does not silence the sound; only a failed listing is an error.
    log::warn(kTarget, "Device {} not found, using default device", log::quoted(*wanted));
    return std::nullopt;
}

// Blocks until the sound has been played, so it belongs on a thread of its own. env.settings must
// not be null, while a missing host is reported as an error.
std::expected<void, std::string> play(const FeedbackEnv& env, const std::filesystem::path& path) {
    const auto s = settings::get_settings(*env.settings);
    if (!env.host) return std::unexpected(std::string("no audio host"));
    auto device = choose_device(*env.host, s.selected_output_device);
    if (!device) return std::unexpected(device.error());
    auto sound = read_sound(path);
    if (!sound) return std::unexpected(sound.error());
    // The stored volume is kept as it is; what plays is held to [0, 1].
    const float gain = std::clamp(s.audio_feedback_volume, 0.0f, 1.0f);
    for (float& x : sound->samples) x *= gain;
    auto played = env.host->play_blocking(*device, *sound);
    if (!played) return std::unexpected(played.error().display());
    return {};
}

}  // namespace

std::expected<platform::audio::PlaybackBuffer, std::string> read_sound(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    // There is no handle to ask after a failed open; with a null one the library gives the error
    // of the latest open.
    if (!f) return std::unexpected(std::string(sf_strerror(nullptr)));
    platform::audio::PlaybackBuffer b;
    b.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    b.channels = static_cast<std::uint16_t>(info.channels);
    // One float for each channel of each frame: 100 frames in stereo need 200.
    b.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(f, b.samples.data(), info.frames);
    sf_close(f);
    if (got < 0) return std::unexpected(std::string("cannot decode the sound"));
    // Fewer frames may be decoded than the header promised, and the rest is cut off so that no
    // silence trails the sound: 90 stereo frames leave 180 floats.
    b.samples.resize(static_cast<std::size_t>(got) * b.channels);
    return b;
}

std::optional<std::filesystem::path> resolve_sound_path(const FeedbackEnv& env, SoundTheme theme, SoundType type) {
    // The error sound is the same for every theme, so it is settled before the theme is looked at.
    if (type == SoundType::Error) return resource(env, "resources/feil.wav");
    const std::string suffix = type == SoundType::Start ? "start" : "stop";
    if (theme == SoundTheme::Custom) {
        if (!env.data_dir) return std::nullopt;
        // Custom sounds come from the data folder, as "custom_start.wav" or "custom_stop.wav". The
        // file is not checked here; one that is missing fails later in read_sound and is logged.
        return *env.data_dir / ("custom_" + suffix + ".wav");
    }
    return resource(env, "resources/" + std::string(strict_json::enum_name(theme)) + "_" + suffix + ".wav");
}

void play_feedback_sound(const FeedbackEnv& env, const std::filesystem::path& path) {
    if (auto r = play(env, path); !r) log::error(kTarget, "Failed to play sound '{}': {}", path.string(), r.error());
}

void play_feedback_event(const FeedbackEnv& env, SoundType type) {
    const auto s = settings::get_settings(*env.settings);
    if (!s.audio_feedback) return;
    auto path = resolve_sound_path(env, s.sound_theme, type);
    if (!path) return;
    // env and the path are captured by value because the thread can outlive this call; what
    // env.settings points to must stay alive until the sound has ended.
    platform::spawn_named("feedback-sound", [env, p = *path] { play_feedback_sound(env, p); }).detach();
}

}  // namespace audio_feedback
