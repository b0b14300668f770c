#pragma once
// Who spoke each transcript line: the loudness of the two tracks labels a
// line "deg" (the user) or "andre" (the others), and, with the setting
// `andre_talere`, the system track's speech is cut by a voice-activity
// detector, turned into speaker embeddings and clustered into voices
// ("andre-1", "andre-2", ...). The answer is "talere.json".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvi/mote/lagring.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/talerskille/klynge.h"

namespace sorvi::mote::talerskille {

// "talere.json": versjon 1 after the track labels, 2 after the voices.
struct TalerFil {
    std::uint32_t versjon = 1;
    std::map<std::string, std::string> segmenter;  // line id -> speaker id
    std::uint32_t andre = 0;
    bool operator==(const TalerFil&) const = default;
};
STRICT_JSON_RECORD(TalerFil, SJ_FIELD(versjon).required(), SJ_FIELD(segmenter).required(),
                   SJ_FIELD(andre).required())

// The detector's finished speech segments.
class Detector {
public:
    struct Segment {
        std::int64_t start = 0;  // in input samples
        std::vector<float> samples;
    };
    virtual ~Detector() = default;
    virtual void accept(const float* samples, std::size_t n) = 0;
    virtual void flush() = 0;
    // The oldest finished segment, none when none waits.
    virtual std::optional<Segment> front() = 0;
    virtual void pop() = 0;
};

class Extractor {
public:
    virtual ~Extractor() = default;
    virtual std::size_t dim() const = 0;
    // The embedding of 16 kHz samples; none when the extractor gives none;
    // "stream" when its stream cannot be made.
    virtual std::expected<std::optional<std::vector<float>>, std::string> embed(const float* samples,
                                                                                 std::size_t n) = 0;
};

// The sherpa-onnx detector (Silero, 60 s buffer) and extractor of the
// models folder; "vad" / "embedding" when they cannot be created.
std::expected<std::unique_ptr<Detector>, std::string> sherpa_detector(const std::filesystem::path& silero);
std::expected<std::unique_ptr<Extractor>, std::string> sherpa_extractor(const std::filesystem::path& model);

// How the voice split makes its detector and extractor (the sherpa-onnx
// ones of the folder when unset).
struct Engines {
    std::function<std::expected<std::unique_ptr<Detector>, std::string>(const std::filesystem::path& folder)>
        detector;
    std::function<std::expected<std::unique_ptr<Extractor>, std::string>(const std::filesystem::path& folder)>
        extractor;
};
void set_engines(Engines engines);

// Drains the detector's finished segments into windows of at most 3 s and
// their embeddings; a window whose embedding is not finite is dropped.
std::expected<void, std::string> embed_segments(Extractor& extractor, std::vector<klynge::Window>& windows,
                                                std::vector<std::vector<float>>& embeddings, Detector& detector);

// The track labels of every line from the two level tracks.
std::map<std::string, std::string> label_lines(const std::vector<float>& mic, const std::vector<float>& system,
                                               const std::vector<TranskriptLinje>& lines);
// A line's start in seconds from its "~mm:ss" stamp (0 without one).
double line_start(std::string_view linje);

// Pass 2: the number of voices found; the segmenter's "andre" lines get
// their voice when there are two or more.
std::expected<std::uint32_t, std::string> split_other_voices(const MoteApp& app, const std::filesystem::path& dir,
                                                             const std::vector<TranskriptLinje>& lines,
                                                             std::map<std::string, std::string>& segmenter);

}  // namespace sorvi::mote::talerskille

namespace sorvi::mote::jobb {

// The level track of a 16 kHz mono 16-bit WAV file; none when it does not open or read.
std::optional<std::vector<float>> read_levels(const std::filesystem::path& path);
// 3 x the 20th percentile, at least 0.008.
float activity_threshold(const std::vector<float>& levels);
bool write_speaker_file(const std::filesystem::path& dir, const talerskille::TalerFil& file);
// Both passes; false when a level track is missing or the first write failed.
bool label_speakers(const MoteApp& app, const std::filesystem::path& dir, const std::vector<TranskriptLinje>& lines);

}  // namespace sorvi::mote::jobb
