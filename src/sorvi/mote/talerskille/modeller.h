#pragma once
// The speaker models in <data>/models/talerskille, fetched once on the
// thread "sorvi-talerskille-hent": a model is present when its file has
// exactly the table's size; a download is kept only when its SHA-256 digest
// matches, and reaches its name only after it was written whole ("<name>.del"
// first) and synced.
//
// The addresses and digests are build constants. Until the table holds
// digests, the fetch logs once that no models are configured and fetches
// nothing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvi::net {
class Client;
}

namespace sorvi::mote::talerskille {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::mote::talerskille";
inline constexpr std::string_view kVadFile = "silero_vad.onnx";
inline constexpr std::string_view kEmbeddingFile = "nemo_en_titanet_small.onnx";

struct SpeakerModel {
    std::string file;
    std::string url;
    std::string sha256;  // 64 lower-case hex digits; empty while not configured
    std::uint64_t size = 0;
};

// The table in force (the build's unless a test set another).
std::vector<SpeakerModel> model_table();
void set_model_table(std::vector<SpeakerModel> table);

bool model_present(const std::filesystem::path& folder, const SpeakerModel& model);
bool models_present(const std::filesystem::path& folder);

// The body of a 2xx answer, or the reason ("http 404", the client's text).
std::expected<std::string, std::string> download_model(const sorvi::net::Client& client, const std::string& url);

// The fetch thread's body: every missing model in order; the first failure
// is logged and ends the run.
void fetch_models(const std::filesystem::path& folder);

// Starts the fetch thread unless both models are present, a fetch runs or
// no models are configured; true when it started one.
bool spawn_model_fetch(const std::filesystem::path& folder);
// Whether a fetch thread runs now.
bool fetch_running();

}  // namespace sorvi::mote::talerskille
