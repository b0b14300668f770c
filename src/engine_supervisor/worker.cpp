#include "engine_supervisor/worker.h"

#include <cstdio>

namespace engine_supervisor::worker {

int run() { return worker_main(); }

int worker_main() {
    std::fputs("error: the transcription worker cannot serve yet: this build has no speech engine host\n", stderr);
    return 1;
}

}  // namespace engine_supervisor::worker
