/*
 * Ends an account's session on this machine and on the server, and deletes the account itself.
 * Both commands run keyring work on the runtime's blocking pool and wait for it, then send the new
 * status through emit_changed. Signing out clears the local session first and tells the server in
 * the background. Deletion goes the other way: the server must confirm before any local data or
 * session is removed.
 */
#include "sorvi/konto/sign_out.h"

#include "platform/base/log.h"

namespace sorvi::konto {
namespace log = platform::log;

// Blocks on the keyring. The load comes first so that a stored session not yet read is dropped as
// well; moving the attempt counter on makes a browser sign-in still waiting stale, so it cannot
// sign the user in again afterwards. The dropped token is handed back for the server call.
LocalSignOut sign_out_local(Konto& k, WallTime now) {
    k.ensure_loaded(now);
    k.bump_attempt();
    k.cancel_pending();
    auto [outcome, token] = k.take_session_and_forget();
    return {outcome, token};
}

void sign_out_server(const Supabase& b, const std::string& access_token) {
    // The local scope ends this session only and leaves the user's other devices signed in. A
    // failure is just logged, as the local sign-out does not depend on it.
    auto a = b.post(b.url("/auth/v1/logout") + "?scope=local", std::nullopt, access_token);
    std::optional<SupabaseError> e;
    if (!a) {
        e = a.error();
    } else if (a->status < 200 || a->status > 299) {
        e = error_from_response(a->status, a->body);
    }
    if (e) log::info(kTarget, "konto: server sign-out skipped ({})", e->diagnostic());
}

std::expected<void, SupabaseError> delete_account(const Supabase& b, const std::string& access_token) {
    auto a = b.post(b.url("/rest/v1/rpc/vokra_slett_konto"), nlohmann::json::object(), access_token);
    if (!a) return std::unexpected(a.error());
    if (a->status < 200 || a->status > 299) return std::unexpected(error_from_response(a->status, a->body));
    return {};
}

std::expected<AuthStatus, AuthError> sorvi_auth_sign_out(Konto& k) {
    LocalSignOut local{std::unexpected(AuthError::internal), std::nullopt};
    try {
        local = k.rt().spawn_blocking([&k] { return sign_out_local(k, k.now()); }).get();
    } catch (const std::exception&) {
        return std::unexpected(AuthError::internal);
    }
    if (local.access_token) {
        // The task may outlive this call, so it holds its own reference to the Konto and a copy of
        // the token.
        auto self = k.shared_from_this();
        auto token = *local.access_token;
        k.rt().spawn([self, token] { sign_out_server(self->backend(), token); }, "konto: sign-out task panicked");
    }
    log::info(kTarget, "konto: signed out");
    auto st = k.status();
    // Sent even when the stored session could not be deleted, because the session in memory is
    // gone either way; the error is returned afterwards.
    k.emit_changed(st);
    if (!local.outcome) return std::unexpected(local.outcome.error());
    return st;
}

namespace {
// Clears `deleting` when the deletion ends; tells the page the state of
// that moment unless the deletion sent its own event.
struct DeletionGuard {
    Konto& k;
    bool done = false;
    explicit DeletionGuard(Konto& konto) : k(konto) { k.set_deleting(true); }
    ~DeletionGuard() {
        k.set_deleting(false);
        if (!done) k.emit_changed(k.status());
    }
};

// Only a rejected token is worth a refresh and a second try; network errors and other statuses go
// straight to the error mapping.
bool is_401(const std::expected<void, SupabaseError>& r) {
    return !r && r.error().kind == SupabaseError::Kind::Rejected && r.error().status == 401;
}
}  // namespace

std::expected<AuthStatus, AuthError> sorvi_konto_slett(Konto& k) {
    std::optional<Konto::Owner> owner;
    try {
        owner = k.rt()
                    .spawn_blocking([&k] {
                        k.ensure_loaded(k.now());
                        return k.owner();
                    })
                    .get();
    } catch (const std::exception&) {
        return std::unexpected(AuthError::internal);
    }
    // Without an account there is nothing to delete and the plain status is the answer. These
    // early returns come before the guard, so they neither set the deleting flag nor send an
    // event.
    if (!owner) return k.status();
    if (!owner->access_token) return std::unexpected(AuthError::network);
    DeletionGuard guard(k);
    auto result = delete_account(k.backend(), *owner->access_token);
    if (is_401(result)) {
        // One refresh, then one more try.
        std::unique_lock refresh(k.refresh_lock());
        std::uint64_t gen = k.generation();
        auto now_owner = k.owner();
        if (now_owner && now_owner->access_token && now_owner->access_token != owner->access_token &&
            !k.needs_refresh(k.now())) {
            result = delete_account(k.backend(), *now_owner->access_token);
        } else if (auto prepared = k.prepare_refresh(gen)) {
            auto refreshed = k.backend().refresh_session(prepared->refresh_token);
            switch (k.apply_refresh(gen, refreshed, k.now())) {
            case RefreshOutcome::Refreshed:
                if (auto o = k.owner(); o && o->access_token) result = delete_account(k.backend(), *o->access_token);
                break;
            case RefreshOutcome::RetryLater: return std::unexpected(AuthError::network);
            case RefreshOutcome::SignedOut: {
                // The refresh ended the session, so the event is sent here. The flag is cleared
                // first so that listeners do not see a deletion still running, and done keeps the
                // guard from sending a second event.
                guard.done = true;
                k.set_deleting(false);
                auto st = k.status();
                k.emit_changed(st);
                return st;
            }
            // The session changed during the refresh; the 401 stays in result and is reported
            // below as a server error.
            case RefreshOutcome::Stale: break;
            }
        }
    }
    if (!result) {
        const auto& e = result.error();
        log::info(kTarget, "konto: account not deleted ({})", e.diagnostic());
        return std::unexpected(e.kind == SupabaseError::Kind::Network   ? AuthError::network
                               : e.kind == SupabaseError::Kind::Blocked ? AuthError::internal
                                                                        : AuthError::server);
    }
    log::info(kTarget, "konto: account deleted on the server");
    guard.done = true;
    const auto& deps = k.deps();
    if (deps.delete_owner_data) {
        try {
            std::string id = owner->user_id;
            // Waiting with get keeps the captured reference to deps valid and finishes the removal
            // before the session is dropped.
            k.rt().spawn_blocking([&deps, id] { deps.delete_owner_data(id); }).get();
        } catch (const std::exception&) {
            // The removal's failures never stop the deletion.
        }
    }
    LocalSignOut local{std::unexpected(AuthError::internal), std::nullopt};
    try {
        local = k.rt().spawn_blocking([&k] { return sign_out_local(k, k.now()); }).get();
        // A failed keyring delete is tried once more, since a session left there would belong to
        // an account that no longer exists. The second outcome replaces the first.
        if (!local.outcome) local.outcome = k.rt().spawn_blocking([&k] { return k.delete_stored_session(); }).get();
    } catch (const std::exception&) {
        return std::unexpected(AuthError::internal);
    }
    auto st = k.status();
    k.emit_changed(st);
    if (!local.outcome) return std::unexpected(local.outcome.error());
    return st;
}

}  // namespace sorvi::konto
