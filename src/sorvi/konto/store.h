#pragma once
// The stored session of the account: one keyring entry (service: the
// application's identifier, account "konto", label "Vokra konto") holding
// the StoredSession as compact JSON.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict.h"
#include "platform/credentials/credential_store.h"

namespace sorvi::konto {

enum class AuthProvider { Google, Microsoft, Email, Apple };
STRICT_JSON_ENUM(AuthProvider, "google", "microsoft", "email", "apple")

struct StoredSession {
    std::uint8_t v = 1;
    std::string refresh_token;
    std::string user_id;
    std::optional<std::string> email;
    AuthProvider provider = AuthProvider::Email;
    bool operator==(const StoredSession&) const = default;
};
STRICT_JSON_RECORD(StoredSession, SJ_FIELD(v).required(), SJ_FIELD(refresh_token).required(),
                   SJ_FIELD(user_id).required(), SJ_FIELD(email),
                   strict_json::field<strict_json::NameOnly<AuthProvider>>("provider", &R::provider).required())

namespace store {

// Where the stored session lives.
class SessionStore {
public:
    virtual ~SessionStore() = default;
    virtual std::expected<std::optional<std::string>, std::string> load() = 0;
    virtual std::expected<void, std::string> save(std::string_view bytes) = 0;
    virtual std::expected<void, std::string> remove() = 0;
};

// One keyring entry, through the credential store.
class KeychainItem final : public SessionStore {
public:
    KeychainItem(std::shared_ptr<platform::credentials::CredentialStore> store, std::string service,
                 std::string account, std::string label);
    // The account's own entry.
    static KeychainItem account(std::shared_ptr<platform::credentials::CredentialStore> store, std::string service);

    std::expected<std::optional<std::string>, std::string> load() override;
    std::expected<void, std::string> save(std::string_view bytes) override;
    std::expected<void, std::string> remove() override;

private:
    std::shared_ptr<platform::credentials::CredentialStore> store_;
    std::string service_, account_, label_;
};

// Reads a stored text; nullopt when it is not a valid session.
std::optional<StoredSession> read_stored_session(std::string_view text);
std::string write_stored_session(const StoredSession& s);

// The stored session, none, or the store's error. An unreadable entry is
// deleted (with a warning).
std::expected<std::optional<StoredSession>, std::string> load_session(SessionStore& store);
std::expected<void, std::string> save_session(SessionStore& store, const StoredSession& s);

}  // namespace store
}  // namespace sorvi::konto
