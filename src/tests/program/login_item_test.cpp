// The login item starts the program as a user does: through `vokra`, the
// launcher that holds the program's signals back from the first instant,
// not through the program behind it.
#include <gtest/gtest.h>

#include "headless_program.h"
#include "platform/base/private_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> text_of(const fs::path& p) {
    auto t = platform::read_file(p);
    return t ? std::optional<std::string>(*t) : std::nullopt;
}

TEST(LoginItem, StartsTheLauncher) {
    test::HeadlessProgram::Options o;
    o.env = {{"SORVI_DEV_AUTOSTART", "1"}};
    o.prepare = [](const fs::path& data) {
        ASSERT_TRUE(platform::write_private_file(
            data / "settings_store.json", R"({"settings":{"autostart_enabled":true,"onboarding_completed":true}})"));
    };
    test::HeadlessProgram vokra(o);
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    const fs::path entry = vokra.home() / "home/.config/autostart/no.vokra.desktop.desktop";
    auto text = platform::read_file(entry);
    for (const auto end = std::chrono::steady_clock::now() + 30s; !text && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
        text = platform::read_file(entry);
    }
    ASSERT_TRUE(text) << "no login item\n" << vokra.err();
    const auto exec = text->find("\nExec=");
    ASSERT_NE(exec, std::string::npos) << *text;
    const std::string line = text->substr(exec + 6, text->find('\n', exec + 1) - exec - 6);
    EXPECT_EQ(line, fs::canonical(VOKRA_EXE).string() + " --login-item") << *text;
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

// A user who had the login item on with an earlier version keeps it: the
// entry it wrote (autostart/vokra.desktop) is under the desktop entry's name
// now, as it was, so the session starts the program once and by that name;
// the user's other login items are left alone.
TEST(LoginItem, AnEarlierVersionsEntryIsKept) {
    const std::string earlier = "[Desktop Entry]\nType=Application\nName=Vokra\nExec=/opt/vokra/vokra --login-item\n"
                                "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    const std::string other = "[Desktop Entry]\nType=Application\nName=Notes\nExec=notes\n";
    test::HeadlessProgram::Options o;
    o.env = {{"SORVI_DEV_AUTOSTART", "1"}};
    o.prepare = [&](const fs::path& data) {
        const fs::path autostart = data.parent_path().parent_path().parent_path() / ".config/autostart";
        fs::create_directories(autostart);
        ASSERT_TRUE(platform::write_private_file(autostart / "vokra.desktop", earlier));
        ASSERT_TRUE(platform::write_private_file(autostart / "notes.desktop", other));
        ASSERT_TRUE(platform::write_private_file(
            data / "settings_store.json", R"({"settings":{"autostart_enabled":true,"onboarding_completed":true}})"));
    };
    test::HeadlessProgram vokra(o);
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    const fs::path dir = vokra.home() / "home/.config/autostart";
    std::optional<std::string> moved;
    for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        moved = text_of(dir / "no.vokra.desktop.desktop");
        if (moved && !fs::exists(dir / "vokra.desktop")) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(moved, std::optional<std::string>(earlier)) << vokra.err();
    EXPECT_FALSE(fs::exists(dir / "vokra.desktop"));
    EXPECT_EQ(text_of(dir / "notes.desktop"), std::optional<std::string>(other));
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

}  // namespace
