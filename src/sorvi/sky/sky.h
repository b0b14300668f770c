#pragma once
// Cloud dictation of a take and the «Sky» status card.
//
// dictate() decides, at key-up, whether the product's API server writes the
// take: a streamed session is finished with the unsent tail, else the take
// is uploaded whole (in pieces of at most 600 s, cut in their quietest
// 200 ms between 510 and 540 s), each piece through the local post-pass.
// On any failure the Mac's own model writes the take and the page hears
// why ("sorvi-sky-reserve" or the card "sorvi-sky-kort").
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/strict.h"
#include "sorvi/sky/app.h"
#include "sorvi/sky/klient.h"

namespace sorvi::sky {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::sky";
inline constexpr std::string_view kCardEvent = "sorvi-sky-kort";
inline constexpr std::string_view kReserveEvent = "sorvi-sky-reserve";

// ---- status card ----
bool lokal_klar(const SkyApp& app);

struct SkyStatus {
    // Dictations go to Sky now.
    bool i_bruk = false;
    // The Mac has its own speech model (it writes when Sky cannot).
    bool lokal_klar = false;
    // The switch as the user set it; none: not chosen.
    std::optional<bool> valgt;
    bool operator==(const SkyStatus&) const = default;
};
STRICT_JSON_RECORD(SkyStatus, SJ_FIELD(i_bruk), SJ_FIELD(lokal_klar), SJ_FIELD(valgt))
SkyStatus sorvi_sky_status(const SkyApp& app);

void emit_sky_kort(const SkyApp& app, const std::string& grunn, bool skrevet);
void after_take(const SkyApp& app, const SkyFeil& feil, bool lokal_klar);
void report_silent_take(const SkyApp& app);
// The reason of the last card sent with `skrevet` false, taken out.
std::optional<std::string> take_last_card();

// ---- one take ----
struct DictationText {
    std::string text;
    std::string raw;
    std::vector<std::string> segments;  // none from the cloud
    std::string language = "no";
    int flag = 0;
    std::string figures;
    int app_kind = 5;
};
// The account's access token for a take, renewed when due (waiting at
// most 4 s); none without an account or while the account is being deleted.
std::optional<std::string> take_token(konto::Konto* konto);
// Nothing: the local model writes the take.
std::optional<DictationText> dictate(const SkyApp& app, const std::vector<float>& samples);

// Consecutive ranges [begin, end) of the take's samples.
std::vector<std::pair<std::size_t, std::size_t>> split_long_take(const std::vector<float>& samples);

// Nothing for a take under 0.3 s; "for_lang" over 600 s.
std::expected<std::optional<TakeAnswer>, SkyFeil> transcribe_file(const SkyKlient& k, const std::vector<float>& samples,
                                                                   const std::optional<std::string>& niva,
                                                                   const std::optional<std::string>& ordliste);
std::expected<TakeAnswer, SkyFeil> upload_piece(const SkyKlient& k, std::string wav,
                                                const std::optional<std::string>& ordliste,
                                                const std::optional<std::string>& niva, Duration timeout);

}  // namespace sorvi::sky
