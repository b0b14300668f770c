#pragma once
// The typed layer over the speech engine's C interface (engine/include/taleverk.h,
// version 0.4.0). It owns the engine's handles (one deleter per handle), turns
// every non-zero status into an Error with a fixed display text, converts the
// engine's records to and from ours, and keeps one rule per model: while a
// live stream is open on any session of a model, no whole-buffer run, no
// second stream and no voice-activity feed may start. Each model has one
// lock, held only around the engine's compute calls on it.
//
// Nothing here throws across its interface; every operation returns its
// result or an Error.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taleverk.h"
#include "taleverk/records.h"

namespace taleverk {

enum class ErrorKind : std::uint8_t {
    InvalidArgument,
    NotImplemented,
    ModelNotFound,
    ModelLoad,
    OutOfMemory,
    Backend,
    UnsupportedRequest,
    StructSize,
    InputTooLong,
    Aborted,
    Truncated,
    Repetition,
    UnsupportedRole,
    InputTooShort,
    VersionMismatch,
    InteriorNul,
    ModelBusy,
    Other,
};

// The kind's display prefix ("invalid argument: "; empty for Other).
std::string_view prefix_of(ErrorKind kind);
// The kind whose display prefix `text` begins with (an Error's to_string(),
// as it crosses a process); Other when none does.
ErrorKind kind_of_display(std::string_view text);

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    // What a whole-buffer run had produced when it stopped early (the kinds
    // Aborted, Truncated and Repetition only).
    std::optional<Transcript> partial;

    // The kind's prefix followed by the message.
    std::string to_string() const;
    // "{op}: {engine text} (status {code})", or without "{op}: " when op is empty.
    static Error from_status(std::int32_t status, std::string_view op);
};

template <class T>
using Result = std::expected<T, Error>;

// The engine owns the strings it hands out; these copy them, with invalid
// UTF-8 replaced by U+FFFD. Null gives empty text (or absent).
std::string to_owned_string(const char* s);
std::optional<std::string> to_optional_string(const char* s);

// A zero-terminated copy for the engine; a zero byte inside fails with
// ErrorKind::InteriorNul naming its position.
Result<std::string> to_c_string(std::string_view text);

// "length {n} exceeds i32::MAX" for counts the engine cannot take.
Result<std::int32_t> checked_length(std::size_t n);

struct Device {
    std::optional<std::uint64_t> index;  // position in the engine's list; absent for a model's device
    std::string name;
    std::string description;
    std::string backend;  // "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu"
    std::optional<std::string> device_id;
    std::uint64_t memory_total = 0;
    std::uint64_t memory_free = 0;
    DeviceType device_type = DeviceType::Unknown;
    taleverk_device* handle = nullptr;

    static Device from_info(const taleverk_device_info& info, taleverk_device* handle,
                            std::optional<std::uint64_t> index);
};

// The devices the engine lists, in its order; a device whose information
// cannot be read is left out (its index is skipped).
std::vector<Device> devices();

struct LoadOptions {
    std::optional<Device> device;  // absent: the engine chooses
    BackendRequest backend = BackendRequest::Auto;
};

// The engine's backend request code for a BackendRequest.
std::int32_t backend_code(BackendRequest request);

struct SessionOptions {
    std::uint32_t n_threads = 0;  // 0: the engine's choice
    std::uint8_t kv_type = 0;
    std::int32_t n_ctx = 0;
};

// A loaded model, shared: copies refer to the same engine model, lock and
// stream flag. The engine model is freed when the last copy (and with it
// the last session) goes.
class Model {
    struct State;

public:
    static Result<Model> load(const std::string& path, const LoadOptions& options);

    std::string arch() const;
    std::string variant() const;
    std::string backend() const;
    Result<Capabilities> capabilities() const;
    bool supports(int feature) const;
    // The device the model runs on (index absent).
    Result<Device> device() const;

    taleverk_model* handle() const;

    // The model's lock, held: engine compute calls on this model run inside
    // one, and the stream flag is read and changed only through one. The
    // voice-activity caller takes it around its feed and the reads of that
    // feed's result, and refuses while stream_active() is set.
    class ComputeLock {
    public:
        bool stream_active() const;
        void set_stream_active(bool active);
        taleverk_model* handle() const;

    private:
        friend class Model;
        explicit ComputeLock(State& s);
        std::unique_lock<std::mutex> lock_;
        State* state_;
    };
    ComputeLock lock() const;

private:
    explicit Model(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

// A run's parameters with every buffer their pointers point into. The
// buffers live on the heap with the record, so moving this keeps them.
class CRunParams {
public:
    static Result<CRunParams> from_options(const RunOptions& options);
    const taleverk_run_params& params() const;
    // The Whisper run extension, when the options carry the Whisper family.
    const taleverk_whisper_run_ext* whisper_ext() const;

private:
    struct Data;
    std::shared_ptr<Data> d_;
};

// A stream's parameters and the family's extension record.
class CStreamParams {
public:
    static CStreamParams from_options(const StreamOptions& options);
    const taleverk_stream_params& params() const;
    // The family's extension record, when a family is given.
    const void* extension() const;

private:
    struct Data;
    std::shared_ptr<Data> d_;
};

class StreamGuard;

// A session on a model; it keeps the model alive and is freed before it.
class Session {
public:
    static Result<Session> create(Model model, const SessionOptions& options);

    Result<Transcript> run(std::span<const float> samples, const RunOptions& options);
    Result<StreamGuard> stream_begin(const RunOptions& run, const StreamOptions& stream);
    StreamText stream_text() const;
    Transcript collect_transcript() const;

    const Model& model() const { return model_; }
    taleverk_session* handle() const { return handle_.get(); }

private:
    struct Free {
        void operator()(taleverk_session* s) const { taleverk_session_free(s); }
    };
    Session(Model model, taleverk_session* handle) : model_(std::move(model)), handle_(handle) {}
    Model model_;  // declared first, so the session is freed before its model reference
    std::unique_ptr<taleverk_session, Free> handle_;
};

struct StreamFinish {
    StreamUpdate update;
    StreamText text;
    std::optional<std::string> language;
};

// An open live stream on a session; it holds the model's stream flag while
// active. The session must outlive it. Destroying it releases the stream.
class StreamGuard {
public:
    StreamGuard(StreamGuard&& o) noexcept;
    StreamGuard& operator=(StreamGuard&&) = delete;
    StreamGuard(const StreamGuard&) = delete;
    ~StreamGuard();

    Result<StreamUpdate> feed(std::span<const float> samples);
    Result<StreamFinish> finalize(bool want_language);
    void release();
    bool active() const { return active_; }

private:
    friend class Session;
    explicit StreamGuard(Session& session) : session_(&session) {}
    Session* session_;
    bool active_ = true;
};

// Engine record conversions (also used on their own by the worker).
Capabilities to_capabilities(const taleverk_capabilities& caps);
StreamUpdate to_stream_update(const taleverk_stream_update& update);
TimestampKind to_timestamp_kind(std::int32_t kind);

}  // namespace taleverk
