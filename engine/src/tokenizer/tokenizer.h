#pragma once
// A model's token vocabulary: GGUF loading, id and piece lookups, decoding to
// UTF-8 and (encode.cpp) encoding text to ids. Read-only once loaded, so any
// number of sessions may share it without locks.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "taleverk.h"

struct gguf_context;

namespace tvk {

enum class TokenizerKind : int32_t { SentencePiece = 0, ByteLevel = 1, RawBytes = 2 };

class Tokenizer {
public:
    std::string model;
    std::string pre;
    TokenizerKind kind = TokenizerKind::SentencePiece;
    std::vector<std::string> pieces;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    std::unordered_map<std::string, int32_t> piece_ids;
    std::unordered_map<std::string, int32_t> added_ids;
    std::unordered_map<std::string, int32_t> merge_ranks;  // left 0x1F right -> rank
    int32_t unk_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

    taleverk_status load(const gguf_context* ctx);
    taleverk_status set_pieces(std::vector<std::string> list, int32_t unk, int32_t bos, int32_t eos, int32_t blank);
    void add_special_token(const std::string& piece, int32_t id);

    // The piece of id, or an empty string outside the vocabulary.
    const std::string& id_to_token(int32_t id) const;
    int32_t token_to_id(std::string_view piece) const;
    bool is_control(int32_t id) const;
    bool is_special(int32_t id) const;
    bool can_encode() const;
    std::string decode(const int32_t* ids, int32_t count) const;
    std::string decode(const std::vector<int32_t>& ids) const {
        return decode(ids.data(), static_cast<int32_t>(ids.size()));
    }

    int32_t n_pieces() const { return static_cast<int32_t>(pieces.size()); }

private:
    void index_pieces();
};

// Text to ids for ByteLevel ("gpt2") and RawBytes vocabularies. out is
// emptied first; on failure it holds the ids of the words already done.
taleverk_status encode(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& out);

// Flags of encode_sentencepiece.
inline constexpr uint32_t kSpCollapseSpaces = 1u;
// Text to ids for SentencePiece vocabularies, merging by lowest id among the
// ids [max(first, 0), end); an end below 0 or past the vocabulary means all.
taleverk_status encode_sentencepiece(const Tokenizer& tok, std::string_view text, std::vector<int32_t>& out,
                                     int32_t first_id, int32_t end_id, uint32_t flags);

// Pre-tokenizers: words in the byte-level encoding (raw UTF-8 for raw bytes).
std::vector<std::string> pretokenize_gpt2(std::string_view text);
std::vector<std::string> pretokenize_qwen2(std::string_view text);
std::vector<std::string> pretokenize_granite(std::string_view text);
std::vector<std::string> pretokenize_tekken(std::string_view text);
std::vector<std::string> pretokenize_raw_bytes(std::string_view text);
// Word end positions (increasing) over the code points.
std::vector<size_t> split_gpt2(const std::vector<uint32_t>& cpts);

}  // namespace tvk
