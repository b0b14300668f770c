#pragma once
// The audio commands of the page: microphones and output devices, the input
// channel, the microphone mode, the feedback sounds, whether a recording
// runs, and the platform's permission panes. Each is a plain function over
// its decoded arguments; invoke() decodes the page's camelCase JSON
// arguments for the dispatcher. Failures are texts ("Failed to ...: cause").
//
// "default" (exactly so) stands for an empty device choice both ways.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio_feedback/audio_feedback.h"
#include "json/strict.h"
#include "managers/audio/audio.h"

namespace commands::audio {

inline constexpr std::string_view kTarget = "orvik_app_lib::commands::audio";

struct AudioCommandEnv {
    std::shared_ptr<managers::audio::AudioRecordingManager> manager;
    settings::SettingsHost* settings = nullptr;
    std::shared_ptr<orvik_recorder::backend::CaptureBackend> backend;  // the microphones
    audio_feedback::FeedbackEnv feedback;                              // its host lists the outputs
};

using Result = std::expected<strict_json::Ordered, std::string>;

Result get_available_microphones(AudioCommandEnv& env);
Result set_selected_microphone(AudioCommandEnv& env, const std::string& device_name);
Result get_selected_microphone(AudioCommandEnv& env);
Result get_microphone_channels(AudioCommandEnv& env, const std::string& device_name);
Result set_selected_channel(AudioCommandEnv& env, std::optional<std::uint16_t> channel);
Result set_clamshell_microphone(AudioCommandEnv& env, const std::string& device_name);
Result get_clamshell_microphone(AudioCommandEnv& env);
Result update_microphone_mode(AudioCommandEnv& env, bool always_on);
Result get_microphone_mode(AudioCommandEnv& env);
Result get_available_output_devices(AudioCommandEnv& env);
Result set_selected_output_device(AudioCommandEnv& env, const std::string& device_name);
Result get_selected_output_device(AudioCommandEnv& env);
Result play_test_sound(AudioCommandEnv& env, const std::string& sound_type);
Result check_custom_sounds(AudioCommandEnv& env);
Result is_recording(AudioCommandEnv& env);
// The microphone test of the first run: records nothing, for at most
// kMicTestBound, so that the chosen microphone's live level reaches the main
// window (the recorder's level event, "sorvi-mikrofon-niva"). `on` false
// ends it; "opptak_pagar" while a dictation records.
Result sorvi_mikrofon_test(AudioCommandEnv& env, bool on);
inline constexpr auto kMicTestBound = std::chrono::seconds(30);
inline constexpr std::string_view kMicTestBinding = "mikrofontest";
Result get_windows_microphone_permission_status(AudioCommandEnv& env);
Result open_microphone_privacy_settings(AudioCommandEnv& env);
Result open_system_audio_privacy_settings(AudioCommandEnv& env);

// Runs the named command with the page's arguments (deviceName, channel,
// alwaysOn, soundType); none for a name that is not an audio command. A
// missing key, a wrong type or a channel outside 0..65535 is refused
// before the command runs.
std::optional<Result> invoke(AudioCommandEnv& env, std::string_view name, const nlohmann::json& args);

}  // namespace commands::audio
