#pragma once
// Keeps the audio of a dictation whose transcription failed, as
// "<stem>-venter.wav" in the recordings folder, for a later retry.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_toolkit/audio/utils.h"

namespace sorvi::privacy_settings {

// "<stem>-venter.wav" for "<stem>.wav"; a name without that ending is used whole.
std::string kept_name(const std::string& file_name);

// Moves the dictation's WAV (when `wav_exists`) or writes the samples to the
// kept name and checks the count. Returns the kept name, or nothing after
// logging the failure and removing a partial target. Blocking file work:
// run it on the blocking pool.
std::optional<std::string> keep_failed_audio(const std::filesystem::path& recordings_dir,
                                             const std::string& file_name,
                                             std::shared_ptr<const std::vector<float>> samples, bool wav_exists,
                                             audio_toolkit::audio::utils::WavFiles& files =
                                                 audio_toolkit::audio::utils::real_wav_files());

}  // namespace sorvi::privacy_settings
