// The headless page shell over HTTP, as a page (or an intruder) sees it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "platform/base/clock.h"
#include "platform/shell/page_shell.h"
#include "platform/testing/stored_asset.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace shell = platform::shell;
namespace perm = platform::shell::permissions;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Needs a head element, since the shell puts its start script right after that tag and a test
// looks for it there.
const std::string kPage = "<!doctype html><html><head><title>t</title></head><body></body></html>";
const std::string kScript = "console.log(1)";
// Constants in one file are initialised in order of definition, so the stored forms must stand
// above the tables that use them.
const std::string kPageStored = platform::testing::stored_asset(kPage);
const std::string kScriptStored = platform::testing::stored_asset(kScript);
const shell::WebAssetEntry kEntries[] = {{"/app.js", kScriptStored}, {"/index.html", kPageStored}};
const shell::CspHashSource kHashes[] = {{shell::HashKind::script, "'sha256-x'"}};
const shell::WebAssetTable kTable{kEntries, kHashes, {}};

// Grants differ by window on purpose: start_dragging is for main alone, which lets a test see the
// same command allowed for one token and refused for the other. A command missing from the table,
// such as plugin:store|set, is refused as not allowed.
perm::GrantTable grants() {
    perm::GrantTable t;
    perm::CommandGrant both{{}, {"main", "recording_overlay"}, {}, std::nullopt};
    perm::CommandGrant main_only{{}, {"main"}, {}, std::nullopt};
    t.allowed["plugin:fs|read_text_file"] = {main_only};
    t.allowed["plugin:opener|open_url"] = {both};
    t.allowed["plugin:window|start_dragging"] = {main_only};
    t.allowed["plugin:updater|check"] = {both};
    t.allowed["plugin:event|emit"] = {both};
    // Reads are confined to the data folder and what lies below it, and addresses to https and
    // mailto.
    t.global_scopes["fs"] = {{json{{"path", "$APPDATA"}}, json{{"path", "$APPDATA/**/*"}}}, {}};
    t.global_scopes["opener"] = {{json{{"url", "https://*"}}, json{{"url", "mailto:*"}}}, {}};
    return t;
}

// Percent-encodes byte by byte. A slash becomes %2F, so a whole file path travels as one segment
// of the address, and "é" becomes %C3%A9.
std::string encode(const std::string& s) {
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and %02X would print a negative
    // char with more than two digits.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            // Room for "%", two hex digits and the closing NUL.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// What a window gets for its launch code: the token goes with calls and event streams as a header,
// the cookie with requests for asset files.
struct Page {
    std::string token;
    std::string cookie;
};

// Runs a real shell on a thread of its own while the test plays the page over HTTP. The thread
// owns the shell, so shell_ is valid just as long as run() is going. Data shared with the command
// handler needs held_mu_.
class PageShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = tmp_.path() / "data";
        fs::create_directories(data_ / "recordings" / "sub");
        fs::create_directories(tmp_.path() / "res");
        // Has to come before the shell is built, so that the shell starts out with the clock the
        // tests advance. The setting is global, which is why TearDown puts a real clock back.
        platform::set_default_clock(clock_);
        opener_ = std::make_shared<shell::RecordingOpener>();
        std::promise<void> ready;
        auto ready_f = ready.get_future();
        // The promise is moved into the thread's closure, and setting it changes it, hence
        // `mutable`.
        loop_ = std::thread([this, ready = std::move(ready)]() mutable {
            shell::PageShellConfig c;
            c.identifier = "test.vokra";
            c.product_name = "Vokra";
            c.version = "1.2.3";
            c.assets = std::make_unique<shell::TableAssetProvider>(kTable);
            c.authority = std::make_shared<const perm::Authority>(grants());
            c.roots = {data_, tmp_.path() / "res"};
            c.asset_scope = {"$APPDATA/recordings/**"};
            // The key is echoed in the policy, so a test can read from the header which page the
            // policy was asked for.
            c.policy_for = [](const std::string& key) { return "default-src 'self'; page " + key; };
            c.headless = true;
            c.opener = opener_;
            // Returning true means the handler has taken the call and the answer comes through the
            // responder, now or later. Returning false makes the shell answer that the command was
            // not found.
            c.command_handler = [this](const shell::Invocation& inv, std::shared_ptr<shell::Responder> r) {
                if (inv.name == "echo") {
                    r->resolve({{"label", inv.label}, {"args", inv.args}, {"raw", inv.raw.value_or("-")}});
                    return true;
                }
                if (inv.name == "fails") {
                    r->reject("it failed");
                    return true;
                }
                if (inv.name == "refuses") {  // quotes its "value" back as "how" says
                    // Most variants quote the value back whole. "changed" swaps its last two
                    // bytes, one "ø", for "ù", so the quote no longer equals the argument, and
                    // "derived" returns a long text that does not contain it.
                    const std::string v = inv.args.value("value", ""), how = inv.args.value("how", "");
                    if (how == "plain") r->reject("unknown `" + v + "`, expected `a` or `b`");
                    else if (how == "json") r->reject("invalid type: string " + json(v).dump() + ", expected u64");
                    else if (how == "twice") r->reject(v + " / " + v);
                    else if (how == "changed") r->reject("no `" + v.substr(0, v.size() - 2) + "ù`");
                    else if (how == "derived") r->reject("no " + std::string(10000, 'z'));
                    else r->reject(json{{"error", "no " + v}});
                    return true;
                }
                if (inv.name == "later") {
                    // Answers from another thread after the handler has returned; the copied
                    // pointer keeps the responder alive until then.
                    std::thread([r] { r->resolve(7); }).detach();
                    return true;
                }
                // With the last pointer gone the responder is destroyed unanswered, and the caller
                // must still get a reply: "command dropped its reply".
                if (inv.name == "forgets") return true;  // drops its responder unanswered
                if (inv.name == "holds") {  // answers only when the test lets it
                    std::lock_guard lk(held_mu_);
                    held_.push_back(r);
                    return true;
                }
                return false;
            };
            // Capturing by reference works because the promise lives in the thread's closure,
            // which lasts until run() has returned.
            c.setup = [&](shell::Shell& s) -> std::expected<void, std::string> {
                for (const char* label : {"main", "recording_overlay"}) {
                    shell::WindowOptions o;
                    o.label = label;
                    o.page = std::string(label) == "main" ? "/" : "src/overlay/index.html";
                    if (auto w = s.create_window(o); !w) return std::unexpected(w.error());
                }
                ready.set_value();
                return {};
            };
            auto built = shell::PageShell::build(std::move(c));
            ASSERT_TRUE(built) << built.error();
            shell_ = built->get();
            // Ownership stays in this thread: when run() returns, the shell is destroyed here and
            // shell_ no longer points to anything.
            auto own = std::move(*built);
            own->run();
        });
        // Signalled once both windows exist, so tests can ask for their launch codes straight
        // away. The limit turns a setup that hangs into a failure.
        ASSERT_EQ(ready_f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        port_ = shell_->server().port();
    }
    void TearDown() override {
        // A test that has stopped the shell itself sets shell_ to null and has joined the thread,
        // so both steps are conditional. The exit must come first, or the join would wait for a
        // loop that nobody ends.
        if (shell_) shell_->exit(0);
        if (loop_.joinable()) loop_.join();
        platform::set_default_clock(std::make_shared<platform::RealClock>());
    }

    // A new client for each request, so tests may call from several threads without sharing one.
    // The read limit keeps a missing answer from hanging the test.
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(5, 0);
        return c;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string origin() const { return "http://" + host(); }

    // Redeems the window's launch code as its page would.
    Page open(const std::string& label) {
        auto url = shell_->server().launch_url(label);
        EXPECT_TRUE(url);
        auto path = url->substr(origin().size());
        auto r = client().Get(path.c_str());
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 303);
        const auto loc = r->get_header_value("Location");
        const auto cookie = r->get_header_value("Set-Cookie");
        // 13 is the length of "#vokra-token=". The cookie is cut at the first semicolon, because
        // its attributes are for the browser and are not sent back.
        return {loc.substr(loc.find("#vokra-token=") + 13), cookie.substr(0, cookie.find(';'))};
    }

    httplib::Result call(const Page& p, const std::string& name, const std::string& body = "{}",
                         const std::string& origin_header = "") {
        // An empty origin_header stands for the shell's own origin, so this helper cannot send a
        // call without one.
        httplib::Headers h = {{"Vokra-Token", p.token}, {"Origin", origin_header.empty() ? origin() : origin_header}};
        return client().Post(("/ipc/" + name).c_str(), h, body, "application/json");
    }

    platform::testing::TempDir tmp_;
    fs::path data_;
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    std::mutex held_mu_;
    std::vector<std::shared_ptr<shell::Responder>> held_;
    std::shared_ptr<shell::RecordingOpener> opener_;
    std::thread loop_;
    shell::PageShell* shell_ = nullptr;
    int port_ = 0;
};

TEST_F(PageShellTest, RefusesForeignHostsMethodsAndPreflights) {
    auto c = client();
    struct Case {
        std::string method, host;
        int status;
    } cases[] = {
        {"GET", host(), 200},
        {"GET", "localhost:" + std::to_string(port_), 200},
        {"GET", "evil.example:" + std::to_string(port_), 403},
        {"GET", "127.0.0.1", 403},
        {"GET", "127.0.0.1:1", 403},
        {"PUT", host(), 403},
        {"DELETE", host(), 403},
        {"PATCH", host(), 403},
        {"HEAD", host(), 403},
        {"OPTIONS", host(), 403},
    };
    for (const auto& cs : cases) {
        httplib::Request req;
        req.method = cs.method;
        req.path = "/";
        // The foreign Origin goes with every case, including the two that get 200: for loading a
        // page it is the host, with its exact port, and the method that decide.
        req.headers = {{"Host", cs.host}, {"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}};
        auto r = c.send(req);
        ASSERT_TRUE(r) << cs.method << " " << cs.host;
        EXPECT_EQ(r->status, cs.status) << cs.method << " " << cs.host;
        if (cs.status == 403) {
            EXPECT_TRUE(r->body.empty());
        }
        // Checked on successful answers too: without these headers a browser does not let a page
        // from another origin read the reply.
        for (const auto& [k, v] : r->headers) EXPECT_FALSE(k.starts_with("Access-Control")) << k;
    }
}

TEST_F(PageShellTest, LaunchCodeIsSingleUseAndWaitsForItsPage) {
    auto url = shell_->server().launch_url("main");
    ASSERT_TRUE(url);
    const auto path = url->substr(origin().size());
    auto first = client().Get(path.c_str());
    ASSERT_EQ(first->status, 303);
    const auto cookie = first->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    const auto loc = first->get_header_value("Location");
    EXPECT_TRUE(loc.starts_with("/#vokra-token=")) << loc;
    // The token is 64 characters long and travels in the fragment, a part of the address that
    // browsers do not send to servers.
    EXPECT_EQ(loc.size(), std::string("/#vokra-token=").size() + 64);
    EXPECT_EQ(client().Get(path.c_str())->status, 403);  // spent

    // A page that loads long after its address was made is still let in.
    auto late = shell_->server().launch_url("main");
    // The time is the shell's own clock, so two hours pass at once; an unused code must not expire
    // with age.
    clock_->advance(std::chrono::hours(2));
    EXPECT_EQ(client().Get(late->substr(origin().size()).c_str())->status, 303);
    EXPECT_EQ(client().Get("/__launch/00000000000000000000000000000000")->status, 403);
    // A window keeps its newest 32 unused codes.
    std::vector<std::string> made;
    // The 33rd code pushes out the oldest: the first one made is refused while the last still
    // opens the page.
    for (int i = 0; i < 33; ++i) made.push_back(shell_->server().launch_url("main")->substr(origin().size()));
    EXPECT_EQ(client().Get(made.front().c_str())->status, 403);
    EXPECT_EQ(client().Get(made.back().c_str())->status, 303);
    auto overlay = open("recording_overlay");
    EXPECT_NE(overlay.token, open("main").token);
}

// A call needs the window's token and the own origin; the token names the
// window whose permissions apply.
TEST_F(PageShellTest, CallsNeedTokenAndOrigin) {
    const Page main = open("main");
    const Page overlay = open("recording_overlay");
    // As long as a real token but not one the shell gave out, so it is refused for its value and
    // not for its length.
    const Page nobody{std::string(64, 'a'), ""};
    struct Case {
        const Page* page;
        std::string name;
        std::string origin;
        int status;
        json body;  // expected JSON answer (null: not checked)
    } cases[] = {
        {&main, "echo", "", 200, json{{"label", "main"}, {"args", {{"a", 1}}}, {"raw", "-"}}},
        {&overlay, "echo", "", 200, json{{"label", "recording_overlay"}, {"args", {{"a", 1}}}, {"raw", "-"}}},
        {&main, "echo", "http://localhost:" + std::to_string(port_), 200,
         json{{"label", "main"}, {"args", {{"a", 1}}}, {"raw", "-"}}},
        {&main, "echo", "http://evil.example", 403, nullptr},
        {&main, "echo", "null", 403, nullptr},
        {&nobody, "echo", "", 403, nullptr},
        {&main, "fails", "", 400, json("it failed")},
        {&main, "later", "", 200, json(7)},
        {&main, "forgets", "", 400, json("command dropped its reply")},
        {&main, "nothing_here", "", 400, json("Command nothing_here not found")},
        {&main, "plugin:window|start_dragging", "", 200, json(nullptr)},
        {&overlay, "plugin:window|start_dragging", "", 400,
         json("Command plugin:window|start_dragging not allowed by ACL")},
        {&main, "plugin:store|set", "", 400, json("Command plugin:store|set not allowed by ACL")},
        {&main, "plugin:updater|check", "", 400, json("not available")},
    };
    for (const auto& c : cases) {
        // The same body goes with every case, which is why the echo cases expect {"a": 1} back as
        // args.
        auto r = call(*c.page, c.name, R"({"a":1})", c.origin);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << " " << c.origin;
        if (c.status == 403) {
            EXPECT_TRUE(r->body.empty());
        }
        // Null has two uses in the table. With 200 it is the expected answer itself, as for
        // start_dragging; with another status it means the body is not compared.
        if (!c.body.is_null() || c.status == 200) {
            EXPECT_EQ(json::parse(r->body), c.body) << c.name;
        }
    }
    // Built by hand because call() fills in an Origin. A missing one must be refused just like a
    // foreign one.
    auto no_origin = client().Post("/ipc/echo", httplib::Headers{{"Vokra-Token", main.token}}, "{}", "application/json");
    EXPECT_EQ(no_origin->status, 403);

    // With a binary body the arguments move to the Vokra-Args header and the bytes reach the
    // handler as `raw`. The length of 3 is given because the first byte is NUL.
    httplib::Headers raw_h = {{"Vokra-Token", main.token}, {"Origin", origin()}, {"Vokra-Args", R"({"n":2})"}};
    auto raw = client().Post("/ipc/echo", raw_h, std::string("\x00\x01z", 3), "application/octet-stream");
    ASSERT_EQ(raw->status, 200);
    EXPECT_EQ(json::parse(raw->body)["args"], (json{{"n", 2}}));
    EXPECT_EQ(json::parse(raw->body)["raw"], std::string("\x00\x01z", 3));
    // Token and origin are in order here, so the malformed body is a 400 and not a 403.
    EXPECT_EQ(call(main, "echo", "{not json")->status, 400);
}

// A refusal quotes a long argument by its first 256 characters, as it stands
// or JSON-escaped, cut between characters; one that is still too long is cut.
TEST_F(PageShellTest, ARefusalQuotesALongArgumentByAShortPrefix) {
    const Page main = open("main");
    std::string odd = "x";  // an odd byte first: a cut by bytes would fall inside "ø"
    while (odd.size() < 100000) odd += "ø";
    // 256 characters are the "x" and 255 times "ø" at two bytes each, 511 bytes in all.
    const std::string head = odd.substr(0, 1 + 2 * 255) + "…";
    // Exactly 256 characters, the longest value that is quoted whole and gets no ellipsis.
    const std::string whole = odd.substr(0, 1 + 2 * 255);
    const std::string quotes = "\"a\nb\"" + std::string(400, 'q');
    // The limit counts characters before escaping: the quoted a, newline, b is 5 characters, which
    // leaves 251 of the 400 q's, although the escaped text is longer.
    const std::string quotes_head = "\\\"a\\nb\\\"" + std::string(251, 'q') + "…";
    struct Case {
        std::string value, how;
        json want;
    } cases[] = {
        {odd, "plain", "unknown `" + head + "`, expected `a` or `b`"},
        {odd, "json", "invalid type: string \"" + head + "\", expected u64"},
        {quotes, "json", "invalid type: string \"" + quotes_head + "\", expected u64"},
        {odd, "twice", head + " / " + head},
        {odd, "changed", "no `" + head + "ù`"},
        {odd, "object", json{{"error", "no " + head}}},
        {whole, "plain", "unknown `" + whole + "`, expected `a` or `b`"},
        {"short", "derived", "no " + std::string(4093, 'z') + "…"},
    };
    // In the last case the argument does not occur in the refusal, so the general limit applies:
    // "no " and 4093 z's are 4096 bytes, and the rest of the 10003 becomes an ellipsis.
    for (const auto& c : cases) {
        auto r = call(main, "refuses", json{{"value", c.value}, {"how", c.how}}.dump());
        ASSERT_TRUE(r) << c.how;
        EXPECT_EQ(r->status, 400) << c.how;
        EXPECT_EQ(json::parse(r->body), c.want) << c.how << " " << c.value.size();
    }
}

TEST_F(PageShellTest, ServicesCheckTheirScopes) {
    const Page main = open("main");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the shell reads it.
    std::ofstream(data_ / "notes.txt") << "hei";
    std::ofstream(tmp_.path() / "outside.txt") << "no";
    auto read = [&](const fs::path& p) { return call(main, "plugin:fs|read_text_file", json{{"path", p.string()}}.dump()); };
    auto ok = read(data_ / "notes.txt");
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(json::parse(ok->body), "hei");
    auto out = read(tmp_.path() / "outside.txt");
    EXPECT_EQ(json::parse(out->body), "forbidden path: " + (tmp_.path() / "outside.txt").string());
    // The path starts with the allowed folder as text but leads out of it, so comparing prefixes
    // would let it through.
    auto dots = read(data_ / ".." / "outside.txt");
    EXPECT_EQ(dots->status, 400);

    EXPECT_EQ(call(main, "plugin:opener|open_url", R"({"url":"https://vokra.no/hjelp"})")->status, 200);
    EXPECT_EQ(json::parse(call(main, "plugin:opener|open_url", R"({"url":"ftp://vokra.no/"})")->body),
              "forbidden url: ftp://vokra.no/");
    // The recording opener lists what it was asked to open; the ftp address must have been refused
    // before it got that far.
    EXPECT_EQ(opener_->requests(), (std::vector<shell::RecordingOpener::Request>{{"url", "https://vokra.no/hjelp"}}));
}

TEST_F(PageShellTest, EventsReachTheirWindowsStreams) {
    const Page main = open("main");
    const Page overlay = open("recording_overlay");
    std::mutex mu;
    std::string main_seen, overlay_seen;
    std::atomic<bool> stop{false};
    // Starts a thread that keeps one event stream open. The page is copied into it, but the text,
    // the mutex and the flag are shared by reference, so the thread must be joined before they go
    // out of scope.
    auto reader = [&](const Page& p, std::string& seen) {
        return std::thread([&, p] {
            auto c = client();
            c.Get("/events", httplib::Headers{{"Vokra-Token", p.token}}, [&](const char* d, size_t n) {
                std::lock_guard lk(mu);
                seen.append(d, n);
                // Returning false ends the request, but this runs when data arrives, so a quiet
                // stream does not notice `stop`.
                return !stop.load();
            });
        });
    };
    std::vector<std::string> closed;  // labels, as the main thread hears them
    shell_->set_page_events_closed_handler([&](shell::Shell&, const std::string& label) {
        std::lock_guard lk(mu);
        closed.push_back(label);
    });
    auto t1 = reader(main, main_seen);
    auto t2 = reader(overlay, overlay_seen);
    // Calls `done` with the mutex held, so the conditions passed in must not lock it themselves.
    // Gives up after 2000 tries of about a millisecond.
    auto until = [&](auto done) {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lk(mu);
                if (done()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    // Wait for both streams, so that the events below are delivered live and not from what is kept
    // for absent pages.
    ASSERT_TRUE(until([&] { return main_seen.find(": open") != std::string::npos && overlay_seen.find(": open") != std::string::npos; }));
    std::vector<json> heard;
    shell_->events().listen("model-state-changed", [&](const json& p) { heard.push_back(p); });
    shell_->events().emit("model-state-changed", json{{"event_type", "loading_started"}});
    shell_->events().emit_to("recording_overlay", "mic-level", json::array({0.5}));
    EXPECT_EQ(call(overlay, "plugin:event|emit", R"({"event":"from-page","payload":1})")->status, 200);
    // Serves as an end mark: once both streams show it, whatever was sent earlier has arrived, and
    // the later check that main lacks "mic-level" means something.
    shell_->events().emit("last");
    EXPECT_TRUE(until([&] { return main_seen.find("\"last\"") != std::string::npos && overlay_seen.find("\"last\"") != std::string::npos; }));
    stop = true;
    shell_->events().emit("wake");  // lets the readers see the stop
    t1.join();
    t2.join();
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(closed.empty()) << "heard before the pages went away";
    }
    // The server sees a gone reader at its next write.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lk(mu);
            if (closed.size() == 2) break;
        }
        shell_->events().emit("after");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
        std::lock_guard lk(mu);
        // Which reader is found gone first is not fixed, so the labels are sorted before they are
        // compared.
        std::sort(closed.begin(), closed.end());
        EXPECT_EQ(closed, (std::vector<std::string>{"main", "recording_overlay"}));
    }
    EXPECT_NE(main_seen.find(R"(data: {"event":"model-state-changed","payload":{"event_type":"loading_started"}})"), std::string::npos);
    EXPECT_EQ(main_seen.find("mic-level"), std::string::npos);
    EXPECT_NE(overlay_seen.find(R"({"event":"mic-level","payload":[0.5]})"), std::string::npos);
    EXPECT_NE(main_seen.find("from-page"), std::string::npos);
    // The listener inside the program hears its own event once and none of the others.
    EXPECT_EQ(heard.size(), 1u);
    // A stream without a token is refused.
    EXPECT_EQ(client().Get("/events")->status, 403);
}

// What a window is sent while no page of it listens waits for its next
// stream: in order, only the window's own, none older than 30 s, the newest
// 64 of each event; the stream gets it once.
TEST_F(PageShellTest, EventsSentBeforeAPageListensWaitForItsStream) {
    const Page main = open("main");
    auto& ev = shell_->events();
    ev.emit("stale", json(0));
    // One second past the 30 s limit, so "stale" must be dropped while the events below still
    // count as new.
    clock_->advance(std::chrono::seconds(31));
    ev.emit("first", json(1));
    ev.emit_to("recording_overlay", "overlay-only", json(2));
    // Of payloads 0 to 199 the newest 64 stay, 136 to 199. The limit is per event name, so this
    // flood must not push out "first".
    for (int i = 0; i < 200; ++i) ev.emit("log://log", json(i));
    ev.emit("last", json(3));

    std::mutex mu;
    std::string seen;
    std::atomic<bool> stop{false};
    auto read = [&] {
        auto c = client();
        c.Get("/events", httplib::Headers{{"Vokra-Token", main.token}}, [&](const char* d, size_t n) {
            std::lock_guard lk(mu);
            seen.append(d, n);
            return !stop.load();
        });
    };
    auto seen_now = [&] {
        std::lock_guard lk(mu);
        return seen;
    };
    // `done` is called without the mutex here, because seen_now takes it itself and a second lock
    // on the same thread would be an error.
    auto until = [&](auto done) {
        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    std::thread reader(read);
    ASSERT_TRUE(until([&] { return seen_now().find("\"last\"") != std::string::npos; })) << seen_now();
    stop = true;
    ev.emit("wake");
    reader.join();

    const std::string got = seen_now();
    // rfind with position 0 can match at the start alone, so this tests that the stream begins
    // with its opening line.
    EXPECT_EQ(got.rfind(": open\n\n", 0), 0u) << got;
    EXPECT_EQ(got.find("stale"), std::string::npos) << "older than 30 s";
    EXPECT_EQ(got.find("overlay-only"), std::string::npos) << "another window's";
    std::vector<int> logs;
    // Collects the payload of each log event in order. The pattern is 30 characters long, so the
    // number begins at + 30, and stoi stops at the closing brace.
    for (size_t at = got.find(R"("event":"log://log","payload":)"); at != std::string::npos;
         at = got.find(R"("event":"log://log","payload":)", at + 1))
        logs.push_back(std::stoi(got.substr(at + 30)));
    ASSERT_EQ(logs.size(), 64u);
    EXPECT_EQ(logs.front(), 136);
    EXPECT_EQ(logs.back(), 199);
    const auto first = got.find(R"({"event":"first","payload":1})"), last = got.find(R"({"event":"last","payload":3})");
    ASSERT_NE(first, std::string::npos) << got;
    EXPECT_LT(first, got.find("log://log"));
    EXPECT_LT(got.rfind("log://log"), last);

    // Handed over once: the next stream starts empty.
    seen.clear();
    stop = false;
    std::thread again(read);
    ASSERT_TRUE(until([&] { return seen_now().find(": open") != std::string::npos; }));
    ev.emit("after", json(4));
    ASSERT_TRUE(until([&] { return seen_now().find("\"after\"") != std::string::npos; }));
    stop = true;
    ev.emit("wake");
    again.join();
    // "after" has arrived by now, so a second delivery of the kept events would already be in the
    // text.
    EXPECT_EQ(seen_now().find("first"), std::string::npos) << seen_now();
}

// A command still at work when the program quits (a download, a sign-in)
// does not hold the quit: the stopping server answers its call itself, and
// the command's own answer, later, goes nowhere.
TEST_F(PageShellTest, StoppingAnswersTheCallsStillAtWork) {
    const Page main = open("main");
    // Runs on another thread because the call blocks until it is answered, and this command does
    // not answer by itself.
    auto pending = std::async(std::launch::async, [&] { return call(main, "holds"); });
    // Wait until the handler holds the responder; otherwise the exit could come before the call
    // and there would be nothing at work to test.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lk(held_mu_);
            if (!held_.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    shell_->exit(0);
    // join() has no time limit of its own, so it runs in a task whose future can be waited on for
    // ten seconds.
    auto stopped = std::async(std::launch::async, [&] { loop_.join(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop waited for the command";
    // The joined thread has destroyed the shell, and null keeps TearDown from calling it.
    shell_ = nullptr;
    auto r = pending.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"("the application is shutting down")");
    std::lock_guard lk(held_mu_);
    ASSERT_EQ(held_.size(), 1u);
    // The shell is already gone, so the responder must be able to take an answer without reaching
    // for it.
    held_[0]->resolve(1);  // too late: dropped
}

TEST_F(PageShellTest, AssetsNeedTheCookieAndTheScope) {
    const Page main = open("main");
    std::string wav(1000, '\0');
    // A pattern that repeats after 251 bytes: a slice taken from a wrong offset differs unless it
    // is off by a multiple of 251.
    for (size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<char>(i % 251);
    std::ofstream(data_ / "recordings" / "take.wav", std::ios::binary) << wav;
    std::ofstream(data_ / "recordings" / "sub" / ".hidden.wav") << "h";
    std::ofstream(data_ / "settings.json") << "{}";
    // The link lies inside the allowed folder but its target does not, so it tests that the target
    // decides.
    fs::create_symlink(data_ / "settings.json", data_ / "recordings" / "link.wav");
    auto get = [&](const fs::path& p, const std::string& range = "", bool with_cookie = true) {
        httplib::Headers h;
        if (with_cookie) h.emplace("Cookie", main.cookie);
        if (!range.empty()) h.emplace("Range", range);
        return client().Get(("/asset/" + encode(p.string())).c_str(), h);
    };
    auto whole = get(data_ / "recordings" / "take.wav");
    ASSERT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, wav);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/wav");
    EXPECT_EQ(get(data_ / "recordings" / "take.wav", "", false)->status, 403);

    struct Case {
        std::string range;
        int status;
        std::string content_range;
        // Where the expected slice starts in the file and how long it is; used for the 206 cases.
        size_t first, length;
    } cases[] = {
        {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
        {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        // Malformed ranges are refused by the HTTP library before the route.
        {"bytes=5-2", 416, "", 0, 0},
        {"items=0-1", 416, "", 0, 0},
    };
    for (const auto& c : cases) {
        auto r = get(data_ / "recordings" / "take.wav", c.range);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(r->body, wav.substr(c.first, c.length)) << c.range;
        }
    }
    // The ** in the scope covers subfolders and names that start with a dot.
    EXPECT_EQ(get(data_ / "recordings" / "sub" / ".hidden.wav")->status, 200);
    // A missing file gets the same empty 403 as a forbidden one, so the answer does not tell which
    // files exist.
    for (const fs::path& p : {data_ / "settings.json", data_ / "recordings" / "link.wav",
                              data_ / "recordings" / ".." / "settings.json", data_ / "recordings" / "missing.wav"}) {
        auto r = get(p);
        EXPECT_EQ(r->status, 403) << p;
        EXPECT_TRUE(r->body.empty()) << p;
    }
    // Widens the scope while the shell runs; the file refused a moment ago is now served.
    ASSERT_TRUE(shell_->allow_asset_directory(data_));
    EXPECT_EQ(get(data_ / "settings.json")->status, 200);
}

TEST_F(PageShellTest, PagesCarryThePolicyAndLoadTheStartScriptFirst) {
    auto page = client().Get("/");
    ASSERT_EQ(page->status, 200);
    // The address "/" is resolved to /index.html before the policy is asked for.
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'; page /index.html");
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    // The start script must stand before everything else in the head, so that it runs ahead of the
    // page's own scripts.
    EXPECT_NE(page->body.find("<head><script src=\"/__vokra/start.js\"></script><title>"), std::string::npos);
    auto script = client().Get("/app.js");
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(script->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(script->has_header("Content-Security-Policy"));
    // The table holds the stored form, and the page must get the original text back.
    EXPECT_EQ(script->body, kScript);
    auto start = client().Get("/__vokra/start.js");
    EXPECT_NE(start->body.find("vokra-token"), std::string::npos);
    // An unknown path is answered with the page and not with an error, so addresses that exist
    // just inside the page can be loaded.
    EXPECT_EQ(client().Get("/no/such/thing")->body.find("<!doctype html>"), 0u);
}

}  // namespace
