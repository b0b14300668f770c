#pragma once
// The engine worker process: `vokra --transcribe-worker [--cpu-only]` hosts
// the speech engine and answers framed requests on its standard input and
// output (protocol.h). Also the application process's own one-time engine
// set-up, for the engine models it loads in-process.
#include <expected>
#include <string>

namespace engine_supervisor::worker {

// The worker role's entry; returns the process exit status (0 when standard
// input ended between requests, 1 after a protocol failure, 2 when the
// worker could not start).
int run();
int worker_main();

// Registers only the engine's CPU backend, once per process, with the engine
// log forwarded; later callers get the stored outcome (the error's display
// text on failure). Engine models loaded in the application process (the
// voice-activity model) call it first; accelerated work happens in workers.
std::expected<void, std::string> init_engine_cpu_backend_once();

}  // namespace engine_supervisor::worker
