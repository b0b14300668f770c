#pragma once
// For tests: the process's local time zone for the life of the object. Sets
// TZ and calls tzset; the destructor puts TZ back as it was (or unsets it)
// and calls tzset again. The zone is process-wide: tests that use it must
// not run local-time code on other threads meanwhile.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace platform::testing {

class TimeZoneScope {
public:
    explicit TimeZoneScope(const std::string& zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    ~TimeZoneScope() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace platform::testing
