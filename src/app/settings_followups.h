#pragma once
// The owners behind the product-settings command's follow-up work: the
// pill, the history's retention sweep and compaction, and the meetings that
// wait for the cloud. Registered once the history exists; the command
// reads them at each call, so a command that runs earlier skips them.
#include <functional>
#include <memory>

#include "platform/shell/shell.h"
#include "sorvi/mote/mote.h"
#include "sorvi/settings/patch_command.h"

namespace app {

// The program's meeting handle, none before the start-up made it.
using MeetingHandle = std::function<std::shared_ptr<const sorvi::mote::MoteApp>()>;

// The meetings behind a handle: the list, and a status move saved through
// the meeting job's locked update (the rest of the record is read again).
std::shared_ptr<sorvi::settings::MeetingStore> meeting_store_over(MeetingHandle handle);

// The pill, the history (when it exists) and the program's meetings.
void register_settings_followups(platform::shell::Shell& shell);

}  // namespace app
