/*
 * Keeps one calendar connection going: it signs in through the browser, trades the stored refresh
 * token for access tokens, reads events page by page and serves them from memory. The loop in
 * run_task() decides when refresh() runs, and a sign-in calls it once directly. State sits under
 * mu_, which is free during network calls, so a refresh notes generasjon_ first and drops its
 * result if the connection has changed since. The wake-up flags have a lock of their own,
 * signal_mu_. CalendarCommands turns the page's named commands into calls on the shared Kalender.
 */
#include "sorvi/kalender/kalender.h"

#include <algorithm>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/shell/events.h"
#include "platform/shell/opener.h"
#include "sorvi/konto/browser.h"
#include "sorvi/konto/konto.h"
#include "sorvi/konto/loopback.h"
#include "sorvi/net/policy.h"

namespace sorvi::kalender {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

// In milliseconds, while kTokenDefault is in seconds. A token with two minutes or less left is not
// used for a new read.
constexpr std::int64_t kTokenMargin = 120'000;
constexpr std::int64_t kTokenDefault = 3600;
constexpr auto kFirstRead = 15s;
constexpr auto kInterval = 900s;
constexpr auto kSlice = 30s;
constexpr auto kMaxBackoff = 1800s;
constexpr auto kConnectWait = 300s;
constexpr std::size_t kMaxCommand = 10;

// Stops at the top, since wrapping to 0 would bring the backoff down to its shortest delay.
void bump(std::uint32_t& n) {
    if (n != UINT32_MAX) ++n;
}

// A true here makes refresh() delete the stored connection, so both status and code must match: a
// 400 with invalid_grant ends it, while a 400 without a readable code, or a 503, is a failure to
// retry.
bool ends_connection(const KallFeil& f) {
    if (f.kind != KallFeil::Kind::Rejected || (f.status != 400 && f.status != 401) || !f.code) return false;
    return *f.code == "invalid_grant" || *f.code == "invalid_client" || *f.code == "unauthorized_client";
}

// When a new access token expires: after `expires_in` seconds, else an hour.
std::int64_t expiry_ms(std::int64_t now, const std::optional<std::int64_t>& expires_in) {
    // Zero and negative values count as missing: with now = 1,000 and no value the result is 1,000
    // + 3600 * 1000 = 3,601,000.
    return now + (expires_in && *expires_in > 0 ? *expires_in : kTokenDefault) * 1000;
}

std::string_view provider_name(Leverandor l) { return l == Leverandor::google ? "Google" : "Microsoft"; }

}  // namespace

// Duplicate keys, another version or an empty refresh token make the record unreadable, and
// ensure_loaded() then deletes the entry from the keyring.
std::optional<Lagret> read_lagret(std::string_view bytes) {
    auto l = strict_json::read_text<Lagret>(bytes, {.refuse_duplicates = true});
    if (!l || l->v != 1 || l->refresh_token.empty()) return std::nullopt;
    return std::move(*l);
}

std::string_view kode(KalenderFeil f) { return strict_json::enum_name(f); }

// The constructor is private, so objects start out under a shared_ptr, which shared_from_this()
// needs. The clock is filled in because later code dereferences it unchecked.
std::shared_ptr<Kalender> Kalender::create(KalenderDeps deps) {
    if (!deps.clock) deps.clock = platform::default_clock();
    return std::shared_ptr<Kalender>(new Kalender(std::move(deps)));
}

Kalender::~Kalender() = default;

std::int64_t Kalender::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->system_now().time_since_epoch()).count();
}

std::optional<Klient> Kalender::klient_for(Leverandor l) const {
    for (const auto& k : deps_.klienter)
        if (k.leverandor == l && !k.client_id.empty()) return k;
    return std::nullopt;
}

std::vector<Leverandor> Kalender::tilgjengelige() const {
    std::vector<Leverandor> out;
    for (auto l : {Leverandor::microsoft, Leverandor::google})
        if (klient_for(l)) out.push_back(l);
    return out;
}

// ---- the connection store ----

void Kalender::ensure_loaded() {
    std::lock_guard lk(mu_);
    if (lastet_) return;
    // Set before the load, so a keyring that fails is not asked again; the calendar then acts as
    // not connected until a sign-in.
    lastet_ = true;
    auto r = deps_.store->load();
    if (!r) {
        log::warn(kTarget, "kalender: {}", r.error());
        return;
    }
    if (!*r) return;
    if (auto l = read_lagret(**r)) {
        lagret_ = std::move(*l);
        return;
    }
    log::warn(kTarget, "kalender: the stored connection could not be read; dropped");
    (void)deps_.store->remove();
}

std::expected<void, std::string> Kalender::save(const Lagret& l) {
    auto r = deps_.store->save(strict_json::to_text(l));
    if (!r) log::warn(kTarget, "kalender: {}", r.error());
    return r;
}

// Memory is cleared even if the keyring refuses the removal; the caller then gets keychain
// together with the old connection.
std::pair<std::optional<Lagret>, std::optional<KalenderFeil>> Kalender::forget() {
    // Locks mu_ itself, so it must run before the lock below; std::mutex is not recursive.
    ensure_loaded();
    avbrutt_.fetch_add(1);
    std::lock_guard lk(mu_);
    auto taken = std::exchange(lagret_, std::nullopt);
    // A refresh still out on the network sees the new number and drops its answer.
    generasjon_.fetch_add(1);
    hendelser_.clear();
    hentet_.reset();
    token_.reset();
    token_utloper_ms_ = 0;
    feil_paa_rad_ = 0;
    utlopt_ = false;
    std::optional<KalenderFeil> outcome;
    if (auto d = deps_.store->remove(); !d) {
        log::warn(kTarget, "kalender: {}", d.error());
        outcome = KalenderFeil::keychain;
    }
    return {std::move(taken), outcome};
}

KalenderStatus Kalender::status_snapshot() {
    KalenderStatus s;
    s.tilgjengelig = tilgjengelige();
    std::lock_guard lk(mu_);
    s.tilkoblet = lagret_.has_value();
    if (lagret_) {
        s.leverandor = lagret_->leverandor;
        s.epost = lagret_->epost;
    }
    s.utlopt = utlopt_;
    s.hentet = hentet_;
    return s;
}

// Takes mu_ through status_snapshot(), so the caller must have released it.
void Kalender::emit_status() {
    if (deps_.emitter) deps_.emitter->emit(kEvent, strict_json::to_value(status_snapshot()));
}

KalenderStatus Kalender::sorvi_kalender_status() {
    ensure_loaded();
    return status_snapshot();
}

std::uint32_t Kalender::feil_paa_rad() {
    std::lock_guard lk(mu_);
    return feil_paa_rad_;
}

std::optional<std::string> Kalender::access_token() {
    std::lock_guard lk(mu_);
    return token_;
}

// ---- one refresh ----

void Kalender::end_connection_locked() {
    // The caller holds mu_. Unlike forget(), this leaves utlopt_ true, so the page can tell a
    // connection the provider ended from one that was disconnected.
    generasjon_.fetch_add(1);
    hentet_.reset();
    hendelser_.clear();
    lagret_.reset();
    token_.reset();
    feil_paa_rad_ = 0;
    lastet_ = true;
    utlopt_ = true;
    if (auto d = deps_.store->remove(); !d) log::warn(kTarget, "kalender: {}", d.error());
}

std::expected<std::string, KallFeil> Kalender::send_get(const std::string& address, const std::string& token) {
    auto url = net::Url::parse(address);
    // Later Graph addresses come out of a server's answer, so the policy is checked before the
    // token goes into a header.
    if (!url || !net::check_url(net::NetPurpose::Calendar, *url))
        return std::unexpected(KallFeil{KallFeil::Kind::Blocked});
    net::Request req;
    req.url = url->text();
    req.headers = {{"Authorization", "Bearer " + token},
                   {"Accept", "application/json"},
                   {"Prefer", "outlook.timezone=\"UTC\""}};
    req.timeout = std::chrono::seconds(15);
    auto r = deps_.http.for_url(*url).send(std::move(req));
    if (!r) return std::unexpected(transport_failure(r.error()));
    if (r->status < 200 || r->status > 299)
        return std::unexpected(classify_answer(static_cast<std::uint16_t>(r->status), r->body));
    return std::move(r->body);
}

// Writes out after the last page has succeeded, so a failure halfway leaves the caller's list
// untouched. At most kMaxPages pages are read, and entries map_event() gives nothing for are
// skipped.
std::expected<void, KallFeil> Kalender::read_events(const Lagret& l, const std::string& token, std::int64_t now,
                                                    std::vector<Hendelse>& out) {
    const Window w = Window::around(now);
    std::vector<Hendelse> all;
    const KallFeil bad{KallFeil::Kind::BadResponse};
    if (l.leverandor == Leverandor::google) {
        std::optional<std::string> next;
        for (int page = 0; page < kMaxPages; ++page) {
            if (page > 0 && !next) break;
            auto body = send_get(google_events_url(w, page == 0 ? std::nullopt : next), token);
            if (!body) return std::unexpected(body.error());
            auto side = GoogleSide::decode(*body);
            if (!side) return std::unexpected(bad);
            for (const auto& e : side->items)
                if (auto h = map_event(e, l.epost)) all.push_back(std::move(*h));
            next = side->nextPageToken;
        }
    } else {
        std::optional<std::string> slot = graph_events_url(w);
        for (int page = 0; page < kMaxPages && slot; ++page) {
            auto body = send_get(*std::exchange(slot, std::nullopt), token);
            if (!body) return std::unexpected(body.error());
            auto side = GraphSide::decode(*body);
            if (!side) return std::unexpected(bad);
            for (const auto& e : side->value)
                if (auto h = map_event(e, l.epost)) all.push_back(std::move(*h));
            slot = graph_next_page(side->next_link);
        }
    }
    out = finish_read(std::move(all), w);
    return {};
}

Utfall Kalender::refresh() {
    // A sign-in and the background task can both come here; without this lock two calls could use
    // the same refresh token at once.
    std::lock_guard refreshing(refresh_mu_);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::int64_t now = now_ms();
        Lagret l;
        std::optional<std::string> token;
        std::uint64_t gen = 0;
        {
            std::lock_guard lk(mu_);
            if (!lagret_) return Utfall::nothing;
            gen = generasjon_.load();
            l = *lagret_;
            // With an expiry of 3,600,000 the token serves while now is below 3,480,000; after
            // that a new one is requested.
            if (token_ && token_utloper_ms_ > now + kTokenMargin) token = token_;
        }
        auto kl = klient_for(l.leverandor);
        if (!kl) return Utfall::nothing;
        if (!token) {
            auto t = token_request(deps_.http, l.leverandor, refresh_form(*kl, l.refresh_token));
            now = now_ms();
            std::unique_lock lk(mu_);
            // The connection was replaced or removed during the request, so neither this token nor
            // its error may touch the present state.
            if (generasjon_.load() != gen || !lagret_) return Utfall::nothing;
            if (!t && ends_connection(t.error())) {
                log::info(kTarget, "kalender: the provider ended the connection");
                end_connection_locked();
                // emit_status() locks mu_ again and would deadlock otherwise.
                lk.unlock();
                emit_status();
                return Utfall::ended;
            }
            if (!t) {
                bump(feil_paa_rad_);
                log::debug(kTarget, "kalender: refresh failed ({}); later", t.error().debug());
                return Utfall::failed;
            }
            token_ = t->access_token;
            token_utloper_ms_ = expiry_ms(now, t->expires_in);
            // A provider may replace the refresh token on use, and the old one may stop working.
            // If the save fails, memory still holds the new one.
            if (t->refresh_token && *t->refresh_token != lagret_->refresh_token) {
                lagret_->refresh_token = *t->refresh_token;
                (void)save(*lagret_);
            }
            token = t->access_token;
        }
        std::vector<Hendelse> list;
        auto r = read_events(l, *token, now_ms(), list);
        if (!r) {
            std::lock_guard lk(mu_);
            bool same = generasjon_.load() == gen;
            // A 401 on the first attempt drops the token, so the next pass requests another. If
            // the connection has changed, token_ belongs to the new one and stays. A second 401
            // counts as a failure.
            if (attempt == 0 && r.error().kind == KallFeil::Kind::Rejected && r.error().status == 401) {
                if (same) token_.reset();
                continue;
            }
            log::debug(kTarget, "kalender: read failed ({})", r.error().debug());
            if (same) bump(feil_paa_rad_);
            return Utfall::failed;
        }
        now = now_ms();
        bool changed = false;
        {
            std::lock_guard lk(mu_);
            // The read worked but for an earlier connection, so the list is dropped and no backoff
            // follows.
            if (generasjon_.load() != gen || !lagret_) return Utfall::read;
            // Compared before the move below. An unchanged list renews hentet_ but sends no event.
            changed = !hentet_ || list != hendelser_;
            hendelser_ = std::move(list);
            hentet_ = now;
            feil_paa_rad_ = 0;
        }
        if (changed) emit_status();
        return Utfall::read;
    }
    return Utfall::failed;
}

// Answers from memory. The list may be a full interval old, so ended events are filtered here: one
// with slutt equal to now is left out, one in progress stays. An antall of 25 is cut to 10.
std::vector<Hendelse> Kalender::sorvi_kalender_kommende(std::uint32_t antall) {
    std::size_t want = std::min<std::size_t>(antall, kMaxCommand);
    std::int64_t now = now_ms();
    std::vector<Hendelse> out;
    std::lock_guard lk(mu_);
    for (const auto& h : hendelser_) {
        if (out.size() >= want) break;
        if (h.slutt > now) out.push_back(h);
    }
    return out;
}

// ---- the background task ----

void Kalender::signal() {
    std::lock_guard lk(signal_mu_);
    // Stays set when nobody waits, so a request made during a refresh ends the next wait at once.
    // Several such requests merge into one.
    pending_ = true;
    if (waiting_) waiting_->cancel();
}

void Kalender::stop() {
    std::lock_guard lk(signal_mu_);
    stopped_ = true;
    if (waiting_) waiting_->cancel();
}

// Returns true when a request or stop() ended the wait, which look alike to the caller, and false
// when the time ran out.
bool Kalender::wait_signal(std::chrono::nanoseconds d) {
    platform::CancellationToken token;
    {
        std::lock_guard lk(signal_mu_);
        // Testing the flags and publishing the token under one lock leaves no gap: a signal is
        // either seen here or finds waiting_ to cancel.
        if (pending_ || stopped_) {
            pending_ = false;
            return true;
        }
        waiting_ = token;
    }
    deps_.clock->sleep_for(d, token);
    std::lock_guard lk(signal_mu_);
    waiting_.reset();
    if (pending_ || stopped_) {
        pending_ = false;
        return true;
    }
    return false;
}

void Kalender::run_task() {
    auto stopped = [this] {
        std::lock_guard lk(signal_mu_);
        return stopped_;
    };
    ensure_loaded();
    if (status_snapshot().tilkoblet) emit_status();
    auto deadline = deps_.clock->system_now() + kFirstRead;
    while (!stopped()) {
        auto left = deadline - deps_.clock->system_now();
        // Sleeps in slices of up to 30 seconds and checks the system clock after each, so a clock
        // that jumped forward is noticed soon. A signal skips the remaining wait.
        if (left > std::chrono::nanoseconds::zero() && !wait_signal(std::min<std::chrono::nanoseconds>(left, kSlice)))
            continue;
        if (stopped()) return;
        auto start = deps_.clock->system_now();
        std::chrono::seconds delay = kInterval;
        if (refresh() == Utfall::failed) {
            std::uint32_t n = feil_paa_rad();
            // A failure on a connection since replaced is not counted, so n can be 0 here and must
            // not wrap.
            n = n > 0 ? n - 1 : 0;
            // The delay doubles with failures in a row: the first gives n = 0 and 60 s, the second
            // 120 s, the fifth n = 4 and 960 s; from the sixth on it is 1800 s.
            delay = n <= 4 ? std::chrono::seconds(60 << n) : kMaxBackoff;
        }
        deadline = start + delay;
    }
}

// The thread holds a shared_ptr, so the calendar lives until run_task() returns, which takes a
// call to stop().
std::thread Kalender::spawn_refresh() {
    return platform::spawn_named("sorvi-kalender", [self = shared_from_this()] { self->run_task(); });
}

// ---- sign-in and disconnect ----

std::optional<KalenderFeil> Kalender::store_connection(const Tokens& t, Leverandor l) {
    std::int64_t now = now_ms();
    ensure_loaded();
    // Without a refresh token the connection would end with its first access token, so the sign-in
    // fails.
    if (!t.refresh_token || t.refresh_token->empty()) return KalenderFeil::server;
    Lagret nl{1, l, *t.refresh_token, account_address(t.id_token)};
    std::lock_guard lk(mu_);
    // The keyring comes first: if the save fails, the previous connection stays as it was in
    // memory.
    if (!save(nl)) return KalenderFeil::keychain;
    generasjon_.fetch_add(1);
    lagret_ = std::move(nl);
    token_ = t.access_token;
    token_utloper_ms_ = expiry_ms(now, t.expires_in);
    hendelser_.clear();
    hentet_.reset();
    feil_paa_rad_ = 0;
    lastet_ = true;
    utlopt_ = false;
    return std::nullopt;
}

// Runs the whole sign-in on the calling thread and may wait 300 seconds for the redirect. The port
// is bound before the browser opens, so the redirect finds a listener.
std::expected<KalenderStatus, KalenderFeil> Kalender::sorvi_kalender_koble_til(Leverandor l) {
    namespace loopback = konto::loopback;
    using loopback::RedirectPage;
    auto kl = klient_for(l);
    if (!kl) return std::unexpected(KalenderFeil::not_configured);
    auto verifier = konto::random_token(32);
    auto state = konto::random_token(24);
    if (!verifier || !state) return std::unexpected(KalenderFeil::internal);
    // Noted before the port is bound, so a cancel or disconnect from here on shows as a changed
    // counter.
    const std::uint64_t started = avbrutt_.load();
    loopback::set_norwegian_pages(deps_.norwegian_pages && deps_.norwegian_pages());
    auto listener = deps_.loopback_ports.empty() ? loopback::bind_listener()
                                                 : loopback::bind_listener(deps_.loopback_ports);
    if (!listener) return std::unexpected(KalenderFeil::ports_busy);
    // Reads the port before listener is moved into the wait. The exchange sends this same string
    // again, as OAuth requires the two to match.
    std::string redirect = "http://127.0.0.1:" + std::to_string(listener->port) + "/callback/" + *state;
    std::string link = authorize_url(*kl, redirect, *state, konto::pkce_challenge(*verifier));
    if (!deps_.opener || !deps_.opener->open_url(link)) return std::unexpected(KalenderFeil::browser);
    loopback::WaitContext ctx{[this] { return avbrutt_.load(); }, deps_.clock.get()};
    auto waited =
        loopback::wait_for_callback(std::move(*listener), *state, deps_.clock->now() + kConnectWait, started, ctx);
    if (!waited)
        return std::unexpected(waited.error() == loopback::WaitError::Cancelled ? KalenderFeil::cancelled
                                                                                : KalenderFeil::timed_out);
    auto answer = [&](std::uint16_t status, RedirectPage page) {
        (void)loopback::respond(waited->connection, status, page);
        if (deps_.show_main_window) deps_.show_main_window();
        waited->connection.close();
    };
    const auto& cb = waited->result;
    if (cb.kind == loopback::CallbackResult::Kind::Refused) {
        // The server's own marks for a request without code or error, or one
        // that does not parse.
        if (cb.error == "no_code" || cb.error == "bad_request") {
            answer(400, RedirectPage::CalendarFailed);
            return std::unexpected(KalenderFeil::internal);
        }
        log::info(kTarget, "kalender: consent refused ({})", platform::log::quoted(cb.error));
        answer(200, RedirectPage::CalendarCancelled);
        return std::unexpected(KalenderFeil::denied);
    }
    std::optional<KalenderFeil> noted;
    // The browser is answered after the exchange and the save, so its page shows the real outcome.
    auto t = token_request(deps_.http, l, exchange_form(*kl, cb.code, *verifier, redirect));
    if (!t) {
        log::warn(kTarget, "kalender: code exchange failed ({})", t.error().debug());
        noted = t.error().kind == KallFeil::Kind::Network   ? KalenderFeil::network
                : t.error().kind == KallFeil::Kind::Blocked ? KalenderFeil::internal
                                                            : KalenderFeil::server;
    } else if (!scope_granted(*t, l)) {
        noted = KalenderFeil::missing_scope;
    } else {
        noted = store_connection(*t, l);
    }
    answer(200, noted ? RedirectPage::CalendarFailed : RedirectPage::CalendarConnected);
    if (noted) return std::unexpected(*noted);
    log::info(kTarget, "kalender: connected ({})", provider_name(l));
    // Sent before the first read so the page need not wait for it. A failed read does not undo the
    // sign-in; the timer tries again.
    emit_status();
    (void)refresh();
    return status_snapshot();
}

void Kalender::revoke(std::string refresh_token) {
    auto r = post_form(deps_.http, revoke_endpoint(), {{"token", std::move(refresh_token)}});
    if (!r) log::info(kTarget, "kalender: revoke skipped ({})", r.error().debug());
}

std::expected<KalenderStatus, KalenderFeil> Kalender::sorvi_kalender_koble_fra() {
    auto [taken, outcome] = forget();
    // revoke_endpoint() names a Google host, so a Microsoft connection is just forgotten locally.
    // The detached thread spares the command a wait on the network and owns its copy of the token.
    if (taken && taken->leverandor == Leverandor::google)
        platform::spawn_named("kalender-revoke", [self = shared_from_this(), token = taken->refresh_token] {
            self->revoke(token);
        }).detach();
    log::info(kTarget, "kalender: disconnected");
    emit_status();
    if (outcome) return std::unexpected(*outcome);
    return status_snapshot();
}

// ---- the page's commands ----

namespace {

using command_frame::Answer;
using command_frame::Json;

Answer reply(const std::expected<KalenderStatus, KalenderFeil>& r) {
    if (!r) return command_frame::fail(Json(std::string(kode(r.error()))));
    return command_frame::value(*r);
}

// Each command runs on the caller's thread. Since sorvi_kalender_koble_til blocks until the
// sign-in is over, sorvi_kalender_avbryt has to arrive on another thread to have an effect.
class CalendarCommands final : public CalendarService {
public:
    explicit CalendarCommands(std::shared_ptr<Kalender> k) : k_(std::move(k)) {}

    Answer run(std::string_view command, const Json& args, const std::string&) override {
        if (command == "sorvi_kalender_status") return command_frame::value(k_->sorvi_kalender_status());
        if (command == "sorvi_kalender_kommende") {
            auto it = args.find("antall");
            // A missing argument is read as a default Json value and so meets the same strict
            // check.
            auto antall = strict_json::read<std::uint32_t>(it != args.end() ? *it : Json());
            if (!antall) return command_frame::fail(Json(command_frame::invalid_args(command, "antall", antall.error().to_string())));
            return command_frame::value(k_->sorvi_kalender_kommende(*antall));
        }
        if (command == "sorvi_kalender_oppdater") {
            k_->sorvi_kalender_oppdater();
            return command_frame::null_reply();
        }
        if (command == "sorvi_kalender_avbryt") {
            k_->sorvi_kalender_avbryt();
            return command_frame::null_reply();
        }
        if (command == "sorvi_kalender_koble_til") {
            auto it = args.find("leverandor");
            auto l = strict_json::read<Leverandor>(it != args.end() ? *it : Json());
            if (!l) return command_frame::fail(Json(command_frame::invalid_args(command, "leverandor", l.error().to_string())));
            return reply(k_->sorvi_kalender_koble_til(*l));
        }
        if (command == "sorvi_kalender_koble_fra") return reply(k_->sorvi_kalender_koble_fra());
        return command_frame::fail(Json(command_frame::unknown_command_text(command)));
    }

private:
    std::shared_ptr<Kalender> k_;
};

}  // namespace

std::shared_ptr<CalendarService> make_calendar_service(std::shared_ptr<Kalender> k) {
    return std::make_shared<CalendarCommands>(std::move(k));
}

}  // namespace sorvi::kalender
