// Batch drivers: the worker fan-out, padding, per-item results, the batched
// encoder-decoder loop on a toy step graph, and the repetition guards.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "backend.h"
#include "batch.h"
#include "handles.h"
#include "log_capture.h"

using tvk::fixtures::LogCapture;

// A false return from the body only changes the final result, while an exception reaches the
// caller; the cases below cover both, plus zero items and more workers than items.
TEST(ParallelFor, RunsEveryIndexOnce) {
    int calls = 0;
    EXPECT_TRUE(tvk::parallel_for(0, 4, [&](int64_t) { return ++calls, true; }));
    EXPECT_EQ(calls, 0);

    std::mutex mu;
    std::set<std::thread::id> threads;
    std::vector<std::atomic<int>> seen(3);
    // Eight workers are offered for three items, so at most three thread ids may turn up. The body
    // can run on several threads at once: the counters are atomic, while the set needs the mutex.
    EXPECT_TRUE(tvk::parallel_for(3, 8, [&](int64_t i) {
        ++seen[static_cast<size_t>(i)];
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
        return true;
    }));
    EXPECT_LE(threads.size(), 3u);
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);

    std::vector<std::atomic<int>> ran(50);
    // Index 7 reports failure, which makes the whole call return false, yet the other 49 indices
    // still run exactly once. A failure must not cancel the rest.
    EXPECT_FALSE(tvk::parallel_for(50, 4, [&](int64_t i) {
        ++ran[static_cast<size_t>(i)];
        return i != 7;
    }));
    for (auto& r : ran) EXPECT_EQ(r.load(), 1);
    // The exception has to arrive in the calling thread with its type intact, both with three
    // workers and, below, with a single one.
    EXPECT_THROW(tvk::parallel_for(20, 3, [](int64_t i) -> bool { if (i == 5) throw std::runtime_error("x"); return true; }),
                 std::runtime_error);
    EXPECT_THROW(tvk::parallel_for(2, 1, [](int64_t) -> bool { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(BatchPadding, FeaturesAndMasks) {
    const std::vector<float> a = {1, 2, 3, 4, 5, 6};                       // 2 rows x 3
    const std::vector<float> b = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};          // 2 rows x 5
    std::vector<float> out;
    // The layout is item, then row, then column, and each row is padded on its own: row 0 of a
    // becomes 1 2 3 0 0 and row 1 becomes 4 5 6 0 0. Padding after the whole item instead would
    // shift row 1.
    tvk::pack_batch_features(out, {a.data(), b.data()}, {3, 5}, 2, 5);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // An empty batch has to empty the output, which still holds the 20 floats of the call before.
    tvk::pack_batch_features(out, {}, {}, 2, 5);
    EXPECT_TRUE(out.empty());

    ggml_backend_t cpu = tvk::cpu_backend_new();
    // The context holds tensor headers only (no_alloc is true); the mask's data comes from the
    // backend buffer, which is why it is read back through ggml_backend_tensor_get.
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{ggml_tensor_overhead() * 2, nullptr, true}));
    ggml_tensor* m = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 2);
    tvk::BufferPtr buf(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu));
    std::vector<float> got(6);
    // Lengths 2 and 0 over a width of 3: the first item keeps two positions and masks one, and an
    // item of length 0 is masked throughout.
    tvk::fill_additive_padding_mask(m, {2, 0}, 3, 2);
    ggml_backend_tensor_get(m, got.data(), 0, 24);
    EXPECT_EQ(got, (std::vector<float>{0, 0, -1e30f, -1e30f, -1e30f, -1e30f}));
    tvk::fill_binary_padding_mask(m, {2, 3}, 3, 2);
    ggml_backend_tensor_get(m, got.data(), 0, 24);
    EXPECT_EQ(got, (std::vector<float>{1, 1, 0, 1, 1, 1}));
    // A null mask tensor must be accepted as nothing to fill.
    tvk::fill_binary_padding_mask(nullptr, {2, 3}, 3, 2);
    // Released by hand because buf would otherwise be destroyed at the end of the scope, after the
    // backend it was allocated from.
    buf.reset();
    ggml_backend_free(cpu);
}

TEST(BatchResults, SerialAndEncoded) {
    taleverk_session s(nullptr);
    const std::vector<float> x(100, 0.1f);
    // Item 1 has a null pointer with a non-zero count and item 3 a valid pointer with a zero
    // count. Both must be refused with status 1 before the callback, so it runs twice for four
    // items.
    const float* samples[] = {x.data(), nullptr, x.data(), x.data()};
    const int32_t counts[] = {100, 100, 50, 0};
    int runs = 0;
    // The callback leaves its result in the session's own fields, as a single run would, and the
    // driver moves it into that item's entry. The call returns 0 even though three items end with
    // a non-zero status.
    ASSERT_EQ(tvk::run_serial_batch(s, samples, counts, 4,
                                    [&](const float*, int32_t n) {
                                        ++runs;
                                        s.full_text = "n" + std::to_string(n);
                                        s.has_result = 1;
                                        s.decode_us = n;
                                        return n == 50 ? TALEVERK_STATUS_OUTPUT_TRUNCATED : TALEVERK_STATUS_OK;
                                    }),
              0);
    EXPECT_EQ(runs, 2);
    ASSERT_EQ(s.batch_results.size(), 4u);
    const taleverk_status want[] = {0, 1, 18, 1};
    const char* text[] = {"n100", "", "n50", ""};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s.batch_results[i].status, want[i]) << i;
        EXPECT_EQ(s.batch_results[i].full_text, text[i]) << i;
    }
    EXPECT_EQ(s.batch_results[2].decode_us, 50);
    // The callback never sets this flag: it follows from item 2's truncated status, and the
    // refused item after it must not clear it.
    EXPECT_EQ(s.output_truncated, 1);

    s.batch_results.clear();
    // The abort is already requested when the batch starts, so status 13 must come back before the
    // first item: runs stays at 2 and no results are stored.
    s.abort_callback = [](void*) { return true; };
    EXPECT_EQ(tvk::run_serial_batch(s, samples, counts, 4, [&](const float*, int32_t) { return ++runs, 0; }), 13);
    EXPECT_EQ(s.aborted, 1);
    EXPECT_TRUE(s.batch_results.empty());
    EXPECT_EQ(runs, 2);

    // The session is used again below, so the abort request has to go first.
    s.abort_callback = nullptr;
    const std::vector<float> enc = {10, 11, 20, 21, 30, 31};
    std::vector<float> firsts;
    // Each item gets a pointer two floats further into enc, hence first values 10, 20 and 30. The
    // two totals are shared out by integer division: 3001 / 3 gives 1000 and 901 / 3 gives 300,
    // with the remainder dropped.
    ASSERT_EQ(tvk::run_encoded_batch(s, 3, enc.data(), 2, 3001, 901,
                                     [&](int32_t item, const float* e) {
                                         firsts.push_back(e[0]);
                                         s.decode_us = 7;
                                         // Item 1 ends with a repetition status, which is kept for
                                         // that item and must not stop item 2 from running.
                                         return item == 1 ? TALEVERK_STATUS_OUTPUT_REPETITION : TALEVERK_STATUS_OK;
                                     }),
              0);
    EXPECT_EQ(firsts, (std::vector<float>{10, 20, 30}));
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[1].status, 19);
    EXPECT_EQ(s.batch_results[1].encode_us, 1000);
    EXPECT_EQ(s.batch_results[1].mel_us, 300);
    EXPECT_EQ(s.batch_results[1].decode_us, 7);
}

namespace {

// Appends the block 100, 101, ... to head the given number of times: head {1, 2}, block 2 and 2
// copies give 1 2 100 101 100 101. Heads used here stay below 100, so they never count as part of
// the repeat.
std::vector<int32_t> block_repeated(const std::vector<int32_t>& head, int block, int copies) {
    std::vector<int32_t> t = head;
    for (int c = 0; c < copies; ++c)
        for (int k = 0; k < block; ++k) t.push_back(100 + k);
    return t;
}

}  // namespace

TEST(RepetitionGuard, WindowsAndSwitch) {
    LogCapture logs;
    // The cases sit on both sides of the limits. A one-token block is cut at 64 copies but not at
    // 63, and a ten-token block at 8 but not at 7. The budget variant is looser: it also cuts 63
    // and 7 copies, but leaves 31 and 3 alone.
    const struct {
        int block, copies;
        bool trims;
        bool trims_at_budget;
    } cases[] = {
        {1, 64, true, true}, {1, 63, false, true}, {1, 31, false, false}, {10, 8, true, true},
        {10, 7, false, true}, {10, 3, false, false}, {11, 3, false, true}, {48, 4, true, true},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> t = block_repeated({1, 2}, c.block, c.copies);
        EXPECT_EQ(tvk::trim_repetition(t, "dec", TALEVERK_LOG_WARN), c.trims) << c.block << "x" << c.copies;
        if (c.trims) {
            // A cut keeps the head and one copy of the block, so text before the loop survives.
            EXPECT_EQ(t, block_repeated({1, 2}, c.block, 1));
        }
        // Built afresh, because the call above may already have shortened t.
        std::vector<int32_t> u = block_repeated({1, 2}, c.block, c.copies);
        tvk::trim_repetition_at_budget(u, "dec", TALEVERK_LOG_WARN);
        EXPECT_EQ(u, block_repeated({1, 2}, c.block, c.trims_at_budget ? 1 : c.copies)) << c.block << "x" << c.copies;
    }
    std::vector<int32_t> t = block_repeated({}, 1, 64);
    logs.clear();
    EXPECT_TRUE(tvk::trim_repetition(t, "dec", TALEVERK_LOG_WARN));
    EXPECT_TRUE(logs.has(TALEVERK_LOG_WARN, "dec: output began repeating a 1-token block; decode stopped with the "
                                            "repeats dropped (1 tokens kept). The transcript may be incomplete."));
    // Seven copies of ten tokens are 70; one copy stays, so the message must report 60 dropped.
    t = block_repeated({}, 10, 7);
    tvk::trim_repetition_at_budget(t, "dec", TALEVERK_LOG_WARN);
    EXPECT_TRUE(logs.has(TALEVERK_LOG_WARN, "dec: dropped 60 tokens of a repeating 10-token block at the budget stop"));

    for (const char* value : {"1", "yes"}) {
        setenv("TALEVERK_NO_REPETITION_GUARD", value, 1);
        // The reset makes the guard look at the variable again; it is needed after every change of
        // the environment here.
        tvk::reset_repetition_guard_for_testing();
        std::vector<int32_t> v = block_repeated({}, 1, 100);
        EXPECT_FALSE(tvk::trim_repetition(v, "dec", TALEVERK_LOG_WARN));
        tvk::trim_repetition_at_budget(v, "dec", TALEVERK_LOG_WARN);
        EXPECT_EQ(v.size(), 100u);
    }
    // A value of "0" does not switch the guard off, so the same 100 copies are cut again.
    for (const char* value : {"0", ""}) {
        setenv("TALEVERK_NO_REPETITION_GUARD", value, 1);
        tvk::reset_repetition_guard_for_testing();
        std::vector<int32_t> v = block_repeated({}, 1, 100);
        EXPECT_TRUE(tvk::trim_repetition(v, "dec", TALEVERK_LOG_WARN));
    }
    // Both steps are needed to leave the guard switched on for later tests in the same process.
    unsetenv("TALEVERK_NO_REPETITION_GUARD");
    tvk::reset_repetition_guard_for_testing();
}

namespace {

// A toy decoder: next token = argmax(trans[token] + bias[item] + count_w * visible rows),
// so each item follows its own chain and a wrong mask changes the output.
class ToyDecoder {
public:
    // Tokens are 0 to 11. The decode helper below passes 0 as the end token, so the bias of entry
    // 0 decides how easily an item ends.
    static constexpr int kVocab = 12;

    // Each inner vector must hold kVocab floats, since they are joined end to end into a tensor of
    // kVocab by item count.
    ToyDecoder(std::vector<std::vector<float>> item_bias) : bias_(std::move(item_bias)) {
        cpu_ = tvk::cpu_backend_new();
        const int n = static_cast<int>(bias_.size());
        weights_.reset(ggml_init(ggml_init_params{ggml_tensor_overhead() * 4, nullptr, true}));
        trans_ = ggml_new_tensor_2d(weights_.get(), GGML_TYPE_F32, kVocab, kVocab);
        bias_t_ = ggml_new_tensor_2d(weights_.get(), GGML_TYPE_F32, kVocab, n);
        count_w_ = ggml_new_tensor_2d(weights_.get(), GGML_TYPE_F32, kVocab, 1);
        weights_buf_.reset(ggml_backend_alloc_ctx_tensors(weights_.get(), cpu_));
        std::vector<float> tr(kVocab * kVocab), cw(kVocab), b;
        // Row t holds the scores of the tokens that may follow t. For t = 1 and u = 2 the sum 33
        // leaves 16 modulo 17, and fmod(16, 5.3) is 0.1. The values look irregular but are the
        // same on every run.
        for (int t = 0; t < kVocab; ++t)
            for (int u = 0; u < kVocab; ++u) tr[t * kVocab + u] = std::fmod(static_cast<float>((t * 7 + u * 13) % 17), 5.3f);
        // The weight differs between tokens on purpose. An equal weight would raise all logits
        // alike, and a wrong count of visible rows could not change the argmax.
        for (int u = 0; u < kVocab; ++u) cw[u] = 0.37f * static_cast<float>((u * 5) % 7) - 1.0f;
        for (const auto& v : bias_) b.insert(b.end(), v.begin(), v.end());
        ggml_backend_tensor_set(trans_, tr.data(), 0, tr.size() * 4);
        ggml_backend_tensor_set(bias_t_, b.data(), 0, b.size() * 4);
        ggml_backend_tensor_set(count_w_, cw.data(), 0, cw.size() * 4);
        sched_.reset(ggml_backend_sched_new(&cpu_, nullptr, 1, 256, false, true));
    }
    // Members are destroyed after this body has run, which would be after the backend is freed. So
    // everything allocated on it is released here first, each buffer before its context.
    ~ToyDecoder() {
        sched_.reset();
        graph_ctx_.reset();
        inputs_buf_.reset();
        inputs_.reset();
        weights_buf_.reset();
        weights_.reset();
        ggml_backend_free(cpu_);
    }

    // The returned function captures this, so the decoder must outlive it. Each call replaces the
    // inputs and graph for the new mask width, which makes tensors from the previous call invalid.
    tvk::EncDecStepFn step() {
        return [this](int32_t width, tvk::EncDecStepIO& io) -> taleverk_status {
            // Recorded before the failure check, so a width that fails is listed too.
            widths.push_back(width);
            if (fail_at_width == width) return TALEVERK_STATUS_OUT_OF_MEMORY;
            const int n = static_cast<int>(bias_.size());
            inputs_buf_.reset();
            inputs_.reset(ggml_init(ggml_init_params{ggml_tensor_overhead() * 5, nullptr, true}));
            io.in_tokens = ggml_new_tensor_1d(inputs_.get(), GGML_TYPE_I32, n);
            io.in_positions = ggml_new_tensor_1d(inputs_.get(), GGML_TYPE_I32, n);
            io.in_kv_index = ggml_new_tensor_1d(inputs_.get(), GGML_TYPE_I64, n);
            io.in_mask = ggml_new_tensor_2d(inputs_.get(), GGML_TYPE_F16, width, n);
            inputs_buf_.reset(ggml_backend_alloc_ctx_tensors(inputs_.get(), cpu_));
            graph_ctx_.reset(ggml_init(ggml_init_params{ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true}));
            ggml_context* g = graph_ctx_.get();
            ggml_tensor* logits = ggml_add(g, ggml_get_rows(g, trans_, io.in_tokens), bias_t_);
            // exp turns a mask entry of 0 into 1 and of minus infinity into 0, so the row sum is
            // the number of positions the item can see: three visible rows give 3.
            ggml_tensor* visible = ggml_sum_rows(g, ggml_exp(g, ggml_cast(g, io.in_mask, GGML_TYPE_F32)));
            logits = ggml_add(g, logits, ggml_mul(g, ggml_repeat(g, count_w_, logits), visible));
            io.out_argmax = ggml_argmax(g, logits);
            io.graph = ggml_new_graph(g);
            ggml_build_forward_expand(io.graph, io.out_argmax);
            return TALEVERK_STATUS_OK;
        };
    }

    ggml_backend_sched_t sched() { return sched_.get(); }
    std::vector<int32_t> widths;
    // Widths are positive, so -1 means no failure.
    int32_t fail_at_width = -1;

private:
    std::vector<std::vector<float>> bias_;
    ggml_backend_t cpu_;
    tvk::ContextPtr weights_, inputs_, graph_ctx_;
    tvk::BufferPtr weights_buf_, inputs_buf_;
    tvk::SchedPtr sched_;
    ggml_tensor *trans_, *bias_t_, *count_w_;
};

// Item 0 gets 2.7 for u = 1, since 3 modulo 5 is 3. For item 2 the factor is 5, so its whole bias
// is zero and its chain follows from the shared tables alone.
std::vector<float> bias_for(int item) {
    std::vector<float> b(ToyDecoder::kVocab);
    for (int u = 0; u < ToyDecoder::kVocab; ++u) b[u] = 0.9f * static_cast<float>((u * (item + 3)) % 5);
    return b;
}

struct Decoded {
    taleverk_status status;
    std::vector<std::vector<int32_t>> outputs;
    std::vector<uint8_t> outcomes;
    int32_t steps = -1;
};

// The item count is the length of active and must match the number of biases the toy was built
// with, as its graph is sized by those. The default prompt of three tokens is longer than the
// starting width of 2, so the window has to grow during the prompt already.
Decoded decode(ToyDecoder& toy, const std::vector<uint8_t>& active, int32_t budget, int32_t cap = 64,
               std::vector<int32_t> prompt = {3, 5, 7}, int32_t width = 2) {
    tvk::SessionCore s(nullptr);
    Decoded d;
    d.status = tvk::encdec_batched_decode(s, toy.sched(), toy.step(), prompt.data(), static_cast<int32_t>(prompt.size()),
                                          width, budget, cap, 0, static_cast<int32_t>(active.size()), active.data(),
                                          d.outputs, &d.steps, &d.outcomes);
    return d;
}

}  // namespace

TEST(EncDecBatchedDecode, BatchedEqualsSerial) {
    const std::vector<int> items = {0, 1, 2, 3};
    std::vector<std::vector<float>> biases;
    for (int i : items) biases.push_back(bias_for(i));
    biases[2][0] = 50;  // item 2 ends on its first token
    ToyDecoder batch(biases);
    const Decoded all = decode(batch, {1, 1, 1, 0}, 20);
    ASSERT_EQ(all.status, 0);
    // Outcome 1 marks the items stopped by the budget. Item 2, which ended by itself, and the
    // inactive item 3 both report 0.
    EXPECT_EQ(all.outcomes, (std::vector<uint8_t>{1, 1, 0, 0}));
    EXPECT_TRUE(all.outputs[2].empty());
    EXPECT_TRUE(all.outputs[3].empty());
    // The width doubles when the next position no longer fits. Positions 0 to 21 are used, so 16
    // is too small and 32 is the last.
    EXPECT_EQ(batch.widths, (std::vector<int32_t>{2, 4, 8, 16, 32}));
    // The third prompt step already yields the first token; 19 more steps make the budget of 20.
    EXPECT_EQ(all.steps, 3 + 19);
    for (size_t i = 0; i < 3; ++i) {
        ToyDecoder one({biases[i]});
        const Decoded serial = decode(one, {1}, 20);
        ASSERT_EQ(serial.status, 0);
        EXPECT_EQ(all.outputs[i], serial.outputs[0]) << "item " << i;
        EXPECT_EQ(all.outcomes[i], serial.outcomes[0]) << "item " << i;
        EXPECT_LE(all.outputs[i].size(), 20u);
    }
    EXPECT_EQ(all.outputs[0].size(), 20u);
}

TEST(EncDecBatchedDecode, BudgetCapAbortAndFailures) {
    std::vector<float> no_end = bias_for(1);
    // The end token can no longer win, so each decode below stops for the reason under test.
    no_end[0] = -50;
    {
        ToyDecoder toy({no_end, no_end});
        const Decoded d = decode(toy, {1, 1}, 1);
        EXPECT_EQ(d.steps, 3);
        EXPECT_EQ(d.outputs[0].size(), 1u);
        EXPECT_EQ(d.outcomes, (std::vector<uint8_t>{1, 1}));
    }
    {
        ToyDecoder toy({no_end});
        const Decoded d = decode(toy, {1}, 100, 8);
        EXPECT_EQ(d.outputs[0].size(), 6u);  // positions 3 .. 7, plus the first token
        EXPECT_EQ(d.outcomes[0], 1);
        // The last width is the cap itself, although the budget of 100 would ask for more.
        EXPECT_EQ(toy.widths.back(), 8);
    }
    LogCapture logs;
    {
        ToyDecoder toy({no_end});
        // Three refusals: an empty prompt, a prompt that fills the cap and leaves no position to
        // generate at, and a zero starting width. None may reach the step function.
        EXPECT_EQ(decode(toy, {1}, 10, 64, {}).status, 1);
        EXPECT_EQ(decode(toy, {1}, 10, 3, {1, 2, 3}).status, 1);
        EXPECT_EQ(decode(toy, {1}, 10, 64, {1}, 0).status, 1);
        EXPECT_TRUE(toy.widths.empty());
    }
    {
        ToyDecoder toy({no_end});
        // Widths 2 and 4 succeed and the growth to 8 fails in mid-decode, which is logged with
        // advice. A failure at the very first width, tested next, returns the same status without
        // a log line.
        toy.fail_at_width = 8;
        EXPECT_EQ(decode(toy, {1}, 100).status, 7);
        EXPECT_TRUE(logs.has(TALEVERK_LOG_ERROR, "batched decode: step graph allocation failed — out of memory. "
                                                 "Lower taleverk_session_params.n_ctx or the batch size."));
    }
    {
        logs.clear();
        ToyDecoder toy({no_end});
        toy.fail_at_width = 2;
        EXPECT_EQ(decode(toy, {1}, 100).status, 7);
        EXPECT_TRUE(logs.lines().empty());
    }
    {
        ToyDecoder toy({no_end});
        tvk::SessionCore s(nullptr);
        int calls = 0;
        s.abort_user_data = &calls;
        // The fifth poll aborts, so four steps run. With a prompt of two, the second, third and
        // fourth each yield a token, and those three stay in the output.
        s.abort_callback = [](void* u) { return ++*static_cast<int*>(u) > 4; };
        std::vector<std::vector<int32_t>> out;
        const int32_t prompt[] = {1, 2};
        const uint8_t active[] = {1};
        EXPECT_EQ(tvk::encdec_batched_decode(s, toy.sched(), toy.step(), prompt, 2, 2, 50, 64, 0, 1, active, out,
                                             nullptr, nullptr),
                  13);
        EXPECT_EQ(s.aborted, 1);
        EXPECT_EQ(out[0].size(), 3u);
    }
}
