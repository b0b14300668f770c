/*
 * Plays a hosted back end in memory: setup() binds the routes, and the test-facing methods seed or
 * read the same maps the handlers use. A handler first passes the request to intercept(), which
 * records it, runs the test's hook and may answer from a script; only an unscripted request goes
 * on to the handler's own logic. Sign-in handlers end in session_json(), which mints an access and
 * a refresh token, and later requests are tied to a user by looking up the bearer token in
 * access_. All of this state is guarded by mu_, which is not recursive, so the private helpers
 * expect the caller to hold it and never lock it themselves.
 */
#include "fakes/backend_fake.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <strings.h>

#include <set>
#include <thread>

namespace backend_fake {

// Header names compare without regard to case, as HTTP requires. When a name was sent more than
// once, the first one recorded wins.
std::optional<std::string> Recorded::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

// Parsing runs with exceptions off, so a body that is not JSON gives a discarded value; test it
// with is_discarded() or is_object() before reading fields.
nlohmann::json Recorded::json() const { return nlohmann::json::parse(body, nullptr, false); }

namespace {

// base64url(SHA-256(text)), worked out here on its own.
std::string s256(const std::string& text) {
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
    // A 32-byte digest encodes to 44 characters, and EVP_EncodeBlock also writes a closing NUL, so
    // 64 leaves room for both.
    std::string b64(64, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), d, static_cast<int>(len));
    // The return value leaves out the NUL. Without this cut the spare zero bytes would stay in the
    // string and no challenge would ever match.
    b64.resize(static_cast<std::size_t>(n));
    // Turns the standard alphabet into the URL one. With the single padding sign dropped next, the
    // 44 characters become 43, the form a PKCE challenge is sent in.
    for (auto& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return b64;
}

void answer(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// The error counterpart of answer(). Handlers write "return refuse(...)" to send the error and
// leave in one step.
void refuse(httplib::Response& res, int status, const std::string& code) {
    res.status = status;
    res.set_content(Backend::error_body(code), "application/json");
}

}  // namespace

// Routes are bound at construction, so a test can seed users and scripts before it calls start().
Backend::Backend() { setup(); }

Backend::Backend(const net_test::SelfSigned& tls) : server_(tls) { setup(); }

// The returned reference points into users_, a vector, so it holds only until the next account is
// added or removed, including by a sign-up request. Copy the id if it is needed for longer.
FakeUser& Backend::add_user(std::string email, std::string password, bool confirmed) {
    std::lock_guard lk(mu_);
    FakeUser u{"user-" + std::to_string(users_.size() + 1) + "-0000-4000-8000-000000000000", email, password,
               confirmed, nlohmann::json::object()};
    users_.push_back(u);
    return users_.back();
}

// The public, locking way into mint_locked(). Handlers already hold mu_ and must call
// mint_locked() directly, or they would deadlock.
std::string Backend::mint_refresh(const std::string& user_id) {
    std::lock_guard lk(mu_);
    return mint_locked(user_id);
}

void Backend::set_confirm_signups(bool on) {
    std::lock_guard lk(mu_);
    confirm_signups_ = on;
}

// Reading a code does not use it up; a successful verify does, and after that this gives nullopt.
std::optional<std::string> Backend::mailed_code(const std::string& type, const std::string& email) const {
    std::lock_guard lk(mu_);
    auto it = codes_.find(type + "/" + email);
    if (it == codes_.end()) return std::nullopt;
    return it->second;
}

// nullopt means there is no such account. An account made by a mailed code or a provider sign-in
// exists but has an empty password.
std::optional<std::string> Backend::password_of(const std::string& email) const {
    std::lock_guard lk(mu_);
    for (const auto& u : users_)
        if (u.email == email) return u.password;
    return std::nullopt;
}

// The account need not exist yet: /authorize creates it on the first sign-in.
void Backend::set_provider_user(const std::string& provider, const std::string& email) {
    std::lock_guard lk(mu_);
    provider_user_[provider] = email;
}

void Backend::set_provider_denies(const std::string& provider, bool on) {
    std::lock_guard lk(mu_);
    denies_[provider] = on;
}

void Backend::set_apple_ready(bool on) {
    std::lock_guard lk(mu_);
    apple_ready_ = on;
}

// Refresh tokens are left alone, so a client can still get a new session through the refresh
// grant.
void Backend::expire_access_tokens() {
    std::lock_guard lk(mu_);
    access_.clear();
}

bool Backend::has_user(const std::string& email) const {
    std::lock_guard lk(mu_);
    for (const auto& u : users_)
        if (u.email == email) return true;
    return false;
}

// Changes only the number reported in later sessions. No clock runs here: an access token works
// until it is cleared, logged out or its user is deleted.
void Backend::set_expires_in(std::int64_t s) {
    std::lock_guard lk(mu_);
    expires_in_ = s;
}

// An unknown email gives a JSON null, which a test can tell from the empty object of a user
// without metadata.
nlohmann::json Backend::metadata(const std::string& email) {
    std::lock_guard lk(mu_);
    for (auto& u : users_)
        if (u.email == email) return u.metadata;
    return nullptr;
}

std::vector<std::string> Backend::secrets() const {
    std::lock_guard lk(mu_);
    // handed_ keeps tokens, codes and verifiers even after they are spent, since a log may still
    // hold an old one. Current passwords are added from users_.
    std::vector<std::string> out = handed_;
    for (const auto& u : users_) out.push_back(u.password);
    // Accounts without a password would add empty strings, and a search for an empty string
    // succeeds in any text.
    std::erase_if(out, [](const std::string& x) { return x.empty(); });
    return out;
}

void Backend::put_note_row(const std::string& user_id, nlohmann::json row) {
    // The id is read before the row is moved into the map. It must be a string, or get() throws
    // and nothing is stored.
    const std::string id = row["id"].get<std::string>();
    std::lock_guard lk(mu_);
    // Stores the row as given, with no column filter, unlike a row that comes in through the POST
    // route.
    notes_[{user_id, id}] = std::move(row);
}

std::optional<nlohmann::json> Backend::note_row(const std::string& user_id, const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = notes_.find({user_id, id});
    if (it == notes_.end()) return std::nullopt;
    return it->second;
}

std::size_t Backend::note_rows(const std::string& user_id) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    // The comparison counts as 0 or 1, so the sum is the number of keys that belong to the user.
    for (const auto& [k, _] : notes_) n += k.first == user_id;
    return n;
}

void Backend::set_apikey(std::string key) {
    std::lock_guard lk(mu_);
    apikey_ = std::move(key);
}

void Backend::put_word_row(const std::string& user_id, nlohmann::json row) {
    const std::string key = row["nokkel"].get<std::string>();
    std::lock_guard lk(mu_);
    words_[{user_id, key}] = std::move(row);
}

std::vector<nlohmann::json> Backend::word_rows(const std::string& user_id) const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    // Keys sort by user first and word key second, so one user's rows lie side by side and the
    // walk can stop at the first key of another user.
    for (auto it = words_.lower_bound({user_id, ""}); it != words_.end() && it->first.first == user_id; ++it)
        out.push_back(it->second);
    return out;
}

// Replaces whatever was set before for this user. The same two values go out as {"firma": ...,
// "ord": ...} or as [firma, ord].
void Backend::set_company(const std::string& user_id, nlohmann::json firma, nlohmann::json ord, bool as_array) {
    std::lock_guard lk(mu_);
    company_[user_id] = as_array ? nlohmann::json::array({firma, ord})
                                 : nlohmann::json{{"firma", firma}, {"ord", ord}};
}

// The hook runs on the server's request thread with mu_ released, so it may call the public
// methods here. Data it shares with the test thread needs its own guard.
void Backend::on_request(std::function<void(const Recorded&)> fn) {
    std::lock_guard lk(mu_);
    on_request_ = std::move(fn);
}

void Backend::forget_requests() {
    std::lock_guard lk(mu_);
    seen_.clear();
}

// The path is matched exactly and without the query string. The always flag belongs to the whole
// queue, and the latest call sets it.
void Backend::script(const std::string& method, const std::string& path, Scripted s, bool always) {
    std::lock_guard lk(mu_);
    auto& q = scripts_[method + " " + path];
    q.always = always;
    // With always set, earlier answers are still used up first: scripting A and then B with always
    // gives A, B, B, and so on.
    q.answers.push_back(std::move(s));
}

void Backend::clear_scripts() {
    std::lock_guard lk(mu_);
    scripts_.clear();
}

// Hands back a copy, so a test can walk the list while new requests keep arriving.
std::vector<Recorded> Backend::requests() const {
    std::lock_guard lk(mu_);
    return seen_;
}

std::vector<Recorded> Backend::requests(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<Recorded> out;
    for (const auto& r : seen_)
        if (r.path == path) out.push_back(r);
    return out;
}

std::string Backend::error_body(const std::string& code) {
    return nlohmann::json{{"error_code", code}, {"msg", code}}.dump();
}

// minted_ is shared by refresh tokens, access tokens, mailed codes and provider codes, so no two
// tokens carry the same number. On a fresh back end the first session gets at-1 and then rt-2.
std::string Backend::mint_locked(const std::string& user_id) {
    std::string t = "rt-" + std::to_string(++minted_) + "-a7f3c9e1b2d4";
    refresh_[t] = user_id;
    handed_.push_back(t);
    return t;
}

std::string Backend::access_locked(const std::string& user_id) {
    std::string t = "at-" + std::to_string(++minted_) + "-eyJhbGciOiJIUzI1NiJ9";
    access_[t] = user_id;
    handed_.push_back(t);
    return t;
}

std::string Backend::mail_locked(const std::string& type, const std::string& email) {
    // The remainder lies in 0 to 899999, so the code has six digits and no leading zero. Count 1
    // gives 107919 and count 2 gives 115838; at 114 the product 902766 wraps to 2766 and gives
    // 102766.
    std::string code = std::to_string(100000 + (++minted_ * 7919) % 900000);
    // There is one live code per type and address, so a new mail makes the earlier code useless.
    codes_[type + "/" + email] = code;
    handed_.push_back(code);
    return code;
}

// The match is exact, case included. The pointer leads into users_ and goes stale once an account
// is added or removed.
FakeUser* Backend::user_by_email(const std::string& email) {
    for (auto& u : users_)
        if (u.email == email) return &u;
    return nullptr;
}

// The same work as add_user() for callers that already hold mu_. Pointers and references to other
// users may be stale afterwards.
FakeUser& Backend::create_locked(const std::string& email, const std::string& password, bool confirmed) {
    users_.push_back({"user-" + std::to_string(users_.size() + 1) + "-0000-4000-8000-000000000000", email,
                      password, confirmed, nlohmann::json::object()});
    return users_.back();
}

const FakeUser* Backend::user_by_id(const std::string& id) const {
    for (const auto& u : users_)
        if (u.id == id) return &u;
    return nullptr;
}

// Goes out in answers, so it leaves the password out.
nlohmann::json Backend::user_json(const FakeUser& u) const {
    return {{"id", u.id}, {"aud", "authenticated"}, {"email", u.email}, {"user_metadata", u.metadata}};
}

nlohmann::json Backend::session_json(const FakeUser& u) {
    return {{"access_token", access_locked(u.id)}, {"token_type", "bearer"},   {"expires_in", expires_in_},
            {"refresh_token", mint_locked(u.id)},  {"user", user_json(u)}};
}

std::optional<std::string> Backend::bearer_user(const httplib::Request& req) const {
    auto a = req.get_header_value("Authorization");
    // The scheme is matched with exact case, and its seven characters, space included, are what
    // substr(7) skips.
    if (a.rfind("Bearer ", 0) != 0) return std::nullopt;
    auto it = access_.find(a.substr(7));
    if (it == access_.end()) return std::nullopt;
    return it->second;
}

// When this gives nullopt the 401 is already written to res, so the caller must return without
// answering again. The key is checked before the token, so a request with both wrong gets
// no_api_key.
std::optional<std::string> Backend::table_user(const httplib::Request& req, httplib::Response& res) const {
    if (!apikey_.empty() && req.get_header_value("apikey") != apikey_) {
        refuse(res, 401, "no_api_key");
        return std::nullopt;
    }
    auto uid = bearer_user(req);
    if (!uid) refuse(res, 401, "bad_jwt");
    return uid;
}

// Must run before the handler takes mu_, because it locks mu_ itself. True means res is complete
// and the handler must leave it alone.
bool Backend::intercept(const httplib::Request& req, httplib::Response& res) {
    Recorded rec{req.method, req.path, {}, {}, req.body};
    for (const auto& [k, v] : req.params) rec.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    std::optional<Scripted> s;
    std::function<void(const Recorded&)> hook;
    {
        std::lock_guard lk(mu_);
        // The hook is copied under the lock and called after it is released. Calling it while
        // locked would deadlock as soon as it used a method of this class.
        hook = on_request_;
    }
    if (hook) hook(rec);
    {
        std::lock_guard lk(mu_);
        // Recording comes after the hook, so requests() called from inside the hook does not show
        // the current request yet.
        seen_.push_back(std::move(rec));
        auto it = scripts_.find(req.method + " " + req.path);
        if (it != scripts_.end() && !it->second.answers.empty()) {
            s = it->second.answers.front();
            // A one-time queue drops each answer as it is used. An always queue drops them only
            // while another one waits, so its last answer stays for good.
            if (!it->second.always || it->second.answers.size() > 1) it->second.answers.pop_front();
        }
    }
    if (!s) return false;
    // The delay is slept with mu_ released, so a slow scripted answer does not hold up other
    // requests or the test's own calls.
    if (s->delay.count() > 0) std::this_thread::sleep_for(s->delay);
    res.status = s->status;
    if (s->retry_after) res.set_header("Retry-After", *s->retry_after);
    res.set_content(s->body, s->content_type);
    return true;
}

// The handlers capture this, so the Backend must outlive the running server. Each one calls
// intercept() first and locks second, and a new route has to keep that order.
void Backend::setup() {
    auto& r = server_.routes();
    r.Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        auto grant = req.get_param_value("grant_type");
        if (!body.is_object()) return refuse(res, 400, "validation_failed");
        if (grant == "refresh_token") {
            std::string t = body.value("refresh_token", "");
            // Spent tokens are looked up first, so a reused token is told apart from one that
            // never existed.
            if (spent_.count(t)) return refuse(res, 400, "refresh_token_already_used");
            auto it = refresh_.find(t);
            if (it == refresh_.end()) return refuse(res, 400, "refresh_token_not_found");
            // The user id is copied out because erasing the entry destroys the string it points
            // to.
            std::string uid = it->second;
            refresh_.erase(it);
            // Rotation: the old token moves to the spent list before the new session is made, so
            // each refresh token works once.
            spent_.insert({t, uid});
            const FakeUser* u = user_by_id(uid);
            if (!u) return refuse(res, 400, "user_not_found");
            return answer(res, 200, session_json(*u));
        }
        if (grant == "pkce") {
            auto it = pkce_.find(body.value("auth_code", ""));
            if (it == pkce_.end()) return refuse(res, 400, "flow_state_not_found");
            // Takes copies of the challenge and user id, so both outlive the erase below.
            auto [challenge, uid] = it->second;
            // The code is used up before the verifier is checked, so a wrong verifier also ends
            // the flow and a retry gets flow_state_not_found.
            pkce_.erase(it);
            std::string verifier = body.value("code_verifier", "");
            // Kept for secrets() even when it turns out wrong, as the client had it in hand either
            // way.
            handed_.push_back(verifier);
            if (s256(verifier) != challenge) return refuse(res, 400, "bad_code_verifier");
            const FakeUser* u = user_by_id(uid);
            if (!u) return refuse(res, 400, "user_not_found");
            return answer(res, 200, session_json(*u));
        }
        if (grant == "password") {
            std::string email = body.value("email", ""), pw = body.value("password", "");
            for (const auto& u : users_) {
                if (u.email != email) continue;
                // A wrong password leaves the loop and gets the same answer as an unknown email.
                // The unconfirmed state is told only to someone who knows the password.
                if (u.password != pw) break;
                if (!u.confirmed) return refuse(res, 400, "email_not_confirmed");
                return answer(res, 200, session_json(u));
            }
            return refuse(res, 400, "invalid_credentials");
        }
        refuse(res, 400, "validation_failed");
    });
    r.Post("/auth/v1/signup", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return refuse(res, 400, "validation_failed");
        std::string email = body.value("email", ""), pw = body.value("password", "");
        // Sign-up asks for at least 6 bytes, while changing a password further down asks for 12.
        if (pw.size() < 6) return refuse(res, 422, "weak_password");
        if (user_by_email(email)) {
            // The back end hides who has an account: a user with no identities.
            return answer(res, 200, {{"id", "00000000-0000-4000-8000-000000000000"}, {"email", email},
                                     {"identities", nlohmann::json::array()}});
        }
        // The account exists at once in both modes. When sign-ups need confirming it starts
        // unconfirmed, and the password grant refuses it until the code is verified.
        FakeUser& u = create_locked(email, pw, !confirm_signups_);
        if (!confirm_signups_) return answer(res, 200, session_json(u));
        // Keeps this password in secrets() even if the account later changes it or is deleted.
        handed_.push_back(pw);
        mail_locked("signup", email);
        auto j = user_json(u);
        // A real sign-up has an identity listed, which is how a client tells it from the empty
        // list sent for an address already in use.
        j["identities"] = nlohmann::json::array({{{"provider", "email"}}});
        answer(res, 200, j);
    });
    r.Post("/auth/v1/verify", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return refuse(res, 400, "validation_failed");
        std::string type = body.value("type", ""), email = body.value("email", ""), token = body.value("token", "");
        // The type is part of the key, so a code mailed for recovery cannot be used as a signup
        // code.
        auto it = codes_.find(type + "/" + email);
        // A missing code and a wrong one get the same refusal. A wrong try does not use up the
        // code.
        if (it == codes_.end() || it->second != token) return refuse(res, 403, "otp_expired");
        codes_.erase(it);
        FakeUser* u = user_by_email(email);
        // /otp mails codes to addresses without an account, so the account is made here, once the
        // code is proved. Other types never create one.
        if (!u && type == "email") u = &create_locked(email, "", true);
        if (!u) return refuse(res, 403, "otp_expired");
        // Any accepted code proves the address, so a recovery code also confirms an account still
        // waiting for its sign-up code.
        u->confirmed = true;
        answer(res, 200, session_json(*u));
    });
    r.Post("/auth/v1/otp", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return refuse(res, 400, "validation_failed");
        // No account is looked up or made at this point; verify does that when the code comes
        // back.
        mail_locked("email", body.value("email", ""));
        answer(res, 200, nlohmann::json::object());
    });
    r.Post("/auth/v1/resend", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return refuse(res, 400, "validation_failed");
        // The type comes from the request and must be the one later sent to verify. The new code
        // replaces the one mailed before.
        mail_locked(body.value("type", ""), body.value("email", ""));
        answer(res, 200, nlohmann::json::object());
    });
    r.Post("/auth/v1/recover", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return refuse(res, 400, "validation_failed");
        std::string email = body.value("email", "");
        // Mail goes out only for a known account, but the answer is the same either way, so it
        // does not reveal whether the address is registered.
        if (user_by_email(email)) mail_locked("recovery", email);
        answer(res, 200, nlohmann::json::object());
    });
    r.Put("/auth/v1/user", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto uid = bearer_user(req);
        FakeUser* u = nullptr;
        // Searches by hand because user_by_id() gives a const pointer and this route changes the
        // user.
        for (auto& x : users_)
            if (uid && x.id == *uid) u = &x;
        if (!u) return refuse(res, 401, "bad_jwt");
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return refuse(res, 400, "validation_failed");
        if (body.contains("password")) {
            std::string pw = body.value("password", "");
            // The same-password check comes before the length check, so resending a short old
            // password gets same_password. Both refusals leave before the metadata is touched.
            if (pw == u->password) return refuse(res, 422, "same_password");
            if (pw.size() < 12) return refuse(res, 422, "weak_password");
            u->password = pw;
            handed_.push_back(pw);
        }
        // Merges by top-level key: sent keys overwrite, others stay. With {"a":1,"b":2} stored,
        // sending {"b":3} leaves {"a":1,"b":3}.
        if (body.contains("data") && body["data"].is_object()) u->metadata.update(body["data"]);
        answer(res, 200, user_json(*u));
    });
    r.Get("/auth/v1/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        std::string provider = req.get_param_value("provider"), to = req.get_param_value("redirect_to");
        if (provider == "apple" && !apple_ready_) return refuse(res, 400, "missing OAuth secret");
        // For this one return address the answer leads to the provider's own page, with no account
        // or code made. Other requests play the whole sign-in and go straight back.
        if (provider == "apple" && to == "http://127.0.0.1/callback/probe") {
            res.status = 302;
            res.set_header("Location", "https://appleid.apple.com/auth/authorize?client_id=x");
            return;
        }
        res.status = 302;
        // A denial is settled before any account or code is made, so it leaves no trace in users_
        // or pkce_.
        if (denies_[provider]) {
            res.set_header("Location", to + "?error=access_denied&error_description=User+denied");
            return;
        }
        // Without a set account the sign-in lands on one named after the provider, so repeated
        // sign-ins reach the same user.
        std::string email = provider_user_.count(provider) ? provider_user_[provider] : provider + "@example.no";
        FakeUser* u = user_by_email(email);
        if (!u) u = &create_locked(email, "", true);
        std::string code = "ac-" + std::to_string(++minted_);
        // Ties the code to the challenge sent now; the pkce grant later compares it with the hash
        // of the client's verifier.
        pkce_[code] = {req.get_param_value("code_challenge"), u->id};
        handed_.push_back(code);
        res.set_header("Location", to + "?code=" + code);
    });
    r.Post("/auth/v1/logout", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        if (!bearer_user(req)) return refuse(res, 401, "bad_jwt");
        // Only the presented token ends; the user's other access tokens and refresh tokens keep
        // working. bearer_user() has already checked the prefix, so cutting seven characters is
        // valid here.
        access_.erase(req.get_header_value("Authorization").substr(7));
        res.status = 204;
    });
    r.Post("/rest/v1/rpc/vokra_slett_konto", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto uid = bearer_user(req);
        if (!uid) return refuse(res, 401, "bad_jwt");
        // uid is a copy, so it stays usable while the entries it was found through are erased. The
        // user's tokens must go as well, or they would name an account that no longer exists.
        std::erase_if(users_, [&](const FakeUser& u) { return u.id == *uid; });
        std::erase_if(refresh_, [&](const auto& kv) { return kv.second == *uid; });
        std::erase_if(access_, [&](const auto& kv) { return kv.second == *uid; });
        res.status = 204;
    });
    r.Get("/auth/v1/user", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto uid = bearer_user(req);
        const FakeUser* u = uid ? user_by_id(*uid) : nullptr;
        if (!u) return refuse(res, 401, "bad_jwt");
        answer(res, 200, user_json(*u));
    });
    // The notes table: rows keyed by (user of the bearer token, id).
    r.Get("/rest/v1/notat", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto uid = bearer_user(req);
        if (!uid) return refuse(res, 401, "bad_jwt");
        std::vector<std::string> cols;
        std::string select = req.has_param("select") ? req.get_param_value("select") : "*";
        // Splits at commas. The "<=" lets the last piece through: "id,tekst" gives "id" at p = 0
        // and "tekst" at p = 3, then p = 9 passes the length 8 and ends the loop.
        for (std::size_t p = 0; p <= select.size();) {
            auto c = select.find(',', p);
            if (c == std::string::npos) c = select.size();
            cols.push_back(select.substr(p, c - p));
            p = c + 1;
        }
        // Unset means no filter and every row passes; a set that is present lets through only the
        // ids it names.
        std::optional<std::set<std::string>> only;
        if (req.has_param("id")) {
            std::string f = req.get_param_value("id");
            if (f.rfind("in.(", 0) != 0 || f.back() != ')') return refuse(res, 400, "bad_filter");
            only.emplace();
            // Drops the four characters "in.(" and the closing bracket: "in.(a,b)" has 8
            // characters, so 3 are taken from position 4, giving "a,b".
            std::string list = f.substr(4, f.size() - 5);
            for (std::size_t p = 0; p <= list.size();) {
                auto c = list.find(',', p);
                if (c == std::string::npos) c = list.size();
                only->insert(list.substr(p, c - p));
                p = c + 1;
            }
        }
        std::size_t offset = req.has_param("offset") ? std::stoul(req.get_param_value("offset")) : 0;
        std::size_t limit = req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : SIZE_MAX;
        auto out = nlohmann::json::array();
        std::size_t skipped = 0;
        for (auto it = notes_.lower_bound({*uid, ""}); it != notes_.end() && it->first.first == *uid; ++it) {
            if (only && !only->count(it->first.second)) continue;
            // Offset and limit count rows that passed the id filter. With five matches, offset 2
            // and limit 2, the third and fourth are sent.
            if (skipped++ < offset) continue;
            if (out.size() >= limit) break;
            nlohmann::json row = nlohmann::json::object();
            // A star puts in the whole stored row, replacing columns gathered before it. A named
            // column the row lacks is sent as null.
            for (const auto& c : cols)
                if (c == "*" ) row = it->second;
                else row[c] = it->second.contains(c) ? it->second[c] : nlohmann::json();
            out.push_back(row);
        }
        answer(res, 200, out);
    });
    r.Post("/rest/v1/notat", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto uid = bearer_user(req);
        if (!uid) return refuse(res, 401, "bad_jwt");
        // Writes must be upserts on this key. Without the parameter the request is refused even
        // when no stored row has the same id.
        if (req.get_param_value("on_conflict") != "user_id,id") return refuse(res, 409, "duplicate_key");
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_array()) return refuse(res, 400, "bad_body");
        for (const auto& row : body) {
            if (!row.is_object() || !row.contains("id") || !row["id"].is_string()) return refuse(res, 400, "bad_row");
            nlohmann::json kept = nlohmann::json::object();
            // Only these five columns are kept, and one that was not sent becomes null. The stored
            // row is replaced as a whole, so an old value does not survive a partial row.
            for (const char* c : {"id", "tekst", "opprettet", "oppdatert", "slettet"})
                kept[c] = row.contains(c) ? row[c] : nlohmann::json();
            notes_[{*uid, row["id"].get<std::string>()}] = kept;
        }
        res.status = 201;
    });
    // The word-list table: rows keyed by (user of the bearer token, nokkel).
    r.Get("/rest/v1/ordliste", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto uid = table_user(req, res);
        if (!uid) return;
        // The map already walks in key order, so nothing is sorted here; the check makes sure the
        // client asks for the order its paging relies on.
        if (req.get_param_value("order") != "nokkel") return refuse(res, 400, "bad_order");
        std::size_t offset = req.has_param("offset") ? std::stoul(req.get_param_value("offset")) : 0;
        std::size_t limit = req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : SIZE_MAX;
        auto out = nlohmann::json::array();
        std::size_t skipped = 0;
        for (auto it = words_.lower_bound({*uid, ""}); it != words_.end() && it->first.first == *uid; ++it) {
            if (skipped++ < offset) continue;
            if (out.size() >= limit) break;
            out.push_back(it->second);
        }
        answer(res, 200, out);
    });
    r.Delete("/rest/v1/ordliste", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto uid = table_user(req, res);
        if (!uid) return;
        const std::string f = req.get_param_value("nokkel");
        // Only an equality filter is taken; "eq.fjord" deletes the key "fjord".
        if (f.rfind("eq.", 0) != 0) return refuse(res, 400, "bad_filter");
        if (req.get_header_value("Prefer") != "return=minimal") return refuse(res, 400, "bad_prefer");
        // Deleting a key that is not there is no error and also ends in 204, so a repeated delete
        // succeeds.
        words_.erase({*uid, f.substr(3)});
        res.status = 204;
    });
    r.Post("/rest/v1/ordliste", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto uid = table_user(req, res);
        if (!uid) return;
        if (req.get_param_value("on_conflict") != "user_id,nokkel") return refuse(res, 409, "duplicate_key");
        // The header is compared as one whole string, so the same options in another order are
        // refused.
        if (req.get_header_value("Prefer") != "resolution=merge-duplicates,return=minimal")
            return refuse(res, 400, "bad_prefer");
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_array()) return refuse(res, 400, "bad_body");
        // The whole batch is checked before anything is stored, so one bad row leaves the table as
        // it was. A row naming user_id is refused because the owner comes from the token.
        for (const auto& row : body)
            if (!row.is_object() || !row.contains("nokkel") || !row["nokkel"].is_string() || row.contains("user_id"))
                return refuse(res, 400, "bad_row");
        // Each row replaces the stored one whole. If a key comes twice in a batch, the later row
        // wins.
        for (const auto& row : body) words_[{*uid, row["nokkel"].get<std::string>()}] = row;
        res.status = 201;
    });
    r.Post("/rest/v1/rpc/vokra_bedrift_ordliste", [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res)) return;
        std::lock_guard lk(mu_);
        auto uid = table_user(req, res);
        if (!uid) return;
        // The procedure takes no arguments, so the body must be exactly an empty object; {"a":1}
        // is refused.
        if (nlohmann::json::parse(req.body, nullptr, false) != nlohmann::json::object())
            return refuse(res, 400, "bad_body");
        auto it = company_.find(*uid);
        answer(res, 200, it != company_.end() ? it->second : nlohmann::json{{"firma", nullptr}, {"ord", nlohmann::json::array()}});
    });
    // Any other route: scripted, else 404.
    auto other = [this](const httplib::Request& req, httplib::Response& res) {
        if (!intercept(req, res)) refuse(res, 404, "not_found");
    };
    // The catch-all patterns come last because the server tries routes in the order they were
    // added; placed earlier they would swallow the routes above.
    r.Get(".*", other);
    r.Post(".*", other);
    r.Put(".*", other);
    r.Patch(".*", other);
    r.Delete(".*", other);
}

}  // namespace backend_fake
