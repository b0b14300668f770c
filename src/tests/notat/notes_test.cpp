// The note store and the Notes window's commands, on a private data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/base/channel.h"
#include "platform/base/private_file.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "sorvi/notat/commands.h"
#include "sorvi/notat/notat.h"
#include "sorvi/notat/synk.h"

namespace fs = std::filesystem;
using namespace sorvi::notat;
using namespace std::chrono_literals;

namespace {

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const fs::path& p) {
    auto t = platform::read_file(p);
    return t ? *t : std::string("<missing>");
}
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(NoteFiles, OwnerFolderRule) {
    const fs::path d = "/data";
    const std::string hashed_len = std::string(64, 'x');
    struct Case {
        std::optional<std::string> owner;
        bool plain;
    } cases[] = {
        {std::nullopt, false}, {"", false}, {std::string(64, 'a'), true}, {"abc-123-DEF", true},
        {std::string(65, 'a'), false}, {"a_b", false}, {"a.b", false}, {"a:b", false}, {"bjørn", false},
        // The mend: an account id that reads "uten-konto" gets a folder of its own.
        {"uten-konto", false},
    };
    for (const auto& c : cases) {
        auto got = notes_dir(d, c.owner).filename().string();
        if (!c.owner || c.owner->empty()) {
            EXPECT_EQ(got, "uten-konto");
        } else if (c.plain) {
            EXPECT_EQ(got, *c.owner);
        } else {
            EXPECT_EQ(got.size(), 64u) << *c.owner;
            EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos);
        }
    }
    // SHA-256 of "uten-konto", worked out apart.
    EXPECT_NE(notes_dir(d, std::string("uten-konto")), notes_dir(d, std::nullopt));
    EXPECT_EQ(notes_dir(d, std::string("a_b")).parent_path(), d / "notater");
}

TEST(NoteFiles, IdRule) {
    EXPECT_FALSE(is_valid_note_id(""));
    EXPECT_FALSE(is_valid_note_id(std::string(65, 'a')));
    EXPECT_TRUE(is_valid_note_id(std::string(60, 'a') + "-_Z9"));
    for (const char* bad : {"a.b", "a/b", "a b", "bjørn"}) EXPECT_FALSE(is_valid_note_id(bad)) << bad;
}

TEST(NoteFiles, ReadingRules) {
    platform::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    struct Case {
        const char* text;
        bool reads;
    } cases[] = {
        {R"({"id":"abc","tekst":"t","opprettet":1,"endret":2})", true},
        {" \n{\"endret\":2,\"x\":[1],\"tekst\":\"t\",\"id\":\"abc\",\"opprettet\":-1}\r\n", true},
        {R"(["abc","t",1,2])", true},
        // A damaged note (a key twice, a time that is no whole number, lost or
        // out of range, bytes after it) keeps its text; one of another id is
        // not this note.
        {R"({"id":"abc","tekst":"t","opprettet":1,"endret":2,"endret":3})", true},
        {R"({"id":"abc","tekst":"t","opprettet":1,"endret":1.5})", true},
        {R"({"id":"abc","tekst":"t","opprettet":1,"endret":1e3})", true},
        {R"({"id":"abc","tekst":"t","opprettet":1,"endret":2} x)", true},
        {R"({"id":"abc","tekst":"t","opprettet":1})", true},
        {R"({"id":"abc","tekst":"t","opprettet":1,"endret":9223372036854775808})", true},
        {R"({"id":"abd","tekst":"t","opprettet":1,"endret":2})", false},
    };
    for (const auto& c : cases) {
        put(dir / "n" / "abc.json", c.text);
        EXPECT_EQ(read_note(dir, "abc").has_value(), c.reads) << c.text;
        EXPECT_EQ(list_notes(dir).size(), c.reads ? 1u : 0u) << c.text;
    }
    // A note stored under another id is still removed by its file's name.
    EXPECT_TRUE(delete_note(dir, "abc"));
    EXPECT_FALSE(fs::exists(dir / "n" / "abc.json"));
}

TEST(NoteFiles, WritingFormatModesAndLeftovers) {
    platform::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "notater" / "uten-konto";
    Notat n{"id1", std::string("a\"\\\b\t\n\f\r\x01\x7f") + "æ", -5, 7};
    ASSERT_TRUE(write_note(dir, n));
    EXPECT_EQ(slurp(dir / "n" / "id1.json"),
              "{\"id\":\"id1\",\"tekst\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f\xc3\xa6\",\"opprettet\":-5,\"endret\":7}");
    EXPECT_EQ(mode_of(dir / "n" / "id1.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "n"), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "notater"), 0700u);
    EXPECT_EQ(read_note(dir, "id1"), n);

    ::chmod((dir / "n").c_str(), 0755);
    put(dir / "n" / "id1.json.tmp", "half");
    n.tekst = "ny";
    ASSERT_TRUE(write_note(dir, n));
    EXPECT_EQ(mode_of(dir / "n"), 0700u);
    ASSERT_EQ(list_notes(dir).size(), 1u);
    EXPECT_EQ(list_notes(dir)[0].tekst, "ny");

    // Through a symbolic link: written, the link's target keeps its mode.
    const fs::path other = tmp.path() / "elsewhere";
    fs::create_directories(other);
    ::chmod(other.c_str(), 0750);
    const fs::path linked = tmp.path() / "linked";
    fs::create_directories(linked);
    fs::create_directory_symlink(other, linked / "n");
    ASSERT_TRUE(write_note(linked, n));
    EXPECT_TRUE(fs::exists(other / "id1.json"));
    EXPECT_EQ(mode_of(other), 0750u);

    EXPECT_EQ(write_note(dir, Notat{"a/b", "", 0, 0}).error(), "ugyldig_id");
    EXPECT_EQ(delete_note(dir, "a/b").error(), "ugyldig_id");
    EXPECT_TRUE(delete_note(dir, "never"));

    // Every name the note may be kept under a link elsewhere: answered as
    // the code the page words, its path in the log, nothing written through.
    platform::testing::LogCapture logs;
    const fs::path named = dir / "n" / "held.json";
    std::vector<fs::path> names{named};
    for (int k = 1; k <= platform::kKeptNames; ++k) names.push_back(platform::kept_name(named, k));
    for (std::size_t i = 0; i < names.size(); ++i) fs::create_symlink(other / ("held-" + std::to_string(i)), names[i]);
    EXPECT_EQ(write_note(dir, Notat{"held", "x", 1, 1}).error(), "lagre_lenker");
    EXPECT_TRUE(logs.has("Notater: " + named.string() + " could not be written")) << named;
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_FALSE(fs::exists(other / ("held-" + std::to_string(i))));
}

TEST(NoteFiles, ListOrderAndEntries) {
    platform::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    ASSERT_TRUE(write_note(dir, {"b", "x", 10, 99}));
    ASSERT_TRUE(write_note(dir, {"a", "x", 10, 1}));
    ASSERT_TRUE(write_note(dir, {"ab", "x", 10, 1}));
    ASSERT_TRUE(write_note(dir, {"new", "x", 20, 20}));
    std::vector<std::string> ids;
    for (const auto& n : list_notes(dir)) ids.push_back(n.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "a", "ab", "b"}));

    struct Case {
        std::string tekst, tittel, utdrag;
    } cases[] = {
        {" \n\t ", "", ""},
        {"  Hei  \r\nverden\n\n  igjen  ", "Hei", "verden igjen"},
        {std::string(200, 'x'), std::string(120, 'x'), ""},
        {"tittel\n" + std::string(100, 'y') + " " + std::string(100, 'z'), "tittel",
         std::string(100, 'y') + " " + std::string(59, 'z')},
        {"å" + std::string(130, 'b'), "å" + std::string(119, 'b'), ""},
    };
    for (const auto& c : cases) {
        auto k = NotatKort::from_notat({"i", c.tekst, 1, 2});
        EXPECT_EQ(k.tittel, c.tittel) << c.tekst;
        EXPECT_EQ(k.utdrag, c.utdrag) << c.tekst;
    }
}

// ---- commands ----

class NoteCommands : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_default_clock(clock);
        synk::reset_wake_for_tests();
        auto [tx, rx] = platform::make_channel<bool>();
        synk::install_wake(tx);
        wakes = rx;
        app.data_dir = [this]() -> std::expected<fs::path, std::string> { return tmp.path(); };
    }
    void TearDown() override {
        synk::reset_wake_for_tests();
        set_file_layer(nullptr);
        platform::set_default_clock(old);
    }
    fs::path dir() const { return tmp.path() / "notater" / "uten-konto"; }
    std::vector<bool> taken_wakes() {
        std::vector<bool> out;
        while (auto w = wakes.try_recv()) out.push_back(*w);
        return out;
    }
    std::int64_t now() const { return to_ms(clock->system_now()); }

    platform::testing::TempDir tmp;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::Clock> old = platform::default_clock();
    platform::Receiver<bool> wakes;
    NotesApp app;
};

TEST_F(NoteCommands, NewNotesAreEmptyStoredAndNotWoken) {
    auto a = sorvi_notat_ny(app), b = sorvi_notat_ny(app);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
    EXPECT_EQ(a->id.size(), 18u);
    EXPECT_EQ(a->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a->opprettet, now());
    EXPECT_EQ(a->endret, now());
    auto list = sorvi_notat_liste(app);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].tittel, "");
    EXPECT_EQ((*list)[0].utdrag, "");
    EXPECT_TRUE(taken_wakes().empty());
}

TEST_F(NoteCommands, SaveKeepsTimesInOrder) {
    const std::string limit(400'000, 'x');
    std::string multibyte;
    for (int i = 0; i < 400'000; ++i) multibyte += "ø";
    EXPECT_TRUE(sorvi_notat_lagre(app, "big", multibyte));
    EXPECT_EQ(sorvi_notat_lagre(app, "big2", limit + "x").error(), "for_langt");
    EXPECT_FALSE(fs::exists(dir() / "n" / "big2.json"));

    auto first = sorvi_notat_lagre(app, "n1", "hei");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opprettet, now());
    EXPECT_EQ(first->endret, now());
    taken_wakes();
    clock->advance(5s);
    auto same = sorvi_notat_lagre(app, "n1", "hei");
    EXPECT_EQ(same->endret, first->endret);
    EXPECT_EQ(taken_wakes(), std::vector<bool>{true});

    // The clock set back an hour: one past the stored time.
    clock->jump_wall(-1h);
    auto back = sorvi_notat_lagre(app, "n1", "hei igjen");
    EXPECT_EQ(back->endret, first->endret + 1);
    EXPECT_EQ(back->opprettet, first->opprettet);
    clock->jump_wall(1h);

    // An id with a tombstone but no file: later than the tombstone.
    const std::int64_t t = now() + 10'000;
    ASSERT_TRUE(synk::write_tombstones(dir(), {{"gone", t}}));
    auto revived = sorvi_notat_lagre(app, "gone", "tilbake");
    EXPECT_EQ(revived->opprettet, now());
    EXPECT_EQ(revived->endret, t + 1);
    EXPECT_EQ(synk::read_tombstones(dir()).at("gone"), t);

    EXPECT_EQ(sorvi_notat_lagre(app, "a/b", "x").error(), "ugyldig_id");
    EXPECT_FALSE(fs::exists(dir() / "a"));
}

TEST_F(NoteCommands, DeleteAndRestore) {
    EXPECT_EQ(sorvi_notat_hent(app, "none").value(), std::nullopt);
    EXPECT_EQ(sorvi_notat_slett(app, "none").value(), std::nullopt);
    EXPECT_EQ(sorvi_notat_slett(app, "a/b").value(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir() / "graver.json"));
    EXPECT_TRUE(taken_wakes().empty());

    ASSERT_TRUE(sorvi_notat_lagre(app, "older", "eldre"));
    clock->advance(1s);
    auto made = sorvi_notat_lagre(app, "n1", "tekst");
    clock->advance(1s);
    taken_wakes();
    auto was = sorvi_notat_slett(app, "n1");
    ASSERT_TRUE(was && *was);
    EXPECT_EQ(**was, *made);
    const std::int64_t grave = synk::read_tombstones(dir()).at("n1");
    EXPECT_EQ(grave, now());
    EXPECT_EQ(taken_wakes(), std::vector<bool>{true});

    auto back = sorvi_notat_angre(app, **was);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->tekst, "tekst");
    EXPECT_EQ(back->opprettet, made->opprettet);
    EXPECT_EQ(back->endret, grave + 1);
    EXPECT_TRUE(synk::read_tombstones(dir()).empty());
    EXPECT_EQ(sorvi_notat_liste(app)->front().id, "n1");

    // Restoring a note that was never deleted: no tombstone file written.
    fs::remove(dir() / "graver.json");
    auto over = sorvi_notat_angre(app, Notat{"older", "overskrevet", 1, 2});
    ASSERT_TRUE(over);
    EXPECT_EQ(read_note(dir(), "older")->tekst, "overskrevet");
    EXPECT_FALSE(fs::exists(dir() / "graver.json"));
    EXPECT_EQ(sorvi_notat_angre(app, Notat{"a b", "", 1, 2}).error(), "ugyldig_id");
}

TEST_F(NoteCommands, TombstonesAreCappedAndAnUnreadableFileStartsAfresh) {
    std::map<std::string, std::int64_t> graves;
    for (int i = 0; i < 5000; ++i) graves["g" + std::to_string(i)] = 1000 + i;
    ASSERT_TRUE(synk::write_tombstones(dir(), graves));
    ASSERT_TRUE(sorvi_notat_lagre(app, "n1", "x"));
    ASSERT_TRUE(sorvi_notat_slett(app, "n1"));
    auto after = synk::read_tombstones(dir());
    EXPECT_EQ(after.size(), 5000u);
    EXPECT_FALSE(after.count("g0"));
    EXPECT_TRUE(after.count("n1"));

    put(dir() / "graver.json", R"({"x":1.5})");
    ASSERT_TRUE(sorvi_notat_lagre(app, "n2", "x"));
    ASSERT_TRUE(sorvi_notat_slett(app, "n2"));
    EXPECT_EQ(synk::read_tombstones(dir()).size(), 1u);
    // Nothing of it reads: it is kept aside, not written over.
    put(dir() / "graver.json", "damaged");
    ASSERT_TRUE(sorvi_notat_angre(app, Notat{"n2", "x", 1, 1}));
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir()))
        if (e.path().filename().string().starts_with("graver.json.korrupt-")) aside.push_back(slurp(e.path()));
    std::ranges::sort(aside);
    EXPECT_EQ(aside, (std::vector<std::string>{"damaged", R"({"x":1.5})"}));
}

TEST_F(NoteCommands, AFailingDiskLeavesEveryFileAsItWas) {
    ASSERT_TRUE(sorvi_notat_lagre(app, "n1", "første"));
    ASSERT_TRUE(sorvi_notat_lagre(app, "n2", "andre"));
    ASSERT_TRUE(sorvi_notat_slett(app, "n2"));
    const std::string note = slurp(dir() / "n" / "n1.json"), graves = slurp(dir() / "graver.json");
    auto faulty = std::make_shared<platform::FaultyFileLayer>();
    set_file_layer(faulty);
    taken_wakes();
    for (auto step : {platform::FaultyFileLayer::Step::open, platform::FaultyFileLayer::Step::write,
                      platform::FaultyFileLayer::Step::fsync, platform::FaultyFileLayer::Step::rename}) {
        faulty->clear();
        faulty->fail(step, 1, ENOSPC);
        EXPECT_FALSE(sorvi_notat_lagre(app, "n1", "endret"));
        faulty->clear();
        faulty->fail(step, 1, ENOSPC);
        EXPECT_FALSE(sorvi_notat_angre(app, Notat{"n2", "andre", 1, 1}));
        EXPECT_FALSE(fs::exists(dir() / "n" / "n2.json"));
        EXPECT_EQ(slurp(dir() / "n" / "n1.json"), note);
        EXPECT_EQ(slurp(dir() / "graver.json"), graves);
    }
    EXPECT_TRUE(taken_wakes().empty());
    // A tombstone that cannot be written after the delete: reported, the
    // tombstone file untouched.
    faulty->clear();
    faulty->fail(platform::FaultyFileLayer::Step::rename, 1, EIO);
    EXPECT_FALSE(sorvi_notat_slett(app, "n1"));
    EXPECT_EQ(slurp(dir() / "graver.json"), graves);
    // No temporary file is left in the folders.
    for (const auto& e : fs::recursive_directory_iterator(dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(NoteCommands, DictationBeforeTheCoordinatorOnlyWarns) {
    platform::testing::LogCapture logs;
    register_coordinator_press(nullptr);
    sorvi_notat_dikter();
    EXPECT_TRUE(logs.has("TranscriptionCoordinator not initialized"));
    std::vector<std::string> pressed;
    register_coordinator_press([&](const std::string& b, const std::string& s) { pressed.push_back(b + "/" + s); });
    sorvi_notat_dikter();
    register_coordinator_press(nullptr);
    EXPECT_EQ(pressed, std::vector<std::string>{"transcribe/notat"});
}

}  // namespace
