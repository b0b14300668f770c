// The control-token refusal and prompt budgeting on a byte-level vocabulary.
#include <gguf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "tokenizer/prompt.h"
#include "vocab.h"

using tvk::fixtures::GgufBuilder;
using tvk::fixtures::LogCapture;

namespace {

// Builds the tokenizer through a real file: the vocabulary is written as GGUF to a temporary
// directory, read back and loaded, and special tokens with ids 900 to 904 are added on top. The
// tests rely on those ids and on the byte lengths below.
tvk::Tokenizer vocab() {
    GgufBuilder b;
    tvk::fixtures::byte_level_vocab(b);
    tvk::fixtures::TempDir dir;
    const std::string path = b.write(dir.file("v.gguf"));
    // no_alloc with a null context: the metadata is read, the tensor data is not.
    gguf_context* g = gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr});
    tvk::Tokenizer t;
    EXPECT_EQ(t.load(g), 0);
    gguf_free(g);
    t.add_special_token("<|nb|>", 900);
    t.add_special_token("[BOS]", 901);
    // [BOS] lacks the <|...|> form. It is named as the start token and, unlike <b>, is expected to
    // be refused.
    t.bos_id = 901;
    // The two lengths stand on either side of a limit: 2 + 44 + 2 = 48 bytes is still found as a
    // control token, 49 is not.
    t.add_special_token("<|" + std::string(44, 'x') + "|>", 902);  // 48 bytes
    t.add_special_token("<|" + std::string(45, 'x') + "|>", 903);  // 49 bytes
    t.add_special_token("<b>", 904);                                 // an added token, not control
    return t;
}

// Expected ids come from the tokenizer itself, so the tests do not depend on how the vocabulary
// splits a text.
std::vector<int32_t> enc(const tvk::Tokenizer& t, const std::string& s) {
    std::vector<int32_t> ids;
    EXPECT_EQ(tvk::encode(t, s, ids), 0);
    return ids;
}

const std::string kCtlLine = " control tokens are not accepted in prompting text";

}  // namespace

TEST(ControlTokens, RefusedInCallerText) {
    const tvk::Tokenizer t = vocab();
    LogCapture logs;
    // span and id are read only for refused cases. The text <<|nb|> checks that a stray < in front
    // does not hide the token behind it.
    const struct {
        std::string text;
        taleverk_status status;
        std::string span;
        int32_t id;
    } cases[] = {
        {"Kari <|endoftext|> Ola", 1, "<|endoftext|>", t.eos_id},
        {"endoftext and |endoftext|", 0, "", 0},
        {"snakk <|nb|>", 1, "<|nb|>", 900},
        {"a [BOS] b", 1, "[BOS]", 901},
        {"<b>fet</b> [merknad] <i>", 0, "", 0},
        {"<<|nb|>", 1, "<|nb|>", 900},
        {"<|" + std::string(44, 'x') + "|>", 1, "<|" + std::string(44, 'x') + "|>", 902},
        {"<|" + std::string(45, 'x') + "|>", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const auto& c : cases) {
        // Cleared per case, or an earlier refusal would break the check that accepted text logs
        // nothing.
        logs.clear();
        EXPECT_EQ(tvk::find_control_token(t, c.text, "prompt"), c.status) << c.text;
        if (c.status != 0)
            EXPECT_TRUE(logs.has(TALEVERK_LOG_ERROR, "prompt contains the control token \"" + c.span + "\" (id " +
                                                         std::to_string(c.id) + ");" + kCtlLine))
                << c.text;
        else
            EXPECT_TRUE(logs.lines().empty()) << c.text;
    }
    // Starts non-empty, so that the calls below begin with stale contents; a successful encode has
    // to replace them, not append.
    std::vector<int32_t> ids{1};
    EXPECT_EQ(tvk::encode_prompt_text(t, "x <|nb|>", ids, "prefix"), 1);
    EXPECT_TRUE(logs.contains("prefix contains the control token"));
    EXPECT_EQ(tvk::encode_prompt_text(t, "", ids, "prefix"), 0);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(tvk::encode_prompt_text(t, " cat's", ids, "prefix"), 0);
    EXPECT_EQ(ids, enc(t, " cat's"));
}

// Terms are served first and the context gets what is left, taken from its end. With budget 4,
// hello takes one token and the last 3 context tokens stay; with budget 7, the seven characters of
// "a b c d" fit and a fifth term would add two more.
TEST(PromptBudget, CutsContextFirstThenTrailingTerms) {
    const tvk::Tokenizer t = vocab();
    const tvk::TermJoin spaced{"", " ", ""};
    const std::vector<std::string> letters = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    const std::string ctx = "hi there";
    const size_t C = enc(t, ctx).size();
    const std::string Cs = std::to_string(C);
    const struct {
        const char* what;
        std::vector<std::string> terms;
        std::string context;
        int32_t budget;
        uint64_t kept_terms;
        std::string terms_text;
        size_t kept_ctx;
        std::string log;  // empty: no line
    } cases[] = {
        {"everything fits", {"hello"}, ctx, 100, 1, "hello", C, ""},
        {"budget 0", {"hello"}, ctx, 0, 0, "", 0,
         "p: dropped 1 of 1 vocabulary terms; kept the last 0 of " + Cs + " context tokens (prompt budget: 0 tokens)"},
        {"negative budget", {"hello"}, ctx, -5, 0, "", 0,
         "p: dropped 1 of 1 vocabulary terms; kept the last 0 of " + Cs + " context tokens (prompt budget: 0 tokens)"},
        {"context tail", {"hello"}, ctx, 4, 1, "hello", 3,
         "p: kept the last 3 of " + Cs + " context tokens (prompt budget: 4 tokens)"},
        {"4 of 10 terms", letters, "", 7, 4, "a b c d", 0, "p: dropped 6 of 10 vocabulary terms (prompt budget: 7 tokens)"},
        {"no terms", {}, ctx, 2, 0, "", 2, "p: kept the last 2 of " + Cs + " context tokens (prompt budget: 2 tokens)"},
    };
    LogCapture logs;
    for (const auto& c : cases) {
        logs.clear();
        tvk::PromptTokens out;
        // A leftover value, so a case that keeps no terms proves the field is reset.
        out.terms_text = "stale";
        ASSERT_EQ(tvk::build_prompt_tokens(t, c.terms, spaced, c.context, c.budget, "p", out), 0) << c.what;
        EXPECT_EQ(out.n_terms_kept, c.kept_terms) << c.what;
        EXPECT_EQ(out.terms_text, c.terms_text) << c.what;
        // The kept terms are encoded as one joined text, not one by one and then concatenated.
        EXPECT_EQ(out.vocab_tokens, c.terms_text.empty() ? std::vector<int32_t>{} : enc(t, c.terms_text)) << c.what;
        const std::vector<int32_t> full_ctx = c.context.empty() ? std::vector<int32_t>{} : enc(t, c.context);
        // The tail of the full encoding: keeping 3 of C ids means those from index C - 3 on, and
        // keeping 0 gives an empty range.
        EXPECT_EQ(out.context_tokens, std::vector<int32_t>(full_ctx.end() - static_cast<std::ptrdiff_t>(c.kept_ctx),
                                                           full_ctx.end()))
            << c.what;
        if (c.log.empty())
            EXPECT_TRUE(logs.lines().empty()) << c.what;
        else
            EXPECT_TRUE(logs.has(TALEVERK_LOG_WARN, c.log)) << c.what << ": " << (logs.lines().empty() ? "" : logs.lines()[0].second);
    }
}

TEST(PromptBudget, JoinAndRefusals) {
    const tvk::Tokenizer t = vocab();
    const tvk::TermJoin join{"Ord: ", ", ", "."};
    EXPECT_EQ(tvk::join_terms({"Kari", "Ola", "Tromsø"}, 3, join), "Ord: Kari, Ola, Tromsø.");
    // With no terms kept the prefix and suffix go too, so the result is empty and not a bare
    // frame.
    EXPECT_EQ(tvk::join_terms({"Kari"}, 0, join), "");
    tvk::PromptTokens out;
    LogCapture logs;
    EXPECT_EQ(tvk::build_prompt_tokens(t, {"Kari", "<|nb|>"}, join, "", 50, "p", out), 1);
    EXPECT_TRUE(logs.contains("vocabulary contains the control token \"<|nb|>\""));
    EXPECT_EQ(tvk::build_prompt_tokens(t, {"Kari"}, join, "<|endoftext|>", 50, "p", out), 1);
    EXPECT_TRUE(logs.contains("prompt contains the control token \"<|endoftext|>\""));
    // No control token is involved here: a SentencePiece unigram tokenizer gives status 2,
    // distinct from the 1 of a refusal.
    tvk::Tokenizer sp;
    sp.set_pieces({"a"}, -1, -1, -1, -1);
    sp.kind = tvk::TokenizerKind::SentencePiece;
    sp.model = "unigram";
    EXPECT_EQ(tvk::build_prompt_tokens(sp, {"a"}, join, "", 50, "p", out), 2);

    // Hides the function vocab() for the rest of this test, so the tokenizer has to be made before
    // this line.
    const char* vocab[] = {"Kari", "", "Ola"};
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.vocabulary = vocab;
    p.n_vocabulary = 3;
    EXPECT_EQ(tvk::collect_vocabulary_terms(&p), (std::vector<std::string>{"Kari", "Ola"}));
    p.n_vocabulary = 0;
    EXPECT_TRUE(tvk::collect_vocabulary_terms(&p).empty());
    EXPECT_TRUE(tvk::collect_vocabulary_terms(nullptr).empty());
    EXPECT_EQ(tvk::trim_whitespace("\t\v Kari Ola \r\n\f"), "Kari Ola");
    EXPECT_EQ(tvk::trim_whitespace(" \n "), "");
}
