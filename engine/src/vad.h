#pragma once
// Voice-activity sessions: the operations an architecture serving the VAD
// role provides, and the session base the exported voice-activity calls own.
#include <cstdint>
#include <utility>
#include <vector>

#include "session.h"
#include "taleverk.h"

struct taleverk_vad_session;

namespace tvk {

struct VadOps {
    // Samples per scored window.
    int32_t (*window_samples)(const taleverk_model* model);
    // A new session of the architecture's class, every member empty.
    taleverk_vad_session* (*create_session)(taleverk_model* model);
    // Back to the start of a stream (recurrent state, context).
    void (*reset_state)(taleverk_vad_session* session);
    // Scores n whole consecutive windows into probs (n values).
    taleverk_status (*process)(taleverk_vad_session* session, const float* samples, int32_t n_windows, float* probs);
};

}  // namespace tvk

struct taleverk_vad_session : tvk::SessionCore {
    using tvk::SessionCore::SessionCore;

    std::vector<float> pending;  // samples short of a whole window
    int64_t windows_done = 0;    // since the last reset
    uint8_t reset_pending = 0;   // a reset that did not finish; the next feed redoes it
    std::vector<float> probs;    // of the last feed
    int64_t frame_offset = 0;    // stream index of probs[0]
    std::vector<std::pair<int64_t, int64_t>> segments;
};
