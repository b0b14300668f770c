/*
 * Checks how a marker file and a Data folder beside the program decide whether it runs in portable
 * mode. Each case builds its own temporary folder and passes a fake environment, so the variable
 * that decide sets never reaches the test process. The results are the data folder, the messages
 * and what is left on disk, and all three are compared. The last test uses the process-wide
 * decision instead, where the order of the calls matters.
 */
#include "portable/portable.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/private_file.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::system::FakeEnvironment;

// Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
// statement, so the file is complete when decide reads it.
void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

struct MarkerCase {
    const char* what;
    std::optional<std::string> marker;  // absent: no marker file
    bool data_exists;
    bool portable;
    bool upgraded;
};

// A marker that starts with the magic text, after optional blanks, is enough on its own. Any other
// marker counts only when the Data folder is already there, and is then rewritten. Case matters,
// and an invalid byte anywhere spoils even a correct beginning, as the two \xff cases with and
// without data show.
TEST(Portable, DecisionFromMarkerAndDataFolder) {
    const MarkerCase cases[] = {
        {"magic", "Orvik Portable Mode", false, true, false},
        {"blanks and newline", "  \tOrvik Portable Mode\n", true, true, false},
        {"text after magic", "Orvik Portable Mode v2 (usb)", false, true, false},
        {"empty marker with data", "", true, true, true},
        {"other text with data", "portable please", true, true, true},
        {"invalid bytes with data", "\xff\xfe", true, true, true},
        {"magic then invalid bytes with data", "Orvik Portable Mode\xff", true, true, true},
        {"magic then invalid bytes without data", "Orvik Portable Mode\xff", false, false, false},
        {"empty marker without data", "", false, false, false},
        {"wrong case without data", "orvik portable mode", false, false, false},
        {"no marker with data", std::nullopt, true, false, false},
        {"no marker", std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path marker = dir.path() / "portable", data = dir.path() / "Data";
        if (c.marker) put(marker, *c.marker);
        if (c.data_exists) fs::create_directory(data);
        FakeEnvironment env;

        // The program file itself is never created; only its folder matters.
        auto d = portable::decide(dir.path() / "vokra", env);

        EXPECT_EQ(d.data_dir.has_value(), c.portable);
        // Data is created when portable mode is on, and a negative decision must not leave a new
        // folder behind.
        EXPECT_EQ(fs::exists(data), c.portable || c.data_exists);
        // Position 0 means the upgrade note comes first. A missing note gives npos, which is also
        // unequal to 0.
        EXPECT_EQ(d.messages.find("[portable] upgrading legacy empty marker to magic string\n") == 0, c.upgraded);
        if (c.marker) {
            auto now = platform::read_file(marker);
            // Only an upgrade rewrites the marker. A valid one keeps its blanks and trailing text
            // byte for byte.
            EXPECT_EQ(*now, c.upgraded ? std::string(portable::kMagic) : *c.marker);
        }
        if (c.portable) {
            EXPECT_EQ(*d.data_dir, data);
            // Owner-only access is required of a folder that decide creates. One that was already
            // there is not checked, since its mode comes from the test.
            if (!c.data_exists) { EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all); }
            EXPECT_EQ(env.get("HF_HOME"), (data / "huggingface").string());
            EXPECT_TRUE(d.messages.ends_with("[portable] data dir: " + data.string() + "\n[portable] Hugging Face home: " +
                                             (data / "huggingface").string() + "\n"))
                << d.messages;
        } else {
            EXPECT_EQ(d.messages, "");
            EXPECT_FALSE(env.get("HF_HOME").has_value());
        }
    }
}

// The first run replaces the empty marker with the magic text, so the second finds a valid one and
// its messages begin with the data folder.
TEST(Portable, UpgradedMarkerIsQuietNextRun) {
    test::TempDir dir;
    put(dir.path() / "portable", "");
    fs::create_directory(dir.path() / "Data");
    FakeEnvironment env;
    ASSERT_TRUE(portable::decide(dir.path() / "vokra", env).messages.starts_with("[portable] upgrading"));
    auto again = portable::decide(dir.path() / "vokra", env);
    EXPECT_TRUE(again.data_dir.has_value());
    EXPECT_TRUE(again.messages.starts_with("[portable] data dir: ")) << again.messages;
}

// Three ways to end up without a folder: the name Data is taken by a file, the program's path is
// unknown, or the path is a bare name with no parent folder.
TEST(Portable, OffWhenDataCannotBeAFolder) {
    test::TempDir dir;
    put(dir.path() / "portable", "Orvik Portable Mode");
    put(dir.path() / "Data", "a file, not a folder");
    FakeEnvironment env;
    EXPECT_FALSE(portable::decide(dir.path() / "vokra", env).data_dir.has_value());
    EXPECT_FALSE(portable::decide(std::nullopt, env).data_dir.has_value());
    EXPECT_FALSE(portable::decide(fs::path("vokra"), env).data_dir.has_value());
}

TEST(Portable, ProcessDecisionIsMadeOnce) {
    EXPECT_FALSE(portable::is_portable());  // before the decision
    const auto& first = portable::portable_data_dir();
    EXPECT_FALSE(first.has_value());  // no marker beside the test program
    // Equal addresses show that both calls return the same stored object. This needs `first` to be
    // a reference, as a copy would have its own address.
    EXPECT_EQ(&first, &portable::portable_data_dir());
    EXPECT_FALSE(portable::is_portable());
}

}  // namespace
