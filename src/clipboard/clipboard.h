#pragma once
// The paste of a finished transcript into the focused application, once per
// dictation, on the output handling's own thread (never the main thread):
// by the clipboard and a paste chord (optionally as the reliable pasteboard
// transaction), by typing, by a program of the user's, or not at all; then
// optionally a submit key, and optionally the transcript left on the
// clipboard.
//
// A modifier that stays held keeps the clipboard methods waiting and trying
// again, 3 s in all; then the paste fails. The user's program runs only when
// it passes one check (an absolute path to an existing regular executable,
// owned by the user or root, not writable by group or others), with the text
// as its one argument; it is killed after 30 s.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "input/app.h"

namespace clipboard {

inline constexpr auto kModifierRetryBound = std::chrono::seconds(3);
inline constexpr auto kScriptBound = std::chrono::seconds(30);
// The error of a copy or a paste when the program has no clipboard (no display).
inline constexpr const char* kNoClipboard = "There is no clipboard: the program runs without a display";

std::expected<void, std::string> paste(input::App& app, const std::string& text);

// Replaces the pasteboard's contents with the text and the three privacy
// markers; the error text, or none.
std::optional<std::string> set_text_transient(input::App& app, const std::string& text);

// Why the program at `path` may not run, or none when it may.
std::optional<std::string> script_refusal(const std::string& path);

}  // namespace clipboard
