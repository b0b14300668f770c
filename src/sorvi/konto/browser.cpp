/*
 * Signs a user in through the system browser with PKCE and checks whether Apple sign-in is
 * available. sorvi_auth_start makes a verifier and a state, binds a loopback listener, opens the
 * authorize_url link, waits for the redirect, trades the code for tokens and installs the session
 * in Konto. The attempt number taken at the start ties the link and the wait to this sign-in.
 * sorvi_auth_apple_klar reuses authorize_url for a probe and keeps the answer in Konto.
 */
#include "sorvi/konto/browser.h"

#include <openssl/evp.h>
#include <unistd.h>

#include "platform/base/log.h"
#include "sorvi/konto/loopback.h"

namespace sorvi::konto {
namespace log = platform::log;
using namespace std::chrono_literals;

// Writes each three bytes as four characters and a remainder of one or two bytes as two or three,
// with no "=" at the end. 32 bytes therefore give 43 characters: ten full groups make 40 and the
// last two bytes make 3.
std::string base64url(std::string_view bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Written as i + 2 < size because size - 2 would wrap around for an unsigned size below 2.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    // The missing low bytes count as zero: the single byte "M" (77) gives indexes 19 and 16, so
    // "TQ".
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
    }
    return out;
}

std::expected<std::string, std::string> random_token(std::size_t bytes) {
    std::string raw(bytes, '\0');
    for (std::size_t done = 0; done < bytes;) {
        // getentropy takes at most 256 bytes a call, so a request for 600 is filled as 256, 256
        // and 88.
        std::size_t n = std::min<std::size_t>(256, bytes - done);
        if (::getentropy(raw.data() + done, n) != 0) return std::unexpected(std::string("entropy source failed"));
        done += n;
    }
    return base64url(raw);
}

std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string_view provider_label(AuthProvider p) {
    switch (p) {
    case AuthProvider::Google: return "Google";
    case AuthProvider::Microsoft: return "Microsoft";
    case AuthProvider::Email: return "Email";
    case AuthProvider::Apple: return "Apple";
    }
    return "Email";
}

std::string authorize_url(const Supabase& backend, AuthProvider provider, const std::string& redirect_to,
                          const std::string& challenge) {
    std::vector<std::pair<std::string, std::string>> q;
    switch (provider) {
    case AuthProvider::Google: q = {{"provider", "google"}}; break;
    case AuthProvider::Microsoft: q = {{"provider", "azure"}}; break;
    case AuthProvider::Apple: q = {{"provider", "apple"}}; break;
    case AuthProvider::Email: break;
    }
    q.push_back({"redirect_to", redirect_to});
    q.push_back({"code_challenge", challenge});
    q.push_back({"code_challenge_method", "s256"});
    if (provider == AuthProvider::Google) q.push_back({"prompt", "select_account"});
    if (provider == AuthProvider::Microsoft) {
        q.push_back({"scopes", "email"});
        q.push_back({"prompt", "select_account"});
    }
    if (provider == AuthProvider::Apple) q.push_back({"scopes", "name email"});
    std::string out = backend.url("/auth/v1/authorize");
    char sep = '?';
    for (const auto& [k, v] : q) {
        std::string value = form_encode(v);
        // Form encoding: a space is "+".
        for (std::size_t p = 0; (p = value.find("%20", p)) != std::string::npos;) value.replace(p, 3, "+");
        out += sep + form_encode(k) + "=" + value;
        sep = '&';
    }
    return out;
}

// Only the first two letters count, lowercased by hand so that the C locale plays no part: "nb-NO"
// and "NN" are Norwegian, "en" and "n" are not.
bool wants_norwegian(std::string_view lang) {
    std::string l;
    for (char c : lang) l += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (l.size() < 2) return false;
    auto p = l.substr(0, 2);
    return p == "nb" || p == "no" || p == "nn";
}

// Blocks the caller until the sign-in ends, which can take the full 300 seconds of the wait and
// then the token exchange. Once a callback has arrived, each return goes through finish_page
// first, so the browser tab gets an answer.
std::expected<AuthStatus, AuthError> sorvi_auth_start(Konto& k, AuthProvider provider) {
    using loopback::RedirectPage;
    if (provider == AuthProvider::Email) return std::unexpected(AuthError::internal);
    std::uint64_t attempt = k.next_attempt();
    auto verifier = random_token(32);
    auto state = random_token(24);
    if (!verifier || !state) return std::unexpected(AuthError::internal);
    const auto& deps = k.deps();
    loopback::set_norwegian_pages(deps.app_language && wants_norwegian(deps.app_language()));
    // Bound before the link is built, because the redirect address holds the port, and before the
    // browser opens, so that a quick redirect finds a listener.
    auto listener = loopback::bind_listener(deps.loopback_ports);
    if (!listener) {
        log::warn(kTarget, "konto: no loopback port free ({})", listener.error());
        return std::unexpected(AuthError::ports_busy);
    }
    std::uint16_t port = listener->port;
    std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback/" + *state;
    std::string link = authorize_url(k.backend(), provider, redirect, pkce_challenge(*verifier));
    // The sign-in's time runs from when its link can be seen.
    const auto deadline = k.clock().now() + 300s;
    k.set_link(attempt, link);
    auto opened = deps.opener ? deps.opener->open_url(link)
                              : std::expected<void, std::string>(std::unexpected(std::string("no opener")));
    if (!opened) {
        log::warn(kTarget, "konto: could not open the browser ({})", platform::log::quoted(opened.error()));
        return std::unexpected(AuthError::browser);
    }
    log::info(kTarget, "konto: sign-in started ({}, port {})", provider_label(provider), port);
    std::expected<loopback::Callback, loopback::WaitError> waited = std::unexpected(loopback::WaitError::Cancelled);
    try {
        // The wait is given a way to read the current attempt number beside its own, so a later
        // bump_attempt or next_attempt can be noticed while it runs.
        loopback::WaitContext ctx{[&k] { return k.attempt(); }, &k.clock()};
        auto l = std::make_shared<loopback::Listener>(std::move(*listener));
        auto st = *state;
        waited = k.rt()
                     .spawn_blocking([l, st, deadline, attempt, ctx] {
                         return loopback::wait_for_callback(std::move(*l), st, deadline, attempt, ctx);
                     })
                     .get();
    } catch (const std::exception&) {
        k.clear_link_of(attempt);
        return std::unexpected(AuthError::internal);
    }
    k.clear_link_of(attempt);
    if (!waited)
        return std::unexpected(waited.error() == loopback::WaitError::Cancelled ? AuthError::cancelled
                                                                                : AuthError::timed_out);
    // The page is sent before the window is raised, and the connection is closed last. A failed
    // send is ignored, since the sign-in's outcome does not depend on it.
    auto finish_page = [&](RedirectPage page) {
        (void)loopback::respond(waited->connection, 200, page);
        if (deps.show_main_window) deps.show_main_window();
        waited->connection.close();
    };
    const auto& cb = waited->result;
    if (cb.kind == loopback::CallbackResult::Kind::Refused) {
        log::info(kTarget, "konto: sign-in refused ({})", platform::log::quoted(cb.error));
        finish_page(RedirectPage::SignInCancelled);
        return std::unexpected(AuthError::denied);
    }
    const auto& b = k.backend();
    auto a = b.post(b.token_url("pkce"), nlohmann::json{{"auth_code", cb.code}, {"code_verifier", *verifier}},
                    std::nullopt);
    std::expected<TokenResponse, SupabaseError> t = std::unexpected(SupabaseError::network());
    if (!a) {
        t = std::unexpected(a.error());
    } else if (a->status < 200 || a->status > 299) {
        t = std::unexpected(error_from_response(a->status, a->body));
    } else {
        t = parse_token_response(a->body);
    }
    if (!t) {
        log::warn(kTarget, "konto: code exchange failed ({})", t.error().diagnostic());
        auto kind = t.error().kind == SupabaseError::Kind::Network   ? AuthError::network
                    : t.error().kind == SupabaseError::Kind::Blocked ? AuthError::internal
                                                                     : AuthError::server;
        finish_page(RedirectPage::SignInFailed);
        return std::unexpected(kind);
    }
    std::expected<Konto::Installed, AuthError> installed = std::unexpected(AuthError::internal);
    try {
        // The lambda holds references to k and t; get() waits for it to finish, so both outlive
        // it. If it throws, installed keeps its starting value and the sign-in ends as internal.
        installed = k.rt().spawn_blocking([&k, &t, provider] { return k.install_session(k.now(), provider, *t); }).get();
    } catch (const std::exception&) {
    }
    finish_page(installed ? RedirectPage::SignedIn : RedirectPage::SignInFailed);
    if (!installed) return std::unexpected(installed.error());
    log::info(kTarget, "konto: signed in ({})", provider_label(provider));
    k.spawn_refresher(installed->generation);
    k.emit_changed(installed->status);
    return installed->status;
}

std::optional<std::string> sorvi_auth_lenke(Konto& k) { return k.link(); }

bool sorvi_auth_apple_klar(Konto& k) {
    auto now = k.clock().now();
    auto rec = k.apple_ready();
    // A yes is kept for as long as the record lasts; a no is asked again after 600 seconds. The
    // age is floored to whole seconds, so 599.9 s counts as 599 and still uses the stored no.
    if (rec.checked_at &&
        (rec.ready || std::chrono::floor<std::chrono::seconds>(now - *rec.checked_at) <= std::chrono::seconds(599)))
        return rec.ready;
    bool ready = false;
    // The redirect and challenge are placeholders that no sign-in waits on; the challenge has the
    // 43 characters of a real one.
    auto url = authorize_url(k.backend(), AuthProvider::Apple, "http://127.0.0.1/callback/probe",
                             "probeprobeprobeprobeprobeprobeprobeprobepro");
    if (auto r = k.backend().probe(url, 5s)) {
        auto location = r->header("Location");
        const std::string& prefix = k.backend().config().apple_prefix;
        // A redirect alone is not enough: its Location must start with the configured Apple prefix
        // and, apart from tabs, hold only printable ASCII. A probe that got no response leaves
        // ready false, and that no is stored too.
        if (r->status >= 300 && r->status <= 399 && location && location->size() > 25 &&
            location->substr(0, prefix.size()) == prefix) {
            ready = true;
            for (char c : *location)
                if (c != '\t' && (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126))
                    ready = false;
        }
    }
    k.set_apple_ready(ready, k.clock().now());
    return ready;
}

}  // namespace sorvi::konto
