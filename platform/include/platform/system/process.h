#pragma once
// Child processes. Every pipe end the process makes is close-on-exec, and a
// child gets only its own three standard streams (every other descriptor is
// closed in it), so no child holds an end of another child's pipes. A child
// starts with default signal dispositions and an empty signal mask, whatever
// the parent ignores or blocks.
//
// A started child is reaped by its owner, with or without a bound on the
// wait; it is signalled by pid only while it has not been reaped, so a
// recycled pid is never hit. A detached child is not ours to reap: it runs in
// a session of its own and is adopted by init.
//
// The Spawner interface has the Linux implementation (`process_spawner`) and
// a scriptable double (`FakeSpawner`, fake_process.h).
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::system {

// An owned file descriptor, closed with the object.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A pipe (read end, write end), both ends close-on-exec.
std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe();

// Writes all bytes, resuming after short and interrupted writes. A write
// that makes no progress fails with EIO.
std::expected<void, std::error_code> write_all(int fd, const void* data, std::size_t size);

// Reads until the end of the stream, resuming after interrupted reads.
std::expected<std::string, std::error_code> read_to_end(int fd);

// Ignores SIGPIPE for the whole process: a write to a pipe whose reader has
// gone then fails with EPIPE instead of killing the process.
void ignore_sigpipe();

// Holds the given signals back from the program's first instruction (call
// once, from the executable's .preinit_array, before any library's
// initialiser): one sent while the program still starts waits, pending,
// until its handler exists, instead of taking its default action. Threads
// started meanwhile inherit the held mask; children do not (see above).
void hold_signals_at_launch(const int* signals, int count) noexcept;
// Lets the held signals through again in the calling thread, pending ones
// first, those the program found blocked at launch too (its launcher blocks
// them before the exec). Does nothing when none were held.
void release_launch_signals() noexcept;

// How a child ended.
struct ExitStatus {
    int code = 0;    // the exit code, when signal is 0
    int signal = 0;  // the signal that ended it, 0 when it exited
    bool core_dumped = false;

    bool success() const { return signal == 0 && code == 0; }
    // "exit status: 2", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
    std::string to_string() const;
    static ExitStatus from_wait_status(int wait_status);
    bool operator==(const ExitStatus&) const = default;
};

// What the child's standard stream is connected to.
enum class Stdio : unsigned char {
    Null,     // /dev/null
    Inherit,  // the parent's own stream
    Pipe,     // a new pipe; the parent's end is taken from the Child
};

struct SpawnRequest {
    // The program; without a slash it is looked up in PATH when search_path is set.
    std::string program;
    std::vector<std::string> args{};    // after argv[0]
    std::optional<std::string> arg0{};  // argv[0]; the program when absent
    bool search_path = false;
    // The child's environment: the parent's own (without what the parent
    // set for itself only: inherited_environment, environment.h), or
    // exactly `environment` ("NAME=value" entries) when given; then each
    // change sets a variable (a value) or removes it (absent).
    std::optional<std::vector<std::string>> environment{};
    std::vector<std::pair<std::string, std::optional<std::string>>> env_changes{};
    std::optional<std::filesystem::path> cwd{};  // the parent's when absent
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Null;
    Stdio stderr_mode = Stdio::Null;
    // The child leads a new process group (its id is the child's pid), so
    // that kill_group reaches everything it starts.
    bool new_process_group = false;
};

// A started child. Its methods may be called from several threads: a kill
// from one thread while another waits is the intended use. Destroying a
// child that has not been reaped kills it (SIGKILL) and reaps it.
class Child {
public:
    virtual ~Child() = default;
    virtual pid_t pid() const = 0;

    // The parent's end of a piped stream; empty when it was not piped or was
    // taken before.
    virtual Fd take_stdin() = 0;
    virtual Fd take_stdout() = 0;
    virtual Fd take_stderr() = 0;

    // Reaps the child when it has ended; the recorded status afterwards.
    virtual std::optional<ExitStatus> try_wait() = 0;
    // Waits at most `limit` for the child to end; absent when it still runs
    // (or the wait failed).
    virtual std::optional<ExitStatus> wait_for(std::chrono::nanoseconds limit) = 0;
    // Waits without a bound; absent only when the wait failed.
    virtual std::optional<ExitStatus> wait() = 0;
    // The status once reaped.
    virtual std::optional<ExitStatus> status() const = 0;

    // Signals the child by pid; false when it has been reaped already or the
    // signal could not be sent.
    virtual bool kill(int signal = SIGKILL) = 0;
    // Signals the child's process group (new_process_group only), on the same terms.
    virtual bool kill_group(int signal = SIGKILL) = 0;
};

class Spawner {
public:
    virtual ~Spawner() = default;
    virtual std::expected<std::unique_ptr<Child>, std::error_code> spawn(const SpawnRequest& request) = 0;
    // Starts a child in a session of its own that is never reaped by us (init
    // adopts it), with every standard stream that is not Inherit on
    // /dev/null. Returns once the program has been executed (or failed to be).
    virtual std::expected<void, std::error_code> spawn_detached(const SpawnRequest& request) = 0;
};

// The real spawner.
Spawner& process_spawner();

// The path of the running executable (/proc/self/exe), read anew.
std::expected<std::filesystem::path, std::error_code> current_executable();
// The program as a user starts it: the launcher `vokra` beside the running
// executable when there is one (it runs `vokra-app` beside it), otherwise the
// running executable. What starts the program again names this one.
std::expected<std::filesystem::path, std::error_code> launch_executable();

}  // namespace platform::system
