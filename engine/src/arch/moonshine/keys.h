#pragma once
// Key readers the Moonshine families share, logging under the family's
// label: optional numbers that keep the default when absent, and the
// integer lists of the file.
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "taleverk.h"
#include "weights.h"

namespace tvk::moonshine {

// 4 with "<label>: KV <key> has wrong type" for a key of another type.
taleverk_status optional_u32(const gguf_context* g, const char* key, const char* label, int32_t& out);
taleverk_status optional_f32(const gguf_context* g, const char* key, const char* label, float& out);
// A required UINT32 token id read as the signed value of its bits: an id
// past INT32_MAX (4294967295 for "none") comes out negative, for the
// loader's check of unset ids to refuse by name.
taleverk_status required_token_id(const gguf_context* g, const char* key, const char* label, int32_t& out);

// The special ids of h (the keys after prefix: "stt.moonshine.", ...) set and
// each a row of its token embedding of vocab_size rows; 4 with the line.
template <class H>
taleverk_status check_token_ids(const char* label, const std::string& prefix, const H& h) {
    if (h.bos_token_id < 0 || h.eos_token_id < 0 || h.pad_token_id < 0 || h.decoder_start_token_id < 0)
        return load_error("%s: special token IDs must be set", label);
    const std::string vocab = prefix + "decoder.vocab_size", bos = prefix + "bos_token_id",
                      eos = prefix + "eos_token_id", pad = prefix + "pad_token_id",
                      start = prefix + "decoder_start_token_id";
    const int64_t V = h.vocab_size;
    const char* v = vocab.c_str();
    return check_sizes(label, {size_below(bos.c_str(), h.bos_token_id, v, V),
                               size_below(eos.c_str(), h.eos_token_id, v, V),
                               size_below(pad.c_str(), h.pad_token_id, v, V),
                               size_below(start.c_str(), h.decoder_start_token_id, v, V)});
}
// A required array of INT32 or UINT32 values.
taleverk_status int_list(const gguf_context* g, const char* key, const char* label, std::vector<int32_t>& out);

}  // namespace tvk::moonshine
