/*
 * Checks owner-only file saving, the recovery of files kept beside someone else's link, a channel
 * between threads, and the clocks, using real files and threads. Tests that touch the disk start
 * from an emptied folder under one shared temporary root, make their platform calls, and then
 * compare both the contents and the names left behind, because a leftover temporary counts as a
 * failure just like wrong bytes. Write faults are injected by handing a FaultyFileLayer to the
 * save. Tests with a thread asleep on the manual clock first spin until it counts a sleeper, and
 * only then advance time or cancel.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/base/channel.h"
#include "platform/base/clock.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "platform/testing/temp_dir.h"

namespace fs = std::filesystem;
using platform::FaultyFileLayer;

namespace {

// The static root is created on the first call and shared by later ones, so it lasts until the
// process exits. Asking for the same name again wipes what the previous case left, which the loops
// below rely on; two folders of one name therefore cannot be in use together.
fs::path fresh_dir(const char* name) {
    static platform::testing::TempDir root{"platform-test"};
    auto d = root.path() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Counts direct children only, links and temporaries included, so a folder with just the saved
// file gives 1 and one stray temporary makes it 2.
size_t entries(const fs::path& d) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
}

TEST(PrivateFile, WritesOwnerOnlyAndReplacesWhole) {
    auto d = fresh_dir("pf_ok");
    auto p = d / "a.json";
    ASSERT_TRUE(platform::write_private_file(p, "first"));
    // The second save goes over an existing file, so appended or partly replaced content would
    // show in the comparison below.
    ASSERT_TRUE(platform::write_private_file(p, "second"));
    EXPECT_EQ(*platform::read_file(p), "second");
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. The mode is read after the
    // replacement, so it is the second file's mode that counts.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(d), 1u);
}

// A failure at any step leaves the old content and no temporary file.
TEST(PrivateFile, FailureAtAnyStepKeepsTheOldFile) {
    // The err of a case is both what the layer is told to fail with and the code the caller has to
    // get back unchanged.
    struct Case {
        FaultyFileLayer::Step step;
        int err;
    } cases[] = {{FaultyFileLayer::Step::open, EACCES},
                 {FaultyFileLayer::Step::write, ENOSPC},
                 {FaultyFileLayer::Step::fsync, EIO},
                 {FaultyFileLayer::Step::close, EIO},
                 {FaultyFileLayer::Step::rename, EXDEV}};
    for (const auto& c : cases) {
        auto d = fresh_dir("pf_fault");
        auto p = d / "a.json";
        // Saved without the layer, so the fault can only strike the second save.
        ASSERT_TRUE(platform::write_private_file(p, "old"));
        FaultyFileLayer layer;
        layer.fail(c.step, 1, c.err);
        // The new content is far longer than "old" and shares no letters with it, so even a
        // partial overwrite is noticed.
        auto r = platform::write_private_file(p, std::string(100000, 'x'), &layer);
        ASSERT_FALSE(r) << static_cast<int>(c.step);
        EXPECT_EQ(r.error().code, c.err);
        EXPECT_EQ(*platform::read_file(p), "old");
        EXPECT_EQ(entries(d), 1u);
    }
}

TEST(PrivateFile, ShortWritesAreCompleted) {
    auto d = fresh_dir("pf_short");
    FaultyFileLayer layer;
    // The data is much longer than 7 bytes: a save that took one short write for the whole would
    // leave a truncated file, and comparing all 1000 bytes catches that.
    layer.set_short_write(7);
    std::string data(1000, 'y');
    ASSERT_TRUE(platform::write_private_file(d / "b", data, &layer));
    EXPECT_EQ(*platform::read_file(d / "b"), data);
}

TEST(PrivateFile, AWriterDroppedBeforeCommitLeavesNoTrace) {
    auto d = fresh_dir("pf_drop");
    auto p = d / "c.wav";
    ASSERT_TRUE(platform::write_private_file(p, "old"));
    {
        auto w = platform::PrivateFileWriter::create(p);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write("part of the new"));
        // Moving in mid-write must carry the open temporary along, so that the next write
        // continues the same file. Both objects die at the end of this block, the new one first,
        // and the emptied one must then have nothing left to do.
        auto moved = std::move(*w);
        ASSERT_TRUE(moved.write(" content"));
        // The two entries are c.wav with its old content and the uncommitted temporary; the target
        // stays untouched until a commit.
        EXPECT_EQ(entries(d), 2u);
    }
    EXPECT_EQ(*platform::read_file(p), "old");
    EXPECT_EQ(entries(d), 1u);
    // A dropped writer must not stand in the way of a later one for the same path.
    auto w = platform::PrivateFileWriter::create(p);
    ASSERT_TRUE(w->write("new") && w->commit());
    EXPECT_EQ(*platform::read_file(p), "new");
    EXPECT_FALSE(w->write("more")) << "a committed writer is spent";
}

// A process killed between write and rename leaves its temporary copy; the
// next process to write the file removes those whose writer is gone, and
// keeps those a live writer may still rename.
TEST(PrivateFile, TemporariesOfGoneWritersAreRemoved) {
    auto d = fresh_dir("pf_stale");
    auto p = d / "a.json";
    long pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    // The value stays 0 when the file cannot be read, and the "dead" pid built from it below would
    // then be 1, a live process.
    ASSERT_GT(pid_max, 0);
    // Pids stay below pid_max, so pid_max + 1 belongs to no process: with a limit of 32768 the
    // name carries 32769. This process and its parent supply the pids of live writers.
    const std::string dead = std::to_string(pid_max + 1), own = std::to_string(::getpid()),
                      parent = std::to_string(::getppid());
    const struct {
        std::string name;
        bool old;   // last written long before this process started
        bool kept;
    } cases[] = {
        {"a.json.tmp-" + dead + "-1a2b", false, false},      // its writer is gone
        {"a.json.tmp-" + own + "-3c4d", true, false},        // an earlier process with this pid
        {"a.json.tmp-" + own + "-5e6f", false, true},        // a save of this process
        {"a.json.tmp-" + parent + "-77", false, true},       // a live writer
        {"b.json.tmp-" + dead + "-1", false, true},          // another file's
        {"a.json.bak.tmp-" + dead + "-1", false, true},
        {"a.json.tmp-" + dead + "-zz", false, true},         // not a temporary's name
        {"a.json.tmp-" + dead, false, true},
    };
    for (const auto& c : cases) {
        // The stream is a temporary object closed at the end of this statement, so its write is
        // finished before the next line sets the time back.
        std::ofstream(d / c.name) << "copy";
        // For a name with our own pid, the pid alone cannot tell a current save from one by an
        // earlier process. The age decides: a file a year old predates this process.
        if (c.old) fs::last_write_time(d / c.name, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    }
    // This one save has to replace a.json and also clear the two stale temporaries, leaving the
    // other six planted files alone.
    ASSERT_TRUE(platform::write_private_file(p, "new"));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(d / c.name), c.kept) << c.name;
    EXPECT_EQ(*platform::read_file(p), "new");
}

// A database kept beside a stranger's link under a kept name with its
// journal: once the name is free both come back under it, the same files
// (moved, not copied); while anything still holds the name, nothing moves.
TEST(PrivateFile, TheFileKeptBesideANameComesBackWithItsCompanionsOnceTheNameIsFree) {
    const fs::path kept = "db.vokra-kept.sqlite";
    struct Case {
        const char* what;
        std::function<void(const fs::path& d)> plant;  // beside the kept files
        // The database and its journal move together or not at all. A link under db.sqlite-wal
        // alone is enough to hold both back, although db.sqlite itself is free, because a database
        // parted from its journal could lose data.
        bool moved;
    };
    const std::vector<Case> cases = {
        {"the name is free", [](const fs::path&) {}, true},
        {"the link is still there", [](const fs::path& d) { fs::create_symlink(d / "victim", d / "db.sqlite"); }, false},
        {"a link under a companion's name",
         [](const fs::path& d) { fs::create_symlink(d / "victim", d / "db.sqlite-wal"); }, false},
        {"the user's own file under the name",
         [](const fs::path& d) { ASSERT_TRUE(platform::write_private_file(d / "db.sqlite", "users")); }, false},
        {"the one beside has another name too",
         [&](const fs::path& d) { fs::create_hard_link(d / kept, d / "victim-2"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path d = fresh_dir("pf_take_back");
        ASSERT_TRUE(platform::write_private_file(d / "victim", "theirs"));
        ASSERT_TRUE(platform::write_private_file(d / kept, "ours"));
        ASSERT_TRUE(platform::write_private_file(d / (kept.string() + "-wal"), "journal"));
        // Runs after the kept files exist, since one case makes a hard link to the kept database.
        c.plant(d);
        struct stat before {};
        // The inode noted here identifies the file: a rename keeps it, while a copy made beside
        // the original would have another.
        ASSERT_EQ(::lstat((d / kept).c_str(), &before), 0);
        auto what = platform::take_back_own_file(d / "db.sqlite", {"-wal", "-shm"});
        struct stat now {};
        // lstat looks at the entry itself, so a planted link reports its own inode and is not
        // mistaken for the returned file. The inode is compared only if the call succeeded.
        const bool back = ::lstat((d / "db.sqlite").c_str(), &now) == 0 && now.st_ino == before.st_ino;
        EXPECT_EQ(back, c.moved) << what.value_or("nothing said");
        // symlink_status does not follow links, so this asks whether the name is still taken, not
        // whether a target exists. The kept name must be gone exactly when the file has moved.
        EXPECT_EQ(fs::exists(fs::symlink_status(d / kept)), !c.moved);
        if (c.moved) {
            EXPECT_EQ(*platform::read_file(d / "db.sqlite-wal"), "journal");
            // "-shm" was passed as a companion but never planted: a missing companion must neither
            // stop the move nor be created by it.
            EXPECT_FALSE(fs::exists(d / "db.sqlite-shm"));
            EXPECT_EQ(*platform::read_own_file(d / "db.sqlite"), "ours");
        } else {
            EXPECT_EQ(*platform::read_file(d / (kept.string() + "-wal")), "journal");
        }
        // Anything written through the planted link would have changed this file.
        EXPECT_EQ(*platform::read_file(d / "victim"), "theirs");
    }
}

// Where the kept file is (a later kept name, a name an earlier version gave
// it), what reads the store finds it and what opens the store brings it
// back; a file named like an earlier version's kept one that the store says
// is a record of its own is never taken.
TEST(PrivateFile, TheKeptFileIsFoundWhereverItWasKeptAndComesBackWhateverItIsCalled) {
    const auto theirs = [](const fs::path& d, const char* name) { fs::create_symlink(d / "victim", d / name); };
    const auto file = [](const fs::path& d, const char* name, const char* bytes) {
        // ASSERT_TRUE inside a lambda leaves only the lambda. A failed plant marks the test as
        // failed, but the case still runs on.
        ASSERT_TRUE(platform::write_private_file(d / name, bytes));
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path& d)> plant;
        bool earlier_taken;     // the store takes an earlier version's names
        bool name_held;         // the stranger's link still under store.json
        const char* read;       // what the store reads afterwards ("" none)
        std::vector<const char*> left;  // names still there, beside store.json
    };
    const std::vector<Case> cases = {
        {"the third kept name, the first two links gone",
         [&](const fs::path& d) { file(d, "store.vokra-kept-3.json", "ours"); }, true, false, "ours", {}},
        {"the third kept name while the name is held",
         [&](const fs::path& d) {
             theirs(d, "store.json");
             theirs(d, "store.vokra-kept.json");
             // No store.vokra-kept-2.json exists here, so the search must not stop at the first
             // number that is missing.
             file(d, "store.vokra-kept-3.json", "ours");
         },
         true, true, "ours", {"store.vokra-kept.json", "store.vokra-kept-3.json"}},
        {"an earlier version's -2", [&](const fs::path& d) { file(d, "store-2.json", "ours"); }, true, false, "ours", {}},
        {"an earlier version's -3 beside a link under -2",
         [&](const fs::path& d) {
             // The link under -2 is passed over and left in place, and the search goes on to -3.
             theirs(d, "store-2.json");
             file(d, "store-3.json", "ours");
         },
         true, false, "ours", {"store-2.json"}},
        {"an earlier version's -2 while the name is held",
         [&](const fs::path& d) {
             theirs(d, "store.json");
             // store.json is held, so the file cannot return to it. It moves from the earlier name
             // to store.vokra-kept.json, which is why that name is the one expected to remain.
             file(d, "store-2.json", "ours");
         },
         true, true, "ours", {"store.vokra-kept.json"}},
        {"a record of the store's own named like an earlier kept file",
         [&](const fs::path& d) { file(d, "store-2.json", "a record"); }, false, false, "", {"store-2.json"}},
        {"the same while the name is held",
         [&](const fs::path& d) {
             theirs(d, "store.json");
             file(d, "store-2.json", "a record");
         },
         false, true, "", {"store-2.json"}},
        {"this version's kept file before an earlier one's",
         [&](const fs::path& d) {
             // With both present, store.vokra-kept.json supplies the content, and the older file
             // stays as it is instead of being merged or deleted.
             file(d, "store-2.json", "older");
             file(d, "store.vokra-kept.json", "ours");
         },
         true, false, "ours", {"store-2.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path d = fresh_dir("pf_kept_anywhere");
        ASSERT_TRUE(platform::write_private_file(d / "victim", "theirs"));
        c.plant(d);
        // An empty EarlierKept accepts none of the earlier names, so store-2.json has to remain a
        // record of its own.
        const platform::EarlierKept earlier = c.earlier_taken ? platform::EarlierKept(platform::any_earlier_kept)
                                                              : platform::EarlierKept{};
        auto read = platform::read_own_file(d / "store.json", platform::TakeBack::yes, earlier);
        // A failed read and an empty file both become "" here; the cases that expect "" are those
        // where nothing may be found.
        EXPECT_EQ(read.value_or(""), c.read) << (read ? "" : read.error().message);
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(d / "store.json")), c.name_held);
        // *c.read is the first character of the expected text, which is zero for "". The file is
        // looked for under store.json only when something was to be found and the name was free.
        if (!c.name_held && *c.read) {
            EXPECT_EQ(*platform::read_file(d / "store.json"), c.read);
        }
        // The two skipped names are checked separately. The rest must match exactly, so a
        // forgotten temporary fails the case too.
        std::vector<std::string> there;
        for (const auto& e : fs::directory_iterator(d))
            if (e.path().filename() != "victim" && e.path().filename() != "store.json")
                there.push_back(e.path().filename().string());
        std::vector<std::string> left(c.left.begin(), c.left.end());
        // A directory is listed in no particular order, so both lists are sorted before they are
        // compared.
        std::sort(there.begin(), there.end());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(there, left);
        // A save goes where the read came from.
        ASSERT_TRUE(platform::write_private_file(d / "store.json", "saved"));
        // Asks for no taking back, so that the check looks at the save where it landed. Where the
        // name is held, that is the kept file and not the link's target.
        EXPECT_EQ(*platform::read_own_file(d / "store.json", platform::TakeBack::no), "saved");
        EXPECT_EQ(*platform::read_file(d / "victim"), "theirs");
    }
}

TEST(PrivateFile, KeptNamesAreTheirOwnAndNameWhatTheyWereKeptFor) {
    const struct {
        const char* name;
        int n;
        const char* kept;
    } names[] = {{"a/b.json", 1, "a/b.vokra-kept.json"},      {"a/b.json", 3, "a/b.vokra-kept-3.json"},
                 {"a/x.synk.json", 1, "a/x.synk.vokra-kept.json"}, {"a/eier", 2, "a/eier.vokra-kept-2"},
                 {"a/history.db", 1, "a/history.vokra-kept.db"}};
    // Each pair is checked in both directions. The mark goes before the last extension, so
    // x.synk.json becomes x.synk.vokra-kept.json, and at the end when there is none. Number 1 is
    // left unwritten, while 3 adds "-3".
    for (const auto& c : names) {
        EXPECT_EQ(platform::kept_name(c.name, c.n), fs::path(c.kept)) << c.name;
        EXPECT_EQ(platform::kept_for(c.kept), std::optional<fs::path>(c.name)) << c.kept;
    }
    // Near misses that kept_name would not produce: the first kept name has no number, so "-1" is
    // refused, as are a leading zero, a missing number, letters, and a mark with no name before
    // it.
    for (const char* not_kept : {"a/b.json", "a/b-2.json", "a/b.vokra-kept-1.json", "a/b.vokra-kept-02.json",
                                 "a/b.vokra-kept-x.json", "a/.vokra-kept.json", "a/b.vokra-kept-.json"})
        EXPECT_EQ(platform::kept_for(not_kept), std::nullopt) << not_kept;
}

// Written and read back beside a stranger's link or hard link under the name:
// the stranger's file is neither read nor written, the entry stays.
TEST(PrivateFile, AStoreBesideALinkIsWrittenAndReadInAFileOfItsOwn) {
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        const fs::path d = fresh_dir("pf_beside");
        ASSERT_TRUE(platform::write_private_file(d / "victim", "theirs"));
        if (hard) {
            fs::create_hard_link(d / "victim", d / "store.json");
        } else {
            fs::create_symlink(d / "victim", d / "store.json");
        }
        auto before = platform::read_own_file(d / "store.json");
        ASSERT_FALSE(before);
        // Before the first save the store must look absent, not unreadable, and the victim's
        // content must not be returned.
        EXPECT_EQ(before.error().code, ENOENT);
        ASSERT_TRUE(platform::write_private_file(d / "store.json", "ours"));
        EXPECT_EQ(*platform::read_own_file(d / "store.json"), "ours");
        EXPECT_EQ(*platform::read_file(d / "store.vokra-kept.json"), "ours");
        EXPECT_EQ(*platform::read_file(d / "victim"), "theirs");
        // A hard link is no symbolic link, so for that case the link count below does the
        // checking.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(d / "store.json")), !hard);
        // With the hard link, victim and store.json are two names of one file. Had the save
        // replaced store.json, the count would have dropped to 1. A symbolic link adds nothing to
        // it.
        EXPECT_EQ(fs::hard_link_count(d / "victim"), hard ? 2u : 1u);
    }
}

TEST(PrivateFile, CreatesOwnerOnlyFolders) {
    // Neither x nor y exists yet, so the call has to create the whole chain.
    auto d = fresh_dir("pf_dir") / "x" / "y";
    ASSERT_TRUE(platform::create_private_dir(d));
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Channel, ClosesWhenTheLastSenderGoesAndDrainsFirst) {
    auto [tx, rx] = platform::make_channel<int>();
    auto tx2 = tx;
    // Moving tx2 into the thread leaves the lambda's copy and tx as the two senders. The lambda's
    // goes when the thread has ended, so after the join only tx holds the channel open.
    std::thread t([s = std::move(tx2)]() mutable {
        s.send(1);
        s.send(2);
    });
    t.join();
    tx.reset();
    // Both values were queued before the last sender went, so they must still arrive in order;
    // only then does nullopt report the end.
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.closed());
}

TEST(Channel, ReceiveTimesOut) {
    auto [tx, rx] = platform::make_channel<int>();
    bool timed_out = false;
    // nullopt alone could also mean a closed channel. tx is still alive here, and the flag tells
    // the two apart.
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(2), &timed_out), std::nullopt);
    EXPECT_TRUE(timed_out);
    rx.close();
    EXPECT_FALSE(tx.send(3));
}

TEST(ManualClock, SleepersWakeWhenTimeIsAdvanced) {
    platform::ManualClock clock;
    auto start = clock.now();
    // Had time been advanced before this thread fell asleep, its 60 seconds would count from the
    // later time and the join would hang; hence the wait for a sleeper.
    std::thread t([&] { clock.sleep_for(std::chrono::seconds(60)); });
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(std::chrono::seconds(30));
    // Only 30 of the 60 seconds have passed, so the sleeper must not have been released.
    EXPECT_EQ(clock.sleepers(), 1);
    clock.advance(std::chrono::seconds(30));
    t.join();
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(60));
}

// A sleep towards a deadline ends at the deadline however the time moved
// before it began: a deadline passed meanwhile is no sleep at all.
TEST(ManualClock, ASleepUntilADeadlineEndsAtItEvenWhenTimeMovedBeforeItBegan) {
    platform::ManualClock clock;
    const auto deadline = clock.now() + std::chrono::milliseconds(300);
    clock.advance(std::chrono::milliseconds(310));
    clock.sleep_until(deadline);  // would hang if it slept from the later reading
    EXPECT_EQ(clock.sleeps_begun(), 0u);
    // The new deadline is 1300 ms after the start and the clock stands at 310, so 990 ms remain:
    // 989 leave the sleeper waiting and one more wakes it.
    std::thread t([&] { clock.sleep_until(deadline + std::chrono::seconds(1)); });
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(std::chrono::milliseconds(989));
    EXPECT_EQ(clock.sleepers(), 1) << "1 ms short of the deadline";
    clock.advance(std::chrono::milliseconds(1));
    t.join();
    EXPECT_EQ(clock.sleeps_begun(), 1u);

    platform::RealClock real;
    const auto start = std::chrono::steady_clock::now();
    real.sleep_until(start - std::chrono::hours(1));
    real.sleep_until(start + std::chrono::milliseconds(20));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(20));
    // A wide margin for a busy machine, yet far below the hour that a mishandled past deadline
    // might cost.
    EXPECT_LT(took, std::chrono::seconds(5));
}

// A stoppable sleep ends at its deadline or at the stop, whichever comes
// first, on both clocks.
TEST(Clock, AStoppableSleepEndsAtTheStop) {
    platform::ManualClock manual;
    platform::CancellationToken stop;
    // Starts as true, so the false expected after the first sleep can only have come from its
    // return value.
    bool stopped = true;
    std::thread t([&] { stopped = manual.sleep_for(std::chrono::seconds(10), stop); });
    while (manual.sleepers() == 0) std::this_thread::yield();
    manual.advance(std::chrono::seconds(10));
    t.join();
    EXPECT_FALSE(stopped) << "the deadline came first";
    // A new thread may be assigned only because the old one was joined; assigning over a joinable
    // thread ends the program.
    t = std::thread([&] { stopped = manual.sleep_for(std::chrono::seconds(10), stop); });
    while (manual.sleepers() == 0) std::this_thread::yield();
    stop.cancel();
    t.join();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(manual.sleep_for(std::chrono::hours(1), stop)) << "an earlier stop returns at once";

    platform::RealClock real;
    platform::CancellationToken later;
    const auto start = std::chrono::steady_clock::now();
    // The cancel may come before or during the sleep, and either way the hour must be cut short.
    std::thread canceller([&] { later.cancel(); });
    EXPECT_TRUE(real.sleep_for(std::chrono::hours(1), later));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(real.sleep_for(std::chrono::milliseconds(1), platform::CancellationToken{}));
}

}  // namespace
