#pragma once
// The dictation's latency stamps from the program's neighbours: the
// transcription manager's seam, the polish step's stages, the paste layer's
// chord, reads and settle.
#include <memory>

#include "managers/transcription/host.h"

namespace input {
struct App;
}
namespace sorvi::latency {
class Latency;
}

namespace app {

// The numbered stages of the text's way: 7 audio sent to the cloud, 8
// recognition done, 9 text ready, 10 polish done. Other numbers stamp nothing.
void mark_latency_stage(sorvi::latency::Latency& latency, int stage);

std::shared_ptr<managers::transcription::LatencyLog> transcription_latency(sorvi::latency::Latency& latency);

// Sets the paste layer's latency hooks.
void link_paste_latency(input::App& app, sorvi::latency::Latency& latency);

}  // namespace app
