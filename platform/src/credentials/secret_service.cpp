// The Secret Service backend (libsecret), and the choice between it and the
// session-only fallback.
#include <libsecret/secret.h>

#include <future>
#include <system_error>
#include <utility>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/credentials/credential_store.h"

namespace platform::credentials {
namespace {
constexpr std::string_view kTarget = "platform::credentials";

const SecretSchema* schema() {
    // Static, so the pointer stays valid between calls. Store, lookup and clear all use this
    // schema and the same two attributes, which is how a written item is found again.
    static const SecretSchema s = {
        "no.vokra.Credential",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Takes the GError, giving its message.
CredentialError take(GError* e, const char* what) {
    // The message is copied here because g_error_free below releases it.
    std::string text = std::string(what) + ": " + (e && e->message ? e->message : "unknown error");
    // A call can fail without giving a GError; -1 is the code for that case.
    int code = e ? e->code : -1;
    if (e) g_error_free(e);
    return CredentialError{std::move(text), code};
}

class SecretServiceStore final : public CredentialStore {
public:
    // Takes over the caller's reference, which the destructor gives back.
    explicit SecretServiceStore(SecretService* service) : service_(service) {}
    // libsecret keeps one process-wide connection to the service; letting it
    // go with the store lets a later store find the service anew.
    ~SecretServiceStore() override {
        g_object_unref(service_);
        secret_service_disconnect();
    }

    std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                    std::string_view account) override {
        // A string_view need not end in NUL, so the C calls below get copies that do.
        std::string s(service), a(account);
        GError* e = nullptr;
        // The attributes are name and value pairs, and the final nullptr marks the end of the
        // list.
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &e, "service", s.c_str(), "account",
                                                    a.c_str(), nullptr);
        if (e) return std::unexpected(take(e, "keyring read failed"));
        // Null without an error means no such item, which is a success with an empty optional.
        if (!secret) return std::optional<std::string>{};
        // Copied before the buffer goes back to libsecret, which must free it itself.
        std::optional<std::string> out{std::string(secret)};
        secret_password_free(secret);
        return out;
    }

    using CredentialStore::write;
    std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                               std::string_view secret, std::string_view given_label) override {
        std::string s(service), a(account), text(secret);
        // Without a given label, service "mail" and account "work" are shown as "Vokra: mail
        // (work)".
        std::string label = given_label.empty() ? "Vokra: " + s + " (" + a + ")" : std::string(given_label);
        GError* e = nullptr;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                 nullptr, &e, "service", s.c_str(), "account", a.c_str(), nullptr);
        // A false result without an error also counts as a failure; take() accepts the null.
        if (e || !ok) return std::unexpected(take(e, "keyring write failed"));
        return {};
    }

    std::expected<void, CredentialError> erase(std::string_view service, std::string_view account) override {
        std::string s(service), a(account);
        GError* e = nullptr;
        // The boolean result is left aside: false without an error means nothing matched, so
        // erasing an absent item succeeds.
        secret_password_clear_sync(schema(), nullptr, &e, "service", s.c_str(), "account", a.c_str(), nullptr);
        if (e) return std::unexpected(take(e, "keyring removal failed"));
        return {};
    }

    bool persistent() const override { return true; }

private:
    SecretService* service_;
};

using Opened = std::expected<std::shared_ptr<CredentialStore>, CredentialError>;

// The open that start_opening_system_credentials began, until taken.
struct EarlyOpen {
    std::mutex mu;
    // Empty before a start and again once the result has been taken.
    std::optional<std::shared_future<Opened>> opened;
};
EarlyOpen& early_open() {
    static EarlyOpen e;
    return e;
}

}  // namespace

std::expected<std::shared_ptr<CredentialStore>, CredentialError> open_secret_service() {
    // Without a session bus libsecret would try to start one; there is none
    // to answer then.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
        return std::unexpected(CredentialError{"no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"});
    }
    GError* e = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
    // On failure both results are released here, since no store will own them.
    if (e || !service) {
        if (service) g_object_unref(service);
        return std::unexpected(take(e, "no Secret Service answered"));
    }
    return std::make_shared<SecretServiceStore>(service);
}

const Notice& session_only_notice() {
    static const Notice n{
        "Fant ingen nøkkelring (Secret Service). API-nøkler blir bare husket til Vokra lukkes.",
        "No keyring (Secret Service) was found. API keys are kept only until Vokra is closed."};
    return n;
}

void start_opening_system_credentials() {
    auto& e = early_open();
    std::lock_guard lk(e.mu);
    // A second start before the result is taken adds no second thread.
    if (e.opened) return;
    // A packaged_task can only be moved, while the std::function given to spawn_named must be
    // copyable, so the task is shared. An exception in it reaches whoever calls get().
    auto task = std::make_shared<std::packaged_task<Opened()>>([] {
        auto store = open_secret_service();
        // The session the first read needs; a read opens it itself if this fails.
        if (store) {
            // This is a reference of its own, released below. Errors are not asked for, as a
            // failure here does not change the store that is returned.
            if (SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr)) {
                (void)secret_service_ensure_session_sync(service, nullptr, nullptr);
                g_object_unref(service);
            }
        }
        return store;
    });
    // Set before the lock is released, so an open that races with this waits for the same result
    // instead of opening a second time.
    e.opened = task->get_future().share();
    try {
        spawn_named("keyring-open", [task] { (*task)(); }).detach();
    } catch (const std::system_error&) {
        // With no thread to run the task, a kept future would throw broken_promise from get().
        e.opened.reset();  // opened when asked, as without this
    }
}

SystemCredentials open_system_credentials() {
    std::optional<std::shared_future<Opened>> early;
    {
        auto& e = early_open();
        std::lock_guard lk(e.mu);
        // Emptying the slot lets a later start open the service anew and keeps the slot from
        // holding on to the store.
        early = std::exchange(e.opened, std::nullopt);
    }
    // Waits outside the lock, so a slow keyring does not block other users of the slot.
    auto real = early ? early->get() : open_secret_service();
    // A store without a notice is the keyring; the fallback below comes with one to show the user.
    if (real) return {*real, std::nullopt};
    log::warn(kTarget, "Keeping credentials for this session only: {}", real.error().message);
    return {std::make_shared<MemoryCredentialStore>(false), session_only_notice()};
}

}  // namespace platform::credentials
