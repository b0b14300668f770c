// Legacy ggml Whisper files: the fixed Whisper settings and vocabulary, and
// the map from the file's tensor names to the canonical ones.
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "graph_memory.h"
#include "legacy_tables.h"
#include "log.h"
#include "weights.h"
#include "whisper.h"

namespace tvk::whisper {
namespace {

// Prefix of the log lines written here, also handed to place_weights(); the GGUF loader uses
// "whisper" instead.
constexpr const char* kBin = "whisper-bin";
// The single vocabulary size that special_ids() takes as English-only; any other size gets the
// multilingual layout.
constexpr int32_t kEnglishVocab = 51864;

// The encoder depth picks the name, so a file with 6 audio layers is "whisper-base", or
// "whisper-base.en" when it is not multilingual. A depth outside the list gives plain "whisper"
// and is no error.
std::string variant_name(const WhisperHparams& h, bool multilingual) {
    std::string name;
    switch (h.n_audio_layer) {
        case 4: name = "whisper-tiny"; break;
        case 6: name = "whisper-base"; break;
        case 12: name = "whisper-small"; break;
        case 24: name = "whisper-medium"; break;
        case 32:
            // Depth 32 is shared by several models. The decoder depth is tested before the mel
            // count, so a file with 4 text layers and 128 mels is named turbo and not large-v3.
            name = h.n_text_layer == 4 ? "whisper-large-v3-turbo"
                   : h.n_mels == 128   ? "whisper-large-v3"
                                       : "whisper-large";
            break;
        default: name = "whisper"; break;
    }
    return multilingual ? name : name + ".en";
}

}  // namespace

// The ids follow from the vocabulary size alone, as the file does not name them. In the
// multilingual layout the block from translate on is counted back from the end, because its start
// moves with the number of languages.
SpecialIds special_ids(int32_t n_vocab) {
    SpecialIds s;
    const bool multi = n_vocab != kEnglishVocab;
    s.eot = multi ? 50257 : 50256;
    s.sot = multi ? 50258 : 50257;
    // With 51865 pieces translate is 50358 and timestamp0 50364, so the 1501 timestamps end at
    // 51864, the last id. With 51866 pieces each of these moves up by one. The English layout has
    // translate at 50357 and its timestamps end at 51863.
    s.translate = multi ? n_vocab - 1507 : 50357;
    s.transcribe = s.translate + 1;
    s.solm = s.translate + 2;
    s.prev = s.translate + 3;
    s.nospeech = s.translate + 4;
    s.notimestamps = s.translate + 5;
    s.timestamp0 = s.translate + 6;
    return s;
}

taleverk_status map_legacy_tensor(LegacyMappingState& state, const LegacyTensorName& row) {
    auto& st = state;
    auto it = st.by_name.find(row.legacy);
    if (it == st.by_name.end()) {
        log(TALEVERK_LOG_ERROR, "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
            kBin, row.legacy.c_str(), row.canonical.c_str());
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    const WhisperBinTensor& rec = *it->second;
    // Unused dimensions must be 1 for ggml, so the extents start at 1 and just the recorded ones
    // are overwritten.
    int64_t ne[4] = {1, 1, 1, 1};
    for (int i = 0; i < rec.n_dims && i < 4; ++i) ne[i] = rec.ne[i];
    int n_dims = rec.n_dims;
    if (row.flatten) {
        // A bias recorded with extents 1, 384, 1, 1 becomes one dimension of 384, the shape
        // bind_weights() asks for. The element count is unchanged, so the bytes can be copied as
        // they are.
        ne[0] = rec.ne[0] * rec.ne[1] * rec.ne[2] * rec.ne[3];
        ne[1] = ne[2] = ne[3] = 1;
        n_dims = 1;
    }
    ggml_tensor* t = ggml_new_tensor(st.ctx, static_cast<ggml_type>(rec.type), n_dims, ne);
    if (t == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", kBin, row.canonical.c_str());
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_set_name(t, row.canonical.c_str());
    // The offset and byte count stay those of the file record; the tensor pointer remains valid as
    // long as the weight context does.
    st.loads.push_back({t, rec.offset, rec.nbytes});
    // Remembered under the file's name, so that leftovers can be found after the mapping.
    st.consumed.insert(row.legacy);
    return TALEVERK_STATUS_OK;
}

// Fills the layer number into both names and maps the pair without flattening. Each format must
// hold exactly one %d, since nothing else is passed; layer 3 turns
// "encoder.blocks.%d.attn.query.weight" into "encoder.blocks.3.attn.query.weight". Names beyond
// 159 characters would be cut.
taleverk_status map_legacy_block_tensor(LegacyMappingState& state, const char* legacy_fmt, const char* canonical_fmt,
                                        int layer) {
    char legacy[160], canonical[160];
    std::snprintf(legacy, sizeof legacy, legacy_fmt, layer);
    std::snprintf(canonical, sizeof canonical, canonical_fmt, layer);
    return map_legacy_tensor(state, LegacyTensorName{legacy, canonical, false});
}

// Builds the same settings that read_hparams() takes from GGUF keys. The sizes come from the
// file's header, the rest is fixed because the legacy format does not carry it.
void fill_legacy_hparams(const WhisperBinFile& file, WhisperHParams& hp) {
    const WhisperHparams& h = file.hparams;
    const SpecialIds ids = special_ids(h.n_vocab);
    const bool multi = file.multilingual;
    // Starts from the defaults, so nothing from an earlier use of hp survives, the suppress lists
    // included.
    hp = WhisperHParams{};
    hp.enc_n_layers = h.n_audio_layer;
    hp.enc_d_model = h.n_audio_state;
    hp.enc_n_heads = h.n_audio_head;
    // The header has no feed-forward width; it is four times the model width, so 384 gives 1536.
    // bind_weights() checks the tensors against it.
    hp.enc_ffn_dim = 4 * h.n_audio_state;
    hp.num_mel_bins = h.n_mels;
    hp.max_source_positions = h.n_audio_ctx;
    hp.enc_activation = hp.dec_activation = "gelu";
    hp.dec_n_layers = h.n_text_layer;
    hp.dec_d_model = h.n_text_state;
    hp.dec_n_heads = h.n_text_head;
    hp.dec_ffn_dim = 4 * h.n_text_state;
    hp.max_target_positions = h.n_text_ctx;
    hp.vocab_size = h.n_vocab;
    // The name map has no separate output matrix, so the token embedding serves as the output head
    // too.
    hp.tie_word_embeddings = true;
    hp.scale_embedding = false;
    hp.decoder_start_token_id = hp.sot_token_id = ids.sot;
    hp.no_timestamps_token_id = ids.notimestamps;
    // English files have no task tokens to prompt with; -1 marks these two as unset.
    hp.taleverk_token_id = multi ? ids.transcribe : -1;
    hp.translate_token_id = multi ? ids.translate : -1;
    hp.prev_sot_token_id = ids.prev;
    // Assignment copies the shared table, so the ids appended below do not change it for the next
    // load.
    hp.suppress_tokens = multi ? kSuppressMultilingual : kSuppressEnglish;
    for (int32_t id : {ids.sot, ids.translate, ids.transcribe, ids.solm, ids.prev, ids.nospeech})
        hp.suppress_tokens.push_back(id);
    hp.begin_suppress_tokens = {220, ids.eot};
    hp.fe_type = "mel";
    hp.fe_num_mels = h.n_mels;
    hp.fe_sample_rate = 16000;
    hp.fe_n_fft = hp.fe_win_length = 400;
    hp.fe_hop_length = 160;
    hp.fe_window = "hann_periodic";
    hp.fe_normalize = "whisper_logmel";
    hp.fe_dither = hp.fe_pre_emphasis = hp.fe_f_min = 0.0f;
    hp.fe_f_max = 8000.0f;
    hp.fe_pad_mode = "reflect";
    hp.fe_center = true;
    hp.fe_mel_norm = "slaney";
    hp.chunk_length = 30;
    // 30 s at 16000 Hz are 480000 samples, and at a hop of 160 they give the 3000 frames below.
    // Change these values together.
    hp.n_samples = 480000;
    hp.nb_max_frames = 3000;
    hp.cap_lang_detect = hp.cap_translate = multi;
    hp.cap_timestamps = true;
}

// Gives the tokenizer the file's pieces, then registers the special tokens by text and id. codes
// and lang_ids are output lists and are emptied first. For a multilingual file they run in
// parallel; an English file yields the code "en" and no language id.
taleverk_status install_legacy_vocab(const WhisperBinFile& file, Tokenizer& vocab, std::vector<std::string>& codes,
                                     std::vector<int32_t>& lang_ids) {
    const SpecialIds ids = special_ids(file.hparams.n_vocab);
    if (vocab.set_pieces(file.vocab, -1, ids.eot, ids.eot, -1) != TALEVERK_STATUS_OK)
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    vocab.add_special_token("<|endoftext|>", ids.eot);
    vocab.add_special_token("<|startoftranscript|>", ids.sot);
    vocab.add_special_token("<|startofprev|>", ids.prev);
    vocab.add_special_token("<|nospeech|>", ids.nospeech);
    vocab.add_special_token("<|notimestamps|>", ids.notimestamps);
    codes.clear();
    lang_ids.clear();
    if (file.multilingual) {
        vocab.add_special_token("<|translate|>", ids.translate);
        vocab.add_special_token("<|transcribe|>", ids.transcribe);
        // The count from the file is capped at the table's 100 codes, so a larger one cannot index
        // past its end; zero or less adds no language.
        const int32_t n = std::min<int32_t>(file.n_languages, static_cast<int32_t>(kLanguageCodes.size()));
        for (int32_t i = 0; i < n; ++i) {
            codes.emplace_back(kLanguageCodes[static_cast<size_t>(i)]);
            // Language ids follow sot (50258) in table order: "en" is 50259, "zh" 50260.
            lang_ids.push_back(50259 + i);
            vocab.add_special_token("<|" + codes.back() + "|>", 50259 + i);
        }
    } else {
        codes.emplace_back("en");
    }
    // Both ends count, which makes 1501 tokens in steps of 0.02 s: i = 0 is "<|0.00|>", i = 1500
    // is "<|30.00|>". The longest text has 9 characters and fits the buffer.
    for (int32_t i = 0; i <= 1500; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "<|%.2f|>", i * 0.02);
        vocab.add_special_token(text, ids.timestamp0 + i);
    }
    return TALEVERK_STATUS_OK;
}

// Loads a legacy file in a fixed order: read the header and tensor records, derive settings and
// vocabulary, describe the tensors under canonical names, bind and place them, then fill in the
// data. *out is null until the last step; on an earlier return the unique_ptr destroys the partial
// model.
taleverk_status load_legacy_bin(const char* path, const taleverk_model_load_params* params, taleverk_model** out) {
    if (out == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr || params == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const auto start = std::chrono::steady_clock::now();
    WhisperBinFile file;
    if (taleverk_status st = read_whisper_bin(path, file)) return st;

    auto m = std::make_unique<WhisperModel>();
    m->ops = &whisper_ops();
    m->variant = variant_name(file.hparams, file.multilingual);
    m->backend_name.clear();
    fill_legacy_hparams(file, m->hparams);
    const WhisperHParams& hp = m->hparams;
    if (taleverk_status s = install_legacy_vocab(file, m->vocab, m->language_codes, m->language_token_ids)) return s;

    set_base_capabilities(*m);
    // The base capabilities switch both features on; an English-only file has to take them back.
    if (!file.multilingual) {
        m->capabilities.supports_language_detect = 0;
        m->capabilities.supports_translate = 0;
    }
    m->set_languages(m->language_codes);

    // Room for the tensor descriptors: 15 per encoder layer, 24 per decoder layer, 11 fixed ones
    // and the 2 of the front end, with 98 to spare. A 4 + 4 layer model reserves 267 and uses 169.
    const size_t n_meta = static_cast<size_t>(15 * hp.enc_n_layers + 24 * hp.dec_n_layers + 111);
    m->weight_ctx.reset(graph_context(n_meta * ggml_tensor_overhead()));
    if (!m->weight_ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;

    LegacyMappingState state;
    auto& st = state;
    st.ctx = m->weight_ctx.get();
    st.by_name.reserve(file.tensors.size() * 2);
    // The map points into file.tensors, so that vector must not change while state is in use. A
    // repeated name is refused, as one of the two records would otherwise be dropped.
    for (const WhisperBinTensor& t : file.tensors) {
        if (!st.by_name.emplace(t.name, &t).second) {
            log(TALEVERK_LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", kBin, t.name.c_str());
            return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // The front end's tensors are not among the file's named ones, so they are created here for
    // bind_weights() to find. For 400 points and 80 mels the filterbank is [201, 80].
    ggml_tensor* fb = ggml_new_tensor_2d(st.ctx, GGML_TYPE_F32, hp.fe_n_fft / 2 + 1, hp.fe_num_mels);
    ggml_tensor* win = ggml_new_tensor_1d(st.ctx, GGML_TYPE_F32, hp.fe_n_fft);
    if (fb == nullptr || win == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    ggml_set_name(fb, "frontend.mel_filterbank");
    ggml_set_name(win, "frontend.window");

    for (const LegacyTensorName& row : kFixedRows)
        if (taleverk_status s = map_legacy_tensor(state, row)) return s;
    for (int i = 0; i < hp.enc_n_layers; ++i)
        for (const auto& [legacy, canonical] : kEncoderBlockRows)
            if (taleverk_status s = map_legacy_block_tensor(state, legacy, canonical, i)) return s;
    for (int i = 0; i < hp.dec_n_layers; ++i)
        for (const auto& [legacy, canonical] : kDecoderBlockRows)
            if (taleverk_status s = map_legacy_block_tensor(state, legacy, canonical, i)) return s;
    // Names are unique and consumed holds just names found in the file, so equal sizes mean that
    // each tensor was used. Leftovers are listed by name before the load is refused.
    if (st.consumed.size() != file.tensors.size()) {
        for (const WhisperBinTensor& t : file.tensors)
            if (!st.consumed.contains(t.name))
                log(TALEVERK_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kBin,
                    t.name.c_str());
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }

    // The order matters: binding checks names and shapes first, placing gives the tensors memory,
    // and the file's bytes can be copied only after that.
    if (taleverk_status s = bind_weights(m->weight_ctx.get(), hp, m->weights)) return s;
    if (taleverk_status s = place_weights(*m, params, kBin)) return s;
    if (taleverk_status s = load_whisper_bin_tensors(path, st.loads, "whisper")) return s;

    std::vector<float> window = make_hann_window(hp.fe_n_fft);
    const size_t fb_bytes = file.mel_filters.size() * sizeof(float);
    // The copy below takes the tensor's full size, so both sides must agree: 80 mels by 201 bins
    // are 16080 floats, 64320 bytes.
    if (fb_bytes != ggml_nbytes(fb)) {
        log(TALEVERK_LOG_ERROR, "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kBin, fb_bytes,
            ggml_nbytes(fb));
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(fb, file.mel_filters.data(), 0, fb_bytes);
    const size_t win_bytes = window.size() * sizeof(float);
    if (win_bytes != ggml_nbytes(win)) {
        log(TALEVERK_LOG_ERROR, "%s: hann window size mismatch (have %zu bytes, expected %zu)", kBin, win_bytes,
            ggml_nbytes(win));
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(win, window.data(), 0, win_bytes);
    if (taleverk_status s = configure_frontend(hp, file.mel_filters, window, m->frontend)) return s;

    // Rounded up to at least 1 microsecond, so a loaded model does not report a load time of 0.
    m->load_time_us = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    *out = m.release();
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::whisper
