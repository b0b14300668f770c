#include "user_errors/user_errors.h"

#include <array>
#include <fmt/format.h>

#include "utils/text.h"

namespace user_errors {
namespace {

struct BindingName {
    std::string_view id, en, nb;
};
constexpr std::array<BindingName, 3> kBindings{{
    {"transcribe", "dictation", "diktering"},
    {"transcribe_with_post_process", "dictation with post-processing", "diktering med etterbehandling"},
    {"cancel", "cancel", "avbryt"},
}};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_norwegian(std::string_view lang) {
    if (lang.size() < 2) return false;
    const std::string head{ascii_lower(lang[0]), ascii_lower(lang[1])};
    return head == "nb" || head == "no" || head == "nn";
}

std::string engine_error_text(std::string_view lang, std::string_view error, std::string_view app_name) {
    const bool nb = is_norwegian(lang);
    if (error.find("was updated or moved while it was running") != std::string_view::npos)
        return nb ? fmt::format("{} er oppdatert. Start på nytt for å bruke den nye versjonen.", app_name)
                  : fmt::format("{} was updated. Restart to use the new version.", app_name);
    return nb ? fmt::format("Prøv igjen. Skjer det igjen, start {} på nytt.", app_name)
              : fmt::format("Try again. If it happens again, restart {}.", app_name);
}

std::string shortcut_error_text(std::string_view lang, std::string_view error) {
    const bool nb = is_norwegian(lang);
    constexpr std::string_view used = " is already used by ";
    if (auto at = error.find(used); at != std::string_view::npos) {
        const std::string_view holder = utils::trim(error.substr(at + used.size()));
        std::string_view name = nb ? "noe annet" : "something else";
        for (const auto& b : kBindings)
            if (b.id == holder) name = nb ? b.nb : b.en;
        return nb ? fmt::format("tastene brukes allerede til {}.", name)
                  : fmt::format("those keys are already used for {}.", name);
    }
    if (error.find("cannot be empty") != std::string_view::npos)
        return nb ? "trykk tastene du vil bruke." : "press the keys you want to use.";
    return nb ? "macOS godtok ikke de tastene. Prøv en annen kombinasjon."
              : "macOS did not accept those keys. Try another combination.";
}

}  // namespace user_errors
