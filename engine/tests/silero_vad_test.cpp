// The Silero voice-activity model: geometry checks, both file forms and
// their refusals, and its probabilities through the voice-activity calls
// against a direct computation from the weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "backend.h"
#include "debug.h"
#include "handles.h"
#include "loaded_model.h"
#include "log_capture.h"
#include "silero_vad_writer.h"
#include "temp_dir.h"
#include "test_arch.h"
#include "test_signals.h"

using tvk::fixtures::LogCapture;
using tvk_test::read_floats;
using tvk::fixtures::SileroBinLayout;
using tvk::fixtures::SileroWeights;
using tvk::fixtures::TempDir;
using tvk::silero_vad::Hparams;

namespace {

// Lets a unique_ptr end the session through the public call. The tests declare the model before
// its session, so the session is destroyed first and does not outlive the model it was opened on.
struct VadDeleter {
    void operator()(taleverk_vad_session* s) const { taleverk_vad_session_free(s); }
};
using VadPtr = std::unique_ptr<taleverk_vad_session, VadDeleter>;

// The small valid geometry that most cases start from: windows of 32 samples, 9 frequency bins, 8
// hidden values. validate() returns null for a geometry that passes and otherwise the text of the
// first check that failed.
Hparams tiny_hparams() {
    Hparams hp = tvk::fixtures::tiny_silero_hparams();
    EXPECT_EQ(hp.validate(), nullptr);
    return hp;
}

// Speech-like bursts over low noise.
std::vector<float> test_audio(size_t n, unsigned seed) {
    std::vector<float> v = tvk_test::noise(n, seed, 0.02f);
    // Samples 0 to 2999 are noise alone, 3000 to 5999 add a tone under a slow envelope, 6000 to
    // 8999 are noise again. Audio of 3000 samples or fewer, such as the tiny model's 40 windows of
    // 32, holds no burst.
    for (size_t i = 0; i < n; ++i)
        if ((i / 3000) % 2 == 1) v[i] += 0.4f * std::sin(0.07f * static_cast<float>(i)) * std::sin(0.0013f * static_cast<float>(i));
    return v;
}

// The model's computation written out directly, in double precision.
std::vector<float> reference_probs(Hparams hp, const SileroWeights& w, const std::vector<float>& audio) {
    // The weights are read by position: w[0] to w[7] are the four encoder layers as weight then
    // bias, w[8] and w[9] the LSTM's input and hidden weights, w[10] and w[11] its two biases,
    // w[12] and w[13] the head's weight and bias, w[14] the spectrum basis. A change to that order
    // in the fixture has to be followed here.
    hp.validate();
    const int nfft = hp.n_fft, nf = hp.n_freq, H = hp.lstm_hidden, P = hp.context_samples;
    const int W = hp.span_samples, F = hp.frame_samples;
    // These three are the whole state of a stream. They start at zero and carry over from window
    // to window, so they live outside the loop.
    std::vector<double> ctx(static_cast<size_t>(P), 0.0), h(static_cast<size_t>(H), 0.0), c(h);
    std::vector<float> out;
    // Only full windows are computed: samples left over at the end give no probability, and the
    // result has audio.size() / F entries, rounded down.
    for (size_t start = 0; start + static_cast<size_t>(F) <= audio.size(); start += static_cast<size_t>(F)) {
        std::vector<double> x(static_cast<size_t>(hp.padded_samples));
        for (int i = 0; i < P; ++i) x[static_cast<size_t>(i)] = ctx[static_cast<size_t>(i)];
        for (int i = 0; i < F; ++i) x[static_cast<size_t>(P + i)] = audio[start + static_cast<size_t>(i)];
        // Mirrors the end of the span about its last sample, which is not itself repeated. With
        // the tiny geometry's span of 40, x[40] takes x[38] and x[41] takes x[37]. This needs
        // reflect_pad below the span, or the index would fall under zero.
        for (int m = 0; m < hp.reflect_pad; ++m) x[static_cast<size_t>(W + m)] = x[static_cast<size_t>(W - 2 - m)];
        // The next window's context is the last P samples of the span. The indices stay below W,
        // so the mirrored tail is not carried over.
        for (int i = 0; i < P; ++i) ctx[static_cast<size_t>(i)] = x[static_cast<size_t>(W - P + i)];
        // feat[t][ch]
        std::vector<std::vector<double>> feat(static_cast<size_t>(hp.n_stft_frames), std::vector<double>(static_cast<size_t>(nf)));
        for (int t = 0; t < hp.n_stft_frames; ++t)
            for (int f = 0; f < nf; ++f) {
                double re = 0, im = 0;
                for (int n = 0; n < nfft; ++n) {
                    const double s = x[static_cast<size_t>(t * hp.hop_length + n)];
                    // The basis holds nf rows for the real part, then nf rows for the imaginary
                    // part, each n_fft long. With n_fft 16 and 9 bins, the imaginary row of bin 0
                    // starts at 9 * 16 = 144.
                    re += w[14][static_cast<size_t>(f * nfft + n)] * s;
                    im += w[14][static_cast<size_t>((nf + f) * nfft + n)] * s;
                }
                feat[static_cast<size_t>(t)][static_cast<size_t>(f)] = std::sqrt(re * re + im * im);
            }
        for (size_t l = 0; l < 4; ++l) {
            const int cin = hp.encoder_channels[l], cout = hp.encoder_channels[l + 1], st = hp.encoder_strides[l];
            // The length a kernel of 3 with one zero of padding on each side leaves. Five steps at
            // stride 2 give 4 / 2 + 1 = 3, and at stride 1 they stay five.
            const int tin = static_cast<int>(feat.size()), tout = (tin - 1) / st + 1;
            std::vector<std::vector<double>> next(static_cast<size_t>(tout), std::vector<double>(static_cast<size_t>(cout)));
            for (int j = 0; j < tout; ++j)
                for (int o = 0; o < cout; ++o) {
                    double acc = w[2 * l + 1][static_cast<size_t>(o)];
                    for (int k = 0; k < 3; ++k) {
                        // The kernel is centred on step st * j. For j = 0 its first tap falls on
                        // step -1, and taps outside the input are skipped, which equals padding
                        // with zeros. The weights run by output channel, then input channel, then
                        // tap.
                        const int t = st * j - 1 + k;
                        if (t < 0 || t >= tin) continue;
                        for (int ci = 0; ci < cin; ++ci)
                            acc += w[2 * l][static_cast<size_t>((o * cin + ci) * 3 + k)] * feat[static_cast<size_t>(t)][static_cast<size_t>(ci)];
                    }
                    // The bias is already in acc, so the rectifier acts on the complete sum.
                    next[static_cast<size_t>(j)][static_cast<size_t>(o)] = std::max(acc, 0.0);
                }
            feat = std::move(next);
        }
        // Reading step 0 alone is enough because validate() refuses a geometry whose encoder ends
        // on more than one step.
        const std::vector<double>& e = feat[0];
        const int c4 = static_cast<int>(e.size());
        // Four blocks of H values, in the order the update below reads them: input gate, forget
        // gate, candidate, output gate. All are computed from the previous window's h before the
        // update loop overwrites it, so the two loops cannot be merged.
        std::vector<double> g(static_cast<size_t>(4 * H));
        for (int j = 0; j < 4 * H; ++j) {
            double acc = w[10][static_cast<size_t>(j)] + w[11][static_cast<size_t>(j)];
            for (int k = 0; k < c4; ++k) acc += w[8][static_cast<size_t>(j * c4 + k)] * e[static_cast<size_t>(k)];
            for (int k = 0; k < H; ++k) acc += w[9][static_cast<size_t>(j * H + k)] * h[static_cast<size_t>(k)];
            g[static_cast<size_t>(j)] = acc;
        }
        const auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        double logit = w[13][0];
        for (int k = 0; k < H; ++k) {
            const auto K = static_cast<size_t>(k), HH = static_cast<size_t>(H);
            // The cell goes first, since h is taken from the new cell value and not from the old
            // one.
            c[K] = sig(g[HH + K]) * c[K] + sig(g[K]) * std::tanh(g[2 * HH + K]);
            h[K] = sig(g[3 * HH + K]) * std::tanh(c[K]);
            // The rectifier applies to what the head sees. The h kept for the next window stays
            // signed.
            logit += w[12][K] * std::max(h[K], 0.0);
        }
        out.push_back(static_cast<float>(sig(logit)));
    }
    return out;
}

// On failure the returned pointer is null and the status, if asked for, tells why. On success the
// caller owns the model through the pointer.
tvk::ModelPtr load(const std::string& path, taleverk_status* status = nullptr, const taleverk_model_load_params* p = nullptr) {
    taleverk_model* m = nullptr;
    const taleverk_status st = taleverk_model_load_file(path.c_str(), p, &m);
    if (status != nullptr) *status = st;
    return tvk::ModelPtr(m);
}

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. A thread count of
// 0 leaves the choice to the session, which settles it by the time the first feed returns.
VadPtr open_vad(taleverk_model* m, int32_t threads = 0) {
    taleverk_vad_session_params p;
    taleverk_vad_session_params_init(&p);
    p.n_threads = threads;
    taleverk_vad_session* s = nullptr;
    EXPECT_EQ(taleverk_vad_session_init(m, &p, &s), 0);
    return VadPtr(s);
}

// Feeds the audio in pieces of the given sizes (the last repeats) and
// collects every probability.
std::vector<float> feed_all(taleverk_vad_session* s, const std::vector<float>& audio, std::vector<size_t> pieces) {
    std::vector<float> probs;
    size_t at = 0, i = 0;
    while (at < audio.size()) {
        // With sizes 1000, 100, 3000 and 7, the first three are used once and 7 then repeats to
        // the end, the final piece being cut to what remains. The last size must be above zero, or
        // the loop would not advance.
        const size_t n = std::min(pieces[std::min(i++, pieces.size() - 1)], audio.size() - at);
        EXPECT_EQ(taleverk_vad_stream_feed(s, audio.data() + at, static_cast<int32_t>(n)), 0);
        taleverk_vad_result r;
        taleverk_vad_result_init(&r);
        EXPECT_EQ(taleverk_vad_get_result(s, &r), 0);
        // The offset counts windows from the start of the stream, so it equals the number
        // collected so far only if the session is new, or was reset, when this helper is called.
        EXPECT_EQ(r.frame_offset, static_cast<int64_t>(probs.size()));
        EXPECT_EQ(r.n_segments, 0);
        const float* p = taleverk_vad_probs(s);
        // The pointer covers the windows of the latest feed alone and is null when that feed
        // completed none, so the values are copied before the next feed.
        if (r.n_probs > 0) probs.insert(probs.end(), p, p + r.n_probs);
        at += n;
    }
    return probs;
}

// A fatal failure in here returns from this helper, not from the test that called it. The size
// check comes first so that the loop cannot read past the shorter vector.
void expect_near_all(const std::vector<float>& a, const std::vector<float>& b, float tol) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tol) << "window " << i;
}

// Each test gets its own directory, log capture and legacy weights. The capture gathers lines over
// the whole test, so loops that look for a message clear it before each load; otherwise a line
// from an earlier case could satisfy a later one.
class Silero : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture logs;
    const Hparams legacy = tvk::silero_vad::legacy_hparams();
    // Built from legacy, which therefore has to be declared before it: members are initialised in
    // the order of their declaration.
    const SileroWeights legacy_w = tvk::fixtures::silero_weights(legacy, 7);

    std::string write_bin(const SileroBinLayout& layout, const std::string& name = "m.bin") {
        const std::string path = dir.file(name);
        tvk::fixtures::write_bytes(path, tvk::fixtures::silero_bin_bytes(layout));
        return path;
    }
    std::string write_gguf(const Hparams& hp, const SileroWeights& w, const std::string& name = "m.gguf") {
        return tvk::fixtures::silero_gguf(hp, w).write(dir.file(name));
    }
    // The probabilities of a new session fed the whole audio at once.
    static std::vector<float> fresh_probs(taleverk_model* m, const std::vector<float>& audio) {
        VadPtr s = open_vad(m);
        return feed_all(s.get(), audio, {audio.size()});
    }
};

// ---- geometry ----------------------------------------------------------

struct HparamCase {
    // One edit to a valid tiny geometry and the reason expected for it. The reason is compared
    // word for word, both as validate() returns it and as it appears in the log.
    const char* name;
    std::function<void(Hparams&)> change;
    const char* reason;  // null: passes the checks
};

TEST_F(Silero, GeometryChecksRefuseInOrderWithTheirReason) {
    // An edit must pass the earlier checks to reach the one it aims at: short_padded also sets the
    // first channel count to 64 / 2 + 1 = 33, so that it agrees with the larger n_fft. Other cases
    // sit beside a limit: a reflect_pad of 39 passes and 40 does not, with a span of 8 + 32. In
    // hidden_4104 the value is a multiple of 8 (513 * 8) and is refused for its size. In
    // two_steps_left the five frames shrink to 5, 5, 3 and then 2 steps.
    const HparamCase cases[] = {
        {"rate", [](Hparams& h) { h.sample_rate = 8000; }, "stt.frontend.sample_rate must be 16000"},
        {"odd_fft", [](Hparams& h) { h.n_fft = 15; }, "n_fft must be even and positive, 0 < hop_length <= n_fft"},
        {"huge_fft", [](Hparams& h) { h.n_fft = 8192; }, "n_fft must be even and positive, 0 < hop_length <= n_fft"},
        {"hop_past_fft", [](Hparams& h) { h.hop_length = 17; }, "n_fft must be even and positive, 0 < hop_length <= n_fft"},
        {"frame_16001", [](Hparams& h) { h.frame_samples = 16001; },
         "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
        // 16000 passes the frame check; its 2001 frames then leave the encoder on 251 steps.
        {"frame_16000", [](Hparams& h) { h.frame_samples = 16000; }, "the encoder must end on a single time step"},
        {"context_past_frame", [](Hparams& h) { h.context_samples = 33; },
         "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
        {"reflect_span", [](Hparams& h) { h.reflect_pad = 40; }, "reflect_pad must be in [0, context + frame)"},
        {"reflect_span_less_one", [](Hparams& h) { h.reflect_pad = 39; }, nullptr},
        {"short_padded", [](Hparams& h) { h.n_fft = 64; h.encoder_channels[0] = 33; }, "padded frame shorter than n_fft"},
        {"hidden_124", [](Hparams& h) { h.lstm_hidden = 124; }, "lstm_hidden must be a positive multiple of 8"},
        {"hidden_128", [](Hparams& h) { h.lstm_hidden = 128; }, nullptr},
        {"hidden_4104", [](Hparams& h) { h.lstm_hidden = 4104; }, "lstm_hidden must be a positive multiple of 8"},
        {"channels0", [](Hparams& h) { h.encoder_channels[0] = 10; }, "encoder_channels[0] must equal n_fft / 2 + 1"},
        {"channel_zero", [](Hparams& h) { h.encoder_channels[2] = 0; }, "encoder channels and strides must be positive"},
        {"stride_zero", [](Hparams& h) { h.encoder_strides[3] = 0; }, "encoder channels and strides must be positive"},
        {"two_steps_left", [](Hparams& h) { h.encoder_strides = {1, 1, 2, 2}; }, "the encoder must end on a single time step"},
        // Layer 1 would unroll to 5 steps of 4096 by 3 steps of 4096.
        {"unrolled_too_large", [](Hparams& h) { h.encoder_channels = {9, 4096, 4096, 4096, 4096}; },
         "the unrolled encoder needs more than 16777216 values a layer"},
    };
    for (const HparamCase& c : cases) {
        Hparams hp = tiny_hparams();
        c.change(hp);
        const char* got = hp.validate();
        // EXPECT_STREQ accepts two null pointers as equal, so a case with a null reason is checked
        // by the same line.
        EXPECT_STREQ(got, c.reason) << c.name;
        if (c.reason == nullptr) continue;
        // The same through a GGUF file; the checks come before any tensor.
        logs.clear();
        taleverk_status st = 0;
        load(tvk::fixtures::silero_gguf(hp, {}).write(dir.file(std::string(c.name) + ".gguf")), &st);
        EXPECT_EQ(st, 4) << c.name;
        EXPECT_TRUE(logs.has(3, std::string("silero_vad: invalid hparams: ") + c.reason)) << c.name;
    }
}

TEST_F(Silero, LegacyGeometryInGgufTakesStridesThatEndOnOneStep) {
    Hparams hp = legacy;
    hp.encoder_strides = {1, 2, 2, 2};
    ASSERT_EQ(hp.validate(), nullptr);
    // From 4 frames, each layer leaves (steps - 1) / stride + 1: stride 1 keeps 4, stride 2 gives
    // 3 / 2 + 1 = 2, the next gives 1 / 2 + 1 = 1, and a further stride of 2 on one step still
    // leaves 1.
    EXPECT_EQ(hp.encoder_steps, (std::array<int32_t, 4>{4, 2, 1, 1}));
    EXPECT_EQ(legacy.n_freq_padded, 136);
    EXPECT_EQ(legacy.padded_samples, 640);
    EXPECT_EQ(legacy.n_stft_frames, 4);
    taleverk_status st = 1;
    auto m = load(write_gguf(hp, tvk::fixtures::silero_weights(hp, 3)), &st);
    EXPECT_EQ(st, 0);
    // Here the steps run 4, 4, 2, 2, so two are left and the geometry is refused.
    hp.encoder_strides = {1, 1, 2, 1};
    EXPECT_STREQ(hp.validate(), "the encoder must end on a single time step");
}

TEST_F(Silero, GgufKeysAndTensorsMissingOrMistyped) {
    const Hparams hp = tiny_hparams();
    const SileroWeights w = tvk::fixtures::silero_weights(hp, 1);
    // Each pair names the entry to leave out of an otherwise complete file and the log line that
    // must name it: a scalar key, an array key and a tensor.
    const std::pair<std::string, std::string> cases[] = {
        {"stt.vad.frame_samples", "silero_vad: required KV \"stt.vad.frame_samples\" missing or wrong type"},
        {"stt.silero_vad.encoder_channels",
         "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"lstm.weight_hh", "silero_vad: missing tensor \"lstm.weight_hh\""},
    };
    for (const auto& [skip, line] : cases) {
        logs.clear();
        taleverk_status st = 0;
        load(tvk::fixtures::silero_gguf(hp, w, skip).write(dir.file("skip.gguf")), &st);
        EXPECT_EQ(st, 4) << skip;
        EXPECT_TRUE(logs.has(3, line)) << skip;
    }
    logs.clear();
    taleverk_status st = 0;
    // The strides keep their type but have three entries; the channels further down keep their
    // five entries but are floats. Length and element type are thus each refused on their own.
    load(tvk::fixtures::silero_gguf(hp, w).i32s("stt.silero_vad.encoder_strides", {1, 2, 2}).write(dir.file("s.gguf")), &st);
    EXPECT_EQ(st, 4);
    EXPECT_TRUE(logs.has(3, "silero_vad: KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"));
    logs.clear();
    load(tvk::fixtures::silero_gguf(hp, w).f32s("stt.silero_vad.encoder_channels", {9, 8, 8, 8, 8}).write(dir.file("f.gguf")), &st);
    EXPECT_EQ(st, 4);
    EXPECT_TRUE(logs.has(3, "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"));
    // An F16 weight is refused by the checked lookup.
    auto b = tvk::fixtures::silero_gguf(hp, w, "head.weight");
    // The tensor was left out above and is put back with the 8 values' shape the tiny geometry
    // expects, so its type is what the loader has to object to.
    b.tensor({"head.weight", GGML_TYPE_F16, {8}, {}});
    load(b.write(dir.file("f16.gguf")), &st);
    EXPECT_EQ(st, 4);
}

// ---- the loaded model --------------------------------------------------

TEST_F(Silero, LoadedModelServesVoiceActivityOnTheCpu) {
    const Hparams hp = tiny_hparams();
    auto gguf = load(write_gguf(hp, tvk::fixtures::silero_weights(hp, 1)));
    ASSERT_TRUE(gguf);
    EXPECT_STREQ(taleverk_model_arch_string(gguf.get()), "silero_vad");
    EXPECT_STREQ(taleverk_model_variant_string(gguf.get()), "silero-vad-v6.2");
    EXPECT_STREQ(taleverk_model_backend(gguf.get()), "CPU");
    EXPECT_EQ(taleverk_model_supports(gguf.get(), 3), 1);
    taleverk_vad_info info;
    taleverk_vad_info_init(&info);
    ASSERT_EQ(taleverk_vad_get_info(gguf.get(), &info), 0);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.window_samples, 32);
    taleverk_session* asr = nullptr;
    // This model serves voice activity alone, so a transcription session is refused with 20. The
    // same status comes back in the opposite case, when a voice-activity session is asked of a
    // speech recognition model.
    EXPECT_EQ(taleverk_session_init(gguf.get(), nullptr, &asr), 20);

    auto named = load(tvk::fixtures::silero_gguf(hp, tvk::fixtures::silero_weights(hp, 1))
                          .str("stt.variant", "silero-vad-x")
                          .write(dir.file("v.gguf")));
    ASSERT_TRUE(named);
    EXPECT_STREQ(taleverk_model_variant_string(named.get()), "silero-vad-x");

    // Both rounds use the same weights and geometry and differ in the version numbers of the file,
    // so the variant string and the general.version entry must come from those numbers.
    for (auto [major, variant] : {std::pair{6u, "silero-vad-v6.2.0"}, std::pair{5u, "silero-vad-v5.1.2"}}) {
        SileroBinLayout layout = tvk::fixtures::silero_bin_layout(legacy_w);
        layout.version[0] = major;
        layout.version[1] = major == 6 ? 2 : 1;
        layout.version[2] = major == 6 ? 0 : 2;
        auto bin = load(write_bin(layout));
        ASSERT_TRUE(bin) << variant;
        EXPECT_STREQ(taleverk_model_variant_string(bin.get()), variant);
        EXPECT_STREQ(taleverk_model_arch_string(bin.get()), "silero_vad");
        ASSERT_EQ(taleverk_vad_get_info(bin.get(), &info), 0);
        EXPECT_EQ(info.window_samples, 512);
        const auto& sm = static_cast<const tvk::silero_vad::Model&>(*bin);
        EXPECT_EQ(sm.metadata.at("general.version"), major == 6 ? "6.2.0" : "5.1.2");
        EXPECT_EQ(sm.roles, TALEVERK_ROLE_VAD);
    }
}

// One fault put into a valid legacy layout. There is no expected message per case, because all of
// them end in the same status, a null model and the same log line.
struct LegacyCase {
    const char* name;
    std::function<void(SileroBinLayout&)> change;
};

TEST_F(Silero, LegacyFileFaultsAreRefused) {
    // Edits keep the rest of the file consistent, so that one rule is tested at a time.
    // dim_differs resizes the values along with the dimension, so the record agrees with itself
    // but not with the geometry. n_dims_4 appends a dimension of 1, which leaves the number of
    // values as it was.
    const LegacyCase cases[] = {
        {"version_6_2_1", [](SileroBinLayout& s) { s.version[2] = 1; }},
        {"v5_other_frame", [](SileroBinLayout& s) { s.version[0] = 5; s.version[1] = 1; s.version[2] = 2; s.geometry[0] = 256; }},
        {"geometry_channel", [](SileroBinLayout& s) { s.geometry[10] = 32; }},
        {"byte_after_end", [](SileroBinLayout& s) { s.trailing = "x"; }},
        {"record_twice", [](SileroBinLayout& s) { s.records.push_back(s.records[1]); }},
        {"record_missing", [](SileroBinLayout& s) { s.records.erase(s.records.begin() + 9); }},
        {"n_dims_4", [](SileroBinLayout& s) { s.records[0].dims.push_back(1); }},
        {"dim_differs", [](SileroBinLayout& s) { s.records[1].dims = {64}; s.records[1].values.resize(64); }},
        {"unknown_name", [](SileroBinLayout& s) { s.records[3].name = "_model.encoder.9.reparam_conv.bias"; }},
        {"type_2", [](SileroBinLayout& s) { s.records[5].type = 2; }},
        {"data_short", [](SileroBinLayout& s) { s.records.back().values.pop_back(); }},
        {"nan_f32", [](SileroBinLayout& s) { s.records[8].values[77] = std::numeric_limits<float>::quiet_NaN(); }},
        {"inf_f32", [](SileroBinLayout& s) { s.records[13].values[0] = -std::numeric_limits<float>::infinity(); }},
        {"nan_f16", [](SileroBinLayout& s) {
             // All records change type together, so the file is an ordinary F16 one apart from the
             // single value set next.
             for (auto& r : s.records) r.type = 1;
             s.records[14].values[5] = std::numeric_limits<float>::quiet_NaN();
         }},
        {"inf_f16_overflow", [](SileroBinLayout& s) {
             for (auto& r : s.records) r.type = 1;
             s.records[2].values[0] = 1e6f;  // past the F16 range: infinity
         }},
    };
    for (const LegacyCase& c : cases) {
        SileroBinLayout layout = tvk::fixtures::silero_bin_layout(legacy_w);
        c.change(layout);
        logs.clear();
        taleverk_status st = 0;
        auto m = load(write_bin(layout, std::string(c.name) + ".bin"), &st);
        EXPECT_EQ(st, 4) << c.name;
        EXPECT_FALSE(m) << c.name;
        EXPECT_TRUE(logs.has(3, "silero_vad: invalid or unsupported Silero .bin")) << c.name;
    }
    // Cut inside the header.
    const std::string path = write_bin(tvk::fixtures::silero_bin_layout(legacy_w), "cut.bin");
    tvk::fixtures::truncate_file(path, 60);
    taleverk_status st = 0;
    load(path, &st);
    EXPECT_EQ(st, 4);
}

// ---- probabilities -----------------------------------------------------

// The basis Silero itself has: a periodic Hann window times the DFT's
// cosines, then its negated sines.
SileroWeights with_hann_dft_basis(const Hparams& hp, SileroWeights w) {
    const size_t n = static_cast<size_t>(hp.n_fft), nf = static_cast<size_t>(hp.n_freq);
    const double pi = 3.14159265358979323846;
    for (size_t r = 0; r < nf; ++r)
        for (size_t j = 0; j < n; ++j) {
            // Dividing by n and not by n - 1 is what makes the window periodic. For n = 16 it is 0
            // at j = 0 and reaches 1 at j = 8.
            const double hann = 0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(j) / static_cast<double>(n));
            // Taking r * j modulo n first keeps the angle within one turn, where sine and cosine
            // lose less precision. For r = 8, j = 15 and n = 16, the product 120 becomes 8 and the
            // angle is pi.
            const double angle = 2 * pi * static_cast<double>(r * j % n) / static_cast<double>(n);
            w[14][r * n + j] = static_cast<float>(hann * std::cos(angle));
            w[14][(nf + r) * n + j] = static_cast<float>(-hann * std::sin(angle));
        }
    return w;
}

TEST_F(Silero, ProbabilitiesMatchTheDirectComputation) {
    struct Case {
        Hparams hp;
        bool dft;  // the basis a windowed DFT: the spectrum by FFT
    };
    // Both geometries run with both kinds of basis, so one reference covers the FFT path and the
    // general path.
    for (const Case& c : {Case{tiny_hparams(), false}, Case{legacy, false}, Case{tiny_hparams(), true}, Case{legacy, true}}) {
        const Hparams& hp = c.hp;
        SCOPED_TRACE(std::to_string(hp.n_fft) + (c.dft ? "-point DFT basis" : "-point random basis"));
        SileroWeights w = tvk::fixtures::silero_weights(hp, 11);
        if (c.dft) w = with_hann_dft_basis(hp, std::move(w));
        auto m = load(write_gguf(hp, w));
        ASSERT_TRUE(m);
        const auto& model = static_cast<const tvk::silero_vad::Model&>(*m);
        ASSERT_NE(model.host, nullptr);
        // The loader has to recognise the basis from its values. Without this check, a DFT basis
        // that went through the general path would still give matching probabilities and the FFT
        // would go untested.
        EXPECT_EQ(model.host->fft != nullptr, c.dft);
        const std::vector<float> audio = test_audio(static_cast<size_t>(hp.frame_samples) * 40, 5);
        VadPtr s = open_vad(m.get());
        const std::vector<float> got = feed_all(s.get(), audio, {audio.size()});
        const std::vector<float> want = reference_probs(hp, w, audio);
        expect_near_all(got, want, 2e-4f);
        // Agreement alone would also hold if all outputs were the same number, so the
        // probabilities must spread by more than 0.001.
        float lo = 1, hi = 0;
        for (float p : got) lo = std::min(lo, p), hi = std::max(hi, p);
        EXPECT_LT(lo, hi - 1e-3f) << "probabilities do not depend on the audio";
    }
}

TEST_F(Silero, ProbabilitiesDoNotDependOnHowTheAudioIsSplit) {
    auto m = load(write_bin(tvk::fixtures::silero_bin_layout(legacy_w)));
    ASSERT_TRUE(m);
    const std::vector<float> audio = test_audio(512 * 300 + 100, 9);
    // The 100 samples past the 300th window must give no probability, however the audio is cut.
    VadPtr whole = open_vad(m.get());
    const std::vector<float> once = feed_all(whole.get(), audio, {audio.size()});  // chunks of 256 and 44
    ASSERT_EQ(once.size(), 300u);
    // The splits cover feeds that match a window, a window finished by its last sample and then
    // single samples to the end, feeds that line up with nothing, and 257 windows at once, one
    // more than a chunk of 256 holds.
    for (std::vector<size_t> pieces : {std::vector<size_t>{512}, {511, 1}, {1000, 100, 3000, 7}, {512 * 257}}) {
        VadPtr s = open_vad(m.get());
        expect_near_all(feed_all(s.get(), audio, pieces), once, 1e-5f);
    }
}

TEST_F(Silero, AWindowAloneEqualsTheSameWindowInAFullBatch) {
    auto m = load(write_bin(tvk::fixtures::silero_bin_layout(legacy_w)));
    ASSERT_TRUE(m);
    // Exactly 256 windows, which fill one chunk, so the batch session computes them together while
    // the other gets them one by one. The batch also runs on two threads, so the thread count must
    // not matter either.
    const std::vector<float> audio = test_audio(512 * 256, 4);
    VadPtr batch = open_vad(m.get(), 2);
    const std::vector<float> full = feed_all(batch.get(), audio, {audio.size()});
    VadPtr single = open_vad(m.get());
    const std::vector<float> alone = feed_all(single.get(), audio, {512});  // a window per feed
    expect_near_all(alone, full, 1e-5f);
    // 511 samples give nothing; one more gives the first window.
    VadPtr s = open_vad(m.get());
    ASSERT_EQ(taleverk_vad_stream_feed(s.get(), audio.data(), 511), 0);
    EXPECT_EQ(taleverk_vad_probs(s.get()), nullptr);
    ASSERT_EQ(taleverk_vad_stream_feed(s.get(), audio.data() + 511, 1), 0);
    ASSERT_NE(taleverk_vad_probs(s.get()), nullptr);
    EXPECT_NEAR(taleverk_vad_probs(s.get())[0], full[0], 1e-6f);
}

TEST_F(Silero, AfterAResetTheStreamStartsAfresh) {
    auto m = load(write_bin(tvk::fixtures::silero_bin_layout(legacy_w)));
    ASSERT_TRUE(m);
    // The first use ends with 300 samples waiting for a window. The reset has to drop those as
    // well as h, c and the context, or the windows that follow would be shifted.
    const std::vector<float> audio = test_audio(512 * 20, 2), other = test_audio(512 * 7 + 300, 8);
    const std::vector<float> want = fresh_probs(m.get(), audio);
    VadPtr used = open_vad(m.get());
    feed_all(used.get(), other, {1500});
    taleverk_vad_stream_reset(used.get());
    // Exact equality is fair here: both sessions start from the same state and get the same audio
    // in one feed.
    EXPECT_EQ(feed_all(used.get(), audio, {audio.size()}), want);
}

TEST_F(Silero, GgufLegacyAndF16FormsOfTheSameWeightsAgree) {
    // Rounding first makes every weight exact in F16, so the three files hold the same numbers and
    // the probabilities can be compared for equality. Unrounded weights would differ between the
    // F32 and F16 files.
    const SileroWeights w = tvk::fixtures::rounded_to_f16(legacy_w);
    auto from_gguf = load(write_gguf(legacy, w));
    auto from_bin = load(write_bin(tvk::fixtures::silero_bin_layout(w), "f32.bin"));
    auto from_f16 = load(write_bin(tvk::fixtures::silero_bin_layout(w, 1), "f16.bin"));
    ASSERT_TRUE(from_gguf && from_bin && from_f16);
    const std::vector<float> audio = test_audio(512 * 30, 6);
    std::vector<std::vector<float>> probs;
    for (taleverk_model* m : {from_gguf.get(), from_bin.get(), from_f16.get()}) {
        VadPtr s = open_vad(m);
        probs.push_back(feed_all(s.get(), audio, {2000}));
    }
    EXPECT_EQ(probs[0], probs[1]);
    EXPECT_EQ(probs[1], probs[2]);
}

// On the CPU a window is computed on the host: no feed builds, plans or
// schedules a graph. The reset hook (for cached graphs) leaves h, c and the
// context as they are.
TEST_F(Silero, WindowsOnTheCpuTakeNoGraphAndTheResetHookKeepsTheStream) {
    auto m = load(write_bin(tvk::fixtures::silero_bin_layout(legacy_w)));
    ASSERT_TRUE(m);
    const std::vector<float> audio = test_audio(512 * 15, 12);
    const std::vector<float> want = fresh_probs(m.get(), audio);

    VadPtr s = open_vad(m.get());
    auto& ss = static_cast<tvk::silero_vad::Session&>(*s);
    std::vector<float> got;
    // Feeds the piece-th run of five windows, 2560 samples, and appends its five probabilities.
    // The 15 windows make three such pieces, two before the hook and one after it.
    const auto feed5 = [&](size_t piece) {
        ASSERT_EQ(taleverk_vad_stream_feed(s.get(), audio.data() + piece * 512 * 5, 512 * 5), 0);
        got.insert(got.end(), taleverk_vad_probs(s.get()), taleverk_vad_probs(s.get()) + 5);
    };
    for (size_t piece : {0, 1}) {
        feed5(piece);
        EXPECT_EQ(ss.cached.graph, nullptr);
        EXPECT_EQ(ss.sched, nullptr);
    }
    ss.reset_streaming_state();
    // A state still different from zero shows that the hook did not clear it. The comparison at
    // the end then shows that the third piece continues the stream.
    EXPECT_NE(ss.h, std::vector<float>(128, 0.0f));
    feed5(2);
    EXPECT_EQ(ss.sched, nullptr);
    expect_near_all(got, want, 1e-6f);
}

bool abort_now(void*) { return true; }

TEST_F(Silero, AbortAndRefusedFeedsLeaveAFreshStream) {
    auto m = load(write_bin(tvk::fixtures::silero_bin_layout(legacy_w)));
    ASSERT_TRUE(m);
    const std::vector<float> audio = test_audio(512 * 10, 3);
    const std::vector<float> want = fresh_probs(m.get(), audio);

    VadPtr s = open_vad(m.get());
    feed_all(s.get(), audio, {700});
    // Set after ten windows have run, so the session holds a state that the aborted feed has to
    // clear. The next feed_all expects both a frame offset of 0 and the probabilities of a new
    // session.
    s->abort_callback = abort_now;
    EXPECT_EQ(taleverk_vad_stream_feed(s.get(), audio.data(), 1024), 13);
    EXPECT_EQ(s->aborted, 1);
    EXPECT_EQ(taleverk_vad_probs(s.get()), nullptr);
    s->abort_callback = nullptr;
    EXPECT_EQ(feed_all(s.get(), audio, {audio.size()}), want);

    // A NaN anywhere refuses the feed before any window runs: the state is unchanged.
    VadPtr t = open_vad(m.get());
    std::vector<float> bad(audio.begin(), audio.begin() + 1024);
    // Sample 1000 lies in the second window. If the check were made window by window, the first
    // would already have changed the state by the time the NaN was found.
    bad[1000] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(taleverk_vad_stream_feed(t.get(), bad.data(), 1024), 1);
    EXPECT_EQ(feed_all(t.get(), audio, {audio.size()}), want);
}

// ---- the voice-activity calls ------------------------------------------

TEST_F(Silero, VoiceActivityCallsKeepTheRemainderAndCountWindows) {
    auto m = load(write_bin(tvk::fixtures::silero_bin_layout(legacy_w)));
    ASSERT_TRUE(m);
    VadPtr s = open_vad(m.get());
    const std::vector<float> audio = test_audio(2048, 1);
    taleverk_vad_result r;
    taleverk_vad_result_init(&r);
    const auto feed = [&](size_t from, int32_t n) {
        EXPECT_EQ(taleverk_vad_stream_feed(s.get(), audio.data() + from, n), 0);
        EXPECT_EQ(taleverk_vad_get_result(s.get(), &r), 0);
    };
    // The windows are 512 samples: 1000 samples give one and leave 488, then 100 more make 588,
    // which gives the second and leaves 76.
    feed(0, 1000);
    EXPECT_EQ(r.n_probs, 1);
    EXPECT_EQ(r.frame_offset, 0);
    feed(1000, 100);
    EXPECT_EQ(r.n_probs, 1);
    EXPECT_EQ(r.frame_offset, 1);
    feed(1100, 435);  // 76 + 435 = 511
    EXPECT_EQ(r.n_probs, 0);
    feed(1535, 1);
    EXPECT_EQ(r.n_probs, 1);
    EXPECT_EQ(r.frame_offset, 2);
    // An empty feed is accepted and replaces the previous result: no probabilities, and an offset
    // equal to the three windows done so far.
    feed(1536, 0);
    EXPECT_EQ(r.n_probs, 0);
    EXPECT_EQ(r.frame_offset, 3);
    taleverk_vad_stream_reset(s.get());
    feed(0, 512);
    EXPECT_EQ(r.frame_offset, 0);

    taleverk_vad_segment seg;
    taleverk_vad_segment_init(&seg);
    // A value other than zero, so that the check below proves the call wrote to the struct.
    seg.start = 5;
    EXPECT_EQ(taleverk_vad_get_segment(s.get(), 0, &seg), 0);
    EXPECT_EQ(seg.start, 0);
    EXPECT_EQ(seg.end, 0);

    EXPECT_EQ(taleverk_vad_stream_feed(s.get(), nullptr, 4), 1);
    EXPECT_EQ(taleverk_vad_stream_feed(s.get(), audio.data(), -1), 1);
    EXPECT_EQ(taleverk_vad_stream_feed(nullptr, audio.data(), 4), 1);
    r.struct_size = 20;
    EXPECT_EQ(taleverk_vad_get_result(s.get(), &r), 14);
}

TEST_F(Silero, SessionCreationChecksRoleAndParameters) {
    auto m = load(write_bin(tvk::fixtures::silero_bin_layout(legacy_w)));
    ASSERT_TRUE(m);
    // The refused calls must overwrite this non-null value with null.
    taleverk_vad_session* s = reinterpret_cast<taleverk_vad_session*>(0x1);
    taleverk_vad_session_params p;
    taleverk_vad_session_params_init(&p);
    p.struct_size = 8;
    EXPECT_EQ(taleverk_vad_session_init(m.get(), &p, &s), 14);
    EXPECT_EQ(s, nullptr);
    taleverk_vad_session_params_init(&p);
    p.n_threads = -1;
    EXPECT_EQ(taleverk_vad_session_init(m.get(), &p, &s), 1);
    EXPECT_EQ(taleverk_vad_session_init(nullptr, nullptr, &s), 1);
    ASSERT_EQ(taleverk_vad_session_init(m.get(), nullptr, &s), 0);
    // Creation leaves the thread count unset at 0; ThreadsAndDevice checks the value it has after
    // a feed.
    EXPECT_EQ(s->n_threads, 0);
    taleverk_vad_session_free(s);

    // Declared before the model that depends on it, so it is destroyed after that model.
    tvk::fixtures::ScopedTestArch arch;
    auto asr = load(tvk::fixtures::test_model().write(dir.file("asr.gguf")));
    ASSERT_TRUE(asr);
    EXPECT_EQ(taleverk_vad_session_init(asr.get(), nullptr, &s), 20);
    taleverk_vad_info info;
    taleverk_vad_info_init(&info);
    EXPECT_EQ(taleverk_vad_get_info(asr.get(), &info), 20);
    info.struct_size = 12;
    EXPECT_EQ(taleverk_vad_get_info(m.get(), &info), 14);
}

TEST_F(Silero, ResetWritesTheDumpsOfTheWindowsSinceTheLastReset) {
    const std::filesystem::path dumps = dir.path() / "dumps";
    std::filesystem::create_directories(dumps);
    tvk::debug::reset_for_testing();
    setenv("TALEVERK_DUMP_DIR", dumps.c_str(), 1);
    const Hparams hp = tiny_hparams();
    const SileroWeights w = tvk::fixtures::silero_weights(hp, 2);
    auto m = load(write_gguf(hp, w));
    ASSERT_TRUE(m);
    VadPtr s = open_vad(m.get());
    const std::vector<float> audio = test_audio(32 * 10, 1);
    // The ten windows arrive as feeds of 3 and 7, so the dumps have to gather values across feeds.
    const std::vector<float> probs = feed_all(s.get(), audio, {96, 224});
    // The files are written by this reset, so the directory variable must stay set until it
    // returns. It is removed right after, because the environment is shared with the tests that
    // run later in this process.
    taleverk_vad_stream_reset(s.get());
    unsetenv("TALEVERK_DUMP_DIR");
    tvk::debug::reset_for_testing();

    EXPECT_EQ(read_floats(dumps / "vad.probs.f32"), probs);
    // The sizes are windows by steps by values: 10 windows of 5 frames with 9 bins, then 8
    // channels on 5 steps after the first encoder layer and on 1 step after the last.
    EXPECT_EQ(read_floats(dumps / "fe.stft_mag.f32").size(), 10u * 5 * 9);
    EXPECT_EQ(read_floats(dumps / "enc.0.out.f32").size(), 10u * 5 * 8);
    EXPECT_EQ(read_floats(dumps / "enc.3.out.f32").size(), 10u * 1 * 8);
    EXPECT_EQ(read_floats(dumps / "dec.lstm_h.f32").size(), 10u * 8);
    // The reset emptied the accumulators and zeroed the state.
    const auto& ss = static_cast<const tvk::silero_vad::Session&>(*s);
    EXPECT_EQ(ss.dump.windows, 0);
    EXPECT_EQ(ss.h, std::vector<float>(8, 0.0f));
}

TEST_F(Silero, ThreadsAndDevice) {
    const Hparams hp = tiny_hparams();
    const std::string path = write_gguf(hp, tvk::fixtures::silero_weights(hp, 2));
    auto m = load(path);
    ASSERT_TRUE(m);
    VadPtr s = open_vad(m.get());
    const std::vector<float> audio = test_audio(32 * 4, 1);
    feed_all(s.get(), audio, {audio.size()});
    // Zero was asked for, so the session resolves the count itself, and the feed above must come
    // first. The session opened with 2 keeps that number.
    EXPECT_EQ(s->n_threads, tvk::resolve_n_threads(8));
    VadPtr two = open_vad(m.get(), 2);
    feed_all(two.get(), audio, {audio.size()});
    EXPECT_EQ(two->n_threads, 2);

    // Naming a device loads the model there.
    ASSERT_GT(taleverk_device_count(), 0);
    taleverk_device* dev = taleverk_device_get(0);
    taleverk_model_load_params p;
    taleverk_model_load_params_init(&p);
    p.device = dev;
    auto on_dev = load(path, nullptr, &p);
    ASSERT_TRUE(on_dev);
    EXPECT_EQ(taleverk_model_device(on_dev.get()), dev);
}

}  // namespace
