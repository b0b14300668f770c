#pragma once
// The meetings in the running program: the process's one meeting handle
// (data folder, events, settings, account, routes and the meeting job's
// hooks), made once at start-up, and the start-up's meeting services over it.
#include <memory>

#include "platform/shell/shell.h"
#include "sorvi/mote/mote.h"
#include "sorvi/oppstart/start.h"

namespace app {

// Makes the meeting handle of this run and installs it (the first call wins).
std::shared_ptr<const sorvi::mote::MoteApp> start_meetings(platform::shell::Shell& shell);
// The installed handle; none before start_meetings.
std::shared_ptr<const sorvi::mote::MoteApp> mote_app();

// Fills the start-up's meeting services: the handle, the job thread's body,
// the meeting list and the store's operations.
void wire_meetings(sorvi::oppstart::ProductServices& s);

}  // namespace app
