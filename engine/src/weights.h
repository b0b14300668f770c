#pragma once
// Binding weight tensors: checked lookup, GGUF data copy, host reads, F16 to
// F32 promotion, and the legacy ggml Whisper file format.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "arch.h"
#include "backend.h"
#include "model.h"

namespace tvk {

// The element types a weight may be stored in: F32 only; the convolution
// set (F32, F16); the matrix set of eleven types, in the order listed.
extern const std::vector<ggml_type> kWeightF32;
extern const std::vector<ggml_type> kWeightConv;
extern const std::vector<ggml_type> kWeightMatrix;

// Logs one error line and answers the file-content status (4).
taleverk_status load_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The named tensor when its type is allowed and its sizes are expected_ne
// (1 to 4 values; the remaining sizes must be 1); null with a log line.
ggml_tensor* get_tensor_checked(ggml_context* ctx, const char* name, const std::vector<ggml_type>& allowed,
                                const std::vector<int64_t>& expected_ne, const char* label);

// A per-layer list that a binder sizes from a count in the file, with the
// tensors each of its layers binds at the least.
struct LayerList {
    const char* what;  // "encoder", "decoder", ...
    int64_t layers;
    int64_t tensors_each;
};

// Refuses (4, one line under label) a layer count whose list would need more
// tensors than ctx holds, before any list is sized by it: a small file must
// not make the binder allocate per layer for layers it does not have.
taleverk_status check_layer_counts(ggml_context* ctx, const char* label, std::initializer_list<LayerList> lists);

// Refuses (4, one line under label) a front end with a size below 1: a hop
// of 0 would divide by zero, a window of 0 frame nothing.
taleverk_status check_frontend_sizes(const char* label, std::initializer_list<int32_t> sizes);

// check_frontend_sizes of a mel front end's five sizes, and a window no
// longer than the transform it is taken for.
taleverk_status check_mel_sizes(const char* label, int32_t num_mels, int32_t sample_rate, int32_t n_fft,
                                int32_t win_length, int32_t hop_length);

// One size a family's graph assumes of a value its file declares, named by
// the field (the key's name, or a short name the family's lines use).
struct SizeRule {
    enum Kind { at_least, odd, even, equal, multiple_of, at_most, below } kind;
    const char* field;
    int64_t value;
    int64_t bound;                // the least value, or the other field's
    const char* other = nullptr;  // the other field, when the bound is one
};
inline SizeRule size_at_least(const char* field, int64_t value, int64_t least = 1) {
    return {SizeRule::at_least, field, value, least};
}
// Odd and at least 1: a kernel padded by (k - 1) / 2 on either side keeps the length.
inline SizeRule size_odd(const char* field, int64_t value) { return {SizeRule::odd, field, value, 1}; }
// Even and at least 2: the rotated pairs of a rotary embedding.
inline SizeRule size_even(const char* field, int64_t value) { return {SizeRule::even, field, value, 2}; }
inline SizeRule size_equal(const char* field, int64_t value, const char* other, int64_t other_value) {
    return {SizeRule::equal, field, value, other_value, other};
}
// A whole multiple of a positive other value (heads of a width, say).
inline SizeRule size_multiple_of(const char* field, int64_t value, const char* other, int64_t other_value) {
    return {SizeRule::multiple_of, field, value, other_value, other};
}
inline SizeRule size_at_most(const char* field, int64_t value, const char* other, int64_t other_value) {
    return {SizeRule::at_most, field, value, other_value, other};
}
// An index into a table of the other value's rows (a token id into the embedding, say).
inline SizeRule size_below(const char* field, int64_t value, const char* other, int64_t other_value) {
    return {SizeRule::below, field, value, other_value, other};
}

// A conformer block's depthwise convolution keeps the frame count when its
// kernel is odd (padded by (k - 1) / 2 either side), or, padded by the
// file's own left and right context (both at least 0), when the kernel spans
// those frames and its own.
inline SizeRule size_conv_kernel(const char* field, int64_t kernel, int64_t left = -1, int64_t right = -1) {
    if (left < 0 || right < 0) return size_odd(field, kernel);
    return size_equal(field, kernel, "the convolution's left + right context + 1", left + right + 1);
}

// Refuses (4, one line under label naming the field) the first size its rule
// does not hold for: a file whose sizes its graph cannot be built from must
// not load, so that no run of a loaded model meets them.
taleverk_status check_sizes(const char* label, std::initializer_list<SizeRule> rules);

// Checked lookups under a name prefix; the first failure sticks and the
// later lookups are skipped.
struct TensorBinder {
    ggml_context* ctx;
    std::string prefix;
    const char* label;
    bool ok = true;

    void operator()(ggml_tensor*& slot, const char* name, const std::vector<ggml_type>& types,
                    std::vector<int64_t> ne) {
        if (!ok) return;
        const std::string full = prefix + name;
        slot = get_tensor_checked(ctx, full.c_str(), types, ne, label);
        ok = slot != nullptr;
    }
};
// The model's device choice (arch names it in the selection's messages) and
// one weights buffer on its primary for every tensor of weights; sets the
// model's backend and backend name. 7 when the buffer cannot be had.
taleverk_status place_model_weights(taleverk_model& m, BackendSelection& sel, ggml_context* weights,
                                    BufferPtr& buffer, const taleverk_model_load_params* params, const char* arch,
                                    const char* label);

// Copies every tensor of weights (allocated in backend memory) from the file.
taleverk_status load_tensor_data(const ModelLoadContext& ctx, const gguf_context* gguf, ggml_context* weights,
                                 const char* label);

// 0 read, 1 absent, 2 not F32, 3 wrong size, 4 file error.
int read_tensor_f32(const gguf_context* gguf, const ModelLoadContext& ctx, const char* name, size_t expected_count,
                    const char* label, std::vector<float>& out);

// The tensor's elements as floats in storage order (F32 read directly, other
// types through ggml's conversion); false with a log line under label when
// the tensor is null or empty or its type has no conversion.
bool tensor_to_host_f32(const ggml_tensor* t, std::vector<float>& out, const char* label);
// The same under the label "parakeet decoder", the one the engine's
// weight folding logs with.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out);

// On a CPU primary, replaces each F16 tensor by an F32 copy made in a new
// context and buffer that the caller keeps.
taleverk_status promote_conv_pw_f32(const BackendSelection& sel,
                                    const std::vector<std::pair<ggml_tensor**, ggml_tensor*>>& slots,
                                    const char* label, ContextPtr& out_ctx, BufferPtr& out_buffer);

// Legacy Whisper files.
struct WhisperHparams {
    int32_t n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0;
    int32_t n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0, n_mels = 0, ftype = 0;
};

struct WhisperBinTensor {
    std::string name;
    int32_t type = 0;
    int32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    uint64_t offset = 0;  // of the payload in the file
    uint64_t nbytes = 0;
};

struct WhisperBinFile {
    std::string path;
    WhisperHparams hparams;
    bool multilingual = false;
    int32_t n_languages = 0;
    int32_t mel_n_mel = 0, mel_n_fft = 0;
    std::vector<float> mel_filters;  // n_mel rows of 201
    std::vector<std::string> vocab;
    std::vector<WhisperBinTensor> tensors;
};

struct PayloadCopy {
    ggml_tensor* dst = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

// Bytes of a legacy tensor payload; 0 when the element count is not a whole
// number of blocks, kPayloadOverflow when the sizes do not fit in 64 bits.
inline constexpr uint64_t kPayloadOverflow = UINT64_MAX;
uint64_t legacy_payload_bytes(int32_t ttype, const int64_t ne[4]);

taleverk_status read_whisper_bin(const char* path, WhisperBinFile& out);
taleverk_status load_whisper_bin_tensors(const std::string& path, const std::vector<PayloadCopy>& copies,
                                         const char* label);

}  // namespace tvk
