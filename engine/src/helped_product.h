#pragma once
// A matrix product whose rows the computing thread shares with a helper
// thread it never waits for long. Where the machine leaves no CPU idle, a
// team computes slower than the thread alone: ggml meets every thread at a
// barrier after each node, and a team-mate on a busy CPU is put aside for a
// whole slice while it holds part of the node. The helper instead takes
// chunks of rows from the same counter as the thread, writes them into a
// scratch of the job and marks each one done; when no chunk is left the
// thread waits for a chunk the helper is computing only until twice the
// thread's own chunk time has passed since the helper took it, computes
// itself every chunk still unfinished then, and copies the finished ones. A
// product then costs at worst the thread's own time, two of its chunks and
// the claims, and it gets helpers (as many as win) only where they are seen
// to win (HelperGuard). A helper done with a product watches for the next
// one for a while before it sleeps, since a woken helper on a busy CPU
// waits for it behind its neighbour.
//
// Every chunk is ggml's own CPU product of those rows (its graph compute on
// one thread), so the result is bit for bit what ggml_mul_mat gives, on one
// thread or on many. A decoding step's attention of one query shares its
// heads the same way, each head ggml's own attention of it on one thread.
#include <ggml.h>

#include <cstdint>
#include <functional>

#include "platform/system/cpus.h"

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

// ggml_flash_attn_ext(q, k, v, mask, scale) at F32 precision as a node whose
// heads the thread shares with its helpers as a helped product's rows, each
// head ggml's own attention of it on one thread: for one query of one
// sequence (q [hd, 1, H] F32), F16 or F32 keys and values in host memory with
// a head for each query head, and a mask of one row for all heads (or none);
// otherwise ggml's own. Its output is ggml's on one thread bit for bit. A
// helper may still read the keys and values after the node: whatever writes
// them calls quiesce_product_helpers() first.
ggml_tensor* helped_flash_attn_ext(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                   ggml_tensor* mask, float scale);

// Whether t is such a node (its work is an attention's).
bool is_helped_attention(const ggml_tensor* t);

// How many helpers the calling thread's helped products computed on one
// thread may share their rows with (at most kMaxProductHelpers; 0: none),
// as many as its HelperGuard says win for the product's shape; a product
// without one is computed alone, as one ggml product. A helper is started
// at the first product given it and stopped when the thread ends, kept off
// the thread's own CPU, and holds a share of the process's CPUs from a
// product's start until it is done with it (none is given where the runs
// hold them all). Returns what it was. compute_graph sets it where it
// computes a graph alone with no CPU idle. At most a default session's
// threads less the thread itself: on a machine busy on every CPU each helper
// takes its turns from a neighbour, so more of them give the run more of the
// machine.
inline constexpr int kMaxProductHelpers = platform::system::kDefaultComputeThreadsMost - 1;
int use_product_helpers(int helpers);

// How many helpers win on the thread that computes the products, kept for
// each shape of product (the weight's type and size, x's columns) from the
// times of the last kGuardSamples of that shape with each number of helpers
// in this process, and from what each product with helpers shows it would
// have taken alone: its chunks times the mean of those the thread computed
// itself. A helper takes a busy neighbour's turns; it wins where those turns
// give more than its waking and the chunk it leaves unfinished cost, which
// depends on the product's size and on how the scheduler shares the CPUs
// now, and no figure from elsewhere tells. So the first kGuardFirst products
// of a shape with helpers get every helper allowed (some may not be had),
// and from then on a product gets helpers only where they took under
// kHelperWinsAt of the time alone (that of the products computed alone once
// kGuardFirst were, until then what the products with helpers showed), and
// more of them only where under kHelperWinsAt of the fastest way with fewer. Every kGuardProbeEvery-th
// product goes another way, alone until kGuardFirst were and then each in
// turn, so that every way is measured as the machine changes. A fresh
// process's run has few products of a shape (an encoder of 24 blocks, 24 to
// 96), and learning every way first, alone among them, cost it a fifth of its
// time beside as many spinners as CPUs. The showing errs either way, which
// the products alone then mend: the thread's own chunks are timed while it
// runs, the product alone also while the thread is put aside, and beside the
// helpers, which share the memory's bandwidth with it.
inline constexpr int32_t kGuardSamples = 8;
inline constexpr int32_t kGuardFirst = 2;
inline constexpr double kHelperWinsAt = 0.98;
inline constexpr int32_t kGuardProbeEvery = 16;
class HelperGuard {
public:
    struct Shape {
        int32_t type = 0;
        int64_t k = 0, rows = 0, cols = 0;
        bool operator==(const Shape&) const = default;
    };
    // The helpers for the next product of this shape, at most `most`.
    int helpers_for(const Shape& shape, int most);
    // A product of this shape took ns with that many helpers; alone_ns is
    // what it shows it would have taken alone (0: nothing), kept only for a
    // product with helpers.
    void note(const Shape& shape, int helpers, double ns, double alone_ns = 0);

private:
    struct Times {
        double ns[kGuardSamples] = {};
        int32_t next = 0, count = 0;
        void add(double v);
        double median() const;
    };
    struct Entry {
        Shape shape;
        Times times[kMaxProductHelpers + 1];  // by helpers
        Times shown_alone;                    // what products with helpers showed
        int32_t decided = 0;  // products since the first kGuardFirst with every helper
        uint64_t used = 0;
    };
    Entry& entry(const Shape& shape);
    static constexpr int kShapes = 16;
    Entry entries_[kShapes];
    int size_ = 0;
    uint64_t clock_ = 0;
};

// Returns once no helper reads a weight, or an attention's keys and values,
// any more for a product that has ended (a helper may still be inside a chunk
// its thread took back). Called before a buffer is freed, and before a cache
// a helped attention reads is written.
void quiesce_product_helpers();

// Chunks of the calling thread's last helped product on one thread: computed
// by the thread, by the helper (copied), taken back from the helper; a
// product computed alone is one chunk of the thread's.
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
// And the thread calls waits(chunk) once it has no chunk left to take and
// is about to wait for one a helper took (empty: none).
void set_held_chunk_wait_for_testing(std::function<void(int64_t chunk)> waits);
void set_chunk_rows_for_testing(int64_t rows);
// Tests of the helpers themselves: every product use_product_helpers lets
// share its rows is cut into chunks and offered to as many helpers as it
// allows, whatever the guard says.
void set_helper_always_for_testing(bool always);
// Tests of the guard through the products: the times it is given (a
// product's, the thread's own chunks') and the thread's wait for a chunk a
// helper holds (its length, when the helper took the chunk and when the
// wait ends) are read from now_ns instead of the steady clock (empty: the
// steady clock), on the computing thread and, for when it took a chunk, on
// the helper's.
void set_guard_clock_for_testing(std::function<int64_t()> now_ns);

}  // namespace tvk
