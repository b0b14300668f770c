// Preloaded (LD_PRELOAD) into a program of ours by the tests: notes in the
// file VOKRA_ENV_WATCH_LOG names each variable the process adds to its
// environment while more than one of its threads runs, with the call's
// stack. The C library frees the list of variables a reader may be going
// through when one is added, so such an add can crash any thread that
// reads the environment then. A process of the program notes that it is
// watched as it starts; other processes are left alone.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool ours() {
    char exe[512];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    const char* base = std::strrchr(exe, '/');
    return std::strncmp(base ? base + 1 : exe, "vokra", 5) == 0;
}

int threads() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int n = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
    std::fclose(f);
    return n;
}

void note(const char* what, const char* name) {
    const char* log = std::getenv("VOKRA_ENV_WATCH_LOG");
    if (!log || !ours()) return;
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (!name) {
        ::dprintf(fd, "watching %d\n", static_cast<int>(::getpid()));
    } else if (const int n = threads(); n > 1) {
        ::dprintf(fd, "added %s by %s with %d threads running, in process %d:\n", name, what, n, static_cast<int>(::getpid()));
        void* frames[24];
        ::backtrace_symbols_fd(frames, ::backtrace(frames, 24), fd);
    }
    ::close(fd);
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

[[gnu::constructor]] void started() { note("start", nullptr); }

}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) {
    if (name && !std::getenv(name)) note("setenv", name);
    return real<int (*)(const char*, const char*, int)>("setenv")(name, value, overwrite);
}

extern "C" int putenv(char* entry) {
    char name[256];
    const std::size_t n = std::min(std::strcspn(entry, "="), sizeof name - 1);
    std::memcpy(name, entry, n);
    name[n] = '\0';
    if (!std::getenv(name)) note("putenv", name);
    return real<int (*)(char*)>("putenv")(entry);
}
