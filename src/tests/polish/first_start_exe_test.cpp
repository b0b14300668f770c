// The program's first start on a fresh data folder, with the loopback hub as
// its model hub: no model download begins by itself; turning polish on
// through the page shell starts the polish model's download, which lands
// verified and pinned.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <httplib.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_hub.h"
#include "managers/model/pin.h"
#include "platform/base/private_file.h"
#include "platform/testing/spawn.h"
#include "polish_env.h"
#include "temp_dir.h"
#include "model_file_bytes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the real program in a folder of its own, speaks to it as its page would, and compares
// what it asks of a fake hub before and after polish is turned on. Program spawns the child with
// its environment pointed into the test's folder and reads the child's output from a file.
// connect() has to succeed before invoke(), as it finds the port, the origin and the token that
// the calls are sent with. The child works at its own pace, so states are polled for every 10 ms
// up to a limit, with one last look when the time is out.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// vokra as a desktop start without a display, with its own data folder,
// runtime folder and hub; stopped by its pid.
class Program {
public:
    // The variables without a value keep the tester's own display and session bus away from the
    // child. Its two output streams go to files under root, where output() finds them.
    Program(const fs::path& root, const std::string& hub) : root_(root) {
        fs::create_directories(root / "run");
        // The runtime folder must belong to its user alone, with mode 0700, as the XDG base
        // directory rules demand.
        fs::permissions(root / "run", fs::perms::owner_all);
        child_ = platform::testing::spawn_child(
            VOKRA_EXE, {"vokra"},
            {{"HOME", (root / "home").string()},
             {"XDG_DATA_HOME", (root / "data").string()},
             {"XDG_CONFIG_HOME", (root / "config").string()},
             {"XDG_RUNTIME_DIR", (root / "run").string()},
             {"HF_HOME", (root / "hf").string()},
             {"HF_ENDPOINT", hub},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
             {"VOKRA_SHELL_LAUNCH_FILE", (root / "launch.json").string()},
             {"SPDLOG_LEVEL", "info"}},
            root / "out", root / "err");
    }
    // Asks the child to stop, gives it 500 rounds of 10 ms, about five seconds, and then kills it.
    // The last waitpid blocks, so no zombie is left and the child is gone before its folder is.
    ~Program() {
        // After a failed spawn there is nothing to stop, and kill() with 0 or a negative pid would
        // signal a whole group of processes.
        if (child_.pid <= 0) return;
        ::kill(child_.pid, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            // With WNOHANG the call returns 0 while the child still runs, and its pid once it has
            // ended and been reaped.
            if (::waitpid(child_.pid, nullptr, WNOHANG) == child_.pid) return;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(child_.pid, SIGKILL);
        ::waitpid(child_.pid, nullptr, 0);
    }
    bool started() const { return child_.pid > 0; }
    fs::path data() const { return root_ / "data" / "no.vokra.desktop"; }
    // Reads the file anew on each call, so polling sees what has been written since; a file that
    // cannot be read counts as empty.
    std::string output() const { return platform::read_file(root_ / "out").value_or(""); }

    // Opens the main window's session as its page would.
    bool connect() {
        if (!eventually([&] {
                auto text = platform::read_file(root_ / "launch.json");
                if (!text) return false;
                // The file may be caught half written. Parsing without exceptions gives a value
                // that is no object then, and the next round tries again.
                auto j = nlohmann::json::parse(*text, nullptr, false);
                if (!j.is_object() || !j.contains("windows") || !j["windows"].contains("main")) return false;
                launch_ = j["windows"]["main"].get<std::string>();
                return true;
            }))
            return false;
        const auto path_at = launch_.find("/__launch/");
        origin_ = launch_.substr(0, path_at);
        port_ = std::stoi(origin_.substr(origin_.rfind(':') + 1));
        // httplib does not follow redirects unless told to, so the Location header with the token
        // can be read here.
        auto r = client().Get(launch_.substr(path_at).c_str());
        if (!r) return false;
        const auto loc = r->get_header_value("Location");
        const auto at = loc.find("#vokra-token=");
        if (at == std::string::npos) return false;
        // 13 is the length of "#vokra-token=".
        token_ = loc.substr(at + 13);
        return true;
    }
    // Posts the arguments as JSON with the token and the origin from connect(). Gives status 0 and
    // null when no answer came; a body that is not JSON becomes a discarded value and does not
    // throw.
    std::pair<int, nlohmann::json> invoke(const std::string& name, const nlohmann::json& args) {
        httplib::Headers h = {{"Vokra-Token", token_}, {"Origin", origin_}};
        auto r = client().Post(("/ipc/" + name).c_str(), h, args.dump(), "application/json");
        if (!r) return {0, nullptr};
        return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
    }

private:
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        return c;
    }
    fs::path root_;
    platform::testing::Spawned child_;
    std::string launch_, origin_, token_;
    int port_ = 0;
};

TEST(FirstStart, BeginsNoDownloadUntilPolishIsTurnedOn) {
    fakes::FakeHub hub;
    const std::string model = test::gguf_file_bytes(3000, 'q');
    fakes::HubFile f;
    f.repo = "unsloth/Qwen3.5-2B-GGUF";
    f.revision = "main";
    f.filename = "Qwen3.5-2B-Q4_K_M.gguf";
    f.content = model;
    // Differs from the branch name "main", so the requests show which of the two the file was
    // fetched by.
    f.commit = "00112233445566778899aabbccddeeff00112233";
    // The hub gives the file's SHA-256 as its etag, and the pin must end up with the same value.
    f.etag = polish_test::sha256_hex(model);
    hub.add(f);

    test::TempDir root;
    Program vokra(root.path(), hub.endpoint());
    ASSERT_TRUE(vokra.started());
    ASSERT_TRUE(vokra.connect()) << vokra.output();
    // The start-up task decides, and fetches nothing nobody asked for.
    ASSERT_TRUE(eventually([&] { return vokra.output().find("dizudiv: no background download") != std::string::npos; }))
        << vokra.output();
    // The wait above takes any reason for not downloading; this line checks that it is the right
    // one.
    EXPECT_NE(vokra.output().find("dizudiv: no background download (polish has not been turned on)"), std::string::npos)
        << vokra.output();
    // The child has already made its decision, so an empty list is not just a matter of looking
    // too early.
    EXPECT_TRUE(hub.requests().empty()) << hub.requests().front().target;
    const auto [status_code, status] = vokra.invoke("sorvi_dizudiv_status", nlohmann::json::object());
    ASSERT_EQ(status_code, 200);
    EXPECT_EQ(status["model_downloaded"], false);
    // The hub's file has only some 3000 bytes and has not been asked for, so this size must come
    // from the program itself.
    EXPECT_EQ(status["model_bytes"], 1'280'835'840u) << "the page shows the size before the user asks";

    // The user turns polish on: now its model comes, at the hub's commit.
    const auto [code, _] = vokra.invoke("set_sorvi_settings", {{"patch", {{"polish", {{"enabled", true}}}}}});
    ASSERT_EQ(code, 200);
    const auto file = vokra.data() / "models" / "dizudiv" / "Qwen3.5-2B-Q4_K_M.gguf";
    // The call returns before the download is done, so the test waits for the file under its final
    // name.
    ASSERT_TRUE(eventually([&] { return fs::exists(file); })) << vokra.output();
    EXPECT_EQ(*platform::read_file(file), model);
    const auto pin = managers::model::read_pin(file, f.repo, f.filename);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->revision, f.commit);
    EXPECT_EQ(pin->sha256, f.etag);
    std::vector<std::string> seen;
    for (const auto& r : hub.requests()) seen.push_back(r.method + " " + r.target);
    // The whole list is compared: one HEAD resolves "main" to a commit, and one GET fetches the
    // file by that commit. A request for any other file would fail the test.
    EXPECT_EQ(seen, (std::vector<std::string>{"HEAD /unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf",
                                              "GET /unsloth/Qwen3.5-2B-GGUF/resolve/" + f.commit +
                                                  "/Qwen3.5-2B-Q4_K_M.gguf"}));
}

}  // namespace
