#pragma once
// The account state: who is signed in, with which access token. One Konto per
// process (konto()); its stored session lives in the keyring (store.h), its
// access token only in memory, renewed by one refresher per session
// generation on the asynchronous runtime. The user id is the owner key of
// every per-user row and file.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/runtime.h"
#include "platform/credentials/credential_store.h"
#include "platform/shell/events.h"
#include "platform/shell/opener.h"
#include "sorvi/konto/store.h"
#include "sorvi/konto/supabase.h"

namespace sorvi::konto {

// Wall-clock time (Unix seconds and nanoseconds).
using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::konto";
inline constexpr std::string_view kChangedEvent = "sorvi-konto-endret";

struct AuthStatus {
    bool signed_in = false;
    std::optional<std::string> email;
    std::optional<AuthProvider> provider;
    bool operator==(const AuthStatus&) const = default;
};
STRICT_JSON_RECORD(AuthStatus, SJ_FIELD(signed_in), SJ_FIELD(email), SJ_FIELD(provider))
void to_json(nlohmann::json& j, const AuthStatus& s);

struct Session {
    StoredSession stored;
    std::optional<std::string> first_name;
    std::optional<std::string> access_token;
    WallTime next_refresh;
    std::optional<WallTime> expires_at;
    std::uint32_t failures = 0;
};

enum class RefreshOutcome { Refreshed, RetryLater, SignedOut, Stale };

// The recovery session held between the code check and the new password.
struct PendingRecovery {
    TokenResponse session;
    WallTime until;
};

// What the account needs of the rest of the application.
struct KontoDeps {
    std::shared_ptr<platform::credentials::CredentialStore> credentials;  // required
    std::string service;  // the keyring service; the application identifier when empty
    KontoConfig config = KontoConfig::from_build();
    std::shared_ptr<platform::Clock> clock;                  // default_clock() when unset
    platform::Runtime* runtime = nullptr;                    // runtime() when unset
    std::shared_ptr<platform::shell::EventEmitter> emitter;  // events dropped when unset
    // The owner migration run before every account event.
    std::function<void()> migrate_to_owner;
    // Restarts the meetings that wait for the given reason ("konto").
    std::function<void(const std::string&)> resume_waiting;
    // The personal word-list synchronisation's wake.
    std::function<void()> wake_word_lists;
    // Browser sign-in: the shell's opener (the browser), the main window,
    // the settings' app_language, and the loopback ports to try.
    std::shared_ptr<platform::shell::Opener> opener;
    std::function<void()> show_main_window;
    std::function<std::string()> app_language;
    std::vector<std::uint16_t> loopback_ports{48711, 48712, 48713};
    // The removal of an owner's local data after an account deletion.
    std::function<void(const std::string& owner)> delete_owner_data;
};

// The first-name rule: trimmed, refused when empty or holding "@", inner
// white space runs made one space, at most 40 characters.
std::optional<std::string> clean_first_name(std::string_view text);
// The wait after a failed refresh, k failures before it.
std::chrono::seconds backoff(std::uint32_t k);
// The next refresh: 300 s before expiry, not before now + 60 s.
WallTime next_refresh_for(WallTime expiry, WallTime now);
// When a session answer's access token expires: its expires_at, else now +
// expires_in, else an hour from now.
WallTime expiry_of(const TokenResponse& t, WallTime now);

class Konto : public std::enable_shared_from_this<Konto> {
public:
    static std::shared_ptr<Konto> create(KontoDeps deps);
    ~Konto();

    WallTime now() const { return clock_->system_now(); }
    const Supabase& backend() const { return backend_; }
    platform::Runtime& rt() const { return *runtime_; }
    platform::Clock& clock() const { return *clock_; }
    const std::shared_ptr<platform::shell::EventEmitter>& emitter() const { return deps_.emitter; }

    void ensure_loaded(WallTime now);
    struct Owner {
        std::string user_id;
        std::optional<std::string> access_token;
    };
    std::optional<Owner> owner() const;
    std::optional<std::string> access_token(WallTime now);
    AuthStatus status() const;
    std::optional<std::string> first_name() const;
    void set_first_name(std::optional<std::string> name);

    struct Installed {
        AuthStatus status;
        std::uint64_t generation = 0;
    };
    // Blocking (keyring). The caller starts the refresher and emits.
    std::expected<Installed, AuthError> install_session(WallTime now, AuthProvider provider,
                                                        const TokenResponse& answer);
    // Blocking (keyring).
    std::expected<void, AuthError> delete_stored_session();
    // The owner migration, the event, and the wakes of a signed-in account.
    void emit_changed(const AuthStatus& status);

    // ---- token refresh ----
    bool needs_refresh(WallTime now) const;
    struct Prepared {
        WallTime next_refresh;
        std::string refresh_token;
    };
    std::optional<Prepared> prepare_refresh(std::uint64_t generation);
    RefreshOutcome apply_refresh(std::uint64_t generation, const std::expected<TokenResponse, SupabaseError>& result,
                                 WallTime now);
    void spawn_refresher(std::uint64_t generation);
    // The start-up task: loads the stored session, starts its refresher.
    void spawn_background();
    // A usable access token, refreshed when needed or when `rejected` is
    // the current one; none without an account.
    std::future<std::optional<std::string>> access_token_for_sky(std::optional<std::string> rejected);
    // The body of access_token_for_sky; blocks its thread.
    std::optional<std::string> refresh_for_sky(const std::optional<std::string>& rejected);
    // Blocking: afterwards the state holds a fresh token if one can be had.
    void fresh_access_token();
    template <class F>
    auto with_fresh_token(std::optional<std::string> rejected, F&& job) {
        (void)refresh_for_sky(rejected);
        return job(access_token(now()));
    }

    // ---- counters ----
    std::uint64_t generation() const { return generation_.load(); }
    std::uint64_t attempt() const { return attempt_.load(); }
    std::uint64_t next_attempt() { return attempt_.fetch_add(1) + 1; }
    void bump_attempt() { attempt_.fetch_add(1); }
    bool deleting() const { return deleting_.load(); }
    void set_deleting(bool on) { deleting_.store(on); }
    // Drops the session (signed out) and adds one to the generation.
    void drop_session();
    // Takes the session out (signed out), adds one to the generation and
    // deletes the stored session, all under the state lock. Gives the
    // delete's outcome and the dropped access token.
    std::pair<std::expected<void, AuthError>, std::optional<std::string>> take_session_and_forget();
    std::mutex& refresh_lock() { return refresh_lock_; }

    // ---- the waiting browser sign-in's address ----
    void set_link(std::uint64_t attempt, std::string url);
    // The address while its attempt is the current one.
    std::optional<std::string> link() const;
    void clear_link_of(std::uint64_t attempt);

    // ---- whether the back end's Apple provider takes the browser flow ----
    struct AppleReady {
        bool ready = false;
        std::optional<platform::Clock::steady_time> checked_at;
    };
    AppleReady apple_ready() const;
    void set_apple_ready(bool ready, platform::Clock::steady_time at);

    const KontoDeps& deps() const { return deps_; }

    // ---- the recovery hold (memory only) ----
    void hold_recovery(PendingRecovery p);
    std::optional<PendingRecovery> pending_recovery() const;
    // Empties the hold.
    void cancel_pending();
    // The held session while `until` is later than now; a hold past it is
    // dropped.
    std::optional<TokenResponse> usable_recovery(WallTime now);
    // For tests: the session as it stands.
    std::optional<Session> session_copy() const;

private:
    explicit Konto(KontoDeps deps);
    void refresher_step(std::uint64_t generation, bool woke);
    void refresh_now(std::uint64_t generation);

    KontoDeps deps_;
    std::shared_ptr<platform::Clock> clock_;
    platform::Runtime* runtime_;
    Supabase backend_;
    std::unique_ptr<store::SessionStore> store_;

    mutable std::mutex state_mu_;
    std::optional<Session> state_;
    // The refresh token this process last saved to or read from the
    // keyring, and whether a save after a refresh is still owed.
    std::optional<std::string> last_synced_;
    bool save_owed_ = false;

    std::mutex load_mu_;
    bool loaded_ = false;

    mutable std::mutex link_mu_;
    std::optional<std::pair<std::uint64_t, std::string>> link_;
    mutable std::mutex apple_mu_;
    AppleReady apple_;

    mutable std::mutex pending_mu_;
    std::optional<PendingRecovery> pending_;

    std::atomic<std::uint64_t> attempt_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> deleting_{false};
    std::mutex refresh_lock_;
};

// The process's account state (made by install_konto at start-up).
std::shared_ptr<Konto> konto();
void install_konto(std::shared_ptr<Konto> k);

// Command: the account's status, after the load.
AuthStatus sorvi_auth_status(Konto& k);

}  // namespace sorvi::konto
