#pragma once
// The meeting job's side of the store (the one save of a meeting's
// metadata, the transcription progress), the job queue with the stop set,
// the wake of waiting meetings and the start-up pass.
//
// A meeting id is in at most one place at a time: in the queue or being
// worked on, so it is never worked on twice at once. The queue's lock and
// the stop set's lock are never held together, nor with another lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "platform/base/cancellation.h"
#include "sorvi/mote/spor.h"

#include "sorvi/mote/mote.h"

namespace sorvi::mote::jobb {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::mote::jobb";

// Saves the record under MEETING_FILE_LOCK, keeping the `tittel`,
// `deltakere` and `mappe` the file on disk holds (the user's edits), then
// sends "sorvi-mote". Does nothing when the data folder, a valid id or the
// meeting folder is missing (checked again under the lock), so a meeting
// removed while its job runs is not brought back. A failed write is logged
// and the caller's record is still announced.
void update_meta(const MoteApp& app, const MoteMeta& meta);

// The transcription's progress callback: the application and the record
// behind a lock of its own. The order is always this lock, then the
// meeting-file lock.
struct ProgressContext {
    MoteApp app;
    std::mutex mu;
    MoteMeta meta;
};

// Saves `skriver` with done / all × 100 (cut, within 0 to 99), unless the
// status is `skriver` already and the new share is neither 0 nor at least
// two points above the saved one.
void report_progress(ProgressContext& ctx, double done, double all);

// ---- the queue ----------------------------------------------------------

// Appends the id unless it is queued or being worked on already.
void enqueue(const std::string& id);
// The job thread's next id, which becomes the one worked on; blocks while
// the queue is empty, or until `stop` is cancelled (then none).
std::optional<std::string> take_next(const platform::CancellationToken& stop = {});
// After every job (also an early end or a panic): nothing is worked on, and
// the id leaves the stop set.
void finish_job(const std::string& id);
// The delete command: takes every occurrence of the id out of the queue,
// then puts it into the stop set.
void cancel(const std::string& id);
bool is_cancelled(const std::string& id);
// For the status query and tests: the queued ids in order, and the one
// worked on.
std::vector<std::string> queued();
std::optional<std::string> working_on();
// Empties the queue and the stop set (tests).
void reset_queue();

// ---- the audio ----------------------------------------------------------

inline constexpr std::size_t kFrame = 480;  // 30 ms
// The root mean square of each 480-sample frame (the last one over what it
// holds), on the scale where 32,768 is 1.0.
std::vector<float> frame_levels(std::span<const std::int16_t> samples);

// The local minutes builder's check before each model call: false once the
// meeting was deleted; while `dictating` says a dictation records or is
// being transcribed, waits 200 ms at a time on the clock.
bool dictation_gate(const std::string& id, const std::function<bool()>& dictating, platform::Clock& clock);

// Removes both tracks unless the record keeps its audio or has lost it
// already; `lyd_slettet` is set only when both files are gone (a missing
// one counts as gone). Otherwise it warns and leaves it to the next
// start-up's tidy.
void delete_audio(const std::filesystem::path& meeting_dir, MoteMeta& meta);

// ---- waking and start-up --------------------------------------------------

// Every meeting waiting (`venter`) for `reason` ("nett", "konto") goes back
// to `i_ko` and into the queue; runs on a short thread of its own.
void wake_waiting(const MoteApp& app, std::string reason);
// The same, on the caller's thread.
void wake_waiting_now(const MoteApp& app, const std::string& reason);

inline constexpr std::chrono::seconds kWakeInterval{60};
inline constexpr std::int64_t kTidyAfterMs = 604'800'000;  // 7 days

// The body of "sorvi-mote-vekk": every 60 s wakes "nett"; every tenth time
// also "konto" when `signed_in` says the account holds a stored sign-in.
// Ends when `stop` is cancelled; `passes`, when given, counts the passes done.
void wake_timer(const MoteApp& app, std::function<bool()> signed_in, const platform::CancellationToken& stop,
                std::atomic<std::uint64_t>* passes = nullptr);

// The start-up pass over every meeting, newest first: a meeting left
// recording has its track headers brought up to its data and its
// `varighet_s` set from the longer track; every unfinished one goes back to
// `i_ko` and into the queue; the audio of failed meetings that no retry
// will need is deleted, unless the meeting or the setting (`keep_audio`)
// keeps it.
void startup_pass(const MoteApp& app, bool keep_audio);

}  // namespace sorvi::mote::jobb
