#pragma once
// The paste of a finished transcript into the focused application, once per
// dictation, on the output handling's own thread (never the main thread):
// by the clipboard and a paste chord (optionally as the reliable pasteboard
// transaction), by typing, by a program of the user's, or not at all; then
// optionally a submit key, and optionally the transcript left on the
// clipboard.
//
// A modifier that stays held keeps the clipboard methods waiting and trying
// again, 3 s in all; then the paste fails. The clipboard methods read the
// user's clipboard off the main thread first, and do all their clipboard
// work within 5 s; a clipboard that cannot be read whole in time (its owner
// stalls or never answers) or is too large to keep is left as it is, and
// the text is typed instead. The user's program runs only when
// it passes one check (an absolute path to an existing regular executable,
// owned by the user or root, not writable by group or others), with the text
// as its one argument; it is killed after 30 s.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "clipboard/paste_target.h"
#include "input/app.h"
#include "paste_tx/paste_tx.h"

namespace clipboard {

inline constexpr auto kModifierRetryBound = std::chrono::seconds(3);
inline constexpr auto kScriptBound = std::chrono::seconds(30);
inline constexpr auto kClipboardBound = std::chrono::seconds(5);
// The pasteboard's own write (the reliable paste leaves the transcript with it).
using paste_tx::kNoClipboard;
using paste_tx::set_text_transient;

std::expected<void, std::string> paste(input::App& app, const std::string& text);

inline constexpr const char* kNotRead = "the window that had the focus did not read the pasted text";
inline constexpr const char* kWaitEnded =
    "the window that had the focus had not read the pasted text when a newer paste or the quit ended the wait";
// As paste(); a paste through the reliable transaction then waits until
// the window that had the focus read the text, and fails with kNotRead
// when the transaction ended without that read, or with kWaitEnded when
// the wait was ended first (paste_tx::end_pending_wait, the quit). A
// clipboard method whose clipboard cannot be set types the text instead,
// and says so; so does one whose user's clipboard cannot be kept whole.
// A text typed key by key that stopped short sets `not_typed` to what did
// not land.
std::expected<PasteDone, std::string> paste_read(input::App& app, const std::string& text,
                                                 std::string* not_typed = nullptr);

// The input layer as the paste target: `paste_read` and `set_text_transient`
// while the layer lives; its begin() ends the pending paste's wait.
std::shared_ptr<PasteTarget> paste_target_of(std::weak_ptr<input::App> app);

// Why the program at `path` may not run, or none when it may.
std::optional<std::string> script_refusal(const std::string& path);

}  // namespace clipboard
