#pragma once
// The process's panic hook. install_panic_hook() (called once, early in the
// application's start) does two things:
// - makes panic_hook the process's panic handler (platform/base/panic.h),
//   keeping the handler installed before it as `previous`; every panic on any
//   thread (an exception caught at the top of a task or thread body) runs it;
// - makes the one std::terminate handler: an exception that escapes
//   everything, or a call of std::terminate, runs the hook and then ends the
//   process with exit status 101.
// A second call does nothing.
#include "platform/base/panic.h"

namespace sorvi::support {

inline constexpr int kPanicExitStatus = 101;

// The hook body: records the panic, then calls `previous`.
void panic_hook(const platform::PanicInfo& info, const platform::PanicHandler& previous);

void install_panic_hook();

}  // namespace sorvi::support
