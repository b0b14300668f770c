#pragma once
// The supervisor of one local model server (`llama-server`): it starts the
// program through a watchdog shell on a unix socket in a private folder,
// polls its health, warms the model with one short request, watches the
// process, restarts it when it stops, gives up with a growing back-off when
// it fails or crashes too often, and stops it.
//
// Two process-wide instances exist (polish and minutes), each with at most
// one server. All state sits behind one lock with a condition variable that
// is notified on every phase change; a second mutex, the request lock,
// serialises the requests to the server (the warm-up included). The request
// lock is never taken while the state lock is held.
//
// Every start request that starts a thread, and every stop, bumps the
// generation; a start thread ends at its first look at the state after its
// generation was superseded, and stops any child it spawned after that.
//
// The children must be real processes: stopping one signals its process
// group, also after the shell that leads it was reaped.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/system/process.h"
#include "sorvi/polish/text/prompts.h"

namespace polish::sidecar {

enum class Phase : std::uint8_t { Stopped = 0, Starting = 1, Ready = 2, Failed = 3 };
// "stopped", "starting", "ready", "failed".
std::string_view phase_word(Phase phase);

struct ServerSpec {
    std::filesystem::path server;  // the llama-server executable
    std::filesystem::path model;
    std::optional<std::filesystem::path> draft;  // adds the speculative-decoding arguments
    std::chrono::nanoseconds start_timeout{std::chrono::seconds(240)};
    std::uint32_t context = 8192;
    bool nice = false;  // run under nice -n 10
    bool warm_with_system_prompt = false;
    bool operator==(const ServerSpec&) const = default;
};

// "llama-server" beside the running executable (as the system names it,
// links not resolved), when it is a regular file with an execute bit.
std::optional<std::filesystem::path> llama_server_path();
std::optional<std::filesystem::path> llama_server_path(const std::filesystem::path& executable);

// The wrapper script the server runs under: it keeps the server alive only
// while this process and the server both live.
extern const std::string_view kWrapperScript;

// The child's command line: /bin/sh -c <wrapper> sh <pid> [nice -n 10] <server> <arguments>.
platform::system::SpawnRequest server_request(const ServerSpec& spec, const std::filesystem::path& socket, pid_t parent);
// The inherited environment without LLAMA_ARG_* and HF_*, with LLAMA_ARG_OFFLINE=1.
std::vector<std::string> server_environment(const std::vector<std::string>& inherited);

// Removes folders "vokra-fp-<pid>-..." in `dir` of this user whose process
// is gone; returns how many. Runs once per process before the first start.
std::size_t sweep_stale_folders(const std::filesystem::path& dir);

// The back-off after `failures` consecutive failures: base × 2^min(n - 1, 16), at most 600 s.
std::chrono::nanoseconds backoff(std::chrono::nanoseconds base, std::uint32_t failures);

struct SidecarOptions {
    std::shared_ptr<platform::Clock> clock;  // the process clock when null
    std::chrono::nanoseconds retry_base{std::chrono::seconds(30)};
    platform::system::Spawner* spawner = nullptr;  // the real one when null
    // Where private folders go (TMPDIR, else /tmp, when empty).
    std::filesystem::path temp_dir;
    // The whole-text chain's warm-up system prompt (none: the prompt
    // without word list, moderate bokmål).
    std::function<std::string()> warm_system_prompt;
};

inline constexpr std::chrono::nanoseconds kRetryMax = std::chrono::seconds(600);

class Sidecar {
public:
    explicit Sidecar(SidecarOptions options = {});
    // Stops the server.
    ~Sidecar();
    Sidecar(const Sidecar&) = delete;
    Sidecar& operator=(const Sidecar&) = delete;

    // Asks for a server running `spec`; returns at once (a start runs on a
    // thread of its own).
    void ensure_started(const ServerSpec& spec);
    void stop();
    // The effective phase: a ready server whose process has ended reads as
    // starting.
    Phase phase();
    // The socket of a ready server.
    std::optional<std::filesystem::path> address();
    // Waits while starting; true once ready, false at once when stopped or
    // failed, false at the time-out.
    bool wait_ready(std::chrono::nanoseconds timeout);

    std::mutex& request_lock();
    platform::Clock& clock() const;

    // For tests: the shell's pid and the private folder of the running server.
    std::optional<pid_t> server_pid();
    std::optional<std::filesystem::path> private_folder();
    std::uint64_t generation();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process-wide instances, made at first use and never destroyed.
Sidecar& polish_sidecar();
Sidecar& minutes_sidecar();

}  // namespace polish::sidecar
