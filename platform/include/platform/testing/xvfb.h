#pragma once
// For tests: a private X server (Xvfb) started by the test and stopped by
// pid. It picks a free display itself (-displayfd) and listens on no TCP
// port; while it runs, DISPLAY names it.
#include <sys/types.h>

#include <memory>
#include <string>

namespace platform::testing {

class Xvfb {
public:
    // Starts the server and waits until it answers; nullptr (with the
    // reason in *why) when Xvfb is missing or does not start.
    static std::unique_ptr<Xvfb> start(std::string* why = nullptr);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }

private:
    Xvfb() = default;
    pid_t pid_ = -1;
    std::string display_;
    std::string previous_display_;
    bool had_display_ = false;
};

}  // namespace platform::testing
