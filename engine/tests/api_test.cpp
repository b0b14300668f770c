// Status texts, record initialisers, the record layout seen from C and C++,
// the extension-head check and the log callback.
#include <ggml.h>
#include <gguf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "log.h"
#include "taleverk.h"

// The macro has to exist before the include below, whose checks are written against it. Here it is
// static_assert; the C unit defines it as _Static_assert, so one list of layout rules stops the
// build in either language.
#define TVK_ASSERT(cond, what) static_assert(cond, what)
#include "abi_layout.inc"

// Defined in a C file, hence the C linkage. The signature is repeated by hand and must follow the
// definition: the linker matches the name only and would not notice a changed parameter.
extern "C" size_t tvk_abi_c_sizes(size_t* out, size_t cap);

namespace {

TEST(Status, TextsAndOutOfRange) {
    // 22 lies just past 21, the highest code with a text of its own here, and -1 lies below the
    // range. Giving 22 a meaning moves that edge and this row with it.
    const std::pair<int, const char*> cases[] = {
        {0, "ok"},
        {1, "invalid argument"},
        {4, "gguf load error"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {20, "model does not serve the requested role"},
        {21, "input audio too short"},
        {22, "unknown status"},
        {-1, "unknown status"},
    };
    for (auto [code, text] : cases) EXPECT_STREQ(taleverk_status_string(code), text) << code;
    EXPECT_STREQ(taleverk_version(), "0.4.0");
}

TEST(Records, CAndCppAgreeOnSizes) {
    // The 32 slots must stay at least as many as there are records: the C function returns the
    // full count even when it writes only cap entries, and the loop below trusts that count.
    size_t c_sizes[32];
    size_t n = tvk_abi_c_sizes(c_sizes, 32);
    const size_t cpp_sizes[] = {TVK_RECORDS(TVK_SIZEOF_ITEM) TVK_EXT_RECORDS(TVK_SIZEOF_ITEM)};
    // Fatal on a mismatch, because n indexes both arrays afterwards.
    ASSERT_EQ(n, std::size(cpp_sizes));
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(c_sizes[i], cpp_sizes[i]) << i;
}

template <class T>
void fill_garbage(T& r) {
    // A non-zero pattern, so that a field the initialiser forgets shows up as garbage instead of
    // passing for a zero default.
    std::memset(static_cast<void*>(&r), 0xAB, sizeof r);
}

TEST(Records, InitialisersZeroAndSetDefaults) {
    taleverk_run_params run;
    fill_garbage(run);
    ASSERT_EQ(taleverk_run_params_init(&run), &run);
    // The sizes are written as literals on purpose: sizeof would follow a changed record, while a
    // caller built against the old layout would not.
    EXPECT_EQ(run.struct_size, 104u);
    EXPECT_EQ(run.timestamps, TALEVERK_TIMESTAMPS_AUTO);
    EXPECT_EQ(run.spec_k_drafts, -1);
    EXPECT_EQ(run.task, 0);
    EXPECT_EQ(run.language, nullptr);
    EXPECT_EQ(run.prefix, nullptr);
    EXPECT_EQ(run.n_vocabulary, 0);

    taleverk_backend_init_params bip;
    fill_garbage(bip);
    taleverk_backend_init_params_init(&bip);
    EXPECT_EQ(bip.struct_size, 24u);
    // All bits set, so a caller who only initialises the record restricts no backend.
    EXPECT_EQ(bip.allowed_backends, 0xFFFFFFFFu);
    EXPECT_EQ(bip.backend_dir, nullptr);

    taleverk_segment seg;
    fill_garbage(seg);
    taleverk_segment_init(&seg);
    EXPECT_EQ(seg.struct_size, 56u);
    EXPECT_EQ(seg.text, nullptr);
    EXPECT_EQ(seg.speaker_id, 0);

    taleverk_vad_info vi;
    taleverk_vad_info_init(&vi);
    EXPECT_EQ(vi.struct_size, 16u);
    taleverk_vad_session_params vsp;
    taleverk_vad_session_params_init(&vsp);
    EXPECT_EQ(vsp.struct_size, 16u);

    // An initialiser given null hands null back and writes nothing.
    EXPECT_EQ(taleverk_run_params_init(nullptr), nullptr);
    EXPECT_EQ(taleverk_stream_text_init(nullptr), nullptr);
}

// Gives every typed initialiser the same void*(void*) signature, so that one table can hold them.
// Init is a template argument, so each instance is a real function of that type; calling through a
// cast function pointer instead would be undefined.
template <class T, T* (*Init)(T*)>
void* init_as(void* p) {
    return Init(static_cast<T*>(p));
}

// Each extension record after its initialiser, byte for byte: struct_size,
// the kind's four letters, the defaults, zeros elsewhere.
TEST(Records, ExtensionInitialisersSetHeadAndDefaults) {
    struct Case {
        const char* kind;
        size_t size;
        std::vector<int> minus_one_at;  // offsets of int32 fields set to -1
        void* (*init)(void*);
    } cases[] = {
        {"PKST", 24, {16}, &init_as<taleverk_parakeet_stream_ext, &taleverk_parakeet_stream_ext_init>},
        {"PKBS", 32, {16, 20, 24},
         &init_as<taleverk_parakeet_buffered_stream_ext, &taleverk_parakeet_buffered_stream_ext_init>},
        {"MSST", 24, {16},
         &init_as<taleverk_moonshine_streaming_stream_ext, &taleverk_moonshine_streaming_stream_ext_init>},
        {"VRST", 24, {16, 20},
         &init_as<taleverk_voxtral_realtime_stream_ext, &taleverk_voxtral_realtime_stream_ext_init>},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.init(nullptr), nullptr) << c.kind;
        // The largest record is 32 bytes, so at least 8 guard bytes follow it in the 40. The
        // alignment lets the buffer be used as a record with 8-byte fields.
        alignas(8) unsigned char got[40];
        std::memset(got, 0xAB, sizeof got);
        ASSERT_EQ(c.init(got), got) << c.kind;
        alignas(8) unsigned char want[40];
        std::memset(want, 0xAB, sizeof want);  // bytes past the record stay untouched
        std::memset(want, 0, c.size);
        // For PKST the expected bytes are: 0-7 the size 24, 8-11 the letters, 12-15 zero, 16-19
        // all 0xFF for the -1, 20-23 zero, and 24-39 still 0xAB. The comparison also covers any
        // padding, so an initialiser must clear the whole record and not just its named fields.
        const uint64_t size = c.size;
        std::memcpy(want, &size, 8);
        std::memcpy(want + 8, c.kind, 4);
        const int32_t minus_one = -1;
        for (int off : c.minus_one_at) std::memcpy(want + off, &minus_one, 4);
        EXPECT_EQ(std::memcmp(got, want, sizeof got), 0) << c.kind;
        // The letters were compared above as bytes in memory order; here the same bytes must equal
        // the macro's integer, which ties TALEVERK_FOURCC to this machine's byte order.
        const uint32_t kind = TALEVERK_FOURCC(c.kind[0], c.kind[1], c.kind[2], c.kind[3]);
        EXPECT_EQ(taleverk_ext_check(reinterpret_cast<const taleverk_ext*>(got), kind, c.size), 0) << c.kind;
    }
}

TEST(ExtCheck, Rules) {
    const uint32_t pkst = TALEVERK_FOURCC('P', 'K', 'S', 'T');
    // The first row is wrong in both size and kind and expects the size error, so a record too
    // small for its head must be refused before its kind is looked at.
    struct Case {
        uint64_t size;
        uint32_t kind;
        uint64_t min;
        taleverk_status want;
    } cases[] = {
        {15, 0, 16, TALEVERK_STATUS_BAD_STRUCT_SIZE},   // too small even for the head, kind wrong too
        {4096, 0, 24, TALEVERK_STATUS_INVALID_ARGUMENT}, // wrong kind
        {20, pkst, 24, TALEVERK_STATUS_BAD_STRUCT_SIZE}, // right kind, below the kind's minimum
        {24, pkst, 24, TALEVERK_STATUS_OK},
    };
    for (const Case& c : cases) {
        // The buffer is 32 bytes even for the row that claims 4096, so the check has to judge the
        // declared size without reading that far.
        unsigned char buf[32] = {};
        taleverk_ext head{c.size, c.kind};
        std::memcpy(buf, &head, sizeof head);
        EXPECT_EQ(taleverk_ext_check(reinterpret_cast<const taleverk_ext*>(buf), pkst, c.min), c.want) << c.size;
    }
    // Extensions are optional: no extension at all passes.
    EXPECT_EQ(taleverk_ext_check(nullptr, pkst, 24), TALEVERK_STATUS_OK);
}

struct Captured {
    std::vector<std::pair<int, std::string>> lines;
};

// The user pointer must be a Captured that outlives the installed callback.
void capture(int32_t level, const char* msg, void* ud) { static_cast<Captured*>(ud)->lines.emplace_back(level, msg); }
void throwing(int32_t, const char*, void*) { throw std::runtime_error("boom"); }

class LogCallback : public ::testing::Test {
protected:
    // The callback is process-wide while each Captured is local to its test. Without this reset a
    // later log line would be written through a dangling pointer, or reach the throwing callback.
    void TearDown() override { taleverk_log_set(nullptr, nullptr); }
};

TEST_F(LogCallback, DeliversEngineAndGgmlLinesWithMappedLevels) {
    Captured got;
    taleverk_log_set(&capture, &got);
    tvk::log(TALEVERK_LOG_WARN, "run: %d", 42);
    EXPECT_EQ(gguf_init_from_file("/nonexistent/x.gguf", {true, nullptr}), nullptr);  // ggml logs an error line
    std::string long_line(3000, 'x');
    tvk::log(TALEVERK_LOG_INFO, "%s", long_line.c_str());
    ASSERT_EQ(got.lines.size(), 3u);
    EXPECT_EQ(got.lines[0], (std::pair<int, std::string>{2, "run: 42"}));
    EXPECT_EQ(got.lines[1].first, 3);
    EXPECT_THAT(got.lines[1].second, ::testing::HasSubstr("gguf_init_from_file"));
    // The newline that ends ggml's own messages is stripped before delivery, so callers get bare
    // lines from both sources.
    EXPECT_NE(got.lines[1].second.back(), '\n');
    // 3000 characters go in and 1023 come out: long lines are cut, not split or dropped, and still
    // count as one line.
    EXPECT_EQ(got.lines[2].second.size(), 1023u);
}

TEST(LogLevels, GgmlLevelsMapOntoEngineLevels) {
    // The two scales differ: ggml counts debug 1, info 2, warn 3, error 4, while the engine has
    // info 1, warn 2, error 3, debug 4. Passing the number through would turn a ggml warning into
    // an engine error. An unknown level such as 17 becomes info.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 4}, {2, 1}, {3, 2}, {4, 3}, {5, 5}, {17, 1}};
    for (auto [from, to] : cases) EXPECT_EQ(tvk::engine_level_of_ggml(from), to) << from;
}

TEST_F(LogCallback, NullCallbackSilencesEverything) {
    // A null callback means silence, not a fallback to stderr, and that covers ggml's lines as
    // well as the engine's.
    taleverk_log_set(nullptr, nullptr);
    ::testing::internal::CaptureStderr();
    tvk::log(TALEVERK_LOG_ERROR, "engine line");
    EXPECT_EQ(gguf_init_from_file("/nonexistent/x.gguf", {true, nullptr}), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LogCallback, ThrowingCallbackIsContained) {
    taleverk_log_set(&throwing, nullptr);
    ::testing::internal::CaptureStderr();
    tvk::log(TALEVERK_LOG_ERROR, "first");
    // A second line is sent to show that a throw does not uninstall the callback: it is called
    // again, throws again and is reported again.
    tvk::log(TALEVERK_LOG_INFO, "second");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "transcribe: log callback threw; message dropped: first\n"
              "transcribe: log callback threw; message dropped: second\n");
}

TEST_F(LogCallback, CallbackOnlyLinesNeverReachStderr) {
    taleverk_log_set(nullptr, nullptr);
    ::testing::internal::CaptureStderr();
    tvk::log_to_callback_only(TALEVERK_LOG_DEBUG, "hidden");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    Captured got;
    taleverk_log_set(&capture, &got);
    tvk::log_to_callback_only(TALEVERK_LOG_DEBUG, "shown");
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_TRUE(tvk::caller_log_callback_installed());
}

}  // namespace
