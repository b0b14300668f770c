#include "platform/credentials/credential_store.h"

namespace platform::credentials {

std::expected<std::optional<std::string>, CredentialError> MemoryCredentialStore::read(std::string_view service,
                                                                                       std::string_view account) {
    std::lock_guard lk(mu_);
    if (fail_reads_) return std::unexpected(CredentialError{"credential store refused the read"});
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

std::expected<void, CredentialError> MemoryCredentialStore::write(std::string_view service,
                                                                  std::string_view account,
                                                                  std::string_view secret) {
    std::lock_guard lk(mu_);
    if (fail_writes_) return std::unexpected(CredentialError{"credential store refused the write"});
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::erase(std::string_view service,
                                                                  std::string_view account) {
    std::lock_guard lk(mu_);
    if (fail_erases_) return std::unexpected(CredentialError{"credential store refused the removal"});
    entries_.erase({std::string(service), std::string(account)});
    return {};
}

void MemoryCredentialStore::fail_reads(bool on) {
    std::lock_guard lk(mu_);
    fail_reads_ = on;
}
void MemoryCredentialStore::fail_writes(bool on) {
    std::lock_guard lk(mu_);
    fail_writes_ = on;
}
void MemoryCredentialStore::fail_erases(bool on) {
    std::lock_guard lk(mu_);
    fail_erases_ = on;
}

std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::entries() const {
    std::lock_guard lk(mu_);
    return entries_;
}

}  // namespace platform::credentials
