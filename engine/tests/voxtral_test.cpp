// Voxtral: loading and its refusals, the window geometry, the prompt
// layouts, the encoder, projector and spliced prefill (whole and in chunks)
// against plain loops written here, planted decoders for the stops and the
// budget, and batched runs equal to single runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "batch.h"
#include "batch_items.h"
#include "block_references.h"
#include "causal_lm_reference.h"
#include "family_files.h"
#include "graph_harness.h"
#include "handles.h"
#include "lm_family_test.h"
#include "loaded_model.h"
#include "voxtral_model.h"

using namespace tvk::fixtures;
using namespace tvk_test;
using tvk::voxtral::VoxtralModel;
using tvk::voxtral::VoxtralSession;

namespace {

// Token ids equal to the character codes from `from` to `to`, both ends included: letters('a',
// 'm') gives the 13 ids 97 to 109. The tests turn the same ids back into characters to get the
// expected text.
std::vector<int32_t> letters(char from, char to) {
    std::vector<int32_t> v;
    for (char c = from; c <= to; ++c) v.push_back(c);
    return v;
}

// Fixture for the single-run tests. A test first loads a model through plant(), seeded() or
// load(), then runs it with transcribe() and reads the outcome from the session s(). The helpers
// that load use ASSERT, which returns from the helper alone, so the test body goes on after a
// failed load.
class Voxtral : public LmFamilyTest<VoxtralModel, VoxtralSession> {
protected:
    // Loads a decoder that emits `script` and then `tail`. With the default tail the output ends
    // after the script; with the script's first id as tail it starts over and repeats until
    // something else stops the run. n_ctx 0 leaves the context to the model's own limit.
    void plant(const std::vector<int32_t>& script, int32_t tail = kVxEos, int32_t n_ctx = 0, VoxtralDims d = {}) {
        ASSERT_EQ(load(voxtral_gguf(d, planted_voxtral_tensors(d, script, tail)), n_ctx), 0);
    }
    // Loads pseudo-random weights fixed by `seed`, for comparing numbers. Nothing plants an end
    // token here, so tests on this model can't count on a particular final status.
    void seeded(uint32_t seed = 3) {
        const VoxtralDims d;
        ASSERT_EQ(load(voxtral_gguf(d, voxtral_tensors(d, seeded_weights(seed))), 0, 1), 0);
    }
    // One run over `seconds` of test audio, returning its status unchecked so that callers can
    // also expect refusals. The audio and the parameters are locals and live just for the length
    // of the run.
    taleverk_status transcribe(double seconds, int32_t task = TALEVERK_TASK_TRANSCRIBE, const char* prompt = nullptr,
                               const char* language = nullptr) {
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        p.task = task;
        p.prompt = prompt;
        p.language = language;
        const std::vector<float> a = lm_test_audio(seconds);
        return m().ops->run(session_.get(), a.data(), int32_t(a.size()), &p);
    }
    // Ids of `t` under the loaded model's vocabulary, so a model must be loaded first. The check
    // is an EXPECT because ASSERT can't be used in a function that returns a value.
    std::vector<int32_t> encode(const std::string& t) {
        std::vector<int32_t> ids;
        EXPECT_EQ(tvk::encode(m().vocab, t, ids), 0);
        return ids;
    }
};

// ---- loading

TEST_F(Voxtral, LoadsWithItsCapabilitiesAndLimits) {
    const VoxtralDims d;
    ASSERT_EQ(load(voxtral_gguf(d, voxtral_tensors(d, seeded_weights(1)))), 0);
    EXPECT_EQ(m().features, (1u << 3) | (1u << TALEVERK_FEATURE_INSTRUCT));
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamp_kind, TALEVERK_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.supports_translate, 1);
    // The 464 positions held back are the 16 of prompt overhead plus the 448 of reserved output
    // checked below. That leaves 560 audio tokens, or 280 windows: 22400 ms.
    EXPECT_EQ(caps.max_audio_ms, 80 * (1024 - 464) / 2);  // 80 ms windows of 2 tokens
    EXPECT_STREQ(taleverk_model_variant_string(model_.get()), "voxtral-mini-3b-2507");
    EXPECT_TRUE(m().budget.valid);
    EXPECT_EQ(m().budget.prompt_overhead, 16);
    EXPECT_EQ(m().budget.reserved_output, 448);
    // An 80 ms window yields 2 tokens, hence 40 ms for each.
    EXPECT_DOUBLE_EQ(m().budget.ms_per_audio_token, 40.0);
    EXPECT_EQ(m().budget.kv_elements_per_token, 2u * 1 * 8 * 2);
    const auto& c = m().control_ids;
    // Compared as one list, so a failure prints all six ids side by side.
    EXPECT_EQ(std::vector<int32_t>({c.bos, c.inst, c.begin_audio, c.inst_end, c.transcribe, c.eos}),
              std::vector<int32_t>({kVxBos, kVxInst, kVxBeginAudio, kVxInstEnd, kVxTranscribe, kVxEos}));
    ASSERT_NE(m().weights.dec[1].w.gate_up, nullptr);
    // Gate and up are held in one tensor, so its second dimension is twice the feed-forward width.
    // This is also why a file whose two weights differ in type is refused.
    EXPECT_EQ(m().weights.dec[1].w.gate_up->ne[1], 2 * d.inter);
    EXPECT_EQ(s().kv.n_ctx, 4096);
    const auto g = tvk::voxtral::window_geometry(m().hparams);
    // 1280 samples at 16000 Hz are 80 ms. The 8 mel frames become 4 encoder positions, and the
    // projector joins them in pairs into 2 tokens.
    EXPECT_EQ(g.samples_per_window, 1280);
    EXPECT_EQ(g.frames_per_window, 8);
    EXPECT_EQ(g.tokens_per_window, 2);
    // The count rounds up: sample 1281 opens a second window, while 12800 samples fill exactly 10.
    for (auto [samples, windows] : {std::pair{1, 1}, {1280, 1}, {1281, 2}, {12800, 10}})
        EXPECT_EQ(tvk::voxtral::window_count(samples, g), windows) << samples;
}

TEST_F(Voxtral, OptionalKeysAndTheAudioLimit) {
    const VoxtralDims d;
    const auto tensors = voxtral_tensors(d, seeded_weights(1));
    // One edit of the optional keys with the audio limit and window geometry it must lead to. 464
    // positions leave no room for audio, and 465 leave one token, 40 ms. The three cases without
    // nb_max_frames expect a limit of 0, yet their geometry is still derived: 480000 samples and
    // 3000 frames with no length given, 32000 and 200 for a chunk length of 2 seconds.
    struct Case {
        const char* what;
        Keys keys;
        int64_t max_ms;
        int32_t samples, frames;
    } cases[] = {
        {"464 positions", set_u32("stt.voxtral.decoder.max_position_embeddings", 464), 0, 1280, 8},
        {"465 positions", set_u32("stt.voxtral.decoder.max_position_embeddings", 465), 40, 1280, 8},
        {"no frame count", drop_key("stt.frontend.nb_max_frames"), 0, 1280, 8},
        {"seconds only", [](GgufBuilder& b) { b.remove("stt.frontend.n_samples"); b.remove("stt.frontend.nb_max_frames"); },
         0, 480000, 3000},
        {"chunk length", [](GgufBuilder& b) {
             b.remove("stt.frontend.n_samples");
             b.remove("stt.frontend.nb_max_frames");
             b.u32("stt.frontend.chunk_length", 2);
         }, 0, 32000, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew from the shared tensors, so one case's key edits don't carry over into the
        // next.
        GgufBuilder b = voxtral_gguf(d, tensors);
        c.keys(b);
        ASSERT_EQ(load(b), 0);
        EXPECT_EQ(m().capabilities.max_audio_ms, c.max_ms);
        const auto g = tvk::voxtral::window_geometry(m().hparams);
        EXPECT_EQ(g.samples_per_window, c.samples);
        EXPECT_EQ(g.frames_per_window, c.frames);
    }
    // Swish is the same activation; the tie flag is read for its type only.
    GgufBuilder b = voxtral_gguf(d, tensors);
    b.str("stt.voxtral.decoder.hidden_act", "swish").boolean("stt.voxtral.decoder.tie_word_embeddings", true);
    EXPECT_EQ(load(b), 0);
    // A session record too short for n_ctx leaves it 0.
    taleverk_session_params sp;
    taleverk_session_params_init(&sp);
    // Set after the init call, which fills in the record. n_ctx is given a real value here so that
    // the 0 found below shows it was not read.
    sp.struct_size = 16;
    sp.n_ctx = 100;
    taleverk_session* raw = nullptr;
    ASSERT_EQ(taleverk_session_init(model_.get(), &sp, &raw), 0);
    // Takes ownership at once, so the session is released even if a later check leaves the test
    // early. As a local it also goes before the fixture's model.
    tvk::SessionPtr held(raw);
    EXPECT_EQ(static_cast<VoxtralSession*>(raw)->n_ctx, 0);
}

TEST_F(Voxtral, BrokenFilesAreRefusedWithTheirMessage) {
    const VoxtralDims d;
    const auto tensors = voxtral_tensors(d, seeded_weights(1));
    auto gguf = [&](const std::vector<TensorDesc>& ts) { return voxtral_gguf(d, ts); };
    // The messages quote the vocabulary size, so it is taken from the fixture's piece list and not
    // written out.
    const std::string V = std::to_string(voxtral_vocab_size());
    const std::string enc = "stt.voxtral.encoder.", dec = "stt.voxtral.decoder.", pr = "stt.voxtral.projector.";
    // Replaces one piece and keeps the list's length and order. All ids and the vocabulary size
    // stay valid, so what fails is the lookup of the control token by name.
    auto rename_piece = [](std::string from, std::string to) -> Keys {
        // Captures by value, since the returned edit runs after this helper's arguments are gone.
        return [=](GgufBuilder& b) {
            std::vector<std::string> p = voxtral_pieces();
            for (auto& piece : p)
                if (piece == from) piece = to;
            b.strs("tokenizer.ggml.tokens", p);
        };
    };
    // Changes the declared type and leaves the shape alone, so the type check is what the file
    // runs into.
    auto retype = [](const char* name, ggml_type t) {
        return edit_tensor(name, [t](TensorDesc& x) { x.type = t; });
    };
    // A case edits either the keys or the tensors and leaves the other null. Edits that would trip
    // an earlier check adjust a second key too: a downsample factor of 3 comes with input_dim 24 =
    // 8 * 3, so the width check passes and the refusal comes from 4 positions not dividing by 3.
    // Likewise the audio id outside the vocabulary is the vocabulary size itself, the first id
    // past the end.
    struct Case {
        const char* what;
        Keys keys;
        Tensors edit;
        std::string message;
    } cases[] = {
        {"missing key", drop_key(dec + "rope_theta"), nullptr,
         "voxtral: required KV \"stt.voxtral.decoder.rope_theta\" missing or wrong type"},
        {"mistyped key", set_str(enc + "ffn_dim", "16"), nullptr,
         "voxtral: required KV \"stt.voxtral.encoder.ffn_dim\" missing or wrong type"},
        {"mistyped tie flag", set_u32(dec + "tie_word_embeddings", 1), nullptr,
         "voxtral: optional KV \"stt.voxtral.decoder.tie_word_embeddings\" has wrong type"},
        {"window as signed", [](GgufBuilder& b) { b.i32("stt.frontend.n_samples", 1280); }, nullptr,
         "voxtral: \"stt.frontend.n_samples\" has wrong type"},
        {"encoder zero", set_u32(enc + "max_source_positions", 0), nullptr, "voxtral: encoder hparams must be positive"},
        {"encoder heads", set_u32(enc + "n_heads", 3), nullptr,
         "voxtral: encoder d_model (8) not divisible by n_heads (3)"},
        {"encoder head width", set_u32(enc + "head_dim", 2), nullptr,
         "voxtral: encoder head_dim (2) != d_model/n_heads (4)"},
        {"projector zero", set_u32(pr + "downsample_factor", 0), nullptr, "voxtral: projector hparams must be positive"},
        {"projector width", set_u32(pr + "input_dim", 12), nullptr,
         "voxtral: projector input_dim (12) != enc_d_model*downsample (16)"},
        {"positions and factor", [&](GgufBuilder& b) { b.u32(pr + "downsample_factor", 3).u32(pr + "input_dim", 24); },
         nullptr, "voxtral: max_source_positions (4) not divisible by downsample (3)"},
        {"decoder zero", set_u32(dec + "intermediate_size", 0), nullptr, "voxtral: decoder hparams must be positive"},
        {"decoder heads", set_u32(dec + "n_kv_heads", 3), nullptr, "voxtral: n_heads (2) not divisible by n_kv_heads (3)"},
        {"decoder act", set_str(dec + "hidden_act", "gelu"), nullptr,
         "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder act", set_str(enc + "activation", "relu"), nullptr,
         "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
        {"projector act", set_str(pr + "hidden_act", "silu"), nullptr,
         "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
        {"front-end type", set_str("stt.frontend.type", "fbank"), nullptr, "voxtral: unsupported frontend type \"fbank\""},
        {"audio id outside", set_u32("stt.voxtral.audio_token_id", uint32_t(voxtral_vocab_size())), nullptr,
         "voxtral: stt.voxtral.audio_token_id (" + V + ") is outside the vocabulary (vocab_size " + V + ")"},
        {"vocabulary size", set_u32(dec + "vocab_size", 300), nullptr,
         "voxtral: tokenizer vocab (" + V + ") != decoder vocab_size (300)"},
        {"no end token", drop_key("tokenizer.ggml.eos_token_id"), nullptr, "voxtral: GGUF tokenizer has no eos_token_id"},
        {"no transcribe piece", rename_piece("[TRANSCRIBE]", "[TRANSCRIPT]"), nullptr,
         "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
        {"no begin piece", rename_piece("[BEGIN_AUDIO]", "[AUDIO_START]"), nullptr,
         "voxtral: control token \"[BEGIN_AUDIO]\" not in tokenizer"},
        {"no bos", drop_key("tokenizer.ggml.bos_token_id"), nullptr, "voxtral: tokenizer missing bos/eos id"},
        {"missing head", nullptr, drop_tensor("dec.output.weight"), "voxtral: missing tensor \"dec.output.weight\""},
        {"missing key bias", nullptr, drop_tensor("enc.blocks.1.attn.v.bias"),
         "voxtral: missing tensor \"enc.blocks.1.attn.v.bias\""},
        {"quantised stem", nullptr, retype("enc.conv.1.weight", GGML_TYPE_BF16),
         "voxtral: tensor \"enc.conv.1.weight\" type mismatch"},
        {"half positions", nullptr, retype("enc.pos_emb.weight", GGML_TYPE_F16),
         "voxtral: tensor \"enc.pos_emb.weight\" type mismatch"},
        {"wrong shape", nullptr, edit_tensor("proj.linear_1.weight", [](TensorDesc& t) { t.ne = {8, 16}; }),
         "voxtral: tensor \"proj.linear_1.weight\" shape mismatch: expected ne[0]=16, got 8"},
        {"positions rows", nullptr, edit_tensor("enc.pos_emb.weight", [](TensorDesc& t) { t.ne = {8, 5}; }),
         "voxtral: tensor \"enc.pos_emb.weight\" shape mismatch"},
        {"gate and up differ", nullptr, retype("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16),
         "voxtral: ffn gate/up dtype mismatch at layer 1 (0 vs 1)"},
        {"filterbank size", [](GgufBuilder& b) { b.tensor({"frontend.mel_filterbank", GGML_TYPE_F32, {7}, {}}); },
         nullptr, "voxtral: tensor \"frontend.mel_filterbank\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same unedited tensors and overwrites the same file.
        expect_refused(write_edited(dir_.file("b.gguf"), tensors, gguf, c.edit, c.keys), c.message, c.what);
    }
}

// ---- prompt

TEST_F(Voxtral, InstructionsAndPromptLayouts) {
    // Inputs of build_instruction with the text and return value expected. A return of false means
    // that there is no instruction and the transcription layout applies. A language code without a
    // known name, such as en-US, goes into the sentence as it is; a null or empty target means
    // English.
    struct Instr {
        int32_t task;
        const char *target, *prompt;
        bool instruct;
        std::string text;
    } instrs[] = {
        {TALEVERK_TASK_TRANSLATE, "hi", nullptr, true, "Translate this to Hindi."},
        {TALEVERK_TASK_TRANSLATE, "pt", nullptr, true, "Translate this to Portuguese."},
        {TALEVERK_TASK_TRANSLATE, "en-US", nullptr, true, "Translate this to en-US."},
        {TALEVERK_TASK_TRANSLATE, nullptr, nullptr, true, "Translate this to English."},
        {TALEVERK_TASK_TRANSLATE, "", nullptr, true, "Translate this to English."},
        {TALEVERK_TASK_INSTRUCT, nullptr, "Summarise it", true, "Summarise it"},
        {TALEVERK_TASK_INSTRUCT, nullptr, nullptr, false, ""},
        {TALEVERK_TASK_TRANSCRIBE, "de", "ignored", false, ""},
    };
    for (const Instr& c : instrs) {
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        p.task = c.task;
        p.target_language = c.target;
        p.prompt = c.prompt;
        // Starts non-empty, so the cases that expect "" show that the builder clears the output
        // even when it returns false.
        std::string text = "left over";
        EXPECT_EQ(tvk::voxtral::build_instruction(&p, text), c.instruct) << c.text;
        EXPECT_EQ(text, c.text);
    }

    const VoxtralDims d;
    ASSERT_EQ(load(voxtral_gguf(d, voxtral_tensors(d, seeded_weights(1)))), 0);
    // The part shared by all layouts below: three control tokens, then one audio placeholder for
    // each of the 4 audio tokens asked for. The prefill later puts the projected audio in the
    // placeholders' positions.
    const std::vector<int32_t> head = {kVxBos, kVxInst, kVxBeginAudio, kVxAudio, kVxAudio, kVxAudio, kVxAudio};
    auto cat = [](std::vector<int32_t> a, const std::vector<int32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Reused for all the builds, so a builder that appended to the old ids instead of replacing
    // them would fail the comparisons.
    tvk::voxtral::Prompt pr;
    ASSERT_EQ(tvk::voxtral::build_transcription_prompt(m(), nullptr, 4, pr), 0);
    EXPECT_EQ(pr.ids, cat(head, {kVxInstEnd, kVxTranscribe}));
    // Prefix and suffix are the counts on either side of the audio, so prefix + audio + suffix
    // must equal the number of ids: 3 + 4 + 2 = 9 here. The splice finds the audio rows from these
    // counts.
    EXPECT_EQ(pr.prefix, 3);
    EXPECT_EQ(pr.suffix, 2);
    // An empty language is treated like none: no "lang:" text is added.
    ASSERT_EQ(tvk::voxtral::build_transcription_prompt(m(), "", 4, pr), 0);
    EXPECT_EQ(pr.suffix, 2);
    ASSERT_EQ(tvk::voxtral::build_transcription_prompt(m(), "de", 4, pr), 0);
    // The language hint is ordinary text, encoded between the end of the instruction block and the
    // transcribe token. It lengthens the suffix and leaves the prefix at 3.
    const auto lang = encode("lang:de");
    EXPECT_EQ(pr.ids, cat(cat(head, {kVxInstEnd}), cat(lang, {kVxTranscribe})));
    EXPECT_EQ(pr.suffix, int32_t(lang.size()) + 2);
    ASSERT_EQ(tvk::voxtral::build_instruction_prompt(m(), "Translate this to Hindi.", 4, pr), 0);
    const auto instr = encode("Translate this to Hindi.");
    // An instruction stands inside the instruction block, before its end token, and no transcribe
    // token follows. That makes the suffix the text plus one.
    EXPECT_EQ(pr.ids, cat(cat(head, instr), {kVxInstEnd}));
    EXPECT_EQ(pr.suffix, int32_t(instr.size()) + 1);
    // Text naming a control piece is refused, and so is the run.
    EXPECT_NE(tvk::voxtral::build_instruction_prompt(m(), "say [INST] now", 4, pr), 0);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "voxtral: failed to encode instruction text"));
    EXPECT_NE(transcribe(0.1, TALEVERK_TASK_INSTRUCT, "say [INST] now"), 0);
}

// ---- encoder, projector and prefill against plain loops

// The projected audio tokens of window j of the session's mel, [tokens][hidden].
Vec reference_window(const VoxtralModel& m, const Vec& mel, int32_t n_frames, int32_t j) {
    const auto& h = m.hparams;
    const auto& w = m.weights;
    // F is the mel frames in one window and P the encoder positions, half as many: 8 and 4 for the
    // test model.
    const int M = h.num_mel_bins, d = h.enc_d_model, F = 2 * h.max_source_positions, P = F / 2;
    Vec x(size_t(M) * F);
    for (int b = 0; b < M; ++b)
        for (int t = 0; t < F; ++t) x[size_t(b) * F + t] = mel[size_t(b) * n_frames + size_t(j * F + t)];
    // The result is [P][d], stored row after row.
    const Vec z = reference_audio_encoder(w, w.ln_post_w, w.ln_post_b, x, M, F, d, h.enc_n_heads, h.enc_ffn_dim);
    // ds neighbouring frames, earliest first, per token.
    const int ds = h.downsample_factor, n = P / ds, H = h.hidden_size;
    // Reading ds rows of width d as one row of width d * ds joins the neighbouring frames without
    // moving data: 4 rows of 8 become 2 rows of 16. This holds because max_source_positions
    // divides by ds, which loading enforces.
    Vec y = ref_linear(z, d * ds, n, host(w.proj1), H, nullptr);
    for (float& e : y) e = gelu_erf(e);
    return ref_linear(y, H, n, host(w.proj2), H, nullptr);
}

// Logits after the last prompt position, the audio rows spliced in after the prefix.
Vec reference_prefill(const VoxtralModel& m, const tvk::voxtral::Prompt& pr, const Vec& audio) {
    const auto& h = m.hparams;
    // The audio count follows from the prompt alone: all ids less prefix and suffix.
    const int H = h.hidden_size, N = int(pr.ids.size()) - pr.prefix - pr.suffix;
    const Vec E = host(m.weights.token_embd);
    Vec x;
    for (size_t i = 0; i < pr.ids.size(); ++i) {
        // Position relative to the first audio row: negative inside the prefix, N or more inside
        // the suffix. With prefix 3 and N 6, positions 3 to 8 take audio rows 0 to 5, and the
        // embedding of the placeholder id is not used.
        const int64_t j = int64_t(i) - pr.prefix;
        if (j >= 0 && j < N)
            x.insert(x.end(), audio.begin() + j * H, audio.begin() + (j + 1) * H);
        else
            x.insert(x.end(), E.begin() + size_t(pr.ids[i]) * H, E.begin() + size_t(pr.ids[i] + 1) * H);
    }
    // Shape values shared by all the decoder layers; the weights come from the layer list passed
    // along with it.
    const DecoderLayerRef proto{H, h.n_heads, h.n_kv_heads, h.head_dim, h.intermediate_size, h.rms_norm_eps,
                                h.rope_theta};
    return reference_last_logits(m.weights.dec, proto, x, int(pr.ids.size()), m.weights.output_norm, m.weights.output);
}

// The stages are compared one after another: encoder with projector, window by window, then the
// prefill in one graph, then in chunks. Later stages use the session's own audio rows as input, so
// an encoder difference doesn't show up again as a prefill one.
TEST_F(Voxtral, EncoderProjectorAndPrefillEqualPlainLoops) {
    seeded();
    // 0.2 s is 3200 samples, which is 2.5 windows and so rounds up to 3. The status may be any
    // that isn't negative, as the random weights decide how the decoding ends.
    ASSERT_GE(transcribe(0.2), 0);  // three windows
    // The mel has 16 bins, so its size over 16 is the frame count used as the row stride.
    const int32_t frames = int32_t(s().mel.size() / 16), tpw = 2, H = 16;
    ASSERT_EQ(s().audio_embeddings.size(), size_t(3 * tpw * H));
    for (int32_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        const Vec want = reference_window(m(), s().mel, frames, j);
        const Vec got(s().audio_embeddings.begin() + j * tpw * H, s().audio_embeddings.begin() + (j + 1) * tpw * H);
        EXPECT_LT(max_abs_diff(got, want), 2e-4f);
    }
    // The encoder graph with plain attention gives the same tokens.
    const Vec flash = s().audio_embeddings;
    s().flash_encoder = false;
    ASSERT_GE(transcribe(0.2), 0);
    EXPECT_LT(max_abs_diff(s().audio_embeddings, flash), 1e-5f);

    // The prefill, flash and plain, whole or last row, then in chunks of 3 and 5.
    tvk::voxtral::Prompt pr;
    // 6 audio tokens to match the 3 windows just encoded.
    ASSERT_EQ(tvk::voxtral::build_transcription_prompt(m(), "de", 6, pr), 0);
    const Vec want = reference_prefill(m(), pr, s().audio_embeddings);
    const int32_t T = int32_t(pr.ids.size());
    for (bool use_flash : {false, true})
        for (bool last_only : {false, true}) {
            SCOPED_TRACE(std::to_string(use_flash) + std::to_string(last_only));
            // Created with no_alloc: the 16 MiB hold tensor and graph records, and the scheduler
            // provides the data buffers.
            tvk::ContextPtr ctx(ggml_init(ggml_init_params{16 << 20, nullptr, true}));
            auto g = tvk::voxtral::build_prefill_graph(ctx.get(), m().weights, m().hparams, s().kv, T, 6, pr.prefix,
                                                       pr.suffix, use_flash, last_only);
            ASSERT_NE(g.graph, nullptr);
            // The scheduler still holds the allocation of the graph before, so it is reset before
            // a new one is allocated.
            ggml_backend_sched_reset(s().sched.get());
            ASSERT_TRUE(ggml_backend_sched_alloc_graph(s().sched.get(), g.graph));
            // Inputs can be written only after allocation, since until then the tensors have no
            // buffer.
            ggml_backend_tensor_set(g.input_ids, pr.ids.data(), 0, pr.ids.size() * 4);
            ggml_backend_tensor_set(g.enc_out, s().audio_embeddings.data(), 0, s().audio_embeddings.size() * 4);
            std::vector<int32_t> pos(static_cast<size_t>(T));
            for (int i = 0; i < T; ++i) pos[size_t(i)] = i;
            ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
            // Half-precision values for T rows of T columns, hence 2 bytes an element in the
            // upload below.
            std::vector<ggml_fp16_t> mask(size_t(T) * T);
            causal_lm::prefill_mask(mask.data(), T, T, 0);
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
            ASSERT_EQ(ggml_backend_sched_graph_compute(s().sched.get(), g.graph), GGML_STATUS_SUCCESS);
            // Room for one row of logits, read from offset 0. Both settings of last_only must
            // therefore leave the last position's row there.
            Vec logits(static_cast<size_t>(voxtral_vocab_size()));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * 4);
            EXPECT_LT(max_abs_diff(logits, want), 5e-4f);
        }
    // The audio fills positions 3 to 8. Chunks of 3 fall exactly on its borders, so no chunk mixes
    // text and audio; chunks of 5 cross both borders; 64 takes the whole prompt at once.
    for (int32_t chunk : {3, 5, 64}) {
        SCOPED_TRACE(chunk);
        // Cleared so that the message of an earlier chunk size can't satisfy the check.
        log_.clear();
        Vec logits;
        ASSERT_EQ(tvk::voxtral::prefill_chunked(s(), m(), pr, 6, chunk, logits), 0);
        EXPECT_LT(max_abs_diff(logits, want), 5e-4f);
        // All prompt positions must be in the cache, or decoding would go on from the wrong place.
        EXPECT_EQ(s().kv.n_filled, T);
        // Division rounded up for a short last chunk: 14 tokens in chunks of 5 would give (14 + 4)
        // / 5 = 3.
        const int n = (T + chunk - 1) / chunk;
        EXPECT_TRUE(log_.has(TALEVERK_LOG_DEBUG, "voxtral prefill: " + std::to_string(T) + " tokens in " +
                                                     std::to_string(n) + " chunks of " + std::to_string(chunk)));
    }
}

TEST_F(Voxtral, ChunkedPrefillGivesTheWholePrefillsTranscript) {
    seeded();
    // 0.3 s is 4 windows and 8 audio tokens, so with the 3 prefix and 2 suffix tokens there are 13
    // positions to split.
    expect_chunked_prefill_like_whole([&] { return transcribe(0.3); }, "voxtral");
}

TEST_F(Voxtral, DumpsKeepTheResult) {
    plant({kVxHei, kVxVerden});
    // The names follow the data from the mel input through encoder, projector, token embeddings
    // and the audio splice to the raw logits.
    expect_dumps_keep_run_result(
        {"enc.mel.in", "enc.block.0.out", "enc.out", "proj.out", "dec.token_emb", "dec.audio_injected",
         "dec.block.1.out", "dec.logits_raw"});
}

TEST_F(Voxtral, GraphBuildersRefuseBadGeometry) {
    seeded();
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{16 << 20, nullptr, true}));
    const auto& w = m().weights;
    const auto& h = m().hparams;
    // Calls that a builder must refuse by returning a null graph and logging the reason. The other
    // arguments are chosen to be consistent, so the named check is the one reached: the
    // uninitialised cache comes with 3 + 6 + 2 = 11 matching positions, and the chunk of 4 over a
    // span of 3 has segments 1 + 3 + 0 that do add up.
    struct Case {
        // A callable, so the builder runs inside the loop, where the trace names the case.
        std::function<ggml_cgraph*()> build;
        std::string message;
    } cases[] = {
        {[&] { return tvk::voxtral::build_encoder_graph(ctx.get(), w, h, 7, true).graph; },
         "voxtral encoder: invalid n_mel_frames=7 (must be positive even)"},
        {[&] { return tvk::voxtral::build_encoder_graph(ctx.get(), w, h, 6, true).graph; },
         "voxtral encoder: T_enc=3 != max_source_positions=4 (mel must be padded to 8 frames)"},
        {[&] { return tvk::voxtral::build_encoder_graph_batched(ctx.get(), w, h, 8, 2, false).graph; },
         "voxtral encoder(batched): invalid arg (n_mel_frames=8, n_chunks=2, use_flash=0)"},
        {[&] { return tvk::voxtral::build_encoder_graph_batched(ctx.get(), w, h, 10, 2, true).graph; },
         "voxtral encoder(batched): T_enc=5 != max_source_positions=4"},
        {[&] { return tvk::voxtral::build_prefill_graph(ctx.get(), w, h, s().kv, 12, 6, 3, 2, true, true).graph; },
         "voxtral decoder: prefix(3)+T_enc(6)+suffix(2) != T_prompt(12)"},
        {[&] { return tvk::voxtral::build_prefill_graph(ctx.get(), w, h, causal_lm::KvCache{}, 11, 6, 3, 2, true, true).graph; },
         "voxtral decoder: kv_cache not initialized"},
        {[&] { return tvk::voxtral::build_prefill_chunk_graph(ctx.get(), w, h, s().kv, 4, 3, 1, 3, 0, true, true).graph; },
         "voxtral decoder: invalid chunk (T_chunk=4 max_n_kv=3)"},
        {[&] { return tvk::voxtral::build_prefill_chunk_graph(ctx.get(), w, h, s().kv, 4, 8, 1, 1, 1, true, true).graph; },
         "voxtral decoder: chunk segments 1+1+1 != T_chunk(4)"},
        {[&] { return tvk::voxtral::build_step_graph(ctx.get(), w, h, s().kv, 8192, true).graph; },
         "voxtral step: max_n_kv=8192 exceeds kv_cache.n_ctx=4096"},
        {[&] { return tvk::voxtral::build_step_graph_batched(ctx.get(), w, h, s().kv, 64, 2, true).graph; },
         "voxtral step(batched): invalid arg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.build(), nullptr);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.message));
    }
}

// ---- planted decoders

TEST_F(Voxtral, PlantedTranscriptsInstructionsAndTheirSegment) {
    // `raw` keeps the space that the first piece brings along, and `full` has it trimmed. An end
    // token at once is a success with empty text.
    struct Case {
        const char* what;
        std::vector<int32_t> script;
        int32_t task;
        const char* prompt;
        std::string full, raw;
    } cases[] = {
        {"transcription", {kVxHei, kVxVerden, kVxDot}, TALEVERK_TASK_TRANSCRIBE, nullptr, "Hei verden.", " Hei verden."},
        {"translation", {kVxVerden, kVxDot}, TALEVERK_TASK_TRANSLATE, nullptr, "verden.", " verden."},
        {"instruction", {kVxHei}, TALEVERK_TASK_INSTRUCT, "Who speaks?", "Hei", " Hei"},
        {"end at once", {kVxEos}, TALEVERK_TASK_TRANSCRIBE, nullptr, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plant(c.script, kVxEos, 1000);
        ASSERT_EQ(transcribe(0.7, c.task, c.prompt), 0);
        EXPECT_EQ(text(), c.full);
        EXPECT_EQ(raw(), c.raw);
        // There is one segment for the whole recording, even when the text is empty.
        ASSERT_EQ(s().segments.size(), 1u);
        EXPECT_EQ(s().segments[0].text, c.full);
        // The segment ends with the audio and not with the padded windows: 0.7 s takes 9 windows,
        // which would be 720 ms.
        EXPECT_EQ(s().segments[0].t1_ms, 700);
        EXPECT_EQ(s().output_truncated, 0);
        EXPECT_EQ(s().kv.n_ctx, 4096);  // n_ctx 1000 needs 1000: the first cache stays
    }
}

TEST_F(Voxtral, BudgetRepetitionAndContextStops) {
    // 13 different letters, each decoding to one character, so the text's length equals the number
    // of tokens generated.
    const std::vector<int32_t> cycle = letters('a', 'm');
    const std::string block(cycle.begin(), cycle.end());
    {
        // The first letter as tail closes the cycle, so the decoder has no end of its own.
        plant(cycle, cycle.front());
        EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_OUTPUT_REPETITION);
        // The repeated copies are cut and one block stays.
        EXPECT_EQ(text(), block);
        EXPECT_EQ(s().output_repetition, 1);
        // A repetition stop sets the truncated flag as well, but the budget warning must stay out
        // of the log.
        EXPECT_EQ(s().output_truncated, 1);
        EXPECT_FALSE(log_.contains("output truncated"));
    }
    // With the guard on, the cycle would stop as a repetition long before any budget. The reset
    // follows each change of the variable so that the new setting takes effect.
    setenv("TALEVERK_NO_REPETITION_GUARD", "1", 1);
    tvk::reset_repetition_guard_for_testing();
    // `tokens` is the expected output length; 0 means that it is worked out from the context, as
    // max_pos less the prompt.
    struct Case {
        const char* what;
        double seconds;
        int32_t task;
        int32_t max_pos;
        size_t tokens;
    } cases[] = {
        // 14 audio tokens: the floor of 448.
        {"short audio", 0.5, TALEVERK_TASK_TRANSCRIBE, 1024, 448},
        // 226 windows, 452 audio tokens: the budget follows the audio.
        {"long audio", 18.05, TALEVERK_TASK_TRANSCRIBE, 1024, 452},
        // An instruction runs to the context, past the first 1024-position step span.
        {"instruction", 0.5, TALEVERK_TASK_INSTRUCT, 1200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VoxtralDims d;
        d.max_pos = c.max_pos;
        plant(cycle, cycle.front(), 0, d);
        log_.clear();
        EXPECT_EQ(transcribe(c.seconds, c.task, "Go"), TALEVERK_STATUS_OUTPUT_TRUNCATED);
        // Length of the instruction prompt: 3 prefix tokens, 14 audio tokens for 0.5 s (7
        // windows), the text and the end of the instruction block. It matters just for the case
        // whose length is worked out.
        const size_t T = 3 + 14 + encode("Go").size() + 1;
        const size_t want = c.tokens > 0 ? c.tokens : size_t(c.max_pos) - T;
        EXPECT_EQ(text().size(), want);
        // The start is compared too, so output of the right length but wrong content fails.
        EXPECT_EQ(text().substr(0, block.size()), block);
        EXPECT_EQ(s().output_truncated, 1);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN, "voxtral run: output truncated at " + std::to_string(want) +
                                                    " tokens \xE2\x80\x94 decode reached the generation budget before "
                                                    "end-of-stream; the transcript may be incomplete."));
    }
    // The environment belongs to the whole process, so the guard is put back for the tests that
    // follow.
    unsetenv("TALEVERK_NO_REPETITION_GUARD");
    tvk::reset_repetition_guard_for_testing();
    // 3 + 14 + 2 prompt positions and 448 reserved need 467.
    plant({kVxHei}, kVxEos, 466);
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "voxtral run: input too long \xE2\x80\x94 14 audio tokens + 5 prompt exceed the 466-token context "
                         "(need 467 incl. generation reserve). Shorten the audio (see taleverk_capabilities.max_audio_ms) "
                         "or split it into segments."));
    // 3 + 14 + 2 + 448 = 467 exactly: a prompt that fills the context with its reserve is still
    // accepted.
    plant({kVxHei}, kVxEos, 467);
    EXPECT_EQ(transcribe(0.5), 0);
    EXPECT_EQ(text(), "Hei");
    // Asks to stop at the first poll. It stays set on this session, so it comes last.
    s().abort_callback = [](void*) { return true; };
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_ABORTED);
}

// ---- batched runs


class VoxtralBatch : public Voxtral {
protected:
    // The batch through the operations table, then each item alone; a
    // negative wanted status stands for any.
    void expect_batch_equals_serial(const Items& items, const std::vector<taleverk_status>& want,
                                    int32_t task = TALEVERK_TASK_TRANSCRIBE) {
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        p.task = task;
        // Used when the task is an instruction; the transcription and translation layouts ignore
        // it.
        p.prompt = "Go";
        // The qualified name is needed because this method hides the base class's one. Open
        // statuses are filled in from single runs before the batch starts, and the callback then
        // compares a batch record with what the session holds after the same item ran alone.
        LmFamilyTest::expect_batch_equals_serial(items, with_single_run_statuses(session_.get(), items, &p, want), p,
                                                 [&](const tvk::BatchItemResult& r, size_t) {
                                                     expect_item_like_session(r, s());
                                                 });
    }
};

TEST_F(VoxtralBatch, SeededModelBatchedEqualsSerial) {
    seeded();
    // Items of 3, 0, 5 and 2 windows, so the batch has to cope with unequal prompt lengths. The
    // silent item of no samples has the fixed status 1, while the random weights decide the
    // others.
    expect_batch_equals_serial(Items({0.2, 0.0, 0.35, 0.1}), {-1, 1, -1, -1});
    // The empty item counts too.
    EXPECT_EQ(s().kv_batch_items, 4);  // the batched road was taken
    EXPECT_EQ(s().kv_batch_capacity, 1024);
    // Guards against the comparison passing because both sides are empty.
    EXPECT_FALSE(s().batch_results[0].raw_text.empty());
}

TEST_F(VoxtralBatch, PlantedItemsWithStopsAndTooLongOnes) {
    plant({kVxHei, kVxVerden, kVxDot});
    // An empty item between the others must not shift their results.
    expect_batch_equals_serial(Items({0.5, 1.0, 0.0, 0.1}), {0, 0, 1, 0});
    expect_batch_equals_serial(Items({0.3, 0.6}), {0, 0}, TALEVERK_TASK_TRANSLATE);

    const std::vector<int32_t> cycle = letters('a', 'm');
    plant(cycle, cycle.front());
    // 19 is the repetition status and, with the guard off below, 18 the truncated one: the single
    // runs on the same cycle end that way.
    expect_batch_equals_serial(Items({0.5, 0.2}), {19, 19});
    setenv("TALEVERK_NO_REPETITION_GUARD", "1", 1);
    tvk::reset_repetition_guard_for_testing();
    expect_batch_equals_serial(Items({0.5, 0.4}), {18, 18});
    unsetenv("TALEVERK_NO_REPETITION_GUARD");
    tvk::reset_repetition_guard_for_testing();

    // 500 positions hold 5 + N + 448 for N up to 46 (23 windows, 1.84 s).
    plant({kVxHei}, kVxEos, 500);
    // 2.0 s is 25 windows and 50 audio tokens: 5 + 50 + 448 = 503 is over the 500. That item is
    // refused on its own and its neighbours still succeed.
    expect_batch_equals_serial(Items({0.5, 2.0, 1.0}), {0, 17, 0});
    EXPECT_TRUE(log_.contains("voxtral run_batch: utterance 1 input too long"));
    // The refused item didn't send the batch to single runs: the cache was made for all three.
    EXPECT_EQ(s().kv_batch_items, 3);
    // Emptied so that the records checked below must come from the next call.
    s().batch_results.clear();
    const Items none({0.0, 0.0});
    // A batch of empty items alone succeeds as a call and still leaves a record for each item.
    // Null parameters are accepted.
    ASSERT_EQ(m().ops->run_batch(session_.get(), none.ptrs.data(), none.counts.data(), 2, nullptr), 0);
    ASSERT_EQ(s().batch_results.size(), 2u);
    EXPECT_EQ(s().batch_results[0].status, 1);
    EXPECT_EQ(s().batch_results[1].status, 1);
}

TEST_F(VoxtralBatch, TheSerialRoads) {
    // The context of 500 makes items of 2.0 and 2.5 s too long: they need 50 and 64 audio tokens
    // besides the 448 reserved.
    plant({kVxHei, kVxVerden}, kVxEos, 500);
    // Each road is told by the single run's message for a too-long item.
    auto serial_road = [&](const Items& items, int32_t task = TALEVERK_TASK_TRANSCRIBE) {
        log_.clear();
        expect_batch_equals_serial(items, std::vector<taleverk_status>(items.ptrs.size(), 17), task);
        EXPECT_FALSE(log_.contains("voxtral run_batch: utterance"));
    };
    // A batch of one.
    serial_road(Items({2.0}));
    serial_road(Items({2.0, 2.5}), TALEVERK_TASK_INSTRUCT);
    // The batched encoder graph exists with flash attention only and refuses to build without it.
    // Each switch is set back before the next is tried, so a single condition at a time accounts
    // for the serial road.
    s().flash_encoder = false;
    serial_road(Items({2.0, 2.5}));
    s().flash_encoder = true;
    s().flash_decoder = false;
    serial_road(Items({2.0, 2.5}));
    s().flash_decoder = true;
    with_dumps(dir_.file("dumps"), [&] { serial_road(Items({2.0, 2.5})); });
    // An item of more audio tokens than a prefill chunk.
    setenv("TALEVERK_PREFILL_CHUNK", "40", 1);
    log_.clear();
    expect_batch_equals_serial(Items({0.5, 2.0}), {0, 17});
    unsetenv("TALEVERK_PREFILL_CHUNK");
    EXPECT_TRUE(log_.has(TALEVERK_LOG_DEBUG, "voxtral run_batch: utterance 1 needs >= 50 prompt tokens (> 40) "
                                             "\xE2\x80\x94 running the batch serially so prefill can chunk"));
    // An abort leaves no records.
    s().batch_results.clear();
    // Set last, as every later run on this session would stop too.
    s().abort_callback = [](void*) { return true; };
    const Items two({0.5, 0.5});
    EXPECT_EQ(m().ops->run_batch(session_.get(), two.ptrs.data(), two.counts.data(), 2, nullptr),
              TALEVERK_STATUS_ABORTED);
    EXPECT_TRUE(s().batch_results.empty());
}

}  // namespace
