/*
 * Keeps the line of meetings waiting for the job thread, saves their status and puts unfinished
 * ones back in line. An id goes in through enqueue, comes out through take_next and must be closed
 * with finish_job; cancel only leaves a mark that the running job has to look for. The queue and
 * the stop marks have a mutex each, and the two are not held together. At startup, and when a
 * waiting reason may have passed, meetings are read from disk, set to i_ko and queued again.
 */
#include "sorvi/mote/jobb.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <set>
#include <system_error>
#include <thread>

#include "platform/base/lifetime.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace fs = std::filesystem;

namespace sorvi::mote::jobb {

namespace {
bool folder_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}
}  // namespace

void update_meta(const MoteApp& app, const MoteMeta& meta) {
    auto data = data_dir(app);
    if (!data) return;
    auto dir = meeting_dir(*data, meta.id);
    if (!dir || !folder_exists(*dir)) return;
    MoteMeta copy = meta;
    std::expected<void, platform::FileError> written;
    {
        std::lock_guard lk(lagring::MEETING_FILE_LOCK);
        // Checked again under the lock, since the folder may have been deleted while this thread
        // waited for it.
        if (!folder_exists(*dir)) return;
        // Title, participants and folder come from disk, so an edit made while the job ran is not
        // overwritten by its older copy. If the file cannot be read, the caller's values are
        // written.
        if (auto disk = lagring::read_meta(*dir)) {
            copy.tittel = std::move(disk->tittel);
            copy.deltakere = std::move(disk->deltakere);
            copy.mappe = std::move(disk->mappe);
        }
        written = lagring::write_meta(*dir, copy);
    }
    // Sent after the lock is released, so a listener that needs the file lock does not wait on
    // this thread.
    if (written) {
        emit_changed(app, copy);
    } else {
        platform::log::warn(kTarget, "Meeting: metadata not saved ({})", written.error().message);
        emit_changed(app, meta);
    }
}

void report_progress(ProgressContext& ctx, double done, double all) {
    double pct = all > 0 ? done / all * 100.0 : 0.0;
    // Written as a negation so that NaN also becomes 0.
    if (!(pct > 0)) pct = 0;
    if (pct > 99) pct = 99;
    const auto p = static_cast<std::uint8_t>(std::floor(pct));
    std::lock_guard lk(ctx.mu);
    // Saves only steps of two or more: at 40, 41 is dropped and 42 goes through. A lower figure is
    // dropped too, except 0, and the first report gets through because the step is not yet
    // skriver.
    if (ctx.meta.status.steg == Steg::skriver && p != 0 && int(p) < std::min(255, int(ctx.meta.status.prosent) + 2))
        return;
    ctx.meta.status = Status::skriver(p);
    update_meta(ctx.app, ctx.meta);
}

}  // namespace sorvi::mote::jobb

namespace sorvi::mote::jobb {

namespace {

struct JobQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> ids;
    std::optional<std::string> working;
};
// Never destroyed: the job thread waits on it until the process ends, and a
// condition variable destroyed under a waiter blocks the exit.
JobQueue& queue() {
    static JobQueue* q = new JobQueue;
    return *q;
}

struct StopSet {
    std::mutex mu;
    std::set<std::string> ids;
};
StopSet& stop_set() {
    static StopSet* s = new StopSet;
    return *s;
}

}  // namespace

void enqueue(const std::string& id) {
    auto& q = queue();
    {
        std::lock_guard lk(q.mu);
        // An id already waiting or being worked on is not added again, so a meeting has at most
        // one place in line.
        if (q.working == id || std::find(q.ids.begin(), q.ids.end(), id) != q.ids.end()) return;
        q.ids.push_back(id);
    }
    q.cv.notify_one();
}

std::optional<std::string> take_next(const platform::CancellationToken& stop) {
    auto& q = queue();
    // The callback takes the mutex so that a cancel cannot fall between the waiter's check and its
    // sleep and be lost. sub is declared before lk, so it is destroyed after the mutex is free.
    auto sub = stop.on_cancel([&q] {
        std::lock_guard lk(q.mu);
        q.cv.notify_all();
    });
    std::unique_lock lk(q.mu);
    q.cv.wait(lk, [&] { return !q.ids.empty() || stop.is_cancelled(); });
    // Reached only after a cancel, since the wait otherwise ends with an id in line.
    if (q.ids.empty()) return std::nullopt;
    std::string id = std::move(q.ids.front());
    q.ids.pop_front();
    q.working = id;
    return id;
}

// Needed after each take_next: until then enqueue refuses the id. Removing the stop mark lets the
// same meeting run again later.
void finish_job(const std::string& id) {
    {
        std::lock_guard lk(queue().mu);
        queue().working.reset();
    }
    std::lock_guard lk(stop_set().mu);
    stop_set().ids.erase(id);
}

void cancel(const std::string& id) {
    {
        std::lock_guard lk(queue().mu);
        std::erase(queue().ids, id);
    }
    std::lock_guard lk(stop_set().mu);
    stop_set().ids.insert(id);
}

bool is_cancelled(const std::string& id) {
    std::lock_guard lk(stop_set().mu);
    return stop_set().ids.contains(id);
}

std::vector<std::string> queued() {
    std::lock_guard lk(queue().mu);
    return {queue().ids.begin(), queue().ids.end()};
}

std::optional<std::string> working_on() {
    std::lock_guard lk(queue().mu);
    return queue().working;
}

void reset_queue() {
    {
        std::lock_guard lk(queue().mu);
        queue().ids.clear();
        queue().working.reset();
    }
    std::lock_guard lk(stop_set().mu);
    stop_set().ids.clear();
}

// Root mean square per frame on a scale where 32768 is 1: a frame of constant 16384 gives 0.5. The
// last frame may be shorter and is divided by its own count, and no samples give no levels.
std::vector<float> frame_levels(std::span<const std::int16_t> samples) {
    std::vector<float> out;
    out.reserve((samples.size() + kFrame - 1) / kFrame);
    for (std::size_t at = 0; at < samples.size(); at += kFrame) {
        const std::size_t n = std::min(kFrame, samples.size() - at);
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double v = double(samples[at + i]) * (1.0 / 32768.0);
            sum += v * v;
        }
        out.push_back(float(std::sqrt(sum / double(n))));
    }
    return out;
}

bool dictation_gate(const std::string& id, const std::function<bool()>& dictating, platform::Clock& clock) {
    for (;;) {
        // Asked before the dictation, so a cancelled job gets false even while someone dictates;
        // the pause below sets how soon a cancel is noticed.
        if (is_cancelled(id)) return false;
        if (!dictating || !dictating()) return true;
        clock.sleep_for(std::chrono::milliseconds(200));
    }
}

// Changes meta in memory only; the caller has to save it. Removing a missing file is no error, so
// a meeting with one track is still marked. If either removal fails the flag stays false and a
// later call tries both again.
void delete_audio(const fs::path& meeting_dir, MoteMeta& meta) {
    if (meta.behold_lyd || meta.lyd_slettet) return;
    bool gone = true;
    for (auto name : {lagring::kMicTrack, lagring::kSystemTrack}) {
        std::error_code ec;
        fs::remove(meeting_dir / std::string(name), ec);
        if (ec) {
            gone = false;
            platform::log::warn(kTarget, "Meeting: audio not deleted ({}: {})", std::string(name), ec.message());
        }
    }
    if (gone) meta.lyd_slettet = true;
}

void wake_waiting_now(const MoteApp& app, const std::string& reason) {
    auto data = data_dir(app);
    if (!data) return;
    for (auto& m : list_meetings(*data)) {
        if (m.status.steg != Steg::venter || m.status.grunn != reason) continue;
        m.status = Status::i_ko();
        // Saved before it is queued; otherwise the job thread could start and have its newer
        // status overwritten by i_ko.
        update_meta(app, m);
        enqueue(m.id);
    }
}

void wake_waiting(const MoteApp& app, std::string reason) {
    platform::lifetime::spawn_work("meeting-wake", [app, reason = std::move(reason)] {
        try {
            wake_waiting_now(app, reason);
        } catch (...) {
            platform::log::error(kTarget, "Meeting: wake failed ({})", platform::current_exception_text());
        }
    });
}

void wake_timer(const MoteApp& app, std::function<bool()> signed_in, const platform::CancellationToken& stop,
                std::atomic<std::uint64_t>* passes) {
    auto& clock = app.clock_ref();
    for (std::uint64_t pass = 1;; ++pass) {
        // True means the stop token was cancelled during the sleep.
        if (clock.sleep_for(kWakeInterval, stop)) return;
        wake_waiting(app, "nett");
        // Waiting on sign-in is tried on passes 10, 20 and so on, and only if the callback says
        // the user is signed in.
        if (pass % 10 == 0 && signed_in && signed_in()) wake_waiting(app, "konto");
        if (passes) ++*passes;
    }
}

void startup_pass(const MoteApp& app, bool keep_audio) {
    auto data = data_dir(app);
    if (!data) return;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            app.clock_ref().system_now().time_since_epoch())
                            .count();
    for (auto& m : list_meetings(*data)) {
        auto dir = meeting_dir(*data, m.id);
        if (!dir) continue;
        switch (m.status.steg) {
            case Steg::tar_opp:
                // The recording was cut off, so the headers are repaired before open_audio reads
                // the length. 480000 samples at 16 kHz give 30 s.
                for (auto name : {lagring::kMicTrack, lagring::kSystemTrack}) repair_header(*dir / std::string(name));
                if (auto audio = open_audio(*dir)) m.varighet_s = double(audio->length) / 16000.0;
                [[fallthrough]];
            case Steg::i_ko:
            case Steg::skriver:
            case Steg::lager_referat:
            case Steg::venter:
                // Whatever step was reached, the meeting goes back in line.
                m.status = Status::i_ko();
                update_meta(app, m);
                enqueue(m.id);
                break;
            case Steg::feilet: {
                const auto& feil = m.status.feil;
                // A meeting too short to transcribe keeps its audio for the user.
                const bool tidy = feil == "stille" ||
                                  ((feil == "ingen_tale" || feil == "ingen_lyd") &&
                                   (m.nytt_forsok || now_ms - m.startet > kTidyAfterMs));
                // "stille" can go at once; no speech or no audio needs a retry or an age above
                // kTidyAfterMs. Other codes keep their audio, as do both the meeting's own setting
                // and keep_audio.
                if (!tidy || m.behold_lyd || m.lyd_slettet || keep_audio) break;
                delete_audio(*dir, m);
                update_meta(app, m);
                break;
            }
            case Steg::ferdig: break;
        }
    }
}

}  // namespace sorvi::mote::jobb
