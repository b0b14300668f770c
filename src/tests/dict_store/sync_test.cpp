// The word lists against the fake back end: two data folders signed in to
// one account are two machines; the company procedure and its cache; the
// table's paging and codes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "konto/konto_support.h"
#include "platform/base/private_file.h"
#include "platform/testing/temp_dir.h"
#include "sorvi/dict_store/bedrift.h"
#include "sorvi/dict_store/commands.h"
#include "sorvi/dict_store/synk.h"
#include "sorvi_text/unicode.h"

namespace fs = std::filesystem;
using namespace sorvi::dict_store;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The id follows from the written form: word("Oslo") gets "manuell-Oslo", while word("oslo") gets
// "manuell-oslo". Entries that differ in case alone therefore have separate ids here although they
// share one key in the account's table.
SorviDictEntry word(std::string written, std::vector<std::string> spoken = {},
                    SorviDictKind kind = SorviDictKind::ord) {
    // Braced initialisers are evaluated left to right, so the id is joined from the written form
    // before the fourth field moves it away. As arguments in parentheses the same expressions
    // would have no such order.
    return SorviDictEntry{"manuell-" + written, kind, std::move(spoken), std::move(written), true,
                          SorviDictSource::manuell, 5};
}

// The key is the lower-cased written form, so row("OSLO") and row("Oslo") address the same row. A
// scenario below relies on this to change a word's spelling on the account without adding a second
// row.
json row(const std::string& written, std::vector<std::string> spoken = {}, std::string type = "ord", bool pa = true) {
    return {{"nokkel", sorvi_text::to_lower(written)}, {"skrevet", written}, {"uttale", spoken}, {"type", type},
            {"pa", pa}};
}

// What one computer holds for itself: a data folder and a credential store. Two of these signed in
// to the same user share nothing but the back end. The folder is declared first, so it is
// destroyed last, after the account and the app that point into it.
struct Machine {
    platform::testing::TempDir data;
    std::shared_ptr<platform::credentials::MemoryCredentialStore> creds =
        std::make_shared<platform::credentials::MemoryCredentialStore>();
    std::shared_ptr<sorvi::konto::Konto> konto;
    WordListApp app;
    // Reads the signed-in owner to find the path, as do the list and state helpers below, so these
    // need a machine that is signed in. Tests with a signed-out machine touch its app alone.
    fs::path list_path() const { return dictionary_path(data.path(), konto->owner()->user_id); }
    Entries list() const { return load_personal(data.path(), konto->owner()->user_id); }
    // Stands in for the user's editing: it replaces the whole list and leaves the sync state as it
    // was, and that difference is what the next run reads as additions, changes and deletions. The
    // ASSERT leaves this helper and not the calling test.
    void write(const Entries& e) const {
        fs::create_directories(list_path().parent_path());
        ASSERT_TRUE(write_entries(list_path(), e));
    }
    // Empty when the state cannot be read. Most callers dereference it straight away; where a
    // state was damaged on purpose, the scenario asserts its presence first.
    std::optional<synk::SynkTilstand> state() const {
        return synk::load_state(synk::state_path(data.path(), konto->owner()->user_id));
    }
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        for (const auto& e : list()) out.push_back(e.written);
        return out;
    }
};

// Adds the two machines to the account fixture, whose fake back end, simulated clock, log capture
// and user they share.
class WordListSync : public konto_test::Account {
protected:
    // The base goes first, because the key is set on its back end. The resets clear what lives
    // outside the fixture, such as the copy that company_copy() returns without being given a
    // machine; a list published by one test would otherwise show up in the next.
    void SetUp() override {
        Account::SetUp();
        reset_shared_for_tests();
        bedrift::reset_for_tests();
        backend.set_apikey(config().publishable_key);
    }
    // Holds each test of this fixture to one more rule: words from the lists and the company's
    // name stay out of the log. Counts and codes may be logged. The search minds case, so "vokra"
    // in the procedure's path would not trip it. The check comes before the machines are dropped.
    void TearDown() override {
        for (const auto& r : logs.all())
            for (const char* w : {"Vokra", "Oslo", "Bergen", "Kay i"}) EXPECT_EQ(r.text.find(w), std::string::npos) << r.text;
        // The machines go before the base is torn down, since their accounts were built from its
        // dependencies.
        a.reset();
        b.reset();
        reset_shared_for_tests();
        Account::TearDown();
    }
    std::unique_ptr<Machine> machine(bool signed_in = true) {
        auto m = std::make_unique<Machine>();
        auto d = deps();
        // Replaces the fixture's credential store in this machine's copy of the dependencies, so
        // that signing in on one machine leaves the other one's credentials alone.
        d.credentials = m->creds;
        m->konto = sorvi::konto::Konto::create(d);
        if (signed_in) sign_in(*m->konto);
        // The lambda holds its own shared pointer to the account. The account-change test below
        // swaps this function for one that can switch accounts in the middle of a request.
        m->app.account = [k = m->konto] { return k; };
        m->app.clock = time.clock;
        m->app.data_dir = [p = m->data.path()]() -> std::expected<fs::path, std::string> { return p; };
        m->app.request_timeout = 2s;
        return m;
    }
    // Success and result are two things here. true means the local list was changed, false that it
    // was not, even if words went up; a failure carries a code. ASSERT_TRUE(run(m)) therefore
    // passes on false as well, since it asks whether there is a value, while EXPECT_EQ(run(m),
    // false) checks both.
    std::expected<bool, std::string> run(Machine& m) {
        // Moves the simulated clock on before the run, so successive runs have different times. A
        // test that predicts a timestamp has to add this second itself.
        time.clock->advance(1s);
        return synk::run_once(m.app);
    }
    // The rows come in key order and not in upload order: Oslo, Bergen, Vokra go up and Bergen,
    // Oslo, Vokra are expected back.
    std::vector<std::string> server_words() const {
        std::vector<std::string> out;
        for (const auto& r : backend.word_rows(user.id)) out.push_back(r["skrevet"]);
        return out;
    }
    // Counts what was recorded since the last forget_requests(), so a scenario that wants the
    // requests of one run alone clears the record just before it.
    std::size_t calls(const std::string& method) const {
        std::size_t n = 0;
        for (const auto& r : backend.requests("/rest/v1/ordliste")) n += r.method == method;
        return n;
    }
    std::unique_ptr<Machine> a, b;
};

TEST(WordListRows, RowRuleAndFingerprint) {
    const synk::Rad ki{"ki", "KI", {}, "ord", true};
    // The key "ki" is not part of the text. The fingerprint covers the written form, the spoken
    // forms, the type and the on/off flag, in that order and without spaces.
    EXPECT_EQ(synk::fingerprint_text(ki), R"(["KI",[],"ord",true])");
    EXPECT_EQ(synk::fingerprint_text(ki).size(), 20u);
    // Saved states hold these digests as the agreement for each key. If the text or the digest
    // came out differently, each saved agreement would stop matching its word, and unchanged words
    // would look edited.
    EXPECT_EQ(synk::fingerprint(ki), "02e6237558324f035af23339317132b4661a6e20dc3da766e35c6e849843f4fa");
    // Pins the escaping, which decides the digest as much as the content does: the slash and the ø
    // stand as they are, and the quote and the line break are escaped.
    EXPECT_EQ(synk::fingerprint_text({"a", "a/b \"ø\"\n", {"x"}, "erstatt", false}),
              "[\"a/b \\\"ø\\\"\\n\",[\"x\"],\"erstatt\",false]");

    std::vector<std::string> many;
    for (int i = 0; i < 25; ++i) many.push_back("form " + std::to_string(i));
    // Seven forms go in front of the 25. KI falls as a repeat of Ki; the blank, the 101-character
    // form and the one with a line break are dropped; Å and å both stay, so the comparison does
    // not fold that letter. Three remain, and "form 0" to "form 16" fill the list up to 20.
    many.insert(many.begin(), {"Ki", "KI", " ", "Å", "å", std::string(101, 'x'), "a\nb"});
    auto r = synk::row_of(word(" Oslo ", many, SorviDictKind::erstatt));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nokkel, "oslo");
    EXPECT_EQ(r->skrevet, "Oslo");
    EXPECT_EQ(r->type, "erstatt");
    ASSERT_EQ(r->uttale.size(), 20u);
    EXPECT_EQ((std::vector<std::string>(r->uttale.begin(), r->uttale.begin() + 4)),
              (std::vector<std::string>{"Ki", "Å", "å", "form 0"}));
    // No row means the entry stays on this machine. That holds for a written form with a line
    // break, one of 201 characters where 200 still passes, a blank one, and a snippet whatever its
    // text.
    EXPECT_FALSE(synk::row_of(word("a\nb")));
    EXPECT_FALSE(synk::row_of(word(std::string(201, 'x'))));
    EXPECT_TRUE(synk::row_of(word(std::string(200, 'x'))));
    EXPECT_FALSE(synk::row_of(word("   ")));
    EXPECT_FALSE(synk::row_of(word("Hilsen", {"signatur"}, SorviDictKind::tekstbit)));

    EXPECT_EQ(synk::rows_json({{"k", "K", {"a"}, "ord", false}}),
              R"([{"nokkel":"k","skrevet":"K","uttale":["a"],"type":"ord","pa":false}])");
    // Reading is lenient about order, surrounding space, unknown members, an unknown type and a
    // missing "uttale", which becomes an empty list.
    auto rows = synk::parse_rows(R"( [{"pa":true,"type":"x","skrevet":"S","nokkel":"s","extra":1}] )");
    ASSERT_TRUE(rows);
    EXPECT_TRUE((*rows)[0].uttale.empty());
    // In turn: not an array, "pa" missing, a member given twice, an element that is no object, and
    // text after the end. One bad row refuses the whole answer; leaving the row out instead would
    // make its word look deleted on the account.
    for (const char* bad : {R"({"a":1})", R"([{"nokkel":"s","skrevet":"S","type":"ord"}])",
                            R"([{"nokkel":"s","nokkel":"s","skrevet":"S","type":"ord","pa":true}])", "[1]", "[] x"})
        EXPECT_FALSE(synk::parse_rows(bad)) << bad;
}

TEST_F(WordListSync, TheStateFileIsPrivateAndLaidOutInKeyOrder) {
    a = machine();
    // The agreements are given as b, a and must be written as a, b. The damaged-state scenario
    // below depends on that order when it cuts the file in the middle of one key.
    synk::save_state(a->data.path(), {user.id, {{"b", "2"}, {"a", "1"}}});
    const fs::path p = synk::state_path(a->data.path(), user.id);
    // Compared byte for byte: two spaces of indent, no line break at the end, and no member for
    // held-back words when there are none.
    EXPECT_EQ(*platform::read_file(p), "{\n  \"user_id\": \"" + user.id + "\",\n  \"rader\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  }\n}");
    struct stat st{};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::stat(p.parent_path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line loads it. A repeated "user_id" makes the whole state unreadable, as it would be
    // unclear whose it is.
    std::ofstream(p) << R"({"user_id":"x","user_id":"y"})";
    EXPECT_FALSE(synk::load_state(p));
    std::ofstream(p) << R"({})";
    // An empty object is a readable state with nothing in it, which differs from the empty
    // optional that an unreadable file gives.
    EXPECT_EQ(synk::load_state(p), (synk::SynkTilstand{}));
}

// The synchronisation's edge cases, each played on two machines sharing the fake.
TEST_F(WordListSync, Scenarios) {
    // The plays run inside one test and share its back end, so the loop at the end has to clean up
    // between them. An ASSERT inside a play ends that play alone; the loop then goes on to the
    // next.
    struct Scenario {
        const char* name;
        std::function<void()> play;
    };
    const std::vector<Scenario> scenarios = {
        {"signed out: false, no request",
         [this] {
             auto m = machine(false);
             EXPECT_FALSE(synk::sorvi_ordliste_synk(m->app));
             EXPECT_EQ(synk::run_once(m->app).error(), "ikke_innlogget");
             EXPECT_EQ(backend.count("/rest/v1/ordliste"), 0u);
         }},
        {"first run up, then down on the second machine",
         [this] {
             a->write({word("Oslo"), word("Bergen"), word("Vokra", {"volkra"})});
             // false although three words went up: the value speaks of this machine's list.
             EXPECT_EQ(run(*a), false);
             EXPECT_EQ(calls("POST"), 1u);
             EXPECT_EQ(server_words(), (std::vector<std::string>{"Bergen", "Oslo", "Vokra"}));
             EXPECT_EQ(a->state()->rader.size(), 3u);
             EXPECT_TRUE(logs.has("Word list sync: 3 up, 0 deleted, 3 words agreed, list unchanged"));
             // Taken before the run that brings the words down, hence the added second. The ids
             // are then "synk-", that time, and a number counted from 1 in the order of the rows.
             const auto now = b->app.unix_now() + 1;
             EXPECT_EQ(run(*b), true);
             auto l = b->list();
             ASSERT_EQ(l.size(), 3u);
             for (int i = 0; i < 3; ++i) {
                 EXPECT_EQ(l[i].id, "synk-" + std::to_string(now) + "-" + std::to_string(i + 1));
                 EXPECT_EQ(l[i].source, SorviDictSource::manuell);
                 EXPECT_EQ(l[i].added, now);
             }
             EXPECT_EQ(l[2].spoken, std::vector<std::string>{"volkra"});
             // Uploading and downloading the same words must leave the same agreements, or the
             // next run on one of the machines would see changes that nobody made.
             EXPECT_EQ(b->state(), a->state());
         }},
        {"a delete here reaches the server, then the other machine",
         [this] {
             a->write({word("Oslo"), word("Bergen")});
             ASSERT_TRUE(run(*a));
             ASSERT_TRUE(run(*b));
             // Oslo is now missing from the list but still in this machine's state, and that pair
             // means "deleted here". On the other machine Oslo matches its agreement and is gone
             // from the account, so it is removed there too.
             a->write({word("Bergen")});
             EXPECT_EQ(run(*a), false);
             EXPECT_EQ(server_words(), std::vector<std::string>{"Bergen"});
             EXPECT_EQ(run(*b), true);
             EXPECT_EQ(b->written(), std::vector<std::string>{"Bergen"});
         }},
        {"a change against a delete comes back",
         [this] {
             a->write({word("Oslo")});
             ASSERT_TRUE(run(*a));
             ASSERT_TRUE(run(*b));
             // An empty list that exists is a real deletion of its words; a list file that is
             // missing is not, as a later scenario shows.
             a->write({});
             ASSERT_TRUE(run(*a));
             auto l = b->list();
             // The new spoken form makes the word differ from this machine's agreement. An
             // unchanged word would have been removed because the account no longer has it; a
             // changed one is uploaded again, so the edit outlives the delete.
             l[0].spoken = {"oslo by"};
             b->write(l);
             EXPECT_EQ(run(*b), false);
             EXPECT_EQ(server_words(), std::vector<std::string>{"Oslo"});
             EXPECT_EQ(run(*a), true);
             EXPECT_EQ(a->list()[0].spoken, std::vector<std::string>{"oslo by"});
         }},
        {"edits on both sides: the last uploader wins",
         [this] {
             a->write({word("Oslo")});
             ASSERT_TRUE(run(*a));
             ASSERT_TRUE(run(*b));
             a->write({word("Oslo", {"a"})});
             b->write({word("Oslo", {"b"})});
             ASSERT_TRUE(run(*a));
             // The account's row has changed since this machine's agreement, and so has its own
             // word. The local edit wins and overwrites "a" with "b", so the machine that runs
             // last decides, and the first one takes "b" on its next run.
             EXPECT_EQ(run(*b), false);
             EXPECT_EQ(backend.word_rows(user.id)[0]["uttale"], json::array({"b"}));
             EXPECT_EQ(run(*a), true);
             EXPECT_EQ(a->list()[0].spoken, std::vector<std::string>{"b"});
         }},
        {"450 uploads go as 200, 200 and 50",
         [this] {
             Entries many;
             // Counting from 1000 gives keys of equal length, ord1000 to ord1449.
             for (int i = 0; i < 450; ++i) many.push_back(word("ord" + std::to_string(1000 + i)));
             a->write(many);
             ASSERT_TRUE(run(*a));
             std::vector<std::size_t> sizes;
             for (const auto& r : backend.requests("/rest/v1/ordliste"))
                 if (r.method == "POST") sizes.push_back(r.json().size());
             EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
             EXPECT_EQ(backend.word_rows(user.id).size(), 450u);
         }},
        {"a state of another user is a first run",
         [this] {
             backend.put_word_row(user.id, row("Oslo"));
             a->write({});
             // The state's agreement for Oslo matches the account's row exactly, and the list here
             // is empty. Read as this user's state it would mean that Oslo was deleted here and
             // send a DELETE. The foreign user_id has to set it aside, so Oslo is pulled instead.
             const json other{{"user_id", "someone-else"},
                              {"rader", {{"oslo", synk::fingerprint({"oslo", "Oslo", {}, "ord", true})}}}};
             std::ofstream(synk::state_path(a->data.path(), user.id)) << other.dump();
             EXPECT_EQ(run(*a), true);  // pulled, not deleted
             EXPECT_EQ(calls("DELETE"), 0u);
             EXPECT_EQ(server_words(), std::vector<std::string>{"Oslo"});
             EXPECT_EQ(a->written(), std::vector<std::string>{"Oslo"});
             EXPECT_EQ(a->state()->user_id, user.id);
         }},
        {"a damaged state of another user is a first run, once it is kept aside",
         [this] {
             backend.put_word_row(user.id, row("Alta"));
             a->write({});
             const fs::path state = synk::state_path(a->data.path(), user.id);
             // Cut inside the agreement for Alta, after a user_id that still reads. With this
             // user's own id Alta would be held back, as a later scenario shows; under a foreign
             // id there is no agreement to lose, and the word comes down.
             const std::string damaged = R"({"user_id": "someone-else", "rader": {"alta": "0)";
             std::ofstream(state) << damaged;
             EXPECT_EQ(run(*a), true);
             EXPECT_EQ(a->written(), std::vector<std::string>{"Alta"});
             bool aside = false;
             // The copy's name continues after ".korrupt-" in a way the test leaves open, so the
             // folder is searched. The file is read after its name has matched, and it must hold
             // the damaged bytes unchanged.
             for (const auto& f : fs::directory_iterator(state.parent_path()))
                 aside |= f.path().string().starts_with(state.string() + ".korrupt-") && *platform::read_file(f.path()) == damaged;
             EXPECT_TRUE(aside);
             EXPECT_EQ(a->state()->user_id, user.id);
         }},
        {"untouched standard entries stay here",
         [this] {
             auto ki = standard_entries()[0];
             // With another id the entry still counts as an untouched standard entry, so it is
             // recognised by its content.
             ki.id = "own-ki";
             a->write({ki, word("Oslo")});
             ASSERT_TRUE(run(*a));
             EXPECT_EQ(server_words(), std::vector<std::string>{"Oslo"});
             EXPECT_EQ(a->state()->rader.count("ki"), 0u);
         }},
        {"long, multi-line, snippet and case-twin entries",
         [this] {
             // Of five entries one goes up. The first three have no row at all, and "oslo" shares
             // its key with "Oslo", where the first entry in the list speaks for the key.
             a->write({word("a\nb"), word(std::string(201, 'x')), word("Hilsen", {"sig"}, SorviDictKind::tekstbit),
                         word("Oslo"), word("oslo", {"second"})});
             ASSERT_TRUE(run(*a));
             EXPECT_EQ(server_words(), std::vector<std::string>{"Oslo"});
             backend.put_word_row(user.id, row("OSLO", {"z"}, "mystery", false));
             EXPECT_EQ(run(*a), true);
             auto l = a->list();
             ASSERT_EQ(l.size(), 5u);
             // The account's version replaces the entry in its place in the list and leaves the
             // twin after it alone. The unknown type "mystery" is taken as an ordinary word.
             EXPECT_EQ(l[3].written, "OSLO");
             EXPECT_EQ(l[3].kind, SorviDictKind::ord);
             EXPECT_FALSE(l[3].enabled);
             EXPECT_EQ(l[4].spoken, std::vector<std::string>{"second"});
             EXPECT_EQ(l[0].written, "a\nb");
         }},
        {"a missing list with a state deletes nothing",
         [this] {
             a->write({word("Oslo"), word("Bergen")});
             ASSERT_TRUE(run(*a));
             // The state still lists both words, so a missing file taken as an empty list would
             // delete them from the account and then from the other machine. It is treated as
             // lost, and the words come back.
             fs::remove(a->list_path());
             EXPECT_EQ(run(*a), true);
             EXPECT_EQ(calls("DELETE"), 0u);
             EXPECT_EQ(server_words().size(), 2u);
             EXPECT_EQ(a->written().size(), 2u);
         }},
        {"a damaged state holds back the account's words whose agreement it lost, until they change there",
         [this] {
             a->write({word("Alta"), word("Hamar")});
             ASSERT_TRUE(run(*a));
             ASSERT_TRUE(run(*b));
             // Hamar is deleted here, but no run has told the account yet. The state is about to
             // lose the one record that could tell this from a word newly added elsewhere.
             a->write({word("Alta")});
             // Cut inside Hamar's agreement: Hamar may be a word deleted here.
             const std::string text = *platform::read_file(synk::state_path(a->data.path(), user.id));
             // Keeps the text up to and including the quote, h and a of Hamar's key. Alta sorts
             // before it, so its agreement is still whole.
             std::ofstream(synk::state_path(a->data.path(), user.id)) << text.substr(0, text.find("\"hamar\"") + 3);
             // Hamar is on the account, absent here and without an agreement. Pulling it could
             // undo a delete, and deleting it could lose a new word, so the run does neither and
             // notes the key in holdt_tilbake.
             EXPECT_EQ(run(*a), false);
             EXPECT_EQ(a->written(), std::vector<std::string>{"Alta"});
             EXPECT_EQ(calls("DELETE"), 0u);
             ASSERT_TRUE(a->state());
             EXPECT_EQ(a->state()->holdt_tilbake.count("hamar"), 1u);
             EXPECT_EQ(run(*a), false) << "held back from the written state too";
             EXPECT_EQ(a->written(), std::vector<std::string>{"Alta"});
             // Changed on the other machine: the change is the newer, it comes.
             b->write({word("Alta"), word("Hamar", {"hamar by"})});
             ASSERT_EQ(run(*b), false);
             // Hamar's row no longer looks as it did when it was held back, which settles the
             // doubt: it is pulled and the hold is lifted.
             EXPECT_EQ(run(*a), true);
             EXPECT_EQ(a->written(), (std::vector<std::string>{"Alta", "Hamar"}));
             EXPECT_TRUE(a->state()->holdt_tilbake.empty());
         }},
        {"a damaged list deletes nothing on the account and gets back what the account holds",
         [this] {
             backend.put_word_row(user.id, row("Oslo"));
             a->write({word("Oslo"), word("Bergen")});
             ASSERT_TRUE(run(*a));
             // The list cut inside its second entry: Bergen still reads, Oslo
             // comes back from the account.
             const std::string cut = R"({"entries": [{"written": "Bergen"}, {"writ)";
             std::ofstream(a->list_path()) << cut;
             backend.forget_requests();
             // Oslo is missing from what could be read of the list, while the state says it was
             // agreed. Because the file was damaged, that does not count as a delete.
             EXPECT_EQ(run(*a), true);
             EXPECT_EQ(calls("DELETE"), 0u);
             EXPECT_EQ(server_words().size(), 2u);
             auto kept = a->written();
             // Sorted because the order of a repaired list is not part of what is promised here.
             std::ranges::sort(kept);
             EXPECT_EQ(kept, (std::vector<std::string>{"Bergen", "Oslo"}));
             bool aside = false;
             for (const auto& f : fs::directory_iterator(a->list_path().parent_path()))
                 aside |= f.path().string().starts_with(a->list_path().string() + ".korrupt-") &&
                          *platform::read_file(f.path()) == cut;
             EXPECT_TRUE(aside);
         }},
    };
    // New machines bring new folders, but the account's table and the log carry over from one play
    // to the next. A failed ASSERT in this loop, unlike one in a play, ends the whole test.
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        backend.forget_requests();
        a = machine();
        b = machine();
        s.play();
        // Each scenario starts from an empty table.
        for (const auto& r : backend.word_rows(user.id))
            ASSERT_TRUE(synk::delete_row(a->app, *a->konto->owner()->access_token, r["nokkel"]));
        a.reset();
        b.reset();
        reset_shared_for_tests();
    }
}

TEST_F(WordListSync, PagingAndCodes) {
    a = machine();
    const std::string token = *a->konto->owner()->access_token;
    for (int i = 0; i < 500; ++i) backend.put_word_row(user.id, row("w" + std::to_string(10000 + i)));
    auto rows = synk::fetch_rows(a->app, token);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 500u);
    auto gets = backend.requests("/rest/v1/ordliste");
    // A full page cannot show that it is the last, so 500 rows cost a second request at offset
    // 500, which comes back empty and ends the fetch.
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].query.find("offset")->second, "500");
    EXPECT_EQ(gets[0].query.find("limit")->second, "500");
    EXPECT_EQ(gets[0].query.find("select")->second, "nokkel,skrevet,uttale,type,pa");

    // 100,000 rows: the 200th page is full and the fetch gives up.
    json page = json::array();
    for (int i = 0; i < 500; ++i) page.push_back(row("x" + std::to_string(i)));
    backend.forget_requests();
    // The last argument keeps this answer in place for each further page; it stays until the
    // scripts are cleared, which has to happen before the single answers below.
    backend.script("GET", "/rest/v1/ordliste", {200, page.dump()}, true);
    // The result is an error and not the rows read so far: a partial table would make the
    // remaining words look deleted on the account.
    EXPECT_EQ(synk::fetch_rows(a->app, token).error(), "server");
    EXPECT_EQ(backend.count("/rest/v1/ordliste"), 200u);
    backend.clear_scripts();

    struct Case {
        int status;
        std::string body;
        std::string code;
    } cases[] = {{404, "", "ingen_tabell"}, {402, "", "server"}, {403, "", "innlogging"},
                 {401, "", "innlogging"},   {200, "{}", "server"}, {200, "garbage", "server"}};
    // One scripted answer serves one request, so the fetch and the delete each get their own. A
    // 200 whose body is not an array of rows counts as a server error for the fetch.
    for (const auto& c : cases) {
        backend.script("GET", "/rest/v1/ordliste", {c.status, c.body});
        EXPECT_EQ(synk::fetch_rows(a->app, token).error(), c.code) << c.status;
        backend.script("DELETE", "/rest/v1/ordliste", {c.status, c.body});
        auto d = synk::delete_row(a->app, token, "k");
        // error() may be read on a failed result alone, hence the branch on 200.
        EXPECT_EQ(c.status == 200 ? std::string("ok") : d.error(), c.status == 200 ? "ok" : c.code);
    }
    backend.forget_requests();
    ASSERT_TRUE(synk::delete_row(a->app, token, "sjø og land"));
    auto del = backend.requests("/rest/v1/ordliste");
    ASSERT_EQ(del.size(), 1u);
    // The key holds a space and a letter outside ASCII, and it must reach the filter as one whole
    // value after decoding.
    EXPECT_EQ(del[0].query.find("nokkel")->second, "eq.sjø og land");
    EXPECT_EQ(del[0].header("apikey"), config().publishable_key);

    // The answer takes 400 ms and the limit is 100 ms, so the request runs out of time and gives
    // the network code, though a good answer was on its way.
    a->app.request_timeout = 100ms;
    backend.script("GET", "/rest/v1/ordliste", {200, "[]", "application/json", 400ms});
    EXPECT_EQ(synk::fetch_rows(a->app, token).error(), "nett");
}

// ---- the company list ----

TEST(CompanyRows, ConversionLimitsAndDuplicates) {
    using bedrift::Rad;
    std::vector<std::string> forms;
    for (int i = 0; i < 25; ++i) forms.push_back("form " + std::to_string(i));
    forms.insert(forms.begin(), {"Dup", "dup"});
    // Six of twelve rows survive. Dropped are "Ord", since the type minds case, "annet", the two
    // texts one character too long, the "erstatt" left without a usable spoken form, and "A B",
    // which repeats "a b". "O" loses the same forms but stays, as an ordinary word needs none.
    const std::vector<Rad> rows = {
        {"ord", "a\t   b", {}},
        {"Ord", "skipped", {}},
        {"annet", "skipped", {}},
        {"ord", std::string(201, 'x'), {}},
        {"tekstbit", " linje 1\n  linje 2 ", {"sig"}},
        {"tekstbit", std::string(2001, 'y'), {"lang"}},
        {"erstatt", "E", {"", std::string(101, 'z')}},
        {"ord", "O", {"", std::string(101, 'z')}},
        {"ord", "A B", {}},
        {"ord", "Mange", forms},
        {"ord", "Hilsen", {}},
        {"tekstbit", "Hilsen", {"hilsen"}},
    };
    auto e = bedrift::to_entries(rows);
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].written, "a b");
    // The number counts the entries kept and not the rows read: "linje 1" comes from the fifth row
    // and is "bedrift-2".
    EXPECT_EQ(e[0].id, "bedrift-1");
    // A snippet is trimmed at its ends but keeps its line break and indent, whereas the tab and
    // spaces inside "a b" shrank to one space.
    EXPECT_EQ(e[1].written, "linje 1\n  linje 2");
    EXPECT_EQ(e[1].id, "bedrift-2");
    EXPECT_EQ(e[2].written, "O");
    EXPECT_TRUE(e[2].spoken.empty());
    EXPECT_EQ(e[2].id, "bedrift-3");
    EXPECT_EQ(e[3].written, "Mange");
    EXPECT_EQ(e[3].id, "bedrift-4");
    ASSERT_EQ(e[3].spoken.size(), 20u);
    // "dup" fell as a repeat of "Dup", so "form 0" moves up to second place and "form 18" is the
    // twentieth.
    EXPECT_EQ(e[3].spoken[1], "form 0");
    EXPECT_EQ(e[4].written, "Hilsen");
    // "Hilsen" appears as a word and as a snippet; duplicates are looked for within a kind, so
    // both stay.
    EXPECT_EQ(e[5].kind, SorviDictKind::tekstbit);
    EXPECT_EQ(e[5].id, "bedrift-6");
    EXPECT_EQ(e[5].source, SorviDictSource::import);

    EXPECT_EQ(bedrift::to_entries({{"tekstbit", std::string(2000, 'y'), {"lang"}}}).size(), 1u);
    std::vector<Rad> lots;
    for (int i = 0; i < 2500; ++i) lots.push_back({"ord", "w" + std::to_string(i), {}});
    // Of 2500 good rows 2000 are kept; the rest are cut off without the conversion failing.
    EXPECT_EQ(bedrift::to_entries(lots).size(), 2000u);

    // A 404 is enough by itself, whereas 400 and 409 need one of the two known codes in the body.
    // A 500 does not count even with such a code, so a server fault is not taken for a missing
    // procedure.
    EXPECT_TRUE(bedrift::rpc_missing(404, ""));
    EXPECT_TRUE(bedrift::rpc_missing(400, R"({"code":"PGRST202"})"));
    EXPECT_TRUE(bedrift::rpc_missing(409, R"({"code":"42883"})"));
    EXPECT_FALSE(bedrift::rpc_missing(400, R"({"code":"23505"})"));
    EXPECT_FALSE(bedrift::rpc_missing(400, "garbage"));
    EXPECT_FALSE(bedrift::rpc_missing(500, R"({"code":"PGRST202"})"));
    EXPECT_FALSE(bedrift::read_answer(R"({"firma":"A","ord":[{"type":"ord","type":"ord","skrevet":"x"}]})"));
    // The answer may also come as a pair of company name and rows. A bare array of rows is
    // refused, as it has no place for the name.
    EXPECT_TRUE(bedrift::read_answer(R"(  ["A",[{"type":"ord","skrevet":"x"}]])"));
    EXPECT_FALSE(bedrift::read_answer(R"([{"type":"ord","skrevet":"x"}])"));
}

TEST_F(WordListSync, CompanyListFetchCacheAndCommands) {
    a = machine();
    const fs::path cache = bedrift::cache_path(a->data.path(), user.id);
    // Signed out: no request, no line.
    auto out = machine(false);
    EXPECT_EQ(bedrift::fetch(out->app).error(), "ikke_innlogget");
    EXPECT_FALSE(bedrift::get_sorvi_company_dictionary(out->app));
    EXPECT_FALSE(bedrift::sorvi_bedrift_ordliste_oppdater(out->app));
    EXPECT_EQ(backend.count("/rest/v1/rpc/vokra_bedrift_ordliste"), 0u);
    EXPECT_FALSE(logs.has("Bedriftens ordliste"));

    // Missing procedure: logged the first time only.
    backend.script("POST", "/rest/v1/rpc/vokra_bedrift_ordliste", {404, ""});
    backend.script("POST", "/rest/v1/rpc/vokra_bedrift_ordliste", {400, R"({"code":"PGRST202"})"});
    backend.script("POST", "/rest/v1/rpc/vokra_bedrift_ordliste", {400, R"({"code":"other"})"});
    backend.script("POST", "/rest/v1/rpc/vokra_bedrift_ordliste", {403, ""});
    backend.script("POST", "/rest/v1/rpc/vokra_bedrift_ordliste", {200, "garbage"});
    for (const char* code : {"ingen_funksjon", "ingen_funksjon", "server", "innlogging", "server"})
        EXPECT_EQ(bedrift::fetch(a->app).error(), code);
    // Two fetches met the missing procedure and one line was written; the two server errors were
    // logged each time.
    EXPECT_EQ(logs.count("fetch failed (ingen_funksjon)"), 1);
    EXPECT_EQ(logs.count("fetch failed (server)"), 2);

    // A company with no rows yet: present, empty.
    backend.set_company(user.id, "  Vokra AS ", json::array());
    // Belonging to a company at all is news even when its list is empty, so the first fetch
    // reports a change. The name is trimmed before it is kept.
    EXPECT_EQ(bedrift::fetch(a->app), true);
    EXPECT_TRUE(logs.has("Bedriftens ordliste: 0 entries, changed"));
    auto shown = bedrift::get_sorvi_company_dictionary(a->app);
    ASSERT_TRUE(shown);
    EXPECT_EQ(strict_json::to_text(*shown), R"({"firma":"Vokra AS","entries":[]})");

    backend.set_company(user.id, "Vokra AS", json::array({{{"type", "ord"}, {"skrevet", "Bergen"}}}), true);
    EXPECT_EQ(bedrift::fetch(a->app), true);
    // The same answer a second time reports no change.
    EXPECT_EQ(bedrift::fetch(a->app), false);
    EXPECT_TRUE(logs.has("Bedriftens ordliste: 1 entries, unchanged"));
    EXPECT_EQ(company_copy().size(), 1u);
    EXPECT_EQ(bedrift::load_cache(a->data.path(), user.id)->ord.size(), 1u);
    struct stat st{};
    ::stat(cache.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto req = backend.requests("/rest/v1/rpc/vokra_bedrift_ordliste").back();
    EXPECT_EQ(req.header("apikey"), config().publishable_key);
    EXPECT_EQ(req.body, "{}");

    // A cache of another account is nobody's here.
    auto text = *platform::read_file(cache);
    auto j = json::parse(text);
    j["user_id"] = "someone-else";
    std::ofstream(cache) << j.dump();
    // The cache names its owner inside the file, and that name is checked on reading; lying at
    // this user's path is not enough. The next fetch then counts as a change, although the
    // company's list is the same as before.
    EXPECT_FALSE(bedrift::get_sorvi_company_dictionary(a->app));
    EXPECT_EQ(bedrift::fetch(a->app), true);

    // Leaving the company removes the cache and empties the list.
    backend.set_company(user.id, nullptr, json::array());
    // The first fetch after leaving removes what was there and reports it; the second finds
    // nothing left to remove and reports no change.
    EXPECT_EQ(bedrift::fetch(a->app), true);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(company_copy().empty());
    EXPECT_EQ(bedrift::fetch(a->app), false);
}

TEST_F(WordListSync, AnAccountChangeDuringAFetchPublishesNothing) {
    a = machine();
    backend.set_company(user.id, "Vokra AS", json::array({{{"type", "ord"}, {"skrevet", "Bergen"}}}));
    // Keeps the account alone; the temporary machine around it ends with this statement.
    std::shared_ptr<sorvi::konto::Konto> other = machine(false)->konto;
    auto current = a->konto;
    a->app.account = [&current] { return current; };
    // Switches accounts while the request is under way, so the fetch starts under one account and
    // ends under another. The hook refers to local variables and is removed before they go out of
    // scope.
    backend.on_request([&](const backend_fake::Recorded& r) {
        if (r.path == "/rest/v1/rpc/vokra_bedrift_ordliste") current = other;
    });
    EXPECT_EQ(bedrift::fetch(a->app), true);
    backend.on_request(nullptr);
    EXPECT_TRUE(company_copy().empty());
    // The list still belongs to the user who asked, so it is cached under that user's id. It is
    // not put into the shared copy, where the new account would see it.
    EXPECT_TRUE(bedrift::load_cache(a->data.path(), user.id));
}

TEST_F(WordListSync, WakeUpsDuringAFetchCostOneMoreFetch) {
    a = machine();
    auto [tx, rx] = platform::make_channel<bool>();
    // Counted in the back end's hook and read from the test's thread, hence atomic.
    std::atomic<int> seen{0};
    backend.on_request([&](const backend_fake::Recorded& r) {
        if (r.path != "/rest/v1/rpc/vokra_bedrift_ordliste") return;
        // The three wake-ups arrive while the first fetch is still waiting for its answer. They
        // must collapse into one further fetch, which gives two in all and not four.
        if (seen.fetch_add(1) == 0)
            for (int i = 0; i < 3; ++i) tx.send(true);
    });
    std::thread t([&] { bedrift::run_thread(a->app, rx, 0ns, std::chrono::hours(1)); });
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been
    // joined, and that ends the whole program.
    EXPECT_TRUE(konto_test::eventually([&] { return seen.load() >= 2; }));
    // Gives a surplus fetch a moment to show itself before the sender is dropped, which closes the
    // channel and lets the thread end.
    std::this_thread::sleep_for(5ms);
    { auto drop = std::move(tx); }
    t.join();
    backend.on_request(nullptr);
    // Read after the join, so no fetch can still be added.
    EXPECT_EQ(seen.load(), 2);
}

}  // namespace
