#include "thread_starts.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

namespace {

thread_local int t_allowed = -1;  // below 0: no limit
thread_local int t_refused = 0;

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

// Every thread start of the test program comes here first (the program's
// own definition comes before the C library's).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (t_allowed == 0) {
        ++t_refused;
        return EAGAIN;
    }
    if (t_allowed > 0) --t_allowed;
    return real(thread, attr, start, arg);
}

namespace test {

ThreadStartsFailAfter::ThreadStartsFailAfter(int allowed) {
    t_allowed = allowed;
    t_refused = 0;
}
ThreadStartsFailAfter::~ThreadStartsFailAfter() { t_allowed = -1; }
int ThreadStartsFailAfter::refused() const { return t_refused; }

}  // namespace test
