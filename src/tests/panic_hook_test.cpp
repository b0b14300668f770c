/*
 * Sends three kinds of failure into std::terminate and matches what the hook prints to stderr:
 * thread name, place and message. Only platform::Panic gives a file and position; the other two
 * print <unknown>.
 */
#include "sorvi/support/panic.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/thread.h"

namespace {

[[noreturn]] void throw_panic() { throw platform::Panic("inside noexcept"); }

// Each case runs in a child process: the hook must run, then the process
// must end with 101, whatever way the panic reached std::terminate.
TEST(PanicHookDeathTest, EscapedPanicsRunTheHookAndExit101) {
    // This style starts the test binary anew for each child instead of only forking, which matters
    // because one body starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*body)();
        const char* stderr_pattern;
    } cases[] = {
        {"exception out of a plain thread",
         [] {
             std::thread t([] {
                 platform::set_thread_name("sorvi-mote-jobb");
                 throw std::runtime_error("abc");
             });
             t.join();
         },
         "thread 'sorvi-mote-jobb' panicked at <unknown>:\nabc"},
        {"explicit terminate", [] { std::terminate(); },
         "thread 'main' panicked at <unknown>:\nstd::terminate called"},
        {"exception through noexcept",
         [] {
             auto f = []() noexcept { throw_panic(); };
             f();
         },
         "panic_hook_test.cpp:[0-9]+:[0-9]+:\ninside noexcept"},
    };
    for (const auto& c : cases) {
        // The hook is installed inside the statement, so only the child gets it and the test
        // runner keeps its own terminate handler.
        EXPECT_EXIT(
            {
                sorvi::support::install_panic_hook();
                c.body();
            },
            testing::ExitedWithCode(101), c.stderr_pattern)
            << c.name;
    }
}

}  // namespace
