/*
 * Turns a caller's run parameters and Whisper extension record into checked settings for a
 * decoding run. validate_run looks for conflicts between the generic parameters and the extension,
 * effective_ext yields the record or its defaults, and prepare_run_options takes that record and
 * fills a RunOptions. The end-of-text id is the boundary between text and special tokens here:
 * prompt text and prefixes that encode to an id at or above it are refused. Errors come back as a
 * status, and the first failing check ends the call.
 */
#include "run_options.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <string_view>

#include "log.h"
#include "model.h"
#include "session.h"
#include "tokenizer/prompt.h"

namespace tvk::whisper {
namespace {

bool has_prompt_tokens(const taleverk_whisper_run_ext& e) { return e.prompt_tokens != nullptr && e.n_prompt_tokens != 0; }
bool has_initial_prompt(const taleverk_whisper_run_ext& e) {
    return e.initial_prompt != nullptr && e.initial_prompt[0] != '\0';
}

// find_last_not_of gives an inclusive index, hence the + 1: for " ab\n" the first kept index is 1
// and the last is 2, so two characters are copied. An all-blank string returns early, before npos
// can enter that arithmetic.
std::string trim4(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return std::string(s.substr(a, s.find_last_not_of(ws) - a + 1));
}

// Blank text succeeds and leaves out untouched, so the caller must clear it first. Other text is
// encoded with exactly one leading space, whatever whitespace the caller supplied.
taleverk_status initial_prompt_tokens(const WhisperModel& m, const char* prompt, int32_t eot,
                                      std::vector<int32_t>& out) {
    const std::string trimmed = trim4(prompt);
    if (trimmed.empty()) return TALEVERK_STATUS_OK;
    const std::string text = " " + trimmed;
    // Looks up each complete <|...|> span by name before encoding, so the error can quote the
    // offending text. A span whose id is below eot passes as ordinary text, and an opening mark
    // with no closing one ends the scan.
    for (size_t at = text.find("<|"); at != std::string::npos; at = text.find("<|", at)) {
        const size_t close = text.find("|>", at + 2);
        if (close == std::string::npos) break;
        const std::string span = text.substr(at, close + 2 - at);
        const int32_t id = m.vocab.token_to_id(span);
        if (id >= eot)
            return fail(TALEVERK_STATUS_INVALID_ARGUMENT,
                        "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)", span.c_str(), id);
        at = close + 2;
    }
    if (encode(m.vocab, text, out) != TALEVERK_STATUS_OK)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
    // Second check, on the ids themselves, for special tokens that the scan by spelling did not
    // catch.
    for (int32_t id : out)
        if (id >= eot)
            return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "whisper run: initial_prompt contains disallowed special token id %d",
                        id);
    return TALEVERK_STATUS_OK;
}

}  // namespace

int32_t end_of_text_id(const WhisperModel& m) { return m.vocab.eos_id >= 0 ? m.vocab.eos_id : 50257; }

bool accepts_ext_kind(const taleverk_model*, int32_t scope, uint32_t kind) {
    return scope == 0 && kind == TALEVERK_WHISPER_RUN_EXT_KIND;
}

// A null or blank prefix is a success with an empty out, so callers can read an empty list as no
// prefix.
taleverk_status encode_prefix(const WhisperModel& m, const char* prefix, std::vector<int32_t>& out) {
    out.clear();
    if (prefix == nullptr) return TALEVERK_STATUS_OK;
    const std::string trimmed = trim_whitespace(prefix);
    if (trimmed.empty()) return TALEVERK_STATUS_OK;
    if (taleverk_status st = encode_prompt_text(m.vocab, " " + trimmed, out, "prefix")) return st;
    const int32_t eot = end_of_text_id(m);
    for (int32_t id : out)
        if (id >= eot) return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "whisper run: prefix encodes to special token id %d", id);
    return TALEVERK_STATUS_OK;
}

// Null parameters pass, because every setting then takes its default. The extension header is
// checked first, since the cast to the Whisper record further down relies on its kind and size.
taleverk_status validate_run(taleverk_session* s, const taleverk_run_params* p) {
    const auto* ext = p != nullptr ? static_cast<const taleverk_ext*>(p->extension) : nullptr;
    if (taleverk_status st = taleverk_ext_check(ext, TALEVERK_WHISPER_RUN_EXT_KIND, TALEVERK_WHISPER_RUN_EXT_MIN_SIZE))
        return st;
    if (p == nullptr) return TALEVERK_STATUS_OK;
    const auto& m = static_cast<const WhisperModel&>(*s->model);
    if (p->prefix != nullptr && p->prefix[0] != '\0') {
        if (p->timestamps == TALEVERK_TIMESTAMPS_SEGMENT)
            return fail(TALEVERK_STATUS_INVALID_ARGUMENT,
                        "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
        std::vector<int32_t> ids;
        if (taleverk_status st = encode_prefix(m, p->prefix, ids)) return st;
        // The prefix must stay below half of the target positions: with 448 positions half is 224,
        // so 223 tokens pass and 224 are refused.
        const int32_t half = m.hparams.max_target_positions / 2;
        if (ids.size() >= static_cast<size_t>(half))
            return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "whisper run: transcript prefix is %zu tokens; the limit is %d",
                        ids.size(), half - 1);
    }
    // The generic vocabulary or prompt and the extension's own prompt are alternatives. Giving
    // both is an error, so neither silently overrides the other.
    const bool generic = p->n_vocabulary >= 1 || (p->prompt != nullptr && p->prompt[0] != '\0');
    const auto* w = reinterpret_cast<const taleverk_whisper_run_ext*>(ext);
    if (generic && w != nullptr && (has_prompt_tokens(*w) || has_initial_prompt(*w)))
        return fail(TALEVERK_STATUS_INVALID_ARGUMENT,
                    "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                    "initial_prompt/prompt_tokens");
    return TALEVERK_STATUS_OK;
}

// Null parameters or a null extension give the values of taleverk_whisper_run_ext_init. The copy
// is shallow: prompt pointers in out still refer to the caller's memory.
taleverk_status effective_ext(const taleverk_run_params* p, taleverk_whisper_run_ext& out) {
    const auto* ext = p != nullptr ? static_cast<const taleverk_ext*>(p->extension) : nullptr;
    if (taleverk_status st = taleverk_ext_check(ext, TALEVERK_WHISPER_RUN_EXT_KIND, TALEVERK_WHISPER_RUN_EXT_MIN_SIZE))
        return st;
    if (ext != nullptr)
        std::memcpy(&out, ext, sizeof out);
    else
        taleverk_whisper_run_ext_init(&out);
    return TALEVERK_STATUS_OK;
}

// Starting at 0 with step 0.2 this gives 0, 0.2, 0.4, 0.6, 0.8 and 1.0. The bound sits slightly
// above 1 because repeated float addition can overshoot it and lose the last entry. A step of zero
// or less yields the first temperature alone; without that test the loop would not end.
std::vector<float> temperature_ladder(float first, float step) {
    std::vector<float> out{first};
    if (step > 0.0f)
        for (float t = first + step; t <= 1.0001f; t += step) out.push_back(t);
    return out;
}

// A limit below 1 selects the default, one less than half the target positions: 448 gives 223.
int32_t context_budget(int32_t max_prev, int32_t max_target) { return max_prev >= 1 ? max_prev : max_target / 2 - 1; }

// Converts seconds to steps of 0.02, rounding down: 1.0 becomes 50. Negative, infinite and NaN
// values switch the limit off.
int32_t initial_timestamp_index(float v) {
    if (!std::isfinite(v) || v < 0.0f) return -1;
    return static_cast<int32_t>(std::floor(static_cast<double>(v) / 0.02));
}

std::mt19937 make_generator(uint32_t seed) {
    if (seed == 0) {
        std::ifstream dev("/dev/urandom", std::ios::binary);
        dev.read(reinterpret_cast<char*>(&seed), sizeof seed);
    }
    return std::mt19937(seed);
}

// out may be reused between runs, as every field is assigned or cleared on the way to success.
// After an error its contents are only partly updated and must not be used.
taleverk_status prepare_run_options(const WhisperModel& m, const taleverk_whisper_run_ext& e, RunOptions& out) {
    out.ext = e;
    if (e.prompt_condition == TALEVERK_WHISPER_PROMPT_ALL_SEGMENTS && !e.condition_on_prev_tokens)
        return fail(TALEVERK_STATUS_INVALID_ARGUMENT,
                    "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (reference "
                    "behaviour)");
    // The model's hyperparameter wins over a vocabulary lookup. A missing token is an error only
    // if a prompt or conditioning on earlier text needs it, so other runs still work with such a
    // model.
    out.prev_id = m.hparams.prev_sot_token_id >= 0 ? m.hparams.prev_sot_token_id : m.vocab.token_to_id("<|startofprev|>");
    if (out.prev_id < 0 && (has_prompt_tokens(e) || has_initial_prompt(e) || e.condition_on_prev_tokens))
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR,
                    "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                    "unavailable");
    out.context_budget = context_budget(e.max_prev_context_tokens, m.hparams.max_target_positions);
    out.temperatures = temperature_ladder(e.temperature, e.temperature_inc);
    out.initial_ts_index = initial_timestamp_index(e.max_initial_timestamp);
    out.initial_prompt.clear();
    // Ready-made token ids take precedence over prompt text when both are set. They are copied, so
    // out.initial_prompt does not depend on the caller's array.
    if (has_prompt_tokens(e)) {
        if (e.prompt_tokens[0] == out.prev_id)
            return fail(TALEVERK_STATUS_INVALID_ARGUMENT,
                        "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                        "prepends it. See taleverk_whisper_run_ext docs.",
                        out.prev_id);
        out.initial_prompt.assign(e.prompt_tokens, e.prompt_tokens + e.n_prompt_tokens);
        return TALEVERK_STATUS_OK;
    }
    if (has_initial_prompt(e)) return initial_prompt_tokens(m, e.initial_prompt, end_of_text_id(m), out.initial_prompt);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::whisper

extern "C" {

// Zeroing first leaves the prompt pointers null and conditioning on previous tokens off; only the
// nonzero defaults follow. Callers should run this before setting fields, because it wipes the
// whole record. Null is handed back unchanged.
taleverk_whisper_run_ext* taleverk_whisper_run_ext_init(taleverk_whisper_run_ext* p) {
    if (p == nullptr) return p;
    std::memset(p, 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = TALEVERK_WHISPER_RUN_EXT_KIND;
    p->max_prev_context_tokens = 223;
    p->temperature = 0.0f;
    p->temperature_inc = 0.2f;
    p->compression_ratio_thold = 2.4f;
    p->logprob_thold = -1.0f;
    p->no_speech_thold = 0.6f;
    p->max_initial_timestamp = 1.0f;
    return p;
}

// Everything but the size is zero after this call, and null is handed back unchanged.
taleverk_whisper_chunk_trace* taleverk_whisper_chunk_trace_init(taleverk_whisper_chunk_trace* p) {
    if (p == nullptr) return p;
    std::memset(p, 0, sizeof *p);
    p->struct_size = sizeof *p;
    return p;
}

}  // extern "C"
