#pragma once
// «Logg ut» and «Slett kontoen».
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "sorvi/konto/konto.h"

namespace sorvi::konto {

struct LocalSignOut {
    std::expected<void, AuthError> outcome;
    std::optional<std::string> access_token;
};
// Blocking: ends a waiting browser sign-in, drops the recovery hold, takes
// the session out and deletes the stored one.
LocalSignOut sign_out_local(Konto& k, WallTime now);

// POST /auth/v1/logout?scope=local; failures are only logged.
void sign_out_server(const Supabase& backend, const std::string& access_token);
// POST /rest/v1/rpc/vokra_slett_konto {}.
std::expected<void, SupabaseError> delete_account(const Supabase& backend, const std::string& access_token);

std::expected<AuthStatus, AuthError> sorvi_auth_sign_out(Konto& k);
// T48b «Slett kontoen»: deletes the account on the server (its konto row
// and synced meeting notes go by cascade), then the account's data on this
// computer (its dictations, counts, meetings and word list; sorvi::eier),
// then forgets the session here. Another account's data stays. Signed out:
// nothing to delete, the status comes back as it is.
std::expected<AuthStatus, AuthError> sorvi_konto_slett(Konto& k);

}  // namespace sorvi::konto
