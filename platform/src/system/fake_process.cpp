/*
 * Imitates child processes for tests without starting any. FakeSpawner hands the owner a FakeChild
 * and keeps the matching FakeProcess for the test, and the two share one state under its mutex.
 * Each piped stream is a real pipe with one end on either side. The process ends when the test
 * calls finish or a fatal signal arrives, and the owner learns of it by waiting.
 */
#include "platform/system/fake_process.h"

#include <cerrno>

namespace platform::system {

class FakeChild final : public Child {
public:
    explicit FakeChild(std::shared_ptr<FakeProcess> p) : p_(std::move(p)) {}
    ~FakeChild() override {
        // status() stays empty until a wait has seen the end, so a child that finished unnoticed
        // comes here too. SIGKILL can't be ignored, so the wait then finds a status and marks the
        // child as reaped.
        if (!status()) {
            kill(SIGKILL);
            wait_for(std::chrono::seconds(2));
        }
    }

    pid_t pid() const override { return p_->pid_; }
    Fd take_stdin() override { return take(p_->in_owner_); }
    Fd take_stdout() override { return take(p_->out_owner_); }
    Fd take_stderr() override { return take(p_->err_owner_); }
    std::optional<ExitStatus> try_wait() override { return p_->wait_for(std::chrono::nanoseconds::zero()); }
    std::optional<ExitStatus> wait_for(std::chrono::nanoseconds limit) override { return p_->wait_for(limit); }
    // The largest duration stands for no limit in FakeProcess::wait_for.
    std::optional<ExitStatus> wait() override { return p_->wait_for(std::chrono::nanoseconds::max()); }
    std::optional<ExitStatus> status() const override {
        std::lock_guard lk(p_->mu_);
        // As with a real child, the exit status shows only after a wait has collected it.
        return p_->reaped_ ? p_->status_ : std::nullopt;
    }
    bool kill(int signal) override { return p_->signal(signal, false); }
    // Without a process group of its own, the request fails and no signal is recorded.
    bool kill_group(int signal) override { return p_->request_.new_process_group && p_->signal(signal, true); }

private:
    Fd take(Fd& fd) {
        std::lock_guard lk(p_->mu_);
        return std::move(fd);
    }
    std::shared_ptr<FakeProcess> p_;
};

void FakeProcess::finish(ExitStatus status) {
    {
        std::lock_guard lk(mu_);
        // The first end counts: a later finish or signal can't replace the status.
        if (status_) return;
        status_ = status;
        // A process that ends closes its side of every pipe.
        in_test_.reset();
        out_test_.reset();
        err_test_.reset();
    }
    cv_.notify_all();
}

bool FakeProcess::finished() const {
    std::lock_guard lk(mu_);
    return status_.has_value();
}

std::vector<int> FakeProcess::signals() const {
    std::lock_guard lk(mu_);
    return signals_;
}

void FakeProcess::ignore_soft_signals(bool on) {
    std::lock_guard lk(mu_);
    ignore_soft_ = on;
}

Fd FakeProcess::take_stdin_reader() {
    std::lock_guard lk(mu_);
    return std::move(in_test_);
}

Fd FakeProcess::take_stdout_writer() {
    std::lock_guard lk(mu_);
    return std::move(out_test_);
}

Fd FakeProcess::take_stderr_writer() {
    std::lock_guard lk(mu_);
    return std::move(err_test_);
}

// The status is looked at before the limit, so try_wait with a limit of zero still collects a
// process that has ended, and otherwise returns at once.
std::optional<ExitStatus> FakeProcess::wait_for(std::chrono::nanoseconds limit) {
    const auto start = clock_->now();
    const bool unbounded = limit == std::chrono::nanoseconds::max();
    std::unique_lock lk(mu_);
    for (;;) {
        if (status_) {
            reaped_ = true;
            return status_;
        }
        if (!unbounded && clock_->now() - start >= limit) return std::nullopt;
        // The limit is measured on clock_, which need not follow real time. Short waits let the
        // loop look at that clock again even when nobody notifies.
        cv_.wait_for(lk, std::chrono::milliseconds(1));
    }
}

bool FakeProcess::signal(int sig, bool group) {
    bool ends = false;
    {
        std::lock_guard lk(mu_);
        // A reaped process no longer exists for its owner. One that has ended but isn't reaped
        // still accepts signals, as a zombie does.
        if (reaped_) return false;
        // Signals to the group are stored as negative numbers, so SIGTERM (15) appears as -15.
        signals_.push_back(group ? -sig : sig);
        ends = !status_ && (sig == SIGKILL || (!ignore_soft_ && (sig == SIGTERM || sig == SIGINT || sig == SIGHUP)));
    }
    // finish locks mu_ itself, so it has to be called after the block above has released it.
    if (ends) finish(ExitStatus{.signal = sig});
    return true;
}

FakeSpawner::FakeSpawner(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

namespace {

// Gives the owner and the test the two ends of one piped stream.
std::expected<void, std::error_code> connect(Stdio mode, bool owner_writes, Fd& owner, Fd& test) {
    if (mode != Stdio::Pipe) return {};
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    // The first end of the pipe reads and the second writes. For stdin the owner gets the writing
    // end, for stdout and stderr the reading one.
    owner = owner_writes ? std::move(p->second) : std::move(p->first);
    test = owner_writes ? std::move(p->first) : std::move(p->second);
    return {};
}

}  // namespace

std::expected<std::unique_ptr<Child>, std::error_code> FakeSpawner::spawn(const SpawnRequest& request) {
    std::shared_ptr<FakeProcess> p;
    std::optional<ExitStatus> at_once;
    {
        std::lock_guard lk(mu_);
        // Taking the error out clears it, so it fails just one spawn, whether attached or
        // detached.
        if (auto e = std::exchange(fail_next_, std::nullopt)) return std::unexpected(*e);
        p.reset(new FakeProcess(next_pid_++, request, clock_));
        at_once = exit_at_once_;
        processes_.push_back(p);
    }
    if (auto st = connect(request.stdin_mode, true, p->in_owner_, p->in_test_); !st) return std::unexpected(st.error());
    if (auto st = connect(request.stdout_mode, false, p->out_owner_, p->out_test_); !st)
        return std::unexpected(st.error());
    if (auto st = connect(request.stderr_mode, false, p->err_owner_, p->err_test_); !st)
        return std::unexpected(st.error());
    // Comes after the pipes are connected, so that finish closes the test's ends and the owner
    // reads end of file.
    if (at_once) p->finish(*at_once);
    return std::make_unique<FakeChild>(p);
}

std::expected<void, std::error_code> FakeSpawner::spawn_detached(const SpawnRequest& request) {
    std::lock_guard lk(mu_);
    if (auto e = std::exchange(fail_next_, std::nullopt)) return std::unexpected(*e);
    detached_.push_back(request);
    return {};
}

void FakeSpawner::fail_next(std::error_code error) {
    std::lock_guard lk(mu_);
    fail_next_ = error;
}

// Unlike the error of fail_next, this holds for every later spawn until it is set again. nullopt
// turns it off.
void FakeSpawner::exit_at_once(std::optional<ExitStatus> status) {
    std::lock_guard lk(mu_);
    exit_at_once_ = status;
}

std::vector<std::shared_ptr<FakeProcess>> FakeSpawner::processes() const {
    std::lock_guard lk(mu_);
    return processes_;
}

std::vector<SpawnRequest> FakeSpawner::detached() const {
    std::lock_guard lk(mu_);
    return detached_;
}

}  // namespace platform::system
