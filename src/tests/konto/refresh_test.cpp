// Token refresh in simulated time against the fake back end.
#include <gtest/gtest.h>

#include "konto/konto_support.h"

namespace {
using namespace konto_test;
using sorvi::konto::RefreshOutcome;
using sorvi::konto::SupabaseError;

TEST(Backoff, SixtyToEighteenHundred) {
    // The delay doubles from 60 s and is capped at 1800: k = 4 gives 60 * 16 = 960, and k = 5
    // would give 1920 and is cut to 1800.
    const int want[] = {60, 120, 240, 480, 960, 1800, 1800};
    for (std::uint32_t k = 0; k < 7; ++k) EXPECT_EQ(sorvi::konto::backoff(k).count(), want[k]);
    // A plain doubling would overflow long before this count, so the cap has to hold for any
    // number of failures.
    EXPECT_EQ(sorvi::konto::backoff(UINT32_MAX).count(), 1800);
}

// Hands failures straight to apply_refresh, with no request made. The count of failures lives in
// the session, so each call moves one step along the list.
TEST_F(Account, FailedRefreshesBackOff) {
    konto = make();
    sign_in(*konto);
    // Stays valid for all seven calls, because a failure that keeps the session does not change
    // the generation.
    auto gen = konto->generation();
    const int want[] = {60, 120, 240, 480, 960, 1800, 1800};
    for (int d : want) {
        auto now = konto->now();
        EXPECT_EQ(konto->apply_refresh(gen, std::unexpected(SupabaseError::network()), now),
                  RefreshOutcome::RetryLater);
        // Counted from the `now` passed in. The simulated clock stands still here, so the growth
        // comes from the delay alone.
        EXPECT_EQ(konto->session_copy()->next_refresh, now + std::chrono::seconds(d));
    }
    EXPECT_TRUE(logs.has("konto: refresh failed (Network); trying again later"));
}

// A session ends only when both status and code fit: `invalid_grant` ends it with 400 but not with
// 402, and 400 with an unlisted code or none does not. When in doubt the user stays signed in and
// the refresh is tried again.
TEST_F(Account, WhichRefusalsEndTheSession) {
    struct Case {
        SupabaseError e;
        bool rotated_elsewhere;
        RefreshOutcome want;
    };
    auto rej = [](int s, const char* c) { return SupabaseError::rejected(s, std::string(c)); };
    const Case cases[] = {
        {rej(400, "invalid_grant"), false, RefreshOutcome::SignedOut},
        {rej(401, "session_expired"), false, RefreshOutcome::SignedOut},
        {rej(404, "user_not_found"), false, RefreshOutcome::SignedOut},
        {rej(403, "user_banned"), false, RefreshOutcome::SignedOut},
        {rej(400, "refresh_token_already_used"), true, RefreshOutcome::RetryLater},
        {rej(402, "invalid_grant"), false, RefreshOutcome::RetryLater},
        {rej(400, "unlisted_code"), false, RefreshOutcome::RetryLater},
        {SupabaseError::rejected(400, std::nullopt), false, RefreshOutcome::RetryLater},
        {SupabaseError::unavailable(503), false, RefreshOutcome::RetryLater},
    };
    for (const auto& c : cases) {
        // A new account for each case, over the same store; signing in replaces what the case
        // before left there.
        konto = make();
        sign_in(*konto);
        auto gen = konto->generation();
        // Stores another valid refresh token, as a second process that refreshed first would have
        // done. "Already used" then means that this account is behind, not that the session is
        // over.
        if (c.rotated_elsewhere) {
            auto s = *stored_session();
            s.refresh_token = backend.mint_refresh(user.id);
            ASSERT_TRUE(creds->write(kService, "konto", sorvi::konto::store::write_stored_session(s)));
        }
        auto now = konto->now();
        EXPECT_EQ(konto->apply_refresh(gen, std::unexpected(c.e), now), c.want) << c.e.diagnostic();
        if (c.want == RefreshOutcome::SignedOut) {
            EXPECT_FALSE(konto->status().signed_in);
            EXPECT_FALSE(stored());
            // Ending the session moves the generation on, which makes work begun under the old one
            // stale.
            EXPECT_EQ(konto->generation(), gen + 1);
        } else {
            EXPECT_TRUE(konto->status().signed_in);
            // The first failure of a fresh session, so the shortest delay applies, also when a
            // newer token was found.
            EXPECT_EQ(konto->session_copy()->next_refresh, now + 60s);
        }
        if (c.rotated_elsewhere) {
            // The account has taken over the stored token and will use it for its next attempt.
            EXPECT_EQ(konto->session_copy()->stored.refresh_token, stored_session()->refresh_token);
        }
        // A result that comes after the session changed is stale.
        EXPECT_EQ(konto->apply_refresh(gen + 5, std::unexpected(c.e), now), RefreshOutcome::Stale);
    }
}

TEST_F(Account, RefresherRenewsAtExpiryLessFiveMinutes) {
    konto = make();
    auto in = sign_in(*konto);
    auto first = konto->owner()->access_token;
    konto->spawn_refresher(in.generation);
    // 3300 / 5 - 1 = 659 steps of 5 s stop at 3295 s, one step before the refresh is due: an hour
    // less five minutes.
    for (int i = 0; i < 3300 / 5 - 1; ++i) {
        time.clock->advance(5s);
        // The clock moves far faster than real time; a short real sleep now and then lets the
        // refresher's thread run, so a refresh made too early would be counted.
        if (i % 60 == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(backend.count("/auth/v1/token"), 1u) << "only the sign-in so far";
    // Goes to 3305 s, just past the due time.
    time.clock->advance(10s);
    ASSERT_TRUE(eventually([&] { return konto->owner()->access_token != first; }));
    EXPECT_EQ(backend.count("/auth/v1/token"), 2u);
    auto s = *konto->session_copy();
    EXPECT_EQ(s.next_refresh, *s.expires_at - 300s);
    EXPECT_EQ(stored_session()->refresh_token, s.stored.refresh_token);
    // Waited for separately, since the callback may run after the new token can already be seen.
    EXPECT_TRUE(eventually([&] { return !events->payloads("test-resume").empty(); }));
}

TEST_F(Account, ServerEndingTheSessionSignsOutAndTells) {
    konto = make();
    auto in = sign_in(*konto);
    // Scripted after the sign-in, which uses the same path and would otherwise have been refused
    // itself.
    backend.script("POST", "/auth/v1/token", {400, backend_fake::Backend::error_body("invalid_grant")});
    // Forced: the server refused the current token.
    auto token = konto->access_token_for_sky(konto->owner()->access_token).get();
    EXPECT_FALSE(token);
    EXPECT_FALSE(konto->status().signed_in);
    EXPECT_FALSE(stored());
    auto p = events->payloads("sorvi-konto-endret");
    // One event in all: installing the session in sign_in() emits none, so this one tells of the
    // sign-out.
    ASSERT_EQ(p.size(), 1u);
    EXPECT_FALSE(p[0]["signed_in"].get<bool>());
    EXPECT_GT(konto->generation(), in.generation);
}

// A refresh whose keyring save fails leaves the spent token stored; the next
// refresh must not take it for a newer one, and saves again first.
TEST_F(Account, SpentTokenInTheKeyringIsNotAdopted) {
    konto = make();
    sign_in(*konto);
    auto spent = stored_session()->refresh_token;
    // One write fails, with status 4, the number that shows up in the log line below.
    creds->fail_next_writes(1, 4);
    // Passing the current access token forces a refresh. The new token is handed out although
    // saving failed, so the call at hand can go on.
    auto t1 = konto->access_token_for_sky(konto->owner()->access_token).get();
    ASSERT_TRUE(t1);
    EXPECT_TRUE(logs.has("konto: keychain write failed (4)"));
    EXPECT_EQ(stored_session()->refresh_token, spent);
    // The store now differs from memory, just as when another process has refreshed. Adopting the
    // stored token here would send one that is already used up.
    auto t2 = konto->access_token_for_sky(t1).get();
    ASSERT_TRUE(t2);
    EXPECT_NE(*t2, *t1);
    EXPECT_TRUE(konto->status().signed_in);
    EXPECT_FALSE(logs.has("newer refresh token"));
    EXPECT_EQ(stored_session()->refresh_token, konto->session_copy()->stored.refresh_token);
    auto refreshes = backend.requests("/auth/v1/token");
    // The sign-in and two refreshes. Index 2 is the second refresh, which must carry the token
    // held in memory.
    ASSERT_EQ(refreshes.size(), 3u);
    for (const auto& r : refreshes) ASSERT_TRUE(r.json().is_object()) << "[" << r.body << "]";
    EXPECT_NE(refreshes[2].json()["refresh_token"], spent);
}

TEST_F(Account, TokenForSkyRefreshesOnlyWhenAsked) {
    konto = make();
    sign_in(*konto);
    auto current = konto->owner()->access_token;
    // The argument is the token the caller was refused with. If it is no longer the current one, a
    // refresh has already happened and the current token is returned without a request.
    EXPECT_EQ(konto->access_token_for_sky(std::string("some-older-token")).get(), current);
    EXPECT_EQ(konto->access_token_for_sky(std::nullopt).get(), current);
    EXPECT_EQ(backend.count("/auth/v1/token"), 1u);
    auto fresh = konto->access_token_for_sky(current).get();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, current);
    EXPECT_TRUE(logs.has("konto: access token refreshed for a Sky call"));
    // While deletion is under way no token is given out, though the session itself is kept:
    // clearing the flag brings the same token back.
    konto->set_deleting(true);
    EXPECT_EQ(konto->access_token_for_sky(std::nullopt).get(), std::nullopt);
    EXPECT_EQ(konto->access_token(konto->now()), std::nullopt);
    konto->set_deleting(false);
    int calls = 0;
    auto seen = konto->with_fresh_token(std::nullopt, [&](std::optional<std::string> t) {
        ++calls;
        return t;
    });
    EXPECT_EQ(seen, fresh);
    // The callback returned a value, so it is not run again, and its result is passed through
    // unchanged.
    EXPECT_EQ(calls, 1);
}

TEST_F(Account, StartupLoadsTellsAndRefreshesAfterTenSeconds) {
    // The store is filled before the account exists, which is the state after a restart: a refresh
    // token, but no access token.
    auto rt = backend.mint_refresh(user.id);
    sorvi::konto::StoredSession s{1, rt, user.id, user.email, sorvi::konto::AuthProvider::Email};
    ASSERT_TRUE(creds->write(kService, "konto", sorvi::konto::store::write_stored_session(s)));
    konto = make();
    konto->spawn_background();
    ASSERT_TRUE(eventually([&] { return events->payloads("sorvi-konto-endret").size() == 1; }));
    // Migration to the owner must come before listeners are told, so they do not read data that
    // has not been moved yet.
    EXPECT_EQ(events->names().front(), "test-migrated");
    EXPECT_FALSE(konto->owner()->access_token);
    EXPECT_EQ(backend.count("/auth/v1/token"), 0u);
    time.clock->advance(5s);
    // Gives the background thread real time to make a request too soon; checked at once, the count
    // could be 0 merely because it had not run.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(backend.count("/auth/v1/token"), 0u);
    // 5 + 5 = 10 s after the start, when the first refresh is due.
    time.clock->advance(5s);
    ASSERT_TRUE(eventually([&] { return konto->owner() && konto->owner()->access_token.has_value(); }));
    // The refresh token was rotated and the new one saved, so the next start does not use the
    // spent one.
    EXPECT_NE(stored_session()->refresh_token, rt);
}

// An hour of suspend: the wall clock jumps, the monotonic clock does not.
TEST_F(Account, RefreshWithinFiveSecondsOfWaking) {
    konto = make();
    auto in = sign_in(*konto);
    auto first = konto->owner()->access_token;
    konto->spawn_refresher(in.generation);
    time.clock->advance(5s);
    std::this_thread::sleep_for(2ms);
    // Only 10 s pass on the monotonic clock in this test, so the refresh must be triggered by
    // comparing the expiry with wall time at the next 5 s step.
    time.clock->jump_wall(3600s);
    time.clock->advance(5s);
    ASSERT_TRUE(eventually([&] { return konto->owner()->access_token != first; }));
}

TEST_F(Account, RefresherStopsWithItsGeneration) {
    konto = make();
    auto in = sign_in(*konto);
    konto->spawn_refresher(in.generation);
    // The refresher was started for the generation that ends here and has to notice the change by
    // itself; nothing else tells it to stop.
    konto->drop_session();
    // 700 * 5 = 3500 s, beyond the 3300 s at which the refresh was due, so a refresher still
    // running would have sent a second token request.
    for (int i = 0; i < 700; ++i) time.clock->advance(5s);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(backend.count("/auth/v1/token"), 1u);
}

}  // namespace
