/*
 * Keeps one account session as JSON text in a credential store and reads it back with checks.
 * load_session fetches the bytes, hands them to read_stored_session and deletes an entry that
 * fails there, so a bad entry does not come back on the next load. An absent entry is an empty
 * optional, while a store failure is an error text, and callers must keep the two apart.
 */
#include "sorvi/konto/store.h"

#include "platform/base/log.h"

namespace sorvi::konto::store {
namespace {
constexpr std::string_view kTarget = "orvik_app_lib::sorvi::konto::store";

// Carries the numeric code only: code 5 on a read gives "keychain read failed (5)".
std::string failed(const char* what, const platform::credentials::CredentialError& e) {
    return std::string("keychain ") + what + " failed (" + std::to_string(e.code) + ")";
}
}  // namespace

KeychainItem::KeychainItem(std::shared_ptr<platform::credentials::CredentialStore> store, std::string service,
                           std::string account, std::string label)
    : store_(std::move(store)), service_(std::move(service)), account_(std::move(account)), label_(std::move(label)) {}

KeychainItem KeychainItem::account(std::shared_ptr<platform::credentials::CredentialStore> store,
                                   std::string service) {
    return KeychainItem(std::move(store), std::move(service), "konto", "Vokra konto");
}

std::expected<std::optional<std::string>, std::string> KeychainItem::load() {
    auto r = store_->read(service_, account_);
    if (!r) return std::unexpected(failed("read", r.error()));
    return *r;
}

std::expected<void, std::string> KeychainItem::save(std::string_view bytes) {
    auto r = store_->write(service_, account_, bytes, label_);
    if (!r) return std::unexpected(failed("write", r.error()));
    return {};
}

std::expected<void, std::string> KeychainItem::remove() {
    auto r = store_->erase(service_, account_);
    if (!r) return std::unexpected(failed("delete", r.error()));
    return {};
}

std::optional<StoredSession> read_stored_session(std::string_view text) {
    auto v = strict_json::parse(text, {.refuse_duplicates = true});
    if (!v) return std::nullopt;
    // An array goes on only with exactly five elements, one for each StoredSession field.
    if (v->is_array() && v->size() != 5) return std::nullopt;
    auto s = strict_json::read<StoredSession>(*v);
    // Any version but 1 counts as unreadable, so raising the number makes load_session delete
    // older entries unless they are accepted here too.
    if (!s || s->v != 1 || s->refresh_token.empty() || s->user_id.empty()) return std::nullopt;
    return *s;
}

std::string write_stored_session(const StoredSession& s) { return strict_json::to_text(s); }

std::expected<std::optional<StoredSession>, std::string> load_session(SessionStore& store) {
    auto bytes = store.load();
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<StoredSession>{};
    if (auto s = read_stored_session(**bytes)) return s;
    platform::log::warn(kTarget, "konto: the stored session could not be read; signing out");
    // A failed delete is returned as an error, not as "no session", because the unreadable entry
    // may still be there.
    if (auto d = store.remove(); !d) return std::unexpected(d.error());
    return std::optional<StoredSession>{};
}

std::expected<void, std::string> save_session(SessionStore& store, const StoredSession& s) {
    return store.save(write_stored_session(s));
}

}  // namespace sorvi::konto::store
