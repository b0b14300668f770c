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
    // The store's own error number (the GError code), -1 when it has none.
    int code = -1;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret, or nullopt when there is no entry.
    virtual std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                            std::string_view account) = 0;
    // `label` is what a keyring browser shows for the entry; empty gives a
    // label made from the service and the account.
    virtual std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                                       std::string_view secret, std::string_view label) = 0;
    std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                               std::string_view secret) {
        return write(service, account, secret, {});
    }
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
    using CredentialStore::write;
    std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                               std::string_view secret, std::string_view label) override;
    std::expected<void, CredentialError> erase(std::string_view service, std::string_view account) override;
    bool persistent() const override { return persistent_; }

    // Scripted failures carry `code` as the store's error number.
    void fail_reads(bool on, int code = -1);
    void fail_writes(bool on, int code = -1);
    void fail_erases(bool on, int code = -1);
    // Fails only the next `n` writes.
    void fail_next_writes(int n, int code = -1);
    std::map<std::pair<std::string, std::string>, std::string> entries() const;
    // The label given with each entry's last write.
    std::map<std::pair<std::string, std::string>, std::string> labels() const;
    int writes() const;

private:
    mutable std::mutex mu_;
    bool persistent_;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
    bool fail_erases_ = false;
    int fail_writes_left_ = 0;
    int read_code_ = -1, write_code_ = -1, erase_code_ = -1;
    int writes_ = 0;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::map<std::pair<std::string, std::string>, std::string> labels_;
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

// Starts finding the Secret Service and opening its session (the key
// exchange the first read would make) on a thread of its own, so that a
// start does it beside its other work: the next open_system_credentials()
// takes that result instead of asking anew.
void start_opening_system_credentials();

}  // namespace platform::credentials
