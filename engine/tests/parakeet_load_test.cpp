// Parakeet files through the C interface: capabilities, every key and
// tensor refusal with its exact message, and the loader's edge cases.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/parakeet_session.h"
#include "handles.h"
#include "log_capture.h"
#include "parakeet_model.h"
#include "temp_dir.h"
#include "arch/whisper/whisper.h"

using namespace tvk::fixtures;
using tvk::parakeet::ParakeetModel;

namespace {

using Edit = std::function<void(GgufBuilder&)>;
using TensorEdit = std::function<void(std::vector<TensorDesc>&)>;

// Returns a pointer into the list, so it holds only until the list grows or shrinks. A name that
// is not there gives null, and the edits below dereference the result unchecked, so they must name
// a tensor that parakeet_tensors writes for the dims of their case.
TensorDesc* find(std::vector<TensorDesc>& ts, const std::string& name) {
    for (TensorDesc& t : ts)
        if (t.name == name) return &t;
    return nullptr;
}

// Removes by exact name. A name that matches nothing leaves the list as it was; the load then
// succeeds and the case fails on its status, which is how a mistyped name shows up.
void drop_tensor(std::vector<TensorDesc>& ts, const std::string& name) {
    std::erase_if(ts, [&](const TensorDesc& t) { return t.name == name; });
}

// Each test builds a small model file, bends it through one or two edits, and loads it through the
// C interface. The fixture holds one model at a time: a new load() replaces both the model and the
// captured log, so model() and errors() speak of the latest load only.
class ParakeetLoad : public ::testing::Test {
protected:
    // The two edits act at different stages. The tensor edit changes the descriptors before
    // parakeet_gguf sees them, so altered shapes and types end up in the file; the key edit runs
    // on the finished builder and can remove or overwrite keys the fixture has already put there.
    // The old model is released first, because the new file is written under the same name.
    taleverk_status load(const ParakeetDims& d, const Edit& edit = {}, const TensorEdit& tensors = {}) {
        model_.reset();
        // Seed 3 is repeated in the batch norm test below, which regenerates the same weights to
        // check the folded values. Changing it here means changing it there.
        std::vector<TensorDesc> ts = parakeet_tensors(d, parakeet_seeded(3));
        if (tensors) tensors(ts);
        GgufBuilder b = parakeet_gguf(d, ts);
        if (edit) edit(b);
        const std::string path = b.write(dir_.file("p.gguf"));
        // Cleared right before the load, so that errors() counts only lines logged from here on,
        // not those of an earlier load in the same test.
        log_.clear();
        // Starts as null so that a load that fails without setting it leaves model_ empty, which
        // the refusal tests check.
        taleverk_model* m = nullptr;
        const taleverk_status st = taleverk_model_load_file(path.c_str(), nullptr, &m);
        model_.reset(m);
        return st;
    }
    // An unchecked cast and dereference: call it only after a load that succeeded. The tests
    // assert the load's status first, since a failed one leaves nothing to point at.
    const ParakeetModel& model() const { return *static_cast<const ParakeetModel*>(model_.get()); }
    // Keeps the order of logging and drops the other levels. Comparing the result with a
    // one-element vector therefore checks the text and also that nothing else was logged as an
    // error.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& [level, text] : log_.lines())
            if (level == TALEVERK_LOG_ERROR) out.push_back(text);
        return out;
    }

    // Members are destroyed in reverse order: the model goes first, while the log capture and the
    // directory holding its file still exist. Keep the model last.
    TempDir dir_;
    LogCapture log_;
    tvk::ModelPtr model_;
};

// Starts from the default dims, so a caller names only what differs from the plain TDT model.
ParakeetDims with(std::function<void(ParakeetDims&)> f) {
    ParakeetDims d;
    f(d);
    return d;
}

// The default dims. The expected messages in the tables below quote their numbers, such as d_model
// 16, n_fft 512 and five TDT durations, so a change to the defaults changes those texts too.
const ParakeetDims kTdt{};
const ParakeetDims kRnntChunked = parakeet_chunked_rnnt();
const ParakeetDims kCtc = with([](ParakeetDims& d) { d.head = "ctc"; });
// The lists differ in length on purpose of the check on them: with the right list removed, the
// refusal reports 1/2/0 entries, one left, two chunk and no right choices.
const ParakeetDims kRc = with([](ParakeetDims& d) {
    d.head = "rnnt";
    d.attention = "chunked_limited_with_rc";
    d.chunk_left = {4};
    d.chunk_chunk = {1, 2};
    d.chunk_right = {0, 1};
});
// Two classes make 0 and 1 the valid dictionary indices, and they widen the first prompt layer:
// its input is d_model plus one slot per class, 16 + 2 = 18, the width the tensor table expects.
const ParakeetDims kPrompts = with([](ParakeetDims& d) {
    d.num_prompts = 2;
    d.prompt_locales = {"en-US", "nb-NO"};
    d.prompt_indices = {0, 1};
});
// Regular attention is kept from the defaults, as the voice-activity head is refused with chunked
// attention.
const ParakeetDims kVad = with([](ParakeetDims& d) { d.vad = true; });
// Leaves the background kernel off, so the loaded entry has a null bg_first, which a later test
// checks.
const ParakeetDims kSpeakers = with([](ParakeetDims& d) { d.speaker_kernels = true; });

// Streaming takes both an RNN-T head and a chunked attention style: the chunked file with the
// default TDT head and the RNN-T file with regular attention each report none. Long form goes with
// the voice-activity head alone.
TEST_F(ParakeetLoad, EveryHeadAndAttentionStyleLoadsWithItsCapabilities) {
    struct Case {
        ParakeetDims dims;
        // Expected answers; the capabilities that are the same for these files are checked as
        // constants in the loop.
        bool streaming, long_form;
    } cases[] = {
        {kTdt, false, false},
        {kCtc, false, false},
        {kRnntChunked, true, false},
        {kRc, true, false},
        {with([](ParakeetDims& d) { d.attention = "chunked_limited", d.att_left = 4, d.att_right = 1; }), false, false},
        {with([](ParakeetDims& d) { d.head = "rnnt"; }), false, false},
        {kVad, false, true},
    };
    for (const auto& c : cases) {
        const std::string what = c.dims.head + "/" + c.dims.attention;
        // An assertion, not an expectation, because the calls below need a loaded model.
        ASSERT_EQ(load(c.dims), 0) << what;
        taleverk_capabilities caps;
        taleverk_capabilities_init(&caps);
        ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
        EXPECT_EQ(caps.native_sample_rate, 16000);
        EXPECT_EQ(caps.max_timestamp_kind, TALEVERK_TIMESTAMPS_TOKEN);
        EXPECT_EQ(caps.supports_translate, 0);
        EXPECT_EQ(caps.supports_streaming, c.streaming ? 1 : 0) << what;
        EXPECT_EQ(taleverk_model_supports(model_.get(), 3), 1);
        // Asked through the feature query; streaming, by contrast, is read from the capabilities
        // struct above.
        EXPECT_EQ(taleverk_model_supports(model_.get(), TALEVERK_FEATURE_LONG_FORM), c.long_form ? 1 : 0) << what;
        EXPECT_EQ(taleverk_model_supports(model_.get(), TALEVERK_FEATURE_DIARIZATION), 0);
        EXPECT_STREQ(taleverk_model_arch_string(model_.get()), "parakeet");
        EXPECT_STREQ(taleverk_model_variant_string(model_.get()), "tdt-0.6b-v2");
        EXPECT_STREQ(taleverk_model_backend(model_.get()), "CPU");
        // Opening a session shows that the loaded model is usable and not just parsed. It is freed
        // inside the loop, before the next load() releases the model it was made from.
        taleverk_session* s = nullptr;
        ASSERT_EQ(taleverk_session_init(model_.get(), nullptr, &s), 0);
        taleverk_session_free(s);
    }
    // The key edit runs after the fixture has written its own variant, so this value replaces the
    // v2 seen above.
    ASSERT_EQ(load(kTdt, [](GgufBuilder& b) { b.str("stt.variant", "tdt-0.6b-v3"); }), 0);
    EXPECT_STREQ(taleverk_model_variant_string(model_.get()), "tdt-0.6b-v3");
    // A capability key still counts: the stream entry refuses such a model later.
    ASSERT_EQ(load(with([](ParakeetDims& d) { d.attention = "chunked_limited", d.att_left = 4, d.att_right = 1; }),
                   [](GgufBuilder& b) { b.boolean("stt.capability.streaming", true); }),
              0);
    // A fresh struct, initialised again, so the value read below cannot be left over from the
    // loop.
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
    EXPECT_EQ(caps.supports_streaming, 1);
}

// Every key row and cross-check: status 4 after exactly one error line.
TEST_F(ParakeetLoad, EveryKeyFaultIsRefusedWithItsMessage) {
    // Makes an edit that removes one key. The name is captured by value, since the returned edit
    // outlives this call; the pointer itself stays valid because the callers pass string literals.
    const auto rm = [](const char* k) { return [k](GgufBuilder& b) { b.remove(k); }; };
    // Most type cases write a key with a neighbouring type, such as i32 for u32, and show that the
    // loader converts nothing. A required key gives one text for absent and mistyped; an optional
    // key may be absent, so its text speaks of the type alone. The voice-activity refusal prints
    // only activation, hidden size and kernel, so the two segmenter cases expect the same text
    // with ordinary values in it: a scan block of 29 seconds is refused although nothing in the
    // message says so.
    struct Case {
        ParakeetDims dims;
        Edit edit;
        // Compared whole, including the numbers printed into it. Each row should break one rule
        // only, or an earlier check may answer with a different text.
        std::string message;
    } cases[] = {
        {kTdt, rm("stt.parakeet.encoder.n_layers"),
         "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
        {kTdt, [](GgufBuilder& b) { b.i32("stt.parakeet.encoder.d_model", 16); },
         "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
        {kTdt, rm("stt.parakeet.encoder.pos_emb_max_len"),
         "parakeet: required KV \"stt.parakeet.encoder.pos_emb_max_len\" missing or wrong type"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.parakeet.encoder.use_bias", 1); },
         "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.parakeet.encoder.att_context_left", 4); },
         "parakeet: optional KV \"stt.parakeet.encoder.att_context_left\" has wrong type"},
        {kTdt, [](GgufBuilder& b) { b.str("stt.parakeet.encoder.att_context_size_choices", "70,13"); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
        {kTdt, [](GgufBuilder& b) { b.i32s("stt.parakeet.encoder.att_context_size_choices", {}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
        {kTdt, [](GgufBuilder& b) { b.i32s("stt.parakeet.encoder.att_context_size_choices", {-1, -1, 6}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        {kTdt,
         [](GgufBuilder& b) {
             // The first menu entry must repeat the model's own pair. Here the pair is (70, 1) and
             // the menu opens with (70, 13), so the file is refused although (70, 1) follows as
             // the second entry.
             b.i32("stt.parakeet.encoder.att_context_left", 70)
                 .i32("stt.parakeet.encoder.att_context_right", 1)
                 .i32s("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 1});
         },
         "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (70, 1); GGUF is inconsistent"},
        {kTdt, [](GgufBuilder& b) { b.f32s("stt.parakeet.encoder.att_chunk_chunk_choices", {1.0f}); },
         "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices has wrong type (expected int32 array)"},
        {kTdt, [](GgufBuilder& b) { b.str("stt.parakeet.encoder.att_context_style", "Regular"); },
         "parakeet: unsupported att_context_style \"Regular\" (allowed: regular, chunked_limited, "
         "chunked_limited_with_rc)"},
        {kRc, [](GgufBuilder& b) { b.remove("stt.parakeet.encoder.att_chunk_right_choices"); },
         "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
         "arrays in the GGUF; got 1/2/0 entries"},
        {kTdt, [](GgufBuilder& b) { b.str("stt.parakeet.encoder.conv_norm_type", "group_norm"); },
         "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2); },
         "parakeet: optional KV \"stt.parakeet.encoder.streaming.drop_extra_pre_encoded\" has wrong type"},
        {kTdt, [](GgufBuilder& b) { b.str("stt.parakeet.head_kind", "TDT"); },
         "parakeet: unsupported head_kind \"TDT\" (allowed: tdt, rnnt, ctc)"},
        {kTdt, rm("stt.parakeet.predictor.vocab"),
         "parakeet: required KV \"stt.parakeet.predictor.vocab\" missing or wrong type"},
        {kTdt, rm("stt.parakeet.joint.activation"),
         "parakeet: required KV \"stt.parakeet.joint.activation\" missing or wrong type"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.parakeet.tdt.durations", 5); },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {kTdt, [](GgufBuilder& b) { b.i32("stt.parakeet.tdt.max_symbols", 10); },
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        {kTdt, rm("stt.frontend.type"), "parakeet: required KV \"stt.frontend.type\" missing or wrong type"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.frontend.dither", 0); },
         "parakeet: required KV \"stt.frontend.dither\" missing or wrong type"},
        {kPrompts, [](GgufBuilder& b) { b.i32("stt.parakeet.prompt.num_prompts", 2); },
         "parakeet: required KV \"stt.parakeet.prompt.num_prompts\" missing or wrong type"},
        {kPrompts, rm("stt.parakeet.prompt.field"),
         "parakeet: required KV \"stt.parakeet.prompt.field\" missing or wrong type"},
        {kPrompts, [](GgufBuilder& b) { b.i32s("stt.parakeet.prompt.dictionary.locales", {0}); },
         "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)"},
        {kPrompts, rm("stt.parakeet.prompt.dictionary.locales"),
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
        {kPrompts, [](GgufBuilder& b) { b.strs("stt.parakeet.prompt.dictionary.indices", {"0"}); },
         "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
        {kPrompts, rm("stt.parakeet.prompt.dictionary.indices"),
         "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0"},
        {kPrompts, [](GgufBuilder& b) { b.i32s("stt.parakeet.prompt.dictionary.indices", {0}); },
         "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
        {kPrompts, [](GgufBuilder& b) { b.i32("stt.parakeet.prompt.auto_id", 0); },
         "parakeet: required KV \"stt.parakeet.prompt.auto_id\" missing or wrong type"},
        {kPrompts, [](GgufBuilder& b) { b.str("stt.parakeet.prompt.activation", "gelu"); },
         "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
        {kPrompts, [](GgufBuilder& b) { b.u32("stt.parakeet.prompt.hidden", 0); },
         "parakeet: prompt.hidden must be > 0 (got 0)"},
        {kPrompts, [](GgufBuilder& b) { b.i32s("stt.parakeet.prompt.dictionary.indices", {0, 2}); },
         "parakeet: prompt dictionary index 2 out of range [0, 2)"},
        {kPrompts, [](GgufBuilder& b) { b.u32("stt.parakeet.prompt.auto_id", 2); },
         "parakeet: prompt.auto_id 2 out of range [0, 2)"},
        {kTdt, [](GgufBuilder& b) { b.str("stt.parakeet.encoder.length_masking", "fancy"); },
         "parakeet: unsupported encoder.length_masking \"fancy\""},
        {kTdt, [](GgufBuilder& b) { b.str("stt.parakeet.tdt.symbol_budget", "both"); },
         "parakeet: unsupported tdt.symbol_budget \"both\""},
        {kVad, rm("stt.parakeet.segmenter.min_pause_seconds"),
         "parakeet: required KV \"stt.parakeet.segmenter.min_pause_seconds\" missing or wrong type"},
        {kVad, [](GgufBuilder& b) { b.u32("stt.parakeet.vad.context_kernel", 4); },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 4)"},
        {kVad, [](GgufBuilder& b) { b.str("stt.parakeet.vad.activation", "relu"); },
         "parakeet: unsupported vad/segmenter config (activation \"relu\", hidden 8, kernel 3)"},
        {kVad, [](GgufBuilder& b) { b.f32("stt.parakeet.segmenter.max_segment_seconds", 1.0f); },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 3)"},
        {kVad, [](GgufBuilder& b) { b.f32("stt.parakeet.segmenter.scan_block_seconds", 29.0f); },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 3)"},
        {kRnntChunked, [](GgufBuilder& b) { b.str("stt.parakeet.encoder.length_masking", "kestrel"); },
         "parakeet: kestrel masking / VAD head require regular attention"},
        {with([](ParakeetDims& d) { d.vad = true, d.attention = "chunked_limited", d.att_left = 4, d.att_right = 1; }),
         {}, "parakeet: kestrel masking / VAD head require regular attention"},
        {kRnntChunked, [](GgufBuilder& b) { b.str("stt.parakeet.tdt.symbol_budget", "global"); },
         "parakeet: tdt.symbol_budget=global requires a TDT head"},
        {kSpeakers, [](GgufBuilder& b) { b.strs("stt.parakeet.encoder.spk_kernel_layers", {"0"}); },
         "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)"},
        {kSpeakers, rm("stt.parakeet.encoder.spk_kernel_type"),
         "parakeet: required KV \"stt.parakeet.encoder.spk_kernel_type\" missing or wrong type"},
        {kSpeakers, [](GgufBuilder& b) { b.str("stt.parakeet.encoder.spk_kernel_type", "conv"); },
         "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
        {kSpeakers, [](GgufBuilder& b) { b.i32s("stt.parakeet.encoder.spk_kernel_layers", {0, 1}); },
         "parakeet: spk_kernel_layers entry 1 unsupported (only layer-0 injection implemented)"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.parakeet.encoder.conv_kernel", 0); },
         "parakeet: encoder hparams must be positive"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.parakeet.encoder.n_heads", 3); },
         "parakeet: encoder d_model (16) not divisible by n_heads (3)"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.parakeet.predictor.vocab", 1); },
         "parakeet: predictor hparams must be positive"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.parakeet.joint.hidden", 0); }, "parakeet: joint hparams invalid"},
        {kTdt, [](GgufBuilder& b) { b.str("stt.parakeet.joint.activation", "gelu"); },
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        {kRnntChunked, [](GgufBuilder& b) { b.u32("stt.parakeet.joint.num_extra_outputs", 5); },
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 5)"},
        {kTdt, [](GgufBuilder& b) { b.i32s("stt.parakeet.tdt.durations", {}); },
         "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.parakeet.joint.num_extra_outputs", 4); },
         "parakeet: stt.parakeet.tdt.durations length (5) must equal joint.num_extra_outputs (4)"},
        {kTdt, [](GgufBuilder& b) { b.i32s("stt.parakeet.tdt.durations", {0, 1, -2, 3, 4}); },
         "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); },
         "parakeet: frontend dimensions must be positive"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 600); },
         "parakeet: frontend win_length (600) > n_fft (512)"},
        {kTdt, [](GgufBuilder& b) { b.f32("stt.frontend.f_min", 8000.0f); },
         "parakeet: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        {kTdt, [](GgufBuilder& b) { b.f32("stt.frontend.dither", -1.0f); },
         "parakeet: frontend dither must be >= 0 (got -1.000000)"},
        {kTdt, [](GgufBuilder& b) { b.str("stt.frontend.type", "fbank"); },
         "parakeet: unsupported frontend type \"fbank\" (only \"mel\")"},
        {kTdt, [](GgufBuilder& b) { b.str("stt.frontend.window", "hamming"); },
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {kTdt, [](GgufBuilder& b) { b.str("stt.frontend.normalize", "global"); },
         "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)"},
        {kTdt, [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 400); },
         "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
        // A chunked model needs both contexts: its chunk is the right context plus one.
        {kRnntChunked, [](GgufBuilder& b) { b.i32("stt.parakeet.encoder.att_context_right", -1); },
         "parakeet: att_context_style=chunked_limited requires att_context_left >= 0 and att_context_right >= 0 (got "
         "4, -1)"},
        {kRnntChunked, [](GgufBuilder& b) { b.i32("stt.parakeet.encoder.att_context_left", -1); },
         "parakeet: att_context_style=chunked_limited requires att_context_left >= 0 and att_context_right >= 0 (got "
         "-1, 1)"},
    };
    // The checks are expectations, so one wrong row does not hide those after it. On a mismatch of
    // the status, the expected message names the row.
    for (const auto& c : cases) {
        EXPECT_EQ(load(c.dims, c.edit), TALEVERK_STATUS_GGUF_LOAD_ERROR) << c.message;
        // A refusal must hand back no model, not a half-loaded one.
        EXPECT_EQ(model_.get(), nullptr);
        EXPECT_EQ(errors(), std::vector<std::string>{c.message});
    }
}

// Here the keys are intact and one tensor disagrees with them, so the refusals come from checking
// names, types and shapes. Extents are compared with sizes derived from the keys, but the CTC
// class count is read from the third extent of head.ctc.weight: an extent of 1 is refused there,
// and the bias must match the count found, 11 in the fixture.
TEST_F(ParakeetLoad, EveryTensorFaultIsRefusedWithItsMessage) {
    struct Case {
        ParakeetDims dims;
        // Works on the descriptors before the file is built, so the file itself stays well formed
        // and simply describes the altered tensor.
        TensorEdit edit;
        std::string message;
    } cases[] = {
        {kTdt, [](auto& ts) { drop_tensor(ts, "enc.blocks.1.conv.depthwise.weight"); },
         "parakeet: missing tensor \"enc.blocks.1.conv.depthwise.weight\""},
        {kTdt, [](auto& ts) { find(ts, "enc.blocks.0.attn.pos_bias_u")->type = GGML_TYPE_F16; },
         "parakeet: tensor \"enc.blocks.0.attn.pos_bias_u\" type mismatch: expected one of {f32}, got f16"},
        {kTdt, [](auto& ts) { find(ts, "enc.pre_encode.conv.0.weight")->type = GGML_TYPE_BF16; },
         "parakeet: tensor \"enc.pre_encode.conv.0.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
        {kTdt, [](auto& ts) { find(ts, "enc.pre_encode.out.weight")->ne = {9, 16}; },
         "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=8, got 9"},
        {kTdt, [](auto& ts) { find(ts, "joint.out.weight")->ne = {8, 16, 2}; },
         "parakeet: tensor \"joint.out.weight\" has unexpected non-1 ne[2]=2 (rank too high)"},
        {kTdt, [](auto& ts) { drop_tensor(ts, "pred.lstm.0.bias"); }, "parakeet: missing tensor \"pred.lstm.0.bias\""},
        {kPrompts, [](auto& ts) { find(ts, "prompt.mlp.0.weight")->ne = {16, 8}; },
         "parakeet: tensor \"prompt.mlp.0.weight\" shape mismatch: expected ne[0]=18, got 16"},
        {kVad, [](auto& ts) { drop_tensor(ts, "vad.out.bias"); }, "parakeet: missing tensor \"vad.out.bias\""},
        {kSpeakers, [](auto& ts) { drop_tensor(ts, "enc.spk_kernel.0.3.bias"); },
         "parakeet: missing tensor \"enc.spk_kernel.0.3.bias\""},
        {kTdt, [](auto& ts) { drop_tensor(ts, "enc.blocks.0.conv.bn.running_var"); },
         "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
        {kCtc, [](auto& ts) { drop_tensor(ts, "head.ctc.weight"); }, "parakeet: missing tensor \"head.ctc.weight\""},
        {kCtc, [](auto& ts) { find(ts, "head.ctc.weight")->ne = {1, 16, 1}; },
         "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
        {kCtc, [](auto& ts) { find(ts, "head.ctc.bias")->ne = {10}; },
         "parakeet: tensor \"head.ctc.bias\" shape mismatch: expected ne[0]=11, got 10"},
    };
    for (const auto& c : cases) {
        // The empty braces stand for no key edit; the tensor edit is the third argument.
        EXPECT_EQ(load(c.dims, {}, c.edit), TALEVERK_STATUS_GGUF_LOAD_ERROR) << c.message;
        EXPECT_EQ(errors(), std::vector<std::string>{c.message});
    }
}

// The counterpart to the refusal tables: values on the accepted side of a limit, and keys that do
// not matter for a given head. A check made stricter by mistake shows up here.
TEST_F(ParakeetLoad, KeyEdgeCasesThatLoad) {
    // A CTC file without predictor or joint keys loads; with them it ignores them.
    ASSERT_EQ(load(kCtc), 0);
    // The class count includes the blank, which takes the last id: 11 classes put the blank at 10.
    EXPECT_EQ(model().hparams.ctc_n_classes, kCtc.vocab());
    // The per-frame symbol limit belongs to the transducer heads, so a CTC model leaves it at
    // zero.
    EXPECT_EQ(model().hparams.max_symbols, 0);
    EXPECT_EQ(model().decoder.blank_id, kCtc.vocab() - 1);
    // Both values would refuse a TDT file, a zero predictor size and an unknown activation, so
    // this load succeeds only while the CTC path skips those checks.
    ASSERT_EQ(load(kCtc, [](GgufBuilder& b) { b.u32("stt.parakeet.predictor.hidden", 0).str("stt.parakeet.joint.activation", "x"); }), 0);
    // RNN-T takes 10 symbols whatever the TDT key says; TDT without the key also 10.
    ASSERT_EQ(load(kRnntChunked, [](GgufBuilder& b) { b.u32("stt.parakeet.tdt.max_symbols", 3); }), 0);
    EXPECT_EQ(model().hparams.max_symbols, 10);
    // Durations belong to TDT; an RNN-T model must end up with an empty list.
    EXPECT_TRUE(model().hparams.tdt_durations.empty());
    ASSERT_EQ(load(kTdt), 0);
    EXPECT_EQ(model().hparams.max_symbols, 10);
    // Five durations, the same number as the extra joint outputs. The table above refuses the file
    // when the two differ.
    EXPECT_EQ(model().hparams.tdt_durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    ASSERT_EQ(load(kTdt, [](GgufBuilder& b) { b.u32("stt.parakeet.tdt.max_symbols", 4); }), 0);
    EXPECT_EQ(model().hparams.max_symbols, 4);
    // Without a menu the context list is the model's own pair.
    EXPECT_EQ(model().hparams.att_context_size_choices, (std::vector<std::pair<int32_t, int32_t>>{{-1, -1}}));
    // No prompt classes need no other prompt key; an auto id of -1 passes.
    ASSERT_EQ(load(kTdt, [](GgufBuilder& b) { b.u32("stt.parakeet.prompt.num_prompts", 0); }), 0);
    // A count of zero switches the prompt network off, and the required prompt keys are then not
    // asked for.
    EXPECT_FALSE(model().hparams.has_prompts);
    ASSERT_EQ(load(kPrompts), 0);
    EXPECT_EQ(model().hparams.prompt_auto_id, -1);
    // A scan block as long as the longest segment passes.
    ASSERT_EQ(load(kVad, [](GgufBuilder& b) { b.f32("stt.parakeet.segmenter.scan_block_seconds", 30.0f); }), 0);
    // The window may fill the whole transform: 512 equals n_fft and passes, while 600 is refused
    // in the table above.
    ASSERT_EQ(load(kTdt, [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 512); }), 0);
    // An empty speaker-layer list needs no kernel type.
    ASSERT_EQ(load(kTdt, [](GgufBuilder& b) { b.i32s("stt.parakeet.encoder.spk_kernel_layers", {}); }), 0);
    // An empty list counts as no speaker kernels, the same as a file without the key.
    EXPECT_FALSE(model().hparams.has_spk_kernel);
    EXPECT_TRUE(model().weights.speaker_kernels.empty());
    ASSERT_EQ(load(kSpeakers), 0);
    // One entry, because injection before layer 0 is the only kind accepted. The background
    // weights stay null unless the file asks for that kernel, so code using them has to look
    // first.
    ASSERT_EQ(model().weights.speaker_kernels.size(), 1u);
    EXPECT_EQ(model().weights.speaker_kernels[0].bg_first.w, nullptr);
}

// The pre-encode output layer takes channels times the mel rows left after three halvings. Plain
// padding gives 128, 64, 32, 16 rows, so 16 x 256 = 4096. Causal padding adds a row at each step,
// 128, 65, 33, 17, so 17 x 256 = 4352.
TEST_F(ParakeetLoad, PreEncodeWidthFollowsTheSubsamplingPadding) {
    // 128 mels over 256 channels: 16 rows left, 17 with causal padding.
    for (const char* style : {"regular", "chunked_limited"}) {
        ParakeetDims d;
        d.n_mels = 128;
        d.channels = 256;
        // One block is enough, as only the layer before the blocks is checked.
        d.n_layers = 1;
        d.attention = style;
        // Chunked attention is refused with a negative context, so the default pair of -1 cannot
        // stay.
        if (d.attention != "regular") d.att_left = 4, d.att_right = 1;
        ASSERT_EQ(load(d), 0) << style;
        EXPECT_EQ(model().weights.pre_out.w->ne[0], d.attention == "regular" ? 4096 : 4352);
        // 4224 lies halfway between the two valid widths and fits neither style, so the loader has
        // to compute the width and cannot accept whatever the file holds.
        ASSERT_EQ(load(d, {}, [](auto& ts) { find(ts, "enc.pre_encode.out.weight")->ne[0] = 4224; }),
                  TALEVERK_STATUS_GGUF_LOAD_ERROR);
    }
}

// Covers the weights that do not reach the graph just as the file stores them: biases left
// unbound, batch norm statistics folded into two vectors, and half-precision pointwise weights
// widened.
TEST_F(ParakeetLoad, BiasesNormsAndPromotedWeights) {
    // Without use_bias no block bias is bound, even when the file has them.
    ParakeetDims no_bias;
    no_bias.use_bias = false;
    // Adds a bias of the right width that the keys say is not in use. It must neither fail the
    // load as an unexpected tensor nor be bound.
    const TensorEdit add_biases = [](std::vector<TensorDesc>& ts) {
        ts.push_back({"enc.blocks.0.attn.linear_q.bias", GGML_TYPE_F32, {16}, {}});
    };
    ASSERT_EQ(load(no_bias, {}, add_biases), 0);
    EXPECT_EQ(model().weights.blocks[0].linear_q_b, nullptr);
    EXPECT_NE(model().weights.blocks[0].linear_q_w, nullptr);

    // Batch norm folds into a scale and shift per block, in a context of its own.
    ASSERT_EQ(load(kTdt), 0);
    // Refers to the model held by the fixture, so it is valid only until the next load(). The code
    // after the layer norm load calls model() anew for that reason.
    const ParakeetModel& m = model();
    ASSERT_TRUE(m.folded_ctx);
    // Counting the tensors shows that the context holds the folded pairs and nothing more: a scale
    // and a shift for each layer.
    int tensors = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(m.folded_ctx.get()); t; t = ggml_get_next_tensor(m.folded_ctx.get(), t))
        ++tensors;
    EXPECT_EQ(tensors, 2 * kTdt.n_layers);
    // The filler regenerates a tensor from seed, name and shape, so with load()'s seed these are
    // the values written to the file. No second read of the file is needed.
    const WeightFill fill = parakeet_seeded(3);
    const std::string p = "enc.blocks.1.conv.bn.";
    const auto g = fill(p + "weight", {16}), b = fill(p + "bias", {16}), mu = fill(p + "running_mean", {16}),
               var = fill(p + "running_var", {16});
    std::vector<float> scale(16), shift(16);
    // The size is in bytes: 16 channels of four bytes each. The copy goes through the backend
    // call, which also works where the tensor's memory is not directly readable.
    ggml_backend_tensor_get(m.weights.blocks[1].bn_scale, scale.data(), 0, 64);
    ggml_backend_tensor_get(m.weights.blocks[1].bn_shift, shift.data(), 0, 64);
    for (int c = 0; c < 16; ++c) {
        // Batch norm at inference is g * (x - mu) / sqrt(var + eps) + b, which is s * x + (b - mu
        // * s) with s = g / sqrt(var + eps). With g 2, var 4, mu 3 and b 1, and eps left aside, s
        // is 1 and the shift is -2: an input of 5 gives 3 either way. The epsilon must be inside
        // the root and equal to the loader's.
        const float s = g[c] / std::sqrt(var[c] + 1e-5f);
        EXPECT_NEAR(scale[c], s, 1e-6);
        EXPECT_NEAR(shift[c], b[c] - mu[c] * s, 1e-6);
    }
    // Layer norm has no running statistics to fold, so neither the extra context nor the scale
    // exists. Code that applies the norm must choose by the norm type before touching these
    // pointers.
    ParakeetDims ln;
    ln.layer_norm = true;
    ASSERT_EQ(load(ln), 0);
    EXPECT_FALSE(model().folded_ctx);
    EXPECT_EQ(model().weights.blocks[0].bn_scale, nullptr);

    // F16 pointwise weights come back as F32; the depthwise one stays F16.
    ParakeetDims half;
    half.conv_type = GGML_TYPE_F16;
    ASSERT_EQ(load(half), 0);
    // The first block is checked for one pointwise weight and the second block for the other, so
    // that a promotion limited to one block or one of the two weights would fail.
    EXPECT_EQ(model().weights.blocks[0].pointwise1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(model().weights.blocks[1].pointwise2_w->type, GGML_TYPE_F32);
    EXPECT_EQ(model().weights.blocks[0].depthwise_w->type, GGML_TYPE_F16);
    EXPECT_TRUE(model().promoted_ctx);
}

// The flag alone decides whether diariser keys are looked for. False loads as an ordinary model
// without the feature; true makes the diariser's own keys required, and this file has none, so the
// whole load fails instead of going on without it.
TEST_F(ParakeetLoad, AnEmbeddedDiariserFlagNeedsTheDiariser) {
    ASSERT_EQ(load(kTdt, [](GgufBuilder& b) { b.boolean("stt.parakeet.diarizer.embedded", false); }), 0);
    EXPECT_EQ(taleverk_model_supports(model_.get(), TALEVERK_FEATURE_DIARIZATION), 0);
    EXPECT_EQ(load(kTdt, [](GgufBuilder& b) { b.boolean("stt.parakeet.diarizer.embedded", true); }),
              TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(model_.get(), nullptr);
    // Looks for this one line without comparing the full list of errors, so the test does not fix
    // how many lines the nested failure logs.
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "sortformer: missing KV stt.sortformer.max_speakers"));
    // A flag of the wrong type is refused too; it is not taken as absent or false.
    EXPECT_EQ(load(kTdt, [](GgufBuilder& b) { b.str("stt.parakeet.diarizer.embedded", "yes"); }),
              TALEVERK_STATUS_GGUF_LOAD_ERROR);
}

// Calls Parakeet's session entry directly, since the public call would go through the model's own
// ops and never bring the two together. The model is a bare object on the stack with only its ops
// set, so the entry has to refuse it before reading Parakeet fields from it.
TEST_F(ParakeetLoad, SessionsBelongToParakeetModelsOnly) {
    taleverk_model whisper;
    whisper.ops = &tvk::whisper::whisper_ops();
    taleverk_session_params sp;
    taleverk_session_params_init(&sp);
    taleverk_session* s = nullptr;
    EXPECT_EQ(tvk::parakeet::init_context(&whisper, &sp, &s), TALEVERK_STATUS_INVALID_ARGUMENT);
    // The output handle must stay null on refusal, so a caller has nothing to free.
    EXPECT_EQ(s, nullptr);
}

}  // namespace
