// Sign-out and account deletion, with the removal of the owner's local data
// on a fixture data folder.
#include "sorvi/konto/sign_out.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "history/history_support.h"
#include "konto/konto_support.h"
#include "sorvi/eier/delete_owner.h"
#include "sorvi/konto/browser.h"
#include "sorvi/konto/email.h"

namespace {
using namespace konto_test;
using sorvi::konto::AuthError;
namespace k = sorvi::konto;
namespace eier = sorvi::eier;
namespace fs = std::filesystem;

// A history database and data folder of the test's own.
struct DataFolder : history_test::HistoryFixture {
    // Defining the pure virtual TestBody lets the fixture be made as a plain member. GoogleTest
    // does not run it, so its owner has to call open().
    void TestBody() override {}
};

// The stream is a temporary, closed at the end of its statement, so the file is complete when this
// returns.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Wires the account's deletion hook to the real eier::delete_owner_data over a folder of the
// test's own, so these tests cover the way from the command down to rows and files.
class Deletion : public Account {
protected:
    void SetUp() override {
        Account::SetUp();
        data.open();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
        // database.
        ASSERT_TRUE(data.history);
        auto d = deps();
        d.migrate_to_owner = nullptr;
        d.resume_waiting = nullptr;
        d.delete_owner_data = [this](const std::string& owner) {
            eier::OwnerStores s;
            s.history = data.history;
            s.events = events.get();
            s.data_dir = [this]() -> std::expected<fs::path, std::string> { return data.dir; };
            // Counts the calls instead of clearing anything.
            s.clear_cached_take_audio = [this] { ++cleared; };
            eier::delete_owner_data(s, owner);
        };
        konto = k::Konto::create(std::move(d));
    }
    // Dictations, error marks, statistics, meetings, word lists and notes of
    // three owners: `owner`, another one, and none.
    void plant(const std::string& owner) {
        auto c = managers::history::HistoryManager::get_connection(data.db);
        ASSERT_TRUE(c);
        // Gives every dictation its own timestamp and file name: the first is
        // orvik-1772712001.wav.
        int n = 0;
        auto row = [&](std::optional<std::string> who) -> std::string {
            std::string file = "orvik-" + std::to_string(1'772'712'000 + ++n) + ".wav";
            write(data.recordings / file, "RIFF");
            // EXPECT, not ASSERT, because the lambda returns a value and ASSERT may only be used
            // where the return type is void. An empty `who` makes a dictation without an owner.
            EXPECT_TRUE(c->execute("INSERT INTO transcription_history (file_name, timestamp, title, "
                                   "transcription_text, eier) VALUES (?1, ?2, 't', 'x', ?3)",
                                   file, std::int64_t{n}, managers::history::opt(who)));
            return file;
        };
        // Three owned and three kept dictations, six rows in all, the number the tests below count
        // from.
        for (int i = 0; i < 3; ++i) owned_files.push_back(row(owner));
        for (int i = 0; i < 2; ++i) kept_files.push_back(row(std::string("other-owner")));
        kept_files.push_back(row(std::nullopt));
        // In these four tables "no owner" is the empty string, while a dictation without an owner
        // has no value at all. Each table gets three rows.
        for (const std::string& who : {owner, std::string("other-owner"), std::string()}) {
            ASSERT_TRUE(c->execute("INSERT INTO sorvi_ble_feil (at, eier) VALUES (1, ?1)", who));
            ASSERT_TRUE(c->execute("INSERT INTO sorvi_stats_day (eier, day, words) VALUES (?1, '2026-03-05', 5)", who));
            ASSERT_TRUE(c->execute("INSERT INTO sorvi_stats_hour (eier, hour, words) VALUES (?1, 9, 5)", who));
            ASSERT_TRUE(c->execute("INSERT INTO sorvi_stats_kind (eier, kind, words) VALUES (?1, 'mail', 5)", who));
        }
        // A meeting's owner stands in a file named "eier" inside its folder. Without that file it
        // belongs to nobody.
        auto meeting = [&](const std::string& id, std::optional<std::string> who, const std::string& steg) {
            fs::path dir = data.dir / "moter" / id;
            write(dir / "meta.json", R"({"id":")" + id + R"(","status":{"steg":")" + steg + R"("}})");
            write(dir / "mikrofon.wav", "RIFF");
            if (who) write(dir / "eier", *who);
        };
        meeting("mote-000001", owner, "ferdig");
        meeting("mote-000002", owner, "venter");
        // Belongs to the owner too, but is still being recorded, which spares it from the
        // deletion.
        meeting("mote-000003", owner, "tar_opp");
        meeting("mote-000004", std::string("other-owner"), "ferdig");
        meeting("mote-000005", std::nullopt, "ferdig");
        for (const auto& stem : {eier::owner_file_stem(owner), eier::owner_file_stem("other-owner")})
            for (const char* ext : {".json", ".synk.json", ".bedrift.json"}) write(data.dir / "ordlister" / (stem + ext), "{}");
        // The word list without an owner lies in the data folder itself, not under "ordlister".
        write(data.dir / "dictionary.json", "{}");
        write(eier::notes_dir(data.dir, owner) / "n1.json", "{}");
        write(eier::notes_dir(data.dir, std::string("other-owner")) / "n1.json", "{}");
        write(eier::notes_dir(data.dir, std::nullopt) / "n1.json", "{}");
    }
    // For queries that give one row with one integer.
    std::int64_t count(const std::string& sql) {
        auto c = managers::history::HistoryManager::get_connection(data.db);
        auto st = c->prepare(sql);
        EXPECT_TRUE(st);
        EXPECT_TRUE(*st->step());
        return st->row().int64_at(0);
    }

    DataFolder data;
    std::vector<std::string> owned_files, kept_files;
    std::atomic<int> cleared{0};
};

TEST_F(Deletion, SignOutForgetsHereAndTellsTheServerLater) {
    sign_in(*konto);
    // Copied now, as the session is gone after the sign-out and the token is needed to check the
    // logout request.
    auto token = *konto->owner()->access_token;
    // Opens a recovery hold, so that the refused new password below shows that sign-out drops the
    // hold as well.
    ASSERT_TRUE(k::sorvi_auth_recover_send(*konto, user.email));
    ASSERT_TRUE(k::sorvi_auth_recover_verify(*konto, user.email, *backend.mailed_code("recovery", user.email)));
    auto st = k::sorvi_auth_sign_out(*konto);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->signed_in);
    EXPECT_FALSE(stored());
    EXPECT_EQ(k::sorvi_auth_new_password(*konto, "et-helt-nytt-passord").error(), AuthError::wrong_code);
    // The command returns before the server has been told, so the request has to be waited for.
    ASSERT_TRUE(eventually([&] { return backend.count("/auth/v1/logout") == 1; }));
    auto logout = backend.requests("/auth/v1/logout").front();
    EXPECT_EQ(logout.query, (std::multimap<std::string, std::string>{{"scope", "local"}}));
    EXPECT_EQ(logout.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(logout.header("Content-Length"), "0");
    EXPECT_TRUE(logs.has("konto: signed out"));
    EXPECT_EQ(events->payloads("sorvi-konto-endret").back(),
              nlohmann::json::parse(R"({"signed_in":false,"email":null,"provider":null})"));
    // Signed out already: the keyring delete still runs, nothing is sent.
    ASSERT_TRUE(k::sorvi_auth_sign_out(*konto));
    EXPECT_EQ(backend.count("/auth/v1/logout"), 1u);
    // The keyring refuses: signed out in memory all the same.
    sign_in(*konto);
    creds->fail_erases(true, 8);
    // The error tells that the stored session could not be erased. It does not bring the session
    // in memory back.
    EXPECT_EQ(k::sorvi_auth_sign_out(*konto).error(), AuthError::keychain);
    EXPECT_FALSE(konto->status().signed_in);
    creds->fail_erases(false);
    // Offline: the server sign-out is skipped with a line.
    sign_in(*konto);
    backend.stop();
    ASSERT_TRUE(k::sorvi_auth_sign_out(*konto));
    EXPECT_TRUE(eventually([&] { return logs.has("konto: server sign-out skipped (Network)"); }, 5000ms));
}

TEST_F(Deletion, SignOutEndsAWaitingBrowserSignIn) {
    auto d = deps();
    d.opener = std::make_shared<platform::shell::RecordingOpener>();
    d.loopback_ports = {0};
    auto kb = k::Konto::create(std::move(d));
    auto waiting = std::async(std::launch::async, [&] { return k::sorvi_auth_start(*kb, k::AuthProvider::Google); });
    // Sign-out has to come once the sign-in is waiting. Sent too early, it would find nothing to
    // end.
    ASSERT_TRUE(eventually([&] { return k::sorvi_auth_lenke(*kb).has_value(); }));
    // Nobody is signed in on this account, and the sign-out still ends the waiting attempt.
    ASSERT_TRUE(k::sorvi_auth_sign_out(*kb));
    // The wait looks every 50 ms; on two busy CPUs its thread may come later.
    // Without the sign-out it would wait for minutes.
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), AuthError::cancelled);
    EXPECT_EQ(k::sorvi_auth_lenke(*kb), std::nullopt);
}

TEST_F(Deletion, CompletedDeletionRemovesOnlyThatOwnersData) {
    sign_in(*konto);
    plant(user.id);
    // Drops the event from the sign-in, so the counts below hold for the deletion alone.
    events->clear();
    // The access token has expired: one 401, one refresh, one more try.
    backend.expire_access_tokens();
    auto st = k::sorvi_konto_slett(*konto);
    ASSERT_TRUE(st) << strict_json::to_text(st.error());
    EXPECT_FALSE(st->signed_in);
    EXPECT_FALSE(backend.has_user(user.email));
    // The refused call and the one after the refresh. The body is an empty object both times it
    // matters: it names no user, so the token has to.
    EXPECT_EQ(backend.count("/rest/v1/rpc/vokra_slett_konto"), 2u);
    EXPECT_EQ(backend.requests("/rest/v1/rpc/vokra_slett_konto").back().body, "{}");
    // The user no longer exists on the back end, so no logout follows.
    EXPECT_EQ(backend.count("/auth/v1/logout"), 0u);
    EXPECT_FALSE(stored());
    EXPECT_FALSE(konto->deleting());
    EXPECT_EQ(events->payloads("sorvi-konto-endret").size(), 1u);
    // One event for each deleted dictation, and a single account event for the whole deletion.
    EXPECT_EQ(events->payloads("history-update-payload").size(), 3u);
    EXPECT_EQ(cleared.load(), 1);
    EXPECT_TRUE(logs.has("eier: 3 dictations of the deleted account deleted"));
    // Two of the owner's three meetings, as the one being recorded stays.
    EXPECT_TRUE(logs.has("eier: 2 meetings of the deleted account deleted"));

    // Six planted less the owner's three. Rows and sound files are checked apart, since either
    // could be left behind without the other.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_history"), 3);
    for (const auto& f : owned_files) EXPECT_FALSE(fs::exists(data.recordings / f)) << f;
    for (const auto& f : kept_files) EXPECT_TRUE(fs::exists(data.recordings / f)) << f;
    // Three rows were planted in each table, and those of the other owner and of no owner must
    // remain.
    for (const char* t : {"sorvi_ble_feil", "sorvi_stats_day", "sorvi_stats_hour", "sorvi_stats_kind"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), 2) << t;
    EXPECT_FALSE(fs::exists(data.dir / "moter" / "mote-000001"));
    EXPECT_FALSE(fs::exists(data.dir / "moter" / "mote-000002"));
    EXPECT_TRUE(fs::exists(data.dir / "moter" / "mote-000003")) << "being recorded";
    EXPECT_TRUE(fs::exists(data.dir / "moter" / "mote-000004"));
    EXPECT_TRUE(fs::exists(data.dir / "moter" / "mote-000005"));
    for (const char* ext : {".json", ".synk.json", ".bedrift.json"}) {
        EXPECT_FALSE(fs::exists(data.dir / "ordlister" / (eier::owner_file_stem(user.id) + ext)));
        EXPECT_TRUE(fs::exists(data.dir / "ordlister" / (eier::owner_file_stem("other-owner") + ext)));
    }
    EXPECT_TRUE(fs::exists(data.dir / "dictionary.json"));
    // The owner's whole notes folder goes, not just the notes in it.
    EXPECT_FALSE(fs::exists(eier::notes_dir(data.dir, user.id)));
    EXPECT_TRUE(fs::exists(eier::notes_dir(data.dir, std::string("other-owner")) / "n1.json"));
    EXPECT_TRUE(fs::exists(eier::notes_dir(data.dir, std::nullopt) / "n1.json"));
}

TEST_F(Deletion, DeletionThatDoesNotHappenKeepsEverything) {
    // Signed out: nothing to delete.
    EXPECT_FALSE(k::sorvi_konto_slett(*konto)->signed_in);
    // Answered from memory: a signed-out account gives its status without asking the back end.
    EXPECT_EQ(backend.requests().size(), 0u);
    // Right after a load: no access token yet.
    sign_in(*konto);
    // A second account on the same store finds the saved session but has no access token yet. It
    // reports network and does not call the deletion.
    auto k2 = make();
    EXPECT_EQ(k::sorvi_konto_slett(*k2).error(), AuthError::network);
    EXPECT_EQ(backend.count("/rest/v1/rpc/vokra_slett_konto"), 0u);
    // The back end fails: the event carries the signed-in status.
    plant(user.id);
    events->clear();
    backend.script("POST", "/rest/v1/rpc/vokra_slett_konto", {500, "{}"});
    EXPECT_EQ(k::sorvi_konto_slett(*konto).error(), AuthError::server);
    EXPECT_TRUE(logs.has("konto: account not deleted (Unavailable(500))"));
    // Exactly one event is sent although the deletion failed, so a listener gets the status that
    // still holds.
    ASSERT_EQ(events->payloads("sorvi-konto-endret").size(), 1u);
    EXPECT_TRUE(events->payloads("sorvi-konto-endret")[0]["signed_in"].get<bool>());
    EXPECT_FALSE(konto->deleting());
    // The failure leaves a usable session behind, so the deletion can be tried again.
    EXPECT_TRUE(konto->access_token(konto->now()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_history"), 6);
    // A 401 whose refresh finds the session over: signed out, data kept.
    backend.expire_access_tokens();
    // The scripted refusal answers the refresh that follows the 401. The command then returns a
    // signed-out status, not an error, and the local data must stay because the back end never
    // confirmed a deletion.
    backend.script("POST", "/auth/v1/token", {400, backend_fake::Backend::error_body("refresh_token_not_found")});
    auto st = k::sorvi_konto_slett(*konto);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->signed_in);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_history"), 6);
    EXPECT_TRUE(fs::exists(data.dir / "moter" / "mote-000001"));
}

}  // namespace
