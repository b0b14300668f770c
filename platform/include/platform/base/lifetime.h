#pragma once
// The program's quit, for the threads that run beside its main loop.
//
// A thread whose work uses the program's objects (its managers, the shell,
// the log) holds a Work for as long as it does: a command task, a sweep, a
// transfer. The quit (quit()) cancels the process's quit token, which
// long-lived loops sleep on so that they end at once, and waits, bounded,
// until every Work has ended; what still runs then is named in the log and
// the process ends without tearing down what that work may still use
// (end_process()).
//
//   spawn_work("history-retention", [] {
//       while (!quit_token().is_cancelled()) { sweep(); default_clock()->sleep_for(30min, quit_token()); }
//   });
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/cancellation.h"

namespace platform::lifetime {

// Cancelled once the program quits.
const CancellationToken& quit_token();
bool quitting();

// Held while a piece of work uses the program's objects.
class Work {
public:
    explicit Work(std::string name);
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

private:
    std::uint64_t id_ = 0;
};

// Starts fn on a detached thread of that name that holds a Work while it
// runs (spawn_named's panic handling included).
void spawn_work(std::string name, std::function<void()> fn);

// Cancels the quit token and waits at most `bound` for the work in flight
// to end; the names of the work still running then (empty: all ended).
std::vector<std::string> quit(std::chrono::milliseconds bound);

// The names of the work running now.
std::vector<std::string> running();

// Ends the process with `status` once its main function is done: the
// standard streams flushed, and no static object torn down (work that
// outlived the quit's bound may still use them).
[[noreturn]] void end_process(int status);

}  // namespace platform::lifetime
