// The account state, its stored session and the notes wake.
#include <gtest/gtest.h>

#include "konto/konto_support.h"
#include "sorvi/notat/synk_wake.h"

namespace {
using namespace konto_test;
using sorvi::konto::AuthProvider;
using sorvi::konto::StoredSession;
namespace store = sorvi::konto::store;

// Follows a session from its stored text, through the keychain item, to the account that loads,
// installs and announces it. The text and the first name rule are tested alone; the Account tests
// build a konto over a credential store in memory, whose reads, writes and erases can be made to
// fail with a chosen code. An account loads once, so tests of different stored states make a new
// one. The notes wake is shared by the whole process, and its test resets it before and after use.
TEST(StoredSessionText, WrittenCompactInOrder) {
    StoredSession s{1, "r1", "u1", std::nullopt, AuthProvider::Microsoft};
    EXPECT_EQ(store::write_stored_session(s),
              R"({"v":1,"refresh_token":"r1","user_id":"u1","email":null,"provider":"microsoft"})");
    s.email = "a@b.no";
    EXPECT_EQ(store::read_stored_session(store::write_stored_session(s)), s);
}

TEST(StoredSessionText, ReadingRules) {
    struct Case {
        const char* text;
        bool reads;
    };
    // An object may have its keys in any order, carry unknown ones and lack email; an array goes
    // by position and needs all five values, even a null email. A version of 1.5 is refused, not
    // rounded to 1. A repeated key is refused even with the same value, as is anything but white
    // space after the first JSON value.
    const Case cases[] = {
        {R"({"provider":"apple","user_id":"u","refresh_token":"r","v":1,"extra":[1]})", true},
        {R"([1,"r","u",null,"google"])", true},
        {R"( {"v":1,"refresh_token":"r","user_id":"u","email":"e","provider":"email"} )", true},
        {R"([1,"r","u",null])", false},
        {R"({"v":2,"refresh_token":"r","user_id":"u","provider":"email"})", false},
        {R"({"v":256,"refresh_token":"r","user_id":"u","provider":"email"})", false},
        {R"({"v":1.5,"refresh_token":"r","user_id":"u","provider":"email"})", false},
        {R"({"v":1,"refresh_token":"","user_id":"u","provider":"email"})", false},
        {R"({"v":1,"refresh_token":"r","user_id":"","provider":"email"})", false},
        {R"({"v":1,"refresh_token":"r","user_id":"u","provider":"github"})", false},
        {R"({"v":1,"refresh_token":"r","user_id":"u"})", false},
        {R"({"v":1,"v":1,"refresh_token":"r","user_id":"u","provider":"email"})", false},
        {R"({"v":1,"refresh_token":"r","user_id":"u","provider":"email"} {})", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(store::read_stored_session(c.text).has_value(), c.reads) << c.text;
}

TEST(KeychainItem, EntryNamesLabelAndErrorTexts) {
    auto creds = std::make_shared<platform::credentials::MemoryCredentialStore>();
    auto item = store::KeychainItem::account(creds, kService);
    ASSERT_TRUE(item.save("x"));
    // The label is kept under the pair of service and entry name, so this also pins the entry name
    // "konto", which other tests write to directly.
    EXPECT_EQ(creds->labels().at({kService, "konto"}), "Vokra konto");
    creds->fail_reads(true, 5);
    creds->fail_writes(true, 7);
    creds->fail_erases(true, -1);
    EXPECT_EQ(item.load().error(), "keychain read failed (5)");
    EXPECT_EQ(item.save("y").error(), "keychain write failed (7)");
    EXPECT_EQ(item.remove().error(), "keychain delete failed (-1)");
}

TEST(KeychainItem, UnreadableEntryIsDeleted) {
    platform::testing::LogCapture logs;
    auto creds = std::make_shared<platform::credentials::MemoryCredentialStore>();
    auto item = store::KeychainItem::account(creds, kService);
    ASSERT_TRUE(item.save(R"({"v":2,"refresh_token":"r","user_id":"u","provider":"email"})"));
    // With erasing blocked, load_session reports the failed delete instead of a signed-out state,
    // and the entry stays where it is.
    creds->fail_erases(true, 3);
    EXPECT_EQ(store::load_session(item).error(), "keychain delete failed (3)");
    creds->fail_erases(false);
    auto s = store::load_session(item);
    ASSERT_TRUE(s);
    // Two layers: s holds because the load succeeded, and *s is empty because there is no session.
    EXPECT_FALSE(*s);
    EXPECT_TRUE(creds->entries().empty());
    // Two records, because the entry survived the first load and was found unreadable again by the
    // second.
    EXPECT_EQ(logs.count("konto: the stored session could not be read; signing out"), 2);
}

TEST(FirstName, CleaningRule) {
    using sorvi::konto::clean_first_name;
    EXPECT_EQ(clean_first_name("  Kari   Anne \n"), "Kari Anne");
    // The no-break space and the em space are trimmed too; both are several bytes in UTF-8, so a
    // byte-wise isspace would miss them.
    EXPECT_EQ(clean_first_name("\u00a0Åse\u2003"), "Åse");
    EXPECT_EQ(clean_first_name("kari@x.no"), std::nullopt);
    EXPECT_EQ(clean_first_name(" \t "), std::nullopt);
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "ø";
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "ø";
    // The limit is 40 characters, not bytes: each "ø" takes two bytes, so 100 bytes are cut to 80
    // and no letter is split.
    EXPECT_EQ(clean_first_name(fifty), forty);
}

TEST_F(Account, LoadsOnceAndStartsWithoutAToken) {
    konto = make();
    konto->ensure_loaded(konto->now());
    EXPECT_FALSE(konto->status().signed_in);
    // An empty store is the normal signed-out state and must log nothing.
    EXPECT_FALSE(logs.has("konto"));

    ASSERT_TRUE(creds->write(kService, "konto", R"({"v":1,"refresh_token":"r9","user_id":"u9","odd":true,"provider":"google"})"));
    auto k2 = make();
    creds->fail_reads(true, 2);
    k2->ensure_loaded(k2->now());
    EXPECT_TRUE(logs.has("konto: keychain read failed (2)"));
    creds->fail_reads(false);
    // The failed read counts as the one load, so a working keychain changes nothing for k2; k3 is
    // made to read the same entry.
    k2->ensure_loaded(k2->now());
    EXPECT_FALSE(k2->status().signed_in) << "loaded twice";

    auto k3 = make();
    auto now = k3->now();
    k3->ensure_loaded(now);
    auto st = k3->status();
    EXPECT_TRUE(st.signed_in);
    EXPECT_EQ(st.email, std::nullopt);
    EXPECT_EQ(st.provider, AuthProvider::Google);
    EXPECT_EQ(strict_json::to_text(st), R"({"signed_in":true,"email":null,"provider":"google"})");
    auto o = k3->owner();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->user_id, "u9");
    EXPECT_FALSE(o->access_token);
    // A refresh is already due although next_refresh is 10 seconds ahead, so that time alone
    // doesn't decide it; the restored session has no access token yet.
    EXPECT_TRUE(k3->needs_refresh(now));
    EXPECT_EQ(k3->session_copy()->next_refresh, now + 10s);
}

TEST_F(Account, InstallSessionFirstNameAndExpiry) {
    konto = make();
    // in is the lifetime in seconds as the server gives it. The metadata goes through the strict
    // reader, and value() throws if a case is written in a form it rejects.
    auto answer = [](nlohmann::json meta, std::optional<std::int64_t> in) {
        sorvi::konto::TokenResponse t{"at-x", "rt-x", in, std::nullopt, sorvi::konto::User{"u-1", "e@x.no", {}}};
        t.user->user_metadata = strict_json::read<sorvi::konto::UserMetadata>(meta).value();
        return t;
    };
    struct Case {
        nlohmann::json meta;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {{{"fornavn", "  Kari   Anne "}}, "Kari Anne"},
        {{{"full_name", "Ola Nordmann"}}, "Ola"},
        {{{"given_name", "ola@x.no"}}, std::nullopt},
        {{{"given_name", "ola@x.no"}, {"name", " Per Persen"}}, "Per"},
        {{{"full_name", "x@y.no Z"}, {"name", "Lise"}}, "Lise"},
    };
    for (const auto& c : cases) {
        auto in = konto->install_session(konto->now(), AuthProvider::Email, answer(c.meta, 100));
        ASSERT_TRUE(in);
        EXPECT_EQ(konto->first_name(), c.name) << c.meta.dump();
    }
    auto now = konto->now();
    ASSERT_TRUE(konto->install_session(now, AuthProvider::Email, answer(nlohmann::json::object(), 100)));
    // Refresh is normally 300 seconds before expiry; with a lifetime of 100 that would lie in the
    // past, and 60 seconds from now is used.
    EXPECT_EQ(konto->session_copy()->next_refresh, now + 60s);
    ASSERT_TRUE(konto->install_session(now, AuthProvider::Email, answer(nlohmann::json::object(), 0)));
    // A lifetime of 0 is treated as an hour, which puts the refresh at 3600 - 300 = 3300 seconds.
    EXPECT_EQ(*konto->session_copy()->expires_at, now + 3600s);
    EXPECT_EQ(konto->session_copy()->next_refresh, now + 3300s);
    auto at = answer(nlohmann::json::object(), 100);
    // An absolute expiry wins over the lifetime of 100 that is also set: refresh comes about 6900
    // seconds from now, not 60. The cast drops fractions of a second, so the expected time is
    // built from expires_at and not from now.
    at.expires_at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 7200;
    ASSERT_TRUE(konto->install_session(now, AuthProvider::Email, at));
    EXPECT_EQ(konto->session_copy()->next_refresh,
              sorvi::konto::WallTime{std::chrono::seconds(at.expires_at.value())} - 300s);
}

TEST_F(Account, RefusedSaveKeepsTheSessionBefore) {
    konto = make();
    sign_in(*konto);
    // Generation and stored text are noted before writes start to fail, to show below that neither
    // the account nor the keychain was touched.
    auto gen = konto->generation();
    auto before = stored();
    creds->fail_writes(true, 9);
    sorvi::konto::TokenResponse t{"at-2", "rt-2", 3600, std::nullopt, sorvi::konto::User{"other", {}, {}}};
    auto r = konto->install_session(konto->now(), AuthProvider::Google, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sorvi::konto::AuthError::keychain);
    EXPECT_TRUE(logs.has("konto: keychain write failed (9)"));
    EXPECT_EQ(konto->generation(), gen);
    EXPECT_EQ(konto->owner()->user_id, user.id);
    EXPECT_EQ(stored(), before);
    t.user.reset();
    // Writes still fail here, yet the error is server and not keychain: an answer without a user
    // is turned down before any save is tried.
    EXPECT_EQ(konto->install_session(konto->now(), AuthProvider::Google, t).error(), sorvi::konto::AuthError::server);
}

TEST_F(Account, EmitChangedMigratesThenTellsAndWakes) {
    auto [tx, rx] = platform::make_channel<bool>();
    sorvi::notat::synk::reset_wake_for_tests();
    sorvi::notat::synk::wake(true);  // before the thread exists: nothing
    ASSERT_TRUE(sorvi::notat::synk::install_wake(tx));
    EXPECT_FALSE(sorvi::notat::synk::install_wake(tx));
    konto = make();
    auto in = sign_in(*konto);
    konto->emit_changed(in.status);
    konto->emit_changed(sorvi::konto::AuthStatus{});
    // The migration runs before the change is told, so listeners find migrated data. Only the
    // signed-in status is followed by "test-resume".
    EXPECT_EQ(events->names(), (std::vector<std::string>{"test-migrated", "sorvi-konto-endret", "test-resume",
                                                         "test-migrated", "sorvi-konto-endret"}));
    auto p = events->payloads("sorvi-konto-endret");
    EXPECT_EQ(p[0], nlohmann::json::parse(R"({"signed_in":true,"email":"kari@example.no","provider":"email"})"));
    EXPECT_EQ(p[1], nlohmann::json::parse(R"({"signed_in":false,"email":null,"provider":null})"));
    // One false is all the channel holds after both announcements; the wake(true) sent before the
    // install was dropped, not queued.
    EXPECT_EQ(rx.try_recv(), false);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    rx.close();
    sorvi::notat::synk::wake(true);  // the thread is gone: ignored
    // Removes the installed sender, which would otherwise make install_wake refuse in a later test
    // of the same process.
    sorvi::notat::synk::reset_wake_for_tests();
}

TEST_F(Account, StatusCommandLoadsFirst) {
    ASSERT_TRUE(creds->write(kService, "konto", R"({"v":1,"refresh_token":"r","user_id":"u","email":"e@x.no","provider":"email"})"));
    konto = make();
    // Nothing has called ensure_loaded on this account, so the email can only be here if the
    // command itself loads the entry.
    auto st = sorvi::konto::sorvi_auth_status(*konto);
    EXPECT_TRUE(st.signed_in);
    EXPECT_EQ(st.email, "e@x.no");
}

}  // namespace
