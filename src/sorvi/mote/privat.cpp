#include "sorvi/mote/privat.h"

#include "platform/base/log.h"

namespace sorvi::mote::privat {

void warn_mode_not_changed(const std::expected<void, std::error_code>& outcome) {
    if (outcome) return;
    platform::log::warn(kLogTarget, "personvern: mode not changed ({})", outcome.error().message());
}

}  // namespace sorvi::mote::privat
