#pragma once
// The workspace: which application is frontmost, and the running
// application behind a process id. On X11 the frontmost application is the
// process that owns the window with the keyboard (its _NET_WM_PID); it has
// no bundle identifier. Without a display there is none. Tests script the
// answers.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::workspace {

struct RunningApp {
    std::int32_t pid = 0;
    std::optional<std::string> bundle_id;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual std::optional<RunningApp> frontmost_application() const = 0;
    virtual std::optional<RunningApp> running_application(std::int32_t pid) const = 0;
};

// This machine's workspace.
std::shared_ptr<Workspace> system_workspace();

// Answers what the test set; safe to change while another thread asks.
class ScriptedWorkspace final : public Workspace {
public:
    // Makes `app` frontmost (and running); nullopt: nothing is frontmost.
    void set_frontmost(std::optional<RunningApp> app) {
        std::lock_guard lock(mu_);
        if (app) running_[app->pid] = *app;
        frontmost_ = app ? std::optional(app->pid) : std::nullopt;
    }
    void add_running(RunningApp app) {
        std::lock_guard lock(mu_);
        running_[app.pid] = std::move(app);
    }

    std::optional<RunningApp> frontmost_application() const override {
        std::lock_guard lock(mu_);
        return frontmost_ ? find(*frontmost_) : std::nullopt;
    }
    std::optional<RunningApp> running_application(std::int32_t pid) const override {
        std::lock_guard lock(mu_);
        return find(pid);
    }

private:
    std::optional<RunningApp> find(std::int32_t pid) const {
        auto it = running_.find(pid);
        return it == running_.end() ? std::nullopt : std::optional(it->second);
    }

    mutable std::mutex mu_;
    std::map<std::int32_t, RunningApp> running_;
    std::optional<std::int32_t> frontmost_;
};

}  // namespace platform::workspace
