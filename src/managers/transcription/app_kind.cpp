/*
 * Keeps one optional app kind behind a mutex, so threads may store and read it at once; an empty
 * slot reads as annet.
 */
#include "managers/transcription/app_kind.h"

#include <mutex>

namespace managers::transcription {

namespace {
std::mutex g_mu;
std::optional<sorvi::app_context::AppKind> g_kind;
}  // namespace

void record_app_kind(std::optional<sorvi::app_context::AppKind> kind) {
    std::lock_guard lk(g_mu);
    g_kind = kind;
}

sorvi::app_context::AppKind current_app_kind() {
    std::lock_guard lk(g_mu);
    return g_kind.value_or(sorvi::app_context::AppKind::annet);
}

}  // namespace managers::transcription
