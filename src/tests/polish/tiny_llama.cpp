/*
 * Builds a small but complete llama model file in memory and writes it to the given path. The
 * vocabulary comes first, because a token's position is its id and the special ids, the vocabulary
 * size and the embedding shape are all derived from it. The metadata follows, then the tensors,
 * whose shapes have to agree with that metadata. The weights come from a generator with a fixed
 * seed, drawn in the order of the tensor calls, so moving one such call changes the weights after
 * it.
 */
#include "tiny_llama.h"

#include <algorithm>
#include <random>
#include <string_view>
#include <string>
#include <vector>

#include "gguf_writer.h"

namespace polish_test {
namespace {

// GPT-2's byte-to-character map: printable bytes stand for themselves, the
// others for U+0100 onwards in byte order.
std::vector<std::string> byte_tokens() {
    std::vector<char32_t> cp(256);
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        // Space, byte 32, is the 33rd byte without a printable form, so it becomes 256 + 32 = 288,
        // or U+0120. There are 68 such bytes, which makes 323 the highest code point.
        cp[b] = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
    }
    // Two bytes are enough for code points up to 323. For 288 the result is C4 A0, the same string
    // as `space` in write_tiny_llama.
    auto utf8 = [](char32_t c) {
        std::string s;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
        return s;
    };
    // The letters first, then JSON's marks ahead of white space: a greedy
    // answer under a JSON schema then takes no optional white space.
    std::vector<int> order;
    for (int b = 'a'; b <= 'z'; ++b) order.push_back(b);
    for (char c : std::string_view("\":,}{][")) order.push_back(static_cast<unsigned char>(c));
    // Adds the bytes not listed yet, so each of the 256 appears exactly once and every input can
    // be tokenized.
    for (int b = 0; b < 256; ++b)
        if (std::find(order.begin(), order.end(), b) == order.end()) order.push_back(b);
    std::vector<std::string> out;
    for (int b : order) out.push_back(utf8(cp[b]));
    return out;
}

}  // namespace

std::filesystem::path write_tiny_llama(const std::filesystem::path& path) {
    constexpr int kEmbd = 64, kHeads = 4, kBlocks = 2, kFf = 128;
    std::vector<std::string> tokens = byte_tokens();
    // Letter pairs and a space before a letter: Norwegian text takes about
    // half the tokens it would byte by byte, and the warm-up prompt a
    // quarter of the attention work.
    std::vector<std::string> merges;
    const std::string space = "\xC4\xA0";  // the byte-level space
    // Each letter adds one merge with the space and 26 with a second letter, 702 in all. The
    // joined piece goes into `tokens` along with each merge, since a merge needs its result in the
    // vocabulary.
    for (char x = 'a'; x <= 'z'; ++x) {
        merges.push_back(space + " " + x);
        tokens.push_back(space + x);
        for (char y = 'a'; y <= 'z'; ++y) {
            merges.push_back(std::string(1, x) + " " + y);
            tokens.push_back(std::string(1, x) + y);
        }
    }
    // Taken before the insert, so it is the id of the first chat token: 256 + 702 = 958. The end
    // mark is then 959, the end of text 960 and the vocabulary size 961.
    const int im_start = static_cast<int>(tokens.size());
    tokens.insert(tokens.end(), {"<|im_start|>", "<|im_end|>", "<|endoftext|>"});
    // Type 1 is a normal token and type 3 a control token, which keeps the chat marks apart from
    // ordinary text.
    std::vector<int32_t> types(tokens.size(), 1);
    for (std::size_t i = im_start; i < tokens.size(); ++i) types[i] = 3;
    const int vocab = static_cast<int>(tokens.size());

    tvk::fixtures::GgufBuilder b;
    // The rotary dimension is the width of one head, 64 / 4 = 16. The end-of-sequence id is
    // <|im_end|>, so a chat turn ends there, while the start and padding ids share <|endoftext|>.
    b.arch("llama")
        .str("general.name", "tiny")
        .u32("llama.context_length", 16384)
        .u32("llama.embedding_length", kEmbd)
        .u32("llama.block_count", kBlocks)
        .u32("llama.feed_forward_length", kFf)
        .u32("llama.attention.head_count", kHeads)
        .u32("llama.attention.head_count_kv", kHeads)
        .u32("llama.rope.dimension_count", kEmbd / kHeads)
        .f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
        .u32("llama.vocab_size", static_cast<uint32_t>(vocab))
        .str("tokenizer.ggml.model", "gpt2")
        .str("tokenizer.ggml.pre", "gpt-2")
        .strs("tokenizer.ggml.tokens", tokens)
        .i32s("tokenizer.ggml.token_type", types)
        .strs("tokenizer.ggml.merges", merges)
        .u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(vocab - 1))
        .u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(im_start + 1))
        .u32("tokenizer.ggml.padding_token_id", static_cast<uint32_t>(vocab - 1))
        .boolean("tokenizer.ggml.add_bos_token", false)
        .str("tokenizer.chat_template",
             "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
             "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}");

    std::mt19937 rng(29);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    auto random = [&](std::size_t n) {
        std::vector<float> v(n);
        for (auto& x : v) x = normal(rng);
        return v;
    };
    // Norm weights of one leave the normalized values unscaled.
    auto ones = [](std::size_t n) { return std::vector<float>(n, 1.0f); };
    const std::size_t e = kEmbd;
    // The dimension that varies fastest comes first: 961 rows of 64 values, one row per token.
    b.tensor({"token_embd.weight", GGML_TYPE_F32, {kEmbd, vocab}, random(e * vocab)});
    b.tensor({"output_norm.weight", GGML_TYPE_F32, {kEmbd}, ones(e)});
    // No data is given, which yields the zero output weights: all logits are equal and a greedy
    // choice takes id 0. The tensor still has to be listed, because llama.cpp otherwise reuses the
    // token embeddings as output.
    b.tensor({"output.weight", GGML_TYPE_F32, {kEmbd, vocab}, {}});
    for (int i = 0; i < kBlocks; ++i) {
        const std::string p = "blk." + std::to_string(i) + ".";
        b.tensor({p + "attn_norm.weight", GGML_TYPE_F32, {kEmbd}, ones(e)});
        for (const char* w : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight"})
            b.tensor({p + w, GGML_TYPE_F32, {kEmbd, kEmbd}, random(e * e)});
        b.tensor({p + "ffn_norm.weight", GGML_TYPE_F32, {kEmbd}, ones(e)});
        // Gate and up widen 64 to 128 and down narrows it again, so the shapes are mirrored while
        // the number of values stays the same.
        b.tensor({p + "ffn_gate.weight", GGML_TYPE_F32, {kEmbd, kFf}, random(e * kFf)});
        b.tensor({p + "ffn_up.weight", GGML_TYPE_F32, {kEmbd, kFf}, random(e * kFf)});
        b.tensor({p + "ffn_down.weight", GGML_TYPE_F32, {kFf, kEmbd}, random(e * kFf)});
    }
    b.write(path.string());
    return path;
}

}  // namespace polish_test
