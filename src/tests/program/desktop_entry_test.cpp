// The desktop entry a user installs: `cmake --install` writes it into the
// install folder, and the user links or copies it into the applications
// folder. The launchers users have start the program from it, each as it
// reads an entry: GLib's (`gio launch`, the road GNOME Shell's menu takes),
// `gtk-launch`, dex (the autostart of i3 and other sessions) and KIO's
// (Plasma's). A folder moved elsewhere (or updated from an archive made on
// another machine) names itself in its entry once the program has run from it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/private_file.h"
#include "platform/testing/spawn.h"
#include "platform/testing/within.h"
#include "platform/testing/xvfb.h"
#include "run_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr const char* kEntry = "no.vokra.desktop.desktop";

// The processes whose executable is `exe`.
std::vector<pid_t> running(const fs::path& exe) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code lec;
        const auto target = fs::read_symlink(it->path() / "exe", lec);
        if (lec || target != exe) continue;
        // A zombie has ended (its parent, a launcher that is gone, is not ours to reap it).
        auto stat = platform::read_file(it->path() / "stat");
        if (stat && stat->rfind(") Z ") != std::string::npos) continue;
        out.push_back(std::stoi(name));
    }
    return out;
}

// The value of `key` in the entry's main group.
std::string entry_value(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return {};
    const auto begin = at + key.size() + 2;
    return text.substr(begin, text.find('\n', begin) - begin);
}

class DesktopEntry : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
        // A folder name with a space, as a user's own folders have.
        folder = desk.root() / "Mine programmer" / "vokra";
        install(folder);
    }
    void TearDown() override {
        for (const auto& f : {folder, moved})
            if (!f.empty())
                for (pid_t p : running(f / "bin" / "vokra-app")) ::kill(p, SIGKILL);
    }

    static void install(const fs::path& prefix) {
        const auto r = test::run_process(VOKRA_CMAKE_COMMAND, {"cmake", "--install", VOKRA_BINARY_DIR, "--prefix", prefix});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    fs::path applications() const { return desk.home() / ".local/share/applications"; }

    // Starts the launcher (`argv`, run from the home folder) and waits for
    // the program of `install_folder` to come up (and, with `entry_looked_at`,
    // to have looked at the folder's entry); then quits it. What the launcher
    // and the program said, on failure.
    std::string start_with(const std::vector<std::string>& argv, const fs::path& install_folder,
                           bool entry_looked_at = false) {
        const fs::path exe = install_folder / "bin" / "vokra-app";
        const fs::path said = desk.root() / "launch.log";
        fs::remove(said);
        auto env = desk.env();
        env["NO_AT_BRIDGE"] = "1";
        env["SPDLOG_LEVEL"] = "debug";
        // No sound server: the program starts without one.
        env["PULSE_SERVER"] = "unix:" + (desk.root() / "no-pulse").string();
        std::vector<std::string> cmd{"sh", "-c", "cd \"$HOME\" && exec \"$@\"", "sh"};
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        const auto launcher = platform::testing::spawn_child("sh", cmd, env, said, said);
        if (launcher.pid <= 0) return launcher.error;
        std::vector<pid_t> program;
        const bool up = platform::testing::within(60s, [&] {
            program = running(exe);
            auto log = platform::read_file(said);
            return !program.empty() && log && log->find("oppstart: login start") != std::string::npos &&
                   (!entry_looked_at || log->find("flytt: the install folder's desktop entry") != std::string::npos);
        });
        std::string failure;
        if (!up) failure = argv[0] + " did not start " + exe.string();
        for (pid_t p : program) ::kill(p, SIGTERM);
        if (!platform::testing::within(30s, [&] { return running(exe).empty(); })) failure += "; the program did not quit";
        if (!platform::testing::reap_within(launcher.pid, 30s)) failure += "; " + argv[0] + " did not end";
        if (!failure.empty()) failure += "\n" + platform::read_file(said).value_or("");
        return failure;
    }

    platform::testing::PrivateDesktop desk;
    fs::path folder, moved;
};

// Each launcher starts the installed program from the entry linked into the
// applications folder and from a copy of it. The program that ran from the
// folder left the entry as the install wrote it: both write one text.
TEST_F(DesktopEntry, EveryLauncherStartsTheInstalledProgramFromALinkOrACopy) {
    const fs::path entry = folder / kEntry;
    const auto written = platform::read_file(entry);
    ASSERT_TRUE(written) << "no desktop entry in the install folder";
    EXPECT_EQ(entry_value(*written, "Exec"), "\"" + (folder / "bin" / "vokra").string() + "\"") << *written;
    EXPECT_EQ(entry_value(*written, "Icon"), (folder / "resources" / "vokra.png").string()) << *written;
    EXPECT_TRUE(fs::is_regular_file(entry_value(*written, "Icon")));
    const auto valid = test::run_process("desktop-file-validate", {"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;

    fs::create_directories(applications());
    const fs::path placed = applications() / kEntry;
    const std::vector<std::vector<std::string>> launchers = {
        {"gio", "launch", placed.string()},
        {"gtk-launch", kEntry},
        {"dex", placed.string()},
        {"kioclient5", "exec", placed.string()},
    };
    for (const bool linked : {true, false}) {
        fs::remove(placed);
        if (linked) fs::create_symlink(entry, placed);
        else fs::copy_file(entry, placed);
        for (const auto& launcher : launchers) {
            SCOPED_TRACE(launcher[0] + (linked ? " (linked)" : " (copied)"));
            EXPECT_EQ(start_with(launcher, folder), "");
        }
    }
    EXPECT_EQ(platform::read_file(entry).value_or(""), *written);
}

// The user moves the install folder (or an update brings an archive made
// elsewhere): its entry names the old place until the program runs from the
// new one, which writes its own place into it; the linked entry starts the
// moved program from then on.
TEST_F(DesktopEntry, AMovedFolderNamesItselfOnceTheProgramRanFromIt) {
    moved = desk.root() / "Andre programmer" / "vokra";
    fs::create_directories(moved.parent_path());
    fs::rename(folder, moved);
    fs::create_directories(applications());
    fs::create_symlink(moved / kEntry, applications() / kEntry);
    const auto stale = platform::read_file(moved / kEntry);
    ASSERT_TRUE(stale);
    ASSERT_NE(stale->find(folder.string()), std::string::npos) << *stale;

    EXPECT_EQ(start_with({(moved / "bin" / "vokra").string()}, moved, true), "");
    const auto now = platform::read_file(moved / kEntry);
    ASSERT_TRUE(now);
    EXPECT_EQ(entry_value(*now, "Exec"), "\"" + (moved / "bin" / "vokra").string() + "\"") << *now;
    EXPECT_EQ(entry_value(*now, "Icon"), (moved / "resources" / "vokra.png").string()) << *now;
    // The rest as the install wrote it.
    std::string as_installed = *stale;
    for (std::string::size_type at; (at = as_installed.find(folder.string())) != std::string::npos;)
        as_installed.replace(at, folder.string().size(), moved.string());
    EXPECT_EQ(*now, as_installed);
    EXPECT_EQ(start_with({"gio", "launch", (applications() / kEntry).string()}, moved), "");
}

// A folder whose name holds a ';' (CMake's list separator) installs whole:
// its programs find the libraries beside them, and its entry starts them.
TEST_F(DesktopEntry, AFolderNamedWithASemicolonInstallsAndStarts) {
    moved = desk.root() / "Programmer; egne" / "vokra";
    install(moved);
    const auto entry = platform::read_file(moved / kEntry);
    ASSERT_TRUE(entry) << "no desktop entry in the install folder";
    EXPECT_EQ(entry_value(*entry, "Exec"), "\"" + (moved / "bin" / "vokra").string() + "\"") << *entry;
    fs::create_directories(applications());
    fs::copy_file(moved / kEntry, applications() / kEntry);
    EXPECT_EQ(start_with({"gio", "launch", (applications() / kEntry).string()}, moved), "");
}

}  // namespace
