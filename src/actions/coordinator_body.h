#pragma once
// The coordinator's loop of the program: the state machine over the
// coordinator's channel, its effects running the dictation road found in the
// managed state (absent: the press is only noted), its phases sent as
// "recording-state-event".
#include <functional>
#include <memory>

#include "platform/shell/shell.h"
#include "transcription_coordinator/coordinator.h"
#include "transcription_coordinator/machine.h"

namespace actions {

class Dictation;

// "transcribe" and "transcribe_with_post_process" run the road (`road`
// gives it at each effect; without one a start is only noted); "cancel"
// runs the cancel operation at its start; "test" only logs.
transcription_coordinator::ActionMap action_map(std::function<std::shared_ptr<Dictation>()> road,
                                                std::function<void()> cancel_operation);

transcription_coordinator::TranscriptionCoordinator::Body coordinator_body(platform::shell::Shell& shell);

}  // namespace actions
