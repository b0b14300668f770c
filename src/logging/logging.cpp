#include "logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <spdlog/sinks/base_sink.h>

#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "platform/system/environment.h"
#include "utils/text.h"

namespace logging {
namespace {

constexpr std::string_view kAppTarget = "orvik_app_lib";

std::uint8_t num(Level l) { return static_cast<std::uint8_t>(l); }

std::optional<Level> level_named(std::string_view s) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
        {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace}};
    for (const auto& [name, level] : names) {
        if (name.size() != s.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < s.size() && same; ++i)
            same = name[i] == (s[i] >= 'A' && s[i] <= 'Z' ? s[i] - 'A' + 'a' : s[i]);
        if (same) return level;
    }
    return std::nullopt;
}

std::string_view level_text(Level l) {
    switch (l) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
        case Level::off: break;
    }
    return "OFF";
}

// The page event's level numbers follow the shell's logging service.
int page_level(Level l) { return 6 - num(l); }

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::trace: return platform::log::to_spdlog(platform::log::Level::trace);
        case Level::debug: return platform::log::to_spdlog(platform::log::Level::debug);
        case Level::info: return platform::log::to_spdlog(platform::log::Level::info);
        case Level::warn: return platform::log::to_spdlog(platform::log::Level::warn);
        case Level::error: return platform::log::to_spdlog(platform::log::Level::error);
        case Level::off: break;
    }
    return spdlog::level::off;
}

Level from_spd(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace: return Level::trace;
        case spdlog::level::debug: return Level::debug;
        case spdlog::level::info: return Level::info;
        case spdlog::level::warn: return Level::warn;
        case spdlog::level::err:
        case spdlog::level::critical: return Level::error;
        default: return Level::off;
    }
}

// One target: a filter on (target, level) in front of the line's destination.
class TargetSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Filter = std::function<bool(std::string_view, Level)>;
    using Out = std::function<void(const std::string& line, Level)>;
    TargetSink(Filter filter, Out out) : filter_(std::move(filter)), out_(std::move(out)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        const Level level = from_spd(msg.level);
        if (level == Level::off || !filter_(target, level)) return;
        out_(format_line(msg.time, target, level, std::string_view(msg.payload.data(), msg.payload.size())), level);
    }
    void flush_() override {}

private:
    Filter filter_;
    Out out_;
};

// The installed service. Services are installed once per run and kept to the
// end, so a record in flight never sees its service go away.
std::atomic<Service*> g_service{nullptr};
// Never destroyed: threads still running while the process exits may log,
// and must not reach a service torn down by static destruction.
std::mutex& g_installed_mutex = *new std::mutex;
std::vector<std::shared_ptr<Service>>& g_installed = *new std::vector<std::shared_ptr<Service>>;

void platform_sink(platform::log::Level level, std::string_view target, std::string_view text) {
    if (Service* s = g_service.load(std::memory_order_acquire)) dispatch(*s, from_platform(level), target, text);
}

}  // namespace

class Service {
public:
    std::vector<spdlog::sink_ptr> sinks;
    std::vector<std::string> warnings;  // issued once the service is installed
    std::uint8_t console_bound = 0;  // the most detailed level a console directive takes
};

namespace {

// The most detailed level any target of the installed service may take.
std::optional<platform::log::Level> installed_max_level() {
    Service* s = g_service.load(std::memory_order_acquire);
    const std::uint8_t file = LOG_LEVEL.load(std::memory_order_relaxed);
    std::uint8_t bound = s != nullptr ? s->console_bound : num(Level::trace);
    // The file always takes the info records of one target.
    bound = std::max({bound, std::min<std::uint8_t>(file, 5), num(Level::info)});
    static constexpr platform::log::Level by_bound[] = {platform::log::Level::error, platform::log::Level::warn,
                                                        platform::log::Level::info, platform::log::Level::debug,
                                                        platform::log::Level::trace};
    return by_bound[std::min<std::uint8_t>(bound, 5) - 1];
}

}  // namespace

Level from_platform(platform::log::Level level) {
    switch (level) {
        case platform::log::Level::trace: return Level::trace;
        case platform::log::Level::debug: return Level::debug;
        case platform::log::Level::info: return Level::info;
        case platform::log::Level::warn: return Level::warn;
        case platform::log::Level::error: return Level::error;
    }
    return Level::error;
}

std::expected<std::vector<Directive>, std::string> parse_filter(std::string_view text) {
    std::string_view mods = text, filter;
    bool has_filter = false;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        mods = text.substr(0, slash);
        filter = text.substr(slash + 1);
        has_filter = true;
        if (filter.find('/') != std::string_view::npos)
            return std::unexpected("invalid log filter '" + std::string(text) + "' (too many '/'s)");
    }
    std::vector<Directive> out;
    for (;;) {
        const auto comma = mods.find(',');
        std::string_view item = utils::trim(mods.substr(0, comma));
        mods = comma == std::string_view::npos ? std::string_view{} : mods.substr(comma + 1);
        if (!item.empty()) {
            Directive d;
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                if (auto l = level_named(item)) {
                    d.bound = num(*l);
                } else {
                    d.prefix = std::string(item);
                    d.bound = num(Level::trace);
                }
            } else {
                const std::string_view name = item.substr(0, eq), value = utils::trim(item.substr(eq + 1));
                if (value.find('=') != std::string_view::npos)
                    return std::unexpected("invalid log filter '" + std::string(item) + "' (too many '='s)");
                auto l = value.empty() ? std::optional(Level::trace) : level_named(value);
                if (!l) return std::unexpected("invalid log filter '" + std::string(value) + "' (not a level)");
                d.prefix = std::string(name);
                d.bound = num(*l);
            }
            // A later directive for the same prefix replaces the earlier one.
            std::erase_if(out, [&](const Directive& o) { return o.prefix == d.prefix; });
            out.push_back(std::move(d));
        }
        if (comma == std::string_view::npos) break;
    }
    if (has_filter) {
        try {
            std::regex check{std::string(filter)};
        } catch (const std::regex_error& e) {
            return std::unexpected("invalid filter expression '" + std::string(filter) + "': " + e.what());
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Directive& a, const Directive& b) {
        return (a.prefix ? a.prefix->size() : 0) < (b.prefix ? b.prefix->size() : 0);
    });
    return out;
}

ConsoleSetup console_setup(const std::optional<std::string>& raw) {
    ConsoleSetup s;
    const Directive fallback{std::nullopt, num(Level::info)};
    if (!raw || !utils::is_valid_utf8(*raw) || utils::trim(*raw).empty()) {
        s.directives = {fallback};
        return s;
    }
    auto parsed = parse_filter(utils::trim(*raw));
    if (!parsed) {
        s.directives = {fallback};
        s.warning = "Ignoring " + std::string(kFilterVariable) + "=\"" + *raw + "\": " + parsed.error() +
                    "; the console falls back to info-level logging";
        return s;
    }
    s.directives = parsed->empty() ? std::vector{fallback} : std::move(*parsed);
    return s;
}

bool console_filter(std::span<const Directive> directives, std::string_view target, Level level) {
    for (auto it = directives.rbegin(); it != directives.rend(); ++it)
        if (!it->prefix || target.starts_with(*it->prefix)) return num(level) <= it->bound;
    return false;
}

bool file_filter(std::string_view target, Level level) {
    const std::uint8_t bound = LOG_LEVEL.load(std::memory_order_relaxed);
    if (bound >= 5) return true;
    if (bound >= 1 && num(level) <= bound) return true;
    return num(level) <= num(Level::info) && target == "sorvi_dizudiv";
}

bool page_filter(std::string_view, Level level) {
    if (!DEBUG_MODE.load(std::memory_order_relaxed)) return false;
    return num(level) <= std::min<std::uint8_t>(LOG_LEVEL.load(std::memory_order_relaxed), 5);
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::string line(stamp, std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm));
    line += "[";
    line += target;
    line += "][";
    line += level_text(level);
    line += "] ";
    line += platform::log::one_line(message);
    return line;
}

std::expected<std::unique_ptr<SizeLimitedFile>, std::string> SizeLimitedFile::open(std::filesystem::path path,
                                                                                   std::uint64_t limit) {
    // A stranger's entry under the log's name is left alone: the log is kept
    // beside it under a name of its own, which the support bundle collects too.
    std::optional<std::string> taken_back = platform::take_back_own_file(path);
    platform::OwnPlace place = platform::own_place(path);
    if (place.path.empty()) return std::unexpected("cannot open " + path.string() + ": " + *place.refused);
    std::unique_ptr<SizeLimitedFile> f(new SizeLimitedFile(std::move(place.path), limit));
    f->refused_ = std::move(taken_back);
    if (place.refused)
        f->refused_ = "Left " + path.string() + " alone (" + *place.refused + "); logging to " +
                      f->path_.filename().string() + " instead";
    if (!f->reopen(false)) return std::unexpected("cannot open " + f->path_.string() + ": " + std::strerror(errno));
    if (f->size_ >= limit && !f->reopen(true))
        return std::unexpected("cannot begin " + f->path_.string() + " anew: " + std::strerror(errno));
    return f;
}

SizeLimitedFile::~SizeLimitedFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool SizeLimitedFile::reopen(bool fresh) {
    if (fd_ >= 0) ::close(fd_);
    if (fresh) ::unlink(path_.c_str());
    fd_ = -1;
    size_ = 0;
    if (int e = platform::open_own_file(path_, O_WRONLY | O_CREAT | O_APPEND, 0600, &fd_)) {
        errno = e;
        return false;
    }
    struct stat st{};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

void SizeLimitedFile::write(std::string_view bytes) {
    if (size_ > 0 && size_ + bytes.size() > limit_) reopen(true);
    while (fd_ >= 0 && !bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        size_ += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::expected<std::shared_ptr<Service>, std::string> build(Options options) {
    auto service = std::make_shared<Service>();
    ConsoleSetup console = console_setup(options.filter_value);
    if (console.warning) service->warnings.push_back(std::move(*console.warning));
    for (const Directive& d : console.directives) service->console_bound = std::max(service->console_bound, d.bound);

    if (auto made = platform::create_private_dir(options.log_dir); !made)
        return std::unexpected("cannot create the log folder: " + made.error().message);
    if (auto linked = platform::linked_folder(options.log_dir)) service->warnings.push_back(*linked);
    auto file = SizeLimitedFile::open(options.log_dir / "orvik.log");
    if (!file) return std::unexpected(file.error());
    if (auto why = (*file)->refused()) service->warnings.push_back(*why);

    std::FILE* out = options.console ? options.console : options.cli_job ? stderr : stdout;
    service->sinks.push_back(std::make_shared<TargetSink>(
        [dirs = std::move(console.directives)](std::string_view t, Level l) { return console_filter(dirs, t, l); },
        [out](const std::string& line, Level) {
            ::flockfile(out);
            std::fwrite(line.data(), 1, line.size(), out);
            std::fputc('\n', out);
            std::fflush(out);
            ::funlockfile(out);
        }));
    service->sinks.push_back(std::make_shared<TargetSink>(
        file_filter, [f = std::shared_ptr<SizeLimitedFile>(std::move(*file))](const std::string& line, Level) {
            f->write(line + "\n");
        }));
    if (options.page) {
        service->sinks.push_back(std::make_shared<TargetSink>(
            page_filter, [emit = std::move(options.page)](const std::string& line, Level l) {
                emit(kPageEvent, nlohmann::json{{"message", line}, {"level", page_level(l)}}.dump());
            }));
    }
    return service;
}

void dispatch(Service& service, Level level, std::string_view target, std::string_view message) {
    if (level == Level::off) return;
    const spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                       to_spd(level), spdlog::string_view_t(message.data(), message.size()));
    for (auto& sink : service.sinks) sink->log(msg);
}

void install(std::shared_ptr<Service> service) {
    {
        std::lock_guard lock(g_installed_mutex);
        g_installed.push_back(service);
    }
    g_service.store(service.get(), std::memory_order_release);
    auto logger = std::make_shared<spdlog::logger>(std::string(kAppTarget), service->sinks.begin(),
                                                   service->sinks.end());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
    platform::log::set_sink(platform_sink);
    platform::log::set_max_level_source(installed_max_level);
    for (const auto& w : service->warnings) dispatch(*service, Level::warn, kAppTarget, w);
}

std::expected<void, std::string> setup(bool cli_job, const std::filesystem::path& log_dir) {
    Options o;
    o.cli_job = cli_job;
    o.filter_value = platform::system::process_environment().get(kFilterVariable);
    o.log_dir = log_dir;
    auto service = build(std::move(o));
    if (!service) return std::unexpected(service.error());
    install(std::move(*service));
    return {};
}

ConsoleLines::ConsoleLines(std::FILE* file) : std::ostream(nullptr), buffer_(file) { rdbuf(&buffer_); }

ConsoleLines::~ConsoleLines() { buffer_.pubsync(); }

bool ConsoleLines::Buffer::write_held() {
    if (held_.empty()) return true;
    ::flockfile(file_);
    const bool ok = std::fwrite(held_.data(), 1, held_.size(), file_) == held_.size() && std::fflush(file_) == 0;
    ::funlockfile(file_);
    held_.clear();
    return ok;
}

ConsoleLines::Buffer::int_type ConsoleLines::Buffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    held_.push_back(traits_type::to_char_type(c));
    if (c == '\n' && !write_held()) return traits_type::eof();
    return c;
}

std::streamsize ConsoleLines::Buffer::xsputn(const char* s, std::streamsize n) {
    held_.append(s, static_cast<std::size_t>(n));
    // Everything up to the last newline goes out in one write; the rest waits.
    const auto last = held_.rfind('\n');
    if (last == std::string::npos) return n;
    std::string rest = held_.substr(last + 1);
    held_.resize(last + 1);
    const bool ok = write_held();
    held_ = std::move(rest);
    return ok ? n : 0;
}

int ConsoleLines::Buffer::sync() { return write_held() ? 0 : -1; }

}  // namespace logging
