#include "sorvi/konto/konto.h"


#include <algorithm>
#include <vector>

#include "app_identity.h"
#include "platform/base/log.h"
#include "sorvi/konto/text.h"
#include "sorvi/notat/synk_wake.h"

namespace sorvi::konto {
namespace log = platform::log;
using namespace std::chrono_literals;

void to_json(nlohmann::json& j, const AuthStatus& s) { j = nlohmann::json(strict_json::write(s)); }

// ---- helpers ---------------------------------------------------------------

namespace {
using text::join;
using text::trim;
using text::words;

WallTime from_unix(std::int64_t secs) {
    // Keeps back-end values inside the clock's range (year 2100 at most).
    secs = std::clamp<std::int64_t>(secs, 0, 4'102'444'800);
    return WallTime{std::chrono::seconds(secs)};
}

}  // namespace

WallTime expiry_of(const TokenResponse& t, WallTime now) {
    if (t.expires_at && *t.expires_at > 0) return from_unix(*t.expires_at);
    if (t.expires_in && *t.expires_in > 0)
        return now + std::chrono::seconds(std::min<std::int64_t>(*t.expires_in, 10LL * 365 * 86400));
    return now + 3600s;
}

namespace {
bool session_over(const SupabaseError& e) {
    if (e.kind != SupabaseError::Kind::Rejected || !e.code) return false;
    if (e.status != 400 && e.status != 401 && e.status != 403 && e.status != 404) return false;
    static const std::string_view codes[] = {"user_banned",          "invalid_grant",        "user_not_found",
                                             "session_expired",      "session_not_found",    "refresh_token_not_found",
                                             "refresh_token_already_used"};
    return std::find(std::begin(codes), std::end(codes), *e.code) != std::end(codes);
}

std::optional<std::string> first_word_name(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string t = trim(*v);
    if (t.empty() || t.find('@') != std::string::npos) return std::nullopt;
    auto ws = words(t);
    if (ws.empty()) return std::nullopt;
    return clean_first_name(join({ws.front()}, SIZE_MAX));
}

std::optional<std::string> first_name_of(const std::optional<User>& user) {
    if (!user || !user->user_metadata) return std::nullopt;
    const auto& m = *user->user_metadata;
    if (m.fornavn)
        if (auto n = clean_first_name(*m.fornavn)) return n;
    if (m.given_name)
        if (auto n = clean_first_name(*m.given_name)) return n;
    if (auto n = first_word_name(m.full_name)) return n;
    return first_word_name(m.name);
}

std::mutex g_konto_mu;
std::shared_ptr<Konto> g_konto;
}  // namespace

std::optional<std::string> clean_first_name(std::string_view text) {
    std::string t = trim(text);
    if (t.empty() || t.find('@') != std::string::npos) return std::nullopt;
    return join(words(t), 40);
}

std::chrono::seconds backoff(std::uint32_t k) {
    if (k <= 4) return std::chrono::seconds(60LL << k);
    return 1800s;
}

WallTime next_refresh_for(WallTime expiry, WallTime now) {
    WallTime early = expiry - 300s;
    WallTime floor = now + 60s;
    auto secs = [](WallTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); };
    return secs(early) >= secs(floor) ? early : floor;
}

// ---- the state -------------------------------------------------------------

Konto::Konto(KontoDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : platform::default_clock()),
      runtime_(deps_.runtime ? deps_.runtime : &platform::runtime()),
      backend_(deps_.config) {
    std::string service = deps_.service.empty() ? std::string(vokra::kAppIdentifier) : deps_.service;
    store_ = std::make_unique<store::KeychainItem>(store::KeychainItem::account(deps_.credentials, service));
}

Konto::~Konto() = default;

std::shared_ptr<Konto> Konto::create(KontoDeps deps) { return std::shared_ptr<Konto>(new Konto(std::move(deps))); }

void Konto::ensure_loaded(WallTime now) {
    std::lock_guard load(load_mu_);
    if (loaded_) return;
    auto s = store::load_session(*store_);
    if (!s) {
        log::warn(kTarget, "konto: {}", s.error());
    } else if (*s) {
        std::lock_guard lk(state_mu_);
        Session session;
        session.stored = **s;
        session.next_refresh = now + 10s;
        last_synced_ = session.stored.refresh_token;
        state_ = std::move(session);
    }
    loaded_ = true;
}

std::optional<Konto::Owner> Konto::owner() const {
    std::lock_guard lk(state_mu_);
    if (!state_) return std::nullopt;
    return Owner{state_->stored.user_id, state_->access_token};
}

std::optional<std::string> Konto::access_token(WallTime now) {
    ensure_loaded(now);
    if (deleting_) return std::nullopt;
    std::lock_guard lk(state_mu_);
    if (!state_ || !state_->access_token) return std::nullopt;
    std::string t = trim(*state_->access_token);
    if (t.empty()) return std::nullopt;
    return t;
}

AuthStatus Konto::status() const {
    std::lock_guard lk(state_mu_);
    if (!state_) return {};
    return {true, state_->stored.email, state_->stored.provider};
}

std::optional<std::string> Konto::first_name() const {
    std::lock_guard lk(state_mu_);
    return state_ ? state_->first_name : std::nullopt;
}

void Konto::set_first_name(std::optional<std::string> name) {
    std::lock_guard lk(state_mu_);
    if (state_) state_->first_name = std::move(name);
}

std::optional<Session> Konto::session_copy() const {
    std::lock_guard lk(state_mu_);
    return state_;
}

std::expected<Konto::Installed, AuthError> Konto::install_session(WallTime now, AuthProvider provider,
                                                                  const TokenResponse& answer) {
    ensure_loaded(now);
    if (!answer.user || answer.user->id.empty()) return std::unexpected(AuthError::server);
    StoredSession stored{1, answer.refresh_token, answer.user->id, answer.user->email, provider};
    std::lock_guard lk(state_mu_);
    if (auto saved = store::save_session(*store_, stored); !saved) {
        log::warn(kTarget, "konto: {}", saved.error());
        return std::unexpected(AuthError::keychain);
    }
    last_synced_ = stored.refresh_token;
    save_owed_ = false;
    std::uint64_t gen = generation_.fetch_add(1) + 1;
    Session s;
    s.stored = stored;
    s.first_name = first_name_of(answer.user);
    s.access_token = answer.access_token;
    s.expires_at = expiry_of(answer, now);
    s.next_refresh = next_refresh_for(*s.expires_at, now);
    state_ = std::move(s);
    return Installed{AuthStatus{true, stored.email, provider}, gen};
}

std::expected<void, AuthError> Konto::delete_stored_session() {
    auto r = store_->remove();
    if (!r) {
        log::warn(kTarget, "konto: {}", r.error());
        return std::unexpected(AuthError::keychain);
    }
    return {};
}

void Konto::drop_session() {
    std::lock_guard lk(state_mu_);
    state_.reset();
    last_synced_.reset();
    save_owed_ = false;
    generation_.fetch_add(1);
}

std::pair<std::expected<void, AuthError>, std::optional<std::string>> Konto::take_session_and_forget() {
    std::lock_guard lk(state_mu_);
    std::optional<std::string> token = state_ ? state_->access_token : std::nullopt;
    state_.reset();
    last_synced_.reset();
    save_owed_ = false;
    generation_.fetch_add(1);
    if (auto r = store_->remove(); !r) {
        log::warn(kTarget, "konto: {}", r.error());
        return {std::unexpected(AuthError::keychain), token};
    }
    return {std::expected<void, AuthError>{}, token};
}

void Konto::emit_changed(const AuthStatus& status) {
    if (deps_.migrate_to_owner) deps_.migrate_to_owner();
    if (deps_.emitter) {
        try {
            deps_.emitter->emit(kChangedEvent, nlohmann::json(status));
        } catch (const std::exception&) {
            // A payload that cannot be delivered is dropped.
        }
    }
    if (!status.signed_in) return;
    if (deps_.resume_waiting) deps_.resume_waiting("konto");
    if (deps_.wake_word_lists) deps_.wake_word_lists();
    notat::synk::wake(false);
}

// ---- token refresh ---------------------------------------------------------

bool Konto::needs_refresh(WallTime now) const {
    std::lock_guard lk(state_mu_);
    if (!state_) return false;
    return !state_->access_token || !state_->expires_at || *state_->expires_at <= now + 30s;
}

std::optional<Konto::Prepared> Konto::prepare_refresh(std::uint64_t generation) {
    auto kept = store::load_session(*store_);
    std::lock_guard lk(state_mu_);
    if (generation_ != generation || !state_) return std::nullopt;
    bool adopted = false;
    if (kept && *kept && (*kept)->user_id == state_->stored.user_id &&
        (*kept)->refresh_token != state_->stored.refresh_token && (*kept)->refresh_token != last_synced_) {
        // Another process rotated the token since this one last saw it.
        state_->stored.refresh_token = (*kept)->refresh_token;
        last_synced_ = (*kept)->refresh_token;
        save_owed_ = false;
        adopted = true;
        log::info(kTarget, "konto: a newer refresh token is in the Keychain; using it");
    }
    if (!adopted && save_owed_) {
        if (auto saved = store::save_session(*store_, state_->stored); saved) {
            last_synced_ = state_->stored.refresh_token;
            save_owed_ = false;
        } else {
            log::warn(kTarget, "konto: {}", saved.error());
        }
    }
    return Prepared{state_->next_refresh, state_->stored.refresh_token};
}

RefreshOutcome Konto::apply_refresh(std::uint64_t generation,
                                    const std::expected<TokenResponse, SupabaseError>& result, WallTime now) {
    std::lock_guard lk(state_mu_);
    if (generation_ != generation || !state_) return RefreshOutcome::Stale;
    Session& s = *state_;
    if (result) {
        s.stored.refresh_token = result->refresh_token;
        if (result->user && result->user->email) s.stored.email = result->user->email;
        s.access_token = result->access_token;
        s.expires_at = expiry_of(*result, now);
        s.next_refresh = next_refresh_for(*s.expires_at, now);
        s.failures = 0;
        if (auto saved = store::save_session(*store_, s.stored); saved) {
            last_synced_ = s.stored.refresh_token;
            save_owed_ = false;
        } else {
            // The keyring still holds the spent token: saved again before
            // the next refresh, and never adopted as a newer one.
            save_owed_ = true;
            log::warn(kTarget, "konto: {}", saved.error());
        }
        return RefreshOutcome::Refreshed;
    }
    const SupabaseError& e = result.error();
    auto back_off = [&] {
        auto k = s.failures;
        if (s.failures != UINT32_MAX) ++s.failures;
        s.next_refresh = now + backoff(k);
    };
    if (session_over(e)) {
        auto kept = store::load_session(*store_);
        if (kept && *kept && (*kept)->user_id == s.stored.user_id &&
            (*kept)->refresh_token != s.stored.refresh_token && (*kept)->refresh_token != last_synced_) {
            log::info(kTarget, "konto: refresh token rotated elsewhere; trying the Keychain's");
            s.stored.refresh_token = (*kept)->refresh_token;
            last_synced_ = (*kept)->refresh_token;
            save_owed_ = false;
            back_off();
            return RefreshOutcome::RetryLater;
        }
        log::info(kTarget, "konto: the server ended the session; signed out");
        state_.reset();
        last_synced_.reset();
        save_owed_ = false;
        generation_.fetch_add(1);
        if (auto d = store_->remove(); !d) log::warn(kTarget, "konto: {}", d.error());
        return RefreshOutcome::SignedOut;
    }
    back_off();
    log::debug(kTarget, "konto: refresh failed ({}); trying again later", e.diagnostic());
    return RefreshOutcome::RetryLater;
}

void Konto::spawn_refresher(std::uint64_t generation) {
    std::weak_ptr<Konto> weak = weak_from_this();
    runtime_->spawn(
        [weak, generation] {
            if (auto k = weak.lock()) k->refresher_step(generation, false);
        },
        "konto: refresher panicked");
}

void Konto::refresher_step(std::uint64_t generation, bool woke) {
    WallTime next;
    {
        std::lock_guard lk(state_mu_);
        if (generation_ != generation || !state_) return;
        next = state_->next_refresh;
    }
    // The timer's clock read first: the wake-up is due at that reading plus
    // the wait, however long this thread is held up before the timer is set.
    const auto timer_from = platform::RuntimeClock::now();
    WallTime now = this->now();
    bool due = woke && needs_refresh(now);
    if (next <= now || due) {
        std::weak_ptr<Konto> weak = weak_from_this();
        // The refresh blocks (keyring, network): it runs on the blocking pool
        // and hands the loop back to the async pool.
        (void)runtime_->spawn_blocking([weak, generation] {
            try {
                if (auto k = weak.lock()) k->refresh_now(generation);
            } catch (const std::exception& e) {
                log::error(kTarget, "konto: refresher panicked: {}", e.what());
            }
        });
        return;
    }
    auto wait = std::min<std::chrono::nanoseconds>(next - now, 5s);
    auto wall0 = clock_->system_now();
    auto mono0 = clock_->now();
    std::weak_ptr<Konto> weak = weak_from_this();
    std::function<void()> step = [weak, generation, wall0, mono0] {
        auto k = weak.lock();
        if (!k) return;
        auto wall = k->clock_->system_now() - wall0;
        auto mono = k->clock_->now() - mono0;
        k->refresher_step(generation, wall - mono > 10s);
    };
    (void)runtime_->spawn_at(timer_from + std::chrono::duration_cast<platform::RuntimeClock::duration>(wait),
                             std::move(step), "konto: refresher panicked");
}

void Konto::refresh_now(std::uint64_t generation) {
    std::unique_lock refresh(refresh_lock_);
    auto prepared = prepare_refresh(generation);
    if (!prepared) return;
    WallTime now = this->now();
    if (now < prepared->next_refresh && !needs_refresh(now)) {
        refresh.unlock();
        spawn_refresher(generation);
        return;
    }
    auto result = backend_.refresh_session(prepared->refresh_token);
    auto outcome = apply_refresh(generation, result, this->now());
    switch (outcome) {
    case RefreshOutcome::Refreshed:
        if (deps_.resume_waiting) deps_.resume_waiting("konto");
        [[fallthrough]];
    case RefreshOutcome::RetryLater:
        refresh.unlock();
        spawn_refresher(generation);
        return;
    case RefreshOutcome::SignedOut: {
        auto st = status();
        emit_changed(st);
        return;
    }
    case RefreshOutcome::Stale: return;
    }
}

void Konto::spawn_background() {
    std::weak_ptr<Konto> weak = weak_from_this();
    (void)runtime_->spawn_blocking([weak] {
        try {
            auto k = weak.lock();
            if (!k) return;
            k->ensure_loaded(k->now());
            auto st = k->status();
            if (st.signed_in) {
                k->spawn_refresher(k->generation());
                k->emit_changed(st);
            } else if (k->deps_.migrate_to_owner) {
                k->deps_.migrate_to_owner();
            }
        } catch (const std::exception& e) {
            log::error(kTarget, "konto: start-up task panicked: {}", e.what());
        }
    });
}

std::optional<std::string> Konto::refresh_for_sky(const std::optional<std::string>& rejected) {
    WallTime now = this->now();
    ensure_loaded(now);
    if (!deleting_) {
        auto o = owner();
        if (o && o->access_token && o->access_token != rejected && !needs_refresh(now)) return o->access_token;
    }
    std::unique_lock refresh(refresh_lock_);
    std::optional<std::string> token;
    if (!deleting_)
        if (auto o = owner()) token = o->access_token;
    if (token) {
        if (!needs_refresh(this->now()) && (!rejected || token != rejected)) return token;
    } else if (deleting_) {
        return std::nullopt;
    }
    std::uint64_t gen = generation_;
    auto prepared = prepare_refresh(gen);
    if (!prepared) return std::nullopt;
    auto result = backend_.refresh_session(prepared->refresh_token);
    auto outcome = apply_refresh(gen, result, this->now());
    std::optional<std::string> out;
    if (outcome == RefreshOutcome::Refreshed && !deleting_)
        if (auto o = owner()) out = o->access_token;
    refresh.unlock();
    if (outcome == RefreshOutcome::Refreshed) {
        log::info(kTarget, "konto: access token refreshed for a Sky call");
        if (deps_.resume_waiting) deps_.resume_waiting("konto");
    } else if (outcome == RefreshOutcome::SignedOut) {
        emit_changed(status());
    }
    return out;
}

std::future<std::optional<std::string>> Konto::access_token_for_sky(std::optional<std::string> rejected) {
    std::shared_ptr<Konto> self = shared_from_this();
    return runtime_->spawn_blocking([self, rejected = std::move(rejected)]() -> std::optional<std::string> {
        try {
            return self->refresh_for_sky(rejected);
        } catch (const std::exception& e) {
            log::error(kTarget, "konto: token task panicked: {}", e.what());
            return std::nullopt;
        }
    });
}

void Konto::fresh_access_token() {
    WallTime now = this->now();
    ensure_loaded(now);
    if (!status().signed_in || !needs_refresh(now)) return;
    (void)refresh_for_sky(std::nullopt);
}

void Konto::set_link(std::uint64_t attempt, std::string url) {
    std::lock_guard lk(link_mu_);
    link_ = std::make_pair(attempt, std::move(url));
}

std::optional<std::string> Konto::link() const {
    std::uint64_t current = attempt_.load();
    std::lock_guard lk(link_mu_);
    if (link_ && link_->first == current) return link_->second;
    return std::nullopt;
}

void Konto::clear_link_of(std::uint64_t attempt) {
    std::lock_guard lk(link_mu_);
    if (link_ && link_->first == attempt) link_.reset();
}

Konto::AppleReady Konto::apple_ready() const {
    std::lock_guard lk(apple_mu_);
    return apple_;
}

void Konto::set_apple_ready(bool ready, platform::Clock::steady_time at) {
    std::lock_guard lk(apple_mu_);
    apple_ = {ready, at};
}

void Konto::hold_recovery(PendingRecovery p) {
    std::lock_guard lk(pending_mu_);
    pending_ = std::move(p);
}

std::optional<PendingRecovery> Konto::pending_recovery() const {
    std::lock_guard lk(pending_mu_);
    return pending_;
}

void Konto::cancel_pending() {
    std::lock_guard lk(pending_mu_);
    pending_.reset();
}

std::optional<TokenResponse> Konto::usable_recovery(WallTime now) {
    std::lock_guard lk(pending_mu_);
    if (!pending_) return std::nullopt;
    if (pending_->until <= now) {
        pending_.reset();
        return std::nullopt;
    }
    return pending_->session;
}

std::shared_ptr<Konto> konto() {
    std::lock_guard lk(g_konto_mu);
    return g_konto;
}

void install_konto(std::shared_ptr<Konto> k) {
    std::lock_guard lk(g_konto_mu);
    g_konto = std::move(k);
}

AuthStatus sorvi_auth_status(Konto& k) {
    auto done = k.rt().spawn_blocking([&k] { k.ensure_loaded(k.now()); });
    try {
        done.get();
    } catch (...) {
        // A failed load leaves the account signed out.
    }
    return k.status();
}

}  // namespace sorvi::konto
