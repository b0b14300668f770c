#pragma once
// Exception containment at the C interface: nothing thrown inside the engine
// leaves an exported function.
#include <exception>
#include <new>

#include "compute_pool.h"
#include "log.h"

namespace tvk {

// Runs body (returning a status); out of memory gives 7, anything else 8.
// The call is a compute scope: its graphs draw threads from the process's
// budget and give them back on return.
template <class F>
taleverk_status guarded(const char* name, F&& body) noexcept {
    ComputeScope scope;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        log(TALEVERK_LOG_ERROR, "%s: out of memory", name);
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        log(TALEVERK_LOG_ERROR, "%s: caught backend exception: %s", name, e.what());
        return TALEVERK_STATUS_BACKEND_ERROR;
    } catch (...) {
        log(TALEVERK_LOG_ERROR, "%s: caught unknown backend exception", name);
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
}

// For functions without a status: logs as above and answers fallback.
template <class T, class F>
T guarded_value(const char* name, T fallback, F&& body) noexcept {
    T out = fallback;
    taleverk_status st = guarded(name, [&] {
        out = body();
        return TALEVERK_STATUS_OK;
    });
    return st == TALEVERK_STATUS_OK ? out : fallback;
}

// For teardown: logs at warning level and returns normally.
template <class F>
void guarded_teardown(const char* name, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        log(TALEVERK_LOG_WARN, "%s: caught backend exception during teardown: %s", name, e.what());
    } catch (...) {
        log(TALEVERK_LOG_WARN, "%s: caught unknown backend exception during teardown", name);
    }
}

}  // namespace tvk
