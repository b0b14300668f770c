#pragma once
// One running instance per user. The first launch listens on a unix socket
// in a private (0700) folder of $XDG_RUNTIME_DIR; a later launch hands it
// its arguments and working folder over that socket and ends. The instance
// holds a lock in that folder for its whole life, so that launches that come
// together agree on one of them: a launch that finds nobody listening while
// another holds the lock (an instance still starting, or one quitting) waits
// for it to listen or to end, and only the launch that takes the lock
// listens. A socket left by an instance that died is replaced. Only a peer
// of the same user is heard (SO_PEERCRED); every read and write on the
// socket has a bound.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform::shell {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const SecondLaunch&) const = default;
};

class SingleInstance {
public:
    enum class Role { Primary, Forwarded };

    // `runtime_dir`: $XDG_RUNTIME_DIR (empty: a folder of the user's own
    // under /tmp). The handler runs on the instance's listening thread.
    static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(
        const std::string& identifier, const std::filesystem::path& runtime_dir, const SecondLaunch& me,
        std::function<void(SecondLaunch)> on_second_launch);

    ~SingleInstance();
    Role role() const { return role_; }
    const std::filesystem::path& socket_path() const { return path_; }
    // The instance takes no more launches (its quit has begun) but keeps the
    // lock until it goes: a launch from now on waits for it to end, then
    // starts afresh, instead of being handed to a program that is quitting.
    void stop_listening();

private:
    SingleInstance() = default;
    void serve();

    Role role_ = Role::Forwarded;
    std::filesystem::path path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::function<void(SecondLaunch)> handler_;
    std::thread thread_;
};

}  // namespace platform::shell
