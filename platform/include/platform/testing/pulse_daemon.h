#pragma once
// For tests: a PulseAudio daemon of the test's own, in a private runtime
// folder, reached only through its socket (anonymous access), stopped by its
// pid when the object goes. It starts with one null sink, "vokra_null"
// (description "Null Output"), which is the default sink; its monitor
// ("vokra_null.monitor") records what is played.
//
//   platform::testing::PulseDaemon pulse;
//   ASSERT_TRUE(pulse.ok()) << pulse.error();
//   auto host = platform::audio::make_pulse_host({.server = pulse.server()});
//   auto mic = pulse.add_pipe_source("mic", "Test Mic");   // 48 kHz stereo s16le
//   mic->start();                 // 10 ms blocks: what is queued, else silence
//   mic->queue(samples);          // interleaved 16-bit samples
//   mic->stall();                 // no more writes: a stalled device
//   mic->unplug();                // unloads the module: the device is gone
//
// A test that needs a daemon and cannot start one (no pulseaudio binary)
// should fail, not skip: the machine is set up with it.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

class PulseDaemon;

// A module-pipe-source fed by a writer thread that paces itself in 10 ms blocks.
class PipeSource {
public:
    ~PipeSource();
    PipeSource(const PipeSource&) = delete;
    PipeSource& operator=(const PipeSource&) = delete;

    const std::string& name() const { return name_; }
    std::uint32_t module() const { return module_; }
    std::uint32_t rate() const { return rate_; }
    std::uint16_t channels() const { return channels_; }

    // Begins writing: queued samples first, silence when the queue is empty.
    void start();
    // Adds interleaved samples (the source's channel count) to the queue.
    void queue(const std::vector<std::int16_t>& samples);
    // Stops writing (the pipe stays open): the source stops delivering.
    void stall();
    // True once everything queued has been written.
    bool wait_drained(std::chrono::milliseconds timeout);
    // Unloads the module: the source is removed from the server.
    std::expected<void, std::string> unplug();
    // Frames written so far (silence included).
    std::uint64_t frames_written() const { return written_.load(); }

private:
    friend class PulseDaemon;
    PipeSource() = default;
    void run();

    PulseDaemon* daemon_ = nullptr;
    std::string name_;
    std::filesystem::path fifo_;
    std::uint32_t module_ = 0;
    std::uint32_t rate_ = 48000;
    std::uint16_t channels_ = 2;
    int fd_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::int16_t> queue_;
    bool writing_ = false;
    bool stop_ = false;
    bool unplugged_ = false;
    std::atomic<std::uint64_t> written_{0};
    std::thread thread_;
};

class PulseDaemon {
public:
    PulseDaemon();
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    // The address for libpulse ("unix:<folder>/native").
    std::string server() const;
    const std::filesystem::path& folder() const { return dir_; }
    static constexpr const char* kNullSink = "vokra_null";

    // Runs pactl against this daemon; its standard output, or the reason it failed.
    std::expected<std::string, std::string> pactl(const std::vector<std::string>& args);
    std::expected<std::uint32_t, std::string> load_module(const std::string& name, const std::string& args);
    std::expected<void, std::string> unload_module(std::uint32_t index);

    // A pipe source (s16le) named `name` with the given description and
    // extra source properties ("device.bus=bluetooth ...").
    std::unique_ptr<PipeSource> add_pipe_source(const std::string& name, const std::string& description,
                                                std::uint32_t rate = 48000, std::uint16_t channels = 2,
                                                const std::string& properties = "");
    // Another null sink.
    std::expected<std::uint32_t, std::string> add_null_sink(const std::string& name, const std::string& description,
                                                            const std::string& properties = "");

private:
    // A null sink renders two seconds ahead while nothing asks for less, so
    // a sound played to it would end two seconds late. A low-latency reader
    // of its monitor (a parec child) keeps it short; the sink is suspended
    // and resumed once that reader is on.
    std::expected<void, std::string> keep_low_latency(const std::string& sink);

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::vector<pid_t> readers_;
    std::string error_;
};

}  // namespace platform::testing
