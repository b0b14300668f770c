// The Qwen3-ASR chat prompt (system turn with vocabulary and context, user
// turn with the audio placeholders, the opened assistant turn with its
// language hint) and the transcript read back from the generated tokens.
#include <cstring>
#include <utility>

#include "log.h"
#include "qwen3_asr.h"
#include "tokenizer/prompt.h"

namespace tvk::qwen3_asr {
namespace {

// Code first, name second. The table is read both ways: code to name for the hint, name to code
// for a detected language. Both compare exactly, so the spelling and capitals of a name matter.
constexpr std::pair<const char*, const char*> kLanguages[] = {
    {"zh", "Chinese"},   {"en", "English"},    {"yue", "Cantonese"}, {"ar", "Arabic"},    {"de", "German"},
    {"fr", "French"},    {"es", "Spanish"},    {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},    {"ru", "Russian"},    {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},   {"hi", "Hindi"},      {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},    {"fi", "Finnish"},    {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"},   {"el", "Greek"},      {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

// Divides the language line from the transcript. The hint uses it as a single token id, and
// make_transcript searches for it as text.
constexpr const char* kAsrText = "<asr_text>";

}  // namespace

// Exact match only: "zh" gives "Chinese", while "ZH" or "zh-CN" gives null. The result points to a
// string literal and need not be freed.
const char* language_name(const std::string& code) {
    for (const auto& [c, name] : kLanguages)
        if (code == c) return name;
    return nullptr;
}

// For "en" the result is the tokens of "language English" followed by the marker id. The checks
// before the encoding leave out empty when they fail.
taleverk_status render_language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
    out.clear();
    if (code == nullptr || *code == '\0') return TALEVERK_STATUS_INVALID_ARGUMENT;
    const char* name = language_name(code);
    if (name == nullptr) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
        return TALEVERK_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (!tok.can_encode()) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    // Looked up as one id and appended after the encoded text, so the marker cannot be split into
    // ordinary pieces.
    const int32_t marker = tok.token_to_id(kAsrText);
    if (marker < 0) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    if (taleverk_status st = encode(tok, std::string("language ") + name, out)) return st;
    out.push_back(marker);
    return TALEVERK_STATUS_OK;
}

// Vocabulary tokens come first, then the context. Null parameters are no error and give an empty
// context; a negative budget counts as 0.
taleverk_status build_context_tokens(const Tokenizer& tok, const taleverk_run_params* p, int32_t budget,
                                     std::vector<int32_t>& out) {
    out.clear();
    if (p == nullptr) return TALEVERK_STATUS_OK;
    const std::vector<std::string> terms = collect_vocabulary_terms(p);
    std::string prompt = p->prompt != nullptr ? p->prompt : "";
    // Terms and prompt come back as two token lists that are joined without a separator, so the
    // space has to be part of the prompt: "notes" becomes " notes".
    if (!terms.empty() && !prompt.empty()) prompt = " " + prompt;
    PromptTokens r;
    if (taleverk_status st =
            build_prompt_tokens(tok, terms, TermJoin{"", " ", ""}, prompt, std::max(budget, 0), "qwen3_asr run", r))
        return st;
    out = std::move(r.vocab_tokens);
    out.insert(out.end(), r.context_tokens.begin(), r.context_tokens.end());
    return TALEVERK_STATUS_OK;
}

// Builds system turn, user turn and opened assistant turn, replacing what ids held. Without
// context the first audio slot is at index 9 (3 + 6 tokens); with two context tokens it is at 11.
void assemble_prompt(const Hparams& hp, const ChatIds& c, int32_t t_enc, const std::vector<int32_t>& context,
                     const std::vector<int32_t>* hint, std::vector<int32_t>& ids, std::vector<int64_t>& placeholders) {
    ids = {c.im_start, c.system, c.newline};
    ids.insert(ids.end(), context.begin(), context.end());
    for (int32_t t : {c.im_end, c.newline, c.im_start, c.user, c.newline, hp.audio_start_token_id}) ids.push_back(t);
    placeholders.clear();
    for (int32_t i = 0; i < t_enc; ++i) {
        // The size before the push is the index of the slot about to be added. The slots form one
        // unbroken run.
        placeholders.push_back(int64_t(ids.size()));
        ids.push_back(hp.audio_token_id);
    }
    for (int32_t t : {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline}) ids.push_back(t);
    // Without a hint the prompt ends after the opened assistant turn, and the model can write the
    // language line itself.
    if (hint != nullptr) ids.insert(ids.end(), hint->begin(), hint->end());
}

// Takes the tokens by value, so removing the final eos leaves the caller's list alone. Only one
// trailing eos is dropped.
Transcript make_transcript(const QwenAsrModel& m, std::vector<int32_t> tokens, bool hinted, int64_t n_samples) {
    Transcript t;
    if (!tokens.empty() && tokens.back() == m.eos_id) tokens.pop_back();
    t.raw_text = m.vocab.decode(tokens);
    const size_t marker = t.raw_text.find(kAsrText);
    if (marker != std::string::npos) {
        // With a hint the language was given in the prompt, so nothing is detected and
        // detected_language stays empty.
        if (!hinted) {
            const size_t lang = t.raw_text.find("language ");
            if (lang != std::string::npos && lang < marker) {
                // 9 is the length of "language ". In "language English<asr_text>hi" the marker is
                // at 16, so 16 - 0 - 9 = 7 characters give "English", hence "en". A name outside
                // the table leaves the field empty.
                std::string name = t.raw_text.substr(lang + 9, marker - lang - 9);
                while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n'))
                    name.pop_back();
                for (const auto& [code, n] : kLanguages)
                    if (name == n) t.detected_language = code;
            }
        }
        t.full_text = t.raw_text.substr(marker + std::strlen(kAsrText));
    } else {
        t.full_text = t.raw_text;
    }
    const int64_t sr = m.hparams.fe.sample_rate;
    // Multiplies before dividing to keep the milliseconds: 24000 samples at 16000 Hz give 1500.
    t.t1_ms = sr > 0 ? n_samples * 1000 / sr : 0;
    return t;
}

// Replaces the previous result of the session. There are no timestamps, so one segment spans the
// whole audio, even when the text is empty.
void store_transcript(taleverk_session& s, const Transcript& t) {
    s.full_text = t.full_text;
    s.raw_text = t.raw_text;
    s.detected_language = t.detected_language;
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    SegmentEntry seg;
    seg.text = t.full_text;
    seg.t0_ms = 0;
    seg.t1_ms = t.t1_ms;
    s.segments.push_back(std::move(seg));
    s.has_result = 1;
}

}  // namespace tvk::qwen3_asr
