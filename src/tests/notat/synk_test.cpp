// The notes synchronisation against the fake back end's table: two data
// folders signed in to one account act as two devices.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "konto/konto_support.h"
#include "platform/base/channel.h"
#include "platform/testing/temp_dir.h"
#include "sorvi/notat/commands.h"
#include "sorvi/notat/synk.h"

namespace fs = std::filesystem;
using namespace sorvi::notat;
using namespace std::chrono_literals;
using konto_test::eventually;

namespace {

// Times cross between the device's milliseconds since 1970 and the table's text. What can't be
// converted has a fixed answer in each direction: format_time falls back to the epoch, parse_time
// gives nullopt.
TEST(NotesSyncTimes, WrittenAndReadInTheTablesStyles) {
    EXPECT_EQ(synk::format_time(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(synk::format_time(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
    // A negative time rounds down to the day before, so -1 ms must give .999 of the last second of
    // 1969, not a negative fraction.
    EXPECT_EQ(synk::format_time(-1), "1969-12-31T23:59:59.999Z");
    // A year too large for the four-digit form becomes the epoch text instead of a broken string.
    EXPECT_EQ(synk::format_time(std::numeric_limits<std::int64_t>::max()), "1970-01-01T00:00:00.000Z");
    // Digits past the third are cut, and one digit means tenths: ".1" is 100 ms. The offset is
    // taken off the local time, so 23:13:20.1+01:00 is 22:13:20.1 UTC, or 1'700'000'000'100. A
    // text without a zone, with a bare dot, an impossible date such as 29 February 2023 or
    // anything left over is refused.
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"2023-11-14T22:13:20.123Z", 1'700'000'000'123},
        {" 2023-11-14 22:13:20.123456789123+00:00 ", 1'700'000'000'123},
        {"2023-11-14t23:13:20.1+01:00", 1'700'000'000'100},
        {"2023-11-14T22:13:20z", 1'700'000'000'000},
        {"2023-11-14T20:13:20-02:00", 1'700'000'000'000},
        {"2023-11-14T22:13:20", std::nullopt},
        {"2023-11-14T22:13:20.Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2023-11-14T22:13:20+24:00", std::nullopt},
        {"2023-11-14T22:13:20Z trailing", std::nullopt},
        {"23-11-14T22:13:20Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(synk::parse_time(c.text), c.ms) << c.text;
}

TEST(NotesSyncRows, HeadsAndRowsAreCheckedOneByOne) {
    // Two of the seven entries survive. The others fall one at a time, without taking the list
    // with them: a numeric time, a key given twice, an id with a slash, no time at all, and an
    // entry that is no object.
    auto heads = synk::parse_heads(R"([
        {"id":"a","oppdatert":"2023-11-14T22:13:20Z","slettet":null},
        {"id":"b","oppdatert":"2023-11-14T22:13:20Z","slettet":"garbage"},
        {"id":"c","oppdatert":5},
        {"id":"d","id":"d","oppdatert":"2023-11-14T22:13:20Z"},
        {"id":"e/f","oppdatert":"2023-11-14T22:13:20Z"},
        {"id":"g"},
        [1,2]
    ])");
    ASSERT_TRUE(heads);
    ASSERT_EQ(heads->size(), 2u);
    EXPECT_EQ((*heads)[0].slettet, std::nullopt);
    // A deletion time that doesn't read still means deleted. It takes the row's oppdatert,
    // 1'700'000'000'000 here, so the note doesn't come back to life because of a bad value.
    EXPECT_EQ((*heads)[1].slettet, 1'700'000'000'000);
    // An answer that isn't an array is a failure, which differs from an empty list: an empty list
    // would say that the account has no notes.
    EXPECT_FALSE(synk::parse_heads(R"({"id":"a"})"));
    auto rows = synk::parse_rows(R"([{"id":"a","tekst":null,"oppdatert":"2023-11-14T22:13:20Z"},
        {"id":"b","tekst":"x","opprettet":"bad","oppdatert":"2023-11-14T22:13:20Z"}])");
    // Null text drops row a, since storing it would replace a real note with nothing. A bad
    // creation time costs row b no more than that value: it takes oppdatert.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].opprettet, 1'700'000'000'000);
    // A note's braces hold id, text, created and changed, in that order; the later tests build
    // notes the same way. The exact string fixes the key order, the escaping and the explicit null
    // that marks the row as not deleted.
    EXPECT_EQ(synk::row_from_note({"i", "t\"", 0, 1}).json(),
              R"({"id":"i","tekst":"t\"","opprettet":"1970-01-01T00:00:00.000Z","oppdatert":"1970-01-01T00:00:00.001Z","slettet":null})");
}

TEST(NotesSyncFiles, SwitchAndTombstoneReading) {
    platform::testing::TempDir tmp;
    const fs::path d = tmp.path();
    // The stream is a temporary, so the file is closed at the end of the statement and the reader
    // that follows sees all the bytes.
    auto put = [&](const char* name, const char* text) {
        std::ofstream(d / name, std::ios::binary) << text;
    };
    EXPECT_FALSE(synk::read_switch(d));
    // The switch may come as an object with extra keys or as an array read by position. The string
    // "true" is no boolean and counts as off, as does a missing key.
    for (auto [text, on] : std::initializer_list<std::pair<const char*, bool>>{
             {R"({"x":1,"pa":true})", true}, {"[true]", true}, {R"({"pa":"true"})", false},
             // Given twice, it does not read whole: the switch that still reads, once kept aside.
             {R"({"pa":true,"pa":true})", true}, {"{}", false}}) {
        put("synk.json", text);
        EXPECT_EQ(synk::read_switch(d), on) << text;
    }
    synk::write_switch(d, true);
    EXPECT_EQ(*platform::read_file(d / "synk.json"), R"({"pa":true})");
    // Of a key given twice the last value stands, so b is 3. Negative times are kept as they are.
    put("graver.json", R"({"b":2,"a":-1,"b":3})");
    EXPECT_EQ(synk::read_tombstones(d), (std::map<std::string, std::int64_t>{{"a", -1}, {"b", 3}}));
    // Of a record that does not read whole, each deletion that does, once it is kept aside.
    put("graver.json", R"({"a":1,"b":1.0})");
    // 1.0 is not an integer, so b is dropped while a stays. Reading also rewrites the file with
    // what was rescued, which the next check sees on disk.
    EXPECT_EQ(synk::read_tombstones(d), (std::map<std::string, std::int64_t>{{"a", 1}}));
    EXPECT_EQ(*platform::read_file(d / "graver.json"), R"({"a":1})");
    // Reading resumes after the garbage and finds c. The last key, d, has no value and is left
    // out.
    put("graver.json", "{\"a\":1,\x01#}]\"{x,\"c\":3,\"d\":");
    EXPECT_EQ(synk::read_tombstones(d), (std::map<std::string, std::int64_t>{{"a", 1}, {"c", 3}}));
    ASSERT_TRUE(synk::write_tombstones(d, {{"b", 2}, {"a", -1}}));
    EXPECT_EQ(*platform::read_file(d / "graver.json"), R"({"a":-1,"b":2})");
}

// One simulated device: its own data folder and its own credential store, so two of them hold
// separate sessions for the same account. The folder is declared first and therefore removed last,
// after konto and app are gone.
struct Device {
    platform::testing::TempDir data;
    std::shared_ptr<platform::credentials::MemoryCredentialStore> creds =
        std::make_shared<platform::credentials::MemoryCredentialStore>();
    std::shared_ptr<sorvi::konto::Konto> konto;
    synk::SynkApp app;
    // Needs a signed-in konto: owner() is dereferenced unchecked, and the notes folder depends on
    // the user id.
    fs::path dir() const { return notes_dir(data.path(), konto->owner()->user_id); }
};

class NotesSync : public konto_test::Account {
protected:
    void SetUp() override {
        Account::SetUp();
        // The sync state is global to the process. Without the reset, the last start from an
        // earlier test would count against the 15 s limit in this one.
        synk::reset_state_for_tests();
        synk::reset_wake_for_tests();
    }
    void TearDown() override {
        // The tests' hooks capture locals by reference, and a failed ASSERT leaves a test before
        // it clears its own hook. The hook therefore goes first, then the devices, and last the
        // base fixture whose back end they use.
        backend.on_request(nullptr);
        a.reset();
        b.reset();
        synk::reset_wake_for_tests();
        Account::TearDown();
    }
    // Creates a device and signs it in with the fixture's user. The dependencies are the shared
    // ones apart from the credential store, so both devices meet the same back end. With switch_on
    // false, the account and the folder are left without a switch.
    std::unique_ptr<Device> device(bool switch_on = true) {
        auto d = std::make_unique<Device>();
        auto deps = this->deps();
        deps.credentials = d->creds;
        d->konto = sorvi::konto::Konto::create(deps);
        sign_in(*d->konto);
        d->app.konto = d->konto;
        d->app.emitter = events;
        // The path is captured by value, so the function holds no reference to the Device.
        d->app.data_dir = [p = d->data.path()]() -> std::expected<fs::path, std::string> { return p; };
        if (switch_on) { EXPECT_TRUE(sorvi_notat_sett_synk(d->app, true)); }
        return d;
    }
    // Moves the clock one second and runs once. The value is true when files here changed and
    // false when the run merely uploaded or did nothing. ASSERT_TRUE(run(...)) checks just that
    // there was no error; the tests that care about the value compare it with EXPECT_EQ.
    std::expected<bool, std::string> run(Device& d) {
        time.clock->advance(1s);
        return synk::run(d.app);
    }
    // Keeps the order of list_notes, so comparing two devices also compares how their lists are
    // sorted.
    static std::vector<std::pair<std::string, std::string>> texts(const Device& d) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& n : list_notes(d.dir())) out.emplace_back(n.id, n.tekst);
        return out;
    }
    // For calling sync_rest directly, which leaves out the switch and the recorded status that
    // synk::run handles.
    synk::Table table() { return {backend.base(), config().publishable_key}; }
    std::string token(Device& d) { return *d.konto->owner()->access_token; }
    // Counts table requests by method and, if given, by a query parameter that must be present:
    // "offset" picks out the pages of the listing, "id" the fetches of whole rows.
    std::size_t table_requests(const std::string& method, const std::string& param = {}) const {
        std::size_t n = 0;
        for (const auto& r : backend.requests("/rest/v1/notat"))
            n += r.method == method && (param.empty() || r.query.count(param));
        return n;
    }

    std::unique_ptr<Device> a, b;
};

TEST_F(NotesSync, TwoDevicesEndEqualAfterEditsDeletionsAndRestores) {
    a = device();
    b = device();
    ASSERT_TRUE(sorvi_notat_lagre(a->app, "n1", "a1"));
    ASSERT_TRUE(sorvi_notat_lagre(a->app, "n2", "a2"));
    EXPECT_EQ(run(*a), false);
    EXPECT_EQ(backend.note_rows(user.id), 2u);
    EXPECT_EQ(run(*b), true);
    EXPECT_EQ(texts(*b).size(), 2u);

    time.clock->advance(1s);
    ASSERT_TRUE(sorvi_notat_lagre(b->app, "n1", "b1"));
    // The outer value says the command succeeded, the inner one is what sorvi_notat_angre needs to
    // restore the note later.
    auto gone = sorvi_notat_slett(a->app, "n2");
    ASSERT_TRUE(gone && *gone);
    // Three runs are needed: b uploads its edit of n1, a takes it and uploads the deletion of n2,
    // and b then removes its own n2.
    ASSERT_TRUE(run(*b));
    ASSERT_TRUE(run(*a));
    ASSERT_TRUE(run(*b));
    EXPECT_FALSE(read_note(b->dir(), "n2"));
    // The deleted row stays in the table with its text emptied, so that other devices can learn of
    // the deletion. The local tombstone has done its work once uploaded, and is gone.
    EXPECT_EQ(backend.note_row(user.id, "n2")->at("tekst"), "");
    EXPECT_TRUE(synk::read_tombstones(a->dir()).empty());

    // Restored on one side, edited on both (the later edit wins), a new
    // note on the other.
    ASSERT_TRUE(sorvi_notat_angre(a->app, **gone));
    time.clock->advance(1s);
    ASSERT_TRUE(sorvi_notat_lagre(a->app, "n1", "a1 igjen"));
    time.clock->advance(1s);
    ASSERT_TRUE(sorvi_notat_lagre(b->app, "n1", "b1 sist"));
    ASSERT_TRUE(sorvi_notat_lagre(b->app, "n3", "ny på b"));
    // Two rounds, because a runs first. In the first, b takes the restored n2 and uploads its
    // later n1 and the new n3; a can't get those before the second.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(run(*a));
        ASSERT_TRUE(run(*b));
    }
    EXPECT_EQ(texts(*a), texts(*b));
    EXPECT_EQ(read_note(a->dir(), "n1")->tekst, "b1 sist");
    EXPECT_EQ(read_note(b->dir(), "n2")->tekst, "a2");
    EXPECT_EQ(texts(*b).size(), 3u);
    // A new empty note stays here until it has text.
    ASSERT_TRUE(sorvi_notat_ny(a->app));
    ASSERT_TRUE(run(*a));
    EXPECT_EQ(backend.note_rows(user.id), 3u);
}

// A note file damaged here keeps what of its text still reads, and the
// account's whole copy of the same change comes back at the next run; the
// partial text never replaces it there.
TEST_F(NotesSync, ADamagedNoteGetsTheAccountsWholeCopyBack) {
    a = device();
    const std::string whole = "Møtet på fredag: budsjett, bemanning og " + std::string(100, 'x') + " til slutt kaffe";
    ASSERT_TRUE(sorvi_notat_lagre(a->app, "n1", whole));
    ASSERT_TRUE(run(*a));
    ASSERT_EQ(backend.note_row(user.id, "n1")->at("tekst"), whole);
    const fs::path file = *note_path(a->dir(), "n1");
    const std::string bytes = *platform::read_file(file);
    // Cuts the file in the middle of the JSON string, so neither the closing quote nor what
    // follows it is left.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.find("budsjett"));
    EXPECT_EQ(read_note(a->dir(), "n1")->tekst, "Møtet på fredag: ");
    ASSERT_TRUE(run(*a));
    EXPECT_EQ(read_note(a->dir(), "n1")->tekst, whole);
    // The row must still hold the whole text: had the run treated the rescued part as an edit, it
    // would have been uploaded over it.
    EXPECT_EQ(backend.note_row(user.id, "n1")->at("tekst"), whole);
    bool kept = false;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        kept |= e.path().filename().string().starts_with("n1.json.korrupt-");
    EXPECT_TRUE(kept);
}

TEST_F(NotesSync, ALocalEditDuringTheFetchKeepsTheLocalText) {
    a = device();
    b = device();
    ASSERT_TRUE(sorvi_notat_lagre(b->app, "n1", "gammel"));
    ASSERT_TRUE(run(*b));
    time.clock->advance(1s);
    ASSERT_TRUE(sorvi_notat_lagre(a->app, "n1", "fra a"));
    ASSERT_TRUE(run(*a));
    // The listing and the fetch are both GETs; the id parameter tells the fetch apart. By then the
    // run has already decided to take the row "fra a", and the clock step makes the new local text
    // later than it. The run must therefore look at the note again before writing.
    backend.on_request([&](const backend_fake::Recorded& r) {
        if (r.method != "GET" || !r.query.count("id")) return;
        time.clock->advance(1s);
        (void)sorvi_notat_lagre(b->app, "n1", "skrevet mens hentingen pågikk");
    });
    auto changed = run(*b);
    backend.on_request(nullptr);
    ASSERT_TRUE(changed);
    EXPECT_EQ(read_note(b->dir(), "n1")->tekst, "skrevet mens hentingen pågikk");
    // The first run leaves the local text alone; the next listing shows it as the later one, and
    // it is uploaded.
    ASSERT_TRUE(run(*b));
    EXPECT_EQ(backend.note_row(user.id, "n1")->at("tekst"), "skrevet mens hentingen pågikk");
}

TEST_F(NotesSync, ANoteDeletedAgainDuringARunKeepsItsNewTombstone) {
    a = device();
    ASSERT_TRUE(sorvi_notat_lagre(a->app, "n1", "x"));
    ASSERT_TRUE(run(*a));
    auto gone = sorvi_notat_slett(a->app, "n1");
    const auto first = synk::read_tombstones(a->dir()).at("n1");
    // While the tombstone is being uploaded, the note is restored and deleted again two seconds
    // later. The run may clear just the tombstone it sent: clearing by id alone would lose the
    // second deletion, which the later time at the end proves is still there.
    backend.on_request([&](const backend_fake::Recorded& r) {
        if (r.method != "POST") return;
        time.clock->advance(2s);
        (void)sorvi_notat_angre(a->app, **gone);
        (void)sorvi_notat_slett(a->app, "n1");
    });
    ASSERT_TRUE(run(*a));
    backend.on_request(nullptr);
    auto graves = synk::read_tombstones(a->dir());
    ASSERT_TRUE(graves.count("n1"));
    EXPECT_GT(graves.at("n1"), first);
}

// The listing stops after 25 pages of 1,000 rows, so the row r25000 is never seen. An id missing
// from a listing cut short doesn't mean that the server lacks it, and the run has to leave such
// notes and tombstones alone.
TEST_F(NotesSync, RowsBeyondTheListingTakeNoPart) {
    a = device();
    const std::string at = "2023-11-14T22:13:20.5+00:00";
    char id[16];
    for (int i = 0; i <= 25'000; ++i) {
        // Zero-padded, so that text order equals number order and r25000 sorts last.
        std::snprintf(id, sizeof id, "r%05d", i);
        // Deleted rows (nothing to fetch) but the last, the 25,001st.
        nlohmann::json gone = i < 25'000 ? nlohmann::json(at) : nlohmann::json();
        backend.put_note_row(user.id, {{"id", id}, {"tekst", "server"}, {"opprettet", at}, {"oppdatert", at},
                                       {"slettet", gone}});
    }
    // Newer here than the 25,001st row on the server, and a tombstone after
    // it: neither may act on rows the run never saw.
    ASSERT_TRUE(write_note(a->dir(), {"r25000", "lokal", 1, 1'800'000'000'000}));
    // zz sorts after the last row listed, so its tombstone must neither be sent nor cleared.
    ASSERT_TRUE(synk::write_tombstones(a->dir(), {{"zz", 1'800'000'000'000}}));
    backend.forget_requests();
    auto r = synk::sync_rest(table(), token(*a), a->dir());
    ASSERT_TRUE(r);
    EXPECT_EQ(table_requests("GET", "offset"), 25u);
    EXPECT_EQ(r->uploaded, 0u);
    EXPECT_EQ(table_requests("POST"), 0u);
    EXPECT_EQ(backend.note_row(user.id, "r25000")->at("tekst"), "server");
    EXPECT_TRUE(synk::read_tombstones(a->dir()).count("zz"));
    EXPECT_EQ(read_note(a->dir(), "r25000")->tekst, "lokal");
    EXPECT_EQ(r->taken, 0u);
}

TEST_F(NotesSync, AFullFirstPageAsksAgainAndAShortOneStops) {
    a = device();
    const std::string at = "2023-11-14T22:13:20.5+00:00";
    auto put = [&](int i) {
        char id[16];
        std::snprintf(id, sizeof id, "p%04d", i);
        // Deleted on the server: nothing to fetch, only the listing counts.
        backend.put_note_row(user.id,
                             {{"id", id}, {"tekst", "server"}, {"opprettet", at}, {"oppdatert", at}, {"slettet", at}});
    };
    // 999 rows are a short page, which proves the end, so one request is enough. With the 1,000th
    // row the page is full and might have a successor: a second request has to find out.
    for (int i = 0; i < 999; ++i) put(i);
    backend.forget_requests();
    ASSERT_TRUE(synk::sync_rest(table(), token(*a), a->dir()));
    EXPECT_EQ(table_requests("GET", "offset"), 1u);
    put(999);
    backend.forget_requests();
    ASSERT_TRUE(synk::sync_rest(table(), token(*a), a->dir()));
    EXPECT_EQ(table_requests("GET", "offset"), 2u);
}

TEST_F(NotesSync, FetchesAndUploadsGoInGroups) {
    a = device();
    const std::string at = "2023-11-14T22:13:20Z";
    for (int i = 0; i < 250; ++i)
        backend.put_note_row(user.id, {{"id", "s" + std::to_string(i)}, {"tekst", "t"}, {"oppdatert", at}});
    // Written plainly (no flush to the disk): only their content matters here.
    fs::create_directories(a->dir() / "n");
    // 450 small notes and "big" make 451 uploads, sent as 200, 200 and 51; the 250 server rows are
    // fetched as 100, 100 and 50.
    for (int i = 0; i < 450; ++i) {
        const std::string id = "l" + std::to_string(i);
        std::ofstream(a->dir() / "n" / (id + ".json")) << note_json({id, "x", 1, 2});
    }
    // Big notes: 100,000 characters go, 100,001 stay here.
    ASSERT_TRUE(write_note(a->dir(), {"big", std::string(100'000, 'b'), 1, 2}));
    ASSERT_TRUE(write_note(a->dir(), {"huge", std::string(100'001, 'h'), 1, 2}));
    backend.forget_requests();
    auto r = synk::sync_rest(table(), token(*a), a->dir());
    ASSERT_TRUE(r);
    std::vector<std::size_t> fetched, uploaded;
    for (const auto& q : backend.requests("/rest/v1/notat")) {
        if (q.method == "GET" && q.query.count("id")) {
            std::string in = q.query.find("id")->second;
            EXPECT_EQ(in.rfind("in.(", 0), 0u);
            // The ids hold no commas, so commas plus one gives the number of ids in the group.
            fetched.push_back(std::count(in.begin(), in.end(), ',') + 1);
        }
        if (q.method == "POST") {
            uploaded.push_back(q.json().size());
            // With these two the POST updates a row that already exists for the same user and id
            // instead of failing on the duplicate key.
            EXPECT_EQ(q.header("Prefer"), "resolution=merge-duplicates,return=minimal");
            EXPECT_EQ(q.query.find("on_conflict")->second, "user_id,id");
        }
    }
    EXPECT_EQ(fetched, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(uploaded, (std::vector<std::size_t>{200, 200, 51}));
    EXPECT_TRUE(backend.note_row(user.id, "big"));
    EXPECT_FALSE(backend.note_row(user.id, "huge"));
    EXPECT_EQ(r->taken, 250u);
}

TEST_F(NotesSync, FailedRequestsGiveTheirCodes) {
    a = device();
    struct Case {
        int status;
        std::string body, code;
    } cases[] = {{401, "{}", "innlogging"}, {403, "{}", "innlogging"}, {404, "{}", "ingen_tabell"},
                 {402, "{}", "server"},     {500, "{}", "server"},     {200, "{}", "server"}};
    // Each scripted answer serves one request, so the plain run further down meets the ordinary
    // back end again. The last case has status 200 but an object where an array belongs, and
    // counts as a server error.
    for (const auto& c : cases) {
        backend.script("GET", "/rest/v1/notat", backend_fake::Scripted(c.status, c.body));
        auto r = synk::sync_rest(table(), token(*a), a->dir());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.code) << c.status;
    }
    EXPECT_TRUE(logs.has("Notes sync: heads failed (ingen_tabell)"));
    auto closed = synk::sync_rest({"http://127.0.0.1:1", "k"}, token(*a), a->dir());
    EXPECT_EQ(closed.error(), "nett");
    // The run keeps the code for the window and the earlier success time.
    ASSERT_TRUE(run(*a));
    const auto sist = sorvi_notat_synk_status(a->app).sist;
    backend.script("GET", "/rest/v1/notat", backend_fake::Scripted(500, "{}"));
    EXPECT_EQ(run(*a).error(), "server");
    auto st = sorvi_notat_synk_status(a->app);
    EXPECT_EQ(st.feil, "server");
    // run() moves the clock a second, so a failed run that stored its own time would show up as a
    // difference here.
    EXPECT_EQ(st.sist, sist);
}

TEST_F(NotesSync, TheSwitchIsReadAtMostOnceAMinute) {
    a = device();
    auto reads = [&] { return backend.count("/auth/v1/user"); };
    const auto before = reads();
    // Calls synk::run directly, since the fixture's run() would add a second each time and blur
    // the boundary: no read at 59 s, one at exactly 60 s.
    ASSERT_TRUE(synk::run(a->app));
    EXPECT_EQ(reads(), before);  // the switch command just set it
    time.clock->advance(59s);
    ASSERT_TRUE(synk::run(a->app));
    EXPECT_EQ(reads(), before);
    time.clock->advance(1s);
    ASSERT_TRUE(synk::run(a->app));
    EXPECT_EQ(reads(), before + 1);
    // Unreachable user record: the stored switch decides.
    backend.script("GET", "/auth/v1/user", backend_fake::Scripted(500, "{}"));
    time.clock->advance(61s);
    ASSERT_TRUE(synk::run(a->app));
    EXPECT_TRUE(logs.has("Notes sync: the account's switch was not read"));
    // Switched off elsewhere: the next read stores it and the run stops
    // before the table.
    ASSERT_TRUE(a->konto->backend().request("PUT", a->konto->backend().url("/auth/v1/user"),
                                            nlohmann::json{{"data", {{"vokra_notat_synk", nullptr}}}},
                                            a->konto->owner()->access_token));
    time.clock->advance(61s);
    backend.forget_requests();
    EXPECT_EQ(synk::run(a->app), false);
    EXPECT_EQ(table_requests("GET"), 0u);
    EXPECT_FALSE(synk::read_switch(a->dir()));
}

TEST_F(NotesSync, TheEventFollowsOnlyRunsThatChangedFiles) {
    a = device();
    b = device();
    ASSERT_TRUE(sorvi_notat_lagre(a->app, "n1", "x"));
    ASSERT_TRUE(run(*a));
    // Both devices share one emitter, so the counts cover them together: a's upload adds nothing,
    // b's download adds one. The payload is null, so a listener has to read the notes anew.
    EXPECT_TRUE(events->payloads(synk::kNotesEvent).empty());
    ASSERT_TRUE(run(*b));
    EXPECT_EQ(events->payloads(synk::kNotesEvent).size(), 1u);
    EXPECT_TRUE(events->payloads(synk::kNotesEvent)[0].is_null());
}

TEST_F(NotesSync, SyncCommands) {
    // Signed out: nothing to show.
    synk::SynkApp out;
    out.konto = make();
    out.data_dir = [] { return std::expected<fs::path, std::string>(fs::path("/nonexistent")); };
    auto st = sorvi_notat_synk_status(out);
    EXPECT_FALSE(st.innlogget);
    EXPECT_FALSE(st.pa);
    EXPECT_EQ(st.sist, std::nullopt);
    EXPECT_FALSE(sorvi_notat_sett_synk(out, true));
    EXPECT_EQ(synk::run(out).error(), "ikke_innlogget");

    auto [tx, rx] = platform::make_channel<bool>();
    synk::install_wake(tx);
    a = device(false);
    st = sorvi_notat_synk_status(a->app);
    EXPECT_TRUE(st.innlogget);
    EXPECT_FALSE(st.pa);

    backend.script("PUT", "/auth/v1/user", backend_fake::Scripted(500, "{}"));
    EXPECT_FALSE(sorvi_notat_sett_synk(a->app, true));
    // The account is written first and the file after it. A refused request therefore leaves no
    // local switch that the account doesn't know of.
    EXPECT_FALSE(fs::exists(a->dir() / "synk.json"));
    EXPECT_TRUE(sorvi_notat_sett_synk(a->app, true));
    EXPECT_EQ(backend.metadata(user.email)["vokra_notat_synk"], true);
    EXPECT_TRUE(sorvi_notat_synk_status(a->app).pa);
    // False on the wake channel asks for a run at once, true reports a change. One message in all
    // comes from the three calls: the failed attempt and switching off send nothing.
    EXPECT_EQ(rx.try_recv(), std::optional<bool>(false));
    EXPECT_TRUE(sorvi_notat_sett_synk(a->app, false));
    EXPECT_EQ(backend.metadata(user.email)["vokra_notat_synk"], false);
    EXPECT_FALSE(sorvi_notat_synk_status(a->app).pa);
    EXPECT_EQ(rx.try_recv(), std::nullopt);

    // Run now: switched off gives false; twice within 15 s runs once.
    EXPECT_FALSE(sorvi_notat_synk(a->app));
    ASSERT_TRUE(sorvi_notat_sett_synk(a->app, true));
    // Written straight to the folder, so the note waits for a run to upload it.
    ASSERT_TRUE(write_note(a->dir(), {"only-here", "x", 1, 2}));
    time.clock->advance(14s);
    backend.forget_requests();
    EXPECT_FALSE(sorvi_notat_synk(a->app));
    // The result is false both when the limit holds the run back and when a run merely uploads.
    // The request counts tell the two apart, at 14 s and at 15 s.
    EXPECT_EQ(table_requests("GET"), 0u);
    time.clock->advance(1s);
    EXPECT_FALSE(sorvi_notat_synk(a->app));  // only uploaded
    EXPECT_EQ(table_requests("POST"), 1u);
}

// The thread's timing, on simulated time: every run starts by recording
// its start, and a signed-out run ends right after.
class NotesSyncThread : public ::testing::Test {
protected:
    void SetUp() override {
        // The manual clock must be in place before the thread starts, or the thread would wait on
        // real time.
        platform::set_default_clock(clock);
        synk::reset_state_for_tests();
        app.data_dir = [] { return std::expected<fs::path, std::string>(fs::path("/nonexistent")); };
        auto ch = platform::make_channel<bool>();
        tx = ch.first;
        thread = std::thread([this, r = ch.second]() mutable {
            synk::sync_thread(app, r);
            ended = true;
        });
        // The thread has taken its start time once it waits on the clock.
        EXPECT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
    }
    void TearDown() override {
        // Dropping the last sender closes the channel, which ends the thread. It notices at a step
        // of the clock, so the clock is moved until it has ended; a plain join would wait forever.
        tx.reset();
        while (!ended) {
            clock->advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
        // Join before restoring the old clock, as the thread uses the default clock until it ends.
        thread.join();
        platform::set_default_clock(old);
    }
    // Start of the latest run, or nullopt before the first. The thread writes it, so it is read
    // under the lock.
    std::optional<platform::Clock::steady_time> started() {
        std::lock_guard lk(synk::SYNK_STATE.mu);
        return synk::SYNK_STATE.state.latest_start;
    }
    // Advances in small steps (the thread re-reads the clock between them).
    void advance(std::chrono::milliseconds d, std::chrono::milliseconds step = 20ms) {
        for (; d > 0ms; d -= step) {
            clock->advance(std::min(step, d));
            std::this_thread::sleep_for(1ms);
        }
    }
    // The message is taken at the thread's next step on the clock: it has
    // been taken once the thread waits on the clock again.
    void send(bool v) {
        const auto begun = clock->sleeps_begun();
        tx.send(v);
        clock->advance(10ms);
        EXPECT_TRUE(eventually([&] { return clock->sleeps_begun() > begun; }));
    }
    // Waits up to 200 ms for a start other than the given one. An expected false takes the whole
    // wait, which gives a run that started too early time to show.
    bool ran_since(std::optional<platform::Clock::steady_time> before) {
        return eventually([&] { return started() != before; }, 200ms);
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // Taken when the fixture is constructed, before SetUp replaces the default clock.
    std::shared_ptr<platform::Clock> old = platform::default_clock();
    synk::SynkApp app;
    platform::Sender<bool> tx;
    std::atomic<bool> ended{false};
    std::thread thread;
};

TEST_F(NotesSyncThread, RunsAt15sWithin3sOfAChangeAtOnceOnRequestAndEvery300s) {
    advance(14'900ms, 500ms);
    EXPECT_FALSE(ran_since(std::nullopt));
    advance(200ms);
    ASSERT_TRUE(ran_since(std::nullopt));
    auto last = started();

    // Three changes within two seconds: one run, 3 s after the first.
    send(true);
    advance(1000ms);
    send(true);
    advance(1000ms);
    send(true);
    // About 2.92 s after the first change, counting the 10 ms of each send; the next step reaches
    // 3.12 s. If each change restarted the wait, the run would come at about 5 s instead.
    advance(900ms);
    EXPECT_FALSE(ran_since(last));
    advance(200ms);
    ASSERT_TRUE(ran_since(last));
    last = started();

    // Run now.
    advance(1000ms);
    send(false);
    ASSERT_TRUE(ran_since(last));
    last = started();

    // Nothing more: 300 s after that run.
    advance(299'000ms, 1000ms);
    EXPECT_FALSE(ran_since(last));
    // A change 1 s before the deadline does not move it.
    send(true);
    // On its own the change would wait 3 s, to about 302 s. The run is already due at 300 s, and
    // the earlier of the two times counts.
    advance(1'100ms);
    ASSERT_TRUE(ran_since(last));
}

}  // namespace
