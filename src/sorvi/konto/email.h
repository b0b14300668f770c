#pragma once
// E-mail sign-in: the address, code and password checks that run before any
// request, the code check against the verify endpoint, the last step of every
// e-mail sign-in, and the password sign-in and sign-up commands. Commands
// are bodies of the account's asynchronous commands: they block on their
// requests and run the keyring step on the runtime's blocking pool.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sorvi/konto/konto.h"

namespace sorvi::konto {

std::optional<std::string> normalize_email(std::string_view typed);
std::optional<std::string> normalize_code(std::string_view typed);
std::expected<void, AuthError> check_password(std::string_view password);

// POST /auth/v1/verify with {type, email, token}.
std::expected<TokenResponse, SupabaseError> verify_code(const Supabase& backend, std::string_view type,
                                                        const std::string& email, const std::string& code);

// Stores the session (blocking pool), starts its refresher and tells.
std::expected<AuthStatus, AuthError> finish_email_sign_in(Konto& k, const TokenResponse& answer);

// T91: `sorvi_auth_signup`'s answer: `confirm` means «type the code from
// the mail»; otherwise `status` is the new session (confirmation off).
struct SignupResult {
    bool confirm = false;
    AuthStatus status;
};
STRICT_JSON_RECORD(SignupResult, SJ_FIELD(confirm), SJ_FIELD(status))
void to_json(nlohmann::json& j, const SignupResult& r);

// T91: signs in with e-mail and password.
std::expected<AuthStatus, AuthError> sorvi_auth_password_sign_in(Konto& k, const std::string& email,
                                                                 const std::string& password);
// T91: makes an e-mail + password account. With confirmation on, the back
// end mails a 6-digit code, `confirm` is true and sorvi_auth_signup_verify
// finishes the sign-up.
std::expected<SignupResult, AuthError> sorvi_auth_signup(Konto& k, const std::string& email,
                                                         const std::string& password);
// T91: the code from the confirmation mail; signs the new account in.
std::expected<AuthStatus, AuthError> sorvi_auth_signup_verify(Konto& k, const std::string& email,
                                                              const std::string& code);
// T91: mails a new confirmation code (sign-up, or a sign-in that found the
// e-mail unconfirmed).
std::expected<void, AuthError> sorvi_auth_signup_resend(Konto& k, const std::string& email);

}  // namespace sorvi::konto

namespace sorvi::konto {

// POST /auth/v1/otp {email, create_user: true}; any 2xx is success.
std::expected<void, SupabaseError> send_otp(const Supabase& backend, const std::string& email);
// POST /auth/v1/recover {email}; any 2xx is success.
std::expected<void, SupabaseError> recover(const Supabase& backend, const std::string& email);
// PUT /auth/v1/user {password} with the recovery session's token.
std::expected<void, SupabaseError> update_password(const Supabase& backend, const std::string& access_token,
                                                   const std::string& password);
// PUT /auth/v1/user {data: {fornavn}}.
std::expected<void, SupabaseError> save_first_name(const Supabase& backend, const std::string& access_token,
                                                   const std::string& name);

// T41: mails a one-time code to `email`. Nothing is stored yet.
std::expected<void, AuthError> sorvi_auth_email_send(Konto& k, const std::string& email);
// T41: trades the code from the mail for a session, kept like a Google or
// Microsoft one (Keychain, refresher, event).
std::expected<AuthStatus, AuthError> sorvi_auth_email_verify(Konto& k, const std::string& email,
                                                             const std::string& code);

// T91: «Glemt passord?»: mails a code. Answers the same for an address
// without an account (Supabase does too).
std::expected<void, AuthError> sorvi_auth_recover_send(Konto& k, const std::string& email);
// T91: checks the «Glemt passord?» code. The recovery session waits in RAM
// (ten minutes at most) for sorvi_auth_new_password; nobody is signed in yet.
std::expected<void, AuthError> sorvi_auth_recover_verify(Konto& k, const std::string& email, const std::string& code);
// T91: sets the new password with the held recovery session, then keeps
// that session like any other. A refused password keeps the hold, so the
// user can try another one without a new code.
std::expected<AuthStatus, AuthError> sorvi_auth_new_password(Konto& k, const std::string& password);
// «Avbryt» while the browser is open: the waiting sign-in ends with
// `cancelled`.
void sorvi_auth_cancel(Konto& k);

// The first name Google or Microsoft gave at this sign-in, for the greeting
// when the user has not given one; none after a restart or without one.
std::optional<std::string> sorvi_auth_fornavn(Konto& k);
// The first name the user typed (onboarding or Konto) goes with the
// account, so the phone and the next Mac greet her without asking. False
// when signed out, offline, or the name is empty or an address.
bool sorvi_auth_lagre_fornavn(Konto& k, const std::string& navn);
// The typed-name rule of the save: the "@" test after the cut to 40.
std::optional<std::string> clean_typed_first_name(std::string_view text);

}  // namespace sorvi::konto
