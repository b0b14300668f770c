#pragma once
// The client of the product's API server: the server address setting made
// into the dictation endpoint, authenticated uploads of audio (whole WAV
// takes, raw PCM) and JSON, the reading of its answers, the one retry of an
// upload, and one error type, SkyFeil, with a short stable code.
//
// Every call blocks its thread (the HTTP client is blocking): callers on the
// runtime run them on its blocking pool. Waits (the retry delay) go through
// the process clock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/cancellation.h"
#include "sorvi/net/policy.h"
#include "sorvi/sky/app.h"

namespace sorvi::sky {

inline constexpr std::string_view kKlientTarget = "orvik_app_lib::sorvi::sky::klient";

// The product API server's default base address (a build setting).
std::string_view standard_adresse();

struct SkyFeil {
    enum class Kind { IngenKonto, Adresse, ForLang, Tidsavbrudd, Nett, Http, Format };
    Kind kind = Kind::Nett;
    std::uint16_t status = 0;  // Http

    static SkyFeil of(Kind k) { return {k, 0}; }
    static SkyFeil http(std::uint16_t s) { return {Kind::Http, s}; }
    // "ingen_konto", "adresse", "for_lang", "tidsavbrudd", "nett",
    // "http_<status>", "format".
    std::string kode() const;
    bool operator==(const SkyFeil&) const = default;
};

enum class Kilde { Server, Horsel, Tom };

// A dictation endpoint's answer after a 200.
struct TakeAnswer {
    std::string text;
    Kilde kilde = Kilde::Server;
    std::optional<std::string> horsel{};
    bool operator==(const TakeAnswer&) const = default;
};
// The JSON of an answer ({"tekst", "kilde", "horsel"?}) read by the rules.
std::expected<TakeAnswer, SkyFeil> read_raa(std::string_view body);

using Headers = std::vector<std::pair<std::string, std::string>>;
using Duration = std::chrono::nanoseconds;

struct SkyKlient {
    std::string endpoint;  // .../v1/diktat
    std::string token;
    Duration retry_delay = std::chrono::milliseconds(300);
    Duration retry_margin = std::chrono::seconds(3);

    // The settings' address, then the token.
    static std::expected<SkyKlient, SkyFeil> create(const SkyApp& app, std::optional<std::string> token);
};

namespace klient {
// The dictation endpoint of an address setting; none when refused.
std::optional<std::string> dictation_url(const std::optional<std::string>& adresse);
// The address of `path` on the endpoint's server.
std::string endpoint_url(const std::string& endpoint, std::string_view path);

struct Attempt {
    std::expected<TakeAnswer, SkyFeil> outcome;
    std::optional<std::uint64_t> retry_after;  // seconds
};
Attempt send_audio(const SkyKlient& k, const std::string& url, std::string body, std::string_view content_type,
                   Duration timeout, const Headers& extra, const std::optional<std::string>& ordliste);
std::expected<TakeAnswer, SkyFeil> send_with_retry(const SkyKlient& k, std::string wav, Duration timeout,
                                                   const Headers& extra, const std::optional<std::string>& ordliste);
std::expected<TakeAnswer, SkyFeil> post_wav(const SkyKlient& k, std::string wav, Duration timeout,
                                            const std::optional<std::string>& niva,
                                            const std::optional<std::string>& ordliste);
// The answer body of a 200; the 502/504 gateway rule.
std::expected<std::string, SkyFeil> post_json(const SkyKlient& k, std::string_view path,
                                              std::optional<std::string> body, Duration timeout, bool get,
                                              net::NetPurpose purpose);

struct RawAnswer {
    std::uint16_t status = 0;
    std::string body;
};
// DELETE (no body) or POST (application/octet-stream) on the endpoint's
// server; any status comes back. A cancelled token cuts the request short
// (as Nett).
std::expected<RawAnswer, SkyFeil> raw_request(const SkyKlient& k, std::string_view method, std::string_view path,
                                              std::string body, const Headers& extra, Duration timeout,
                                              const platform::CancellationToken* stop = nullptr);

// ---- meeting, minutes and questions ----
std::expected<TakeAnswer, SkyFeil> send_part(const SkyKlient& k, std::string wav, Duration timeout,
                                             const std::optional<std::string>& ordliste);
std::expected<TakeAnswer, SkyFeil> send_part_blocking(const SkyKlient& k, std::string wav, Duration timeout,
                                                      const std::optional<std::string>& ordliste);
struct RaaRef {
    nlohmann::json referat;  // an object
    std::optional<std::uint64_t> inn, ut;
    std::optional<std::string> prompt;
};
std::expected<RaaRef, SkyFeil> read_raa_ref(std::string_view body);
std::expected<RaaRef, SkyFeil> referat(const SkyKlient& k, std::string_view transcript);
std::expected<RaaRef, SkyFeil> referat_blocking(const SkyKlient& k, std::string_view transcript);
std::expected<std::string, SkyFeil> moter_sporsmal(const SkyKlient& k, std::string question_json);
}  // namespace klient

// 12 s + 0.2 s per second of audio (negative and NaN count as 0).
Duration request_timeout(double seconds);
// Clamped to [-1, 1], times 32767, rounded half away from zero, 16-bit LE.
std::string pcm16(const float* samples, std::size_t n);
inline std::string pcm16(const std::vector<float>& s) { return pcm16(s.data(), s.size()); }
// A 44-byte header (PCM, mono, 16 kHz, 16-bit) and the pcm16 data.
std::string wav_bytes(const float* samples, std::size_t n);
inline std::string wav_bytes(const std::vector<float>& s) { return wav_bytes(s.data(), s.size()); }
// The word-list header value (base64 of a JSON array), none when empty.
std::optional<std::string> ordliste_header(const std::vector<std::string>& words);

}  // namespace sorvi::sky
