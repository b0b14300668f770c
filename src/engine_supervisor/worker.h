#pragma once
// The engine worker process: `vokra --transcribe-worker [--cpu-only]` hosts
// the speech engine and answers framed requests on its standard input and
// output (protocol.h), one at a time, in order. Its log leaves on standard
// error as structured lines; whatever else the engine or a library prints
// lands there too (standard output is the protocol's alone). Closing its
// standard input ends it at once, even in the middle of a run.
//
// Also the application process's own one-time engine set-up, for the engine
// models it loads in-process.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/log.h"

namespace engine_supervisor::worker {

// The worker role's entry, given the whole command line (the program name
// first). Returns the process exit status: 0 when the conversation ended,
// 1 after a protocol failure, 2 when the worker could not start.
int run(std::span<const std::string> args);

// The log level a worker takes from ORVIK_TRANSCRIBE_WORKER_LOG: off, error,
// warn, info, debug or trace in any letter case; info otherwise. Absent
// stands for off.
std::optional<platform::log::Level> level_from_env(const std::optional<std::string>& value);

// The worker's log lines for one record: 0x01, the level name, a tab, the
// target, a tab and one line of the text, per line of the text (a carriage
// return before a line feed is dropped; no line for an empty text).
std::string log_lines(platform::log::Level level, std::string_view target, std::string_view text);

// SORVI_ENGINE_THREADS as a session's thread count: a decimal integer of
// at least 1 (an optional sign, digits only); 0 (the engine's choice) else.
unsigned engine_threads_from_env(const std::optional<std::string>& value);

// Registers only the engine's CPU backend, once per process, with the engine
// log forwarded; later callers get the stored outcome (the error's display
// text on failure). Engine models loaded in the application process (the
// voice-activity model) call it first; accelerated work happens in workers.
std::expected<void, std::string> init_engine_cpu_backend_once();

}  // namespace engine_supervisor::worker
