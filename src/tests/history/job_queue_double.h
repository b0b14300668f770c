/*
 * A test plays the worker by hand: enqueue() only records work, and each run_next() takes one id,
 * calls the injected runner on the caller's own thread and reports how it went. One mutex guards
 * the queues, the running job, the file holds and the log. It is not recursive, so it is released
 * before the runner is called and before anything is logged or emitted. A runner may therefore
 * call enqueue() or cancel() on this same object, which is how a job can be stopped or followed
 * while it runs.
 */
#pragma once
// A double of the transcription manager's background job queue: the two
// waiting queues, the running job with its stop flag, enqueue, cancel and
// one round of the worker, with a scripted job runner and a scripted world
// (tray phase, tray synchronisation, model unloading). It follows the rules
// history relies on (see managers/transcription_jobs/job_queue.h).
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "managers/history/manager.h"
#include "managers/transcription_jobs/job_queue.h"
#include "recordings/in_use.h"

namespace history_test {

using managers::transcription_jobs::JobKind;

class JobQueueDouble final : public managers::transcription_jobs::JobQueue {
public:
    using StopFlag = std::shared_ptr<std::atomic<bool>>;
    // The job: transcribes the entry and stores its texts; an error is its text.
    using RunJob = std::function<std::expected<void, std::string>(std::int64_t id, const StopFlag& stop)>;

    JobQueueDouble(const managers::history::HistoryManager& history,
                   std::shared_ptr<platform::shell::EventEmitter> events, RunJob run)
        : history_(history), events_(std::move(events)), run_(std::move(run)) {}

    // What the world saw, in order: "queued:5", "running:5", "finished:5",
    // "failed:5:<error>", "sync", "unload".
    std::vector<std::string> seen() const {
        std::lock_guard lk(mu_);
        return seen_;
    }
    void clear_seen() {
        std::lock_guard lk(mu_);
        seen_.clear();
    }
    bool jobs_active() const { return jobs_active_.load(); }
    void set_dictating(bool on) { dictating_.store(on); }

    void enqueue(std::int64_t id, JobKind kind) override {
        {
            std::lock_guard lk(mu_);
            // An id waits at most once and never while it runs; a repeat returns without a log
            // line or an event. running_ keeps its last value after a job ends, so the id counts
            // only while running_stop_ is set.
            if ((running_stop_ && running_ == id) || waits(id)) return;
            (kind == JobKind::retry ? first_ : second_).push_back(id);
            // A failed lookup or a missing entry still leaves the id queued, only without a hold
            // on its file.
            if (auto e = history_.get_entry_by_id(id); e && *e) holds_.emplace(id, recordings::InUse((*e)->file_name));
            jobs_active_.store(true);
        }
        event(id, "queued");
        note("sync");
    }

    void cancel(std::int64_t id) override {
        bool removed = false, empty = false;
        {
            std::lock_guard lk(mu_);
            for (auto* q : {&first_, &second_}) {
                const auto before = q->size();
                std::erase(*q, id);
                removed |= q->size() != before;
            }
            // A running job is only asked to stop. Its hold stays and its end is reported by
            // run_next() once the runner returns.
            if (running_stop_ && running_ == id) running_stop_->store(true);
            if (removed && !(running_stop_ && running_ == id)) holds_.erase(id);
            // A running job counts as work, so cancelling the last waiting id does not log
            // "unload" while another job runs.
            empty = !running_stop_ && first_.empty() && second_.empty();
            jobs_active_.store(!empty);
        }
        // With only entry 5 queued and no dictation, cancelling it logs "unload", "sync",
        // "finished:5"; cancelling a running or unknown id logs nothing.
        if (!removed) return;
        if (empty && !dictating_.load()) note("unload");
        note("sync");
        event(id, "finished");
    }

    // One round of the worker; false when nothing waits.
    bool run_next() {
        std::int64_t id = 0;
        StopFlag stop = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lk(mu_);
            // Retries go before everything else: after enqueuing 1 normally and then 2 as a retry,
            // 2 runs first.
            auto& q = !first_.empty() ? first_ : second_;
            if (q.empty()) return false;
            id = q.front();
            q.pop_front();
            running_stop_ = stop;
            running_ = id;
        }
        event(id, "running");
        const auto result = run_(id, stop);
        bool empty = false;
        {
            std::lock_guard lk(mu_);
            running_stop_.reset();
            if (!waits(id)) holds_.erase(id);
            empty = first_.empty() && second_.empty();
            jobs_active_.store(!empty);
        }
        if (empty && !dictating_.load()) note("unload");
        note("sync");
        // The local copy of the flag outlives the reset above. A stopped job ends as "finished"
        // even when its runner returned an error.
        if (result || stop->load())
            event(id, "finished");
        else
            event(id, "failed", result.error());
        return true;
    }

private:
    bool waits(std::int64_t id) const {
        return std::find(first_.begin(), first_.end(), id) != first_.end() ||
               std::find(second_.begin(), second_.end(), id) != second_.end();
    }
    void note(std::string what) {
        std::lock_guard lk(mu_);
        seen_.push_back(std::move(what));
    }
    void event(std::int64_t id, const std::string& status, const std::string& error = {}) {
        // An error adds a third part, as in "failed:5:no model"; the emitted payload leaves the
        // error text out.
        note(status + ":" + std::to_string(id) + (error.empty() ? "" : ":" + error));
        if (events_) events_->emit("transcription-job", nlohmann::json{{"entry_id", id}, {"status", status}});
    }

    const managers::history::HistoryManager& history_;
    std::shared_ptr<platform::shell::EventEmitter> events_;
    RunJob run_;
    mutable std::mutex mu_;
    std::deque<std::int64_t> first_, second_;
    // Set exactly while a job runs.
    StopFlag running_stop_;
    std::int64_t running_ = 0;
    std::multimap<std::int64_t, recordings::InUse> holds_;
    std::atomic<bool> jobs_active_{false};
    std::atomic<bool> dictating_{false};
    std::vector<std::string> seen_;
};

}  // namespace history_test
