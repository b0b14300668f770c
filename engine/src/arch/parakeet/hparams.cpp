// Parakeet keys: every stt.parakeet. and stt.frontend. key in file order,
// with the checks of each group and the final checks.
#include "parakeet.h"
#include "weights.h"

namespace tvk::parakeet {
namespace {

// The shared readers take this label with each key. The load_error messages written in these
// functions spell out the same prefix themselves.
constexpr const char* kLabel = "parakeet";

// Looks only at whether the key exists, never at its type. The groups that use it follow up with a
// required read, so a present key of the wrong type still goes through that reader's own checks.
bool present(const gguf_context* g, const char* key) { return gguf_find_key(g, key) >= 0; }

// The required readers with the label; rows 1 to 8 and the other groups.
taleverk_status req_u32(const gguf_context* g, const char* key, int32_t& out) {
    return gguf_get_required_u32(g, key, kLabel, out);
}
taleverk_status req_f32(const gguf_context* g, const char* key, float& out) {
    return gguf_get_required_f32(g, key, kLabel, out);
}
taleverk_status req_str(const gguf_context* g, const char* key, std::string& out) {
    return gguf_get_required_str(g, key, kLabel, out);
}

// A string key read with a default and mapped onto one of its names.
taleverk_status opt_enum(const gguf_context* g, const char* key, const char* def,
                         std::initializer_list<const char*> names, int32_t& out, std::string& value) {
    // An absent key yields def, which then runs through the same name search. The default
    // therefore has to be one of the names, or a file without the key would be refused.
    if (taleverk_status st = gguf_get_optional_str(g, key, kLabel, def, value)) return st;
    int32_t i = 0;
    for (const char* n : names) {
        // The result is the position in the list, so the order of names at each call site must
        // match the enum constants the field is compared with. For head_kind the list is tdt,
        // rnnt, ctc, and "ctc" gives 2, the value later tested against Ctc. If nothing matches,
        // out keeps its old value and value holds the text for the caller's message.
        if (value == n) {
            out = i;
            return TALEVERK_STATUS_OK;
        }
        ++i;
    }
    return TALEVERK_STATUS_INVALID_ARGUMENT;  // the caller logs its own message
}

// Fills the encoder fields and checks only what concerns the shape of the lists and the known
// names. Ranges of the plain sizes wait for final_checks. On the first failure it returns at once,
// leaving h partly filled.
taleverk_status read_encoder(const gguf_context* g, ParakeetHparams& h) {
    // Pairs each key with the address of its field, so one loop can read them all. The table order
    // is the read order and so decides which of several missing keys is reported first.
    const std::pair<const char*, int32_t*> sizes[] = {
        {"stt.parakeet.encoder.n_layers", &h.n_layers},
        {"stt.parakeet.encoder.d_model", &h.d_model},
        {"stt.parakeet.encoder.n_heads", &h.n_heads},
        {"stt.parakeet.encoder.d_ff", &h.d_ff},
        {"stt.parakeet.encoder.conv_kernel", &h.conv_kernel},
        {"stt.parakeet.encoder.subsampling_factor", &h.subsampling_factor},
        {"stt.parakeet.encoder.subsampling_channels", &h.subsampling_channels},
        {"stt.parakeet.encoder.pos_emb_max_len", &h.pos_emb_max_len},
    };
    for (auto [key, field] : sizes)
        if (taleverk_status st = req_u32(g, key, *field)) return st;
    if (taleverk_status st = gguf_get_optional_bool(g, "stt.parakeet.encoder.use_bias", kLabel, false, h.use_bias))
        return st;
    if (taleverk_status st = gguf_get_optional_bool(g, "stt.parakeet.encoder.xscaling", kLabel, false, h.xscaling))
        return st;
    // An absent context key reads as -1. That is acceptable for the regular style, but
    // final_checks refuses a negative side with chunked_limited, so such a file has to carry both
    // keys.
    if (taleverk_status st =
            gguf_get_optional_i32(g, "stt.parakeet.encoder.att_context_left", kLabel, -1, h.att_context_left))
        return st;
    if (taleverk_status st =
            gguf_get_optional_i32(g, "stt.parakeet.encoder.att_context_right", kLabel, -1, h.att_context_right))
        return st;

    // Row 13: the training menu of (left, right) pairs.
    const char* menu_key = "stt.parakeet.encoder.att_context_size_choices";
    std::vector<int32_t> menu;
    // The array reader answers 0 for an absent key, 1 for a list that was read and 2 for a wrong
    // type. The other array reads in these functions rely on the same three codes.
    const int got = gguf_get_i32_array(g, menu_key, menu);
    if (got == 2) return load_error("parakeet: %s has wrong type (expected int32 array)", menu_key);
    // Pairs are appended below, so the list has to start empty or entries from an earlier load
    // into the same struct would stay in front.
    h.att_context_size_choices.clear();
    if (got == 0) {
        // Without a menu the single pair from the two scalar keys becomes the menu, for instance
        // (-1, -1) when those are absent too. After a successful read the list thus holds at least
        // one pair, and its first entry equals att_context_left and att_context_right.
        h.att_context_size_choices.emplace_back(h.att_context_left, h.att_context_right);
    } else {
        // Zero is even, so the empty list needs its own test. Without it the front() call below
        // would run on an empty vector.
        if (menu.empty() || menu.size() % 2 != 0)
            return load_error("parakeet: %s has odd length %zu (expected pairs)", menu_key, menu.size());
        // The flat list is cut into neighbours: {70, 0, 70, 6} becomes (70, 0) and (70, 6).
        for (size_t i = 0; i < menu.size(); i += 2) h.att_context_size_choices.emplace_back(menu[i], menu[i + 1]);
        // The first pair is the default choice and is also stored in the scalar keys, so the two
        // must agree. With (70, 0) in front, a file that gives left 70 and right 6 is refused.
        const auto [l0, r0] = h.att_context_size_choices.front();
        if (l0 != h.att_context_left || r0 != h.att_context_right)
            return load_error("parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF "
                        "is inconsistent",
                        l0, r0, h.att_context_left, h.att_context_right);
    }
    // An absent list comes back empty and is no error here. Only the chunked_limited_with_rc style
    // needs all three lists filled, and that is tested once the style is known.
    if (taleverk_status st = read_choice_list(g, "stt.parakeet.encoder.att_chunk_left_choices", h.att_chunk_left_choices))
        return st;
    if (taleverk_status st =
            read_choice_list(g, "stt.parakeet.encoder.att_chunk_chunk_choices", h.att_chunk_chunk_choices))
        return st;
    if (taleverk_status st =
            read_choice_list(g, "stt.parakeet.encoder.att_chunk_right_choices", h.att_chunk_right_choices))
        return st;

    std::string value;
    taleverk_status st = opt_enum(g, "stt.parakeet.encoder.att_context_style", "regular",
                                  {"regular", "chunked_limited", "chunked_limited_with_rc"}, h.att_context_style, value);
    if (st == TALEVERK_STATUS_INVALID_ARGUMENT)
        return load_error("parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                    "chunked_limited_with_rc)",
                    value.c_str());
    // The unknown-name status was dealt with just above with its own message. What is left here is
    // a failure of the read itself, passed on unchanged.
    if (st) return st;
    if (h.att_context_style == ChunkedLimitedWithRc &&
        (h.att_chunk_left_choices.empty() || h.att_chunk_chunk_choices.empty() || h.att_chunk_right_choices.empty()))
        return load_error("parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                    "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                    h.att_chunk_left_choices.size(), h.att_chunk_chunk_choices.size(),
                    h.att_chunk_right_choices.size());

    // The two convolution contexts may stay at -1. They are judged together with conv_kernel in
    // final_checks.
    if ((st = gguf_get_optional_i32(g, "stt.parakeet.encoder.conv_context_left", kLabel, -1, h.conv_context_left)))
        return st;
    if ((st = gguf_get_optional_i32(g, "stt.parakeet.encoder.conv_context_right", kLabel, -1, h.conv_context_right)))
        return st;
    st = opt_enum(g, "stt.parakeet.encoder.conv_norm_type", "batch_norm", {"batch_norm", "layer_norm"},
                  h.conv_norm_type, value);
    if (st == TALEVERK_STATUS_INVALID_ARGUMENT)
        return load_error("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", value.c_str());
    if (st) return st;
    const std::pair<const char*, int32_t*> streaming[] = {
        {"stt.parakeet.encoder.streaming.pre_encode_cache_size", &h.pre_encode_cache_size},
        {"stt.parakeet.encoder.streaming.drop_extra_pre_encoded", &h.drop_extra_pre_encoded},
        {"stt.parakeet.encoder.streaming.sampling_frames_first", &h.sampling_frames_first},
    };
    // These three default to 0, unlike the context keys above, so a file without streaming data
    // loads normally.
    for (auto [key, field] : streaming)
        if ((st = gguf_get_optional_i32(g, key, kLabel, 0, *field))) return st;
    return TALEVERK_STATUS_OK;
}

// The head kind is read first because it decides which other keys are required. CTC needs none of
// them, RNN-T needs the predictor and joint keys, and TDT needs those plus the duration list.
taleverk_status read_head(const gguf_context* g, ParakeetHparams& h) {
    std::string value;
    taleverk_status st = opt_enum(g, "stt.parakeet.head_kind", "tdt", {"tdt", "rnnt", "ctc"}, h.head_kind, value);
    if (st == TALEVERK_STATUS_INVALID_ARGUMENT)
        return load_error("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", value.c_str());
    if (st) return st;
    // Returning here leaves the predictor and joint fields as they were. final_checks skips its
    // predictor and joint tests for this head for that reason.
    if (h.head_kind == Ctc) {
        h.tdt_durations.clear();
        h.max_symbols = 0;
        return TALEVERK_STATUS_OK;
    }
    const std::pair<const char*, int32_t*> sizes[] = {
        {"stt.parakeet.predictor.hidden", &h.pred_hidden},
        {"stt.parakeet.predictor.n_layers", &h.pred_n_layers},
        {"stt.parakeet.predictor.vocab", &h.pred_vocab},
        {"stt.parakeet.joint.hidden", &h.joint_hidden},
        {"stt.parakeet.joint.num_extra_outputs", &h.joint_num_extra_outputs},
    };
    for (auto [key, field] : sizes)
        if ((st = req_u32(g, key, *field))) return st;
    if ((st = req_str(g, "stt.parakeet.joint.activation", h.joint_activation))) return st;
    // For this head the symbol limit is fixed at 10 and the tdt.max_symbols key is not looked at.
    if (h.head_kind == Rnnt) {
        h.tdt_durations.clear();
        h.max_symbols = 10;
        return TALEVERK_STATUS_OK;
    }
    // Testing for anything but 1 folds an absent key and a wrong type into one error, since this
    // head cannot work without the list. An empty list passes here and is refused in final_checks.
    if (gguf_get_i32_array(g, "stt.parakeet.tdt.durations", h.tdt_durations) != 1)
        return load_error("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
    // The default goes in before the read because an absent key is not handled separately
    // afterwards. Only a wrong type is an error.
    h.max_symbols = 10;
    if (gguf_try_get_u32(g, "stt.parakeet.tdt.max_symbols", h.max_symbols) == 2)
        return load_error("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
    return TALEVERK_STATUS_OK;
}

// Every key of this group is required and nothing is judged here. final_checks narrows the values
// to what is implemented, such as the "hann" window.
taleverk_status read_frontend(const gguf_context* g, ParakeetHparams& h) {
    if (taleverk_status st = req_str(g, "stt.frontend.type", h.frontend_type)) return st;
    const std::pair<const char*, int32_t*> sizes[] = {
        {"stt.frontend.num_mels", &h.num_mels},     {"stt.frontend.sample_rate", &h.sample_rate},
        {"stt.frontend.n_fft", &h.n_fft},           {"stt.frontend.win_length", &h.win_length},
        {"stt.frontend.hop_length", &h.hop_length},
    };
    for (auto [key, field] : sizes)
        if (taleverk_status st = req_u32(g, key, *field)) return st;
    if (taleverk_status st = req_str(g, "stt.frontend.window", h.frontend_window)) return st;
    if (taleverk_status st = req_str(g, "stt.frontend.normalize", h.frontend_normalize)) return st;
    const std::pair<const char*, float*> values[] = {
        {"stt.frontend.dither", &h.dither},
        {"stt.frontend.pre_emphasis", &h.pre_emphasis},
        {"stt.frontend.f_min", &h.f_min},
        {"stt.frontend.f_max", &h.f_max},
    };
    for (auto [key, field] : values)
        if (taleverk_status st = req_f32(g, key, *field)) return st;
    return TALEVERK_STATUS_OK;
}

taleverk_status read_prompts(const gguf_context* g, ParakeetHparams& h) {
    // A missing count means a model without prompts, and the rest of the group is not read. A
    // count below 1 has the same effect, so has_prompts is set only when at least one prompt
    // exists.
    if (!present(g, "stt.parakeet.prompt.num_prompts")) return TALEVERK_STATUS_OK;
    if (taleverk_status st = req_u32(g, "stt.parakeet.prompt.num_prompts", h.num_prompts)) return st;
    if (h.num_prompts < 1) return TALEVERK_STATUS_OK;
    h.has_prompts = true;
    if (taleverk_status st = req_u32(g, "stt.parakeet.prompt.hidden", h.prompt_hidden)) return st;
    if (taleverk_status st = req_str(g, "stt.parakeet.prompt.field", h.prompt_field)) return st;
    if (taleverk_status st = req_str(g, "stt.parakeet.prompt.activation", h.prompt_activation)) return st;
    // Both dictionary arrays become mandatory once prompts are on, so here code 0 is an error as
    // well as code 2.
    const int locales = gguf_get_str_array(g, "stt.parakeet.prompt.dictionary.locales", h.prompt_locales);
    if (locales == 2)
        return load_error("parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
    if (locales == 0)
        return load_error("parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
    const int indices = gguf_get_i32_array(g, "stt.parakeet.prompt.dictionary.indices", h.prompt_indices);
    if (indices == 2)
        return load_error("parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
    if (indices == 0)
        return load_error("parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
    // The arrays are parallel: entry i of the locales belongs to entry i of the indices. Unequal
    // lengths would leave a locale without an index or the reverse.
    if (h.prompt_locales.size() != h.prompt_indices.size())
        return load_error("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)", h.prompt_locales.size(),
                    h.prompt_indices.size());
    // -1 stands for no auto prompt. It is set before the optional read so that a value from an
    // earlier load cannot survive, and the range test below lets it pass.
    h.prompt_auto_id = -1;
    if (present(g, "stt.parakeet.prompt.auto_id"))
        if (taleverk_status st = req_u32(g, "stt.parakeet.prompt.auto_id", h.prompt_auto_id)) return st;
    if (h.prompt_activation != "relu")
        return load_error("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                    h.prompt_activation.c_str());
    if (h.prompt_hidden < 1) return load_error("parakeet: prompt.hidden must be > 0 (got %d)", h.prompt_hidden);
    // Each index selects one of num_prompts slots, counted from 0. With 128 prompts, 127 is
    // accepted and 128 is refused.
    for (int32_t idx : h.prompt_indices)
        if (idx < 0 || idx >= h.num_prompts)
            return load_error("parakeet: prompt dictionary index %d out of range [0, %d)", idx, h.num_prompts);
    if (h.prompt_auto_id >= 0 && h.prompt_auto_id >= h.num_prompts)
        return load_error("parakeet: prompt.auto_id %d out of range [0, %d)", h.prompt_auto_id, h.num_prompts);
    return TALEVERK_STATUS_OK;
}

// Reads two optional names and stores each as a flag. Whether they fit the attention style and the
// head is decided in load_hparams, which has both at hand.
taleverk_status read_masking_and_budget(const gguf_context* g, ParakeetHparams& h) {
    int32_t kind = 0;
    std::string value;
    taleverk_status st =
        opt_enum(g, "stt.parakeet.encoder.length_masking", "none", {"none", "kestrel"}, kind, value);
    if (st == TALEVERK_STATUS_INVALID_ARGUMENT)
        return load_error("parakeet: unsupported encoder.length_masking \"%s\"", value.c_str());
    if (st) return st;
    // The name's position doubles as the flag: "none" is 0 and "kestrel" is 1. A third name in the
    // list would need more than this comparison. The budget below works the same way and reuses
    // kind and value.
    h.kestrel_masking = kind == 1;
    st = opt_enum(g, "stt.parakeet.tdt.symbol_budget", "per_frame", {"per_frame", "global"}, kind, value);
    if (st == TALEVERK_STATUS_INVALID_ARGUMENT)
        return load_error("parakeet: unsupported tdt.symbol_budget \"%s\"", value.c_str());
    if (st) return st;
    h.symbol_budget_global = kind == 1;
    return TALEVERK_STATUS_OK;
}

taleverk_status read_vad(const gguf_context* g, ParakeetHparams& h) {
    // This one key switches the whole group on. Once it is present, the other vad keys and all the
    // segmenter keys are required.
    if (!present(g, "stt.parakeet.vad.hidden")) return TALEVERK_STATUS_OK;
    h.has_vad_head = true;
    // Kept local because only one activation is accepted. It is needed for the check and its
    // message and is not stored in the hparams.
    std::string activation;
    if (taleverk_status st = req_u32(g, "stt.parakeet.vad.hidden", h.vad_hidden)) return st;
    if (taleverk_status st = req_u32(g, "stt.parakeet.vad.context_kernel", h.vad_context_kernel)) return st;
    if (taleverk_status st = req_str(g, "stt.parakeet.vad.activation", activation)) return st;
    const std::pair<const char*, float*> values[] = {
        {"stt.parakeet.vad.speech_threshold", &h.vad_speech_threshold},
        {"stt.parakeet.vad.min_speech_seconds", &h.vad_min_speech_seconds},
        {"stt.parakeet.vad.min_gap_seconds", &h.vad_min_gap_seconds},
        {"stt.parakeet.segmenter.max_segment_seconds", &h.max_segment_seconds},
        {"stt.parakeet.segmenter.min_segment_seconds", &h.min_segment_seconds},
        {"stt.parakeet.segmenter.min_pause_seconds", &h.min_pause_seconds},
        {"stt.parakeet.segmenter.scan_block_seconds", &h.scan_block_seconds},
    };
    for (auto [key, field] : values)
        if (taleverk_status st = req_f32(g, key, *field)) return st;
    // An even context kernel has no centre frame, so 9 passes and 8 does not. The longest segment
    // must be strictly longer than the shortest; written as a negated comparison, the test also
    // refuses a NaN on either side. A scan block may equal the longest segment but not be shorter
    // than it.
    if (activation != "silu" || h.vad_hidden < 1 || h.vad_context_kernel < 1 || h.vad_context_kernel % 2 == 0 ||
        !(h.max_segment_seconds > h.min_segment_seconds) || h.scan_block_seconds < h.max_segment_seconds)
        return load_error("parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                    activation.c_str(), h.vad_hidden, h.vad_context_kernel);
    return TALEVERK_STATUS_OK;
}

taleverk_status read_speaker_kernels(const gguf_context* g, ParakeetHparams& h) {
    const char* key = "stt.parakeet.encoder.spk_kernel_layers";
    if (gguf_get_i32_array(g, key, h.spk_kernel_layers) == 2)
        return load_error("parakeet: %s has wrong type (expected int32 array)", key);
    // An absent key and an empty array are treated alike: no speaker kernels, and the type key is
    // not asked for.
    if (h.spk_kernel_layers.empty()) return TALEVERK_STATUS_OK;
    h.has_spk_kernel = true;
    if (taleverk_status st = req_str(g, "stt.parakeet.encoder.spk_kernel_type", h.spk_kernel_type)) return st;
    if (h.spk_kernel_type != "ff")
        return load_error("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                    h.spk_kernel_type.c_str());
    if (taleverk_status st =
            gguf_get_optional_bool(g, "stt.parakeet.encoder.add_bg_spk_kernel", kLabel, false, h.add_bg_spk_kernel))
        return st;
    // Only layer 0 is accepted, so {0} loads and {0, 3} fails on the 3.
    for (int32_t layer : h.spk_kernel_layers)
        if (layer != 0)
            return load_error("parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", layer);
    return TALEVERK_STATUS_OK;
}

// A power of two has a single set bit, and subtracting 1 clears it and sets all bits below. 512 &
// 511 is 0, while 400 & 399 is 384. The n > 0 test comes first because 0 would otherwise pass, and
// it also keeps n - 1 from overflowing on the smallest integer.
bool power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Runs after all groups are read, because many of these rules join fields from different keys. It
// changes nothing in h and stops at the first broken rule.
taleverk_status final_checks(const ParakeetHparams& h) {
    // This has to come before the divisibility test below, which would divide by zero if n_heads
    // were 0.
    for (int32_t v : {h.n_layers, h.d_model, h.n_heads, h.d_ff, h.conv_kernel, h.subsampling_factor,
                      h.subsampling_channels})
        if (v < 1) return load_error("parakeet: encoder hparams must be positive");
    // Each head takes an equal slice of the model width. A width of 1024 with 8 heads gives 128
    // per head, while 1000 with 12 leaves a remainder of 4 and is refused.
    if (h.d_model % h.n_heads != 0)
        return load_error("parakeet: encoder d_model (%d) not divisible by n_heads (%d)", h.d_model, h.n_heads);
    if (taleverk_status st = check_sizes("parakeet", {size_conv_kernel("stt.parakeet.encoder.conv_kernel", h.conv_kernel,
                                                                       h.conv_context_left, h.conv_context_right)}))
        return st;
    // A CTC model never had these fields read, so testing them would refuse valid files.
    if (h.head_kind != Ctc) {
        if (h.pred_hidden < 1 || h.pred_n_layers < 1 || h.pred_vocab < 2)
            return load_error("parakeet: predictor hparams must be positive");
        if (h.joint_hidden < 1 || h.joint_num_extra_outputs < 0) return load_error("parakeet: joint hparams invalid");
        if (h.joint_activation != "relu" && h.joint_activation != "sigmoid" && h.joint_activation != "tanh")
            return load_error("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                        h.joint_activation.c_str());
    }
    // The extra joint outputs are the duration classes of a TDT head. RNN-T has no durations, so
    // the count must be 0.
    if (h.head_kind == Rnnt && h.joint_num_extra_outputs != 0)
        return load_error("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", h.joint_num_extra_outputs);
    if (h.head_kind == Tdt) {
        // The empty list needs its own test: together with num_extra_outputs = 0 it would satisfy
        // the length comparison that follows.
        if (h.tdt_durations.empty()) return load_error("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
        // The joint has one extra output per duration, so {0, 1, 2, 3, 4} requires
        // num_extra_outputs = 5. The cast cannot wrap, because a negative count was refused in the
        // joint check above.
        if (h.tdt_durations.size() != static_cast<size_t>(h.joint_num_extra_outputs))
            return load_error("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                        h.tdt_durations.size(), h.joint_num_extra_outputs);
        // Zero is allowed: such a step emits a symbol without advancing in time. A negative
        // duration would move backwards.
        for (int32_t d : h.tdt_durations)
            if (d < 0) return load_error("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
        if (h.max_symbols < 0) return load_error("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", h.max_symbols);
    }
    if (taleverk_status st = check_frontend_sizes("parakeet", {h.num_mels, h.sample_rate, h.n_fft, h.win_length, h.hop_length}))
        return st;
    // The window is placed inside the FFT frame, so 400 samples fit in an n_fft of 512, and equal
    // sizes are fine too.
    if (h.win_length > h.n_fft) return load_error("parakeet: frontend win_length (%d) > n_fft (%d)", h.win_length, h.n_fft);
    // The band must start at 0 or above and have a width greater than zero. The negated comparison
    // also refuses a NaN in either limit, which f_min >= f_max would let through.
    if (h.f_min < 0.0f || !(h.f_min < h.f_max))
        return load_error("parakeet: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(h.f_min),
                    static_cast<double>(h.f_max));
    if (h.dither < 0.0f) return load_error("parakeet: frontend dither must be >= 0 (got %f)", static_cast<double>(h.dither));
    if (h.frontend_type != "mel")
        return load_error("parakeet: unsupported frontend type \"%s\" (only \"mel\")", h.frontend_type.c_str());
    if (h.frontend_window != "hann")
        return load_error("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                    h.frontend_window.c_str());
    if (h.frontend_normalize != "per_feature" && h.frontend_normalize != "none")
        return load_error("parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are "
                    "implemented)",
                    h.frontend_normalize.c_str());
    if (!power_of_two(h.n_fft))
        return load_error("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", h.n_fft);
    // Chunked attention divides by the chunk (right context + 1) and needs a
    // left context of whole chunks: without both contexts no query would see
    // a key.
    if (h.att_context_style == ChunkedLimited && (h.att_context_left < 0 || h.att_context_right < 0))
        return load_error("parakeet: att_context_style=chunked_limited requires att_context_left >= 0 and "
                    "att_context_right >= 0 (got %d, %d)",
                    h.att_context_left, h.att_context_right);
    return TALEVERK_STATUS_OK;
}

}  // namespace

// Defined outside the unnamed namespace, so it can be called from elsewhere, and it therefore
// tests for a null context itself. An absent key is not an error but yields an empty list.
taleverk_status read_choice_list(const gguf_context* gguf, const char* key, std::vector<int32_t>& out) {
    if (gguf == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Reading into a local list keeps out unchanged when the type is wrong. On success out is
    // replaced as a whole, so old entries never mix with new ones.
    std::vector<int32_t> list;
    const int got = gguf_get_i32_array(gguf, key, list);
    if (got == 2) return load_error("parakeet: %s has wrong type (expected int32 array)", key);
    out = got == 1 ? std::move(list) : std::vector<int32_t>{};
    return TALEVERK_STATUS_OK;
}

// Reads group by group and returns the first failure, at which point hp may be partly filled and
// should not be used. The context is tested for null once here, ahead of the group readers, which
// do not test it.
taleverk_status load_hparams(const gguf_context* gguf, ParakeetHparams& hp) {
    if (gguf == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (taleverk_status st = read_encoder(gguf, hp)) return st;
    if (taleverk_status st = read_head(gguf, hp)) return st;
    if (taleverk_status st = read_frontend(gguf, hp)) return st;
    if (taleverk_status st = read_prompts(gguf, hp)) return st;
    if (taleverk_status st = read_masking_and_budget(gguf, hp)) return st;
    if (taleverk_status st = read_vad(gguf, hp)) return st;
    // Needs the style from read_encoder and the flags from the two groups just read, so it cannot
    // move further up.
    if ((hp.kestrel_masking || hp.has_vad_head) && hp.att_context_style != Regular)
        return load_error("parakeet: kestrel masking / VAD head require regular attention");
    // The budget key is read for every head kind, so a CTC or RNN-T file could carry "global". It
    // is refused here rather than ignored.
    if (hp.symbol_budget_global && hp.head_kind != Tdt)
        return load_error("parakeet: tdt.symbol_budget=global requires a TDT head");
    if (taleverk_status st = read_speaker_kernels(gguf, hp)) return st;
    return final_checks(hp);
}

}  // namespace tvk::parakeet
