#pragma once
// The command handler: every page call (`POST /ipc/<name>`, after the page
// shell has checked its origin and window token) comes here by name.
//
// Each command is one row of one table (command_table(), in the order of
// the handler's list): its name, whether it runs as a task, its parameters
// in declared order and its body. A parameter is either a managed object
// (looked up by type, with a camelCase key used only in the error text) or
// a JSON argument (looked up by its camelCase key and read by the strict
// JSON layer). The frame takes the parameters in order and rejects the call
// with the first failure before the body runs, so a refused call has
// changed nothing:
//
//   invalid args `enabled` for command `change_audio_feedback_setting`:
//       command change_audio_feedback_setting missing required key enabled
//
// Synchronous commands run one at a time, in arrival order, on the
// dispatcher's own thread (never on the event loop, so bodies may post to
// the main loop and wait); asynchronous ones run as tasks, each on a thread
// of its own, since most of their bodies block. A call that arrives while
// the shell's set-up still registers the managers waits for the set-up to
// return (at most 10 s from its arrival) and is then answered; the state
// text is for an object that never comes. Each call is answered exactly
// once. No argument body is ever logged.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/strict.h"
#include "platform/shell/shell.h"

namespace command_frame {

using Json = nlohmann::json;
using platform::shell::Invocation;
using platform::shell::Responder;
using platform::shell::Shell;

// ---- the frame's texts --------------------------------------------------

std::string unknown_command_text(std::string_view name);
std::string state_text(std::string_view key, std::string_view command);
std::string no_name_text(std::string_view command);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args(std::string_view command, std::string_view key, std::string_view inner);

// ---- parameters ---------------------------------------------------------

struct Param {
    enum class Kind { state, arg };
    Kind kind = Kind::arg;
    std::string_view key;
    std::string_view type;  // what the catalogue shows: "string", "bool", "u64", ...
    bool optional = false;
    bool (*present)(const platform::shell::ManagedState&) = nullptr;  // state
    strict_json::Status (*check)(const Json&) = nullptr;               // argument
};

template <class T>
strict_json::Status check_as(const Json& v) {
    auto r = strict_json::read<T>(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// A managed object of type T.
template <class T>
Param state(std::string_view key) {
    return Param{Param::Kind::state, key, "state", false,
                 [](const platform::shell::ManagedState& m) { return m.has<T>(); }, nullptr};
}
// A required argument read as T.
template <class T>
Param arg(std::string_view key, std::string_view type) {
    return Param{Param::Kind::arg, key, type, false, nullptr, &check_as<T>};
}
// An optional argument: null or absent is none, anything else is read as T.
template <class T>
Param opt(std::string_view key, std::string_view type) {
    return Param{Param::Kind::arg, key, type, true, nullptr, &check_as<std::optional<T>>};
}
// A record argument whose members its owner reads: any JSON object.
Param object_arg(std::string_view key, std::string_view type);

// ---- one call -----------------------------------------------------------

struct Command;

class Call {
public:
    Call(Shell& shell, const Command& command, const Invocation& inv, std::shared_ptr<Responder> responder)
        : shell(shell), command(command), inv(inv), responder(std::move(responder)) {}

    Shell& shell;
    const Command& command;
    const Invocation& inv;
    std::shared_ptr<Responder> responder;

    // The decoded argument (the frame has checked it; an absent optional
    // argument gives T's empty value).
    template <class T>
    T get(std::string_view key) const {
        const Json* v = raw(key);
        if (!v) return T{};
        auto r = strict_json::read<T>(*v);
        return r ? std::move(*r) : T{};
    }
    // The argument as sent (null when absent).
    const Json& json(std::string_view key) const;
    // A managed object the frame has found.
    template <class T>
    std::shared_ptr<T> state() const {
        return shell.state().get<T>();
    }

private:
    const Json* raw(std::string_view key) const;
};

// What a body gives back: the result's JSON text, a rejection value, or a
// promise that it answers through the call's responder itself.
struct Reply {
    std::string text = "null";
    bool later = false;
};
using Answer = std::expected<Reply, Json>;

inline Answer null_reply() { return Reply{}; }
inline Answer later() { return Reply{{}, true}; }
inline Answer fail(Json error) { return std::unexpected(std::move(error)); }
inline Answer text_reply(std::string json_text) { return Reply{std::move(json_text)}; }
template <class T>
Answer value(const T& v) {
    if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, strict_json::Ordered>)
        return Reply{strict_json::dump(v)};
    else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>)
        return Reply{Json(v).dump()};
    else
        return Reply{strict_json::to_text(v)};
}
// A text or void result with a text error.
Answer from(const std::expected<void, std::string>& r);
Answer from(const std::expected<std::string, std::string>& r);  // a JSON text

using Body = Answer (*)(Call&);

struct Command {
    std::string_view name;
    bool async = false;
    std::vector<Param> params;
    Body body = nullptr;
    // Answered at once while the start-up still makes the managers, on the
    // calling thread: the body needs only what exists before it (the
    // settings), and a window's first frame waits for it.
    bool before_setup = false;
};

// The 240 commands in the order of the handler's list.
const std::vector<Command>& command_table();
// Exact, case-sensitive lookup; allocates nothing. Null for an unknown name.
const Command* find_command(std::string_view name) noexcept;

// Runs one command's frame on the calling thread: decode, body, answer.
void run_frame(Shell& shell, const Command& command, const Invocation& inv, std::shared_ptr<Responder> responder);

// The handler the page shell is built with. Owns the dispatch thread of the
// synchronous commands; stop() (or the destructor) ends it after the arm
// that runs, and calls still queued are dropped (their responders answer
// that the command dropped its reply).
class Dispatcher {
public:
    explicit Dispatcher(Shell& shell);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // True when the name is a command (the call then belongs to it).
    bool handle(const Invocation& inv, std::shared_ptr<Responder> responder);
    void stop();

private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace command_frame
