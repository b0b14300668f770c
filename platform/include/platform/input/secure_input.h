#pragma once
// Whether secure keyboard entry is on (a password field or a terminal has
// taken the keyboard from other applications). Linux has no such mode.
#include <atomic>
#include <memory>

namespace platform::input {

class SecureInput {
public:
    virtual ~SecureInput() = default;
    virtual bool enabled() const = 0;
};

std::shared_ptr<SecureInput> system_secure_input();

class ScriptedSecureInput final : public SecureInput {
public:
    void set_enabled(bool on) { on_ = on; }
    bool enabled() const override { return on_; }

private:
    std::atomic<bool> on_{false};
};

}  // namespace platform::input
