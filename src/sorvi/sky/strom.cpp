#include "sorvi/sky/strom.h"

#include <condition_variable>
#include <future>

#include "json/strict.h"
#include "platform/base/log.h"
#include "sorvi/konto/konto.h"
#include "sorvi/sky/sky.h"

namespace sorvi::sky::strom {

namespace {

using namespace std::chrono_literals;
constexpr auto kRequestTimeout = std::chrono::seconds(10);

struct ServerStreams {
    std::mutex mu;
    std::optional<std::pair<bool, platform::Clock::steady_time>> learnt;
} SERVER_STREAMS;

std::atomic<std::uint64_t> g_numbers{0};

struct Tilstand {
    std::mutex mu;
    std::optional<std::string> okt, ordliste, niva;
    std::optional<SkyKlient> klient;
    std::uint64_t sendt = 0;
    std::uint64_t fnv = kFnvBasis;
    bool brutt = false;
};

// The opener's one-shot result. The stream task takes it, or leaves: a
// session delivered after that is dropped by the opener.
struct Opened {
    std::string okt;
    SkyKlient klient;
    std::optional<std::string> ordliste, niva;
};
struct OneShot {
    std::mutex mu;
    std::condition_variable cv;
    bool delivered = false;
    bool taker_gone = false;
    std::optional<Opened> value;
};

struct Handle {
    std::uint64_t number = 0;
    std::shared_ptr<Tilstand> state;
    std::weak_ptr<RecordingSession> session;
    platform::CancellationToken abort;
    std::shared_future<void> done;
    SkyApp app;
};

std::mutex g_current_mu;
std::optional<Handle> CURRENT_STREAM;

void detach(const Handle& h) {
    if (auto s = h.session.lock()) release_session_hold(*s, h.number);
}
void detach(const std::weak_ptr<RecordingSession>& session, std::uint64_t number) {
    if (auto s = session.lock()) release_session_hold(*s, number);
}

// Aborts the task without waiting; a session it opened gets the plain drop.
void close(Handle h) {
    h.abort.cancel();
    std::optional<std::string> okt;
    std::optional<SkyKlient> klient;
    {
        std::lock_guard lk(h.state->mu);
        okt = h.state->okt;
        klient = h.state->klient;
    }
    if (okt && klient) drop_session(h.app, *okt, *klient, Grunn::Ingen);
}

bool valid_okt(const std::string& s) {
    if (s.empty() || s.size() > 128) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

std::optional<std::string> held_token(konto::Konto& k) {
    k.ensure_loaded(k.now());
    if (k.deleting()) return std::nullopt;
    auto o = k.owner();
    return o ? o->access_token : std::nullopt;
}

// A fresh token within 4 s (on the process clock), else the held one.
std::optional<std::string> token_for_take(const SkyApp& app) {
    if (!app.konto) return std::nullopt;
    auto held = held_token(*app.konto);
    auto fut = app.konto->access_token_for_sky(std::nullopt);
    auto clock = platform::default_clock();
    const auto until = clock->now() + 4s;
    while (fut.wait_for(1ms) != std::future_status::ready)
        if (clock->now() >= until) return held;
    try {
        auto fresh = fut.get();
        return fresh ? fresh : held;
    } catch (...) {
        return held;
    }
}

std::optional<Opened> open(const SkyApp& app) {
    auto token = token_for_take(app);
    if (token) {
        auto b = token->find_first_not_of(" \t\r\n"), e = token->find_last_not_of(" \t\r\n");
        token = b == std::string::npos ? std::nullopt : std::optional(token->substr(b, e - b + 1));
    }
    auto klient = SkyKlient::create(app, token);
    if (!klient) return std::nullopt;
    auto ordliste = ordliste_header(app.dictation_words ? app.dictation_words() : std::vector<std::string>{});
    auto niva = app.level_value ? app.level_value() : std::nullopt;
    Headers h;
    if (ordliste) h.emplace_back("x-vokra-ordliste", *ordliste);
    if (niva) h.emplace_back("x-vokra-niva", *niva);
    auto r = klient::raw_request(*klient, "POST", "/v1/diktat/strom", "", h, app.stream_timeout);
    if (!r) {
        platform::log::info(kTarget, "sky strom: start {}, whole take", r.error().kode());
        return std::nullopt;
    }
    if (r->status == 404 || r->status == 405) {
        platform::log::info(kTarget, "sky strom: the server does not stream, whole takes");
        remember_server_streams(false);
        return std::nullopt;
    }
    if (r->status != 200) {
        platform::log::info(kTarget, "sky strom: start http_{}, whole take", r->status);
        return std::nullopt;
    }
    strict_json::ParseOptions o;
    o.refuse_duplicates = true;
    auto v = strict_json::parse(r->body, o);
    if (!v || !v->is_object() || !v->contains("okt") || !(*v)["okt"].is_string()) return std::nullopt;
    std::string okt = (*v)["okt"].get<std::string>();
    if (!valid_okt(okt)) return std::nullopt;
    remember_server_streams(true);
    return Opened{okt, *klient, ordliste, niva};
}

// The stream task.
void run(SkyApp app, std::uint64_t number, platform::Receiver<Block> rx, std::shared_ptr<Tilstand> st,
         std::weak_ptr<RecordingSession> session, platform::CancellationToken stop) {
    auto broken = [&] {
        {
            std::lock_guard lk(st->mu);
            st->brutt = true;
        }
        detach(session, number);
    };
    const auto s = app.settings();
    if (!(s.paa ? *s.paa : !lokal_klar(app))) {
        detach(session, number);
        return;
    }
    std::vector<float> pending;
    bool closed = false;
    bool opened = false;
    while (!stop.is_cancelled()) {
        // Wait for 5 s of audio, or for the channel to close.
        while (pending.size() < kBit && !closed && !stop.is_cancelled()) {
            bool timed_out = false;
            auto b = rx.recv_for(10ms, &timed_out);
            if (!b) {
                if (!timed_out) closed = true;
                continue;
            }
            pending.insert(pending.end(), b->begin(), b->end());
            while (auto more = rx.try_recv()) pending.insert(pending.end(), more->begin(), more->end());
        }
        if (stop.is_cancelled()) return;
        if (pending.size() < kBit) return;  // closed; the rest goes at key-up
        if (!opened) {
            auto shot = std::make_shared<OneShot>();
            app.rt().spawn_blocking([app, shot] {
                std::optional<Opened> got;
                try {
                    got = open(app);
                } catch (const std::exception& e) {
                    platform::log::error(kTarget, "sky strom: opener panicked: {}", e.what());
                }
                std::unique_lock lk(shot->mu);
                if (shot->taker_gone) {
                    lk.unlock();
                    if (got) {
                        platform::log::info(kTarget, "sky strom: opened after the take ended, dropped");
                        drop_session(app, got->okt, got->klient, Grunn::Ingen);
                    }
                    return;
                }
                shot->value = std::move(got);
                shot->delivered = true;
                shot->cv.notify_all();
            });
            std::optional<Opened> got;
            {
                std::unique_lock lk(shot->mu);
                while (!shot->delivered && !stop.is_cancelled()) shot->cv.wait_for(lk, 10ms);
                if (!shot->delivered) {
                    shot->taker_gone = true;
                    return;
                }
                got = std::move(shot->value);
            }
            if (!got) return broken();
            {
                std::lock_guard lk(st->mu);
                st->okt = got->okt;
                st->ordliste = got->ordliste;
                st->klient = got->klient;
                st->niva = got->niva;
            }
            opened = true;
        }
        while (pending.size() >= kBit) {
            std::uint64_t sendt;
            SkyKlient klient;
            std::string okt;
            {
                std::lock_guard lk(st->mu);
                sendt = st->sendt;
                klient = *st->klient;
                okt = *st->okt;
            }
            if (sendt + kBit > kSessionLimit) return broken();
            std::string pcm = pcm16(pending.data(), kBit);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(kBit));
            const Headers h{{"x-vokra-fra", std::to_string(sendt)}};
            std::expected<klient::RawAnswer, SkyFeil> r;
            for (int attempt = 0; attempt < 2; ++attempt) {
                r = klient::raw_request(klient, "POST", "/v1/diktat/strom/" + okt + "/bit", pcm, h, app.stream_timeout,
                                        &stop);
                if (stop.is_cancelled()) return;
                if (r || (r.error().kind != SkyFeil::Kind::Tidsavbrudd && r.error().kind != SkyFeil::Kind::Nett)) break;
            }
            if (!r) {
                platform::log::info(kTarget, "sky strom: bit {}, whole take", r.error().kode());
                return broken();
            }
            if (r->status != 200) {
                platform::log::info(kTarget, "sky strom: bit http_{}, whole take", r->status);
                return broken();
            }
            strict_json::ParseOptions o;
            o.refuse_duplicates = true;
            auto v = strict_json::parse(r->body, o);
            if (!v || !v->is_object() || !v->contains("har") || !(*v)["har"].is_number_unsigned() ||
                (*v)["har"].get<std::uint64_t>() != sendt + kBit)
                return broken();
            std::lock_guard lk(st->mu);
            st->sendt = sendt + kBit;
            st->fnv = fnv1a(st->fnv, pcm);
        }
    }
}

}  // namespace

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

void RecordingSession::begin_take() {
    std::lock_guard lk(mu);
    sink.number = 0;
    sink.sender.reset();
    sink.active = false;
    early.clear();
    early_samples = 0;
    early_lost = false;
}

void RecordingSession::feed(Block block) {
    std::lock_guard lk(mu);
    if (sink.sender) {
        (void)sink.sender->send(std::move(block));
        return;
    }
    if (sink.number != 0 || early_lost) return;  // a stream of this take ended
    if (early_samples + block.size() > kEarlyLimit) {
        early_lost = true;
        early.clear();
        return;
    }
    early_samples += block.size();
    early.push_back(std::move(block));
}

void release_session_hold(RecordingSession& session, std::uint64_t number) {
    std::lock_guard lk(session.mu);
    if (session.sink.number != number) return;
    session.sink.sender.reset();
    session.sink.active = false;
}

bool should_stream() {
    std::lock_guard lk(SERVER_STREAMS.mu);
    if (!SERVER_STREAMS.learnt || SERVER_STREAMS.learnt->first) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(platform::default_clock()->now() -
                                                            SERVER_STREAMS.learnt->second)
               .count() > 1799;
}

void remember_server_streams(bool streams) {
    std::lock_guard lk(SERVER_STREAMS.mu);
    SERVER_STREAMS.learnt = std::make_pair(streams, platform::default_clock()->now());
}

void reset_for_tests() {
    {
        std::lock_guard lk(SERVER_STREAMS.mu);
        SERVER_STREAMS.learnt.reset();
    }
    std::optional<Handle> h;
    {
        std::lock_guard lk(g_current_mu);
        h.swap(CURRENT_STREAM);
    }
    if (h) {
        h->abort.cancel();
        h->done.wait();
    }
}

void start(const SkyApp& app, const std::shared_ptr<RecordingSession>& session) {
    const std::uint64_t number = ++g_numbers;
    auto [tx, rx] = platform::make_channel<Block>();
    {
        std::lock_guard lk(session->mu);
        session->sink.number = number;
        session->sink.sender = tx;  // an older sending end goes: its channel closes
        session->sink.active = true;
        // The take's blocks from before the stream began, unless some are missing.
        if (!session->early_lost)
            for (auto& b : session->early) (void)tx.send(std::move(b));
        session->early.clear();
        session->early_samples = 0;
        session->early_lost = true;
    }
    tx.reset();
    Handle h;
    h.number = number;
    h.state = std::make_shared<Tilstand>();
    h.session = session;
    h.app = app;
    h.done = app.rt()
                 .spawn_blocking([app, number, rx = rx, st = h.state, ws = h.session, stop = h.abort]() mutable {
                     try {
                         run(app, number, std::move(rx), st, ws, stop);
                     } catch (const std::exception& e) {
                         platform::log::error(kTarget, "sky strom: stream task panicked: {}", e.what());
                     }
                 })
                 .share();
    std::optional<Handle> old;
    {
        std::lock_guard lk(g_current_mu);
        old = std::exchange(CURRENT_STREAM, std::move(h));
    }
    if (old) close(std::move(*old));
}

void cancel() {
    std::optional<Handle> h;
    {
        std::lock_guard lk(g_current_mu);
        h.swap(CURRENT_STREAM);
    }
    if (!h) return;
    detach(*h);
    close(std::move(*h));
}

std::optional<std::uint64_t> current_sent() {
    std::shared_ptr<Tilstand> st;
    {
        std::lock_guard lk(g_current_mu);
        if (!CURRENT_STREAM) return std::nullopt;
        st = CURRENT_STREAM->state;
    }
    std::lock_guard lk(st->mu);
    return st->sendt;
}

void drop_session(const SkyApp& app, const std::string& okt, const SkyKlient& klient, Grunn grunn) {
    if (okt.empty()) return;
    std::string path = "/v1/diktat/strom/" + okt + (grunn == Grunn::Reserve ? "?grunn=reserve" : "");
    app.rt().spawn_blocking([klient, path] {
        try {
            (void)klient::raw_request(klient, "DELETE", path, "", {}, kRequestTimeout);
        } catch (...) {
        }
    });
}

StromOkt::StromOkt(const SkyApp& app, std::string o, SkyKlient k) : okt(std::move(o)), klient(std::move(k)), app_(app) {}

StromOkt::StromOkt(StromOkt&& o) noexcept
    : okt(std::move(o.okt)), klient(std::move(o.klient)), ordliste(std::move(o.ordliste)), niva(std::move(o.niva)),
      sendt(o.sendt), fnv(o.fnv), brutt(o.brutt), ferdig(o.ferdig), app_(std::move(o.app_)) {
    o.ferdig = true;  // the moved-from record ends nothing
}

StromOkt::~StromOkt() {
    if (!ferdig) drop_session(app_, okt, klient, Grunn::Ingen);
}

void StromOkt::reserve() {
    if (ferdig) return;
    ferdig = true;
    drop_session(app_, okt, klient, Grunn::Reserve);
}

std::optional<StromOkt> take_session() {
    std::optional<Handle> h;
    {
        std::lock_guard lk(g_current_mu);
        h.swap(CURRENT_STREAM);
    }
    if (!h) return std::nullopt;
    detach(*h);
    h->abort.cancel();
    h->done.wait();
    std::lock_guard lk(h->state->mu);
    if (!h->state->okt || !h->state->klient) return std::nullopt;
    StromOkt s(h->app, *h->state->okt, *h->state->klient);
    s.ordliste = h->state->ordliste;
    s.niva = h->state->niva;
    s.sendt = h->state->sendt;
    s.fnv = h->state->fnv;
    s.brutt = h->state->brutt;
    return s;
}

FinishOutcome finish(StromOkt& s, const std::vector<float>& take, const std::optional<std::string>& ordliste,
                     const std::optional<std::string>& niva, Duration timeout) {
    const bool covers = !s.brutt && take.size() <= kSessionLimit && s.sendt <= take.size() && ordliste == s.ordliste &&
                        niva == s.niva && fnv1a(kFnvBasis, pcm16(take.data(), s.sendt)) == s.fnv;
    if (!covers) {
        platform::log::info(kTarget, "sky strom: session does not match the take (brutt {}), whole take", s.brutt);
        s.reserve();
        return Mismatch{};
    }
    s.ferdig = true;
    auto clock = platform::default_clock();
    const auto t0 = clock->now();
    auto ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - t0).count(); };
    const Headers h{{"x-vokra-fra", std::to_string(s.sendt)}, {"x-vokra-prover", std::to_string(take.size())}};
    auto a = klient::send_audio(s.klient, klient::endpoint_url(s.klient.endpoint, "/v1/diktat/strom/" + s.okt + "/slutt"),
                                pcm16(take.data() + s.sendt, take.size() - s.sendt), "application/octet-stream",
                                timeout, h, ordliste);
    if (a.outcome) {
        platform::log::info(kTarget, "sky strom: ok, {:.1f} of {:.1f} s sent before key-up, {} ms",
                            static_cast<double>(s.sendt) / 16000.0, static_cast<double>(take.size()) / 16000.0, ms());
        return *a.outcome;
    }
    const SkyFeil& e = a.outcome.error();
    if (e.kind == SkyFeil::Kind::Tidsavbrudd || (e.kind == SkyFeil::Kind::Http && e.status == 504)) {
        platform::log::info(kTarget, "sky strom: slutt {} after {} ms, not sent again", e.kode(), ms());
        return Failed{e};
    }
    if (e.kind == SkyFeil::Kind::Http && e.status == 403) return Failed{e};
    platform::log::info(kTarget, "sky strom: slutt {}, whole take", e.kode());
    return WholeTake{e};
}

}  // namespace sorvi::sky::strom
