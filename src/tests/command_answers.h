#pragma once
// For tests of the command dispatch: a responder that keeps the answers a
// call gets and waits for the first.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/shell/shell.h"

namespace commands_test {

using Json = nlohmann::json;

// Keeps every answer a call gets (there must be exactly one).
class Recorder final : public platform::shell::Responder {
public:
    void resolve(Json v) override { add(true, v.dump()); }
    void resolve_json_text(std::string t) override { add(true, std::move(t)); }
    void resolve_bytes(std::string b) override { add(true, std::move(b)); }
    void reject(Json e) override { add(false, e.is_string() ? e.get<std::string>() : e.dump()); }
    bool answered() const override {
        std::lock_guard lk(mu_);
        return answers_ > 0;
    }
    // Waits for the first answer: ok and the result text or the rejection.
    std::pair<bool, std::string> wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, bound, [&] { return answers_ > 0; })) return {false, "<no answer>"};
        return {ok_, text_};
    }
    int answers() const {
        std::lock_guard lk(mu_);
        return answers_;
    }

private:
    void add(bool ok, std::string text) {
        std::lock_guard lk(mu_);
        if (answers_++ == 0) {
            ok_ = ok;
            text_ = std::move(text);
        }
        cv_.notify_all();
    }
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int answers_ = 0;
    bool ok_ = false;
    std::string text_;
};

}  // namespace commands_test
