#pragma once
// The scriptable double of the child-process facility. FakeSpawner records
// every request and hands out FakeChild objects that never run a program:
// the test ends them (`FakeProcess::finish`), reads what the owner wrote to
// a piped stdin and writes the child's piped output. Waits are bounded by
// the spawner's clock, so a ManualClock drives time-outs in simulated time.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/base/clock.h"
#include "platform/system/process.h"

namespace platform::system {

// The shared state of one fake child: the test's handle on it.
class FakeProcess {
public:
    pid_t pid() const { return pid_; }
    const SpawnRequest& request() const { return request_; }

    // Ends the child with this status (its waits return it).
    void finish(ExitStatus status);
    bool finished() const;
    // Every signal sent to the child or its group, in order.
    std::vector<int> signals() const;
    // When set, only SIGKILL ends the child; by default SIGTERM, SIGINT and
    // SIGHUP end it too.
    void ignore_soft_signals(bool on);

    // The test's ends of the piped streams (empty when not piped or taken):
    // read what the owner wrote to stdin, write the child's output.
    Fd take_stdin_reader();
    Fd take_stdout_writer();
    Fd take_stderr_writer();

private:
    friend class FakeChild;
    friend class FakeSpawner;
    FakeProcess(pid_t pid, SpawnRequest request, std::shared_ptr<Clock> clock)
        : pid_(pid), request_(std::move(request)), clock_(std::move(clock)) {}
    std::optional<ExitStatus> wait_for(std::chrono::nanoseconds limit);
    bool signal(int sig, bool group);

    const pid_t pid_;
    const SpawnRequest request_;
    const std::shared_ptr<Clock> clock_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<ExitStatus> status_;
    bool reaped_ = false;
    bool ignore_soft_ = false;
    std::vector<int> signals_;
    Fd in_test_, out_test_, err_test_;    // the test's ends
    Fd in_owner_, out_owner_, err_owner_;  // the owner's ends
};

class FakeSpawner final : public Spawner {
public:
    explicit FakeSpawner(std::shared_ptr<Clock> clock = default_clock());

    std::expected<std::unique_ptr<Child>, std::error_code> spawn(const SpawnRequest& request) override;
    std::expected<void, std::error_code> spawn_detached(const SpawnRequest& request) override;

    // The next spawn (attached or detached) fails with this error.
    void fail_next(std::error_code error);
    // Children spawned from now on end at once with this status (absent:
    // they run until finished or killed).
    void exit_at_once(std::optional<ExitStatus> status);

    // Every attached child, in spawn order.
    std::vector<std::shared_ptr<FakeProcess>> processes() const;
    // Every detached request, in order.
    std::vector<SpawnRequest> detached() const;

private:
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mu_;
    pid_t next_pid_ = 40000;
    std::optional<std::error_code> fail_next_;
    std::optional<ExitStatus> exit_at_once_;
    std::vector<std::shared_ptr<FakeProcess>> processes_;
    std::vector<SpawnRequest> detached_;
};

}  // namespace platform::system
