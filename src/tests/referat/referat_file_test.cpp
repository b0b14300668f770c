/*
 * Pins the stored form of the minutes record: which JSON texts load, the exact bytes that are
 * written, and what survives a save and a load through a real folder. One filled record feeds the
 * round trip, key order, CLI and page tests, so a field that a writer drops or moves shows up as a
 * difference. The texts for the load table are cut and pasted from small valid literals. Tests
 * that touch the disk share a fixture that gives each of them a folder of its own, and a failed
 * save is judged by what a later load returns.
 */
#include "sorvi/mote/referat/referat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

using namespace sorvi::mote::referat;
namespace fs = std::filesystem;

// Holds the nine keys of a stored item. The helpers below edit it as plain text and depend on its
// shape: "eksakt" occurs once, no value contains a comma followed by a quote, and flagg stands
// last.
constexpr const char* kPunkt =
    R"({"type":"oppgave","tekst":"Sende tilbudet","hvem":"Kari","frist":"fredag","sitat":"jeg sender tilbudet",)"
    R"("sitat_status":"eksakt","kilde_segment":"S0003","tid":"01:10","flagg":["sjekk tallet: 45"]})";

// The extra text lands after the closed logg object, so it must bring its own leading comma:
// `,"oppsett":2` gives `"logg":{},"oppsett":2}`.
std::string minimal(std::string extra = "") {
    return R"({"sammendrag":"","beslutninger":[],"oppgaver":[],"poeng":[],"logg":{})" + extra + "}";
}

// The minimal file with one main point.
std::string with_point(const std::string& item) {
    return R"({"sammendrag":"","beslutninger":[],"oppgaver":[],"poeng":[)" + item + R"(],"logg":{}})";
}

// The item with its quote status written as `value` (a JSON text).
std::string with_status(const std::string& value) {
    std::string p = kPunkt;
    // The quotes belong to the replaced part, so the value brings its own. That lets a caller put
    // in null or an object where a text is expected.
    const std::string from = R"("eksakt")";
    return p.replace(p.find(from), from.size(), value);
}

// One Punkt is changed and pushed three times, so the three lists share quote, line, time, flag,
// seg and vindu, and differ in type and quote status. The decision alone has no owner and no
// deadline.
Referat full_record() {
    Referat r;
    // Line feed, tab, quotes and multi-byte letters in one text make the round trip depend on
    // correct escaping and on UTF-8 passing through whole.
    r.sammendrag = "Styret møttes.\nTo saker «ble» \"behandlet\"\tog.";
    Punkt p;
    p.type = Typ::Beslutning;
    p.tekst = "Budsjettet ble vedtatt";
    p.hvem = "";
    p.frist = "";
    p.sitat = "budsjettet er vedtatt";
    p.sitat_status = QuoteStatus::Delvis;
    p.kilde_segment = "S0012";
    p.tid = "03:25";
    p.flagg = {"sjekk tallet: 45 000"};
    // seg and vindu live in memory only. They are set here so that the tests can show the writers
    // leave them out.
    p.seg = 11;
    p.vindu = std::pair<std::size_t, std::size_t>{9, 13};
    r.beslutninger.push_back(p);
    p.type = Typ::Oppgave;
    p.hvem = "Kari Nordmann";
    p.frist = "fredag";
    p.sitat_status = QuoteStatus::IkkeFunnet;
    r.oppgaver.push_back(p);
    p.type = Typ::Poeng;
    p.sitat_status = QuoteStatus::Kort;
    r.poeng.push_back(p);
    r.logg.blokker = 3;
    // The largest unsigned 64-bit value. It fits neither a signed 64-bit integer nor, exactly, a
    // double, so a detour through either type would change it.
    r.logg.kall = 18446744073709551615ull;
    // A whole number must keep its decimal part when written, and 0.1 has no exact binary form, so
    // it comes back equal only if enough digits are stored.
    r.logg.map_s = 3.0;
    r.logg.vedtak_s = 12.75;
    r.logg.total_s = 0.1;
    r.logg.prompt = "ab317682474f";
    r.tldr = "Kort.";
    r.kort = "Styret vedtok budsjettet.";
    // Filled by position, so the values follow the declaration order of Seksjon and Linje.
    // Reordering those fields would move values here without an error where the types agree.
    r.seksjoner = {Seksjon{"Budsjett", {Linje{"Vedtatt", true, "45 000 kroner", {"under"}, "S0012", "03:25", "sitat", {"f"}}}}};
    r.besluttet = {Linje{.tekst = "Vedtatt", .beslutning = true}};
    r.neste_steg = {Steg{"Kari", "Sende", "fredag", "S0003", "01:10", "jeg sender"}};
    r.apne = {Linje{.tekst = "Hvem betaler?"}};
    // The current layout number makes view_text pass the layout on as it stands, which the page
    // test relies on when it compares the view with the file.
    r.oppsett = OPPSETT;
    r.motor = Motor::Claude;
    return r;
}

TEST(ReferatFile, LoadsOrRefusesEachForm) {
    // Each row says only whether the text loads. The name and the text are printed on a mismatch,
    // so a failing row can be found.
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    const std::string punkt = kPunkt;
    // The item without one key (and its value).
    auto without = [&](const std::string& key) {
        // Works on the text, not on parsed JSON. For "tid" it finds the key with its quotes and
        // colon, then the comma before the next key, and cuts `"tid":"01:10",`. For flagg no such
        // comma follows, so the comma in front goes instead.
        std::string p = punkt;
        const auto at = p.find("\"" + key + "\":");
        auto end = p.find(",\"", at + 1);
        if (end == std::string::npos) {
            // the last member: drop it with the comma before it
            return p.substr(0, at - 1) + "}";
        }
        // The extra one takes the comma along; without it the text would hold two commas in a row
        // and be refused for the wrong reason.
        p.erase(at, end + 1 - at);
        return p;
    };
    // Unknown keys are ignored, while a repeated key, a missing item key, or null in place of a
    // text or number is refused. Enum names must match in case. The layout number must be a plain
    // integer from 0 to 4294967295, so 2.0 and 2e0 fail although they equal 2, whereas seconds may
    // be written as 3 or 1.5e2. Line feeds and spaces may follow the last brace, but nothing else.
    // The replace call inserts right after the opening brace, which puts an unknown key first as
    // well.
    const Case cases[] = {
        {"only the five required keys", minimal(), true},
        {"no logg", R"({"sammendrag":"","beslutninger":[],"oppgaver":[],"poeng":[]})", false},
        {"no sammendrag", R"({"beslutninger":[],"oppgaver":[],"poeng":[],"logg":{}})", false},
        {"full item", with_point(punkt), true},
        {"item without kilde_segment", with_point(without("kilde_segment")), false},
        {"item without tid", with_point(without("tid")), false},
        {"item without flagg", with_point(without("flagg")), false},
        {"empty Linje and Steg", minimal(R"(,"apne":[{}],"neste_steg":[{}],"seksjoner":[{}])"), true},
        {"unknown keys at every level", minimal(R"(,"ny":1,"apne":[{"x":[1]}],"seksjoner":[{"y":null}])").replace(1, 0, R"("z":{"a":1},)"), true},
        {"unknown key inside logg", R"({"sammendrag":"","beslutninger":[],"oppgaver":[],"poeng":[],"logg":{"nytt":2.5}})", true},
        {"sitat_status kort", with_point(with_status(R"("kort")")), true},
        {"sitat_status Kort", with_point(with_status(R"("Kort")")), false},
        {"sitat_status English", with_point(with_status(R"("exact")")), false},
        {"sitat_status null", with_point(with_status("null")), false},
        {"sitat_status as a one-key map", with_point(with_status(R"({"kort":null})")), false},
        {"motor claude", minimal(R"(,"motor":"claude")"), true},
        {"motor Claude", minimal(R"(,"motor":"Claude")"), false},
        {"oppsett 2", minimal(R"(,"oppsett":2)"), true},
        {"oppsett 4294967295", minimal(R"(,"oppsett":4294967295)"), true},
        {"oppsett 4294967296", minimal(R"(,"oppsett":4294967296)"), false},
        {"oppsett -1", minimal(R"(,"oppsett":-1)"), false},
        {"oppsett 2.5", minimal(R"(,"oppsett":2.5)"), false},
        {"oppsett 2.0", minimal(R"(,"oppsett":2.0)"), false},
        {"oppsett 2e0", minimal(R"(,"oppsett":2e0)"), false},
        {"oppsett null", minimal(R"(,"oppsett":null)"), false},
        {"count at the 64-bit top", R"({"sammendrag":"","beslutninger":[],"oppgaver":[],"poeng":[],"logg":{"kall":18446744073709551615}})", true},
        {"count past the 64-bit top", R"({"sammendrag":"","beslutninger":[],"oppgaver":[],"poeng":[],"logg":{"kall":18446744073709551616}})", false},
        {"seconds as an integer and an exponent", R"({"sammendrag":"","beslutninger":[],"oppgaver":[],"poeng":[],"logg":{"map_s":3,"total_s":1.5e2}})", true},
        {"beslutning as 1", minimal(R"(,"apne":[{"beslutning":1}])"), false},
        {"tldr null", minimal(R"(,"tldr":null)"), false},
        {"tldr a number", minimal(R"(,"tldr":5)"), false},
        {"spaces and line feeds after the brace", minimal() + " \n\r\t\n", true},
        {"a character after the brace", minimal() + " x", false},
        {"a second value after the brace", minimal() + "{}", false},
        {"the same key twice at the top", minimal(R"(,"tldr":"a","tldr":"b")"), false},
        {"the same key twice inside logg", R"({"sammendrag":"","beslutninger":[],"oppgaver":[],"poeng":[],"logg":{"kall":1,"kall":1}})", false},
        {"invalid UTF-8 in a text", "{\"sammendrag\":\"\xff\",\"beslutninger\":[],\"oppgaver\":[],\"poeng\":[],\"logg\":{}}", false},
        {"not JSON", "referat", false},
        {"empty file", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_file_text(c.text).has_value(), c.loads) << c.name << ": " << c.text;
    }
}

// A missing oppsett reads as 0, the value the page test uses for a record stored before the
// layout. An empty object in a list still counts as an entry and becomes a default Linje or Steg.
TEST(ReferatFile, DefaultsOfAMinimalFile) {
    auto r = from_file_text(minimal(R"(,"apne":[{}],"neste_steg":[{}])"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tldr, "");
    EXPECT_EQ(r->kort, "");
    EXPECT_TRUE(r->seksjoner.empty());
    EXPECT_EQ(r->oppsett, 0u);
    EXPECT_EQ(r->motor, Motor::Lokal);
    EXPECT_EQ(r->logg, Logg{});
    EXPECT_EQ(r->apne.at(0), Linje{});
    EXPECT_EQ(r->neste_steg.at(0), Steg{});
}

// Compares bytes, not values: two spaces of indent per level, one space after a colon, an empty
// list on one line, and no line feed after the last brace.
TEST(ReferatFile, WrittenFormIsFixed) {
    Referat r;
    // The space after \x01 matters, because a hex escape takes in every hex digit that follows it.
    r.sammendrag = "a\"b\\c\nd\te\x01 æøå «»";
    r.logg.map_s = 3.0;
    r.logg.vedtak_s = 12.75;
    r.logg.total_s = 0.00001;
    r.logg.tema_s = 1e21;
    r.oppsett = 2;
    const std::string text = to_file_text(r);
    EXPECT_TRUE(text.starts_with("{\n  \"sammendrag\": \"a\\\"b\\\\c\\nd\\te\\u0001 æøå «»\",\n"));
    EXPECT_TRUE(text.ends_with("\n  \"motor\": \"lokal\"\n}"));
    EXPECT_NE(text.find("\n  \"beslutninger\": [],\n  \"oppgaver\": [],\n  \"poeng\": [],\n  \"logg\": {\n    \"blokker\": 0,"),
              std::string::npos);
    EXPECT_NE(text.find("\"map_s\": 3.0,"), std::string::npos);
    EXPECT_NE(text.find("\"vedtak_s\": 12.75,"), std::string::npos);
    // The exponent forms of very small and very large seconds.
    EXPECT_NE(text.find("\"total_s\": 1e-05,"), std::string::npos);
    EXPECT_NE(text.find("\"tema_s\": 1e+21,"), std::string::npos);
    EXPECT_NE(text.find("\"seksjoner\": [],\n  \"besluttet\": [],\n  \"neste_steg\": [],\n  \"apne\": [],\n  \"oppsett\": 2,"),
              std::string::npos);
    EXPECT_EQ(from_file_text(text)->logg.total_s, 0.00001);
}

// Each search starts where the previous key was found, so a key that moved ahead of its place is
// not found there. No two neighbours in the list are equal, hence a search cannot stop on the same
// spot twice. Of the log only blokker and paastand are looked up.
TEST(ReferatFile, KeysStandInDeclarationOrder) {
    const std::string text = to_file_text(full_record());
    const char* keys[] = {"sammendrag", "beslutninger", "type", "tekst", "hvem", "frist", "sitat", "sitat_status",
                          "kilde_segment", "tid", "flagg", "oppgaver", "poeng", "logg", "blokker", "paastand",
                          "tldr", "kort", "seksjoner", "tittel", "punkter", "tekst", "beslutning", "tidligere", "under",
                          "besluttet", "neste_steg", "apne", "oppsett", "motor"};
    std::size_t at = 0;
    for (const char* k : keys) {
        // The colon and space make sure a key is matched. The record also has the value "sitat",
        // which a comma follows.
        auto next = text.find("\"" + std::string(k) + "\": ", at);
        ASSERT_NE(next, std::string::npos) << k;
        at = next;
    }
    // The in-memory fields are never written.
    const auto value = nlohmann::json::parse(text);
    // The exact count also catches a new key that nobody listed, beyond the two in-memory names
    // checked next.
    EXPECT_EQ(value["beslutninger"][0].size(), 9u);
    EXPECT_FALSE(value["beslutninger"][0].contains("seg"));
    EXPECT_FALSE(value["beslutninger"][0].contains("vindu"));
}

// The folder name holds the process id and the test name, so parallel processes and tests do not
// share files. Clearing it first removes what an earlier run with the same id may have left.
class ReferatDir : public ::testing::Test {
 protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("i33-referat-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // A test may leave the folder without write permission, and then its entries could not be
        // deleted by an ordinary user.
        fs::permissions(dir_, fs::perms::owner_all);
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(ReferatDir, SaveThenLoadGivesTheRecordWithoutInMemoryFields) {
    Referat r = full_record();
    ASSERT_TRUE(save(dir_, r));
    auto back = load(dir_);
    ASSERT_TRUE(back);
    // The file cannot bring seg and vindu back, so they are cleared in the original before the two
    // records are compared.
    for (auto* list : {&r.beslutninger, &r.oppgaver, &r.poeng})
        for (auto& p : *list) p.seg.reset(), p.vindu.reset();
    EXPECT_EQ(*back, r);
    EXPECT_EQ(back->motor, Motor::Claude);
    struct stat st{};
    ASSERT_EQ(::stat((dir_ / kFileName).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReferatDir, MissingFolderOrFileGivesNone) {
    EXPECT_FALSE(load(dir_));
    EXPECT_FALSE(load(dir_ / "gone"));
}

TEST_F(ReferatDir, StaleTemporaryIsReplacedAndLeavesOnlyTheFile) {
    { std::ofstream(dir_ / "referat.json.tmp") << "half"; }
    // The first save meets a half-written temporary, the second an existing referat.json; both
    // must succeed.
    ASSERT_TRUE(save(dir_, full_record()));
    ASSERT_TRUE(save(dir_, Referat{}));
    EXPECT_TRUE(load(dir_));
    std::size_t files = 0;
    // The temporary's own name is left out of the count, so the check is that two saves leave one
    // file under any other name.
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().filename() != "referat.json.tmp") ++files;
    EXPECT_EQ(files, 1u);
}

// Motor::Claude marks the old record. The new one has the default Motor::Lokal, so reading Claude
// back after each failed step shows that the stored file was not touched.
TEST_F(ReferatDir, AFailedWriteKeepsThePreviousFile) {
    ASSERT_TRUE(save(dir_, full_record()));
    for (auto step : {platform::FaultyFileLayer::Step::write, platform::FaultyFileLayer::Step::fsync,
                      platform::FaultyFileLayer::Step::rename}) {
        platform::FaultyFileLayer layer;
        layer.fail(step, 1, ENOSPC);
        Referat other;
        other.sammendrag = "ny";
        EXPECT_FALSE(save(dir_, other, &layer));
        auto back = load(dir_);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->motor, Motor::Claude);
    }
    // Without write permission no entry can be made in the folder, yet its files can still be
    // read. The root user is not held back by these bits, so the check is skipped there.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) {
        EXPECT_FALSE(save(dir_, Referat{}));
        EXPECT_TRUE(load(dir_));
    }
}

// Unlike the stored file, which follows declaration order, this form lists its keys in byte order
// at each level that is checked.
TEST(ReferatCli, MembersAreSortedAtEveryLevel) {
    const auto v = cli_value(full_record());
    auto keys = [](const nlohmann::json& o) {
        std::vector<std::string> k;
        for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
        return k;
    };
    EXPECT_EQ(keys(v), (std::vector<std::string>{"apne", "beslutninger", "besluttet", "kort", "logg", "motor", "neste_steg",
                                                 "oppgaver", "oppsett", "poeng", "sammendrag", "seksjoner", "tldr"}));
    EXPECT_EQ(keys(v["oppgaver"][0]), (std::vector<std::string>{"flagg", "frist", "hvem", "kilde_segment", "sitat",
                                                                "sitat_status", "tekst", "tid", "type"}));
    EXPECT_EQ(keys(v["seksjoner"][0]["punkter"][0]), (std::vector<std::string>{"beslutning", "flagg", "kilde_segment", "sitat",
                                                                               "tekst", "tid", "tidligere", "under"}));
    EXPECT_EQ(v["poeng"][0]["sitat_status"], "kort");
    EXPECT_EQ(cli_value(Referat{})["beslutninger"], nlohmann::json::array());
    // Adding or removing a log field changes this number.
    EXPECT_EQ(v["logg"].size(), 28u);
}

// The old text is longer than the new one, so leftover bytes would show, and its mode is wider, so
// a rewrite that kept the mode would show too. A missing parent folder makes the write fail.
TEST_F(ReferatDir, TextFilesAreRewrittenOwnerOnly) {
    const auto path = dir_ / "mote.json";
    { std::ofstream(path) << "old content that is longer"; }
    fs::permissions(path, fs::perms(0644));
    ASSERT_TRUE(write_text_file(path, "{}"));
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{}");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(write_text_file(dir_ / "missing" / "x.md", "x"));
}

}  // namespace

namespace {

// The page's form: the stored form, compact, the layout filled.
TEST(ReferatView, CompactStoredFormWithTheLayoutFilled) {
    Referat r = full_record();
    const std::string view = view_text(r);
    // ordered_json keeps the key order of the file. The plain json type sorts keys, and the two
    // texts would then differ. Calling dump without an indent removes the white space.
    std::string compact_file = nlohmann::ordered_json::parse(to_file_text(r)).dump();
    EXPECT_EQ(view, compact_file) << "a current record reaches the page as stored, without white space";
    EXPECT_NE(view.find(R"("map_s":3.0,)"), std::string::npos);
    EXPECT_NE(view.find(R"("kall":18446744073709551615,)"), std::string::npos);
    EXPECT_NE(view.find(R"("sitat_status":"kort")"), std::string::npos);
    EXPECT_TRUE(view.ends_with(R"("oppsett":2,"motor":"claude"})"));
    EXPECT_EQ(view.find("\"seg\""), std::string::npos);

    // Stored before the layout: the page gets it built, the record stays.
    Referat old = full_record();
    // With the layout emptied, the summary and the three item lists remain to build besluttet
    // from. The caller's record must still say 0 afterwards.
    old.oppsett = 0;
    old.kort.clear();
    old.tldr.clear();
    old.seksjoner.clear();
    old.besluttet.clear();
    old.neste_steg.clear();
    old.apne.clear();
    const auto page = nlohmann::json::parse(view_text(old));
    EXPECT_EQ(page["oppsett"], OPPSETT);
    EXPECT_FALSE(page["besluttet"].empty());
    EXPECT_EQ(old.oppsett, 0u);

    // These calls return one member, name and value, without braces around it. Lists of Linje and
    // Punkt occur under several names in the record, so their calls are given the name.
    EXPECT_EQ(serialize_view(Motor::Lokal), R"("motor":"lokal")");
    EXPECT_EQ(serialize_view(r.neste_steg),
              R"("neste_steg":[{"hvem":"Kari","tekst":"Sende","frist":"fredag","kilde_segment":"S0003","tid":"01:10","sitat":"jeg sender"}])");
    EXPECT_TRUE(serialize_view("apne", r.apne).starts_with(R"("apne":[{"tekst":"Hvem betaler?")"));
    EXPECT_TRUE(serialize_view(r.seksjoner).starts_with(R"("seksjoner":[{"tittel":"Budsjett","punkter":[)"));
    EXPECT_TRUE(serialize_view("poeng", r.poeng).starts_with(R"("poeng":[{"type":"poeng",)"));
    // An empty name is written as an empty text and quotes are escaped. An empty list still gives
    // the member, with [] as its value.
    EXPECT_EQ(sorvi::mote::serialize_view(std::vector<sorvi::mote::Taler>{{"deg", "", 0}, {"S2", "Kari \"K\"", 3}}),
              R"("talere":[{"id":"deg","navn":"","farge":0},{"id":"S2","navn":"Kari \"K\"","farge":3}])");
    EXPECT_EQ(sorvi::mote::serialize_view(std::vector<sorvi::mote::Taler>{}), R"("talere":[])");
}

}  // namespace
