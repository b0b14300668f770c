/*
 * Turns caller-supplied vocabulary terms and context text into token ids that fit a budget, and
 * refuses text that spells out a control token. build_prompt_tokens ties the helpers together: it
 * joins the terms, checks and encodes both texts, cuts the context from its front, and drops terms
 * only when they exceed the budget on their own. The functions share no state; results go to the
 * caller's out argument, and a non-zero status ends the work early.
 */
#include "tokenizer/prompt.h"

#include <algorithm>
#include <cstdio>

#include "log.h"

namespace tvk {

std::vector<std::string> collect_vocabulary_terms(const taleverk_run_params* params) {
    std::vector<std::string> terms;
    if (params == nullptr || params->vocabulary == nullptr || params->n_vocabulary <= 0) return terms;
    for (int32_t i = 0; i < params->n_vocabulary; ++i) {
        const char* t = params->vocabulary[i];
        if (t != nullptr && t[0] != '\0') terms.emplace_back(t);
    }
    return terms;
}

std::string trim_whitespace(std::string_view s) {
    // Only ASCII whitespace is cut; a no-break space, for example, stays.
    constexpr std::string_view kWs = " \t\n\v\f\r";
    const size_t a = s.find_first_not_of(kWs);
    if (a == std::string_view::npos) return {};
    const size_t b = s.find_last_not_of(kWs);
    return std::string(s.substr(a, b - a + 1));
}

std::string join_terms(const std::vector<std::string>& terms, size_t count, const TermJoin& join) {
    // A count of 0 yields an empty string without even before and after. Otherwise {"a", "b"} with
    // "(", ", " and ")" gives "(a, b)".
    count = std::min(count, terms.size());
    if (count == 0) return {};
    std::string out = join.before;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += join.between;
        out += terms[i];
    }
    out += join.after;
    return out;
}

taleverk_status find_control_token(const Tokenizer& tok, std::string_view text, const char* label) {
    constexpr size_t kMaxSpan = 48;
    // i moves on by one character even after a span was looked up, so a token behind a stray
    // bracket is still found: in "<<|im_end|>" the span from 0 is no piece, but the one from 1 is.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '[' && text[i] != '<') continue;
        const size_t j = text.find(text[i] == '[' ? ']' : '>', i + 1);
        if (j == std::string_view::npos || j - i + 1 > kMaxSpan) continue;
        const std::string_view span = text.substr(i, j - i + 1);
        const int32_t id = tok.token_to_id(span);
        if (id < 0) continue;
        // Four characters at least, so that the two bars are different ones; in "<|>" a single bar
        // would match both tests.
        const bool bar_form = span.size() >= 4 && span[1] == '|' && span[span.size() - 2] == '|';
        if (bar_form || id == tok.bos_id || id == tok.eos_id || tok.is_control(id)) {
            // A string_view has no terminating NUL, which %s needs, hence the copy.
            const std::string s(span);
            log(TALEVERK_LOG_ERROR,
                "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text",
                label, s.c_str(), id);
            return TALEVERK_STATUS_INVALID_ARGUMENT;
        }
    }
    return TALEVERK_STATUS_OK;
}

taleverk_status encode_prompt_text(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& out,
                                   const char* label) {
    // The check runs before out is cleared, so refused text leaves out as it was.
    if (const taleverk_status st = find_control_token(tok, text, label)) return st;
    out.clear();
    if (text.empty()) return TALEVERK_STATUS_OK;
    return encode(tok, text, out);
}

namespace {

// Checks and encodes the join of the first count terms (nothing for 0).
taleverk_status encode_terms(const Tokenizer& tok, const std::vector<std::string>& terms, size_t count,
                             const TermJoin& join, std::vector<int32_t>& out) {
    out.clear();
    if (count == 0) return TALEVERK_STATUS_OK;
    const std::string joined = join_terms(terms, count, join);
    // The joined text is checked, not each term, so a token that forms only across a term and its
    // separator is caught too.
    if (const taleverk_status st = find_control_token(tok, joined, "vocabulary")) return st;
    if (joined.empty()) return TALEVERK_STATUS_OK;
    return encode(tok, joined, out);
}

}  // namespace

taleverk_status build_prompt_tokens(const Tokenizer& tok, const std::vector<std::string>& terms,
                                    const TermJoin& join, std::string_view context, int32_t budget,
                                    const char* label, PromptTokens& out) {
    out = PromptTokens{};
    if (const taleverk_status st = encode_terms(tok, terms, terms.size(), join, out.vocab_tokens)) return st;
    if (const taleverk_status st = find_control_token(tok, context, "prompt")) return st;
    if (!context.empty())
        if (const taleverk_status st = encode(tok, context, out.context_tokens)) return st;

    const size_t B = budget < 0 ? 0 : static_cast<size_t>(budget);
    const size_t V = out.vocab_tokens.size();
    const size_t C = out.context_tokens.size();
    size_t kept_terms = terms.size();
    if (V + C > B) {
        // With B = 100, V = 30 and C = 90 the last 70 context ids stay and the first 20 go.
        // Testing V > B first keeps B - V from wrapping around.
        const size_t keep_ctx = V > B ? 0 : std::min(C, B - V);
        out.context_tokens.erase(out.context_tokens.begin(),
                                 out.context_tokens.end() - static_cast<std::ptrdiff_t>(keep_ctx));
        if (V > B) {
            // Bisects for how many leading terms fit. lo has been encoded and fits, or is 0; hi is
            // a count that was too long. With 5 terms the first trial takes 2, the next 3 or 1.
            size_t lo = 0;
            size_t hi = terms.size();
            if (terms.size() < 2) hi = 0;
            std::vector<int32_t> trial;
            while (hi - lo > 1) {
                const size_t mid = lo + (hi - lo) / 2;
                if (const taleverk_status st = encode_terms(tok, terms, mid, join, trial)) return st;
                (trial.size() > B ? hi : lo) = mid;
            }
            kept_terms = lo;
            // trial holds the last count tried, which may be one that did not fit, so the chosen
            // prefix is encoded again.
            if (const taleverk_status st = encode_terms(tok, terms, kept_terms, join, out.vocab_tokens)) return st;
        }
        char dropped[96] = "";
        char kept[96] = "";
        if (kept_terms < terms.size())
            std::snprintf(dropped, sizeof dropped, "dropped %zu of %zu vocabulary terms", terms.size() - kept_terms,
                          terms.size());
        if (keep_ctx < C) std::snprintf(kept, sizeof kept, "kept the last %zu of %zu context tokens", keep_ctx, C);
        log(TALEVERK_LOG_WARN, "%s: %s%s%s (prompt budget: %zu tokens)", label, dropped,
            dropped[0] != '\0' && kept[0] != '\0' ? "; " : "", kept, B);
    }
    out.n_terms_kept = kept_terms;
    out.terms_text = join_terms(terms, kept_terms, join);
    return TALEVERK_STATUS_OK;
}

taleverk_status find_chat_pieces(const Tokenizer& tok, const char* label, ChatPieces& out) {
    // "\xC4\x8A" is U+010A, the byte-level character that stands for byte 0x0A.
    const std::pair<const char*, int32_t*> pieces[] = {
        {"<|im_start|>", &out.im_start}, {"<|im_end|>", &out.im_end}, {"\xC4\x8A", &out.newline},
        {"system", &out.system},         {"user", &out.user},         {"assistant", &out.assistant},
    };
    for (const auto& [piece, slot] : pieces) {
        *slot = tok.token_to_id(piece);
        if (*slot < 0) {
            log(TALEVERK_LOG_ERROR, "%s: chat-template piece \"%s\" not in tokenizer", label, piece);
            return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk
