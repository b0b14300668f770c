// The desktop entry a user installs: `cmake --install` writes it into the
// install folder, and the user links or copies it into the applications
// folder. The launchers users have start the program from it, each as it
// reads an entry: GLib's (`gio launch`, the road GNOME Shell's menu takes),
// `gtk-launch`, dex (the autostart of i3 and other sessions) and KIO's
// (Plasma's). A folder moved elsewhere (or updated from an archive made on
// another machine) names itself in its entry once the program has run from it.
// Beside the entry lies its alias under the program's identifier alone, which
// gtk-launch and GLib take for a desktop id as it stands
// (`gtk-launch no.vokra.desktop`), hidden from the menus.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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
constexpr const char* kAlias = "no.vokra.desktop";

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

// The instance names (of WM_CLASS, as GTK's Wayland app id) of the mapped
// windows of the processes `pids` on display `name`, one per window.
std::vector<std::string> window_names(const std::string& name, const std::vector<pid_t>& pids) {
    std::vector<std::string> out;
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return out;
    // A window may go while it is read.
    const auto was = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    std::vector<Window> todo{DefaultRootWindow(d)};
    while (!todo.empty()) {
        const Window at = todo.back();
        todo.pop_back();
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, at, &root, &parent, &kids, &n)) continue;
        for (unsigned i = 0; i < n; ++i) {
            todo.push_back(kids[i]);
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, left = 0;
            unsigned char* data = nullptr;
            const bool has_pid = XGetWindowProperty(d, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                                                    &count, &left, &data) == Success &&
                                 data && count == 1;
            const long pid = has_pid ? *reinterpret_cast<long*>(data) : 0;
            if (data) XFree(data);
            if (!has_pid || std::ranges::find(pids, static_cast<pid_t>(pid)) == pids.end()) continue;
            XClassHint hint{};
            if (XGetClassHint(d, kids[i], &hint)) {
                out.emplace_back(hint.res_name ? hint.res_name : "");
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
            }
        }
        if (kids) XFree(kids);
    }
    XCloseDisplay(d);
    XSetErrorHandler(was);
    return out;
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
                           bool entry_looked_at = false, const std::string& window_name = {}) {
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
        // Its windows carry the name the entry names, which matches them to it.
        std::vector<std::string> names;
        if (up && !window_name.empty() && !platform::testing::within(30s, [&] {
                names = window_names(desk.xvfb().display(), program);
                return !names.empty() && std::ranges::all_of(names, [&](const auto& n) { return n == window_name; });
            })) {
            failure += "the program's windows are named";
            for (const auto& n : names) failure += " '" + n + "'";
            failure += ", not '" + window_name + "' as the entry names them";
        }
        for (pid_t p : program) ::kill(p, SIGTERM);
        if (!platform::testing::within(30s, [&] { return running(exe).empty(); })) failure += "; the program did not quit";
        if (!platform::testing::reap_within(launcher.pid, 30s)) failure += "; " + argv[0] + " did not end";
        if (!failure.empty()) failure += "\n" + platform::read_file(said).value_or("");
        return failure;
    }

    platform::testing::PrivateDesktop desk;
    fs::path folder, moved;
};

// Each launcher starts the installed program from the entry and its alias
// linked into the applications folder and from copies of them, gtk-launch by
// the entry's file name and by the program's identifier; the program's windows
// carry the name the entry names (StartupWMClass). The alias is hidden from
// menus and names none (no second item in a menu, no window taken from the
// entry). The
// program that ran from the folder left both as the install wrote them: both
// write one text.
TEST_F(DesktopEntry, EveryLauncherStartsTheInstalledProgramFromALinkOrACopy) {
    const fs::path entry = folder / kEntry, alias = folder / kAlias;
    const auto written = platform::read_file(entry);
    ASSERT_TRUE(written) << "no desktop entry in the install folder";
    const auto alias_written = platform::read_file(alias);
    ASSERT_TRUE(alias_written) << "no alias of the desktop entry in the install folder";
    for (const auto& text : {*written, *alias_written}) {
        EXPECT_EQ(entry_value(text, "Exec"), "\"" + (folder / "bin" / "vokra").string() + "\"") << text;
        EXPECT_EQ(entry_value(text, "Icon"), (folder / "resources" / "vokra.png").string()) << text;
        EXPECT_TRUE(fs::is_regular_file(entry_value(text, "Icon")));
        EXPECT_EQ(entry_value(text, "Name"), "Vokra") << text;
    }
    const std::string window_name = entry_value(*written, "StartupWMClass");
    EXPECT_NE(window_name, "") << *written;
    EXPECT_EQ(entry_value(*written, "NoDisplay"), "") << *written;
    EXPECT_EQ(entry_value(*alias_written, "NoDisplay"), "true") << *alias_written;
    EXPECT_EQ(entry_value(*alias_written, "StartupWMClass"), "") << *alias_written;
    for (const auto& file : {entry, alias}) {
        const auto valid = test::run_process("desktop-file-validate", {"desktop-file-validate", file.string()});
        EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    }

    fs::create_directories(applications());
    const fs::path placed = applications() / kEntry;
    const std::vector<std::vector<std::string>> launchers = {
        {"gio", "launch", placed.string()},
        {"gtk-launch", kEntry},
        {"gtk-launch", kAlias},
        {"gio", "launch", (applications() / kAlias).string()},
        {"dex", placed.string()},
        {"kioclient5", "exec", placed.string()},
    };
    for (const bool linked : {true, false}) {
        for (const auto& file : {entry, alias}) {
            const fs::path to = applications() / file.filename();
            fs::remove(to);
            if (linked) fs::create_symlink(file, to);
            else fs::copy_file(file, to);
        }
        for (const auto& launcher : launchers) {
            SCOPED_TRACE(launcher[0] + " " + launcher.back() + (linked ? " (linked)" : " (copied)"));
            EXPECT_EQ(start_with(launcher, folder, false, launcher.back() == kAlias ? "" : window_name), "");
        }
    }
    EXPECT_EQ(platform::read_file(entry).value_or(""), *written);
    EXPECT_EQ(platform::read_file(alias).value_or(""), *alias_written);
}

// A user who set up only the entry, linked or copied (as installs before the
// alias were): once the program has run from it, the alias lies beside it, of
// the same kind, and `gtk-launch no.vokra.desktop` starts the program too. A
// file of the alias's name that is there already is left as it is.
TEST_F(DesktopEntry, TheAliasComesBesideAnEntrySetUpAlone) {
    fs::create_directories(applications());
    const fs::path placed = applications() / kEntry, beside = applications() / kAlias;
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "linked" : "copied");
        fs::remove(placed);
        fs::remove(beside);
        if (linked) fs::create_symlink(folder / kEntry, placed);
        else fs::copy_file(folder / kEntry, placed);
        const auto before = test::run_process("gtk-launch", {"gtk-launch", kAlias}, desk.env());
        EXPECT_NE(before.status, 0) << "started before the alias was there";
        EXPECT_EQ(start_with({"gio", "launch", placed.string()}, folder, true), "");
        EXPECT_EQ(fs::is_symlink(beside), linked);
        if (linked) {
            EXPECT_EQ(fs::read_symlink(beside), folder / kAlias);
        }
        EXPECT_EQ(platform::read_file(beside).value_or(""), platform::read_file(folder / kAlias).value_or("-"));
        EXPECT_EQ(start_with({"gtk-launch", kAlias}, folder), "");
    }
    // The user's own file of that name.
    fs::remove(beside);
    const std::string own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=true\nNoDisplay=true\n";
    { std::ofstream(beside) << own; }
    EXPECT_EQ(start_with({"gio", "launch", placed.string()}, folder, true), "");
    EXPECT_EQ(platform::read_file(beside).value_or(""), own);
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
