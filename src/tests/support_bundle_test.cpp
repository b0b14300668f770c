// The support bundle: which lines reach it, where it lands, and a zip that
// Python's zipfile and unzip read as the format says.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <fstream>
#include <sstream>

#include "sorvi/support/logg.h"
#include "file_text.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test::write_file;
using sorvi::support::SupportHost;

// Runs cmd through the shell and returns what it wrote to standard output. If the pipe cannot be
// opened the result is empty, and an empty text then fails the comparison in the caller. The exit
// status is not passed on.
std::string output_of(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

TEST(SupportBundle, TheLineFilter) {
    struct Case {
        const char* name;
        std::string log, kept;
    };
    // A record starts with four touching groups, the third being the target and the fourth an
    // upper-case level. Targets equal to orvik_app_lib or below it with :: are kept at the levels
    // shown, sorvi_oppsett from INFO up, and others only at WARN and ERROR. A line that is no
    // record shares the fate of the record before it. So [NOTICE] is dropped after a dropped INFO,
    // while [warn] is kept after a kept ERROR, though neither is a level the filter knows.
    const std::vector<Case> cases = {
        {"own debug kept, its continuation too",
         "[d][t][orvik_app_lib::managers::audio][DEBUG] a\nmore\n", "[d][t][orvik_app_lib::managers::audio][DEBUG] a\nmore\n"},
        {"the crate itself", "[d][t][orvik_app_lib][TRACE] x\n", "[d][t][orvik_app_lib][TRACE] x\n"},
        {"a look-alike target is another's", "[d][t][orvik_app_libx][INFO] x\ncont\n", ""},
        {"set-up info kept, debug dropped", "[d][t][sorvi_oppsett][INFO] i\n[d][t][sorvi_oppsett][DEBUG] d\n",
         "[d][t][sorvi_oppsett][INFO] i\n"},
        {"others' warnings and errors",
         "[d][t][webkit][INFO] no\n[d][t][webkit][WARN] w\n[d][t][gtk][ERROR] e\n",
         "[d][t][webkit][WARN] w\n[d][t][gtk][ERROR] e\n"},
        {"lines before the first record dropped", "banner\n[d][t][x][ERROR] e\n", "[d][t][x][ERROR] e\n"},
        {"NOTICE and lower case follow the line before",
         "[d][t][x][INFO] no\n[a][b][c][NOTICE]\n[d][t][x][ERROR] e\n[a][b][c][warn]\n",
         "[d][t][x][ERROR] e\n[a][b][c][warn]\n"},
        {"groups must touch", "[d] [t][orvik_app_lib][INFO] x\n", ""},
        {"no final line feed", "[d][t][orvik_app_lib][INFO] end", "[d][t][orvik_app_lib][INFO] end"},
        {"invalid UTF-8 replaced", "[d][t][orvik_app_lib][INFO] \xff!\n", "[d][t][orvik_app_lib][INFO] \xef\xbf\xbd!\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(sorvi::support::filter_log(c.log), c.kept) << c.name;
}

// Gives each test its own log and home folder, a fixed clock and a show callback that only records
// the path. The tests add log files and target folders themselves, because neither Downloads nor
// Desktop exists at the start.
class Bundle : public ::testing::Test {
protected:
    void SetUp() override {
        logs_ = tmp_.path() / "logs";
        home_ = tmp_.path() / "home";
        fs::create_directories(logs_);
        fs::create_directories(home_);
        // Captures this and reads logs_ at the time of the call. h_ must therefore not be used
        // after the fixture is gone.
        h_.log_dir = [this]() -> std::expected<fs::path, std::string> { return logs_; };
        h_.home = home_;
        h_.version = "1.2.3";
        // tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025. Together with
        // the rest this gives 2025-03-14 09:05, the stamp expected in the file names.
        h_.local_now = [] {
            std::tm t{};
            t.tm_year = 125;
            t.tm_mon = 2;
            t.tm_mday = 14;
            t.tm_hour = 9;
            t.tm_min = 5;
            // With -1 mktime works out whether summer time applies.
            t.tm_isdst = -1;
            // Called for what it writes into t, not for its result: it settles the daylight-saving
            // flag and the zone data that %z needs later.
            std::mktime(&t);
            return t;
        };
        h_.show = [this](const fs::path& p) -> std::expected<void, std::string> {
            shown_.push_back(p);
            return {};
        };
    }
    // Declared first, so it is destroyed last, after the callbacks and paths that refer to the
    // folder.
    test::TempDir tmp_{"i39-support"};
    fs::path logs_, home_;
    SupportHost h_;
    std::vector<fs::path> shown_;
};

TEST_F(Bundle, AZipOfStoredEntriesDatedAtTheFormatsFirstDay) {
    // The webkit line is INFO from another target and has to be missing from the packed copy,
    // which shows that the filter runs on the way into the archive.
    write_file(logs_ / "orvik.log", "[d][t][webkit][INFO] chatter\n[d][t][orvik_app_lib::x][INFO] mine\n");
    write_file(logs_ / "orvik.1.log", "[d][t][gtk][ERROR] broke\n");
    // Neither this file nor the symbolic link below may turn up in the archive: one does not have
    // a log's name, and the other is not a regular file although its name fits.
    write_file(logs_ / "notes.txt", "[d][t][orvik_app_lib][INFO] not a log\n");
    fs::create_symlink(logs_ / "orvik.log", logs_ / "orvik-link.log");
    fs::create_directories(home_ / "Downloads");
    auto r = sorvi::support::sorvi_send_logg(h_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->fil, "vokra-logg-2025-03-14-0905.zip");
    EXPECT_EQ(r->mappe, (home_ / "Downloads").string());
    EXPECT_EQ(strict_json::to_text(*r).substr(0, 40), R"({"fil":"vokra-logg-2025-03-14-0905.zip",)");
    const fs::path zip = home_ / "Downloads" / r->fil;
    // Comparing with a vector of one path also checks that show was called exactly once. canonical
    // resolves links in the temporary path, as the path handed to show is expected to be resolved
    // too.
    EXPECT_EQ(shown_, std::vector<fs::path>{fs::canonical(zip)});
    const std::string py = output_of(
        "python3 -c \"import sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist(): print(i.filename, i.compress_type, i.date_time, oct(i.external_attr>>16), "
        "repr(z.read(i).decode()))\n"
        "print(repr(z.comment))\" '" +
        zip.string() + "'");
    // The offset depends on the time zone of the machine, so it is computed here and not written
    // into the expected text. A value such as +0100 needs six bytes with its terminator.
    char offset[8];
    std::tm t = h_.local_now();
    std::strftime(offset, sizeof offset, "%z", &t);
    // The expected order is om.txt, then the logs by name, where orvik.1.log sorts before
    // orvik.log. Type 0 means stored without compression, the upper half of external_attr holds
    // the Unix mode, and 1980-01-01 is the earliest date the zip format can express. The last line
    // is the empty archive comment.
    EXPECT_EQ(py, "om.txt 0 (1980, 1, 1, 0, 0, 0) 0o100644 'Vokra 1.2.3\\nlinux x86_64\\n2025-03-14 09:05 " +
                      std::string(offset) +
                      "\\n'\n"
                      "orvik.1.log 0 (1980, 1, 1, 0, 0, 0) 0o100644 '[d][t][gtk][ERROR] broke\\n'\n"
                      "orvik.log 0 (1980, 1, 1, 0, 0, 0) 0o100644 '[d][t][orvik_app_lib::x][INFO] mine\\n'\n"
                      "b''\n");
    const std::string info = output_of("unzip -Z '" + zip.string() + "'");
    // One line for the name, one for size and number of entries, three for the entries and one for
    // the totals make six.
    EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 6) << info;
    std::istringstream lines(info);
    std::string line;
    std::getline(lines, line);  // the archive's name
    std::getline(lines, line);  // its size and entries
    for (int i = 0; i < 3 && std::getline(lines, line); ++i) {
        EXPECT_NE(line.find("-rw-r--r--"), std::string::npos) << line;
        EXPECT_NE(line.find(" stor 80-Jan-01 00:00 "), std::string::npos) << line;
    }
}

TEST_F(Bundle, WhereTheZipLandsAndWhenThereIsNothingToPack) {
    // A folder without logs and a folder whose only log has a foreign name give the same answer,
    // ingen_logg.
    EXPECT_EQ(sorvi::support::sorvi_send_logg(h_), std::unexpected(std::string("ingen_logg")));
    write_file(logs_ / "other.log", "x\n");
    EXPECT_EQ(sorvi::support::sorvi_send_logg(h_), std::unexpected(std::string("ingen_logg")));
    write_file(logs_ / "orvik.log", "x\n");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        fs::path dest;
    };
    // The cases build on each other in the same home folder, so their order matters. Downloads
    // stays a plain file from the second case on, which is why the Desktop is chosen next, and the
    // folder from user-dirs.dirs then outranks the Desktop that still exists.
    const std::vector<Case> cases = {
        {"neither folder", [] {}, logs_},
        {"a plain file named Downloads", [this] { write_file(home_ / "Downloads", "x"); }, logs_},
        {"the Desktop", [this] { fs::create_directories(home_ / "Desktop"); }, home_ / "Desktop"},
        {"the user's own download folder",
         [this] {
             fs::create_directories(home_ / "Nedlastinger");
             // For the case to pass, $HOME has to be resolved against h_.home, the fixture's
             // folder.
             write_file(home_ / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Nedlastinger\"\n");
         },
         home_ / "Nedlastinger"},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto r = sorvi::support::sorvi_send_logg(h_);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->mappe, c.dest.string()) << c.name;
        // The file name is taken from the answer because the clock stands still: the first two
        // cases both write to logs_ within the same minute, so the second bundle gets a numbered
        // name.
        EXPECT_TRUE(fs::exists(c.dest / r->fil)) << c.name;
    }
    h_.show = [](const fs::path&) -> std::expected<void, std::string> { return std::unexpected(std::string("no")); };
    EXPECT_TRUE(sorvi::support::sorvi_send_logg(h_));  // not shown, still answered
    // A folder the archive cannot be written into.
    EXPECT_EQ(sorvi::support::sorvi_send_logg(h_, fs::path("/proc")), std::unexpected(std::string("skrivefeil")));
    h_.log_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("none")); };
    // A log folder that cannot be found is reported like one without logs; the callback's own text
    // is not passed on.
    EXPECT_EQ(sorvi::support::sorvi_send_logg(h_), std::unexpected(std::string("ingen_logg")));
}

TEST_F(Bundle, AFolderTheUserChoseWinsAndMustExist) {
    write_file(logs_ / "orvik.log", "x\n");
    fs::create_directories(home_ / "Downloads");
    const fs::path chosen = tmp_.path() / "valgt mappe";
    fs::create_directories(chosen);
    // The added "." has to disappear from the answer, since mappe is compared with the plain path
    // below.
    auto r = sorvi::support::sorvi_send_logg(h_, chosen / ".");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mappe, chosen.string());
    EXPECT_TRUE(fs::exists(chosen / r->fil));
    EXPECT_FALSE(fs::exists(home_ / "Downloads" / r->fil));
    // Three ways to be no usable folder: it does not exist, it is relative, or it is a regular
    // file. None of them falls back to Downloads, although that folder exists here.
    for (const fs::path& bad : {tmp_.path() / "missing", fs::path("relative/folder"), logs_ / "orvik.log"})
        EXPECT_EQ(sorvi::support::sorvi_send_logg(h_, bad), std::unexpected(std::string("ingen_mappe"))) << bad;
}

// Whatever already holds the minute's name (a planted link, a folder, a
// dangling link, an earlier bundle) stays as it is; the bundle is a new
// file of its own, for the owner only.
TEST_F(Bundle, ANameAlreadyTakenIsNeverFollowedOrReplaced) {
    write_file(logs_ / "orvik.log", "[d][t][orvik_app_lib][INFO] mine\n");
    const fs::path chosen = tmp_.path() / "valgt";
    const fs::path victim = tmp_.path() / "victim.txt";
    const std::string first = "vokra-logg-2025-03-14-0905.zip";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"a link to a file", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "x"); }},
        {"a dangling link", [&](const fs::path& p) { fs::create_symlink(tmp_.path() / "missing", p); }},
        {"an earlier bundle", [](const fs::path& p) { write_file(p, "earlier"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty folder. remove_all deletes a planted link itself and
        // leaves its target alone.
        fs::remove_all(chosen);
        fs::create_directories(chosen);
        write_file(victim, "the target");
        c.plant(chosen / first);
        // symlink_status looks at the entry and does not follow it, so a link is recorded as a
        // link. Even the dangling one is seen here, where fs::exists would say there is nothing.
        const auto kind = fs::symlink_status(chosen / first).type();
        std::set<std::string> names;
        // Two runs in the same minute: the plain name is taken by the planted entry, so the first
        // run gets -2, and the second, finding that taken as well, gets -3.
        for (int i = 0; i < 2; ++i) {
            auto r = sorvi::support::sorvi_send_logg(h_, chosen);
            ASSERT_TRUE(r) << r.error();
            names.insert(r->fil);
            struct stat st {};
            // lstat, unlike stat, would reveal a link under the returned name, so S_ISREG proves
            // that the bundle is a file in its own right.
            ASSERT_EQ(::lstat((chosen / r->fil).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        EXPECT_EQ(names, (std::set<std::string>{"vokra-logg-2025-03-14-0905-2.zip", "vokra-logg-2025-03-14-0905-3.zip"}));
        EXPECT_EQ(fs::symlink_status(chosen / first).type(), kind);
        EXPECT_EQ(test::read_file(victim), "the target");
    }
    // Had the bundle been written through the dangling link, its target would now exist.
    EXPECT_FALSE(fs::exists(tmp_.path() / "missing"));
}

}  // namespace
