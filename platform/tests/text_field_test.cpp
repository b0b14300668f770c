// Another program's text field read through the accessibility bus: a GTK
// window with one entry on a private display, with its own session bus and
// accessibility bus. Offsets are UTF-16 code units, as the watch counts.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <thread>

#include "platform/accessibility/text_field.h"
#include "platform/system/process.h"
#include "platform/testing/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace acc = platform::accessibility;
namespace sys = platform::system;

// Environment for both spawned programs: the private desktop's variables, then two entries without
// a value. NO_AT_BRIDGE and GTK_A11Y can each turn GTK's accessibility support off, and the entry
// would then never show on the bus.
std::vector<std::pair<std::string, std::optional<std::string>>> changes(const platform::testing::PrivateDesktop& desk) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& [k, v] : desk.env()) out.emplace_back(k, v);
    out.emplace_back("NO_AT_BRIDGE", std::nullopt);
    out.emplace_back("GTK_A11Y", std::nullopt);
    return out;
}

// One line of the child's output, or none within the bound.
std::optional<std::string> read_line(int fd, std::string& buffered, std::chrono::milliseconds bound) {
    // Fixed once, so output that arrives in pieces cannot stretch the bound.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (buffered.find('\n') == std::string::npos) {
        // Rounds down to whole milliseconds, so under 1 ms left counts as time out; poll never
        // gets a negative timeout, which would wait for ever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file or a read error gives up at once, so a child that dies early does not cost
        // the whole bound.
        if (n <= 0) return std::nullopt;
        buffered.append(buf, static_cast<std::size_t>(n));
    }
    // Bytes after the newline stay for the next call: "ok\nok\n" returns "ok" and leaves "ok\n".
    // Each descriptor therefore needs the same buffer every time.
    const auto nl = buffered.find('\n');
    std::string line = buffered.substr(0, nl);
    buffered.erase(0, nl + 1);
    return line;
}

class TextFieldOnABus : public ::testing::Test {
protected:
    // Parts the machine may lack skip the test, while a window that fails to start or to get the
    // focus fails it. The launcher goes first because the window needs its bus.
    void SetUp() override {
        if (!desk.ok()) GTEST_SKIP() << desk.error();
        if (!desk.bus().ok()) GTEST_SKIP() << "no dbus-daemon";
        sys::SpawnRequest bus;
        bus.program = "/usr/libexec/at-spi-bus-launcher";
        bus.args = {"--launch-immediately"};
        bus.env_changes = changes(desk);
        // Gives TearDown a group to signal, so processes the launcher starts in it end too.
        bus.new_process_group = true;
        auto launcher = sys::process_spawner().spawn(bus);
        if (!launcher) GTEST_SKIP() << "no at-spi-bus-launcher";
        launcher_ = std::move(*launcher);

        sys::SpawnRequest win;
        win.program = VOKRA_TEXT_FIELD_WINDOW;
        win.env_changes = changes(desk);
        win.stdin_mode = sys::Stdio::Pipe;
        win.stdout_mode = sys::Stdio::Pipe;
        auto child = sys::process_spawner().spawn(win);
        ASSERT_TRUE(child);
        window_ = std::move(*child);
        in_ = window_->take_stdin();
        out_ = window_->take_stdout();
        ASSERT_EQ(read_line(out_.get(), buffered_, 10s), "ready");
    }
    void TearDown() override {
        // TearDown runs after a skipped SetUp as well, so either child may be null.
        if (window_) {
            in_ = {};
            window_->kill(SIGTERM);
            window_->wait_for(3s);
        }
        if (launcher_) {
            launcher_->kill_group(SIGTERM);
            if (!launcher_->wait_for(3s)) launcher_->kill_group(SIGKILL);
        }
    }
    // Waiting for "ok" means the entry has handled the line before the test reads it back.
    void command(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_TRUE(sys::write_all(in_.get(), l.data(), l.size()));
        ASSERT_EQ(read_line(out_.get(), buffered_, 5s), "ok") << line;
    }
    // The focus may reach the bus later than "ready" reaches the pipe, so this asks up to 100
    // times, 50 ms apart, then returns null.
    std::shared_ptr<acc::TextElement> focused() {
        for (int i = 0; i < 100; ++i) {
            if (auto e = fields->focused_element()) return e;
            std::this_thread::sleep_for(50ms);
        }
        return nullptr;
    }

    platform::testing::PrivateDesktop desk;
    // The reader asks the bus named by this process's environment.
    platform::testing::ScopedEnv env{desk.env()};
    // Must stay below env: members initialise in declaration order, so the reader is made with the
    // private desktop's variables already set.
    std::shared_ptr<acc::TextFields> fields = acc::system_text_fields();
    std::unique_ptr<sys::Child> launcher_, window_;
    sys::Fd in_, out_;
    std::string buffered_;
};

TEST_F(TextFieldOnABus, TheFocusedEntryItsTextAndSelection) {
    fields->set_messaging_timeout(2s);
    auto e = focused();
    ASSERT_TRUE(e) << "the entry of the other program has the focus";
    EXPECT_EQ(e->role(), "AXTextField");
    EXPECT_EQ(e->pid(), window_->pid());
    EXPECT_EQ(e->value(), u"Hei verden");
    EXPECT_EQ(e->number_of_characters(), 10);

    // A character outside the basic plane counts two units.
    command("text Blåbær 😀 og mer");
    command("select 7 8");
    EXPECT_EQ(e->value(), u"Blåbær 😀 og mer");
    // 15 characters, with the emoji counted twice.
    EXPECT_EQ(e->number_of_characters(), 16);
    EXPECT_EQ(e->selected_range(), (acc::CharRange{7, 2}));
    EXPECT_EQ(e->string_for_range({7, 2}), u"😀");
    EXPECT_EQ(e->string_for_range({10, 7}), std::nullopt) << "past the end";
    command("select 10 12");
    // The command counts characters, the range units: the emoji before character 10 moves the
    // start to 11.
    EXPECT_EQ(e->selected_range(), (acc::CharRange{11, 2}));

    auto again = focused();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->same_as(*e));
    EXPECT_FALSE(fields->set_app_flag(window_->pid(), "AXManualAccessibility", true));
}

}  // namespace
