// The language-model decoder families on models of a small real shape
// (decoder width 256, random weights) written with the test writers:
// Qwen3-ASR, Voxtral and MOSS, one run of 4 s and a batch of four clips
// one by one (serial) and batched. The random decoders never end, so each
// run writes its whole generation budget (the repetition guard is off).
#include <cmath>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "arch/moss/moss.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/voxtral/voxtral.h"
#include "engine_bench.h"
#include "fresh_runs.h"
#include "granite_speech_model.h"
#include "handles.h"
#include "moss_model.h"
#include "qwen3_asr_model.h"
#include "temp_dir.h"
#include "voxtral_model.h"

using namespace tvk::fixtures;

namespace {

using bench::tone;

using Open = bench::OpenModel;

// The guard would stop the random decoders early: every run writes its whole budget.
TempDir& dir() {
    static TempDir d = [] {
        setenv("TALEVERK_NO_REPETITION_GUARD", "1", 1);
        taleverk_log_set([](int32_t, const char*, void*) {}, nullptr);
        return TempDir();
    }();
    return d;
}

WeightFill small_random() { return seeded_weights(1, 0.05f); }

Open& qwen(int n_threads = bench::threads()) {
    static Open o = [n_threads] {
        QwenAsrDims d;
        d.enc_d = 256, d.enc_heads = 4, d.enc_ffn = 1024, d.mels = 80, d.channels = 32, d.enc_layers = 4;
        d.n_window = 50;
        d.hidden = 256, d.heads = 4, d.kv_heads = 2, d.head_dim = 64, d.inter = 1024, d.dec_layers = 4;
        d.max_pos = 4096;
        return Open(qwen_asr_gguf(d, qwen_asr_tensors(d, small_random())).write(dir().file("qwen.gguf")), n_threads);
    }();
    return o;
}

Open& voxtral(int n_threads = bench::threads()) {
    static Open o = [n_threads] {
        VoxtralDims d;  // windows of 2 s: 100 encoder positions, 25 audio tokens
        d.enc_d = 256, d.enc_heads = 4, d.enc_ffn = 1024, d.mels = 80, d.positions = 100, d.downsample = 4;
        d.enc_layers = 4;
        d.hidden = 256, d.heads = 4, d.kv_heads = 2, d.head_dim = 64, d.inter = 1024, d.dec_layers = 4;
        d.max_pos = 4096;
        return Open(voxtral_gguf(d, voxtral_tensors(d, small_random())).write(dir().file("voxtral.gguf")), n_threads);
    }();
    return o;
}

Open& moss(int n_threads = bench::threads()) {
    static Open o = [n_threads] {
        MossDims d;  // chunks of 2 s: 100 encoder frames, 50 audio positions
        d.enc_d = 256, d.enc_heads = 4, d.enc_ffn = 1024, d.mels = 80, d.positions = 100, d.merge = 2;
        d.enc_layers = 4;
        d.hidden = 256, d.heads = 4, d.kv_heads = 2, d.head_dim = 64, d.inter = 1024, d.dec_layers = 4;
        d.max_pos = 4096;
        d.chunk = 32000;
        return Open(moss_gguf(d, moss_tensors(d, small_random())).write(dir().file("moss.gguf")), n_threads);
    }();
    return o;
}

Open& granite(int n_threads = bench::threads()) {
    static Open o = [n_threads] {
        GraniteSpeechDims d;  // windows of 15 encoder frames (0.3 s), 3 audio tokens each
        d.enc_layers = 4, d.hidden = 256, d.n_heads = 4, d.head_dim = 64, d.num_mels = 80, d.ctc_classes = 64;
        d.ff_mult = 4, d.conv_kernel = 15, d.conv_expansion = 2, d.max_pos_emb = 512, d.context_size = 200;
        d.cat_hidden_layers = {2};
        d.prj_layers = 2, d.prj_hidden = 256, d.prj_intermediate = 1024, d.prj_heads = 4;
        d.window_size = 15, d.downsample_rate = 5;
        d.dec_hidden = 256, d.dec_heads = 4, d.dec_kv_heads = 2, d.dec_head_dim = 64, d.dec_inter = 1024;
        d.dec_layers = 4, d.max_pos = 4096;
        return Open(granite_speech_gguf(d, granite_speech_tensors(d, small_random())).write(dir().file("granite.gguf")), n_threads);
    }();
    return o;
}

Open& family(int64_t which) {
    switch (which) {
        case 0: return qwen();
        case 1: return voxtral();
        case 2: return moss();
        default: return granite();
    }
}

// family 0 Qwen3-ASR, 1 Voxtral, 2 MOSS, 3 Granite Speech.
void BM_LmRun(benchmark::State& state) {
    Open& o = family(state.range(0));
    const std::vector<float> a = tone(4.0);
    for (auto _ : state) taleverk_run(o.session.get(), a.data(), static_cast<int32_t>(a.size()), nullptr);
}
BENCHMARK(BM_LmRun)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgName("family")->Unit(benchmark::kMillisecond)->UseRealTime();

// road 0: one run per clip; 1: the batched road.
void BM_LmBatch(benchmark::State& state) {
    Open& o = family(state.range(0));
    const std::vector<std::vector<float>> clips = {tone(2.0), tone(3.0, 0.07f), tone(4.0, 0.03f), tone(2.5, 0.09f)};
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto& c : clips) {
        ptrs.push_back(c.data());
        counts.push_back(static_cast<int32_t>(c.size()));
    }
    using Batch = taleverk_status (*)(taleverk_session*, const float* const*, const int32_t*, int32_t,
                                      const taleverk_run_params*);
    const Batch serial[] = {&tvk::qwen3_asr::run_batch_serial, &tvk::voxtral::run_batch_serial,
                            &tvk::moss::run_batch_serial, &tvk::granite::run_batch_serial};
    const Batch road = state.range(1) == 0 ? serial[state.range(0)] : o.model->ops->run_batch;
    for (auto _ : state) {
        o.session->batch_results.clear();
        road(o.session.get(), ptrs.data(), counts.data(), 4, nullptr);
    }
}
BENCHMARK(BM_LmBatch)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"family", "batched"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// A run of 4 s of each family as a fresh process's first.
int main(int argc, char** argv) {
    dir();  // no repetition guard
    return bench::main_with_fresh_runs(
        argc, argv,
        {{"qwen3_asr", [](int n) { return bench::fresh_model_run(qwen(n), tone(4.0)); }},
         {"voxtral", [](int n) { return bench::fresh_model_run(voxtral(n), tone(4.0)); }},
         {"moss", [](int n) { return bench::fresh_model_run(moss(n), tone(4.0)); }},
         {"granite_speech", [](int n) { return bench::fresh_model_run(granite(n), tone(4.0)); }}});
}
