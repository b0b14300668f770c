#pragma once
// The process environment behind an interface, so that readers of
// environment variables can be tested with a scripted one.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system {

class Environment {
public:
    virtual ~Environment() = default;
    virtual std::optional<std::string> get(std::string_view name) const = 0;
    virtual void set(std::string_view name, std::string_view value) = 0;
};

// The real process environment.
class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override;
    void set(std::string_view name, std::string_view value) override;
};

// The process-wide real environment.
Environment& process_environment();

// Variables the program sets in its own environment for the libraries it
// runs (and the helper processes those start themselves, which inherit
// them), not for the programs it starts: every program started through the
// spawner gets each as it was before the program changed it (the user's
// value, or none), unless it has been changed again since.
//
// Sets the variable.
void set_for_this_process(std::string_view name, std::string_view value);
// Sets the variable where it is not set (a value the user set is kept).
void default_for_this_process(std::string_view name, std::string_view value);

// The environment a program started by this one inherits ("NAME=value"
// entries): this process's, with the variables set for this process only
// as they were before.
std::vector<std::string> inherited_environment();

// Test double: variables held in a map.
class FakeEnvironment final : public Environment {
public:
    FakeEnvironment() = default;
    FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
    std::optional<std::string> get(std::string_view name) const override {
        auto it = vars_.find(std::string(name));
        if (it == vars_.end()) return std::nullopt;
        return it->second;
    }
    void set(std::string_view name, std::string_view value) override { vars_[std::string(name)] = value; }

private:
    std::map<std::string, std::string> vars_;
};

}  // namespace platform::system
