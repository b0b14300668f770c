#include "platform/testing/pulse_daemon.h"

#include "platform/testing/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

namespace platform::testing {
namespace {

using namespace std::chrono_literals;

Spawned spawn(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& out,
              const std::filesystem::path& err) {
    return spawn_child(argv[0], argv, env, out, err);
}

// Waits for the child at most `bound`; kills it when it is still running.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

PulseDaemon::PulseDaemon() {
    std::string tmpl = "/tmp/vokra-pulse-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "state");
    {
        std::ofstream pa(dir_ / "test.pa");
        pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string() << "\n"
           << "load-module module-null-sink sink_name=" << kNullSink
           << " sink_properties='device.description=\"Null Output\"'\n"
           << "set-default-sink " << kNullSink << "\n";
    }
    const EnvChanges env = {
        {"XDG_RUNTIME_DIR", dir_.string()},
        {"HOME", dir_.string()},
        {"PULSE_RUNTIME_PATH", dir_.string()},
        {"PULSE_STATE_PATH", (dir_ / "state").string()},
        {"PULSE_SERVER", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"DISPLAY", std::nullopt},
    };
    auto s = spawn({"pulseaudio", "-n", "-F", (dir_ / "test.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                    "--use-pid-file=no", "--disable-shm=yes", "--realtime=no", "--high-priority=no",
                    "--log-target=stderr"},
                   env, {}, dir_ / "daemon.log");
    if (s.pid < 0) {
        error_ = s.error;
        return;
    }
    pid_ = s.pid;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            error_ = "pulseaudio exited at start: " + read_all(dir_ / "daemon.log");
            pid_ = -1;
            return;
        }
        if (std::filesystem::exists(dir_ / "native") && pactl({"info"})) {
            if (auto r = keep_low_latency(kNullSink); !r) {
                error_ = r.error();
                break;
            }
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (error_.empty()) error_ = "pulseaudio did not answer within 10 s: " + read_all(dir_ / "daemon.log");
    kill(pid_, SIGKILL);
    reap(pid_, 1000ms);
    pid_ = -1;
}

PulseDaemon::~PulseDaemon() {
    for (pid_t r : readers_) {
        kill(r, SIGTERM);
        reap(r, 1000ms);
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        reap(pid_, 3000ms);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::expected<void, std::string> PulseDaemon::keep_low_latency(const std::string& sink) {
    auto count = [&]() -> std::optional<std::size_t> {
        auto out = pactl({"list", "short", "source-outputs"});
        if (!out) return std::nullopt;
        return static_cast<std::size_t>(std::count(out->begin(), out->end(), '\n'));
    };
    const auto before = count();
    if (!before) return std::unexpected("pactl cannot list the source outputs");
    auto s = spawn({"parec", "--server=" + server(), "--raw", "--latency-msec=10", "-d", sink + ".monitor"},
                   {{"HOME", dir_.string()}, {"XDG_RUNTIME_DIR", dir_.string()}}, {}, {});
    if (s.pid < 0) return std::unexpected(s.error);
    readers_.push_back(s.pid);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (count().value_or(0) <= *before) {
        if (std::chrono::steady_clock::now() > end) return std::unexpected("parec did not connect to " + sink);
        std::this_thread::sleep_for(2ms);
    }
    if (auto r = pactl({"suspend-sink", sink, "1"}); !r) return std::unexpected(r.error());
    if (auto r = pactl({"suspend-sink", sink, "0"}); !r) return std::unexpected(r.error());
    return {};
}

std::string PulseDaemon::server() const { return "unix:" + (dir_ / "native").string(); }

std::expected<std::string, std::string> PulseDaemon::pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl", "--server=" + server()};
    argv.insert(argv.end(), args.begin(), args.end());
    char tmpl[] = "/tmp/vokra-pactl-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
    const std::filesystem::path tmp = tmpl;
    auto s = spawn(argv, {{"HOME", dir_.string()}, {"XDG_RUNTIME_DIR", dir_.string()}}, tmp / "out", tmp / "err");
    std::expected<std::string, std::string> result = std::unexpected(s.error);
    if (s.pid > 0) {
        const auto status = reap(s.pid, 10000ms);
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            result = read_all(tmp / "out");
        else
            result = std::unexpected("pactl " + (args.empty() ? std::string() : args[0]) + " failed: " + read_all(tmp / "err"));
    }
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    return result;
}

std::expected<std::uint32_t, std::string> PulseDaemon::load_module(const std::string& name, const std::string& args) {
    auto out = pactl({"load-module", name, args});
    if (!out) return std::unexpected(out.error());
    try {
        return static_cast<std::uint32_t>(std::stoul(trim(*out)));
    } catch (...) {
        return std::unexpected("load-module answered " + *out);
    }
}

std::expected<void, std::string> PulseDaemon::unload_module(std::uint32_t index) {
    auto out = pactl({"unload-module", std::to_string(index)});
    if (!out) return std::unexpected(out.error());
    return {};
}

std::unique_ptr<PipeSource> PulseDaemon::add_pipe_source(const std::string& name, const std::string& description,
                                                        std::uint32_t rate, std::uint16_t channels,
                                                        const std::string& properties) {
    std::unique_ptr<PipeSource> p(new PipeSource());
    p->daemon_ = this;
    p->name_ = name;
    p->rate_ = rate;
    p->channels_ = channels;
    p->fifo_ = dir_ / (name + ".fifo");
    std::string props = "device.description=\"" + description + "\"";
    if (!properties.empty()) props += " " + properties;
    auto m = load_module("module-pipe-source", "source_name=" + name + " file=" + p->fifo_.string() +
                                                   " format=s16le rate=" + std::to_string(rate) +
                                                   " channels=" + std::to_string(channels) + " source_properties='" +
                                                   props + "'");
    if (!m) return nullptr;
    p->module_ = *m;
    p->fd_ = ::open(p->fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (p->fd_ < 0) {
        unload_module(p->module_);
        return nullptr;
    }
    p->thread_ = std::thread([raw = p.get()] { raw->run(); });
    return p;
}

std::expected<std::uint32_t, std::string> PulseDaemon::add_null_sink(const std::string& name,
                                                                     const std::string& description,
                                                                     const std::string& properties) {
    std::string props = "device.description=\"" + description + "\"";
    if (!properties.empty()) props += " " + properties;
    auto m = load_module("module-null-sink", "sink_name=" + name + " sink_properties='" + props + "'");
    if (!m) return m;
    if (auto r = keep_low_latency(name); !r) return std::unexpected(r.error());
    return m;
}

PipeSource::~PipeSource() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // Unloaded first: a writer blocked on a pipe nobody reads (the source
    // suspended, no recorder on it) gets EPIPE instead of waiting for ever.
    if (!unplugged_ && daemon_) daemon_->unload_module(module_);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void PipeSource::start() {
    {
        std::lock_guard lk(mu_);
        writing_ = true;
    }
    cv_.notify_all();
}

void PipeSource::queue(const std::vector<std::int16_t>& samples) {
    std::lock_guard lk(mu_);
    queue_.insert(queue_.end(), samples.begin(), samples.end());
}

void PipeSource::stall() {
    std::lock_guard lk(mu_);
    writing_ = false;
}

bool PipeSource::wait_drained(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return queue_.empty(); });
}

std::expected<void, std::string> PipeSource::unplug() {
    {
        std::lock_guard lk(mu_);
        writing_ = false;
    }
    auto r = daemon_->unload_module(module_);
    if (r) unplugged_ = true;
    return r;
}

void PipeSource::run() {
    // A write after the module went away fails with EPIPE instead of a signal.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const std::size_t block = rate_ / 100 * channels_;
    std::vector<std::int16_t> buf(block);
    auto next = std::chrono::steady_clock::now();
    bool resumed = true;
    std::unique_lock lk(mu_);
    for (;;) {
        if (!writing_) resumed = true;
        cv_.wait(lk, [&] { return stop_ || writing_; });
        if (stop_) return;
        // A device's clock runs on while a busy machine holds the writer up:
        // the blocks it owes go out at once (up to a second's worth), so the
        // source keeps real time. After a start or a stall it begins anew.
        const auto now = std::chrono::steady_clock::now();
        next = resumed ? now : std::max(next, now - 1s);
        resumed = false;
        std::fill(buf.begin(), buf.end(), 0);
        const std::size_t n = std::min(block, queue_.size());
        std::copy_n(queue_.begin(), n, buf.begin());
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        if (queue_.empty()) cv_.notify_all();
        lk.unlock();
        const char* p = reinterpret_cast<const char*>(buf.data());
        std::size_t left = buf.size() * sizeof(std::int16_t);
        while (left > 0) {
            const ssize_t w = ::write(fd_, p, left);
            if (w <= 0) break;
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        written_.fetch_add(block / channels_);
        next += 10ms;
        lk.lock();
        cv_.wait_until(lk, next, [&] { return stop_; });
        if (stop_) return;
    }
}

}  // namespace platform::testing
