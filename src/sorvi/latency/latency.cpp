/*
 * Times each dictation from key press to pasted text and turns the instants into log lines, a
 * rotating JSONL file and an aggregate summary. A record is opened under an id, collects marks
 * while in open_, and is closed with an outcome; a typed one still waiting for its paste receipt
 * is parked until the receipt, a settle call or the next dictation ends it. Finishing converts
 * instants to milliseconds relative to key-up. The shared state is guarded by mu_, and finished
 * records are gathered under the lock but written after its release, because write_record() takes
 * the lock itself.
 */
#include "sorvi/latency/latency.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include "json/salvage.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/settings/patch_command.h"
#include "version.h"

namespace sorvi::latency {

namespace fs = std::filesystem;
using strict_json::Ordered;

namespace {

constexpr std::string_view kTarget = "orvik_app_lib::sorvi::latency";
// Bounds the records held in memory, which are also the ones the summary is computed from.
constexpr std::size_t kRecent = 500;
constexpr std::uint64_t kRotateLines = 2000;
// Thirty days in milliseconds: 30 × 24 × 3600 × 1000.
constexpr std::int64_t kKeepMs = 2'592'000'000;
// Cap on the receipts stored per record; later ones are dropped, so a long run of receipts cannot
// grow a record without bound.
constexpr std::size_t kReceipts = 32;

// Describes an optional enum member, reading and writing it through LatencyField<E> instead of the
// default codec that SJ_FIELD picks.
template <class E>
constexpr auto en(std::string_view key, std::optional<E> Record::*m) {
    return strict_json::field<LatencyField<E>>(key, m);
}

}  // namespace

STRICT_JSON_RECORD(Marks, SJ_FIELD(key_down), SJ_FIELD(overlay_visible), SJ_FIELD(mic_first_sample),
                   SJ_FIELD(first_speech), SJ_FIELD(key_up), SJ_FIELD(stop_called), SJ_FIELD(samples_ready),
                   SJ_FIELD(sky_sent), SJ_FIELD(asr_done), SJ_FIELD(text_done), SJ_FIELD(polish_done),
                   SJ_FIELD(chord_injected), SJ_FIELD(paste_read), SJ_FIELD(history_done))
STRICT_JSON_RECORD(Chunk, SJ_FIELD(cut), SJ_FIELD(done))
STRICT_JSON_RECORD(Record, SJ_FIELD(v), SJ_FIELD(at_unix_ms), SJ_FIELD(app_version), SJ_FIELD(model_id),
                   SJ_FIELD(backend), SJ_FIELD(device), en("tier", &R::tier), SJ_FIELD(marks), SJ_FIELD(chunks),
                   SJ_FIELD(audio_s), SJ_FIELD(kept_speech_s), SJ_FIELD(words_per_speech_s), en("mode", &R::mode),
                   en("lock_method", &R::lock_method), en("language", &R::language), SJ_FIELD(chunks_total),
                   SJ_FIELD(chunks_before_key_up), SJ_FIELD(tail_s), en("tail_kind", &R::tail_kind),
                   SJ_FIELD(runaway_guard_fired), SJ_FIELD(truncation_guard_fired),
                   SJ_FIELD(possible_content_loss_flags), SJ_FIELD(warm_up_ran), SJ_FIELD(idle_s_before),
                   SJ_FIELD(model_load_ms), SJ_FIELD(model_loads_in_session), SJ_FIELD(worker_restarted),
                   en("level", &R::level), en("style", &R::style), en("app_category", &R::app_category),
                   en("polish_outcome", &R::polish_outcome), en("paste_outcome", &R::paste_outcome),
                   SJ_FIELD(join_space_added), SJ_FIELD(esc_after_key_up), SJ_FIELD(mis_press_cancel),
                   SJ_FIELD(synthetic), en("outcome", &R::outcome))

std::optional<double>& Marks::operator[](Mark m) {
    // Casting const away is sound here because this overload runs on a non-const object; it keeps
    // the mark table in one place.
    return const_cast<std::optional<double>&>(std::as_const(*this)[m]);
}

// The table is indexed by the numeric value of Mark, so its order must follow the enum. A mark
// added to the enum but not here would leave a null pointer to be dereferenced.
const std::optional<double>& Marks::operator[](Mark m) const {
    const std::optional<double>* all[kMarkCount] = {&key_down,      &overlay_visible, &mic_first_sample, &first_speech,
                                                    &key_up,        &stop_called,     &samples_ready,    &sky_sent,
                                                    &asr_done,      &text_done,       &polish_done,      &chord_injected,
                                                    &paste_read,    &history_done};
    return *all[static_cast<std::size_t>(m)];
}

// Gives the JSON without a line end; the writer adds the newline.
std::string record_line(const Record& r) { return strict_json::dump(strict_json::write(r)); }

// Gives nothing for text that does not parse, is no object, repeats a key or does not fit Record.
// Pruning takes that empty result as the sign of a damaged line.
std::optional<Record> read_record_line(std::string_view line) {
    strict_json::ParseOptions opt;
    opt.refuse_duplicates = true;
    auto v = strict_json::parse(line, opt);
    if (!v || !v->is_object()) return std::nullopt;
    auto r = strict_json::read<Record>(*v);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Lower bounds belong to the bucket they open: 4.99 s is Under5s, 5.0 s is From5To10s and 120 s is
// Over120s.
LengthBucket bucket_of(double s) {
    if (s < 5) return LengthBucket::Under5s;
    if (s < 10) return LengthBucket::From5To10s;
    if (s < 30) return LengthBucket::From10To30s;
    if (s < 60) return LengthBucket::From30To60s;
    if (s < 120) return LengthBucket::From60To120s;
    return LengthBucket::Over120s;
}

// Names used in the summary, listed in enum order because the bucket's value is the index.
std::string_view bucket_name(LengthBucket b) {
    constexpr std::string_view names[] = {"under5s",      "from5_to10s",   "from10_to30s",
                                          "from30_to60s", "from60_to120s", "over120s"};
    return names[static_cast<int>(b)];
}

// Spelling for the slow-dictation log line; the same enum order applies.
std::string_view bucket_display_name(LengthBucket b) {
    constexpr std::string_view names[] = {"Under5s", "From5To10s", "From10To30s", "From30To60s", "From60To120s", "Over120s"};
    return names[static_cast<int>(b)];
}

namespace {

struct Stage {
    std::string_view name;
    Mark from, to;
};
// The stages form a chain in which one ends where the next begins, so with all marks present they
// add up to the time from key-up to paste read. The names double as keys in the summary.
constexpr Stage kStages[] = {
    {"key_up_to_stop", Mark::KeyUp, Mark::StopCalled},         {"stop_to_samples", Mark::StopCalled, Mark::SamplesReady},
    {"samples_to_asr", Mark::SamplesReady, Mark::AsrDone},     {"asr_to_text", Mark::AsrDone, Mark::TextDone},
    {"text_to_chord", Mark::TextDone, Mark::ChordInjected},    {"chord_to_read", Mark::ChordInjected, Mark::PasteRead},
};

// Missing when either end was not marked. The result is negative if the marks came in the opposite
// order.
std::optional<double> stage_value(const Record& r, const Stage& s) {
    const auto &a = r.marks[s.from], &b = r.marks[s.to];
    if (!a || !b) return std::nullopt;
    return *b - *a;
}

// The list gives priority, not time order: the first mark present wins, even if a later one in the
// list happened earlier.
std::optional<double> first_of(const Record& r, std::initializer_list<Mark> marks) {
    for (Mark m : marks)
        if (r.marks[m]) return r.marks[m];
    return std::nullopt;
}

// Decides which records count as timings. Cancelled, empty, silent, abandoned and synthetic ones
// would distort the figures, while a failed dictation still made the user wait.
bool measured(const Record& r) {
    return !r.synthetic && (r.outcome == LatencyOutcome::Typed || r.outcome == LatencyOutcome::Failed);
}

// Negative times are shown as 0 and a missing mark as "-".
std::string whole_ms(std::optional<double> v) {
    if (!v) return "-";
    return fmt::format("{}", static_cast<long long>(std::llround(std::max(*v, 0.0))));
}

}  // namespace

// Marks are already relative to the reference, so the last one reached is itself the total.
// Example: 12 s of audio with paste_read at 1700 ms exceeds the 1600 ms limit and is reported in
// bucket From10To30s with its longest stage. At exactly 1600 ms nothing is reported.
std::optional<std::string> slow_line(const Record& r) {
    if (!measured(r)) return std::nullopt;
    const auto total = first_of(r, {Mark::PasteRead, Mark::ChordInjected, Mark::TextDone});
    if (!total) return std::nullopt;
    const LengthBucket b = bucket_of(r.audio_s);
    // Recordings of 60 s and more are allowed 2400 ms.
    const double limit = (b == LengthBucket::From60To120s || b == LengthBucket::Over120s) ? 2400 : 1600;
    if (!(*total > limit)) return std::nullopt;
    const Stage* slowest = nullptr;
    double slowest_ms = 0;
    for (const auto& s : kStages) {
        const auto v = stage_value(r, s);
        // With >=, a tie goes to the later stage. The first stage that has a value is taken
        // whatever its size, so a negative one can stand until a larger follows.
        if (v && (!slowest || *v >= slowest_ms)) slowest = &s, slowest_ms = *v;
    }
    const long long t = std::llround(*total);
    if (!slowest) return fmt::format("Slow dictation: {} ms in bucket {}", t, bucket_display_name(b));
    return fmt::format("Slow dictation: {} ms in bucket {}; slowest stage {} {} ms", t, bucket_display_name(b),
                       slowest->name, std::llround(slowest_ms));
}

// Unlike slow_line(), this has no threshold. The numbers are times since the reference, not stage
// lengths, so they normally grow from left to right.
std::optional<std::string> timing_line(const Record& r) {
    if (!measured(r)) return std::nullopt;
    return fmt::format("latens: slipp→opptak_stoppet {} ms, →sendt {}, →svar {}, →limt_inn {}, totalt {} (lyd {:.1f} s{})",
                       whole_ms(r.marks.samples_ready), whole_ms(r.marks.sky_sent),
                       whole_ms(first_of(r, {Mark::AsrDone, Mark::TextDone})), whole_ms(r.marks.chord_injected),
                       whole_ms(first_of(r, {Mark::PasteRead, Mark::ChordInjected, Mark::TextDone})), r.audio_s,
                       r.outcome == LatencyOutcome::Failed ? ", feilet" : "");
}

// A last line without a newline counts too: "a\nb" gives 2 and "a\n" gives 1. A file that cannot
// be opened gives 0, which suits a log not yet created.
std::uint64_t count_lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    std::uint64_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// ---- finishing -------------------------------------------------------------

namespace {

// Subtracts the earlier instant from the later and puts the sign back at the end. Whole seconds
// and the remainder are converted separately: a key-down 1.25 s before the reference becomes
// -(1000 + 250) = -1250 ms.
double ms_from(Instant reference, Instant at) {
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(at >= reference ? at - reference : reference - at);
    const double ms = static_cast<double>(d.count() / 1'000'000'000) * 1000.0 +
                      static_cast<double>(d.count() % 1'000'000'000) / 1'000'000.0;
    return at >= reference ? ms : -ms;
}

// Finds the earliest receipt at or after `from`, whatever order they were stored in. Receipts
// before the chord belong to some other read and are passed over.
std::optional<Instant> first_receipt_from(const std::vector<Instant>& receipts, Instant from) {
    std::optional<Instant> best;
    for (auto t : receipts)
        if (t >= from && (!best || t < *best)) best = t;
    return best;
}

// Zero point of the record's times: key-up, else the stop call, else key-down. open_record()
// always sets key-down, so the throw marks a broken invariant, not an ordinary case.
Instant reference_of(const OpenRecord& o) {
    const auto& at = o.at;
    if (at[static_cast<int>(Mark::KeyUp)]) return *at[static_cast<int>(Mark::KeyUp)];
    if (at[static_cast<int>(Mark::StopCalled)]) return *at[static_cast<int>(Mark::StopCalled)];
    if (!at[static_cast<int>(Mark::KeyDown)]) throw std::logic_error("a record always has a key-down");
    return *at[static_cast<int>(Mark::KeyDown)];
}

}  // namespace

// Consumes the open record, hence the && qualifier. The paste read is settled first, because both
// the mark conversion and the paste outcome below depend on it.
Record OpenRecord::finish(LatencyOutcome outcome) && {
    auto& read = at[static_cast<int>(Mark::PasteRead)];
    const auto& chord = at[static_cast<int>(Mark::ChordInjected)];
    // With the chord at 100 ms and receipts at 90 and 130 ms, the paste read becomes 130 ms.
    if (!read && chord) read = first_receipt_from(receipts, *chord);
    const Instant ref = reference_of(*this);
    Record r = std::move(record);
    for (std::size_t i = 0; i < kMarkCount; ++i)
        if (at[i]) r.marks[static_cast<Mark>(i)] = ms_from(ref, *at[i]);
    r.chunks.clear();
    for (const auto& [cut, done] : chunk_at)
        r.chunks.push_back({cut ? std::optional(ms_from(ref, *cut)) : std::nullopt,
                            done ? std::optional(ms_from(ref, *done)) : std::nullopt});
    // Zero means no piece count was reported, so the number of chunk slots stands in for it.
    if (r.chunks_total == 0) r.chunks_total = static_cast<std::uint32_t>(r.chunks.size());
    // An outcome set earlier is kept. Otherwise a paste read means Ok, no chord at all means
    // Legacy, and a chord that was not answered means NoReceipt.
    if (outcome == LatencyOutcome::Typed && !r.paste_outcome)
        r.paste_outcome = read ? PasteOutcome::Ok : !chord ? PasteOutcome::Legacy : PasteOutcome::NoReceipt;
    // A cancel counts as after key-up only if the key-up mark was set by then.
    if (outcome == LatencyOutcome::Cancelled) r.esc_after_key_up = at[static_cast<int>(Mark::KeyUp)].has_value();
    r.outcome = outcome;
    return r;
}

// ---- the state -------------------------------------------------------------

Latency::Latency(std::shared_ptr<platform::Clock> clock, std::string app_version)
    : clock_(std::move(clock)), app_version_(std::move(app_version)) {}

// One instance for the process, built on first use; the language makes that first construction
// thread-safe.
Latency& state() {
    static Latency s(platform::default_clock(), vokra::build_version());
    return s;
}

// Wall-clock time, for record dates and expiry. The marks use clock_->now() instead, so the two
// must not be mixed.
std::int64_t Latency::unix_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch()).count();
}

// Must be called without mu_ held, since it locks it below. The record always ends up in recent_,
// even when the file is switched off or writing fails.
void Latency::write_record(Record r) {
    if (auto line = slow_line(r)) platform::log::write(platform::log::Level::info, kTarget, *line);
    if (auto line = timing_line(r)) platform::log::write(platform::log::Level::warn, kTarget, *line);
    const auto now = unix_ms();
    std::lock_guard lock(mu_);
    if (log_) {
        bool writable = true;
        // Once 2000 lines are in the file, the next record starts a new one. The rename replaces
        // the previous rotated file, so at most two are kept.
        if (log_->lines >= kRotateLines) {
            std::error_code ec;
            fs::rename(log_->path, log_->rotated, ec);
            if (ec) {
                platform::log::at(platform::log::Level::warn, kTarget, "Failed to write the latency log: {}", ec.message());
                // If the rename fails the record is not appended, so the full file does not keep
                // growing; the line count stays and the next record tries again.
                writable = false;
            } else {
                log_->lines = 0;
                // Drops expired records from the file just rotated. The count was reset first
                // because the current log now starts empty.
                prune_locked(now);
            }
        }
        if (writable) {
            const std::string text = record_line(r) + "\n";
            int fd = -1;
            int e = platform::open_own_file(log_->path, O_WRONLY | O_CREAT | O_APPEND, 0600, &fd);
            if (!e) {
                e = platform::write_all(*platform::posix_file_layer(), fd, text);
                // The file is closed even after a failed write, and the earlier error is kept as
                // the one to report.
                if (::close(fd) != 0 && !e) e = errno;
            }
            if (!e) {
                // Counted after a complete write and close, so failed appends do not bring
                // rotation closer.
                ++log_->lines;
            } else {
                platform::log::at(platform::log::Level::warn, kTarget, "Failed to write the latency log: {}",
                                  std::error_code(e, std::generic_category()).message());
            }
        }
    }
    recent_.push_back(std::move(r));
    while (recent_.size() > kRecent) recent_.pop_front();
}

void Latency::prune_log(std::int64_t now_unix_ms) {
    std::lock_guard lock(mu_);
    prune_locked(now_unix_ms);
}

// Needs mu_ held. It does not touch log_->lines, so a caller that relies on the count must set it
// itself, as apply_setting() does by counting afterwards.
void Latency::prune_locked(std::int64_t now) {
    if (!log_) return;
    const std::int64_t cut = now - kKeepMs;
    for (const fs::path& p : {log_->path, log_->rotated}) {
        auto text = platform::read_own_file(p);
        // A file that cannot be read, such as a rotated log that does not exist yet, is left
        // alone.
        if (!text) continue;
        std::string kept;
        bool any = false, damaged = false;
        std::size_t records = 0;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view raw = rest.substr(0, end);
            // The text after the last newline is empty, so a normal final newline does not yield a
            // blank record that would count as damage.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // A byte that is no UTF-8 costs one character of its record.
            bool replaced = false;
            const std::string line = strict_json::valid_utf8(raw, &replaced);
            const auto r = read_record_line(line);
            // One replaced byte or one unreadable line marks the whole file as damaged, which
            // changes how it is written back below.
            damaged = damaged || replaced || !r;
            // A record exactly thirty days old is kept. The kept text is the repaired line, not
            // the raw bytes.
            if (r && r->at_unix_ms >= cut) kept += line + "\n", any = true, ++records;
        }
        std::error_code ec;
        if (damaged) {
            // The records that still read stay; the damaged log is kept
            // aside first and the window told.
            if (auto r = platform::damaged::repair(p, "latens", records, any ? std::optional<std::string>(kept) : std::nullopt,
                                                   *text);
                !r)
                platform::log::at(platform::log::Level::warn, kTarget, "The damaged latency log {} is left as it is: {}",
                                  p.string(), r.error().message);
        } else if (!any) {
            // Nothing is left to keep, so the file goes away instead of staying behind empty.
            fs::remove(p, ec);
        } else {
            if (auto w = platform::write_private_file(p, kept); !w) ec = std::error_code(w.error().code, std::generic_category());
        }
        if (ec) platform::log::at(platform::log::Level::warn, kTarget, "Failed to prune the latency log: {}", ec.message());
    }
}

// Called when the setting or the folder changes. The folder is remembered even when logging is
// off, so folder() can still answer.
void Latency::apply_setting(std::optional<fs::path> folder, bool enabled) {
    const auto now = unix_ms();
    std::lock_guard lock(mu_);
    folder_ = folder;
    if (!folder || !enabled) {
        log_.reset();
        return;
    }
    std::error_code ec;
    fs::create_directories(*folder, ec);
    // A failure here is only logged; the steps below still run, and later appends report their own
    // errors.
    if (ec) platform::log::at(platform::log::Level::warn, kTarget, "Failed to create the diagnostics dir: {}", ec.message());
    // Links planted under the records' names are left alone: the records are
    // kept in files of their own beside them.
    fs::path path = platform::own_place_logged(*folder / "latency.jsonl", kTarget);
    fs::path rotated = platform::own_place_logged(*folder / "latency.1.jsonl", kTarget);
    // Both names are needed, since rotation moves one onto the other; without either, file logging
    // stays off.
    if (path.empty() || rotated.empty()) {
        log_.reset();
        return;
    }
    log_ = LogFile{std::move(path), std::move(rotated), 0};
    // Prune before counting, or the count would include removed lines and the file would rotate
    // too early.
    prune_locked(now);
    log_->lines = count_lines(log_->path);
}

// Returns a copy, oldest first, so callers can work on it without the lock.
std::vector<Record> Latency::recent() const {
    std::lock_guard lock(mu_);
    return {recent_.begin(), recent_.end()};
}

std::optional<fs::path> Latency::folder() const {
    std::lock_guard lock(mu_);
    return folder_;
}

// Call with mu_ released. The order of the records is the order in which they reach the file and
// recent_.
void Latency::write_all(std::vector<Record> records) {
    for (auto& r : records) write_record(std::move(r));
}

// Needs mu_ held. The pointer is good until the entry is erased from open_, so it must not outlive
// the lock. An empty id is accepted and finds nothing.
OpenRecord* Latency::find(std::optional<std::uint64_t> id) {
    if (!id) return nullptr;
    auto it = open_.find(*id);
    return it == open_.end() ? nullptr : &it->second;
}

// Key events can arrive before the record they belong to is opened. The instant waits here until
// open_record() or note_stop() picks it up; a newer event of the same kind replaces it.
void Latency::note_input(InputKind kind, Instant at) {
    std::lock_guard lock(mu_);
    if (kind == InputKind::Start) pending_key_down_ = at;
    if (kind == InputKind::Stop) pending_key_up_ = at;
}

// Starting a dictation also clears out older ones. The clock is read before the lock, so waiting
// for it does not shift the start.
void Latency::open_record(std::uint64_t id) {
    const Instant now = clock_->now();
    const auto wall = unix_ms();
    std::vector<Record> out;
    {
        std::lock_guard lock(mu_);
        if (parked_) out.push_back(flush_parked_locked());
        for (auto it = open_.begin(); it != open_.end();) {
            // Older records that never reached stop are abandoned. Stopped ones stay, because they
            // can still be marked and closed by id.
            if (it->first < id && !it->second.at[static_cast<int>(Mark::StopCalled)]) {
                out.push_back(std::move(it->second).finish(LatencyOutcome::Abandoned));
                it = open_.erase(it);
            } else {
                ++it;
            }
        }
        // Keeps at most three older records, four with the new one. With five stopped records
        // open, two are finished as abandoned.
        while (open_.size() > 3) {
            out.push_back(std::move(open_.begin()->second).finish(LatencyOutcome::Abandoned));
            open_.erase(open_.begin());
        }
        OpenRecord rec;
        rec.record.at_unix_ms = wall;
        rec.record.app_version = app_version_;
        // The real key press is preferred; the current time stands in when no press was noted.
        rec.at[static_cast<int>(Mark::KeyDown)] = pending_key_down_.value_or(now);
        pending_key_down_.reset();
        // A key-up left from before this record would otherwise be taken by its note_stop() and
        // give a wrong zero point.
        pending_key_up_.reset();
        open_[id] = std::move(rec);
        active_ = id;
    }
    write_all(std::move(out));
}

// An empty name is stored as no model.
void Latency::set_model(std::uint64_t id, std::optional<std::string> model_id) {
    std::lock_guard lock(mu_);
    if (auto* r = find(id)) r->record.model_id = model_id && !model_id->empty() ? model_id : std::nullopt;
}

// The waiting key-up is used up even if the id is unknown, so it cannot leak into another record.
// Marks already set are kept, which makes a repeated stop harmless.
void Latency::note_stop(std::uint64_t id) {
    const Instant now = clock_->now();
    std::lock_guard lock(mu_);
    const auto pending = pending_key_up_;
    pending_key_up_.reset();
    if (auto* r = find(id)) {
        auto& up = r->at[static_cast<int>(Mark::KeyUp)];
        if (!up) up = pending.value_or(now);
        auto& stop = r->at[static_cast<int>(Mark::StopCalled)];
        if (!stop) stop = now;
    }
}

// Ends a record and returns the seconds from the reference to paste read, chord or text, in that
// order of preference. An id that is not open gives nothing, so a second close writes no second
// record.
std::optional<double> Latency::close_record(std::uint64_t id, LatencyOutcome outcome) {
    std::vector<Record> out;
    std::optional<double> result;
    {
        std::lock_guard lock(mu_);
        if (active_ == id) active_.reset();
        auto it = open_.find(id);
        if (it == open_.end()) return std::nullopt;
        OpenRecord rec = std::move(it->second);
        open_.erase(it);
        const auto& chord = rec.at[static_cast<int>(Mark::ChordInjected)];
        // Park a typed record when its chord was sent, its receipt is still expected and no stored
        // receipt answers the chord. awaiting_receipt_ keeps the id so note_receipt() can find it.
        const bool park = outcome == LatencyOutcome::Typed && chord && !rec.at[static_cast<int>(Mark::PasteRead)] &&
                          !first_receipt_from(rec.receipts, *chord) && awaiting_receipt_ == id;
        if (park) {
            if (parked_) out.push_back(std::move(parked_->second).finish(LatencyOutcome::Typed));
            // Computed before `rec` is moved, since `chord` refers into it. With key-up at 0 and
            // the chord at 900 ms the caller gets 0.9 at once, and a later receipt does not change
            // that answer.
            result = ms_from(reference_of(rec), *chord) / 1000.0;
            parked_.emplace(id, std::move(rec));
        } else {
            if (awaiting_receipt_ == id) awaiting_receipt_.reset();
            Record r = std::move(rec).finish(outcome);
            if (auto v = first_of(r, {Mark::PasteRead, Mark::ChordInjected, Mark::TextDone})) result = *v / 1000.0;
            out.push_back(std::move(r));
        }
    }
    write_all(std::move(out));
    return result;
}

std::optional<std::uint64_t> Latency::active_id() const {
    std::lock_guard lock(mu_);
    return active_;
}

// Marks the active record. The first instant wins, so repeated events do not move a mark, and
// without an active record the call does nothing.
void Latency::mark(Mark m) {
    const Instant now = clock_->now();
    std::lock_guard lock(mu_);
    if (auto* r = find(active_)) {
        auto& at = r->at[static_cast<int>(m)];
        if (!at) at = now;
    }
}

// Like mark(), but by id, for work that finishes after another dictation has become active.
void Latency::mark_for(std::uint64_t id, Mark m) {
    const Instant now = clock_->now();
    std::lock_guard lock(mu_);
    if (auto* r = find(id)) {
        auto& at = r->at[static_cast<int>(m)];
        if (!at) at = now;
    }
}

// Needs mu_ held and parked_ set. The awaited id is cleared first if it is this record's, so later
// receipts are not looked up for a finished record.
Record Latency::flush_parked_locked() {
    if (awaiting_receipt_ == parked_->first) awaiting_receipt_.reset();
    Record r = std::move(parked_->second).finish(LatencyOutcome::Typed);
    parked_.reset();
    return r;
}

// Samples are counted at 16,000 per second: 80,000 samples give 5.0 s, which lands in From5To10s.
void Latency::set_audio_length(std::uint64_t id, std::uint64_t samples) {
    std::lock_guard lock(mu_);
    if (auto* r = find(id)) r->record.audio_s = static_cast<double>(samples) / 16000.0;
}

void Latency::note_chunk(std::size_t piece, bool is_cut) {
    const Instant now = clock_->now();
    std::lock_guard lock(mu_);
    auto* r = find(active_);
    if (!r) return;
    // Pieces may be reported out of order. Skipped positions become empty slots, which finish()
    // turns into chunks without times.
    if (r->chunk_at.size() <= piece) r->chunk_at.resize(piece + 1);
    auto& slot = is_cut ? r->chunk_at[piece].first : r->chunk_at[piece].second;
    if (!slot) slot = now;
}

// Without a tail the length is left unset, which keeps "no tail" apart from a tail of 0 s.
void Latency::set_tail(TailKind kind, std::uint64_t tail_samples) {
    std::lock_guard lock(mu_);
    auto* r = find(active_);
    if (!r) return;
    r->record.tail_kind = kind;
    r->record.tail_s = kind == TailKind::NoTail ? std::nullopt : std::optional(static_cast<double>(tail_samples) / 16000.0);
}

// The totals are overwritten, but the guard flags are only ever raised, so a later call with zero
// fires does not clear them.
void Latency::set_piece_stats(std::uint32_t pieces, std::uint32_t before_key_up, std::uint32_t runaway_fires,
                              std::uint32_t truncation_fires) {
    std::lock_guard lock(mu_);
    auto* r = find(active_);
    if (!r) return;
    r->record.chunks_total = pieces;
    r->record.chunks_before_key_up = before_key_up;
    if (runaway_fires) r->record.runaway_guard_fired = true;
    if (truncation_fires) r->record.truncation_guard_fired = true;
}

void Latency::set_idle(double idle_ms) {
    std::lock_guard lock(mu_);
    if (auto* r = find(active_)) r->record.idle_s_before = idle_ms / 1000.0;
}

void Latency::set_warm_up(bool ran) {
    std::lock_guard lock(mu_);
    if (auto* r = find(active_)) r->record.warm_up_ran = ran;
}

// Looks the record up by hand because find() is not const. Empty both when nothing is active and
// when the key is still down.
std::optional<Instant> Latency::active_key_up() const {
    std::lock_guard lock(mu_);
    auto it = active_ ? open_.find(*active_) : open_.end();
    if (it == open_.end()) return std::nullopt;
    return it->second.at[static_cast<int>(Mark::KeyUp)];
}

// Names the record that coming chords and receipts belong to. A parked record with another id is
// finished first, as it could no longer be matched to a receipt.
void Latency::expect_receipt(std::uint64_t id) {
    std::vector<Record> out;
    {
        std::lock_guard lock(mu_);
        if (parked_ && parked_->first != id) out.push_back(flush_parked_locked());
        awaiting_receipt_ = id;
    }
    write_all(std::move(out));
}

// Goes by the awaited id, not the active one, since a new dictation may have begun before the
// paste is sent.
void Latency::note_chord(Instant at) {
    std::lock_guard lock(mu_);
    if (auto* r = find(awaiting_receipt_)) {
        auto& chord = r->at[static_cast<int>(Mark::ChordInjected)];
        if (!chord) chord = at;
    }
}

// A parked record is finished as soon as a receipt at or after its chord arrives. For a record
// still open the receipt is stored, and close_record() or finish() weighs it later.
void Latency::note_receipt(Instant at) {
    std::vector<Record> out;
    {
        std::lock_guard lock(mu_);
        if (!awaiting_receipt_) return;
        if (parked_ && parked_->first == *awaiting_receipt_) {
            OpenRecord& p = parked_->second;
            if (p.receipts.size() < kReceipts) p.receipts.push_back(at);
            const auto& chord = p.at[static_cast<int>(Mark::ChordInjected)];
            if (p.at[static_cast<int>(Mark::PasteRead)] || (chord && first_receipt_from(p.receipts, *chord)))
                out.push_back(flush_parked_locked());
        } else if (auto* r = find(awaiting_receipt_)) {
            if (r->receipts.size() < kReceipts) r->receipts.push_back(at);
        }
    }
    write_all(std::move(out));
}

// Ends the wait for a receipt. If a chord is given it must equal the parked record's, so a late
// call for an earlier paste does not finish a newer one; with no chord the parked record is
// finished regardless.
void Latency::paste_settled(std::optional<Instant> chord) {
    std::vector<Record> out;
    {
        std::lock_guard lock(mu_);
        if (!parked_) return;
        if (chord && parked_->second.at[static_cast<int>(Mark::ChordInjected)] != chord) return;
        out.push_back(flush_parked_locked());
    }
    write_all(std::move(out));
}

// ---- summary ---------------------------------------------------------------

namespace {

std::optional<double> median(std::vector<double> v) {
    // NaN has no place in a sort order, so non-finite values are removed first. An even count
    // takes the mean of the middle two: 10, 20, 30, 40 gives 25.
    std::erase_if(v, [](double x) { return !std::isfinite(x); });
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Ordered number_or_null(std::optional<double> v) { return v ? Ordered(*v) : Ordered(nullptr); }

}  // namespace

// Works on the given records alone, with no shared state. Counters look at all of them, buckets
// and stages at the measured ones.
Ordered summary(const std::vector<Record>& records) {
    std::uint32_t dictations = 0, cancelled = 0, synthetic = 0, ok = 0, no_receipt = 0, fallback = 0, legacy = 0,
                  esc = 0, mis = 0, restarts = 0, loads = 0, runaway = 0, truncation = 0, loss = 0;
    std::vector<const Record*> measured_records;
    for (const auto& r : records) {
        const auto o = r.outcome;
        // Empty and silent attempts count as dictations though they are left out of the timings.
        if (!r.synthetic && (o == LatencyOutcome::Typed || o == LatencyOutcome::Empty || o == LatencyOutcome::Silent ||
                             o == LatencyOutcome::Failed))
            ++dictations;
        cancelled += o == LatencyOutcome::Cancelled;
        synthetic += r.synthetic;
        ok += r.paste_outcome == PasteOutcome::Ok;
        no_receipt += r.paste_outcome == PasteOutcome::NoReceipt;
        fallback += r.paste_outcome == PasteOutcome::FocusFallback;
        legacy += r.paste_outcome == PasteOutcome::Legacy;
        esc += r.esc_after_key_up;
        mis += r.mis_press_cancel;
        restarts += r.worker_restarted;
        loads += r.model_loads_in_session;
        runaway += r.runaway_guard_fired;
        truncation += r.truncation_guard_fired;
        loss += r.possible_content_loss_flags;
        if (measured(r)) measured_records.push_back(&r);
    }
    Ordered buckets = Ordered::array();
    // The bound must equal the number of LengthBucket values.
    for (int b = 0; b < 6; ++b) {
        const auto bucket = static_cast<LengthBucket>(b);
        std::vector<double> values;
        std::size_t n = 0;
        for (const Record* r : measured_records) {
            if (bucket_of(r->audio_s) != bucket) continue;
            ++n;
            if (r->marks.paste_read && std::isfinite(*r->marks.paste_read)) values.push_back(*r->marks.paste_read);
        }
        std::sort(values.begin(), values.end());
        const std::size_t m = values.size();
        auto percentile = [&](double q) -> Ordered {
            if (n == 0) return "no_data";
            // Nearest rank over all n records, with misses ranked last. With 10 records and 8
            // paste reads, p50 has rank 5 and takes values[4], while p90 has rank 9, past the 8
            // values, and is a "miss". Ranking over the 8 alone would hide the failures.
            auto rank = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * q));
            rank = std::clamp<std::size_t>(rank, 1, n);
            if (rank > m) return "miss";
            return Ordered{{"ms", values[rank - 1]}};
        };
        Ordered e;
        e["bucket"] = bucket_name(bucket);
        e["count"] = n;
        e["misses"] = n - m;
        e["miss_share"] = n ? static_cast<double>(n - m) / static_cast<double>(n) : 0.0;
        e["p50"] = percentile(0.5);
        e["p90"] = percentile(0.9);
        e["p99"] = percentile(0.99);
        buckets.push_back(std::move(e));
    }
    Ordered stages;
    for (const auto& s : kStages) {
        std::vector<double> v;
        for (const Record* r : measured_records)
            if (auto x = stage_value(*r, s)) v.push_back(*x);
        stages[std::string(s.name)] = number_or_null(median(v));
    }
    std::vector<double> overhead;
    for (const Record* r : measured_records) {
        const auto &read = r->marks.paste_read, &asr = r->marks.asr_done, &samples = r->marks.samples_ready;
        // Subtracts the recognition stage from the total: read at 700 ms, samples at 100 and
        // recognition done at 600 give 700 - 500 = 200 ms.
        if (read && asr && samples) overhead.push_back(*read - (*asr - *samples));
    }
    stages["non_asr_overhead"] = number_or_null(median(overhead));
    Ordered counters;
    counters["dictations"] = dictations;
    counters["cancelled"] = cancelled;
    counters["synthetic"] = synthetic;
    counters["paste_ok"] = ok;
    counters["paste_no_receipt"] = no_receipt;
    counters["paste_focus_fallback"] = fallback;
    counters["paste_legacy"] = legacy;
    counters["esc_after_key_up"] = esc;
    counters["mis_press_cancels"] = mis;
    counters["worker_restarts"] = restarts;
    counters["model_loads_in_session"] = loads;
    counters["runaway_guard_fires"] = runaway;
    counters["truncation_guard_fires"] = truncation;
    counters["possible_content_loss_flags"] = loss;
    counters["ble_feil"] = Ordered{{"feil_ord", 0}, {"manglet_tekst", 0}, {"limt_inn_feil_sted", 0}, {"for_treg", 0}};
    Ordered out;
    out["records"] = static_cast<std::uint32_t>(records.size());
    out["buckets"] = std::move(buckets);
    out["stages"] = std::move(stages);
    out["counters"] = std::move(counters);
    return out;
}

namespace {

// Lets the settings code switch the log without knowing Latency. It holds a plain reference, so
// the Latency object must outlive it.
class SettingsSwitch final : public settings::LatencyLog {
public:
    explicit SettingsSwitch(Latency& l) : l_(l) {}
    std::optional<fs::path> diagnostics_dir() override { return l_.folder(); }
    void apply_setting(const std::optional<fs::path>& dir, bool on) override { l_.apply_setting(dir, on); }

private:
    Latency& l_;
};

}  // namespace

std::shared_ptr<settings::LatencyLog> settings_switch(Latency& latency) { return std::make_shared<SettingsSwitch>(latency); }

command_frame::Answer SummaryService::run(std::string_view command, const command_frame::Json&, const std::string&) {
    if (command != "get_latency_summary") return command_frame::fail("the latency service has no command " + std::string(command));
    // recent() hands over a copy, so the sorting and counting run without holding the lock that
    // marks need.
    return command_frame::value(summary(latency_.recent()));
}

}  // namespace sorvi::latency
