/*
 * Lends the clipboard to a transcript for one paste and then puts back what the user had there.
 * start_reliable_paste finishes any earlier transaction, publishes the text through a
 * PasteProvider, waits until the target is likely to know of the offer, sends the chord and starts
 * a thread running settle. The provider and settle meet only in the shared ReadTracker: the
 * provider records reads and lost ownership, and settle polls them to decide when the paste is
 * over. finish_transaction then does the restoring, once, whichever thread gets there first. Where
 * a transaction's mutex and its tracker's are both held, the transaction's is taken first.
 */
#include "paste_tx/paste_tx.h"

#include <algorithm>
#include <cstdint>

#include "input/main_step.h"
#include "input/paste_keys.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace paste_tx {

namespace pb = platform::pasteboard;

namespace {

constexpr const char* kTarget = "orvik_app_lib::paste_tx";
constexpr auto kSettlePoll = std::chrono::milliseconds(15);
// Measured from the target's newest read, so each further read starts it again, up to
// kReadsLongest after the first.
constexpr auto kReadsQuiet = std::chrono::milliseconds(200);
// Reads that go on this long after the first one are not the paste's (a
// clipboard manager that keeps reading): the user's clipboard comes back.
constexpr auto kReadsLongest = std::chrono::milliseconds(800);
// Counted from ReadTracker::started, which is set before the offer goes up, so the wait for the
// types uses up part of it.
constexpr auto kTimeout = std::chrono::seconds(8);
// Counted from the same start: if the chord took longer than this to fail, settle gives up at its
// first poll.
constexpr auto kTimeoutAfterFailedChord = std::chrono::milliseconds(500);
// Limits only the log lines. The count itself goes on, so the fifth such read is still answered,
// silently.
constexpr int kOtherReadsLogged = 4;
constexpr auto kTypesPoll = std::chrono::milliseconds(1);

// The caller holds the tracker's mutex. The offer is up for a while before `published` is stamped,
// and reads from that time are recorded but do not count: with a stamp at 100 ms, a read at 95 ms
// is ignored and one at 100 ms is taken.
bool has_read_since_publish(const ReadTracker& t) {
    if (!t.published) return false;
    for (auto r : t.reads)
        if (r >= *t.published) return true;
    return false;
}

// The flag is set under the mutex so that a waiter between its check and its sleep cannot miss it.
// This only wakes the waiter; the clipboard stays as it is until finish_transaction runs.
void end_wait(const std::shared_ptr<PasteTransaction>& tx) {
    {
        std::lock_guard lk(tx->tracker->mu);
        tx->tracker->wait_ended = true;
    }
    tx->tracker->changed.notify_all();
}

// The copied pointer keeps the transaction alive after the lock is gone, but another thread may
// finish it meanwhile, so callers that depend on its state must check `finished` under its own
// mutex.
std::shared_ptr<PasteTransaction> pending_of(input::App& app) {
    std::lock_guard lk(app.layer->pending_mu);
    return app.layer->pending_transaction;
}

// The main thread of the focused application's process, from just before
// the offer: whether it has had its turn since.
class TurnWatch {
public:
    // Must run before the offer is made, as the processor time read here is the zero point for
    // look(). Only the first process of the target is watched. With no desktop, process or
    // activity to read there is no watch, and wait_for_types goes by its bounds alone.
    static std::optional<TurnWatch> start(input::App& app, const platform::input::FocusedApp& target) {
        if (!app.desktop || target.pids.empty()) return std::nullopt;
        const auto pid = target.pids.front();
        auto first = app.desktop->activity(pid);
        if (!first) return std::nullopt;
        return TurnWatch(app, pid, *first);
    }
    // gone: the activity can no longer be read. waiting: running, or not yet asleep for
    // kTakeInQuiet. idle: asleep with no processor time used since the start. took_in: it ran and
    // then slept. busy: it used kTakeInTurn or more, asleep or not.
    enum class Seen { gone, waiting, idle, took_in, busy };
    // Looks again, at the application clock's now.
    Seen look() {
        using State = platform::input::ThreadActivity::State;
        const auto at = app_->clock->now();
        const auto now = app_->desktop->activity(pid_);
        if (!now) return Seen::gone;
        // Comparing processor time catches a thread that woke and slept again between two looks.
        // The first look always starts the quiet period, so it can never report idle or took_in.
        if (now->state != State::asleep || now->cpu != last_.cpu || !quiet_since_) quiet_since_ = at;
        last_ = *now;
        // Processor time since the offer: it ran (and read what had come).
        const auto had = now->cpu - before_;
        // Tested before the sleep state, so that a thread that never sleeps still counts as having
        // had its turn. From a start of 500 ms, 521 ms is busy at once; 503 ms becomes took_in
        // after 10 ms of quiet; 500 ms after the same quiet is idle.
        if (had >= kTakeInTurn) return Seen::busy;
        if (now->state != State::asleep || at - *quiet_since_ < kTakeInQuiet) return Seen::waiting;
        return had.count() > 0 ? Seen::took_in : Seen::idle;
    }

private:
    TurnWatch(input::App& app, std::int32_t pid, const platform::input::ThreadActivity& first)
        : app_(&app), pid_(pid), before_(first.cpu), last_(first) {}
    input::App* app_;
    std::int32_t pid_;
    std::chrono::nanoseconds before_;
    platform::input::ThreadActivity last_;
    // Start of the current stretch of sleep without processor time; empty until the first look.
    std::optional<platform::Clock::steady_time> quiet_since_;
};

// Waits (on the application clock) until the target asked for the offer's
// types, where it asks (`asks`: it did after the last change, or cannot be
// known), or had its turn to take in the offer (see kTakeInBound), within
// the bounds of each case.
void wait_for_types(input::App& app, ReadTracker& tracker, std::optional<bool> asks, std::optional<TurnWatch> watch) {
    // An empty optional does not equal false, so the unknown case goes on. Below this line `asks`
    // can only be true or empty, which is why testing it for a value is enough to tell the two
    // apart.
    if (asks == false) return;
    const auto bound = asks ? kTypesAskedBound : kTypesUnknownBound;
    const auto start = app.clock->now();
    const auto waited = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(app.clock->now() - start).count();
    };
    for (;;) {
        {
            // The provider sets this flag from types_asked. The lock is held for the check alone,
            // so the provider can get in while this loop looks at the thread or sleeps.
            std::lock_guard lk(tracker.mu);
            if (tracker.types_asked) break;
        }
        const bool past = app.clock->now() - start >= bound;
        if (watch) {
            const auto seen = watch->look();
            // A thread that has had its turn: at once where the question
            // cannot come, else once the question's bound has passed.
            const bool turn = seen == TurnWatch::Seen::took_in || seen == TurnWatch::Seen::busy;
            // When it is unknown whether the target asks, a thread that ran for 2 ms and then
            // slept for 10 ms releases the chord after about 12 ms, while an idle one holds it
            // until 60 ms. When the target is known to ask, even took_in waits out the 250 ms,
            // since the question may still come. A waiting thread passes neither test and goes on
            // to kTakeInBound.
            if ((turn && !asks) || (past && seen != TurnWatch::Seen::waiting && seen != TurnWatch::Seen::gone)) {
                if (asks)
                    platform::log::debug(kTarget, "[reliable-paste] the focused window did not ask for the types within {} ms",
                                         waited());
                else if (seen == TurnWatch::Seen::idle)
                    platform::log::debug(kTarget, "[reliable-paste] the focused window stayed idle {} ms after the offer",
                                         waited());
                else
                    platform::log::debug(kTarget, "[reliable-paste] the focused window took in the offer in {} ms{}", waited(),
                                         seen == TurnWatch::Seen::busy ? " (busy)" : "");
                return;
            }
            // Without its watch the loop falls back to the plain bound, tested just below in the
            // same pass.
            if (seen == TurnWatch::Seen::gone) watch.reset();
            else if (app.clock->now() - start >= kTakeInBound) {
                platform::log::debug(kTarget, "[reliable-paste] the focused window was not seen to take in the offer within {} ms",
                                     waited());
                return;
            }
        }
        if (!watch && past) {
            platform::log::debug(kTarget, "[reliable-paste] the focused window did not ask for the types within {} ms",
                                 bound.count());
            return;
        }
        app.clock->sleep_for(kTypesPoll);
    }
    // Reached only by the break above; the other ways out log their own reason and return.
    platform::log::debug(kTarget, "[reliable-paste] the focused window asked for the types {} ms after the offer", waited());
}

}  // namespace

// Whether a reader is the application the chord reached: one of its
// connections or processes; a reader or focus that cannot be told apart
// counts as the target's.
bool is_target(const platform::input::FocusedApp& target, const pb::Reader& reader) {
    const auto has = [](const auto& list, const auto& v) { return std::find(list.begin(), list.end(), v) != list.end(); };
    const bool by_client = reader.client && !target.clients.empty();
    const bool by_pid = reader.pids_known && !target.pids.empty();
    // Connections are compared only if both sides name one, and processes likewise; with no common
    // ground the reader is taken for the target. With target connections {7} and no target
    // processes, a reader on connection 9 is refused, but a reader with no connection and process
    // 42 is accepted, as nothing can be compared.
    if (!by_client && !by_pid) return true;
    if (by_client && has(target.clients, *reader.client)) return true;
    if (by_pid)
        for (const auto pid : reader.pids)
            if (has(target.pids, pid)) return true;
    return false;
}

// The owner of a published transcript (on the clipboard, or on the primary
// selection): answers every reader of the text with it (each such request
// is a read), and markers with an empty string.
class PasteProvider final : public pb::LazyProvider {
public:
    // The clipboard's and the primary selection's providers share one tracker, so a read of either
    // can end the wait. The application is held by reference and has to outlive the provider.
    PasteProvider(input::App& app, std::string text, std::shared_ptr<ReadTracker> tracker, bool primary)
        : app_(app), text_(std::move(text)), tracker_(std::move(tracker)), primary_(primary) {}

    std::string provide(const std::string& type) override { return provide(type, pb::Reader{}); }
    std::string provide(const std::string& type, const pb::Reader& reader) override {
        // Returns before the tracker is touched: a request for a marker is never taken for a read
        // of the text.
        if (type != pb::kTextType) return std::string();
        {
            std::lock_guard lk(tracker_->mu);
            // Only the clipboard's provider gets here with the flag set. The reader still receives
            // the text, but the read is not recorded, so it cannot make settle restore before the
            // real paste.
            if (tracker_->primary_reads_only && !primary_) {
                if (tracker_->other_reads++ < kOtherReadsLogged)
                    platform::log::debug(kTarget, "[reliable-paste] clipboard read while the target pastes the primary "
                                                  "selection; not the paste's");
                return text_;
            }
            if (!is_target(tracker_->target, reader)) {
                if (tracker_->other_reads++ < kOtherReadsLogged)
                    platform::log::debug(kTarget,
                                         "[reliable-paste] clipboard read by a client without the focus ({}); not the paste's",
                                         reader.pids.empty() ? std::string("another process")
                                                             : "process " + std::to_string(reader.pids.front()));
                return text_;
            }
            const auto now = app_.clock->now();
            // Recorded even before `published` is set; has_read_since_publish and settle sort out
            // the early ones.
            tracker_->reads.push_back(now);
            // An early read leaves the flag alone, so the log line is kept for the first read that
            // counts. The time shown runs from the stamp taken just before the chord, and so
            // includes the wait for the main thread to send it.
            if (!tracker_->first_read_logged && tracker_->published && now >= *tracker_->published) {
                tracker_->first_read_logged = true;
                platform::log::info(
                    kTarget, "[reliable-paste] clipboard read {}ms after chord",
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - *tracker_->published).count());
            }
        }
        // Wakes wait_for_target_read, after the mutex is released so that the waiter can take it
        // at once.
        tracker_->changed.notify_all();
        if (app_.latency_note_read) app_.latency_note_read();
        return text_;
    }
    std::vector<std::int32_t> expected_readers() override {
        std::lock_guard lk(tracker_->mu);
        return tracker_->target.pids;
    }
    // Wakes nobody: settle finds the flag at its next poll, and a waiting caller is released when
    // the transaction finishes.
    void owner_lost() override {
        std::lock_guard lk(tracker_->mu);
        (primary_ ? tracker_->primary_lost : tracker_->owner_lost) = true;
    }
    void types_asked(const pb::Reader& reader) override {
        {
            std::lock_guard lk(tracker_->mu);
            // wait_for_types is concerned with the clipboard's offer only, so a question about the
            // primary selection must not end it, nor one from another application.
            if (primary_ || !is_target(tracker_->target, reader)) return;
            tracker_->types_asked = true;
        }
        tracker_->changed.notify_all();
    }

private:
    input::App& app_;
    std::string text_;
    std::shared_ptr<ReadTracker> tracker_;
    const bool primary_;
};

// Writes the text itself instead of a lazy offer, so no PasteProvider is needed to answer later
// readers. finish_transaction uses it to leave the transcript in place.
std::optional<std::string> set_text_transient(input::App& app, const std::string& text) {
    // Without a display there is no clipboard to write to.
    if (!app.pasteboard) return std::string(kNoClipboard);
    if (auto r = app.pasteboard->write({{{pb::kTextType, text},
                                         {pb::kTransientType, ""},
                                         {pb::kConcealedType, ""},
                                         {pb::kAutoGeneratedType, ""}}});
        !r)
        return "The clipboard did not take the text (" + r.error() + ")";
    return std::nullopt;
}

namespace {

// Every type of every item, each within the caps. `deadline`: all of it by
// then, or the reason why not; none: each read within the pasteboard's own
// bound, and a type that cannot be had is left out.
std::expected<PasteboardSnapshot, std::string> read_items(pb::Pasteboard& board,
                                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Dereferences the deadline, so it may be called only where there is one.
    const auto bound = [&](std::size_t cap) { return pb::ReadBound{*deadline, cap}; };
    // Every fault other than too_large is reported as the owner being late.
    const auto why = [](pb::ReadFault f) {
        return std::string(f == pb::ReadFault::too_large
                               ? "the clipboard holds more than the program keeps (64 MiB of one type, 128 MiB in all)"
                               : "the clipboard's owner did not hand its contents over in time");
    };
    std::vector<std::vector<std::string>> types;
    if (!deadline) {
        types = board.item_types();
    } else if (auto t = board.types_within(bound(SIZE_MAX))) {
        types = std::move(*t);
    } else {
        return std::unexpected(why(t.error()));
    }
    PasteboardSnapshot snap;
    std::size_t total = 0;
    for (std::size_t i = 0; i < types.size(); ++i) {
        pb::Item item;
        for (const auto& type : types[i]) {
            // The second limit is what is left of the total: with 100 MiB already kept, the next
            // type may have 28 MiB, not 64. As long as each entry keeps to its cap, the total
            // cannot pass the limit and the subtraction cannot wrap.
            const std::size_t cap = std::min(kMaxEntryBytes, kMaxSnapshotBytes - total);
            auto data = deadline ? board.read_within(i, type, bound(cap)) : [&]() -> std::expected<std::string, pb::ReadFault> {
                // Without a deadline the size is known only after the read. A missing type and one
                // over the cap both become `refused`, which the check below skips.
                auto d = board.data(i, type);
                if (!d || d->size() > cap) return std::unexpected(pb::ReadFault::refused);
                return std::move(*d);
            }();
            if (!data) {
                // With a deadline, a refusal costs one type but a late or oversized one fails the
                // whole snapshot. Without a deadline nothing here fails.
                if (!deadline || data.error() == pb::ReadFault::refused) continue;
                return std::unexpected(why(data.error()));
            }
            // Has to come before the data is moved into the item.
            total += data->size();
            item.push_back({type, std::move(*data)});
        }
        // An item that lost all its types is still added, empty; restore_to drops it.
        snap.items.push_back(std::move(item));
    }
    return snap;
}

}  // namespace

// The result always holds a value here, because read_items returns an error only when given a
// deadline.
PasteboardSnapshot snapshot_of(pb::Pasteboard& board) { return *read_items(board, std::nullopt); }

std::expected<PasteboardSnapshot, std::string> keep_whole(pb::Pasteboard& board, std::chrono::steady_clock::time_point deadline) {
    return read_items(board, deadline);
}

std::expected<void, std::string> restore_to(pb::Pasteboard& board, const PasteboardSnapshot& snapshot) {
    std::vector<pb::Item> items;
    for (const auto& item : snapshot.items)
        if (!item.empty()) items.push_back(item);
    // Nothing to write back still means the board must be emptied, or the transcript would stay on
    // it.
    if (items.empty()) return board.clear();
    if (auto r = board.write(items); !r) return std::unexpected("The clipboard did not take back what it held (" + r.error() + ")");
    return {};
}

PasteboardSnapshot snapshot_pasteboard(input::App& app) { return snapshot_of(*app.pasteboard); }

std::expected<void, std::string> restore_pasteboard(input::App& app, const PasteboardSnapshot& snapshot) {
    return restore_to(*app.pasteboard, snapshot);
}

std::expected<std::shared_ptr<ReadTracker>, std::string> start_reliable_paste(input::App& app, const std::string& text,
                                                      settings::PasteMethod method, bool submit,
                                                      settings::AutoSubmitKey key, settings::ClipboardHandling handling,
                                                      Kept kept, std::chrono::steady_clock::time_point deadline) {
    // This lock lasts only for the check and is taken again on the main thread to send the keys. A
    // failure here or at the modifier check returns before the earlier transaction or the
    // clipboard is touched.
    if (auto sim = input::lock_simulator(app); !sim) return std::unexpected(sim.error());
    if (input::modifiers_held(app)) return std::unexpected(std::string(input::kModifierHeld));
    std::shared_ptr<PasteTransaction> previous;
    {
        std::lock_guard lk(app.layer->pending_mu);
        // Taken out under the lock but finished after it is released, since finishing can send
        // keys and write to the clipboard.
        previous = std::move(app.layer->pending_transaction);
    }
    if (previous) {
        // Ended first, so that a caller waiting on the earlier paste is told wait_ended rather
        // than not_read. The earlier transaction must also finish before the new offer goes up:
        // afterwards it would find the change count moved and leave the clipboard alone.
        end_wait(previous);
        finish_transaction(app, previous);
    }

    auto tx = std::make_shared<PasteTransaction>();
    tx->snapshot = std::move(kept.clipboard);
    tx->tracker = std::make_shared<ReadTracker>();
    tx->tracker->started = app.clock->now();
    tx->tracker->target = std::move(kept.focus);
    auto chord_of = input::paste_chord_for(method, tx->tracker->target, app.primary != nullptr);
    {
        // Read without the mutex, as no provider has the tracker yet.
        const auto& focus = tx->tracker->target;
        std::string pids, names;
        for (const auto p : focus.pids) pids += (pids.empty() ? "" : ", ") + std::to_string(p);
        for (const auto& n : focus.names) names += (names.empty() ? "" : ", ") + n;
        platform::log::debug(kTarget, "[reliable-paste] the focus: {} client(s), process(es) {}, named {}", focus.clients.size(),
                             pids.empty() ? "unknown" : pids, names.empty() ? "nothing" : names);
    }
    // A terminal of the xterm family pastes the primary selection only.
    const bool primary_only = chord_of.primary && app.primary &&
                              input::terminal_kind(tx->tracker->target) == input::TerminalKind::primary_only;
    tx->tracker->primary_reads_only = primary_only;
    tx->provider = std::make_shared<PasteProvider>(app, text, tx->tracker, false);
    const std::vector<std::string> types = {pb::kTextType, pb::kTransientType, pb::kConcealedType, pb::kAutoGeneratedType};
    // Asked before the offer goes up: of the program's last change.
    const auto asks = app.pasteboard->asked_types(tx->tracker->target.clients);
    // Started before the offer so that work done to take it in is counted. A target known not to
    // ask gets no watch, as wait_for_types returns at once for it.
    auto watch = asks == false ? std::nullopt : TurnWatch::start(app, tx->tracker->target);
    auto count = app.pasteboard->declare_lazy(types, tx->provider);
    // Nothing is pending after this return: the earlier transaction is already finished and this
    // one was never stored.
    if (!count || *count <= 0) return std::unexpected(std::string("the clipboard could not be offered"));
    platform::log::info(kTarget, "[reliable-paste] published transcript as lazy promise (clipboard change {})", *count);
    if (chord_of.primary && app.primary) {
        // Shift+Insert pastes the primary selection in many applications.
        tx->primary_snapshot = std::move(kept.primary).value_or(PasteboardSnapshot{});
        tx->primary_provider = std::make_shared<PasteProvider>(app, text, tx->tracker, true);
        if (auto primary = app.primary->declare_lazy(types, tx->primary_provider); primary && *primary > 0) {
            tx->on_primary = true;
            tx->primary_change_count = *primary;
        } else {
            tx->primary_provider.reset();
            {
                // The clipboard's offer is already up, so its provider may be using the tracker.
                // With no text on the primary selection, clipboard reads have to count again.
                std::lock_guard lk(tx->tracker->mu);
                tx->tracker->primary_reads_only = false;
            }
            platform::log::warn(kTarget, "[reliable-paste] the primary selection could not be set ({})",
                                primary ? std::string("no change") : primary.error());
            // Failing to set the primary selection does not end the paste; the chord is chosen
            // again as if there were none.
            chord_of = input::paste_chord_for(method, tx->tracker->target, false);
        }
    }
    if (chord_of.method != method)
        platform::log::info(kTarget, "[reliable-paste] the focused window ({}) takes {}",
                            tx->tracker->target.names.empty() ? std::string("not named") : tx->tracker->target.names.front(),
                            input::paste_method_name(chord_of.method));
    wait_for_types(app, *tx->tracker, asks, std::move(watch));
    // Stamped before the chord, since a quick target may read before the send returns, and that
    // read has to count.
    const auto published = app.clock->now();
    {
        std::lock_guard lk(tx->tracker->mu);
        tx->tracker->published = published;
    }
    if (app.latency_mark_chord) app.latency_mark_chord(published);

    tx->focus_at_chord = app.desktop->focused_window();
    // The keys on the main thread; a chord not sent by the deadline never is.
    auto chord = input::on_main_thread<void>(
        app,
        [&app, m = chord_of.method]() -> std::expected<void, std::string> {
            // Locked anew on the main thread and held until the chord is out.
            auto sim = input::lock_simulator(app);
            if (!sim) return std::unexpected(sim.error());
            return input::send_paste_chord(app, *sim, m);
        },
        deadline);
    // Recognised by its exact text, so the two wordings must stay the same. The name added is that
    // of the method asked for, not of the one chosen for the window.
    if (!chord && chord.error() == "Invalid paste method for clipboard paste")
        chord = std::unexpected("Invalid paste method for clipboard paste: " + std::string(input::paste_method_name(method)));
    if (chord) {
        platform::log::info(kTarget, "[reliable-paste] paste chord sent ({})", input::paste_method_name(chord_of.method));
    } else {
        // Not returned as an error, because the offer is up and the user's clipboard still has to
        // come back: settle does that after the shorter timeout.
        std::lock_guard lk(tx->tracker->mu);
        tx->tracker->chord_failed = true;
        platform::log::error(kTarget, "[reliable-paste] failed to send paste chord: {}", chord.error());
    }
    // These fields are filled without the transaction's mutex because no other thread can reach it
    // until it is stored as pending below.
    tx->text = text;
    tx->change_count = *count;
    tx->submit = submit;
    tx->leave_transcript = handling == settings::ClipboardHandling::CopyToClipboard;
    tx->submit_key = key;
    bool closed = false;
    {
        // The closed flag is read under the mutex that finish_pending sets it under. So either
        // finish_pending finds this transaction, or this code sees the flag and finishes it here;
        // it cannot fall between the two.
        std::lock_guard lk(app.layer->pending_mu);
        closed = app.layer->pending_closed;
        if (!closed) app.layer->pending_transaction = tx;
    }
    if (closed) {
        // The quit came while this paste was being sent: it ends as the
        // pending one did, without waiting for a read.
        end_wait(tx);
        finish_transaction(app, tx);
        return tx->tracker;
    }
    // Clears away threads that are done, so the list does not grow with every paste; running ones
    // are not waited for.
    join_settle_threads(app, false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    input::App* a = &app;
    std::thread t = platform::spawn_named("paste-settle", [a, tx, ended] {
        settle(*a, tx);
        // Set as the thread's last step, so a join after seeing it is short.
        ended->store(true);
    });
    std::lock_guard lk(app.layer->settle_mu);
    app.layer->settle_threads.emplace_back(std::move(t), ended);
    return tx->tracker;
}

PendingKept pending_kept(input::App& app) {
    PendingKept out;
    auto tx = pending_of(app);
    if (!tx) return out;
    std::lock_guard lk(tx->mu);
    // Once finished, the transaction has dealt with the selections, so the caller should read them
    // afresh. Taking the mutex above waits out a finish that is under way.
    if (tx->finished) return out;
    bool owner_lost, primary_lost;
    {
        std::lock_guard tlk(tx->tracker->mu);
        owner_lost = tx->tracker->owner_lost;
        primary_lost = tx->tracker->primary_lost;
    }
    // Either sign of a new owner, the callback or the moved count, rules the snapshot out. It is
    // copied, as the transaction still needs it for its own restore.
    if (!owner_lost && app.pasteboard->change_count() == tx->change_count) out.clipboard = tx->snapshot;
    if (tx->on_primary && !primary_lost && app.primary->change_count() == tx->primary_change_count)
        out.primary = tx->primary_snapshot;
    return out;
}

// Gives up after 28 seconds (8 + 20) and reports not_read if nothing has happened by then.
TargetRead wait_for_target_read(const std::shared_ptr<ReadTracker>& tracker) {
    std::unique_lock lk(tracker->mu);
    // Real time, well past the settle's own bound: a main thread that never
    // runs the finish does not hold the caller for ever.
    tracker->changed.wait_for(lk, kTimeout + std::chrono::seconds(20), [&] {
        return has_read_since_publish(*tracker) || tracker->finished || tracker->wait_ended;
    });
    // Looked at first: a read that came before the wait was ended still counts as read.
    if (has_read_since_publish(*tracker)) return TargetRead::read;
    return tracker->wait_ended ? TargetRead::wait_ended : TargetRead::not_read;
}

void end_pending_wait(input::App& app) {
    if (auto tx = pending_of(app)) end_wait(tx);
}

// Keeps the transaction's mutex throughout, so a second caller blocks until the first is done and
// then returns at the `finished` check. `locked` lets a caller that already holds the simulator
// lend it instead of having it locked again here.
void finish_transaction(input::App& app, const std::shared_ptr<PasteTransaction>& tx, input::LockedSimulator* locked) {
    std::lock_guard lk(tx->mu);
    if (tx->finished) return;
    tx->finished = true;
    bool read, owner_lost;
    {
        // Copied out and unlocked before any call to the pasteboards, as the providers' callbacks
        // take this same mutex.
        std::lock_guard tlk(tx->tracker->mu);
        read = has_read_since_publish(*tx->tracker);
        owner_lost = tx->tracker->owner_lost;
    }
    // No submit key without a read by the target, so a failed or ignored chord does not press it.
    // If the focused window was unknown at the chord, the key goes out without the focus check.
    if (read && tx->submit) {
        // Only into the window that had the focus at the chord.
        if (tx->focus_at_chord && app.desktop->focused_window() != tx->focus_at_chord) {
            platform::log::info(kTarget, "[reliable-paste] the focus moved since the chord; no submit key");
        } else if (locked) {
            (void)input::send_auto_submit_key(app, *locked, tx->submit_key);
        } else if (auto sim = input::lock_simulator(app)) {
            (void)input::send_auto_submit_key(app, *sim, tx->submit_key);
        }
    }
    if (tx->on_primary) {
        bool primary_lost;
        {
            std::lock_guard tlk(tx->tracker->mu);
            primary_lost = tx->tracker->primary_lost;
        }
        // A selection made meanwhile is the user's; else the one they had comes back.
        if (!primary_lost && app.primary->change_count() == tx->primary_change_count)
            if (auto r = restore_to(*app.primary, tx->primary_snapshot); !r)
                platform::log::error(kTarget, "[reliable-paste] could not restore the primary selection: {}", r.error());
        tx->primary_provider.reset();
    }
    // The flag was copied before the submit key was sent; the count is read now and also shows a
    // change made since.
    if (owner_lost || app.pasteboard->change_count() != tx->change_count) {
        platform::log::info(kTarget, "[reliable-paste] clipboard changed externally; leaving it untouched");
    } else if (tx->leave_transcript) {
        if (auto e = set_text_transient(app, tx->text))
            platform::log::error(kTarget, "[reliable-paste] could not leave the transcript on the clipboard: {}", *e);
        else
            platform::log::info(kTarget, "[reliable-paste] left transcript on clipboard, concealed");
    } else if (auto r = restore_pasteboard(app, tx->snapshot); !r) {
        platform::log::error(kTarget, "[reliable-paste] could not restore the clipboard: {}", r.error());
    } else {
        platform::log::info(kTarget, "[reliable-paste] restored previous clipboard");
    }
    tx->provider.reset();
    {
        // Set last, unlike the transaction's own `finished`: whoever wakes on it finds the
        // clipboard already dealt with.
        std::lock_guard tlk(tx->tracker->mu);
        tx->tracker->finished = true;
    }
    tx->tracker->changed.notify_all();
}

void finish_on_main_thread(input::App& app, const std::shared_ptr<PasteTransaction>& tx) {
    finish_transaction(app, tx);
    std::lock_guard lk(app.layer->pending_mu);
    // A newer paste may have stored its own transaction meanwhile, and that one must stay.
    if (app.layer->pending_transaction == tx) app.layer->pending_transaction.reset();
}

// Only decides when the paste is over and hands the restoring on. The locks belong to one pass of
// the loop, so they are free while it sleeps and before the finish needs them.
void settle(input::App& app, std::shared_ptr<PasteTransaction> tx) {
    enum class Reason { owner_lost, quiet, timeout };
    Reason reason;
    bool chord_failed = false;
    std::optional<platform::Clock::steady_time> published;
    for (;;) {
        app.clock->sleep_for(kSettlePoll);
        std::lock_guard lk(tx->mu);
        // Someone else, such as a newer paste or the exit path, has finished it; there is nothing
        // left to post.
        if (tx->finished) return;
        std::lock_guard tlk(tx->tracker->mu);
        const auto& t = *tx->tracker;
        const auto now = app.clock->now();
        chord_failed = t.chord_failed;
        published = t.published;
        if (t.owner_lost) {
            reason = Reason::owner_lost;
            break;
        }
        if (t.published) {
            std::optional<platform::Clock::steady_time> newest, first;
            for (auto r : t.reads)
                if (r >= *t.published) {
                    if (!newest || r > *newest) newest = r;
                    if (!first || r < *first) first = r;
                }
            // A single read at 40 ms ends the wait at about 240 ms. Reads every 150 ms never leave
            // a gap of 200 ms, so the second test ends it 800 ms after the first of them.
            if (newest && (now - *newest >= kReadsQuiet || now - *first >= kReadsLongest)) {
                reason = Reason::quiet;
                break;
            }
        }
        if (now - t.started >= (t.chord_failed ? std::chrono::nanoseconds(kTimeoutAfterFailedChord) : kTimeout)) {
            reason = Reason::timeout;
            break;
        }
    }
    if (app.latency_close_after_settle) app.latency_close_after_settle(published);
    switch (reason) {
        case Reason::owner_lost: platform::log::info(kTarget, "[reliable-paste] settling: clipboard ownership lost"); break;
        case Reason::quiet: platform::log::info(kTarget, "[reliable-paste] settling: reads went quiet"); break;
        case Reason::timeout:
            if (chord_failed) platform::log::info(kTarget, "[reliable-paste] settling: chord injection failed, restoring quickly");
            else platform::log::info(kTarget, "[reliable-paste] settling: no read within timeout, restoring anyway");
            break;
    }
    // The posted task shares ownership of the transaction, and this thread does not wait for it to
    // run: a joined settle thread does not mean the clipboard has been restored.
    input::App* a = &app;
    if (!app.main_thread->post([a, tx] { finish_on_main_thread(*a, tx); })) {
        // The main thread is closing: the user's clipboard is put back here.
        finish_on_main_thread(app, tx);
    }
}

void finish_pending(input::App& app) {
    std::shared_ptr<PasteTransaction> tx;
    {
        std::lock_guard lk(app.layer->pending_mu);
        tx = std::move(app.layer->pending_transaction);
        // Set even when nothing is pending, so that a paste still sending its chord finishes
        // itself instead of storing a transaction nobody would collect.
        app.layer->pending_closed = true;
    }
    if (!tx) return;
    end_wait(tx);
    finish_transaction(app, tx);
}

// With `all`, a thread whose transaction is still open is waited for until it settles, which can
// take up to kTimeout. After finish_pending it notices at its next poll and ends.
void join_settle_threads(input::App& app, bool all) {
    std::vector<std::thread> done;
    {
        std::lock_guard lk(app.layer->settle_mu);
        auto& threads = app.layer->settle_threads;
        for (auto it = threads.begin(); it != threads.end();) {
            if (all || it->second->load()) {
                // Moved out under the lock and joined after it, so that a slow join does not keep
                // a new paste from adding its thread.
                done.push_back(std::move(it->first));
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : done)
        if (t.joinable()) t.join();
}

}  // namespace paste_tx
