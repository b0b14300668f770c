// The encoder-decoder families on models of a small real shape (width 256,
// random weights) written with the test writers: a Canary run of 5 s by the
// rebuilt one-token graphs and by the fixed-window step graph, a batch of
// four serial and batched, the same two for Moonshine, and a streaming
// Moonshine stream fed in 100 ms pieces against one run over the same audio.
#include <cmath>
#include <string>
#include <vector>

#include "arch/canary/canary.h"
#include "arch/moonshine/moonshine.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "canary_model.h"
#include "engine_bench.h"
#include "fresh_runs.h"
#include "handles.h"
#include "moonshine_model.h"
#include "moonshine_streaming_model.h"
#include "temp_dir.h"

using namespace tvk::fixtures;

namespace {

using bench::tone;

using Open = bench::OpenModel;

TempDir& dir() {
    static TempDir d;
    return d;
}

Open& canary(int n_threads = bench::threads()) {
    static Open o = [n_threads] {
        CanaryDims d;
        d.enc_d = d.dec_d = 256;
        d.enc_heads = d.dec_heads = 4;
        d.enc_ff = d.dec_ff = 1024;
        d.enc_layers = 4;
        d.dec_layers = 2;
        d.channels = 64;
        d.conv_kernel = 9;
        d.pos_emb_max_len = 1000;
        d.max_position = 128;  // a budget of 123 tokens: the random decoder never ends
        d.matrix_type = GGML_TYPE_F16;
        return Open(canary_gguf(d, canary_tensors(d, canary_seeded(1, 0.05f))).write(dir().file("canary.gguf")), n_threads);
    }();
    return o;
}

// kind 1: the CPU's one-token graphs; kind 3: the fixed-window step graph.
void BM_CanaryRun(benchmark::State& state) {
    Open& o = canary();
    auto& m = *static_cast<tvk::canary::CanaryModel*>(o.model.get());
    m.selection.primary_kind = static_cast<int32_t>(state.range(0));
    const std::vector<float> a = tone(5.0);
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.language = "no";
    for (auto _ : state) taleverk_run(o.session.get(), a.data(), static_cast<int32_t>(a.size()), &p);
    m.selection.primary_kind = tvk::kKindCpu;
}
BENCHMARK(BM_CanaryRun)->Arg(1)->Arg(3)->ArgName("kind")->Unit(benchmark::kMillisecond)->UseRealTime();

// Four utterances of 3 s: kind 1 runs them one after another, kind 3 decodes them together.
void BM_CanaryBatch(benchmark::State& state) {
    Open& o = canary();
    auto& m = *static_cast<tvk::canary::CanaryModel*>(o.model.get());
    m.selection.primary_kind = static_cast<int32_t>(state.range(0));
    std::vector<std::vector<float>> clips;
    for (float f : {0.03f, 0.05f, 0.07f, 0.09f}) clips.push_back(tone(3.0, f));
    std::vector<const float*> items;
    std::vector<int32_t> counts;
    for (const auto& c : clips) {
        items.push_back(c.data());
        counts.push_back(static_cast<int32_t>(c.size()));
    }
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.language = "no";
    for (auto _ : state) {
        o.session.get()->batch_results.clear();
        o.model->ops->run_batch(o.session.get(), items.data(), counts.data(), 4, &p);
    }
    m.selection.primary_kind = tvk::kKindCpu;
}
BENCHMARK(BM_CanaryBatch)->Arg(1)->Arg(3)->ArgName("kind")->Unit(benchmark::kMillisecond)->UseRealTime();

Open& moonshine() {
    static Open o = [] {
        MoonshineStreamingDims d;
        d.frame_len = 80;
        d.enc_d = d.dec_d = 256;
        d.enc_heads = d.dec_heads = 4;
        d.enc_head_dim = 64;
        d.enc_ffn = d.dec_ffn = 1024;
        d.windows = {16, 4, 16, 4, 16, 1, 16, 1};
        d.positions = 1024;
        return Open(moonshine_streaming_gguf(d, moonshine_streaming_tensors(d, seeded_weights(1, 0.05f)))
                        .write(dir().file("moonshine.gguf")));
    }();
    return o;
}

void BM_MoonshineStreamingRun(benchmark::State& state) {
    Open& o = moonshine();
    const std::vector<float> a = tone(10.0);
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    for (auto _ : state) taleverk_run(o.session.get(), a.data(), static_cast<int32_t>(a.size()), &p);
}
BENCHMARK(BM_MoonshineStreamingRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 10 s fed in 100 ms pieces with a re-decode every 240 ms, then finalize.
void BM_MoonshineStreamingStream(benchmark::State& state) {
    Open& o = moonshine();
    const std::vector<float> a = tone(10.0);
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    for (auto _ : state) {
        taleverk_stream_begin(o.session.get(), &p, nullptr);
        for (size_t at = 0; at < a.size(); at += 1600)
            taleverk_stream_feed(o.session.get(), a.data() + at, 1600, nullptr);
        taleverk_stream_finalize(o.session.get(), nullptr);
        taleverk_stream_reset(o.session.get());
    }
}
BENCHMARK(BM_MoonshineStreamingStream)->Unit(benchmark::kMillisecond)->UseRealTime();

Open& plain_moonshine(int n_threads = bench::threads()) {
    static Open o = [n_threads] {
        MoonshineDims d;
        d.d = 256;
        d.heads = d.dec_heads = 4;
        d.enc_ffn = d.dec_ffn = 1024;
        d.enc_layers = 4;
        d.dec_layers = 2;
        d.channels = {256, 512, 256};
        d.kernels = {127, 7, 3};
        d.strides = {64, 3, 2};
        d.positions = 128;  // the random decoder never ends: 128 tokens with the repetition guard off
        d.rotary = 0.9f;
        return Open(moonshine_gguf(d, moonshine_tensors(d, seeded_weights(1, 0.05f))).write(dir().file("plain.gguf")), n_threads);
    }();
    return o;
}

// 5 s by the rebuilt one-token graphs (kind 1) and by the step graph (kind 3).
void BM_MoonshineRun(benchmark::State& state) {
    Open& o = plain_moonshine();
    auto& m = *static_cast<tvk::moonshine::MoonshineModel*>(o.model.get());
    m.selection.primary_kind = static_cast<int32_t>(state.range(0));
    const std::vector<float> a = tone(5.0);
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    for (auto _ : state) taleverk_run(o.session.get(), a.data(), static_cast<int32_t>(a.size()), &p);
    m.selection.primary_kind = tvk::kKindCpu;
}
BENCHMARK(BM_MoonshineRun)->Arg(1)->Arg(3)->ArgName("kind")->Unit(benchmark::kMillisecond)->UseRealTime();

// Four items of 3 s: serial (kind 1) and decoded together (kind 3).
void BM_MoonshineBatch(benchmark::State& state) {
    Open& o = plain_moonshine();
    auto& m = *static_cast<tvk::moonshine::MoonshineModel*>(o.model.get());
    m.selection.primary_kind = static_cast<int32_t>(state.range(0));
    std::vector<std::vector<float>> a;
    for (float f : {0.05f, 0.07f, 0.11f, 0.13f}) a.push_back(tone(3.0, f));
    std::vector<const float*> items;
    std::vector<int32_t> counts;
    for (const auto& x : a) {
        items.push_back(x.data());
        counts.push_back(static_cast<int32_t>(x.size()));
    }
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    for (auto _ : state) {
        o.session.get()->batch_results.clear();
        o.model->ops->run_batch(o.session.get(), items.data(), counts.data(), 4, &p);
    }
    m.selection.primary_kind = tvk::kKindCpu;
}
BENCHMARK(BM_MoonshineBatch)->Arg(1)->Arg(3)->ArgName("kind")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A Canary run of 5 s and a Moonshine run of 5 s, each as a fresh process's first.
int main(int argc, char** argv) {
    return bench::main_with_fresh_runs(
        argc, argv,
        {{"canary", [](int n) { return bench::fresh_model_run(canary(n), tone(5.0), [](taleverk_run_params& p) { p.language = "no"; }); }},
         {"moonshine", [](int n) { return bench::fresh_model_run(plain_moonshine(n), tone(5.0)); }}});
}
