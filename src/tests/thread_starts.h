#pragma once
// Thread starts that fail as in a process out of threads or of room for
// their stacks: past a count, pthread_create (and so std::thread) answers
// EAGAIN on the thread that asked for it. Other threads start as ever.
namespace test {

// While it lives, the calling thread may start `allowed` more threads.
class ThreadStartsFailAfter {
public:
    explicit ThreadStartsFailAfter(int allowed);
    ~ThreadStartsFailAfter();
    ThreadStartsFailAfter(const ThreadStartsFailAfter&) = delete;
    ThreadStartsFailAfter& operator=(const ThreadStartsFailAfter&) = delete;
    // The starts refused so far.
    int refused() const;
};

}  // namespace test
