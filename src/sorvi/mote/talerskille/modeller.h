#pragma once
// The speaker models in <data>/models/talerskille, fetched once on the
// thread "sorvi-talerskille-hent": a model is present when its file has
// exactly the table's size; a download is kept only when its SHA-256 digest
// matches, and reaches its name only after it was written whole ("<name>.del"
// first) and synced.
//
// A model with an address and a digest of its own is fetched from there;
// one with only a hub repository is fetched from the model hub at the
// commit and checked against the SHA-256 that the hub named for it the first
// time, as recorded beside it ("<name>.pin"), and is present when its file
// has the pinned size.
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
// The hub repositories of the speech toolkit's models.
inline constexpr std::string_view kVadRepo = "csukuangfj/vad";
inline constexpr std::string_view kEmbeddingRepo = "csukuangfj/speaker-embedding-models";

struct SpeakerModel {
    std::string file;
    std::string url;
    std::string sha256;  // 64 lower-case hex digits; empty: the hub's pin
    std::uint64_t size = 0;
    std::string repo{};  // the hub repository holding `file`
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
// a model has neither an address with its digest nor a hub repository; true
// when it started one.
bool spawn_model_fetch(const std::filesystem::path& folder);
// Whether a fetch thread runs now.
bool fetch_running();

}  // namespace sorvi::mote::talerskille
