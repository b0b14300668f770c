/*
 * Sets up the engine with only the CPU backend allowed, once per process; concurrent callers wait
 * for the first, and later ones get the stored outcome, so a reported failure is not retried.
 */
#include <mutex>

#include "engine_supervisor/worker.h"
#include "taleverk.h"
#include "taleverk/binding.h"
#include "taleverk/logging.h"

namespace engine_supervisor::worker {

std::expected<void, std::string> init_engine_cpu_backend_once() {
    static std::once_flag once;
    static std::expected<void, std::string> outcome;
    std::call_once(once, [] {
        // Installed first, so messages logged during initialisation reach it.
        taleverk_log_set(&taleverk::logging::log_callback, nullptr);
        taleverk_backend_init_params params;
        taleverk_backend_init_params_init(&params);
        params.backend_dir = nullptr;
        params.allowed_backends = TALEVERK_ALLOW_CPU;
        if (taleverk_status st = taleverk_init_backends_ex(&params))
            outcome = std::unexpected(taleverk::Error::from_status(st, "init_backends_with").to_string());
    });
    return outcome;
}

}  // namespace engine_supervisor::worker
