/*
 * Starts the program under test in a throwaway home and talks to it over loopback HTTP, signals
 * and files. The constructor builds the folders and the environment, spawns the child and drains
 * its stderr on a thread; launch_url then reads an address from the launch file, and
 * PageSession::open redeems it for a token and a cookie. Later calls carry these as headers, while
 * a second thread feeds the event stream into a list guarded by a mutex. settled_page runs the
 * steps in the order they need: window, page, stream if wanted, finished set-up.
 */
#include "headless_program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

namespace test {

std::expected<std::unique_ptr<PageSession>, std::string> PageSession::open(const std::string& launch_url) {
    const std::string prefix = "http://127.0.0.1:";
    if (!launch_url.starts_with(prefix)) return std::unexpected("not a launch address: " + launch_url);
    const auto slash = launch_url.find('/', prefix.size());
    // The constructor is private, so std::make_unique could not reach it.
    std::unique_ptr<PageSession> p(new PageSession());
    p->port_ = std::stoi(launch_url.substr(prefix.size(), slash - prefix.size()));
    auto r = http::get(p->port_, launch_url.substr(slash), {}, {.connect = 5s, .read = 10s});
    if (!r.status) return std::unexpected("the launch address did not answer: " + r.error);
    // The redirect itself is the answer wanted here, as the token stands in the fragment of its
    // Location header.
    if (r.status != 303) return std::unexpected("the launch address answered " + std::to_string(r.status));
    const auto loc = r.header("Location");
    const auto at = loc.find("#vokra-token=");
    if (at == std::string::npos) return std::unexpected("no token in " + loc);
    // 13 is the length of "#vokra-token="; all that follows it is the token.
    p->token_ = loc.substr(at + 13);
    const auto cookie = r.header("Set-Cookie");
    // A Cookie header takes only name=value, so the attributes from the first ';' on are cut.
    // Without a ';' find gives npos and the whole text stays.
    p->cookie_ = cookie.substr(0, cookie.find(';'));
    return p;
}

PageSession::Reply PageSession::call(const std::string& name, const std::string& body, std::chrono::seconds bound) {
    const http::Headers h = {{"Vokra-Token", token_}, {"Origin", origin()}, {"Cookie", cookie_}};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = http::post(port_, "/ipc/" + name, h, body, "application/json", {.connect = 5s, .read = bound});
    Reply out;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // `took` is already set here, so a test can still measure how long a call without an answer
    // lasted.
    if (!r.status) return out;
    out.status = r.status;
    out.text = r.body;
    // With exceptions off, a body that is not JSON becomes a discarded value instead of a throw;
    // `text` keeps what was received.
    out.body = nlohmann::json::parse(r.body, nullptr, false);
    return out;
}

PageSession::Reply PageSession::call_args(const std::string& name, const nlohmann::json& args, std::chrono::seconds bound) {
    return call(name, args.dump(), bound);
}

void PageSession::listen() {
    // The old thread has to be joined first: it could still add events after the clear below, and
    // assigning to a joinable std::thread ends the process.
    stop_events();
    {
        std::lock_guard lk(mu_);
        opened_ = false;
        events_.clear();
    }
    // Made before the thread starts, because the thread uses it through `this`.
    events_client_ = std::make_unique<http::StreamingGet>(port_, 60s);
    events_thread_ = std::thread([this] {
        std::string buf;
        events_client_->get("/events", {{"Vokra-Token", token_}},
                            [&](const char* d, size_t n) {
                                buf.append(d, n);
                                // Chunks need not end where records end. From "data: 1\n\ndata: 2"
                                // the loop takes "data: 1" and leaves "data: 2" in buf until its
                                // blank line arrives.
                                for (size_t at; (at = buf.find("\n\n")) != std::string::npos;) {
                                    std::string record = buf.substr(0, at);
                                    buf.erase(0, at + 2);
                                    std::lock_guard lk(mu_);
                                    // A line that starts with a colon is a comment in an event
                                    // stream, so ": open" only raises the flag and never shows up
                                    // in events(). Records that begin neither way are dropped.
                                    if (record == ": open") opened_ = true;
                                    else if (record.starts_with("data: "))
                                        events_.push_back(nlohmann::json::parse(record.substr(6), nullptr, false));
                                    cv_.notify_all();
                                }
                                return !stopping_.load();
                            });
    });
}

bool PageSession::wait_open(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return opened_; });
}

std::vector<nlohmann::json> PageSession::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

bool PageSession::wait_event(const std::function<bool(const nlohmann::json&)>& f, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    // `f` runs with mu_ held, so it must not call events() or another waiting method of this
    // session. It sees everything since listen(), also what came before this call, and data that
    // was not JSON as discarded values.
    return cv_.wait_for(lk, bound, [&] {
        for (const auto& e : events_)
            if (f(e)) return true;
        return false;
    });
}

void PageSession::stop_events() {
    // The flag goes up before the client is stopped, so a chunk arriving meanwhile makes the
    // callback return false. It comes down only after the join, ready for the next listen().
    stopping_ = true;
    if (events_client_) events_client_->stop();
    if (events_thread_.joinable()) events_thread_.join();
    events_client_.reset();
    stopping_ = false;
}

HeadlessProgram::HeadlessProgram(Options o) {
    root_ = std::make_unique<platform::testing::TempDir>("vokra-headless");
    const fs::path r = root_->path();
    for (const char* d : {"home", "home/.local/share", "home/.config", "home/.cache", "run", "bin"})
        fs::create_directories(r / d);
    // The XDG rules want the runtime folder open to its owner alone.
    fs::permissions(r / "run", fs::perms::owner_all);
    data_dir_ = r / "home/.local/share/no.vokra.desktop";
    launch_ = r / "launch.json";
    opened_ = r / "opened.txt";
    // The desktop's opener, which only notes its argument.
    const fs::path opener = r / "bin/xdg-open";
    (void)platform::write_private_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n");
    // The script needs its execute bit to be found through PATH, where this bin folder stands
    // first.
    fs::permissions(opener, fs::perms::owner_all);
    // Without `prepare` the data folder is not created here, so the program starts with none.
    if (o.prepare) {
        fs::create_directories(data_dir_);
        fs::permissions(data_dir_, fs::perms::owner_all);
        o.prepare(data_dir_);
    }
    platform::system::SpawnRequest req;
    req.program = o.program;
    req.args = o.args;
    req.arg0 = "vokra";
    if (o.cwd) req.cwd = *o.cwd;
    const char* path = std::getenv("PATH");
    const std::string proxy = "http://" + o.proxy;
    // Entries without a value remove the variable, which keeps the developer's own display and
    // session bus out of the run. PULSE_SERVER names a socket that is not created here, and the
    // no_proxy pair keeps loopback traffic off the proxy.
    req.env_changes = {{"HOME", (r / "home").string()},
                       {"XDG_DATA_HOME", (r / "home/.local/share").string()},
                       {"XDG_CONFIG_HOME", (r / "home/.config").string()},
                       {"XDG_CACHE_HOME", (r / "home/.cache").string()},
                       {"XDG_RUNTIME_DIR", (r / "run").string()},
                       {"HF_HOME", (r / "home/.cache/huggingface").string()},
                       {"VOKRA_SHELL_LAUNCH_FILE", launch_.string()},
                       {"PATH", (r / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                       {"PULSE_SERVER", "unix:" + (r / "no-pulse").string()},
                       {"http_proxy", proxy},
                       {"https_proxy", proxy},
                       {"HTTPS_PROXY", proxy},
                       {"ALL_PROXY", proxy},
                       {"no_proxy", "127.0.0.1,localhost"},
                       {"NO_PROXY", "127.0.0.1,localhost"},
                       {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                       {"SPDLOG_LEVEL", std::nullopt},
                       {"VOKRA_TEST", std::nullopt}};
    // The test's entries go in after the defaults, so one for the same name follows it in the
    // list.
    for (auto& e : o.env) req.env_changes.push_back(std::move(e));
    req.stdout_mode = platform::system::Stdio::Null;
    req.stderr_mode = platform::system::Stdio::Pipe;
    auto child = platform::system::process_spawner().spawn(req);
    // A failed start does not throw: child_ stays null, pid() gives -1 and quit() gives no status.
    if (!child) {
        failure_ = "vokra could not be started: " + child.error().message();
        return;
    }
    child_ = std::move(*child);
    // stderr is read all the time, since a child that fills the pipe would block on its next
    // write. The thread owns the descriptor and ends once no process holds the write end.
    err_reader_ = std::thread([this, fd = child_->take_stderr()] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
            std::lock_guard lk(err_mu_);
            err_.append(buf, static_cast<size_t>(n));
        }
    });
}

HeadlessProgram::~HeadlessProgram() {
    // The kill comes before the join: the reader gets its end of file only when the child's end of
    // the pipe is closed.
    if (child_ && !child_->status()) {
        child_->kill(SIGKILL);
        child_->wait_for(10s);
    }
    if (err_reader_.joinable()) err_reader_.join();
}

std::string HeadlessProgram::err() const {
    std::lock_guard lk(err_mu_);
    return err_;
}

bool HeadlessProgram::wait_for_window(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        // Checked before the launch file, so a file left by a program that has ended does not
        // count as a window.
        if (!child_ || child_->try_wait()) {
            failure_ = "vokra ended before its window existed: " +
                       (child_ && child_->status() ? child_->status()->to_string() : std::string("not started"));
            return false;
        }
        if (auto url = launch_url()) return true;
        std::this_thread::sleep_for(2ms);
    }
    failure_ = "no launch file within the bound";
    return false;
}

std::optional<std::string> HeadlessProgram::launch_url(const std::string& label) const {
    auto text = platform::read_file(launch_);
    if (!text) return std::nullopt;
    // A file caught half written parses to a discarded value, which is no object; the caller gets
    // nothing and can poll again.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !j["windows"].is_object() || !j["windows"].contains(label)) return std::nullopt;
    return j["windows"][label].get<std::string>();
}

std::unique_ptr<PageSession> HeadlessProgram::open_page(const std::string& label) {
    auto url = launch_url(label);
    if (!url) {
        ADD_FAILURE() << "no launch address for " << label;
        return nullptr;
    }
    auto p = PageSession::open(*url);
    if (!p) {
        ADD_FAILURE() << p.error();
        return nullptr;
    }
    return std::move(*p);
}

std::unique_ptr<PageSession> HeadlessProgram::settled_page(bool listening) {
    if (!wait_for_window()) {
        ADD_FAILURE() << failure();
        return nullptr;
    }
    auto page = open_page();
    if (!page) return nullptr;
    if (listening) {
        // Listening starts before the wait for the set-up, so events sent during the set-up are
        // recorded too.
        page->listen();
        if (!page->wait_open()) {
            ADD_FAILURE() << "the event stream did not open";
            return nullptr;
        }
    }
    if (!wait_settled(*page)) {
        ADD_FAILURE() << failure();
        return nullptr;
    }
    return page;
}

bool HeadlessProgram::wait_settled(PageSession& page, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until && running()) {
        // Before a handler is in place SIGTERM would simply end the process, so quit() could not
        // show an orderly exit. The bound is looked at only between tries; a slow call can run
        // past it.
        if (page.call("is_recording", "{}", 10s).status == 200 && catches(SIGTERM)) return true;
        std::this_thread::sleep_for(10ms);
    }
    failure_ = "the set-up did not finish within the bound";
    return false;
}

bool HeadlessProgram::catches(int sig) const {
    auto status = platform::read_file("/proc/" + std::to_string(pid()) + "/status");
    if (!status) return false;
    const auto at = status->find("SigCgt:");
    if (at == std::string::npos) return false;
    // strtoull skips the tab after the label and reads the mask as hexadecimal. Signal n is bit n
    // - 1: SIGTERM is 15, so bit 14, 0x4000.
    const unsigned long long mask = std::strtoull(status->c_str() + at + 7, nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
}

std::optional<platform::system::ExitStatus> HeadlessProgram::quit(std::chrono::seconds bound) {
    if (!child_) return std::nullopt;
    child_->kill(SIGTERM);
    return child_->wait_for(bound);
}

std::optional<platform::system::ExitStatus> HeadlessProgram::wait(std::chrono::seconds bound) {
    return child_ ? child_->wait_for(bound) : std::nullopt;
}

}  // namespace test
