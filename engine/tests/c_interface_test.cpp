// Through the C interface alone: generated GGUF and legacy files, each
// broken variant's status, text and log line; devices; a session, a run of
// the stand-in architecture and its results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "handles.h"
#include "log_capture.h"
#include "taleverk.h"
#include "temp_dir.h"
#include "test_arch.h"
#include "whisper_bin_writer.h"

using namespace tvk::fixtures;

namespace {

// Holds at most one model at a time, which load() replaces and TearDown() frees. The test
// architecture, the temporary directory and the log capture are members, so they are in place
// before a test body starts.
class CInterface : public ::testing::Test {
protected:
    // The pointer is cleared between the free and the new load. A load that fails without setting
    // it then leaves null, not a freed model that TearDown() would free again.
    taleverk_status load(const std::string& path) {
        taleverk_model_free(model_);
        model_ = nullptr;
        return taleverk_model_load_file(path.c_str(), nullptr, &model_);
    }
    // Runs before the members are destroyed, so the model is freed while the architecture it was
    // loaded with still exists.
    void TearDown() override { taleverk_model_free(model_); }
    ScopedTestArch arch_;
    TempDir dir_;
    LogCapture log_;
    taleverk_model* model_ = nullptr;
};

TEST_F(CInterface, BrokenGgufVariants) {
    // The unbroken file must load first; otherwise the failures below could come from the
    // generator and not from the damage done to each variant.
    const std::string good = test_model().write(dir_.file("good.gguf"));
    ASSERT_EQ(load(good), 0);
    EXPECT_STREQ(taleverk_model_arch_string(model_), "tvk_test");

    const std::string magic = dir_.file("magic.gguf");
    test_model().write(magic);
    // Overwrites the four magic bytes at the start and leaves the rest of the file intact.
    patch_bytes(magic, 0, "GGUX");
    const std::string cut = dir_.file("cut.gguf");
    test_model().write(cut);
    // The fixed GGUF header takes 24 bytes (magic, version and two counts), so the cut falls six
    // bytes into what follows and the magic itself still reads well.
    truncate_file(cut, 30);

    // text is the general string for the status; line is the log entry that names the exact cause.
    // Several rows share status 4, so only line tells them apart, and a null line leaves the log
    // unchecked.
    struct Case {
        const char* what;
        std::string path;
        taleverk_status want;
        const char* text;
        const char* line;
    } cases[] = {
        {"wrong magic", magic, 4, "gguf load error", nullptr},
        {"short read", cut, 4, "gguf load error", nullptr},
        {"missing key", GgufBuilder().arch("tvk_test").tensor({"tvk_test.gain", GGML_TYPE_F32, {1}, {1}}).write(dir_.file("k.gguf")),
         4, "gguf load error", "tvk_test: required KV \"tvk_test.segment_ms\" missing or wrong type"},
        {"key of another type",
         GgufBuilder().arch("tvk_test").i32("tvk_test.segment_ms", 1000).write(dir_.file("t.gguf")), 4,
         "gguf load error", "tvk_test: required KV \"tvk_test.segment_ms\" missing or wrong type"},
        {"missing tensor", GgufBuilder().arch("tvk_test").u32("tvk_test.segment_ms", 1000).write(dir_.file("m.gguf")),
         4, "gguf load error", "tvk_test: missing tensor \"tvk_test.gain\""},
        {"tensor shape",
         GgufBuilder().arch("tvk_test").u32("tvk_test.segment_ms", 1000).tensor({"tvk_test.gain", GGML_TYPE_F32, {2}, {}}).write(dir_.file("s.gguf")),
         4, "gguf load error", "tvk_test: tensor \"tvk_test.gain\" shape mismatch: expected ne[0]=1, got 2"},
        {"tensor type",
         GgufBuilder().arch("tvk_test").u32("tvk_test.segment_ms", 1000).tensor({"tvk_test.gain", GGML_TYPE_F16, {1}, {}}).write(dir_.file("y.gguf")),
         4, "gguf load error", "tvk_test: tensor \"tvk_test.gain\" type mismatch: expected one of {f32}, got f16"},
        {"unknown architecture", test_model().arch("tvk_nope").write(dir_.file("a.gguf")), 5, "unsupported architecture",
         nullptr},
        {"missing file", dir_.file("none.gguf"), 3, "file not found", nullptr},
    };
    // The log is cleared for each row, or a line left by an earlier one could satisfy the check:
    // two rows expect the very same message.
    for (const Case& c : cases) {
        log_.clear();
        EXPECT_EQ(load(c.path), c.want) << c.what;
        EXPECT_EQ(model_, nullptr) << c.what;
        EXPECT_STREQ(taleverk_status_string(c.want), c.text) << c.what;
        if (c.line != nullptr) { EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.line)) << c.what; }
    }
}

TEST_F(CInterface, LegacyWhisperFiles) {
    // edit changes the description before it is turned into bytes, so the file stays well formed
    // around the edited value. extra is appended raw after the last tensor, where the reader looks
    // for the next tensor header.
    auto legacy = [&](const char* name, auto&& edit, std::string extra = "") {
        WhisperBinDesc s;
        edit(s);
        const std::string path = dir_.file(name);
        write_bytes(path, whisper_bin_bytes(s) + extra);
        return path;
    };
    struct Case {
        const char* what;
        std::string path;
        taleverk_status want;
        const char* line;
    } cases[] = {
        {"incomplete", legacy("ok.bin", [](auto&) {}), 4, "whisper-bin: missing tensor \"encoder.positional_embedding\""},
        {"unknown geometry", legacy("geo.bin", [](auto& s) { s.hparams[4] = 65; }), 5,
         "hparams do not match a known Whisper geometry"},
        {"short read", legacy("short.bin", [](auto&) {}), 4, "whisper-bin: short read on hparams"},
        {"truncated", legacy("trunc.bin", [](auto&) {}, "\x01\x00"), 4, "whisper-bin: truncated tensor header (after 1 tensors)"},
    };
    // The cut is made after the table has written its files and before any is loaded. It goes by
    // position, so the short read row must stay third.
    truncate_file(cases[2].path, 16);  // magic and three of the eleven values
    for (const Case& c : cases) {
        log_.clear();
        EXPECT_EQ(load(c.path), c.want) << c.what;
        EXPECT_EQ(model_, nullptr) << c.what;
        EXPECT_TRUE(log_.contains(c.line)) << c.what;
    }
}

// Follows one run from device to results. The file asks for 500 ms segments, so one second of
// audio gives two segments of two words each, and the times and indexes checked below follow from
// that.
TEST_F(CInterface, DevicesSessionRunAndResults) {
    ASSERT_EQ(taleverk_init_backends_default(), 0);
    ASSERT_GE(taleverk_device_count(), 1);
    taleverk_device_info info;
    taleverk_device_info_init(&info);
    ASSERT_EQ(taleverk_device_get_info(taleverk_device_get(0), &info), 0);
    EXPECT_STREQ(info.kind, "cpu");

    // The two languages written here are what the capabilities count, and the run below asks for
    // one of them.
    const std::string path = test_model(500, 2.0f).strs("general.languages", {"nb", "nn"}).write(dir_.file("m.gguf"));
    taleverk_model_load_params lp;
    taleverk_model_load_params_init(&lp);
    lp.device = taleverk_device_get(0);
    ASSERT_EQ(taleverk_model_load_file(path.c_str(), &lp, &model_), 0);
    EXPECT_EQ(taleverk_model_device(model_), taleverk_device_get(0));
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(model_, &caps), 0);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.n_languages, 2);

    taleverk_session_params sp;
    taleverk_session_params_init(&sp);
    sp.n_threads = 2;
    taleverk_session* raw = nullptr;
    ASSERT_EQ(taleverk_session_init(model_, &sp, &raw), 0);
    // Takes ownership of the raw session. As a local it is released when the test body ends, also
    // after a failed ASSERT, and so before TearDown() frees the model it was made from.
    tvk::SessionPtr session(raw);
    taleverk_session* s = session.get();
    std::vector<float> audio(16000, 0.0f);  // 1 s: silence, then a tone
    // Sample 8000 is 500 ms at 16 kHz, so the tone starts exactly where the second segment does.
    for (size_t i = 8000; i < audio.size(); ++i) audio[i] = 0.25f * std::sin(0.1f * static_cast<float>(i));
    taleverk_run_params rp;
    taleverk_run_params_init(&rp);
    rp.language = "nn";
    rp.timestamps = TALEVERK_TIMESTAMPS_WORD;
    ASSERT_EQ(taleverk_run(s, audio.data(), static_cast<int32_t>(audio.size()), &rp), 0);
    EXPECT_STREQ(taleverk_full_text(s), "w0a w0b w1a w1b");
    EXPECT_STREQ(taleverk_detected_language(s), "nn");
    EXPECT_EQ(taleverk_returned_timestamp_kind(s), TALEVERK_TIMESTAMPS_WORD);
    ASSERT_EQ(taleverk_n_segments(s), 2);
    ASSERT_EQ(taleverk_n_tokens(s), 4);
    taleverk_segment seg;
    taleverk_segment_init(&seg);
    // Index 1 is the second segment, hence 500 to 1000 ms.
    ASSERT_EQ(taleverk_get_segment(s, 1, &seg), 0);
    EXPECT_EQ(seg.t0_ms, 500);
    EXPECT_EQ(seg.t1_ms, 1000);
    taleverk_word word;
    taleverk_word_init(&word);
    // Words are numbered across the whole run, not within a segment: index 2 is the first word of
    // segment 1 and covers the first half of its 500 ms.
    ASSERT_EQ(taleverk_get_word(s, 2, &word), 0);
    EXPECT_STREQ(word.text, "w1a");
    EXPECT_EQ(word.t0_ms, 500);
    EXPECT_EQ(word.t1_ms, 750);
    EXPECT_EQ(word.seg_index, 1);
    taleverk_token silent, loud;
    taleverk_token_init(&silent);
    taleverk_token_init(&loud);
    // Token 0 lies in the silent segment and token 3 in the one with the tone, so their
    // probabilities show that the samples reached the model.
    ASSERT_EQ(taleverk_get_token(s, 0, &silent), 0);
    ASSERT_EQ(taleverk_get_token(s, 3, &loud), 0);
    EXPECT_EQ(silent.p, 0.0f);  // the silent half
    EXPECT_GT(loud.p, 0.99f);   // the tone, weighted by the file's gain
    taleverk_timings tm;
    taleverk_timings_init(&tm);
    ASSERT_EQ(taleverk_get_timings(s, &tm), 0);
    EXPECT_GT(tm.load_ms, 0.0f);
    EXPECT_GT(tm.decode_ms, 0.0f);
}

}  // namespace
