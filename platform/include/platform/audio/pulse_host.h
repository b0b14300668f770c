#pragma once
// The PulseAudio host: libpulse over a threaded main loop. The connection is
// made on first use and made again after the server went away; every wait on
// the server is bounded by `timeout`.
//
// Device ids: a source's is its index times 2, a sink's its index times 2
// plus 1. Capture streams are opened corked and with PA_STREAM_DONT_MOVE, so
// a removed source fails the stream instead of moving it elsewhere.
#include <chrono>
#include <memory>
#include <string>

#include "platform/audio/host.h"

namespace platform::audio {

struct PulseOptions {
    // A server address ("unix:/run/.../native"); empty means libpulse's own
    // choice (PULSE_SERVER, then the user's server).
    std::string server;
    std::string app_name = "Vokra";
    std::chrono::milliseconds timeout{5000};
};

std::shared_ptr<Host> make_pulse_host(PulseOptions options = {});

}  // namespace platform::audio
