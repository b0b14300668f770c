/*
 * Checks model files and moves their weights into backend tensors, for GGUF, whose index arrives
 * already parsed, and for the legacy Whisper .bin, which is parsed here. Sizes and offsets are
 * checked first; then the file is reopened and payloads pass through a reused host buffer. For
 * GGUF, place_model_weights has to give the tensors memory before load_tensor_data fills them, and
 * the conv promotion reads them after that. For a .bin, read_whisper_bin records offsets without
 * reading payloads and load_whisper_bin_tensors copies them later. A failure comes back as a
 * status, a null, a false or a code.
 */
#include "weights.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "graph_memory.h"
#include "log.h"

namespace fs = std::filesystem;

namespace tvk {
namespace {

constexpr const char* kBin = "whisper-bin";
constexpr uint32_t kLegacyMagic = 0x67676D6C;

// True when exactly n bytes arrived, judged by gcount. A read of 0 bytes on a good stream
// succeeds, which an empty vocab piece relies on.
bool read_exact(std::ifstream& in, void* dst, size_t n) {
    in.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n;
}

// Copies the raw bytes into v in host byte order, so T has to be trivially copyable. On a short
// read v may be partly written.
template <class T>
bool read_value(std::ifstream& in, T& v) {
    return read_exact(in, &v, sizeof v);
}

// Reused host buffer that grows to max(need, 2 * capacity).
class Staging {
public:
    // The pointer holds until a later call grows the buffer. After a 100-byte request, one for 150
    // grows it to 200, so a run of slowly rising sizes doesn't reallocate each time.
    char* get(size_t n) {
        if (n > buf_.size()) buf_.resize(std::max(n, buf_.size() * 2));
        return buf_.data();
    }

private:
    std::vector<char> buf_;
};

// Runs before the type id from the file is cast to ggml_type, so ids outside this list never reach
// ggml's block-size and name lookups.
bool legacy_type_allowed(int32_t t) {
    switch (t) {
        case 0: case 1: case 2: case 3: case 6: case 7: case 8:
        case 10: case 11: case 12: case 13: case 14: case 15: case 30: return true;
        default: return false;
    }
}

// Gate on the header before its numbers size anything. The vocab range also keeps the language
// count derived in read_whisper_bin at 99 or 100.
bool plausible(const WhisperHparams& h) {
    const auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    // Widths far past any Whisper's (large: 1280, 20 heads) are refused: the
    // layers' sizes are products of them.
    const auto heads = [](int32_t state, int32_t head) {
        // head > 0 is tested before the modulo, which would otherwise divide by zero. 1280 over 20
        // heads passes with 64 per head; 1280 over 24 leaves a remainder and fails.
        return state > 0 && state <= 8192 && head > 0 && head <= 128 && state % head == 0;
    };
    return in(h.n_vocab, 51864, 51866) && in(h.n_audio_ctx, 1, 4096) && heads(h.n_audio_state, h.n_audio_head) &&
           in(h.n_audio_layer, 1, 64) && in(h.n_text_ctx, 1, 4096) && heads(h.n_text_state, h.n_text_head) &&
           in(h.n_text_layer, 1, 64) && (h.n_mels == 80 || h.n_mels == 128) && h.ftype % 1000 < 31;
}

// Walks the tensor records up to the end of the file, since the loop has no tensor count to go by.
// A record is three int32 values, the dims, the name and the payload, and the payload is skipped
// after its offset is noted.
taleverk_status read_tensors(std::ifstream& in, uint64_t file_size, WhisperBinFile& out) {
    for (;;) {
        int32_t head[3];
        in.read(reinterpret_cast<char*>(head), sizeof head);
        const auto got = static_cast<size_t>(in.gcount());
        // Zero bytes at a record boundary is the normal way out. Anything from 1 to 11 bytes is a
        // cut header and fails below.
        if (got == 0) break;  // a clean end of file
        if (got != sizeof head) return load_error("%s: truncated tensor header (after %zu tensors)", kBin, out.tensors.size());
        in.clear();
        WhisperBinTensor t;
        t.n_dims = head[0];
        const int32_t name_len = head[1];
        t.type = head[2];
        // The upper bound protects the write to t.ne[i] below, as a shape has four slots.
        if (t.n_dims < 1 || t.n_dims > 4) return load_error("%s: tensor n_dims=%d out of range", kBin, t.n_dims);
        if (name_len < 1 || name_len > 256) return load_error("%s: tensor name_len=%d out of range", kBin, name_len);
        if (!legacy_type_allowed(t.type)) return load_error("%s: unknown ttype %d", kBin, t.type);
        for (int i = 0; i < t.n_dims; ++i) {
            int32_t ne = 0;
            if (!read_value(in, ne)) return load_error("%s: truncated tensor dims", kBin);
            if (ne < 1) return load_error("%s: tensor dim ne[%d]=%d non-positive", kBin, i, ne);
            t.ne[i] = ne;
        }
        t.name.resize(static_cast<size_t>(name_len));
        if (!read_exact(in, t.name.data(), t.name.size())) return load_error("%s: truncated tensor name", kBin);
        // Two results are refusals: kPayloadOverflow for a size past 64 bits, and 0 for an element
        // count that doesn't fill whole blocks. The overflow case is tested first so that it gets
        // its own message.
        t.nbytes = legacy_payload_bytes(t.type, t.ne);
        if (t.nbytes == kPayloadOverflow)
            return load_error("%s: tensor \"%s\" sizes [%lld,%lld,%lld,%lld] hold more bytes than 64 bits count", kBin,
                        t.name.c_str(), static_cast<long long>(t.ne[0]), static_cast<long long>(t.ne[1]),
                        static_cast<long long>(t.ne[2]), static_cast<long long>(t.ne[3]));
        if (t.nbytes == 0)
            return load_error("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                        kBin, t.name.c_str(), ggml_type_name(static_cast<ggml_type>(t.type)),
                        static_cast<long long>(t.ne[0]), static_cast<long long>(t.ne[1]),
                        static_cast<long long>(t.ne[2]), static_cast<long long>(t.ne[3]));
        // The payload starts right after the name, so this is an absolute file position. The test
        // below subtracts instead of adding offset and nbytes, which could wrap: with a 1000-byte
        // file, offset 900 and nbytes 200, 200 > 100 is refused. The seek alone would not catch
        // this, because a file stream can be positioned past its end.
        t.offset = static_cast<uint64_t>(in.tellg());
        // Before any size is taken from the record, the file must hold its payload.
        if (t.offset > file_size || t.nbytes > file_size - t.offset ||
            !in.seekg(static_cast<std::streamoff>(t.nbytes), std::ios::cur))
            return load_error("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                        kBin, t.name.c_str(), static_cast<unsigned long long>(t.offset),
                        static_cast<unsigned long long>(t.nbytes));
        out.tensors.push_back(std::move(t));
    }
    // A file that ends right after the vocab reaches this point with no error so far, so the empty
    // case needs its own test.
    if (out.tensors.empty()) return load_error("%s: file declares no tensors", kBin);
    return TALEVERK_STATUS_OK;
}

}  // namespace

// These lists have the form get_tensor_checked takes as its allowed types. A type added here also
// has to be one that the operations using such a weight can read.
const std::vector<ggml_type> kWeightF32 = {GGML_TYPE_F32};
const std::vector<ggml_type> kWeightConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kWeightMatrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                              GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                              GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Logs the message and returns the load-error status, so a caller can write return load_error(...)
// in one step. Text past 1023 characters is cut. The finished line goes to log through "%s", so a
// percent sign in a path or tensor name isn't taken as a format.
taleverk_status load_error(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    log(TALEVERK_LOG_ERROR, "%s", line);
    return TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// Refuses layer counts that the file can't back with tensors, so a huge count in the metadata
// fails here. With 15 tensors each, 32 layers need 480, and a file holding 400 is refused. The
// lists are compared one at a time, not summed, so passing is a lower bound and not proof that the
// tensors exist.
taleverk_status check_layer_counts(ggml_context* ctx, const char* label, std::initializer_list<LayerList> lists) {
    // Stays 0 for a null context, in which case a list that needs at least one tensor fails.
    int64_t held = 0;
    if (ctx != nullptr)
        for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) ++held;
    for (const LayerList& l : lists) {
        // A negative layer count is taken as 0 and needs nothing.
        const int64_t need = std::max<int64_t>(l.layers, 0) * l.tensors_each;
        if (need > held)
            return load_error("%s: %lld %s layers need %lld tensors; the file holds %lld", label,
                              static_cast<long long>(l.layers), l.what, static_cast<long long>(need),
                              static_cast<long long>(held));
    }
    return TALEVERK_STATUS_OK;
}

// The message names no field, so a caller who wants the field named uses check_sizes with at_least
// rules.
taleverk_status check_frontend_sizes(const char* label, std::initializer_list<int32_t> sizes) {
    for (int32_t v : sizes)
        if (v < 1) return load_error("%s: frontend dimensions must be positive", label);
    return TALEVERK_STATUS_OK;
}

taleverk_status check_mel_sizes(const char* label, int32_t num_mels, int32_t sample_rate, int32_t n_fft,
                                int32_t win_length, int32_t hop_length) {
    // Using the status as a condition relies on TALEVERK_STATUS_OK being zero. Positivity comes
    // first, so the comparison that follows deals with two positive sizes; a window equal to n_fft
    // passes.
    if (taleverk_status st = check_frontend_sizes(label, {num_mels, sample_rate, n_fft, win_length, hop_length}))
        return st;
    return check_sizes(label, {size_at_most("stt.frontend.win_length", win_length, "stt.frontend.n_fft", n_fft)});
}

// Applies the rules in order and stops at the first one broken, so put the rule with the most
// telling message first. r.other names the bound's field and is used by the kinds that compare two
// fields.
taleverk_status check_sizes(const char* label, std::initializer_list<SizeRule> rules) {
    for (const SizeRule& r : rules) {
        const long long v = r.value, b = r.bound;
        switch (r.kind) {
            case SizeRule::at_least:
                if (v < b) return load_error("%s: %s (%lld) must be at least %lld", label, r.field, v, b);
                break;
            case SizeRule::odd:
                // The v < 1 test is needed besides the modulo: in C++ -3 % 2 is -1, not 0, so a
                // negative odd number would pass.
                if (v < 1 || v % 2 == 0) return load_error("%s: %s (%lld) must be odd and at least 1", label, r.field, v);
                break;
            case SizeRule::even:
                // Zero and negative even numbers have remainder 0, so v < 2 is what refuses them.
                if (v < 2 || v % 2 != 0) return load_error("%s: %s (%lld) must be even and at least 2", label, r.field, v);
                break;
            case SizeRule::equal:
                if (v != b) return load_error("%s: %s (%lld) must equal %s (%lld)", label, r.field, v, r.other, b);
                break;
            case SizeRule::multiple_of:
                // b < 1 is tested first to keep the modulo from dividing by zero. A value of 0
                // passes as a multiple of any positive bound, so one that must be positive needs
                // an at_least rule too.
                if (b < 1 || v % b != 0)
                    return load_error("%s: %s (%lld) must be a multiple of %s (%lld)", label, r.field, v, r.other, b);
                break;
            case SizeRule::below:
                if (v >= b) return load_error("%s: %s (%lld) must be below %s (%lld)", label, r.field, v, r.other, b);
                break;
            case SizeRule::at_most:
                if (v > b) return load_error("%s: %s (%lld) must be at most %s (%lld)", label, r.field, v, r.other, b);
                break;
        }
    }
    return TALEVERK_STATUS_OK;
}

// Looks a tensor up and checks presence, then type, then shape, logging the first mismatch and
// returning null. expected_ne is in ggml order, ne[0] first, and may leave out trailing dims of 1:
// {384, 1536} matches [384, 1536, 1, 1] but not [384, 1536, 2, 1]. The context keeps ownership of
// the tensor.
ggml_tensor* get_tensor_checked(ggml_context* ctx, const char* name, const std::vector<ggml_type>& allowed,
                                const std::vector<int64_t>& expected_ne, const char* label) {
    ggml_tensor* t = ctx != nullptr ? ggml_get_tensor(ctx, name) : nullptr;
    if (t == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s: missing tensor \"%s\"", label, name);
        return nullptr;
    }
    bool type_ok = false;
    // An empty allowed list matches nothing, so it refuses every type.
    for (ggml_type a : allowed) type_ok = type_ok || a == t->type;
    if (!type_ok) {
        char names[192] = "";
        size_t used = 0;
        for (size_t i = 0; i < allowed.size(); ++i) {
            const char* n = ggml_type_name(allowed[i]);
            const size_t need = std::strlen(n) + (i > 0 ? 1 : 0);
            // need counts the comma, and >= leaves a byte for the terminator. A list too long for
            // the buffer therefore ends after a whole name, and snprintf's return value is always
            // the length really written.
            if (used + need >= sizeof names) break;
            used += static_cast<size_t>(std::snprintf(names + used, sizeof names - used, "%s%s", i > 0 ? "," : "", n));
        }
        log(TALEVERK_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", label, name, names,
            ggml_type_name(t->type));
        return nullptr;
    }
    const size_t k = expected_ne.size();
    // Keeps the loops below within the four entries of t->ne, and expected_ne from being empty.
    if (k < 1 || k > 4) {
        log(TALEVERK_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", label, k, name);
        return nullptr;
    }
    for (size_t i = 0; i < k; ++i)
        if (t->ne[i] != expected_ne[i]) {
            log(TALEVERK_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", label, name, i,
                static_cast<long long>(expected_ne[i]), static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    // Dims the caller didn't list have to be 1; otherwise a tensor with more data than expected
    // would pass on its leading dims.
    for (size_t i = k; i < 4; ++i)
        if (t->ne[i] != 1) {
            log(TALEVERK_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", label, name,
                i, static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    return t;
}

// Picks the device, records it on the model and gives the tensors of the weights context memory
// there. Their contents stay unset until a loader writes them. The caller's buffer owns that
// memory and has to outlive all use of the tensors. Null params mean backend request 0 and no
// particular device. If allocation fails, m already names the chosen backend.
taleverk_status place_model_weights(taleverk_model& m, BackendSelection& sel, ggml_context* weights,
                                    BufferPtr& buffer, const taleverk_model_load_params* params, const char* arch,
                                    const char* label) {
    const int32_t request = params != nullptr ? params->backend : 0;
    const taleverk_device* device = params != nullptr ? params->device : nullptr;
    if (taleverk_status st = select_model_device(request, device, arch, sel)) return st;
    m.backend_name = ggml_backend_name(sel.primary);
    m.backend = sel.primary;
    buffer.reset(ggml_backend_alloc_ctx_tensors(weights, sel.primary));
    if (!buffer) {
        log(TALEVERK_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", label);
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    // Tells ggml's scheduler that the buffer holds weights, which it uses to run operations on the
    // backend where their weights live.
    ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return TALEVERK_STATUS_OK;
}

// Fills the tensors of the weights context from the GGUF file, matching them by name. Tensors that
// are in the file but not in the context are skipped silently; the reverse is an error. The
// tensors need backend memory beforehand, and after a failure those handled earlier keep their
// data.
taleverk_status load_tensor_data(const ModelLoadContext& ctx, const gguf_context* gguf, ggml_context* weights,
                                 const char* label) {
    std::ifstream in(ctx.path, std::ios::binary);
    if (!in) return load_error("%s: failed to reopen %s for tensor data", label, ctx.path.c_str());
    const size_t data_offset = gguf_get_data_offset(gguf);
    Staging staging;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
        if (id < 0) return load_error("%s: tensor \"%s\" not in gguf data", label, ggml_get_name(t));
        const size_t n = ggml_nbytes(t);
        // A file tensor smaller than the bound one would read its neighbour's bytes.
        if (gguf_get_tensor_size(gguf, id) != n)
            return load_error("%s: tensor \"%s\" holds %zu bytes in the file, %zu bound", label, ggml_get_name(t),
                        gguf_get_tensor_size(gguf, id), n);
        // Tensor offsets in a GGUF count from the start of its data section: with the section at
        // 4096 and an offset of 512, the seek goes to 4608.
        if (!in.seekg(static_cast<std::streamoff>(data_offset + gguf_get_tensor_offset(gguf, id))))
            return load_error("%s: seek failed for tensor \"%s\"", label, ggml_get_name(t));
        char* buf = staging.get(n);
        if (!read_exact(in, buf, n)) return load_error("%s: short read for tensor \"%s\" (%zu bytes)", label, ggml_get_name(t), n);
        // The set call has copied the bytes when it returns, so the next tensor can reuse the
        // staging buffer.
        ggml_backend_tensor_set(t, buf, 0, n);
    }
    return TALEVERK_STATUS_OK;
}

// Reads one F32 tensor straight from the file into host memory, with no backend involved. It
// returns 0 on success, 1 if the tensor is absent, 2 for another type, 3 for a wrong size and 4
// for a file error. Code 1 isn't logged, so a caller can treat the tensor as optional. An
// expected_count of 0 accepts any length. After a nonzero code out is empty.
int read_tensor_f32(const gguf_context* gguf, const ModelLoadContext& ctx, const char* name, size_t expected_count,
                    const char* label, std::vector<float>& out) {
    out.clear();
    const int64_t id = gguf_find_tensor(gguf, name);
    if (id < 0) return 1;
    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        log(TALEVERK_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", label, name, static_cast<int>(type),
            static_cast<int>(GGML_TYPE_F32));
        return 2;
    }
    const size_t bytes = gguf_get_tensor_size(gguf, id);
    if (bytes == 0 || bytes % sizeof(float) != 0) {
        log(TALEVERK_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", label, name, bytes,
            sizeof(float));
        return 3;
    }
    // Compares elements, not bytes: 320 bytes are 80 floats.
    if (expected_count != 0 && expected_count != bytes / sizeof(float)) {
        log(TALEVERK_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", label, name, bytes / sizeof(float),
            expected_count);
        return 3;
    }
    std::ifstream in(ctx.path, std::ios::binary);
    if (!in) {
        log(TALEVERK_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", label, ctx.path.c_str(), name);
        return 4;
    }
    if (!in.seekg(static_cast<std::streamoff>(gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id)))) {
        log(TALEVERK_LOG_ERROR, "%s: seek failed for tensor \"%s\"", label, name);
        return 4;
    }
    out.resize(bytes / sizeof(float));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
    const auto got = static_cast<size_t>(in.gcount());
    if (got != bytes) {
        log(TALEVERK_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", label, name, got, bytes);
        // Drops the partly filled values, so that out never holds a mix of file data and zeros.
        out.clear();
        return 4;
    }
    return 0;
}

// On the CPU backend, makes F32 copies of F16 weights and points the model's slots at them. A pair
// holds the slot to change and its source tensor. The sources must be F16 and already loaded,
// since their bytes are read back and converted here. On success the slots point into out_ctx and
// out_buffer, which have to live as long as the slots are used. On another backend or with no
// slots it returns OK and changes nothing.
taleverk_status promote_conv_pw_f32(const BackendSelection& sel,
                                    const std::vector<std::pair<ggml_tensor**, ggml_tensor*>>& slots,
                                    const char* label, ContextPtr& out_ctx, BufferPtr& out_buffer) {
    if (sel.primary_kind != kKindCpu || slots.empty()) return TALEVERK_STATUS_OK;
    // Sized for tensor headers alone; the values live in the backend buffer allocated below.
    ContextPtr ctx(graph_context(ggml_tensor_overhead() * slots.size() + 256));
    if (!ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor*> made;
    for (const auto& [slot, src] : slots) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, src->ne[0], src->ne[1], src->ne[2], src->ne[3]);
        if (t == nullptr) return TALEVERK_STATUS_OUT_OF_MEMORY;
        ggml_set_name(t, ggml_get_name(src));
        made.push_back(t);
    }
    BufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), sel.primary));
    if (!buffer) {
        log(TALEVERK_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", label);
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const ggml_type_traits* traits = ggml_get_type_traits(GGML_TYPE_F16);
    // Without a converter the model goes on with its F16 weights, so this is a warning and an OK.
    // The new context and buffer are freed by their local owners, and no slot has been touched
    // yet.
    if (traits == nullptr || traits->to_float == nullptr) {
        log(TALEVERK_LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", label);
        return TALEVERK_STATUS_OK;
    }
    std::vector<char> half;
    std::vector<float> full;
    // The steps that return a failure lie before this loop, so the slots aren't left half
    // switched. For 1000 elements, half takes 2000 bytes and full 4000.
    for (size_t i = 0; i < slots.size(); ++i) {
        ggml_tensor* src = slots[i].second;
        const int64_t n = ggml_nelements(src);
        half.resize(ggml_nbytes(src));
        full.resize(static_cast<size_t>(n));
        ggml_backend_tensor_get(src, half.data(), 0, half.size());
        traits->to_float(half.data(), full.data(), n);
        ggml_backend_tensor_set(made[i], full.data(), 0, full.size() * sizeof(float));
        *slots[i].first = made[i];
    }
    // The outputs are set at the very end, so an early return leaves the caller's own context and
    // buffer as they were.
    out_ctx = std::move(ctx);
    out_buffer = std::move(buffer);
    log(TALEVERK_LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", label, slots.size());
    return TALEVERK_STATUS_OK;
}

// Bytes a tensor of this type and shape takes, worked out before a ggml tensor exists. Q4_0 packs
// 32 values into 18 bytes, so [64, 2, 1, 1] is 128 values, 4 blocks and 72 bytes. With [50, 1, 1,
// 1] the blocks don't come out whole and the result is 0. ttype has to be a valid ggml type id, as
// it is used for table lookups.
uint64_t legacy_payload_bytes(int32_t ttype, const int64_t ne[4]) {
    const auto type = static_cast<ggml_type>(ttype);
    const int64_t block = ggml_blck_size(type);
    uint64_t n = 1;
    for (int i = 0; i < 4; ++i) {
        // Dims below 1 count as 1, so unused trailing dims don't zero the product.
        const auto d = static_cast<uint64_t>(std::max<int64_t>(ne[i], 1));
        // On overflow n holds a wrapped value, so it must not be used any further.
        if (__builtin_mul_overflow(n, d, &n)) return kPayloadOverflow;
    }
    if (block <= 0 || n % static_cast<uint64_t>(block) != 0) return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(n / static_cast<uint64_t>(block), ggml_type_size(type), &bytes)) return kPayloadOverflow;
    return bytes;
}

// Parses everything but the tensor payloads, strictly in file order: magic, hparams, mel filters,
// vocab, tensor records. out is reset first and may be partly filled after a failure, so use it
// only on OK. A null path, a missing file and an unfamiliar geometry have their own statuses; the
// other failures are load errors.
taleverk_status read_whisper_bin(const char* path, WhisperBinFile& out) {
    out = WhisperBinFile{};
    if (path == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    std::error_code ec;
    // Singles out a missing file. Other problems with the path, such as denied access, fall
    // through to the open below.
    if (fs::status(path, ec).type() == fs::file_type::not_found) return TALEVERK_STATUS_FILE_NOT_FOUND;
    out.path = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) return load_error("%s: failed to open %s", kBin, path);
    // read_tensors needs the size to tell whether a payload fits in the file.
    const uint64_t file_size = fs::file_size(path, ec);
    if (ec) return load_error("%s: failed to open %s", kBin, path);

    uint32_t magic = 0;
    if (!read_value(in, magic)) return load_error("%s: short read on magic", kBin);
    if (magic != kLegacyMagic)
        return load_error("%s: bad magic 0x%08x (expected 0x%08x for a legacy ggml Whisper .bin)", kBin, magic, kLegacyMagic);
    WhisperHparams& h = out.hparams;
    // The order of these pointers is the order of the values in the file, so it must not be
    // rearranged.
    int32_t* fields[] = {&h.n_vocab,      &h.n_audio_ctx,  &h.n_audio_state, &h.n_audio_head,
                         &h.n_audio_layer, &h.n_text_ctx,  &h.n_text_state,  &h.n_text_head,
                         &h.n_text_layer, &h.n_mels,       &h.ftype};
    for (int32_t* f : fields)
        if (!read_value(in, *f)) return load_error("%s: short read on hparams", kBin);
    // Has to come before the hparams size the filterbank and bound the vocab count.
    if (!plausible(h)) {
        log(TALEVERK_LOG_ERROR,
            "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d n_vocab=%d) "
            "— refusing to load as Whisper",
            kBin, h.n_audio_layer, h.n_text_layer, h.n_mels, h.n_vocab);
        return TALEVERK_STATUS_UNSUPPORTED_ARCH;
    }
    out.multilingual = h.n_vocab >= 51865;
    // 51864 gives 99 languages and not multilingual; 51865 gives 99 and multilingual; 51866 gives
    // 100.
    out.n_languages = h.n_vocab - 51765 - (out.multilingual ? 1 : 0);

    if (!read_value(in, out.mel_n_mel) || !read_value(in, out.mel_n_fft))
        return load_error("%s: short read on mel filter dims", kBin);
    if (out.mel_n_mel != h.n_mels)
        return load_error("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kBin, out.mel_n_mel, h.n_mels);
    if (out.mel_n_mel < 1 || out.mel_n_fft < 1)
        return load_error("%s: invalid mel filter dims n_mel=%d n_fft=%d", kBin, out.mel_n_mel, out.mel_n_fft);
    if (out.mel_n_fft != 201)
        return load_error("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                    kBin, out.mel_n_fft);
    // The size is bounded by the checks above: n_mels is 80 or 128, so at 80 this is 16080 floats,
    // or 64320 bytes.
    out.mel_filters.resize(static_cast<size_t>(out.mel_n_mel) * 201);
    if (!read_exact(in, out.mel_filters.data(), out.mel_filters.size() * sizeof(float)))
        return load_error("%s: short read on mel filterbank (%zu floats)", kBin, out.mel_filters.size());

    int32_t n_vocab = 0;
    if (!read_value(in, n_vocab)) return load_error("%s: short read on vocab count", kBin);
    // The file's own vocab count may be lower than the hparams one, or up to 64 higher. It is
    // bounded before the reserve, so a corrupt count can't ask for a huge allocation.
    if (n_vocab < 1 || n_vocab > h.n_vocab + 64)
        return load_error("%s: implausible vocab count %d (hparams n_vocab=%d)", kBin, n_vocab, h.n_vocab);
    out.vocab.reserve(static_cast<size_t>(n_vocab));
    for (int32_t i = 0; i < n_vocab; ++i) {
        uint32_t len = 0;
        if (!read_value(in, len)) return load_error("%s: short read on vocab token %d length", kBin, i);
        // Tested before the string is made, as len is an unchecked 32-bit number until here.
        if (len > 1024) return load_error("%s: vocab token %d claims absurd length %u", kBin, i, len);
        std::string piece(len, '\0');
        if (!read_exact(in, piece.data(), len)) return load_error("%s: short read on vocab token %d body", kBin, i);
        // Empty pieces are kept too, so a piece's index stays its position in the file.
        out.vocab.push_back(std::move(piece));
    }
    return read_tensors(in, file_size, out);
}

// Copies .bin payloads into tensors that already have memory. Offsets are absolute file positions,
// as read_tensors records them, with no data-section base to add. Copies run in list order and
// stop at the first failure, leaving earlier tensors filled.
taleverk_status load_whisper_bin_tensors(const std::string& path, const std::vector<PayloadCopy>& copies,
                                         const char* label) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return load_error("%s: failed to reopen %s for tensor data", label, path.c_str());
    Staging staging;
    for (const PayloadCopy& c : copies) {
        if (c.dst == nullptr) return load_error("%s: stream slot has null dst tensor", label);
        const char* name = ggml_get_name(c.dst);
        // The tensor and the record have to agree on the size, or the set call would write past
        // the tensor or leave its end unset.
        if (ggml_nbytes(c.dst) != c.nbytes)
            return load_error("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", label, name,
                        static_cast<unsigned long long>(c.nbytes), ggml_nbytes(c.dst));
        if (!in.seekg(static_cast<std::streamoff>(c.offset))) return load_error("%s: seek failed for tensor \"%s\"", label, name);
        char* buf = staging.get(c.nbytes);
        if (!read_exact(in, buf, c.nbytes)) return load_error("%s: short read for tensor \"%s\"", label, name);
        ggml_backend_tensor_set(c.dst, buf, 0, c.nbytes);
    }
    return TALEVERK_STATUS_OK;
}

// Passes a fixed label, so its errors carry that name whichever model calls it.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
    return tensor_to_host_f32(t, out, "parakeet decoder");
}

// Copies a tensor's values into host floats, converting other types through ggml's to_float. Use
// out only when this returns true: it is resized before the type checks, so after a late failure
// it has n entries that don't hold the tensor's values.
bool tensor_to_host_f32(const ggml_tensor* t, std::vector<float>& out, const char* label) {
    if (t == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s: read_tensor_to_f32: null tensor", label);
        return false;
    }
    const size_t bytes = ggml_nbytes(t);
    const int64_t n = ggml_nelements(t);
    if (bytes == 0) {
        log(TALEVERK_LOG_ERROR, "%s: tensor \"%s\" has 0 bytes", label, t->name);
        return false;
    }
    if (n < 1) {
        log(TALEVERK_LOG_ERROR, "%s: tensor \"%s\" has nelem=%lld", label, t->name, static_cast<long long>(n));
        return false;
    }
    out.resize(static_cast<size_t>(n));
    // A tensor with a backend buffer may live in device memory and has to be fetched through ggml;
    // one without is read directly from t->data.
    const auto read = [&](void* dst) {
        if (t->buffer != nullptr)
            ggml_backend_tensor_get(t, dst, 0, bytes);
        else
            std::memcpy(dst, t->data, bytes);
    };
    if (t->type == GGML_TYPE_F32) {
        // The read writes bytes into a vector of n floats, so the two sizes must match or it would
        // run past the end.
        if (bytes != static_cast<size_t>(n) * sizeof(float)) {
            log(TALEVERK_LOG_ERROR, "%s: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", label, t->name,
                bytes, static_cast<size_t>(n) * sizeof(float));
            return false;
        }
        read(out.data());
        return true;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s: tensor \"%s\" type %s has no to_float", label, t->name,
            ggml_type_name(t->type));
        return false;
    }
    // Other types need a second buffer, as their encoded size differs from the float size: 64
    // values of Q4_0 are 36 bytes here and 256 in out.
    std::vector<uint8_t> raw(bytes);
    read(raw.data());
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

}  // namespace tvk
