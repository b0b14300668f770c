/*
 * Reports an exception that nothing caught, or a bare std::terminate, through the same panic
 * handler as other panics, then ends the process.
 */
#include "sorvi/support/panic.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>

#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace sorvi::support {

namespace {

[[noreturn]] void on_terminate() {
    platform::PanicInfo info;
    if (std::current_exception()) {
        info = platform::current_panic_info();
    } else {
        info.thread = platform::current_thread_name();
        info.message = "std::terminate called";
    }
    platform::report_panic(info);
    try {
        // _exit runs no exit handlers or destructors, so log lines still buffered would be lost
        // without this flush.
        if (auto l = spdlog::default_logger_raw()) l->flush();
    } catch (...) {
    }
    ::_exit(kPanicExitStatus);
}

}  // namespace

void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Shared because the handler is built before set_panic_handler returns the one it
        // replaces; the pointer's target is filled afterwards.
        auto previous = std::make_shared<platform::PanicHandler>();
        *previous = platform::set_panic_handler([previous](const platform::PanicInfo& info) {
            panic_hook(info, *previous ? *previous : platform::PanicHandler(platform::print_panic));
        });
        std::set_terminate(on_terminate);
    });
}

}  // namespace sorvi::support
