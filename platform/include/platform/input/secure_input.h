#pragma once
// Whether secure keyboard entry is on (a password field or a terminal has
// taken the keyboard from other applications), and the two system programs
// that tell who holds it: the I/O registry dump ("ioreg -l -w 0") and the
// process table ("ps -o comm= -p <pid>"). Linux has neither the mode nor the
// programs: it reports the mode off and no output.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::input {

class SecureInput {
public:
    virtual ~SecureInput() = default;
    virtual bool enabled() const = 0;
    // Standard output of the registry dump; none when it cannot be run.
    virtual std::optional<std::string> registry_dump() const { return std::nullopt; }
    // Standard output of the process table's command column for one pid;
    // none when it cannot be run.
    virtual std::optional<std::string> process_command(std::int32_t pid) const {
        (void)pid;
        return std::nullopt;
    }
};

std::shared_ptr<SecureInput> system_secure_input();

class ScriptedSecureInput final : public SecureInput {
public:
    void set_enabled(bool on) { on_ = on; }
    bool enabled() const override { return on_; }

    void set_registry_dump(std::optional<std::string> out) {
        std::lock_guard lk(mu_);
        dump_ = std::move(out);
    }
    void set_process_command(std::int32_t pid, std::optional<std::string> out) {
        std::lock_guard lk(mu_);
        commands_[pid] = std::move(out);
    }
    std::optional<std::string> registry_dump() const override {
        std::lock_guard lk(mu_);
        return dump_;
    }
    std::optional<std::string> process_command(std::int32_t pid) const override {
        std::lock_guard lk(mu_);
        auto it = commands_.find(pid);
        return it == commands_.end() ? std::optional<std::string>(std::string()) : it->second;
    }

private:
    std::atomic<bool> on_{false};
    mutable std::mutex mu_;
    std::optional<std::string> dump_;
    std::map<std::int32_t, std::optional<std::string>> commands_;
};

}  // namespace platform::input
