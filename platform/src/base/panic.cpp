/*
 * Gives panics a source location, describes the exception being handled, and passes that
 * description to one handler shared by the process. The handler lives in slot(), guarded by g_mu,
 * and is print_panic until another is set.
 */
#include "platform/base/panic.h"

#include <cstdio>
#include <mutex>

#include "platform/base/thread.h"

namespace platform {

namespace {
std::mutex g_mu;
PanicHandler& slot() {
    static PanicHandler h = print_panic;
    return h;
}
}  // namespace

Panic::Panic(const std::string& message, std::source_location where)
    : std::runtime_error(message),
      location_(std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                std::to_string(where.column())) {}

PanicHandler set_panic_handler(PanicHandler handler) {
    std::lock_guard lk(g_mu);
    PanicHandler old = std::move(slot());
    // An empty handler restores print_panic, so the slot always holds something report_panic can
    // call.
    slot() = handler ? std::move(handler) : PanicHandler(print_panic);
    return old;
}

void report_panic(const PanicInfo& info) {
    PanicHandler h;
    {
        // Copied under the lock and called outside it, so a handler may itself call
        // set_panic_handler without deadlock.
        std::lock_guard lk(g_mu);
        h = slot();
    }
    try {
        h(info);
    } catch (...) {
        // A handler that throws must not turn one panic into a second one.
    }
}

PanicInfo current_panic_info() {
    PanicInfo info{current_thread_name(), {}, std::nullopt};
    try {
        // Rethrows the exception being handled to learn its type, so this must run inside a catch
        // block; with none in flight, `throw;` ends the process.
        throw;
    } catch (const Panic& p) {
        info.location = p.location();
        info.message = p.what();
    } catch (const std::exception& e) {
        info.message = e.what();
    } catch (...) {
    }
    return info;
}

void print_panic(const PanicInfo& info) {
    std::string line = "thread '" + info.thread + "' panicked at " +
                       (info.location.empty() ? std::string("<unknown>") : info.location) + ":\n" +
                       info.message.value_or("(no message)") + "\n";
    // One call for the whole text keeps output of other threads from landing between its lines.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace platform
