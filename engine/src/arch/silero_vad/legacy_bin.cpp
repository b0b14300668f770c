// Legacy "silero-16k" files: a fixed header with the version and the
// geometry, then exactly the 15 weight records, F32 or F16.
#include <ggml-backend.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include "graph_memory.h"
#include "log.h"
#include "silero_vad.h"

namespace tvk::silero_vad {
namespace {

constexpr uint32_t kMagic = 0x67676D6C;
// read_header compares these values in order and rejects the file at the first difference. With a
// single accepted geometry, the loader can take its sizes from legacy_hparams() instead of from
// the file.
constexpr uint32_t kGeometry[19] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};

// The shape a record must declare; entries of ne past n_dims are not compared. Zero dims stands
// for a single value, as for the head bias, which ends up in a tensor of shape {1}.
struct LegacyDims {
    uint32_t n_dims;
    uint32_t ne[3];
};
// Record dims per weight, in the order of kWeightNames.
constexpr LegacyDims kLegacyDims[15] = {
    {3, {3, 129, 128}}, {1, {128}}, {3, {3, 128, 64}}, {1, {64}}, {3, {3, 64, 64}}, {1, {64}},
    {3, {3, 64, 128}},  {1, {128}}, {2, {128, 512}},   {2, {128, 512}}, {1, {512}}, {1, {512}},
    {1, {128}},         {0, {}},    {3, {256, 1, 258}},
};

taleverk_status invalid() {
    log(TALEVERK_LOG_ERROR, "%s: invalid or unsupported Silero .bin", kArch);
    return TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// Reads that never pass the end of the file.
class Reader {
public:
    // Opening at the end lets tellg() give the file size, then the stream goes back to the start.
    // If the open fails both sizes stay 0, so a read of one byte or more is refused.
    explicit Reader(const char* path) : in_(path, std::ios::binary | std::ios::ate) {
        if (in_) {
            size_ = static_cast<uint64_t>(in_.tellg());
            in_.seekg(0);
            left_ = size_;
        }
    }
    bool ok() const { return static_cast<bool>(in_); }
    uint64_t left() const { return left_; }
    // Derived from left_, which read() and skip() keep in step with the stream. read_at() moves
    // the stream without touching left_, so sequential reading must be finished before it is used.
    uint64_t pos() const { return size_ - left_; }
    bool read(void* dst, uint64_t n) {
        if (n > left_ || !in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n))) return false;
        left_ -= n;
        return true;
    }
    bool u32(uint32_t& v) { return read(&v, 4); }
    bool skip(uint64_t n) {
        // A file stream can seek past its end without an error, so the length has to be checked
        // here.
        if (n > left_ || !in_.seekg(static_cast<std::streamoff>(n), std::ios::cur)) return false;
        left_ -= n;
        return true;
    }
    bool read_at(uint64_t offset, void* dst, uint64_t n) {
        // seekg() does nothing on a stream whose fail bit is set, so an earlier failure is cleared
        // first.
        in_.clear();
        return offset + n <= size_ && in_.seekg(static_cast<std::streamoff>(offset)) &&
               in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
    }

private:
    std::ifstream in_;
    uint64_t size_ = 0, left_ = 0;
};

// What scan_records keeps of a record: offset is the absolute position of its values, count their
// number, and type is 0 for F32 or 1 for F16.
struct Record {
    bool seen = false;
    uint32_t type = 0;
    uint64_t offset = 0, count = 0;
};

bool read_header(Reader& r, uint32_t& major) {
    uint32_t magic = 0, name_len = 0, minor = 0, patch = 0;
    char name[10];
    // The length is tested before the name is read because the array holds exactly 10 bytes. It
    // has no terminator, hence memcmp.
    if (!r.u32(magic) || magic != kMagic || !r.u32(name_len) || name_len != 10 || !r.read(name, 10) ||
        std::memcmp(name, "silero-16k", 10) != 0)
        return false;
    if (!r.u32(major) || !r.u32(minor) || !r.u32(patch)) return false;
    // Both versions are fixed triples, so the major number alone tells the caller which one it
    // has.
    if (!(major == 5 && minor == 1 && patch == 2) && !(major == 6 && minor == 2 && patch == 0)) return false;
    for (uint32_t want : kGeometry) {
        uint32_t v = 0;
        if (!r.u32(v) || v != want) return false;
    }
    return true;
}

// Walks the records to the end of the file, checking each header and skipping its values. Records
// may come in any order, but an unknown name, a duplicate, a missing weight or stray trailing
// bytes fail the scan.
bool scan_records(Reader& r, std::array<Record, 15>& records) {
    while (r.left() > 0) {
        uint32_t n_dims = 0, name_len = 0, type = 0;
        if (!r.u32(n_dims) || !r.u32(name_len) || !r.u32(type)) return false;
        // These limits come before the sizes are used: n_dims bounds the writes to ne, and
        // name_len bounds the string allocated below.
        if (n_dims > 3 || name_len < 1 || name_len > 128 || type > 1) return false;
        uint32_t ne[3] = {0, 0, 0};
        for (uint32_t i = 0; i < n_dims; ++i)
            if (!r.u32(ne[i])) return false;
        std::string name(name_len, '\0');
        if (!r.read(name.data(), name_len)) return false;
        size_t idx = 0;
        while (idx < kWeightNames.size() && name != kWeightNames[idx].legacy) ++idx;
        if (idx == kWeightNames.size() || records[idx].seen) return false;
        const LegacyDims& want = kLegacyDims[idx];
        if (n_dims != want.n_dims) return false;
        // Starting at 1 gives a record without dims one value. The {3, 129, 128} kernel gives
        // 49536 values, so 198144 bytes as F32 or 99072 as F16.
        uint64_t count = 1;
        for (uint32_t i = 0; i < n_dims; ++i) {
            if (ne[i] != want.ne[i]) return false;
            count *= ne[i];
        }
        // The reader stands just behind the name here, which is where the values begin.
        records[idx] = Record{true, type, r.pos(), count};
        if (!r.skip(count * (type == 0 ? 4 : 2))) return false;
    }
    for (const Record& rec : records)
        if (!rec.seen) return false;
    return true;
}

// The record's values as F32; false on a read failure or a value that is not finite.
bool read_values(Reader& r, const Record& rec, std::vector<float>& out) {
    out.resize(rec.count);
    if (rec.type == 0) {
        if (!r.read_at(rec.offset, out.data(), rec.count * 4)) return false;
    } else {
        std::vector<ggml_fp16_t> half(rec.count);
        if (!r.read_at(rec.offset, half.data(), rec.count * 2)) return false;
        for (size_t i = 0; i < half.size(); ++i) out[i] = ggml_fp16_to_fp32(half[i]);
    }
    for (float v : out)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

taleverk_status load_legacy_bin(const char* path, const taleverk_model_load_params* params, taleverk_model** out) {
    const auto start = std::chrono::steady_clock::now();
    *out = nullptr;
    Reader r(path);
    uint32_t major = 0;
    std::array<Record, 15> records{};
    if (!r.ok() || !read_header(r, major) || !scan_records(r, records)) return invalid();

    // The caller gets the model before the steps that can still fail, so an error from here on
    // leaves a partly loaded model in *out. Earlier failures leave it null.
    auto* m = new Model();
    *out = m;
    m->ops = &arch_ops();
    const char* version = major == 5 ? "5.1.2" : "6.2.0";
    m->variant = std::string("silero-vad-v") + version;
    m->metadata = {{"general.architecture", kArch}, {"general.version", version}, {"stt.variant", m->variant}};
    m->hp = legacy_hparams();

    m->weights_ctx.reset(graph_context(ggml_tensor_overhead() * 15));
    if (!m->weights_ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    for (size_t i = 0; i < kWeightNames.size(); ++i) {
        // These shapes can differ from the record's dims as long as the value count agrees: the
        // basis is {256, 1, 258} in the file and {256, 258} here, both 66048 values.
        const std::vector<int64_t> ne = weight_shape(m->hp, i);
        ggml_tensor* t = ne.size() == 1 ? ggml_new_tensor_1d(m->weights_ctx.get(), GGML_TYPE_F32, ne[0])
                         : ne.size() == 2
                             ? ggml_new_tensor_2d(m->weights_ctx.get(), GGML_TYPE_F32, ne[0], ne[1])
                             : ggml_new_tensor_3d(m->weights_ctx.get(), GGML_TYPE_F32, ne[0], ne[1], ne[2]);
        // bind_tensors and the upload loop below look tensors up by this name.
        ggml_set_name(t, kWeightNames[i].gguf);
    }
    if (taleverk_status st = bind_tensors(*m, m->weights_ctx.get())) return st;
    if (taleverk_status st = place_weights(*m, params)) return st;
    std::vector<float> values;
    for (size_t i = 0; i < kWeightNames.size(); ++i) {
        if (!read_values(r, records[i], values)) return invalid();
        ggml_backend_tensor_set(ggml_get_tensor(m->weights_ctx.get(), kWeightNames[i].gguf), values.data(), 0,
                                values.size() * sizeof(float));
    }
    // Reads the weights back from the backend, so it has to follow the last upload.
    if (taleverk_status st = build_derived_weights(*m)) return st;
    finish_load(*m, start);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::silero_vad
