// The restart into a new version and the move into the applications folder,
// in temporary folders.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/system/process.h"
#include "sorvi/flytt/flytt.h"
#include "file_text.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using platform::system::ScriptedBundles;

// Builds the least that counts as an install folder: a VERSION beside bin/. The program's text
// carries the version, so a test can tell which copy it is looking at.
void make_install(const fs::path& dir, const std::string& version) {
    write_file(dir / "VERSION", version + "\n");
    write_file(dir / "bin" / "vokra", "program " + version);
    fs::permissions(dir / "bin" / "vokra", fs::perms::owner_all);
    std::error_code ec;
    // The link's target isn't created, so a copy that followed the link would find nothing. The
    // error is dropped because a folder may be built twice, and then the link is already there.
    fs::create_directory_symlink("../lib", dir / "bin" / "lib-link", ec);
}

// The text is cut at the first - or +, then split at the dots. A place that is empty or not all
// digits counts as 0, so "1.x2.3" gives 1, 0, 3.
TEST(Versions, ComparedPlaceByPlace) {
    using sorvi::flytt::newer_version;
    using sorvi::flytt::parse_version;
    EXPECT_EQ(parse_version("1.3.0-beta.1"), (std::vector<std::uint64_t>{1, 3, 0}));
    EXPECT_EQ(parse_version("2.1+build.7"), (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(parse_version("1.x2.3"), (std::vector<std::uint64_t>{1, 0, 3}));
    // Twenty nines exceed the largest 64-bit number, about 1.8e19; such a place becomes 0 instead
    // of wrapping or failing.
    EXPECT_EQ(parse_version("1..99999999999999999999"), (std::vector<std::uint64_t>{1, 0, 0}));
    struct Case {
        const char *a, *b;
        bool newer;
    };
    // Places are compared as numbers, so 10 beats 9 where text order would say the reverse. A
    // missing place counts as 0, which makes 1.2 and 1.2.0 equal, and a beta equals its release.
    // "1.2a" reads as 1.0 and so isn't newer than 1.1.
    const Case cases[] = {
        {"1.10.0", "1.9.3", true}, {"1.9.3", "1.10.0", false}, {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},
        {"1.2.1", "1.2", true},    {"1.3.0-beta.1", "1.3.0", false}, {"1.3.0", "1.3.0-beta.1", false},
        {"1.2a", "1.1", false},    {"2", "1.99.99", true},
    };
    for (const auto& c : cases) EXPECT_EQ(newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// A root with a removable medium, an applications folder below home, and a
// restart that records what it would start.
class Move : public ::testing::Test {
protected:
    void SetUp() override {
        // Paths such as /run/media are looked for below this root, so the machine's own media play
        // no part.
        b_.root_dir = tmp_.path();
        b_.home_dir = tmp_.path() / "home";
        // The number turns up again in the name of the staging folder, .vokra.ny-321.
        b_.process_id = 321;
        source_ = tmp_.path() / "run" / "media" / "kari" / "USB" / "vokra";
        make_install(source_, "1.4.0");
        b_.exe = source_ / "bin" / "vokra";
        // Asks the flag at each call, so a test can change the medium after SetUp.
        b_.read_only_probe = [this](const fs::path&) { return read_only_; };
        apps_ = tmp_.path() / "home" / ".local" / "opt";
        host_.bundles = &b_;
        host_.running_version = "1.4.0";
        host_.restart.pid = [] { return 321L; };
        // Notes the arguments before it decides to fail, so shell_args_ counts attempts and not
        // only successful starts.
        host_.restart.spawn_shell = [this](const std::vector<std::string>& a) -> std::expected<void, std::string> {
            shell_args_.push_back(a);
            if (!shell_starts_) return std::unexpected(std::string("no /bin/sh"));
            return {};
        };
        // Only takes a note, because a real exit would end the test program. Code after the call
        // therefore goes on running here.
        host_.restart.exit = [this](int code) { exits_.push_back(code); };
        host_.restart.meeting_recording = [this] { return recording_; };
        host_.restart.show_main_window = [this] { ++shown_; };
        // Keeps the callback instead of answering, so a test can look at the state while the
        // question is still open.
        host_.restart.ask = [this](const std::string&, const std::string&, const std::string&, const std::string&,
                                   std::function<void(bool)> done) { answer_ = std::move(done); };
        host_.write_desktop_entry = [this](const fs::path& dest) -> std::expected<void, std::string> {
            entries_.push_back(dest);
            return {};
        };
    }

    // Lists hidden names too, so a staging folder left behind shows up in the comparison. Sorted
    // because a directory gives its entries in no fixed order. Throws when the applications folder
    // doesn't exist.
    std::vector<std::string> beside() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(apps_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir tmp_{"i39-move"};
    ScriptedBundles b_;
    fs::path source_, apps_;
    // These defaults let a move go through; a test changes only the condition it is about.
    bool read_only_ = true, recording_ = false, shell_starts_ = true;
    sorvi::flytt::MoveHost host_;
    std::vector<std::vector<std::string>> shell_args_;
    std::vector<int> exits_;
    std::vector<fs::path> entries_;
    int shown_ = 0;
    std::function<void(bool)> answer_;
};

// Below media or run/media a copy must move only when the medium is read-only. Below mnt it stays
// even then, and a path with AppTranslocation in it must move although it is writable.
TEST_F(Move, OnlyACopyOnAReadOnlyMediumOrTranslocatedMustMove) {
    struct Case {
        fs::path folder;
        bool read_only;
        bool must;
    };
    const auto r = tmp_.path();
    const std::vector<Case> cases = {
        {r / "run" / "media" / "kari" / "USB" / "vokra", true, true},
        {r / "media" / "cdrom" / "vokra", true, true},
        {r / "media" / "cdrom" / "vokra", false, false},
        {r / "mnt" / "usb" / "vokra", true, false},
        {r / "x" / "AppTranslocation" / "y" / "vokra", false, true},
    };
    for (const auto& c : cases) {
        make_install(c.folder, "1.0.0");
        b_.exe = c.folder / "bin" / "vokra";
        read_only_ = c.read_only;
        EXPECT_EQ(sorvi::flytt::flytt_status(b_).has_value(), c.must) << c.folder;
    }
    // A build tree (no VERSION beside bin/) is no install folder.
    b_.exe = r / "media" / "build" / "bin" / "vokra";
    write_file(*b_.exe, "x");
    EXPECT_FALSE(sorvi::flytt::flytt_status(b_));
    EXPECT_EQ(sorvi::flytt::exe_path_for_registration(b_), b_.exe->string());
    // Nothing is created at this path: the folder's name in it is enough for the refusal.
    b_.exe = r / "AppTranslocation" / "vokra" / "bin" / "vokra";
    EXPECT_EQ(sorvi::flytt::exe_path_for_registration(b_), std::unexpected(std::string("flytt_app")));
    // An unknown program path has an error code of its own, apart from the one for a copy that
    // must move first.
    b_.exe.reset();
    EXPECT_EQ(sorvi::flytt::exe_path_for_registration(b_), std::unexpected(std::string("ingen_sti")));
}

TEST_F(Move, ACopyIsMovedAndOpenedFromTheApplicationsFolder) {
    // A leftover of an earlier attempt with the same process id goes first.
    write_file(apps_ / ".vokra.ny-321" / "stale", "x");
    ASSERT_TRUE(sorvi::flytt::sorvi_flytt_til_programmer(host_));
    // The list holds one name, so both the stale staging folder and the one used for this copy are
    // gone.
    EXPECT_EQ(beside(), std::vector<std::string>{"vokra"});
    EXPECT_EQ(read_file(apps_ / "vokra" / "bin" / "vokra"), "program 1.4.0");
    // Without the execute bit the moved program couldn't be started.
    EXPECT_NE(fs::status(apps_ / "vokra" / "bin" / "vokra").permissions() & fs::perms::owner_exec, fs::perms::none);
    // The link must arrive as a link with its relative target, which then points inside the new
    // folder.
    EXPECT_TRUE(fs::is_symlink(apps_ / "vokra" / "bin" / "lib-link"));
    EXPECT_EQ(fs::read_symlink(apps_ / "vokra" / "bin" / "lib-link"), "../lib");
    EXPECT_TRUE(fs::exists(source_ / "bin" / "vokra"));  // the medium is left alone
    ASSERT_EQ(shell_args_.size(), 1u);
    // The relaunch waits for this process, 321, and opens the new folder, not the one on the
    // medium.
    EXPECT_EQ(shell_args_[0], sorvi::oppdatering::relaunch_args(321, apps_ / "vokra"));
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_EQ(entries_, std::vector<fs::path>{apps_ / "vokra"});
}

// A copy of the same or an older version is replaced; a newer one is kept and opened. 1.10.0 is
// newer than the running 1.4.0 only when compared by number.
TEST_F(Move, ACopyAlreadyThereIsReplacedOrOpened) {
    struct Case {
        std::string there;
        bool replaced;
    };
    const std::vector<Case> cases = {{"1.4.0", true}, {"1.3.9", true}, {"1.10.0", false}};
    for (const auto& c : cases) {
        fs::remove_all(apps_);
        make_install(apps_ / "vokra", c.there);
        // The fixture lives through the whole loop, so the starts of the case before have to go.
        shell_args_.clear();
        ASSERT_TRUE(sorvi::flytt::sorvi_flytt_til_programmer(host_)) << c.there;
        EXPECT_EQ(read_file(apps_ / "vokra" / "VERSION"), (c.replaced ? "1.4.0" : c.there) + "\n");
        EXPECT_EQ(beside(), std::vector<std::string>{"vokra"});
        ASSERT_EQ(shell_args_.size(), 1u);
        // The folder to open is the fifth argument, and it is the one in the applications folder
        // whether or not the copy was replaced.
        EXPECT_EQ(shell_args_[0][4], (apps_ / "vokra").string());
    }
}

// Each hook returns an error to make its step fail, or nothing to let it through. A denied
// permission is reported as ingen_tilgang and an I/O error as feil.
TEST_F(Move, AFailedStepLeavesTheApplicationsFolderAsItWas) {
    const auto denied = std::make_error_code(std::errc::permission_denied);
    const auto io = std::make_error_code(std::errc::io_error);
    struct Case {
        const char* name;
        std::function<void(ScriptedBundles&)> inject;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"probe refused", [&](ScriptedBundles& b) { b.on_create = [&](auto&, auto&) { return std::optional(denied); }; },
         "ingen_tilgang"},
        {"copy fails", [&](ScriptedBundles& b) { b.on_copy = [&](auto&, auto&) { return std::optional(io); }; }, "feil"},
        {"setting the old copy aside fails",
         [&](ScriptedBundles& b) {
             // Both renames go through one hook, so they are told apart by the name they start
             // from: "vokra" is the old copy being set aside.
             b.on_rename = [&](const fs::path& from, auto&) {
                 return from.filename() == "vokra" ? std::optional(denied) : std::nullopt;
             };
         },
         "ingen_tilgang"},
        {"putting the new copy in place fails",
         [&](ScriptedBundles& b) {
             // By this step the old copy has already been set aside, so finding 1.0.0 in its place
             // afterwards means that it was put back. The hook lets that rename through, since it
             // starts from another name.
             b.on_rename = [&](const fs::path& from, auto&) {
                 return from.filename().string().starts_with(".vokra.ny-") ? std::optional(io) : std::nullopt;
             };
         },
         "feil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(apps_);
        // Older than the running 1.4.0, so the move sets out to replace it and reaches the step
        // that fails.
        make_install(apps_ / "vokra", "1.0.0");
        // Hooks of the case before are removed first, so just one step fails at a time.
        b_.on_create = b_.on_copy = b_.on_rename = nullptr;
        c.inject(b_);
        shell_args_.clear();
        EXPECT_EQ(sorvi::flytt::sorvi_flytt_til_programmer(host_), std::unexpected(c.code));
        // Neither the new copy nor the old one under another name may be left beside it.
        EXPECT_EQ(beside(), std::vector<std::string>{"vokra"});
        EXPECT_EQ(read_file(apps_ / "vokra" / "VERSION"), "1.0.0\n");
        // After a failed move the program isn't relaunched, so it goes on from its old place.
        EXPECT_TRUE(shell_args_.empty());
    }
}

// Three conditions in a row on one fixture, so the flags and records are set again between them.
TEST_F(Move, NotNeededARecordingMeetingAndAShellThatWillNotStart) {
    read_only_ = false;
    EXPECT_EQ(sorvi::flytt::sorvi_flytt_til_programmer(host_), std::unexpected(std::string("ikke_nodvendig")));
    // The refusal comes before anything is created, not even the applications folder.
    EXPECT_FALSE(fs::exists(apps_));
    read_only_ = true;
    recording_ = true;
    // The call succeeds although no restart has happened: with a meeting recording it brings up
    // the main window, asks, and leaves the rest to the answer.
    ASSERT_TRUE(sorvi::flytt::sorvi_flytt_til_programmer(host_));
    EXPECT_EQ(shown_, 1);
    EXPECT_TRUE(shell_args_.empty());
    // Calling an empty std::function throws, so the test stops here if no question was asked.
    ASSERT_TRUE(answer_);
    answer_(false);
    EXPECT_TRUE(shell_args_.empty());
    // The same callback is used a second time after the no, so refusing must not use it up.
    answer_(true);
    EXPECT_EQ(shell_args_.size(), 1u);
    EXPECT_EQ(exits_, std::vector<int>{0});
    recording_ = false;
    shell_starts_ = false;
    // The accepted restart above left a 0 here, which would hide whether the next one exits.
    exits_.clear();
    // A shell that won't start doesn't make the move fail.
    ASSERT_TRUE(sorvi::flytt::sorvi_flytt_til_programmer(host_));
    EXPECT_TRUE(exits_.empty());  // the program keeps running from its old place
}

// The restart's fallbacks: the shell's own restart when no install folder
// runs or the relaunch cannot start.
TEST(Restart, FallsBackToTheShellsOwnRestart) {
    test::TempDir tmp("i39-restart");
    make_install(tmp.path() / "vokra", "1.0.0");
    struct Case {
        std::optional<fs::path> exe;
        bool shell_starts;
        bool relaunched;
    };
    // The second case has an install folder but no shell. The third path has no bin/ and VERSION
    // around it, and the last has no path at all; neither gives a folder to relaunch.
    const std::vector<Case> cases = {
        {tmp.path() / "vokra" / "bin" / "vokra", true, true},
        {tmp.path() / "vokra" / "bin" / "vokra", false, false},
        {tmp.path() / "build" / "vokra", true, false},
        {std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        int restarts = 0, stops = 0;
        std::vector<int> exits;
        sorvi::oppdatering::RestartHost h;
        h.executable = [&c] { return c.exe; };
        h.pid = [] { return 7L; };
        h.spawn_shell = [&c](const std::vector<std::string>&) -> std::expected<void, std::string> {
            if (!c.shell_starts) return std::unexpected(std::string("no shell"));
            return {};
        };
        // Returns to the caller, unlike a real exit, so a relaunch that went on into the shell's
        // restart would show up as a count of 1 below.
        h.exit = [&](int code) { exits.push_back(code); };
        h.shell_restart = [&] { ++restarts; };
        // Both stops share one counter. It must reach 2 in each case, also when the relaunch fails
        // and the shell restarts instead.
        h.stop_meeting = h.stop_model_server = [&] { ++stops; };
        sorvi::oppdatering::restart_into_new_version(h);
        EXPECT_EQ(stops, 2);
        EXPECT_EQ(exits, c.relaunched ? std::vector<int>{0} : std::vector<int>{});
        EXPECT_EQ(restarts, c.relaunched ? 0 : 1);
    }
}

// An install folder whose opener records its arguments, an old process of
// /bin/sleep, and the relaunch script started on it by /bin/sh.
struct Relaunch {
    // The blank in "my apps" is deliberate: were the script to pass the folder unquoted, the
    // opener would count two arguments instead of one.
    explicit Relaunch(const fs::path& root) : folder(root / "my apps" / "vokra"), record(root / "opened") {
        // Writes the count of arguments and the first one to a .tmp file, then renames it. The
        // record thus appears complete, and a poll that finds it can't read half a line.
        write_file(folder / "bin" / "vokra-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record.string() +
                                                      ".tmp' && mv '" + record.string() + ".tmp' '" + record.string() +
                                                      "'\n");
        fs::permissions(folder / "bin" / "vokra-open", fs::perms::owner_all);
    }
    // False when a spawn failed.
    bool start(const std::string& old_seconds) {
        auto& spawner = platform::system::process_spawner();
        platform::system::SpawnRequest old_process;
        old_process.program = "/bin/sleep";
        old_process.args = {old_seconds};
        auto c = spawner.spawn(old_process);
        if (!c) return false;
        // Held as a child so that a test can wait on it. Until it is reaped, an ended process
        // still answers to its id, and the script would go on waiting.
        old = std::move(*c);
        platform::system::SpawnRequest sh;
        sh.program = "/bin/sh";
        sh.args = sorvi::oppdatering::relaunch_args(old->pid(), folder);
        // Detached, so there is no handle to wait on; the record file is the sign that the script
        // got through.
        return spawner.spawn_detached(sh).has_value();
    }
    // What the opener recorded ("" when it has not run within the bound).
    std::string opened(int polls) const {
        // Sleeps at least 5 ms a poll, so 1000 polls allow about five seconds and 2000 about ten.
        for (int i = 0; i < polls && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return fs::exists(record) ? read_file(record) : std::string();
    }
    fs::path folder, record;
    std::unique_ptr<platform::system::Child> old;
};

// The relaunch script run by /bin/sh: it waits for the old process, then
// starts the opener with the install folder as one argument.
TEST(Restart, TheRelaunchScriptWaitsForTheOldProcessThenOpensTheFolder) {
    // Pins the script's length, so an edit that changes it has to be acknowledged here.
    EXPECT_EQ(sorvi::oppdatering::kRelaunchScript.size(), 178u);
    test::TempDir tmp("i39-relaunch");
    Relaunch r(tmp.path());
    ASSERT_TRUE(r.start("0.3"));
    // The old process still runs: nothing opened yet.
    EXPECT_FALSE(fs::exists(r.record));
    ASSERT_TRUE(r.old->wait());  // reaped, so the probe no longer finds it
    // The 1 is the opener's count of arguments: the folder came through in one piece despite its
    // blank.
    EXPECT_EQ(r.opened(1000), "1|" + r.folder.string());
}

// An old process that never ends is killed after the script's hundred
// probes (about 20 s; the script has no shorter setting, so this test is
// labelled long), and the folder opens after that.
TEST(Restart, TheRelaunchScriptKillsAnOldProcessThatDoesNotEnd) {
    test::TempDir tmp("i39-relaunch-kill");
    Relaunch r(tmp.path());
    // Taken before the start, so the measured time includes the spawning and is no shorter than
    // the process's life.
    const auto started = std::chrono::steady_clock::now();
    // Far longer than the 60 seconds waited below, so an end within them can't be the sleep
    // running out.
    ASSERT_TRUE(r.start("300"));
    // Waiting also reaps the killed process.
    const auto ended = r.old->wait_for(std::chrono::seconds(60));
    const auto lived = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ended) << "the script never killed the old process";
    EXPECT_EQ(ended->signal, SIGKILL) << ended->to_string();
    // A hundred probes at about 0.2 s make 20 s; one second is allowed for timing. The upper bound
    // below leaves room for a slow machine.
    EXPECT_GE(lived, std::chrono::seconds(19)) << "killed before the probes ran out";
    EXPECT_LT(lived, std::chrono::seconds(45));
    EXPECT_EQ(r.opened(2000), "1|" + r.folder.string());
}


// The entry's alias beside a user's entry in the applications folder: added
// only beside an entry that starts this folder's program, as a link beside a
// link and a copy beside a copy; a file of the alias's name (a dangling link
// too) is the user's and stays.
TEST(DesktopEntryAlias, ComesBesideTheEntryOfThisFolderOnly) {
    using sorvi::flytt::EntryFile;
    test::TempDir tmp{"entry-alias"};
    // Both folders end in vokra, so only the whole path can tell this folder's entry from the
    // other's.
    const fs::path folder = tmp.path() / "Mine programmer" / "vokra", other = tmp.path() / "andre" / "vokra";
    for (const auto& f : {folder, other}) {
        fs::create_directories(f);
        // True means written and false means already in order. The fallback values are chosen so
        // that an error fails both this check and the next.
        ASSERT_TRUE(sorvi::flytt::keep_folder_entry(f).value_or(false));
        EXPECT_FALSE(sorvi::flytt::keep_folder_entry(f).value_or(true)) << "written twice";
        EXPECT_EQ(read_file(f / sorvi::flytt::kAliasName), sorvi::flytt::desktop_entry(f, EntryFile::Alias));
    }
    const fs::path apps = tmp.path() / "applications", entry = apps / sorvi::flytt::kEntryName,
                   alias = apps / sorvi::flytt::kAliasName;
    // Describes what stands at a path, used for the entry and for the alias before and after.
    enum class Kind { None, Link, Copy, DanglingLink };
    struct Case {
        const char* what;
        Kind entry;
        fs::path of;
        Kind alias_before;
        bool added;
        Kind alias_after;
    };
    const Case cases[] = {
        {"a link to this folder's entry", Kind::Link, folder, Kind::None, true, Kind::Link},
        {"a copy of it", Kind::Copy, folder, Kind::None, true, Kind::Copy},
        {"another folder's entry", Kind::Link, other, Kind::None, false, Kind::None},
        {"another folder's copy", Kind::Copy, other, Kind::None, false, Kind::None},
        {"no entry", Kind::None, folder, Kind::None, false, Kind::None},
        {"the user's own alias", Kind::Link, folder, Kind::Copy, false, Kind::Copy},
        {"a dangling link of that name", Kind::Link, folder, Kind::DanglingLink, false, Kind::DanglingLink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so an alias from the case before can't pass for the user's.
        fs::remove_all(apps);
        fs::create_directories(apps);
        if (c.entry == Kind::Link) fs::create_symlink(c.of / sorvi::flytt::kEntryName, entry);
        if (c.entry == Kind::Copy) fs::copy_file(c.of / sorvi::flytt::kEntryName, entry);
        // Differs from the text the program writes, so an overwritten alias would be noticed.
        const std::string own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=true\n";
        if (c.alias_before == Kind::Copy) write_file(alias, own);
        if (c.alias_before == Kind::DanglingLink) fs::create_symlink(tmp.path() / "gone", alias);
        EXPECT_EQ(sorvi::flytt::add_alias_beside_entry(folder, apps), c.added);
        std::error_code ec;
        // Looks at the link itself and doesn't follow it; a dangling link would otherwise count as
        // not found.
        const auto type = fs::symlink_status(alias, ec).type();
        switch (c.alias_after) {
            case Kind::None: EXPECT_EQ(type, fs::file_type::not_found); break;
            case Kind::Link:
                EXPECT_EQ(type, fs::file_type::symlink);
                // The new link leads to the alias file in the install folder, not to the entry
                // beside it.
                EXPECT_EQ(fs::read_symlink(alias, ec), folder / sorvi::flytt::kAliasName);
                break;
            case Kind::Copy:
                // Two cases end here: the user's alias must keep its own text, while an added copy
                // must hold what the program writes for this folder.
                EXPECT_EQ(type, fs::file_type::regular);
                EXPECT_EQ(read_file(alias),
                          c.alias_before == Kind::Copy ? own : sorvi::flytt::desktop_entry(folder, EntryFile::Alias));
                break;
            case Kind::DanglingLink: EXPECT_EQ(fs::read_symlink(alias, ec), tmp.path() / "gone"); break;
        }
    }
}

}  // namespace
