/*
 * Serves embedded pages, permitted local files, command calls and event streams to an
 * application's windows over HTTP on 127.0.0.1. A registered window gets single-use launch
 * addresses; redeeming one gives the browser a session cookie, which opens files, and a token,
 * which the page sends with calls and for its event stream. PageGate passes whole requests to
 * worker threads, which run the library's routes over Impl. A call holds its worker until the
 * command answers through an HttpResponder. Events go into the queue of each listening stream, or
 * into the window's backlog. One mutex in Impl guards the shared tables.
 */
#include "platform/shell/page_server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "brief_quotes.h"
#include "page_gate.h"
#include "platform/base/bounded_json.h"
#include "platform/base/log.h"

namespace platform::shell {

namespace {

constexpr std::string_view kTarget = "platform::shell::page_server";
// Set by the server itself on a request whose client accepts brotli.
constexpr std::string_view kAcceptsBrotli = "X-Vokra-Accepts-Br";

// Gives two digits per byte, so 16 bytes make the 32 digits that the launch route matches and 32
// bytes make a 64-digit window token. When OpenSSL has no random bytes it throws instead of
// returning a predictable value, and callers such as register_window pass that on.
std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("no random bytes");
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned because a negative char shifted right would index before the
    // digits; the byte 0xAF gives "a", then "f".
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The lengths are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the bytes differ, so the delay of an answer does not tell
// how much of a secret was right.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Looks up what follows the last dot, in exact case: "app.mjs" is a script, while "A.PNG" and a
// name without a dot go out as application/octet-stream. Answers carry nosniff, so a browser will
// not run a script whose extension is absent from this table.
std::string content_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    static const std::map<std::string_view, const char*> types = {
        {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
        {"json", "application/json"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"webp", "image/webp"}, {"woff2", "font/woff2"},
        {"wav", "audio/wav"}, {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"}, {"txt", "text/plain; charset=utf-8"}};
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

// Returns the value of the first cookie with exactly this name, or an empty string. For the name
// "s" and the header "ss=1; s=2" the first part fails, since "s" and not "=" follows the name, and
// the second, its leading space removed, yields "2".
std::string cookie_value(std::string_view header, std::string_view name) {
    size_t i = 0;
    while (i < header.size()) {
        size_t end = header.find(';', i);
        if (end == std::string::npos) end = header.size();
        std::string_view part(header.data() + i, end - i);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        i = end + 1;
    }
    return {};
}

// The library's request handling over a stream the door has filled with one
// whole request.
class RequestServer final : public httplib::Server {
public:
    // The library takes a server without a socket of its own for one that
    // is shutting down, and ends every streamed answer at once.
    RequestServer() { svr_sock_ = 0; }
    // Has to come before the gate joins its workers, so that a streamed answer still under way
    // ends instead of holding one of them.
    void shutting_down() { svr_sock_ = INVALID_SOCKET; }
    // Returns what the gate expects of ServeOne: true keeps the connection for another request,
    // false closes it, whether the write failed or the library decided to close.
    bool serve_one(httplib::Stream& stream) {
        bool closed = false;
        const bool written = process_request(stream, false, closed, nullptr);
        return written && !closed;
    }
};

// The answer slot of one call, shared by the request thread and the responder.
struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int status = 200;
    std::string body;
    std::string type;

    // The first answer wins and later ones change nothing: once stop() has set 503, a command that
    // resolves afterwards gets false and its text is dropped. Status, body and type are written
    // under the same lock as done, so the waiting request thread sees all of them or none.
    bool set(int st, std::string b, std::string t) {
        {
            std::lock_guard lk(mu);
            if (done) return false;
            done = true;
            status = st;
            body = std::move(b);
            type = std::move(t);
        }
        cv.notify_all();
        return true;
    }
};

// A refusal quotes the call's long argument texts by a short prefix.
class HttpResponder final : public Responder {
public:
    HttpResponder(std::shared_ptr<Answer> a, std::vector<std::string> long_args)
        : a_(std::move(a)), long_args_(std::move(long_args)) {}
    // Answers for a command that lets go of its responder without a reply; otherwise call() would
    // go on waiting. After a real answer, set() ignores this one.
    ~HttpResponder() override { a_->set(400, nlohmann::json("command dropped its reply").dump(), "application/json"); }
    void resolve(nlohmann::json value) override { a_->set(200, dump(value), "application/json"); }
    // The text goes out unparsed under a JSON content type, so the command must pass text that is
    // JSON already.
    void resolve_json_text(std::string text) override { a_->set(200, std::move(text), "application/json"); }
    void resolve_bytes(std::string bytes) override { a_->set(200, std::move(bytes), "application/octet-stream"); }
    void reject(nlohmann::json error) override {
        a_->set(400, dump(shorten_quotes(std::move(error), long_args_)), "application/json");
    }
    // Also true once the shutdown has answered in the command's place, so a long command can find
    // out that its result will not be sent.
    bool answered() const override {
        std::lock_guard lk(a_->mu);
        return a_->done;
    }

private:
    // Text that is not UTF-8 reaches the page with U+FFFD in its place.
    static std::string dump(const nlohmann::json& j) {
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::shared_ptr<Answer> a_;
    // An own copy, because a command may reject after call() has returned at shutdown and its
    // Invocation is gone.
    const std::vector<std::string> long_args_;
};

// One open event answer of a window's page. Senders push from their own threads and the worker
// writing the answer takes the whole queue at once. closed never turns back to false, and a record
// pushed after it is dropped.
struct EventStream {
    std::string label;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;

    void push(std::string record) {
        {
            std::lock_guard lk(mu);
            if (closed) return;
            queue.push_back(std::move(record));
        }
        cv.notify_one();
    }
    void close() {
        {
            std::lock_guard lk(mu);
            closed = true;
        }
        cv.notify_all();
    }
};

// The token is made anew at each registration, so a page that holds an earlier one can no longer
// call. page is where redeeming a launch code sends the browser.
struct WindowAuth {
    std::string token;
    std::string page;
};

// A launch code lives until its window's page has used it or the window
// closes, however late the page comes; a window keeps its newest
// kLaunchesPerWindow unused codes. A refused code is remembered (without
// the code itself in any record) for a while, so that the log can say why.
struct Launch {
    std::string label;
    // Taken from a counter that only grows, so the smallest number is the oldest code. The map of
    // launches is sorted by the random codes and cannot tell their age.
    std::uint64_t issued = 0;
};
struct RetiredLaunch {
    std::string code;
    std::string label;
    std::string why;
};
constexpr std::size_t kLaunchesPerWindow = 32;
// Once 256 newer entries have come in, a used or replaced code is forgotten, and its refusal is
// then logged as an address never given.
constexpr std::size_t kRetiredLaunchesKept = 256;
// Codes never given are noted at most once per kStrangerLaunchNote.
constexpr std::chrono::seconds kStrangerLaunchNote{10};

// What a window's page has not heard yet: the events sent to the window
// while no page of it listened (before the page opened its stream, or
// while it reloads), handed to the next stream that opens, in order. Short:
// none older than kBacklogAge, the newest kBacklogPerName of each event (a
// stream of log records cannot push a state change out) and kBacklogRecords
// in all.
constexpr std::size_t kBacklogRecords = 512;
constexpr std::size_t kBacklogPerName = 64;
constexpr std::chrono::seconds kBacklogAge{30};

// Records stand in the order they were added, and per_name counts how many of them each event name
// has. There is no lock here: Impl's mutex guards every use.
struct Backlog {
    struct Record {
        Clock::steady_time at;
        std::string name;
        std::string text;
    };
    std::deque<Record> records;
    std::map<std::string, std::size_t, std::less<>> per_name;

    // Ageing comes first, so that records already too old do not count against the bounds. With 64
    // records of one name held, the next of that name pushes out the oldest of the same name and
    // leaves the others alone; with 512 in all, the oldest goes whatever its name.
    void add(Clock::steady_time now, std::string_view name, const std::string& text) {
        drop_old(now);
        if (per_name[std::string(name)] >= kBacklogPerName) {
            auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.name == name; });
            if (it != records.end()) erase(it);
        }
        if (records.size() >= kBacklogRecords) erase(records.begin());
        records.push_back({now, std::string(name), text});
        ++per_name[std::string(name)];
    }
    // Records are added in time order, so the loop can stop at the first one young enough.
    void drop_old(Clock::steady_time now) {
        while (!records.empty() && now - records.front().at > kBacklogAge) erase(records.begin());
    }
    void clear() {
        records.clear();
        per_name.clear();
    }

private:
    // Single records are removed through here to keep per_name true. The count is lowered before
    // the erase, because the name is read from the record that is about to go. A count of zero
    // leaves the map, so names that are no longer held do not pile up.
    void erase(std::deque<Record>::iterator it) {
        if (auto n = per_name.find(it->name); n != per_name.end() && --n->second == 0) per_name.erase(n);
        records.erase(it);
    }
};

// Byte range of a "Range: bytes=..." header against a size: nullopt when
// unsatisfiable; {0, size} for no header.
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(const std::string& header, std::uint64_t size,
                                                                  bool& partial) {
    // Lets the caller tell 206 from 200; it turns true only after a range has been accepted, so it
    // stays false with no header and on nullopt.
    partial = false;
    if (header.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, size};
    // A list of ranges would need a multipart answer, so it counts as unsatisfiable, just as a
    // unit other than bytes does.
    if (!header.starts_with("bytes=") || header.find(',') != std::string::npos) return std::nullopt;
    std::string spec = header.substr(6);
    auto dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    auto num = [](const std::string& s, std::uint64_t& out) {
        // Nineteen digits reach 9999999999999999999 at most, which fits in 64 bits, so stoull
        // cannot overflow and throw. The digit check also keeps out signs and spaces, which stoull
        // would accept.
        if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
        out = std::stoull(s);
        return true;
    };
    std::uint64_t first = 0, last = 0;
    // A suffix range counts from the end: "bytes=-500" of 2000 bytes gives first 1500 and last
    // 1999, hence {1500, 500}, and of 200 bytes it gives the whole file. Size zero is turned away
    // first, since size - 1 would wrap around.
    if (a.empty()) {
        std::uint64_t n = 0;
        if (!num(b, n) || n == 0 || size == 0) return std::nullopt;
        first = n >= size ? 0 : size - n;
        last = size - 1;
    } else {
        // This test rejects any start in an empty file too, so size - 1 below cannot wrap. An end
        // past the file is cut back: "bytes=1900-5000" of 2000 bytes gives {1900, 100}.
        if (!num(a, first) || first >= size) return std::nullopt;
        if (b.empty()) last = size - 1;
        else if (!num(b, last) || last < first) return std::nullopt;
        if (last >= size) last = size - 1;
    }
    partial = true;
    return std::pair<std::uint64_t, std::uint64_t>{first, last - first + 1};
}

// Puts the tag right behind the opening head tag. Browsers run plain scripts in document order, so
// the start script comes before the page's own. HTML without a head tag gets it in front of
// everything.
std::string inject_start_script(std::string html) {
    const std::string tag = "<script src=\"" + std::string(kStartScriptPath) + "\"></script>";
    auto head = html.find("<head");
    if (head != std::string::npos) {
        auto close = html.find('>', head);
        if (close != std::string::npos) return html.insert(close + 1, tag);
    }
    return tag + html;
}

}  // namespace

// The route handlers and the gate's callbacks hold a bare pointer to this object, so it must stay
// at one address and outlive the gate's threads.
struct PageServer::Impl {
    PageServerConfig cfg;
    RequestServer svr;
    std::unique_ptr<PageGate> gate;
    int port = 0;

    // Guards the members from windows down to stopping. It may be held while a stream's or an
    // answer's mutex is taken, as events() and call() do, but must not be taken while one of those
    // is held, or two threads could deadlock. on_call and on_events_closed run without it, so they
    // may send events from inside.
    mutable std::mutex mu;
    std::map<std::string, WindowAuth> windows;  // by label
    std::map<std::string, Launch> launches;     // by code
    std::deque<RetiredLaunch> retired;          // oldest first
    std::uint64_t launches_issued = 0;
    // When an unknown code was last logged; the counter after it holds the refusals since then
    // that were not.
    std::optional<Clock::steady_time> stranger_noted;
    std::size_t strangers_unnoted = 0;
    // Each redeemed code adds an entry, so a window can have several. They go when the window is
    // registered anew or closed.
    std::map<std::string, std::string> sessions;  // cookie -> label
    std::vector<std::shared_ptr<EventStream>> streams;
    std::map<std::string, Backlog> backlogs;  // by label, of registered windows
    std::vector<std::shared_ptr<Answer>> pending;  // calls whose command has not answered yet
    bool stopping = false;

    std::shared_ptr<Clock> clock() const { return cfg.clock ? cfg.clock : default_clock(); }

    bool host_ok(const httplib::Request& req) const {
        const std::string host = req.get_header_value("Host");
        const std::string p = std::to_string(port);
        return host == "127.0.0.1:" + p || host == "localhost:" + p;
    }
    // A request without an Origin header fails too. Browsers send the header with a POST, which is
    // how calls arrive, but may leave it out of a same-origin GET.
    bool origin_ok(const httplib::Request& req) const {
        const std::string o = req.get_header_value("Origin");
        const std::string p = std::to_string(port);
        return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
    }
    // The label whose token the request carries, or "".
    std::string label_for_token(const httplib::Request& req) const {
        // Two token headers count as none, so there is no question of which one decides.
        if (req.get_header_value_count(std::string(kTokenHeader)) != 1) return {};
        const std::string token = req.get_header_value(std::string(kTokenHeader));
        std::lock_guard lk(mu);
        std::string found;
        // The loop runs on after a match, so the time it takes does not give away the window's
        // place in the map.
        for (const auto& [label, w] : windows)
            if (same_secret(w.token, token)) found = label;
        return found;
    }
    bool has_session(const httplib::Request& req) const { return known_session(req.get_header_value("Cookie")); }
    // Locks mu itself, and std::mutex is not recursive, so a caller must not hold it. A session of
    // any window will do: the label is not compared.
    bool known_session(std::string_view cookie_header) const {
        const std::string c = cookie_value(cookie_header, kSessionCookie);
        if (c.empty()) return false;
        std::lock_guard lk(mu);
        bool ok = false;
        for (const auto& [id, label] : sessions) ok = ok || same_secret(id, c);
        return ok;
    }
    // Whether a request head comes from one of the windows' pages: its token,
    // its session or a launch code it was given. Its connection is served
    // apart from strangers'.
    bool trusted_head(const RequestHead& head) const {
        // The result only picks the worker pool and uses nothing up: a launch code matched here is
        // still there for redeem(), and the handlers check the token or session again. The lock
        // for the tokens ends with its block because known_session() takes mu itself.
        const auto tokens = head.values(kTokenHeader);
        if (tokens.size() == 1) {
            std::lock_guard lk(mu);
            for (const auto& [label, w] : windows)
                if (same_secret(w.token, tokens.front())) return true;
        }
        for (auto cookie : head.values("Cookie"))
            if (known_session(cookie)) return true;
        constexpr std::string_view launch = "/__launch/";
        if (head.method == "GET" && head.target.starts_with(launch)) {
            const std::string_view code = head.target.substr(launch.size());
            std::lock_guard lk(mu);
            for (const auto& [known, l] : launches)
                if (same_secret(known, code)) return true;
        }
        return false;
    }

    // The answer of a call that the stopping server will not wait for.
    static std::string shutting_down() { return nlohmann::json("the application is shutting down").dump(); }

    // Drops whatever body and type a handler has set so far, so a refusal does not tell the client
    // its cause.
    static void refuse(httplib::Response& res) {
        res.status = 403;
        res.body.clear();
        res.headers.erase("Content-Type");
    }

    // Under mu.
    void retire(std::string code, std::string label, std::string why) {
        retired.push_back({std::move(code), std::move(label), std::move(why)});
        if (retired.size() > kRetiredLaunchesKept) retired.pop_front();
    }
    void retire_window_launches(const std::string& label, const std::string& why) {
        // The code is copied into the retired list before erase() destroys the key it is read
        // from. erase() returns the following entry, so the loop advances by itself only past
        // other windows' codes.
        for (auto it = launches.begin(); it != launches.end();) {
            if (it->second.label != label) {
                ++it;
                continue;
            }
            retire(it->first, label, why);
            it = launches.erase(it);
        }
    }
    // Why a code that opens nothing was refused, into the log. Under mu.
    void note_refused_launch(const std::string& code) {
        for (const auto& r : retired)
            if (same_secret(r.code, code)) {
                log::warn(kTarget, "a launch address of the window \"{}\" was refused: {}", r.label, r.why);
                return;
            }
        const auto now = clock()->now();
        // With refusals at 0, 3 and 7 seconds the first is logged and the other two are counted;
        // one at 12 seconds is logged with "2 more". However many unknown codes arrive, the log
        // grows by at most one such line per ten seconds.
        if (stranger_noted && now - *stranger_noted < kStrangerLaunchNote) {
            ++strangers_unnoted;
            return;
        }
        if (strangers_unnoted)
            log::warn(kTarget,
                      "a launch address this program never gave was refused (and {} more since the last such note)",
                      strangers_unnoted);
        else
            log::warn(kTarget, "a launch address this program never gave was refused");
        stranger_noted = now;
        strangers_unnoted = 0;
    }

    void redeem(const httplib::Request& req, httplib::Response& res) {
        const std::string code = req.matches[1];
        std::string label, token, page;
        {
            // Lookup and removal happen under one lock, so of two requests with the same code only
            // one gets a session and the other finds the code retired.
            std::lock_guard lk(mu);
            auto it = launches.find(code);
            if (it == launches.end()) {
                note_refused_launch(code);
                return refuse(res);
            }
            Launch l = it->second;
            launches.erase(it);  // single use
            retire(code, l.label, "it was used already");
            auto w = windows.find(l.label);
            if (w == windows.end()) {
                log::warn(kTarget, "a launch address of the window \"{}\" was refused: the window is closed", l.label);
                return refuse(res);
            }
            label = l.label;
            token = w->second.token;
            page = w->second.page;
            std::string session = random_hex(16);
            sessions[session] = label;
            // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps the browser from
            // adding it to requests that other sites start.
            res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + session + "; HttpOnly; SameSite=Strict; Path=/");
        }
        // A page registered as "index.html" becomes "/index.html"; without the slash the browser
        // would resolve it below /__launch/.
        std::string target = page.empty() || page.front() != '/' ? "/" + page : page;
        res.status = 303;
        // Browsers do not send the part after "#" to a server, so the token reaches the page's
        // script without appearing in a request line.
        res.set_header("Location", target + "#vokra-token=" + token);
        res.set_header("Cache-Control", "no-store");
        res.set_header("Referrer-Policy", "no-referrer");
    }

    void call(const httplib::Request& req, httplib::Response& res) {
        const std::string label = label_for_token(req);
        if (label.empty() || !origin_ok(req)) return refuse(res);
        Invocation inv;
        inv.name = req.matches[1];  // the library decoded the path
        inv.label = label;
        const std::string type = req.get_header_value("Content-Type");
        std::string args_text;
        // A raw call needs its body for the bytes and so carries its JSON arguments in a header;
        // with any other content type the body is the arguments. Empty text is not parsed and
        // leaves inv.args as constructed.
        if (type.starts_with("application/octet-stream")) {
            inv.raw = req.body;
            args_text = req.get_header_value(std::string(kArgsHeader));
        } else {
            args_text = req.body;
        }
        if (!args_text.empty()) {
            // Arguments that do not parse end the call here, before it joins pending and before
            // on_call hears of it.
            auto args = parse_bounded_json(args_text);
            if (!args) {
                res.status = 400;
                const std::string why = args.error() == JsonFault::TooDeep
                                            ? "invalid args: recursion limit exceeded (more than " +
                                                  std::to_string(kJsonDepthLimit) + " levels)"
                                            : std::string("invalid args: the body is not JSON");
                res.set_content(nlohmann::json(why).dump(), "application/json");
                return;
            }
            inv.args = std::move(*args);
        }
        auto answer = std::make_shared<Answer>();
        bool late = false;
        {
            // Reading stopping and joining pending under one lock leaves no gap: a call either
            // sees the shutdown and gets 503 at once, or is in the list when stop() copies it.
            std::lock_guard lk(mu);
            late = stopping;
            if (late) answer->set(503, shutting_down(), "application/json");
            else pending.push_back(answer);
        }
        if (!late) {
            // The responder lives in this block only. If this thread still held it during the wait
            // below, a command that dropped its own reference would not set off the destructor's
            // answer, and the wait would not end.
            auto responder = std::make_shared<HttpResponder>(answer, long_texts(inv.args));
            cfg.on_call(inv, std::move(responder));
        }
        {
            std::unique_lock lk(answer->mu);
            // There is no time limit. The worker stays here until the command answers, its
            // responder is destroyed or stop() sets 503; a done set before the wait began is seen
            // at once.
            answer->cv.wait(lk, [&] { return answer->done; });
        }
        {
            std::lock_guard lk(mu);
            std::erase(pending, answer);
        }
        std::lock_guard lk(answer->mu);
        res.status = answer->status;
        res.set_content(std::move(answer->body), answer->type);
        res.set_header("Cache-Control", "no-store");
    }

    void events(const httplib::Request& req, httplib::Response& res) {
        // The token alone decides here. Requiring an Origin as call() does would turn pages away,
        // since browsers may omit it from a same-origin GET.
        const std::string label = label_for_token(req);
        if (label.empty()) return refuse(res);
        auto stream = std::make_shared<EventStream>();
        stream->label = label;
        {
            std::lock_guard lk(mu);
            if (stopping) return refuse(res);
            // A first record so the page knows the stream is open, then what
            // the window was sent while no page of it listened; under the
            // lock, so that no event sent meanwhile overtakes them.
            stream->push(": open\n\n");
            if (auto b = backlogs.find(label); b != backlogs.end()) {
                b->second.drop_old(clock()->now());
                for (auto& r : b->second.records) stream->push(std::move(r.text));
                b->second.clear();
            }
            streams.push_back(stream);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [stream](size_t, httplib::DataSink& sink) {
                // The library calls this repeatedly until done() or a false return. Records are
                // taken out under the stream's lock but written after it is released, so a slow
                // page does not block the threads that push.
                std::deque<std::string> out;
                {
                    std::unique_lock lk(stream->mu);
                    // After five seconds without a record a keep-alive comment is written instead.
                    // That write fails when the page has gone, so the stream ends and frees its
                    // worker even if no event comes.
                    stream->cv.wait_for(lk, std::chrono::seconds(5),
                                        [&] { return !stream->queue.empty() || stream->closed; });
                    // Closing takes precedence over the queue: records still waiting are not
                    // written.
                    if (stream->closed) {
                        lk.unlock();
                        sink.done();
                        return true;
                    }
                    out.swap(stream->queue);
                }
                if (out.empty()) out.push_back(": keep-alive\n\n");
                for (const auto& rec : out)
                    if (!sink.is_writable() || !sink.write(rec.data(), rec.size())) return false;
                return true;
            },
            [this, stream](bool) {
                // Runs when the answer is over, whichever side ended it. Closing first makes a
                // sender that already picked this stream drop its record instead of filling a
                // queue that nobody reads.
                stream->close();
                bool announce = false;
                {
                    std::lock_guard lk(mu);
                    std::erase(streams, stream);
                    announce = !stopping && static_cast<bool>(cfg.on_events_closed);
                }
                // Called after mu is released, since the callback may use the server. A stream
                // that ends during the shutdown is not announced.
                if (announce) cfg.on_events_closed(stream->label);
            });
    }

    void asset(const httplib::Request& req, httplib::Response& res) {
        // The cookie is checked instead of the token because a browser adds cookies to image and
        // media requests by itself, while such elements cannot set a header of their own.
        if (!has_session(req)) return refuse(res);
        const std::string raw = req.matches[1];  // decoded by the library
        // Both spellings work: "/asset/tmp/a.png" captures "tmp/a.png" and gains the slash, while
        // "/asset//tmp/a.png" captures "/tmp/a.png" as it is.
        const std::string path = raw.starts_with('/') ? raw : "/" + raw;
        // The system's file calls end a path at the first NUL, so the path checked and the file
        // opened could differ.
        if (path.find('\0') != std::string::npos) return refuse(res);
        std::error_code ec;
        // Links and ".." are resolved before asset_allowed is asked, so it judges the file that
        // would really be read and not the spelling in the request.
        auto canon = std::filesystem::canonical(path, ec);
        if (ec || !std::filesystem::is_regular_file(canon, ec) || !cfg.asset_allowed || !cfg.asset_allowed(canon)) {
            // Out of scope and missing look alike from outside.
            return refuse(res);
        }
        const std::uint64_t size = std::filesystem::file_size(canon, ec);
        if (ec) return refuse(res);
        bool partial = false;
        auto range = byte_range(req.get_header_value("Range"), size, partial);
        // The library would apply the range a second time.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.set_header("Accept-Ranges", "bytes");
        if (!range) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        const auto [first, length] = *range;
        // For "bytes=200-299" of 2000 bytes, first is 200 and length is 100: the status is 206 and
        // the header reads "bytes 200-299/2000", its end being inclusive.
        res.status = partial ? 206 : 200;
        if (partial)
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) +
                                                "/" + std::to_string(size));
        const std::string file = canon.string();
        res.set_content_provider(
            static_cast<size_t>(length), content_type_for(file),
            [file, first](size_t offset, size_t len, httplib::DataSink& sink) {
                // Each call opens the file again and reads at most 256 KiB, so a large file is not
                // held in memory. offset counts from the start of the range, hence first is added.
                // If the file has become shorter, nothing is read and false breaks off the answer,
                // whose length was already announced.
                std::ifstream in(file, std::ios::binary);
                if (!in) return false;
                in.seekg(static_cast<std::streamoff>(first + offset));
                std::string buf(std::min<size_t>(len, 256 * 1024), '\0');
                in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
                auto got = static_cast<size_t>(in.gcount());
                if (got == 0) return false;
                return sink.write(buf.data(), got);
            });
    }

    void page(const httplib::Request& req, httplib::Response& res) {
        // A file other than a page goes out as it is stored when the client reads brotli.
        if (req.has_header(std::string(kAcceptsBrotli)) && !req.path.ends_with(".html") && req.path != "/") {
            // HTML stays out of this branch because the start script must be inserted into its
            // plain text. A path that equals no stored key falls through to resolve_page().
            std::string key = req.path.starts_with('/') ? req.path : "/" + req.path;
            for (const auto& [path, stored] : cfg.assets->list_assets()) {
                if (path != key) continue;
                res.set_header("Content-Encoding", "br");
                res.set_header("Vary", "Accept-Encoding");
                res.set_content(std::string(stored), content_type_for(key));
                return;
            }
        }
        auto resolved = resolve_page(*cfg.assets, req.path);
        if (!resolved) {
            res.status = 404;
            return;
        }
        if (resolved->key.ends_with(".html")) {
            // The policy is chosen by the resolved key, which need not be the text of the request
            // path.
            res.set_header("Content-Security-Policy", cfg.policy_for ? cfg.policy_for(resolved->key) : "default-src 'self'");
            res.set_header("Cache-Control", "no-store");
            res.set_content(inject_start_script(std::move(resolved->bytes)), "text/html; charset=utf-8");
        } else {
            res.set_content(std::move(resolved->bytes), content_type_for(resolved->key));
        }
    }
};

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The workers use Impl through a bare pointer, so they have to be joined before impl_ is
// destroyed. After an explicit stop() this does nothing more.
PageServer::~PageServer() { stop(); }

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::start(PageServerConfig config) {
    if (!config.assets || !config.on_call) return std::unexpected(std::string("page server: no pages or no call handler"));
    auto impl = std::make_unique<Impl>();
    impl->cfg = std::move(config);
    // The handlers capture this pointer. Moving the unique_ptr into the PageServer at the end
    // leaves the object where it is, so the pointer stays valid.
    Impl* s = impl.get();
    // An open event stream holds a trusted worker for its whole life, and a call holds one until
    // it is answered. The number therefore bounds streams and running calls together, with four as
    // the least.
    const int threads = std::max(4, s->cfg.threads);
    GateLimits limits;
    limits.trusted_threads = threads;
    s->svr.set_keep_alive_max_count(1000);
    // The library wants whole seconds: the gate's 5000 ms become 5, so both name the same idle
    // time. An idle bound under a second would become 0.
    s->svr.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count());
    s->svr.set_payload_max_length(limits.body);
    // Runs before the routes, so no handler sees a foreign Host or a method other than GET and
    // POST; HEAD and OPTIONS are refused as well.
    s->svr.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
        if (!s->host_ok(req) || (req.method != "GET" && req.method != "POST")) {
            Impl::refuse(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        // The library would compress every answer again (the embedded files
        // are compressed already, and calls are small): it sees no
        // Accept-Encoding, and the page route sends stored streams itself.
        auto& headers = const_cast<httplib::Request&>(req).headers;
        const bool br = req.get_header_value("Accept-Encoding").find("br") != std::string::npos;
        headers.erase("Accept-Encoding");
        if (br) headers.emplace(std::string(kAcceptsBrotli), "1");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s->svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Content-Type-Options", "nosniff");
    });
    // The library tries patterns in the order they are registered and takes the first that matches
    // the whole path. The specific routes must therefore stand before the wildcards at the end.
    s->svr.Get("/__launch/([0-9a-f]{32})", [s](const httplib::Request& q, httplib::Response& r) { s->redeem(q, r); });
    s->svr.Get(std::string(kStartScriptPath), [s](const httplib::Request&, httplib::Response& r) {
        r.set_header("Cache-Control", "no-store");
        r.set_content(s->cfg.start_script, "text/javascript; charset=utf-8");
    });
    s->svr.Post("/ipc/([^/]+)", [s](const httplib::Request& q, httplib::Response& r) { s->call(q, r); });
    s->svr.Get("/events", [s](const httplib::Request& q, httplib::Response& r) { s->events(q, r); });
    s->svr.Get("/asset/(.+)", [s](const httplib::Request& q, httplib::Response& r) { s->asset(q, r); });
    // Catches launch paths that are not exactly 32 lower-case hex digits, such as "/__launch/abc".
    // Without it they would reach the page route and get no note in the log.
    s->svr.Get("/__launch/.*", [s](const httplib::Request&, httplib::Response& r) {
        {
            std::lock_guard lk(s->mu);
            s->note_refused_launch({});
        }
        Impl::refuse(r);
    });
    s->svr.Get(".*", [s](const httplib::Request& q, httplib::Response& r) { s->page(q, r); });
    s->svr.Post(".*", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });

    auto gate = PageGate::open(
        limits, [s](const RequestHead& head) { return s->trusted_head(head); },
        [s](httplib::Stream& stream) { return s->svr.serve_one(stream); });
    // On failure no PageServer has been built yet, so stop() can rely on the gate being there.
    if (!gate) return std::unexpected(gate.error());
    s->gate = std::move(*gate);
    s->port = s->gate->port();
    log::info(kTarget, "pages served on 127.0.0.1:{}", s->port);
    return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

std::uint16_t PageServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string PageServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void PageServer::register_window(const std::string& label, const std::string& page) {
    std::vector<std::shared_ptr<EventStream>> old;
    {
        std::lock_guard lk(impl_->mu);
        // Registering a label again replaces its token, empties its backlog and ends its sessions
        // and streams. Launch codes not yet used stay valid, and redeem() will hand out the new
        // token for them, because it reads the window's entry at that moment.
        impl_->windows[label] = {random_hex(32), page};
        impl_->backlogs[label] = {};
        std::erase_if(impl_->sessions, [&](const auto& kv) { return kv.second == label; });
        for (const auto& s : impl_->streams)
            if (s->label == label) old.push_back(s);
    }
    for (auto& s : old) s->close();
}

void PageServer::unregister_window(const std::string& label) {
    std::vector<std::shared_ptr<EventStream>> old;
    {
        std::lock_guard lk(impl_->mu);
        impl_->windows.erase(label);
        impl_->backlogs.erase(label);
        std::erase_if(impl_->sessions, [&](const auto& kv) { return kv.second == label; });
        // The codes are retired rather than just erased, so that a late visit is logged with this
        // reason.
        impl_->retire_window_launches(label, "its window was closed");
        for (const auto& s : impl_->streams)
            if (s->label == label) old.push_back(s);
    }
    for (auto& s : old) s->close();
}

std::expected<std::string, std::string> PageServer::launch_url(const std::string& label) {
    std::lock_guard lk(impl_->mu);
    // A code is given only for a registered window, and unregister_window() retires what is left,
    // so codes do not outlive their window.
    if (!impl_->windows.contains(label)) return std::unexpected("no window labelled " + label);
    std::string code = random_hex(16);
    impl_->launches[code] = {label, ++impl_->launches_issued};
    // Past the window's bound its oldest unused code gives way.
    std::size_t open = 0;
    auto oldest = impl_->launches.end();
    for (auto it = impl_->launches.begin(); it != impl_->launches.end(); ++it) {
        if (it->second.label != label) continue;
        ++open;
        if (oldest == impl_->launches.end() || it->second.issued < oldest->second.issued) oldest = it;
    }
    // Each call adds one code, so removing one is enough to hold the bound: the 33rd unused code
    // pushes out the one with the lowest issue number. The new code has the highest and is not the
    // one to go.
    if (open > kLaunchesPerWindow) {
        impl_->retire(oldest->first, label, "newer launch addresses of the window replaced it");
        impl_->launches.erase(oldest);
    }
    return origin() + "/__launch/" + code;
}

void PageServer::send_event(const EventTarget& target, std::string_view name, const nlohmann::json& payload) {
    // An event stream ends a record at a blank line. The JSON is dumped without indentation and
    // with line breaks in strings escaped, so it stays on one data line and cannot end the record
    // early.
    const std::string record =
        "data: " + nlohmann::json{{"event", name}, {"payload", payload}}.dump(-1, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace) +
        "\n\n";
    std::vector<std::shared_ptr<EventStream>> hit;
    {
        std::lock_guard lk(impl_->mu);
        for (const auto& s : impl_->streams)
            if (!target.label || s->label == *target.label) hit.push_back(s);
        const auto now = impl_->clock()->now();
        // With windows "a" and "b" and a stream open only for "a", an event without a target label
        // is pushed to "a" and kept for "b". Choosing the streams and filling the backlogs under
        // one lock matters: events() hands over the backlog and joins the list under the same
        // lock, so a stream opening now gets the record one way or the other.
        for (auto& [label, backlog] : impl_->backlogs) {
            if (target.label && label != *target.label) continue;
            const bool heard = std::any_of(hit.begin(), hit.end(), [&](const auto& s) { return s->label == label; });
            if (heard) continue;
            backlog.add(now, name, record);
        }
    }
    // Pushed after mu is released; the shared pointers keep a stream alive even if its request
    // ends in the meantime.
    for (auto& s : hit) s->push(record);
}

size_t PageServer::event_streams(const std::string& label) const {
    std::lock_guard lk(impl_->mu);
    size_t n = 0;
    // A stream that has been closed still counts until its worker has finished the answer and
    // taken it off the list.
    for (const auto& s : impl_->streams) n += s->label == label;
    return n;
}

void PageServer::stop() {
    if (!impl_) return;
    std::vector<std::shared_ptr<EventStream>> all;
    std::vector<std::shared_ptr<Answer>> waiting;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->stopping) return;
        // Set before the lists are copied and under the same lock, so a call or stream arriving
        // later is turned away and none is missed below.
        impl_->stopping = true;
        all = impl_->streams;
        waiting = impl_->pending;
    }
    for (auto& s : all) s->close();
    // A command still at work (a download, a sign-in) does not hold the
    // server's threads: its call is answered now, its own answer later is dropped.
    for (auto& a : waiting) a->set(503, Impl::shutting_down(), "application/json");
    impl_->svr.shutting_down();
    // Comes last because it joins the workers: those in call() wait on an answer and those in
    // events() on a queue, and both have been woken by now.
    impl_->gate->stop();
}

}  // namespace platform::shell
