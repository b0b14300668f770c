#pragma once
// A matrix product whose rows the computing thread shares with a helper
// thread it never waits for. Where the machine leaves no CPU idle and the
// thread has its CPU to itself, a team computes slower than the thread
// alone: ggml meets every thread at a barrier after each node, and a
// team-mate on a busy CPU is put aside for a whole slice while it holds part
// of the node. The helper instead takes chunks of rows from the same counter
// as the thread, writes them into a scratch of the job and marks each one
// done; when no chunk is left the thread computes itself every chunk the
// helper has taken but not finished, and copies the finished ones. A step
// then costs at worst the thread's own time and the claims.
//
// Every chunk is ggml's own CPU product of those rows (its graph compute on
// one thread), so the result is bit for bit what ggml_mul_mat gives, on one
// thread or on many.
#include <ggml.h>

#include <cstdint>
#include <functional>

namespace tvk {

// w·x as ggml_mul_mat gives it ([w rows, x columns], F32), as a node that may
// share its rows with the calling thread's helper: for a 2-D weight of a
// common type in host memory, a contiguous 2-D F32 x and where ggml's CPU
// back end is at hand; otherwise ggml_mul_mat itself. Chunks of a product of
// several columns keep the row count ggml's kernel for the whole needs. On a
// team of ggml threads the rows are shared among them in chunks as ggml does.
ggml_tensor* helped_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// Whether t is such a node (its work is a matrix product's).
bool is_helped_mul_mat(const ggml_tensor* t);

// Whether the calling thread's helped products computed on one thread share
// their rows with its helper (started at the first, stopped when the thread
// ends; kept off the thread's own CPU; holding a share of the process's CPUs
// from a product's start until it is done with it, and given none where the
// runs hold them all); they are computed alone otherwise. Returns what it
// was. compute_graph sets it where it computes a graph alone
// with no CPU idle.
bool use_product_helper(bool use);

// Returns once no helper reads a weight any more for a product that has
// ended (a helper may still be inside a chunk its thread took back). Called
// before a buffer is freed.
void quiesce_product_helpers();

// Chunks of the calling thread's last helped product on one thread: computed
// by the thread, by the helper (copied), taken back from the helper.
struct HelpedShares {
    int64_t own = 0, helper = 0, taken_back = 0;
    int64_t chunks = 0;  // the product's
};
HelpedShares last_helped_shares();

// Helper threads running now, in the whole process.
int helper_threads_running();

// Tests: the helper calls pause(chunk) after it has taken a chunk and before
// it computes it (empty: none); and the rows of a chunk at most (0: the
// default; fewer where ggml's kernel needs it).
void set_helper_pause_for_testing(std::function<void(int64_t chunk)> pause);
void set_chunk_rows_for_testing(int64_t rows);

}  // namespace tvk
