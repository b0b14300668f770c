// Where no CPU is idle, the engine's thread counts follow whether the
// computing thread has a CPU of its own, which the machine running the tests
// decides. The tests decide it themselves: unknown unless a test says.
#include <gtest/gtest.h>

#include "graph_threads.h"

namespace {

class AloneCpuUnknown : public ::testing::Environment {
public:
    void SetUp() override { tvk::set_alone_cpu_for_testing(tvk::AloneCpu::unknown); }
    void TearDown() override { tvk::set_alone_cpu_for_testing(std::nullopt); }
};

[[maybe_unused]] ::testing::Environment* const kAloneCpuUnknown =
    ::testing::AddGlobalTestEnvironment(new AloneCpuUnknown);

}  // namespace
