// The Canary run: session and cache, prompts, the encoder pass, the cross
// keys and values, greedy decoding and the result.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <limits>
#include <string>

#include "arch/parakeet/run.h"
#include "batch.h"
#include "canary.h"
#include "debug.h"
#include "graph_memory.h"
#include "graphs.h"
#include "log.h"
#include "run_internal.h"
#include "tokenizer/prompt.h"
#include "graph_threads.h"

namespace tvk::canary {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The status comes straight back, so an error path can log and return in one statement. With no
// extra arguments the overload below wins, since a non-template function is preferred over a
// template on an equal match.
taleverk_status fail(const CanaryModel& m, taleverk_status st, const char* fmt, auto... args) {
    family_log(m, TALEVERK_LOG_ERROR, fmt, args...);
    return st;
}

// A ready message is passed as an argument of "%s", so a percent sign inside it is printed and not
// read as a conversion.
taleverk_status fail(const CanaryModel& m, taleverk_status st, const char* msg) {
    family_log(m, TALEVERK_LOG_ERROR, "%s", msg);
    return st;
}

// Precision 1 keeps the cache in F32, and any other value selects F16.
ggml_type kv_type_of(int32_t precision) { return precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

}  // namespace

// Shared code words its messages for "canary", and this swaps in the model's own tag. With the tag
// "cohere", "canary run: x" becomes "cohere run: x", because text + 6 keeps everything after the
// six letters. A text shorter than that fails strncmp first, so text[6] is not read beyond its
// end.
std::string family_text(const CanaryModel& m, const char* text) {
    // "canary run: ..." or "canary: ...", not a name that only begins so ("canary_qwen run: ...").
    const bool canary_named = std::strncmp(text, "canary", 6) == 0 && (text[6] == ' ' || text[6] == ':');
    if (m.tag == "canary" || !canary_named) return text;
    return m.tag + (text + 6);
}

// Formatting comes first and the name is replaced afterwards, so the caller's format has to begin
// with the "canary" wording for the tag to appear. Messages longer than the buffer are cut by
// vsnprintf, not overrun.
void family_log(const CanaryModel& m, int32_t level, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log(level, "%s", family_text(m, buf).c_str());
}

// ---- session and cache

CanarySession::~CanarySession() {
    kv_cache_free(kv);
    release_compute();
}

// In run() this decides how tokens are stepped: true builds one fixed-size step graph and reuses
// it, false builds a graph for each token.
bool accelerator_kind(int32_t kind) {
    return kind == kKindMetal || kind == kKindVulkan || kind == kKindCuda || kind == kKindRocm || kind == kKindSycl ||
           kind == kKindGpu;
}

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    return init_context_for(canary_ops(), model, params, out);
}

// The ops table is a parameter, so a family that shares this session type can start it with its
// own table; init_context passes the one from canary_ops().
taleverk_status init_context_for(const taleverk_arch_ops& ops, taleverk_model* model,
                                 const taleverk_session_params* params, taleverk_session** out) {
    // *out may be cast only after this returns zero; any other status leaves at once.
    if (taleverk_status st = init_encoder_session<CanarySession>(model, ops, params, out)) return st;
    auto* s = static_cast<CanarySession*>(*out);
    const auto* m = static_cast<const CanaryModel*>(model);
    // n_ctx is read only when the caller's struct_size says the struct reaches that far. Otherwise
    // the session keeps the value it was created with.
    if (params != nullptr && params->struct_size >= 20) s->n_ctx = params->n_ctx;
    // Flash attention starts off for the encoder when Metal is the primary backend, and on in the
    // other cases. The environment step has to follow both assignments, or they would overwrite
    // what it chose.
    s->enc_flash = m->selection.primary_kind != kKindMetal;
    s->dec_flash = true;
    apply_flash_attn_env(s->enc_flash, s->dec_flash);
    return TALEVERK_STATUS_OK;
}

// The tensors live in ctx, so every pointer to them is nulled along with it. n_ctx and t_enc keep
// their old values, which is why a caller must test kv.buffer before it trusts them. Calling this
// on an empty cache does no harm.
void kv_cache_free(KvCache& kv) {
    kv.buffer.reset();
    kv.ctx.reset();
    kv.self_k = kv.self_v = kv.cross_k = kv.cross_v = kv.cross_mask = nullptr;
    kv.n_past = 0;
    kv.cross_ready = false;
    kv.n_seq = 1;
}

namespace {

// Allocates every cache tensor in one backend buffer, or leaves the cache empty and returns false.
// An unsupported type is refused before the old cache is freed, so in that case the old one
// survives. For n_seq > 1 the context and buffer failures are not logged here, so the caller has
// to report them.
bool kv_allocate(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d, int32_t layers,
                 int32_t n_seq, int32_t type, const std::string& family) {
    const char* f = family.c_str();
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        if (n_seq > 1)
            log(TALEVERK_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", f);
        else
            log(TALEVERK_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d", f, type);
        return false;
    }
    kv_cache_free(kv);
    // Room for five tensor headers: the four key and value tensors, and the mask that only a
    // batched cache has. Their data goes into the backend buffer allocated further down.
    kv.ctx.reset(graph_context(ggml_tensor_overhead() * 5 + 64));
    if (!kv.ctx) {
        if (n_seq <= 1) log(TALEVERK_LOG_ERROR, "%s kv_cache: ggml_init failed", f);
        return false;
    }
    const auto t = static_cast<ggml_type>(type);
    // The first factor is widened to 64 bits so the whole product is computed in 64 bits. For
    // example, 2 layers, d = 4, n_ctx = 8 and one sequence give 64 elements for each self tensor.
    const int64_t self_n = int64_t{layers} * d * n_ctx * n_seq, cross_n = int64_t{layers} * d * t_enc * n_seq;
    kv.self_k = ggml_new_tensor_1d(kv.ctx.get(), t, self_n);
    kv.self_v = ggml_new_tensor_1d(kv.ctx.get(), t, self_n);
    kv.cross_k = ggml_new_tensor_1d(kv.ctx.get(), t, cross_n);
    kv.cross_v = ggml_new_tensor_1d(kv.ctx.get(), t, cross_n);
    ggml_set_name(kv.self_k, "kv_self_k");
    ggml_set_name(kv.self_v, "kv_self_v");
    ggml_set_name(kv.cross_k, "kv_cross_k");
    ggml_set_name(kv.cross_v, "kv_cross_v");
    // Sequences in a batch can have different numbers of valid encoder frames, so each gets its
    // own row of t_enc mask values. A single cache leaves cross_mask null.
    if (n_seq > 1) {
        kv.cross_mask = ggml_new_tensor_4d(kv.ctx.get(), GGML_TYPE_F16, t_enc, 1, 1, n_seq);
        ggml_set_name(kv.cross_mask, "step.cross_mask");
    }
    // This allocates storage for the tensors created in the context so far, so a new cache tensor
    // has to be added above this line and counted in the context size.
    kv.buffer.reset(ggml_backend_alloc_ctx_tensors(kv.ctx.get(), backend));
    if (!kv.buffer) {
        if (n_seq <= 1) log(TALEVERK_LOG_ERROR, "%s kv_cache: buffer alloc failed", f);
        kv_cache_free(kv);
        return false;
    }
    // The sizes are recorded only once the buffer exists. A later run compares them to decide
    // whether this cache can be reused.
    ggml_backend_buffer_clear(kv.buffer.get(), 0);
    kv.n_ctx = n_ctx;
    kv.t_enc = t_enc;
    kv.n_seq = std::max(n_seq, 1);
    kv.n_past = 0;
    kv.cross_ready = false;
    if (n_seq <= 1)
        log(TALEVERK_LOG_INFO,
            "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", f,
            static_cast<double>(ggml_backend_buffer_get_size(kv.buffer.get())) / static_cast<double>(kMiB),
            ggml_type_name(t), n_ctx, layers, t_enc, layers);
    return true;
}

}  // namespace

bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d, int32_t layers,
                   int32_t type, const std::string& family) {
    return kv_allocate(kv, backend, n_ctx, t_enc, d, layers, 1, type, family);
}

// A batch of one takes the single path, so it gets no cross_mask and does log its failures.
bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d,
                           int32_t layers, int32_t n_seq, int32_t type, const std::string& family) {
    if (n_seq <= 1) return kv_cache_init(kv, backend, n_ctx, t_enc, d, layers, type, family);
    return kv_allocate(kv, backend, n_ctx, t_enc, d, layers, n_seq, type, family);
}

// ---- prompts

int32_t decoder_limit(const CanaryModel& m, int32_t n_ctx) {
    // n_ctx can lower the model's limit but not raise it. With max_position 1024, an n_ctx of 512
    // gives 512, while 0, a negative value or 4096 gives 1024.
    const int32_t P = m.hparams.max_position;
    return n_ctx > 0 && n_ctx < P ? n_ctx : P;
}

// An unknown code gives -1, and the prompt builders depend on that: all_present() rejects a prompt
// holding a negative id.
int32_t lang_token_id(const CanaryModel& m, const std::string& code) {
    for (const auto& [c, id] : m.hparams.lang_ids)
        if (c == code) return id;
    return -1;
}

// A model that lists no pairs accepts every pair of non-empty languages. Otherwise the exact
// string must be listed: "en" and "de" look for "en>de", and a listed "de>en" does not count.
bool translation_pair_advertised(const CanaryModel& m, const std::string& source, const std::string& target) {
    if (source.empty() || target.empty()) return false;
    const std::vector<std::string>& pairs = m.hparams.translation_pairs;
    if (pairs.empty()) return true;
    return std::find(pairs.begin(), pairs.end(), source + ">" + target) != pairs.end();
}

namespace {

bool all_present(const std::vector<int32_t>& ids) {
    return std::all_of(ids.begin(), ids.end(), [](int32_t id) { return id >= 0; });
}

}  // namespace

// Different languages select the translate token even when the task is "asr", so en to de
// translates either way. A model without a translate_id falls back to the transcribe token. One
// missing id makes the whole prompt empty, which the caller must treat as an error.
std::vector<int32_t> build_prompt_canary(const CanaryModel& m, const std::string& source, const std::string& target,
                                         const std::string& task, bool pnc) {
    const Hparams& h = m.hparams;
    const bool translate = h.translate_id >= 0 && (task == "translate" || target != source);
    std::vector<int32_t> p = {h.startoftranscript_id, lang_token_id(m, source),
                              translate ? h.translate_id : h.transcribe_id, lang_token_id(m, target),
                              pnc ? h.pnc_id : h.nopnc_id};
    return all_present(p) ? p : std::vector<int32_t>{};
}

// The fixed part is nine tokens, plus one leading piece when single_sp is set. validate_run()
// repeats that count as a number, so both must change together. As in the shorter format, a
// missing id gives an empty prompt.
std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, const std::string& source, const std::string& target,
                                          bool pnc, const std::vector<int32_t>& prefix) {
    const Hparams& h = m.hparams;
    std::vector<int32_t> p;
    if (h.single_sp) p.push_back(m.vocab.token_to_id("\xE2\x96\x81"));
    const std::vector<int32_t> rest = {h.startofcontext_id,       h.startoftranscript_id,
                                       m.vocab.token_to_id("<|emo:undefined|>"),
                                       lang_token_id(m, source),  lang_token_id(m, target),
                                       pnc ? h.pnc_id : h.nopnc_id, h.noitn_id,
                                       h.notimestamp_id,          h.nodiarize_id};
    p.insert(p.end(), rest.begin(), rest.end());
    if (!all_present(p)) return {};
    // The prefix goes last, so the decoder carries on from its final token. It is added after the
    // id check, which covers the fixed part alone.
    p.insert(p.end(), prefix.begin(), prefix.end());
    return p;
}

// Turns the caller's transcript prefix into tokens. Empty text succeeds with an empty result, so
// callers need no special case for it.
taleverk_status encode_prefix(const CanaryModel& m, const std::string& text, const std::string& language,
                              std::vector<int32_t>& out) {
    out.clear();
    if (text.empty()) return TALEVERK_STATUS_OK;
    // A non-zero status ends the call before anything is tokenized, with out already empty.
    if (taleverk_status st = find_control_token(m.vocab, text, "prefix")) return st;
    const Hparams& h = m.hparams;
    int32_t first = -1, end = -1;
    // Without a single shared tokenizer, each language owns a range of the vocabulary. An offset
    // of 100 and a size of 50 pass first = 100 and end = 150. lang_offsets and lang_sizes are
    // indexed by the position in lang_codes, so the three lists must have the same order and
    // length. With single_sp both bounds stay -1.
    if (!h.single_sp) {
        const auto it = std::find(h.lang_codes.begin(), h.lang_codes.end(), language);
        if (it == h.lang_codes.end())
            return fail(m, TALEVERK_STATUS_UNSUPPORTED_LANGUAGE, "canary run: no tokenizer for prefix language '%s'",
                        language.c_str());
        const size_t i = static_cast<size_t>(it - h.lang_codes.begin());
        first = h.lang_offsets[i];
        end = h.lang_offsets[i] + h.lang_sizes[i];
    }
    return encode_sentencepiece(m.vocab, text, out, first, end, 0);
}

// The language fills both slots that the canary2 prompt gives to source and target. Punctuation is
// fixed on, so the caller's pnc setting has no effect here. Unlike the other builders, this one
// reports a missing token itself, by name, and returns a status.
taleverk_status build_prompt_cohere(const CanaryModel& m, const std::string& language, std::vector<int32_t>& out) {
    const std::string lang = "<|" + language + "|>";
    // kCoherePromptLength stands for the length of this list in check_fixed_prompt_fits(), so
    // adding or removing a piece means changing that constant too.
    const std::string pieces[] = {"\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
                                  lang, lang, "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"};
    out.clear();
    for (const std::string& piece : pieces) {
        const int32_t id = m.vocab.token_to_id(piece);
        if (id < 0) {
            out.clear();
            return fail(m, TALEVERK_STATUS_INVALID_ARGUMENT, "cohere run: unknown prompt token '%s'", piece.c_str());
        }
        out.push_back(id);
    }
    return TALEVERK_STATUS_OK;
}

// This prompt does not depend on the request's text, so its length can be checked before any audio
// work. The other formats pass here and are measured once their prompt is built.
taleverk_status check_fixed_prompt_fits(const CanaryModel& m, int32_t n_ctx) {
    if (m.hparams.prompt_format != "cohere") return TALEVERK_STATUS_OK;
    const int32_t limit = decoder_limit(m, n_ctx);
    if (limit >= kCoherePromptLength) return TALEVERK_STATUS_OK;
    return fail(m, TALEVERK_STATUS_INVALID_ARGUMENT,
                "cohere run: a %d-token decoder prompt does not fit the %d-token decoder context; raise "
                "taleverk_session_params.n_ctx",
                kCoherePromptLength, limit);
}

// ---- the run

namespace {

struct Languages {
    std::string source, target;
};

// Resolves missing parameters: null or empty means "en", and the target equals the source unless
// the task is translation with a target given. So target_language is ignored for a transcription,
// and a translation that names no language at all becomes en to en.
Languages languages_of(const taleverk_run_params* p) {
    Languages l;
    l.source = p != nullptr && p->language != nullptr && p->language[0] != '\0' ? p->language : "en";
    l.target = l.source;
    if (p != nullptr && p->task == TALEVERK_TASK_TRANSLATE && p->target_language != nullptr &&
        p->target_language[0] != '\0')
        l.target = p->target_language;
    return l;
}

// Null parameters and every setting other than OFF mean punctuation is on.
bool punctuation_on(const taleverk_run_params* p) { return p == nullptr || p->pnc != TALEVERK_CONTROL_OFF; }

bool has_prefix(const taleverk_run_params* p) { return p != nullptr && p->prefix != nullptr && p->prefix[0] != '\0'; }

taleverk_status prompt_too_long(const CanaryModel& m, int32_t n, int32_t limit) {
    return fail(m, TALEVERK_STATUS_INVALID_ARGUMENT,
                "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                "transcript prefix or raise taleverk_session_params.n_ctx",
                n, limit);
}

}  // namespace

bool carries_prefix(const taleverk_run_params* p) { return has_prefix(p); }

// With quiet set the same status is returned without a log line. The pair list is consulted only
// for the translate task, while both languages need a token id for either task.
taleverk_status check_languages(const CanaryModel& m, const taleverk_run_params* p, bool quiet) {
    if (m.hparams.prompt_format == "cohere") return TALEVERK_STATUS_OK;  // the core checked the language list
    const Languages l = languages_of(p);
    const size_t n = m.hparams.lang_ids.size();
    if (lang_token_id(m, l.source) < 0)
        return quiet ? TALEVERK_STATUS_UNSUPPORTED_LANGUAGE
                     : fail(m, TALEVERK_STATUS_UNSUPPORTED_LANGUAGE,
                            "canary run: source language '%s' has no token id (model supports %zu langs)",
                            l.source.c_str(), n);
    if (lang_token_id(m, l.target) < 0)
        return quiet ? TALEVERK_STATUS_UNSUPPORTED_LANGUAGE
                     : fail(m, TALEVERK_STATUS_UNSUPPORTED_LANGUAGE,
                            "canary run: target language '%s' has no token id (model supports %zu langs)",
                            l.target.c_str(), n);
    if (p != nullptr && p->task == TALEVERK_TASK_TRANSLATE && !translation_pair_advertised(m, l.source, l.target))
        return quiet ? TALEVERK_STATUS_UNSUPPORTED_LANGUAGE
                     : fail(m, TALEVERK_STATUS_UNSUPPORTED_LANGUAGE, "canary run: translation pair '%s>%s' is not advertised",
                            l.source.c_str(), l.target.c_str());
    return TALEVERK_STATUS_OK;
}

// An OK status does not mean there is a prompt: the two canary builders signal a missing token
// with an empty vector, so the caller must test for that. prefix is always cleared first, and it
// is filled only for canary2, the one format here that carries a prefix.
taleverk_status build_run_prompt(const CanaryModel& m, const taleverk_run_params* p, bool with_prefix,
                                 std::vector<int32_t>& prefix, std::vector<int32_t>& prompt) {
    const Languages l = languages_of(p);
    prefix.clear();
    if (m.hparams.prompt_format == "cohere") return build_prompt_cohere(m, l.source, prompt);
    if (m.hparams.prompt_format == "canary2") {
        // The prefix is text the decoder would have written itself, so it is tokenized in the
        // target language. For a transcription that is also the source.
        if (with_prefix && has_prefix(p))
            if (taleverk_status st = encode_prefix(m, p->prefix, l.target, prefix)) return st;
        prompt = build_prompt_canary2(m, l.source, l.target, punctuation_on(p), prefix);
    } else {
        const bool translate = p != nullptr && p->task == TALEVERK_TASK_TRANSLATE;
        prompt = build_prompt_canary(m, l.source, l.target, translate ? "translate" : "asr", punctuation_on(p));
    }
    return TALEVERK_STATUS_OK;
}

// Finds an oversized or untokenizable prefix before run() spends time on audio. The tokens are
// thrown away, and run() encodes the prefix again. Requests without a prefix pass untouched.
taleverk_status validate_run(taleverk_session* session, const taleverk_run_params* params) {
    auto& s = *static_cast<CanarySession*>(session);
    const auto& m = *static_cast<const CanaryModel*>(s.model);
    if (m.hparams.prompt_format != "canary2" || !has_prefix(params)) return TALEVERK_STATUS_OK;
    std::vector<int32_t> prefix;
    if (taleverk_status st = encode_prefix(m, params->prefix, languages_of(params).target, prefix)) return st;
    // Nine is the fixed part of build_prompt_canary2(). A 20-token prefix with single_sp set gives
    // 30, which still passes when the limit is exactly 30.
    const int32_t n = static_cast<int32_t>(prefix.size()) + 9 + (m.hparams.single_sp ? 1 : 0);
    const int32_t limit = decoder_limit(m, s.n_ctx);
    if (n > limit) return prompt_too_long(m, n, limit);
    return TALEVERK_STATUS_OK;
}

int compute_graph(CanarySession& s, ggml_cgraph* gf) {
    return static_cast<int>(tvk::compute_graph(s.sched.get(), gf, s.n_threads));
}

// Every call frees the previous graph's tensors, so a graph pointer from before it must not be
// used again. enc_out points into that context and is nulled for the same reason. The old context
// goes before the new one is made, so the two are not held together.
taleverk_status new_compute_ctx(CanarySession& s, size_t mib) {
    s.enc_out = nullptr;
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(mib * kMiB));
    return s.compute_ctx ? TALEVERK_STATUS_OK : TALEVERK_STATUS_OUT_OF_MEMORY;
}

// A null message is passed on as null, which is how a quiet caller avoids the log line. The
// renamed text is a local string, so it lives just as long as the call that reads it.
taleverk_status ensure_scheduler(CanarySession& s, const CanaryModel& m, const char* failed) {
    const std::string text = failed != nullptr ? family_text(m, failed) : std::string();
    return reserve_scheduler(s, m.selection.backends, 16384, failed != nullptr ? text.c_str() : nullptr);
}

// The reset releases the previous graph's allocation. Outputs of that graph must therefore be read
// before this call, and inputs of the new one written after it, when they have storage.
bool allocate(CanarySession& s, ggml_cgraph* gf) {
    ggml_backend_sched_reset(s.sched.get());
    return tvk::sched_alloc_graph(s.sched.get(), gf);
}

namespace {

// The listed tensors of a computed graph, those it has, while dumping.
void write_dumps(ggml_cgraph* gf, const std::vector<DumpEntry>& list) {
    if (!debug::dump_enabled()) return;
    for (const DumpEntry& d : list)
        if (const ggml_tensor* t = ggml_graph_get_tensor(gf, d.tensor.c_str()))
            (d.swapped ? debug::dump_tensor_swapped : debug::dump_tensor)(d.name.c_str(), t, d.source.c_str());
}

}  // namespace

// Runs the encoder and copies its output into host, one frame after another. encode_us is added
// to, not set, so a caller can sum several calls and must zero it first. s.enc_out stays valid
// only until the next new_compute_ctx().
taleverk_status encode(CanarySession& s, const CanaryModel& m, const std::vector<float>& features, int32_t frames,
                       const EncodeMessages& msg, std::vector<float>& host, int32_t& t_enc, int64_t& encode_us) {
    if (new_compute_ctx(s, 8) != TALEVERK_STATUS_OK) return fail(m, TALEVERK_STATUS_OUT_OF_MEMORY, msg.context_oom);
    const int32_t kv_type = s.precision == 1 ? 0 : s.precision == 2 ? 1 : 43;
    EncoderGraph g = build_encoder_graph(s.compute_ctx.get(), m, frames, kv_type, s.enc_flash);
    if (g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = ensure_scheduler(s, m, msg.quiet ? nullptr : "canary run: ggml_backend_sched_new failed"))
        return st;
    if (!allocate(s, g.graph)) return fail(m, TALEVERK_STATUS_OUT_OF_MEMORY, msg.alloc_oom);
    ggml_backend_tensor_set(g.mel_in, features.data(), 0, features.size() * sizeof(float));
    // The position table is filled only for graphs that have this input. With R = 9 rows, (R - 1)
    // / 2 passes 4, the middle row.
    if (g.pos_in != nullptr) {
        const int32_t R = static_cast<int32_t>(g.pos_in->ne[1]);
        fill_position_table(s.pos_table, s.inv_freq, m.hparams.enc_d_model, R, (R - 1) / 2);
        ggml_backend_tensor_set(g.pos_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
    }
    // The clock covers the compute call alone, not graph building, allocation or the uploads.
    const int64_t t0 = ggml_time_us();
    if (int st = compute_graph(s, g.graph)) {
        if (msg.quiet) return TALEVERK_STATUS_BACKEND_ERROR;
        return fail(m, TALEVERK_STATUS_BACKEND_ERROR, "canary run: encoder compute failed (%d)", st);
    }
    encode_us += ggml_time_us() - t0;
    write_dumps(g.graph, m.encoder_dumps);
    // ggml puts the fastest-varying dimension first, so ne[0] is the width of one frame and ne[1]
    // the number of frames.
    const int32_t width = static_cast<int32_t>(g.out->ne[0]);
    t_enc = static_cast<int32_t>(g.out->ne[1]);
    if (width < 1 || t_enc < 1) {
        if (msg.quiet) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        return fail(m, TALEVERK_STATUS_GGUF_LOAD_ERROR, "canary run: encoder output has degenerate shape [%d, %d]", width,
                    t_enc);
    }
    // The copy is needed because the next graph takes over both the compute context and the
    // scheduler's memory. run() later uploads dec_d_model x T floats from it, so it relies on the
    // width being dec_d_model.
    host.resize(static_cast<size_t>(width) * t_enc);
    ggml_backend_tensor_get(g.out, host.data(), 0, host.size() * sizeof(float));
    s.enc_out = g.out;
    return TALEVERK_STATUS_OK;
}

// Caps the number of generated tokens at 12 for each second of audio, at least 512, and never more
// than the context has left after the prompt. With 80 ms frames, 1000 of them are 80 s and give
// 960; 100 frames give 96, raised to 512. With a limit of 256 and a 10-token prompt, that 512
// becomes 246. Without a frame length, the frame count itself is the starting value.
int32_t budget_for(const CanaryModel& m, int32_t t_enc, int32_t limit, int32_t prompt_len) {
    int64_t budget = t_enc;
    if (m.frame_ms > 0) {
        const double b = m.frame_ms * t_enc / 1000.0 * 12.0;
        // The double is clamped before the cast, because converting a value that does not fit the
        // integer type is undefined.
        budget = b >= 2147483647.0 ? 2147483647 : b > 0 ? static_cast<int64_t>(b) : 0;
    }
    budget = std::max<int64_t>(budget, 512);
    budget = std::min<int64_t>(budget, int64_t{limit} - prompt_len);
    return static_cast<int32_t>(std::max<int64_t>(budget, 0));
}

namespace {

// The run's text from its tokens.
void finish_result(CanarySession& s, const CanaryModel& m, const std::vector<int32_t>& prefix,
                   const std::vector<int32_t>& out, bool keep_special, int64_t decode_start) {
    if (decode_start >= 0) s.decode_us = ggml_time_us() - decode_start;
    if (out.empty()) return;
    s.full_text = decode_text(m, out, keep_special);
    std::vector<int32_t> all = prefix;
    all.insert(all.end(), out.begin(), out.end());
    s.raw_text = m.vocab.decode(all);
    SegmentEntry seg;
    seg.text = s.full_text;
    s.segments.assign(1, seg);
    s.returned_timestamp_kind = 0;
    s.has_result = 1;
}

bool aborted(CanarySession& s) { return abort_requested_now(s); }

}  // namespace

// Special tokens are dropped before decoding, not cut out of the text. Only one leading space is
// removed, so a second one would stay.
std::string decode_text(const CanaryModel& m, const std::vector<int32_t>& out, bool keep_special) {
    std::vector<int32_t> kept;
    for (int32_t id : out)
        if (keep_special || !m.vocab.is_special(id)) kept.push_back(id);
    std::string text = m.vocab.decode(kept);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    return text;
}

// Takes one clip through mel features, encoder, cross keys and values, a prompt pass and then
// greedy steps. Each stage replaces the compute context of the one before, so what must outlive a
// stage is kept in host vectors or in the KV cache. Failures before the first token return
// directly; later ones set status and still go through finish_result().
taleverk_status run(taleverk_session* session, const float* samples, int32_t n_samples,
                    const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<CanarySession*>(session);
    const auto& m = *static_cast<const CanaryModel*>(s.model);
    if (m.selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (aborted(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    if (!m.frontend) return fail(m, TALEVERK_STATUS_INVALID_ARGUMENT, "canary run: model has no MelFrontend");
    // The cache must hold the fixed prompt before any audio is encoded.
    if (taleverk_status st = check_fixed_prompt_fits(m, s.n_ctx)) return st;
    const Hparams& h = m.hparams;

    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0;
    if (m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.features, n_mels, s.n_mel_frames, 0) != 0)
        return fail(m, TALEVERK_STATUS_INVALID_ARGUMENT, "canary run: MelFrontend::compute failed (%s)",
                    taleverk_status_string(TALEVERK_STATUS_INVALID_ARGUMENT));
    s.mel_us = ggml_time_us() - t0;

    // The frame count is worked out from the mel length, so audio that is too long is refused
    // before the encoder runs. A pos_emb_max_len below 1 turns the check off.
    const int32_t t_want = encoder_frames(s.n_mel_frames, h.subsampling_factor);
    if (h.pos_emb_max_len >= 1 && t_want > h.pos_emb_max_len)
        return fail(m, TALEVERK_STATUS_AUDIO_TOO_LONG,
                    "canary run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). "
                    "See taleverk_capabilities.max_audio_ms.",
                    t_want, h.pos_emb_max_len, static_cast<double>(m.max_audio_ms) / 1000.0);

    s.encode_us = 0;
    const EncodeMessages msg{"canary run: compute context allocation failed — out of memory.",
                             "canary run: encoder graph allocation failed — out of memory.", false};
    if (taleverk_status st = encode(s, m, s.features, s.n_mel_frames, msg, s.enc_host, s.t_enc, s.encode_us))
        return st;
    const int32_t T = s.t_enc;

    if (taleverk_status st = check_languages(m, params, false)) return st;
    std::vector<int32_t> prompt;
    if (taleverk_status st = build_run_prompt(m, params, true, s.prefix_tokens, prompt)) return st;
    if (prompt.empty())
        return fail(m, TALEVERK_STATUS_INVALID_ARGUMENT, "canary run: failed to build prompt for format='%s'",
                    h.prompt_format.c_str());
    const int32_t limit = decoder_limit(m, s.n_ctx);
    const int32_t n_prompt = static_cast<int32_t>(prompt.size());
    if (n_prompt > limit) return prompt_too_long(m, n_prompt, limit);

    const int32_t D = h.dec_d_model, L = h.dec_n_layers;
    // A single-sequence cache of exactly the same shape is reused by rewinding it; the cross and
    // prompt passes then write its contents again. The buffer is tested first because a freed
    // cache still shows its old sizes.
    if (s.kv.buffer && s.kv.n_seq == 1 && s.kv.t_enc == T && s.kv.n_ctx == limit) {
        s.kv.n_past = 0;
        s.kv.cross_ready = false;
    } else {
        kv_cache_free(s.kv);
        if (!kv_cache_init(s.kv, m.selection.primary, limit, T, D, L, kv_type_of(s.precision), m.tag))
            return fail(m, TALEVERK_STATUS_OUT_OF_MEMORY,
                        "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
                        "memory. Lower taleverk_session_params.n_ctx or shorten the audio.",
                        limit, T, D, L);
    }
    KvCache& kv = s.kv;
    // decode_us counts from here, so it includes the cross and prompt passes as well as the token
    // steps.
    const int64_t decode_start = ggml_time_us();

    // Cross keys and values.
    if (new_compute_ctx(s, 4))
        return fail(m, TALEVERK_STATUS_OUT_OF_MEMORY, "canary run: cross-KV compute context allocation failed — out of memory.");
    CrossKvGraph cg = build_cross_kv_graph(s.compute_ctx.get(), m, kv, T);
    if (cg.graph == nullptr) return fail(m, TALEVERK_STATUS_GGUF_LOAD_ERROR, "canary run: build_cross_kv_graph failed");
    if (!allocate(s, cg.graph))
        return fail(m, TALEVERK_STATUS_OUT_OF_MEMORY, "canary run: cross-KV graph allocation failed — out of memory.");
    // The encoder's own tensor went away with the old compute context, so its output is uploaded
    // again from the host copy.
    ggml_backend_tensor_set(cg.encoder_out, s.enc_host.data(), 0, static_cast<size_t>(D) * T * sizeof(float));
    if (int st = compute_graph(s, cg.graph))
        return fail(m, TALEVERK_STATUS_BACKEND_ERROR, "canary run: cross_kv compute failed (%d)", st);
    // Set only after the compute succeeded, so a failed pass does not leave the cache marked as
    // ready.
    kv.cross_ready = true;

    // The prompt pass.
    const bool dumping = debug::dump_enabled();
    if (new_compute_ctx(s, 4))
        return fail(m, TALEVERK_STATUS_OUT_OF_MEMORY,
                    "canary run: decoder-prompt compute context allocation failed — out of memory.");
    // While dumping, the graph is asked for full logits in place of its own argmax, so pg.argmax
    // can be null and both cases are handled below.
    DecoderGraph pg = build_decoder_graph_kv(s.compute_ctx.get(), m, kv, n_prompt, 0, !dumping, s.dec_flash);
    if (pg.graph == nullptr)
        return fail(m, TALEVERK_STATUS_GGUF_LOAD_ERROR, "canary run: build_decoder_graph_kv (prompt) failed");
    if (!allocate(s, pg.graph))
        return fail(m, TALEVERK_STATUS_OUT_OF_MEMORY, "canary run: decoder-prompt graph allocation failed — out of memory.");
    std::vector<int32_t> positions(static_cast<size_t>(n_prompt));
    for (int32_t i = 0; i < n_prompt; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    // A token may look at itself and at earlier ones. For a prompt of three, row 1 is 0, 0, -1e9.
    // The mask is an input only in graphs that have one.
    if (pg.causal_mask != nullptr) {
        std::vector<float> mask(static_cast<size_t>(n_prompt) * n_prompt);
        for (int32_t r = 0; r < n_prompt; ++r)
            for (int32_t c = 0; c < n_prompt; ++c) mask[static_cast<size_t>(r) * n_prompt + c] = c <= r ? 0.0f : -1e9f;
        ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (int st = compute_graph(s, pg.graph))
        return fail(m, TALEVERK_STATUS_BACKEND_ERROR, "canary run: decoder prompt compute failed (%d)", st);
    write_dumps(pg.graph, m.prompt_dumps);
    // The prompt now fills positions 0 to n_prompt - 1, so the first generated token goes to
    // position n_prompt.
    kv.n_past = n_prompt;
    // The old result is cleared ahead of decoding, because the loop sets the truncation and
    // repetition flags and a later clear would lose them.
    s.clear_result_fields();

    const int32_t budget = budget_for(m, T, limit, n_prompt);
    int32_t next = 0;
    if (pg.argmax != nullptr) {
        ggml_backend_tensor_get(pg.argmax, &next, 0, sizeof next);
    } else {
        // The logits hold one row of V values for each prompt token, and only the last row
        // predicts the next token. With V = 1000 and 10 prompt tokens, the read skips 9000 floats.
        // On a tie the lowest id wins.
        const int64_t V = pg.logits->ne[0];
        std::vector<float> row(static_cast<size_t>(V));
        ggml_backend_tensor_get(pg.logits, row.data(), static_cast<size_t>(V) * (n_prompt - 1) * sizeof(float),
                                row.size() * sizeof(float));
        next = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
    }
    const bool keep = params != nullptr && params->keep_special_tags != 0;
    std::vector<int32_t> out;
    // The prompt pass already yields the first token. If that is the end token, out stays empty,
    // the loop is skipped and the run returns OK without a result.
    bool ended = next == m.end_token, repeated = false;
    if (!ended) out.push_back(next);

    taleverk_status status = TALEVERK_STATUS_OK;
    const bool reuse = accelerator_kind(m.selection.primary_kind);
    StepGraph sg;
    std::vector<ggml_fp16_t> mask;
    int32_t max_n_kv = 0;
    if (!ended && static_cast<int32_t>(out.size()) < budget && limit - n_prompt >= 2) {
        if (reuse) {
            // The window is fixed for the whole run so that one graph serves every step. A budget
            // of 960 with 10 prompt tokens fits in 1024; 1200 with 10 doubles it to 2048, which is
            // then cut to n_ctx if that is smaller.
            max_n_kv = 1024;
            while (max_n_kv < budget + n_prompt) max_n_kv *= 2;
            max_n_kv = std::min(max_n_kv, kv.n_ctx);
            if (new_compute_ctx(s, 8)) {
                status = fail(m, TALEVERK_STATUS_OUT_OF_MEMORY,
                              "canary run: step compute context allocation failed — out of memory.");
            } else {
                sg = build_step_graph(s.compute_ctx.get(), m, kv, max_n_kv, s.dec_flash);
                if (sg.graph == nullptr) {
                    status = fail(m, TALEVERK_STATUS_GGUF_LOAD_ERROR, "canary run: build_step_graph failed");
                } else if (!allocate(s, sg.graph)) {
                    status = fail(m, TALEVERK_STATUS_OUT_OF_MEMORY, "canary run: step graph allocation failed — out of memory.");
                } else {
                    // Each cache slot starts blocked with minus infinity, and only the prompt's
                    // slots are opened. Without this, the fixed-size graph would attend to slots
                    // that hold nothing from this run.
                    mask.assign(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
                    for (int32_t i = 0; i < n_prompt && i < max_n_kv; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
                }
            }
        } else if (new_compute_ctx(s, 4) == TALEVERK_STATUS_OK) {
            // One reservation for the largest step, so later steps do not reallocate.
            DecoderGraph big = build_decoder_graph_kv(s.compute_ctx.get(), m, kv, 1, kv.n_ctx - 1, true, s.dec_flash);
            // The result is not checked, and neither is a failed context above: this only saves
            // later reallocation, and each step builds and allocates its own graph anyway.
            if (big.graph != nullptr) tvk::sched_reserve_graph(s.sched.get(), big.graph);
        }
        while (status == TALEVERK_STATUS_OK && !ended && static_cast<int32_t>(out.size()) < budget) {
            // Leaving by break, not by return, lets finish_result() keep the tokens decoded so far
            // while the aborted status is still returned.
            if (aborted(s)) {
                status = TALEVERK_STATUS_ABORTED;
                break;
            }
            // The newest token is in out but not yet in the cache, so at this point n_past equals
            // n_prompt + out.size() - 1. With 10 prompt tokens and one generated token, the step
            // runs at position 10.
            const int32_t pos = kv.n_past;
            const int32_t token = out.back();
            if (reuse) {
                // pos is never below n_prompt, so passing this test means pos is below max_n_kv,
                // and the mask write that follows stays in bounds.
                if (pos >= std::max(max_n_kv, n_prompt)) {
                    family_log(m, TALEVERK_LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", max_n_kv, pos);
                    break;
                }
                // The slot index is a 64-bit copy because sizeof row decides how many bytes reach
                // kv_idx.
                const int64_t row = pos;
                // The slot is opened before the compute so the token can attend to itself. It
                // stays open for all later steps.
                mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
                ggml_backend_tensor_set(sg.token_ids, &token, 0, sizeof token);
                ggml_backend_tensor_set(sg.pos_ids, &pos, 0, sizeof pos);
                ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
                ggml_backend_tensor_set(sg.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
                if (int st = compute_graph(s, sg.graph)) {
                    status = fail(m, TALEVERK_STATUS_BACKEND_ERROR, "canary run: decoder step compute failed (%d)",
                                  st);
                    break;
                }
                ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
            } else {
                if (pos >= kv.n_ctx) {
                    family_log(m, TALEVERK_LOG_WARN, "canary run: KV cache full at n_past=%d", pos);
                    break;
                }
                // This graph is built for one particular past length, so it cannot be reused. Each
                // step frees the last one, whose argmax has already been read into next.
                if (new_compute_ctx(s, 4)) {
                    status = fail(m, TALEVERK_STATUS_OUT_OF_MEMORY, "canary run: decoder step ggml_init failed");
                    break;
                }
                DecoderGraph st_g = build_decoder_graph_kv(s.compute_ctx.get(), m, kv, 1, pos, true, s.dec_flash);
                if (st_g.graph == nullptr) {
                    status = fail(m, TALEVERK_STATUS_GGUF_LOAD_ERROR, "canary run: decoder step graph build failed");
                    break;
                }
                if (!allocate(s, st_g.graph)) {
                    status = fail(m, TALEVERK_STATUS_OUT_OF_MEMORY, "canary run: step graph allocation failed — out of memory.");
                    break;
                }
                ggml_backend_tensor_set(st_g.token_ids, &token, 0, sizeof token);
                ggml_backend_tensor_set(st_g.pos_ids, &pos, 0, sizeof pos);
                if (int st = compute_graph(s, st_g.graph)) {
                    status = fail(m, TALEVERK_STATUS_BACKEND_ERROR, "canary run: decoder step compute failed (%d)",
                                  st);
                    break;
                }
                ggml_backend_tensor_get(st_g.argmax, &next, 0, sizeof next);
            }
            // Advanced only after a successful compute, so n_past counts just the positions that
            // were really written.
            kv.n_past = pos + 1;
            // The end token is not added to out, so it appears in neither text.
            if (next == m.end_token) {
                ended = true;
                break;
            }
            out.push_back(next);
            // A true result ends decoding with both flags set, and the repeated marker keeps the
            // budget handling below from running as well.
            if (trim_repetition(out, (m.tag + " run").c_str(), TALEVERK_LOG_WARN)) {
                repeated = true;
                s.output_truncated = 1;
                s.output_repetition = 1;
                break;
            }
        }
    }
    // Reached when decoding stopped for lack of budget or cache slots, including when the budget
    // allowed no step after the first token. Aborts and errors are excluded by their status.
    if (status == TALEVERK_STATUS_OK && !ended && !repeated) {
        s.output_truncated = 1;
        family_log(m, TALEVERK_LOG_WARN,
            "canary run: output truncated at %d tokens — decode reached the generation budget / decoder context (%d) "
            "before end-of-stream; the transcript may be incomplete.",
            static_cast<int32_t>(out.size()), kv.n_ctx);
        trim_repetition_at_budget(out, (m.tag + " run").c_str(), TALEVERK_LOG_WARN);
    }
    // Called for failed and aborted runs too, so the tokens produced before the stop remain
    // readable.
    finish_result(s, m, s.prefix_tokens, out, keep, decode_start);
    if (status != TALEVERK_STATUS_OK) return status;
    // Repetition is tested first because it sets output_truncated as well; in the other order it
    // would be reported as plain truncation.
    if (s.output_repetition) return TALEVERK_STATUS_OUTPUT_REPETITION;
    if (s.output_truncated) return TALEVERK_STATUS_OUTPUT_TRUNCATED;
    return TALEVERK_STATUS_OK;
}

const taleverk_arch_ops& canary_ops() {
    // A function-local static is built once, on first use, and lives until the program ends, so
    // the returned reference stays valid for every session.
    static const taleverk_arch_ops ops{
        .name = "canary",
        .load = &load_model,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
        .validate_run = &validate_run,
    };
    return ops;
}

}  // namespace tvk::canary
