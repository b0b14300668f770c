/*
 * Calls the speech engine's C interface on behalf of C++ callers, who load a model, create a
 * session on it, then either run a whole buffer or begin a live stream. Options are first copied
 * into heap blocks that own the strings and extension records the C parameters point to. Run and
 * stream calls then go through the mutex in the model's shared State, and results are copied out
 * into owned records. The stream flag in that State is set by stream_begin and cleared through the
 * StreamGuard it returns. Failures come back as Error values whose display prefix can be mapped
 * back to a kind.
 */
#include "taleverk/binding.h"

#include <climits>
#include <utility>

#include "taleverk/logging.h"
#include "taleverk/version.h"
#include "utils/text.h"

namespace taleverk {
namespace {

// Several codes share a kind, for example 4, 5 and 6 all give ModelLoad, so the kind alone does
// not identify the status; from_status keeps the number in the message. A code not listed gives
// Other.
ErrorKind kind_of_status(std::int32_t status) {
    switch (status) {
        case 1:
        case 9: return ErrorKind::InvalidArgument;
        case 2: return ErrorKind::NotImplemented;
        case 3: return ErrorKind::ModelNotFound;
        case 4:
        case 5:
        case 6: return ErrorKind::ModelLoad;
        case 7: return ErrorKind::OutOfMemory;
        case 8: return ErrorKind::Backend;
        case 10:
        case 11:
        case 12:
        case 15:
        case 16: return ErrorKind::UnsupportedRequest;
        case 13: return ErrorKind::Aborted;
        case 14: return ErrorKind::StructSize;
        case 17: return ErrorKind::InputTooLong;
        case 18: return ErrorKind::Truncated;
        case 19: return ErrorKind::Repetition;
        case 20: return ErrorKind::UnsupportedRole;
        case 21: return ErrorKind::InputTooShort;
        default: return ErrorKind::Other;
    }
}

Error error(ErrorKind kind, std::string message) { return Error{kind, std::move(message), std::nullopt}; }

// A run of a loaded model that fails with the file-format status while it
// was given text to encode (the prompt terms, a prompt) failed on that text:
// the model's tokenizer could not encode it. Named as such, with the
// engine's reason, instead of as a model that did not load. Without such
// text the status keeps its kind, with the engine's reason added.
Error run_text_error(std::string_view op, const RunOptions& o, std::int32_t status) {
    // get_if gives null when the family holds another type, so the initial prompt counts as text
    // only for Whisper options.
    const auto* whisper = o.family ? std::get_if<WhisperRunOptions>(&*o.family) : nullptr;
    const bool prompted = !o.vocabulary.empty() || (o.prompt && !o.prompt->empty()) ||
                          (whisper && whisper->initial_prompt && !whisper->initial_prompt->empty());
    // run and stream_begin clear this stored line just before their engine call, so that a reason
    // left by an earlier call is not reported as the cause of this one.
    const std::string why = logging::last_error_line();
    if (!prompted) {
        Error e = Error::from_status(status, op);
        if (!why.empty()) e.message += ": " + why;
        return e;
    }
    std::string message = std::string(op) + ": the prompt terms could not be encoded for this model";
    if (!why.empty()) message += " (" + why + ")";
    message += " (status " + std::to_string(status) + ")";
    return error(ErrorKind::InvalidArgument, std::move(message));
}

constexpr std::string_view kBusyRun = "a stream is active on this model; finish or drop it before run()";
constexpr std::string_view kBusyStream = "a stream is already active on this model";

}  // namespace

// kind_of_display compares texts with these strings, so they must stay distinct and none may be
// the beginning of another. Changing one also changes which texts from another process are
// recognised.
std::string_view prefix_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidArgument: return "invalid argument: ";
        case ErrorKind::NotImplemented: return "not implemented by this model: ";
        case ErrorKind::ModelNotFound: return "model file not found: ";
        case ErrorKind::ModelLoad: return "model load failed: ";
        case ErrorKind::OutOfMemory: return "out of memory: ";
        case ErrorKind::Backend: return "backend error: ";
        case ErrorKind::UnsupportedRequest: return "unsupported request: ";
        case ErrorKind::StructSize: return "ABI struct-size mismatch: ";
        case ErrorKind::InputTooLong: return "input too long: ";
        case ErrorKind::Aborted: return "operation aborted: ";
        case ErrorKind::Truncated: return "output truncated before end-of-stream: ";
        case ErrorKind::Repetition: return "output began repeating before end-of-stream: ";
        case ErrorKind::UnsupportedRole: return "unsupported role: ";
        case ErrorKind::InputTooShort: return "input too short: ";
        case ErrorKind::VersionMismatch: return "native library version mismatch: ";
        case ErrorKind::InteriorNul: return "string contains an interior NUL byte: ";
        case ErrorKind::ModelBusy: return "model busy: ";
        case ErrorKind::Other: return "";
    }
    // Reached for a value outside the enum. The switch has no default, which lets compilers that
    // check enum switches point out a kind without a case.
    return "";
}

ErrorKind kind_of_display(std::string_view text) {
    // Walks the enum by number, which relies on InvalidArgument being the first kind, Other the
    // last, and no gaps between them. Other is left out because its empty prefix would match every
    // text. For example, "model busy: x" gives ModelBusy; a kind placed after Other would not be
    // found.
    for (auto k = static_cast<std::uint8_t>(ErrorKind::InvalidArgument); k < static_cast<std::uint8_t>(ErrorKind::Other); ++k)
        if (text.starts_with(prefix_of(static_cast<ErrorKind>(k)))) return static_cast<ErrorKind>(k);
    return ErrorKind::Other;
}

std::string Error::to_string() const { return std::string(prefix_of(kind)) + message; }

Error Error::from_status(std::int32_t status, std::string_view op) {
    const char* engine_text = taleverk_status_string(status);
    // When the engine has no text for a code, the number stands in for it: status 99 with op "run"
    // gives "run: status 99 (status 99)".
    const std::string text = engine_text != nullptr ? to_owned_string(engine_text) : "status " + std::to_string(status);
    std::string message = op.empty() ? std::string() : std::string(op) + ": ";
    message += text + " (status " + std::to_string(status) + ")";
    return error(kind_of_status(status), std::move(message));
}

// Because null is handled here, the record converters below can pass engine pointers straight in
// without checks of their own.
std::string to_owned_string(const char* s) { return s == nullptr ? std::string() : utils::to_valid_utf8(s); }

std::optional<std::string> to_optional_string(const char* s) {
    // An empty string counts as absent too, so a detected language of "" becomes no language
    // instead of an empty code.
    if (s == nullptr || *s == '\0') return std::nullopt;
    return to_owned_string(s);
}

Result<std::string> to_c_string(std::string_view text) {
    // A C string ends at its first zero byte, so a zero inside the text would silently cut it
    // there. For example, the bytes a, b, zero, c fail with position 2.
    if (const auto zero = text.find('\0'); zero != std::string_view::npos)
        return std::unexpected(
            error(ErrorKind::InteriorNul, "nul byte found in provided data at position: " + std::to_string(zero)));
    return std::string(text);
}

Result<std::int32_t> checked_length(std::size_t n) {
    // Compared as size_t, before any narrowing: 2147483647 passes, while 2147483648 is refused
    // instead of wrapping to a negative count.
    if (n > static_cast<std::size_t>(INT32_MAX))
        return std::unexpected(error(ErrorKind::InvalidArgument, "length " + std::to_string(n) + " exceeds i32::MAX"));
    return static_cast<std::int32_t>(n);
}

// ---- conversions ------------------------------------------------------------

TimestampKind to_timestamp_kind(std::int32_t kind) {
    // The range is checked before the cast, so -1 or 5 becomes None and 0 to 4 pass through by
    // number. This relies on the enum having the same numbers as the engine.
    return kind >= 0 && kind <= 4 ? static_cast<TimestampKind>(kind) : TimestampKind::None;
}

namespace {

std::vector<std::string> string_list(std::int32_t count, const char* const* items) {
    std::vector<std::string> out;
    // The count must be tested before the reserve below, since a negative value cast to size_t
    // would ask for an enormous buffer.
    if (items == nullptr || count <= 0) return out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) out.push_back(to_owned_string(items[i]));
    return out;
}

}  // namespace

// The language lists are copied string by string, so the result does not depend on the engine's
// arrays staying alive.
Capabilities to_capabilities(const taleverk_capabilities& c) {
    Capabilities out;
    out.native_sample_rate = c.native_sample_rate;
    out.languages = string_list(c.n_languages, c.languages);
    out.translate_target_languages = string_list(c.n_translate_target_languages, c.translate_target_languages);
    out.max_timestamp_kind = to_timestamp_kind(c.max_timestamp_kind);
    out.supports_language_detect = c.supports_language_detect != 0;
    out.supports_translate = c.supports_translate != 0;
    out.supports_streaming = c.supports_streaming != 0;
    out.supports_spec_decode = c.supports_spec_decode != 0;
    out.max_audio_ms = c.max_audio_ms;
    return out;
}

// The fields are filled by position, so this order must follow the declaration of StreamUpdate.
// Swapping two neighbours of the same type would still compile and mix up their values.
StreamUpdate to_stream_update(const taleverk_stream_update& u) {
    return StreamUpdate{u.result_changed != 0,   u.is_final != 0,        u.revision,
                        u.input_received_ms,     u.audio_committed_ms,   u.buffered_ms,
                        u.committed_changed != 0, u.tentative_changed != 0};
}

// The caller supplies the index because the engine's record is not asked for it: devices() passes
// the list position, Model::device() passes none.
Device Device::from_info(const taleverk_device_info& info, taleverk_device* handle,
                         std::optional<std::uint64_t> index) {
    Device d;
    d.index = index;
    d.name = to_owned_string(info.name);
    d.description = to_owned_string(info.description);
    d.backend = to_owned_string(info.kind);
    d.device_id = to_optional_string(info.device_id);
    d.memory_total = info.memory_total;
    d.memory_free = info.memory_free;
    // Only 0 to 3 are cast; another number from the engine becomes Unknown instead of an enum
    // value that has no name.
    d.device_type = info.device_type >= 0 && info.device_type <= 3 ? static_cast<DeviceType>(info.device_type)
                                                                     : DeviceType::Unknown;
    d.handle = handle;
    return d;
}

std::vector<Device> devices() {
    std::vector<Device> out;
    const std::int32_t count = taleverk_device_count();
    for (std::int32_t i = 0; i < count; ++i) {
        taleverk_device* dev = taleverk_device_get(i);
        if (dev == nullptr) continue;
        // The record is declared without a value, so its init call has to come before it is handed
        // to the engine. The other engine records in this code follow the same order.
        taleverk_device_info info;
        taleverk_device_info_init(&info);
        if (taleverk_device_get_info(dev, &info) != 0) continue;
        // The index is the position in the engine's list, not in `out`: if the second of three
        // devices cannot be read, the two results carry 0 and 2.
        out.push_back(Device::from_info(info, dev, static_cast<std::uint64_t>(i)));
    }
    return out;
}

// Written as a table instead of a cast, so the engine's codes do not depend on the order of the
// enum: CpuAccel gives 4 and Metal gives 2.
std::int32_t backend_code(BackendRequest request) {
    switch (request) {
        case BackendRequest::Auto: return 0;
        case BackendRequest::Cpu: return 1;
        case BackendRequest::CpuAccel: return 4;
        case BackendRequest::Metal: return 2;
        case BackendRequest::Vulkan: return 3;
        case BackendRequest::Cuda: return 5;
        case BackendRequest::Rocm: return 6;
    }
    // A value outside the enum gets the same code as Auto.
    return 0;
}

// ---- run and stream parameters -------------------------------------------

struct CRunParams::Data {
    // Holds raw pointers into the members below, so a filled Data must stay at one address. It is
    // created on the heap and shared between CRunParams copies, not copied itself.
    taleverk_run_params params{};
    std::string language, target_language, prompt, prefix;
    std::vector<std::string> vocabulary;
    std::vector<const char*> vocabulary_ptrs;
    std::optional<taleverk_whisper_run_ext> whisper;
    std::string initial_prompt;
};

Result<CRunParams> CRunParams::from_options(const RunOptions& o) {
    auto d = std::make_shared<Data>();
    taleverk_run_params& p = d->params;
    // Has to run before the assignments: the fields that are not set afterwards, such as an absent
    // language, keep the values this call gives them.
    taleverk_run_params_init(&p);
    // These casts pass the enum numbers on unchanged, so the option enums must keep the engine's
    // numbering.
    p.task = static_cast<std::int32_t>(o.task);
    p.timestamps = static_cast<std::int32_t>(o.timestamps);
    p.pnc = static_cast<std::int32_t>(o.pnc);
    p.itn = static_cast<std::int32_t>(o.itn);
    p.diarize = static_cast<std::int32_t>(o.diarize);
    p.keep_special_tags = o.keep_special_tags ? 1 : 0;
    p.spec_k_drafts = o.spec_k_drafts;

    // Each present text becomes a zero-terminated copy owned by `d`.
    auto text = [](const std::optional<std::string>& from, std::string& into, const char*& field) -> Result<void> {
        // An absent option leaves the C field as the init call set it, while a present but empty
        // text is passed on as an empty string.
        if (!from) return {};
        auto c = to_c_string(*from);
        if (!c) return std::unexpected(c.error());
        // The pointer is taken after the move, from the string that `d` owns. A short string keeps
        // its characters inside the object, so a pointer taken from `c` would dangle once this
        // lambda returns.
        into = std::move(*c);
        field = into.c_str();
        return {};
    };
    // The first text with a zero byte ends the conversion, so the order of the checks decides
    // which error is reported: language, target language, initial prompt, vocabulary, prompt,
    // prefix.
    if (auto st = text(o.language, d->language, p.language); !st) return std::unexpected(st.error());
    if (auto st = text(o.target_language, d->target_language, p.target_language); !st)
        return std::unexpected(st.error());
    if (o.family) {
        const WhisperRunOptions& w = std::get<WhisperRunOptions>(*o.family);
        taleverk_whisper_run_ext& ext = d->whisper.emplace();
        taleverk_whisper_run_ext_init(&ext);
        if (auto st = text(w.initial_prompt, d->initial_prompt, ext.initial_prompt); !st)
            return std::unexpected(st.error());
        // Each option is written only when present, so an unset one keeps the value from the
        // extension's init call instead of a zero.
        if (w.condition_on_prev_tokens) ext.condition_on_prev_tokens = *w.condition_on_prev_tokens ? 1 : 0;
        if (w.temperature) ext.temperature = *w.temperature;
        if (w.temperature_inc) ext.temperature_inc = *w.temperature_inc;
        if (w.compression_ratio_thold) ext.compression_ratio_thold = *w.compression_ratio_thold;
        if (w.logprob_thold) ext.logprob_thold = *w.logprob_thold;
        if (w.no_speech_thold) ext.no_speech_thold = *w.no_speech_thold;
        if (w.max_prev_context_tokens) ext.max_prev_context_tokens = *w.max_prev_context_tokens;
        if (w.seed) ext.seed = *w.seed;
        if (w.max_initial_timestamp) ext.max_initial_timestamp = *w.max_initial_timestamp;
        // emplace built the record inside `d`, so this address stays valid for as long as `d`
        // lives.
        p.extension = &ext;
    }
    d->vocabulary.reserve(o.vocabulary.size());
    for (const std::string& term : o.vocabulary) {
        auto c = to_c_string(term);
        if (!c) return std::unexpected(c.error());
        d->vocabulary.push_back(std::move(*c));
    }
    if (auto st = text(o.prompt, d->prompt, p.prompt); !st) return std::unexpected(st.error());
    if (auto st = text(o.prefix, d->prefix, p.prefix); !st) return std::unexpected(st.error());
    auto count = checked_length(d->vocabulary.size());
    if (!count) return std::unexpected(count.error());
    if (*count > 0) {
        // Pointers are collected only after the last term is stored. Growing the vector afterwards
        // could move the strings and leave the pointers of short terms dangling.
        for (const std::string& term : d->vocabulary) d->vocabulary_ptrs.push_back(term.c_str());
        p.vocabulary = d->vocabulary_ptrs.data();
    }
    // With no terms the count is 0 and the vocabulary pointer keeps its value from the init call.
    p.n_vocabulary = *count;
    CRunParams out;
    // Moves the shared pointer and not the block, so the addresses inside params stay valid for
    // the returned object and its copies.
    out.d_ = std::move(d);
    return out;
}

const taleverk_run_params& CRunParams::params() const { return d_->params; }

// The pointer refers to the shared block, so it must not be used after the last CRunParams that
// shares it is gone.
const taleverk_whisper_run_ext* CRunParams::whisper_ext() const { return d_->whisper ? &*d_->whisper : nullptr; }

// The variant holds one family's record at a time and params.extension points into it, so this
// block must not move once filled. monostate stands for options without a family.
struct CStreamParams::Data {
    taleverk_stream_params params{};
    std::variant<std::monostate, taleverk_parakeet_stream_ext, taleverk_parakeet_buffered_stream_ext,
                 taleverk_moonshine_streaming_stream_ext, taleverk_voxtral_realtime_stream_ext>
        ext;
};

// No text is converted here, so unlike CRunParams this has no failure to report and returns the
// object directly.
CStreamParams CStreamParams::from_options(const StreamOptions& o) {
    auto d = std::make_shared<Data>();
    taleverk_stream_params_init(&d->params);
    d->params.commit_policy = static_cast<std::int32_t>(o.commit_policy);
    d->params.stable_prefix_agreement_n = static_cast<std::int32_t>(o.stable_prefix_agreement_n);
    auto set = [](const std::optional<std::int32_t>& from, std::int32_t& into) {
        if (from) into = *from;
    };
    if (o.family) {
        std::visit(
            [&](const auto& f) {
                using F = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<F, ParakeetStreamOptions>) {
                    // The reference points into the variant. Another emplace on it would destroy
                    // this record, so the extension pointer must come from the last one made.
                    auto& e = d->ext.emplace<taleverk_parakeet_stream_ext>();
                    taleverk_parakeet_stream_ext_init(&e);
                    set(f.att_context_right, e.att_context_right);
                    d->params.extension = &e;
                } else if constexpr (std::is_same_v<F, ParakeetBufferedStreamOptions>) {
                    auto& e = d->ext.emplace<taleverk_parakeet_buffered_stream_ext>();
                    taleverk_parakeet_buffered_stream_ext_init(&e);
                    set(f.left_ms, e.left_ms);
                    set(f.chunk_ms, e.chunk_ms);
                    set(f.right_ms, e.right_ms);
                    d->params.extension = &e;
                } else if constexpr (std::is_same_v<F, MoonshineStreamingOptions>) {
                    auto& e = d->ext.emplace<taleverk_moonshine_streaming_stream_ext>();
                    taleverk_moonshine_streaming_stream_ext_init(&e);
                    set(f.min_decode_interval_ms, e.min_decode_interval_ms);
                    d->params.extension = &e;
                } else {
                    // This branch takes every type not named above. A further family needs its own
                    // branch, or it would be written into the Voxtral record if it has the two
                    // fields used here.
                    auto& e = d->ext.emplace<taleverk_voxtral_realtime_stream_ext>();
                    taleverk_voxtral_realtime_stream_ext_init(&e);
                    set(f.num_delay_tokens, e.num_delay_tokens);
                    set(f.min_decode_interval_ms, e.min_decode_interval_ms);
                    d->params.extension = &e;
                }
            },
            *o.family);
    }
    CStreamParams out;
    out.d_ = std::move(d);
    return out;
}

const taleverk_stream_params& CStreamParams::params() const { return d_->params; }

const void* CStreamParams::extension() const { return d_->params.extension; }

// ---- model ------------------------------------------------------------------

struct Model::State {
    struct Free {
        void operator()(taleverk_model* m) const { taleverk_model_free(m); }
    };
    // Serialises the run and stream calls of the sessions that share this model, and guards the
    // flag below.
    std::mutex mu;
    bool stream_active = false;  // under mu
    std::unique_ptr<taleverk_model, Free> handle;  // declared last: freed before the lock goes
};

// Blocks until the mutex is free. state_ is a plain pointer that does not keep the State alive, so
// a copy of the Model must outlive the lock.
Model::ComputeLock::ComputeLock(State& s) : lock_(s.mu), state_(&s) {}
bool Model::ComputeLock::stream_active() const { return state_->stream_active; }
void Model::ComputeLock::set_stream_active(bool active) { state_->stream_active = active; }
taleverk_model* Model::ComputeLock::handle() const { return state_->handle.get(); }

// The mutex is not recursive: a thread that holds a ComputeLock must not call lock() again on the
// same model, nor run(), stream_begin() or a StreamGuard's feed(), finalize() or release(), which
// take it themselves.
Model::ComputeLock Model::lock() const { return ComputeLock(*s_); }

Result<Model> Model::load(const std::string& path, const LoadOptions& options) {
    // Checked first, so that after a mismatch load() does not go on to fill engine records or open
    // the file.
    if (const auto& v = version::verdict()) return std::unexpected(error(ErrorKind::VersionMismatch, *v));
    auto c_path = to_c_string(path);
    if (!c_path) return std::unexpected(c_path.error());
    taleverk_model_load_params params;
    taleverk_model_load_params_init(&params);
    params.backend = backend_code(options.backend);
    params.device = options.device ? options.device->handle : nullptr;
    taleverk_model* handle = nullptr;
    const taleverk_status st = taleverk_model_load_file(c_path->c_str(), &params, &handle);
    if (st != 0) return std::unexpected(Error::from_status(st, "load " + path));
    // A success status without a handle is turned into an error, so a Model that load() returns
    // has a non-null handle and the methods below need no check.
    if (handle == nullptr) return std::unexpected(Error::from_status(TALEVERK_STATUS_BACKEND_ERROR, "load " + path));
    auto state = std::make_shared<State>();
    state->handle.reset(handle);
    return Model(std::move(state));
}

// Read without the lock, which works because load() sets the pointer before the Model is shared
// and nothing here changes it afterwards.
taleverk_model* Model::handle() const { return s_->handle.get(); }
std::string Model::arch() const { return to_owned_string(taleverk_model_arch_string(handle())); }
std::string Model::variant() const { return to_owned_string(taleverk_model_variant_string(handle())); }
std::string Model::backend() const { return to_owned_string(taleverk_model_backend(handle())); }
bool Model::supports(int feature) const { return taleverk_model_supports(handle(), feature) != 0; }

Result<Capabilities> Model::capabilities() const {
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    if (taleverk_status st = taleverk_model_get_capabilities(handle(), &caps))
        return std::unexpected(Error::from_status(st, "capabilities"));
    return to_capabilities(caps);
}

Result<Device> Model::device() const {
    taleverk_device* dev = taleverk_model_device(handle());
    // The engine gives no status for this case, so the error is built by hand and its message
    // carries no code.
    if (dev == nullptr) return std::unexpected(error(ErrorKind::Backend, "model has no resolved device"));
    taleverk_device_info info;
    taleverk_device_info_init(&info);
    if (taleverk_status st = taleverk_device_get_info(dev, &info))
        return std::unexpected(Error::from_status(st, "device_get_info"));
    return Device::from_info(info, dev, std::nullopt);
}

// ---- session ------------------------------------------------------------------

Result<Session> Session::create(Model model, const SessionOptions& options) {
    taleverk_session_params params;
    taleverk_session_params_init(&params);
    params.n_threads = static_cast<std::int32_t>(options.n_threads);
    params.precision = options.kv_type;
    params.n_ctx = options.n_ctx;
    taleverk_session* handle = nullptr;
    if (taleverk_status st = taleverk_session_init(model.handle(), &params, &handle))
        return std::unexpected(Error::from_status(st, "session init"));
    // The session takes its own share of the State, so the engine model stays loaded even if the
    // caller drops its Model.
    return Session(std::move(model), handle);
}

Result<Transcript> Session::run(std::span<const float> samples, const RunOptions& options) {
    // Options and length are checked before the lock is taken, so bad input fails at once instead
    // of waiting for another session's run to end.
    auto params = CRunParams::from_options(options);
    if (!params) return std::unexpected(params.error());
    auto n = checked_length(samples.size());
    if (!n) return std::unexpected(n.error());
    taleverk_status st;
    {
        // The flag test and the run share one lock. If it were released between them, another
        // session could begin a stream just before this run starts.
        auto lock = model_.lock();
        if (lock.stream_active()) return std::unexpected(error(ErrorKind::ModelBusy, std::string(kBusyRun)));
        logging::clear_last_error_line();
        st = taleverk_run(handle(), samples.data(), *n, &params->params());
    }
    // These three statuses mean the run stopped early, so what it produced is attached as
    // `partial`. The test must come before the general one below, which would drop that output.
    if (st == TALEVERK_STATUS_ABORTED || st == TALEVERK_STATUS_OUTPUT_TRUNCATED ||
        st == TALEVERK_STATUS_OUTPUT_REPETITION) {
        Error e = Error::from_status(st, "run");
        e.partial = collect_transcript();
        return std::unexpected(std::move(e));
    }
    if (st == TALEVERK_STATUS_GGUF_LOAD_ERROR) return std::unexpected(run_text_error("run", options, st));
    if (st != 0) return std::unexpected(Error::from_status(st, "run"));
    return collect_transcript();
}

Result<StreamGuard> Session::stream_begin(const RunOptions& run, const StreamOptions& stream) {
    auto params = CRunParams::from_options(run);
    if (!params) return std::unexpected(params.error());
    // Both parameter blocks stay alive until the function returns, so the pointers inside them are
    // valid throughout the engine call.
    const CStreamParams stream_params = CStreamParams::from_options(stream);
    {
        auto lock = model_.lock();
        if (lock.stream_active()) return std::unexpected(error(ErrorKind::ModelBusy, std::string(kBusyStream)));
        logging::clear_last_error_line();
        if (taleverk_status st = taleverk_stream_begin(handle(), &params->params(), &stream_params.params())) {
            if (st == TALEVERK_STATUS_GGUF_LOAD_ERROR) return std::unexpected(run_text_error("stream begin", run, st));
            return std::unexpected(Error::from_status(st, "stream begin"));
        }
        // Set under the same lock as the begin call, so no run can slip in between. The error
        // returns above leave the flag false, and no guard exists to clear it.
        lock.set_stream_active(true);
    }
    // The guard keeps a plain pointer to this session, so the session must not be moved while the
    // guard is in use.
    return StreamGuard(*this);
}

StreamText Session::stream_text() const {
    taleverk_stream_text t;
    taleverk_stream_text_init(&t);
    taleverk_stream_get_text(handle(), &t);
    return StreamText{to_owned_string(t.full), to_owned_string(t.committed), to_owned_string(t.tentative)};
}

// Copies the results that the session currently holds, so the transcript stays valid after the
// next run. It takes no lock itself; run() and finalize() call it after theirs is released.
Transcript Session::collect_transcript() const {
    const taleverk_session* s = handle();
    // A count below zero is treated as 0, since its cast to size_t would make the reserves and
    // loops below enormous.
    auto count = [](std::int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0}; };
    const std::size_t n_seg = count(taleverk_n_segments(s)), n_words = count(taleverk_n_words(s)),
                      n_tokens = count(taleverk_n_tokens(s)), n_spk = count(taleverk_n_speaker_segments(s));
    Transcript t;
    t.text = to_owned_string(taleverk_full_text(s));
    t.raw_text = to_owned_string(taleverk_raw_text(s));
    t.language = to_optional_string(taleverk_detected_language(s));
    t.timestamp_kind = to_timestamp_kind(taleverk_returned_timestamp_kind(s));
    t.segments.reserve(n_seg);
    for (std::size_t i = 0; i < n_seg; ++i) {
        taleverk_segment r;
        taleverk_segment_init(&r);
        taleverk_get_segment(s, static_cast<std::int32_t>(i), &r);
        // Filled by position, as are the speaker segments, words and tokens below, so each list
        // must follow the field order of its record.
        t.segments.push_back({r.t0_ms, r.t1_ms, r.first_word, r.n_words, r.first_token, r.n_tokens,
                              to_owned_string(r.text), r.speaker_id});
    }
    t.speaker_segments.reserve(n_spk);
    for (std::size_t i = 0; i < n_spk; ++i) {
        taleverk_speaker_segment r;
        taleverk_speaker_segment_init(&r);
        taleverk_get_speaker_segment(s, static_cast<std::int32_t>(i), &r);
        t.speaker_segments.push_back({r.t0_ms, r.t1_ms, r.speaker_id, r.confidence});
    }
    t.words.reserve(n_words);
    for (std::size_t i = 0; i < n_words; ++i) {
        taleverk_word r;
        taleverk_word_init(&r);
        taleverk_get_word(s, static_cast<std::int32_t>(i), &r);
        t.words.push_back({r.t0_ms, r.t1_ms, r.seg_index, r.first_token, r.n_tokens, to_owned_string(r.text)});
    }
    t.tokens.reserve(n_tokens);
    for (std::size_t i = 0; i < n_tokens; ++i) {
        taleverk_token r;
        taleverk_token_init(&r);
        taleverk_get_token(s, static_cast<std::int32_t>(i), &r);
        t.tokens.push_back({r.id, r.p, r.t0_ms, r.t1_ms, r.seg_index, r.word_index, to_owned_string(r.text)});
    }
    taleverk_timings tm;
    taleverk_timings_init(&tm);
    taleverk_get_timings(s, &tm);
    t.timings = {tm.load_ms, tm.mel_ms, tm.encode_ms, tm.decode_ms};
    return t;
}

// ---- live streams ----------------------------------------------------------------

StreamGuard::StreamGuard(StreamGuard&& o) noexcept
    : session_(std::exchange(o.session_, nullptr)), active_(std::exchange(o.active_, false)) {}

// A moved-from guard has a null session and does nothing here, so the stream is not reset twice. A
// guard that was finalized still resets the engine's stream.
StreamGuard::~StreamGuard() {
    if (session_ != nullptr) release();
}

Result<StreamUpdate> StreamGuard::feed(std::span<const float> samples) {
    auto n = checked_length(samples.size());
    if (!n) return std::unexpected(n.error());
    taleverk_stream_update update;
    taleverk_stream_update_init(&update);
    taleverk_status st;
    bool ended;
    {
        auto lock = session_->model().lock();
        st = taleverk_stream_feed(session_->handle(), samples.data(), *n, &update);
        // A stream the engine ended after a failure frees the model, even
        // when the feed itself reports an error.
        ended = taleverk_stream_get_state(session_->handle()) == 3;
        // The test of active_ matters: once this guard has given up the flag, another session may
        // have begun a stream on the model, and clearing the flag again would let a run start
        // during that stream.
        if (ended && active_) lock.set_stream_active(false);
    }
    // active_ belongs to the guard and is changed outside the mutex, so one guard must not be used
    // from several threads at once.
    if (ended) active_ = false;
    // The status is looked at only after the flag is settled, so an error return does not leave an
    // ended stream blocking the model.
    if (st != 0) return std::unexpected(Error::from_status(st, "stream feed"));
    return to_stream_update(update);
}

Result<StreamFinish> StreamGuard::finalize(bool want_language) {
    taleverk_stream_update update;
    taleverk_stream_update_init(&update);
    taleverk_status st;
    {
        auto lock = session_->model().lock();
        st = taleverk_stream_finalize(session_->handle(), &update);
        // Done whatever the status is, so a failed finalize still lets other runs and streams
        // start on the model.
        if (active_) lock.set_stream_active(false);
    }
    active_ = false;
    if (st != 0) return std::unexpected(Error::from_status(st, "stream finalize"));
    StreamFinish out;
    out.update = to_stream_update(update);
    // Collecting the transcript copies the segments, words and tokens just to read the language,
    // so it is done only on request.
    if (want_language) out.language = session_->collect_transcript().language;
    out.text = session_->stream_text();
    return out;
}

// May be called again: a repeat resets the engine's stream once more but leaves the flag alone, as
// active_ is already false. It must not be called on a moved-from guard, whose session is null.
void StreamGuard::release() {
    {
        auto lock = session_->model().lock();
        // The reset comes before the flag is cleared, both under one lock, so another session
        // cannot begin a stream while this one is still open in the engine.
        taleverk_stream_reset(session_->handle());
        if (active_) lock.set_stream_active(false);
    }
    active_ = false;
}

}  // namespace taleverk
