#pragma once
// Background transcription of stored recordings: imported audio files and
// retries of stored entries wait in two queues (retries first) and run one
// at a time on the thread "transcription-jobs", each reporting its progress
// as "transcription-job". A job gives way to dictation: it waits while one
// is active, and a piece a starting dictation cancelled is run again (at
// most three runs). The text comes from the cloud or from the local model,
// is post-processed when the entry asks for it, and replaces the entry's.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managers/history/entry.h"
#include "managers/transcription_jobs/job_queue.h"
#include "platform/base/cancellation.h"
#include "platform/shell/events_fwd.h"
#include "recordings/in_use.h"
#include "settings/app_settings.h"
#include "user_errors/user_errors.h"

namespace managers::transcription {
class TranscriptionManager;
}

namespace managers::transcription_jobs {

inline constexpr std::string_view kJobsTarget = "orvik_app_lib::managers::transcription_jobs";
inline constexpr std::string_view kJobTarget = "orvik_app_lib::managers::transcription::job";

using managers::history::HistoryEntry;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The history as the jobs use it.
class JobHistory {
public:
    virtual ~JobHistory() = default;
    virtual std::filesystem::path recordings_dir() const = 0;
    virtual std::expected<std::optional<HistoryEntry>, std::string> get_entry_by_id(std::int64_t id) const = 0;
    // A new entry for an imported file: not saved, no text, zero counters.
    virtual std::expected<HistoryEntry, std::string> save_import(const std::string& file_name, std::int64_t unix_s,
                                                                 const std::string& source_name) const = 0;
    virtual std::expected<void, std::string> update_transcription(std::int64_t id, std::string text,
                                                                  std::optional<std::string> post_processed,
                                                                  std::optional<std::string> prompt) const = 0;
};

// One cloud answer: its text and its kind marker (0 and 1 choose the
// after-cloud clean-up, 2 means nothing is to be kept).
struct CloudPiece {
    std::string text;
    int kind = 0;
};

// The cloud service as a job uses it; errors are the error's code text.
class JobCloud {
public:
    virtual ~JobCloud() = default;
    virtual void fresh_access_token() = 0;
    virtual std::expected<void, std::string> connect() = 0;
    // Pieces of at most 600 s, cut at quiet places.
    virtual std::vector<std::vector<float>> split_long_take(const std::vector<float>& samples) = 0;
    virtual std::expected<CloudPiece, std::string> transcribe_piece(const std::vector<float>& piece) = 0;
    virtual std::string after_cloud(const std::string& text, int kind) = 0;
};

// What the jobs reach of the application.
struct JobWorld {
    std::shared_ptr<transcription::TranscriptionManager> manager;
    std::shared_ptr<JobHistory> history;
    std::shared_ptr<JobCloud> cloud;  // none: the cloud route is never taken
    platform::shell::EventEmitter* events = nullptr;
    // The tray's state byte: 0 idle, 1 recording, 2 transcribing.
    std::function<std::uint8_t()> tray_state;
    std::function<void()> sync_tray;
    // The post-processing step: (final text, post-processed text, prompt).
    std::function<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>(
        const std::string& text, const settings::AppSettings& settings, bool requested)>
        post_process;
};

// A placeholder take: at least 11 bytes, "orvik-" ... "-venter.wav".
bool is_waiting_recording(std::string_view file_name);
// Deletes the file; a missing file is fine, another failure is logged.
void remove_file_quietly(const std::filesystem::path& path);
// A plain file name inside the recordings folder (no separator, not "." or
// ".."): the only names a job joins to the folder.
bool is_plain_file_name(std::string_view name);
std::size_t count_paragraphs(const std::vector<std::string>& paragraphs);
std::string join_paragraphs(const std::vector<std::string>& paragraphs);

class TranscriptionJobQueue final : public JobQueue {
public:
    explicit TranscriptionJobQueue(JobWorld world);
    ~TranscriptionJobQueue() override;

    void enqueue(std::int64_t entry_id, JobKind kind) override;
    void cancel(std::int64_t entry_id) override;

    // The blocking body of transcribe_file: the imported file as a new
    // entry, queued; or why not, with the failure's own text.
    struct ImportError {
        user_errors::ImportFailure kind = user_errors::ImportFailure::NotKept;
        std::string text;
    };
    std::expected<HistoryEntry, ImportError> import_file(const std::filesystem::path& path);

    // The worker thread's body; returns once `stop` is cancelled.
    void worker_loop(const platform::CancellationToken& stop);
    // One job from the queues, if any waits (for tests and the loop).
    bool run_next();
    // Starts the thread "transcription-jobs"; stopped and joined on drop.
    void start();

    // One job's run; success also for a cancelled job.
    std::expected<void, std::string> run_job(std::int64_t entry_id, const CancelFlag& cancel);

    bool jobs_pending() const { return pending_.load(); }

private:
    bool waits(std::int64_t id) const;
    void emit(std::int64_t id, int state, std::uint8_t percent = 0, std::string error = {});
    bool wait_for_dictation(const CancelFlag& cancel);
    std::expected<std::string, std::string> local_text(const std::vector<float>& samples, std::int64_t id,
                                                       const CancelFlag& cancel);
    std::expected<std::optional<std::string>, std::string> cloud_text(const std::vector<float>& samples,
                                                                      bool local_available, const CancelFlag& cancel,
                                                                      bool& cancelled);

    JobWorld world_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::int64_t> priority_, normal_;
    std::optional<std::pair<CancelFlag, std::int64_t>> current_;
    std::multimap<std::int64_t, recordings::InUse> holds_;
    std::atomic<bool> pending_{false};
    platform::CancellationToken stop_;
    std::thread thread_;
};

}  // namespace managers::transcription_jobs
