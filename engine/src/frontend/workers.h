#pragma once
// Short-lived worker fan-out: worker 0 runs on the calling thread, workers
// 1 .. W-1 on threads of their own, all joined before returning.
#include <exception>
#include <thread>
#include <vector>

namespace tvk {

// W from a requested count: n_threads when at least 1, else 8 on machines
// with 8 or more hardware threads and the hardware count otherwise, and no
// more than the CPUs other processes leave idle (machine_idle_cpus); never
// more than `items` (and at least 1).
int worker_count(int n_threads, long long items);

// The workers CPU work outside graphs takes where no count is asked for: 8
// on machines with 8 or more hardware threads and the hardware count
// otherwise, within the CPUs other processes leave idle, at least 1.
// Workers on busy CPUs keep the join waiting while the scheduler puts one
// aside.
int default_workers();

// Runs fn(w) for w in 0 .. workers-1. An exception in a worker is kept in
// its slot and the lowest slot's is rethrown after every worker is joined.
// When a thread cannot be started no more are started, worker 0 is not run,
// the started ones are joined and the start failure is rethrown.
template <class Fn>
void run_workers(int workers, Fn&& fn) {
    std::vector<std::exception_ptr> errors(workers);
    std::vector<std::thread> threads;
    threads.reserve(workers > 0 ? workers - 1 : 0);
    std::exception_ptr start_error;
    for (int w = 1; w < workers; ++w) {
        try {
            threads.emplace_back([&fn, &errors, w] {
                try {
                    fn(w);
                } catch (...) {
                    errors[w] = std::current_exception();
                }
            });
        } catch (...) {
            start_error = std::current_exception();
            break;
        }
    }
    if (!start_error) {
        try {
            fn(0);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }
    for (auto& t : threads) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace tvk
