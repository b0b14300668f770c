// Keeping a damaged file aside and writing what was read in its place, when
// several readers find it damaged at once.
#include "platform/base/damaged_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "platform/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace damaged = platform::damaged;

std::vector<fs::path> asides(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".korrupt-") != std::string::npos) out.push_back(e.path());
    return out;
}

struct DamagedFile : testing::Test {
    platform::testing::TempDir dir;
    fs::path file = dir.path() / "liste.json";
    const std::string bytes = "[\"en\",\"to\",\"tr";
    void SetUp() override {
        damaged::reset_for_tests();
        ASSERT_TRUE(platform::write_private_file(file, bytes));
    }
    void TearDown() override { damaged::reset_for_tests(); }
};

// Readers that read the damaged bytes before any of them repaired: one copy
// kept aside (the damaged bytes), one write, one report, the same for each;
// with and without the bytes read handed over, and with the file gone when
// nothing of it read.
TEST_F(DamagedFile, ReadersThatFoundItDamagedAtOnceKeepOneCopyAndTellOnce) {
    const struct {
        const char* what;
        bool give_found;
        std::optional<std::string> text;
    } cases[] = {
        {"the bytes read given", true, "[\"en\",\"to\"]"},
        {"no bytes given", false, "[\"en\",\"to\"]"},
        {"nothing read", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& a : asides(dir.path())) fs::remove(a);
        damaged::reset_for_tests();
        ASSERT_TRUE(platform::write_private_file(file, bytes));
        constexpr int kReaders = 8;
        std::barrier all_read(kReaders);
        std::vector<std::expected<damaged::Report, platform::FileError>> got(kReaders,
                                                                             std::unexpected(platform::FileError{}));
        std::vector<std::thread> readers;
        for (int i = 0; i < kReaders; ++i)
            readers.emplace_back([&, i] {
                const std::string read = *platform::read_file(file);
                all_read.arrive_and_wait();
                got[i] = damaged::repair(file, "ordliste", 2, c.text,
                                         c.give_found ? std::optional<std::string_view>(read) : std::nullopt);
            });
        for (auto& t : readers) t.join();
        const auto kept = asides(dir.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(platform::read_file(kept[0]).value_or("<none>"), bytes) << "the damaged bytes, not a repaired file";
        EXPECT_EQ(damaged::reports().size(), 1u);
        for (const auto& r : got) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->kept_as, kept[0]);
        }
        if (c.text)
            EXPECT_EQ(platform::read_file(file).value_or("<none>"), *c.text);
        else
            EXPECT_FALSE(fs::exists(file));
    }
}

// A reader that found the file damaged, slower than another's repair and a
// change made after it: the change is neither kept aside nor written over.
TEST_F(DamagedFile, AReaderLateForTheRepairLeavesAChangeMadeSinceAlone) {
    const std::string read = *platform::read_file(file);
    ASSERT_TRUE(damaged::repair(file, "ordliste", 2, std::string("[\"en\",\"to\"]"), read));
    ASSERT_TRUE(platform::write_private_file(file, "[\"en\",\"to\",\"nytt\"]"));
    const auto late = damaged::repair(file, "ordliste", 2, std::string("[\"en\",\"to\"]"), read);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, EAGAIN);
    EXPECT_EQ(platform::read_file(file).value_or("<none>"), "[\"en\",\"to\",\"nytt\"]");
    EXPECT_EQ(asides(dir.path()).size(), 1u);
    EXPECT_EQ(damaged::reports().size(), 1u);
}

// Another process of the program that found the file damaged too and
// repaired it first: this one's repair finds the file changed since it read
// it and leaves it alone (no second copy, nothing written over).
TEST_F(DamagedFile, AnotherProcesssRepairIsNotDoneAgain) {
    const std::string read = *platform::read_file(file);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto r = damaged::repair(file, "ordliste", 2, std::string("[\"en\",\"to\"]"), read);
        ::_exit(r ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto here = damaged::repair(file, "ordliste", 2, std::string("[\"en\",\"to\"]"), read);
    ASSERT_FALSE(here);
    EXPECT_EQ(here.error().code, EAGAIN);
    EXPECT_EQ(asides(dir.path()).size(), 1u);
    EXPECT_EQ(platform::read_file(file).value_or("<none>"), "[\"en\",\"to\"]");
}

// A file left damaged where it is and kept once, by readers at once.
TEST_F(DamagedFile, KeepOnceFromReadersAtOnceKeepsOneCopy) {
    constexpr int kReaders = 8;
    std::barrier all(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            all.arrive_and_wait();
            EXPECT_TRUE(damaged::keep_once(file, 1'700'000'000));
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(asides(dir.path()).size(), 1u);
}

}  // namespace
