/*
 * Sends audio, transcripts and questions to the cloud server and turns failures into `SkyFeil`
 * codes. `SkyKlient::create` settles the endpoint and token first, and the other paths are derived
 * from that endpoint. Each request passes `net::check_url` before the token is put in a header.
 * Dictation and meeting audio share `send_with_retry`, which may send a second time within the
 * caller's timeout, while JSON and raw requests get one attempt. The functions at the end prepare
 * what callers pass in: the timeout, the WAV bytes and the word-list header.
 */
#include "sorvi/sky/klient.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "json/strict.h"
#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "sorvi/net/client.h"
#include "sorvi/net/stream.h"
#include "sorvi/net/url.h"
#include "sorvi_text/unicode.h"

#ifndef VOKRA_STANDARD_ADRESSE
// A build can define another address; it is used when the setting is unset or blank.
#define VOKRA_STANDARD_ADRESSE "https://api.vokra.no"
#endif

namespace sorvi::sky {

std::string_view standard_adresse() { return VOKRA_STANDARD_ADRESSE; }

std::string SkyFeil::kode() const {
    switch (kind) {
        case Kind::IngenKonto: return "ingen_konto";
        case Kind::Adresse: return "adresse";
        case Kind::ForLang: return "for_lang";
        case Kind::Tidsavbrudd: return "tidsavbrudd";
        case Kind::Nett: return "nett";
        case Kind::Http: return "http_" + std::to_string(status);
        case Kind::Format: return "format";
    }
    return "nett";
}

namespace {

// A body that repeats a key is refused instead of letting one of the two values win silently.
strict_json::ParseOptions strict() {
    strict_json::ParseOptions o;
    o.refuse_duplicates = true;
    return o;
}

// An oversized answer becomes `Format`, which `send_with_retry` does not repeat. Timeouts and all
// other transport errors map to the two kinds that it does.
SkyFeil transport(const net::HttpError& e) {
    if (e.kind == net::HttpError::Kind::TooLarge) return SkyFeil::of(SkyFeil::Kind::Format);
    return SkyFeil::of(e.kind == net::HttpError::Kind::Timeout ? SkyFeil::Kind::Tidsavbrudd : SkyFeil::Kind::Nett);
}

// Reads only the seconds form of the header: "7" gives 7, while the date form contains letters and
// gives none, as if the header were absent.
std::optional<std::uint64_t> retry_after_of(const net::Response& r) {
    auto v = r.header("retry-after");
    if (!v || v->empty()) return std::nullopt;
    for (unsigned char c : *v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    std::uint64_t n = 0;
    for (unsigned char c : *v) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying, so the value sticks at the maximum instead of wrapping round
        // to a small wait that would pass the retry limit.
        if (n > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
            n = std::numeric_limits<std::uint64_t>::max();
        } else {
            n = n * 10 + (c - '0');
        }
    }
    return n;
}

bool loopback_host(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    return host.rfind("127.", 0) == 0;
}

std::string base64(std::string_view bytes) {
    // Four characters for every three bytes begun, plus one for the terminating NUL that
    // `EVP_EncodeBlock` writes. Five bytes need 9; the call returns 8, and the resize drops the
    // NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Sleeps on the process clock.
void pause(Duration d) {
    if (d > Duration::zero()) platform::default_clock()->sleep_for(d);
}

}  // namespace

// Requires the strings `tekst` and `kilde`. `horsel` may be missing, null or blank, which all
// leave it unset, but another type fails the whole answer.
std::expected<TakeAnswer, SkyFeil> read_raa(std::string_view body) {
    auto v = strict_json::parse(body, strict());
    if (!v || !v->is_object()) return std::unexpected(SkyFeil::of(SkyFeil::Kind::Format));
    auto t = v->find("tekst"), k = v->find("kilde"), h = v->find("horsel");
    if (t == v->end() || k == v->end() || !t->is_string() || !k->is_string())
        return std::unexpected(SkyFeil::of(SkyFeil::Kind::Format));
    TakeAnswer a;
    a.text = std::string(sorvi_text::trim(t->get<std::string>()));
    const auto kilde = k->get<std::string>();
    // An unknown source is read as `Server`, so a new value from the server does not break the
    // answer.
    a.kilde = kilde == "tom" ? Kilde::Tom : kilde == "horsel" ? Kilde::Horsel : Kilde::Server;
    if (h != v->end() && !h->is_null()) {
        if (!h->is_string()) return std::unexpected(SkyFeil::of(SkyFeil::Kind::Format));
        std::string hs(sorvi_text::trim(h->get<std::string>()));
        if (!hs.empty()) a.horsel = std::move(hs);
    }
    // Empty text and `Tom` must go together. Text marked "tom" is refused, and so is blank text
    // from any other source, since the text has been trimmed by now.
    if (a.text.empty() != (a.kilde == Kilde::Tom)) return std::unexpected(SkyFeil::of(SkyFeil::Kind::Format));
    return a;
}

// The address is judged before the token, so when both are unusable the caller gets `Adresse`, not
// `IngenKonto`.
std::expected<SkyKlient, SkyFeil> SkyKlient::create(const SkyApp& app, std::optional<std::string> token) {
    auto url = klient::dictation_url(app.settings().adresse);
    if (!url) return std::unexpected(SkyFeil::of(SkyFeil::Kind::Adresse));
    if (!token) return std::unexpected(SkyFeil::of(SkyFeil::Kind::IngenKonto));
    SkyKlient k;
    k.endpoint = *url;
    k.token = std::move(*token);
    return k;
}

namespace klient {

// Builds the dictation endpoint from the setting. Plain http is accepted only for a loopback host,
// and an address with a user name or password is refused. Query and fragment are dropped and
// trailing slashes removed, so a path of "/sky/" ends as "/sky/v1/diktat".
std::optional<std::string> dictation_url(const std::optional<std::string>& adresse) {
    std::string a = adresse ? std::string(sorvi_text::trim(*adresse)) : std::string();
    if (a.empty()) a = std::string(standard_adresse());
    auto u = net::Url::parse(a);
    if (!u) return std::nullopt;
    const bool loop = loopback_host(u->host());
    if (!(u->scheme() == "https" || (u->scheme() == "http" && loop))) return std::nullopt;
    if (!u->user().empty() || u->password()) return std::nullopt;
    const std::string& text = u->text();
    const auto authority = text.find("://");
    if (authority == std::string::npos) return std::nullopt;
    // Searching starts after "://" so that its slashes are not taken for the start of the path.
    // The origin is cut from the address text and therefore keeps a port.
    auto path_start = text.find_first_of("/?#", authority + 3);
    std::string origin = text.substr(0, path_start == std::string::npos ? text.size() : path_start);
    std::string path = u->path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    return origin + path + "/v1/diktat";
}

std::string endpoint_url(const std::string& endpoint, std::string_view path) {
    std::string base = endpoint;
    // The 10 is the length of "/v1/diktat". Removing just that suffix keeps a path prefix from the
    // setting: "/sky/v1/diktat" with "/v1/referat" gives "/sky/v1/referat".
    if (base.ends_with("/v1/diktat")) base.resize(base.size() - 10);
    return base + std::string(path);
}

// Makes one attempt. `retry_after` is filled only when a response arrived, so a transport error
// leaves it empty for `send_with_retry`.
Attempt send_audio(const SkyKlient& k, const std::string& url, std::string body, std::string_view content_type,
                   Duration timeout, const Headers& extra, const std::optional<std::string>& ordliste) {
    auto u = net::Url::parse(url);
    if (!u || !net::check_url(net::NetPurpose::Dictation, *u)) return {std::unexpected(SkyFeil::of(SkyFeil::Kind::Adresse)), {}};
    net::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.emplace_back("Authorization", "Bearer " + k.token);
    req.headers.emplace_back("content-type", std::string(content_type));
    if (ordliste) req.headers.emplace_back("x-vokra-ordliste", *ordliste);
    for (const auto& h : extra) req.headers.push_back(h);
    req.body = std::move(body);
    // What is left for a second attempt can be zero or a fraction of a millisecond, which the cast
    // would truncate to zero; the request gets at least 1 ms.
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(timeout, Duration(std::chrono::milliseconds(1))));
    auto r = net::dictation_client(*u).send(std::move(req));
    if (!r) return {std::unexpected(transport(r.error())), {}};
    // Starts as the error for the received status and is replaced only on 200, so every other
    // status, other 2xx codes included, is a failure.
    Attempt a{std::unexpected(SkyFeil::http(static_cast<std::uint16_t>(r->status))), retry_after_of(*r)};
    if (r->status == 200) a.outcome = read_raa(r->body);
    return a;
}

// Sends at most twice, with `timeout` covering both attempts and the pause between them. The first
// call gets a copy of `wav` because the second may still need it.
std::expected<TakeAnswer, SkyFeil> send_with_retry(const SkyKlient& k, std::string wav, Duration timeout,
                                                   const Headers& extra, const std::optional<std::string>& ordliste) {
    auto clock = platform::default_clock();
    const auto start = clock->now();
    auto first = send_audio(k, k.endpoint, wav, "audio/wav", timeout, extra, ordliste);
    if (first.outcome) return first.outcome;
    const SkyFeil& e = first.outcome.error();
    std::optional<Duration> delay;
    if (e.kind == SkyFeil::Kind::Tidsavbrudd || e.kind == SkyFeil::Kind::Nett) {
        delay = k.retry_delay;
    } else if (e.kind == SkyFeil::Kind::Http) {
        const auto s = e.status;
        // Without a readable Retry-After, 503 is treated like 500, but 429 is not repeated. With
        // one, both are repeated only when the wait is 10 seconds or less.
        if (s == 500 || s == 502 || s == 504 || (s == 503 && !first.retry_after)) {
            delay = k.retry_delay;
        } else if ((s == 429 || s == 503) && first.retry_after && *first.retry_after <= 10) {
            // The server's wait can lengthen the client's own delay but never shorten it.
            delay = std::max<Duration>(k.retry_delay, std::chrono::seconds(*first.retry_after));
        }
    }
    // The pause and a margin must still fit. With a timeout of 15 s, a failure after 2 s, a delay
    // of 3 s and a margin of 1 s, 6 is within 15 and the second attempt gets about 10 s. A first
    // attempt that used up the whole timeout is not repeated.
    if (delay && clock->now() - start + *delay + k.retry_margin <= timeout) {
        pause(*delay);
        // Measured again after the pause, so a sleep that overran is taken off the second attempt.
        const Duration left = std::max(Duration::zero(), timeout - (clock->now() - start));
        return send_audio(k, k.endpoint, std::move(wav), "audio/wav", left, extra, ordliste).outcome;
    }
    if (first.retry_after)
        platform::log::info(kKlientTarget, "sky: {}, retry-after {} s, no retry", e.kode(), *first.retry_after);
    return first.outcome;
}

std::expected<TakeAnswer, SkyFeil> post_wav(const SkyKlient& k, std::string wav, Duration timeout,
                                            const std::optional<std::string>& niva,
                                            const std::optional<std::string>& ordliste) {
    Headers extra;
    if (niva) extra.emplace_back("x-vokra-niva", *niva);
    return send_with_retry(k, std::move(wav), timeout, extra, ordliste);
}

// Returns the body of a 200 answer unparsed; the caller reads it. `purpose` selects both the
// address check and the client, so the two always agree.
std::expected<std::string, SkyFeil> post_json(const SkyKlient& k, std::string_view path,
                                              std::optional<std::string> body, Duration timeout, bool get,
                                              net::NetPurpose purpose) {
    const std::string url = endpoint_url(k.endpoint, path);
    auto u = net::Url::parse(url);
    if (!u || !net::check_url(purpose, *u)) return std::unexpected(SkyFeil::of(SkyFeil::Kind::Adresse));
    net::Request req;
    req.method = get ? "GET" : "POST";
    req.url = url;
    req.headers.emplace_back("Authorization", "Bearer " + k.token);
    if (body) {
        req.headers.emplace_back("content-type", "application/json");
        req.body = std::move(*body);
    }
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    auto r = net::client(purpose, *u).send(std::move(req));
    if (!r) return std::unexpected(transport(r.error()));
    if (r->status == 200) return std::move(r->body);
    // A 502 or 504 can come from a gateway in front of the server. Only a JSON object with a
    // string `feil` keeps its `http_` code; an HTML error page, for example, becomes `nett`.
    if (r->status == 502 || r->status == 504) {
        auto v = strict_json::parse(r->body, strict());
        const bool own = v && v->is_object() && v->contains("feil") && (*v)["feil"].is_string();
        if (!own) return std::unexpected(SkyFeil::of(SkyFeil::Kind::Nett));
    }
    return std::unexpected(SkyFeil::http(static_cast<std::uint16_t>(r->status)));
}

// Hands back any HTTP status with its body, so callers must check the status themselves; errors
// here mean that no complete answer was received. `body` is sent only with POST and ignored for
// other methods.
std::expected<RawAnswer, SkyFeil> raw_request(const SkyKlient& k, std::string_view method, std::string_view path,
                                              std::string body, const Headers& extra, Duration timeout,
                                              const platform::CancellationToken* stop) {
    const std::string url = endpoint_url(k.endpoint, path);
    auto u = net::Url::parse(url);
    if (!u || !net::check_url(net::NetPurpose::Dictation, *u)) return std::unexpected(SkyFeil::of(SkyFeil::Kind::Adresse));
    net::Request req;
    req.method = std::string(method);
    req.url = url;
    req.headers.emplace_back("Authorization", "Bearer " + k.token);
    if (method == "POST") {
        req.headers.emplace_back("content-type", "application/octet-stream");
        req.body = std::move(body);
    }
    for (const auto& h : extra) req.headers.push_back(h);
    // One fixed point in time for opening the stream and reading every piece, so a slow trickle of
    // pieces cannot extend the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto client = net::dictation_client(*u);
    // With nothing to cancel, a plain blocking request is enough. The streamed branch below exists
    // so that `stop` can be passed along.
    if (!stop) {
        req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
        auto r = client.send(std::move(req));
        if (!r) return std::unexpected(transport(r.error()));
        return RawAnswer{static_cast<std::uint16_t>(r->status), std::move(r->body)};
    }
    auto s = net::Stream::open(client, std::move(req), *stop, deadline);
    auto fail = [](const auto& err) -> SkyFeil {
        using E = std::decay_t<decltype(err)>;
        if constexpr (std::is_same_v<E, net::TimedOut>) return SkyFeil::of(SkyFeil::Kind::Tidsavbrudd);
        else if constexpr (std::is_same_v<E, net::HttpError>) return transport(err);
        else return SkyFeil::of(SkyFeil::Kind::Nett);
    };
    if (!s) return std::unexpected(std::visit(fail, s.error()));
    RawAnswer a{static_cast<std::uint16_t>(s->head().status), {}};
    for (;;) {
        auto piece = s->next(deadline);
        if (auto* p = std::get_if<net::StreamPiece>(&piece)) {
            // Checked before appending, so the collected body never grows past the limit; an
            // answer of exactly the limit is accepted.
            if (a.body.size() + p->bytes.size() > client.config().answer_limit) {
                platform::log::warn(kKlientTarget, "sky: an answer of more than {} bytes was refused",
                                    client.config().answer_limit);
                return std::unexpected(SkyFeil::of(SkyFeil::Kind::Format));
            }
            a.body.append(p->bytes);
            continue;
        }
        if (std::holds_alternative<net::StreamEnd>(piece)) return a;
        if (auto* e = std::get_if<net::HttpError>(&piece)) return std::unexpected(transport(*e));
        if (std::holds_alternative<net::TimedOut>(piece)) return std::unexpected(SkyFeil::of(SkyFeil::Kind::Tidsavbrudd));
        return std::unexpected(SkyFeil::of(SkyFeil::Kind::Nett));
    }
}

std::expected<TakeAnswer, SkyFeil> send_part(const SkyKlient& k, std::string wav, Duration timeout,
                                             const std::optional<std::string>& ordliste) {
    // The mode header is the only difference from `post_wav` without a level; retries and timeout
    // work the same.
    return send_with_retry(k, std::move(wav), timeout, {{"x-vokra-modus", "mote"}}, ordliste);
}
std::expected<TakeAnswer, SkyFeil> send_part_blocking(const SkyKlient& k, std::string wav, Duration timeout,
                                                      const std::optional<std::string>& ordliste) {
    return send_part(k, std::move(wav), timeout, ordliste);
}

// Requires the object `referat` and copies it without looking inside. The other fields may be
// missing or null, but a wrong type in one of them fails the whole answer.
std::expected<RaaRef, SkyFeil> read_raa_ref(std::string_view body) {
    const auto bad = std::unexpected(SkyFeil::of(SkyFeil::Kind::Format));
    auto v = strict_json::parse(body, strict());
    if (!v || !v->is_object()) return bad;
    auto r = v->find("referat");
    if (r == v->end() || !r->is_object()) return bad;
    RaaRef out;
    out.referat = *r;
    for (const char* key : {"inn", "ut"}) {
        auto it = v->find(key);
        if (it == v->end() || it->is_null()) continue;
        // Accepts non-negative integers only: 12 passes, while -1 and 12.5 are refused.
        if (!it->is_number_unsigned()) return bad;
        (std::string_view(key) == "inn" ? out.inn : out.ut) = it->get<std::uint64_t>();
    }
    if (auto p = v->find("prompt"); p != v->end() && !p->is_null()) {
        if (!p->is_string()) return bad;
        out.prompt = p->get<std::string>();
    }
    return out;
}

std::expected<RaaRef, SkyFeil> referat(const SkyKlient& k, std::string_view transcript) {
    // The transcript is escaped by the JSON library. The `replace` handler turns invalid UTF-8
    // into replacement characters, where the default would throw.
    std::string body = "{\"tekst\":" +
                       nlohmann::json(std::string(transcript)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
    auto r = post_json(k, "/v1/referat", std::move(body), std::chrono::seconds(200), false,
                       net::NetPurpose::MeetingNotes);
    if (!r) return std::unexpected(r.error());
    return read_raa_ref(*r);
}
std::expected<RaaRef, SkyFeil> referat_blocking(const SkyKlient& k, std::string_view transcript) {
    return referat(k, transcript);
}

// The question goes out exactly as given, so it must already be valid JSON, and the answer comes
// back as unparsed text.
std::expected<std::string, SkyFeil> moter_sporsmal(const SkyKlient& k, std::string question_json) {
    return post_json(k, "/v1/moter/sporsmal", std::move(question_json), std::chrono::seconds(85), false,
                     net::NetPurpose::MeetingNotes);
}

}  // namespace klient

Duration request_timeout(double seconds) {
    // Written as a negated test so that NaN, which fails every comparison, becomes 0 along with
    // negative lengths. A recording of 60 seconds then gets 12 + 12 = 24 seconds.
    if (!(seconds > 0)) seconds = 0;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(12.0 + 0.2 * seconds));
}

std::string pcm16(const float* s, std::size_t n) {
    std::string out(n * 2, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        float x = s[i];
        // Must come before the clamp, which lets NaN through to a rounding call that has no
        // defined result for it.
        if (std::isnan(x)) x = 0;
        x = std::clamp(x, -1.0f, 1.0f);
        // Scaling by 32767 keeps both ends in range: 1 gives 32767 and -1 gives -32767. A sample
        // of 0.5 gives 16383.5, rounded to 16384 and stored low byte first as 00 40.
        const auto v = static_cast<std::int16_t>(std::lround(static_cast<double>(x) * 32767.0));
        out[2 * i] = static_cast<char>(v & 0xff);
        out[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    return out;
}

// Puts a 44-byte header before the samples, which must already be mono at 16 kHz, since nothing is
// resampled here.
std::string wav_bytes(const float* s, std::size_t n) {
    std::string data = pcm16(s, n);
    std::string h;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](std::uint16_t v) {
        h += static_cast<char>(v & 0xff);
        h += static_cast<char>(v >> 8);
    };
    h += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 16000 samples make 32000 data bytes, a size
    // field of 32036 and 32044 bytes in all.
    u32(static_cast<std::uint32_t>(36 + data.size()));
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    // Bytes per second: 16000 samples of 2 bytes on one channel.
    u32(32000);
    u16(2);
    u16(16);
    h += "data";
    u32(static_cast<std::uint32_t>(data.size()));
    return h + data;
}

// Packs the words, in their given order, into a base64 JSON array of at most 200 entries. Gives
// none when no word is usable, so the header is left out.
std::optional<std::string> ordliste_header(const std::vector<std::string>& words) {
    std::vector<std::string> taken;
    // Counts the two brackets. Each word then adds its JSON form and a comma, so "hei" brings the
    // count to 2 + 5 + 1 = 8.
    std::size_t length = 2;
    for (const auto& w : words) {
        if (taken.size() >= 200) break;
        std::string t(sorvi_text::trim(w));
        // Unusable words are skipped without ending the list. Duplicates are compared after
        // trimming and with case kept.
        if (t.empty() || t.find_first_of("\r\n") != std::string::npos || sorvi_text::char_count(t) > 200) continue;
        if (std::find(taken.begin(), taken.end(), t) != taken.end()) continue;
        const std::string js = nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Stops at the first word that does not fit, even if a later, shorter one would. The limit
        // applies to the JSON; base64 adds about a third.
        if (length + js.size() + 1 > 8192) break;
        length += js.size() + 1;
        taken.push_back(std::move(t));
    }
    if (taken.empty()) return std::nullopt;
    std::string arr = "[";
    for (std::size_t i = 0; i < taken.size(); ++i)
        arr += (i ? "," : "") + nlohmann::json(taken[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    arr += "]";
    // The JSON keeps letters such as "ø" as raw UTF-8, and base64 makes the header value plain
    // ASCII.
    return base64(arr);
}

}  // namespace sorvi::sky
