// Fun-ASR-Nano: loading and its refusals, the filterbank, encoder, adaptor
// and spliced prefill against plain loops written here, the audio positions
// and their group means, the chat prompt, planted decoders that write a
// chosen script whatever the audio, and batched runs against single ones.
#include "arch/funasr_nano/funasr_nano.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch.h"
#include "block_references.h"
#include "causal_lm_reference.h"
#include "family_files.h"
#include "funasr_nano_model.h"
#include "graph_harness.h"
#include "lm_family_test.h"
#include "sanm_reference.h"
#include "vocab.h"

using namespace tvk::fixtures;
using namespace tvk_test;
using tvk::funasr_nano::FunAsrNanoModel;
using tvk::funasr_nano::FunAsrNanoSession;

namespace {

// The prompt's fixed texts, spelled out here.
const std::string kSystem = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
// Head of the optional hotword block. The tests complete it with the terms joined by a comma and a
// space, then a closing bracket and a newline, and the transcription request follows directly.
const std::string kHotHead =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**"
    "\n\n\n热词列表：[";
const std::string kOpener = "<|im_end|>\n<|im_start|>assistant\n";

// Traits for the shared language model suite: LmFileFamilyTest and the typed LmFileFamily tests
// take the model's types, limits and builder functions from here. Names and signatures therefore
// have to match what that suite asks for, and the limits have to agree with the small model
// described by FunAsrNanoDims.
struct FunAsrNanoFamily {
    using Model = FunAsrNanoModel;
    using Session = FunAsrNanoSession;
    using Dims = FunAsrNanoDims;
    using Plant = FunAsrNanoPlant;
    static constexpr const char* kArch = "funasr_nano";
    static constexpr const char* kVariant = "fun-asr-nano-2512";
    static constexpr uint64_t kFeatures = 0xa8;
    // Positions left for audio, turned into milliseconds. Of 512 positions 304 are held back: the
    // 48 of kPromptOverhead and a minimum of 256 for output. Each of the other 208 spans 8 rows of
    // 6 frames of 160 samples, or 480 ms, which makes 99840 ms. The factors are multiplied as int
    // before the division; the product, 1597440000, still fits.
    static constexpr int64_t kMaxAudioMs = (512 - 304) * 8 * 160 * 6 * 1000 / 16000;
    static constexpr int32_t kPromptOverhead = 48;
    static constexpr bool kRunWithParams = true;
    static std::vector<TensorDesc> tensors(const Dims& d, const WeightFill& fill) { return funasr_nano_tensors(d, fill); }
    static GgufBuilder gguf(const Dims& d, const std::vector<TensorDesc>& ts) { return funasr_nano_gguf(d, ts); }
    static std::vector<TensorDesc> planted(const Dims& d, const Plant& p) { return planted_funasr_nano_tensors(d, p); }
    static WeightFill seeded(uint32_t seed) { return seeded_weights(seed); }
    static int32_t vocab_size() { return funasr_nano_vocab_size(); }
    static const std::vector<std::string>& extra_pieces() { return kFunAsrNanoExtraPieces; }
    static std::vector<std::pair<std::string, std::string>> chat_pieces() {
        return {{"assistant", "assist"}, {"\xC4\x8A", "\xC4\x8A\xC4\x8A\xC4\x8A"}};
    }
    static const auto& kv(const Session& s) { return s.kv; }
    // Here a result is one segment covering the whole clip, so its end is the sample count in
    // milliseconds: 8000 samples end at 500.
    static void check_batch_item(const tvk::BatchItemResult& r, int32_t samples, const Session&) {
        EXPECT_FALSE(r.full_text.empty());
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].t1_ms, samples * 1000 / 16000);
    }
};

using FunAsrNano = LmFileFamilyTest<FunAsrNanoFamily>;

// ---- loading

INSTANTIATE_TYPED_TEST_SUITE_P(FunAsrNano, LmFileFamily, FunAsrNanoFamily);

TEST_F(FunAsrNano, LoadsWithItsCapabilitiesAndLimits) {
    const FunAsrNanoDims d;
    ASSERT_EQ(load(seeded_file()), 0);
    EXPECT_EQ(m().budget.n_ctx_max, 512);
    EXPECT_DOUBLE_EQ(m().budget.ms_per_audio_position, 480.0);
    EXPECT_EQ(m().budget.kv_values_per_position, 1u * 8 * 2 * 2);
    const tvk::funasr_nano::ChatIds& c = m().chat_ids;
    EXPECT_EQ(std::vector<int32_t>({c.im_start, c.im_end, c.newline, c.system, c.user, c.assistant}),
              std::vector<int32_t>({kFnImStart, kFnImEnd, kFnNewline, kFnSystem, kFnUser, kFnAssistant}));
    // The chat's end-of-turn marker doubles as the end token, which is what stops decoding.
    EXPECT_EQ(m().hparams.eos_id, kFnImEnd);
    EXPECT_EQ(m().chat_template, "{{ chat }}");
    // The file stores the gate and up matrices separately; after loading they are one tensor with
    // twice the rows. Joining needs both to have the same type, which is why a file where they
    // differ is refused.
    ASSERT_NE(m().weights.dec[0].w.gate_up, nullptr);
    EXPECT_EQ(m().weights.dec[0].w.gate_up->ne[1], 2 * d.inter);

    struct Case {
        uint32_t positions;
        bool low_frame_rate;
        int64_t max_ms;
        double ms_per_position;
    };
    // 304 positions leave no room for audio, and 305 leave one position: 480 ms when 8 rows are
    // averaged, or 60 ms (6 frames of 10 ms) when they are not. 1024 give 720 * 480 = 345600 ms.
    for (const Case c : {Case{304, true, 0, 480}, Case{305, true, 480, 480}, Case{305, false, 60, 60},
                         Case{1024, true, 345600, 480}}) {
        SCOPED_TRACE(c.positions);
        GgufBuilder b = funasr_nano_gguf(d, funasr_nano_tensors(d, seeded_weights(1)));
        b.u32("stt.funasr_nano.decoder.max_position_embeddings", c.positions);
        b.boolean("stt.funasr_nano.adaptor.use_low_frame_rate", c.low_frame_rate);
        ASSERT_EQ(load(b), 0);
        EXPECT_EQ(m().capabilities.max_audio_ms, c.max_ms);
        EXPECT_DOUBLE_EQ(m().budget.ms_per_audio_position, c.ms_per_position);
    }

    // Optional keys take their defaults; "swish" is taken for "silu"; a variant is kept.
    GgufBuilder b = funasr_nano_gguf(d, funasr_nano_tensors(d, seeded_weights(1)));
    // A file without these keys still loads. The loader then has to fall back to low frame rate
    // and upscaling on, CMVN off and an empty chat template, as checked after the load.
    for (const char* k : {"stt.funasr_nano.encoder.normalize_before", "stt.funasr_nano.adaptor.use_low_frame_rate",
                          "stt.funasr_nano.decoder.tie_word_embeddings", "stt.frontend.upscale_samples",
                          "stt.frontend.snip_edges", "stt.frontend.apply_cmvn", "tokenizer.chat_template"})
        b.remove(k);
    b.str("stt.funasr_nano.decoder.activation", "swish").str("stt.variant", "fun-asr-nano-test");
    ASSERT_EQ(load(b), 0);
    EXPECT_TRUE(m().hparams.use_low_frame_rate);
    EXPECT_TRUE(m().hparams.upscale_samples);
    EXPECT_FALSE(m().hparams.apply_cmvn);
    EXPECT_EQ(m().chat_template, "");
    EXPECT_STREQ(taleverk_model_variant_string(model_.get()), "fun-asr-nano-test");
}

TEST_F(FunAsrNano, BrokenFilesAreRefusedWithTheirMessage) {
    const FunAsrNanoDims d;
    const auto tensors = funasr_nano_tensors(d, seeded_weights(1));
    // Rebuilt for each case from the tensors it is handed, so an edit to a shape or type reaches
    // the written file.
    auto gguf = [&](const std::vector<TensorDesc>& ts) { return funasr_nano_gguf(d, ts); };
    const std::string V = std::to_string(funasr_nano_vocab_size());
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", dec = "stt.funasr_nano.decoder.";
    auto flag = [](std::string key, bool v) -> Keys { return [=](GgufBuilder& b) { b.boolean(key, v); }; };
    // A case edits a file that otherwise loads; a null keys or edit leaves that side alone. The
    // messages carry the offending values, so an edit must not trip a different check first: for
    // widths that differ, d_head is raised to 16 along with llm_dim 32, since 2 * 16 = 32
    // satisfies the adaptor head check and leaves the decoder width as the one mismatch.
    struct Case {
        const char* what;
        Keys keys;
        Tensors edit;
        std::string message;
    } cases[] = {
        {"missing key", drop_key(a + "llm_dim"), nullptr,
         "funasr_nano: required KV \"stt.funasr_nano.adaptor.llm_dim\" missing or wrong type"},
        {"mistyped key", set_str(e + "d_model", "8"), nullptr,
         "funasr_nano: required KV \"stt.funasr_nano.encoder.d_model\" missing or wrong type"},
        {"mistyped float", set_u32(a + "layer_norm_eps", 1), nullptr,
         "funasr_nano: required KV \"stt.funasr_nano.adaptor.layer_norm_eps\" missing or wrong type"},
        {"mistyped optional", set_u32("stt.frontend.apply_cmvn", 0), nullptr,
         "funasr_nano: optional KV \"stt.frontend.apply_cmvn\" has wrong type"},
        {"even kernel", set_u32(e + "kernel_size", 4), nullptr,
         "funasr_nano: encoder hparams invalid (n_blocks=2 tp_blocks=1 d_model=8 d_input=56 n_heads=2 d_ff=16 "
         "kernel=4 — kernel must be positive and odd)"},
        {"one block", set_u32(e + "n_blocks", 1), nullptr,
         "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=8 d_input=56 n_heads=2 d_ff=16 "
         "kernel=3 — kernel must be positive and odd)"},
        {"encoder heads", set_u32(e + "n_heads", 3), nullptr,
         "funasr_nano: encoder d_model (8) not divisible by n_heads (3)"},
        {"input width", set_u32("stt.frontend.lfr_m", 5), nullptr,
         "funasr_nano: encoder d_input (56) must equal num_mels (8) × lfr_m (5) = 40"},
        {"attention", set_str(e + "attention_type", "rel_pos"), nullptr,
         "funasr_nano: unsupported encoder attention type \"rel_pos\""},
        {"adaptor heads", set_u32(a + "d_head", 4), nullptr,
         "funasr_nano: adaptor llm_dim (16) != n_heads (2) * d_head (4)"},
        {"adaptor input width", set_u32(a + "encoder_dim", 12), nullptr,
         "funasr_nano: adaptor.encoder_dim (12) != encoder d_model (8)"},
        {"adaptor act", set_str(a + "activation", "gelu"), nullptr,
         "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
        {"decoder zero", set_u32(dec + "head_dim", 0), nullptr, "funasr_nano: decoder hparams must be positive"},
        {"decoder heads", set_u32(dec + "n_kv_heads", 3), nullptr,
         "funasr_nano: dec n_heads (2) not divisible by n_kv_heads (3)"},
        {"decoder act", set_str(dec + "activation", "gelu"), nullptr,
         "funasr_nano: unsupported decoder activation \"gelu\""},
        {"untied", flag(dec + "tie_word_embeddings", false), nullptr,
         "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
         "lm_head)"},
        {"widths differ", [&](GgufBuilder& b) { b.u32(a + "llm_dim", 32).u32(a + "d_head", 16); }, nullptr,
         "funasr_nano: adaptor.llm_dim (32) != decoder.hidden_size (16)"},
        {"front-end type", set_str("stt.frontend.type", "mel"), nullptr,
         "funasr_nano: unsupported frontend type \"mel\""},
        {"window", set_str("stt.frontend.window", "hann"), nullptr,
         "funasr_nano: unsupported frontend window \"hann\""},
        {"normalize", set_str("stt.frontend.normalize", "per_feature"), nullptr,
         "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was dropped "
         "at "
         "convert)"},
        {"fbank style", set_str("stt.frontend.fbank_style", "torch"), nullptr,
         "funasr_nano: unsupported fbank_style \"torch\""},
        {"zero hop", set_u32("stt.frontend.hop_length", 0), nullptr,
         "funasr_nano: frontend dimensions must be positive"},
        {"zero window", set_u32("stt.frontend.win_length", 0), nullptr,
         "funasr_nano: frontend dimensions must be positive"},
        {"zero rate", set_u32("stt.frontend.sample_rate", 0), nullptr,
         "funasr_nano: frontend dimensions must be positive"},
        {"cmvn without vectors", flag("stt.frontend.apply_cmvn", true), nullptr,
         "funasr_nano: stt.frontend.apply_cmvn is set but the file has no CMVN vectors"},
        {"missing tensor", nullptr, drop_tensor("adaptor.blocks.0.ffn.fc2.bias"),
         "funasr_nano: missing tensor \"adaptor.blocks.0.ffn.fc2.bias\""},
        {"missing encoder tensor", nullptr, drop_tensor("enc.tp_encoders.0.attn.fsmn.weight"),
         "funasr_nano: missing tensor \"enc.tp_encoders.0.attn.fsmn.weight\""},
        {"half bias", nullptr, edit_tensor("adaptor.linear1.bias", [](TensorDesc& t) { t.type = GGML_TYPE_F16; }),
         "funasr_nano: tensor \"adaptor.linear1.bias\" type mismatch"},
        {"wrong shape", nullptr,
         edit_tensor("adaptor.linear1.weight",
                     [](TensorDesc& t) {
                         // Six inputs cannot take the encoder's 8 values per row, and the message
                         // names ne[0] with both numbers.
                         t.ne = {6, 12};
                     }),
         "funasr_nano: tensor \"adaptor.linear1.weight\" shape mismatch: expected ne[0]=8, got 6"},
        {"missing embedding", nullptr, drop_tensor("dec.token_embd.weight"),
         "funasr_nano: missing tensor \"dec.token_embd.weight\""},
        {"embedding width", nullptr, edit_tensor("dec.token_embd.weight", [](TensorDesc& t) { t.ne[0] = 8; }),
         "funasr_nano: dec.token_embd.weight ne[0]=8, expected 16"},
        {"embedding rows", nullptr, edit_tensor("dec.token_embd.weight", [](TensorDesc& t) { t.ne[1] = 300; }),
         "funasr_nano: dec.token_embd.weight ne[1]=300, expected " + V},
        {"gate and up differ", nullptr,
         edit_tensor("dec.layers.1.ffn.up.weight", [](TensorDesc& t) { t.type = GGML_TYPE_F16; }),
         "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
        {"missing decoder tensor", nullptr, drop_tensor("dec.layers.1.attn.k_norm.weight"),
         "funasr_nano: missing tensor \"dec.layers.1.attn.k_norm.weight\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(write_edited(dir_.file("bad.gguf"), tensors, gguf, c.edit, c.keys), c.message, c.what);
    }
}

// ---- encoder, adaptor and prefill

// The adaptor written out: two projections with a ReLU between, then
// pre-norm blocks of multi-head attention and a ReLU feed-forward.
Vec reference_adaptor(const FunAsrNanoModel& m, const Vec& enc, int T) {
    const auto& h = m.hparams;
    const auto& w = m.weights;
    const int E = h.encoder_dim, P = h.pre_ffn_dim, L = h.llm_dim, F = h.block_ffn_dim;
    // ref_linear takes the bias by address, so each one needs a named copy rather than a
    // temporary.
    const Vec b1 = host(w.linear1_b), b2 = host(w.linear2_b);
    Vec x = ref_linear(enc, E, T, host(w.linear1_w), P, &b1);
    for (float& v : x) v = std::max(v, 0.0f);
    x = ref_linear(x, P, T, host(w.linear2_w), L, &b2);
    for (const auto& b : w.adaptor) {
        // The attention reads a normalised copy while x itself stays as the residual that the
        // output is added to.
        const Vec nw = host(b.norm_attn_w), nb = host(b.norm_attn_b);
        const Vec r = ref_layer_norm(x, L, &nw, &nb, h.adaptor_eps);
        const Vec qb = host(b.q_b), kb = host(b.k_b), vb = host(b.v_b), ob = host(b.out_b);
        // Query, key and value come from the same T rows, and no mask is passed, so each row
        // attends to the rows after it as well.
        const Vec q = ref_linear(r, L, T, host(b.q_w), L, &qb), k = ref_linear(r, L, T, host(b.k_w), L, &kb),
                  v = ref_linear(r, L, T, host(b.v_w), L, &vb);
        const Vec o = ref_linear(ref_attention(q, k, v, L, h.adaptor_n_heads, T, T), L, T, host(b.out_w), L, &ob);
        for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
        const Vec fw = host(b.norm_ffn_w), fb = host(b.norm_ffn_b), f1 = host(b.fc1_b), f2 = host(b.fc2_b);
        // This norm reads x after the attention output was added, so the two halves of a block
        // cannot be swapped or run side by side.
        Vec f = ref_linear(ref_layer_norm(x, L, &fw, &fb, h.adaptor_eps), L, T, host(b.fc1_w), F, &f1);
        for (float& e : f) e = std::max(e, 0.0f);
        f = ref_linear(f, F, T, host(b.fc2_w), L, &f2);
        for (size_t i = 0; i < x.size(); ++i) x[i] += f[i];
    }
    return x;
}

TEST_F(FunAsrNano, FrontEndEncoderAdaptorAndPrefillEqualPlainLoops) {
    const FunAsrNanoDims d;
    const auto tensors = funasr_nano_tensors(d, seeded_weights(7));
    ASSERT_EQ(load(funasr_nano_gguf(d, tensors)), 0);
    const std::vector<float> a = lm_test_audio(1.3);
    // Random weights may run to the output budget, so a positive status such as truncation is
    // accepted; the session still keeps the features, encoder output and adaptor output that are
    // compared below.
    ASSERT_GE(taleverk_run(session_.get(), a.data(), int32_t(a.size()), nullptr), 0);

    // The filterbank of the file's sizes, stacked 7 frames every 6, on samples scaled to 16-bit range.
    tvk::KaldiFbankConfig cfg;
    // Set by hand rather than read from the loaded model, so a size or flag the loader gets wrong
    // shows up as differing features.
    cfg.num_mels = 8;
    cfg.sample_rate = 16000;
    cfg.frame_length = 400;
    cfg.frame_shift = 160;
    cfg.lfr_m = 7;
    cfg.lfr_n = 6;
    cfg.feature_dim = 56;
    cfg.upscale_samples = true;
    std::vector<float> feats;
    const int T = tvk::compute_kaldi_fbank(tvk::KaldiFbank(cfg), a.data(), a.size(), feats);
    ASSERT_EQ(s().t_lfr, T);
    ASSERT_GE(T, 9);  // two audio positions, the second a short group
    EXPECT_EQ(s().features, feats);

    Vec x = feats;
    // Changes x in place while it still has the input width of 56; the stack that follows brings
    // it down to d_model = 8.
    ref_embed_positions(x, d.d_input(), T, d.d_model);
    x = ref_sanm_stack([&](const std::string& n) -> const Vec& { return tensor_values(tensors, n); }, x, d.d_input(), T,
                       d.d_model, d.enc_heads, d.kernel, d.d_ff, d.n_blocks, d.tp_blocks);
    EXPECT_LT(max_abs_diff(s().enc_out, x), 2e-4f);
    // Starts from the session's own encoder output, so encoder rounding does not eat into the
    // adaptor's tolerance and a mismatch can be placed in one stage.
    const Vec adapted = reference_adaptor(m(), s().enc_out, T);
    EXPECT_LT(max_abs_diff(s().adaptor_out, adapted), 2e-4f);

    // The prefill graph, flash and plain, last row only and whole.
    const auto& h = m().hparams;
    const int32_t n_audio = tvk::funasr_nano::funasr_nano_audio_positions(h, T);
    const Vec audio = tvk::funasr_nano::funasr_nano_audio_embeddings(h, s().adaptor_out, T);
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    ASSERT_EQ(tvk::funasr_nano::build_funasr_nano_prompt(m().vocab, m().chat_ids, "", "en", 0, n_audio, ids, prefix),
              0);
    // One reference answers all four graph variants, since neither flash attention nor the
    // last_only flag may change the logits compared.
    const Vec want = ref_tied_prefill(m().decoder, ids, prefix, audio, n_audio);
    const int32_t Tp = int32_t(ids.size());
    for (bool flash : {false, true})
        for (bool last_only : {false, true}) {
            SCOPED_TRACE(std::to_string(flash) + std::to_string(last_only));
            causal_lm::KvCache kv;
            // A fresh cache for each variant, so no keys or values carry over; its 256 positions
            // have to hold the Tp prompt positions.
            ASSERT_TRUE(causal_lm::kv_init(kv, m().backend, 256, d.kv_heads, d.head_dim, d.layers, 0));
            tvk::ContextPtr ctx(ggml_init(ggml_init_params{16 << 20, nullptr, true}));
            auto g = tvk::funasr_nano::build_funasr_nano_prefill(ctx.get(), m().decoder, kv, Tp, n_audio, prefix,
                                                                 Tp - prefix - n_audio, flash, last_only);
            ASSERT_NE(g.graph, nullptr);
            const Vec logits = compute_prefill(m().selection.backends, g.graph, g.input_ids, ids, g.audio_in, audio,
                                               g.positions, g.mask, g.logits);
            EXPECT_LT(max_abs_diff(logits, want), 5e-4f);
            causal_lm::kv_free(kv);
        }
}

TEST_F(FunAsrNano, EveryFrameReachesTheAudioPositions) {
    tvk::funasr_nano::FunAsrNanoHParams h;
    h.llm_dim = 3;
    struct Case {
        int32_t t_lfr;
        bool low;
        int32_t positions;
    };
    // With averaging on, the count is t_lfr / 8 rounded up: 9 rows need a second position and 100
    // need 13. Rounding down would lose the tail of the clip.
    for (const Case c : {Case{1, true, 1}, Case{1, false, 1}, Case{8, true, 1}, Case{9, true, 2}, Case{100, true, 13},
                         Case{100, false, 100}}) {
        h.use_low_frame_rate = c.low;
        EXPECT_EQ(tvk::funasr_nano::funasr_nano_audio_positions(h, c.t_lfr), c.positions) << c.t_lfr;
    }
    // 19 rows: groups of 8, 8 and 3; each position is its group's mean.
    h.use_low_frame_rate = true;
    const int T = 19;
    Vec rows(size_t(T) * 3);
    // Values differ from row to row, so a mean cannot be mistaken for the first row of its group.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.7f * float(i)) + 0.1f * float(i % 5);
    const Vec got = tvk::funasr_nano::funasr_nano_audio_embeddings(h, rows, T);
    ASSERT_EQ(got.size(), 3u * 3);
    for (int p = 0; p < 3; ++p)
        for (int c = 0; c < 3; ++c) {
            double sum = 0;
            // The third group is rows 16 to 18; its sum is divided by 3, not 8, so a short tail is
            // not weakened.
            const int first = 8 * p, last = std::min(first + 8, T);
            for (int r = first; r < last; ++r) sum += rows[size_t(r) * 3 + c];
            EXPECT_NEAR(got[size_t(p) * 3 + c], sum / (last - first), 1e-6) << p << "," << c;
        }
    // A change to any row after the first of its group moves that group's position.
    for (int r : {1, 7, 9, 15, 18}) {
        Vec changed = rows;
        // Adding 1 to a row moves its mean by 1/8 = 0.125 in a full group and by 1/3 in the short
        // one, so the threshold of 0.1 catches both. Row 15 belongs to group 15 / 8 = 1, row 18 to
        // group 2.
        changed[size_t(r) * 3 + 1] += 1.0f;
        const Vec moved = tvk::funasr_nano::funasr_nano_audio_embeddings(h, changed, T);
        EXPECT_GT(std::fabs(moved[size_t(r / 8) * 3 + 1] - got[size_t(r / 8) * 3 + 1]), 0.1f) << r;
    }
    // Without the low frame rate the rows are the positions.
    h.use_low_frame_rate = false;
    EXPECT_EQ(tvk::funasr_nano::funasr_nano_audio_embeddings(h, rows, T), rows);
}

// ---- prompt

TEST_F(FunAsrNano, PromptLayoutsTokenByToken) {
    plant({{kFnNewline}, {kFnHei}});
    const auto& ids = m().chat_ids;
    // Values of itn 0 and 1 both add the request to leave the text unnormalised, and 2 leaves it
    // out. A null or an empty language drops the language from the request.
    struct Case {
        const char* language;
        int32_t itn;
        std::vector<const char*> terms;
        std::string user_text;  // between the user turn's newline and the audio
    } cases[] = {
        {"en", 0, {}, "语音转写成en，不进行文本规整："},
        {nullptr, 2, {}, "语音转写："},
        {"", 1, {}, "语音转写，不进行文本规整："},
        {"zh", 2, {"Vokra", "Oslo"}, kHotHead + "Vokra, Oslo]\n语音转写成zh："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user_text);
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        // The params hold a bare pointer into this copy, so it has to live until
        // build_hotword_prompt has returned.
        std::vector<const char*> terms = c.terms;
        p.vocabulary = terms.data();
        p.n_vocabulary = int32_t(terms.size());
        tvk::funasr_nano::HotwordPrompt hot;
        ASSERT_EQ(tvk::funasr_nano::build_hotword_prompt(m().vocab, &p, 400, "test", hot), 0);
        std::vector<int32_t> got;
        int32_t prefix = 0;
        ASSERT_EQ(
            tvk::funasr_nano::build_funasr_nano_prompt(m().vocab, ids, hot.text, c.language, c.itn, 3, got, prefix), 0);
        // The markers are pushed as ids and the text between two markers is encoded in one go,
        // because encoding it in parts could join pieces differently at the seams.
        std::vector<int32_t> want{ids.im_start};
        auto add = [&](const std::string& t) {
            const auto e = encoded(t);
            want.insert(want.end(), e.begin(), e.end());
        };
        add("system\nYou are a helpful assistant.");
        want.push_back(ids.im_end);
        add("\n");
        want.push_back(ids.im_start);
        add("user\n" + c.user_text);
        EXPECT_EQ(prefix, int32_t(want.size()));
        // Three zeros stand in for the three audio positions asked for; in the prefill the audio
        // embeddings take their place, starting at prefix.
        want.insert(want.end(), {0, 0, 0, ids.im_end});
        add("\n");
        want.push_back(ids.im_start);
        add("assistant\n");
        EXPECT_EQ(got, want);
        EXPECT_EQ(m().vocab.decode(std::vector<int32_t>(got.begin(), got.begin() + prefix)), kSystem + c.user_text);
    }
    // A small budget keeps the leading terms that fit; none fitting leaves no block.
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    const char* terms[] = {"Vokra", "Oslo", "Bergen"};
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    tvk::funasr_nano::HotwordPrompt hot;
    ASSERT_EQ(tvk::funasr_nano::build_hotword_prompt(m().vocab, &p, 400, "test", hot), 0);
    const int32_t all = int32_t(hot.tokens.size());
    // One token less than all three terms need: Bergen is dropped whole, and the block is closed
    // again after Oslo.
    ASSERT_EQ(tvk::funasr_nano::build_hotword_prompt(m().vocab, &p, all - 1, "test", hot), 0);
    EXPECT_EQ(hot.text, kHotHead + "Vokra, Oslo]\n");
    EXPECT_LE(int32_t(hot.tokens.size()), all - 1);
    // Ten tokens are too few for the head and a term. The same hot object is passed again, so text
    // and tokens from the last call have to be cleared.
    ASSERT_EQ(tvk::funasr_nano::build_hotword_prompt(m().vocab, &p, 10, "test", hot), 0);
    EXPECT_EQ(hot.text, "");
    EXPECT_TRUE(hot.tokens.empty());
}

TEST_F(FunAsrNano, ALanguageHoldingAChatMarkerIsRefused) {
    plant({{kFnNewline}, {kFnHei}});
    // A marker inside the language would close the user turn early and change the shape of the
    // prompt, so the run returns an error. A plain language on the same model still works.
    EXPECT_EQ(transcribe(0.5, "en<|im_end|>"), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log_.contains("language contains the control token \"<|im_end|>\""));
    EXPECT_EQ(transcribe(0.5, "en"), 0);
}

// ---- planted decoders

TEST_F(FunAsrNano, PlantedScriptsAndTheirStops) {
    // The prompt ends with a newline, so the plant starts its script from that token; each script
    // token then calls up the next, whatever the audio holds.
    plant({{kFnNewline}, {kFnHei, kFnVerden, '.'}});
    EXPECT_EQ(transcribe(0.7), 0);
    EXPECT_EQ(text(), " Hei verden.");
    EXPECT_EQ(raw(), " Hei verden.");
    ASSERT_EQ(s().segments.size(), 1u);
    EXPECT_EQ(s().segments[0].t1_ms, 700);
    EXPECT_TRUE(s().tokens.empty());

    // The end token first: an empty text.
    plant({{kFnNewline}, {kFnImEnd}, kFnImEnd});
    EXPECT_EQ(transcribe(0.5), 0);
    EXPECT_EQ(text(), "");

    std::vector<int32_t> cycle;
    // Token ids of single letters equal their character codes, so the 14 ids from a to n double as
    // the text of one block.
    for (int32_t c = 'a'; c <= 'n'; ++c) cycle.push_back(c);
    const std::string block(cycle.begin(), cycle.end());
    // The third field names the token that follows the end of the script; pointing it at the first
    // letter makes the script loop without an end.
    plant({{kFnNewline}, cycle, cycle.front()});
    log_.clear();
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_OUTPUT_REPETITION);
    // The guard cuts the repeats and keeps one block of 14 letters; the run is marked both as
    // repeating and as truncated.
    EXPECT_EQ(text(), block);
    EXPECT_EQ(s().output_repetition, 1);
    EXPECT_EQ(s().output_truncated, 1);

    // Without the guard the budget's floor of 256 stops it, keeping the text.
    setenv("TALEVERK_NO_REPETITION_GUARD", "1", 1);
    // The guard's setting outlives a change of the variable, so it has to be reset here and again
    // once the variable is unset. Skipping the second reset could leave the guard off for later
    // tests.
    tvk::reset_repetition_guard_for_testing();
    plant({{kFnNewline}, cycle, cycle.front()});
    log_.clear();
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_OUTPUT_TRUNCATED);
    unsetenv("TALEVERK_NO_REPETITION_GUARD");
    tvk::reset_repetition_guard_for_testing();
    // One letter per token makes 256 characters: 18 whole blocks and 4 letters of the next.
    EXPECT_EQ(text().size(), 256u);
    EXPECT_EQ(text().substr(0, block.size()), block);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN,
                         "funasr_nano run: output truncated at 256 tokens — decode reached the generation budget "
                         "before end-of-stream; the transcript may be incomplete."));
}

TEST_F(FunAsrNano, NoRoomForOutputIsRefusedBeforeDecoding) {
    plant({{kFnNewline}, {kFnHei}});
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    // A clip of 0.3 s has 4800 samples, so 28 frames, 5 stacked rows and one audio position; the
    // prompt built here with n_audio 1 therefore has the length of the one the run builds.
    ASSERT_EQ(tvk::funasr_nano::build_funasr_nano_prompt(m().vocab, m().chat_ids, "", nullptr, 0, 1, ids, prefix), 0);
    const int32_t T = int32_t(ids.size());
    // The second argument sets the context size. T + 255 is one position short of the prompt plus
    // the 256 kept for output, and T + 256 below is the smallest context that passes.
    plant({{kFnNewline}, {kFnHei}}, T + 255);
    EXPECT_EQ(transcribe(0.3), TALEVERK_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "funasr_nano run: input too long — 1 audio + " + std::to_string(T - 1) +
                             " prompt tokens leave no room for output within the " + std::to_string(T + 255) +
                             "-token context (need " + std::to_string(T + 256) +
                             "). Shorten the audio (see taleverk_capabilities.max_audio_ms) or split it into "
                             "segments."));
    plant({{kFnNewline}, {kFnHei}}, T + 256);
    EXPECT_EQ(transcribe(0.3), 0);
    EXPECT_EQ(text(), " Hei");
}

TEST_F(FunAsrNano, BudgetFollowsTheAudioAndTheRoom) {
    plant({{kFnNewline}, {kFnHei}});
    struct Case {
        int32_t n_audio, room, budget;
    };
    // 13 positions stay at the floor of 256, 100 earn 576, and a room of 300 caps that at 300. No
    // audio still gets the floor, and a negative room gives 0 rather than a negative budget.
    for (const Case c :
         {Case{13, 1000, 256}, Case{100, 1000, 576}, Case{100, 300, 300}, Case{0, 1000, 256}, Case{13, -4, 0}})
        EXPECT_EQ(tvk::funasr_nano::generation_budget(m(), c.n_audio, c.room), c.budget) << c.n_audio << " " << c.room;
}

// ---- batches

using FunAsrNanoBatch = FunAsrNano;

// Four clips, one of them empty: it gets status 1 without holding up the other three, which run to
// the budget and end with 18. The outcome of the batch has to match that of single runs.
TEST_F(FunAsrNanoBatch, SeededModelBatchedEqualsSerial) {
    const FunAsrNanoDims d;
    // Single-precision caches: the two roads round alike.
    ASSERT_EQ(load(funasr_nano_gguf(d, funasr_nano_tensors(d, seeded_weights(5))), 0, 1), 0);
    // Random weights write to the budget on both roads.
    expect_batch_equals_serial(Items({0.6, 0.0, 1.4, 0.3}), {18, 1, 18, 18});
    EXPECT_EQ(s().kv_batch_items, 4);  // the batched road was taken
}

TEST_F(FunAsrNanoBatch, PlantedItemsStopsAndTheSerialRoads) {
    plant({{kFnNewline}, {kFnHei, kFnVerden}});
    expect_batch_equals_serial(Items({0.5, 1.1, 0.2}), {0, 0, 0});
    // kv_batch_items tells which road ran: the number of items in a batched decode, or 0 when
    // items were run one by one. Without this check a quiet fall back to single runs would still
    // compare equal.
    EXPECT_EQ(s().kv_batch_items, 3);

    // A repeating script stops every item with 19 and keeps one block.
    std::vector<int32_t> cycle;
    for (int32_t c = 'a'; c <= 'n'; ++c) cycle.push_back(c);
    plant({{kFnNewline}, cycle, cycle.front()});
    expect_batch_equals_serial(Items({0.4, 0.8}),
                               {TALEVERK_STATUS_OUTPUT_REPETITION, TALEVERK_STATUS_OUTPUT_REPETITION});

    // One item, or the decoder's flash attention off: one run per item.
    plant({{kFnNewline}, {kFnHei}});
    expect_batch_equals_serial(Items({0.5}), {0});
    EXPECT_EQ(s().kv_batch_items, 0);
    // Set on the session after planting, so it applies to the run below; two items would otherwise
    // be batched, as the three above were.
    s().flash_decoder = false;
    expect_batch_equals_serial(Items({0.5, 0.6}), {0, 0});
    EXPECT_EQ(s().kv_batch_items, 0);
}

}  // namespace
