// Telling model files apart, the architecture registry, the role check, the
// GGUF key readers and the model accessors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>

#include "gguf_writer.h"
#include "log_capture.h"
#include "model.h"
#include "temp_dir.h"

using tvk::fixtures::GgufBuilder;
using tvk::fixtures::LogCapture;
using tvk::fixtures::TempDir;

namespace {

// A stand-in architecture whose load does what the test asks.
struct Knobs {
    // The role bits the stub gives its model; at 0 the stub states none and the load call has to
    // settle the role.
    uint32_t roles = 0;
    // Returned at the very end of the stub's load, when the model is already stored, so a nonzero
    // value plays a load that fails late.
    taleverk_status status = 0;
    int throws = 0;  // 1 bad_alloc, 2 runtime_error
    bool read_kvs = false;
    bool no_model = false;    // load answers 0 without a model
    bool no_session = false;  // init_context answers 0 without a session
    // Starts as "?" because an empty variant is a real outcome: it means load ran and the file had
    // no variant key.
    std::string seen_variant = "?";
    std::string seen_arch;
};
// Global because the hooks are plain functions that get no test object; SetUp puts it back to its
// defaults before each test.
Knobs g_knobs;
// StubModels now alive: the constructor adds one, the destructor takes one off, so a leaked model
// leaves it above 0.
int g_alive = 0;

// The destructor overrides the base's, so a model deleted through a taleverk_model pointer is
// counted as gone too.
struct StubModel : taleverk_model {
    StubModel() { ++g_alive; }
    ~StubModel() override { --g_alive; }
};

// Never writes the session pointer. With no_session it claims success all the same, which
// taleverk_session_init must catch; otherwise it fails with 2.
taleverk_status stub_init(taleverk_model*, const taleverk_session_params*, taleverk_session**) {
    return g_knobs.no_session ? 0 : 2;
}
// No test here gets as far as a run; the hook is there because the role check wants both
// init_context and run for the ASR role.
taleverk_status stub_run(taleverk_session*, const float*, int32_t, const taleverk_run_params*) { return 2; }
bool stub_accepts(const taleverk_model*, int32_t scope, uint32_t kind) {
    return scope == 0 && kind == TALEVERK_FOURCC('T', 'S', 'T', '1');
}

// Declared ahead because the tables below name stub_load, while its body takes the addresses of
// those tables.
taleverk_status stub_load(tvk::ModelLoadContext& ctx, const taleverk_model_load_params*, taleverk_model** out);

// The table with everything an ASR model needs; the tests on refusals by role set the bits in
// g_knobs against it.
const taleverk_arch_ops kStub{.name = "tvk_stub", .load = stub_load, .init_context = stub_init, .run = stub_run,
                              .accepts_ext_kind = stub_accepts};
// Loads through the same function as kStub but has neither init_context nor run, so the load
// itself succeeds and only the role check after it can refuse the model.
const taleverk_arch_ops kNoHooks{.name = "tvk_nohooks", .load = stub_load};
// Listed by name only, as a family not built yet.
const taleverk_arch_ops kListed{.name = "tvk_listed"};

// The order matters: what the call was given is noted first, then the throws and the empty success
// come before a model exists, and the failures by key or by status come after it is stored.
taleverk_status stub_load(tvk::ModelLoadContext& ctx, const taleverk_model_load_params*, taleverk_model** out) {
    g_knobs.seen_variant = ctx.variant;
    g_knobs.seen_arch = ctx.architecture;
    if (g_knobs.throws == 1) throw std::bad_alloc();
    if (g_knobs.throws == 2) throw std::runtime_error("device lost");
    if (g_knobs.no_model) return 0;
    // Stored in out before anything below can fail, so a failing return leaves the object to the
    // caller, and g_alive shows whether the caller freed it.
    auto* m = new StubModel();
    *out = m;
    // Two architectures share this loader, so the table is picked by name; the accessors and the
    // role check see the model through it.
    m->ops = ctx.architecture == "tvk_nohooks" ? &kNoHooks : &kStub;
    m->roles = g_knobs.roles;
    m->variant = ctx.variant.empty() ? "stub-default" : ctx.variant;
    m->backend_name = "CPU";
    // Defaults of the family, set before the keys are read: a key in the file replaces its value,
    // and one that is absent leaves the 1 standing.
    m->capabilities.supports_translate = 1;
    m->capabilities.supports_streaming = 1;
    m->capabilities.supports_spec_decode = 1;
    m->set_feature(TALEVERK_FEATURE_PNC);
    if (g_knobs.read_kvs) {
        // A key of the wrong type ends the load here with the reader's status, the model being
        // stored already.
        if (taleverk_status st = tvk::read_capability_kvs(ctx.gguf.get(), m->capabilities)) return st;
        if (taleverk_status st = tvk::read_language_kvs(ctx.gguf.get(), *m)) return st;
    }
    return g_knobs.status;
}

// Registers the stub architectures around each test and owns the one model a test has loaded at a
// time. The registry and the legacy loaders are shared by the whole process, so TearDown has to
// undo both.
class ModelLoad : public ::testing::Test {
protected:
    void SetUp() override {
        g_knobs = Knobs{};
        tvk::register_architecture_for_testing(&kStub);
        tvk::register_architecture_for_testing(&kNoHooks);
        tvk::register_architecture_for_testing(&kListed);
    }
    void TearDown() override {
        // Freed before the count below is taken; a test that loaded nothing passes null, which is
        // allowed.
        taleverk_model_free(model_);
        tvk::unregister_architecture_for_testing(&kStub);
        tvk::unregister_architecture_for_testing(&kNoHooks);
        tvk::unregister_architecture_for_testing(&kListed);
        // Takes out the loaders a test may have put in, so the next test does not meet them.
        tvk::set_legacy_loaders_for_testing({nullptr, nullptr});
        EXPECT_EQ(g_alive, 0);
    }
    taleverk_status load(const std::string& path, const taleverk_model_load_params* p = nullptr) {
        // The model of the load before goes first, so a test may load many files in a row and
        // g_alive stays at 1 or less.
        taleverk_model_free(model_);
        model_ = reinterpret_cast<taleverk_model*>(0x1);  // must be reset by the call
        taleverk_status st = taleverk_model_load_file(path.c_str(), p, &model_);
        if (st != 0) { EXPECT_EQ(model_, nullptr); }
        return st;
    }
    // Each call writes the same m.gguf, so a path from an earlier call then leads to the newer
    // file.
    std::string stub_file(GgufBuilder b = GgufBuilder().arch("tvk_stub")) { return b.write(dir_.file("m.gguf")); }
    TempDir dir_;
    LogCapture log_;
    // Tests may change its fields directly, since the next load or TearDown frees it.
    taleverk_model* model_ = nullptr;
};

TEST_F(ModelLoad, ArgumentsAndUnreadableFiles) {
    // Called directly, as the load helper cannot pass a null path or a null place for the model.
    EXPECT_EQ(taleverk_model_load_file("x", nullptr, nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(taleverk_model_load_file(nullptr, nullptr, &model_), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(load(dir_.file("missing.gguf")), TALEVERK_STATUS_FILE_NOT_FOUND);
    // Either status will do for an empty path; what counts is that it is refused and the model
    // pointer reset.
    const taleverk_status empty = load("");
    EXPECT_TRUE(empty == TALEVERK_STATUS_FILE_NOT_FOUND || empty == TALEVERK_STATUS_GGUF_LOAD_ERROR);
    // One byte short of the four-byte magic, so the file opens but cannot be told apart.
    tvk::fixtures::write_bytes(dir_.file("three"), "GGU");
    EXPECT_EQ(load(dir_.file("three")), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    tvk::fixtures::write_bytes(dir_.file("junk"), std::string(64, 'j'));
    EXPECT_EQ(load(dir_.file("junk")), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    // A directory exists, so the answer is a load error and not a missing file.
    EXPECT_EQ(load(dir_.path().string()), TALEVERK_STATUS_GGUF_LOAD_ERROR);

    const std::string ok = stub_file();
    taleverk_model_load_params p;
    taleverk_model_load_params_init(&p);
    p.struct_size = 23;
    EXPECT_EQ(load(ok, &p), TALEVERK_STATUS_BAD_STRUCT_SIZE);
    // Filled in afresh, or the bad struct_size from above would be refused before the backend is
    // looked at.
    taleverk_model_load_params_init(&p);
    p.backend = 7;
    EXPECT_EQ(load(ok, &p), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "taleverk_model_load_file: invalid backend request 7"));
    p.backend = TALEVERK_BACKEND_CPU;
    EXPECT_EQ(load(ok, &p), TALEVERK_STATUS_OK);
}

taleverk_status g_legacy_called = 0;  // 1 whisper, 2 silero
// Fails on purpose, so that it need not make a model; the test sees that status come back
// unchanged, and the number tells which loader was chosen.
taleverk_status legacy_whisper(const char*, const taleverk_model_load_params*, taleverk_model**) {
    g_legacy_called = 1;
    return TALEVERK_STATUS_UNSUPPORTED_VARIANT;
}
taleverk_status legacy_silero(const char*, const taleverk_model_load_params*, taleverk_model**) {
    g_legacy_called = 2;
    return TALEVERK_STATUS_UNSUPPORTED_VARIANT;
}

TEST_F(ModelLoad, LegacyFilesGoToTheirFamilies) {
    tvk::set_legacy_loaders_for_testing({legacy_whisper, legacy_silero});
    // The four bytes of the integer as they lie in memory: on a little-endian machine word(10) is
    // 0A 00 00 00.
    auto word = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const std::string magic = "lmgg";  // 0x67676D6C little-endian
    // The word after the magic is the length of the name: "silero-16k" has 10 letters. Only 10
    // followed by just that name chooses loader 2; a capital K, a length of 9, a name cut to 6
    // letters or nothing after the magic falls to loader 1.
    const std::pair<std::string, int> cases[] = {
        {magic + word(10) + "silero-16k", 2},
        {magic + word(10) + "silero-16K", 1},
        {magic + word(9) + "silero-16k", 1},
        {magic + word(10) + "silero", 1},  // short read
        {magic, 1},
    };
    for (const auto& [bytes, want] : cases) {
        tvk::fixtures::write_bytes(dir_.file("legacy.bin"), bytes);
        // Cleared for each file, so a loader that is not called shows as 0 and not as the answer
        // of the file before.
        g_legacy_called = 0;
        EXPECT_EQ(load(dir_.file("legacy.bin")), TALEVERK_STATUS_UNSUPPORTED_VARIANT);
        EXPECT_EQ(g_legacy_called, want) << bytes.size();
    }
}

TEST_F(ModelLoad, GgufArchitectureAndVariantKeys) {
    struct Case {
        GgufBuilder file;
        taleverk_status want;
    } cases[] = {
        {GgufBuilder().str("stt.variant", "v"), TALEVERK_STATUS_GGUF_LOAD_ERROR},
        {GgufBuilder().u32("general.architecture", 1), TALEVERK_STATUS_GGUF_LOAD_ERROR},
        {GgufBuilder().arch("tvk_stub").u32("stt.variant", 3), TALEVERK_STATUS_GGUF_LOAD_ERROR},
        {GgufBuilder().arch("Tvk_stub"), TALEVERK_STATUS_UNSUPPORTED_ARCH},
        {GgufBuilder().arch("tvk_stub "), TALEVERK_STATUS_UNSUPPORTED_ARCH},
        {GgufBuilder().arch("tvk_listed"), TALEVERK_STATUS_NOT_IMPLEMENTED},  // listed, family not built
        {GgufBuilder().arch("tvk_stub"), TALEVERK_STATUS_OK},
    };
    // The file that loads has to be the last: the checks below read the model and the variant it
    // leaves. Names are compared exactly, so a capital letter or a trailing space makes an unknown
    // architecture.
    for (auto& c : cases) EXPECT_EQ(load(stub_file(c.file)), c.want);
    // Empty and no longer "?": load ran and was told that the file names no variant, so the
    // model's own default shows below.
    EXPECT_EQ(g_knobs.seen_variant, "");
    EXPECT_STREQ(taleverk_model_variant_string(model_), "stub-default");
    EXPECT_STREQ(taleverk_model_arch_string(model_), "tvk_stub");
    EXPECT_STREQ(taleverk_model_backend(model_), "CPU");

    ASSERT_EQ(load(stub_file(GgufBuilder().arch("tvk_stub").str("stt.variant", "tiny"))), 0);
    EXPECT_STREQ(taleverk_model_variant_string(model_), "tiny");
}

// Tensor data is read only after the file is known to hold it: a file cut
// short inside its data is refused whatever its architecture reads.
TEST_F(ModelLoad, TensorDataMustLieInsideTheFile) {
    GgufBuilder b = GgufBuilder().arch("tvk_stub");
    // 64 x 4 floats take 1024 bytes, a multiple of GGUF's default alignment of 32, so no padding
    // is due after them and the 4 bytes cut below are the last float.
    b.tensor({"w", GGML_TYPE_F32, {64, 4}, {}});
    const std::string path = stub_file(b);
    ASSERT_EQ(load(path), 0);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 4);
    EXPECT_EQ(load(path), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log_.contains("tensor \"w\""));
}

TEST_F(ModelLoad, RoleCheck) {
    // With roles 0 the hooks decide: a table with init_context and run serves ASR, one without
    // them serves nothing and is refused. Bits that are set need their own hooks or table, and
    // 0x10 belongs to no role.
    struct Case {
        const char* arch;
        uint32_t roles;
        taleverk_status want;
        const char* line;
    } cases[] = {
        {"tvk_stub", 0, 0, nullptr},
        {"tvk_stub", TALEVERK_ROLE_ASR, 0, nullptr},
        {"tvk_nohooks", 0, 2, "taleverk_model_load_file: arch 'tvk_nohooks' serves no role (roles 0x0)"},
        {"tvk_nohooks", TALEVERK_ROLE_ASR, 2,
         "taleverk_model_load_file: arch 'tvk_nohooks' sets the ASR role without init_context / run hooks (roles 0x1)"},
        {"tvk_stub", TALEVERK_ROLE_DIARIZE, 2,
         "taleverk_model_load_file: arch 'tvk_stub' sets the DIARIZE role without a diarize ops table (roles 0x2)"},
        {"tvk_stub", TALEVERK_ROLE_VAD, 2,
         "taleverk_model_load_file: arch 'tvk_stub' sets the VAD role without a vad ops table (roles 0x8)"},
        {"tvk_stub", 0x10, 2, "taleverk_model_load_file: arch 'tvk_stub' sets an unknown role bit (roles 0x10)"},
    };
    for (const Case& c : cases) {
        g_knobs.roles = c.roles;
        // Emptied for each case, so a line logged for an earlier one cannot pass for this one's.
        log_.clear();
        EXPECT_EQ(load(stub_file(GgufBuilder().arch(c.arch))), c.want) << c.arch << c.roles;
        if (c.line != nullptr) { EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.line)) << c.line; }
        // A refused model is already freed when the call returns; of the accepted ones only the
        // latest is alive, as load freed the one before.
        EXPECT_EQ(g_alive, c.want == 0 ? 1 : 0);
        if (c.want == 0) { EXPECT_EQ(model_->roles, TALEVERK_ROLE_ASR); }  // 0 becomes ASR
    }
}

TEST_F(ModelLoad, FailedOrThrowingLoadLeavesNoModel) {
    const std::string path = stub_file();
    // The stub stores its model and then fails, so the count of 0 below shows that the load call
    // freed it.
    g_knobs.status = TALEVERK_STATUS_UNSUPPORTED_VARIANT;
    EXPECT_EQ(load(path), TALEVERK_STATUS_UNSUPPORTED_VARIANT);
    EXPECT_EQ(g_alive, 0);
    g_knobs = Knobs{};
    // Thrown inside the architecture's load, yet the caller gets a status: exceptions must not
    // cross the C interface. bad_alloc has a status of its own, while other exceptions' text goes
    // to the log.
    g_knobs.throws = 1;
    EXPECT_EQ(load(path), TALEVERK_STATUS_OUT_OF_MEMORY);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "taleverk_model_load_file: out of memory"));
    g_knobs.throws = 2;
    EXPECT_EQ(load(path), TALEVERK_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "taleverk_model_load_file: caught backend exception: device lost"));
}

TEST_F(ModelLoad, SuccessWithoutAnObjectIsRefused) {
    g_knobs.no_model = true;
    EXPECT_EQ(load(stub_file()), TALEVERK_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(log_.contains("the loader reported success but made no model"));
    g_knobs = Knobs{};
    g_knobs.no_session = true;
    ASSERT_EQ(load(stub_file()), 0);
    // Starts as a pointer that is not null, so the null seen afterwards must have been written by
    // the call, the stub having left it alone.
    taleverk_session* s = reinterpret_cast<taleverk_session*>(0x1);
    EXPECT_EQ(taleverk_session_init(model_, nullptr, &s), TALEVERK_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "taleverk_session_init: arch 'tvk_stub' reported success but made no session"));
}

TEST_F(ModelLoad, CapabilityAndLanguageKeys) {
    g_knobs.read_kvs = true;
    // An integer 1 is not taken for true: the key must hold a boolean, as the languages below must
    // be strings.
    EXPECT_EQ(load(stub_file(GgufBuilder().arch("tvk_stub").i32("stt.capability.translate", 1))),
              TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(load(stub_file(GgufBuilder().arch("tvk_stub").i32s("general.languages", {1}))),
              TALEVERK_STATUS_GGUF_LOAD_ERROR);
    ASSERT_EQ(load(stub_file(GgufBuilder()
                                 .arch("tvk_stub")
                                 .boolean("stt.capability.translate", false)
                                 .boolean("stt.capability.lang_detect", true)
                                 .strs("general.languages", {"nb", "nn", "en"})
                                 .strs("stt.translation.target_languages", {"en"})
                                 .strs("stt.translation.pairs", {"en>de"}))),
              0);
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(model_, &caps), 0);
    EXPECT_EQ(caps.struct_size, 56u);
    EXPECT_EQ(caps.supports_translate, 0);  // the file overrides the family's default
    EXPECT_EQ(caps.supports_language_detect, 1);
    EXPECT_EQ(caps.supports_streaming, 1);
    ASSERT_EQ(caps.n_languages, 3);
    EXPECT_STREQ(caps.languages[1], "nn");
    ASSERT_EQ(caps.n_translate_target_languages, 1);
    EXPECT_STREQ(caps.translate_target_languages[0], "en");

    // A pair is written source>target. While the file lists pairs, one outside the list or without
    // a source is refused; an empty list, as set below, sets no limit.
    EXPECT_TRUE(tvk::translation_pair_allowed(*model_, "en", "de"));
    EXPECT_FALSE(tvk::translation_pair_allowed(*model_, "en", "fr"));
    EXPECT_FALSE(tvk::translation_pair_allowed(*model_, "", "de"));
    model_->translation_pairs.clear();
    EXPECT_TRUE(tvk::translation_pair_allowed(*model_, "en", "fr"));
}

TEST_F(ModelLoad, CapabilitiesRecordSizesAndRoles) {
    ASSERT_EQ(load(stub_file()), 0);
    unsigned char raw[56];
    // Filled with 0xEE, which is neither 0 nor 1, so a byte the call did not write can be told
    // from a flag.
    std::memset(raw, 0xEE, sizeof raw);
    // The record starts with its size in 8 bytes. At 31 the caller owns bytes 0 to 30, so the flag
    // at 30 is written and the one at 31 is not.
    uint64_t size = 31;
    std::memcpy(raw, &size, 8);
    auto* caps = reinterpret_cast<taleverk_capabilities*>(raw);
    ASSERT_EQ(taleverk_model_get_capabilities(model_, caps), 0);
    // The caller's size stays as given and is not raised to the full 56.
    EXPECT_EQ(caps->struct_size, 31u);
    EXPECT_EQ(raw[29], 1);     // supports_translate
    EXPECT_EQ(raw[30], 1);     // supports_streaming
    EXPECT_EQ(raw[31], 0xEE);  // supports_spec_decode is beyond the caller's record
    // One byte less cuts off supports_streaming, and the record is refused as a whole instead of
    // being filled in part.
    size = 30;
    std::memcpy(raw, &size, 8);
    EXPECT_EQ(taleverk_model_get_capabilities(model_, caps), TALEVERK_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(taleverk_model_get_capabilities(nullptr, caps), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(taleverk_model_get_capabilities(model_, nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
    // Changed on the loaded model, past the role check that would refuse it, to reach the
    // accessor's own check.
    model_->roles = TALEVERK_ROLE_VAD;
    taleverk_capabilities full;
    taleverk_capabilities_init(&full);
    EXPECT_EQ(taleverk_model_get_capabilities(model_, &full), TALEVERK_STATUS_WRONG_ROLE);
}

TEST_F(ModelLoad, FeatureBitsAndExtensionKinds) {
    ASSERT_EQ(load(stub_file()), 0);
    EXPECT_EQ(taleverk_model_supports(model_, TALEVERK_FEATURE_PNC), 1);
    EXPECT_EQ(taleverk_model_supports(model_, TALEVERK_FEATURE_ITN), 0);
    // Numbers outside the features answer 0, as a feature the model lacks does.
    EXPECT_EQ(taleverk_model_supports(model_, 64), 0);
    EXPECT_EQ(taleverk_model_supports(model_, -1), 0);
    EXPECT_EQ(taleverk_model_supports(nullptr, TALEVERK_FEATURE_PNC), 0);
    // The stub accepts this kind in scope 0 only, so the same kind in scope 1 shows that the scope
    // reaches the hook.
    EXPECT_EQ(taleverk_model_accepts_ext_kind(model_, 0, TALEVERK_FOURCC('T', 'S', 'T', '1')), 1);
    EXPECT_EQ(taleverk_model_accepts_ext_kind(model_, 1, TALEVERK_FOURCC('T', 'S', 'T', '1')), 0);
    EXPECT_EQ(taleverk_model_accepts_ext_kind(nullptr, 0, 0), 0);
    // A null model gives an empty string, not a null pointer, so the result can be compared or
    // printed as it is.
    EXPECT_STREQ(taleverk_model_arch_string(nullptr), "");
    EXPECT_STREQ(taleverk_model_variant_string(nullptr), "");
    EXPECT_STREQ(taleverk_model_backend(nullptr), "");
    EXPECT_EQ(taleverk_model_device(nullptr), nullptr);
    EXPECT_EQ(taleverk_model_device(model_), nullptr);  // no backend
    taleverk_model_free(nullptr);
}

TEST(GgufKeys, ReadersKeepTypesExact) {
    TempDir dir;
    const std::string path = GgufBuilder()
                                 .u32("u", 7)
                                 .i32("i", -3)
                                 .f32("f", 0.5f)
                                 .boolean("b", true)
                                 .str("s", "text")
                                 .u32("big", 0x80000000u)
                                 .strs("sa", {"a", "b"})
                                 .i32s("ia", {4, 5})
                                 .write(dir.file("k.gguf"));
    // Reads the keys only: with no_alloc set and no context asked for, no tensor data is loaded.
    gguf_context* g = gguf_init_from_file(path.c_str(), {true, nullptr});
    ASSERT_NE(g, nullptr);
    LogCapture log;
    int32_t i = 0;
    float f = 0;
    bool b = false;
    std::string s;
    EXPECT_EQ(tvk::gguf_get_required_u32(g, "u", "lbl", i), 0);
    EXPECT_EQ(i, 7);
    // A signed key is refused by its type, whatever its value.
    EXPECT_EQ(tvk::gguf_get_required_u32(g, "i", "lbl", i), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "lbl: required KV \"i\" missing or wrong type"));
    // The type is right, but 0x80000000 is 2147483648, one more than an int32_t holds, so it is
    // refused and not wrapped to a negative number.
    EXPECT_EQ(tvk::gguf_get_required_u32(g, "big", "lbl", i), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(tvk::gguf_get_required_f32(g, "f", "lbl", f), 0);
    EXPECT_EQ(f, 0.5f);
    EXPECT_EQ(tvk::gguf_get_required_str(g, "absent", "lbl", s), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    // b was false, so the true below can only be the default given here.
    EXPECT_EQ(tvk::gguf_get_optional_bool(g, "absent", "lbl", true, b), 0);
    EXPECT_TRUE(b);
    // Present with the wrong type is an error, not the same as absent: the default must not hide a
    // bad file.
    EXPECT_EQ(tvk::gguf_get_optional_bool(g, "u", "lbl", true, b), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "lbl: optional KV \"u\" has wrong type"));
    EXPECT_EQ(tvk::gguf_get_optional_str(g, "s", "lbl", "def", s), 0);
    EXPECT_EQ(s, "text");
    EXPECT_EQ(tvk::gguf_get_optional_i32(g, "absent", "lbl", 9, i), 0);
    EXPECT_EQ(i, 9);
    // Drops the lines of the readers above, so the check at the end sees only what the readers
    // from here on log.
    log.clear();
    i = 42;
    // These answer 0 for an absent key, 1 for a value read and 2 for a wrong type. An absent key
    // leaves the variable alone, hence the 42.
    EXPECT_EQ(tvk::gguf_try_get_u32(g, "absent", i), 0);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(tvk::gguf_try_get_u32(g, "i", i), 2);
    // Takes signed and unsigned keys alike, where the reader above refuses the same key; a float
    // is still a wrong type.
    EXPECT_EQ(tvk::gguf_try_get_int(g, "i", i), 1);
    EXPECT_EQ(i, -3);
    EXPECT_EQ(tvk::gguf_try_get_int(g, "u", i), 1);
    EXPECT_EQ(tvk::gguf_try_get_int(g, "f", i), 2);
    // No conversion here either: an integer key does not serve as a float.
    EXPECT_EQ(tvk::gguf_try_get_f32(g, "u", f), 2);
    std::vector<std::string> sa;
    std::vector<int32_t> ia;
    EXPECT_EQ(tvk::gguf_get_str_array(g, "sa", sa), 1);
    EXPECT_EQ(sa, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(tvk::gguf_get_str_array(g, "ia", sa), 2);
    EXPECT_EQ(tvk::gguf_get_i32_array(g, "ia", ia), 1);
    EXPECT_EQ(ia, (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(tvk::gguf_get_i32_array(g, "s", ia), 2);
    EXPECT_TRUE(log.lines().empty());  // the three-way readers never log
    gguf_free(g);
}

}  // namespace
