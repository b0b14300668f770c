#pragma once
// Credential store: secrets kept by the system's keyring, one entry per
// (service, account) pair. Linux uses the Secret Service (libsecret). Where
// no Secret Service answers, secrets are kept in memory for this run only
// and the user is told so; a secret is never written anywhere in clear text.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::credentials {

struct CredentialError {
    std::string message;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret, or nullopt when there is no entry.
    virtual std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                            std::string_view account) = 0;
    virtual std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                                       std::string_view secret) = 0;
    // Removing an entry that is not there succeeds.
    virtual std::expected<void, CredentialError> erase(std::string_view service, std::string_view account) = 0;
    // False when entries last only as long as this process.
    virtual bool persistent() const = 0;
};

// Entries in memory. The session-only fallback, and the test double: each
// operation can be made to fail.
class MemoryCredentialStore final : public CredentialStore {
public:
    explicit MemoryCredentialStore(bool persistent = true) : persistent_(persistent) {}

    std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                    std::string_view account) override;
    std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                               std::string_view secret) override;
    std::expected<void, CredentialError> erase(std::string_view service, std::string_view account) override;
    bool persistent() const override { return persistent_; }

    void fail_reads(bool on);
    void fail_writes(bool on);
    void fail_erases(bool on);
    std::map<std::pair<std::string, std::string>, std::string> entries() const;

private:
    mutable std::mutex mu_;
    bool persistent_;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
    bool fail_erases_ = false;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// The Secret Service, when one answers on the session bus; else an error
// saying why not.
std::expected<std::shared_ptr<CredentialStore>, CredentialError> open_secret_service();

// What the user is shown when secrets are kept for this run only.
struct Notice {
    std::string nb;
    std::string en;
};
const Notice& session_only_notice();

struct SystemCredentials {
    std::shared_ptr<CredentialStore> store;
    std::optional<Notice> notice;  // set when the store is session-only
};

// The Secret Service if one answers, else a session-only store with its
// notice (logged at warn).
SystemCredentials open_system_credentials();

}  // namespace platform::credentials
