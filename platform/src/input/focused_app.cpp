#include "focused_app.h"

#include "platform/base/proc_stat.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace platform::input {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::optional<std::string> program_name(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(proc / "exe", ec);
    if (!ec && !exe.filename().empty()) {
        std::string name = exe.filename().string();
        // A program replaced on disk while it runs.
        if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
        return lower(name);
    }
    // Another user's process, whose program cannot be read: its short name.
    std::ifstream comm(proc / "comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) return std::nullopt;
    return lower(name);
}

std::optional<ThreadActivity> main_thread_activity(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    const auto fields = platform::stat_fields(task + "/stat");
    if (!fields) return std::nullopt;
    ThreadActivity out;
    switch (fields->front()) {
        case 'R': out.state = ThreadActivity::State::runnable; break;
        case 'S': out.state = ThreadActivity::State::asleep; break;
        case 'T':
        case 't': out.state = ThreadActivity::State::stopped; break;
        case 'Z':
        case 'X': return std::nullopt;
        default: out.state = ThreadActivity::State::other; break;
    }
    // Its time on a processor, in nanoseconds, first.
    std::ifstream sched(task + "/schedstat");
    long long ns = -1;
    if (!(sched >> ns) || ns < 0) return std::nullopt;
    out.cpu = std::chrono::nanoseconds(ns);
    return out;
}

void add_name(FocusedApp& app, std::string name) {
    name = lower(std::move(name));
    if (!name.empty() && std::find(app.names.begin(), app.names.end(), name) == app.names.end())
        app.names.push_back(std::move(name));
}

void add_pid(FocusedApp& app, std::int32_t pid) {
    if (pid > 0 && std::find(app.pids.begin(), app.pids.end(), pid) == app.pids.end()) app.pids.push_back(pid);
}

void add_program_names(FocusedApp& app) {
    for (const auto pid : app.pids)
        if (auto name = program_name(pid)) add_name(app, *name);
}

}  // namespace platform::input
