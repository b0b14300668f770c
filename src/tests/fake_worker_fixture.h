#pragma once
// Supervisor tests against the scripted worker of test_worker.h: the script,
// the journal of what the workers received, the captured log, and time
// limits restored after each test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_supervisor/connection.h"
#include "platform/base/private_file.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace test {

class FakeWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VOKRA_TEST_WORKER", "fake", 1);
        ::setenv("VOKRA_FAKE_WORKER_SCRIPT", (dir.path() / "script").c_str(), 1);
        ::setenv("VOKRA_FAKE_WORKER_JOURNAL", (dir.path() / "journal").c_str(), 1);
        script("");
    }
    void TearDown() override {
        ::unsetenv("VOKRA_TEST_WORKER");
        ::unsetenv("VOKRA_FAKE_WORKER_SCRIPT");
        ::unsetenv("VOKRA_FAKE_WORKER_JOURNAL");
        engine_supervisor::set_time_limits_for_testing({});
    }

    void script(const std::string& text) { std::ofstream(dir.path() / "script") << text; }
    // Every line the workers noted, in order.
    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        std::ifstream in(dir.path() / "journal");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    int count(const std::string& kind) const {
        int n = 0;
        for (const auto& l : journal()) n += l.starts_with(kind + " ");
        return n;
    }
    // "cpu" or "gpu" for each worker started.
    std::vector<std::string> starts() const {
        std::vector<std::string> out;
        for (const auto& l : journal()) {
            if (!l.starts_with("start ")) continue;
            std::istringstream w(l);
            std::string start, pid, kind;
            w >> start >> pid >> kind;
            out.push_back(kind);
        }
        return out;
    }
    // Waits (polling) until the workers have received n requests of a kind.
    bool wait_for(const std::string& kind, int n = 1) const {
        for (int i = 0; i < 5000; ++i) {
            if (count(kind) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Short limits for tests of hangs; everything else keeps its real limit.
    static void short_limits(std::chrono::milliseconds run, std::chrono::milliseconds load = std::chrono::seconds(180)) {
        engine_supervisor::TimeLimits l = engine_supervisor::time_limits();
        l.load = load;
        l.run_floor_cpu = l.run_floor_gpu = l.run_min_cpu = l.run_min_gpu = run;
        l.stream_request = run;
        engine_supervisor::set_time_limits_for_testing(l);
    }

    platform::testing::TempDir dir;
    platform::testing::LogCapture log;
};

}  // namespace test
