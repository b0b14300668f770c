#include "helped_product.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "backend.h"
#include "compute_pool.h"
#include "custom_nodes.h"
#include "handles.h"

namespace tvk {
namespace {

// ggml's CPU graph compute, from the CPU back end's module (loaded at run
// time, or linked in).
struct CpuCompute {
    using Plan = ggml_cplan (*)(const ggml_cgraph*, int, ggml_threadpool*);
    using Compute = ggml_status (*)(ggml_cgraph*, ggml_cplan*);
    using Traits = const ggml_type_traits_cpu* (*)(ggml_type);
    Plan plan = nullptr;
    Compute compute = nullptr;
    Traits traits = nullptr;
};

const CpuCompute& cpu_compute() {
    static const CpuCompute c = [] {
        CpuCompute r;
        if (cpu_buffer_type() == nullptr) return r;  // loads the CPU module
        void* probe = registry_proc(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), "ggml_backend_set_n_threads");
        Dl_info info{};
        void* module = nullptr;
        if (probe != nullptr && dladdr(probe, &info) != 0 && info.dli_fname != nullptr)
            module = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);  // the module stays loaded for the process
        if (module == nullptr) return r;
        r.plan = reinterpret_cast<CpuCompute::Plan>(dlsym(module, "ggml_graph_plan"));
        r.compute = reinterpret_cast<CpuCompute::Compute>(dlsym(module, "ggml_graph_compute"));
        r.traits = reinterpret_cast<CpuCompute::Traits>(dlsym(module, "ggml_get_type_traits_cpu"));
        if (r.plan == nullptr || r.compute == nullptr || r.traits == nullptr) r = {};
        return r;
    }();
    return c;
}

// The rows a chunk has: about this many bytes of the weight.
constexpr size_t kChunkBytes = size_t{256} << 10;
std::atomic<int64_t> g_chunk_rows_for_testing{0};

// A helper done with a product watches for the next one this long before it
// sleeps. Where no CPU is idle a woken helper waits for its CPU behind a busy
// neighbour's slice, longer than most products take, while one that has kept
// its CPU takes the next product's chunks at once; a decoding step's products
// follow each other well within this, and a helper sleeps through the gaps
// where its thread is put aside.
constexpr auto kHelperWatch = std::chrono::microseconds(1000);

// Once no chunk is left to take, the thread waits for a chunk a helper is
// computing until this many times its own chunks' mean time has passed
// since the helper took it, and only then computes it itself: a helper on
// its CPU is nearly done by then, and one put aside costs that much at most.
constexpr int64_t kHeldChunkWaits = 2;

int64_t steady_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// A spin-wait's pause, which leaves the core's other thread the pipeline.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins while busy() holds, until now() passes until_ns (read every few
// turns).
template <class Busy, class Now = int64_t (*)()>
void spin_while(Busy busy, int64_t until_ns, Now now = steady_ns) {
    for (int n = 1; busy(); ++n) {
        spin_pause();
        if (n % 16 == 0 && now() > until_ns) return;
    }
}

// What a chunk reads: plain values, so a chunk of a job that has ended reads
// nothing of the graph it came from (x and the mask are the job's own
// copies; w, and an attention's keys and values, outlive it). For a product
// x is in the type ggml converts it to for w's dot products, as ggml's
// product does before it computes any row. An attention's rows are its
// heads: x is its query [k, 1, rows] (F32), w its keys and kv its values,
// each head of those at a stride of head_bytes; a head's output is `width`
// floats.
struct Product {
    enum Kind : uint8_t { kProduct, kAttention };
    Kind kind = kProduct;
    const char* w = nullptr;
    ggml_type type = GGML_TYPE_F32;
    int64_t k = 0, rows = 0, cols = 0;
    size_t w_row_bytes = 0;
    const void* x = nullptr;
    ggml_type x_type = GGML_TYPE_F32;
    int64_t chunk_rows = 1, chunks = 0;
    int64_t width = 1;  // output floats of a row in a column
    // An attention's.
    const char* kv = nullptr;
    int64_t keys = 0;
    size_t head_bytes = 0, kv_row_bytes = 0, kv_head_bytes = 0;
    const void* mask = nullptr;  // F16 [mask_ne0, mask_ne1]
    int64_t mask_ne0 = 0, mask_ne1 = 0;
    float params[3] = {};  // scale, max_bias, logit_softcap
};

// The type ggml's product converts an F32 x to for weights of `type`.
ggml_type dot_type(ggml_type type) { return cpu_compute().traits(type)->vec_dot_type; }

// x [k, cols] (F32, contiguous) as ggml's product reads it for p's weight:
// into `into` where it needs converting, as is otherwise.
const void* x_for_dots(const Product& p, const float* x, std::vector<uint8_t>& into, bool copy) {
    const size_t col_bytes = ggml_row_size(p.x_type, p.k);
    if (p.x_type == GGML_TYPE_F32 && !copy) return x;
    into.resize(col_bytes * static_cast<size_t>(p.cols));
    if (p.x_type == GGML_TYPE_F32) {
        std::memcpy(into.data(), x, into.size());
        return into.data();
    }
    const ggml_from_float_t convert = cpu_compute().traits(p.x_type)->from_float;
    for (int64_t c = 0; c < p.cols; ++c) convert(x + c * p.k, into.data() + static_cast<size_t>(c) * col_bytes, p.k);
    return into.data();
}

// One thread's means to compute a chunk: a graph of the one product.
class ChunkMaker {
public:
    ChunkMaker() {
        const size_t bytes = 6 * ggml_tensor_overhead() + ggml_graph_overhead_custom(8, false) + 1024;
        ctx_.reset(ggml_init(ggml_init_params{bytes, nullptr, true}));
    }
    // Rows [r0, r1) of the product into out (column stride out_col_bytes).
    void compute(const Product& p, int64_t r0, int64_t r1, float* out, size_t out_col_bytes) {
        if (p.kind == Product::kAttention) return attend(p, r0, r1, out);
        ggml_reset(ctx_.get());
        ggml_context* ctx = ctx_.get();
        ggml_tensor* a = ggml_new_tensor_2d(ctx, p.type, p.k, r1 - r0);
        a->data = const_cast<char*>(p.w) + static_cast<size_t>(r0) * p.w_row_bytes;
        a->nb[1] = p.w_row_bytes;
        a->nb[2] = a->nb[3] = p.w_row_bytes * static_cast<size_t>(r1 - r0);
        ggml_tensor* b = ggml_new_tensor_2d(ctx, p.x_type, p.k, p.cols);
        b->data = const_cast<void*>(p.x);
        ggml_tensor* c = ggml_mul_mat(ctx, a, b);
        c->data = out + r0;
        c->nb[1] = out_col_bytes;
        c->nb[2] = c->nb[3] = out_col_bytes * static_cast<size_t>(p.cols);
        run(c);
    }

private:
    // Heads [h0, h1) of the attention into out (a head's `width` floats after another's).
    void attend(const Product& p, int64_t h0, int64_t h1, float* out) {
        ggml_reset(ctx_.get());
        ggml_context* ctx = ctx_.get();
        const int64_t n = h1 - h0;
        ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, p.k, 1, n);
        q->data = const_cast<float*>(static_cast<const float*>(p.x) + h0 * p.k);
        auto heads_of = [&](const char* base, int64_t width) {
            ggml_tensor* t = ggml_new_tensor_3d(ctx, p.type, width, p.keys, n);
            t->data = const_cast<char*>(base) + static_cast<size_t>(h0) * p.kv_head_bytes;
            t->nb[1] = p.kv_row_bytes;
            t->nb[2] = p.kv_head_bytes;
            t->nb[3] = p.kv_head_bytes * static_cast<size_t>(n);
            return t;
        };
        ggml_tensor* k = heads_of(p.w, p.k);
        ggml_tensor* v = heads_of(p.kv, p.width);
        ggml_tensor* mask = nullptr;
        if (p.mask != nullptr) {
            mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, p.mask_ne0, p.mask_ne1);
            mask->data = const_cast<void*>(p.mask);
        }
        ggml_tensor* c = ggml_flash_attn_ext(ctx, q, k, v, mask, p.params[0], p.params[1], p.params[2]);
        ggml_flash_attn_ext_set_prec(c, GGML_PREC_F32);
        c->data = out + h0 * p.width;
        run(c);
    }
    void run(ggml_tensor* c) {
        const CpuCompute& cpu = cpu_compute();
        ggml_cgraph* gf = ggml_new_graph_custom(ctx_.get(), 8, false);
        ggml_build_forward_expand(gf, c);
        ggml_cplan plan = cpu.plan(gf, 1, nullptr);
        if (work_.size() < plan.work_size) work_.resize(plan.work_size);
        plan.work_data = work_.data();
        cpu.compute(gf, &plan);
    }

    ContextPtr ctx_;
    std::vector<uint8_t> work_;
};

// A chunk's state in a job shared with the helper.
enum : uint8_t { kOpen = 0, kHelperDone = 1, kTakenBack = 2 };

struct Job {
    Product p;
    std::vector<uint8_t> x;      // the product's x, copied as its dot products read it
    std::vector<uint8_t> mask;   // an attention's mask, copied
    std::vector<float> scratch;  // the helper's chunks, [rows * width, cols]
    std::unique_ptr<std::atomic<uint8_t>[]> state;
    std::unique_ptr<std::atomic<int64_t>[]> taken_at;  // steady ns a helper took each chunk (0: not yet)
    int64_t state_size = 0;
    std::vector<uint8_t> mine;  // the thread's own chunks (only the thread reads it)
    std::atomic<int64_t> next{0};
};

std::mutex g_test_mu;

// A test's call at a point of the products (none: nothing is called).
class ChunkHook {
public:
    void set(std::function<void(int64_t)> f) {
        std::lock_guard lock(g_test_mu);
        have_.store(static_cast<bool>(f));
        f_ = std::move(f);
    }
    // Calls it with the chunk, outside the lock; false where none was set.
    bool call(int64_t chunk) const {
        if (!have_.load()) return false;
        std::function<void(int64_t)> f;
        {
            std::lock_guard lock(g_test_mu);
            f = f_;
        }
        if (f) f(chunk);
        return true;
    }

private:
    std::function<void(int64_t)> f_;  // under g_test_mu
    std::atomic<bool> have_{false};
};
ChunkHook g_pause;      // the helper, once it has taken a chunk
ChunkHook g_held_wait;  // the thread, before it waits for a chunk a helper holds

std::function<int64_t()> g_guard_clock;  // under g_test_mu
std::atomic<bool> g_have_guard_clock{false};

// The time of the guard and of the wait for a chunk a helper holds: the
// steady clock's, or the test clock's.
int64_t guard_ns() {
    if (g_have_guard_clock.load(std::memory_order_relaxed)) {
        std::lock_guard lock(g_test_mu);
        if (g_guard_clock) return g_guard_clock();
    }
    return steady_ns();
}
std::atomic<int> g_helpers_running{0};

// Every helper, for the buffer frees (which may come as late as the
// process's own teardown: never destroyed).
class Helper;
struct Helpers {
    std::mutex mu;
    std::vector<Helper*> all;  // under mu
};
Helpers& helpers() {
    static auto* h = new Helpers;
    return *h;
}

class Helper {
public:
    // Null where no helper can start now: no memory for it, its place among
    // the helpers or its thread's stack. The products go on without it.
    static std::unique_ptr<Helper> start() {
        std::unique_ptr<Helper> h(new (std::nothrow) Helper);
        if (h == nullptr) return nullptr;
        try {
            {
                std::lock_guard lock(helpers().mu);
                helpers().all.push_back(h.get());
            }
            h->thread_ = std::thread([p = h.get()] { p->loop(); });
        } catch (const std::exception&) {  // std::bad_alloc, std::system_error
            return nullptr;
        }
        g_helpers_running.fetch_add(1);
        return h;
    }
    ~Helper() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
            drop_pending();
        }
        stop_flag_.store(true);
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(helpers().mu);
        std::erase(helpers().all, this);
    }
    // The job comes with a share of the process's CPUs, the helper's until
    // it is done with the job (or drops it untaken).
    void post(std::shared_ptr<Job> job) {
        {
            std::lock_guard lock(mu_);
            drop_pending();
            job_ = std::move(job);
            posts_.fetch_add(1, std::memory_order_release);
        }
        cv_.notify_one();  // no call into the kernel while the helper watches
    }
    // Keeps the helper off the calling thread's CPU: the scheduler wakes a
    // thread on its waker's CPU where none is idle, and a helper there only
    // takes the thread's turns. False where there is no other CPU to use.
    bool keep_off_own_cpu() {
        const int cpu = sched_getcpu();
        if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
        if (cpu == off_cpu_) return true;
        const pid_t tid = tid_.load();
        cpu_set_t set;
        CPU_ZERO(&set);
        if (tid <= 0 || sched_getaffinity(0, sizeof set, &set) != 0) return false;  // not started yet
        CPU_CLR(cpu, &set);
        if (CPU_COUNT(&set) == 0 || sched_setaffinity(tid, sizeof set, &set) != 0) return false;
        off_cpu_ = cpu;
        return true;
    }
    // Returns once the helper is in no chunk it was in when called.
    void leave_chunk() const {
        const uint64_t s = in_chunk_.load();
        if ((s & 1) == 0) return;
        while (in_chunk_.load() == s) std::this_thread::yield();
    }

private:
    void loop() {
        pthread_setname_np(pthread_self(), "tvk-helper");
        tid_.store(static_cast<pid_t>(gettid()));
        std::unique_lock lock(mu_);
        for (;;) {
            if (job_ == nullptr && !stop_) {
                const uint64_t seen = posts_.load(std::memory_order_relaxed);  // under mu_, as post() counts
                lock.unlock();
                watch_for_post(seen);
                lock.lock();
            }
            cv_.wait(lock, [&] { return stop_ || job_ != nullptr; });
            if (stop_) break;
            std::shared_ptr<Job> job = std::move(job_);
            lock.unlock();
            work(*job);
            give_helper_share();
            job.reset();
            lock.lock();
        }
        g_helpers_running.fetch_sub(1);
    }
    // Returns once a job is posted after the `seen`-th, the helper is
    // stopped or kHelperWatch has passed.
    void watch_for_post(uint64_t seen) const {
        spin_while([&] { return posts_.load(std::memory_order_acquire) == seen && !stopping(); },
                   steady_ns() + std::chrono::nanoseconds(kHelperWatch).count());
    }
    void work(Job& job) {
        for (;;) {
            in_chunk_.fetch_add(1);  // odd: it may read the weight from here
            const int64_t i = job.next.fetch_add(1);
            if (i >= job.p.chunks || stopping()) {
                in_chunk_.fetch_add(1);
                return;
            }
            job.taken_at[i].store(guard_ns(), std::memory_order_relaxed);
            if (g_pause.call(i)) {
                if (stopping()) {  // the chunk is the thread's to take back
                    in_chunk_.fetch_add(1);
                    return;
                }
            }
            const int64_t r0 = i * job.p.chunk_rows, r1 = std::min(job.p.rows, r0 + job.p.chunk_rows);
            maker_.compute(job.p, r0, r1, job.scratch.data(),
                           static_cast<size_t>(job.p.rows * job.p.width) * sizeof(float));
            in_chunk_.fetch_add(1);
            uint8_t open = kOpen;
            job.state[i].compare_exchange_strong(open, kHelperDone, std::memory_order_release,
                                                 std::memory_order_relaxed);
        }
    }
    Helper() = default;
    bool stopping() const { return stop_flag_.load(std::memory_order_relaxed); }
    // A job the helper never took (under mu_).
    void drop_pending() {
        if (job_ != nullptr) give_helper_share();
        job_.reset();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<Job> job_;  // under mu_: the next job
    bool stop_ = false;         // under mu_
    std::atomic<bool> stop_flag_{false};
    std::atomic<uint64_t> posts_{0};  // jobs posted
    std::atomic<uint64_t> in_chunk_{0};
    std::atomic<pid_t> tid_{0};
    int off_cpu_ = -1;  // the owner's CPU the helper's mask leaves out (only the owner uses it)
    ChunkMaker maker_;
    std::thread thread_;
};

// The computing thread's side.
struct Owner {
    std::vector<std::unique_ptr<Helper>> helpers;
    std::shared_ptr<Job> last;
    ChunkMaker maker;
    std::vector<uint8_t> x;  // x as a team's dot products read it
    HelpedShares shares;
    HelperGuard guard;
    int use = 0;  // helpers the products may have
};
thread_local Owner t_owner;

// Rows of a chunk, at most `target`, such that each chunk is computed by the
// kernel ggml picks for the whole product. For several columns ggml's tiled
// product takes a row count that is a multiple of 4 and the row-by-row dot
// products any other, and they sum in different orders: so every chunk's
// count is a multiple of 4 where the whole's is, and none is where it is not.
// Both kernels give each row the same sums however the rows are cut.
int64_t kernel_keeping_rows(int64_t rows, int64_t cols, int64_t target) {
    target = std::clamp<int64_t>(target, 1, std::max<int64_t>(rows, 1));
    if (cols < 2) return target;
    if (rows % 4 == 0) return std::max<int64_t>(4, target / 4 * 4);
    for (int64_t c = target;; --c)
        if (c % 4 != 0 && (rows % c == 0 || rows % c % 4 != 0)) return c;  // c == 1 always is
}

// Rows of a chunk before ggml's kernel has its say: about kChunkBytes of the
// weight; an attention's heads one by one (a head reads all its keys).
int64_t chunk_target(const Product& p) {
    if (p.kind == Product::kAttention) return 1;
    if (const int64_t r = g_chunk_rows_for_testing.load(); r > 0) return r;
    return static_cast<int64_t>(kChunkBytes / std::max<size_t>(p.w_row_bytes, 1));
}

void set_chunks(Product& p, int64_t target_rows) {
    p.chunk_rows = kernel_keeping_rows(p.rows, p.cols, target_rows);
    p.chunks = (p.rows + p.chunk_rows - 1) / p.chunk_rows;
}

void helped_op(ggml_tensor* dst, int ith, int nth, void*);
void helped_attention_op(ggml_tensor* dst, int ith, int nth, void*);

// An attention node's: its sources are q, k, v and the mask (or none), its
// parameters after the custom op's own those of ggml's flash attention.
constexpr int kAttentionParams = 10;

Product attention_of(const ggml_tensor* dst) {
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const ggml_tensor* mask = dst->src[3];
    Product p;
    p.kind = Product::kAttention;
    p.x = q->data;
    p.k = q->ne[0];
    p.rows = q->ne[2];
    p.cols = 1;
    p.w = static_cast<const char*>(k->data);
    p.kv = static_cast<const char*>(v->data);
    p.type = k->type;
    p.keys = k->ne[1];
    p.kv_row_bytes = k->nb[1];
    p.kv_head_bytes = k->nb[2];
    p.width = v->ne[0];
    p.head_bytes = q->nb[2];
    if (mask != nullptr) {
        p.mask = mask->data;
        p.mask_ne0 = mask->ne[0];
        p.mask_ne1 = mask->ne[1];
    }
    std::memcpy(p.params, dst->op_params + kAttentionParams, sizeof p.params);
    set_chunks(p, chunk_target(p));
    return p;
}

Product product_of(const ggml_tensor* dst) {
    if (is_helped_attention(dst)) return attention_of(dst);
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    Product p;
    p.w = static_cast<const char*>(w->data);
    p.type = w->type;
    p.k = w->ne[0];
    p.rows = w->ne[1];
    p.cols = x->ne[1];
    p.w_row_bytes = w->nb[1];
    p.x = x->data;
    p.x_type = dot_type(p.type);
    set_chunks(p, chunk_target(p));
    return p;
}

// An attention's query heads one after another (F32), into `into` where
// they are not so already or a copy is asked for.
const void* heads_in_a_row(const Product& p, std::vector<uint8_t>& into, bool copy) {
    const size_t head = static_cast<size_t>(p.k) * sizeof(float);
    if (p.head_bytes == head && !copy) return p.x;
    into.resize(head * static_cast<size_t>(p.rows));
    for (int64_t h = 0; h < p.rows; ++h)
        std::memcpy(into.data() + static_cast<size_t>(h) * head,
                    static_cast<const char*>(p.x) + static_cast<size_t>(h) * p.head_bytes, head);
    return into.data();
}

// p's x as its chunks read it: a product's converted for its dot products,
// an attention's heads one after another; into `into` where needed or a
// copy is asked for.
const void* x_for_chunks(const Product& p, std::vector<uint8_t>& into, bool copy) {
    if (p.kind == Product::kAttention) return heads_in_a_row(p, into, copy);
    return x_for_dots(p, static_cast<const float*>(p.x), into, copy);
}

// A job for p: the thread's last one again where the helper holds it no more.
std::shared_ptr<Job> job_for(Owner& o, const Product& p) {
    if (o.last == nullptr || o.last.use_count() > 1) o.last = std::make_shared<Job>();
    Job& j = *o.last;
    j.p = p;
    j.p.x = x_for_chunks(p, j.x, true);
    if (p.mask != nullptr) {  // an attention's
        const auto* m = static_cast<const uint8_t*>(p.mask);
        j.mask.assign(m, m + static_cast<size_t>(p.mask_ne0 * p.mask_ne1) * sizeof(ggml_fp16_t));
        j.p.mask = j.mask.data();
    }
    j.scratch.resize(static_cast<size_t>(p.rows * p.width * p.cols));
    if (j.state_size < p.chunks) {
        j.state = std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(p.chunks));
        j.taken_at = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(p.chunks));
        j.state_size = p.chunks;
    }
    for (int64_t i = 0; i < p.chunks; ++i) {
        j.state[i].store(kOpen, std::memory_order_relaxed);
        j.taken_at[i].store(0, std::memory_order_relaxed);
    }
    j.mine.assign(static_cast<size_t>(p.chunks), 0);
    j.next.store(0);
    return o.last;
}

// Returns once a helper has finished chunk i of job, or wait_ns has passed
// since it took it (at once where it has not yet written when).
void wait_for_chunk(const Job& job, int64_t i, int64_t wait_ns) {
    const int64_t taken = job.taken_at[i].load(std::memory_order_relaxed);
    if (taken == 0 || wait_ns <= 0) return;
    g_held_wait.call(i);
    spin_while([&] { return job.state[i].load(std::memory_order_acquire) == kOpen; }, taken + wait_ns, guard_ns);
}

// job_for, or null where its memory cannot be had.
std::shared_ptr<Job> try_job_for(Owner& o, const Product& p) {
    try {
        return job_for(o, p);
    } catch (const std::bad_alloc&) {
        o.last.reset();
        return nullptr;
    }
}

// One more helper for o; false where none can start now.
bool add_helper(Owner& o) {
    std::unique_ptr<Helper> h = Helper::start();
    if (h == nullptr) return false;
    try {
        o.helpers.push_back(std::move(h));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::atomic<bool> g_helper_always{false};  // tests

// Where the guard gives it the helper: chunks from the job's counter, as the
// header tells. Otherwise the whole product in one, as ggml_mul_mat computes
// it on one thread.
void compute_helped(Owner& o, ggml_tensor* dst) {
    const int64_t t0 = guard_ns();
    Product p = product_of(dst);
    const bool attention = p.kind == Product::kAttention;
    const HelperGuard::Shape shape{p.type + (attention ? 1000 : 0), attention ? p.keys : p.k, p.rows,
                                   attention ? p.k : p.cols};
    float* out = static_cast<float*>(dst->data);
    const size_t col_bytes = dst->nb[1];
    const bool always = g_helper_always.load(std::memory_order_relaxed);
    const int want = always ? o.use : o.guard.helpers_for(shape, o.use);
    std::shared_ptr<Job> job;
    int posted = 0;
    // Each helper runs beside the thread as a team's thread would, so it
    // takes a share of the process's CPUs: none where the runs hold them all.
    // Where memory for a helper or a job cannot be had, the product goes on
    // with the helpers it has (or none).
    for (int h = 0; h < want && take_helper_share(); ++h) {
        if (o.helpers.size() <= static_cast<size_t>(h) && !add_helper(o)) {
            give_helper_share();
            break;
        }
        if (!o.helpers[h]->keep_off_own_cpu()) {
            give_helper_share();
            continue;
        }
        if (job == nullptr && (job = try_job_for(o, p)) == nullptr) {
            give_helper_share();
            break;
        }
        o.helpers[h]->post(job);
        ++posted;
    }
    if (always && job == nullptr) job = try_job_for(o, p);
    HelpedShares s;
    double alone_ns = 0;  // what the thread's own chunks show the product would take alone
    if (job == nullptr) {
        p.x = x_for_chunks(p, o.x, false);
        o.maker.compute(p, 0, p.rows, out, col_bytes);
        s.own = s.chunks = 1;
    } else {
        const Product& jp = job->p;
        const int64_t own_from = guard_ns();
        for (int64_t i; (i = job->next.fetch_add(1)) < jp.chunks;) {
            job->mine[i] = 1;
            const int64_t r0 = i * jp.chunk_rows;
            o.maker.compute(jp, r0, std::min(jp.rows, r0 + jp.chunk_rows), out, col_bytes);
            ++s.own;
        }
        int64_t own_ns = guard_ns() - own_from;
        const int64_t wait_ns = s.own > 0 ? kHeldChunkWaits * own_ns / s.own : 0;
        for (int64_t i = 0; i < jp.chunks; ++i) {
            if (job->mine[i]) continue;
            const int64_t r0 = i * jp.chunk_rows, r1 = std::min(jp.rows, r0 + jp.chunk_rows);
            wait_for_chunk(*job, i, wait_ns);
            uint8_t open = kOpen;
            if (job->state[i].compare_exchange_strong(open, kTakenBack, std::memory_order_acquire)) {
                const int64_t from = guard_ns();
                o.maker.compute(jp, r0, r1, out, col_bytes);
                own_ns += guard_ns() - from;
                ++s.taken_back;
                continue;
            }
            const int64_t w = jp.width;
            for (int64_t c = 0; c < jp.cols; ++c)
                std::memcpy(reinterpret_cast<char*>(out) + static_cast<size_t>(c) * col_bytes + r0 * w * sizeof(float),
                            job->scratch.data() + c * jp.rows * w + r0 * w,
                            static_cast<size_t>((r1 - r0) * w) * sizeof(float));
            ++s.helper;
        }
        s.chunks = jp.chunks;
        if (const int64_t computed = s.own + s.taken_back; computed > 0)
            alone_ns = static_cast<double>(own_ns) / static_cast<double>(computed) * static_cast<double>(jp.chunks);
    }
    o.shares = s;
    o.guard.note(shape, posted, static_cast<double>(guard_ns() - t0), alone_ns);
}

// On a team of ggml threads: chunks from a counter in the node's own
// parameters; the thread that takes the last claim of all sets it back for
// the graph's next compute (each thread's last claim is past the end).
constexpr int kCounterParam = 8;

void compute_team(ggml_tensor* dst, int ith, int nth) {
    (void)ith;
    Product p = product_of(dst);
    // Alone: the whole product in one, as ggml_mul_mat computes it.
    set_chunks(p, nth == 1 ? p.rows : std::min(p.chunk_rows, (p.rows + 4 * nth - 1) / (4 * nth)));
    p.x = x_for_chunks(p, t_owner.x, false);  // each thread its own
    std::atomic_ref<int32_t> next(dst->op_params[kCounterParam]);
    float* out = static_cast<float*>(dst->data);
    for (;;) {
        const int32_t i = next.fetch_add(1);
        if (i >= p.chunks) {
            if (i == p.chunks + nth - 1) next.store(0);
            return;
        }
        const int64_t r0 = i * p.chunk_rows;
        t_owner.maker.compute(p, r0, std::min(p.rows, r0 + p.chunk_rows), out, dst->nb[1]);
    }
}

void helped_op(ggml_tensor* dst, int ith, int nth, void*) {
    Owner& o = t_owner;
    if (nth == 1 && o.use > 0) return compute_helped(o, dst);
    if (ith == 0) o.shares = {};
    compute_team(dst, ith, nth);
}

void helped_attention_op(ggml_tensor* dst, int ith, int nth, void* user) { helped_op(dst, ith, nth, user); }

// The weight types whose products through a chunk are known to keep ggml's
// kernel choice (the tests' table).
bool helped_type(ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_BF16:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

// Whether t's values are in host memory: its buffer's, or for a view (a
// reshaped weight, a layer of a cache) the viewed tensor's.
bool in_host_memory(const ggml_tensor* t) {
    const ggml_backend_buffer_t buffer =
        t->buffer != nullptr ? t->buffer : t->view_src != nullptr ? t->view_src->buffer : nullptr;
    return buffer != nullptr && ggml_backend_buffer_is_host(buffer) && t->data != nullptr;
}

}  // namespace

void HelperGuard::Times::add(double v) {
    ns[next] = v;
    next = (next + 1) % kGuardSamples;
    count = std::min(count + 1, kGuardSamples);
}

double HelperGuard::Times::median() const {
    double v[kGuardSamples];
    std::copy(ns, ns + count, v);
    std::nth_element(v, v + count / 2, v + count);
    return v[count / 2];
}

HelperGuard::Entry& HelperGuard::entry(const Shape& shape) {
    ++clock_;
    Entry* oldest = &entries_[0];
    for (int i = 0; i < size_; ++i) {
        if (entries_[i].shape == shape) {
            entries_[i].used = clock_;
            return entries_[i];
        }
        if (entries_[i].used < oldest->used) oldest = &entries_[i];
    }
    Entry& e = size_ < kShapes ? entries_[size_++] : *oldest;
    e = Entry{};
    e.shape = shape;
    e.used = clock_;
    return e;
}

int HelperGuard::helpers_for(const Shape& shape, int most) {
    Entry& e = entry(shape);
    most = std::clamp(most, 0, kMaxProductHelpers);
    if (most == 0) return 0;
    // Every helper first: each such product also shows the time alone. Counted
    // by the products that had helpers, whatever their number: where fewer
    // than asked for can be had (on a busy machine a helper woken late for
    // the last product holds its share until it finds that product done) a
    // count kept for `most` alone never filled, and every product went to
    // helpers that lost.
    int32_t helped = 0;
    for (int n = 1; n <= most; ++n) helped += e.times[n].count;
    if (helped < kGuardFirst) return most;
    const Times& alone = e.times[0].count >= kGuardFirst || e.shown_alone.count == 0 ? e.times[0] : e.shown_alone;
    if (alone.count == 0) return most;  // the thread computed none of their chunks
    // Helpers only where they took under kHelperWinsAt of the time alone,
    // more of them only where under kHelperWinsAt of the fewer; every
    // kGuardProbeEvery-th product goes another way: alone until kGuardFirst
    // were, then each in turn.
    int best = 0;
    double best_ns = alone.median();
    for (int n = 1; n <= most; ++n) {
        if (e.times[n].count == 0) continue;
        if (const double ns = e.times[n].median(); ns < kHelperWinsAt * best_ns) {
            best = n;
            best_ns = ns;
        }
    }
    if (++e.decided % kGuardProbeEvery != 0) return best;
    if (e.times[0].count < kGuardFirst) return 0;
    return (best + 1 + (e.decided / kGuardProbeEvery) % most) % (most + 1);
}

void HelperGuard::note(const Shape& shape, int helpers, double ns, double alone_ns) {
    if (!(ns > 0) || helpers < 0 || helpers > kMaxProductHelpers) return;
    Entry& e = entry(shape);
    e.times[helpers].add(ns);
    if (helpers > 0 && alone_ns > 0) e.shown_alone.add(alone_ns);
}

ggml_tensor* helped_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    // A reshaped weight (a pointwise convolution's kernel) is a view of one in a buffer.
    const bool fits = in_host_memory(w) && helped_type(w->type) && ggml_is_contiguous_rows(w) && w->ne[2] == 1 &&
                      w->ne[3] == 1 && x->type == GGML_TYPE_F32 && x->ne[2] == 1 && x->ne[3] == 1 &&
                      ggml_is_contiguous(x) && x->ne[0] == w->ne[0];
    if (!fits || cpu_compute().compute == nullptr || w->ne[0] % ggml_blck_size(dot_type(w->type)) != 0)
        return ggml_mul_mat(ctx, w, x);
    ggml_tensor* args[] = {w, x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, 2, helped_op, GGML_N_TASKS_MAX,
                          nullptr);
}

bool is_helped_mul_mat(const ggml_tensor* t) { return custom_node_fun(t) == &helped_op; }

bool is_helped_attention(const ggml_tensor* t) { return custom_node_fun(t) == &helped_attention_op; }

ggml_tensor* helped_flash_attn_ext(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                   ggml_tensor* mask, float scale) {
    // One query of one sequence, a key and value head for every query head,
    // rows of contiguous values, in host memory.
    const bool fits = q->type == GGML_TYPE_F32 && q->ne[1] == 1 && q->ne[3] == 1 && q->nb[0] == sizeof(float) &&
                      (k->type == GGML_TYPE_F16 || k->type == GGML_TYPE_F32) && v->type == k->type &&
                      k->ne[0] == q->ne[0] && k->ne[2] == q->ne[2] && k->ne[3] == 1 && v->ne[1] == k->ne[1] &&
                      v->ne[2] == k->ne[2] && v->ne[3] == 1 && k->nb[0] == ggml_type_size(k->type) &&
                      v->nb[0] == ggml_type_size(v->type) && k->nb[1] == v->nb[1] && k->nb[2] == v->nb[2] &&
                      in_host_memory(k) && in_host_memory(v) &&
                      (mask == nullptr || (mask->type == GGML_TYPE_F16 && ggml_is_contiguous(mask) &&
                                           mask->ne[2] == 1 && mask->ne[3] == 1));
    if (!fits || cpu_compute().compute == nullptr) {
        ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        return out;
    }
    ggml_tensor* args[] = {q, k, v, mask};
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], 1, 1, args, mask != nullptr ? 4 : 3,
                                      helped_attention_op, GGML_N_TASKS_MAX, nullptr);
    const float params[3] = {scale, 0.0f, 0.0f};
    std::memcpy(out->op_params + kAttentionParams, params, sizeof params);
    return out;
}

int use_product_helpers(int helpers) { return std::exchange(t_owner.use, std::clamp(helpers, 0, kMaxProductHelpers)); }

void quiesce_product_helpers() {
    std::lock_guard lock(helpers().mu);
    for (const Helper* h : helpers().all) h->leave_chunk();
}

HelpedShares last_helped_shares() { return t_owner.shares; }

int helper_threads_running() { return g_helpers_running.load(); }

void set_helper_pause_for_testing(std::function<void(int64_t)> pause) { g_pause.set(std::move(pause)); }

void set_held_chunk_wait_for_testing(std::function<void(int64_t)> waits) { g_held_wait.set(std::move(waits)); }

void set_chunk_rows_for_testing(int64_t rows) { g_chunk_rows_for_testing.store(rows); }

void set_helper_always_for_testing(bool always) { g_helper_always.store(always); }

void set_guard_clock_for_testing(std::function<int64_t()> now_ns) {
    std::lock_guard lock(g_test_mu);
    g_have_guard_clock.store(static_cast<bool>(now_ns));
    g_guard_clock = std::move(now_ns);
}

}  // namespace tvk
