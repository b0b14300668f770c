#pragma once
// The feedback sounds: a short sound when a dictation's microphone is ready,
// when it stops, and when it fails. The file comes from the sound theme (or
// the user's own start and stop sounds), plays on the chosen output device
// at the set volume, and is waited for (play_feedback_sound) or played on a
// thread of its own (play_feedback_event). A failure is only logged.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio_toolkit/vad/vad.h"
#include "platform/audio/host.h"
#include "settings/store.h"

namespace audio_feedback {

inline constexpr std::string_view kTarget = "orvik_app_lib::audio_feedback";

enum class SoundType { Start = 0, Stop = 1, Error = 2 };

struct FeedbackEnv {
    settings::SettingsHost* settings = nullptr;
    std::shared_ptr<platform::audio::Host> host;
    // The resource folder ("resources/..." names).
    audio_toolkit::vad::ResourceLookup resources;
    // The application's data folder (the user's own sounds); none when unknown.
    std::optional<std::filesystem::path> data_dir;
};

std::optional<std::filesystem::path> resolve_sound_path(const FeedbackEnv& env, settings::SoundTheme theme,
                                                        SoundType type);
// Plays the file and returns when it has been heard.
void play_feedback_sound(const FeedbackEnv& env, const std::filesystem::path& path);
// When feedback sounds are on: the theme's sound for the event, on a thread
// of its own; returns at once.
void play_feedback_event(const FeedbackEnv& env, SoundType type);

// A WAV file as interleaved floats.
std::expected<platform::audio::PlaybackBuffer, std::string> read_sound(const std::filesystem::path& path);

}  // namespace audio_feedback
