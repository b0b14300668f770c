#include "platform/base/lifetime.h"

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>

#include "platform/base/thread.h"

namespace platform::lifetime {

namespace {

// Never destroyed: work that outlives the quit still finds them.
struct Registry {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::uint64_t, std::string> running;
    std::uint64_t next = 1;
    CancellationToken quit;
};

Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

}  // namespace

const CancellationToken& quit_token() { return registry().quit; }
bool quitting() { return registry().quit.is_cancelled(); }

Work::Work(std::string name) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    id_ = r.next++;
    r.running.emplace(id_, std::move(name));
}

Work::~Work() {
    auto& r = registry();
    {
        std::lock_guard lk(r.mu);
        r.running.erase(id_);
    }
    r.cv.notify_all();
}

void spawn_work(std::string name, std::function<void()> fn) {
    // The Work is taken before the thread starts, so that a quit right after
    // the spawn still waits for it.
    auto work = std::make_shared<Work>(name);
    spawn_named(std::move(name), [work, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // what the body holds goes before the Work
        work.reset();
    }).detach();
}

std::vector<std::string> running() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    std::vector<std::string> out;
    for (const auto& [id, name] : r.running) out.push_back(name);
    return out;
}

std::vector<std::string> quit(std::chrono::milliseconds bound) {
    auto& r = registry();
    r.quit.cancel();
    std::unique_lock lk(r.mu);
    r.cv.wait_for(lk, bound, [&] { return r.running.empty(); });
    std::vector<std::string> out;
    for (const auto& [id, name] : r.running) out.push_back(name);
    return out;
}

void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace platform::lifetime
