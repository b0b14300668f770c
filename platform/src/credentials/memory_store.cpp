/*
 * Keeps credentials in process memory and can be told to fail, so that callers meet the errors of
 * a refusing store. Secrets and labels sit in two maps under the same service and account pair,
 * and one mutex covers the maps, the failure switches and the write count. A refused call returns
 * before the maps are touched, so earlier entries stay as they were.
 */
#include "platform/credentials/credential_store.h"

namespace platform::credentials {

std::expected<std::optional<std::string>, CredentialError> MemoryCredentialStore::read(std::string_view service,
                                                                                       std::string_view account) {
    std::lock_guard lk(mu_);
    if (fail_reads_) return std::unexpected(CredentialError{"credential store refused the read", read_code_});
    auto it = entries_.find({std::string(service), std::string(account)});
    // A missing entry is a success with an empty optional, distinct from a refused read.
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

std::expected<void, CredentialError> MemoryCredentialStore::write(std::string_view service,
                                                                  std::string_view account,
                                                                  std::string_view secret,
                                                                  std::string_view label) {
    std::lock_guard lk(mu_);
    // Counted before the failure checks, so refused attempts are included.
    ++writes_;
    // The counted failures are used up first: after fail_next_writes(2, code) two writes fail, and
    // the third succeeds unless fail_writes_ is on.
    if (fail_writes_left_ > 0) {
        --fail_writes_left_;
        return std::unexpected(CredentialError{"credential store refused the write", write_code_});
    }
    if (fail_writes_) return std::unexpected(CredentialError{"credential store refused the write", write_code_});
    std::pair<std::string, std::string> key{std::string(service), std::string(account)};
    // A second write for the same pair replaces both the secret and the label.
    entries_[key] = std::string(secret);
    labels_[key] = std::string(label);
    return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::erase(std::string_view service,
                                                                  std::string_view account) {
    std::lock_guard lk(mu_);
    if (fail_erases_) return std::unexpected(CredentialError{"credential store refused the removal", erase_code_});
    // Removing a pair that is not there also succeeds.
    entries_.erase({std::string(service), std::string(account)});
    labels_.erase({std::string(service), std::string(account)});
    return {};
}

void MemoryCredentialStore::fail_reads(bool on, int code) {
    std::lock_guard lk(mu_);
    fail_reads_ = on;
    read_code_ = code;
}
void MemoryCredentialStore::fail_writes(bool on, int code) {
    std::lock_guard lk(mu_);
    fail_writes_ = on;
    write_code_ = code;
}
void MemoryCredentialStore::fail_erases(bool on, int code) {
    std::lock_guard lk(mu_);
    fail_erases_ = on;
    erase_code_ = code;
}
void MemoryCredentialStore::fail_next_writes(int n, int code) {
    std::lock_guard lk(mu_);
    // Sets the count rather than adding to it. The code is shared with fail_writes, so the later
    // of the two calls decides it for both.
    fail_writes_left_ = n;
    write_code_ = code;
}

std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::entries() const {
    std::lock_guard lk(mu_);
    return entries_;
}
std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::labels() const {
    std::lock_guard lk(mu_);
    return labels_;
}
int MemoryCredentialStore::writes() const {
    std::lock_guard lk(mu_);
    return writes_;
}

}  // namespace platform::credentials
