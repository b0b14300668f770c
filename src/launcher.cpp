// `vokra`, the program as a user starts it: blocks the signals the program
// handles, then runs the program (`vokra-app` beside it) in the same process.
// Linked statically, so the block comes within microseconds of the launch
// rather than after the dynamic loader's half second or more; the mask and
// the signals pending under it survive the exec, and the program lets them
// through once its handlers exist. Only libc: no C++ runtime to start.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "handled_signals.h"

int main(int, char** argv, char** envp) {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kHandledSignals) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, nullptr);

    static const char kProgram[] = "vokra-app";
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - sizeof kProgram);
    char* slash = n > 0 ? static_cast<char*>(memrchr(path, '/', static_cast<size_t>(n))) : nullptr;
    if (!slash) {
        dprintf(2, "vokra: cannot find its own folder: %s\n", strerror(n < 0 ? errno : ENOENT));
        return 127;
    }
    memcpy(slash + 1, kProgram, sizeof kProgram);
    execve(path, argv, envp);
    dprintf(2, "vokra: cannot start %s: %s\n", path, strerror(errno));
    return 127;
}
