// Live streams through the C interface: cache-aware chunks equal the
// offline encoder under the same chunk mask and give the offline tokens;
// buffered windows; the extension records; the trimmed buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/run.h"
#include "debug.h"
#include "graph_harness.h"
#include "log_capture.h"
#include "parakeet_model.h"
#include "parakeet_test_util.h"
#include "temp_dir.h"

using namespace tvk::fixtures;
using namespace tvk_test;

namespace {

// Cache-aware: chunks of 2 encoder frames with 2 chunks of left context,
// causal convolutions, features without normalisation or pre-emphasis so
// that a chunk's frames are the offline frames.
ParakeetDims cache_aware() {
    ParakeetDims d = parakeet_chunked_rnnt();
    d.context_menu = {{4, 1}, {4, 0}};
    d.sampling_frames_first = 1;
    d.normalize = "none";
    d.pre_emphasis = 0.0f;
    return d;
}

ParakeetDims buffered() {
    ParakeetDims d;
    d.head = "rnnt";
    d.attention = "chunked_limited_with_rc";
    d.chunk_left = {4};
    d.chunk_chunk = {1, 2};
    d.chunk_right = {0, 1};
    return d;
}

struct Streamed {
    std::vector<std::tuple<int32_t, int64_t, int64_t>> tokens;
    std::string text;
    std::vector<float> frames;  // encoder frames of every chunk, in order
};

class ParakeetStream : public ::testing::Test {
protected:
    void open(const ParakeetDims& d, std::function<void(GgufBuilder&)> edit = {}, uint32_t seed = 31) {
        GgufBuilder b = parakeet_gguf(d, parakeet_tensors(d, parakeet_seeded(seed)));
        if (edit) edit(b);
        ASSERT_EQ(o_.open(b.write(dir_.file("s.gguf"))), 0);
    }
    // Begins afresh (a stream still open is reset first).
    taleverk_status begin(const void* ext = nullptr) {
        if (taleverk_stream_get_state(o_.session.get()) == 1) taleverk_stream_reset(o_.session.get());
        taleverk_stream_params sp;
        taleverk_stream_params_init(&sp);
        sp.extension = ext;
        return taleverk_stream_begin(o_.session.get(), nullptr, &sp);
    }
    taleverk_status feed(const float* a, size_t n, taleverk_stream_update* u = nullptr) {
        return taleverk_stream_feed(o_.session.get(), a, static_cast<int32_t>(n), u);
    }
    // Streams the audio in pieces of random sizes; `before_feed` may change
    // the session between feeds.
    Streamed stream(const std::vector<float>& a, uint32_t seed, const std::function<void()>& before_feed = {}) {
        Streamed out;
        EXPECT_EQ(begin(), 0);
        std::mt19937 rng(seed);
        std::uniform_int_distribution<size_t> piece(100, 1500);
        for (size_t at = 0; at < a.size();) {
            const size_t n = std::min(piece(rng), a.size() - at);
            if (before_feed) before_feed();
            const int32_t chunks = o_.s().chunk_counter;
            EXPECT_EQ(feed(a.data() + at, n), 0);
            EXPECT_LE(o_.s().chunk_counter - chunks, 1);
            if (o_.s().chunk_counter != chunks) out.frames.insert(out.frames.end(), o_.s().enc_out.begin(), o_.s().enc_out.end());
            at += n;
        }
        const int32_t chunks = o_.s().chunk_counter;
        EXPECT_EQ(taleverk_stream_finalize(o_.session.get(), nullptr), 0);
        if (o_.s().chunk_counter != chunks) out.frames.insert(out.frames.end(), o_.s().enc_out.begin(), o_.s().enc_out.end());
        for (const Tok& t : tokens(o_.session.get())) out.tokens.emplace_back(t.id, t.t0, t.t1);
        out.text = taleverk_full_text(o_.session.get());
        return out;
    }
    TempDir dir_;
    LogCapture log_;
    OpenModel o_;
};

// A file may name the first chunk's new mel frames; without the key the
// stream keeps to the offline frames just the same.
TEST_F(ParakeetStream, CacheAwareChunksEqualTheOfflineEncoder) {
    for (const int32_t first : {1, 0}) {
        SCOPED_TRACE(first == 0 ? "without sampling_frames_first" : "sampling_frames_first 1");
        ParakeetDims d = cache_aware();
        d.sampling_frames_first = first;
        open(d);
        const std::vector<float> a = audio(3.1, Sound::noise, 9);
        // The offline run: the same chunk mask over the whole recording.
        ASSERT_EQ(run(o_, a), 0);
        const std::vector<float> offline = o_.s().enc_out;
        std::vector<std::tuple<int32_t, int64_t, int64_t>> offline_tokens;
        for (const Tok& t : tokens(o_.session.get())) offline_tokens.emplace_back(t.id, t.t0, t.t1);
        const std::string offline_text = taleverk_full_text(o_.session.get());
        ASSERT_FALSE(offline_tokens.empty());

        const Streamed s = stream(a, 1);
        EXPECT_EQ(s.frames.size(), offline.size());
        EXPECT_LT(max_abs_diff(s.frames, offline), 1e-4);
        EXPECT_EQ(s.tokens, offline_tokens);
        EXPECT_EQ(s.text, offline_text);
        // Every token is committed as soon as it is emitted.
        taleverk_stream_text text;
        taleverk_stream_text_init(&text);
        ASSERT_EQ(taleverk_stream_get_text(o_.session.get(), &text), 0);
        EXPECT_EQ(std::string(text.committed), offline_text);
        EXPECT_STREQ(text.tentative, "");
        // Later chunks reuse one graph over the position memo.
        EXPECT_TRUE(o_.s().chunk_graph.cached || o_.s().pos_proj_len > 0);
        EXPECT_EQ(o_.s().pos_proj_len, 4 + 2 * 2 - 1);

        // Pieces of other sizes, and a second begin on the same caches.
        const Streamed again = stream(a, 2);
        EXPECT_EQ(again.tokens, s.tokens);
        EXPECT_LT(max_abs_diff(again.frames, s.frames), 1e-5);
    }
}

TEST_F(ParakeetStream, CachesAndGraphsGiveTheSameChunks) {
    open(cache_aware());
    const std::vector<float> a = audio(2.2, Sound::noise, 10);
    const Streamed reused = stream(a, 3);
    // Every chunk built afresh and without the position memo.
    const Streamed rebuilt = stream(a, 3, [&] {
        o_.s().drop_chunk_graph();
        o_.s().pos_proj_len = -1;
    });
    EXPECT_EQ(rebuilt.tokens, reused.tokens);
    EXPECT_LT(max_abs_diff(rebuilt.frames, reused.frames), 1e-5);
    // With tensor dumping on the attention input is cached instead of keys and values.
    setenv("TALEVERK_DUMP_DIR", dir_.path().c_str(), 1);
    tvk::debug::reset_for_testing();
    const Streamed channel = stream(a, 3);
    unsetenv("TALEVERK_DUMP_DIR");
    tvk::debug::reset_for_testing();
    EXPECT_EQ(channel.tokens, reused.tokens);
    EXPECT_LT(max_abs_diff(channel.frames, reused.frames), 1e-5);
    EXPECT_TRUE(std::filesystem::exists(dir_.file("stream.chunk.0.cache_lc_in_0.f32")));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("stream.chunk.1.enc_out.json")));
}

TEST_F(ParakeetStream, FeedsFinalizeAndAbort) {
    open(cache_aware());
    const std::vector<float> a = audio(1.0, Sound::noise, 11);
    taleverk_stream_update u;
    taleverk_stream_update_init(&u);
    // Less than one mel frame: nothing to do, times updated.
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(feed(a.data(), 100, &u), 0);
    EXPECT_EQ(u.result_changed, 0);
    EXPECT_EQ(u.input_received_ms, 6);
    // The first chunk needs 9 new mel frames and 2 of look-ahead: 1600 samples.
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(feed(a.data(), 1599, &u), 0);
    EXPECT_EQ(o_.s().chunk_counter, 0);
    ASSERT_EQ(feed(a.data() + 1599, 1, &u), 0);
    EXPECT_EQ(o_.s().chunk_counter, 1);
    EXPECT_EQ(u.audio_committed_ms, 90);
    EXPECT_EQ(u.buffered_ms, 10);
    // Finalize right after begin: no result.
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(taleverk_stream_finalize(o_.session.get(), &u), 0);
    EXPECT_EQ(u.result_changed, 0);
    EXPECT_EQ(u.buffered_ms, 0);
    EXPECT_EQ(u.is_final, 1);
    // An abort on the first feed keeps the audio out.
    ASSERT_EQ(begin(), 0);
    o_.s().abort_callback = [](void*) { return true; };
    EXPECT_EQ(feed(a.data(), 800), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(o_.s().total_samples, 0);
    EXPECT_EQ(o_.s().aborted, 1);
    o_.s().abort_callback = nullptr;
}

TEST_F(ParakeetStream, CacheAwareExtensionRecord) {
    open(cache_aware());
    taleverk_parakeet_stream_ext ext;
    taleverk_parakeet_stream_ext_init(&ext);
    ext.att_context_right = 0;
    ASSERT_EQ(begin(&ext), 0);
    EXPECT_EQ(o_.s().right, 0);
    EXPECT_EQ(o_.s().later_new, 8);
    struct Case {
        uint64_t size;
        uint32_t kind;
        int32_t right;
        taleverk_status want;
        const char* message;
    } cases[] = {
        {15, TALEVERK_EXT_KIND_PKST, -1, TALEVERK_STATUS_BAD_STRUCT_SIZE, nullptr},
        {23, TALEVERK_EXT_KIND_PKST, -1, TALEVERK_STATUS_BAD_STRUCT_SIZE, nullptr},
        {24, TALEVERK_EXT_KIND_PKBS, -1, TALEVERK_STATUS_INVALID_ARGUMENT, nullptr},
        {24, TALEVERK_EXT_KIND_PKST, -2, TALEVERK_STATUS_INVALID_ARGUMENT,
         "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
         "model's training menu"},
        {24, TALEVERK_EXT_KIND_PKST, 7, TALEVERK_STATUS_INVALID_ARGUMENT,
         "parakeet: requested att_context_right=7 not in model's training menu; available: 1 0 "},
    };
    for (const auto& c : cases) {
        taleverk_stream_reset(o_.session.get());
        ext.struct_size = c.size;
        ext.kind = c.kind;
        ext.att_context_right = c.right;
        log_.clear();
        EXPECT_EQ(begin(&ext), c.want) << c.size << " " << c.right;
        if (c.message) {
            EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.message)) << c.message;
        }
    }
}

TEST_F(ParakeetStream, OnlyTheRnntHeadStreams) {
    // A capability key makes a TDT model look streamable; begin refuses it.
    ParakeetDims d = cache_aware();
    d.head = "tdt";
    open(d, [](GgufBuilder& b) { b.boolean("stt.capability.streaming", true); });
    EXPECT_EQ(begin(), TALEVERK_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "parakeet: streaming requires an RNN-T head; this model's head is not RNN-T"));
    EXPECT_EQ(taleverk_stream_get_state(o_.session.get()), 0);
    // Without the key the core refuses the model; a regular model never streams.
    d.head = "ctc";
    open(d);
    EXPECT_EQ(begin(), TALEVERK_STATUS_NOT_IMPLEMENTED);
    open(ParakeetDims{}, [](GgufBuilder& b) { b.boolean("stt.capability.streaming", true); });
    EXPECT_EQ(begin(), TALEVERK_STATUS_NOT_IMPLEMENTED);
}

// A cache-aware stream carries only past frames of the depthwise
// convolution: a file whose convolution reads later frames (symmetric, or
// the key left out) is not streamable, and begin refuses it before any audio
// even when a capability key says otherwise.
TEST_F(ParakeetStream, ALookAheadConvolutionIsRefusedAtBegin) {
    struct Case {
        int32_t left, right;
        bool capability_key;
    } cases[] = {{-1, -1, false}, {1, 1, false}, {1, 1, true}, {0, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "conv (" << c.left << ", " << c.right << ")" << (c.capability_key ? " with key" : ""));
        ParakeetDims d = cache_aware();
        d.conv_left = c.left;
        d.conv_right = c.right;
        open(d, [&](GgufBuilder& b) {
            if (c.capability_key) b.boolean("stt.capability.streaming", true);
        });
        taleverk_capabilities caps;
        taleverk_capabilities_init(&caps);
        ASSERT_EQ(taleverk_model_get_capabilities(o_.model.get(), &caps), 0);
        EXPECT_EQ(caps.supports_streaming, c.capability_key ? 1 : 0);
        log_.clear();
        EXPECT_EQ(begin(), TALEVERK_STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(taleverk_stream_get_state(o_.session.get()), 0);
        if (c.capability_key) {
            const std::string line = "parakeet: cache-aware streaming requires a causal depthwise convolution "
                                     "(conv_context_left >= 0, conv_context_right 0); this model's is (" +
                                     std::to_string(c.left) + ", " + std::to_string(c.right) + ")";
            EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, line));
        }
        // The offline run of the same file is untouched.
        EXPECT_EQ(run(o_, audio(1.0, Sound::noise)), 0);
    }
}

TEST_F(ParakeetStream, BufferedExtensionRecord) {
    open(buffered());
    taleverk_parakeet_buffered_stream_ext ext;
    taleverk_parakeet_buffered_stream_ext_init(&ext);
    ASSERT_EQ(begin(&ext), 0);
    EXPECT_EQ((std::vector<int32_t>{o_.s().win_left, o_.s().win_chunk, o_.s().win_right}), (std::vector<int32_t>{4, 2, 1}));
    ext.chunk_ms = 80;
    taleverk_stream_reset(o_.session.get());
    ASSERT_EQ(begin(&ext), 0);
    EXPECT_EQ(o_.s().win_chunk, 1);
    struct Case {
        uint64_t size;
        int32_t left, chunk, right;
        taleverk_status want;
        const char* message;
    } cases[] = {
        {31, -1, -1, -1, TALEVERK_STATUS_BAD_STRUCT_SIZE, nullptr},
        {32, -1, 120, -1, TALEVERK_STATUS_INVALID_ARGUMENT,
         "parakeet buffered: requested (L, C, R)_ms = (-1, 120, -1) is invalid. Use -1 on any field to select the model "
         "default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {32, -2, -1, -1, TALEVERK_STATUS_INVALID_ARGUMENT,
         "parakeet buffered: requested (L, C, R)_ms = (-2, -1, -1) is invalid. Use -1 on any field to select the model "
         "default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {32, 0, -1, -1, TALEVERK_STATUS_INVALID_ARGUMENT,
         "parakeet buffered: requested (L, C, R) = (0, 2, 1) encoder frames not in model menu. Allowed L=4, C=1,2, "
         "R=0,1,"},
    };
    for (const auto& c : cases) {
        taleverk_stream_reset(o_.session.get());
        ext.struct_size = c.size;
        ext.left_ms = c.left;
        ext.chunk_ms = c.chunk;
        ext.right_ms = c.right;
        log_.clear();
        EXPECT_EQ(begin(&ext), c.want) << c.left << " " << c.chunk;
        if (c.message) {
            EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.message)) << c.message;
        }
    }
    // A cache-aware record on a buffered model is refused before begin.
    taleverk_parakeet_stream_ext pkst;
    taleverk_parakeet_stream_ext_init(&pkst);
    taleverk_stream_reset(o_.session.get());
    EXPECT_EQ(begin(&pkst), TALEVERK_STATUS_INVALID_ARGUMENT);
}

TEST_F(ParakeetStream, BufferedWindowsFollowTheAudio) {
    open(buffered());
    const int64_t Cs = 2 * 1280, Rs = 1280;
    const std::vector<float> a = audio(2.0, Sound::noise, 12);
    // Shorter than chunk and right context: one window at finalize.
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(feed(a.data(), Cs + Rs - 1), 0);
    EXPECT_EQ(o_.s().window_counter, 0);
    ASSERT_EQ(taleverk_stream_finalize(o_.session.get(), nullptr), 0);
    EXPECT_EQ(o_.s().window_counter, 1);
    // Exactly chunk and right context runs the first window, each chunk more one more,
    // and finalize still decodes the carried right context.
    ASSERT_EQ(begin(), 0);
    ASSERT_EQ(feed(a.data(), Cs + Rs), 0);
    EXPECT_EQ(o_.s().window_counter, 1);
    ASSERT_EQ(feed(a.data() + Cs + Rs, Cs), 0);
    EXPECT_EQ(o_.s().window_counter, 2);
    EXPECT_EQ(o_.s().carry, Rs);
    ASSERT_EQ(taleverk_stream_finalize(o_.session.get(), nullptr), 0);
    EXPECT_EQ(o_.s().window_counter, 3);
    EXPECT_EQ(o_.s().carry, 0);
    // Token ends never pass the audio received.
    ASSERT_EQ(begin(), 0);
    taleverk_stream_update u;
    taleverk_stream_update_init(&u);
    for (size_t at = 0; at < a.size(); at += 1000) ASSERT_EQ(feed(a.data() + at, std::min<size_t>(1000, a.size() - at), &u), 0);
    ASSERT_EQ(taleverk_stream_finalize(o_.session.get(), &u), 0);
    const auto t = tokens(o_.session.get());
    ASSERT_FALSE(t.empty());
    for (const Tok& k : t) {
        EXPECT_LE(k.t1, u.input_received_ms);
        EXPECT_LE(k.t0, k.t1);
    }
}

TEST_F(ParakeetStream, BufferedAudioStaysBounded) {
    open(buffered());
    const std::vector<float> a = audio(12.0, Sound::noise, 13);
    const size_t piece = 1600;
    const auto run_stream = [&](bool trim, size_t& most) {
        o_.s().trim_buffered_audio = trim;
        EXPECT_EQ(begin(), 0);
        most = 0;
        for (size_t at = 0; at < a.size(); at += piece) {
            EXPECT_EQ(feed(a.data() + at, std::min(piece, a.size() - at)), 0);
            most = std::max(most, o_.s().audio.size());
        }
        EXPECT_EQ(taleverk_stream_finalize(o_.session.get(), nullptr), 0);
        std::vector<Tok> t = tokens(o_.session.get());
        return t;
    };
    size_t kept = 0, all = 0;
    const std::vector<Tok> trimmed = run_stream(true, kept);
    const std::vector<Tok> whole = run_stream(false, all);
    EXPECT_EQ(trimmed, whole);
    EXPECT_FALSE(trimmed.empty());
    EXPECT_EQ(all, a.size());
    // After a feed: the left context, a chunk, the carried right context and
    // less than a chunk not taken yet.
    EXPECT_LT(kept, static_cast<size_t>(4 * 1280 + 2 * 2 * 1280 + 1280));
}

}  // namespace
