#pragma once
// Work held back until it is released: what a start-up leaves for after the
// window's first view (the pill's window, the model's load), so that it does
// not share the CPUs with the view while the view is drawn. Released once,
// by whichever comes first: the view drawn, a take that needs the work, or
// a bound; work added after the release runs at once on the adding thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace utils {

class HeldWork : public std::enable_shared_from_this<HeldWork> {
public:
    // Holds `work` until the release, or runs it now when released already.
    void add(std::function<void()> work);
    // Runs the held work on the calling thread, in the order it was added.
    // Later calls do nothing.
    void release();
    bool released();
    // Releases the work from a thread of its own after `bound`, unless it has
    // been released by then (the object is kept alive until then).
    void release_after(std::chrono::milliseconds bound);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::vector<std::function<void()>> held_;
};

}  // namespace utils
