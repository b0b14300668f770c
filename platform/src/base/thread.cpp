/*
 * Names threads and starts them so that an escaped exception is reported and logged instead of
 * ending the process. The full name is kept per thread, and a shortened copy goes to pthread.
 */
#include "platform/base/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>

#include "platform/base/log.h"
#include "platform/base/panic.h"

namespace platform {

namespace {
thread_local std::string t_name;
}

std::string current_thread_name() {
    if (!t_name.empty()) return t_name;
    // On Linux the first thread's id equals the process id.
    if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
    return "<unnamed>";
}

void set_thread_name(const std::string& name) {
    t_name = name;
    // Linux takes 15 bytes plus the terminating NUL. If a two-byte character starts at byte 14,
    // the cut falls back to 14 bytes.
    std::string cut = name.substr(0, 15);
    // Do not split a UTF-8 sequence.
    while (!cut.empty() && cut.size() < name.size() &&
           (static_cast<unsigned char>(name[cut.size()]) & 0xC0) == 0x80) {
        cut.pop_back();
    }
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_exception_text() {
    try {
        // Rethrows the exception being handled, so call this from a catch block; elsewhere it
        // terminates the process.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::thread spawn_named(std::string name, std::function<void()> fn, std::string panic_text) {
    return std::thread([name = std::move(name), fn = std::move(fn), panic_text = std::move(panic_text)] {
        set_thread_name(name);
        log::debug("platform::thread", "thread {} started", name);
        try {
            fn();
        } catch (...) {
            report_panic(current_panic_info());
            const std::string what = current_exception_text();
            log::error("platform::thread", "{}: {}",
                       panic_text.empty() ? "thread " + name + " panicked" : panic_text, what);
        }
    });
}

}  // namespace platform
