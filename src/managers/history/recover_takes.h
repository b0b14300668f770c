#pragma once
// Takes the program did not live to store. A dictation's take is written to
// its file while it records; a program killed while it recorded or
// transcribed a take leaves that file ("orvik-<second>.wav", or its
// placeholder "orvik-<second>-venter.wav") without a history row. At
// start-up each such file becomes a row that waits for a retry: its WAV
// header brought up to the samples the file holds, the file moved to its
// placeholder name (which the retention sweep leaves alone), and an empty
// row at the take's second. A file that holds no samples is removed.
#include <cstddef>

#include "managers/history/manager.h"

namespace managers::history {

// Runs once, before any take of this run begins; the rows made.
Result<std::size_t> recover_unstored_takes(const HistoryManager& history);

}  // namespace managers::history
