#pragma once
// Named threads. Linux keeps 15 bytes of a thread's name: that much is set,
// the full name is logged. The body's exceptions are caught and logged with
// the thread's name and reported as a panic (platform/base/panic.h); none
// escapes a thread.
#include <functional>
#include <string>
#include <thread>

namespace platform {

// Starts fn on a new thread called name. `panic_text` is logged (at error,
// with the exception's message) when fn throws.
std::thread spawn_named(std::string name, std::function<void()> fn,
                        std::string panic_text = {});

// Sets the calling thread's name (cut to 15 bytes at a character boundary).
void set_thread_name(const std::string& name);

// The calling thread's full name as set_thread_name gave it; "main" on the
// process's first thread, "<unnamed>" on a thread without a name.
std::string current_thread_name();

// The text of the exception being handled (inside a catch block).
std::string current_exception_text();

}  // namespace platform
