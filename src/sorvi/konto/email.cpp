/*
 * Carries the account commands that use an address, a code or a password: sign-in, sign-up, mailed
 * codes, recovery and the first name. Typed input is normalised or checked first, then a small
 * request function talks to the backend, and its SupabaseError is mapped to an AuthError for the
 * page. Paths that yield a session end in finish_email_sign_in, which installs it in Konto.
 * Recovery takes two commands: sorvi_auth_recover_verify leaves its tokens in Konto and
 * sorvi_auth_new_password picks them up.
 */
#include "sorvi/konto/email.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/base/bounded_json.h"
#include "platform/base/log.h"
#include "sorvi/konto/text.h"

namespace sorvi::konto {
namespace log = platform::log;

namespace {
using text::is_control;

// Calls fn on each code point (invalid bytes as U+FFFD).
template <class F>
void each_code_point(std::string_view t, F fn) {
    for (UChar32 c : text::code_points(t)) fn(c);
}
}  // namespace

std::optional<std::string> normalize_email(std::string_view typed) {
    std::string trimmed = text::trim(typed);
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
    // The root locale keeps lowercasing the same on each machine; under a Turkish locale "I" would
    // become a dotless "ı".
    u.toLower(icu::Locale::getRoot());
    std::string email;
    u.toUTF8String(email);
    if (email.empty() || email.size() > 254) return std::nullopt;
    bool bad = false;
    each_code_point(email, [&](UChar32 c) { bad = bad || text::is_white(c) || is_control(c); });
    if (bad) return std::nullopt;
    auto at = email.find('@');
    if (at == std::string::npos || at == 0) return std::nullopt;
    std::string_view domain = std::string_view(email).substr(at + 1);
    if (domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos ||
        domain.front() == '.')
        return std::nullopt;
    if (email.back() == '.') return std::nullopt;
    return email;
}

std::optional<std::string> normalize_code(std::string_view typed) {
    std::string code;
    for (char c : typed)
        if (c != ' ' && c != '-') code += c;
    // Counted after spaces and hyphens are gone, so "123 456" and "123-456" both pass as six
    // digits.
    if (code.size() < 6 || code.size() > 10) return std::nullopt;
    for (char c : code)
        if (c < '0' || c > '9') return std::nullopt;
    return code;
}

// The minimum is counted in code points and the maximum in bytes: ten "å" are 10 characters and 20
// bytes and pass, forty are 80 bytes and are refused.
std::expected<void, AuthError> check_password(std::string_view password) {
    std::size_t chars = 0;
    bool bad = false;
    each_code_point(password, [&](UChar32 c) {
        ++chars;
        bad = bad || is_control(c);
    });
    if (chars < 10 || password.size() > 72 || bad) return std::unexpected(AuthError::weak_password);
    return {};
}

// Takes an address and code already normalised by checked_code. type names the flow the code was
// mailed for: "signup", "email" or "recovery".
std::expected<TokenResponse, SupabaseError> verify_code(const Supabase& backend, std::string_view type,
                                                        const std::string& email, const std::string& code) {
    auto body = backend.send_checked(backend.url("/auth/v1/verify"),
                                     nlohmann::json{{"type", type}, {"email", email}, {"token", code}}, std::nullopt);
    if (!body) return std::unexpected(body.error());
    return parse_token_response(*body);
}

// Ends a sign-in that needed no browser: the session is stored on the blocking pool, then the
// refresher starts with the new generation, then the change is announced. The provider is recorded
// as Email for password sign-ins too. A throw while storing becomes internal, and neither later
// step runs.
std::expected<AuthStatus, AuthError> finish_email_sign_in(Konto& k, const TokenResponse& answer) {
    std::expected<Konto::Installed, AuthError> installed = std::unexpected(AuthError::internal);
    try {
        installed = k.rt()
                        .spawn_blocking([&k, &answer] { return k.install_session(k.now(), AuthProvider::Email, answer); })
                        .get();
    } catch (const std::exception& e) {
        log::error(kTarget, "konto: storing the session panicked: {}", e.what());
        return std::unexpected(AuthError::internal);
    }
    if (!installed) return std::unexpected(installed.error());
    k.spawn_refresher(installed->generation);
    k.emit_changed(installed->status);
    return installed->status;
}

void to_json(nlohmann::json& j, const SignupResult& r) { j = nlohmann::json(strict_json::write(r)); }

namespace {
// Folds three outcomes into one: no answer keeps its error, a status outside 200 to 299 is turned
// into an error from status and body, and the rest is parsed, which can still fail.
std::expected<TokenResponse, SupabaseError> token_answer(const std::expected<Answer, SupabaseError>& a) {
    if (!a) return std::unexpected(a.error());
    if (a->status < 200 || a->status > 299) return std::unexpected(error_from_response(a->status, a->body));
    return parse_token_response(a->body);
}
}  // namespace

namespace {
// Like token_answer, but a 2xx body is dropped unread, for requests where success is all that
// matters.
std::expected<void, SupabaseError> status_only(const std::expected<Answer, SupabaseError>& a) {
    if (!a) return std::unexpected(a.error());
    if (a->status < 200 || a->status > 299) return std::unexpected(error_from_response(a->status, a->body));
    return {};
}

// The address and code checks, then the code check request; a refusal is
// logged with `refused` ("konto: <refused> (<error>)") and mapped.
std::expected<TokenResponse, AuthError> checked_code(Konto& k, std::string_view type, const std::string& email,
                                                     const std::string& code, std::string_view refused) {
    // Both checks run before the request, so a mistyped address or code is answered without the
    // network.
    auto address = normalize_email(email);
    if (!address) return std::unexpected(AuthError::invalid_email);
    auto digits = normalize_code(code);
    if (!digits) return std::unexpected(AuthError::wrong_code);
    auto t = verify_code(k.backend(), type, *address, *digits);
    if (!t) {
        log::info(kTarget, "konto: {} ({})", refused, t.error().diagnostic());
        return std::unexpected(from_code_error(t.error()));
    }
    return *t;
}

// A mail request for a checked address; a refusal is logged with `unsent`.
std::expected<void, AuthError> mailed(const std::expected<void, SupabaseError>& r, std::string_view unsent,
                                      std::string_view sent) {
    if (!r) {
        log::info(kTarget, "konto: {} ({})", unsent, r.error().diagnostic());
        return std::unexpected(from_mail_error(r.error()));
    }
    if (!sent.empty()) log::info(kTarget, "konto: {}", sent);
    return {};
}
}  // namespace

std::expected<AuthStatus, AuthError> sorvi_auth_password_sign_in(Konto& k, const std::string& email,
                                                                 const std::string& password) {
    auto address = normalize_email(email);
    if (!address) return std::unexpected(AuthError::invalid_email);
    // check_password is not used here: its length rules are applied to new passwords, and a
    // shorter existing one still reaches the server.
    if (password.empty()) return std::unexpected(AuthError::wrong_password);
    const auto& b = k.backend();
    auto t = token_answer(
        b.post(b.token_url("password"), nlohmann::json{{"email", *address}, {"password", password}}, std::nullopt));
    if (!t) {
        log::info(kTarget, "konto: password sign-in refused ({})", t.error().diagnostic());
        return std::unexpected(from_credential_error(t.error()));
    }
    auto st = finish_email_sign_in(k, *t);
    if (!st) return st;
    log::info(kTarget, "konto: signed in (password)");
    return st;
}

// The answer has three readings: an access_token means a session at once and confirm false; a user
// with an empty identities list means already_registered; any other user with a string id means a
// code was mailed and confirm is true.
std::expected<SignupResult, AuthError> sorvi_auth_signup(Konto& k, const std::string& email,
                                                         const std::string& password) {
    auto address = normalize_email(email);
    if (!address) return std::unexpected(AuthError::invalid_email);
    if (auto ok = check_password(password); !ok) return std::unexpected(ok.error());
    const auto& b = k.backend();
    auto refused = [](const SupabaseError& e) {
        log::info(kTarget, "konto: sign-up refused ({})", e.diagnostic());
        return std::unexpected(from_credential_error(e));
    };
    auto body = b.send_checked(b.url("/auth/v1/signup"), nlohmann::json{{"email", *address}, {"password", password}},
                               std::nullopt);
    if (!body) return refused(body.error());
    auto v = platform::parse_json_or_discarded(*body);
    if (v.is_discarded()) return refused(SupabaseError::bad_response());
    if (v.is_object() && !v.empty() && v.contains("access_token")) {
        auto t = parse_token_response(*body);
        if (!t) return refused(t.error());
        auto st = finish_email_sign_in(k, *t);
        if (!st) return std::unexpected(st.error());
        log::info(kTarget, "konto: signed up (no confirmation)");
        return SignupResult{false, *st};
    }
    // The user may sit under "user" or be the answer itself, so {"user": {"id": "7"}} and {"id":
    // "7"} read the same.
    const nlohmann::json& u = v.is_object() && v.contains("user") && v["user"].is_object() ? v["user"] : v;
    if (!u.is_object() || u.empty() || !u.contains("id") || !u["id"].is_string())
        return refused(SupabaseError::bad_response());
    if (auto it = u.find("identities"); it != u.end() && it->is_array() && it->empty())
        return std::unexpected(AuthError::already_registered);
    log::info(kTarget, "konto: sign-up code sent");
    return SignupResult{true, AuthStatus{}};
}

std::expected<AuthStatus, AuthError> sorvi_auth_signup_verify(Konto& k, const std::string& email,
                                                              const std::string& code) {
    auto t = checked_code(k, "signup", email, code, "sign-up code refused");
    if (!t) return std::unexpected(t.error());
    auto st = finish_email_sign_in(k, *t);
    if (!st) return st;
    log::info(kTarget, "konto: signed in (new account)");
    return st;
}

std::expected<void, AuthError> sorvi_auth_signup_resend(Konto& k, const std::string& email) {
    auto address = normalize_email(email);
    if (!address) return std::unexpected(AuthError::invalid_email);
    const auto& b = k.backend();
    return mailed(status_only(b.post(b.url("/auth/v1/resend"), nlohmann::json{{"type", "signup"}, {"email", *address}},
                                     std::nullopt)),
                  "sign-up code not resent", "");
}

// create_user lets an unknown address through: it gets an account, so this one request serves new
// and returning users.
std::expected<void, SupabaseError> send_otp(const Supabase& b, const std::string& email) {
    return status_only(b.post(b.url("/auth/v1/otp"), nlohmann::json{{"email", email}, {"create_user", true}},
                              std::nullopt));
}

std::expected<void, SupabaseError> recover(const Supabase& b, const std::string& email) {
    return status_only(b.post(b.url("/auth/v1/recover"), nlohmann::json{{"email", email}}, std::nullopt));
}

std::expected<void, SupabaseError> update_password(const Supabase& b, const std::string& access_token,
                                                   const std::string& password) {
    return status_only(b.request("PUT", b.url("/auth/v1/user"), nlohmann::json{{"password", password}}, access_token));
}

// The name goes under "data", giving {"data": {"fornavn": "Kari"}}, on the same endpoint that
// update_password uses with a top-level "password".
std::expected<void, SupabaseError> save_first_name(const Supabase& b, const std::string& access_token,
                                                   const std::string& name) {
    return status_only(b.request("PUT", b.url("/auth/v1/user"),
                                 nlohmann::json{{"data", nlohmann::json{{"fornavn", name}}}}, access_token));
}

std::expected<void, AuthError> sorvi_auth_email_send(Konto& k, const std::string& email) {
    auto address = normalize_email(email);
    if (!address) return std::unexpected(AuthError::invalid_email);
    return mailed(send_otp(k.backend(), *address), "e-mail code not sent", "e-mail code sent");
}

std::expected<AuthStatus, AuthError> sorvi_auth_email_verify(Konto& k, const std::string& email,
                                                             const std::string& code) {
    auto t = checked_code(k, "email", email, code, "e-mail code refused");
    if (!t) return std::unexpected(t.error());
    auto st = finish_email_sign_in(k, *t);
    if (st) log::info(kTarget, "konto: signed in (Email)");
    return st;
}

std::expected<void, AuthError> sorvi_auth_recover_send(Konto& k, const std::string& email) {
    auto address = normalize_email(email);
    if (!address) return std::unexpected(AuthError::invalid_email);
    // Comes after the address check, so a mistyped address leaves an earlier recovery alone.
    k.cancel_pending();
    return mailed(recover(k.backend(), *address), "recovery code not sent", "recovery code sent");
}

std::expected<void, AuthError> sorvi_auth_recover_verify(Konto& k, const std::string& email,
                                                         const std::string& code) {
    auto t = checked_code(k, "recovery", email, code, "recovery code refused");
    if (!t) return std::unexpected(t.error());
    WallTime now = k.now();
    WallTime end = expiry_of(*t, now);
    // The tokens are held for 600 seconds at most, and less if they end sooner: with an end 3600 s
    // away until is now + 600 s, with one 300 s away it is now + 300 s.
    WallTime until = std::min(end, now + std::chrono::seconds(600));
    k.hold_recovery(PendingRecovery{*t, until});
    return {};
}

std::expected<AuthStatus, AuthError> sorvi_auth_new_password(Konto& k, const std::string& password) {
    if (auto ok = check_password(password); !ok) return std::unexpected(ok.error());
    auto held = k.usable_recovery(k.now());
    // With no usable recovery, whether none was verified or its time ran out, the page gets the
    // same answer as for a wrong code.
    if (!held) return std::unexpected(AuthError::wrong_code);
    auto r = update_password(k.backend(), held->access_token, password);
    // A refusal returns before cancel_pending is reached, so the refusal itself does not drop the
    // held recovery.
    if (!r) {
        log::info(kTarget, "konto: new password refused ({})", r.error().diagnostic());
        return std::unexpected(from_credential_error(r.error()));
    }
    k.cancel_pending();
    auto st = finish_email_sign_in(k, *held);
    if (st) log::info(kTarget, "konto: password changed; signed in");
    return st;
}

// Covers both kinds of unfinished sign-in: bump_attempt changes the number a waiting
// sorvi_auth_start gave its wait a way to read, and cancel_pending clears a pending recovery.
void sorvi_auth_cancel(Konto& k) {
    k.bump_attempt();
    k.cancel_pending();
}

std::optional<std::string> sorvi_auth_fornavn(Konto& k) { return k.first_name(); }

std::optional<std::string> clean_typed_first_name(std::string_view typed) {
    // clean_first_name refuses an "@" anywhere; here only one inside the
    // kept 40 characters counts.
    std::string cut = text::join(text::words(typed), 40);
    if (cut.empty() || cut.find('@') != std::string::npos) return std::nullopt;
    return cut;
}

bool sorvi_auth_lagre_fornavn(Konto& k, const std::string& navn) {
    auto name = clean_typed_first_name(navn);
    if (!name) return false;
    // owner() is asked only after ensure_loaded; without an owner or an access token there is
    // nothing to send the name with, so the result is false.
    k.ensure_loaded(k.now());
    auto o = k.owner();
    if (!o || !o->access_token) return false;
    // The server goes first: if it refuses, the name in Konto stays as it was.
    if (!save_first_name(k.backend(), *o->access_token, *name)) return false;
    k.set_first_name(*name);
    return true;
}

}  // namespace sorvi::konto
