// Names of the takes in the recordings folder and the in-use set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/testing/temp_dir.h"
#include "recordings/in_use.h"
#include "recordings/take_name.h"

namespace recordings {
namespace {

// Names are built and read back at both ends of the range, 0 and 9223372036854775807, so a take at
// second 0 must stay distinct from a name that fails to parse.
TEST(TakeNames, BuildAndParse) {
    EXPECT_EQ(take_name(1772712000), "orvik-1772712000.wav");
    EXPECT_EQ(parse_take_name(take_name(0)), 0);
    EXPECT_EQ(parse_take_name(take_name(9223372036854775807)), 9223372036854775807);
    // Near misses that must be refused: no digits, a sign, other letter case, extra text around
    // the number or the ending, a digit outside ASCII, and a number one above the signed 64-bit
    // maximum, which has to fail instead of wrapping.
    const char* const not_takes[] = {
        "orvik-.wav",          "orvik-12-venter.wav", "orvik--5.wav",       "orvik-+5.wav",
        "orvik-5.WAV",         "orvik-5.wav.partial", "Orvik-5.wav",        "orvik-9223372036854775808.wav",
        "orvik-file-12.wav",   "x-orvik-5.wav",       "orvik- 5.wav",       "orvik-٥.wav",
    };
    for (const char* name : not_takes) EXPECT_FALSE(parse_take_name(name)) << name;
}

TEST(TakeNames, PlainNames) {
    // The explicit length 3 keeps the NUL inside the string; without it the row would hold just
    // "a", a plain name. Dots alone refuse only the exact names "." and "..", so "..wav" passes.
    const std::pair<std::string, bool> rows[] = {
        {"orvik-1.wav", true}, {"..wav", true},  {"", false},        {".", false},
        {"..", false},         {"a/b", false},   {"/abs.wav", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& [name, plain] : rows) {
        EXPECT_EQ(is_plain_file_name(name), plain) << name;
        EXPECT_EQ(recording_path("/r", name).has_value(), plain) << name;
    }
}

TEST(TakeFiles, CollisionsMoveToTheNextFreeSecond) {
    platform::testing::TempDir dir("takes");
    std::ofstream(dir.path() / take_name(100)) << "older take";
    std::ofstream(dir.path() / take_name(101)) << "older take";
    auto a = create_take(dir.path(), 100);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->file_name, take_name(102));
    EXPECT_TRUE(is_in_use(a->file_name));
    struct stat st {};
    ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The first take now occupies 102, so asking for that second moves on to 103.
    auto b = create_take(dir.path(), 102);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->file_name, take_name(103));
    a->hold.release();
    EXPECT_FALSE(is_in_use(a->file_name));
    EXPECT_FALSE(create_take(dir.path() / "missing", 5));
}

TEST(InUseSet, RegistrationsCountAndGuardRemoval) {
    platform::testing::TempDir dir("in-use");
    const std::string name = "orvik-42.wav";
    std::ofstream(dir.path() / name) << "x";
    {
        InUse first(name);
        InUse second(name);
        // The move carries the registration of second along, so releasing first leaves one of two
        // and the name stays in use until the block ends.
        InUse moved = std::move(second);
        EXPECT_EQ(*remove_unless_in_use(dir.path(), name), Removal::in_use);
        first.release();
        EXPECT_TRUE(is_in_use(name));
    }
    EXPECT_FALSE(is_in_use(name));
    EXPECT_EQ(*remove_unless_in_use(dir.path(), name), Removal::removed);
    EXPECT_EQ(*remove_unless_in_use(dir.path(), name), Removal::missing);
    // A directory under the name makes the removal an error, unlike a missing file, which is an
    // ordinary answer.
    std::filesystem::create_directory(dir.path() / name);
    EXPECT_FALSE(remove_unless_in_use(dir.path(), name));
}

}  // namespace
}  // namespace recordings
