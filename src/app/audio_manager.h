#pragma once
// The binary's audio recording manager: PulseAudio capture, the Silero
// detector from the resource folder. The manager goes into the managed state
// under its own type, with the input layer's port over it; the core keeps
// the returned control.
#include "app_hooks/hooks.h"

namespace app {

Made<managers::audio::RecordingControl> create_audio_manager(Shell& shell, bool always_on);

}  // namespace app
