/*
 * Runs a local model server as a child process and keeps it alive: a detached thread spawns it
 * under a small shell wrapper, polls its health, warms its prompt cache, then watches it and
 * restarts it when it ends. The public methods and that thread share one State, guarded by its
 * mutex; the thread holds a shared_ptr to it and so can outlive the Sidecar. Each start or stop
 * raises a generation number, and a thread that finds another number than its own gives up without
 * touching the state. Failed starts and repeated crashes lead to the Failed phase, which a later
 * ensure_started() leaves once the back-off has passed. Requests are serialised by a second mutex,
 * separate from the state's.
 */
#include "sorvi/polish/sidecar/sidecar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/proc_stat.h"
#include "platform/base/thread.h"
#include "platform/system/cpus.h"
#include "platform/system/environment.h"
#include "sorvi/polish/sidecar/http.h"
#include "utils/env_flag.h"

namespace polish::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Instant = platform::Clock::steady_time;

constexpr std::string_view kTarget = "orvik_app_lib::sorvi::polish::sidecar";
constexpr std::string_view kPolishTarget = "sorvi_dizudiv";
constexpr std::string_view kFolderPrefix = "vokra-fp-";
constexpr auto kExitWindow = 600s;
// The fourth exit within kExitWindow ends the automatic restarts.
constexpr std::size_t kCrashLimit = 4;

fs::path default_temp_dir() {
    if (auto t = utils::env_text("TMPDIR"); t && !t->empty()) return *t;
    return "/tmp";
}

// The whole text must be a number that fits 32 bits: "12x", "-5" and an empty string give nullopt,
// while one leading '+' is accepted.
std::optional<std::uint32_t> parse_pid(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Creates the private folder: mode 0700, owned by this user, nothing looser.
std::optional<fs::path> make_private_folder(const fs::path& dir, platform::Clock& clock) {
    const auto subsec = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now().time_since_epoch()) % 1s;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path folder =
            dir / (std::string(kFolderPrefix) + std::to_string(::getpid()) + "-" + std::to_string(subsec.count()) + "-" +
                   std::to_string(attempt));
        // A failure of any kind, such as a name already taken, moves on to the next attempt
        // number; after 100 the caller gets nullopt. The mode is set again below because the umask
        // can take bits from mkdir's.
        if (::mkdir(folder.c_str(), 0700) != 0) continue;
        ::chmod(folder.c_str(), 0700);
        struct stat st{};
        // lstat, not stat, so that a symbolic link put in the folder's place does not pass as a
        // directory.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
            (st.st_mode & 07777) != 0700) {
            platform::log::warn(kTarget, "dizudiv: the socket folder {} is not private; not used", folder.string());
            std::error_code ec;
            fs::remove_all(folder, ec);
            return std::nullopt;
        }
        return folder;
    }
    return std::nullopt;
}

// Shared by all Sidecar instances, so the sweep runs once per process, in the temp folder of
// whichever starts first.
std::once_flag g_swept;

}  // namespace

// $1 is the process to watch and the rest is the server's command line. The shell checks both
// about once a second: when the watched process is gone it ends the server, so a crash of the
// application leaves none behind, and when the server is gone the shell ends too, which is how
// child_ended() learns of it. The trap passes a stop signal on to the server and reaps it.
const std::string_view kWrapperScript =
    "p=$1; shift; \"$@\" </dev/null >/dev/null 2>&1 & s=$!; trap 'kill $s 2>/dev/null; wait $s 2>/dev/null; exit 0' "
    "TERM INT HUP; while kill -0 \"$p\" 2>/dev/null && kill -0 \"$s\" 2>/dev/null; do sleep 1; done; kill $s "
    "2>/dev/null; wait $s 2>/dev/null";

std::string_view phase_word(Phase phase) {
    switch (phase) {
        case Phase::Stopped: return "stopped";
        case Phase::Starting: return "starting";
        case Phase::Ready: return "ready";
        case Phase::Failed: return "failed";
    }
    return "stopped";
}

// The server must lie beside the given executable and be a regular file with at least one execute
// bit; stat follows links, so a link to such a file counts.
std::optional<fs::path> llama_server_path(const fs::path& executable) {
    const fs::path candidate = executable.parent_path() / "llama-server";
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return std::nullopt;
    return candidate;
}

std::optional<fs::path> llama_server_path() {
    auto exe = platform::system::current_executable();
    if (!exe) return std::nullopt;
    return llama_server_path(*exe);
}

// Inherited LLAMA_ARG_* and HF_* entries are dropped because llama-server reads settings from
// them, which could change what the command line leaves open. An entry without '=' is compared as
// a whole name.
std::vector<std::string> server_environment(const std::vector<std::string>& inherited) {
    std::vector<std::string> env;
    for (const auto& kv : inherited) {
        const std::string_view name = std::string_view(kv).substr(0, kv.find('='));
        if (name.starts_with("LLAMA_ARG_") || name.starts_with("HF_")) continue;
        env.push_back(kv);
    }
    env.emplace_back("LLAMA_ARG_OFFLINE=1");
    // Its compute threads sleep while they wait instead of spinning on a busy desktop.
    std::erase_if(env, [](const std::string& kv) { return kv.starts_with("OMP_WAIT_POLICY="); });
    env.emplace_back("OMP_WAIT_POLICY=PASSIVE");
    return env;
}

platform::system::SpawnRequest server_request(const ServerSpec& spec, const fs::path& socket, pid_t parent) {
    platform::system::SpawnRequest r;
    r.program = "/bin/sh";
    // After the script, sh takes the next argument as $0, so "sh" fills that place and the
    // parent's pid becomes $1.
    r.args = {"-c", std::string(kWrapperScript), "sh", std::to_string(parent)};
    // Has to come before the server's path: nice then runs the server as its own command.
    if (spec.nice) r.args.insert(r.args.end(), {"nice", "-n", "10"});
    // llama-server listens on a unix socket when the --host value ends in ".sock", as the path
    // built in start_thread() does.
    r.args.insert(r.args.end(), {spec.server.string(), "-m", spec.model.string(), "--host", socket.string(), "-ngl", "99",
                                 "-fa", "on", "-c", std::to_string(spec.context), "--parallel", "1", "--reasoning", "off",
                                 "--no-webui", "--offline", "--log-disable", "--swa-full"});
    // As many threads as this process may use (its CPUs and quota, at most 8), not every core.
    const std::string threads = std::to_string(platform::system::compute_threads_default());
    r.args.insert(r.args.end(), {"-t", threads, "-tb", threads});
    if (spec.draft)
        r.args.insert(r.args.end(), {"--spec-type", "draft-mtp", "-md", spec.draft->string(), "--spec-draft-n-max", "4"});
    r.environment = server_environment(platform::system::inherited_environment());
    r.stdin_mode = r.stdout_mode = r.stderr_mode = platform::system::Stdio::Null;
    // The shell and the server share a group of their own, so stop_server() can signal both at
    // once without reaching this process.
    r.new_process_group = true;
    return r;
}

// Removes folders left by processes that no longer run. The pid is the part of the name up to the
// next dash: "vokra-fp-4242-77-0" gives 4242. Errors skip the entry or end the walk; the count
// covers complete removals.
std::size_t sweep_stale_folders(const fs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kFolderPrefix)) continue;
        const std::string_view rest = std::string_view(name).substr(kFolderPrefix.size());
        const auto pid = parse_pid(rest.substr(0, rest.find('-')));
        // Pid 0 would make kill() address this process's own group, and a folder with this
        // process's pid may be in use by another Sidecar.
        if (!pid || *pid == 0 || *pid == static_cast<std::uint32_t>(::getpid())) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        // Signal 0 only tests for existence. Just ESRCH proves the process gone; EPERM means that
        // it runs under another user, so the folder stays.
        if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        if (!rm) ++removed;
    }
    if (removed > 0) platform::log::info(kTarget, "dizudiv: removed {} stale socket directories", removed);
    return removed;
}

// Doubles per failure: with a base of 5 s, the third failure gives 5 * 2^2 = 20 s, unless
// kRetryMax is lower. Zero and one failure both give the base. The exponent stops at 16 so that
// the shift and the product stay in range for ordinary bases.
std::chrono::nanoseconds backoff(std::chrono::nanoseconds base, std::uint32_t failures) {
    const std::uint32_t k = failures == 0 ? 0 : std::min<std::uint32_t>(failures - 1, 16);
    const auto d = base * (std::int64_t{1} << k);
    return std::min<std::chrono::nanoseconds>(d, kRetryMax);
}

// One spawned server with what must be cleaned up after it. It goes to stop_server() by move,
// which ends the process and removes the folder.
struct Running {
    ServerSpec spec;
    fs::path socket, folder;
    std::unique_ptr<platform::system::Child> child;
};

struct Sidecar::State {
    SidecarOptions options;
    std::shared_ptr<platform::Clock> clock;
    platform::system::Spawner* spawner;
    fs::path temp_dir;

    // Guards the fields from phase to generation. Code that holds request_mu may take this one, as
    // chat_prebuilt() does through address(), so request_mu must not be taken while this is held.
    std::mutex mu;
    std::condition_variable cv;
    Phase phase = Phase::Stopped;
    std::optional<ServerSpec> wanted;
    std::optional<Running> running;
    // When a warm server ended, kept for the crash limit; failures counts failed attempts for the
    // back-off instead.
    std::vector<Instant> exits;
    std::uint32_t failures = 0;
    std::optional<Instant> last_failure;
    // Names the start that owns the state. The start thread compares it each time it has taken the
    // lock, since stop() or a new start may have come in between.
    std::uint64_t generation = 0;

    std::mutex request_mu;

    // The stop procedure (the state lock is held).
    static void stop_server(Running r) {
        const pid_t group = r.child->pid();
        // By the group's id only while a process of it runs: with none, the
        // id may be another group's.
        if (!r.child->kill_group(SIGTERM) && platform::process_group_runs(group)) ::kill(-group, SIGTERM);
        // Real time rather than the options' clock, since real processes are awaited. The group
        // gets one second to end before SIGKILL.
        const auto limit = std::chrono::steady_clock::now() + 1s;
        for (;;) {
            const bool reaped = r.child->try_wait().has_value();
            // Both are needed: the shell may be reaped while the server, in the same group, is
            // still shutting down.
            if (reaped && !platform::process_group_runs(group)) break;
            if (std::chrono::steady_clock::now() >= limit) break;
            std::this_thread::sleep_for(20ms);
        }
        if (platform::process_group_runs(group) && !r.child->kill_group(SIGKILL)) ::kill(-group, SIGKILL);
        r.child->wait();
        std::error_code ec;
        fs::remove_all(r.folder, ec);
    }

    void take_and_stop_running() {
        if (!running) return;
        Running r = std::move(*running);
        running.reset();
        stop_server(std::move(r));
    }

    // Under the lock: whether the running child has ended (a failed check counts).
    bool child_ended() {
        if (!running) return true;
        return running->child->try_wait().has_value();
    }

    void set_phase(Phase p) {
        phase = p;
        cv.notify_all();
    }

    // Sets the phase and the time from which the back-off counts, but schedules nothing: the next
    // try comes from a later ensure_started(). The text may use {0} for the failure count and {1}
    // for the seconds. The caller holds the lock.
    void fail_attempt(std::string_view why_log) {
        last_failure = clock->now();
        if (failures < UINT32_MAX) ++failures;
        set_phase(Phase::Failed);
        const auto wait = std::chrono::duration_cast<std::chrono::seconds>(backoff(options.retry_base, failures));
        platform::log::warn(kTarget, fmt::runtime(why_log), failures, wait.count());
    }

    bool back_off_allows_start() const {
        if (!last_failure) return true;
        return clock->now() - *last_failure >= backoff(options.retry_base, failures);
    }

    // The messages share their beginning with the later real requests, so the server has that part
    // of the prompt cached before the first one arrives.
    std::vector<ChatMessage> warm_messages(const ServerSpec& spec) const {
        if (spec.warm_with_system_prompt) {
            std::string prompt = options.warm_system_prompt ? options.warm_system_prompt() : build_system_prompt({}, false);
            return {{"system", std::move(prompt)}, {"user", "Hei."}};
        }
        return text::build_piece_messages({}, "Hei.");
    }
};

namespace {

constexpr std::string_view kDidNotStart = "dizudiv: the model server did not start (fail {}); next try in {} s";

// Each pass of the outer loop is the life of one server: spawn, wait for health, warm, watch. A
// crash below the limit leads to another pass with the same generation but a new folder and
// socket, which is why callers must ask for the address anew.
void start_thread(std::shared_ptr<Sidecar::State> st, ServerSpec spec, std::uint64_t gen) {
    std::call_once(g_swept, [&] { sweep_stale_folders(st->temp_dir); });
    auto& clock = *st->clock;
    auto fail = [&] {
        std::lock_guard lk(st->mu);
        if (st->generation != gen) return;
        st->take_and_stop_running();
        st->fail_attempt(kDidNotStart);
    };
    for (;;) {
        const auto folder = make_private_folder(st->temp_dir, clock);
        if (!folder) return fail();
        const fs::path socket = *folder / "llama.sock";
        auto child = st->spawner->spawn(server_request(spec, socket, ::getpid()));
        if (!child) {
            std::error_code ec;
            fs::remove_all(*folder, ec);
            platform::log::debug(kTarget, "dizudiv: the shell could not be started ({})", child.error().message());
            return fail();
        }
        {
            std::lock_guard lk(st->mu);
            // A stop() during the spawn found no running server to end, so this thread has to end
            // the one it just made.
            if (st->generation != gen) {
                Sidecar::State::stop_server(Running{spec, socket, *folder, std::move(*child)});
                return;
            }
            st->running = Running{spec, socket, *folder, std::move(*child)};
        }

        const auto started = clock.now();
        for (;;) {
            if (clock.now() - started >= spec.start_timeout) return fail();
            {
                std::lock_guard lk(st->mu);
                if (st->generation != gen) return;
                // An exit before the server was ready counts as a failed start and goes to the
                // back-off; it is not restarted at once or added to exits.
                if (st->child_ended()) {
                    st->take_and_stop_running();
                    st->fail_attempt(kDidNotStart);
                    return;
                }
            }
            auto health = http_request(socket, "GET", "/health", std::nullopt, 5s);
            if (health && health->status == 200) {
                // The phase is still Starting, so address() gives nothing until the warm-up is
                // over. Its result is ignored: a failed warm-up costs speed on the first request,
                // not readiness. One token is asked for, as only the reading of the prompt
                // matters.
                std::lock_guard req(st->request_mu);
                (void)chat(socket, st->warm_messages(spec), 1, 120s);
                break;
            }
            clock.sleep_for(250ms);
        }

        {
            std::lock_guard lk(st->mu);
            if (st->generation != gen) return;
            st->failures = 0;
            st->last_failure.reset();
            st->set_phase(Phase::Ready);
        }
        platform::log::info(kPolishTarget, "dizudiv: the model server is warm ({})", spec.model.filename().string());

        std::unique_lock lk(st->mu);
        for (;;) {
            // Unlocked while sleeping, so that stop() and the other methods can get in; the
            // generation is therefore checked again after each sleep.
            lk.unlock();
            clock.sleep_for(500ms);
            lk.lock();
            if (st->generation != gen) return;
            if (st->child_ended()) break;
        }
        const auto now = clock.now();
        // With exits at 0, 100, 200 and 300 s the fourth reaches the limit. Had it come at 650 s,
        // the one at 0 would be dropped and the server restarted.
        std::erase_if(st->exits, [&](Instant t) { return t <= now && now - t >= kExitWindow; });
        st->exits.push_back(now);
        // Though the shell has ended, this still matters: it ends what is left of the group and
        // removes the old folder.
        st->take_and_stop_running();
        if (st->exits.size() >= kCrashLimit) {
            // {1} picks the seconds and leaves out the failure count, which fail_attempt() passes
            // first.
            st->fail_attempt("dizudiv: the model server crashed too often; next try in {1} s");
            return;
        }
        platform::log::warn(kTarget, "dizudiv: the model server stopped; restarting");
        st->set_phase(Phase::Starting);
    }
}

}  // namespace

Sidecar::Sidecar(SidecarOptions options) : state_(std::make_shared<State>()) {
    state_->clock = options.clock ? options.clock : platform::default_clock();
    state_->spawner = options.spawner ? options.spawner : &platform::system::process_spawner();
    state_->temp_dir = options.temp_dir.empty() ? default_temp_dir() : options.temp_dir;
    // Moved last, because the lines above still read from options.
    state_->options = std::move(options);
}

// The detached thread is not joined; it sees the changed generation at its next check and ends,
// with its shared_ptr keeping the state valid until then.
Sidecar::~Sidecar() { stop(); }

// Returns at once; wait_ready() does the waiting. A start in progress is left alone even for a
// different spec, so such a caller has to ask again later. A failed spec waits for its back-off,
// but a different one starts immediately, and a ready server with another spec is replaced.
void Sidecar::ensure_started(const ServerSpec& spec) {
    auto& st = *state_;
    std::unique_lock lk(st.mu);
    bool start = false;
    if (st.running && st.running->spec == spec) {
        if (st.phase == Phase::Failed) start = st.back_off_allows_start();
        else start = st.phase == Phase::Stopped;
    } else if (st.wanted) {
        if (st.phase == Phase::Starting) {
            start = false;
        } else if (st.phase == Phase::Ready && *st.wanted == spec) {
            start = false;
        } else if (st.phase == Phase::Failed && *st.wanted == spec) {
            start = st.back_off_allows_start();
        } else {
            start = true;
        }
    } else {
        start = st.phase != Phase::Starting;
    }
    if (!start) return;

    st.wanted = spec;
    // Crashes are counted afresh, while failures stays, so the back-off keeps growing over
    // repeated failed starts until one succeeds or stop() is called.
    st.exits.clear();
    st.take_and_stop_running();
    st.set_phase(Phase::Starting);
    const std::uint64_t gen = ++st.generation;
    lk.unlock();
    try {
        platform::spawn_named("sorvi-dizudiv-start", [s = state_, spec, gen] { start_thread(s, spec, gen); },
                              "dizudiv: the start thread panicked")
            .detach();
    } catch (const std::exception& e) {
        // No thread: the phase must not stay starting.
        lk.lock();
        // The lock was free meanwhile; if another start or a stop took over, the phase is no
        // longer this call's to set.
        if (st.generation == gen) {
            platform::log::warn(kTarget, "dizudiv: the start thread could not be created ({})", e.what());
            st.fail_attempt(kDidNotStart);
        }
    }
}

// Forgets failures and the wanted spec as well, so the next ensure_started() is not held up by a
// back-off. It may block for about a second while the server shuts down.
void Sidecar::stop() {
    auto& st = *state_;
    std::lock_guard lk(st.mu);
    ++st.generation;
    st.take_and_stop_running();
    st.exits.clear();
    st.last_failure.reset();
    st.failures = 0;
    st.wanted.reset();
    st.set_phase(Phase::Stopped);
}

Phase Sidecar::phase() {
    auto& st = *state_;
    std::lock_guard lk(st.mu);
    if (st.phase != Phase::Ready) return st.phase;
    // The watching thread looks every 500 ms; until it notices an ended server, this already
    // reports Starting, since a restart is what normally follows.
    return st.child_ended() ? Phase::Starting : Phase::Ready;
}

std::optional<fs::path> Sidecar::address() {
    auto& st = *state_;
    std::lock_guard lk(st.mu);
    if (st.phase != Phase::Ready || !st.running) return std::nullopt;
    return st.running->socket;
}

// Waits only while the phase is Starting: Stopped and Failed return false at once, and a ready
// server gives true even with a zero timeout.
bool Sidecar::wait_ready(std::chrono::nanoseconds timeout) {
    auto& st = *state_;
    const auto deadline = st.clock->now() + timeout;
    std::unique_lock lk(st.mu);
    for (;;) {
        if (st.phase != Phase::Starting) return st.phase == Phase::Ready;
        const auto now = st.clock->now();
        if (now >= deadline) return false;
        // Short real waits, so that a simulated clock is followed too.
        st.cv.wait_for(lk, std::min<std::chrono::nanoseconds>(deadline - now, 20ms));
    }
}

std::mutex& Sidecar::request_lock() { return state_->request_mu; }
platform::Clock& Sidecar::clock() const { return *state_->clock; }

// The pid of the wrapper shell, which is the spawned child, not that of llama-server under it.
std::optional<pid_t> Sidecar::server_pid() {
    std::lock_guard lk(state_->mu);
    if (!state_->running) return std::nullopt;
    return state_->running->child->pid();
}

std::optional<fs::path> Sidecar::private_folder() {
    std::lock_guard lk(state_->mu);
    if (!state_->running) return std::nullopt;
    return state_->running->folder;
}

std::uint64_t Sidecar::generation() {
    std::lock_guard lk(state_->mu);
    return state_->generation;
}

}  // namespace polish::sidecar
