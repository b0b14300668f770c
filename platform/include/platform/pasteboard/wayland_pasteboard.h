#pragma once
#include <expected>
#include <memory>
#include <string>

#include "platform/pasteboard/pasteboard.h"

namespace platform::pasteboard {

// The clipboard of the Wayland seat, or its primary selection (what was last
// selected, which terminals paste on Shift+Insert), through the compositor's
// data-control protocol (zwlr_data_control_manager_v1), owned by a thread
// and connection of its own; fails when the compositor offers none, or for
// the primary selection one of version 1, which has none. Types are MIME types;
// text goes out as "text/plain;charset=utf-8", UTF8_STRING, "text/plain",
// STRING and TEXT, each a read of "public.utf8-plain-text". The change count
// counts the seat's events of that selection.
std::expected<std::shared_ptr<Pasteboard>, std::string> make_wayland_pasteboard(Selection selection = Selection::clipboard);

}  // namespace platform::pasteboard
