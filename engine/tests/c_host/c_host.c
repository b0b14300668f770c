/* A program of its own that uses the engine only through its C header:
 *   c_host MODEL THREADS
 * transcribes two seconds of a tone with the model on THREADS threads and
 * reports, one fact a line: the engine's log, the run's time and text, the
 * OpenMP runtime's own report of its settings (on standard error), the two
 * wait variables as the program's environment holds them, how many of its
 * other threads stay runnable while the program waits after the run, and
 * how many of those are a team's (not the engine's helper thread). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "taleverk.h"

static void on_log(int32_t level, const char* message, void* user_data) {
    (void)user_data;
    printf("log %d: %s\n", (int)level, message);
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Threads of this process in state R (running or ready), the caller aside;
 * with `team`, every one of them but the engine's helper, in any state. */
static int runnable_threads(int team) {
    const long self = syscall(SYS_gettid);
    DIR* d = opendir("/proc/self/task");
    if (d == NULL) return -1;
    int n = 0;
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || atol(e->d_name) == self) continue;
        char path[sizeof "/proc/self/task//stat" + sizeof e->d_name], line[512];
        snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
        if (team) {
            FILE* f = fopen(path, "r");
            if (f == NULL) continue;
            const size_t got = fread(line, 1, sizeof line - 1, f);
            fclose(f);
            line[got] = '\0';
            if (strstr(line, "(tvk-helper)") == NULL) ++n;
            continue;
        }
        FILE* f = fopen(path, "r");
        if (f == NULL) continue;
        const size_t got = fread(line, 1, sizeof line - 1, f);
        fclose(f);
        line[got] = '\0';
        const char* close = strrchr(line, ')');
        if (close != NULL && close[1] == ' ' && close[2] == 'R') ++n;
    }
    closedir(d);
    return n;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s MODEL THREADS\n", argv[0]);
        return 2;
    }
    taleverk_log_set(on_log, NULL);
    taleverk_model* model = NULL;
    if (taleverk_model_load_file(argv[1], NULL, &model) != TALEVERK_STATUS_OK) return 3;
    taleverk_session_params sp;
    taleverk_session_params_init(&sp);
    sp.n_threads = atoi(argv[2]);
    taleverk_session* session = NULL;
    if (taleverk_session_init(model, &sp, &session) != TALEVERK_STATUS_OK) return 4;

    enum { kSamples = 16000 * 2 };
    static float audio[kSamples];
    for (int i = 0; i < kSamples; ++i) audio[i] = 0.1f * sinf(0.01f * (float)i);
    taleverk_run_params rp;
    taleverk_run_params_init(&rp);
    const double t0 = now_s();
    if (taleverk_run(session, audio, kSamples, &rp) != TALEVERK_STATUS_OK) return 5;
    printf("run took %.3f s\n", now_s() - t0);
    printf("text: %s\n", taleverk_full_text(session));

    void (*display)(int) = (void (*)(int))dlsym(RTLD_DEFAULT, "omp_display_env");
    fflush(stdout);
    if (display != NULL) display(1);
    fflush(stderr);
    const char* names[] = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"};
    for (int i = 0; i < 2; ++i) {
        const char* v = getenv(names[i]);
        printf("program sees %s=%s\n", names[i], v != NULL ? v : "(unset)");
    }

    /* The run's threads have nothing to do now: the fewest of them seen
     * runnable over a fifth of a second once they had 50 ms to settle, or
     * up to 3 s until none is (a helper on a busy CPU may still be ending
     * its last chunk; a spinning thread stays runnable throughout). */
    usleep(50 * 1000);
    int fewest = 1 << 20;
    for (int i = 0; i < 300 && (i < 20 || fewest > 0); ++i) {
        const int n = runnable_threads(0);
        if (n < fewest) fewest = n;
        usleep(10 * 1000);
    }
    printf("runnable threads while waiting: %d\n", fewest);
    printf("team threads while waiting: %d\n", runnable_threads(1));

    taleverk_session_free(session);
    taleverk_model_free(model);
    return 0;
}
