#pragma once
// The real vokra executable started as a user starts it, on a machine
// without a display (the page shell runs headless), in a fresh home of its
// own: HOME and the XDG folders in a temporary folder, a private runtime
// folder, no session bus, no sound server unless the test gives one, a
// `xdg-open` that only notes what it was asked to open, and every outside
// address behind a proxy that refuses (or the test's own). The test reaches
// the program only from outside: its page, through the page shell with the
// window's launch address and token as the start script does, its signals,
// its files.
//
//   test::HeadlessProgram vokra;
//   ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
//   auto page = vokra.open_page();
//   auto r = page->call("get_app_settings");
//   EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0");
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/private_file.h"
#include "http_client.h"
#include "platform/system/process.h"
#include "platform/testing/temp_dir.h"

namespace test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One window's page as the start script drives it: the launch address
// redeemed once (session cookie and token), calls with the token and the
// own Origin, and the window's event stream.
class PageSession {
public:
    struct Reply {
        int status = 0;  // 0: no answer within the bound (or the connection failed)
        nlohmann::json body;
        std::string text;
        std::chrono::milliseconds took{0};
    };

    // Redeems the launch address; an error text when the page cannot open.
    static std::expected<std::unique_ptr<PageSession>, std::string> open(const std::string& launch_url);

    ~PageSession() { stop_events(); }

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& token() const { return token_; }

    // POST /ipc/<name> with a JSON body text; `bound` is how long an answer
    // may take.
    Reply call(const std::string& name, const std::string& body = "{}", std::chrono::seconds bound = 30s);
    Reply call_args(const std::string& name, const nlohmann::json& args, std::chrono::seconds bound = 30s);

    // Opens the window's event stream (GET /events) on a thread of its own,
    // as a page does that (re)loads; records arrive in events(), those of an
    // earlier stream are dropped.
    void listen();
    // Waits until the stream is open.
    bool wait_open(std::chrono::milliseconds bound = 10s);
    // The events received so far ({"event": name, "payload": ...}).
    std::vector<nlohmann::json> events() const;
    // Waits until an event satisfies `f`.
    bool wait_event(const std::function<bool(const nlohmann::json&)>& f, std::chrono::milliseconds bound = 10s);
    void stop_events();

private:
    PageSession() = default;
    int port_ = 0;
    std::string token_, cookie_;
    std::unique_ptr<http::StreamingGet> events_client_;
    std::thread events_thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool opened_ = false;
    std::vector<nlohmann::json> events_;
};

class HeadlessProgram {
public:
    struct Options {
        std::vector<std::string> args{};  // after argv[0]
        // Added to (or, with no value, removed from) the environment set up here.
        std::vector<std::pair<std::string, std::optional<std::string>>> env{};
        // Runs on the fresh data folder before the program starts (settings, a planted model).
        std::function<void(const fs::path& data_dir)> prepare{};
        // The executable: this build's, or another build's named by
        // $VOKRA_PROGRAM_UNDER_TEST (the debug preset's, say, for a run under
        // its sanitizers).
        std::string program = [] {
            const char* other = std::getenv("VOKRA_PROGRAM_UNDER_TEST");
            return std::string(other && *other ? other : VOKRA_EXE);
        }();
        // "host:port" of a proxy for every outside address; one that refuses by default.
        std::string proxy = "127.0.0.1:9";
        // The folder the program is started in (this test program's when absent).
        std::optional<fs::path> cwd{};
    };

    HeadlessProgram() : HeadlessProgram(Options{}) {}
    explicit HeadlessProgram(Options o);
    ~HeadlessProgram();
    HeadlessProgram(const HeadlessProgram&) = delete;
    HeadlessProgram& operator=(const HeadlessProgram&) = delete;

    pid_t pid() const { return child_ ? child_->pid() : -1; }
    const fs::path& data_dir() const { return data_dir_; }
    const fs::path& home() const { return root_->path(); }
    // Why the program is not usable, for the test's message.
    std::string failure() const { return failure_ + "\nstderr:\n" + err(); }
    std::string err() const;
    std::string log() const { return platform::read_file(data_dir_ / "logs" / "orvik.log").value_or(""); }
    // What the program asked the desktop's opener to open, a line each.
    std::string opened() const { return platform::read_file(opened_).value_or(""); }

    // Waits until the page shell has written the main window's launch
    // address (the window exists); false when the program ended or the
    // bound passed first. Polls every 2 ms, so a test sees the window as
    // soon as a user's page could.
    bool wait_for_window(std::chrono::milliseconds bound = 60s);
    // The main window's launch address from the launch file (single use: each
    // rewrite of the file gives a fresh one).
    std::optional<std::string> launch_url(const std::string& label = "main") const;
    std::unique_ptr<PageSession> open_page(const std::string& label = "main");

    // The main window's page once the set-up is over, its event stream open
    // first when `listening`; none (and the test failed) when it cannot be had.
    std::unique_ptr<PageSession> settled_page(bool listening = false);

    // Waits until the set-up is over as seen from outside: the page's call
    // answers 200 and the program handles SIGTERM (its quit).
    bool wait_settled(PageSession& page, std::chrono::milliseconds bound = 30s);
    // Whether the program has a handler for the signal (its SigCgt mask).
    bool catches(int sig) const;

    bool running() { return child_ && !child_->try_wait(); }
    bool signal(int sig) { return child_ && child_->kill(sig); }
    // SIGTERM (a quit), then the status within `bound`; none when it still runs.
    std::optional<platform::system::ExitStatus> quit(std::chrono::seconds bound = 30s);
    std::optional<platform::system::ExitStatus> wait(std::chrono::seconds bound);

private:
    std::unique_ptr<platform::testing::TempDir> root_;
    fs::path data_dir_, launch_, opened_;
    std::unique_ptr<platform::system::Child> child_;
    std::thread err_reader_;
    mutable std::mutex err_mu_;
    std::string err_;
    std::string failure_;
};

}  // namespace test
