#pragma once
// Opening addresses and files with the user's default applications, and
// showing a file in its folder. Linux runs xdg-open (detached, reaped); tests
// record what would be opened.
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/process.h"

namespace platform::shell {

class Opener {
public:
    virtual ~Opener() = default;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
    virtual std::expected<void, std::string> reveal_item_in_dir(const std::string& path) = 0;
};

// xdg-open, started detached through the child-process facility (a
// revealed file opens its folder).
class XdgOpener final : public Opener {
public:
    explicit XdgOpener(system::Spawner& spawner) : spawner_(spawner) {}
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<void, std::string> open_path(const std::string& path) override;
    std::expected<void, std::string> reveal_item_in_dir(const std::string& path) override;

private:
    std::expected<void, std::string> run(const std::string& target);
    system::Spawner& spawner_;
};

// Records every request; fails them while `fail` holds a text.
class RecordingOpener final : public Opener {
public:
    struct Request {
        std::string what;  // "url", "path", "reveal"
        std::string target;
        bool operator==(const Request&) const = default;
    };
    std::expected<void, std::string> open_url(const std::string& url) override { return record("url", url); }
    std::expected<void, std::string> open_path(const std::string& path) override { return record("path", path); }
    std::expected<void, std::string> reveal_item_in_dir(const std::string& path) override {
        return record("reveal", path);
    }
    std::vector<Request> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }
    void fail_with(std::string text) {
        std::lock_guard lk(mu_);
        fail_ = std::move(text);
    }

private:
    std::expected<void, std::string> record(const char* what, const std::string& target) {
        std::lock_guard lk(mu_);
        if (!fail_.empty()) return std::unexpected(fail_);
        requests_.push_back({what, target});
        return {};
    }
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::string fail_;
};

}  // namespace platform::shell
