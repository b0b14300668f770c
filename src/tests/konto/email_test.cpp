// E-mail sign-in against the fake back end: the checks, password sign-in
// and sign-up, the one-time code, recovery and the first name.
#include "sorvi/konto/email.h"

#include <gtest/gtest.h>

#include "konto/konto_support.h"

namespace {
using namespace konto_test;
using sorvi::konto::AuthError;
namespace k = sorvi::konto;
using backend_fake::Backend;

TEST(EmailChecks, Addresses) {
    // Spaces and tabs at the ends go, and the rest is lower-cased. The next two lines hold the
    // same for letters outside ASCII and for the no-break and ideographic spaces.
    EXPECT_EQ(k::normalize_email("  Kari.Nordmann@Example.NO \t"), "kari.nordmann@example.no");
    EXPECT_EQ(k::normalize_email("ÅSE@EKSEMPEL.NO"), "åse@eksempel.no");
    EXPECT_EQ(k::normalize_email("\u00a0ola@x.no\u3000"), "ola@x.no");
    // In turn: white space inside, no @, nothing before it, two of them, a domain without a dot,
    // with a dot first or last, empty, blank, and a control character.
    for (std::string bad : {"ola @x.no", "ola\t@x.no", "ola.x.no", "@x.no", "a@b@x.no", "a@xno", "a@.x.no", "a@x.no.",
                            "", "   ", "a@x\x01.no"})
        EXPECT_EQ(k::normalize_email(bad), std::nullopt) << bad;
    // 249 letters and the 5 bytes of "@x.no" make 254, the longest address taken. One more letter
    // makes 255.
    std::string local(254 - 5, 'a');
    EXPECT_TRUE(k::normalize_email(local + "@x.no"));
    EXPECT_FALSE(k::normalize_email(local + "a@x.no"));
    // The length counts bytes after lower-casing: İ (2 bytes) lower-cases to
    // i + combining dot (3 bytes).
    std::string dotted(254 - 5 - 2, 'a');
    EXPECT_TRUE(k::normalize_email(dotted + "\u0130@x.no") == std::nullopt);
}

TEST(EmailChecks, CodesAndPasswords) {
    // Spaces and hyphens are dropped, and 6 to 10 digits must be left.
    EXPECT_EQ(k::normalize_code("123 456"), "123456");
    EXPECT_EQ(k::normalize_code("123-456"), "123456");
    EXPECT_EQ(k::normalize_code("1234567890"), "1234567890");
    // Full-width digits are refused, as only ASCII digits count, and so is a tab, although a space
    // is dropped.
    for (std::string bad : {"12345", "12345678901", "12a456", "１２３４５６", "123\t456"})
        EXPECT_EQ(k::normalize_code(bad), std::nullopt) << bad;
    // Nine characters are too few and ten are enough. The upper limit, tested next, counts bytes.
    EXPECT_FALSE(k::check_password("123456789"));
    EXPECT_TRUE(k::check_password("1234567890"));
    EXPECT_FALSE(k::check_password(std::string(73, 'a')));
    std::string three;  // 24 characters of 3 bytes: 72 bytes
    for (int i = 0; i < 24; ++i) three += "€";
    EXPECT_TRUE(k::check_password(three));
    // A 25th euro sign makes 75 bytes, over the limit of 72, though just 25 characters.
    EXPECT_FALSE(k::check_password(three + "€"));
    EXPECT_FALSE(k::check_password("abcdefghij\n"));
    EXPECT_FALSE(k::check_password("abcde\tfghij"));
    // Two spaces and eight letters pass as ten characters, so a password is not trimmed before it
    // is measured.
    EXPECT_TRUE(k::check_password("  abcdefgh"));
}

class Email : public Account {
protected:
    void SetUp() override {
        Account::SetUp();
        konto = make();
    }
    // Counts every request the fake has received. Zero after a refused call shows that the check
    // was made locally.
    std::size_t sent() { return backend.requests().size(); }
};

TEST_F(Email, PasswordSignIn) {
    // An empty password is refused as a wrong one, without asking the back end.
    EXPECT_EQ(k::sorvi_auth_password_sign_in(*konto, user.email, "").error(), AuthError::wrong_password);
    EXPECT_EQ(k::sorvi_auth_password_sign_in(*konto, "nope", "x").error(), AuthError::invalid_email);
    EXPECT_EQ(sent(), 0u);
    // Refusals made locally leave no log line, unlike the back end's refusal below.
    EXPECT_FALSE(logs.has("konto"));
    EXPECT_EQ(k::sorvi_auth_password_sign_in(*konto, user.email, "feil-passord").error(), AuthError::wrong_password);
    EXPECT_TRUE(logs.has("konto: password sign-in refused (Rejected { status: 400, code: Some(invalid_credentials) })"));
    auto st = k::sorvi_auth_password_sign_in(*konto, "  KARI@Example.no ", user.password);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->signed_in);
    EXPECT_EQ(st->email, user.email);
    // This path serves more than one kind of grant, so the query has to say which one was asked
    // for.
    auto req = backend.requests("/auth/v1/token").back();
    EXPECT_EQ(req.query.find("grant_type")->second, "password");
    EXPECT_EQ(req.json()["email"], "kari@example.no");
    // One event for the three failed tries and the good one together: failures send none.
    EXPECT_EQ(events->payloads("sorvi-konto-endret").size(), 1u);
    EXPECT_TRUE(logs.has("konto: signed in (password)"));
    EXPECT_TRUE(stored_session());
}

// A 200 that holds no session counts as a server error. The password has spaces around it to show
// that, unlike the address, it is sent exactly as typed.
TEST_F(Email, PasswordSignInFailureKinds) {
    const std::pair<backend_fake::Scripted, AuthError> cases[] = {
        {{400, Backend::error_body("email_not_confirmed")}, AuthError::email_not_confirmed},
        {{429, "{}"}, AuthError::rate_limited},
        {{200, R"({"hello":1})"}, AuthError::server},
    };
    for (const auto& [s, want] : cases) {
        backend.script("POST", "/auth/v1/token", s);
        EXPECT_EQ(k::sorvi_auth_password_sign_in(*konto, user.email, " with spaces ").error(), want);
    }
    EXPECT_EQ(backend.requests("/auth/v1/token").back().json()["password"], " with spaces ");
    EXPECT_TRUE(logs.has("konto: password sign-in refused (BadResponse)"));
    // With the fake stopped there is no answer at all, which is kept apart from a bad answer as
    // network.
    backend.stop();
    EXPECT_EQ(k::sorvi_auth_password_sign_in(*konto, user.email, "x").error(), AuthError::network);
    EXPECT_TRUE(events->payloads("sorvi-konto-endret").empty());
}

TEST_F(Email, SignUpWithConfirmation) {
    // The length rule is checked before anything is sent.
    EXPECT_EQ(k::sorvi_auth_signup(*konto, "ny@example.no", "kort").error(), AuthError::weak_password);
    EXPECT_EQ(sent(), 0u);
    auto r = k::sorvi_auth_signup(*konto, "Ny@Example.no", "et-langt-passord");
    ASSERT_TRUE(r);
    // The account now waits for its code: confirm is true and the status stays signed out.
    EXPECT_TRUE(r->confirm);
    EXPECT_EQ(strict_json::to_text(*r), R"({"confirm":true,"status":{"signed_in":false,"email":null,"provider":null}})");
    EXPECT_FALSE(konto->status().signed_in);
    EXPECT_TRUE(k::sorvi_auth_signup_resend(*konto, "ny@example.no"));
    // Read after the resend, so that the latest mailed code is used.
    auto code = backend.mailed_code("signup", "ny@example.no");
    ASSERT_TRUE(code);
    EXPECT_EQ(k::sorvi_auth_signup_verify(*konto, "ny@example.no", "999999").error(), AuthError::wrong_code);
    // Typed with a hyphen, such as "123-456". The request below must carry the bare digits.
    auto spaced = code->substr(0, 3) + "-" + code->substr(3);
    auto st = k::sorvi_auth_signup_verify(*konto, "ny@example.no", spaced);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->signed_in);
    EXPECT_EQ(backend.requests("/auth/v1/verify").back().json()["token"], *code);
    EXPECT_EQ(backend.requests("/auth/v1/verify").back().json()["type"], "signup");
    // Signing up sent no event. The one counted here comes from the verified code.
    EXPECT_EQ(events->payloads("sorvi-konto-endret").size(), 1u);
    // The same address again: the back end answers a user with no identities.
    EXPECT_EQ(k::sorvi_auth_signup(*konto, "ny@example.no", "et-langt-passord").error(), AuthError::already_registered);
}

TEST_F(Email, SignUpWithoutConfirmationAndOddAnswers) {
    // Without confirmation the sign-up answer holds a session, so the user is signed in at once.
    backend.set_confirm_signups(false);
    auto r = k::sorvi_auth_signup(*konto, "rask@example.no", "et-langt-passord");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->confirm);
    EXPECT_TRUE(r->status.signed_in);
    EXPECT_TRUE(logs.has("konto: signed up (no confirmation)"));
    using backend_fake::Scripted;
    // The expected bool is the value of confirm. A user with an identity means a code is on its
    // way, an empty identities list means the address is taken, and a 200 without a usable user is
    // a server error.
    const std::pair<Scripted, std::expected<bool, AuthError>> cases[] = {
        {{200, R"({"id":"u-x","identities":[{"p":1}]})"}, true},
        {{200, R"({"id":"u-x","identities":[]})"}, std::unexpected(AuthError::already_registered)},
        {{200, R"({"user":{"email":"x"}})"}, std::unexpected(AuthError::server)},
        {{200, "not json"}, std::unexpected(AuthError::server)},
        {{422, Backend::error_body("weak_password")}, std::unexpected(AuthError::weak_password)},
        {{422, Backend::error_body("user_already_exists")}, std::unexpected(AuthError::already_registered)},
    };
    for (const auto& [s, want] : cases) {
        backend.script("POST", "/auth/v1/signup", s);
        auto got = k::sorvi_auth_signup(*konto, "x@example.no", "et-langt-passord");
        // Split in two, because reading the value of a failed result, or the error of a good one,
        // is undefined.
        if (want) {
            ASSERT_TRUE(got) << s.body;
            EXPECT_EQ(got->confirm, *want);
        } else {
            ASSERT_FALSE(got) << s.body;
            EXPECT_EQ(got.error(), want.error()) << s.body;
        }
    }
    backend.script("POST", "/auth/v1/resend", {429, "{}"});
    EXPECT_EQ(k::sorvi_auth_signup_resend(*konto, "x@example.no").error(), AuthError::rate_limited);
    backend.script("POST", "/auth/v1/resend", {400, Backend::error_body("email_address_not_authorized")});
    EXPECT_EQ(k::sorvi_auth_signup_resend(*konto, "x@example.no").error(), AuthError::email_not_set_up);
    backend.script("POST", "/auth/v1/verify", {429, "{}"});
    EXPECT_EQ(k::sorvi_auth_signup_verify(*konto, "x@example.no", "123456").error(), AuthError::rate_limited);
    // The error code decides here, not the status: a 400 about the rate limit must not be shown as
    // a wrong code.
    backend.script("POST", "/auth/v1/verify", {400, Backend::error_body("over_request_rate_limit")});
    EXPECT_EQ(k::sorvi_auth_signup_verify(*konto, "x@example.no", "123456").error(), AuthError::rate_limited);
}

TEST_F(Email, OneTimeCode) {
    // Five digits cannot be a code, so nothing is sent.
    EXPECT_EQ(k::sorvi_auth_email_verify(*konto, user.email, "12345").error(), AuthError::wrong_code);
    EXPECT_EQ(sent(), 0u);
    ASSERT_TRUE(k::sorvi_auth_email_send(*konto, " KARI@example.no"));
    auto otp = backend.requests("/auth/v1/otp").back().json();
    // The whole body is compared, so an extra field would fail too. The address is sent trimmed
    // and lower-cased.
    EXPECT_EQ(otp, (nlohmann::json{{"email", "kari@example.no"}, {"create_user", true}}));
    auto code = backend.mailed_code("email", user.email);
    ASSERT_TRUE(code);
    EXPECT_EQ(k::sorvi_auth_email_verify(*konto, user.email, "000000").error(), AuthError::wrong_code);
    EXPECT_TRUE(events->payloads("sorvi-konto-endret").empty());
    // A fresh process (no state kept between the two commands).
    auto other = make();
    // The new account knows nothing of the send, so address and code must be enough by themselves.
    // The address is typed in another case and the code with a space.
    auto st = k::sorvi_auth_email_verify(*other, "Kari@Example.no", code->substr(0, 3) + " " + code->substr(3));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->signed_in);
    EXPECT_EQ(events->payloads("sorvi-konto-endret").size(), 1u);
    EXPECT_TRUE(logs.has("konto: signed in (Email)"));
    // A back end with codes turned off gives denied, not a wrong code or a server error.
    backend.script("POST", "/auth/v1/otp", {422, Backend::error_body("otp_disabled")});
    EXPECT_EQ(k::sorvi_auth_email_send(*konto, user.email).error(), AuthError::denied);
    EXPECT_TRUE(logs.has("konto: e-mail code not sent (Rejected { status: 422, code: Some(otp_disabled) })"));
}

// The code is good, but a session that cannot be stored is not taken into use: no status change
// and no event. Sign-out goes the other way and forgets the session in memory even when the
// keyring refuses.
TEST_F(Email, RefusedKeyringAfterAGoodCode) {
    ASSERT_TRUE(k::sorvi_auth_email_send(*konto, user.email));
    creds->fail_writes(true, 2);
    EXPECT_EQ(k::sorvi_auth_email_verify(*konto, user.email, *backend.mailed_code("email", user.email)).error(),
              AuthError::keychain);
    EXPECT_FALSE(konto->status().signed_in);
    EXPECT_TRUE(events->payloads("sorvi-konto-endret").empty());
}

TEST_F(Email, RecoveryHoldAndNewPassword) {
    ASSERT_TRUE(k::sorvi_auth_recover_send(*konto, user.email));
    ASSERT_TRUE(k::sorvi_auth_recover_send(*konto, "ingen@example.no"));  // answered alike
    ASSERT_TRUE(k::sorvi_auth_recover_send(*konto, user.email));
    // Sending the mail opens no hold. Until a code is verified, a new password is refused as a
    // wrong code.
    EXPECT_EQ(k::sorvi_auth_new_password(*konto, "nytt-passord-123").error(), AuthError::wrong_code);
    // Read after the last send, so that it is the latest code.
    auto code = *backend.mailed_code("recovery", user.email);
    ASSERT_TRUE(k::sorvi_auth_recover_verify(*konto, user.email, code));
    // A verified recovery code gives a hold, not a sign-in. The session is kept aside until the
    // password has been changed.
    EXPECT_FALSE(konto->status().signed_in);
    EXPECT_EQ(konto->pending_recovery()->until, konto->now() + 600s);
    // Local rule, then the back end's rules: the hold stays.
    EXPECT_EQ(k::sorvi_auth_new_password(*konto, "kort").error(), AuthError::weak_password);
    // Ten characters pass the local rule, so this refusal comes from the back end, as does the one
    // for the unchanged password.
    EXPECT_EQ(k::sorvi_auth_new_password(*konto, "ti-tegn-ok").error(), AuthError::weak_password);
    EXPECT_EQ(k::sorvi_auth_new_password(*konto, user.password).error(), AuthError::same_password);
    EXPECT_TRUE(events->payloads("sorvi-konto-endret").empty());
    // Works because the refusals above left the hold in place. The held session becomes the
    // signed-in one, and the hold is gone.
    auto st = k::sorvi_auth_new_password(*konto, "et-helt-nytt-passord");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->signed_in);
    EXPECT_FALSE(konto->pending_recovery());
    EXPECT_EQ(backend.password_of(user.email), "et-helt-nytt-passord");
    EXPECT_EQ(events->payloads("sorvi-konto-endret").size(), 1u);
    EXPECT_TRUE(logs.has("konto: password changed; signed in"));
}

TEST_F(Email, RecoveryHoldEndsAtSixHundredSecondsOrTheSession) {
    // A failed ASSERT leaves just this lambda and not the test, so the lines after a call still
    // run.
    auto verify = [&] {
        ASSERT_TRUE(k::sorvi_auth_recover_send(*konto, user.email));
        ASSERT_TRUE(k::sorvi_auth_recover_verify(*konto, user.email, *backend.mailed_code("recovery", user.email)));
    };
    verify();
    time.clock->advance(599s);
    EXPECT_TRUE(konto->pending_recovery());
    // At exactly 600 s the hold is over, one second after it still counted.
    time.clock->advance(1s);
    EXPECT_EQ(k::sorvi_auth_new_password(*konto, "et-helt-nytt-passord").error(), AuthError::wrong_code);
    EXPECT_FALSE(konto->pending_recovery()) << "the spent hold is dropped";

    // The hold ends at the earlier of 600 s and the session's own expiry: here the session lasts
    // 60 s, so 60 s it is.
    backend.set_expires_in(60);
    verify();
    EXPECT_EQ(konto->pending_recovery()->until, konto->now() + 60s);
    // «Avbryt» drops the hold and moves the attempt counter.
    auto attempt = konto->attempt();
    k::sorvi_auth_cancel(*konto);
    // The second cancel has no hold left to drop and still moves the counter, hence the two steps.
    k::sorvi_auth_cancel(*konto);
    EXPECT_EQ(konto->attempt(), attempt + 2);
    EXPECT_EQ(k::sorvi_auth_new_password(*konto, "et-helt-nytt-passord").error(), AuthError::wrong_code);
    // A send with a hold drops it before the request, even when refused.
    verify();
    // The 429 shows the order: the old hold is already gone when the back end refuses the new
    // mail.
    backend.script("POST", "/auth/v1/recover", {429, "{}"});
    EXPECT_EQ(k::sorvi_auth_recover_send(*konto, user.email).error(), AuthError::rate_limited);
    EXPECT_FALSE(konto->pending_recovery());
}

TEST_F(Email, FirstName) {
    // Signed out, saving gives false and reading gives nothing, both without a request.
    EXPECT_FALSE(k::sorvi_auth_lagre_fornavn(*konto, "Kari"));
    EXPECT_EQ(k::sorvi_auth_fornavn(*konto), std::nullopt);
    EXPECT_EQ(sent(), 0u);
    sign_in(*konto);
    // Spaces at the ends go and the run inside becomes one, so "Kari Anne" is what is stored and
    // sent.
    EXPECT_TRUE(k::sorvi_auth_lagre_fornavn(*konto, "  Kari  Anne "));
    EXPECT_EQ(k::sorvi_auth_fornavn(*konto), "Kari Anne");
    EXPECT_EQ(backend.metadata(user.email)["fornavn"], "Kari Anne");
    EXPECT_EQ(backend.requests("/auth/v1/user").back().json(),
              (nlohmann::json{{"data", {{"fornavn", "Kari Anne"}}}}));
    auto before = sent();
    // An address is not taken as a name and neither is a blank one. Both are turned down before a
    // request is made.
    EXPECT_FALSE(k::sorvi_auth_lagre_fornavn(*konto, "kari@x.no"));
    EXPECT_FALSE(k::sorvi_auth_lagre_fornavn(*konto, " \t "));
    EXPECT_EQ(sent(), before);
    std::string long_name(45, 'a');
    // Longer names are cut to 40 characters and saved, not refused.
    EXPECT_TRUE(k::sorvi_auth_lagre_fornavn(*konto, long_name));
    EXPECT_EQ(k::sorvi_auth_fornavn(*konto), std::string(40, 'a'));
    // The cut comes before the check for "@": the sign is the 41st character, so it is gone by
    // then and the name passes.
    EXPECT_EQ(k::clean_typed_first_name(std::string(40, 'b') + "@x"), std::string(40, 'b'));
    backend.stop();
    // A save that fails leaves the earlier name readable, even with the back end stopped.
    EXPECT_FALSE(k::sorvi_auth_lagre_fornavn(*konto, "Per"));
    EXPECT_EQ(k::sorvi_auth_fornavn(*konto), std::string(40, 'a'));
}

}  // namespace
