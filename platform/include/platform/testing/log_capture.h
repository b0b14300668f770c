/*
 * Routes log records through a static sink into one mutex-guarded list, which the query methods
 * read under the same lock, so threads may log while a test looks.
 */
#pragma once
// For tests: collects every log record while it lives (one at a time).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.h"

namespace platform::testing {

struct LogRecord {
    log::Level level;
    std::string target;
    std::string text;
};

class LogCapture {
public:
    LogCapture() {
        std::lock_guard lk(mu());
        // Records outlast the object that collected them, so each new capture starts by emptying
        // the list.
        records().clear();
        log::set_sink(&LogCapture::sink);
    }
    ~LogCapture() { log::set_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> all() const {
        std::lock_guard lk(mu());
        // The copy is made before the lock is released, so the caller can walk it while logging
        // goes on.
        return records();
    }
    // Records whose text contains `fragment`.
    int count(std::string_view fragment) const {
        std::lock_guard lk(mu());
        int n = 0;
        // Adds one per matching record, however often the fragment occurs in it: "a a" and "b"
        // give 1 for "a".
        for (const auto& r : records()) n += r.text.find(fragment) != std::string::npos;
        return n;
    }
    bool has(std::string_view fragment) const { return count(fragment) > 0; }
    void clear() {
        std::lock_guard lk(mu());
        records().clear();
    }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<LogRecord>& records() {
        static std::vector<LogRecord> r;
        return r;
    }
    static void sink(log::Level level, std::string_view target, std::string_view text) {
        std::lock_guard lk(mu());
        records().push_back({level, std::string(target), std::string(text)});
    }
};

}  // namespace platform::testing
