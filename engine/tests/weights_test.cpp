// Weight binding from GGUF files and the legacy Whisper reader.
#include <ggml-backend.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend.h"
#include "gguf_writer.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "weights.h"
#include "whisper_bin_writer.h"

using namespace tvk::fixtures;

namespace {

// Drives the GGUF side of weight loading with small files written into a temporary directory.
// open() parses only the metadata, bind() builds CPU tensors of matching type and shape, and the
// loaders under test then fill those tensors from the path stored in the load context. A test that
// reads weights back must therefore go open, bind, load, and only then values(). The loaders
// report trouble through a status and a log line, so the failure tests check both.
class Weights : public ::testing::Test {
protected:
    // Opens a GGUF file the way the core does for a load.
    tvk::ModelLoadContext open(const std::string& path) {
        tvk::ModelLoadContext ctx;
        ctx.path = path;
        // With no_alloc set to true, gguf_init_from_file fills meta with tensor descriptors but
        // reads no tensor data. That is why ctx keeps the path: the loaders go back to the file
        // for the bytes. meta can be handed to its owner only after the call has set it.
        ggml_context* meta = nullptr;
        ctx.gguf.reset(gguf_init_from_file(path.c_str(), {true, &meta}));
        ctx.meta.reset(meta);
        // EXPECT rather than ASSERT, because a gtest ASSERT returns void and cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(ctx.gguf);
        return ctx;
    }
    // A weight context with copies of the named tensors, allocated on the CPU.
    ggml_context* bind(const tvk::ModelLoadContext& ctx, const std::vector<std::string>& names) {
        // The context holds descriptors only, since no_alloc is true. Its size leaves room for one
        // tensor beyond the named ones, which TensorDataFailures uses up with "c".
        weights_.reset(ggml_init({ggml_tensor_overhead() * (names.size() + 1), nullptr, true}));
        for (const std::string& n : names) {
            ggml_tensor* t = ggml_dup_tensor(weights_.get(), ggml_get_tensor(ctx.meta.get(), n.c_str()));
            // ggml_dup_tensor copies type and shape but not the name. Without this line neither
            // values() nor the loader could find the tensor by name.
            ggml_set_name(t, n.c_str());
        }
        buffer_.reset(ggml_backend_alloc_ctx_tensors(weights_.get(), cpu_.get()));
        return weights_.get();
    }
    // Reads n floats from the start of the bound tensor. The tensor must be F32 and hold at least
    // n elements, as no conversion takes place and ggml asserts on a read past the end.
    std::vector<float> values(const char* name, size_t n) {
        std::vector<float> v(n);
        ggml_backend_tensor_get(ggml_get_tensor(weights_.get(), name), v.data(), 0, n * sizeof(float));
        return v;
    }
    TempDir dir_;
    LogCapture log_;
    // Declared before weights_ and buffer_ so that it is destroyed after them: members go in
    // reverse order, and the buffer is released while its backend still exists.
    tvk::BackendPtr cpu_{tvk::cpu_backend_new()};
    tvk::ContextPtr weights_;
    tvk::BufferPtr buffer_;
};

TEST_F(Weights, CheckedLookup) {
    // Only type and shape matter here, as the lookup works on the metadata context. 384 is a
    // multiple of the 32-element Q8_0 block, so "m" has a valid quantized row length.
    const std::string path = GgufBuilder()
                                 .tensor({"w", GGML_TYPE_F32, {384}, {}})
                                 .tensor({"m", GGML_TYPE_Q8_0, {384, 2}, {}})
                                 .write(dir_.file("w.gguf"));
    auto ctx = open(path);
    ggml_context* meta = ctx.meta.get();
    EXPECT_NE(tvk::get_tensor_checked(meta, "w", {GGML_TYPE_F32}, {384}, "lbl"), nullptr);
    // Trailing ones in the expected shape are harmless: {384, 2, 1, 1} matches a tensor written as
    // {384, 2}.
    EXPECT_NE(tvk::get_tensor_checked(meta, "m", {GGML_TYPE_Q8_0}, {384, 2, 1, 1}, "lbl"), nullptr);
    // Each row is a lookup that must return null and log exactly one known reason. An empty type
    // list accepts nothing rather than everything, and the expected shape needs one to four
    // entries, so 0 and 5 are both refused. Dimensions left out of the shape must be 1: {384}
    // against "m" fails on ne[1]=2.
    struct Case {
        const char* name;
        std::vector<ggml_type> types;
        std::vector<int64_t> ne;
        const char* line;
    } cases[] = {
        {"x", {GGML_TYPE_F32}, {1}, "lbl: missing tensor \"x\""},
        {"m", {GGML_TYPE_F32, GGML_TYPE_F16}, {384, 2}, "lbl: tensor \"m\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"w", {}, {384}, "lbl: tensor \"w\" type mismatch: expected one of {}, got f32"},
        {"w", {GGML_TYPE_F32}, {}, "lbl: bad expected_ne size 0 for \"w\""},
        {"w", {GGML_TYPE_F32}, {384, 1, 1, 1, 1}, "lbl: bad expected_ne size 5 for \"w\""},
        {"w", {GGML_TYPE_F32}, {383}, "lbl: tensor \"w\" shape mismatch: expected ne[0]=383, got 384"},
        {"m", {GGML_TYPE_Q8_0}, {384}, "lbl: tensor \"m\" has unexpected non-1 ne[1]=2 (rank too high)"},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so a line logged by an earlier case cannot satisfy a later one.
        log_.clear();
        EXPECT_EQ(tvk::get_tensor_checked(meta, c.name, c.types, c.ne, "lbl"), nullptr) << c.line;
        EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.line)) << c.line;
    }
}

TEST_F(Weights, CopiesTensorDataIntoBackendMemory) {
    const std::string path = GgufBuilder()
                                 .tensor({"a", GGML_TYPE_F32, {3}, {1, 2, 3}})
                                 .tensor({"b", GGML_TYPE_F32, {2, 2}, {4, 5, 6, 7}})
                                 .write(dir_.file("w.gguf"));
    auto ctx = open(path);
    // Bound in the opposite order to the file. Matching by position would put the data of "a" into
    // "b", so this shows that tensors are paired by name.
    ASSERT_EQ(tvk::load_tensor_data(ctx, ctx.gguf.get(), bind(ctx, {"b", "a"}), "lbl"), 0);
    EXPECT_EQ(values("a", 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(values("b", 4), (std::vector<float>{4, 5, 6, 7}));
}

TEST_F(Weights, TensorDataFailures) {
    const std::string path = GgufBuilder()
                                 .tensor({"a", GGML_TYPE_F32, {64}, {}})
                                 .tensor({"b", GGML_TYPE_F32, {64}, {}})
                                 .write(dir_.file("w.gguf"));
    auto ctx = open(path);
    ggml_context* w = bind(ctx, {"a", "b"});
    ggml_tensor* extra = ggml_new_tensor_1d(w, GGML_TYPE_F32, 2);  // not in the file
    ggml_set_name(extra, "c");
    // ggml allocates only tensors that have no memory yet, so this second call covers "c" alone,
    // while "a" and "b" stay in buffer_. The fixture does not own the extra buffer, hence the
    // manual free below.
    ggml_backend_buffer_t extra_buf = ggml_backend_alloc_ctx_tensors(w, cpu_.get());
    EXPECT_EQ(tvk::load_tensor_data(ctx, ctx.gguf.get(), w, "lbl"), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "lbl: tensor \"c\" not in gguf data"));
    ggml_backend_buffer_free(extra_buf);

    // A file tensor smaller than the bound one.
    tvk::ContextPtr big(ggml_init({ggml_tensor_overhead() * 2, nullptr, true}));
    // One element more than the file has: 65 floats need 260 bytes, while the file holds 64 * 4 =
    // 256.
    ggml_set_name(ggml_new_tensor_1d(big.get(), GGML_TYPE_F32, 65), "a");
    tvk::BufferPtr big_buf(ggml_backend_alloc_ctx_tensors(big.get(), cpu_.get()));
    EXPECT_EQ(tvk::load_tensor_data(ctx, ctx.gguf.get(), big.get(), "lbl"), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "lbl: tensor \"a\" holds 256 bytes in the file, 260 bound"));

    // The lost 10 bytes come off the end of "b", the last tensor written, so "a" can still be read
    // in full. The metadata was parsed before the cut and still promises 256 bytes, which makes
    // the read itself come up short.
    truncate_file(path, std::filesystem::file_size(path) - 10);
    EXPECT_EQ(tvk::load_tensor_data(ctx, ctx.gguf.get(), bind(ctx, {"a", "b"}), "lbl"), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "lbl: short read for tensor \"b\" (256 bytes)"));
    // The parsed metadata stays in memory, but tensor data is read by opening the path again, so a
    // deleted file surfaces only at load time.
    std::filesystem::remove(path);
    EXPECT_EQ(tvk::load_tensor_data(ctx, ctx.gguf.get(), w, "lbl"), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "lbl: failed to reopen " + path + " for tensor data"));
}

TEST_F(Weights, HostReadOfOneF32Tensor) {
    const std::string path = GgufBuilder()
                                 .tensor({"h", GGML_TYPE_F16, {4}, {1, 2, 3, 4}})
                                 .tensor({"f", GGML_TYPE_F32, {4}, {0.5f, 1, 2, 4}})
                                 .write(dir_.file("w.gguf"));
    auto ctx = open(path);
    // Starts with a stale element to show that a successful read replaces the vector instead of
    // appending to it.
    std::vector<float> out{9};
    EXPECT_EQ(tvk::read_tensor_f32(ctx.gguf.get(), ctx, "f", 4, "lbl", out), 0);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 1, 2, 4}));
    // An expected count of 0 turns the element check off: "f" has 4 elements and is still
    // accepted, whereas a count of 5 gives code 3 further down.
    EXPECT_EQ(tvk::read_tensor_f32(ctx.gguf.get(), ctx, "f", 0, "lbl", out), 0);
    // This function has its own codes: 1 for an absent tensor, 2 for a type other than F32, 3 for
    // a wrong element count and 4 for a short read. An absent tensor also empties the output that
    // the previous call filled.
    EXPECT_EQ(tvk::read_tensor_f32(ctx.gguf.get(), ctx, "absent", 0, "lbl", out), 1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(tvk::read_tensor_f32(ctx.gguf.get(), ctx, "h", 0, "lbl", out), 2);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "lbl: tensor \"h\" has type 1, expected F32 (0)"));
    EXPECT_EQ(tvk::read_tensor_f32(ctx.gguf.get(), ctx, "f", 5, "lbl", out), 3);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "lbl: tensor \"f\" has 4 elements, expected 5"));
    const gguf_context* g = ctx.gguf.get();
    // A tensor's offset is relative to the data section, so both offsets are added to find its
    // place in the file. Keeping 8 bytes past that point leaves two of the four floats, and the
    // caller must get an empty vector rather than those two.
    truncate_file(path, gguf_get_data_offset(g) + gguf_get_tensor_offset(g, gguf_find_tensor(g, "f")) + 8);
    EXPECT_EQ(tvk::read_tensor_f32(ctx.gguf.get(), ctx, "f", 4, "lbl", out), 4);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "lbl: short read for tensor \"f\" (got 8 of 16 bytes)"));
}

TEST_F(Weights, PromotesHalfPrecisionPointwiseWeightsOnTheCpu) {
    const std::string path = GgufBuilder().tensor({"pw", GGML_TYPE_F16, {2, 3}, {1, -2, 0.5f, 4, 8, -16}}).write(dir_.file("w.gguf"));
    auto ctx = open(path);
    bind(ctx, {"pw"});
    ASSERT_EQ(tvk::load_tensor_data(ctx, ctx.gguf.get(), weights_.get(), "lbl"), 0);
    ggml_tensor* slot = ggml_get_tensor(weights_.get(), "pw");
    ggml_tensor* original = slot;

    // Both selections point at the same CPU backend and differ only in primary_kind, so it is the
    // kind that decides whether promotion happens. For Metal the call succeeds, leaves the slot
    // alone and creates no context.
    tvk::BackendSelection metal;
    metal.primary = cpu_.get();
    metal.primary_kind = tvk::kKindMetal;
    tvk::ContextPtr out_ctx;
    tvk::BufferPtr out_buf;
    EXPECT_EQ(tvk::promote_conv_pw_f32(metal, {{&slot, original}}, "lbl", out_ctx, out_buf), 0);
    EXPECT_EQ(slot, original);
    EXPECT_FALSE(out_ctx);

    tvk::BackendSelection cpu = metal;
    cpu.primary_kind = tvk::kKindCpu;
    EXPECT_EQ(tvk::promote_conv_pw_f32(cpu, {}, "lbl", out_ctx, out_buf), 0);
    // Each entry pairs the address of a weight pointer with its source tensor. Promotion redirects
    // the pointer to a new F32 tensor, so code that uses the slot picks up the new weight, with
    // name and shape carried over.
    ASSERT_EQ(tvk::promote_conv_pw_f32(cpu, {{&slot, original}}, "lbl", out_ctx, out_buf), 0);
    ASSERT_NE(slot, original);
    EXPECT_EQ(slot->type, GGML_TYPE_F32);
    EXPECT_STREQ(ggml_get_name(slot), "pw");
    EXPECT_EQ(slot->ne[1], 3);
    std::vector<float> v(6);
    ggml_backend_tensor_get(slot, v.data(), 0, sizeof(float) * 6);
    // Exact comparison works because all six values are representable in half precision, so
    // widening them to F32 loses nothing.
    EXPECT_EQ(v, (std::vector<float>{1, -2, 0.5f, 4, 8, -16}));
    EXPECT_TRUE(log_.has(TALEVERK_LOG_INFO, "lbl: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));
    cpu.primary = nullptr;  // the selection does not own the test's backend
    metal.primary = nullptr;
}

// Covers the legacy Whisper .bin reader. A descriptor is serialized to disk and parsed back into
// file_, which records names, shapes, offsets and sizes; the payload is fetched later from
// file_.path by a separate loader.
class WhisperBin : public ::testing::Test {
protected:
    // Every call overwrites the same model.bin and parses into the same file_, so tests that call
    // it in a loop also depend on the reader replacing the previous result. extra is appended
    // after the last tensor.
    taleverk_status read(const WhisperBinDesc& desc, std::string extra = "") {
        const std::string path = dir_.file("model.bin");
        write_bytes(path, whisper_bin_bytes(desc) + extra);
        return tvk::read_whisper_bin(path.c_str(), file_);
    }
    TempDir dir_;
    LogCapture log_;
    tvk::WhisperBinFile file_;
};

TEST_F(WhisperBin, ReadsAWellFormedFile) {
    WhisperBinDesc desc;
    desc.tensors = {{"encoder.conv1.bias", 0, {4}, f32_bytes({1, 2, 3, 4})}, {"decoder.w", 1, {2, 3}}};
    ASSERT_EQ(read(desc), 0);
    EXPECT_EQ(file_.hparams.n_audio_state, 4);
    EXPECT_EQ(file_.mel_filters.size(), 80u * 201u);
    EXPECT_EQ(file_.vocab, (std::vector<std::string>{"!", "\"", "#"}));
    ASSERT_EQ(file_.tensors.size(), 2u);
    EXPECT_EQ(file_.tensors[1].name, "decoder.w");
    // Type 1 is F16, so 2 * 3 elements of 2 bytes give 12. Dimensions the file does not list are
    // filled with 1.
    EXPECT_EQ(file_.tensors[1].nbytes, 12u);
    EXPECT_EQ(file_.tensors[1].ne[1], 3);
    EXPECT_EQ(file_.tensors[1].ne[2], 1);

    // The payload offset is where the bytes are.
    tvk::ContextPtr ctx(ggml_init({ggml_tensor_overhead() * 2, nullptr, true}));
    ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    ggml_set_name(t, "encoder.conv1.bias");
    tvk::BackendPtr cpu(tvk::cpu_backend_new());
    tvk::BufferPtr buf(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu.get()));
    const auto& e = file_.tensors[0];
    ASSERT_EQ(tvk::load_whisper_bin_tensors(file_.path, {{t, e.offset, e.nbytes}}, "whisper"), 0);
    std::vector<float> v(4);
    ggml_backend_tensor_get(t, v.data(), 0, 16);
    EXPECT_EQ(v, (std::vector<float>{1, 2, 3, 4}));
    // The recorded size has to equal the size of the destination tensor: 12 bytes against four
    // floats, 16 bytes, is refused instead of partly filling it.
    EXPECT_EQ(tvk::load_whisper_bin_tensors(file_.path, {{t, e.offset, 12}}, "whisper"), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "whisper: tensor \"encoder.conv1.bias\" byte-size mismatch (.bin says 12, ggml expects 16)"));
    EXPECT_EQ(tvk::load_whisper_bin_tensors(file_.path, {{nullptr, 0, 0}}, "whisper"), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "whisper: stream slot has null dst tensor"));
}

TEST_F(WhisperBin, LanguagesFromTheVocabularySize) {
    // The vocabulary size alone drives both results. The counts fit n_vocab - 51765, less one more
    // when multilingual: 51866 gives 101 - 1 = 100, and 51864 gives 99 although that model is not
    // multilingual.
    const std::tuple<int32_t, bool, int32_t> cases[] = {{51864, false, 99}, {51865, true, 99}, {51866, true, 100}};
    for (auto [n_vocab, multi, langs] : cases) {
        WhisperBinDesc desc;
        desc.hparams[0] = n_vocab;
        ASSERT_EQ(read(desc), 0) << n_vocab;
        EXPECT_EQ(file_.multilingual, multi) << n_vocab;
        EXPECT_EQ(file_.n_languages, langs) << n_vocab;
    }
}

TEST_F(WhisperBin, BrokenVariants) {
    // In want, 0 is a successful read, 4 a broken file layout and 5 hparams that fit no known
    // Whisper geometry. A null line means only the status is checked.
    struct Case {
        const char* what;
        WhisperBinDesc desc;
        std::string extra;
        taleverk_status want;
        const char* line;
    };
    // Applies one edit to a default descriptor, which is itself a readable file, so the edit
    // accounts for the failure.
    auto with = [](auto&& edit) {
        WhisperBinDesc s;
        edit(s);
        return s;
    };
    // Four floats' worth of bytes for the zero-dimension case, so the dimension is refused and not
    // a lack of payload.
    const std::string payload4 = std::string(16, '\0');
    // ftype carries a quantization version in its thousands: 1001 reduces to 1 and loads, while
    // 1031 leaves 31 and is refused. "heads" fails since a width of 4 does not split over 3 heads.
    // "vocab body" announces 4 tokens but writes 3, so the file ends where token 3 should give its
    // length. "partial block" has 10 elements where q4_0 packs 32 to a block. In "one byte more"
    // the stray byte counts as the start of another tensor header, because a file may end only on
    // a tensor boundary.
    const Case cases[] = {
        {"ftype 1001", with([](auto& s) { s.hparams[10] = 1001; }), "", 0, nullptr},
        {"ftype 1031", with([](auto& s) { s.hparams[10] = 1031; }), "", 5,
         "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=1 n_text_layer=1 n_mels=80 "
         "n_vocab=51865) — refusing to load as Whisper"},
        {"heads", with([](auto& s) { s.hparams[3] = 3; }), "", 5, nullptr},
        {"audio width", with([](auto& s) { s.hparams[2] = 1661009924; }), "", 5, nullptr},
        {"text width", with([](auto& s) { s.hparams[6] = 1 << 20; s.hparams[7] = 1; }), "", 5, nullptr},
        {"audio heads", with([](auto& s) { s.hparams[2] = 1024; s.hparams[3] = 256; }), "", 5, nullptr},
        {"bad magic", with([](auto& s) { s.magic = 0x12345678; }), "", 4,
         "whisper-bin: bad magic 0x12345678 (expected 0x67676d6c for a legacy ggml Whisper .bin)"},
        {"short hparams", with([](auto& s) { s.hparams.resize(5); s.mel_n_fft = -7; s.vocab.clear(); s.tensors.clear(); }),
         "", 4, nullptr},
        {"mel rows", with([](auto& s) { s.mel_n_mel = 128; }), "", 4,
         "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
        {"mel fft", with([](auto& s) { s.mel_n_fft = 200; }), "", 4,
         "whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load"},
        {"vocab count", with([](auto& s) { s.vocab_count = 0; }), "", 4,
         "whisper-bin: implausible vocab count 0 (hparams n_vocab=51865)"},
        {"vocab length", with([](auto& s) { s.vocab = {std::string(1025, 'x')}; }), "", 4,
         "whisper-bin: vocab token 0 claims absurd length 1025"},
        {"vocab body", with([](auto& s) { s.vocab_count = 4; s.tensors.clear(); }), "", 4,
         "whisper-bin: short read on vocab token 3 length"},
        {"q8_1", with([](auto& s) { s.tensors = {{"t", 9, {32}}}; }), "", 4, "whisper-bin: unknown ttype 9"},
        {"n_dims", with([](auto& s) { s.tensors = {{"t", 0, {1, 1, 1, 1, 1}}}; }), "", 4,
         "whisper-bin: tensor n_dims=5 out of range"},
        {"dim zero", with([&](auto& s) { s.tensors = {{"t", 0, {4, 0}, payload4}}; }), "", 4,
         "whisper-bin: tensor dim ne[1]=0 non-positive"},
        {"partial block", with([](auto& s) { s.tensors = {{"q", 2, {10}, "x"}}; }), "", 4,
         "whisper-bin: tensor \"q\" has 0 nbytes (type=q4_0, ne=[10,1,1,1] not a multiple of block size)"},
        {"truncated payload", with([](auto& s) { s.tensors = {{"t", 0, {4}, std::string(15, '\0')}}; }), "", 4,
         "whisper-bin: tensor \"t\" payload runs past end of file (offset="},
        {"one byte more", WhisperBinDesc{}, "x", 4, "whisper-bin: truncated tensor header (after 1 tensors)"},
        {"no tensors", with([](auto& s) { s.tensors.clear(); }), "", 4, "whisper-bin: file declares no tensors"},
    };
    for (const Case& c : cases) {
        log_.clear();
        EXPECT_EQ(read(c.desc, c.extra), c.want) << c.what;
        // A match on part of the message is enough; the truncated payload row stops at "offset="
        // so that it does not depend on the file's exact layout.
        if (c.line != nullptr) { EXPECT_TRUE(log_.contains(c.line)) << c.what; }
    }
    // A missing file and a null path have statuses of their own, so callers can tell them from a
    // damaged file.
    EXPECT_EQ(tvk::read_whisper_bin(dir_.file("absent.bin").c_str(), file_), TALEVERK_STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(tvk::read_whisper_bin(nullptr, file_), TALEVERK_STATUS_INVALID_ARGUMENT);
}

}  // namespace
