// The two onboarding questions against the fake back end.
#include <gtest/gtest.h>

#include "konto/konto_support.h"
#include "sorvi/onboarding/onboarding.h"

namespace {

namespace ob = sorvi::onboarding;
using backend_fake::Scripted;
using sorvi::tjenester::KanalSvar;
using sorvi::tjenester::SamtykkeKilde;
using sorvi::tjenester::SamtykkeSvar;

// Asking and answering share this path: sorvi_kanal posts an empty object, sorvi_kanal_svar posts
// the answer. Counts and request lists for it therefore mix the two.
constexpr const char* kKanal = "/functions/v1/epostreise/kanal";
constexpr const char* kSamtykke = "/functions/v1/epostreise/samtykke";
constexpr const char* kNyheter = "/functions/v1/epostreise/nyheter";

class Onboarding : public konto_test::Account {
protected:
    // Leaves `konto` with a fresh access token, so the questions that follow need no refresh
    // first.
    void signed_in() {
        konto = make();
        sign_in(*konto);
    }
};

TEST_F(Onboarding, SignedOutAnswersAreRefusedAndNewsAskedAnonymously) {
    konto = make();
    // The asking calls just give nothing on failure, while the answering calls return a code that
    // says why.
    EXPECT_FALSE(ob::sorvi_kanal(konto.get()));
    EXPECT_EQ(ob::sorvi_kanal_svar(konto.get(), KanalSvar::google), std::unexpected(std::string("signed_out")));
    EXPECT_EQ(ob::sorvi_epost_samtykke(konto.get(), SamtykkeSvar::ja, SamtykkeKilde::sporsmal),
              std::unexpected(std::string("signed_out")));
    // Zero requests on both paths show that the refusal is made locally, before anything is sent.
    EXPECT_EQ(backend.count(kKanal) + backend.count(kSamtykke), 0u);
    backend.script("POST", kNyheter, Scripted(200, R"({"vis":true})"));
    auto n = ob::sorvi_nyheter(konto.get());
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->vis);
    // Only `vis` was in the answer; the flags left out read as false and do not make it invalid.
    EXPECT_FALSE(n->nyheter || n->reservert || n->spurt || n->sporsmal);
    const auto r = backend.requests(kNyheter).at(0);
    EXPECT_EQ(r.body, "{}");
    // Signed out, the request carries the publishable key but no bearer token, so it is tied to no
    // account.
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_EQ(r.header("apikey"), config().publishable_key);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST_F(Onboarding, AnswersAreSentWithTheTokenAndTheServersFlagsRelayed) {
    signed_in();
    // The unknown field `annet` must be ignored, so the server can add fields without breaking the
    // client.
    backend.script("POST", kKanal, Scripted(200, R"({"lagret":true,"annet":1})"));
    EXPECT_EQ(ob::sorvi_kanal_svar(konto.get(), KanalSvar::hopp).value().lagret, true);
    auto sent = backend.requests(kKanal).at(0);
    // The whole body is compared, so an added or renamed field fails here. `flate` is not passed
    // by the caller; the client adds it.
    EXPECT_EQ(sent.json(), (nlohmann::json{{"svar", "hopp"}, {"flate", "linux"}}));
    EXPECT_TRUE(sent.header("Authorization").value_or("").starts_with("Bearer "));

    backend.script("POST", kSamtykke, Scripted(200, R"({"nyheter":true,"reservert":false})"));
    auto s = ob::sorvi_epost_samtykke(konto.get(), SamtykkeSvar::tom, SamtykkeKilde::innstillinger);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->nyheter);
    // `tekst` is also filled in by the client. The exact string is fixed here, so changing it in
    // the client means changing this test.
    EXPECT_EQ(backend.requests(kSamtykke).at(0).json(),
              (nlohmann::json{{"svar", "tom"}, {"kilde", "innstillinger"}, {"flate", "linux"}, {"tekst", "nyheter-2026-11-21"}}));

    backend.script("POST", kKanal, Scripted(200, R"({"vis":true})"));
    EXPECT_EQ(ob::sorvi_kanal(konto.get()).value().vis, true);
    // The last request and not the first: the first on this path is the answer sent earlier in
    // this test.
    EXPECT_EQ(backend.requests(kKanal).back().body, "{}");
    backend.script("POST", kNyheter, Scripted(200, R"({"vis":true,"spurt":true})"));
    auto n = ob::sorvi_nyheter(konto.get());
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->spurt);
    EXPECT_TRUE(backend.requests(kNyheter).back().header("Authorization"));
}

// After a restart the keyring holds the session but no access token: the
// questions are still asked as the signed-in account, not anonymously.
TEST_F(Onboarding, AfterARestartTheStoredSessionAsksWithAFreshToken) {
    signed_in();
    auto again = make();  // the next start, over the same keyring
    // The last argument keeps the script in use for more than one request, as sorvi_kanal is
    // called twice below.
    backend.script("POST", kKanal, Scripted(200, R"({"vis":true})"), true);
    backend.script("POST", kNyheter, Scripted(200, R"({"vis":true,"sporsmal":true})"), true);
    // `again` starts with just the stored refresh token, so it has to load the session and obtain
    // an access token before it can ask.
    ASSERT_TRUE(ob::sorvi_kanal(again.get()));
    EXPECT_TRUE(ob::sorvi_kanal(again.get())->vis);
    auto n = ob::sorvi_nyheter(again.get());
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->sporsmal);
    EXPECT_TRUE(backend.requests(kNyheter).back().header("Authorization").value_or("").starts_with("Bearer "));
}

// Whatever the back end answers wrongly becomes "server", and no usable answer at all becomes
// "network". The asking calls return nothing in both cases.
TEST_F(Onboarding, FailuresMapToCodesOrNull) {
    signed_in();
    struct Case {
        const char* name;
        Scripted answer;
        std::string code;  // of the answer commands
    };
    // Two error statuses and two 200 answers that cannot be used. In the third case `lagret` is a
    // string and `vis` and `reservert` are missing, so the one body is wrong for all the calls.
    const std::vector<Case> cases = {
        {"401", Scripted(401, backend_fake::Backend::error_body("bad_jwt")), "server"},
        {"500", Scripted(500, "{}"), "server"},
        {"wrong shape", Scripted(200, R"({"nyheter":true,"lagret":"ja"})"), "server"},
        {"not json", Scripted(200, "hei"), "server"},
    };
    for (const auto& c : cases) {
        // Removes the repeating scripts of the previous case, so each case meets its own answer
        // alone.
        backend.clear_scripts();
        for (const char* path : {kKanal, kSamtykke, kNyheter}) backend.script("POST", path, c.answer, true);
        EXPECT_FALSE(ob::sorvi_kanal(konto.get())) << c.name;
        EXPECT_FALSE(ob::sorvi_nyheter(konto.get())) << c.name;
        EXPECT_EQ(ob::sorvi_kanal_svar(konto.get(), KanalSvar::ki), std::unexpected(c.code)) << c.name;
        EXPECT_EQ(ob::sorvi_epost_samtykke(konto.get(), SamtykkeSvar::nei, SamtykkeKilde::registrering),
                  std::unexpected(c.code))
            << c.name;
    }
    // A news status without `vis`, and a consent answer without `reservert`.
    backend.clear_scripts();
    backend.script("POST", kNyheter, Scripted(200, R"({"nyheter":true,"spurt":true})"));
    // `vis` is required even when other flags are present; the signed-out test shows that it is
    // also enough.
    EXPECT_FALSE(ob::sorvi_nyheter(konto.get()));
    backend.script("POST", kSamtykke, Scripted(200, R"({"nyheter":true})"));
    // A missing `reservert` is an error and is not read as false, unlike the optional flags of the
    // news status.
    EXPECT_EQ(ob::sorvi_epost_samtykke(konto.get(), SamtykkeSvar::ja, SamtykkeKilde::sporsmal),
              std::unexpected(std::string("server")));
    // A signed-in account whose back end does not answer.
    auto a = konto->backend().post(konto->backend().token_url("password"),
                                   nlohmann::json{{"email", user.email}, {"password", user.password}}, std::nullopt);
    // The token is fetched from the working back end first, because the account built below cannot
    // reach one to sign in.
    ASSERT_TRUE(a);
    auto d = deps();
    // Nothing is expected to listen on port 1, so the connection fails before any HTTP status
    // exists. That is what separates "network" from "server".
    d.config.project_url = "http://127.0.0.1:1";
    auto away = sorvi::konto::Konto::create(d);
    // Without an installed session the calls would stop at "signed_out" and never try the network.
    ASSERT_TRUE(away->install_session(away->now(), sorvi::konto::AuthProvider::Email,
                                      *sorvi::konto::parse_token_response(a->body)));
    EXPECT_EQ(ob::sorvi_kanal_svar(away.get(), KanalSvar::ki), std::unexpected(std::string("network")));
    EXPECT_EQ(ob::sorvi_epost_samtykke(away.get(), SamtykkeSvar::ja, SamtykkeKilde::sporsmal),
              std::unexpected(std::string("network")));
    EXPECT_FALSE(ob::sorvi_kanal(away.get()));
    EXPECT_FALSE(ob::sorvi_nyheter(away.get()));
}

}  // namespace
