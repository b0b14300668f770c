#pragma once
// A session's compute scheduler over its model's devices.
#include <ggml-backend.h>

#include <vector>

#include "backend.h"

namespace tvk {

class SessionCore;

// A new scheduler for the session (its old one is freed first). A CPU (or
// other host) backend keeps its work memory and thread count in the
// instance, so two sessions computing at once on the model's instance would
// share them: the session computes on instances of its own of those devices
// (the model's weights live in host buffers every instance reads), kept
// until the session goes, and on the model's instance of every other device.
// Null when a backend or the scheduler cannot be made.
ggml_backend_sched_t session_sched_new(SessionCore& s, const BackendSelection& sel, int graph_size);

// The session's own backends, in the selection's order (tests).
std::vector<ggml_backend_t> session_own_backends(const SessionCore& s);

}  // namespace tvk
