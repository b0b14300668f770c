/*
 * Raises the soft limit on open descriptors to the hard one and derives from the soft limit how
 * many descriptors peers may take. The budget reads the limit anew, so it grows only if the raise
 * came before it.
 */
#include "platform/system/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace platform::system {

std::uint64_t raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        // If the raise is refused, lim keeps the old values and the old soft limit is returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur;
}

std::size_t peer_descriptor_budget(std::size_t floor) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return floor;
    const auto soft = static_cast<std::size_t>(lim.rlim_cur);
    // A quarter, and at least 512, stays with the program's own files.
    const std::size_t reserve = std::max<std::size_t>(512, soft / 4);
    // A soft limit of 4096 reserves 1024 and leaves 3072. A soft limit of 1024 reserves 512, so a
    // floor of 600 is returned as it is.
    return soft > reserve + floor ? soft - reserve : floor;
}

}  // namespace platform::system
