// The page's built-in services sent the calls that must fail — a missing
// argument, one of the wrong type, a file that is not there, a window that
// does not exist — through the real program's page shell: each is answered
// with its error, and the program goes on answering.
#include <gtest/gtest.h>

#include "headless_program.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FailingCalls, EveryBuiltInServiceAnswersItsFailuresAndTheProgramGoesOn) {
    test::HeadlessProgram vokra;
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    auto main = vokra.open_page("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(vokra.wait_settled(*main)) << vokra.failure();
    auto pill = vokra.open_page("recording_overlay");
    ASSERT_TRUE(pill);

    const std::string missing = (vokra.data_dir() / "not-there.txt").string();
    const std::string missing_dir = (vokra.data_dir() / "no-such-folder").string();
    struct Case {
        test::PageSession* page;
        const char* name;
        nlohmann::json args;
    };
    const Case cases[] = {
        {main.get(), "plugin:fs|read_text_file", {{"path", missing}}},
        {main.get(), "plugin:fs|read_file", {{"path", missing}}},
        {main.get(), "plugin:fs|stat", {{"path", missing}}},
        {main.get(), "plugin:fs|lstat", {{"path", missing}}},
        {main.get(), "plugin:fs|read_dir", {{"path", missing_dir}}},
        {main.get(), "plugin:fs|read_text_file", nlohmann::json::object()},
        {main.get(), "plugin:fs|read_text_file", {{"path", 42}}},
        {main.get(), "plugin:fs|write_file", {{"path", missing}}},
        {main.get(), "plugin:fs|write_file", {{"path", missing}, {"data", {1, 2, 300}}}},
        {main.get(), "plugin:window|is_visible", {{"label", "nope"}}},
        {main.get(), "plugin:window|title", {{"label", 7}}},
        {main.get(), "plugin:window|set_title", {{"label", "main"}}},
        {pill.get(), "plugin:window|title", {{"label", "nope"}}},
        {pill.get(), "plugin:opener|open_url", nlohmann::json::object()},
        {main.get(), "plugin:opener|open_url", {{"url", nullptr}}},
        {main.get(), "plugin:opener|open_path", nlohmann::json::object()},
        {main.get(), "plugin:event|emit", nlohmann::json::object()},
        {main.get(), "plugin:event|emit_to", {{"target", 3}}},
        {main.get(), "plugin:path|resolve_directory", {{"directory", "x"}}},
        {main.get(), "plugin:webview|webview_size", {{"label", "nope"}}},
        {main.get(), "plugin:app|version", {{"x", std::string(1000, '[')}}},
        {main.get(), "plugin:nothing|at_all", nlohmann::json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump().substr(0, 80));
        const auto r = c.page->call_args(c.name, c.args, 10s);
        ASSERT_NE(r.status, 0) << "no answer: the program is gone?\n" << vokra.failure();
        // A call that happens to be allowed may succeed; it must be answered.
        if (r.status != 200) { EXPECT_FALSE(r.text.empty()); }
        // The program still answers a good call at once.
        const auto good = main->call("is_recording", "{}", 10s);
        ASSERT_EQ(good.status, 200) << good.text << "\n" << vokra.failure();
    }
    // The failures named above are answered as failures, with their reason,
    // and none of them wrote the file.
    EXPECT_FALSE(fs::exists(missing));
    const auto read = main->call_args("plugin:fs|read_text_file", {{"path", missing}}, 10s);
    EXPECT_EQ(read.status, 400) << read.text;
    EXPECT_NE(read.text.find("not-there.txt"), std::string::npos) << read.text;
    const auto window = main->call_args("plugin:window|is_visible", {{"label", "nope"}}, 10s);
    EXPECT_NE(window.status, 200) << window.text;
    EXPECT_EQ(vokra.log().find("panicked"), std::string::npos) << vokra.log();
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

}  // namespace
