// Granite NAR: loading and its refusals, the attention-block mask, the
// pooled BPE hypothesis, text slots and their collapse, the graphs' shapes,
// and whole runs against a plain-loop reference of encoder, projector and
// decoder pass.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "block_references.h"
#include "family_files.h"
#include "granite_nar_model.h"
#include "graph_harness.h"
#include "loaded_model.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_signals.h"

using namespace tvk::fixtures;
using tvk::granite_nar::GraniteNarModel;
using tvk::granite_nar::GraniteNarSession;
using tvk_test::Vec;
using Loaded = tvk_test::Loaded<GraniteNarModel, GraniteNarSession>;
namespace nar = tvk::granite_nar;

namespace {

using tvk_test::Keys;
using tvk_test::Tensors;
using tvk_test::tensor_values;

std::string write_model(const TempDir& dir, const GraniteNarDims& dims = {}, const Tensors& tensors = {},
                        const Keys& keys = {}) {
    return tvk_test::write_edited(dir.file("nar.gguf"), granite_nar_tensors(dims, seeded_weights(112)),
                                  [&](const auto& ts) { return granite_nar_gguf(dims, ts); }, tensors, keys);
}

Loaded open_model(const std::string& path) { return tvk_test::open_loaded<GraniteNarModel, GraniteNarSession>(path); }

// ------------------------------------------------------------- loading

TEST(GraniteNarLoad, ReportsTheFamilysCapabilities) {
    TempDir dir;
    Loaded l = open_model(write_model(dir));
    ASSERT_TRUE(l.model);
    EXPECT_STREQ(taleverk_model_arch_string(l.model.get()), "granite_speech_nar");
    EXPECT_STREQ(taleverk_model_variant_string(l.model.get()), "granite-speech-nar");
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(l.model.get(), &caps), 0);
    EXPECT_EQ(caps.max_timestamp_kind, TALEVERK_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.supports_translate, 0);
    // 6 frames per window, 2 queries: 6 x 160 x ((4096 - 256) / 2) x 2000 / 16000.
    EXPECT_EQ(caps.max_audio_ms, 230400);
    EXPECT_EQ(l.model->features, 0x8u);
    EXPECT_EQ(l.model->ops->run_batch, nullptr);
    const auto& hp = l.m().hparams;
    EXPECT_EQ(hp.eos_id, 2);  // the tokenizer's, not the file's 7
    EXPECT_EQ(hp.bos_id, 1);
    EXPECT_EQ(hp.layer_indices, (std::vector<int32_t>{1, -1}));
    EXPECT_EQ(hp.ctc_chars, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_EQ(hp.mel_norm, "htk");
    EXPECT_TRUE(hp.prj_mlp_bias);
    EXPECT_FLOAT_EQ(l.m().frontend->config().f_max, 8000.0f);
    ASSERT_NE(l.m().weights.blocks[1].bn_scale, nullptr);
    // Windows of 6 frames give 2 queries: 3 frames of 2 x 10 ms each.
    const tvk::ContextBudget& b = l.m().budget;
    EXPECT_TRUE(b.valid);
    EXPECT_EQ(b.n_ctx_max, 4096);
    EXPECT_EQ(b.prompt_overhead, 0);
    EXPECT_EQ(b.reserved_output, 256);
    EXPECT_DOUBLE_EQ(b.ms_per_audio_token, 60.0);
    EXPECT_EQ(b.kv_elements_per_token, 2u * 1 * 4 * 2);
}

// Both flash flags start off; the environment switches set them at session start.
TEST(GraniteNarLoad, SessionsTakeTheFlashSwitches) {
    TempDir dir;
    const std::string path = write_model(dir);
    const struct {
        const char *no_flash, *force_flash;
        bool want;
    } cases[] = {{nullptr, nullptr, false}, {"1", nullptr, false}, {nullptr, "1", true}, {"1", "1", true},
                 {nullptr, "0", false}};
    for (const auto& c : cases) {
        c.no_flash != nullptr ? setenv("TALEVERK_NO_FLASH", c.no_flash, 1) : unsetenv("TALEVERK_NO_FLASH");
        c.force_flash != nullptr ? setenv("TALEVERK_FORCE_FLASH", c.force_flash, 1) : unsetenv("TALEVERK_FORCE_FLASH");
        Loaded l = open_model(path);
        ASSERT_TRUE(l.session);
        EXPECT_EQ(l.s().enc_flash, c.want) << (c.no_flash ? c.no_flash : "-") << (c.force_flash ? c.force_flash : "-");
        EXPECT_EQ(l.s().dec_flash, c.want);
    }
    unsetenv("TALEVERK_NO_FLASH");
    unsetenv("TALEVERK_FORCE_FLASH");
}

TEST(GraniteNarLoad, MaxAudioAndTheContextBudgetFromTheProjectorAndTheContext) {
    const struct {
        const char* what;
        int32_t block, rate, hop, rate_hz, max_pos;
        uint64_t max_ms;
        bool valid;
        double ms_per_token;
    } cases[] = {
        {"15 frames, 3 queries", 15, 5, 160, 16000, 4096, 384000, true, 100.0},
        {"no room beyond the reserved output", 15, 5, 160, 16000, 256, 0, true, 100.0},
        {"no rate: three queries", 15, 0, 160, 16000, 4096, 384000, true, 100.0},
        {"16 frames, 3 queries", 16, 5, 160, 16000, 4096, 409600, true, 16.0 / 3.0 * 20.0},
        {"a rate beyond the window", 15, 16, 160, 16000, 4096, 0, false, 0.0},
        {"no window", 0, 5, 160, 16000, 4096, 0, false, 0.0},
        {"no hop", 15, 5, 0, 16000, 4096, 0, false, 0.0},
        {"no sample rate", 15, 5, 160, 0, 4096, 0, false, 0.0},
        {"no context", 15, 5, 160, 16000, 0, 0, false, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nar::GraniteNarHParams hp;
        hp.prj_block_size = c.block, hp.prj_downsample_rate = c.rate, hp.hop_length = c.hop;
        hp.sample_rate = c.rate_hz, hp.text_max_pos = c.max_pos;
        hp.text_n_kv_heads = 4, hp.text_head_dim = 64, hp.text_n_layers = 3;
        EXPECT_EQ(nar::max_audio_ms(hp), c.max_ms);
        const tvk::ContextBudget b = nar::context_budget(hp);
        EXPECT_EQ(b.valid, c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(b.n_ctx_max, c.max_pos);
        EXPECT_EQ(b.prompt_overhead, 0);
        EXPECT_EQ(b.reserved_output, 256);
        EXPECT_NEAR(b.ms_per_audio_token, c.ms_per_token, 1e-9);
        EXPECT_EQ(b.kv_elements_per_token, 2u * 4 * 64 * 3);
    }
}

TEST(GraniteNarLoad, AcceptsTheOptionalForms) {
    struct Case {
        const char* what;
        GraniteNarDims dims;
        Keys keys;
    };
    GraniteNarDims last_only, no_bpe, wide;
    last_only.layer_indices = {-1};
    no_bpe.bpe_head = false;
    wide.context_size = 5;  // rows max_pos_emb +- 4 stay inside the table
    const std::string e = "stt.granite_nar.encoder.";
    const Case cases[] = {
        {"only the last layer captured, no index list", last_only,
         [&](GgufBuilder& b) { b.remove(e + "layer_indices"); }},
        {"no BPE head", no_bpe, {}},
        {"the widest context", wide, {}},
        {"no blank key", {}, [&](GgufBuilder& b) { b.remove(e + "bpe_blank_id"); }},
        {"no optional keys",
         {},
         [](GgufBuilder& b) {
             for (const char* k : {"stt.frontend.pad_mode", "stt.granite_nar.ctc_chars", "stt.granite_nar.projector.attn_bias",
                                   "stt.variant"})
                 b.remove(k);
         }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Loaded l = open_model(write_model(dir, c.dims, {}, c.keys));
        ASSERT_TRUE(l.model) << c.what;
        EXPECT_EQ(l.m().hparams.bpe_blank_id, 0) << c.what;
        EXPECT_EQ(l.m().weights.bpe_w == nullptr, !c.dims.bpe_head) << c.what;
    }
}

TEST(GraniteNarLoad, RefusesEachBrokenFileWithItsMessage) {
    struct Case {
        const char* what;
        Keys keys;
        Tensors tensors;
        std::string message;
    };
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
    const auto u32 = tvk_test::set_u32;
    const auto str = tvk_test::set_str;
    const auto edit = tvk_test::edit_tensor;
    const Case cases[] = {
        {"missing key", tvk_test::drop_key(e + "context_size"), {},
         "granite_nar: required KV \"stt.granite_nar.encoder.context_size\" missing or wrong type"},
        {"mistyped key", str(t + "rope_theta", "1e4"), {},
         "granite_nar: required KV \"stt.granite_nar.text.rope_theta\" missing or wrong type"},
        {"missing front-end key", tvk_test::drop_key("stt.frontend.normalize"), {},
         "granite_nar: required KV \"stt.frontend.normalize\" missing or wrong type"},
        {"index list as a number", u32(e + "layer_indices", 1), {}, "granite_nar: encoder.layer_indices wrong type"},
        {"symbols as a number", u32("stt.granite_nar.ctc_chars", 1), {}, "granite_nar: ctc_chars wrong type"},
        {"captures against the index list", u32(p + "num_encoder_layers", 3), {},
         "granite_nar: prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
        {"decoder width against the projector", u32(p + "llm_dim", 16), {},
         "granite_nar: dec_hidden (8) != prj_llm_dim (16)"},
        {"one encoder block", u32(e + "n_layers", 1), {},
         "granite_nar: encoder.n_layers 1 leaves no self-conditioning point (at least 2 needed)"},
        {"input width", u32(e + "input_dim", 6), {}, "granite_nar: encoder.input_dim 6 != 2 x num_mels (8)"},
        {"no context", u32(e + "context_size", 0), {}, "granite_nar: context_size must be positive, got 0"},
        {"context beyond the position table", u32(e + "context_size", 6), {},
         "granite_nar: context_size 6 needs relative positions up to 5, beyond max_pos_emb 4"},
        {"even kernel", u32(e + "conv_kernel_size", 4), {},
         "granite_nar: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
        {"window not a multiple of the rate", u32(p + "downsample_rate", 4), {},
         "granite_nar: projector.block_size 6 is not a positive multiple of downsample_rate 4"},
        {"no downsampling", u32(p + "downsample_rate", 0), {},
         "granite_nar: projector.block_size 6 is not a positive multiple of downsample_rate 0"},
        {"key heads", u32(t + "n_kv_heads", 3), {}, "granite_nar: text.n_heads 2 is not a multiple of text.n_kv_heads 3"},
        {"captured layers of another width", u32(p + "encoder_dim", 16), {},
         "granite_nar: projector.encoder_dim 16 != encoder.hidden 8"},
        {"BPE classes beyond the vocabulary", u32(e + "bpe_blank_id", 3), {},
         "granite_nar: BPE head of 13 classes (blank 3) emits ids beyond the 12-piece text vocabulary"},
        {"BPE blank outside the head", u32(e + "bpe_blank_id", 13), {},
         "granite_nar: bpe_blank_id 13 is outside the BPE head's 13 classes"},
        {"no end-of-sequence piece", tvk_test::drop_key("tokenizer.ggml.eos_token_id"), {},
         "granite_nar: tokenizer has no eos_token_id"},
        {"vocabulary size", u32(t + "vocab_size", 13), {}, "granite_nar: tokenizer vocab (12) != dec_vocab_size (13)"},
        {"missing BPE head", {}, tvk_test::drop_tensor("enc.ctc_bpe.bias"),
         "granite_nar: missing tensor \"enc.ctc_bpe.bias\""},
        {"missing block tensor", {}, tvk_test::drop_tensor("enc.blocks.1.conv_bn.running_var"),
         "granite_nar: missing tensor \"enc.blocks.1.conv_bn.running_var\""},
        {"missing decoder tensor", {}, tvk_test::drop_tensor("dec.blocks.1.ffn.down.weight"),
         "granite_nar: missing tensor \"dec.blocks.1.ffn.down.weight\""},
        {"quantised depthwise", {},
         edit("enc.blocks.0.conv_depthwise.weight",
              [](TensorDesc& d) { d.type = GGML_TYPE_Q8_0, d.ne = {32, 1, 16}, d.values.resize(32 * 16); }),
         "granite_nar: tensor \"enc.blocks.0.conv_depthwise.weight\" type mismatch: expected one of {f32,f16}, got "
         "q8_0"},
        {"query table of another size", {},
         edit("prj.query", [](TensorDesc& d) { d.ne = {8, 3, 1}, d.values.resize(24); }),
         "granite_nar: tensor \"prj.query\" shape mismatch: expected ne[1]=2, got 3"},
        {"pointwise stored flat", {},
         edit("enc.blocks.0.conv_pointwise1.weight", [](TensorDesc& d) { d.ne = {8, 32}; }),
         "granite_nar: tensor \"enc.blocks.0.conv_pointwise1.weight\" shape mismatch: expected ne[0]=1, got 8"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        tvk_test::expect_refused(write_model(dir, {}, c.tensors, c.keys), c.message, c.what);
    }
}

// ------------------------------------------------- host-side pieces

TEST(GraniteNarHost, LastBlockMask) {
    const Vec m = nar::last_block_mask(200, 50);
    ASSERT_EQ(m.size(), 200u * 200);
    for (int q : {0, 199})
        for (int k = 0; k < 200; ++k) EXPECT_EQ(m[size_t(q * 200 + k)], k < 50 ? 0.0f : -INFINITY) << q << " " << k;
    for (int last : {0, 200}) {
        const Vec full = nar::last_block_mask(200, last);
        EXPECT_TRUE(std::all_of(full.begin(), full.end(), [](float v) { return v == 0.0f; })) << last;
    }
}

// T frames of `classes` logits, frame t peaking at argmax[t].
Vec planted(const std::vector<int>& argmax, int classes) {
    Vec lg(argmax.size() * size_t(classes), 0.0f);
    for (size_t t = 0; t < argmax.size(); ++t) lg[t * classes + size_t(argmax[t])] = 3.0f;
    return lg;
}

TEST(GraniteNarHost, PooledBpeHypothesis) {
    struct Case {
        const char* what;
        std::vector<int> argmax;  // one per frame
        Vec importance;
        int window, blank;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {"class 5 gives text id 4", {5, 5}, {1, 1}, 2, 0, {4}},
        {"two windows at 5 give it once", {5, 5, 5, 5}, {1, 1, 1, 1}, 2, 0, {4}},
        {"a blank window between gives it twice", {5, 5, 0, 0, 5, 5}, {1, 1, 1, 1, 1, 1}, 2, 0, {4, 4}},
        {"a silent window breaks the run", {5, 5, 5, 5, 5, 5}, {1, 1, 0, 0, 1, 1}, 2, 0, {4, 4}},
        {"the importance weighs the frames", {3, 6}, {0.9f, 0.1f}, 2, 0, {2}},
        {"a short last window", {3, 3, 6}, {1, 1, 1}, 2, 0, {2, 5}},
        {"another blank keeps the class id", {5, 2, 2, 7}, {1, 1, 1, 1}, 1, 2, {5, 7}},
        {"a maximum at class 0 is the blank", {0, 4}, {1, 1}, 1, 2, {4}},
    };
    for (const Case& c : cases) {
        const Vec lg = planted(c.argmax, 9);
        std::vector<int32_t> out;
        nar::decode_bpe_ctc(c.importance, lg.data(), 9, int32_t(c.argmax.size()), c.window, c.blank, out);
        EXPECT_EQ(out, c.want) << c.what;
    }
    const Vec lg = planted({5, 5, 5}, 9);
    std::vector<int32_t> out{1};
    LogCapture log;
    nar::decode_bpe_ctc({1, 1}, lg.data(), 9, 3, 1, 0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "granite_nar BPE CTC: importance has 2 entries, need >= 3"));
    nar::decode_bpe_ctc({1, 1, 1}, lg.data(), 1, 3, 1, 0, out);
    EXPECT_TRUE(out.empty());
}

TEST(GraniteNarHost, TextSlotsAndTheirCollapse) {
    std::vector<int32_t> slots;
    nar::build_text_slots({5, 6}, 2, slots);
    EXPECT_EQ(slots, (std::vector<int32_t>{2, 5, 2, 6, 2, 2, 2, 2}));
    nar::build_text_slots({3, 4, 5, 6, 7}, 2, slots);
    EXPECT_EQ(slots, (std::vector<int32_t>{2, 3, 2, 4, 2, 5, 2, 6, 2, 7, 2}));
    nar::build_text_slots({}, 2, slots);
    EXPECT_EQ(slots, std::vector<int32_t>(8, 2));
    // Predictions e 7 7 e 7 9 9 e with e = 2.
    const Vec lg = planted({2, 7, 7, 2, 7, 9, 9, 2}, 12);
    std::vector<int32_t> out;
    nar::collapse_text_logits(lg.data(), 12, 8, 2, out);
    EXPECT_EQ(out, (std::vector<int32_t>{7, 7, 9}));
    Vec tie(12, 0.0f);
    tie[4] = tie[9] = 1.0f;
    nar::collapse_text_logits(tie.data(), 12, 1, 2, out);
    EXPECT_EQ(out, (std::vector<int32_t>{4}));
}

// --------------------------------------------- graphs and whole runs

// The pipeline written out for one utterance of T stacked frames.
struct Reference {
    Vec captured, ctc_logits, mid_blank, bpe_logits, audio;  // audio before the input scaling is undone
    std::vector<int32_t> hypothesis;
    int n_audio = 0;
    Vec text_logits;
    std::vector<int32_t> slots;
};

Vec rms_norm(const Vec& x, int d, const Vec& w, double eps) {
    Vec y(x.size());
    for (size_t r = 0; r < x.size() / d; ++r) {
        double s = 0;
        for (int i = 0; i < d; ++i) s += double(x[r * d + i]) * x[r * d + i];
        const double k = 1.0 / std::sqrt(s / d + eps);
        for (int i = 0; i < d; ++i) y[r * d + i] = float(x[r * d + i] * k * w[size_t(i)]);
    }
    return y;
}

Reference reference(const std::vector<TensorDesc>& ts, const GraniteNarDims& d, const Vec& feats, int T) {
    auto W = [&](const std::string& n) -> const Vec& { return tensor_values(ts, n); };
    Reference r;
    const int D = d.hidden, L = d.enc_layers, Cc = d.char_classes;
    Vec x = tvk_test::ref_linear(feats, 2 * d.num_mels, T, W("enc.input_linear.weight"), D, &W("enc.input_linear.bias"));
    const tvk_test::GraniteBlockShape shape{D, D * d.ff_mult, d.n_heads, d.head_dim, d.context_size, d.max_pos_emb,
                                            D * d.conv_expansion, d.conv_kernel};
    std::vector<Vec> caps(d.layer_indices.size());
    for (int i = 0; i < L; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        int Ti = T;
        x = tvk_test::ref_granite_block([&](const std::string& n) -> const Vec& { return W(p + n); }, shape, x, Ti,
                                        false);
        if (i + 1 == L / 2) {
            Vec probs;
            r.ctc_logits = tvk_test::ref_self_condition(x, D, T, W("enc.ctc_proj.weight"), W("enc.ctc_proj.bias"),
                                                        W("enc.ctc_bypass.weight"), W("enc.ctc_bypass.bias"), Cc, &probs);
            for (int t = 0; t < T; ++t) r.mid_blank.push_back(probs[size_t(t) * Cc]);
        }
        for (size_t j = 0; j < caps.size(); ++j) {
            const int idx = d.layer_indices[j];
            if ((idx > 0 ? idx - 1 : idx < 0 ? idx + L : 0) == i) caps[j] = x;
        }
    }
    const int V = d.vocab(), Vb = d.bpe_classes();
    r.bpe_logits = tvk_test::ref_linear(x, D, T, W("enc.ctc_bpe.weight"), Vb, &W("enc.ctc_bpe.bias"));
    for (int t = 0; t < T; ++t)
        for (const Vec& c : caps) r.captured.insert(r.captured.end(), c.begin() + t * D, c.begin() + (t + 1) * D);
    Vec importance;
    for (float b : r.mid_blank) importance.push_back(1.0f - b);
    nar::decode_bpe_ctc(importance, r.bpe_logits.data(), Vb, T, d.bpe_pool_window, 0, r.hypothesis);
    if (r.hypothesis.empty()) return r;

    // Projector: per-layer norms, GELU projection, windows of bs frames,
    // queries from run means, cross-attention blocks, output norm and linear.
    const int nl = d.n_captures(), Hp = d.prj_hidden, bs = d.prj_block, ds = d.prj_downsample, Q = bs / ds;
    const int n_win = (T + bs - 1) / bs, nh = d.prj_heads, hd = Hp / nh, M = Hp * d.prj_mlp_ratio;
    Vec normed(size_t(T) * D * nl);
    for (int t = 0; t < T; ++t)
        for (int j = 0; j < nl; ++j) {
            const std::string n = "prj.layer_norms." + std::to_string(j);
            const Vec s(r.captured.begin() + (size_t(t) * nl + j) * D, r.captured.begin() + (size_t(t) * nl + j + 1) * D);
            const Vec o = tvk_test::ref_layer_norm(s, D, &W(n + ".weight"), &W(n + ".bias"), 1e-5);
            std::copy(o.begin(), o.end(), normed.begin() + (size_t(t) * nl + j) * D);
        }
    Vec y = tvk_test::ref_linear(normed, D * nl, T, W("prj.layer_projector.weight"), Hp, &W("prj.layer_projector.bias"));
    for (float& v : y) v = float(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
    y.resize(size_t(n_win) * bs * Hp, 0.0f);
    const Vec& wpos = W("prj.window_positions");
    const Vec& query = W("prj.query");
    Vec kv(y.size()), B(size_t(n_win) * Q * Hp);
    for (size_t i = 0; i < y.size(); ++i) kv[i] = y[i] + wpos[i % (size_t(bs) * Hp)];
    for (int w = 0; w < n_win; ++w)
        for (int q = 0; q < Q; ++q)
            for (int c = 0; c < Hp; ++c) {
                double s = 0;
                for (int f = 0; f < ds; ++f) s += y[(size_t(w) * bs + q * ds + f) * Hp + c];
                B[(size_t(w) * Q + q) * Hp + c] = float(s / ds) + query[size_t(q) * Hp + c];
            }
    for (int b = 0; b < d.prj_layers; ++b) {
        const std::string p = "prj.blocks." + std::to_string(b) + ".";
        const Vec h = tvk_test::ref_layer_norm(B, Hp, &W(p + "norm_attn.weight"), &W(p + "norm_attn.bias"), 1e-5);
        const Vec q = tvk_test::ref_linear(h, Hp, n_win * Q, W(p + "cross_attn_q.weight"), Hp, &W(p + "cross_attn_q.bias"));
        const Vec k = tvk_test::ref_linear(kv, Hp, n_win * bs, W(p + "cross_attn_k.weight"), Hp, &W(p + "cross_attn_k.bias"));
        const Vec v = tvk_test::ref_linear(kv, Hp, n_win * bs, W(p + "cross_attn_v.weight"), Hp, &W(p + "cross_attn_v.bias"));
        Vec att;
        for (int w = 0; w < n_win; ++w) {
            const auto win = [&](const Vec& m, int rows) {
                return Vec(m.begin() + size_t(w) * rows * Hp, m.begin() + size_t(w + 1) * rows * Hp);
            };
            const Vec a = tvk_test::ref_attention(win(q, Q), win(k, bs), win(v, bs), Hp, nh, Q, bs);
            att.insert(att.end(), a.begin(), a.end());
        }
        Vec o = tvk_test::ref_linear(att, Hp, n_win * Q, W(p + "cross_attn_o.weight"), Hp, &W(p + "cross_attn_o.bias"));
        for (size_t i = 0; i < o.size(); ++i) o[i] += B[i];
        Vec f = tvk_test::ref_linear(tvk_test::ref_layer_norm(o, Hp, &W(p + "norm_ffn.weight"), &W(p + "norm_ffn.bias"), 1e-5),
                                     Hp, n_win * Q, W(p + "ffn_fc1.weight"), M, &W(p + "ffn_fc1.bias"));
        for (float& e : f) e = tvk_test::ref_silu(e);
        f = tvk_test::ref_linear(f, M, n_win * Q, W(p + "ffn_fc2.weight"), Hp, &W(p + "ffn_fc2.bias"));
        for (size_t i = 0; i < o.size(); ++i) B[i] = o[i] + f[i];
    }
    (void)hd;
    const int Hd = d.text_hidden;
    r.audio = tvk_test::ref_linear(tvk_test::ref_layer_norm(B, Hp, &W("prj.out_norm.weight"), &W("prj.out_norm.bias"), 1e-5),
                                   Hp, n_win * Q, W("prj.out_linear.weight"), Hd, &W("prj.out_linear.bias"));
    r.n_audio = std::min(n_win * Q, T / ds);
    r.audio.resize(size_t(r.n_audio) * Hd);

    // Decoder pass: audio then slot embeddings, scaled; bidirectional
    // grouped-query attention with NeoX rotary positions; SwiGLU.
    nar::build_text_slots(r.hypothesis, 2, r.slots);
    const int n_text = int(r.slots.size()), N = r.n_audio + n_text, th = d.text_heads, kvh = d.text_kv_heads,
              dh = d.text_head_dim;
    const Vec& emb = W("dec.token_embd.weight");
    Vec xd;
    for (float v : r.audio) xd.push_back(v / d.embedding_multiplier);
    for (int32_t id : r.slots) xd.insert(xd.end(), emb.begin() + size_t(id) * Hd, emb.begin() + size_t(id + 1) * Hd);
    for (float& v : xd) v *= d.embedding_multiplier;
    for (int l = 0; l < d.text_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        const Vec h = rms_norm(xd, Hd, W(p + "norm_attn.weight"), 1e-6);
        Vec q = tvk_test::ref_linear(h, Hd, N, W(p + "attn.q.weight"), th * dh, nullptr);
        Vec k = tvk_test::ref_linear(h, Hd, N, W(p + "attn.k.weight"), kvh * dh, nullptr);
        const Vec v = tvk_test::ref_linear(h, Hd, N, W(p + "attn.v.weight"), kvh * dh, nullptr);
        tvk_test::ref_rope_neox(q, th * dh, th, N, 10000.0);
        tvk_test::ref_rope_neox(k, kvh * dh, kvh, N, 10000.0);
        Vec att(size_t(N) * th * dh);
        for (int hh = 0; hh < th; ++hh) {
            const int g = hh / (th / kvh);
            for (int i = 0; i < N; ++i) {
                std::vector<double> s(static_cast<size_t>(N));
                double mx = -1e300, z = 0;
                for (int j = 0; j < N; ++j) {
                    double dot = 0;
                    for (int e = 0; e < dh; ++e)
                        dot += double(q[size_t(i) * th * dh + hh * dh + e]) * k[size_t(j) * kvh * dh + g * dh + e];
                    s[size_t(j)] = dot * d.attention_multiplier;
                    mx = std::max(mx, s[size_t(j)]);
                }
                for (auto& e : s) z += e = std::exp(e - mx);
                for (int e = 0; e < dh; ++e) {
                    double acc = 0;
                    for (int j = 0; j < N; ++j) acc += s[size_t(j)] / z * v[size_t(j) * kvh * dh + g * dh + e];
                    att[size_t(i) * th * dh + hh * dh + e] = float(acc);
                }
            }
        }
        const Vec o = tvk_test::ref_linear(att, th * dh, N, W(p + "attn.o.weight"), Hd, nullptr);
        for (size_t i = 0; i < xd.size(); ++i) xd[i] += d.residual_multiplier * o[i];
        const Vec h2 = rms_norm(xd, Hd, W(p + "norm_ffn.weight"), 1e-6);
        const int I = d.text_intermediate;
        const Vec gt = tvk_test::ref_linear(h2, Hd, N, W(p + "ffn.gate.weight"), I, nullptr);
        Vec up = tvk_test::ref_linear(h2, Hd, N, W(p + "ffn.up.weight"), I, nullptr);
        for (size_t i = 0; i < up.size(); ++i) up[i] *= tvk_test::ref_silu(gt[i]);
        const Vec dn = tvk_test::ref_linear(up, I, N, W(p + "ffn.down.weight"), Hd, nullptr);
        for (size_t i = 0; i < xd.size(); ++i) xd[i] += d.residual_multiplier * dn[i];
    }
    const Vec h = rms_norm(xd, Hd, W("dec.output_norm.weight"), 1e-6);
    const Vec text(h.begin() + size_t(r.n_audio) * Hd, h.end());
    r.text_logits = tvk_test::ref_linear(text, Hd, n_text, emb, V, nullptr);
    for (float& v : r.text_logits) v /= d.logits_scaling;
    return r;
}

class GraniteNarRun : public ::testing::Test {
protected:
    void SetUp() override { open(dims_); }
    void open(const GraniteNarDims& dims, const Tensors& edit = {}) {
        dims_ = dims;
        l_ = Loaded{};
        tensors_ = granite_nar_tensors(dims_, seeded_weights(112));
        if (edit) edit(tensors_);
        l_ = open_model(granite_nar_gguf(dims_, tensors_).write(dir_.file("m.gguf")));
        ASSERT_TRUE(l_.session);
    }
    static std::vector<float> audio(double seconds, unsigned seed) {
        return tvk_test::noise(static_cast<size_t>(seconds * 16000), seed, 0.3f);
    }
    taleverk_status run(const std::vector<float>& x, taleverk_session* s = nullptr) {
        return taleverk_run(s != nullptr ? s : l_.session.get(), x.data(), int32_t(x.size()), nullptr);
    }

    TempDir dir_;
    GraniteNarDims dims_;
    std::vector<TensorDesc> tensors_;
    Loaded l_;
};

// Arg-max per row of `classes`, or -1 where the two best lie within tol.
std::vector<int> clear_winners(const Vec& lg, int classes, float tol) {
    std::vector<int> out;
    for (size_t r = 0; r < lg.size() / classes; ++r) {
        const float* row = lg.data() + r * classes;
        Vec sorted(row, row + classes);
        std::sort(sorted.rbegin(), sorted.rend());
        out.push_back(sorted[0] - sorted[1] <= tol ? -1 : int(std::max_element(row, row + classes) - row));
    }
    return out;
}

TEST_F(GraniteNarRun, EveryStageEqualsThePlainLoopReference) {
    int compared = 0;
    for (auto [seconds, seed] : {std::pair{0.45, 1u}, std::pair{0.61, 2u}, std::pair{0.3, 3u}}) {
        const auto x = audio(seconds, seed);
        ASSERT_EQ(run(x), 0) << seconds;
        const GraniteNarSession& s = l_.s();
        const int T = s.T;
        ASSERT_EQ(s.features.size(), size_t(T) * 8);
        const Reference r = reference(tensors_, dims_, s.features, T);
        EXPECT_LT(tvk_test::max_abs_diff(s.captured, r.captured), 1e-4f) << seconds;
        EXPECT_LT(tvk_test::max_abs_diff(s.ctc_logits, r.ctc_logits), 1e-4f) << seconds;
        EXPECT_LT(tvk_test::max_abs_diff(s.mid_blank, r.mid_blank), 1e-5f) << seconds;
        EXPECT_LT(tvk_test::max_abs_diff(s.bpe_logits, r.bpe_logits), 1e-4f) << seconds;
        EXPECT_EQ(s.hypothesis, r.hypothesis) << seconds;
        ASSERT_FALSE(r.hypothesis.empty()) << "the comparison would stop at the encoder";
        ASSERT_EQ(s.n_audio, r.n_audio);
        Vec audio_in = r.audio;
        for (float& v : audio_in) v /= dims_.embedding_multiplier;
        EXPECT_LT(tvk_test::max_abs_diff(s.audio_embeds, audio_in), 1e-4f) << seconds;
        ASSERT_EQ(s.text_logits.size(), r.text_logits.size());
        EXPECT_LT(tvk_test::max_abs_diff(s.text_logits, r.text_logits), 1e-4f) << seconds;
        // Slots whose two best logits lie within the tolerance are left out;
        // with none left out the text is the reference's.
        const std::vector<int> got = clear_winners(s.text_logits, 12, 0.0f), want = clear_winners(r.text_logits, 12, 1e-4f);
        bool all_clear = true;
        for (size_t i = 0; i < want.size(); ++i) {
            if (want[i] < 0) {
                all_clear = false;
                continue;
            }
            EXPECT_EQ(got[i], want[i]) << i;
        }
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].t1_ms, int64_t(x.size()) / 16);
        EXPECT_EQ(s.segments[0].text, s.full_text);
        EXPECT_EQ(s.returned_timestamp_kind, TALEVERK_TIMESTAMPS_NONE);
        if (!all_clear) continue;
        ++compared;
        std::vector<int32_t> tokens;
        nar::collapse_text_logits(r.text_logits.data(), 12, int32_t(r.slots.size()), 2, tokens);
        EXPECT_EQ(s.full_text, l_.m().vocab.decode(tokens)) << seconds;
        // Two runs of the same audio give the same text.
        const std::string first = s.full_text;
        ASSERT_EQ(run(x), 0);
        EXPECT_EQ(l_.s().full_text, first);
    }
    EXPECT_GT(compared, 0) << "no utterance without close slots";
}

// Matrices, convolutions and the query tables stored in half precision are
// used as stored: every stage stays near the reference over the stored values.
// The blank is never emitted, so a head of one class more than the text
// pieces fits them with the blank first (the others shifted down) or last.
TEST_F(GraniteNarRun, ABpeHeadWithItsBlankFirstOrLastRuns) {
    const int32_t pieces = dims_.vocab();
    for (int32_t blank : {0, pieces}) {
        SCOPED_TRACE(blank);
        GraniteNarDims d;
        d.bpe_blank = blank;
        open(d);
        ASSERT_EQ(l_.m().hparams.bpe_output_dim, pieces + 1);
        ASSERT_EQ(l_.m().hparams.bpe_blank_id, blank);
        ASSERT_EQ(run(audio(0.61, 2u)), 0);
        const std::vector<int32_t>& h = l_.s().hypothesis;
        ASSERT_FALSE(h.empty());
        for (int32_t id : h) {
            EXPECT_GE(id, 0);
            EXPECT_LT(id, pieces);
        }
    }
}

TEST_F(GraniteNarRun, HalfPrecisionMatricesRunAsStored) {
    GraniteNarDims d;
    d.matrix_type = GGML_TYPE_F16;
    open(d);
    const GraniteNarModel& m = l_.m();
    for (const ggml_tensor* t : {m.weights.input_w, m.weights.blocks[0].ff1_up_w, m.weights.blocks[0].attn.rel_emb,
                                 m.weights.blocks[0].dw_w, m.weights.prj_query, m.weights.prj_window_positions,
                                 m.weights.prj_blocks[0].q_w, m.weights.token_embd, m.weights.dec_layers[0].gate})
        EXPECT_EQ(t->type, GGML_TYPE_F16) << t->name;
    EXPECT_EQ(m.weights.blocks[0].ff1_up_b->type, GGML_TYPE_F32);
    const auto x = audio(0.45, 1);
    ASSERT_EQ(run(x), 0);
    const GraniteNarSession& s = l_.s();
    const Reference r = reference(tensors_, dims_, s.features, s.T);
    // Activations pass through half precision in the matrix products.
    EXPECT_LT(tvk_test::max_abs_diff(s.captured, r.captured), 1e-2f);
    EXPECT_LT(tvk_test::max_abs_diff(s.ctc_logits, r.ctc_logits), 1e-2f);
    EXPECT_LT(tvk_test::max_abs_diff(s.bpe_logits, r.bpe_logits), 1e-2f);
    ASSERT_FALSE(r.hypothesis.empty()) << "the comparison would stop at the encoder";
    ASSERT_EQ(s.n_audio, r.n_audio);
    Vec audio_in = r.audio;
    for (float& v : audio_in) v /= dims_.embedding_multiplier;
    EXPECT_LT(tvk_test::max_abs_diff(s.audio_embeds, audio_in), 1e-2f);
    if (s.hypothesis == r.hypothesis) { EXPECT_LT(tvk_test::max_abs_diff(s.text_logits, r.text_logits), 1e-2f); }
}

TEST_F(GraniteNarRun, StackedPairsOfMelFrames) {
    const tvk::MelFrontend& fe = *l_.m().frontend;
    const auto& hp = l_.m().hparams;
    // The shortest clips of 1, 3 and 8 mel frames.
    for (int want : {1, 3, 8}) {
        std::vector<float> x, mel, out;
        int32_t mels = 0, frames = 0, T = -1;
        for (int n = 16; n < 16000; n += 16) {
            x = audio(n / 16000.0, 4);
            if (fe.compute(x.data(), x.size(), mel, mels, frames, 1) == 0 && frames >= want) break;
        }
        ASSERT_EQ(frames, want);
        const taleverk_status st = nar::stack_features(fe, hp, x.data(), int32_t(x.size()), 1, out, T);
        if (want == 1) {
            EXPECT_EQ(st, TALEVERK_STATUS_INVALID_ARGUMENT);
            continue;
        }
        ASSERT_EQ(st, 0);
        ASSERT_EQ(T, want / 2);  // an odd last frame is dropped
        ASSERT_EQ(out.size(), size_t(T) * 8);
        for (int t = 0; t < 2 * T; ++t)
            for (int m = 0; m < 4; ++m) EXPECT_EQ(out[size_t(t) * 4 + m], mel[size_t(m) * frames + t]) << t << " " << m;
    }
}

TEST_F(GraniteNarRun, LogitsScalingOnlyAboveZeroAndNotOne) {
    const auto x = audio(0.45, 1);
    std::vector<Vec> logits;
    for (float scaling : {2.0f, 1.0f, 0.0f}) {
        GraniteNarDims d;
        d.logits_scaling = scaling;
        open(d);
        ASSERT_EQ(run(x), 0);
        logits.push_back(l_.s().text_logits);
    }
    ASSERT_FALSE(logits[0].empty());
    EXPECT_EQ(logits[1], logits[2]);
    ASSERT_EQ(logits[0].size(), logits[1].size());
    for (size_t i = 0; i < logits[0].size(); ++i) EXPECT_NEAR(logits[0][i] * 2.0f, logits[1][i], 1e-5f) << i;
}

TEST_F(GraniteNarRun, EncoderAndProjectorGraphShapes) {
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{size_t(8) << 20, nullptr, true}));
    const auto& w = l_.m().weights;
    auto hp = l_.m().hparams;
    // 9 frames in blocks of 4: three blocks, the last of one frame, a pad of 3.
    auto g = nar::build_encoder_graph(ctx.get(), w, hp, 9);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_blocks, 3);
    EXPECT_EQ(g.last_len, 1);
    ASSERT_NE(g.zero_pad, nullptr);
    EXPECT_EQ(g.zero_pad->ne[1], 3);
    EXPECT_EQ(g.cat_out->ne[0], 16);  // blocks 0 and 1, concatenated
    EXPECT_EQ(g.mid_blank_probs->ne[0], 9);
    EXPECT_EQ(g.bpe_logits->ne[0], 13);
    ggml_reset(ctx.get());
    g = nar::build_encoder_graph(ctx.get(), w, hp, 8);
    EXPECT_EQ(g.zero_pad, nullptr);
    EXPECT_EQ(g.last_len, 4);
    ggml_reset(ctx.get());
    LogCapture log;
    hp.layer_indices = {17};
    g = nar::build_encoder_graph(ctx.get(), w, hp, 8);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "granite_nar encoder: missing capture for layer index 17"));
    // 7 frames in windows of 6: two windows, a pad of 5, 2 queries each.
    hp = l_.m().hparams;
    ggml_reset(ctx.get());
    auto pg = nar::build_projector_graph(ctx.get(), w, hp, 7);
    ASSERT_NE(pg.graph, nullptr);
    EXPECT_EQ(pg.n_win, 2);
    EXPECT_EQ(pg.pad, 5);
    EXPECT_EQ(pg.Q, 2);
    EXPECT_EQ(pg.out->ne[1], 4);
    ASSERT_NE(pg.t_pad_zero, nullptr);
    ggml_reset(ctx.get());
    EXPECT_EQ(nar::build_projector_graph(ctx.get(), w, hp, 12).t_pad_zero, nullptr);
    hp.prj_n_heads = 3;
    ggml_reset(ctx.get());
    EXPECT_EQ(nar::build_projector_graph(ctx.get(), w, hp, 7).graph, nullptr);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "granite_nar projector: prj_hidden (8) % n_heads (3) != 0"));
    ggml_reset(ctx.get());
    EXPECT_EQ(nar::build_decoder_graph(ctx.get(), w, l_.m().hparams, 0, 8).graph, nullptr);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "granite_nar decoder: invalid (n_audio=0, n_text=8)"));
}

TEST_F(GraniteNarRun, SilenceAndNoBpeHeadGiveAnEmptyText) {
    // A blank logit far above the rest: every frame's importance is near 0.
    open(dims_, tvk_test::edit_tensor("enc.ctc_proj.bias", [](TensorDesc& d) { d.values[0] = 60.0f; }));
    const auto x = audio(0.45, 9);
    ASSERT_EQ(run(x), 0);
    EXPECT_TRUE(l_.s().hypothesis.empty());
    EXPECT_EQ(l_.s().full_text, "");
    EXPECT_EQ(l_.s().has_result, 1);
    ASSERT_EQ(l_.s().segments.size(), 1u);
    EXPECT_EQ(l_.s().segments[0].t1_ms, 450);
    EXPECT_TRUE(l_.s().audio_embeds.empty());  // projector and decoder skipped
    GraniteNarDims no_bpe;
    no_bpe.bpe_head = false;
    open(no_bpe);
    ASSERT_EQ(run(x), 0);
    EXPECT_EQ(l_.s().full_text, "");
    EXPECT_EQ(l_.s().segments.size(), 1u);
}

TEST_F(GraniteNarRun, TooShortAudioAndTheContextLimit) {
    LogCapture log;
    const auto tiny = audio(100.0 / 16000, 5);
    EXPECT_EQ(run(tiny), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "granite_nar run: mel/stack failed (invalid argument)"));
    const auto x = audio(0.45, 1);
    ASSERT_EQ(run(x), 0);
    const int32_t need = l_.s().n_audio + int32_t(std::max<size_t>(8, 2 * l_.s().hypothesis.size() + 1));
    for (int32_t n_ctx : {need - 1, need}) {
        taleverk_session_params sp;
        taleverk_session_params_init(&sp);
        sp.n_threads = 1;
        sp.n_ctx = n_ctx;
        taleverk_session* s = nullptr;
        ASSERT_EQ(taleverk_session_init(l_.model.get(), &sp, &s), 0);
        tvk::SessionPtr owned(s);
        EXPECT_EQ(run(x, s), n_ctx < need ? TALEVERK_STATUS_AUDIO_TOO_LONG : 0) << n_ctx;
    }
    char want[256];
    std::snprintf(want, sizeof want,
                  "granite_nar run: input too long \xE2\x80\x94 %d audio + %d text tokens exceed the %d-token context. "
                  "Shorten audio or see taleverk_capabilities.max_audio_ms.",
                  l_.s().n_audio, need - l_.s().n_audio, need - 1);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, want));
}

TEST_F(GraniteNarRun, DumpsTheTapsAndKeepsTheResult) {
    const auto x = audio(0.45, 7);
    ASSERT_EQ(run(x), 0);
    const std::string want = l_.s().full_text;
    const std::string dir = dir_.file("dumps");
    tvk_test::with_dumps(dir, [&] { EXPECT_EQ(run(x), 0); });
    EXPECT_EQ(l_.s().full_text, want);
    for (const char* name : {"enc.mel.in", "enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn",
                             "enc.block.0.post_conv", "enc.block.0.post_ff2", "enc.block.0.out", "enc.block.1.out", "enc.ctc_logits",
                             "proj.qformer.out", "proj.out", "dec.flat_embeds", "dec.text_logits"})
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + name + ".f32")) << name;
}

}  // namespace
