#include "sorvi/sky/sky.h"

#include <future>
#include <mutex>

#include "platform/base/log.h"
#include "sorvi/konto/konto.h"
#include "sorvi/sky/strom.h"
#include "sorvi_text/credits.h"
#include "sorvi_text/unicode.h"

namespace sorvi::sky {

namespace {

using namespace std::chrono_literals;
constexpr std::size_t kRate = 16'000;
constexpr std::size_t kMinSamples = 4'800;
constexpr std::size_t kPieceMax = 9'600'000;
constexpr std::size_t kRestMax = 8'640'000;
constexpr std::size_t kWindow = 3'200;
constexpr std::size_t kStep = 1'600;
constexpr std::size_t kFirstWindow = 8'160'000;
constexpr std::size_t kLastWindow = 8'636'800;

std::mutex g_card_mu;
std::optional<std::string> g_last_card;

std::string_view permission_name(platform::audio::Permission p) {
    switch (p) {
        case platform::audio::Permission::Granted: return "Granted";
        case platform::audio::Permission::Denied: return "Denied";
        case platform::audio::Permission::NotDetermined: return "NotDetermined";
        case platform::audio::Permission::Unknown: return "Unknown";
    }
    return "Unknown";
}

std::string trimmed(std::string_view s) { return std::string(sorvi_text::trim(s)); }

// Waits for the future until `limit` on the process clock.
std::optional<std::string> wait_token(std::future<std::optional<std::string>>& f, Duration limit) {
    auto clock = platform::default_clock();
    const auto until = clock->now() + limit;
    while (f.wait_for(1ms) != std::future_status::ready)
        if (clock->now() >= until) return std::nullopt;
    try {
        return f.get();
    } catch (...) {
        return std::nullopt;
    }
}

long long ms_since(platform::Clock::steady_time t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::default_clock()->now() - t).count();
}

}  // namespace

bool lokal_klar(const SkyApp& app) {
    if (app.model_loaded && app.model_loaded()) return true;
    const std::string selected = app.selected_model ? app.selected_model() : std::string();
    if (selected.empty()) return false;
    return app.model_path_resolves && app.model_path_resolves(selected);
}

SkyStatus sorvi_sky_status(const SkyApp& app) {
    const auto s = app.settings();
    const bool lk = lokal_klar(app);
    return {s.paa ? *s.paa : !lk, lk, s.paa};
}

void emit_sky_kort(const SkyApp& app, const std::string& grunn, bool skrevet) {
    if (!skrevet) {
        std::lock_guard lk(g_card_mu);
        g_last_card = grunn;
    }
    if (app.emitter) {
        nlohmann::ordered_json card{{"grunn", grunn}, {"skrevet", skrevet}};
        app.emitter->emit(kCardEvent, nlohmann::json(card));
    }
    if (!skrevet && app.tell_card) app.tell_card(grunn);
}

std::optional<std::string> take_last_card() {
    std::lock_guard lk(g_card_mu);
    return std::exchange(g_last_card, std::nullopt);
}

void after_take(const SkyApp& app, const SkyFeil& feil, bool lk) {
    if (lk) {
        if (app.emitter) app.emitter->emit(kReserveEvent, feil.kode());
        return;
    }
    std::string grunn = "nett";
    if (feil.kind == SkyFeil::Kind::IngenKonto) grunn = "konto";
    else if (feil.kind == SkyFeil::Kind::ForLang) grunn = "lang";
    else if (feil.kind == SkyFeil::Kind::Http) {
        switch (feil.status) {
            case 401: grunn = "konto"; break;
            case 429: grunn = "grense"; break;
            case 500: grunn = "server"; break;
            case 503: grunn = "opptatt"; break;
            default: break;
        }
    }
    emit_sky_kort(app, grunn, false);
}

void report_silent_take(const SkyApp& app) {
    {
        std::lock_guard lk(g_card_mu);
        g_last_card.reset();
    }
    const auto p = app.microphone_permission ? app.microphone_permission() : platform::audio::Permission::Unknown;
    platform::log::warn(kTarget, "dictation: the whole take was silence, microphone permission {}", permission_name(p));
    using P = platform::audio::Permission;
    if (p == P::NotDetermined && app.request_microphone_access) app.request_microphone_access();
    emit_sky_kort(app, p == P::Denied || p == P::NotDetermined ? "mikrofon_nektet" : "mikrofon", false);
    std::lock_guard lk(g_card_mu);
    g_last_card.reset();
}

std::vector<std::pair<std::size_t, std::size_t>> split_long_take(const std::vector<float>& s) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (s.size() <= kPieceMax) {
        out.emplace_back(0, s.size());
        return out;
    }
    std::size_t begin = 0;
    for (;;) {
        double best = -1;
        std::size_t cut = 0;
        for (std::size_t w = kFirstWindow; w <= kLastWindow; w += kStep) {
            double e = 0;
            for (std::size_t i = begin + w; i < begin + w + kWindow; ++i) e += static_cast<double>(s[i]) * s[i];
            if (best < 0 || e < best) {
                best = e;
                cut = begin + w + kStep;
            }
        }
        out.emplace_back(begin, cut);
        begin = cut;
        if (s.size() - begin <= kRestMax) break;
    }
    if (begin < s.size()) out.emplace_back(begin, s.size());
    return out;
}

std::expected<TakeAnswer, SkyFeil> upload_piece(const SkyKlient& k, std::string wav,
                                                const std::optional<std::string>& ordliste,
                                                const std::optional<std::string>& niva, Duration timeout) {
    return klient::post_wav(k, std::move(wav), timeout, niva, ordliste);
}

std::expected<std::optional<TakeAnswer>, SkyFeil> transcribe_file(const SkyKlient& k, const std::vector<float>& s,
                                                                   const std::optional<std::string>& niva,
                                                                   const std::optional<std::string>& ordliste) {
    const double x = static_cast<double>(s.size()) / kRate;
    if (x > 600.0) return std::unexpected(SkyFeil::of(SkyFeil::Kind::ForLang));
    if (x < 0.3) return std::optional<TakeAnswer>{};
    auto r = klient::post_wav(k, wav_bytes(s), request_timeout(x), niva, ordliste);
    if (!r) return std::unexpected(r.error());
    return std::optional<TakeAnswer>(std::move(*r));
}

std::optional<std::string> take_token(konto::Konto* konto) {
    if (!konto) return std::nullopt;
    auto& k = *konto;
    k.ensure_loaded(k.now());
    std::optional<std::string> token = k.deleting() ? std::nullopt : k.access_token(k.now());
    auto fut = k.access_token_for_sky(std::nullopt);
    if (auto fresh = wait_token(fut, 4s)) token = fresh;
    return token;
}

std::optional<DictationText> dictate(const SkyApp& app, const std::vector<float>& samples) {
    auto session = strom::take_session();
    const auto settings = app.settings();

    const bool lk = lokal_klar(app);
    std::optional<std::string> token = take_token(app.konto.get());
    DictationText empty;
    empty.app_kind = app.app_kind ? app.app_kind() : 5;
    auto not_sent = [&]() -> std::optional<DictationText> {
        if (lk) return std::nullopt;
        return empty;
    };

    const bool cloud = settings.paa ? *settings.paa : !lk;
    if (!cloud) return not_sent();
    auto url = klient::dictation_url(settings.adresse);
    if (!url) {
        after_take(app, SkyFeil::of(SkyFeil::Kind::Adresse), lk);
        return std::nullopt;
    }
    if (token) token = trimmed(*token);
    if (!token || token->empty()) {
        after_take(app, SkyFeil::of(SkyFeil::Kind::IngenKonto), lk);
        return std::nullopt;
    }
    if (samples.size() < kMinSamples) return not_sent();

    SkyKlient klient;
    klient.endpoint = *url;
    klient.token = *token;
    const auto ordliste = ordliste_header(app.dictation_words ? app.dictation_words() : std::vector<std::string>{});
    const auto niva = app.level_value ? app.level_value() : std::nullopt;
    const auto work_start = platform::default_clock()->now();
    const auto pieces = split_long_take(samples);
    if (app.latency_stamp) app.latency_stamp(7);
    const double length = static_cast<double>(samples.size()) / kRate;
    const char* fallback = lk ? "local chain" : "no local model";

    std::optional<std::expected<TakeAnswer, SkyFeil>> streamed;
    if (session && pieces.size() == 1) {
        auto out = strom::finish(*session, samples, ordliste, niva, request_timeout(length));
        if (auto* a = std::get_if<TakeAnswer>(&out)) streamed = *a;
        else if (auto* f = std::get_if<strom::Failed>(&out)) streamed = std::unexpected(f->feil);
    } else if (session) {
        session->reserve();
    }

    std::vector<std::string> texts, raws;
    int flag = 0;
    std::string figures;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto [b, e] = pieces[i];
        std::expected<TakeAnswer, SkyFeil> r = std::unexpected(SkyFeil::of(SkyFeil::Kind::Nett));
        if (i == 0 && streamed) {
            r = *streamed;
        } else {
            const double secs = static_cast<double>(e - b) / kRate;
            const Duration timeout = request_timeout(secs);
            const auto piece_start = platform::default_clock()->now();
            const std::string wav = wav_bytes(samples.data() + b, e - b);
            r = upload_piece(klient, wav, ordliste, niva, timeout);
            if (!r && r.error().kind == SkyFeil::Kind::Http && r.error().status == 401) {
                auto left = [&] { return timeout - (platform::default_clock()->now() - piece_start); };
                if (left() >= 2s && app.konto) {
                    auto fut = app.konto->access_token_for_sky(klient.token);
                    auto fresh = wait_token(fut, left() - 2s);
                    if (fresh) fresh = trimmed(*fresh);
                    if (!fresh || fresh->empty() || *fresh == klient.token) {
                        platform::log::info(kTarget, "sky: 401, no new token");
                    } else if (left() >= 2s) {
                        platform::log::info(kTarget, "sky: 401, token refreshed, one more try");
                        SkyKlient again = klient;
                        again.token = *fresh;
                        r = upload_piece(again, wav, ordliste, niva, left());
                    }
                }
            }
        }
        if (!r) {
            platform::log::warn(kTarget, "sky: {} after {} ms, {}", r.error().kode(), ms_since(work_start), fallback);
            after_take(app, r.error(), lk);
            return std::nullopt;
        }
        if (r->kilde == Kilde::Tom || sorvi_text::trim(r->text).empty() || sorvi_text::is_subtitle_credit(r->text))
            continue;
        EtterSky post = app.etter_sky ? app.etter_sky(*r, static_cast<double>(e - b) / kRate)
                                      : EtterSky{r->text, r->horsel.value_or(r->text), 0, {}};
        texts.push_back(post.text);
        raws.push_back(post.raw);
        if (pieces.size() == 1) flag = post.flag;
        figures = post.figures;
    }
    if (texts.empty()) {
        platform::log::info(kTarget, "sky: tom after {} ms, {}", ms_since(work_start), fallback);
        return not_sent();
    }
    platform::log::info(kTarget, "sky: ok, {:.1f} s audio, {} ms", length, ms_since(work_start));
    if (app.resume_waiting) app.resume_waiting("nett");
    if (app.latency_stamp) {
        app.latency_stamp(8);
        app.latency_stamp(9);
    }
    auto join = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& t : v) out += (out.empty() ? "" : " ") + t;
        return out;
    };
    DictationText d = empty;
    d.text = join(texts);
    d.raw = join(raws);
    d.flag = flag;
    d.figures = figures;
    return d;
}

}  // namespace sorvi::sky
