#pragma once
// System audio: what the computer plays (the default output's monitor), as
// 16 kHz mono 32-bit float samples, for a meeting's second track. Three C
// entry points over an opaque handle.
//
// The callback runs on the capture's own thread, never twice at once and
// never on the caller's thread; `samples` holds `count` >= 1 samples and is
// valid only during the call; `played_ns` is when the first of them is
// played, on the monotonic clock (CLOCK_MONOTONIC, in nanoseconds), as the
// sound server's timing tells it, or 0 when it does not. It must not call sorvi_sysaudio_stop for its
// own handle. When sorvi_sysaudio_stop returns, no callback runs or will.
//
// Status of a start: 0 success; -1 no default output or monitor; -2 no
// sound server reached; otherwise the failed step's error kind plus 1.
// The application's own sounds are captured too.
#include <stdint.h>

#ifdef __cplusplus
#include <functional>
#include <memory>

#include "platform/audio/host.h"
extern "C" {
#endif

typedef void (*sorvi_sysaudio_callback)(void* context, const float* samples, int32_t count, int64_t played_ns);

// 1 when a sound server with a default output is reached, else 0.
int32_t sorvi_sysaudio_supported(void);
// The handle, or null (with the status written when `status` is not null).
void* sorvi_sysaudio_start(sorvi_sysaudio_callback callback, void* context, int32_t* status);
// Stops and releases the capture; null does nothing.
void sorvi_sysaudio_stop(void* handle);

#ifdef __cplusplus
}

namespace sysaudio {
// Each start makes its own host (its own connection and thread); tests
// point it at a daemon of their own. The default makes a PulseAudio host.
void set_host_factory(std::function<std::shared_ptr<platform::audio::Host>()> factory);
inline constexpr const char* kStreamName = "Vokra møte";
}  // namespace sysaudio
#endif
