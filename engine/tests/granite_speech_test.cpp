// Granite Speech: loading and its refusals, the stacked mel pairs, the
// conformer encoder, the Q-Former and the spliced prefill against plain
// loops written here, the prompt layouts token by token, run validation,
// the word-time and speaker-turn parsers, planted decoders that write a
// chosen script whatever the audio, and batched runs against single ones.
#include "arch/granite/granite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "batch.h"
#include "block_references.h"
#include "causal_lm_reference.h"
#include "family_files.h"
#include "granite_speech_model.h"
#include "lm_family_test.h"
#include "vocab.h"

using namespace tvk::fixtures;
using namespace tvk_test;
using tvk::granite::GraniteModel;
using tvk::granite::GraniteSession;

namespace {

// These constants are the expected texts for PromptLayoutsTokenByToken. They are compared after
// encoding, so a changed letter, comma or leading space alters the token lists and fails the
// layout cases.
const std::string kDefaultInstruction = "can you transcribe the speech into a written format?";
const std::string kSystem = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
const std::string kPlusSystem =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
    "a helpful AI assistant";
// The leading space belongs to the instruction: chat_suffix encodes the text exactly as it stands,
// directly after the audio. kSpeakerInstruction and the plain "plus" instructions open the same
// way, while kDefaultInstruction has no such space.
const std::string kWordInstruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
const std::string kSpeakerInstruction =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
    "speaker turns.";

// Starts from the library's own defaults, so a test sets just the fields it is about.
taleverk_run_params run_params() {
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    return p;
}

// The tolerance is mixed: absolute near zero and relative for large values. With tol 2e-4, a
// wanted 0 may be off by 2e-4 and a wanted 9 by 2e-3. A failing ASSERT leaves this helper alone,
// so the calling test goes on to its next check.
void expect_close(const Vec& got, const Vec& want, double tol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " at " << i;
}

// Adds to the shared fixture what Granite needs: loading a planted model, running a number of
// seconds through it, and building the chat layout that prompts are compared with. A run's outcome
// stays in the session, where s(), text() and raw() read it until the next run or load.
class GraniteSpeech : public LmFamilyTest<GraniteModel, GraniteSession> {
protected:
    // Builds and loads a model whose decoder is planted to follow the script in p. An n_ctx of 0
    // asks for the model's full context. Loading replaces the model under test, so references
    // taken from m() or s() before a plant must not be used after it.
    void plant(const GraniteSpeechPlant& p, int32_t n_ctx = 0, GraniteSpeechDims d = planted_dims()) {
        ASSERT_EQ(load(granite_speech_gguf(d, planted_granite_speech_tensors(d, p)), n_ctx), 0);
    }
    // The chain outweighs the embedding only when the residual branch is the larger.
    static GraniteSpeechDims planted_dims() {
        // The seeded models keep the default multipliers, an embedding factor of 2 and a residual
        // factor of 0.5. Here the embedding factor goes down to 1.5 and the residual one up to
        // 0.75, which lets the planted branch decide the next token.
        GraniteSpeechDims d;
        d.embedding_multiplier = 1.5f;
        d.residual_multiplier = 0.75f;
        return d;
    }
    // Returns the run's status instead of asserting it, because several tests expect a refusal or
    // an early stop. Expected texts don't depend on the audio, since the planted decoder ignores
    // it; the length still matters for budgets, times and context.
    taleverk_status transcribe(double seconds, const taleverk_run_params& p = run_params()) {
        const std::vector<float> a = lm_test_audio(seconds);
        return taleverk_run(session_.get(), a.data(), int32_t(a.size()), &p);
    }
    // Joins token lists in order. Special tokens are passed as one-element lists, so they enter by
    // id and never go through the tokenizer.
    std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
        std::vector<int32_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // Everything that stands before the audio: the system turn, then the opener of the user turn.
    // The role names, the system text and the newline are encoded separately, so no token can span
    // a special token's place.
    std::vector<int32_t> chat_prefix(const std::string& system) {
        return cat({{kGsStartOfRole}, encoded("system"), {kGsEndOfRole}, encoded(system), {kGsEndOfText},
                    encoded("\n"), {kGsStartOfRole}, encoded("user"), {kGsEndOfRole}});
    }
    // Everything that follows the audio: the instruction, the end of the user turn and the
    // assistant opener. The last token is thus the end-of-role mark, the one after which
    // generation starts when no transcript prefix is given.
    std::vector<int32_t> chat_suffix(const std::string& instruction) {
        return cat({encoded(instruction), {kGsEndOfText}, encoded("\n"), {kGsStartOfRole}, encoded("assistant"),
                    {kGsEndOfRole}});
    }
};

// ---- loading

TEST_F(GraniteSpeech, LoadsWithItsCapabilitiesAndLimits) {
    const GraniteSpeechDims d;
    ASSERT_EQ(load(granite_speech_gguf(d, granite_speech_tensors(d, seeded_weights(1)))), 0);
    // Bits 3, 6, 7 and 10. Further down, removing four capability keys leaves bit 3 alone, so that
    // one doesn't depend on those keys.
    EXPECT_EQ(m().features, 0x8u | 0x40u | 0x80u | 0x400u);
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamp_kind, TALEVERK_TIMESTAMPS_WORD);
    EXPECT_EQ(caps.supports_translate, 1);
    // 12 frames x hop 160 x ((1024 - 320) / 6 queries) x 2000 / 16000.
    EXPECT_EQ(caps.max_audio_ms, 12 * 160 * 117 * 2000 / 16000);
    EXPECT_STREQ(taleverk_model_variant_string(model_.get()), "granite-speech");
    const tvk::granite::ContextPlan& plan = m().plan;
    EXPECT_TRUE(plan.valid);
    EXPECT_EQ(plan.n_ctx_max, 1024);
    // The prompt's 64 and the output's 256 positions make the 320 that are held back from the
    // 1024. The remaining 704 hold 117 whole windows of six audio tokens; the two left over are
    // not used. That gives 117 x 12 stacked frames of 20 ms, or 28080 ms.
    EXPECT_EQ(plan.prompt_overhead, 64);
    EXPECT_EQ(plan.reserved_output, 256);
    // A stacked frame is two hops of 160 samples at 16 kHz, 20 ms. A window of 12 such frames
    // lasts 240 ms and yields six tokens, so 40 ms each.
    EXPECT_DOUBLE_EQ(plan.ms_per_audio_token, 40.0);
    // Keys and values, for one key/value head of width 8, in two layers: 32 elements per cached
    // position.
    EXPECT_EQ(plan.kv_elements_per_token, 2u * 1 * 8 * 2);
    const tvk::granite::SpecialIds& sp = m().special;
    EXPECT_EQ(std::vector<int32_t>({sp.audio, sp.end_of_text, sp.pad, sp.start_of_role, sp.end_of_role}),
              std::vector<int32_t>({kGsAudio, kGsEndOfText, kGsPad, kGsStartOfRole, kGsEndOfRole}));
    EXPECT_EQ(m().hparams.eos_id, kGsEndOfText);
    EXPECT_EQ(m().hparams.pad_id, kGsPad);
    EXPECT_EQ(m().chat_template, kGraniteChatTemplate);
    ASSERT_NE(m().weights.dec[0].w.gate_up, nullptr);
    // The file stores the gate and up matrices as separate tensors, and the loader joins them into
    // one with twice the rows. That is why the two must share a type, which the "gate/up types"
    // refusal checks.
    EXPECT_EQ(m().weights.dec[0].w.gate_up->ne[1], 2 * d.dec_inter);
    EXPECT_EQ(m().decoder.output, nullptr);  // tied: the token table is the head

    // Each case changes a single key and states the audio limit and the time per token that must
    // follow from it.
    struct Case {
        const char* what;
        Keys keys;
        int64_t max_ms;
        double ms_per_token;
    };
    // With 320 positions nothing is left for audio: the model still loads and its limit is 0. With
    // 326, six positions hold exactly one window, 240 ms. Without a downsampling rate a window
    // falls back to the three learned queries: 704 / 3 gives 234 windows, 56160 ms, and 240 / 3
    // makes 80 ms per token.
    const Case cases[] = {
        {"320 positions", set_u32("stt.granite.decoder.max_position_embeddings", 320), 0, 40.0},
        {"321 positions", set_u32("stt.granite.decoder.max_position_embeddings", 326), 12 * 160 * 1 * 2000 / 16000,
         40.0},
        {"no rate: three queries", set_u32("stt.granite.downsample_rate", 0), 12 * 160 * 234 * 2000 / 16000, 80.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GgufBuilder b = granite_speech_gguf(d, granite_speech_tensors(d, seeded_weights(1)));
        c.keys(b);
        ASSERT_EQ(load(b), 0);
        EXPECT_EQ(m().capabilities.max_audio_ms, c.max_ms);
        EXPECT_DOUBLE_EQ(m().plan.ms_per_audio_token, c.ms_per_token);
    }

    // Capability keys off: no word times, no bits 6, 7, 10.
    GgufBuilder b = granite_speech_gguf(d, granite_speech_tensors(d, seeded_weights(1)));
    // These keys are optional: without them the model loads with fewer features instead of being
    // refused.
    for (const char* k : {"stt.capability.word_timestamps", "stt.capability.speaker_diarization",
                          "stt.capability.vocabulary", "stt.capability.transcript_prefix"})
        b.remove(k);
    b.str("stt.variant", "granite-speech-4.1-2b");
    ASSERT_EQ(load(b), 0);
    EXPECT_EQ(m().features, 0x8u);
    EXPECT_EQ(m().capabilities.max_timestamp_kind, TALEVERK_TIMESTAMPS_NONE);
    EXPECT_STREQ(taleverk_model_variant_string(model_.get()), "granite-speech-4.1-2b");

    // No concatenated layers: the encoder width alone; no role pieces: still loads.
    GraniteSpeechDims flat;
    // The dims have to change along with the key. With no concatenated layers the projector's
    // input is 8 wide instead of 24, and the tensors are built from the same dims.
    flat.cat_hidden_layers.clear();
    GgufBuilder fb = granite_speech_gguf(flat, granite_speech_tensors(flat, seeded_weights(1)));
    fb.remove("stt.granite.encoder.cat_hidden_layers");
    std::vector<std::string> pieces = granite_speech_pieces();
    // The vocabulary keeps its size, as just the one piece is renamed. A missing role piece is
    // recorded as -1 and the load goes on, whereas a missing pad or audio piece is a refusal.
    pieces[size_t(kGsStartOfRole)] = "<|start_of_turn|>";
    fb.strs("tokenizer.ggml.tokens", pieces);
    ASSERT_EQ(load(fb), 0);
    EXPECT_TRUE(m().hparams.cat_hidden_layers.empty());
    EXPECT_EQ(m().special.start_of_role, -1);

    // An untied head of its own, and half-precision matrices.
    GraniteSpeechDims untied;
    // The dims decide which tensors the file holds: untied, it carries an output matrix of its
    // own, and the decoder must point at that instead of reusing the token table.
    untied.tied = false;
    untied.matrix_type = GGML_TYPE_F16;
    ASSERT_EQ(load(granite_speech_gguf(untied, granite_speech_tensors(untied, seeded_weights(1)))), 0);
    EXPECT_NE(m().decoder.output, nullptr);
}

// Every file here starts from the same valid model and gets one defect, so the message expected is
// that of the check concerned. The full wording is listed, values included, because it is what a
// user sees when a conversion went wrong.
TEST_F(GraniteSpeech, BrokenFilesAreRefusedWithTheirMessage) {
    const GraniteSpeechDims d;
    const auto tensors = granite_speech_tensors(d, seeded_weights(1));
    auto gguf = [&](const std::vector<TensorDesc>& ts) { return granite_speech_gguf(d, ts); };
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", dec = "stt.granite.decoder.";
    // Counted from the piece list, so adding a piece to the fixture doesn't break the vocabulary
    // message.
    const std::string V = std::to_string(granite_speech_pieces().size());
    // Replaces a piece in place, which keeps the ids of the others and the vocabulary size. The
    // size check therefore passes and the search for the required piece is what fails.
    auto rename_piece = [](int32_t id, std::string to) -> Keys {
        return [=](GgufBuilder& b) {
            std::vector<std::string> pieces = granite_speech_pieces();
            pieces[size_t(id)] = to;
            b.strs("tokenizer.ggml.tokens", pieces);
        };
    };
    auto set_f32 = [](std::string key, float v) -> Keys { return [=](GgufBuilder& b) { b.f32(key, v); }; };
    // The layer list and the projector's input width are set together. The list {-1}, for
    // instance, comes with 16 = 8 * (1 + 1), so that the width check is satisfied and the bad
    // entry is the one thing left to report.
    auto set_cat = [&](std::vector<int32_t> v, uint32_t width) -> Keys {
        return [=](GgufBuilder& b) { b.i32s(e + "cat_hidden_layers", v).u32(p + "encoder_hidden_size", width); };
    };
    // A null keys or edit means that side of the file stays as it is. Layer entries count blocks
    // from 1, and the last block's state is appended in any case, so with three blocks just 1 and
    // 2 may be listed. The window cases follow from integer division: 12 / 3 gives 4 queries, no
    // multiple of three; 2 / 2 gives 1 and 1 / 2 gives 0, both below the three learned ones.
    struct Case {
        const char* what;
        Keys keys;
        Tensors edit;
        std::string message;
    } cases[] = {
        {"missing key", drop_key(p + "intermediate"), nullptr,
         "granite: required KV \"stt.granite.projector.intermediate\" missing or wrong type"},
        {"mistyped key", set_str(e + "hidden", "8"), nullptr,
         "granite: required KV \"stt.granite.encoder.hidden\" missing or wrong type"},
        {"missing front-end key", drop_key("stt.frontend.f_max"), nullptr,
         "granite: required KV \"stt.frontend.f_max\" missing or wrong type"},
        {"mistyped layer list", set_str(e + "cat_hidden_layers", "1,2"), nullptr,
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        {"encoder zero", set_u32(e + "conv_expansion", 0), nullptr, "granite: encoder hparams must be positive"},
        {"encoder heads", set_u32(e + "head_dim", 3), nullptr,
         "granite: encoder n_heads * head_dim (2 * 3) != hidden (8)"},
        {"attention block", set_u32(e + "context_size", 5), nullptr, "granite: context_size (5) > max_pos_emb (4)"},
        {"projector input", set_u32(p + "encoder_hidden_size", 16), nullptr,
         "granite: prj.encoder_hidden_size (16) does not match hidden*(1+|cat_hidden_layers|) = 8 * (1 + 2) = 24"},
        {"layer out of range", set_cat({1, 3}, 24), nullptr, "granite: cat_hidden_layers entry 3 out of range [0, 3)"},
        {"layer -1", set_cat({-1}, 16), nullptr, "granite: cat_hidden_layers entry -1 out of range [0, 3)"},
        {"layer 0", set_cat({0, 2}, 24), nullptr,
         "granite: cat_hidden_layers entry 0 is 0 or repeated; each must name a distinct block count in [1, 3)"},
        {"layer repeated", set_cat({2, 2}, 24), nullptr,
         "granite: cat_hidden_layers entry 2 is 0 or repeated; each must name a distinct block count in [1, 3)"},
        {"projector zero", set_u32(p + "n_heads", 0), nullptr, "granite: projector hparams must be positive"},
        {"projector heads", set_u32(p + "n_heads", 3), nullptr,
         "granite: projector hidden (8) not divisible by n_heads (3)"},
        {"projector act", set_str(p + "hidden_act", "relu"), nullptr,
         "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"projector positions", set_str(p + "position_embedding_type", "relative"), nullptr,
         "granite: unsupported projector position_embedding_type \"relative\" (only absolute)"},
        {"decoder zero", set_u32(dec + "intermediate_size", 0), nullptr, "granite: decoder hparams must be positive"},
        {"decoder groups", set_u32(dec + "n_kv_heads", 3), nullptr,
         "granite: dec n_heads (2) not divisible by n_kv_heads (3)"},
        {"decoder heads", set_u32(dec + "head_dim", 4), nullptr, "granite: dec n_heads * head_dim (2 * 4) != hidden (16)"},
        {"decoder act", set_str(dec + "hidden_act", "gelu"), nullptr,
         "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"multiplier", set_f32(dec + "attention_multiplier", 0.0f), nullptr,
         "granite: decoder multipliers must be > 0 (emb=2, logits=2, attn=0, residual=0.5)"},
        {"front-end type", set_str("stt.frontend.type", "fbank"), nullptr, "granite: unsupported frontend type \"fbank\""},
        {"per-feature norm", set_str("stt.frontend.normalize", "per_feature"), nullptr,
         "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"slaney", set_str("stt.frontend.mel_norm", "slaney"), nullptr,
         "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"queries not threefold", set_u32("stt.granite.downsample_rate", 3), nullptr,
         "granite: 4 queries per window (window_size 12 / downsample_rate 3) is not a multiple of the projector's 3 "
         "learned queries"},
        // Windows that leave the projector no queries loaded, and every run then failed without a word.
        {"no window", set_u32("stt.granite.window_size", 0), nullptr,
         "granite: stt.granite.window_size (0) must be at least 1"},
        {"window shorter than the downsampling", set_u32("stt.granite.window_size", 1), nullptr,
         "granite: window_size 1 / downsample_rate 2 leaves 0 queries per window; the projector needs at least its 3 "
         "learned queries"},
        {"one query per window", set_u32("stt.granite.window_size", 2), nullptr,
         "granite: window_size 2 / downsample_rate 2 leaves 1 queries per window; the projector needs at least its 3 "
         "learned queries"},
        {"even convolution kernel", set_u32(e + "conv_kernel_size", 4), nullptr,
         "granite: stt.granite.encoder.conv_kernel_size (4) must be odd and at least 1"},
        {"vocabulary size", set_u32(dec + "vocab_size", 300), nullptr,
         "granite: tokenizer vocab (" + V + ") != decoder vocab_size (300)"},
        {"no end token", drop_key("tokenizer.ggml.eos_token_id"), nullptr, "granite: tokenizer has no eos_token_id"},
        {"no pad piece", rename_piece(kGsPad, "<|padding|>"), nullptr,
         "granite: tokenizer missing required piece \"<|pad|>\""},
        {"no audio piece", rename_piece(kGsAudio, "<|sound|>"), nullptr,
         "granite: tokenizer missing required piece \"<|audio|>\""},
        {"missing tensor", nullptr, drop_tensor("proj.qformer.blocks.0.cross_attn.v.bias"),
         "granite: missing tensor \"proj.qformer.blocks.0.cross_attn.v.bias\""},
        {"missing encoder tensor", nullptr, drop_tensor("enc.blocks.2.conv.bn.running_var"),
         "granite: missing tensor \"enc.blocks.2.conv.bn.running_var\""},
        {"mistyped optional", set_u32(dec + "tie_word_embeddings", 0), nullptr,
         "granite: optional KV \"stt.granite.decoder.tie_word_embeddings\" has wrong type"},
        {"half bias", nullptr, edit_tensor("proj.linear.bias", [](TensorDesc& t) { t.type = GGML_TYPE_F16; }),
         "granite: tensor \"proj.linear.bias\" type mismatch"},
        {"wrong shape", nullptr, edit_tensor("proj.query", [](TensorDesc& t) { t.ne = {8, 6, 1}; }),
         "granite: tensor \"proj.query\" shape mismatch"},
        {"gate/up types", nullptr,
         edit_tensor("dec.blocks.1.ffn.up.weight", [](TensorDesc& t) { t.type = GGML_TYPE_F16; }),
         "granite: ffn gate/up dtype mismatch at dec layer 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(write_edited(dir_.file("broken.gguf"), tensors, gguf, c.edit, c.keys), c.message, c.what);
    }
    // Untied without its own head.
    GgufBuilder b = granite_speech_gguf(d, tensors);
    // The tensors were made for a tied model and hold no output matrix. Clearing the flag makes
    // the loader ask for one.
    b.boolean(dec + "tie_word_embeddings", false);
    expect_refused(b.write(dir_.file("untied.gguf")), "granite: missing tensor \"dec.output.weight\"", "untied");
}

// ---- features, encoder and projector

TEST_F(GraniteSpeech, StacksMelFramePairs) {
    const GraniteSpeechDims d;
    ASSERT_EQ(load(granite_speech_gguf(d, granite_speech_tensors(d, seeded_weights(1)))), 0);
    const std::vector<float> a = lm_test_audio(0.1);
    std::vector<float> mel, stacked;
    int32_t mels = 0, frames = 0, T = 0;
    // The front end's own output serves as the reference, so what is tested is the stacking and
    // not the mel values.
    ASSERT_EQ(m().frontend->compute(a.data(), a.size(), mel, mels, frames, 1), 0);
    ASSERT_EQ(tvk::granite::stack_mel_frames(*m().frontend, a.data(), int32_t(a.size()), 1, stacked, T), 0);
    // Integer division: an odd last frame has no partner and is left out.
    ASSERT_EQ(T, frames / 2);
    // Taken from the buffer's size, so the indexing below stays right even if a band's row is
    // longer than the frame count.
    const int32_t stride = int32_t(mel.size()) / mels;
    // The two buffers are laid out differently: mel holds one band after another, stacked one row
    // per frame pair. Row 3, second half, band b must equal frame 7 of band b, at mel[b * stride +
    // 7]. Copying makes no rounding, hence the exact comparison.
    for (int32_t t = 0; t < T; ++t)
        for (int32_t half = 0; half < 2; ++half)
            for (int32_t b = 0; b < mels; ++b)
                ASSERT_EQ(stacked[size_t(t) * 2 * mels + size_t(half) * mels + b], mel[size_t(b) * stride + 2 * t + half]);
    // Three frames give one row (the third is dropped); one frame is too few.
    ASSERT_EQ(tvk::granite::stack_mel_frames(*m().frontend, a.data(), 320, 1, stacked, T), 0);
    EXPECT_EQ(T, 1);
    // Too short an input and a null pointer both give status 1, so a caller never gets zero rows
    // reported as success.
    EXPECT_EQ(tvk::granite::stack_mel_frames(*m().frontend, a.data(), 100, 1, stacked, T), 1);
    EXPECT_EQ(tvk::granite::stack_mel_frames(*m().frontend, nullptr, 100, 1, stacked, T), 1);
}

// The encoder of the file's tensors written out: input projection, Granite
// blocks, the CTC bypass after block L / 2, kept states, then the Q-Former.
struct EncoderReference {
    // enc_out holds one row per frame, the kept states side by side; audio holds one row per query
    // in decoder width, window after window.
    Vec enc_out, audio;
};

// Recomputes with plain loops what the model's graph does, reading the weights from the same
// tensor list the file was written from. The frame count T is that of the stacked pairs, so an
// input row has 2 * num_mels values.
EncoderReference reference_encode(const std::vector<TensorDesc>& ts, const GraniteSpeechDims& d, const Vec& stacked,
                                  int T) {
    auto W = [&](const std::string& n) -> const Vec& { return tensor_values(ts, n); };
    const int D = d.hidden, L = d.enc_layers;
    Vec x = ref_linear(stacked, 2 * d.num_mels, T, W("enc.input_linear.weight"), D, &W("enc.input_linear.bias"));
    const GraniteBlockShape shape{D, D * d.ff_mult, d.n_heads, d.head_dim, d.context_size, d.max_pos_emb,
                                  D * d.conv_expansion, d.conv_kernel};
    std::vector<Vec> kept;
    for (int b = 0; b < L; ++b) {
        const std::string p = "enc.blocks." + std::to_string(b) + ".";
        // The shared reference names the block's tensors with '_' after ff1, ff2, attn and conv.
        auto lookup = [&](const std::string& n) -> const Vec& {
            // Only the underscore that ends the part is replaced: "conv_" has five characters, so
            // index 4 becomes a dot and later underscores stay. At most one of the four parts can
            // match a name.
            std::string name = n;
            for (const char* part : {"ff1_", "ff2_", "attn_", "conv_"})
                if (name.starts_with(part)) name[std::string(part).size() - 1] = '.';
            return W(p + name);
        };
        // The block gets a copy, so T stays the frame count for the later blocks and the
        // projector.
        int Tb = T;
        x = ref_granite_block(lookup, shape, x, Tb, false);
        // Must come before the bypass below: a listed state is the block's output without the CTC
        // feedback. With three blocks both happen after block 1, so swapping the two steps would
        // change the kept state there.
        for (int32_t c : d.cat_hidden_layers)
            if (c == b + 1) kept.push_back(x);
        // Integer division puts the bypass after block 1 of three and after block 2 of four. A
        // single block gives 0, which b + 1 never equals, so there is no bypass at all.
        if (b + 1 == L / 2)
            ref_self_condition(x, D, T, W("enc.ctc_proj.weight"), W("enc.ctc_proj.bias"), W("enc.ctc_bypass.weight"),
                               W("enc.ctc_bypass.bias"), d.ctc_classes);
    }
    // The final state is kept without being listed and comes last. This is the 1 in hidden * (1 +
    // number of listed layers).
    kept.push_back(x);
    EncoderReference r;
    const int pe = d.encoder_out();
    // The states are joined per frame and not one after another: row t is t's slice of each kept
    // state in turn, 3 x 8 = 24 values with two listed layers.
    for (int t = 0; t < T; ++t)
        for (const Vec& k : kept) r.enc_out.insert(r.enc_out.end(), k.begin() + t * D, k.begin() + (t + 1) * D);

    const int ph = d.prj_hidden, nh = d.prj_heads, w = d.window_size, q = d.window_size / d.downsample_rate;
    // Rounded up, so a started window counts in full: 13 frames and a window of 12 give two
    // windows.
    const int nw = (T + w - 1) / w;
    const float eps = 1e-12f;
    Vec frames = r.enc_out;
    // Fills the last window with zero rows; 13 frames become 24, eleven of them zero. No mask goes
    // into the cross-attention, so these rows take part in it, and leaving them out would change
    // the result.
    frames.resize(size_t(nw) * w * pe, 0.0f);
    // Despite the tensors' name, final_norm is applied to the learned queries before the first
    // block, and nothing uses it after the last one. The result is the same for all windows, so it
    // is computed once.
    const Vec query = ref_layer_norm(W("proj.query"), ph, &W("proj.qformer.final_norm.weight"),
                                     &W("proj.qformer.final_norm.bias"), eps);
    for (int win = 0; win < nw; ++win) {
        Vec h;
        // The three learned queries repeat to fill the window: with q = 6 the rows are 0, 1, 2, 0,
        // 1, 2. Equal starting rows stay equal through the blocks, as no position is added here.
        for (int i = 0; i < q; ++i) h.insert(h.end(), query.begin() + (i % 3) * ph, query.begin() + (i % 3 + 1) * ph);
        const Vec f(frames.begin() + int64_t(win) * w * pe, frames.begin() + int64_t(win + 1) * w * pe);
        for (int l = 0; l < d.prj_layers; ++l) {
            const std::string s = "proj.qformer.blocks." + std::to_string(l) + ".";
            auto lin = [&](const Vec& in, int rows, const std::string& n, int width_in, int width_out) {
                return ref_linear(in, width_in, rows, W(s + n + ".weight"), width_out, &W(s + n + ".bias"));
            };
            // The norm comes after the residual sum, unlike a layout that normalizes the input of
            // each step. The order matters, because the next step reads the normalized sum.
            auto add_norm = [&](const Vec& a, const Vec& res, const std::string& n) {
                Vec y = a;
                for (size_t i = 0; i < y.size(); ++i) y[i] += res[i];
                return ref_layer_norm(y, ph, &W(s + n + ".weight"), &W(s + n + ".bias"), eps);
            };
            // The queries attend to each other within one window; windows never see one another,
            // so their tokens can be computed separately.
            Vec a = ref_attention(lin(h, q, "self_attn.q", ph, ph), lin(h, q, "self_attn.k", ph, ph),
                                  lin(h, q, "self_attn.v", ph, ph), ph, nh, q, q);
            h = add_norm(lin(a, q, "self_attn.out", ph, ph), h, "norm_self_attn");
            // Here the queries stay in projector width, while keys and values are projected from
            // the wider encoder rows of this window, w of them including padding.
            a = ref_attention(lin(h, q, "cross_attn.q", ph, ph), lin(f, w, "cross_attn.k", pe, ph),
                              lin(f, w, "cross_attn.v", pe, ph), ph, nh, q, w);
            h = add_norm(lin(a, q, "cross_attn.out", ph, ph), h, "norm_cross_attn");
            Vec up = lin(h, q, "ffn.up", ph, d.prj_intermediate);
            // The erf form of GELU; the tanh approximation would differ by more than the tolerance
            // used below allows for.
            for (float& v : up) v = gelu_erf(v);
            h = add_norm(lin(up, q, "ffn.down", d.prj_intermediate, ph), h, "norm_ffn");
        }
        const Vec out = ref_linear(h, ph, q, W("proj.linear.weight"), d.dec_hidden, &W("proj.linear.bias"));
        r.audio.insert(r.audio.end(), out.begin(), out.end());
    }
    return r;
}

// The cases vary the frame count around the two block lengths, 4 frames in the encoder's attention
// and 12 in the projector, and the place of the bypass. The stacked input is random and passed to
// encode directly, so the front end plays no part.
TEST_F(GraniteSpeech, EncoderAndProjectorEqualThePlainLoops) {
    GraniteSpeechDims one_block;
    one_block.enc_layers = 1;
    one_block.cat_hidden_layers.clear();
    GraniteSpeechDims four_blocks;
    // Four blocks with layer 3 listed put the kept state after the bypass, which lies behind block
    // 2, so the feedback has to reach it. The rate of 4 gives 12 / 4 = 3 queries, each learned one
    // used once.
    four_blocks.enc_layers = 4;
    four_blocks.cat_hidden_layers = {3};
    four_blocks.downsample_rate = 4;  // three queries, each window's
    struct Case {
        const char* what;
        GraniteSpeechDims dims;
        int T;
    };
    const Case cases[] = {
        {"one frame", GraniteSpeechDims{}, 1},         {"one attention block", GraniteSpeechDims{}, 4},
        {"a padded block", GraniteSpeechDims{}, 5},    {"one window", GraniteSpeechDims{}, 12},
        {"a padded window", GraniteSpeechDims{}, 13},  {"one block, no bypass", one_block, 9},
        {"bypass after block 2", four_blocks, 30},
    };
    // One generator serves all cases in turn, so the numbers are the same on each run, but
    // inserting or reordering cases changes the input of those that follow.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ts = granite_speech_tensors(c.dims, seeded_weights(3));
        ASSERT_EQ(load(granite_speech_gguf(c.dims, ts)), 0);
        Vec stacked(size_t(c.T) * 2 * c.dims.num_mels);
        for (float& v : stacked) v = u(rng);
        std::vector<float> audio, enc_out;
        int32_t n_audio = 0;
        int64_t us = 0;
        ASSERT_EQ(tvk::granite::encode(s(), m(), stacked, c.T, tvk::granite::kRunEncode, audio, n_audio, us, &enc_out),
                  0);
        const int q = c.dims.window_size / c.dims.downsample_rate;
        // Whole windows times queries: 13 frames give (13 + 11) / 12 = 2 windows and 12 tokens.
        EXPECT_EQ(n_audio, (c.T + c.dims.window_size - 1) / c.dims.window_size * q);
        const EncoderReference ref = reference_encode(ts, c.dims, stacked, c.T);
        // The encoder is compared first, so a failure in the projector alone can be told from one
        // it inherits.
        expect_close(enc_out, ref.enc_out, 2e-4, "enc.out");
        expect_close(audio, ref.audio, 2e-4, "proj.out");
    }
}

// Builds the expected logits of the last position by hand and compares the real prefill graph with
// them, for a tied and an untied head and with flash attention on and off.
TEST_F(GraniteSpeech, SplicedPrefillEqualsThePlainLoop) {
    for (bool tied : {true, false}) {
        SCOPED_TRACE(tied);
        GraniteSpeechDims d;
        d.tied = tied;
        const auto ts = granite_speech_tensors(d, seeded_weights(9));
        ASSERT_EQ(load(granite_speech_gguf(d, ts)), 0);
        auto W = [&](const std::string& n) -> const Vec& { return tensor_values(ts, n); };
        const int H = d.dec_hidden, n_audio = 3, prefix = 4;
        // The three zeros at positions 4 to 6 hold the place of the audio. Their embeddings must
        // not reach the result: the loop below takes audio rows there.
        const std::vector<int32_t> ids = {kGsStartOfRole, 'a', 'b', kGsEndOfRole, 0, 0, 0, 'c', kGsEndOfText, 'd'};
        const int T = int(ids.size());
        Vec audio(size_t(n_audio) * H);
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.7f * float(i));

        Vec x;
        const Vec& E = W("dec.token_embd.weight");
        for (int i = 0; i < T; ++i) {
            const bool a = i >= prefix && i < prefix + n_audio;
            const float* row = a ? &audio[size_t(i - prefix) * H] : &E[size_t(ids[size_t(i)]) * H];
            // Audio rows get the embedding multiplier just as token rows do. Scaling the tokens
            // alone would shift the balance between the two.
            for (int j = 0; j < H; ++j) x.push_back(row[j] * d.embedding_multiplier);
        }
        for (int l = 0; l < d.dec_layers; ++l) {
            const std::string p = "dec.blocks." + std::to_string(l) + ".";
            DecoderLayerRef r{H, d.dec_heads, d.dec_kv_heads, d.dec_head_dim, d.dec_inter, 1e-5f, 10000.0};
            r.attn_scale = d.attention_multiplier;
            r.residual = d.residual_multiplier;
            r.attn_norm = W(p + "norm_attn.weight");
            r.ffn_norm = W(p + "norm_ffn.weight");
            r.wq = W(p + "attn.q.weight");
            r.wk = W(p + "attn.k.weight");
            r.wv = W(p + "attn.v.weight");
            r.wo = W(p + "attn.o.weight");
            // Gate rows first, then up rows, the order in which the reference layer expects them
            // in its joined matrix.
            r.gu = W(p + "ffn.gate.weight");
            r.gu.insert(r.gu.end(), W(p + "ffn.up.weight").begin(), W(p + "ffn.up.weight").end());
            r.down = W(p + "ffn.down.weight");
            x = r.forward(x, T);
        }
        // Prefill returns logits for the last position alone, so one row is normalized and
        // projected.
        const Vec last = DecoderLayerRef::rms(Vec(x.end() - H, x.end()), H, W("dec.output_norm.weight"), 1e-5f);
        const Vec& head = W(tied ? "dec.token_embd.weight" : "dec.output.weight");
        Vec want = ref_linear(last, H, 1, head, int64_t(head.size()) / H, nullptr);
        // A division: with logits_scaling at 2 the logits are halved. The greedy choice would not
        // notice a mistake here, but this comparison does.
        for (float& v : want) v /= d.logits_scaling;

        for (bool flash : {true, false}) {
            SCOPED_TRACE(flash);
            causal_lm::KvCache kv;
            ASSERT_TRUE(causal_lm::kv_init(kv, m().selection.backends.front(), 256, d.dec_kv_heads, d.dec_head_dim,
                                           d.dec_layers, 0));
            // The last argument turns off allocation, so the 32 MiB hold the graph's descriptions
            // and not its tensor data.
            tvk::ContextPtr ctx(ggml_init(ggml_init_params{size_t(32) << 20, nullptr, true}));
            // The lengths must add up to T: 4 prefix tokens, 3 audio rows and 3 suffix tokens make
            // 10.
            const causal_lm::TiedPrefillGraph g = tvk::granite::build_decoder_prefill(
                ctx.get(), m(), kv, T, n_audio, prefix, T - prefix - n_audio, flash, true);
            ASSERT_NE(g.graph, nullptr);
            const Vec got = compute_prefill(m().selection.backends, g.graph, g.input_ids, ids, g.audio_in, audio,
                                            g.positions, g.mask, g.logits);
            expect_close(got, want, 2e-3, "logits");
            causal_lm::kv_free(kv);
        }
    }
}

// ---- prompt, validation and transcript

TEST_F(GraniteSpeech, PromptLayoutsTokenByToken) {
    // Loads the same tensors under different variant names and compares the token lists on both
    // sides of the audio. The variant string alone switches the system text and the wording.
    const GraniteSpeechDims d;
    const auto ts = granite_speech_tensors(d, seeded_weights(1));
    const char* terms[] = {"Oslo", "Bergen"};
    struct Case {
        const char* what;
        const char* variant;
        // As the expected modes show, task 1 is translation, timestamps 3 asks for word times and
        // diarize 2 for speakers.
        int32_t task, timestamps, diarize;
        const char* target;
        bool vocabulary;
        const char* prefix;
        std::string system, instruction;
        tvk::granite::Mode mode;
    };
    using tvk::granite::Mode;
    // Keywords survive in plain transcription on the variants tried here, and in translation on
    // 4.1 but not on the default variant. Word times and speakers have fixed instructions that
    // drop them. On the "plus" variant keywords also change the sentence itself, to a capital
    // "Can".
    const Case cases[] = {
        {"plain", nullptr, 0, 1, 0, nullptr, false, nullptr, kSystem, kDefaultInstruction, Mode::plain},
        {"4.1", "granite-speech-4.1-2b", 0, 1, 0, nullptr, false, nullptr, kSystem,
         "transcribe the speech with proper punctuation and capitalization.", Mode::plain},
        {"plus", "granite-speech-4.1-2b-plus", 0, 1, 0, nullptr, false, nullptr, kPlusSystem,
         " can you transcribe the speech into a written format?", Mode::plain},
        {"plus with keywords", "granite-speech-4.1-2b-plus", 0, 1, 0, nullptr, true, nullptr, kPlusSystem,
         " Can you transcribe the speech into a written format? Keywords: Oslo, Bergen", Mode::plain},
        {"keywords", nullptr, 0, 1, 0, nullptr, true, nullptr, kSystem, kDefaultInstruction + " Keywords: Oslo, Bergen",
         Mode::plain},
        {"translation", nullptr, 1, 1, 0, "DE", true, nullptr, kSystem, "translate the speech to German.",
         Mode::translation},
        {"translation with keywords on 4.1", "granite-speech-4.1-2b", 1, 1, 0, "zh-CN", true, nullptr, kSystem,
         "translate the speech to Mandarin. Keywords: Oslo, Bergen", Mode::translation},
        {"word times", nullptr, 0, 3, 0, nullptr, true, nullptr, kSystem, kWordInstruction, Mode::word_timestamps},
        {"speakers", nullptr, 0, 1, 2, nullptr, true, nullptr, kSystem, kSpeakerInstruction, Mode::speakers},
        {"prefix", nullptr, 0, 1, 0, nullptr, false, "hei", kSystem, kDefaultInstruction, Mode::plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GgufBuilder b = granite_speech_gguf(d, ts);
        if (c.variant != nullptr) b.str("stt.variant", c.variant);
        ASSERT_EQ(load(b), 0);
        taleverk_run_params p = run_params();
        p.task = c.task;
        p.timestamps = c.timestamps;
        p.diarize = c.diarize;
        p.target_language = c.target;
        p.prefix = c.prefix;
        if (c.vocabulary) {
            p.vocabulary = terms;
            p.n_vocabulary = 2;
        }
        // Loading may log too; clearing here makes the keyword check below see messages of
        // build_prompt alone.
        log_.clear();
        tvk::granite::Prompt got;
        ASSERT_EQ(tvk::granite::build_prompt(m(), &p, 1000, got), 0);
        EXPECT_EQ(got.prefix, chat_prefix(c.system));
        std::vector<int32_t> suffix = chat_suffix(c.instruction);
        // A transcript prefix goes after the assistant opener, so the decoder takes it for its own
        // beginning and continues it. It is encoded by itself and not merged with the text before
        // it.
        if (c.prefix != nullptr) suffix = cat({suffix, encoded(c.prefix)});
        EXPECT_EQ(got.suffix, suffix);
        EXPECT_EQ(got.mode, c.mode);
        const bool kept = c.instruction.find("Keywords") != std::string::npos;
        // Counts the whole addition, with its leading space and the word "Keywords:", and not just
        // the terms. Dropped keywords count as 0.
        EXPECT_EQ(got.vocab_tokens, kept ? int32_t(encoded(" Keywords: Oslo, Bergen").size()) : 0);
        // The warning must appear exactly when terms were given and dropped: missing it hides lost
        // keywords, and logging it when they were kept misleads.
        EXPECT_EQ(c.vocabulary && !kept, log_.has(TALEVERK_LOG_WARN, "ignoring 2 term(s)") ||
                                             log_.contains("ignoring 2 term(s)"));
    }

    // Without the role pieces the plain layout; the prefix follows its opener.
    GgufBuilder b = granite_speech_gguf(d, ts);
    // It is the chat template that changes here; the role pieces are still in the vocabulary. A
    // template that doesn't mention them leads to the "USER: ... ASSISTANT:" layout.
    b.str("tokenizer.chat_template", "{{ messages }}");
    ASSERT_EQ(load(b), 0);
    taleverk_run_params p = run_params();
    p.prefix = "hei";
    tvk::granite::Prompt got;
    ASSERT_EQ(tvk::granite::build_prompt(m(), &p, 1000, got), 0);
    EXPECT_EQ(got.prefix, encoded("USER: "));
    EXPECT_EQ(got.suffix, cat({encoded(kDefaultInstruction + "\n ASSISTANT:"), encoded("hei")}));
    // Two audio tokens become two zeros between prefix and suffix, the same placeholders the
    // spliced prefill overwrites.
    EXPECT_EQ(tvk::granite::prompt_ids(got, 2), cat({got.prefix, {0, 0}, got.suffix}));
}

// One loaded model serves all cases, and none of them may start the decoder. A null message in the
// table means that just the status is compared; a shortened one must be found within a logged
// line.
TEST_F(GraniteSpeech, RunRequestsAreCheckedBeforeAnyGraph) {
    plant({.script = {kGsHello}});
    struct Case {
        const char* what;
        int32_t task, timestamps, diarize;
        const char* target;
        const char* prefix;
        taleverk_status status;
        const char* message;
    };
    const Case cases[] = {
        {"prefix with word times", 0, 3, 0, nullptr, "hei", 1,
         "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
         "attribution)"},
        {"prefix with speakers", 0, 1, 2, nullptr, "hei", 1, "granite: a transcript prefix is supported"},
        {"speakers and translation", 1, 1, 2, "de", nullptr, 1, nullptr},
        {"speakers and segment times", 0, 2, 2, nullptr, nullptr, 12, nullptr},
        {"no target", 1, 1, 0, nullptr, nullptr, 1, "granite: translate task requires a target language"},
        {"unknown target", 1, 1, 0, "Deutsch", nullptr, 1, "granite: target_language 'Deutsch' is not advertised"},
        {"prefix in translation", 1, 1, 0, "de", "hei", 1, "granite: a transcript prefix is supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        taleverk_run_params p = run_params();
        p.task = c.task;
        p.timestamps = c.timestamps;
        p.diarize = c.diarize;
        p.target_language = c.target;
        p.prefix = c.prefix;
        log_.clear();
        EXPECT_EQ(transcribe(0.3, p), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(log_.contains(c.message)) << c.message;
        }
        // The session starts without a cache and is shared by the cases, so a request that slipped
        // through would leave a cache behind and show up here.
        EXPECT_EQ(s().kv.k, nullptr);  // refused before the decoder
    }
}

// Tags give the end of a word in centiseconds, and a word starts where the one before it ended:
// [T:45] and [T:82] make 0 to 450 ms and 450 to 820 ms.
TEST_F(GraniteSpeech, WordTagsBecomeWordsWithTheirTimes) {
    struct Word {
        std::string text;
        int64_t t0, t1;
        bool operator==(const Word&) const = default;
    };
    struct Case {
        std::string text;
        int64_t duration;
        std::vector<Word> words;
        std::string full;
    };
    // Tags wrap at 1000: 5 after 990 means 1005, or 10050 ms. A lone "_" makes no word but moves
    // the start of the next. Untagged text at the end runs to the audio's duration, or has length
    // zero if the last tag lies beyond it (1300 to 1300). Spaces around the number are accepted,
    // while "[T:]" and "[T:4a]" stay in the text as ordinary characters.
    const Case cases[] = {
        {"hello [T:45] world [T:82]", 1000, {{"hello", 0, 450}, {"world", 450, 820}}, "hello world"},
        {"a [T:990] b [T:5]", 1000, {{"a", 0, 9900}, {"b", 9900, 10050}}, "a b"},
        {"_ [T:30] hi [T:60]", 1000, {{"hi", 300, 600}}, "hi"},
        {"hi [T:30] there", 1000, {{"hi", 0, 300}, {"there", 300, 1000}}, "hi there"},
        {"hi [T:130] there", 1000, {{"hi", 0, 1300}, {"there", 1300, 1300}}, "hi there"},
        {"no tags at all ", 700, {{"no tags at all", 0, 700}}, "no tags at all"},
        {"x [T: 12 ] y [T:] z [T:4a]", 900, {{"x", 0, 120}, {"y [T:] z [T:4a]", 120, 900}}, "x y [T:] z [T:4a]"},
        {"  ", 500, {}, ""},
        {"_", 500, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<tvk::WordEntry> words;
        std::vector<tvk::SegmentEntry> segments;
        EXPECT_EQ(tvk::granite::parse_word_timestamps(c.text, c.duration, words, segments), c.full);
        std::vector<Word> got;
        for (const auto& w : words) got.push_back({w.text, w.t0_ms, w.t1_ms});
        EXPECT_EQ(got, c.words);
        // However many words there are, they share one segment from the first start to the last
        // end. Without words there is no segment either, so an empty text doesn't leave an empty
        // segment.
        ASSERT_EQ(segments.size(), c.words.empty() ? 0u : 1u);
        if (!c.words.empty()) {
            EXPECT_EQ(segments[0].text, c.full);
            EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
            EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
            EXPECT_EQ(segments[0].n_words, int32_t(c.words.size()));
        }
    }
}

// The parser reports whether it found a usable tag. If it did, it replaces the segments and the
// full text; if not, it must leave both as they were, so the caller keeps its plain result.
TEST_F(GraniteSpeech, SpeakerTagsBecomeTurns) {
    struct Turn {
        int32_t speaker;
        std::string text;
        bool operator==(const Turn&) const = default;
    };
    struct Case {
        std::string text;
        bool tagged;
        std::vector<Turn> turns;
        std::string full;
        std::vector<int32_t> speakers;
    };
    // Text before the first tag becomes a turn of speaker 0 but gets no speaker segment. The colon
    // may be missing, and a tag with nothing after it still makes an empty turn. Number 0, a
    // number too large for the id and a non-number are no tags; within a tagged text such a piece
    // stays as words.
    const Case cases[] = {
        {"[Speaker 1]: hei [Speaker 2]:hello", true, {{1, "hei"}, {2, "hello"}}, "hei hello", {1, 2}},
        {"intro [Speaker 1]: hei", true, {{0, "intro"}, {1, "hei"}}, "intro hei", {1}},
        {"  [Speaker 3]:", true, {{3, ""}}, "", {3}},
        {"[Speaker 0]: x", false, {}, "", {}},
        {"[Speaker 99999999999]: x", false, {}, "", {}},
        {"[Speaker 2] x [Speaker x]", true, {{2, "x [Speaker x]"}}, "x [Speaker x]", {2}},
        {"plain text", false, {}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // One segment and a text are put in beforehand: an untagged input must leave them, and a
        // tagged one must not carry the old segment along.
        std::vector<tvk::SegmentEntry> segments(1);
        std::vector<tvk::SpeakerSegmentEntry> speakers;
        std::string full = "kept";
        EXPECT_EQ(tvk::granite::parse_speaker_turns(c.text, segments, speakers, full), c.tagged);
        if (!c.tagged) {
            EXPECT_EQ(full, "kept");
            EXPECT_EQ(segments.size(), 1u);
            continue;
        }
        std::vector<Turn> got;
        for (const auto& s : segments) got.push_back({s.speaker_id, s.text});
        EXPECT_EQ(got, c.turns);
        EXPECT_EQ(full, c.full);
        std::vector<int32_t> ids;
        for (const auto& s : speakers) {
            ids.push_back(s.speaker_id);
            // Tags carry no measure of certainty, so the confidence is NaN rather than a number
            // that could be taken for one.
            EXPECT_TRUE(std::isnan(s.confidence));
        }
        EXPECT_EQ(ids, c.speakers);
    }
}

// ---- planted runs

TEST_F(GraniteSpeech, PlantedDecoderWritesItsScriptInEachMode) {
    // Plain text keeps the leading space of its first token, while the word, speaker and prefix
    // modes below return trimmed text.
    plant({.script = {kGsHello, kGsWorld}});
    ASSERT_EQ(transcribe(0.7), 0);
    EXPECT_EQ(text(), " hello world");
    ASSERT_EQ(s().segments.size(), 1u);
    // Without timestamps the one segment spans the audio: 0.7 s gives 700 ms.
    EXPECT_EQ(s().segments[0].t1_ms, 700);
    EXPECT_EQ(taleverk_returned_timestamp_kind(session_.get()), 0);
    const int32_t capacity = s().kv.n_ctx;
    EXPECT_EQ(capacity % 256, 0);
    // A shorter second run keeps the cache.
    const causal_lm::KvCache before = s().kv;
    ASSERT_EQ(transcribe(0.3), 0);
    EXPECT_EQ(s().kv.k, before.k);

    // Word times from the tags.
    plant({.script = {kGsHello, kGsT45, kGsWorld, kGsT82}});
    taleverk_run_params p = run_params();
    p.timestamps = TALEVERK_TIMESTAMPS_WORD;
    ASSERT_EQ(transcribe(1.0, p), 0);
    // The raw text keeps the tags the decoder wrote; text() has them removed. Both are checked,
    // because callers may want either.
    EXPECT_EQ(raw(), " hello [T:45] world [T:82]");
    EXPECT_EQ(text(), "hello world");
    ASSERT_EQ(s().words.size(), 2u);
    EXPECT_EQ(s().words[1].t0_ms, 450);
    EXPECT_EQ(s().words[1].t1_ms, 820);
    EXPECT_EQ(taleverk_returned_timestamp_kind(session_.get()), TALEVERK_TIMESTAMPS_WORD);

    // Speaker turns.
    plant({.script = {kGsSpeaker1, kGsHello, kGsSpeaker2, kGsWorld}});
    p = run_params();
    p.diarize = TALEVERK_CONTROL_ON;
    ASSERT_EQ(transcribe(0.5, p), 0);
    EXPECT_EQ(text(), "hello world");
    ASSERT_EQ(s().segments.size(), 2u);
    EXPECT_EQ(s().segments[1].speaker_id, 2);
    ASSERT_EQ(s().speaker_segments.size(), 2u);

    // A transcript prefix: the continuation without its leading space, the raw text whole.
    plant({.starts = {'i'}, .script = {kGsWorld}});
    p = run_params();
    p.prefix = "hei";
    ASSERT_EQ(transcribe(0.5, p), 0);
    EXPECT_EQ(text(), "world");
    EXPECT_EQ(raw(), "hei world");

    // The end token first: an empty text.
    plant({.script = {kGsEndOfText}});
    ASSERT_EQ(transcribe(0.5), 0);
    EXPECT_EQ(text(), "");
}

// Twelve different letters, with the last leading back to the first, make a decoder that never
// ends by itself. First the repetition guard stops it, then, with the guard off, the token budget
// does.
TEST_F(GraniteSpeech, StopsKeepTheirText) {
    std::vector<int32_t> cycle;
    for (int32_t c = 'a'; c <= 'l'; ++c) cycle.push_back(c);
    const std::string block(cycle.begin(), cycle.end());
    plant({.script = cycle, .tail = cycle.front()});
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_OUTPUT_REPETITION);
    // The repeats are cut away and one round of the loop remains.
    EXPECT_EQ(text(), block);
    EXPECT_EQ(s().output_repetition, 1);

    setenv("TALEVERK_NO_REPETITION_GUARD", "1", 1);
    // The guard's setting is remembered, so changing the variable takes effect after this reset
    // only. The same pair of steps after the run brings the guard back for later tests, and it
    // comes before the checks.
    tvk::reset_repetition_guard_for_testing();
    plant({.script = cycle, .tail = cycle.front()});
    log_.clear();
    const taleverk_status st = transcribe(0.5);
    unsetenv("TALEVERK_NO_REPETITION_GUARD");
    tvk::reset_repetition_guard_for_testing();
    EXPECT_EQ(st, TALEVERK_STATUS_OUTPUT_TRUNCATED);
    // One letter per token, so 256 characters are 256 tokens. By the rate alone 0.5 s of audio
    // would allow just 8, which shows that a run gets at least the 256 reserved for output.
    EXPECT_EQ(text().size(), 256u);
    EXPECT_EQ(text().substr(0, block.size()), block);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN,
                         "granite run: output truncated at 256 tokens — decode reached the generation budget before "
                         "end-of-stream; the transcript may be incomplete."));
}

// Checks the numbers behind a run's size: the token budget, the context chosen, and the exact
// length at which input no longer fits.
TEST_F(GraniteSpeech, BudgetAndContextArithmetic) {
    plant({.script = {kGsHello}});
    taleverk_run_params word = run_params();
    word.timestamps = TALEVERK_TIMESTAMPS_WORD;
    struct Case {
        int32_t n_audio;
        bool word_mode;
        int32_t budget;
    };
    // 40 ms per audio token: 12 tokens a second, three times that for word times.
    for (const Case c : {Case{0, false, 0}, Case{250, false, 120}, Case{250, true, 360}, Case{1000, false, 480},
                         Case{1, false, 0}, Case{3, true, 3}}) {
        SCOPED_TRACE(c.n_audio);
        EXPECT_EQ(tvk::granite::generation_budget(m(), c.word_mode ? &word : nullptr, c.n_audio), c.budget);
    }
    // Without a time per token the budget is n_audio.
    m().plan.ms_per_audio_token = 0.0;
    EXPECT_EQ(tvk::granite::generation_budget(m(), nullptr, 77), 77);

    // Requested context: 0 or at least the limit takes the limit.
    for (const auto& [req, want] : std::vector<std::pair<int32_t, int32_t>>{{0, 1024}, {1024, 1024}, {5000, 1024},
                                                                            {700, 700}}) {
        s().n_ctx = req;
        EXPECT_EQ(tvk::granite::effective_context(s(), m()), want);
    }

    // 0.5 s: 25 stacked frames, three windows of six tokens; status 17 one position short.
    tvk::granite::Prompt prompt;
    ASSERT_EQ(tvk::granite::build_prompt(m(), nullptr, 1000, prompt), 0);
    // The prompt's tokens on both sides plus 18 audio tokens. The planted model is loaded anew
    // below, but its vocabulary and template are the same, so the length holds.
    const int32_t TP = int32_t(prompt.prefix.size() + prompt.suffix.size()) + 18;
    // A run needs room for the whole prompt plus 256 output tokens. At TP + 255 it is refused
    // before a cache exists; at TP + 256 it goes through.
    plant({.script = {kGsHello}}, TP + 255);
    log_.clear();
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log_.contains("granite run: input too long \xE2\x80\x94 18 audio + " + std::to_string(TP - 18) +
                              " prompt tokens leave no room for output within the " + std::to_string(TP + 255) +
                              "-token context (need " + std::to_string(TP + 256) + ")."));
    EXPECT_EQ(s().kv.k, nullptr);
    plant({.script = {kGsHello}}, TP + 256);
    EXPECT_EQ(transcribe(0.5), 0);
    EXPECT_EQ(text(), " hello");
    // The cache is rounded up to a multiple of 256: a need of 300 would give 512. It may thus hold
    // more positions than the requested context allows.
    EXPECT_EQ(s().kv.n_ctx, (TP + 256 + 255) / 256 * 256);
}

// ---- batches

class GraniteSpeechBatch : public GraniteSpeech {
protected:
    // Hides the shared check of the same name and calls it with a further comparison: timestamp
    // kind and the counts of words, segments and speaker segments. An item that was too long is
    // passed over, since it has no transcript to compare.
    void expect_batch_equals_serial(const Items& items, const std::vector<taleverk_status>& want,
                                    const taleverk_run_params& p = run_params()) {
        LmFamilyTest::expect_batch_equals_serial(items, want, p, [&](const tvk::BatchItemResult& r, size_t) {
            if (r.status == TALEVERK_STATUS_AUDIO_TOO_LONG) return;
            EXPECT_EQ(r.returned_timestamp_kind, taleverk_returned_timestamp_kind(session_.get()));
            EXPECT_EQ(r.words.size(), s().words.size());
            EXPECT_EQ(r.segments.size(), s().segments.size());
            EXPECT_EQ(r.speaker_segments.size(), s().speaker_segments.size());
        });
    }
};

// Random weights write no sensible text, and the runs end on the repetition guard with status 19.
// What counts is that each item ends the same way in a batch as alone, even next to an empty one,
// which is refused with status 1.
TEST_F(GraniteSpeechBatch, SeededModelBatchedEqualsSerial) {
    const GraniteSpeechDims d;
    // Single-precision caches: the two roads round alike.
    ASSERT_EQ(load(granite_speech_gguf(d, granite_speech_tensors(d, seeded_weights(5))), 0, 1), 0);
    expect_batch_equals_serial(Items({0.6, 0.0, 1.3, 0.3}), {19, 1, 19, 19});
    // The empty item is counted as well, so the batch cache is laid out for all four.
    EXPECT_EQ(s().kv_batch_items, 4);  // the batched road was taken
}

// Goes through the modes with items of different lengths, so padding one item to another's length
// must not change its text. The cache's item count tells which road was taken, as both give the
// same results.
TEST_F(GraniteSpeechBatch, PlantedItemsModesAndTheSerialRoads) {
    plant({.script = {kGsHello, kGsWorld}});
    expect_batch_equals_serial(Items({0.5, 1.1, 0.2}), {0, 0, 0});
    EXPECT_EQ(s().kv_batch_items, 3);
    // Keeps the tensor pointer from the first batch to show that the second, also of three items,
    // reuses the allocation.
    const causal_lm::KvCache first = s().kv_batch;
    expect_batch_equals_serial(Items({0.4, 1.0, 0.3}), {0, 0, 0});
    EXPECT_EQ(s().kv_batch.k, first.k);  // same batch size and capacity: reused

    plant({.script = {kGsHello, kGsT45, kGsWorld, kGsT82}});
    taleverk_run_params word = run_params();
    word.timestamps = TALEVERK_TIMESTAMPS_WORD;
    expect_batch_equals_serial(Items({0.5, 0.9}), {0, 0}, word);

    plant({.script = {kGsSpeaker1, kGsHello, kGsSpeaker2, kGsWorld}});
    taleverk_run_params speakers = run_params();
    speakers.diarize = TALEVERK_CONTROL_ON;
    expect_batch_equals_serial(Items({0.5, 0.9}), {0, 0}, speakers);

    // The end token first, and a repeating script.
    plant({.script = {kGsEndOfText}});
    expect_batch_equals_serial(Items({0.3, 0.6}), {0, 0});
    std::vector<int32_t> cycle;
    for (int32_t c = 'a'; c <= 'l'; ++c) cycle.push_back(c);
    plant({.script = cycle, .tail = cycle.front()});
    // Status 19 for both: the guard has to work per item within the batch, as it does in a single
    // run.
    expect_batch_equals_serial(Items({0.4, 0.8}), {19, 19});

    // One item, or the decoder's flash attention off: one run per item.
    plant({.script = {kGsHello}});
    expect_batch_equals_serial(Items({0.5}), {0});
    // The count is still 0 on the newly loaded session, so no batch cache was made for one item.
    // The second call has two items and must also leave it at 0, now because flash attention is
    // off.
    EXPECT_EQ(s().kv_batch_items, 0);
    s().dec_flash = false;
    expect_batch_equals_serial(Items({0.5, 0.6}), {0, 0});
    EXPECT_EQ(s().kv_batch_items, 0);
}

// Items that don't fit must fail by themselves with status 17 and leave the others in the batch
// untouched.
TEST_F(GraniteSpeechBatch, TooLongItemsAndKeywordsThatDoNotFitEveryItem) {
    plant({.script = {kGsHello}});
    tvk::granite::Prompt prompt;
    ASSERT_EQ(tvk::granite::build_prompt(m(), nullptr, 1000, prompt), 0);
    const int32_t base = int32_t(prompt.prefix.size() + prompt.suffix.size());
    // Room for 0.5 s (18 audio tokens) but not for 1.5 s (42).
    plant({.script = {kGsHello}}, base + 18 + 256);
    expect_batch_equals_serial(Items({0.5, 1.5, 0.4}), {0, 17, 0});
    // The refused item doesn't push the batch onto the serial road, and it keeps its place in the
    // count.
    EXPECT_EQ(s().kv_batch_items, 3);
    expect_batch_equals_serial(Items({1.5, 1.6}), {17, 17});

    // Keywords that fit the context less 320 but not beside every item's audio: one run per item.
    const char* terms[] = {"Oslo", "Bergen", "Trondheim", "Stavanger"};
    taleverk_run_params p = run_params();
    p.vocabulary = terms;
    p.n_vocabulary = 4;
    ASSERT_EQ(tvk::granite::build_prompt(m(), &p, 1000, prompt), 0);
    ASSERT_GT(prompt.vocab_tokens, 10);
    // Leaves four positions more than the keywords and the 320 held back, so the keywords
    // themselves are accepted. The rest of the prompt, 18 audio tokens and the output no longer
    // fit beside them, and both items end with status 17.
    plant({.script = {kGsHello}}, prompt.vocab_tokens + 320 + 4);
    expect_batch_equals_serial(Items({0.5, 0.6}), {17, 17}, p);
    EXPECT_EQ(s().kv_batch_items, 0);
}

}  // namespace
