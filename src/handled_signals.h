#pragma once
// The signals the program handles: held back from launch (by the launcher,
// then again at the program's first instruction) until their handlers exist.
#include <signal.h>

inline constexpr int kHandledSignals[] = {SIGUSR1, SIGUSR2, SIGTERM, SIGINT};
