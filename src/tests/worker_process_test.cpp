// The engine worker process, fed frames as its supervisor would: the real
// vokra program on planted Whisper files, and this test program's own worker
// with the engine's test architectures and fake devices.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_supervisor/protocol.h"
#include "engine_supervisor/worker.h"
#include "planted_whisper.h"
#include "platform/system/process.h"
#include "platform/testing/temp_dir.h"
#include "stream_arch.h"
#include "test_arch.h"
#include "worker_conversation.h"

using namespace engine_supervisor::protocol;
namespace fx = tvk::fixtures;

namespace {

// Copies the bytes as they lie in memory, which is the little-endian order of the frames on a
// little-endian host.
std::string u32le(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

std::string self() { return platform::system::current_executable()->string(); }

// This program as its own worker, of the real kind.
test::WorkerConversation own_worker(std::vector<std::string> extra_args = {},
                                    std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    std::vector<std::string> args{"--transcribe-worker"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    env.push_back({"VOKRA_TEST_WORKER", "real"});
    return test::WorkerConversation(self(), args, env);
}

template <class T>
T as(const Response& r) {
    // Returns a copy, so the result does not depend on the reply passed in, often a temporary. A
    // reply of another kind fails the test with its debug text and yields a default value, which
    // lets the following lines run without a null pointer.
    const T* v = std::get_if<T>(&r);
    EXPECT_NE(v, nullptr) << debug_text(r);
    return v != nullptr ? *v : T{};
}

TEST(WorkerProcess, ExitStatusesOfTheRealWorker) {
    struct Case {
        // In order: no bytes at all, a clean end; two bytes of a four-byte length; a length one
        // above the limit of 1073741824; valid JSON that names a response, not a request; six PCM
        // bytes, which is no multiple of four; and eight PCM bytes announced but four sent.
        std::string input;
        int status;
        const char* record;
    } cases[] = {
        {"", 0, nullptr},
        {std::string("\x10\x00", 2), 1, "Protocol read failed: failed to fill whole buffer"},
        {u32le(1073741825), 1, "Protocol read failed: frame section too large: 1073741825"},
        {u32le(4) + "\"Ok\"" + u32le(0), 1, "Protocol read failed: unknown variant `Ok`"},
        {u32le(6) + "\"Feed\"" + u32le(6) + "abcdef", 1, "Protocol read failed: PCM section is not a whole number of f32s"},
        {u32le(6) + "\"Feed\"" + u32le(8) + "abcd", 1, "Protocol read failed: failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        test::WorkerConversation w(VOKRA_EXE, {"--transcribe-worker"});
        w.send_bytes(c.input);
        // Two of the inputs stop in the middle of a field or section. The worker goes on waiting
        // for the rest until the closed pipe tells it that nothing more will come.
        w.close_input();
        EXPECT_EQ(w.wait(), (platform::system::ExitStatus{.code = c.status})) << c.input.size();
        EXPECT_EQ(w.rest_of_output(), "") << "nothing answers a request that could not be read";
        const std::string err = w.final_stderr();
        if (c.record == nullptr) {
            EXPECT_EQ(err.find("\x01" "ERROR"), std::string::npos) << err;
        } else {
            // The literal is split after \x01 because E is a hexadecimal digit and would otherwise
            // become part of the escape. The tabs set off the level, the log target and the
            // message.
            EXPECT_NE(err.find(std::string("\x01" "ERROR\torvik_app_lib::engine_supervisor::worker\t") + c.record),
                      std::string::npos)
                << err;
        }
    }
}

// The real program on planted Whisper files of both kinds.
TEST(WorkerProcess, RealWorkerTranscribesPlantedWhisperFiles) {
    platform::testing::TempDir dir;
    const fx::Plant plant = fx::planted_sentence({fx::kWordHei, fx::kWordVerden});
    const std::string files[] = {fx::write_planted_legacy(plant, (dir.path() / "m.bin").string()),
                                 fx::write_planted_gguf(plant, (dir.path() / "m.gguf").string())};
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        test::WorkerConversation w(VOKRA_EXE, {"--transcribe-worker"}, {{"SORVI_ENGINE_THREADS", "1"}});
        w.send(request::Hello{true});
        const auto& hello = as<response::Hello>(w.reply());
        ASSERT_TRUE(hello.devices);
        ASSERT_FALSE(hello.devices->empty());
        EXPECT_EQ(hello.devices->front().kind, "cpu");
        EXPECT_EQ(hello.devices->front().index, 0u);

        w.send(request::Load{path, taleverk::BackendRequest::Auto, DeviceChoice::automatic()});
        const LoadedInfo info = as<response::Loaded>(w.reply()).info;
        EXPECT_EQ(info.arch, "whisper");
        EXPECT_FALSE(info.on_gpu);
        EXPECT_NE(info.device, "unknown");
        EXPECT_TRUE(info.capabilities.supports_language_detect);

        const std::vector<float> audio(16000, 0.01f);
        w.send(request::Run{}, audio);
        // Binding a reference to a member of the returned temporary keeps the whole temporary
        // alive until the end of the block.
        const auto& t = as<response::Transcript>(w.reply()).transcript;
        EXPECT_EQ(t.text, fx::planted_text({fx::kWordHei, fx::kWordVerden}));
        // The literal backs up the comparison before it, which would not notice a mistake shared
        // by the planting and planted_text.
        EXPECT_EQ(t.text, "hei verden");
        EXPECT_EQ(t.language, "no");
        ASSERT_EQ(t.segments.size(), 1u);
        EXPECT_EQ(t.segments[0].t1_ms, 1000);

        w.send(request::StreamBegin{});
        EXPECT_EQ(w.error_reply(), "not implemented by this model: stream begin: not implemented (status 2)");
        // A refused request is an answer, not a failure of the process: the worker still exits
        // with status 0 once its input closes.
        EXPECT_EQ(w.wait(), platform::system::ExitStatus{});
    }
}

TEST(WorkerProcess, RequestsOutsideAndInsideAStream) {
    platform::testing::TempDir dir;
    const std::string model = fx::stream_model().write((dir.path() / "s.gguf").string());
    // One worker serves the whole test, so the order of the requests matters: each answer depends
    // on the model and stream left by the ones before.
    auto w = own_worker();
    w.send(request::Run{}, std::vector<float>(1600, 0.1f));
    EXPECT_EQ(w.error_reply(), "no model loaded");
    w.send(request::StreamBegin{});
    EXPECT_EQ(w.error_reply(), "no model loaded");
    w.send(request::Feed{}, std::vector<float>(1600, 0.1f));
    EXPECT_EQ(w.error_reply(), "no active stream");
    w.send(request::Hello{false});
    EXPECT_FALSE(as<response::Hello>(w.reply()).devices) << "no list unless asked";

    w.send(request::Load{model, taleverk::BackendRequest::Cpu, DeviceChoice::automatic()});
    EXPECT_EQ(as<response::Loaded>(w.reply()).info.arch, "tvk_stream");
    w.send(request::StreamBegin{});
    EXPECT_TRUE(std::holds_alternative<response::Ok>(w.reply()));
    EXPECT_EQ(w.last_json(), "\"Ok\"");
    w.send(request::Feed{}, fx::spoken({1, 5}));
    const auto& fed = as<response::Fed>(w.reply());
    ASSERT_TRUE(fed.text);
    EXPECT_EQ(fed.update.input_received_ms, 200);
    // Neither refused request harms the stream: the finalize further down still returns "hei
    // verden" from the audio fed before them, and the audio of the refused run is not in it.
    w.send(request::Hello{true});
    EXPECT_EQ(w.error_reply(), "a stream is active; finalize or reset it first");
    w.send(request::Run{}, fx::spoken({1}));
    EXPECT_EQ(w.error_reply(), "a stream is active; finalize or reset it first");
    // Too little audio for a block changes nothing: no text comes with the update.
    w.send(request::Feed{}, std::vector<float>(100, 0.0f));
    EXPECT_FALSE(as<response::Fed>(w.reply()).text) << w.last_json();
    w.send(request::Finalize{true});
    const auto& fin = as<response::Finalized>(w.reply());
    EXPECT_EQ(fin.text.full, "hei verden");
    EXPECT_TRUE(fin.update.is_final);
    w.send(request::Finalize{true});
    EXPECT_EQ(w.error_reply(), "no active stream") << "the stream ended with its finalize";

    // After a stream the model serves runs again.
    w.send(request::Run{}, fx::spoken({1, 5}));
    EXPECT_EQ(as<response::Transcript>(w.reply()).transcript.text, "hei verden");

    w.send(request::StreamBegin{});
    EXPECT_TRUE(std::holds_alternative<response::Ok>(w.reply()));
    w.send(request::StreamReset{});
    EXPECT_TRUE(std::holds_alternative<response::Ok>(w.reply()));
    // The reset before this ended the stream instead of emptying it for more audio, so a second
    // one finds nothing to reset.
    w.send(request::StreamReset{});
    EXPECT_EQ(w.error_reply(), "no active stream");
    w.send(request::StreamBegin{});
    EXPECT_TRUE(std::holds_alternative<response::Ok>(w.reply()));
    w.send(request::Feed{}, fx::spoken({2}));
    // The reply is of no interest but has to be read; otherwise the next read would return it in
    // place of the answer to the finalize.
    w.reply();
    w.send(request::Finalize{false});
    EXPECT_FALSE(as<response::Finalized>(w.reply()).language);

    // A load that fails leaves the worker without a model.
    w.send(request::Load{(dir.path() / "missing.gguf").string(), taleverk::BackendRequest::Cpu, {}});
    EXPECT_EQ(w.error_reply(), "Failed to load model: model file not found: load " + (dir.path() / "missing.gguf").string() +
                                   ": file not found (status 3)");
    // The stream model loaded earlier does not come back after the failed load, so a run is
    // refused as it was at the start.
    w.send(request::Run{}, fx::spoken({1}));
    EXPECT_EQ(w.error_reply(), "no model loaded");
    EXPECT_EQ(w.wait(), platform::system::ExitStatus{});
}

TEST(WorkerProcess, DeviceChoicesOnFakeDevices) {
    platform::testing::TempDir dir;
    const std::string model = fx::test_model().write((dir.path() / "t.gguf").string());
    auto w = own_worker({}, {{"VOKRA_TEST_WORKER_DEVICES", "gpu"}, {"ORVIK_TRANSCRIBE_WORKER_LOG", "warn"}});
    w.send(request::Hello{true});
    // Takes the list out by value, because the reply that holds it is gone at the end of the
    // statement.
    const auto devices = *as<response::Hello>(w.reply()).devices;
    ASSERT_EQ(devices.size(), 3u);
    const DeviceInfo& gpu = devices[0];
    EXPECT_EQ(gpu.device_type, taleverk::DeviceType::Gpu);
    EXPECT_EQ(gpu.key, "[\"vulkan\",\"name\",\"Fake GPU\"]");
    // These are the indexes the worker reported. Further down they also serve as positions in the
    // list, so the test relies on the list being in index order.
    std::uint64_t accel = 0, cpu = 0;
    for (const auto& d : devices) {
        if (d.device_type == taleverk::DeviceType::Accel) accel = *d.index;
        if (d.device_type == taleverk::DeviceType::Cpu) cpu = *d.index;
    }

    w.send(request::Load{model, taleverk::BackendRequest::Auto, DeviceChoice::by_key(gpu.key)});
    const LoadedInfo on_gpu = as<response::Loaded>(w.reply()).info;
    EXPECT_TRUE(on_gpu.on_gpu);
    EXPECT_EQ(on_gpu.device, "fake graphics");

    w.send(request::Load{model, taleverk::BackendRequest::Auto, DeviceChoice::by_index(cpu)});
    EXPECT_FALSE(as<response::Loaded>(w.reply()).info.on_gpu);
    w.send(request::Load{model, taleverk::BackendRequest::Auto, DeviceChoice::by_index(99)});
    EXPECT_EQ(w.error_reply(), "No compute device with index 99 (see --list-devices)");
    w.send(request::Load{model, taleverk::BackendRequest::Auto, DeviceChoice::by_index(accel)});
    EXPECT_EQ(w.error_reply(), "Device index " + std::to_string(accel) + " (" + devices[accel].kind + ") cannot host a model");
    // A key that names no GPU (a CPU's, or one no longer there) falls back to automatic selection.
    for (const std::string& key : {devices[cpu].key, std::string("[\"cuda\",\"name\",\"gone\"]")}) {
        w.send(request::Load{model, taleverk::BackendRequest::Auto, DeviceChoice::by_key(key)});
        EXPECT_TRUE(std::holds_alternative<response::Loaded>(w.reply()));
    }
    w.close_input();
    const std::string err = w.final_stderr();
    EXPECT_NE(err.find("\x01WARN\torvik_app_lib::engine_supervisor::worker\tStored transcribe GPU device '[\"cuda\","
                       "\"name\",\"gone\"]' is no longer available; using automatic device selection\n"),
              std::string::npos)
        << err;
}

TEST(WorkerProcess, CpuOnlyRegistersTheCpuAloneAndStdoutIsTheProtocols) {
    auto w = own_worker({"--cpu-only"}, {{"VOKRA_TEST_WORKER_DEVICES", "gpu"}, {"ORVIK_TRANSCRIBE_WORKER_LOG", "DEBUG"}});
    w.send(request::Hello{true});
    const auto devices = *as<response::Hello>(w.reply()).devices;
    ASSERT_EQ(devices.size(), 2u) << w.last_json();  // the CPU and its accelerator; the GPU is left out
    for (const auto& d : devices) EXPECT_NE(d.device_type, taleverk::DeviceType::Gpu) << d.name;
    // Whatever prints to descriptor 1 in the worker lands on its standard error.
    const std::string fd = "/proc/" + std::to_string(w.pid()) + "/fd/";
    // Has to be read while the worker runs, as its /proc entries go away with it. The hello was
    // answered through the output pipe although descriptor 1 now leads to the error pipe, so the
    // replies travel over another descriptor and stray prints cannot get between the frames.
    EXPECT_EQ(std::filesystem::read_symlink(fd + "1"), std::filesystem::read_symlink(fd + "2"));
    w.close_input();
    const std::string err = w.final_stderr();
    EXPECT_NE(err.find("\x01" "DEBUG\torvik_app_lib::engine_supervisor::worker\ttaleverk allowed backends: 0x1\n"),
              std::string::npos)
        << err;
}

TEST(WorkerProcess, LogLevelsAndLines) {
    using L = platform::log::Level;
    // Names are matched without regard to case. "off" gives no level at all, while an unknown
    // word, a byte that is not valid UTF-8 and an unset variable give info.
    const std::pair<std::optional<std::string>, std::optional<L>> levels[] = {
        {"TRACE", L::trace}, {"debug", L::debug}, {"Warn", L::warn}, {"error", L::error},
        {"off", std::nullopt}, {"loud", L::info}, {"\xFF", L::info}, {std::nullopt, L::info},
    };
    for (const auto& [value, level] : levels) EXPECT_EQ(engine_supervisor::worker::level_from_env(value), level);

    // The supervisor reads standard error line by line, so each line of a message gets its own
    // marker, level and target. A carriage return before the newline is dropped, a final newline
    // adds no extra record, an empty message gives nothing, and a blank line in the middle is kept
    // as an empty record.
    EXPECT_EQ(engine_supervisor::worker::log_lines(L::warn, "t", "a\r\nb"), "\x01WARN\tt\ta\n\x01WARN\tt\tb\n");
    EXPECT_EQ(engine_supervisor::worker::log_lines(L::info, "t", "one\n"), "\x01INFO\tt\tone\n");
    EXPECT_EQ(engine_supervisor::worker::log_lines(L::info, "t", ""), "");
    EXPECT_EQ(engine_supervisor::worker::log_lines(L::error, "t", "x\n\ny"), "\x01" "ERROR\tt\tx\n\x01" "ERROR\tt\t\n\x01" "ERROR\tt\ty\n");

    // Zero stands for a value that cannot be used: negative, with a leading space, not a number,
    // empty, unset or above 2147483647. A plus sign is accepted.
    const std::pair<std::optional<std::string>, unsigned> threads[] = {
        {"4", 4},  {"+4", 4}, {"0", 0}, {"-2", 0}, {" 4", 0}, {"four", 0}, {"2147483648", 0}, {"2147483647", 2147483647u},
        {"", 0},   {std::nullopt, 0},
    };
    for (const auto& [value, n] : threads) EXPECT_EQ(engine_supervisor::worker::engine_threads_from_env(value), n);
}

}  // namespace
