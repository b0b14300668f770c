#pragma once
// What the input layer asks of two managers that other subsystems own. The
// application run keeps an adapter of each in the managed state, under these
// types, once the manager exists; tests keep doubles there.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "managers/transcription/accelerators.h"
#include "settings/enums.h"

namespace input {

// The audio recording manager.
class AudioRecording {
public:
    virtual ~AudioRecording() = default;
    // True while a recording is in progress.
    virtual bool is_recording() const = 0;
    // Installs another voice-activity detector (reopening an open
    // microphone stream); fails while recording. Blocks: call it on the
    // blocking pool.
    virtual std::expected<void, std::string> set_vad_backend(settings::VadBackend backend) = 0;
};

// The answer of the accelerator list, as the transcription manager builds it.
using managers::transcription::AvailableAccelerators;
using managers::transcription::GpuDeviceOption;

// The transcription manager.
class ComputeDevices {
public:
    virtual ~ComputeDevices() = default;
    // The accelerator choices and devices (an empty device list when the
    // listing fails). Blocks while a short-lived engine worker answers.
    virtual AvailableAccelerators list_compute_devices() = 0;
};

}  // namespace input
