#pragma once
// The cancel operation: abandons whatever recording or transcription runs
// and returns every part to idle. Each step is harmless on an idle system.
#include "platform/shell/shell.h"

namespace utils {

void cancel_operation(platform::shell::Shell& shell);

}  // namespace utils
