// The personal word list: file names, the reader with its legacy forms,
// the writer's exact layout, the loader, the comparisons, the commands over
// the list and the shared tables dictation reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/base/damaged_file.h"
#include "platform/base/private_file.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"
#include "sorvi/dict_store/commands.h"
#include "sorvi_text/unicode.h"

namespace fs = std::filesystem;
using namespace sorvi::dict_store;

namespace {

// Entries made here share the id "manuell-1" and keep the default enabled, source and added
// values. A test that needs to tell entries apart by id must set one itself.
SorviDictEntry word(std::string written, SorviDictKind kind = SorviDictKind::ord, std::vector<std::string> spoken = {}) {
    SorviDictEntry e;
    e.id = "manuell-1";
    e.kind = kind;
    e.written = std::move(written);
    e.spoken = std::move(spoken);
    return e;
}

// Gives the permission bits alone, with the file type masked off. The struct starts zeroed, so a
// file that cannot be read shows up as mode 0 and fails the comparison.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

struct Files : ::testing::Test {
    platform::testing::TempDir tmp;
    fs::path put(const std::string& name, const std::string& text) {
        fs::path p = tmp.path() / name;
        // The stream is a temporary and closes at the end of this statement, so the text is on
        // disk before the path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

TEST(WordListPaths, OwnerStemsAndFileNames) {
    const fs::path d = "/data";
    EXPECT_EQ(dictionary_path(d, std::nullopt), d / "dictionary.json");
    EXPECT_EQ(dictionary_path(d, "abc-123"), d / "ordlister" / "abc-123.json");
    // Keys that do not serve as a file name as they are: one character too long, an underscore, a
    // dot, and nothing at all. Each becomes 64 lowercase hex digits instead, and the digits-only
    // check also rules out path characters.
    for (std::string key : {std::string(65, 'a'), std::string("a_b"), std::string("a.b"), std::string()}) {
        const std::string stem = owner_file_stem(key);
        EXPECT_EQ(stem.size(), 64u) << key;
        EXPECT_EQ(stem.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    }
    // Sixty-four characters is the longest key kept unchanged, capitals included; the 65 above is
    // the first length to be replaced.
    EXPECT_EQ(owner_file_stem(std::string(64, 'Z')), std::string(64, 'Z'));
    // The new ending replaces ".json" and the folder stays, so an owner's files lie side by side
    // under one stem.
    EXPECT_EQ(sibling_path(d / "ordlister" / "abc.json", "bedrift.json"), d / "ordlister" / "abc.bedrift.json");
}

TEST_F(Files, LegacyFormsAndEntryObjectsLoadAsTheFileSays) {
    // A bare array of strings has no ids, so each entry gets one from its position, counted from
    // 0, and the source import. The spaces in " KI " are kept: the reader does not trim the
    // written form.
    auto got = load_entries(put("a.json", R"(["Vokra", " KI "])"));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], (SorviDictEntry{"import-0", SorviDictKind::ord, {}, "Vokra", true, SorviDictSource::import, 0}));
    EXPECT_EQ((*got)[1].id, "import-1");
    EXPECT_EQ((*got)[1].written, " KI ");

    // Older field names are read as well. Of the three spoken forms "vokra" goes because it equals
    // the written form apart from case, and 3 goes because it is not a string; the unknown key "x"
    // does not disturb the reading.
    got = load_entries(put("b.json", R"({"entries":[{"write":"Vokra","sounds_like":["vokra","volkra",3]}],"x":1})"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)[0].spoken, std::vector<std::string>{"volkra"});

    got = load_entries(put("c.json", R"({"entries":[
        {"written":"A"},
        {"written":"B","enabled":false,"kind":"Ord","scope":"Personlig"},
        {"id":"x","written":"C","source":"Personlig"},
        {"written":"D","source":"bedrift"},
        {"written":"E","source":"Rettet","kind":"tekstbit"},
        {"written":"F","source":"rettet","added":-5}
    ]})"));
    ASSERT_TRUE(got) << got.error();
    // An object without an id keeps an empty one, unlike the bare strings above, and its other
    // fields take their defaults.
    EXPECT_EQ((*got)[0], (SorviDictEntry{"", SorviDictKind::ord, {}, "A", true, SorviDictSource::manuell, 0}));
    EXPECT_FALSE((*got)[1].enabled);
    // Both "Personlig" and "bedrift" as a source are read as import, while "Rettet" below is
    // recognised whatever its case.
    EXPECT_EQ((*got)[2].source, SorviDictSource::import);
    EXPECT_EQ((*got)[3].source, SorviDictSource::import);
    EXPECT_EQ((*got)[4].source, SorviDictSource::rettet);
    EXPECT_EQ((*got)[4].kind, SorviDictKind::tekstbit);
    // A negative time is taken as it stands; the reader sets no lower limit.
    EXPECT_EQ((*got)[5].added, -5);
}

// A file that does not read whole keeps every entry that still reads: it
// is first kept aside as it was, then the entries read are written in its
// place.
TEST_F(Files, DamagedFilesKeepEveryEntryThatStillReads) {
    // The damage reports are shared by the whole process, so they are cleared before the counting
    // starts and again at the end, for the tests that follow.
    platform::damaged::reset_for_tests();
    struct Case {
        const char* text;
        std::vector<std::string> kept;  // the written forms
    } cases[] = {
        {"5", {}},
        {R"({"entries":"x"})", {}},
        {R"({"x":[]})", {}},
        {R"([{"written":"a"},"b",{"written":"c","added":1.5}])", {"a", "b"}},
        {R"([{"kind":"substantiv"}])", {}},
        {R"([null])", {}},
        {R"([{"spoken":"a"},{"written":"d"}])", {"d"}},
        {R"([{"enabled":1}])", {}},
        {"[", {}},
        {"[\n  {,},\n  {\"written\": \"e\"}\n]", {"e"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Every case gets a file name of its own, and n counts the files so far. The size check
        // further down can therefore demand exactly one new report per case.
        const fs::path p = put("f" + std::to_string(n++) + ".json", c.text);
        auto got = load_entries(p);
        ASSERT_TRUE(got) << c.text << " -> " << got.error();
        std::vector<std::string> written;
        for (const auto& e : *got) written.push_back(e.written);
        // In the fourth case "a" and "b" stay while the third entry goes, as 1.5 is not a whole
        // number. In the last case the broken first item does not stop "e" after it from being
        // read. Text with nothing readable gives an empty list, not an error.
        EXPECT_EQ(written, c.kept) << c.text;
        const auto told = platform::damaged::reports();
        ASSERT_EQ(told.size(), static_cast<std::size_t>(n)) << c.text;
        EXPECT_EQ(told.back().file, p);
        EXPECT_EQ(told.back().kept, c.kept.size());
        // The copy is compared with the original bytes, so it must be taken before the repaired
        // list replaces the file.
        EXPECT_EQ(*platform::read_file(told.back().kept_as), c.text) << "kept aside as it was";
        // The second load reads the repaired file. It must give the same entries, and the total
        // after the loop shows that it adds no report.
        auto again = load_entries(p);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *got) << "what was read is what the file now holds";
    }
    EXPECT_EQ(platform::damaged::reports().size(), std::size(cases)) << "a repaired file is read without a report";
    // A file that is not there is an error, in contrast to a damaged one, and the message begins
    // with the path.
    auto missing = load_entries(tmp.path() / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with((tmp.path() / "none.json").string() + ": "));
    platform::damaged::reset_for_tests();
}

TEST_F(Files, TheWriterLaysOutTheFileByteForByte) {
    const fs::path p = tmp.path() / "l.json";
    // The two entries cover both shapes of each field: several spoken forms and none, disabled and
    // enabled, a time and zero, and a letter outside ASCII.
    Entries list{SorviDictEntry{"manuell-7", SorviDictKind::erstatt, {"kay i", "ø"}, "KI", false,
                                SorviDictSource::rettet, 7},
                 SorviDictEntry{"b", SorviDictKind::ord, {}, "Oslo", true, SorviDictSource::manuell, 0}};
    ASSERT_TRUE(write_entries(p, list));
    // Keys come in alphabetical order with two spaces of indent, an empty list stays on one line,
    // "ø" is written unescaped, and no line break ends the file. A change to any of these shows up
    // here even if the reader would still accept the result.
    EXPECT_EQ(*platform::read_file(p), R"({
  "entries": [
    {
      "added": 7,
      "enabled": false,
      "id": "manuell-7",
      "kind": "erstatt",
      "source": "rettet",
      "spoken": [
        "kay i",
        "ø"
      ],
      "written": "KI"
    },
    {
      "added": 0,
      "enabled": true,
      "id": "b",
      "kind": "ord",
      "source": "manuell",
      "spoken": [],
      "written": "Oslo"
    }
  ],
  "version": 1
})");
    // The word list is personal, so only the owner of the file may read or write it.
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(*load_entries(p), list);
    // A folder that is not there fails with the path; the old file stays.
    auto bad = write_entries(tmp.path() / "nope" / "l.json", list);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with((tmp.path() / "nope" / "l.json").string() + ": "));
    // The system's error code comes along with the message, so a caller can tell a missing folder
    // from other failures without reading the text.
    EXPECT_EQ(bad.error().code, ENOENT);
}

TEST_F(Files, LoadingLeavesOutUnchangedStandardEntriesOnly) {
    // The first entry equals its standard one although the case of its kind and source and its
    // time differ, so it is left out. The second is disabled, which is a change the user must not
    // lose. The third has the same word as the first but an id of its own, and stays.
    put("dictionary.json", R"([
        {"id":"standard-ki","kind":"Ord","written":"KI","enabled":true,"source":"Import","added":1793232000},
        {"id":"standard-google","written":"Google","enabled":false},
        {"id":"own","written":"KI"}
    ])");
    auto got = load_personal(tmp.path(), std::nullopt);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, "standard-google");
    EXPECT_EQ(got[1].id, "own");
    // With nothing readable in the file the loader answers with an empty list; it has no error to
    // hand on.
    put("dictionary.json", "{");
    EXPECT_TRUE(load_personal(tmp.path(), std::nullopt).empty());
}

TEST(WordListCompare, StandardListSameEntryAndSameKey) {
    // The number is written out because the sums further down, such as 2 + 32, rest on it.
    ASSERT_EQ(standard_entries().size(), 32u);
    EXPECT_EQ(standard_entries().front().written, "KI");
    EXPECT_EQ(standard_entries().back().id, "standard-poweroffice");
    // The personal word matches a standard entry once spaces and case are set aside, so only the
    // other 31 are added to it.
    EXPECT_EQ(with_standard_entries({word("  chatgpt ")}).size(), 32u);  // 1 + 31
    EXPECT_EQ(with_standard_entries({}).size(), 32u);

    // Text snippets are compared by their spoken form: these two have different texts, but
    // "Signatur" and " signatur" are the same trigger once trimmed and lowercased.
    auto a = word("Signatur", SorviDictKind::tekstbit, {"Signatur"});
    auto b = word("x", SorviDictKind::tekstbit, {" signatur"});
    EXPECT_TRUE(same_key(a, b));
    // Snippets with no spoken form have no key to share, so even two equal ones do not match.
    EXPECT_FALSE(same_key(word("Sig", SorviDictKind::tekstbit, {}), word("Sig", SorviDictKind::tekstbit, {})));
    EXPECT_FALSE(same_key(word("Oslo", SorviDictKind::tekstbit, {"o"}), word("Oslo")));
    // The kinds ord and erstatt are compared by the written form alone and can match each other;
    // the folding of case has to cover letters such as Æ too.
    EXPECT_TRUE(same_key(word(" ÆRE "), word("ære", SorviDictKind::erstatt)));

    auto c = word(" KI ");
    // Id and source do not count when two entries are compared, nor do the spaces round the
    // written form. A spoken form does, as the last check shows.
    c.id = "other";
    c.source = SorviDictSource::rettet;
    EXPECT_TRUE(same_entry(c, standard_entries().front()));
    c.spoken = {"ki"};
    EXPECT_FALSE(same_entry(c, standard_entries().front()));
}

TEST(WordListCompare, ThePagesListKeepsDeclarationOrder) {
    // The page gets a compact array with the fields in this order, whereas the file has sorted
    // keys inside an object with a version. The two layouts are separate and must not be swapped.
    EXPECT_EQ(entry_list_json({SorviDictEntry{"i", SorviDictKind::tekstbit, {"s"}, "w", true, SorviDictSource::import, 3}}),
              R"([{"id":"i","kind":"tekstbit","spoken":["s"],"written":"w","enabled":true,"source":"import","added":3}])");
    EXPECT_EQ(entry_list_json({}), "[]");
}

// ---- the commands and the shared tables ----

struct WordListCommands : Files {
    // The clock stands still at 1,800,000,000 seconds, which is why that number can be written
    // into the expected ids and times.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
    WordListApp app;
    platform::testing::LogCapture logs;
    // The published tables outlive a test, so they are reset here as well as afterwards; otherwise
    // one test's words would be seen by the next.
    void SetUp() override {
        reset_shared_for_tests();
        app.clock = clock;
        app.data_dir = [p = tmp.path()]() -> std::expected<fs::path, std::string> { return p; };
    }
    // After each test here the whole log is searched for words from the lists, since a user's
    // words must not end up in it. A test that uses another word is covered only if that word is
    // added here.
    void TearDown() override {
        for (const auto& r : logs.all())
            for (const char* w : {"Vokra", "Oslo", "Trondheim", "volkra"}) EXPECT_EQ(r.text.find(w), std::string::npos) << r.text;
        reset_shared_for_tests();
    }
    // Reads from disk and not from the shared tables. The result is used unchecked, so the file
    // must exist and load.
    Entries list() { return *load_entries(tmp.path() / "dictionary.json"); }
    static NewDictEntry add(std::string written, std::vector<std::string> spoken = {},
                            SorviDictKind kind = SorviDictKind::ord, std::optional<SorviDictSource> source = {}) {
        return NewDictEntry{kind, std::move(spoken), std::move(written), source};
    }
};

TEST_F(WordListCommands, AddsGetIdsMergeByWrittenFormAndPublish) {
    ASSERT_TRUE(sorvi_dict_add(app, add("Vokra")));
    auto l = list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], (SorviDictEntry{"manuell-1800000000", SorviDictKind::ord, {}, "Vokra", true, SorviDictSource::manuell,
                                    1'800'000'000}));
    // Blank spoken forms are dropped and the others trimmed. Here "oslo" stays although it equals
    // the written form apart from case; the older "sounds_like" field is stricter.
    ASSERT_TRUE(sorvi_dict_add(app, add("Oslo", {"  ", " oslo "})));
    ASSERT_TRUE(sorvi_dict_add(app, add("Trondheim", {}, SorviDictKind::ord, SorviDictSource::import)));
    ASSERT_TRUE(sorvi_dict_add(app, add("Bodø", {}, SorviDictKind::ord, SorviDictSource::rettet)));
    l = list();
    ASSERT_EQ(l.size(), 4u);
    // The clock has not moved, so the plain id is already taken and a number is added, starting at
    // 2.
    EXPECT_EQ(l[1].id, "manuell-1800000000-2");
    EXPECT_EQ(l[1].spoken, std::vector<std::string>{"oslo"});
    // An imported entry gets the "manuell" prefix too and continues the same numbering.
    // Corrections have a prefix of their own, so the one below needs no number.
    EXPECT_EQ(l[2].id, "manuell-1800000000-3");
    EXPECT_EQ(l[2].source, SorviDictSource::import);
    EXPECT_EQ(l[3].id, "rettet-1800000000");

    // The same written form (case and spaces aside) merges: enabled again,
    // the spoken forms it lacked added, its kind kept.
    l[0].enabled = false;
    l[0].spoken = {"Volkra"};
    ASSERT_TRUE(write_entries(tmp.path() / "dictionary.json", l));
    ASSERT_TRUE(sorvi_dict_add(app, add(" vokra ", {"volkra", "fokra"}, SorviDictKind::erstatt)));
    l = list();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_TRUE(l[0].enabled);
    EXPECT_EQ(l[0].kind, SorviDictKind::ord);
    // "volkra" is already there as "Volkra" and keeps its spelling; only "fokra" is new.
    EXPECT_EQ(l[0].spoken, (std::vector<std::string>{"Volkra", "fokra"}));

    // A blank written form changes nothing and answers null.
    ASSERT_TRUE(sorvi_dict_add(app, add("   ")));
    EXPECT_EQ(list(), l);

    // The saved list is what dictation reads.
    EXPECT_EQ(personal_copy(), l);
    auto vocabulary = vocabulary_table();
    // Personal words come before the standard ones in the vocabulary.
    EXPECT_EQ(vocabulary.front(), "Vokra");
    EXPECT_EQ(product_name_table(), "Vokra");
    const auto& engine = dictionary_table()->dictionary.entries();
    // The id follows the entry into the engine's dictionary, so an entry there can be traced back
    // to the list.
    EXPECT_TRUE(std::ranges::any_of(engine, [](const auto& e) { return e.written == "Vokra" && e.id == "manuell-1800000000"; }));
}

TEST_F(WordListCommands, RemovesAndGetsTheList) {
    EXPECT_EQ(get_sorvi_dictionary(app), "[]");
    // Removing from a list that was never saved is an error and must not create the file, which
    // the next line checks.
    EXPECT_EQ(sorvi_dict_remove(app, "x").error(), "no such entry");
    EXPECT_FALSE(fs::exists(tmp.path() / "dictionary.json"));
    // A and C share the id from word(). Removing that id takes both, and only B with its own id is
    // left.
    Entries l{word("A"), word("B"), word("C")};
    l[1].id = "keep";
    ASSERT_TRUE(write_entries(tmp.path() / "dictionary.json", l));
    ASSERT_TRUE(sorvi_dict_remove(app, "manuell-1"));
    EXPECT_EQ(list().size(), 1u);
    EXPECT_EQ(get_sorvi_dictionary(app),
              R"([{"id":"keep","kind":"ord","spoken":[],"written":"B","enabled":true,"source":"manuell","added":0}])");
}

// Every name the list may be kept under holds a link to a file elsewhere:
// nothing is written through them, the page is answered with the code it
// words, and the log says where.
TEST_F(WordListCommands, AListWhoseNamesAreAllLinksIsRefusedAsACode) {
    const fs::path named = tmp.path() / "dictionary.json";
    std::vector<fs::path> names{named};
    for (int n = 1; n <= platform::kKeptNames; ++n) names.push_back(platform::kept_name(named, n));
    // The link targets do not exist, so a write that followed a link would create one. The last
    // loop looks for exactly that.
    for (std::size_t i = 0; i < names.size(); ++i)
        fs::create_symlink(tmp.path() / ("elsewhere-" + std::to_string(i)), names[i]);
    auto r = sorvi_dict_add(app, add("Oslo"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "lagre_lenker");
    EXPECT_TRUE(logs.has("Ordliste: the list could not be saved: " + named.string()));
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_FALSE(fs::exists(tmp.path() / ("elsewhere-" + std::to_string(i))));
}

TEST_F(WordListCommands, ACorruptListSurvivesAsItsCopyAfterAnAdd) {
    platform::damaged::reset_for_tests();
    // The first entry cannot be read because its time is text; the second can, and has to survive
    // the add.
    const std::string broken = R"({"entries":[{"written":"Vokra","added":"yesterday"},{"written":"Bodø"}]})";
    put("dictionary.json", broken);
    // This read already sets the damaged file aside and repairs it. The add then finds a whole
    // file, which is why a single report is expected.
    EXPECT_EQ(get_sorvi_dictionary(app).find("Vokra"), std::string::npos);
    ASSERT_TRUE(sorvi_dict_add(app, add("Oslo")));
    ASSERT_EQ(list().size(), 2u);
    EXPECT_EQ(list()[0].written, "Bodø");
    EXPECT_EQ(list()[1].written, "Oslo");
    const auto told = platform::damaged::reports();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(*platform::read_file(told[0].kept_as), broken);
    bool warned = false;
    // The warning must name the copy so that the user can find it, while the check after each test
    // still forbids the words themselves.
    for (const auto& r : logs.all()) warned |= r.text.find(told[0].kept_as.string()) != std::string::npos;
    EXPECT_TRUE(warned);
    platform::damaged::reset_for_tests();
}

TEST_F(WordListCommands, OwnersFilesArePrivateAndOnlyTheSignedInListIsPublished) {
    ASSERT_TRUE(save_entries(app, std::string("someone"), {word("Oslo")}));
    const fs::path p = tmp.path() / "ordlister" / "someone.json";
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(mode_of(p.parent_path()), 0700u);
    EXPECT_TRUE(personal_copy().empty());  // nobody is signed in: not this owner's list
    // The folder is opened to the group on purpose: saving must tighten an existing folder again,
    // not only set the mode when it creates one.
    fs::permissions(p.parent_path(), fs::perms::owner_all | fs::perms::group_read);
    ASSERT_TRUE(save_entries(app, std::string("someone"), {word("Oslo")}));
    EXPECT_EQ(mode_of(p.parent_path()), 0700u);
    app.data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no folder")); };
    EXPECT_EQ(save_entries(app, std::nullopt, {}).error().message, "no folder");
}

TEST_F(WordListCommands, TheCombinedListAndItsTables) {
    auto personal_ki = word("KI");
    auto claim = word("KI", SorviDictKind::erstatt, {"kay i"});
    auto company_ki = word("ki");
    auto company_claim = word("Kay", SorviDictKind::erstatt, {"Kay i", "ka i"});
    auto only_claimed = word("K.I.", SorviDictKind::erstatt, {"Kay i"});
    auto snip1 = word("Hilsen Kari", SorviDictKind::tekstbit, {"signatur"});
    auto snip2 = word("Hilsen Per", SorviDictKind::tekstbit, {"Signatur"});
    // Both personal entries stay. The company's "ki" goes because its key is taken. "Kay" loses
    // "Kay i", claimed by a personal entry, but keeps "ka i". "K.I." has no spoken form left and
    // goes, and so does the second snippet with the same trigger: 2 + 1 + 1 = 4.
    auto combined = combined_list({personal_ki, claim}, {company_ki, company_claim, only_claimed, snip1, snip2});
    ASSERT_EQ(combined.size(), 4u);
    EXPECT_EQ(combined[2].written, "Kay");
    EXPECT_EQ(combined[2].spoken, std::vector<std::string>{"ka i"});
    EXPECT_EQ(combined[3].written, "Hilsen Kari");

    auto upper = word("VOKRA");
    publish_personal({upper, word("Oslo"), word("oslo")});
    EXPECT_EQ(product_name_table(), "VOKRA");
    auto v = vocabulary_table();
    // The vocabulary folds case and keeps the first spelling, so three entries give two words
    // besides the 32 standard ones.
    EXPECT_EQ(std::count(v.begin(), v.end(), "Oslo"), 1);
    EXPECT_EQ(std::count(v.begin(), v.end(), "oslo"), 0);
    EXPECT_EQ(v.size(), 2u + 32u);
    auto pv = polish_vocabulary_table();
    // The polish table keeps both spellings, hence 3 and not 2. The order below ignores case, so
    // "Oslo" and "oslo" compare as equal and the check has to allow that.
    EXPECT_EQ(pv.size(), 3u + 32u);
    for (std::size_t i = 1; i < pv.size(); ++i)
        EXPECT_LE(sorvi_text::to_lower(pv[i - 1].written), sorvi_text::to_lower(pv[i].written));
    // A disabled entry gives no product name, and publishing again must clear the earlier one.
    upper.enabled = false;
    publish_personal({upper});
    EXPECT_EQ(product_name_table(), std::nullopt);

    // The command-line mode fixes the list: company publishes change nothing.
    fix_by_command_line({word("Oslo")});
    bedrift::refresh_shared({word("Bergen")});
    EXPECT_TRUE(company_copy().empty());
    EXPECT_EQ(personal_copy(), Entries{word("Oslo")});
}

}  // namespace
