#pragma once
// The meetings in the running program: the process's one meeting handle
// (data folder, events, settings, account, routes and the meeting job's
// hooks), made once at start-up, and the start-up's meeting services over it.
#include <memory>

#include "platform/shell/shell.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/demp.h"
#include "sorvi/oppstart/start.h"

namespace orvik_recorder::backend {
class CaptureBackend;
}

namespace app {

// Makes the meeting handle of this run and installs it (the first call wins).
// Its recorder captures through the shell's managed capture backend (the
// audio manager's host), or through one of its own on PulseAudio.
std::shared_ptr<const sorvi::mote::MoteApp> start_meetings(platform::shell::Shell& shell);
// The installed handle; none before start_meetings.
std::shared_ptr<const sorvi::mote::MoteApp> mote_app();

// Fills the start-up's meeting services: the handle, the job thread's body,
// the meeting list and the store's operations.
void wire_meetings(sorvi::oppstart::ProductServices& s);

// The recorder's devices over a capture backend (the system-audio module's own).
std::shared_ptr<sorvi::mote::opptak::RecorderOptions> recorder_options(
    std::shared_ptr<orvik_recorder::backend::CaptureBackend> backend);

// The tray menu's, the application menu's and the pill's meeting ports over
// the installed handle.
void wire_meeting_ports(platform::shell::Shell& shell);

// What a start or stop does to the pill, the mute shortcut and the tray.
void meeting_pill_update(platform::shell::Shell& shell, bool on, bool saved);
// The shortcut task's reach: the settings' bindings and the keyboard layer they name.
sorvi::mote::demp::MuteShortcutHost mute_shortcut_host(platform::shell::Shell& shell);

// The tray's dictation state as the meeting microphone's silencing reads it.
void note_meeting_dictation(bool recording);

// Tests: forget the installed handle.
void reset_meetings_for_tests();

}  // namespace app
