/*
 * Reads and sets environment variables, and remembers those meant for this process alone so that
 * they can be taken out again. set_own records the value found before the first change, and
 * inherited_environment builds a copy of the environment with those changes undone. Both hold
 * g_own_mu while they use the record. ProcessEnvironment::set bypasses the record, so what it sets
 * stays in that copy.
 */
#include "platform/system/environment.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace platform::system {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void ProcessEnvironment::set(std::string_view name, std::string_view value) {
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

namespace {

// A variable set for this process only: its value before, and ours.
struct OwnVariable {
    std::string name;
    std::optional<std::string> before;
    std::string ours;
};

std::mutex g_own_mu;
std::vector<OwnVariable> g_own;

void set_own(std::string_view name, std::string_view value, bool keep_set) {
    const std::string n(name);
    std::lock_guard lk(g_own_mu);
    const char* now = std::getenv(n.c_str());
    // A variable that is set but empty counts as set too. Nothing is recorded then, so it is
    // inherited unchanged.
    if (keep_set && now) return;
    auto it = std::ranges::find(g_own, n, &OwnVariable::name);
    // Set again (another shell in the same process): the value before is
    // still the one the program found.
    if (it == g_own.end()) {
        g_own.push_back({n, now ? std::optional<std::string>(now) : std::nullopt, {}});
        it = g_own.end() - 1;
    }
    it->ours = value;
    ::setenv(n.c_str(), it->ours.c_str(), 1);
}

}  // namespace

void set_for_this_process(std::string_view name, std::string_view value) { set_own(name, value, false); }

void default_for_this_process(std::string_view name, std::string_view value) { set_own(name, value, true); }

std::vector<std::string> inherited_environment() {
    std::lock_guard lk(g_own_mu);
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& v : g_own) {
        // The equals sign keeps a name from matching a longer one that starts the same way.
        const std::string prefix = v.name + "=";
        auto at = std::ranges::find_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
        // A value that differs from ours was changed later by someone else, and is passed on as it
        // stands.
        if (at == env.end() || std::string_view(*at).substr(prefix.size()) != v.ours) continue;
        // With "a" before and "b" as ours, "N=b" becomes "N=a". A variable that was unset before
        // is dropped.
        if (v.before) *at = prefix + *v.before;
        else env.erase(at);
    }
    return env;
}

Environment& process_environment() {
    static ProcessEnvironment env;
    return env;
}

}  // namespace platform::system
