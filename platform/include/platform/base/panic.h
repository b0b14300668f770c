#pragma once
// Panics: an exception that escapes a task or a thread body, or a call of
// std::terminate. Every panic is reported on the thread where it happened to
// one process-wide handler; the application installs its own and keeps the
// one before it (the default writes the panic to standard error).
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace platform {

struct PanicInfo {
    std::string thread;                  // full thread name, "main", or "<unnamed>"
    std::string location;                // "file:line:column", empty when unknown
    std::optional<std::string> message;  // the panic's text, when it carries one
};

using PanicHandler = std::function<void(const PanicInfo&)>;

// Makes `handler` the process's panic handler; returns the one it replaces.
PanicHandler set_panic_handler(PanicHandler handler);

// Runs the current handler on the calling thread.
void report_panic(const PanicInfo& info);

// Inside a catch block: the panic of the exception in flight (a Panic gives
// its place; any std::exception its what(); anything else no text).
PanicInfo current_panic_info();

// The default handler: "thread '<name>' panicked at <place>:\n<message>" on
// standard error.
void print_panic(const PanicInfo& info);

// An exception thrown on purpose, carrying the place it was thrown from.
class Panic : public std::runtime_error {
public:
    explicit Panic(const std::string& message,
                   std::source_location where = std::source_location::current());
    const std::string& location() const noexcept { return location_; }

private:
    std::string location_;
};

}  // namespace platform
