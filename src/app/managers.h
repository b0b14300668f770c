#pragma once
// The model manager and the transcription manager of the running program,
// made from the shell's state (settings, events, the recording manager) and
// registered there; and what the command-line jobs reach of them.
#include <expected>
#include <memory>
#include <string>

#include "cli/headless.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/shell/shell.h"
#include "sorvi/speedtest/speedtest.h"

namespace app {

std::expected<void, std::string> create_model_manager(platform::shell::Shell& shell);
std::expected<std::shared_ptr<managers::transcription::TranscriptionManager>, std::string> create_transcription_manager(
    platform::shell::Shell& shell);

// The background transcription jobs: the queue in the state (as the
// history's JobQueue and the transcribe_file command's FileJob) and its
// thread "transcription-jobs". Nothing without a transcription manager and
// history.
std::expected<void, std::string> create_job_queue(platform::shell::Shell& shell);

// The command-line jobs' services: the model list from the model manager,
// the product models, the selected model, the speed test and the meeting
// run; stand-ins for the rest.
cli::JobServices job_services(platform::shell::Shell& shell);

// What the speed test reaches of this run: the managers in the state (a
// recording manager made on demand when there is none), the dictation's
// transcription and the polish server's warm-up.
sorvi::speedtest::World speed_test_world(platform::shell::Shell& shell);

}  // namespace app
