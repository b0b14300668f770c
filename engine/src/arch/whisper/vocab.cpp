#include "log.h"
#include "whisper.h"

namespace tvk::whisper {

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
    for (size_t i = 0; i < pieces_.size(); ++i) by_piece_.emplace(pieces_[i], static_cast<int32_t>(i));
}

void Vocab::add_special_token(const std::string& piece, int32_t id) {
    added_[piece] = id;
    added_by_id_[id] = piece;
}

int32_t Vocab::token_to_id(const std::string& piece) const {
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
