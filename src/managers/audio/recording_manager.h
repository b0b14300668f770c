#pragma once
// What the application core asks of the audio recording manager: whether a
// recording runs, stop-and-discard, and the switch to recording on demand.
// The managed state holds the manager itself (managers/audio/audio.h) and
// this control over it; tests hold a double of the control.
#include <memory>

#include "managers/audio/audio.h"

namespace managers::audio {

class RecordingControl {
public:
    virtual ~RecordingControl() = default;
    virtual bool is_recording() = 0;
    // Stops the recording and discards its samples; the microphone stream
    // stays open in always-on mode and closes otherwise.
    virtual void cancel_recording() = 0;
    // Closes the always-on stream and records on demand for the rest of the
    // run (after the always-on microphone could not be opened).
    virtual void fall_back_to_on_demand() {}
};

// The control over a manager.
std::shared_ptr<RecordingControl> control_of(std::shared_ptr<AudioRecordingManager> manager);

}  // namespace managers::audio
