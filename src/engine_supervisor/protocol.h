#pragma once
// The worker pipe. Every message, either way, is one frame of two sections:
//
//   u32 LE  JSON length   | JSON (compact UTF-8, one message)
//   u32 LE  PCM length    | PCM (f32 LE samples, 16 kHz mono; a multiple of 4 bytes)
//
// Both sections are always present (a length may be 0) and each is at most
// 2^30 bytes. Frames follow each other with nothing between them; replies
// carry no identifier and answer requests in order. Only Run and Feed carry
// audio; replies never do. The worker's standard error carries its log as
// lines of 0x01, the level, a tab, the target, a tab and the message.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taleverk/binding.h"
#include "taleverk/records.h"

namespace engine_supervisor::protocol {

using taleverk::BackendRequest;
using taleverk::Capabilities;
using taleverk::DeviceType;
using taleverk::RunOptions;
using taleverk::StreamOptions;
using taleverk::StreamText;
using taleverk::StreamUpdate;

inline constexpr std::uint64_t kSectionLimit = std::uint64_t{1} << 30;

// One compute device as the worker reports it, with its identity key: the
// compact JSON array of its kind, then "id" and its identifier, or "name"
// and its name.
struct DeviceInfo {
    std::string name;
    std::string description;
    std::string kind;
    DeviceType device_type = DeviceType::Unknown;
    std::optional<std::string> device_id;
    std::uint64_t memory_total = 0;
    std::optional<std::uint64_t> index;
    std::string key;

    static DeviceInfo from_device(const taleverk::Device& device);
    bool operator==(const DeviceInfo&) const = default;
};

// The identity of the model a worker has loaded.
struct LoadedInfo {
    std::string arch;
    std::string variant;
    std::string backend;
    std::string device;
    bool on_gpu = false;
    Capabilities capabilities;
    bool supports_initial_prompt = false;
    bool supports_long_form = false;
    bool supports_vocabulary = false;
    bool operator==(const LoadedInfo&) const = default;
};

// Which device a model is to use.
struct DeviceChoice {
    enum class Kind : std::uint8_t { Auto, Key, Index };
    Kind kind = Kind::Auto;
    std::string key;          // Kind::Key
    std::uint64_t index = 0;  // Kind::Index

    static DeviceChoice automatic() { return {}; }
    static DeviceChoice by_key(std::string key) { return {Kind::Key, std::move(key), 0}; }
    static DeviceChoice by_index(std::uint64_t index) { return {Kind::Index, {}, index}; }
    bool operator==(const DeviceChoice&) const = default;
};

namespace request {
struct Hello {
    bool list_devices = false;
    bool operator==(const Hello&) const = default;
};
struct Load {
    std::string path;
    BackendRequest backend = BackendRequest::Auto;
    DeviceChoice device;
    bool operator==(const Load&) const = default;
};
struct Run {
    RunOptions options;
    bool operator==(const Run&) const = default;
};
struct StreamBegin {
    RunOptions run;
    StreamOptions stream;
    bool operator==(const StreamBegin&) const = default;
};
struct Feed {
    bool operator==(const Feed&) const = default;
};
struct Finalize {
    bool want_language = false;
    bool operator==(const Finalize&) const = default;
};
struct StreamReset {
    bool operator==(const StreamReset&) const = default;
};
}  // namespace request

using Request = std::variant<request::Hello, request::Load, request::Run, request::StreamBegin, request::Feed,
                             request::Finalize, request::StreamReset>;

// "hello", "model load", "transcription", "stream begin", "stream feed",
// "stream finalize", "stream reset".
std::string_view label(const Request& request);

// The heads of the worker's Error answers that end in the engine's error (its
// to_string()): the model did not load, its session did not start, or the
// engine's backends did not start.
inline constexpr std::string_view kModelLoadFailed = "Failed to load model: ";
inline constexpr std::string_view kSessionFailed = "Failed to create session: ";
inline constexpr std::string_view kBackendsFailed = "Failed to initialize taleverk backends: ";

namespace response {
struct Hello {
    std::optional<std::vector<DeviceInfo>> devices;
    bool operator==(const Hello&) const = default;
};
struct Loaded {
    LoadedInfo info;
    bool operator==(const Loaded&) const = default;
};
struct Transcript {
    taleverk::Transcript transcript;
    bool operator==(const Transcript&) const = default;
};
struct Fed {
    StreamUpdate update;
    std::optional<StreamText> text;
    bool operator==(const Fed&) const = default;
};
struct Finalized {
    StreamUpdate update;
    StreamText text;
    std::optional<std::string> language;
    bool operator==(const Finalized&) const = default;
};
struct Ok {
    bool operator==(const Ok&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
// A run that stopped early (aborted, truncated, repeating): the error text
// and what had been transcribed up to then.
struct Partial {
    std::string error;
    taleverk::Transcript transcript;
    bool operator==(const Partial&) const = default;
};
}  // namespace response

using Response = std::variant<response::Hello, response::Loaded, response::Transcript, response::Fed,
                              response::Finalized, response::Ok, response::Error, response::Partial>;

// "frame section too large: {len}" above the limit.
std::expected<void, std::string> check_section_len(std::uint64_t len);

// One whole frame for a request and its audio, or "failed to encode request: ..."
// (a path that is not UTF-8; audio over the section limit, in minutes
// rounded up against the limit of 279).
std::expected<std::string, std::string> encode_request(const Request& request, std::span<const float> samples = {});

// The JSON section of a request alone (compact, keys in declared order).
std::string request_json(const Request& request);
std::string response_json(const Response& response);

// Decoding a JSON section; the error names the problem and its place.
std::expected<Request, std::string> decode_request(std::string_view json);
std::expected<Response, std::string> decode_response(std::string_view json);

// Writes one response frame (empty PCM section) in one loop of writes.
std::expected<void, std::string> write_response(int fd, const Response& response);

// The variant and the sizes of what it carries, never its texts (a
// transcript's text is what the user said).
std::string debug_text(const Response& response);

// Reads frames from a descriptor through an 8192-byte buffer.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}
    // The next frame's JSON section; absent when the stream ended exactly
    // between frames. An end inside the length is an error.
    std::expected<std::optional<std::string>, std::string> read_json_section();
    // The PCM section that follows it, as samples.
    std::expected<std::vector<float>, std::string> read_pcm_section();

private:
    // Fills `n` bytes; the count read before an end (n on success), or an error.
    std::expected<std::size_t, std::string> fill(char* into, std::size_t n);
    std::expected<std::uint32_t, std::string> read_length(bool* clean_end);
    int fd_;
    char buf_[8192];
    std::size_t have_ = 0, at_ = 0;
};

}  // namespace engine_supervisor::protocol
