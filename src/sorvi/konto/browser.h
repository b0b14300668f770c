#pragma once
// Browser sign-in with Google, Microsoft or Apple: PKCE through the back
// end's /authorize, the browser's redirect back to the loopback server, the
// code exchange, and the stored session.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sorvi/konto/konto.h"

namespace sorvi::konto {

// `bytes` from the system's entropy source, URL-safe base64 without padding.
std::expected<std::string, std::string> random_token(std::size_t bytes);
std::string base64url(std::string_view bytes);
// The PKCE challenge of a verifier: base64url(SHA-256(verifier)).
std::string pkce_challenge(std::string_view verifier);
// The provider's name in log lines ("Google").
std::string_view provider_label(AuthProvider p);
// "/auth/v1/authorize" with provider, redirect_to, code_challenge,
// code_challenge_method and the provider's own pairs, in that order.
std::string authorize_url(const Supabase& backend, AuthProvider provider, const std::string& redirect_to,
                          const std::string& challenge);
// Whether app_language asks for the Norwegian pages.
bool wants_norwegian(std::string_view app_language);

// Opens the system browser for Google or Microsoft and resolves when the
// sign-in is done (or failed, was cancelled, or timed out after 5 min).
std::expected<AuthStatus, AuthError> sorvi_auth_start(Konto& k, AuthProvider provider);
// The waiting sign-in's address, to open again or copy.
std::optional<std::string> sorvi_auth_lenke(Konto& k);
// Whether «Fortsett med Apple» works here: Supabase's Apple provider takes
// the browser flow only once it has a Services ID and its secret key (until
// then /authorize answers «missing OAuth secret»). Asked once per start when
// it says yes, again after ten minutes when no; no network answer is a no.
bool sorvi_auth_apple_klar(Konto& k);

}  // namespace sorvi::konto
