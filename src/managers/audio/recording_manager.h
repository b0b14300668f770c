#pragma once
// What the application core asks of the audio recording manager. The audio
// capture implements this; until it does, the binary holds a stand-in that
// never records.
namespace managers::audio {

class AudioRecordingManager {
public:
    virtual ~AudioRecordingManager() = default;
    virtual bool is_recording() = 0;
    // Stops the recording and discards its samples; the microphone stream
    // stays open in always-on mode and closes otherwise.
    virtual void cancel_recording() = 0;
    // Closes the always-on stream and records on demand for the rest of the
    // run (after the always-on microphone could not be opened).
    virtual void fall_back_to_on_demand() {}
};

}  // namespace managers::audio
