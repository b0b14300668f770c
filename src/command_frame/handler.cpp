#include "command_frame/handler.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/base/lifetime.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace command_frame {

namespace {

constexpr std::string_view kTarget = "orvik_app_lib::commands";
constexpr std::size_t kShortest = 9, kLongest = 42;
// How long a call that arrives while the set-up still registers the managers
// waits for it before it is answered as things stand.
constexpr std::chrono::seconds kStartUpWait{10};

// Holds a call that came in during start-up until the set-up has returned,
// at most kStartUpWait from its arrival.
void wait_for_start_up(Shell& shell, std::chrono::steady_clock::time_point arrived) {
    auto& st = shell.state();
    if (!st.filling()) return;
    const auto left = arrived + kStartUpWait - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    if (!st.wait_for_setup(std::chrono::duration_cast<std::chrono::milliseconds>(left)))
        platform::log::warn(kTarget, "the start-up did not finish within {} s; answering the call as things stand",
                            kStartUpWait.count());
}

strict_json::Status check_object(const Json& v) {
    if (v.is_object()) return {};
    return std::unexpected(strict_json::invalid_type(v, "a map"));
}

// Indices into the table by name length, each list in table order.
struct Buckets {
    std::array<std::vector<std::size_t>, kLongest + 1> by_length;
    explicit Buckets(const std::vector<Command>& table) {
        for (std::size_t i = 0; i < table.size(); ++i) by_length[table[i].name.size()].push_back(i);
    }
};

const Buckets& buckets() {
    static const Buckets b(command_table());
    return b;
}

// The inner text of a failed parameter, or none.
std::optional<std::pair<std::string_view, std::string>> first_failure(Shell& shell, const Command& c,
                                                                        const Invocation& inv) {
    for (const auto& p : c.params) {
        if (p.kind == Param::Kind::state) {
            if (!p.present(shell.state())) return std::pair{p.key, std::string()};
            continue;
        }
        if (p.key.empty()) return std::pair{p.key, no_name_text(c.name)};
        if (inv.raw) return std::pair{p.key, bytes_payload_text(c.name, p.key)};
        const Json* v = nullptr;
        if (inv.args.is_object()) {
            auto it = inv.args.find(std::string(p.key));
            if (it != inv.args.end()) v = &*it;
        }
        if (!v) {
            if (p.optional) continue;
            return std::pair{p.key, missing_key_text(c.name, p.key)};
        }
        if (auto ok = p.check(*v); !ok) return std::pair{p.key, ok.error().message};
    }
    return std::nullopt;
}

}  // namespace

// ---- texts --------------------------------------------------------------

std::string unknown_command_text(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string state_text(std::string_view key, std::string_view command) {
    return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
                       "this command",
                       key, command);
}
std::string no_name_text(std::string_view command) {
    return fmt::format("command {} has an argument with no name with a non-optional value", command);
}
std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}
std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}
std::string invalid_args(std::string_view command, std::string_view key, std::string_view inner) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

Param object_arg(std::string_view key, std::string_view type) {
    return Param{Param::Kind::arg, key, type, false, nullptr, &check_object};
}

// ---- the call -----------------------------------------------------------

const Json* Call::raw(std::string_view key) const {
    if (!inv.args.is_object()) return nullptr;
    auto it = inv.args.find(std::string(key));
    if (it == inv.args.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& Call::json(std::string_view key) const {
    static const Json none;
    const Json* v = raw(key);
    return v ? *v : none;
}

Answer from(const std::expected<void, std::string>& r) {
    if (!r) return fail(r.error());
    return null_reply();
}

Answer from(const std::expected<std::string, std::string>& r) {
    if (!r) return fail(r.error());
    return text_reply(*r);
}

// ---- lookup and frame ---------------------------------------------------

const Command* find_command(std::string_view name) noexcept {
    if (name.size() < kShortest || name.size() > kLongest) return nullptr;
    const auto& table = command_table();
    for (std::size_t i : buckets().by_length[name.size()])
        if (table[i].name == name) return &table[i];
    return nullptr;
}

void run_frame(Shell& shell, const Command& c, const Invocation& inv, std::shared_ptr<Responder> r) {
    if (auto bad = first_failure(shell, c, inv)) {
        const auto& [key, inner] = *bad;
        // A state failure is the state text itself; argument failures are wrapped.
        r->reject(inner.empty() ? state_text(key, c.name) : invalid_args(c.name, key, inner));
        return;
    }
    Call call(shell, c, inv, r);
    Answer a = [&]() -> Answer {
        try {
            return c.body(call);
        } catch (const std::exception& e) {
            platform::log::error(kTarget, "command {} panicked: {}", c.name, e.what());
        } catch (...) {
            platform::log::error(kTarget, "command {} panicked", c.name);
        }
        return fail(std::string(c.name) + " panicked");
    }();
    if (!a) return r->reject(std::move(a.error()));
    if (!a->later) r->resolve_json_text(std::move(a->text));
}

// ---- the dispatcher -----------------------------------------------------

struct Dispatcher::State {
    Shell* shell = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    struct Queued {
        const Command* command;
        Invocation inv;
        std::shared_ptr<Responder> responder;
        std::chrono::steady_clock::time_point arrived;
    };
    std::deque<Queued> queue;
    bool stopping = false;
    std::thread thread;

    void loop() {
        for (;;) {
            Queued q;
            {
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return stopping || !queue.empty(); });
                if (stopping) return;
                q = std::move(queue.front());
                queue.pop_front();
            }
            wait_for_start_up(*shell, q.arrived);
            run_frame(*shell, *q.command, q.inv, std::move(q.responder));
        }
    }
};

Dispatcher::Dispatcher(Shell& shell) : s_(std::make_shared<State>()) {
    s_->shell = &shell;
    s_->thread = platform::spawn_named("commands", [s = s_.get()] { s->loop(); });
}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::stop() {
    std::deque<State::Queued> dropped;
    {
        std::lock_guard lk(s_->mu);
        s_->stopping = true;
        dropped.swap(s_->queue);
    }
    s_->cv.notify_all();
    if (s_->thread.joinable() && s_->thread.get_id() != std::this_thread::get_id()) s_->thread.join();
}

bool Dispatcher::handle(const Invocation& inv, std::shared_ptr<Responder> r) {
    const Command* c = find_command(inv.name);
    if (!c) return false;
    // Answered here while the set-up runs, ahead of calls that wait for it.
    if (c->before_setup && s_->shell->state().filling()) {
        run_frame(*s_->shell, *c, inv, std::move(r));
        return true;
    }
    const auto arrived = std::chrono::steady_clock::now();
    if (c->async) {
        // A thread of its own: many bodies block (downloads, sign-in, network)
        // and some wait on the blocking pool themselves, so neither pool of
        // the runtime can hold them without starving the others.
        try {
            // The quit waits for the task (bounded): it uses the shell and the managers.
            auto work = std::make_shared<platform::lifetime::Work>("command " + std::string(c->name));
            platform::spawn_named("command-task", [shell = s_->shell, c, inv, r, arrived, work]() mutable {
                wait_for_start_up(*shell, arrived);
                run_frame(*shell, *c, inv, std::move(r));
                r.reset();
                work.reset();
            }).detach();
        } catch (const std::system_error& e) {
            r->reject(std::string(c->name) + " could not start: " + e.what());
        }
        return true;
    }
    {
        std::lock_guard lk(s_->mu);
        if (!s_->stopping) {
            s_->queue.push_back({c, inv, std::move(r), arrived});
            s_->cv.notify_one();
            return true;
        }
    }
    r->reject("the application is shutting down");
    return true;
}

}  // namespace command_frame
