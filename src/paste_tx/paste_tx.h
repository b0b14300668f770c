#pragma once
// The pasteboard's snapshot and restore, and the reliable paste: the
// transcript is published as a lazy offer, the paste chord is sent, and the
// pasteboard is settled only once the target has read it (the old contents
// come back, or the transcript stays, concealed). A settle thread watches the
// reads; the finish runs on the main thread, or on the settle thread itself
// when the main thread will not take it, and the exit path finishes a
// pending transaction.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "input/app.h"
#include "input/simulator.h"
#include "platform/pasteboard/pasteboard.h"
#include "settings/enums.h"

namespace paste_tx {

// What the pasteboard held: items of (type, bytes) entries.
struct PasteboardSnapshot {
    std::vector<platform::pasteboard::Item> items;
    bool operator==(const PasteboardSnapshot&) const = default;
};

// The error of a copy or a paste when the program has no clipboard (no display).
inline constexpr const char* kNoClipboard = "There is no clipboard: the program runs without a display";

// Replaces the pasteboard's contents with the text and the three privacy
// markers; the error text, or none.
std::optional<std::string> set_text_transient(input::App& app, const std::string& text);

inline constexpr std::size_t kMaxEntryBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxSnapshotBytes = 128u * 1024 * 1024;

// Reading the user's clipboard to keep it through a paste: all of it, every
// type of it, within this bound.
inline constexpr std::chrono::milliseconds kKeepBound{1000};

// What the pasteboard held, each type as the pasteboard's own bound lets it
// be read; a type that cannot be had, or passes the caps (64 MiB a type, 128
// MiB in all), is left out.
PasteboardSnapshot snapshot_pasteboard(input::App& app);
std::expected<void, std::string> restore_pasteboard(input::App& app, const PasteboardSnapshot& snapshot);
// The same for any pasteboard (the primary selection).
PasteboardSnapshot snapshot_of(platform::pasteboard::Pasteboard& board);
std::expected<void, std::string> restore_to(platform::pasteboard::Pasteboard& board, const PasteboardSnapshot& snapshot);
// What the pasteboard holds, whole: every type read by the deadline and
// within the caps (a type its owner refuses is left out, as it cannot be
// pasted either); or why it cannot be kept whole (its owner did not hand it
// all over in time, or it holds more than the caps).
std::expected<PasteboardSnapshot, std::string> keep_whole(platform::pasteboard::Pasteboard& board,
                                                          std::chrono::steady_clock::time_point deadline);

// The user's selections as a paste keeps them, read before it changes them,
// and the focus they were read for (input::paste_focus), whose chord the
// paste sends.
struct Kept {
    platform::input::FocusedApp focus;
    PasteboardSnapshot clipboard;
    // None: not read, as the focus's chord does not paste the primary selection.
    std::optional<PasteboardSnapshot> primary;
};

// The reads of one published transcript. Only a read by the application
// the paste chord reached (the focus as the desktop names it at the chord:
// one of its connections, or one of its processes, which may read on a
// connection of its own) is the target's; reads by anyone else (a clipboard
// manager) are answered but neither end nor extend the wait. A reader or
// focus the desktop cannot name counts as the target's.
struct ReadTracker {
    std::mutex mu;
    std::condition_variable changed;
    platform::Clock::steady_time started;
    std::optional<platform::Clock::steady_time> published;
    platform::input::FocusedApp target;
    // The target's reads.
    std::vector<platform::Clock::steady_time> reads;
    int other_reads = 0;
    bool chord_failed = false;
    bool owner_lost = false;
    // Someone else took the primary selection (a new selection of text).
    bool primary_lost = false;
    // The target pastes only the primary selection (the xterm family): a
    // read of the clipboard is someone else's (a clipboard manager's, which
    // under XWayland cannot be told from the window's).
    bool primary_reads_only = false;
    bool first_read_logged = false;
    // The target asked for the published offer's types.
    bool types_asked = false;
    // The transaction finished (the clipboard was settled).
    bool finished = false;
    // The wait for the target's read was ended from outside (a newer paste
    // began, or the program quits) before the read came.
    bool wait_ended = false;
};

class PasteProvider;

struct PasteTransaction {
    std::mutex mu;
    PasteboardSnapshot snapshot;
    std::string text;
    std::shared_ptr<ReadTracker> tracker;
    long change_count = 0;
    std::shared_ptr<PasteProvider> provider;
    // The text is on the primary selection too (a terminal's Shift+Insert):
    // what it held, and its change count after publishing.
    bool on_primary = false;
    PasteboardSnapshot primary_snapshot;
    long primary_change_count = 0;
    std::shared_ptr<PasteProvider> primary_provider;
    bool submit = false;
    bool leave_transcript = false;
    bool finished = false;
    settings::AutoSubmitKey submit_key = settings::AutoSubmitKey::Enter;
    // The window that had the focus when the chord went out.
    std::optional<std::uint64_t> focus_at_chord;
};

// What a pending transaction keeps of the user's selections while its
// transcript still stands on them (the clipboard; the primary selection,
// where it is on it): a new paste keeps that, not the transcript.
struct PendingKept {
    std::optional<PasteboardSnapshot> clipboard, primary;
};
PendingKept pending_kept(input::App& app);

// The paste's thread, never the main one, which only sends the chord (by
// `deadline`; one not sent by then is not sent at all, and the transaction
// ends as after a failed chord). `kept`: what the clipboard (and the primary
// selection, where the chord pastes it) held, read before. No error: the
// chord has been sent (or its failure recorded)
// and the transaction runs; its reads are the tracker's. The chord is the
// one `method` gives the focused application (input::paste_chord_for). An
// application that follows the clipboard takes in a new owner's types as
// soon as it sees the change (a GTK terminal), and a Paste before that
// (on Wayland: a key that reaches it in the same batch as the new offer)
// does nothing. So the chord waits:
// - for the focused application's question for the types, where it asked
//   after the program's last change of the clipboard (up to
//   kTypesAskedBound) or where that cannot be known (up to
//   kTypesUnknownBound); one that did not ask then gets the chord at once;
// - where its process is known (Desktop::activity), past those bounds while
//   its main thread has not had its turn since the offer (it is stopped, or
//   starved of processor time), up to kTakeInBound; and where the clipboard
//   cannot tell whether it asked, only until that thread has run and then
//   slept for kTakeInQuiet, or has had kTakeInTurn of processor time (busy
//   of its own accord), however early; one asleep throughout (it does not
//   follow the clipboard) gets the chord at kTypesUnknownBound.
inline constexpr std::chrono::milliseconds kTypesAskedBound{250};
inline constexpr std::chrono::milliseconds kTypesUnknownBound{60};
inline constexpr std::chrono::milliseconds kTakeInQuiet{10};
inline constexpr std::chrono::milliseconds kTakeInTurn{20};
inline constexpr std::chrono::milliseconds kTakeInBound{1000};
std::expected<std::shared_ptr<ReadTracker>, std::string> start_reliable_paste(input::App& app, const std::string& text,
                                                      settings::PasteMethod method, bool submit,
                                                      settings::AutoSubmitKey key, settings::ClipboardHandling handling,
                                                      Kept kept, std::chrono::steady_clock::time_point deadline);
enum class TargetRead { read, not_read, wait_ended };
// Any thread but the main one: waits until the target read the transcript,
// the transaction finished without its read, or the wait was ended.
TargetRead wait_for_target_read(const std::shared_ptr<ReadTracker>& tracker);
// Any thread: a new paste begins, so the wait for the pending transaction's
// read ends now (the transaction itself is finished by the new paste's start,
// or by its own settle).
void end_pending_wait(input::App& app);
// Idempotent.
void finish_transaction(input::App& app, const std::shared_ptr<PasteTransaction>& tx,
                        input::LockedSimulator* locked = nullptr);
void settle(input::App& app, std::shared_ptr<PasteTransaction> tx);
void finish_on_main_thread(input::App& app, const std::shared_ptr<PasteTransaction>& tx);
// For the exit path: ends the wait for the pending transaction's read and
// finishes it now.
void finish_pending(input::App& app);
// Joins the settle threads that have ended (all of them when `all`).
void join_settle_threads(input::App& app, bool all);

}  // namespace paste_tx
