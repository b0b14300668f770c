#pragma once
// The background transcription queue as history uses it: retries go in,
// waiting or running jobs are cancelled. The transcription manager's
// `TranscriptionJobQueue` implements it; history's tests use a double.
//
// What history relies on:
// - enqueue(id, retry): nothing when the id runs or waits already;
//   otherwise it joins `first_waiting` (retry) or `second_waiting` (file),
//   the jobs-active flag is set, and after the lock is released the job
//   event `queued` goes out, the tray is synchronised and the worker woken.
//   While an id waits or runs, its entry's recording is registered in
//   recordings::InUse so that the retention sweep leaves it alone.
// - cancel(id): every waiting occurrence of the id is removed and a running
//   job with the id is told to stop (its stop flag); when a waiting one was
//   removed, the job event `finished` goes out for it, after the model was
//   let go (nothing left and the tray idle) and the tray synchronised.
#include <cstdint>

namespace managers::transcription_jobs {

enum class JobKind { retry, file };

class JobQueue {
public:
    virtual ~JobQueue() = default;
    virtual void enqueue(std::int64_t entry_id, JobKind kind) = 0;
    virtual void cancel(std::int64_t entry_id) = 0;
};

}  // namespace managers::transcription_jobs
