#pragma once
// The process-wide logging service: console, one size-limited file and the
// pages, each behind its own filter. Installed as the sink of platform::log.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.h"

namespace logging {

// Severity numbers: a record passes a bound when its number is at most it.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The bound of the file and page targets (initially warn).
inline std::atomic<std::uint8_t> LOG_LEVEL{2};
// When true, records are also forwarded to the pages.
inline std::atomic<bool> DEBUG_MODE{false};

inline void set_log_level(std::uint8_t level) { LOG_LEVEL.store(level, std::memory_order_relaxed); }
inline void set_debug_mode(bool on) { DEBUG_MODE.store(on, std::memory_order_relaxed); }

// The conventional filter variable of the logging facility.
inline constexpr std::string_view kFilterVariable = "SPDLOG_LEVEL";
inline constexpr std::uint64_t kFileLimit = 500'000;
inline constexpr std::string_view kPageEvent = "log://log";

struct Directive {
    std::optional<std::string> prefix;  // absent: every target
    std::uint8_t bound = 3;
    bool operator==(const Directive&) const = default;
};

// Directive syntax: "level", "target", "target=" or "target=level", joined
// by ","; optionally "/" and a message filter expression (checked, unused).
// Ordered shorter prefixes first, directives without prefix first.
std::expected<std::vector<Directive>, std::string> parse_filter(std::string_view text);

struct ConsoleSetup {
    std::vector<Directive> directives;
    std::optional<std::string> warning;  // for an unusable variable value
};
// From the raw variable (absent when unset or not UTF-8).
ConsoleSetup console_setup(const std::optional<std::string>& raw);

bool console_filter(std::span<const Directive> directives, std::string_view target, Level level);
bool file_filter(std::string_view target, Level level);
bool page_filter(std::string_view target, Level level);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", in UTC, one line: the
// message as platform::log::one_line gives it.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message);

// Appends lines to one file; when a line would take it past the limit the
// file is deleted and begun anew.
class SizeLimitedFile {
public:
    static std::expected<std::unique_ptr<SizeLimitedFile>, std::string> open(std::filesystem::path path,
                                                                             std::uint64_t limit = kFileLimit);
    ~SizeLimitedFile();
    void write(std::string_view bytes);
    // Why the file is kept under another name than the one asked for.
    const std::optional<std::string>& refused() const { return refused_; }

private:
    SizeLimitedFile(std::filesystem::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}
    bool reopen(bool fresh);
    std::filesystem::path path_;
    std::uint64_t limit_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::optional<std::string> refused_;
};

// Carries a page event (name, JSON payload) to every page.
using PageEmitter = std::function<void(std::string_view event, const std::string& payload)>;

struct Options {
    bool cli_job = false;
    std::optional<std::string> filter_value;  // the filter variable's value
    std::filesystem::path log_dir;
    PageEmitter page;              // empty until pages exist
    std::FILE* console = nullptr;  // default: stdout, stderr for a command-line job
};

class Service;

// Builds the three targets; fails when the log folder or file cannot be made.
std::expected<std::shared_ptr<Service>, std::string> build(Options options);

// Sends one record through the service's targets.
void dispatch(Service& service, Level level, std::string_view target, std::string_view message);

// Makes the service the sink of platform::log and the default spdlog
// logger, then issues the start-up warning of an unusable filter value.
void install(std::shared_ptr<Service> service);

// Builds from the process environment and the given folder, then installs.
std::expected<void, std::string> setup(bool cli_job, const std::filesystem::path& log_dir);

Level from_platform(platform::log::Level level);

// An output stream over a console file whose lines reach it whole: a line is
// held until its newline (or a flush) and then written under the file's lock,
// so the log's records written from other threads never land inside it.
class ConsoleLines final : public std::ostream {
public:
    explicit ConsoleLines(std::FILE* file);
    ~ConsoleLines() override;
    ConsoleLines(const ConsoleLines&) = delete;
    ConsoleLines& operator=(const ConsoleLines&) = delete;

private:
    class Buffer final : public std::streambuf {
    public:
        explicit Buffer(std::FILE* file) : file_(file) {}

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;

    private:
        bool write_held();
        std::FILE* file_;
        std::string held_;
    };
    Buffer buffer_;
};

}  // namespace logging
