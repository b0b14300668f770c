// The shell on a private X display: work run beside the windows (the
// start-up's) lets a window's page load meanwhile, runs the main-thread calls
// it waits for, and leaves the tasks others post to the main thread until
// it has returned; an exception that ends it reaches the caller.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "platform/shell/page_shell.h"
#include "platform/testing/record.h"
#include "platform/testing/stored_asset.h"
#include "platform/testing/xvfb.h"

namespace {

namespace shell = platform::shell;
using namespace std::chrono_literals;

const std::string kPageStored = platform::testing::stored_asset("<!doctype html><html><head><title>Loaded</title></head><body></body></html>");
const shell::WebAssetEntry kEntries[] = {{"/index.html", kPageStored}};
const shell::WebAssetTable kTable{kEntries, {}, {}};

TEST(DesktopShell, WorkBesideTheWindowsLetsTheirPagesLoadAndHoldsOtherTasks) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok()) GTEST_SKIP() << desk.error();
    platform::testing::ScopedEnv env(desk.env());
    platform::testing::Record log;
    std::promise<void> set_up;
    shell::PageShell* running = nullptr;
    std::thread loop([&] {
        shell::PageShellConfig c;
        c.identifier = "test.vokra";
        c.product_name = "Vokra";
        c.assets = std::make_unique<shell::TableAssetProvider>(kTable);
        c.authority = std::make_shared<const shell::permissions::Authority>(shell::permissions::GrantTable{});
        c.policy_for = [](const std::string&) { return std::string("default-src 'self'"); };
        c.command_handler = [](const shell::Invocation&, std::shared_ptr<shell::Responder>) { return false; };
        c.setup = [&](shell::Shell& s) -> std::expected<void, std::string> {
            shell::WindowOptions o;
            o.label = "main";
            o.page = "/";
            o.visible = false;
            auto w = s.create_window(o);
            if (!w) return std::unexpected(w.error());
            s.run_beside_windows([&] {
                log.add(s.main_thread().is_main_thread() ? "work on the main thread" : "work on its own thread");
                // Another thread's task waits for the work.
                std::thread([&] { s.main_thread().post([&] { log.add("another thread's task"); }); }).join();
                // The work's own calls run; the page loads only if the main
                // thread serves its window meanwhile.
                const auto until = std::chrono::steady_clock::now() + 30s;
                std::string title;
                while (std::chrono::steady_clock::now() < until) {
                    if (auto t = (*w)->title(); t && (title = *t) == "Loaded") break;
                    std::this_thread::sleep_for(10ms);
                }
                log.add("the page's title while the work ran: " + title);
                log.add("the work ends");
            });
            try {
                s.run_beside_windows([] { throw std::runtime_error("the work failed"); });
            } catch (const std::runtime_error& e) {
                log.add(std::string("caught: ") + e.what());
            }
            log.add("the set-up ends");
            s.main_thread().post([&] { set_up.set_value(); });
            return {};
        };
        auto built = shell::PageShell::build(std::move(c));
        ASSERT_TRUE(built) << built.error();
        running = built->get();
        (*built)->run();
    });
    const bool done = set_up.get_future().wait_for(60s) == std::future_status::ready;
    if (running) running->exit(0);
    loop.join();
    ASSERT_TRUE(done) << "the set-up never ended";
    EXPECT_EQ(log.all(), (std::vector<std::string>{"work on its own thread", "the page's title while the work ran: Loaded",
                                                   "the work ends", "caught: the work failed", "the set-up ends",
                                                   "another thread's task"}));
}

}  // namespace
