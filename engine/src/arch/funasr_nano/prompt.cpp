// The Fun-ASR-Nano chat prompt: the system turn, the user turn with the
// hotword block and the transcription instruction, the audio positions and
// the opened assistant turn.
#include <string_view>

#include "funasr_nano.h"
#include "log.h"

namespace tvk::funasr_nano {
namespace {

// encode_with_chat_markers() searches for these strings and replaces each with a single id; their
// lengths, 12 and 10, decide how much text it skips.
constexpr std::string_view kImStart = "<|im_start|>", kImEnd = "<|im_end|>";
// Leaves the user turn open. The hotwords, the instruction and the audio all belong to it, and
// kAssistantOpener closes it.
constexpr const char* kSystemPrefix = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
// Ends in an open bracket that build_hotword_prompt() closes with "]\n" after the terms.
constexpr const char* kHotwordHead =
    "\xE8\xAF\xB7\xE7\xBB\x93\xE5\x90\x88\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x8C"
    "\xE6\x9B\xB4\xE5\x8A\xA0\xE5\x87\x86\xE7\xA1\xAE\xE5\x9C\xB0\xE5\xAE\x8C\xE6\x88\x90\xE8\xAF\xAD\xE9\x9F\xB3"
    "\xE8\xBD\xAC\xE5\x86\x99\xE4\xBB\xBB\xE5\x8A\xA1\xE3\x80\x82\xE5\xA6\x82\xE6\x9E\x9C\xE6\xB2\xA1\xE6\x9C\x89"
    "\xE7\x9B\xB8\xE5\x85\xB3\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x8C\xE6\x88\x91\xE4\xBB\xAC\xE4\xBC\x9A\xE7\x95\x99"
    "\xE7\xA9\xBA\xE3\x80\x82\n\n\n**\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x9A**\n\n\n"
    "\xE7\x83\xAD\xE8\xAF\x8D\xE5\x88\x97\xE8\xA1\xA8\xEF\xBC\x9A[";
constexpr const char* kTranscribeInto = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90";  // 语音转写成
constexpr const char* kTranscribe = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99";                  // 语音转写
constexpr const char* kNoNormalisation =
    "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4";  // ，不进行文本规整
constexpr const char* kInstructionEnd = "\xEF\xBC\x9A";                                                  // ：
constexpr const char* kAssistantOpener = "<|im_end|>\n<|im_start|>assistant\n";

}  // namespace

// Wraps the caller's terms between the head and the closing bracket, so that "foo" and "bar" end
// the text with "[foo, bar]" and a newline. `budget` is the limit in tokens. `out` is emptied
// first, so a failure does not leave terms from an earlier call in it.
taleverk_status build_hotword_prompt(const Tokenizer& tok, const taleverk_run_params* p, int32_t budget,
                                     const char* label, HotwordPrompt& out) {
    out = HotwordPrompt{};
    PromptTokens r;
    if (taleverk_status st = build_prompt_tokens(tok, collect_vocabulary_terms(p), TermJoin{kHotwordHead, ", ", "]\n"},
                                                 "", budget, label, r))
        return st;
    out.text = r.terms_text;
    out.tokens = std::move(r.vocab_tokens);
    return TALEVERK_STATUS_OK;
}

// Encodes the plain text between markers and puts in the ids for the markers themselves.
// "<|im_end|>\n<|im_start|>" becomes im_end, the tokens of the newline, then im_start. `out` is
// replaced, not extended, and may be partly filled after a failure.
taleverk_status encode_with_chat_markers(const Tokenizer& tok, const ChatIds& ids, const std::string& text,
                                         std::vector<int32_t>& out) {
    out.clear();
    std::string_view rest = text;
    std::vector<int32_t> piece;
    while (!rest.empty()) {
        const size_t a = rest.find(kImStart), b = rest.find(kImEnd);
        // npos is the largest size_t, so the minimum is the nearer marker, or npos if neither is
        // left; substr then takes all the remaining text.
        const size_t at = std::min(a, b);
        if (taleverk_status st = encode(tok, rest.substr(0, at), piece)) return st;
        out.insert(out.end(), piece.begin(), piece.end());
        // Must come before the comparison below: with no marker left, `a` is npos too, and the end
        // of the text would pass for a start marker.
        if (at == std::string_view::npos) break;
        const bool start = at == a;
        out.push_back(start ? ids.im_start : ids.im_end);
        rest.remove_prefix(at + (start ? kImStart.size() : kImEnd.size()));
    }
    return TALEVERK_STATUS_OK;
}

// run() calls this before any work is done, because the language string is later pasted into the
// instruction text. No language is fine.
taleverk_status screen_language(const Tokenizer& tok, const taleverk_run_params* p, const char* label) {
    if (p == nullptr || p->language == nullptr) return TALEVERK_STATUS_OK;
    return find_control_token(tok, p->language, label);
}

// Lays out prefix, audio positions and assistant opener in that order. With 20 prefix tokens, 30
// audio positions and an opener of 5, prefix_len is 20 and `out` has 55 ids, from which run() gets
// the 5 back by subtraction.
taleverk_status build_funasr_nano_prompt(const Tokenizer& tok, const ChatIds& ids, const std::string& hotwords,
                                         const char* language, int32_t itn, int32_t n_audio, std::vector<int32_t>& out,
                                         int32_t& prefix_len) {
    std::string text = kSystemPrefix + hotwords;
    // An empty language counts as none and gets the instruction without a target.
    if (language != nullptr && *language != '\0')
        text += std::string(kTranscribeInto) + language;
    else
        text += kTranscribe;
    // Anything but an explicit ON asks for text without normalisation.
    if (itn != TALEVERK_CONTROL_ON) text += kNoNormalisation;
    text += kInstructionEnd;
    if (taleverk_status st = encode_with_chat_markers(tok, ids, text, out)) return st;
    prefix_len = int32_t(out.size());
    // The zeros only hold places; the prefill graph gets the audio rows for them separately. A
    // negative count adds nothing.
    out.insert(out.end(), size_t(std::max(n_audio, 0)), 0);
    // Encoded on its own, so that the audio sits between two separately tokenised parts and
    // prefix_len stays exact.
    std::vector<int32_t> opener;
    if (taleverk_status st = encode_with_chat_markers(tok, ids, kAssistantOpener, opener)) return st;
    out.insert(out.end(), opener.begin(), opener.end());
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::funasr_nano
