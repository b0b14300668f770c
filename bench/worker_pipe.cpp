// The worker pipe: one Run round trip (encode, pipe, the worker's decode and
// the answer of the streaming stand-in, which returns at once) for 30 s and
// 5 min of audio, beside a plain copy of the same bytes through a pipe to
// another process and back (cat); and the time from spawn to Hello.
// The program serves as its own worker.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "engine_supervisor/connection.h"
#include "engine_supervisor/protocol.h"
#include "engine_supervisor/worker.h"
#include "platform/system/process.h"
#include "platform/testing/temp_dir.h"
#include "stream_arch.h"

using namespace engine_supervisor;
namespace fx = tvk::fixtures;

namespace {

// Silence: the stand-in answers with an empty transcript, so the figure is the pipe's.
std::vector<float> audio(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f); }

void BM_RunRoundTrip(benchmark::State& st) {
    platform::testing::TempDir dir;
    const std::string model = fx::stream_model().write((dir.path() / "s.gguf").string());
    auto state = std::make_shared<SupervisorState>();
    auto w = WorkerProcess::spawn_with_model(state, model, taleverk::BackendRequest::Cpu, {});
    if (!w) return st.SkipWithError(w.error().to_string().c_str());
    const std::vector<float> samples = audio(static_cast<double>(st.range(0)));
    const protocol::Request run = protocol::request::Run{};
    for (auto _ : st) {
        auto frame = protocol::encode_request(run, samples);
        w->send_frame(std::move(*frame));
        auto reply = w->recv_timeout(run, std::chrono::seconds(600));
        if (!reply) return st.SkipWithError(reply.error().to_string().c_str());
        benchmark::DoNotOptimize(reply);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(samples.size() * 4));
}
BENCHMARK(BM_RunRoundTrip)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes to cat and back: the pipe's own cost between two processes.
void BM_PlainPipeCopy(benchmark::State& st) {
    platform::system::SpawnRequest r;
    r.program = "cat";
    r.search_path = true;
    r.stdin_mode = r.stdout_mode = platform::system::Stdio::Pipe;
    auto child = platform::system::process_spawner().spawn(r);
    if (!child) return st.SkipWithError("no cat");
    platform::system::Fd in = (*child)->take_stdin(), out = (*child)->take_stdout();
    const std::vector<float> samples = audio(static_cast<double>(st.range(0)));
    const std::size_t bytes = samples.size() * 4;
    std::vector<char> back(bytes);
    for (auto _ : st) {
        std::thread writer([&] { (void)platform::system::write_all(in.get(), samples.data(), bytes); });
        std::size_t got = 0;
        while (got < bytes) {
            const ssize_t n = ::read(out.get(), back.data() + got, bytes - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        writer.join();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PlainPipeCopy)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpawnToHello(benchmark::State& st) {
    auto state = std::make_shared<SupervisorState>();
    for (auto _ : st) {
        auto w = WorkerProcess::spawn(state, true, false);
        if (!w) return st.SkipWithError(w.error().to_string().c_str());
        st.PauseTiming();
        w->shutdown();
        st.ResumeTiming();
    }
}
BENCHMARK(BM_SpawnToHello)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    platform::system::ignore_sigpipe();
    if (argc > 1 && std::string(argv[1]) == "--transcribe-worker") {
        static fx::ScopedStreamArch stream_arch;
        return worker::run(std::vector<std::string>(argv, argv + argc));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
