/*
 * Declares the calendar, its settings and the records it stores and sends. A caller fills
 * KalenderDeps, gets a shared Kalender from create(), starts the timer thread with spawn_refresh()
 * and passes the same object to make_calendar_service(). Commands and timer then share the private
 * fields, split between two locks: mu_ for connection, token and events, signal_mu_ for waking the
 * thread.
 */
#pragma once
// The calendar: one connected provider account, kept in the keyring, whose
// events of the coming seven days are read on a timer and offered to the
// page.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_frame/services.h"
#include "json/strict.h"
#include "platform/base/cancellation.h"
#include "platform/base/clock.h"
#include "sorvi/kalender/hendelser.h"
#include "sorvi/kalender/oauth.h"
#include "sorvi/konto/store.h"

namespace platform::shell {
class EventEmitter;
class Opener;
}  // namespace platform::shell

namespace sorvi::kalender {

inline constexpr std::string_view kEvent = "sorvi-kalender";
inline constexpr std::string_view kItemAccount = "kalender";
inline constexpr std::string_view kItemLabel = "Vokra kalender";

// The stored connection.
struct Lagret {
    // read_lagret() refuses a record in which this is not 1.
    std::uint8_t v = 1;
    Leverandor leverandor = Leverandor::google;
    std::string refresh_token;
    std::optional<std::string> epost;
    bool operator==(const Lagret&) const = default;
};
STRICT_JSON_RECORD(Lagret, SJ_FIELD(v).required(), SJ_FIELD(leverandor).required(),
                   SJ_FIELD(refresh_token).required(), SJ_FIELD(epost))
std::optional<Lagret> read_lagret(std::string_view bytes);

// What the frontend gets.
struct KalenderStatus {
    bool tilkoblet = false;
    std::optional<Leverandor> leverandor;
    std::optional<std::string> epost;
    std::vector<Leverandor> tilgjengelig;
    // True after the provider ended the connection; a new sign-in or a disconnect clears it.
    bool utlopt = false;
    // Time of the last successful read in milliseconds since the Unix epoch; empty until this
    // connection has had one.
    std::optional<std::int64_t> hentet;
    bool operator==(const KalenderStatus&) const = default;
};
STRICT_JSON_RECORD(KalenderStatus, SJ_FIELD(tilkoblet), SJ_FIELD(leverandor), SJ_FIELD(epost),
                   SJ_FIELD(tilgjengelig), SJ_FIELD(utlopt), SJ_FIELD(hentet))

// Why a command failed.
enum class KalenderFeil {
    cancelled,
    timed_out,
    ports_busy,
    browser,
    denied,
    network,
    server,
    keychain,
    unsupported,
    internal,
    not_configured,
    missing_scope,
};
// The names follow the enumerators by position, so a new reason goes into both lists at the same
// place.
STRICT_JSON_ENUM(KalenderFeil, "cancelled", "timed_out", "ports_busy", "browser", "denied", "network", "server",
                 "keychain", "unsupported", "internal", "not_configured", "missing_scope")
std::string_view kode(KalenderFeil f);

// The outcome of one refresh. The timer backs off on failed alone; after the others it keeps its
// regular interval.
enum class Utfall { read, failed, nothing, ended };

// The store must be set, as it is used unchecked. A null clock is replaced in create(), a null
// emitter means no events are sent, and without an opener a sign-in fails with browser. The two
// callbacks may be empty.
struct KalenderDeps {
    std::shared_ptr<konto::store::SessionStore> store;
    std::vector<Klient> klienter;
    Http http;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::shell::EventEmitter> emitter;
    std::shared_ptr<platform::shell::Opener> opener;
    std::function<void()> show_main_window;
    std::function<bool()> norwegian_pages;
    std::vector<std::uint16_t> loopback_ports;  // the account's when empty
};

class Kalender : public std::enable_shared_from_this<Kalender> {
public:
    static std::shared_ptr<Kalender> create(KalenderDeps deps);
    ~Kalender();

    void ensure_loaded();
    std::expected<void, std::string> save(const Lagret& l);  // the state lock held
    std::pair<std::optional<Lagret>, std::optional<KalenderFeil>> forget();
    KalenderStatus status_snapshot();
    void emit_status();
    std::optional<Klient> klient_for(Leverandor l) const;
    std::vector<Leverandor> tilgjengelige() const;

    Utfall refresh();

    // The background task on a thread of its own; stop() ends it (tests
    // join the returned thread, the application detaches it).
    std::thread spawn_refresh();
    void signal();
    void stop();

    // Commands.
    KalenderStatus sorvi_kalender_status();
    std::vector<Hendelse> sorvi_kalender_kommende(std::uint32_t antall);
    void sorvi_kalender_oppdater() { signal(); }
    std::expected<KalenderStatus, KalenderFeil> sorvi_kalender_koble_til(Leverandor l);
    void sorvi_kalender_avbryt() { avbrutt_.fetch_add(1); }
    std::expected<KalenderStatus, KalenderFeil> sorvi_kalender_koble_fra();

    // Tests.
    std::uint64_t generasjon() const { return generasjon_.load(); }
    std::uint32_t feil_paa_rad();
    std::optional<std::string> access_token();

private:
    explicit Kalender(KalenderDeps deps) : deps_(std::move(deps)) {}
    std::int64_t now_ms() const;
    void end_connection_locked();
    std::expected<void, KallFeil> read_events(const Lagret& l, const std::string& token, std::int64_t now,
                                              std::vector<Hendelse>& out);
    std::expected<std::string, KallFeil> send_get(const std::string& url, const std::string& token);
    std::optional<KalenderFeil> store_connection(const Tokens& t, Leverandor l);
    void revoke(std::string refresh_token);
    void run_task();
    bool wait_signal(std::chrono::nanoseconds d);

    // Not reassigned after construction, which lets klient_for() read it without a lock.
    KalenderDeps deps_;
    std::mutex mu_;  // the state
    bool lastet_ = false;
    std::optional<Lagret> lagret_;
    bool utlopt_ = false;
    std::optional<std::int64_t> hentet_;
    std::vector<Hendelse> hendelser_;
    // Held in memory alone; save() writes the refresh token but not this one.
    std::optional<std::string> token_;
    std::int64_t token_utloper_ms_ = 0;
    std::uint32_t feil_paa_rad_ = 0;

    // Counts cancellations. A sign-in compares it with the value noted at its start, so nothing
    // has to be reset between sign-ins.
    std::atomic<std::uint64_t> avbrutt_{0};
    // Raised under mu_ when a sign-in, a disconnect or the provider changes lagret_; a rotated
    // refresh token leaves it alone.
    std::atomic<std::uint64_t> generasjon_{0};
    std::mutex refresh_mu_;  // one refresh at a time; taken before mu_

    std::mutex signal_mu_;
    bool pending_ = false;
    bool stopped_ = false;
    // Set while wait_signal() sleeps; cancelling it ends that sleep.
    std::optional<platform::CancellationToken> waiting_;
};

// The page's calendar commands over one calendar.
std::shared_ptr<CalendarService> make_calendar_service(std::shared_ptr<Kalender> k);

}  // namespace sorvi::kalender
