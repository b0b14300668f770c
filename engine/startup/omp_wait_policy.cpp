// The wait policy of ggml's OpenMP compute threads, for programs that link
// the engine: they sleep soon when they wait, instead of spinning through a
// busy desktop's time slices. The OpenMP runtime reads OMP_WAIT_POLICY and
// GOMP_SPINCOUNT once, in its own initialiser, which runs when ggml is
// loaded at start, before any code of the program or the engine; and an
// environment set before the C library's initialiser does not last. So the
// program, first thing (.preinit_array), starts itself anew with the policy
// in its environment, noting what the two variables held; its own
// initialiser (which runs after the runtime's) then puts them back, so child
// processes see the environment the program was given, and leaves
// TALEVERK_OMP_WAIT_POLICY_PID=<pid> behind for the engine to see that the
// policy holds. If the program cannot start itself anew, it runs on with
// the runtime's defaults (the engine logs that).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Var {
    const char* name;
    const char* value;
    const char* saved;  // the name under which the program's own value travels
};

// Keep in step with the engine's CpuWaitPolicy (backend.cpp).
constexpr Var kVars[] = {
    {"OMP_WAIT_POLICY", "PASSIVE", "TALEVERK_GIVEN_OMP_WAIT_POLICY"},
    {"GOMP_SPINCOUNT", "10000", "TALEVERK_GIVEN_GOMP_SPINCOUNT"},
};
constexpr const char* kStarted = "TALEVERK_OMP_WAIT_POLICY_SET=1";

bool named(const char* entry, const char* name) {
    const size_t n = std::strlen(name);
    return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// Runs before the C library is initialised: only plain memory and system
// calls here, the new environment's strings on the stack.
void start_with_policy(int, char** argv, char** envp) {
    size_t n = 0;
    for (char** e = envp; *e != nullptr; ++e, ++n)
        if (std::strcmp(*e, kStarted) == 0) return;
    constexpr size_t kNames = sizeof kVars / sizeof kVars[0];
    char** env = static_cast<char**>(__builtin_alloca((n + 2 * kNames + 2) * sizeof(char*)));
    size_t k = 0;
    for (char** e = envp; *e != nullptr; ++e) {
        const Var* match = nullptr;
        for (const Var& v : kVars)
            if (named(*e, v.name)) match = &v;
        if (match == nullptr) {
            env[k++] = *e;
            continue;
        }
        const char* value = *e + std::strlen(match->name) + 1;
        const size_t a = std::strlen(match->saved), b = std::strlen(value);
        char* saved = static_cast<char*>(__builtin_alloca(a + b + 2));
        std::memcpy(saved, match->saved, a);
        saved[a] = '=';
        std::memcpy(saved + a + 1, value, b + 1);
        env[k++] = saved;
    }
    for (const Var& v : kVars) {
        const size_t a = std::strlen(v.name), b = std::strlen(v.value);
        char* entry = static_cast<char*>(__builtin_alloca(a + b + 2));
        std::memcpy(entry, v.name, a);
        entry[a] = '=';
        std::memcpy(entry + a + 1, v.value, b + 1);
        env[k++] = entry;
    }
    env[k++] = const_cast<char*>(kStarted);
    env[k] = nullptr;
    execve("/proc/self/exe", argv, env);
}

__attribute__((section(".preinit_array"), used)) void (*const g_start_with_policy)(int, char**, char**) =
    &start_with_policy;

__attribute__((constructor)) void restore_environment() {
    if (std::getenv("TALEVERK_OMP_WAIT_POLICY_SET") == nullptr) return;
    for (const Var& v : kVars) {
        if (const char* given = std::getenv(v.saved)) {
            setenv(v.name, given, 1);
            unsetenv(v.saved);
        } else {
            unsetenv(v.name);
        }
    }
    unsetenv("TALEVERK_OMP_WAIT_POLICY_SET");
    char pid[24];
    std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    setenv("TALEVERK_OMP_WAIT_POLICY_PID", pid, 1);
}

}  // namespace
