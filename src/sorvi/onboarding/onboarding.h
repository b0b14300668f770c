#pragma once
// The two onboarding questions (where the user heard of Vokra, and consent
// to news e-mails). Nothing is kept here: every call asks the back end's
// "epostreise" function with the signed-in account's token and relays the
// flags it answers with.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_frame/services.h"
#include "json/strict.h"
#include "sorvi/konto/konto.h"

namespace sorvi::onboarding {

struct KanalStatus {
    bool vis = false;
};
STRICT_JSON_RECORD(KanalStatus, SJ_FIELD(vis).required())
struct KanalLagret {
    bool lagret = false;
};
STRICT_JSON_RECORD(KanalLagret, SJ_FIELD(lagret).required())
struct SamtykkeLagret {
    bool nyheter = false;
    bool reservert = false;
};
STRICT_JSON_RECORD(SamtykkeLagret, SJ_FIELD(nyheter).required(), SJ_FIELD(reservert).required())
struct NyheterStatus {
    bool vis = false;
    bool nyheter = false;
    bool reservert = false;
    bool spurt = false;
    bool sporsmal = false;
};
STRICT_JSON_RECORD(NyheterStatus, SJ_FIELD(vis).required(), SJ_FIELD(nyheter), SJ_FIELD(reservert), SJ_FIELD(spurt),
                   SJ_FIELD(sporsmal))

// The platform the answers come from, and the consent text they refer to.
inline constexpr std::string_view kFlate = "linux";
inline constexpr std::string_view kSamtykkeTekst = "nyheter-2026-11-21";

// The project address joined with "/functions/v1/epostreise/" and `call`.
std::string epostreise_url(const sorvi::konto::Konto& k, std::string_view call);

// The signed-in account's access token, renewed first when it has none or
// it is due (blocking); none when signed out or no token can be had.
std::optional<std::string> current_token(sorvi::konto::Konto* k);

// None answers null.
std::optional<KanalStatus> sorvi_kanal(sorvi::konto::Konto* k);
// "signed_out", "network", "server".
std::expected<KanalLagret, std::string> sorvi_kanal_svar(sorvi::konto::Konto* k, tjenester::KanalSvar svar);
// "internal", "signed_out", "network", "server".
std::expected<SamtykkeLagret, std::string> sorvi_epost_samtykke(sorvi::konto::Konto* k, tjenester::SamtykkeSvar svar,
                                                                tjenester::SamtykkeKilde kilde);
// Signed out: an anonymous request, whose answer fills `vis` only.
std::optional<NyheterStatus> sorvi_nyheter(sorvi::konto::Konto* k);

}  // namespace sorvi::onboarding
