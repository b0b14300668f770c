/*
 * Fills a token vocabulary from GGUF metadata or a plain list, then answers lookups and decodes
 * ids from it. A token's id is its index in pieces; index_pieces builds the reverse map and must
 * run whenever that list is replaced. load reads the pieces before the scores and types because
 * those arrays must match their count. The kind set while loading decides how decode turns a piece
 * back into bytes.
 */
#include "tokenizer/tokenizer.h"

#include <gguf.h>

#include "log.h"
#include "tokenizer/unicode.h"

namespace tvk {
namespace {

constexpr taleverk_status kOk = TALEVERK_STATUS_OK;
constexpr taleverk_status kFileContent = TALEVERK_STATUS_GGUF_LOAD_ERROR;

// An array key of the given element type: its id, -1 absent, -2 wrong type.
int64_t array_key(const gguf_context* ctx, const char* key, gguf_type elem) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return -1;
    // The array test comes first because only an array has an element type to ask for.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != elem) return -2;
    return id;
}

// A token id key: UINT32 (bit for bit) or INT32; absent leaves out alone.
taleverk_status read_id(const gguf_context* ctx, const char* key, int32_t& out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return kOk;
    switch (gguf_get_kv_type(ctx, id)) {
        // An unsigned 0xFFFFFFFF turns into -1 here, which reads as "no such token".
        case GGUF_TYPE_UINT32: out = static_cast<int32_t>(gguf_get_val_u32(ctx, id)); return kOk;
        case GGUF_TYPE_INT32: out = gguf_get_val_i32(ctx, id); return kOk;
        default: return kFileContent;
    }
}

// <0xHH> as its byte value, or -1.
int byte_piece_value(const std::string& p) {
    // Exactly six characters are accepted: "<0xE2>" gives 14 * 16 + 2 = 226.
    if (p.size() != 6 || p[0] != '<' || p[1] != '0' || p[2] != 'x' || p[5] != '>') return -1;
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    const int hi = hex(p[3]);
    const int lo = hex(p[4]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// id_to_token returns a reference, so its empty answer has to be an object that outlives the call.
const std::string kEmpty;

}  // namespace

void Tokenizer::index_pieces() {
    piece_ids.clear();
    // Added tokens are dropped with the old list, so add_special_token has to be called after load
    // or set_pieces.
    added_ids.clear();
    piece_ids.reserve(pieces.size());
    // emplace keeps the first entry, so a repeated piece maps to its lowest id: {"a", "b", "a"}
    // maps "a" to 0.
    for (size_t i = 0; i < pieces.size(); ++i) piece_ids.emplace(pieces[i], static_cast<int32_t>(i));
}

// Members are written as the keys are read, so after a failing status the object may hold a mix of
// old and new values. Only an OK status means that all parts belong together.
taleverk_status Tokenizer::load(const gguf_context* ctx) {
    if (ctx == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;

    const int64_t model_id = gguf_find_key(ctx, "tokenizer.ggml.model");
    if (model_id < 0 || gguf_get_kv_type(ctx, model_id) != GGUF_TYPE_STRING) return kFileContent;
    model = gguf_get_val_str(ctx, model_id);
    // The model name "bpe" selects the SentencePiece kind; byte-level BPE goes by "gpt2".
    if (model == "unigram" || model == "bpe")
        kind = TokenizerKind::SentencePiece;
    else if (model == "gpt2")
        kind = TokenizerKind::ByteLevel;
    else if (model == "char")
        kind = TokenizerKind::RawBytes;
    else
        return TALEVERK_STATUS_NOT_IMPLEMENTED;

    pre.clear();
    if (const int64_t id = gguf_find_key(ctx, "tokenizer.ggml.pre"); id >= 0) {
        if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return kFileContent;
        pre = gguf_get_val_str(ctx, id);
        if (pre == "gpt-2") pre = "gpt2";  // the name converted files carry
    } else {
        pre = "qwen2";
    }

    const int64_t tokens_id = array_key(ctx, "tokenizer.ggml.tokens", GGUF_TYPE_STRING);
    if (tokens_id < 0) return kFileContent;
    const size_t n = gguf_get_arr_n(ctx, tokens_id);
    if (n == 0) return kFileContent;
    // The list is built aside and moved in whole, so a null entry halfway does not disturb pieces.
    std::vector<std::string> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char* s = gguf_get_arr_str(ctx, tokens_id, i);
        if (s == nullptr) return kFileContent;
        list.emplace_back(s);
    }
    pieces = std::move(list);
    index_pieces();

    scores.clear();
    // Absent (-1) skips the block. A wrong type (-2) enters it, leaves data null and fails. The
    // count must equal n since a score belongs to the token of the same index.
    if (const int64_t id = array_key(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32); id != -1) {
        const auto* data = id >= 0 ? static_cast<const float*>(gguf_get_arr_data(ctx, id)) : nullptr;
        if (data == nullptr || gguf_get_arr_n(ctx, id) != n) return kFileContent;
        scores.assign(data, data + n);
    }

    token_types.clear();
    // Same pattern as the scores; is_control and is_special index this array by token id.
    if (const int64_t id = array_key(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32); id != -1) {
        const auto* data = id >= 0 ? static_cast<const int32_t*>(gguf_get_arr_data(ctx, id)) : nullptr;
        if (data == nullptr || gguf_get_arr_n(ctx, id) != n) return kFileContent;
        token_types.assign(data, data + n);
    }

    merge_ranks.clear();
    if (const int64_t id = array_key(ctx, "tokenizer.ggml.merges", GGUF_TYPE_STRING); id != -1) {
        if (id < 0) return kFileContent;
        const size_t m = gguf_get_arr_n(ctx, id);
        merge_ranks.reserve(m);
        for (size_t j = 0; j < m; ++j) {
            const char* s = gguf_get_arr_str(ctx, id, j);
            const std::string entry = s != nullptr ? s : "";
            // The search starts at 1 so that a left half may itself be a space: in two spaces
            // followed by "a", the second space is the separator.
            const size_t sp = entry.size() > 1 ? entry.find(' ', 1) : std::string::npos;
            if (sp == std::string::npos) {
                log(TALEVERK_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", j, entry.c_str());
                return kFileContent;
            }
            std::string key = entry.substr(0, sp);
            // The 0x1F byte marks where left ends, so "ab" + "c" and "a" + "bc" get different
            // keys.
            key.push_back('\x1F');
            key.append(entry, sp + 1);
            // The line position is the rank. A repeated pair keeps its first, lowest rank.
            merge_ranks.emplace(std::move(key), static_cast<int32_t>(j));
        }
    }

    // An absent key keeps the field's earlier value, -1 on a fresh object, and that value still
    // passes through the range check below.
    for (auto [key, field] : {std::pair{"tokenizer.ggml.unknown_token_id", &unk_id},
                              std::pair{"tokenizer.ggml.bos_token_id", &bos_id},
                              std::pair{"tokenizer.ggml.eos_token_id", &eos_id},
                              std::pair{"tokenizer.ggml.blank_token_id", &blank_id}}) {
        if (const taleverk_status st = read_id(ctx, key, *field); st != kOk) return st;
        // A special id names one of the pieces (or none, below 0): the
        // families read its embedding row.
        if (*field >= static_cast<int32_t>(n)) {
            log(TALEVERK_LOG_ERROR, "tokenizer: %s (%d) is outside the %zu pieces", key, *field, n);
            return kFileContent;
        }
    }
    return kOk;
}

// Sets up a RawBytes vocabulary without a GGUF file. An empty list is refused before anything
// changes; otherwise all data of an earlier load is cleared, and the four ids are stored as given.
taleverk_status Tokenizer::set_pieces(std::vector<std::string> list, int32_t unk, int32_t bos, int32_t eos,
                                      int32_t blank) {
    if (list.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    pieces = std::move(list);
    index_pieces();
    kind = TokenizerKind::RawBytes;
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merge_ranks.clear();
    unk_id = unk;
    bos_id = bos;
    eos_id = eos;
    blank_id = blank;
    return kOk;
}

// Adding the same piece again replaces its id. token_to_id asks the main list first, so an added
// entry cannot override a piece found there.
void Tokenizer::add_special_token(const std::string& piece, int32_t id) { added_ids[piece] = id; }

const std::string& Tokenizer::id_to_token(int32_t id) const {
    return id < 0 || id >= n_pieces() ? kEmpty : pieces[static_cast<size_t>(id)];
}

int32_t Tokenizer::token_to_id(std::string_view piece) const {
    const std::string key(piece);
    if (const auto it = piece_ids.find(key); it != piece_ids.end()) return it->second;
    if (const auto it = added_ids.find(key); it != added_ids.end()) return it->second;
    return -1;
}

bool Tokenizer::is_control(int32_t id) const {
    // Type 3 is GGUF's control type. Without a token_type array no id counts as control.
    return id >= 0 && static_cast<size_t>(id) < token_types.size() && token_types[static_cast<size_t>(id)] == 3;
}

bool Tokenizer::is_special(int32_t id) const {
    if (id < 0) return false;
    if (static_cast<size_t>(id) < token_types.size()) {
        const int32_t t = token_types[static_cast<size_t>(id)];
        // Types 2 and 3 are GGUF's unknown and control types.
        if (t == 2 || t == 3) return true;
    }
    // Reached too when the types are missing or call the id ordinary; the unknown token is then
    // recognised by its id or its text.
    return id == unk_id || id_to_token(id) == "<unk>";
}

bool Tokenizer::can_encode() const {
    // SentencePiece vocabularies answer false here; encode_sentencepiece is their separate entry
    // point.
    return (model == "gpt2" && !merge_ranks.empty()) || (kind == TokenizerKind::RawBytes && !pieces.empty());
}

std::string Tokenizer::decode(const int32_t* ids, int32_t count) const {
    std::string out;
    if (ids == nullptr || count <= 0) return out;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t id = ids[k];
        // Ids outside the pieces, including added tokens numbered past them, leave no text.
        if (id < 0 || id >= n_pieces()) continue;
        const std::string& p = pieces[static_cast<size_t>(id)];
        switch (kind) {
            case TokenizerKind::RawBytes: out += p; break;
            case TokenizerKind::ByteLevel:
                // Each character is mapped back to its byte: "\xC4\xA0" (U+0120) becomes a space.
                // One piece may hold only part of a UTF-8 sequence, so ids should be decoded
                // together to get whole characters.
                for (size_t i = 0; i < p.size();) {
                    const size_t len = unicode::char_len_at(p, i);
                    const std::string_view ch(p.data() + i, len);
                    const int b = unicode::utf8_to_byte(ch);
                    if (b >= 0)
                        out.push_back(static_cast<char>(b));
                    else
                        out.append(ch);
                    i += len;
                }
                break;
            case TokenizerKind::SentencePiece: {
                if (const int b = byte_piece_value(p); b >= 0) {
                    out.push_back(static_cast<char>(b));
                    break;
                }
                for (size_t i = 0; i < p.size(); ++i) {
                    if (p.compare(i, 3, "\xE2\x96\x81") == 0) {
                        out.push_back(' ');
                        // Together with the loop's ++i this steps over the three bytes of U+2581,
                        // the SentencePiece word mark.
                        i += 2;
                    } else {
                        out.push_back(p[i]);
                    }
                }
                break;
            }
        }
    }
    return out;
}

}  // namespace tvk
