#pragma once
// A meeting's two WAV tracks ("mikrofon.wav", "system.wav"): RIFF/WAVE,
// 16 kHz, mono, 16-bit PCM, a 44-byte header with the "data" chunk last.
// Samples are written as the recordings' WAV files convert them
// (audio_toolkit::audio::utils::to_pcm16); read back as the stored value
// divided by 32767.
//
// The recorder writes the header with the sizes it has written so far and
// brings it up to date from time to time, so a killed recorder leaves a
// header behind its data; `repair_header` brings such a header up to the
// file's whole-sample length.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvi::mote::jobb {

inline constexpr std::uint32_t kTrackRate = 16000;
inline constexpr std::size_t kTrackBuffer = 8192;
inline constexpr std::size_t kWavHeaderBytes = 44;

// The 44-byte header of a track holding `samples` samples.
std::string wav_header(std::uint64_t samples);

// A 16-bit sample reader of one track, buffered by 8 KiB.
class TrackReader {
public:
    // None when the file cannot be opened or read, or its format is not
    // 16 kHz, mono, 16-bit PCM.
    static std::optional<TrackReader> open(const std::filesystem::path& path);

    // Length in samples: what the header says, at most what the file holds.
    std::uint64_t length() const { return length_; }
    std::uint64_t position() const { return pos_; }
    // Reads up to out.size() samples; fewer (0) at the end or on a read error.
    std::size_t read(std::span<std::int16_t> out);
    bool seek(std::uint64_t sample);

private:
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Close> file_;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t data_offset_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t pos_ = 0;
};

// The track `name` of the meeting folder, or none (silently).
std::optional<TrackReader> open_track(const std::filesystem::path& meeting_dir, std::string_view name);

struct MeetingAudio {
    std::optional<TrackReader> mic;
    std::optional<TrackReader> system;
    std::uint64_t length = 0;  // the longer track, in samples
};
// Both tracks; "no audio" when neither opens.
std::expected<MeetingAudio, std::string> open_audio(const std::filesystem::path& meeting_dir);

// Sets the RIFF and data sizes of a track's header to the whole samples the
// file holds past its header. False when the file is not a track or could
// not be written; true also when nothing needed changing. Anything but a
// regular file (a link included) is never opened for writing: false, with
// a warning.
bool repair_header(const std::filesystem::path& path);

}  // namespace sorvi::mote::jobb
