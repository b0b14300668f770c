/*
 * Gives a test a signed-out account wired to a fake back end, an in-memory credential store, a
 * recording emitter and a manual clock. SetUp starts the back end and adds one user; make() builds
 * an account from deps(), and sign_in() posts that user's password and installs the answer.
 * Accounts made in one test share the store, the runtime and the clock, so a second make() acts
 * like a restart of the program. The test assigns `konto` itself, and TearDown releases it before
 * the runtime and the back end it uses.
 */
#pragma once
// A signed-out account against the fake back end, in simulated time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fakes/backend_fake.h"
#include "platform/base/clock.h"
#include "platform/base/runtime.h"
#include "platform/credentials/credential_store.h"
#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/recording_events.h"
#include "sorvi/konto/konto.h"

namespace konto_test {
using namespace std::chrono_literals;

using platform::testing::eventually;

inline constexpr const char* kService = "no.vokra.desktop.test";

// Installs a ManualClock as the process clock for the life of the object.
struct SimulatedTime {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // Member initialisers run before the constructor body, so this is the clock that was in force
    // before the switch.
    std::shared_ptr<platform::Clock> old = platform::default_clock();
    SimulatedTime() { platform::set_default_clock(clock); }
    ~SimulatedTime() { platform::set_default_clock(old); }
};

class Account : public ::testing::Test {
protected:
    void SetUp() override {
        backend.start();
        user = backend.add_user("kari@example.no", "hemmelig-passord-1");
    }
    // The account goes first because it holds a plain pointer to the runtime. The logs are
    // searched last, so lines written during shutdown are checked too.
    void TearDown() override {
        konto.reset();
        runtime.reset();
        backend.stop();
        // No secret of the play reached a log line.
        for (const auto& r : logs.all())
            for (const auto& s : backend.secrets()) EXPECT_EQ(r.text.find(s), std::string::npos) << r.text;
    }

    // Starts from the build's values, so tests can compare against the real publishable key.
    // backend.base() is read here, after SetUp has started the back end.
    sorvi::konto::KontoConfig config() {
        auto c = sorvi::konto::KontoConfig::from_build();
        c.project_url = backend.base();
        c.apple_prefix = "https://appleid.apple.com/";
        c.timeout = 2000ms;
        return c;
    }
    std::shared_ptr<sorvi::konto::Konto> make() { return sorvi::konto::Konto::create(deps()); }
    // The account's parts in this test: the fake, the memory keyring, the
    // simulated clock, the test's runtime and the recording emitter.
    sorvi::konto::KontoDeps deps() {
        sorvi::konto::KontoDeps d;
        d.credentials = creds;
        d.service = kService;
        d.config = config();
        d.clock = time.clock;
        d.runtime = runtime.get();
        d.emitter = events;
        // Both callbacks write to the same recorder as the account's own events, so a test can
        // check their order.
        d.migrate_to_owner = [this] { events->emit("test-migrated"); };
        d.resume_waiting = [this](const std::string& why) { events->emit("test-resume", why); };
        return d;
    }
    // Signs in through the password grant and installs the answer.
    sorvi::konto::Konto::Installed sign_in(sorvi::konto::Konto& k) {
        // This counts as one request to the token path, which is why tests expect a count of 1
        // before a refresh.
        auto a = k.backend().post(k.backend().token_url("password"),
                                  nlohmann::json{{"email", user.email}, {"password", user.password}}, std::nullopt);
        EXPECT_TRUE(a && a->status == 200);
        auto t = sorvi::konto::parse_token_response(a->body);
        EXPECT_TRUE(t);
        auto in = k.install_session(k.now(), sorvi::konto::AuthProvider::Email, *t);
        EXPECT_TRUE(in);
        return *in;
    }
    std::optional<std::string> stored() {
        auto e = creds->entries();
        auto it = e.find({kService, "konto"});
        if (it == e.end()) return std::nullopt;
        return it->second;
    }
    // Reads the store and not the account's memory; comparing it with session_copy() shows whether
    // a save took place.
    std::optional<sorvi::konto::StoredSession> stored_session() {
        auto s = stored();
        return s ? sorvi::konto::store::read_stored_session(*s) : std::nullopt;
    }

    // Members are built in this order, so log capture and simulated time are in place before the
    // back end and the runtime exist, and outlast them.
    platform::testing::LogCapture logs;
    SimulatedTime time;
    backend_fake::Backend backend;
    backend_fake::FakeUser user;
    std::shared_ptr<platform::credentials::MemoryCredentialStore> creds =
        std::make_shared<platform::credentials::MemoryCredentialStore>();
    std::shared_ptr<platform::testing::RecordingEmitter> events = std::make_shared<platform::testing::RecordingEmitter>();
    std::unique_ptr<platform::Runtime> runtime =
        std::make_unique<platform::Runtime>(platform::Runtime::Options{.async_threads = 1, .blocking_threads = 2});
    std::shared_ptr<sorvi::konto::Konto> konto;
};

}  // namespace konto_test
