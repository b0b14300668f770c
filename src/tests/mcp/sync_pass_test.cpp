// Passes of the minutes sync against the table fake.
#include <gtest/gtest.h>

#include "fakes/mote_referat_fake.h"
#include "mcp/mcp_fixture.h"
#include "sorvi/mcp/mcp.h"
#include "sorvi/mcp/synk.h"
#include "platform/base/channel.h"
#include "sorvi/oppstart/start.h"

#include <atomic>
#include <latch>
#include <thread>

namespace {

using namespace mcp_test;
namespace synk = sorvi::mcp::synk;

// The folder plays one computer and the table plays the server. A pass reads the meetings and the
// local record in the folder, compares them with the table's listing, and writes to both, so the
// tests look at both sides.
struct SyncPass : ::testing::Test {
    DataFolder f;
    backend_fake::MinutesTable table;
    sorvi::mcp::Backend backend{table.base(), "sb_publishable_test"};
    synk::Account account{"tok-u1", "u1"};
    sorvi::mcp::McpTilstand on{true, true};

    // Makes a meeting that qualifies for a row: finished, owned by u1 and with saved minutes. The
    // data folder is a parameter so that a test can fill a second computer as well.
    fs::path finished(const std::string& id, const fs::path& data) {
        sorvi::mote::referat::Referat r;
        r.sammendrag = "S " + id;
        sorvi::mote::MoteMeta m;
        m.id = id;
        m.tittel = "M";
        m.startet = kNov13;
        m.status = sorvi::mote::Status::ferdig();
        auto dir = sorvi::mote::meeting_dir(data, id).value();
        fs::create_directories(dir);
        EXPECT_TRUE(sorvi::mote::lagring::write_meta(dir, m));
        write_text(dir / "eier", "u1");
        EXPECT_TRUE(sorvi::mote::referat::save(dir, r));
        return dir;
    }
    // The table's key is the user and the meeting id. The user is dropped here, so the same id
    // under two users would count once.
    std::set<std::string> ids_in_table() const {
        std::set<std::string> out;
        for (const auto& [k, v] : table.rows()) out.insert(k.second);
        return out;
    }
    // Counts requests and not rows: a batch of ten is one POST. The count runs from the last
    // table.forget().
    std::size_t upserts() const {
        std::size_t n = 0;
        for (const auto& s : table.seen()) n += s.method == "POST";
        return n;
    }
};

TEST_F(SyncPass, SendsOnlyNewAndChangedRowsAndDeletesTheGoneOnes) {
    for (int i = 0; i < 12; ++i) finished("moote-sync-" + std::to_string(100 + i), f.data());
    auto first = synk::run(backend, account, f.data(), on);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->count, 12u);
    EXPECT_EQ(ids_in_table().size(), 12u);
    EXPECT_EQ(upserts(), 2u);  // batches of ten
    // The local record holds one entry for each row sent; the next pass relies on it to tell what
    // has changed.
    EXPECT_EQ(synk::Record::load(f.data()).rader.size(), 12u);

    // Clears the list of requests seen and leaves the rows standing, so the count below belongs to
    // the second pass alone.
    table.forget();
    ASSERT_TRUE(synk::run(backend, account, f.data(), on));
    EXPECT_EQ(upserts(), 0u);

    // A changed title, a deleted meeting, a row gone from the table.
    auto dir = *sorvi::mote::meeting_dir(f.data(), "moote-sync-100");
    auto meta = *sorvi::mote::lagring::read_meta(dir);
    meta.tittel = "Ny";
    ASSERT_TRUE(sorvi::mote::lagring::write_meta(dir, meta));
    fs::remove_all(*sorvi::mote::meeting_dir(f.data(), "moote-sync-101"));
    // The record still says that this row was sent. The pass must believe the table's listing over
    // its own record and send the row again.
    table.erase("u1", "moote-sync-102");
    table.put("u1", "x");  // not a meeting id: never in a deletion
    table.forget();
    auto third = synk::run(backend, account, f.data(), on);
    ASSERT_TRUE(third);
    // The count is of rows that stand after the pass, not of rows sent: 12 less the deleted
    // meeting is 11, although just two were sent.
    EXPECT_EQ(third->count, 11u);
    // The changed title and the row missing from the table travel in the same batch, hence one
    // POST.
    EXPECT_EQ(upserts(), 1u);
    EXPECT_FALSE(ids_in_table().contains("moote-sync-101"));
    EXPECT_TRUE(ids_in_table().contains("moote-sync-102"));
    EXPECT_EQ(table.rows().at({"u1", "moote-sync-100"})["tittel"], "Ny");
    // The deleted meeting leaves the record too, or later passes would go on treating it as a row
    // of this computer.
    EXPECT_FALSE(synk::Record::load(f.data()).rader.contains("moote-sync-101"));
    EXPECT_TRUE(ids_in_table().contains("x"));
}

// One bad row must not hold back its neighbours. The batch of three is refused as a whole, then
// each row goes alone: 1 + 3 = 4 POSTs, of which two rows stand.
TEST_F(SyncPass, ABatchWithARefusedRowGoesAgainOneByOne) {
    for (int i = 0; i < 3; ++i) finished("moote-sync-" + std::to_string(100 + i), f.data());
    table.refuse("moote-sync-101");
    auto r = synk::run(backend, account, f.data(), on);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 2u);
    EXPECT_EQ(upserts(), 4u);
    EXPECT_EQ(ids_in_table(), (std::set<std::string>{"moote-sync-100", "moote-sync-102"}));
    // A refused row stays out of the record, which would otherwise claim that the table has it.
    EXPECT_FALSE(synk::Record::load(f.data()).rader.contains("moote-sync-101"));
}

TEST_F(SyncPass, FailuresAndTheirKinds) {
    finished("moote-sync-100", f.data());
    for (const auto& [status, want] : std::vector<std::pair<int, synk::SynkFeil>>{
             {401, synk::SynkFeil::innlogging}, {403, synk::SynkFeil::innlogging}, {500, synk::SynkFeil::server}}) {
        // The failure meets the first request of the pass, the listing. Without a listing the pass
        // cannot know what to send or delete, so it stops there.
        table.fail_next(status);
        auto r = synk::run(backend, account, f.data(), on);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), want) << status;
        EXPECT_FALSE(fs::exists(f.data() / "mcp" / "synk.json"));  // a failed listing saves nothing
    }
    // The .invalid ending is reserved and does not resolve, so no server answers and the failure
    // is of the network kind rather than the server's.
    sorvi::mcp::Backend refused{"http://example.invalid", "k"};
    auto r = synk::run(refused, account, f.data(), on);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), synk::SynkFeil::nett);
}

// A listing nested past the reader's bound is the server's fault: the pass
// takes nothing from it and saves nothing.
TEST_F(SyncPass, AListingNestedTooDeepIsRefused) {
    finished("moote-sync-100", f.data());
    // The brackets balance, so the text is well-formed JSON and its depth of 100000 is the one
    // ground for refusing it. The member x is not one the sync needs; its depth counts all the
    // same.
    table.answer_next_listing(R"([{"mote_id":"moote-sync-100","x":)" + std::string(100000, '[') +
                              std::string(100000, ']') + "}]");
    auto r = synk::run(backend, account, f.data(), on);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), synk::SynkFeil::server);
    EXPECT_FALSE(fs::exists(f.data() / "mcp" / "synk.json"));
    EXPECT_EQ(upserts(), 0u);
}

TEST_F(SyncPass, APendingDeletionIsCarriedOutForItsAccountOnly) {
    finished("moote-sync-100", f.data());
    ASSERT_TRUE(synk::run(backend, account, f.data(), on));
    table.put("u2", "moote-sync-200");
    // The sync is off and a deletion is waiting for u1. It is kept in the folder as well, because
    // the pass has to clear the waiting mark there once the deletion is done.
    sorvi::mcp::McpTilstand off{true, false, false, true, "u1"};
    ASSERT_TRUE(off.save(f.data()));
    // The wrong account goes first on purpose: it must fail without using up the waiting deletion,
    // which the right account then carries out.
    auto other = synk::run(backend, {"tok-u2", "u2"}, f.data(), off);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), synk::SynkFeil::innlogging);
    auto r = synk::run(backend, account, f.data(), off);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, 0u);
    EXPECT_EQ(table.rows().size(), 1u);  // u2's row stays
    EXPECT_FALSE(sorvi::mcp::McpTilstand::load(f.data()).venter_sletting);
    // The record goes back to empty along with the rows. Left in place, it would say that rows are
    // in the table which have just been deleted.
    EXPECT_EQ(synk::Record::load(f.data()), synk::Record{});
}

// A row in the table without a meeting in this folder may belong to another computer, so its
// absence here is no reason to delete it. The first pass finds an empty table; from the second
// round on, both computers see the other's row in the listing, which is why several rounds are
// run.
TEST_F(SyncPass, TwoComputersOfOneAccountKeepEachOthersRows) {
    DataFolder other;
    finished("moote-sync-100", f.data());
    finished("moote-sync-900", other.data());
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_TRUE(synk::run(backend, account, f.data(), on));
        ASSERT_TRUE(synk::run(backend, account, other.data(), on));
    }
    EXPECT_EQ(ids_in_table(), (std::set<std::string>{"moote-sync-100", "moote-sync-900"}));
    table.forget();
    ASSERT_TRUE(synk::run(backend, account, f.data(), on));
    // Once both are in step, the foreign row does not cause any resending either.
    EXPECT_EQ(upserts(), 0u);
}

TEST_F(SyncPass, TheUserIdIsFormEncodedInEveryFilter) {
    finished("moote-sync-100", f.data());
    ASSERT_TRUE(synk::run(backend, account, f.data(), on));
    // Sent as it stands, the id would end at the ampersand: the filter would become user_id=eq.u1
    // with a stray x=1 after it, and would match another user's rows.
    sorvi::mcp::McpTilstand off{true, false, false, true, "u1&x=1"};
    table.forget();
    (void)synk::run(backend, {"tok-u1&x=1", "u1&x=1"}, f.data(), off);
    const auto seen = table.seen();
    // The deletion is a single request, with no listing before it.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].query, "user_id=eq.u1%26x%3D1");
    EXPECT_EQ(table.rows().size(), 1u);  // the fake found no such user: nothing of u1's went
}

// The worker's loop around one cycle: nudges that pile up while a pass runs
// give exactly one more pass, whose outcome reaches the card.
TEST_F(SyncPass, TenNudgesDuringAPassGiveOneMorePass) {
    using namespace std::chrono_literals;
    finished("moote-sync-1", f.data());
    // The cycle is given no state as an argument, so the switches have to be found in the folder.
    ASSERT_TRUE(on.save(f.data()));
    {
        std::lock_guard lk(synk::SYNK_INFO_LOCK);
        // The card is one value for the whole process; what an earlier test left there must not
        // pass for this test's result.
        synk::SYNK_INFO = {};
    }
    // in_pass tells the test that the first pass has begun, and release holds that pass open until
    // the nudges have been sent.
    std::latch in_pass(1), release(1);
    std::atomic<int> passes{0};
    synk::SyncApp app;
    app.team.data_dir = [this]() -> std::expected<fs::path, std::string> { return f.data(); };
    app.team.owner = [] { return std::optional<std::string>("u1"); };
    app.team.backend = backend;
    app.team.now_ms = [] { return std::int64_t(5000); };
    // The token is fetched once per pass, which makes it the place to count passes and to stop the
    // first one. Later passes return at once, since the latches have done their work.
    app.fresh_access_token = [&] {
        if (passes.fetch_add(1) > 0) return;
        in_pass.count_down();
        release.wait();
    };
    app.account = [this] { return std::optional<synk::Account>(account); };
    auto [tx, rx] = platform::make_channel<bool>();
    std::thread worker([&, rx = std::move(rx)]() mutable {
        // Waits of ten minutes keep the timers out of the test: a pass within its few seconds can
        // only come from a nudge.
        sorvi::oppstart::sync_loop(rx, 600s, 600s, [&] { synk::cycle(app); });
    });
    // From here to the join the checks are EXPECT: an ASSERT would return while the thread is
    // still joinable, and its destructor would then end the whole process.
    tx.send(true);
    // Without this wait the ten nudges could arrive before the first pass starts and be swallowed
    // by it, leaving no second pass to see.
    in_pass.wait();
    for (int i = 0; i < 10; ++i) tx.send(true);
    release.count_down();
    auto card = [] {
        std::lock_guard lk(synk::SYNK_INFO_LOCK);
        return synk::SYNK_INFO;
    };
    auto done = [&] { return passes.load() == 2 && card().sist == 5000; };
    // Polls for about five seconds at the least before giving up, so a slow machine does not fail
    // the test, while a quick one leaves the loop early.
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done());
    // A little time for a surplus third pass to show itself before the count is checked again.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(passes.load(), 2);
    EXPECT_EQ(card().antall, 1u);
    EXPECT_EQ(card().feil, std::nullopt);
    EXPECT_TRUE(ids_in_table().contains("moote-sync-1"));
    // Dropping the sender closes the channel, which is what lets the loop return. The join has to
    // come after it, and before app and the latches go out of scope, as the worker uses them by
    // reference.
    tx.reset();
    worker.join();
}

}  // namespace
