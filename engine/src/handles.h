#pragma once
// One unique_ptr deleter per C handle of ggml and of the engine. The ggml
// backend objects go through the engine's contained frees.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <memory>

#include "taleverk.h"

namespace tvk {

void safe_backend_free(ggml_backend_t backend);
void safe_backend_buffer_free(ggml_backend_buffer_t buffer);
void safe_backend_sched_free(ggml_backend_sched_t sched);
// ggml_free, and the memory graph_context gave the context (others own theirs).
void free_context(ggml_context* ctx);

struct BackendDeleter {
    void operator()(ggml_backend_t b) const { safe_backend_free(b); }
};
struct BufferDeleter {
    void operator()(ggml_backend_buffer_t b) const { safe_backend_buffer_free(b); }
};
struct SchedDeleter {
    void operator()(ggml_backend_sched_t s) const { safe_backend_sched_free(s); }
};
struct ContextDeleter {
    void operator()(ggml_context* c) const { free_context(c); }
};
struct GgufDeleter {
    void operator()(gguf_context* c) const { gguf_free(c); }
};
struct ModelDeleter {
    void operator()(taleverk_model* m) const { taleverk_model_free(m); }
};
struct SessionDeleter {
    void operator()(taleverk_session* s) const { taleverk_session_free(s); }
};

using BackendPtr = std::unique_ptr<ggml_backend, BackendDeleter>;
using BufferPtr = std::unique_ptr<ggml_backend_buffer, BufferDeleter>;
using SchedPtr = std::unique_ptr<ggml_backend_sched, SchedDeleter>;
using ContextPtr = std::unique_ptr<ggml_context, ContextDeleter>;
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;
using ModelPtr = std::unique_ptr<taleverk_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<taleverk_session, SessionDeleter>;

}  // namespace tvk
