#pragma once
// The loopback page server every window's page talks to, on 127.0.0.1 at an
// ephemeral port.
//
// - Refused with 403 and an empty body: a Host other than 127.0.0.1:<port>
//   or localhost:<port>, any method but GET and POST, every preflight. No
//   CORS header is ever sent.
// - GET /__launch/<code>: redeems a window's launch code (128 bits, single
//   use, valid until used or its window closes, however slowly the page
//   loads; the newest 32 unused of a window): sets the session cookie
//   (HttpOnly, SameSite=Strict) and sends the page on with the window's
//   token in the fragment, which the start script moves out of the address
//   at once. A refused code is answered 403 like any refusal, and the log
//   says why (used, replaced, its window closed, never given).
// - POST /ipc/<name>: needs the window's token ("Vokra-Token") and the own
//   Origin. JSON arguments in the body, or raw bytes (application/
//   octet-stream) with JSON arguments in "Vokra-Args". Answered 200 with the
//   JSON result (or bytes), 400 with the JSON error. Once the server stops,
//   a call still waiting for its command (and any that comes) is answered
//   503 "the application is shutting down".
// - GET /events: needs the token; the window's events as a stream of
//   "data: {"event": name, "payload": ...}" records (read with fetch),
//   opening with ": open". Events sent to a registered window while no
//   stream of it is open (its page still loading, or reloading) wait in a
//   short backlog (none older than 30 s, the newest 64 of each event and
//   512 in all) that the next stream of the window gets first, in order.
// - GET /asset/<percent-encoded absolute path>: needs the session cookie;
//   the file's real path must lie in the asset scope; Range gives 206 or 416.
// - Every other GET: the embedded page (resolve_page); HTML carries the
//   content-security policy and loads the start script first; every answer
//   carries "X-Content-Type-Options: nosniff".
// Tokens are compared in constant time and never logged.
//
// No stranger holds up a page: a door thread reads every request whole
// before a worker sees it (head and body within a few seconds, idle
// connections closed), a request with a window's token, session or launch
// code is served by workers of its own, and strangers' connections are
// bounded per address and in all (see page_gate.h).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/shell/assets.h"
#include "platform/shell/events.h"
#include "platform/shell/shell.h"

namespace platform::shell {

inline constexpr std::string_view kTokenHeader = "Vokra-Token";
inline constexpr std::string_view kArgsHeader = "Vokra-Args";
inline constexpr std::string_view kSessionCookie = "vokra_session";
inline constexpr std::string_view kStartScriptPath = "/__vokra/start.js";

struct PageServerConfig {
    const AssetProvider* assets = nullptr;
    // The policy of a served HTML page, by its key.
    std::function<std::string(const std::string& page_key)> policy_for;
    std::string start_script;
    // Whether a canonical path may be served through /asset/.
    std::function<bool(const std::filesystem::path&)> asset_allowed;
    // Every checked page call.
    std::function<void(const Invocation&, std::shared_ptr<Responder>)> on_call;
    // A window's event stream ended (the page went away or reloaded); not
    // called while the server stops.
    std::function<void(const std::string& label)> on_events_closed;
    std::shared_ptr<Clock> clock;  // default_clock() when empty
    int threads = 24;
};

class PageServer {
public:
    static std::expected<std::unique_ptr<PageServer>, std::string> start(PageServerConfig config);
    ~PageServer();

    std::uint16_t port() const;
    std::string origin() const;  // "http://127.0.0.1:<port>"

    // Gives a window a fresh token (a previous one of the label stops working
    // and its event streams end).
    void register_window(const std::string& label, const std::string& page);
    void unregister_window(const std::string& label);
    // A one-time address that opens the window's page, whenever it comes.
    std::expected<std::string, std::string> launch_url(const std::string& label);

    void send_event(const EventTarget& target, std::string_view name, const nlohmann::json& payload);
    // Open event streams per label (for tests and diagnostics).
    size_t event_streams(const std::string& label) const;

    void stop();

    struct Impl;

private:
    explicit PageServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell
