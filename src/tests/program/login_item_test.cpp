// The login item starts the program as a user does: through `vokra`, the
// launcher that holds the program's signals back from the first instant,
// not through the program behind it.
#include <gtest/gtest.h>

#include "headless_program.h"
#include "platform/base/private_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LoginItem, StartsTheLauncher) {
    test::HeadlessProgram::Options o;
    o.env = {{"SORVI_DEV_AUTOSTART", "1"}};
    o.prepare = [](const fs::path& data) {
        ASSERT_TRUE(platform::write_private_file(
            data / "settings_store.json", R"({"settings":{"autostart_enabled":true,"onboarding_completed":true}})"));
    };
    test::HeadlessProgram vokra(o);
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    const fs::path entry = vokra.home() / "home/.config/autostart/vokra.desktop";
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

}  // namespace
