#pragma once
// For tests: a ManualClock installed as the process clock for the life of
// the object (timers and sleeps then move only with advance()).
#include <memory>

#include "platform/base/clock.h"

namespace platform::testing {

struct SimulatedTime {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Clock> old = default_clock();
    SimulatedTime() { set_default_clock(clock); }
    ~SimulatedTime() { set_default_clock(old); }
    SimulatedTime(const SimulatedTime&) = delete;
    SimulatedTime& operator=(const SimulatedTime&) = delete;
};

}  // namespace platform::testing
