/*
 * Exercises a store of JSON values kept in one file, on a real temporary folder but with a clock
 * moved by hand and a file layer that can be told to fail. The fixture gives both to the stores it
 * opens, so save and retry delays pass when a test advances the clock. The usual path is to change
 * a value, take the generation, advance the clock and ask wait_saved whether that generation
 * reached the disk. A 5 ms limit there shows that no save happened, while limits in seconds leave
 * the saver time to work.
 */
#include "platform/shell/json_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::FaultyFileLayer;
using platform::ManualClock;
using platform::shell::JsonStore;
using platform::shell::StoreOptions;
using platform::shell::StoreRegistry;

namespace {

void put(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Needs a file that can be read: the result is dereferenced unchecked.
std::string on_disk(const fs::path& p) { return *platform::read_file(p); }

// Finds the copies of damaged files by the marker in their names. Directory order is unspecified,
// so callers rely on there being exactly one.
std::vector<fs::path> aside_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().find(".korrupt-") != std::string::npos) out.push_back(e.path());
    }
    return out;
}

struct StoreFixture : testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FaultyFileLayer> files = std::make_shared<FaultyFileLayer>();
    // Must stay above dir and file: members are initialised in declaration order, and both paths
    // are derived from this folder.
    platform::testing::TempDir scratch{"store"};
    fs::path dir = scratch.path();
    fs::path file = dir / "store.json";

    StoreOptions options() const {
        StoreOptions o;
        o.data_dir = dir;
        o.clock = clock;
        o.files = files;
        // The clock steps in the tests are counted from these three delays: 200 ms of quiet before
        // a save, 1000 ms at most after the first change, and 5000 ms before a failed save is
        // tried again.
        o.save_delay = 200ms;
        o.max_save_delay = 1000ms;
        o.retry_delay = 5000ms;
        return o;
    }
    std::shared_ptr<JsonStore> open() {
        auto s = JsonStore::open("store.json", options());
        EXPECT_TRUE(s) << s.error().message;
        return *s;
    }
};

TEST_F(StoreFixture, SavesOwnerOnlyAfterTheDelay) {
    auto store = open();
    EXPECT_FALSE(store->get("a"));
    store->set("a", {{"x", 1}});
    // Taken after the set, so that it stands for that change; waiting on an earlier generation
    // could succeed without it.
    auto gen = store->generation();
    clock->advance(199ms);
    EXPECT_FALSE(store->wait_saved(gen, 5ms));
    EXPECT_FALSE(fs::exists(file));
    clock->advance(1ms);
    ASSERT_TRUE(store->wait_saved(gen, 2s));
    EXPECT_EQ(json::parse(on_disk(file)), json({{"a", {{"x", 1}}}}));
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; 0600 is read and write for the owner and nothing for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each change moves the save on, but never past the longest delay.
TEST_F(StoreFixture, OpeningRemovesTheTemporariesOfGoneWriters) {
    long pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    // Linux hands out process ids below pid_max, so pid_max + 1 cannot belong to a running process
    // and the writer named here is certainly gone.
    const fs::path left = dir / ("store.json.tmp-" + std::to_string(pid_max + 1) + "-9f");
    put(left, "{}");
    auto store = open();
    EXPECT_FALSE(fs::exists(left));
}

TEST_F(StoreFixture, DebouncesChangesUpToTheLongestDelay) {
    auto store = open();
    // Changes fall at 0, 150, ... 750 ms. Each gap is shorter than the 200 ms delay, so the save
    // keeps moving and the loop ends at 900 ms with nothing written.
    for (int i = 0; i < 6; ++i) {
        store->set("n", i);
        clock->advance(150ms);
    }
    // 900 ms after the first change, 150 ms after the last: not yet.
    EXPECT_FALSE(store->wait_saved(store->generation(), 5ms));
    // Made at 900 ms, this change alone would put the save at 1100 ms; the longest delay, counted
    // from the first change, brings it to 1000 ms.
    store->set("n", 6);
    clock->advance(100ms);  // 1000 ms after the first change
    ASSERT_TRUE(store->wait_saved(store->generation(), 2s));
    EXPECT_EQ(json::parse(on_disk(file))["n"], 6);
}

TEST_F(StoreFixture, ReopeningReadsTheSavedFileAndLaterDuplicateKeysWin) {
    put(file, R"({"a": 1, "b": {"k": 1, "k": 2}, "a": 3})");
    auto store = open();
    EXPECT_EQ(store->get("a"), json(3));
    EXPECT_EQ(store->get("b"), json({{"k", 2}}));
    store->set("c", "é");
    store.reset();  // closing saves what is unsaved
    auto again = open();
    EXPECT_EQ(again->snapshot(), json({{"a", 3}, {"b", {{"k", 2}}}, {"c", "é"}}));
    // The result tells whether the key was there, so the second removal gives false.
    EXPECT_TRUE(again->remove("a"));
    EXPECT_FALSE(again->remove("a"));
}

// Text that is not valid UTF-8 (a device name, say) is saved with U+FFFD in
// its place, by the saver and by closing, and the file reads again.
TEST_F(StoreFixture, InvalidUtf8IsSavedReplaced) {
    auto store = open();
    // The literal is split because a hex escape takes every hex digit that follows, and the "c"
    // would be read as part of it. In UTF-8, E9 starts a three-byte character, so "c" after it
    // makes the text invalid.
    store->set("mic", "USB \xe9" "cho");
    auto gen = store->generation();
    clock->advance(200ms);
    ASSERT_TRUE(store->wait_saved(gen, 10s));
    EXPECT_EQ(json::parse(on_disk(file))["mic"], "USB \xef\xbf\xbd" "cho");
    // The clock is not advanced after this change, so it is closing that has to replace the bad
    // byte.
    store->set("mic2", std::string("\xff"));
    store.reset();
    EXPECT_EQ(open()->get("mic2"), json("\xef\xbf\xbd"));
}

// A damaged file gives an empty store, and is kept byte for byte beside it.
TEST_F(StoreFixture, DamagedFilesAreMovedAsideBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        // A std::string with an explicit length, because the binary case contains NUL bytes at
        // which a C string would end.
        std::string bytes;
    } cases[] = {
        {"truncated", R"({"settings": {"audio_feedback": tr)"},
        {"empty", ""},
        {"array", R"([1, 2, 3])"},
        {"string", R"("settings")"},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\xff\xfe", 12)},
        {"bad utf-8", "{\"a\": \"\xc3\x28\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock stands still through the loop, so the copies of two cases would get the same
        // name; a fresh folder keeps them apart.
        fs::remove_all(dir);
        fs::create_directories(dir);
        put(file, c.bytes);
        platform::testing::LogCapture logs;
        auto store = open();
        EXPECT_EQ(store->snapshot(), json::object());
        auto aside = aside_files(dir);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(store->moved_aside(), aside[0]);
        EXPECT_EQ(aside[0].filename().string(), "store.json.korrupt-20231114T221320Z");
        EXPECT_EQ(on_disk(aside[0]), c.bytes);
        EXPECT_TRUE(logs.has("moved it aside to"));
        store->set("k", 1);
        ASSERT_TRUE(store->save());
        EXPECT_EQ(on_disk(aside[0]), c.bytes);
        EXPECT_EQ(json::parse(on_disk(file)), json({{"k", 1}}));
    }
}

TEST_F(StoreFixture, AnUnreadableFileIsMovedAsideToo) {
    fs::create_directories(file);  // reading a folder fails
    auto store = open();
    // The folder itself is renamed, which frees the path for the save below.
    EXPECT_EQ(aside_files(dir).size(), 1u);
    store->set("k", 1);
    EXPECT_TRUE(store->save());
}

TEST_F(StoreFixture, AFileThatCannotBeMovedAsideIsNeverOverwritten) {
    put(file, "{broken");
    // The first rename is the one that would move the damaged file aside, so opening has to go on
    // with the file still in place.
    files->fail(FaultyFileLayer::Step::rename, 1, EACCES);
    platform::testing::LogCapture logs;
    auto store = open();
    EXPECT_TRUE(logs.has("will not be overwritten"));
    store->set("k", 1);
    EXPECT_FALSE(store->save());
    // Ten seconds cover both the save delay and the 5 s retry delay, so a later automatic attempt
    // would show up here as well.
    clock->advance(10s);
    EXPECT_FALSE(store->wait_saved(store->generation(), 5ms));
    EXPECT_EQ(on_disk(file), "{broken");
    EXPECT_EQ(store->get("k"), json(1));
}

// A save that fails at any step keeps the old file and is tried again later.
TEST_F(StoreFixture, FailedSavesKeepTheOldFileAndAreRetried) {
    for (auto step : {FaultyFileLayer::Step::open, FaultyFileLayer::Step::write, FaultyFileLayer::Step::fsync,
                      FaultyFileLayer::Step::close, FaultyFileLayer::Step::rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        put(file, R"({"v":"old"})");
        auto store = open();
        // Set after opening, so that the fault hits the save and not the reading of the old file.
        files->fail(step, 1, EIO);
        store->set("v", "new");
        auto gen = store->generation();
        EXPECT_FALSE(store->save());
        EXPECT_EQ(json::parse(on_disk(file))["v"], "old");
        // The 200 ms save delay has long passed here; after a failure the 5000 ms retry delay
        // decides, and 4999 ms is one short of it.
        clock->advance(4999ms);
        EXPECT_FALSE(store->wait_saved(gen, 5ms));
        clock->advance(1ms);
        ASSERT_TRUE(store->wait_saved(gen, 2s));
        EXPECT_EQ(json::parse(on_disk(file))["v"], "new");
        files->clear();
    }
}

TEST(StoreRegistry, OneStorePerPath) {
    platform::testing::TempDir scratch{"store-registry"};
    const fs::path& dir = scratch.path();
    StoreOptions o;
    o.data_dir = dir;
    StoreRegistry registry(o);
    auto a = registry.open("s.json");
    // A relative name is taken from data_dir, and "./" is normalised away, so both spellings must
    // give the same store object.
    auto b = registry.open(dir / "./s.json");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ((*a)->path(), dir / "s.json");

    // Without a data folder there is nothing to resolve a relative name against, so opening fails.
    StoreRegistry no_folder;
    EXPECT_FALSE(no_folder.open("s.json"));
    EXPECT_FALSE(no_folder.open(""));
}

}  // namespace
