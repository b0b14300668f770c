/*
 * Renames a failed dictation's WAV to its kept name, or writes the samples there when no WAV
 * exists, with keep returning an error text that keep_failed_audio turns into a log line, a
 * removal of the target and an empty result.
 */
#include "sorvi/privacy_settings/keep_failed_audio.h"

#include <expected>
#include <system_error>

#include "platform/base/log.h"

namespace sorvi::privacy_settings {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "orvik_app_lib::sorvi::privacy_settings";

// A name within the folder: no separator, not "." or "..".
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::expected<void, std::string> keep(const fs::path& dir, const std::string& file_name, const fs::path& target,
                                      const std::vector<float>& samples, bool wav_exists,
                                      audio_toolkit::audio::utils::WavFiles& files) {
    // Checked before the name is used for file work, because a separator in it could lead out of
    // the folder.
    if (!plain_name(file_name)) return std::unexpected("not a file name: " + file_name);
    if (wav_exists) {
        std::error_code ec;
        fs::rename(dir / file_name, target, ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    }
    if (auto w = files.write(target, samples); !w) return w;
    return files.verify(target, samples.size());
}
}  // namespace

std::string kept_name(const std::string& file_name) {
    std::string stem = file_name;
    // The ending is matched in lower case: "a.wav" gives "a-venter.wav", "a.WAV" gives
    // "a.WAV-venter.wav".
    if (stem.size() > 3 && stem.ends_with(".wav")) stem.resize(stem.size() - 4);
    return stem + "-venter.wav";
}

std::optional<std::string> keep_failed_audio(const fs::path& recordings_dir, const std::string& file_name,
                                             std::shared_ptr<const std::vector<float>> samples, bool wav_exists,
                                             audio_toolkit::audio::utils::WavFiles& files) {
    const std::string name = kept_name(file_name);
    const fs::path target = recordings_dir / name;
    static const std::vector<float> kNone;
    // Null samples are treated as an empty recording; both operands are const lvalues, so the
    // audio is not copied here.
    auto kept = keep(recordings_dir, file_name, target, samples ? *samples : kNone, wav_exists, files);
    if (kept) return name;
    platform::log::error(kTarget, "Could not keep a failed dictation's audio on disk: {}", kept.error());
    // With a refused name the target may lie outside the folder, so nothing is removed then.
    if (plain_name(file_name)) {
        std::error_code ignored;
        fs::remove(target, ignored);
    }
    return std::nullopt;
}

}  // namespace sorvi::privacy_settings
