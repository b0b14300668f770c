#pragma once
// Test support for the local model server: the scripted stand-in's script
// and journal, a private temporary folder, and a pump that drives a
// simulated clock while a start thread sleeps on it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/clock.h"
#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"
#include "sorvi/polish/sidecar/sidecar.h"

namespace polish_test {

namespace fs = std::filesystem;
using nlohmann::json;

// One scripted server: its script file (the "model") and its journal.
class ScriptedServer {
public:
    explicit ScriptedServer(const fs::path& dir, const json& script = json::object(), std::string name = "script.json")
        : script_(dir / name) {
        write(script);
    }
    void write(const json& script) const { std::ofstream(script_) << script.dump(); }

    polish::sidecar::ServerSpec spec(bool whole_text = false) const {
        polish::sidecar::ServerSpec s;
        s.server = VOKRA_FAKE_LLAMA_SERVER;
        s.model = script_;
        s.start_timeout = std::chrono::seconds(240);
        s.warm_with_system_prompt = whole_text;
        return s;
    }

    // Every journal line, in order. The server may be writing a line while
    // a test reads: only lines that have their end are taken.
    std::vector<json> journal() const {
        std::vector<json> out;
        std::ifstream in(script_.string() + ".journal", std::ios::binary);
        const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            if (end > at) out.push_back(json::parse(all.substr(at, end - at)));
        return out;
    }
    std::vector<json> events(const std::string& kind) const {
        std::vector<json> out;
        for (auto& j : journal())
            if (j["event"] == kind) out.push_back(j);
        return out;
    }
    // The chat requests' bodies, parsed.
    std::vector<json> chats() const {
        std::vector<json> out;
        for (auto& j : events("request"))
            if (j["path"] == "/v1/chat/completions") out.push_back(json::parse(j["body"].get<std::string>()));
        return out;
    }
    const fs::path& path() const { return script_; }

private:
    fs::path script_;
};

// Waits (real time, bounded) for `done`.
using platform::testing::eventually;

// Advances `clock` by `step` whenever some thread sleeps on it, until `done`.
inline bool pump(platform::ManualClock& clock, const std::function<bool()>& done,
                 std::chrono::nanoseconds step = std::chrono::milliseconds(250),
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return eventually(
        [&] {
            if (done()) return true;
            if (clock.sleepers() > 0) clock.advance(step);
            return false;
        },
        limit);
}

// Whether a process is gone (a zombie counts as gone).
inline bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // Read with plain calls: a process that ends mid-read fails the read
    // (ESRCH), which the stream library would throw.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    std::string all(4096, '\0');
    const ssize_t n = ::read(fd, all.data(), all.size());
    ::close(fd);
    if (n <= 0) return true;
    all.resize(static_cast<size_t>(n));
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// The children of a process (from /proc).
inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t c; in >> c;) out.push_back(c);
    return out;
}

}  // namespace polish_test
