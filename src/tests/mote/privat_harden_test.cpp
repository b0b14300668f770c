// The start-up pass that gives older private data owner-only modes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "sorvi/mote/privat.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pv = sorvi::mote::privat;

// Gives the permission bits of the entry itself: lstat does not follow a link, so a link's target
// cannot answer for it.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// The mode is set by chmod after the write, so the umask has no say in it. Parent folders made on
// the way get the default mode.
void file(const fs::path& p, unsigned mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    ::chmod(p.c_str(), mode);
}

void folder(const fs::path& p, unsigned mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
}

// tmp must be declared before data, whose initial value is built from it.
struct Hardening : ::testing::Test {
    test::TempDir tmp{"i35-harden"};
    fs::path data = tmp.path() / "data";
    void SetUp() override { folder(data, 0755); }
};

TEST_F(Hardening, TheFirstRunHardensEverythingAndWritesTheMarker) {
    file(data / "history.db", 0644);
    file(data / "settings_store.json", 0600);
    file(data / "tilgang.json", 0666);
    // The folder moter itself is made on the way with the default mode, and the pass must still
    // bring it to 0700.
    folder(data / "moter" / "aaaaaaaaaa", 0755);
    file(data / "moter" / "aaaaaaaaaa" / "meta.json", 0644);
    file(data / "moter" / "aaaaaaaaaa" / "mikrofon.wav", 0640);
    file(data / "recordings" / "a.wav", 0644);
    file(data / "mcp" / "deep" / "x.json", 0644);
    pv::harden_private_files(data, true);
    struct Case {
        fs::path path;
        unsigned mode;
    } cases[] = {
        {data, 0700},
        {data / "history.db", 0600},
        {data / "settings_store.json", 0600},
        {data / "tilgang.json", 0600},
        {data / "moter", 0700},
        {data / "moter" / "aaaaaaaaaa", 0700},
        {data / "moter" / "aaaaaaaaaa" / "meta.json", 0600},
        {data / "moter" / "aaaaaaaaaa" / "mikrofon.wav", 0600},
        {data / "recordings" / "a.wav", 0600},
        {data / "mcp" / "deep", 0700},
        {data / "mcp" / "deep" / "x.json", 0600},
        {data / ".personvern-1", 0600},
    };
    // Group and other bits are gone from each entry, nested ones included; files end at 0600 and
    // folders at 0700.
    for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
    std::ifstream marker(data / ".personvern-1");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "1\n");
}

TEST_F(Hardening, AfterTheMarkerOnlyTheFixedEntriesAndMcpAreWalked) {
    // On an empty folder this run just leaves the marker, so the files below are all newer than
    // it.
    pv::harden_private_files(data, false);
    ASSERT_TRUE(fs::exists(data / ".personvern-1"));
    file(data / "recordings" / "late.wav", 0644);
    file(data / "mcp" / "late.json", 0644);
    file(data / "history.db-wal", 0644);
    pv::harden_private_files(data, false);
    // The late recording keeps its mode because recordings belong to the full walk, which the
    // marker switches off.
    EXPECT_EQ(mode_of(data / "recordings" / "late.wav"), 0644u);
    EXPECT_EQ(mode_of(data / "mcp" / "late.json"), 0600u);
    EXPECT_EQ(mode_of(data / "history.db-wal"), 0600u);
    EXPECT_EQ(mode_of(data), 0755u);  // no root hardening asked
}

TEST_F(Hardening, AMarkerOfAnyKindCountsAsDone) {
    // A folder under the marker's name is enough to skip the full walk, so the file in moter stays
    // as it was.
    folder(data / ".personvern-1", 0755);
    file(data / "moter" / "a.json", 0644);
    pv::harden_private_files(data, true);
    EXPECT_EQ(mode_of(data / "moter" / "a.json"), 0644u);
}

TEST_F(Hardening, LinksAreNeitherFollowedNorChanged) {
    const fs::path outside = tmp.path() / "outside";
    folder(outside, 0755);
    file(outside / "secret.txt", 0644);
    // One link stands where a folder is walked and one where a fixed file is expected. Following
    // them would turn the outside folder to 0700 and its file to 0600.
    fs::create_directory_symlink(outside, data / "moter");
    fs::create_symlink(outside / "secret.txt", data / "history.db");
    pv::harden_private_files(data, true);
    EXPECT_EQ(mode_of(outside), 0755u);
    EXPECT_EQ(mode_of(outside / "secret.txt"), 0644u);
    // Meeting links does not stop the pass from completing.
    EXPECT_TRUE(fs::exists(data / ".personvern-1"));
}

TEST_F(Hardening, AMissingDataFolderIsLeftMissing) {
    const fs::path missing = tmp.path() / "missing";
    // Writing the marker must not create the folder as a side effect.
    pv::harden_private_files(missing, true);
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
