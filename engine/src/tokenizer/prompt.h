#pragma once
// Caller text that steers decoding: the control-token refusal, prompt
// encoding, and fitting vocabulary terms and context into a token budget.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "taleverk.h"
#include "tokenizer/tokenizer.h"

namespace tvk {

struct TermJoin {
    std::string before;
    std::string between;
    std::string after;
};

struct PromptTokens {
    std::vector<int32_t> vocab_tokens;
    std::vector<int32_t> context_tokens;
    uint64_t n_terms_kept = 0;
    std::string terms_text;
};

// The run's vocabulary terms in order, without null and empty entries.
std::vector<std::string> collect_vocabulary_terms(const taleverk_run_params* params);
std::string trim_whitespace(std::string_view s);
std::string join_terms(const std::vector<std::string>& terms, size_t count, const TermJoin& join);

// 1 (after logging) when the text holds a control token written out, else 0.
taleverk_status find_control_token(const Tokenizer& tok, std::string_view text, const char* label);
taleverk_status encode_prompt_text(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& out,
                                   const char* label);
// Fits the joined terms and the context into budget ids, giving up the
// context's head first, then trailing terms.
taleverk_status build_prompt_tokens(const Tokenizer& tok, const std::vector<std::string>& terms,
                                    const TermJoin& join, std::string_view context, int32_t budget,
                                    const char* label, PromptTokens& out);

// The pieces of a Qwen-style chat template, looked up by their text.
struct ChatPieces {
    int32_t im_start = -1, im_end = -1, newline = -1, system = -1, user = -1, assistant = -1;
};
// Finds "<|im_start|>", "<|im_end|>", the byte-level newline, "system",
// "user" and "assistant" in that order; the first missing one is refused
// ("<label>: chat-template piece "<piece>" not in tokenizer", status 4).
taleverk_status find_chat_pieces(const Tokenizer& tok, const char* label, ChatPieces& out);

}  // namespace tvk
