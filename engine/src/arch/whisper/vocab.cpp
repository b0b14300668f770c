/*
 * Turns token ids into text and back for a GPT-2 style byte-level vocabulary. Vocab::load reads
 * the piece list from a GGUF file and hands it to set_pieces, which rebuilds the lookup tables;
 * special tokens added later live in separate maps. decode maps each printable code point of a
 * piece back to its raw byte, so one UTF-8 character may be completed only by the next token.
 */
#include "log.h"
#include "whisper.h"

namespace tvk::whisper {
namespace {

// GPT-2 writes every byte as a printable code point: the printable Latin-1
// bytes as themselves, the others as 256, 257, ... in byte order.
const std::vector<int>& byte_of_code_point() {
    static const std::vector<int> table = [] {
        std::vector<int> t(512, -1);
        int next = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            t[static_cast<size_t>(printable ? b : next++)] = b;
        }
        return t;
    }();
    return table;
}

// Code points of a UTF-8 piece back to the bytes they stand for.
void append_piece_bytes(std::string& out, const std::string& piece) {
    const auto& table = byte_of_code_point();
    for (size_t i = 0; i < piece.size();) {
        const auto c = static_cast<unsigned char>(piece[i]);
        const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + len > piece.size()) break;
        // The mask keeps the payload bits of the lead byte. For C4 A0, len is 2: C4 & 1F = 4, then
        // 4 * 64 + 32 = 288, which the table turns into a space.
        uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(piece[i + k]) & 0x3F);
        if (cp < table.size() && table[cp] >= 0) out += static_cast<char>(table[cp]);
        else out.append(piece, i, len);  // not a byte stand-in: kept as written
        i += len;
    }
}

}  // namespace

std::string Vocab::decode(const std::vector<int32_t>& ids) const {
    std::string out;
    // Ids outside the piece list, such as special tokens added beyond it, contribute no text.
    for (int32_t id : ids)
        if (id >= 0 && static_cast<size_t>(id) < pieces_.size()) append_piece_bytes(out, pieces_[static_cast<size_t>(id)]);
    return out;
}

taleverk_status Vocab::load(const gguf_context* gguf) {
    std::vector<std::string> pieces;
    if (gguf_get_str_array(gguf, "tokenizer.ggml.tokens", pieces) != 1) {
        log(TALEVERK_LOG_ERROR, "whisper: tokenizer.ggml.tokens missing or not a string array");
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    std::string kind, pre;
    if (taleverk_status st = gguf_get_optional_str(gguf, "tokenizer.ggml.model", "whisper", "", kind)) return st;
    if (taleverk_status st = gguf_get_optional_str(gguf, "tokenizer.ggml.pre", "whisper", "", pre)) return st;
    int32_t eot = -1;
    if (gguf_try_get_int(gguf, "tokenizer.ggml.eos_token_id", eot) == 2) {
        log(TALEVERK_LOG_ERROR, "whisper: tokenizer.ggml.eos_token_id has wrong type");
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    // set_pieces clears model_kind and pre_kind, so both are assigned after it.
    set_pieces(std::move(pieces), eot);
    model_kind = std::move(kind);
    pre_kind = std::move(pre);
    return TALEVERK_STATUS_OK;
}

void Vocab::set_pieces(std::vector<std::string> pieces, int32_t eot) {
    pieces_ = std::move(pieces);
    by_piece_.clear();
    added_.clear();
    added_by_id_.clear();
    model_kind.clear();
    pre_kind.clear();
    eot_id = eot;
    by_piece_.reserve(pieces_.size());
    // emplace keeps the first entry, so a duplicated piece resolves to its lowest id.
    for (size_t i = 0; i < pieces_.size(); ++i) by_piece_.emplace(pieces_[i], static_cast<int32_t>(i));
}

void Vocab::add_special_token(const std::string& piece, int32_t id) {
    added_[piece] = id;
    added_by_id_[id] = piece;
}

int32_t Vocab::token_to_id(const std::string& piece) const {
    // The base vocabulary wins over added tokens here, while piece() looks among the added ones
    // first.
    if (auto it = by_piece_.find(piece); it != by_piece_.end()) return it->second;
    if (auto it = added_.find(piece); it != added_.end()) return it->second;
    return -1;
}

const std::string* Vocab::piece(int32_t id) const {
    if (auto it = added_by_id_.find(id); it != added_by_id_.end()) return &it->second;
    if (id >= 0 && static_cast<size_t>(id) < pieces_.size()) return &pieces_[static_cast<size_t>(id)];
    return nullptr;
}

}  // namespace tvk::whisper
