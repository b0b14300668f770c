// Sessions, the run entry point with its request checks, and the result
// accessors.
#include "session.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "session_sched.h"

#include "compute_pool.h"
#include "guard.h"
#include "log.h"
#include "model.h"
#include "records.h"
#include "tokenizer/prompt.h"

namespace tvk {

namespace {

// The backends each session computes on (session_backends): the list the
// model gave, and the session's own instances of its host devices.
struct OwnBackends {
    // Key of the cache: the entry is reused only while the model's list still compares equal.
    std::vector<ggml_backend_t> model;
    std::vector<BackendPtr> mine;
    // Same order as model, with each host entry replaced by the session's own instance.
    std::vector<ggml_backend_t> list;
};

std::mutex g_own_mu;
// Keyed by address, so the destructor must remove the entry; a later session at the same address
// would otherwise find it.
std::unordered_map<const SessionCore*, OwnBackends> g_own_backends;

// Moves the entry out under the lock and hands it over, so a caller that drops the result frees
// the backends with the mutex already released. A session without an entry yields an empty one.
OwnBackends take_own_backends(const SessionCore* s) {
    std::lock_guard lock(g_own_mu);
    auto node = g_own_backends.extract(s);
    return node.empty() ? OwnBackends{} : std::move(node.mapped());
}

// Returned by reference when an instance cannot be made, hence static.
const std::vector<ggml_backend_t> kNoBackends;

}  // namespace

SessionCore::~SessionCore() {
    // The scheduler goes before the backends it may still use; dropping the entry taken next frees
    // them.
    release_compute();
    take_own_backends(this);
}

void SessionCore::release_compute() {
    sched.reset();
    sched_fit = SchedulerFit{};
    compute_ctx.reset();
}

// Returns the list cached for this session, building it on the first call or when the model's list
// has changed. The reference stays valid when other sessions add entries, since unordered_map does
// not move its elements; a rebuild for this session or its destruction ends it.
const std::vector<ggml_backend_t>& session_backends(SessionCore& s, const std::vector<ggml_backend_t>& model) {
    {
        std::lock_guard lock(g_own_mu);
        if (auto it = g_own_backends.find(&s); it != g_own_backends.end() && it->second.model == model)
            return it->second.list;
    }
    // The scheduler may still hold the instances about to go.
    s.sched.reset();
    s.sched_fit = SchedulerFit{};
    // Discarding the result frees the old instances here, before new ones are made and outside the
    // lock.
    take_own_backends(&s);
    OwnBackends own;
    own.model = model;
    for (ggml_backend_t b : model) {
        ggml_backend_dev_t dev = b != nullptr ? ggml_backend_get_device(b) : nullptr;
        // CPU and accelerator devices count as host. A null backend, or one without a device, does
        // not, and goes into the list unchanged.
        const bool host = dev != nullptr && (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU ||
                                             ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_ACCEL);
        if (!host) {
            own.list.push_back(b);
            continue;
        }
        // Made without holding g_own_mu, so other sessions are not held up while a device starts.
        BackendPtr mine(ggml_backend_dev_init(dev, nullptr));
        if (!mine) {
            log(TALEVERK_LOG_ERROR, "session: no backend of its own on %s", ggml_backend_dev_name(dev));
            // Leaving here destroys own and the instances made so far; nothing is cached, so the
            // next call tries again.
            return kNoBackends;
        }
        own.list.push_back(mine.get());
        own.mine.push_back(std::move(mine));
    }
    std::lock_guard lock(g_own_mu);
    auto& slot = g_own_backends[&s];
    slot = std::move(own);
    return slot.list;
}

// A snapshot of borrowed handles, host devices only and in list order; they last until the
// session's backends are rebuilt or the session is destroyed. Empty when session_backends has
// stored nothing.
std::vector<ggml_backend_t> session_own_backends(const SessionCore& s) {
    std::lock_guard lock(g_own_mu);
    std::vector<ggml_backend_t> out;
    if (auto it = g_own_backends.find(&s); it != g_own_backends.end())
        for (const BackendPtr& b : it->second.mine) out.push_back(b.get());
    return out;
}

// Decodes each sequence and checks the code point as well as the byte pattern. Needs a non-null,
// NUL-terminated string; an empty one is valid.
bool valid_utf8(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        const unsigned char c = *p;
        int n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // n counts continuation bytes and cp starts with the lead byte's payload bits. For C3
            // A9, n is 1 and cp goes from 3 to (3 << 6) | 0x29 = 0xE9.
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (int i = 1; i <= n; ++i) {
            // Also stops a sequence cut short by the end of the string: the NUL is no continuation
            // byte, so nothing after it is read.
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to
        // 0, below the two-byte minimum of 0x80; ED A0 80 decodes to 0xD800.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n + 1;
    }
    return true;
}

bool has_nonfinite(const float* samples, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], 4);
        // Drops the sign bit and compares with the largest finite float, 0x7F7FFFFF; infinity is
        // 0x7F800000 and NaNs lie above it. Working on bits keeps the test independent of
        // floating-point compile options.
        if ((bits & 0x7FFFFFFFu) > 0x7F7FFFFFu) return true;
    }
    return false;
}

namespace {

bool nonempty(const char* s) { return s != nullptr && s[0] != '\0'; }

// NONE 0, SEGMENT 1, WORD 2, TOKEN 3; AUTO and unknown kinds -1.
int timestamp_level(int32_t kind) {
    // The levels give an order that validate_against_model can compare, whatever the numeric
    // values of the enum.
    switch (kind) {
        case TALEVERK_TIMESTAMPS_NONE: return 0;
        case TALEVERK_TIMESTAMPS_SEGMENT: return 1;
        case TALEVERK_TIMESTAMPS_WORD: return 2;
        case TALEVERK_TIMESTAMPS_TOKEN: return 3;
        default: return -1;
    }
}

}  // namespace

// Copies the caller's run record over the defaults. Fields the record only
// partly covers keep their defaults, so a record cut inside a pointer never
// yields half a pointer.
taleverk_status read_run_params(const taleverk_run_params* in, taleverk_run_params& p) {
    taleverk_run_params_init(&p);
    if (taleverk_status st = read_record(in, TALEVERK_RUN_PARAMS_MIN_SIZE, p)) return st;
    if (in == nullptr) return TALEVERK_STATUS_OK;
    const uint64_t size = in->struct_size;
    // 8 is the width of a 64-bit pointer and 4 that of int32_t. A record that ends four bytes into
    // prompt gets a null prompt from these checks, although half of the pointer may have been
    // copied.
    if (!covers(size, offsetof(taleverk_run_params, vocabulary), 8)) p.vocabulary = nullptr;
    if (!covers(size, offsetof(taleverk_run_params, n_vocabulary), 4)) p.n_vocabulary = 0;
    if (!covers(size, offsetof(taleverk_run_params, prompt), 8)) p.prompt = nullptr;
    if (!covers(size, offsetof(taleverk_run_params, prefix), 8)) p.prefix = nullptr;
    // The copy is now complete, so it states its own full size, not the caller's.
    p.struct_size = sizeof p;
    return TALEVERK_STATUS_OK;
}

namespace {

// The pointer belongs to the argument. Where a temporary string is passed, it lasts until the end
// of the full expression, so use the result inside the same call and do not store it.
const char* or_unknown(const std::string& s) { return s.empty() ? "(unknown)" : s.c_str(); }

void warn_control(const taleverk_model& m, const char* field, int32_t value, const char* what, const char* feature) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "taleverk_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s; output "
                  "will use the model's default behavior. Use taleverk_model_supports(model, %s) to pre-check.",
                  field, value == TALEVERK_CONTROL_ON ? "ON" : "OFF", or_unknown(m.arch_name()),
                  or_unknown(m.variant), what, feature);
    // Passed as an argument, not as the format, so a percent sign in a model name is printed as it
    // is.
    log(TALEVERK_LOG_WARN, "%s", line);
}

taleverk_status refuse(taleverk_status st, const char* reason) {
    log(TALEVERK_LOG_ERROR, "taleverk_run: %s", reason);
    return st;
}

}  // namespace

// The checks of a run against the model; trims the working copy.
taleverk_status validate_against_model(taleverk_session& s, taleverk_run_params& p) {
    const taleverk_model& m = *s.model;
    // The casts turn negative values into large ones, so one comparison covers both ends: -1
    // becomes 4294967295.
    if (static_cast<uint32_t>(p.task) > 2 || static_cast<uint32_t>(p.timestamps) > 4 ||
        static_cast<uint32_t>(p.pnc) > 2 || static_cast<uint32_t>(p.itn) > 2 || static_cast<uint32_t>(p.diarize) > 2)
        return TALEVERK_STATUS_INVALID_ARGUMENT;

    const int want = timestamp_level(p.timestamps);
    const int32_t max_kind = m.capabilities.max_timestamp_kind;
    const int have = (max_kind == TALEVERK_TIMESTAMPS_AUTO || max_kind > 4) ? -1 : timestamp_level(max_kind);
    // AUTO asks for nothing definite and passes. Otherwise the request must not be finer than the
    // model's best: WORD (2) against a maximum of SEGMENT (1) is refused.
    if (p.timestamps != TALEVERK_TIMESTAMPS_AUTO && want > have) return TALEVERK_STATUS_UNSUPPORTED_TIMESTAMPS;

    const auto in_list = [](const std::vector<std::string>& list, const char* code) {
        for (const std::string& c : list)
            if (c == code) return true;
        return false;
    };
    // An empty list in the model means that it names no restriction, and a null or empty request
    // leaves the language open; both pass.
    if (nonempty(p.language) && !m.languages().empty() && !in_list(m.languages(), p.language))
        return TALEVERK_STATUS_UNSUPPORTED_LANGUAGE;
    if (p.task == TALEVERK_TASK_TRANSLATE && nonempty(p.target_language)) {
        if (!m.target_languages().empty() && !in_list(m.target_languages(), p.target_language))
            return TALEVERK_STATUS_UNSUPPORTED_LANGUAGE;
        // The pair can be judged only when the source language is given as well.
        if (nonempty(p.language) && !translation_pair_allowed(m, p.language, p.target_language))
            return TALEVERK_STATUS_UNSUPPORTED_LANGUAGE;
    }

    const bool instruct = p.task == TALEVERK_TASK_INSTRUCT;
    if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && p.vocabulary == nullptr))
        return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "vocabulary is NULL or n_vocabulary is negative");
    for (int32_t i = 0; i < p.n_vocabulary; ++i)
        if (p.vocabulary[i] == nullptr) return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "vocabulary has a NULL entry");
    // A prefix that cannot be used ends the run, whereas an unsupported vocabulary or context
    // prompt further down is dropped with a warning.
    if (!instruct && nonempty(p.prefix) && !m.has_feature(TALEVERK_FEATURE_TRANSCRIPT_PREFIX))
        return refuse(TALEVERK_STATUS_INVALID_ARGUMENT,
                      "this model does not support a transcript prefix (TALEVERK_FEATURE_TRANSCRIPT_PREFIX)");
    if (instruct) {
        if (!m.has_feature(TALEVERK_FEATURE_INSTRUCT))
            return refuse(TALEVERK_STATUS_UNSUPPORTED_TASK,
                          "this model does not support TALEVERK_TASK_INSTRUCT (TALEVERK_FEATURE_INSTRUCT)");
        if (!nonempty(p.prompt))
            return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "TALEVERK_TASK_INSTRUCT requires a non-empty prompt");
        // Tests the pointer, not the text: even an empty target_language is refused here.
        if (p.target_language != nullptr)
            return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "TALEVERK_TASK_INSTRUCT does not take a target_language");
        // Depends on SEGMENT and the finer kinds being numbered above NONE and AUTO.
        if (p.timestamps >= TALEVERK_TIMESTAMPS_SEGMENT)
            return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "TALEVERK_TASK_INSTRUCT supports timestamps NONE or AUTO only");
        if (nonempty(p.prefix))
            return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "a transcript prefix is not supported with TALEVERK_TASK_INSTRUCT");
    }

    // These three only warn: the request stays in the copy and the run goes on.
    if (p.pnc != 0 && !m.has_feature(TALEVERK_FEATURE_PNC))
        warn_control(m, "pnc", p.pnc, "pnc control", "TALEVERK_FEATURE_PNC");
    if (p.itn != 0 && !m.has_feature(TALEVERK_FEATURE_ITN))
        warn_control(m, "itn", p.itn, "itn control", "TALEVERK_FEATURE_ITN");
    if (p.diarize != 0 && !m.has_feature(TALEVERK_FEATURE_DIARIZATION))
        warn_control(m, "diarize", p.diarize, "diarization control", "TALEVERK_FEATURE_DIARIZATION");

    if (p.task == TALEVERK_TASK_TRANSLATE && m.capabilities.supports_translate != 1)
        return TALEVERK_STATUS_UNSUPPORTED_TASK;

    if (p.n_vocabulary > 0 && !m.has_feature(TALEVERK_FEATURE_VOCABULARY)) {
        log(TALEVERK_LOG_WARN,
            "taleverk_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
            "taleverk_model_supports(model, TALEVERK_FEATURE_VOCABULARY) to pre-check.",
            m.arch_name(), p.n_vocabulary);
        // Changes the working copy; the caller's record is not touched.
        p.vocabulary = nullptr;
        p.n_vocabulary = 0;
    }
    // For an instruct run the prompt is the instruction itself and was required above, so it is
    // left alone.
    if (!instruct) {
        if (p.prompt != nullptr && p.prompt[0] == '\0') p.prompt = nullptr;
        if (p.prompt != nullptr && !m.has_feature(TALEVERK_FEATURE_CONTEXT_PROMPT)) {
            log(TALEVERK_LOG_WARN,
                "taleverk_run: model '%s' has no context-prompt slot; ignoring prompt. Use "
                "taleverk_model_supports(model, TALEVERK_FEATURE_CONTEXT_PROMPT) to pre-check, or "
                "TALEVERK_TASK_INSTRUCT on models with TALEVERK_FEATURE_INSTRUCT.",
                m.arch_name());
            p.prompt = nullptr;
        }
    }
    if (p.prefix != nullptr && p.prefix[0] == '\0') p.prefix = nullptr;

    // Text that reaches a tokenizer must be well-formed: a bad byte is the
    // caller's mistake, not a device failure.
    for (int32_t i = 0; i < p.n_vocabulary; ++i)
        if (!valid_utf8(p.vocabulary[i])) return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "vocabulary is not valid UTF-8");
    if (p.prompt != nullptr && !valid_utf8(p.prompt))
        return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "prompt is not valid UTF-8");
    if (p.prefix != nullptr && !valid_utf8(p.prefix))
        return refuse(TALEVERK_STATUS_INVALID_ARGUMENT, "prefix is not valid UTF-8");

    // Runs after the trimming, so text that will be ignored cannot fail the run here. Control
    // tokens are looked up with the model's own tokenizer; without one the check is skipped.
    if (const Tokenizer* tok = m.tokenizer()) {
        for (int32_t i = 0; i < p.n_vocabulary; ++i)
            if (taleverk_status st = find_control_token(*tok, p.vocabulary[i], "vocabulary")) return st;
        if (p.prompt != nullptr)
            if (taleverk_status st = find_control_token(*tok, p.prompt, "prompt")) return st;
        if (p.prefix != nullptr)
            if (taleverk_status st = find_control_token(*tok, p.prefix, "prefix")) return st;
    }

    // The family's own check comes last and sees the trimmed, well-formed copy.
    if (m.ops != nullptr && m.ops->validate_run != nullptr) return m.ops->validate_run(&s, &p);
    return TALEVERK_STATUS_OK;
}

taleverk_status check_extension(const taleverk_model* m, const void* extension, int32_t scope) {
    if (extension == nullptr || m == nullptr || m->ops == nullptr) return TALEVERK_STATUS_OK;
    const auto* ext = static_cast<const taleverk_ext*>(extension);
    // The size is checked before kind is read, since a shorter record might not contain it.
    if (ext->struct_size < TALEVERK_EXT_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    if (!taleverk_model_accepts_ext_kind(m, scope, ext->kind)) return TALEVERK_STATUS_INVALID_ARGUMENT;
    return TALEVERK_STATUS_OK;
}

namespace {

// Checks first, changes after: a refusal before cleared is set leaves the previous single result
// readable.
taleverk_status validate_and_dispatch(taleverk_session* s, const float* samples, int32_t n,
                                      const taleverk_run_params* in, bool& cleared) {
    if (s == nullptr || samples == nullptr || n <= 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    taleverk_run_params p;
    if (taleverk_status st = read_run_params(in, p)) return st;
    if (s->stream.state == 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const taleverk_arch_ops* ops = s->model != nullptr ? s->model->ops : nullptr;
    if (taleverk_status st = check_extension(s->model, p.extension, TALEVERK_EXT_SCOPE_RUN)) return st;
    if (s->model != nullptr)
        if (taleverk_status st = validate_against_model(*s, p)) return st;

    // Set before the first change, so RunRelease does its work even if the clearing or the model's
    // run throws.
    cleared = true;
    s->clear_results();
    s->aborted = 0;
    s->output_truncated = 0;
    s->output_repetition = 0;
    // clear_results keeps the stream state, so it has to be reset separately.
    s->stream.state = 0;
    s->mel_us = s->encode_us = s->decode_us = 0;

    // Comes after the clearing: a model without a run function still loses the previous result.
    if (ops == nullptr || ops->run == nullptr) return TALEVERK_STATUS_NOT_IMPLEMENTED;
    return ops->run(s, samples, n, &p);
}

// After a validated run, nothing of its graph or stream survives.
struct RunRelease {
    taleverk_session* s;
    // A reference, because the flag is still false when the guard is made and is set later, once
    // the checks have passed.
    const bool& cleared;
    ~RunRelease() {
        // The flag also vouches for s: it is set only after the null check on the session.
        if (!cleared) return;
        guarded_teardown("taleverk_run", [&] {
            s->release_compute();
            s->reset_streaming_state();
        });
    }
};

// Shared body of the entry accessors: the member pointer picks the list and fill copies one entry
// into the public record.
template <class Rec, class Entry>
taleverk_status get_entry(const taleverk_session* s, int32_t index, Rec* out, size_t min_size,
                          const std::vector<Entry> taleverk_session::*list, void (*fill)(const Entry&, Rec&)) {
    if (out == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < min_size) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    // Cleared before the index is looked at, so a null session, a missing result or an index out
    // of range gives OK with an empty record.
    zero_record(out);
    if (s == nullptr || index < 0 || !s->has_result || static_cast<size_t>(index) >= (s->*list).size())
        return TALEVERK_STATUS_OK;
    Rec full{};
    full.struct_size = sizeof full;
    fill((s->*list)[index], full);
    write_record(full, out);
    return TALEVERK_STATUS_OK;
}

// Never null: without a result the answer is an empty literal, otherwise a pointer into the
// session's string.
const char* result_text(const taleverk_session* s, const std::string taleverk_session::*field) {
    return (s != nullptr && s->has_result) ? (s->*field).c_str() : "";
}

template <class Entry>
int32_t result_count(const taleverk_session* s, const std::vector<Entry> taleverk_session::*list) {
    return (s != nullptr && s->has_result) ? static_cast<int32_t>((s->*list).size()) : 0;
}

}  // namespace
}  // namespace tvk

void taleverk_session::clear_results() {
    clear_result_fields();
    const int32_t state = stream.state;
    // Replaces the whole stream record and puts its state back, so callers decide separately when
    // the state changes.
    stream = tvk::StreamState{};
    stream.state = state;
}

void taleverk_session::clear_result_fields() {
    tokens.clear();
    words.clear();
    segments.clear();
    speaker_segments.clear();
    full_text.clear();
    raw_text.clear();
    detected_language.clear();
    returned_timestamp_kind = 0;
    has_result = 0;
}

using namespace tvk;

extern "C" {

taleverk_status taleverk_session_init(taleverk_model* model, const taleverk_session_params* params,
                                      taleverk_session** out_session) {
    if (out_session == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    *out_session = nullptr;
    if (model == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if ((model->roles & TALEVERK_ROLE_ASR) == 0) return TALEVERK_STATUS_WRONG_ROLE;
    // A null params becomes a zeroed record of full size and passes through the same checks as a
    // caller's.
    taleverk_session_params defaults{};
    defaults.struct_size = sizeof defaults;
    const taleverk_session_params* p = params != nullptr ? params : &defaults;
    if (p->struct_size < TALEVERK_SESSION_PARAMS_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    // n_ctx may lie beyond a shorter record, so it is read only when the stated size covers it.
    const bool has_ctx = covers(p->struct_size, offsetof(taleverk_session_params, n_ctx), 4);
    if (p->n_threads < 0 || p->precision < 0 || p->precision > 2 || (has_ctx && p->n_ctx < 0))
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (model->ops == nullptr || model->ops->init_context == nullptr) return TALEVERK_STATUS_NOT_IMPLEMENTED;
    taleverk_session* session = nullptr;
    taleverk_status st =
        guarded("taleverk_session_init", [&] { return model->ops->init_context(model, p, &session); });
    // Turns a success without a session into a failure, so OK implies a non-null handle.
    if (st == TALEVERK_STATUS_OK && session == nullptr) {
        log(TALEVERK_LOG_ERROR, "taleverk_session_init: arch '%s' reported success but made no session",
            model->arch_name());
        st = TALEVERK_STATUS_NOT_IMPLEMENTED;
    }
    if (st != TALEVERK_STATUS_OK) {
        // init_context may have set the pointer before it failed; freeing null does nothing.
        taleverk_session_free(session);
        session = nullptr;
    }
    // The machine's first reading: the first run's first graph then finds a
    // figure (or an interval to compare) instead of counting one then.
    if (st == TALEVERK_STATUS_OK) machine_idle_cpus();
    *out_session = session;
    return st;
}

void taleverk_session_free(taleverk_session* session) {
    if (session == nullptr) return;
    guarded_teardown("taleverk_session_free", [&] { delete session; });
}

taleverk_status taleverk_run(taleverk_session* session, const float* samples, int32_t n_samples,
                             const taleverk_run_params* params) {
    bool cleared = false;
    return guarded("taleverk_run", [&]() -> taleverk_status {
        // The whole call holds its thread's share: the scan of a long input
        // and the release of the last results are work on a CPU too.
        ComputeScope compute(true);
        // The scan comes before any change to the session, so refused samples leave earlier
        // results in place.
        if (samples != nullptr && n_samples > 0 && has_nonfinite(samples, n_samples))
            return TALEVERK_STATUS_INVALID_ARGUMENT;
        // Batch results go as soon as the samples pass, even if a later check refuses the run; the
        // single result survives such a refusal.
        if (session != nullptr && samples != nullptr && n_samples > 0) session->batch_results.clear();
        // Declared after compute, so it is destroyed first and the release still runs inside the
        // compute scope.
        RunRelease release{session, cleared};
        return validate_and_dispatch(session, samples, n_samples, params, cleared);
    });
}

// The text lasts until the results are cleared, as the next run that passes its checks does, or
// the session is freed.
const char* taleverk_full_text(const taleverk_session* s) { return result_text(s, &taleverk_session::full_text); }
const char* taleverk_raw_text(const taleverk_session* s) { return result_text(s, &taleverk_session::raw_text); }
const char* taleverk_detected_language(const taleverk_session* s) {
    return result_text(s, &taleverk_session::detected_language);
}

int32_t taleverk_returned_timestamp_kind(const taleverk_session* s) {
    return (s != nullptr && s->has_result) ? s->returned_timestamp_kind : 0;
}

int32_t taleverk_n_segments(const taleverk_session* s) { return result_count(s, &taleverk_session::segments); }
int32_t taleverk_n_words(const taleverk_session* s) { return result_count(s, &taleverk_session::words); }
int32_t taleverk_n_tokens(const taleverk_session* s) { return result_count(s, &taleverk_session::tokens); }
int32_t taleverk_n_speaker_segments(const taleverk_session* s) {
    return result_count(s, &taleverk_session::speaker_segments);
}

taleverk_status taleverk_get_segment(const taleverk_session* s, int32_t index, taleverk_segment* out) {
    return get_entry<taleverk_segment, SegmentEntry>(
        s, index, out, TALEVERK_SEGMENT_MIN_SIZE, &taleverk_session::segments, [](const SegmentEntry& e, taleverk_segment& r) {
            r.t0_ms = e.t0_ms;
            r.t1_ms = e.t1_ms;
            r.first_word = e.first_word;
            r.n_words = e.n_words;
            r.first_token = e.first_token;
            r.n_tokens = e.n_tokens;
            // Borrowed from the session's entry, with the same lifetime as the entry.
            r.text = e.text.c_str();
            r.speaker_id = e.speaker_id;
        });
}

taleverk_status taleverk_get_word(const taleverk_session* s, int32_t index, taleverk_word* out) {
    return get_entry<taleverk_word, WordEntry>(
        s, index, out, TALEVERK_WORD_MIN_SIZE, &taleverk_session::words, [](const WordEntry& e, taleverk_word& r) {
            r.t0_ms = e.t0_ms;
            r.t1_ms = e.t1_ms;
            r.seg_index = e.seg_index;
            r.first_token = e.first_token;
            r.n_tokens = e.n_tokens;
            r.text = e.text.c_str();
        });
}

taleverk_status taleverk_get_token(const taleverk_session* s, int32_t index, taleverk_token* out) {
    return get_entry<taleverk_token, TokenEntry>(
        s, index, out, TALEVERK_TOKEN_MIN_SIZE, &taleverk_session::tokens, [](const TokenEntry& e, taleverk_token& r) {
            r.id = e.id;
            r.p = e.p;
            r.t0_ms = e.t0_ms;
            r.t1_ms = e.t1_ms;
            r.seg_index = e.seg_index;
            r.word_index = e.word_index;
            r.text = e.text.c_str();
        });
}

taleverk_status taleverk_get_speaker_segment(const taleverk_session* s, int32_t index, taleverk_speaker_segment* out) {
    return get_entry<taleverk_speaker_segment, SpeakerSegmentEntry>(
        s, index, out, TALEVERK_SPEAKER_SEGMENT_MIN_SIZE, &taleverk_session::speaker_segments,
        [](const SpeakerSegmentEntry& e, taleverk_speaker_segment& r) {
            r.t0_ms = e.t0_ms;
            r.t1_ms = e.t1_ms;
            r.speaker_id = e.speaker_id;
            // May be NaN: activity_to_speaker_segments computes no confidence.
            r.confidence = e.confidence;
        });
}

taleverk_status taleverk_get_timings(const taleverk_session* s, taleverk_timings* out) {
    if (s == nullptr || out == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < TALEVERK_TIMINGS_MIN_SIZE) return TALEVERK_STATUS_BAD_STRUCT_SIZE;
    taleverk_timings t;
    taleverk_timings_init(&t);
    // Microseconds to milliseconds: 1500 becomes 1.5. Loading belongs to the model; the other
    // three are the session's and return to zero when a run passes its checks.
    t.load_ms = s->model != nullptr ? static_cast<float>(s->model->load_time_us) / 1000.0f : 0.0f;
    t.mel_ms = static_cast<float>(s->mel_us) / 1000.0f;
    t.encode_ms = static_cast<float>(s->encode_us) / 1000.0f;
    t.decode_ms = static_cast<float>(s->decode_us) / 1000.0f;
    write_record(t, out);
    return TALEVERK_STATUS_OK;
}

}  // extern "C"
