#pragma once
// Environment switches and tensor dumps for value-by-value comparison of a
// run with a reference implementation (TALEVERK_DUMP_DIR).
#include <cstdint>

struct ggml_tensor;

namespace tvk {

// The value of an environment variable, or null when unset or empty.
const char* getenv_nonempty(const char* name);
// True when set, not empty and not starting with '0'.
bool env_flag(const char* name);
// TALEVERK_NO_FLASH clears both flags, then TALEVERK_FORCE_FLASH sets both.
void apply_flash_attn_env(bool& a, bool& b);
// "cpu", "metal", ... for the backend kind numbers (Backend kind table).
const char* backend_kind_name(int32_t kind);

namespace debug {

// Reads TALEVERK_DUMP_DIR on the first call only; true when dumping is on.
bool init_dump_dir();
bool dump_enabled();
inline bool dump_intermediates() { return false; }
inline const char* dump_filter() { return nullptr; }

void push_stage(const char* stage);
void pop_stage();
// Keeps the tensor (and the tensors it views) as graph outputs.
void mark_dump_output(ggml_tensor* t);

void dump_tensor(const char* name, const ggml_tensor* t, const char* stage);
// A two-dimensional F32 tensor written with its two dimensions swapped: a
// graph tensor [a, b] (a values per row) is written as [b, a].
void dump_tensor_swapped(const char* name, const ggml_tensor* t, const char* stage);
void dump_host_f32(const char* name, const float* data, int64_t n, const int64_t* shape, int32_t n_shape,
                   const char* stage);

// "taleverk-debug: " + message + newline on standard error.
void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Forgets the dump settings so a test can read the variable again.
void reset_for_testing();

}  // namespace debug
}  // namespace tvk
