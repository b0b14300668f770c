// The typed engine layer over the engine's own test architectures: errors
// and their texts, the version rule, the record conversions both ways, and
// the one-stream-per-model rule with its lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine_supervisor/worker.h"
#include "platform/testing/log_capture.h"
#include "backend.h"
#include "stream_arch.h"
#include "taleverk/binding.h"
#include "taleverk/logging.h"
#include "taleverk/version.h"
#include "platform/testing/temp_dir.h"
#include "test_arch.h"

using namespace taleverk;
namespace fx = tvk::fixtures;

namespace {

// The text is built from the kind's own words, the operation, the engine's text and the number. An
// empty operation is left out with its colon, as for 13. Kind Other has no words of its own and
// starts with the operation. Unknown numbers, negative ones included, become Other, and so does 0,
// although its text is "ok".
TEST(TaleverkErrors, StatusesMapToKindsAndTexts) {
    struct Case {
        std::int32_t status;
        const char* op;
        ErrorKind kind;
        const char* display;
    } cases[] = {
        {18, "run", ErrorKind::Truncated,
         "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap "
         "before end-of-stream (status 18)"},
        {13, "", ErrorKind::Aborted, "operation aborted: aborted by callback (status 13)"},
        {99, "x", ErrorKind::Other, "x: unknown status (status 99)"},
        {-1, "x", ErrorKind::Other, "x: unknown status (status -1)"},
        {0, "x", ErrorKind::Other, "x: ok (status 0)"},
        {9, "run", ErrorKind::InvalidArgument, "invalid argument: run: sample rate mismatch (status 9)"},
        {3, "load /m.gguf", ErrorKind::ModelNotFound, "model file not found: load /m.gguf: file not found (status 3)"},
        {5, "load m", ErrorKind::ModelLoad, "model load failed: load m: unsupported architecture (status 5)"},
        {7, "run", ErrorKind::OutOfMemory, "out of memory: run: out of memory (status 7)"},
        {8, "session init", ErrorKind::Backend, "backend error: session init: backend error (status 8)"},
        {11, "run", ErrorKind::UnsupportedRequest, "unsupported request: run: unsupported task (status 11)"},
        {14, "capabilities", ErrorKind::StructSize,
         "ABI struct-size mismatch: capabilities: caller-owned struct missing or has bad struct_size (status 14)"},
        {17, "run", ErrorKind::InputTooLong, "input too long: run: input audio too long for model context (status 17)"},
        {19, "run", ErrorKind::Repetition,
         "output began repeating before end-of-stream: run: output repetition: decode stopped when the output began "
         "repeating itself (status 19)"},
        {20, "run", ErrorKind::UnsupportedRole, "unsupported role: run: model does not serve the requested role (status 20)"},
        {21, "run", ErrorKind::InputTooShort, "input too short: run: input audio too short (status 21)"},
        {2, "stream begin", ErrorKind::NotImplemented,
         "not implemented by this model: stream begin: not implemented (status 2)"},
    };
    for (const auto& c : cases) {
        const Error e = Error::from_status(c.status, c.op);
        EXPECT_EQ(e.kind, c.kind) << c.status;
        EXPECT_EQ(e.to_string(), c.display);
        // A status alone carries no transcript; partial is filled by a run that stopped early.
        EXPECT_FALSE(e.partial);
    }
}

TEST(TaleverkVersion, BaseVersionsMustMatch) {
    // The three base numbers must agree. What follows them, such as -dev.3 or a lone dot, is
    // ignored, but 0.4 is refused because its third number is missing.
    const std::pair<const char*, bool> cases[] = {
        {"0.4.0", true}, {"0.4.0-dev.3", true}, {"0.4.0.", true}, {"0.4.1", false}, {"0.4", false}, {"", false},
    };
    // check returns the complaint, so an empty optional means that the versions match.
    for (const auto& [found, ok] : cases) EXPECT_EQ(!version::check(found).has_value(), ok) << found;
    EXPECT_EQ(version::check("0.4.1").value_or(""),
              "loaded taleverk library is 0.4.1, but these bindings were generated for 0.4.0 (base versions must "
              "match pre-1.0)");
    EXPECT_FALSE(version::verdict()) << "the engine linked here is the one these bindings are for";
}

TEST(TaleverkStrings, CopiesAreValidTextAndZeroBytesAreRefused) {
    EXPECT_EQ(to_owned_string(nullptr), "");
    // C3 announces a two-byte character, but 28 is a plain bracket. Only C3 is replaced and the
    // bracket survives.
    EXPECT_EQ(to_owned_string("\xC3\x28"), "\xEF\xBF\xBD(");
    // The first two bytes of a three-byte character, cut off at the end, become one replacement
    // character, not two.
    EXPECT_EQ(to_owned_string("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_EQ(to_owned_string("bl\xC3\xA5"), "bl\xC3\xA5");
    // For optional texts the engine's empty string and its null pointer both mean "not given".
    EXPECT_FALSE(to_optional_string(""));
    EXPECT_FALSE(to_optional_string(nullptr));
    // The length is passed explicitly because the constructor would otherwise stop at the zero
    // byte and produce "no". The reported position counts from 0.
    auto bad = to_c_string(std::string("no\0b", 4));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::InteriorNul);
    EXPECT_EQ(bad.error().to_string(),
              "string contains an interior NUL byte: nul byte found in provided data at position: 2");
    // 2147483648 is one more than the largest 32-bit signed number, the type the engine takes
    // lengths in.
    EXPECT_EQ(checked_length(2147483648u).error().to_string(),
              "invalid argument: length 2147483648 exceeds i32::MAX");
}

TEST(TaleverkConversions, RunOptionsBecomeEngineParameters) {
    // Default options have to give the engine's neutral values. Absent texts become null pointers
    // and not empty strings, and an empty vocabulary is a null pointer with count 0.
    auto def = CRunParams::from_options(RunOptions{});
    ASSERT_TRUE(def);
    const taleverk_run_params& p = def->params();
    EXPECT_EQ(p.task, 0);
    EXPECT_EQ(p.timestamps, 1);
    EXPECT_EQ(p.pnc + p.itn + p.diarize + p.keep_special_tags, 0);
    EXPECT_EQ(p.spec_k_drafts, -1);
    EXPECT_EQ(p.extension, nullptr);
    EXPECT_EQ(p.vocabulary, nullptr);
    EXPECT_EQ(p.n_vocabulary, 0);
    EXPECT_EQ(p.language, nullptr);
    EXPECT_EQ(p.target_language, nullptr);
    EXPECT_EQ(p.prompt, nullptr);
    EXPECT_EQ(p.prefix, nullptr);

    RunOptions o;
    o.task = Task::Translate;
    o.timestamps = TimestampKind::Word;
    // A toggle has three states: left to the default it is 0 as above, Off is 1 and On is 2.
    o.pnc = Toggle::On;
    o.itn = Toggle::Off;
    o.keep_special_tags = true;
    o.spec_k_drafts = 3;
    o.language = "no";
    o.vocabulary = {"Tripletex", "Oslo"};
    o.prompt = "møte";
    // Even a block with nothing set makes the extension pointer non-null; without a family it is
    // null, as checked above.
    o.family = WhisperRunOptions{};
    auto full = CRunParams::from_options(o);
    ASSERT_TRUE(full);
    // Moving the owner keeps every pointer valid.
    CRunParams moved = std::move(*full);
    const taleverk_run_params& q = moved.params();
    EXPECT_EQ(q.task, 1);
    EXPECT_EQ(q.timestamps, 3);
    EXPECT_EQ(q.pnc, 2);
    EXPECT_EQ(q.itn, 1);
    EXPECT_EQ(q.keep_special_tags, 1);
    EXPECT_EQ(q.spec_k_drafts, 3);
    EXPECT_STREQ(q.language, "no");
    EXPECT_STREQ(q.prompt, "møte");
    ASSERT_EQ(q.n_vocabulary, 2);
    EXPECT_STREQ(q.vocabulary[0], "Tripletex");
    EXPECT_STREQ(q.vocabulary[1], "Oslo");
    // An all-absent Whisper block is the initialiser's record.
    taleverk_whisper_run_ext defaults;
    taleverk_whisper_run_ext_init(&defaults);
    // The extension has to point at the block of the new owner. The byte comparison after it takes
    // in each field of the record, whatever value the initialiser chose.
    ASSERT_EQ(q.extension, moved.whisper_ext());
    EXPECT_EQ(std::memcmp(moved.whisper_ext(), &defaults, sizeof defaults), 0);

    WhisperRunOptions w;
    w.initial_prompt = "Hei";
    w.temperature = 0.4f;
    w.seed = 7;
    // false is a given value and must reach the engine as 0. Only settings that are absent keep
    // the initialiser's value, as temperature_inc does below.
    w.condition_on_prev_tokens = false;
    o.family = w;
    auto set = CRunParams::from_options(o);
    ASSERT_TRUE(set);
    const taleverk_whisper_run_ext* e = set->whisper_ext();
    EXPECT_STREQ(e->initial_prompt, "Hei");
    EXPECT_EQ(e->temperature, 0.4f);
    EXPECT_EQ(e->seed, 7u);
    EXPECT_EQ(e->condition_on_prev_tokens, 0);
    EXPECT_EQ(e->temperature_inc, defaults.temperature_inc);
    EXPECT_EQ(e->max_prev_context_tokens, defaults.max_prev_context_tokens);

    // The first text with a zero byte, in the conversion's order, is named.
    o.prefix = std::string("a\0", 2);
    o.vocabulary = {"ok", std::string("x\0y", 3)};
    auto nul = CRunParams::from_options(o);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "nul byte found in provided data at position: 1");
}

TEST(TaleverkConversions, StreamOptionsFillOnlyTheGivenFamilySettings) {
    StreamOptions o;
    o.commit_policy = CommitPolicy::StablePrefix;
    o.stable_prefix_agreement_n = 4;
    // Without family settings there is no extension block at all, only the general parameters.
    CStreamParams plain = CStreamParams::from_options(o);
    EXPECT_EQ(plain.params().commit_policy, 2);
    EXPECT_EQ(plain.params().stable_prefix_agreement_n, 4);
    EXPECT_EQ(plain.extension(), nullptr);

    ParakeetBufferedStreamOptions pb;
    pb.chunk_ms = 560;
    o.family = pb;
    CStreamParams buffered = CStreamParams::from_options(o);
    // extension() does not say which record it points to, so the cast relies on the family chosen
    // just before. kind is the field by which the record identifies itself.
    const auto* e = static_cast<const taleverk_parakeet_buffered_stream_ext*>(buffered.extension());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, TALEVERK_EXT_KIND_PKBS);
    // -1 is what the initialiser leaves for "not set"; chunk_ms is the one field that was given.
    EXPECT_EQ(e->left_ms, -1);
    EXPECT_EQ(e->chunk_ms, 560);
    EXPECT_EQ(e->right_ms, -1);

    VoxtralRealtimeStreamOptions vr;
    // Zero is a real setting here and has to arrive as 0, distinct from the -1 of the field that
    // was not given.
    vr.min_decode_interval_ms = 0;
    o.family = vr;
    CStreamParams voxtral = CStreamParams::from_options(o);
    const auto* v = static_cast<const taleverk_voxtral_realtime_stream_ext*>(voxtral.extension());
    EXPECT_EQ(v->kind, TALEVERK_EXT_KIND_VRST);
    EXPECT_EQ(v->num_delay_tokens, -1);
    EXPECT_EQ(v->min_decode_interval_ms, 0);
}

TEST(TaleverkConversions, EngineRecordsBecomeOurs) {
    taleverk_device_info info;
    // The initialiser runs first, so fields that are not set by hand hold its values and not
    // leftovers from the stack.
    taleverk_device_info_init(&info);
    info.name = "GPU0";
    info.description = nullptr;
    info.kind = "vulkan";
    info.device_id = "";
    info.memory_total = 8u << 30;
    // 9 is no known device type and has to map to Unknown, not be cast into the enum as it is. The
    // known value 2 below becomes Igpu.
    info.device_type = 9;
    const Device d = Device::from_info(info, nullptr, 3);
    EXPECT_EQ(d.index, 3u);
    EXPECT_EQ(d.name, "GPU0");
    EXPECT_EQ(d.description, "");
    EXPECT_EQ(d.backend, "vulkan");
    EXPECT_FALSE(d.device_id);
    EXPECT_EQ(d.device_type, DeviceType::Unknown);
    info.device_type = 2;
    EXPECT_EQ(Device::from_info(info, nullptr, std::nullopt).device_type, DeviceType::Igpu);

    // The null entry becomes an empty string and is not dropped, so the list keeps its length and
    // its positions.
    const char* langs[] = {"en", nullptr};
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    caps.native_sample_rate = 16000;
    caps.n_languages = 2;
    caps.languages = langs;
    // A negative count gives an empty list although the pointer is valid; the count decides, and
    // the array is not read.
    caps.n_translate_target_languages = -1;
    caps.translate_target_languages = langs;
    // A timestamp kind outside the known range falls back to None, so the model does not appear to
    // offer more than it names.
    caps.max_timestamp_kind = 7;
    caps.supports_streaming = 1;
    caps.max_audio_ms = 30000;
    const Capabilities c = to_capabilities(caps);
    EXPECT_EQ(c.languages, (std::vector<std::string>{"en", ""}));
    EXPECT_TRUE(c.translate_target_languages.empty());
    EXPECT_EQ(c.max_timestamp_kind, TimestampKind::None);
    EXPECT_TRUE(c.supports_streaming);
    EXPECT_FALSE(c.supports_translate);
    EXPECT_EQ(c.max_audio_ms, 30000);
}

TEST(TaleverkLogging, EngineLinesReachTheLogAtTheirLevel) {
    platform::testing::LogCapture log;
    logging::log_callback(1, "model loaded\n\n", nullptr);
    logging::log_callback(0, "zero", nullptr);
    logging::log_callback(6, "six", nullptr);
    logging::log_callback(5, "more\r\nlines", nullptr);
    logging::log_callback(3, nullptr, nullptr);
    logging::log_callback(2, "bad \xC3", nullptr);
    const auto all = log.all();
    // Six calls give three records: levels 0 and 6 and the call with a null text leave nothing
    // behind. The ASSERT also protects the indexing below.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].level, platform::log::Level::info);
    EXPECT_EQ(all[0].target, "taleverk");
    // Line feeds at the end are cut off, while breaks inside the text stay, as the next record
    // shows.
    EXPECT_EQ(all[0].text, "model loaded");
    EXPECT_EQ(all[1].text, "more\r\nlines");
    EXPECT_EQ(all[2].level, platform::log::Level::warn);
    EXPECT_EQ(all[2].text, "bad \xEF\xBF\xBD");
}

TEST(TaleverkModel, LoadRefusalsNameThePath) {
    // The string is built with its length, 7, so that the zero byte at position 5 is part of the
    // path. Passed on as a C string it would be cut to /tmp/, and a different path would be
    // opened.
    auto nul = Model::load(std::string("/tmp/\0x", 7), {});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().to_string(),
              "string contains an interior NUL byte: nul byte found in provided data at position: 5");
    auto missing = Model::load("/nonexistent/m.gguf", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "model file not found: load /nonexistent/m.gguf: file not found (status 3)");
}

// Writes small model files into a temporary folder and opens them on the CPU. Models and sessions
// are locals of the test bodies, so they are gone before the members here are destroyed.
class TaleverkSessions : public ::testing::Test {
protected:
    Model load(const fx::GgufBuilder& b) {
        // The counter gives each load its own file, so a second model does not overwrite one that
        // is still in use.
        auto m = Model::load(b.write((dir_.path() / ("m" + std::to_string(n_++) + ".gguf")).string()), LoadOptions{std::nullopt, BackendRequest::Cpu});
        EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
        return std::move(*m);
    }
    static Session session(const Model& m) {
        auto s = Session::create(m, {.n_threads = 1});
        EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
        return std::move(*s);
    }
    fx::ScopedTestArch test_arch_;
    fx::ScopedStreamArch stream_arch_;
    platform::testing::TempDir dir_;
    int n_ = 0;
};

TEST_F(TaleverkSessions, RunCollectsTheWholeResult) {
    Model m = load(fx::test_model(1000));
    EXPECT_EQ(m.arch(), "tvk_test");
    EXPECT_EQ(m.variant(), "tiny");
    EXPECT_EQ(m.backend(), "CPU");
    auto caps = m.capabilities();
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->native_sample_rate, 16000);
    EXPECT_EQ(caps->max_timestamp_kind, TimestampKind::Token);
    auto dev = m.device();
    ASSERT_TRUE(dev);
    // The device asked from a model has no index, unlike one made from a numbered device record.
    EXPECT_FALSE(dev->index);
    EXPECT_EQ(dev->device_type, DeviceType::Cpu);

    Session s = session(m);
    RunOptions o;
    o.diarize = Toggle::On;
    o.language = "no";
    // At the 16000 Hz the model reports, 24000 samples are 1500 ms. The result has two segments;
    // the second runs from 1000 to 1500 and its last word from 1250.
    const std::vector<float> audio(24000, 0.1f);
    auto t = s.run(audio, o);
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->text, "w0a w0b w1a w1b");
    // raw_text keeps the engine's special tags, which are stripped from text.
    EXPECT_EQ(t->raw_text, "<|transcribe|> w0a w0b w1a w1b");
    EXPECT_EQ(t->language, "no");
    EXPECT_EQ(t->timestamp_kind, TimestampKind::Token);
    ASSERT_EQ(t->segments.size(), 2u);
    EXPECT_EQ(t->segments[1], (Segment{1000, 1500, 2, 2, 2, 2, "w1a w1b", 1}));
    ASSERT_EQ(t->words.size(), 4u);
    EXPECT_EQ(t->words[3], (Word{1250, 1500, 1, 3, 1, "w1b"}));
    ASSERT_EQ(t->tokens.size(), 4u);
    // The token keeps the leading U+2581, the sign some tokenizers use for the start of a word. It
    // no longer appears in text or in the words.
    EXPECT_EQ(t->tokens[0].text, "\xE2\x96\x81w0a");
    EXPECT_GT(t->tokens[0].p, 0.0f);
    ASSERT_EQ(t->speaker_segments.size(), 2u);
    // NaN marks a missing probability. It is not equal even to itself, so it has to be tested with
    // isnan.
    EXPECT_TRUE(std::isnan(t->speaker_segments[0].p));
    EXPECT_EQ(t->timings.mel_ms, 1.5f);
    EXPECT_EQ(t->timings.decode_ms, 4.0f);
}

TEST_F(TaleverkSessions, RunThatStopsEarlyKeepsWhatItMade) {
    // The Model is a temporary that dies at the end of this line. The session is still used below,
    // so it has to keep the engine's model alive on its own.
    Session s = session(load(fx::test_model(1000)));
    // The engine first produces its result and then returns this status, so there is a text to
    // rescue. run_status, set further down, makes the run fail with nothing to keep.
    fx::test_knobs().status_after_result = TALEVERK_STATUS_OUTPUT_TRUNCATED;
    auto t = s.run(std::vector<float>(16000, 0.1f), {});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, ErrorKind::Truncated);
    ASSERT_TRUE(t.error().partial);
    EXPECT_EQ(t.error().partial->text, "w0a w0b");
    fx::test_knobs().status_after_result = 0;
    fx::test_knobs().run_status = TALEVERK_STATUS_BACKEND_ERROR;
    auto failed = s.run(std::vector<float>(16000, 0.1f), {});
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().partial) << "only the early stops carry a partial transcript";
}

// One live stream per model, across all its sessions.
TEST_F(TaleverkSessions, AStreamHoldsTheWholeModel) {
    Model m = load(fx::stream_model());
    // Two sessions on the same model: the stream belongs to the first, and the second is the one
    // turned away.
    Session a = session(m), b = session(m);
    auto guard = a.stream_begin({}, {});
    ASSERT_TRUE(guard) << guard.error().to_string();
    EXPECT_TRUE(guard->active());
    const std::vector<float> words = fx::spoken({1, 5});
    // A busy model is answered with an error at once. Waiting for the stream could block for as
    // long as it stays open.
    EXPECT_EQ(b.run(words, {}).error().to_string(),
              "model busy: a stream is active on this model; finish or drop it before run()");
    EXPECT_EQ(b.stream_begin({}, {}).error().to_string(), "model busy: a stream is already active on this model");
    // The temporary lock is released at the end of the statement. Kept in a variable, it would
    // still be held when feed needs it below.
    EXPECT_TRUE(m.lock().stream_active());

    auto u = guard->feed(words);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->input_received_ms, 200);
    auto fin = guard->finalize(true);
    ASSERT_TRUE(fin);
    EXPECT_TRUE(fin->update.is_final);
    EXPECT_EQ(fin->text.full, "hei verden");
    // finalize ends the stream and frees the model while the guard is still in scope, so the
    // second session can run before the guard is destroyed.
    EXPECT_FALSE(guard->active());
    EXPECT_FALSE(m.lock().stream_active());
    auto offline = b.run(words, {});
    ASSERT_TRUE(offline);
    // The same audio has to give the same text whether it is streamed or run in one go.
    EXPECT_EQ(offline->text, fin->text.full);
}

TEST_F(TaleverkSessions, AFailedFinalizeOrAnEndedStreamFreesTheModel) {
    Model m = load(fx::stream_model());
    Session s = session(m);
    {
        auto guard = s.stream_begin({}, {});
        ASSERT_TRUE(guard);
        // Makes the engine throw inside feed. The exception must not cross into the caller: it
        // arrives as an OutOfMemory error, and the model is free again without release being
        // called.
        fx::stream_knobs().feed_throws = true;  // the engine ends the stream (state 3)
        auto u = guard->feed(fx::spoken({1}));
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().kind, ErrorKind::OutOfMemory);
        EXPECT_FALSE(guard->active());
        EXPECT_FALSE(m.lock().stream_active());
        // The knob is shared by the streams that follow, so it is put back before the next block
        // begins.
        fx::stream_knobs().feed_throws = false;
    }
    {
        auto guard = s.stream_begin({}, {});
        ASSERT_TRUE(guard);
        guard->release();
        EXPECT_FALSE(m.lock().stream_active());
        guard->release();  // twice is harmless
    }
    {
        // Dropping a guard without finishing releases the stream too.
        auto guard = s.stream_begin({}, {});
        ASSERT_TRUE(guard);
    }
    EXPECT_FALSE(m.lock().stream_active());
    RunOptions with_prefix;
    // A prefix is not accepted for a stream, which gives a begin that fails. The run at the end
    // shows that the session is still usable afterwards.
    with_prefix.prefix = "x";
    auto refused = s.stream_begin(with_prefix, {});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(m.lock().stream_active()) << "a failed begin never takes the model";
    EXPECT_TRUE(s.run(fx::spoken({2}), {}));
}

// The lock serialises compute: a caller holding it (as the voice-activity
// feed does) keeps a run waiting until it lets go.
TEST_F(TaleverkSessions, ComputeWaitsForTheModelLock) {
    Model m = load(fx::test_model(1000));
    Session s = session(m);
    // Written by the runner and read here while both threads are alive, hence atomic.
    std::atomic<bool> ran{false};
    // Declared outside the block so that it can be joined after held is gone. Joining inside would
    // wait for a run that is itself waiting for the lock.
    std::thread runner;
    {
        auto held = m.lock();
        EXPECT_EQ(held.handle(), m.handle());
        runner = std::thread([&] {
            auto t = s.run(std::vector<float>(1600, 0.1f), {});
            ran = t.has_value();
        });
        // Gives the runner time to reach the lock. If it starts late, ran is still false and the
        // check holds as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(ran);
    }
    runner.join();
    // ran holds whether the run succeeded, so this proves more than that the thread came to an
    // end.
    EXPECT_TRUE(ran);
}

TEST(TaleverkCpuBackend, OnceForTheProcess) {
    // A fresh backend registry, as at the start of the application process.
    tvk::reset_backends_for_testing(tvk::make_ggml_backend_host());
    auto first = engine_supervisor::worker::init_engine_cpu_backend_once();
    EXPECT_TRUE(first) << (first ? "" : first.error());
    // A second call must repeat the first outcome and not fail because the backend is already
    // there.
    EXPECT_EQ(engine_supervisor::worker::init_engine_cpu_backend_once().has_value(), first.has_value());
    // Afterwards the engine may use the CPU and no other backend; the comparison is with the whole
    // mask, so an extra bit would fail.
    EXPECT_EQ(taleverk_allowed_backends(), TALEVERK_ALLOW_CPU);
}

}  // namespace
