/*
 * Passes the panic details to the previously installed handler, or does nothing when none is set.
 */
#include "sorvi/support/panic.h"

namespace sorvi::support {

void panic_hook(const platform::PanicInfo& info, const platform::PanicHandler& previous) {
    if (previous) previous(info);
}

}  // namespace sorvi::support
