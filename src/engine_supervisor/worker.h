#pragma once
// The engine worker process's main.

namespace engine_supervisor::worker {

// Reads the process arguments after "--transcribe-worker" itself; returns
// the process exit status.
int worker_main();

}  // namespace engine_supervisor::worker
