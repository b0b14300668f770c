#pragma once
// The operations tables and sessions of the other model roles: voice
// activity, speaker diarisation and language identification, with the
// helpers those roles share.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "session.h"
#include "taleverk.h"

struct taleverk_vad_session;
struct taleverk_diarize_session;
struct taleverk_langid_session;

namespace tvk {

struct VadOps {
    int32_t (*window_samples)(const taleverk_model* model);
    taleverk_vad_session* (*create_session)(taleverk_model* model, const taleverk_vad_session_params* params);
    // Brings the recurrent state and context back to the start.
    void (*reset_state)(taleverk_vad_session* s);
    // Scores n_windows whole windows, one probability each.
    taleverk_status (*process)(taleverk_vad_session* s, const float* samples, int32_t n_windows, float* probs);
};

inline constexpr uint32_t kDiarizeExtKind = TALEVERK_FOURCC('S', 'F', 'D', 'R');
inline constexpr uint64_t kDiarizeExtMinSize = 24;

// A diarisation request: the caller's optional extension record.
struct DiarizeRequest {
    const taleverk_ext* ext = nullptr;
};

// Per-frame speaker probabilities, n_frames rows of n_speakers values.
struct DiarizeResult {
    std::vector<float> probs;
    int32_t n_frames = 0;
    int32_t n_speakers = 0;
    double frame_ms = 0.0;
};

struct DiarizeOps {
    int32_t (*max_speakers)(const taleverk_model* model);
    // A zeroed session; the caller fills the session core's fields.
    taleverk_diarize_session* (*new_session)(taleverk_model* model);
    // The diarisation extension (kDiarizeExtKind, at least kDiarizeExtMinSize bytes).
    taleverk_status (*check_ext)(const DiarizeRequest& request);
    taleverk_status (*diarize)(taleverk_diarize_session* s, const float* samples, int32_t n_samples,
                               const DiarizeRequest& request, DiarizeResult& result);
};

struct LabelTable;

struct LangidOps {
    const LabelTable* (*labels)(const taleverk_model* model);
    // A zeroed session; the caller fills the session core's fields.
    taleverk_langid_session* (*new_session)(taleverk_model* model);
    // One logit per label, in label order.
    taleverk_status (*run)(taleverk_langid_session* s, const float* samples, int32_t n_samples,
                           std::vector<float>& logits);
};

// Language codes with display names; the map takes codes and aliases to the
// index of their code.
struct LabelTable {
    std::vector<std::string> codes;
    std::vector<std::string> names;
    std::unordered_map<std::string, int32_t> index;

    // Aliases are "alias=code". 4 with a log line on any fault; the table is
    // then unchanged.
    static taleverk_status build(const std::vector<std::string>& codes, const std::vector<std::string>& names,
                                 const std::vector<std::string>& aliases, const char* label, LabelTable& out);
};

// Runs above 0.5 of each speaker's activity (frame-major, frame f speaker s
// at f * speakers + s), grouped by speaker, times rounded to milliseconds.
void activity_to_speaker_segments(const float* activity, int32_t n_frames, int32_t n_speakers, double frame_ms,
                                  std::vector<SpeakerSegmentEntry>& out);

}  // namespace tvk

struct taleverk_vad_session : tvk::SessionCore {
    using tvk::SessionCore::SessionCore;
    std::vector<float> pending;
    int64_t windows_done = 0;
    uint8_t reset_pending = 0;
    std::vector<float> probs;
    int64_t frame_offset = 0;
    std::vector<std::pair<int64_t, int64_t>> segments;
};

struct taleverk_diarize_session : tvk::SessionCore {
    using tvk::SessionCore::SessionCore;
};

struct taleverk_langid_session : tvk::SessionCore {
    using tvk::SessionCore::SessionCore;
};
