#pragma once
// A session's compute scheduler over its model's devices.
#include <ggml-backend.h>

#include <vector>

#include "backend.h"

namespace tvk {

class SessionCore;

// The backends a session's scheduler computes on, for the model's list. A
// CPU (or other host) backend keeps its work memory and thread count in the
// instance, so two sessions computing at once on the model's instance would
// share them: the session has instances of its own of those devices (the
// model's weights live in host buffers every instance reads), kept until the
// session goes or the model's list changes, and the model's instance of
// every other device. Empty when a backend of its own cannot be made.
const std::vector<ggml_backend_t>& session_backends(SessionCore& s, const std::vector<ggml_backend_t>& model);

// The session's own backends, in the selection's order (tests).
std::vector<ggml_backend_t> session_own_backends(const SessionCore& s);

}  // namespace tvk
