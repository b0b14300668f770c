/*
 * Holds the data that lets a legacy file pass for a canonical model, and the state of that
 * conversion. The loader looks up each file tensor through the row tables, creates it under its
 * canonical name and gathers the pending copies in LegacyMappingState, which lives for one load.
 * The settings and the vocabulary both derive their special ids from special_ids(), so the two
 * agree. The tables are order-sensitive in one place: a language's position fixes its token id.
 */
#pragma once
// The fixed tables of legacy Whisper files: special ids, suppressed tokens,
// language codes and the tensor name map.
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "weights.h"
#include "whisper.h"

namespace tvk::whisper {

// The ids from translate to timestamp0 are consecutive in the order given here; timestamp0 is the
// token of 0.00 s and the later times follow it.
struct SpecialIds {
    int32_t eot, sot, translate, transcribe, solm, prev, nospeech, notimestamps, timestamp0;
};
// The special ids of a legacy vocabulary of n_vocab pieces.
SpecialIds special_ids(int32_t n_vocab);

// One row of the name map: the name in the file, and the name bind_weights() looks for.
struct LegacyTensorName {
    std::string legacy;
    std::string canonical;
    // Collapses all extents into one dimension, for tensors the file stores with an extra extent
    // of 1.
    bool flatten = false;
};

// Working state shared by the mapping calls of one load. The caller fills by_name and ctx before
// the first call; each successful call adds one entry to loads.
struct LegacyMappingState {
    // Borrowed pointers into the file's tensor list, which has to outlive this state and stay
    // unmoved.
    std::unordered_map<std::string, const WhisperBinTensor*> by_name;
    // Not owned; the new tensors are created in it and live as long as it does.
    ggml_context* ctx = nullptr;
    // Copies to carry out after the tensors have been given memory.
    std::vector<PayloadCopy> loads;
    // File names already mapped; compared with the file's tensor count to find leftovers.
    std::unordered_set<std::string> consumed;
};

// Fails when the file lacks row.legacy; neither loads nor consumed is changed then.
taleverk_status map_legacy_tensor(LegacyMappingState& state, const LegacyTensorName& row);
// Both formats take the layer number as their only argument.
taleverk_status map_legacy_block_tensor(LegacyMappingState& state, const char* legacy_fmt, const char* canonical_fmt,
                                        int layer);
// Overwrites hp completely; the file's header must have been read.
void fill_legacy_hparams(const WhisperBinFile& file, WhisperHParams& hp);
// Replaces codes and lang_ids. For an English file lang_ids stays empty although codes holds "en",
// so do not index one by the other there.
taleverk_status install_legacy_vocab(const WhisperBinFile& file, Tokenizer& vocab, std::vector<std::string>& codes,
                                     std::vector<int32_t>& lang_ids);

// Tensors that occur once per model. The two convolution biases alone are flattened, to match the
// one-dimensional shape that binding expects.
inline const std::vector<LegacyTensorName> kFixedRows = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

using BlockRow = std::pair<const char*, const char*>;
// Formats for one encoder layer: 9 rows for attention with its norm, 6 for the feed-forward part.
// The key projection has a weight and no bias. The 15 here must agree with the count in
// bind_weights() and in the context size of load_legacy_bin(). A row too few would leave null
// formats at the end of the array.
inline constexpr std::array<BlockRow, 15> kEncoderBlockRows = {{
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
}};

// Formats for one decoder layer: 9 rows of self-attention, 9 of cross-attention and 6 of
// feed-forward, 24 in total. The same agreement with the two other places holds as for the
// encoder.
inline constexpr std::array<BlockRow, 24> kDecoderBlockRows = {{
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
}};

// Ordinary vocabulary ids, all below eot (50257). The special ids to suppress depend on the
// vocabulary size, so fill_legacy_hparams() appends them to its copy.
inline const std::vector<int32_t> kSuppressMultilingual = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,
    1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,
    9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956,
    20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};

// The counterpart for the English vocabulary, whose pieces are numbered differently; the two lists
// cannot be swapped.
inline const std::vector<int32_t> kSuppressEnglish = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,   930,   1058,  1220,  1267,
    1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,
    5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306,
    16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549,
    47282, 49146};

// Index i belongs to token 50259 + i, so the order is part of the format and new codes may only go
// at the end. A file with 99 languages stops at "su" (50357); the hundredth, "yue", is 50358.
inline constexpr std::array<const char*, 100> kLanguageCodes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar",  "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th",  "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn",  "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km",  "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps",  "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

}  // namespace tvk::whisper
