/*
 * Asks CLD2 for the likeliest languages of a text and answers with the first one the caller
 * accepts. The caller's codes and CLD2's answers both pass through the same normalisation, so "iw"
 * in a list matches Hebrew reported under either code. The identifier keeps no state between
 * calls, and one static instance serves the whole process.
 */
#include "audio_toolkit/language_id.h"

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include "audio_toolkit/text.h"

namespace audio_toolkit::text {
namespace {

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The primary subtag, lower-cased, with the old codes read as today's.
std::string primary(std::string_view code) { return lower_ascii(normalize_language_code(code)); }

bool known(const std::string& code) {
    // CLD2 knows Norwegian Bokmål as "no".
    const std::string name = code == "nb" ? "no" : code;
    const CLD2::Language lang = CLD2::GetLanguageFromName(name.c_str());
    if (lang == CLD2::UNKNOWN_LANGUAGE || lang == CLD2::TG_UNKNOWN_LANGUAGE) return false;
    // The lookup falls back to a default for names it cannot read: only a
    // code that names its language back counts.
    return primary(CLD2::LanguageCode(lang)) == (code == "nb" ? "nb" : code);
}

class Cld2Identifier final : public LanguageIdentifier {
public:
    std::optional<std::string> identify(std::string_view text,
                                        const std::vector<std::string>& allowed) const override {
        std::vector<std::string> codes;
        for (const std::string& a : allowed) {
            std::string p = primary(a);
            if (known(p)) codes.push_back(std::move(p));
        }
        // Without this return, a list made up only of codes CLD2 does not know would look like an
        // empty list below and allow every language.
        if (!allowed.empty() && codes.empty()) return std::nullopt;

        // No hint of any kind is given, so the text alone decides.
        CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
        CLD2::Language top[3];
        int percent[3];
        double score[3];
        int text_bytes = 0, valid_prefix = 0;
        bool reliable = false;
        CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true, &hints, 0, top,
                                                percent, score, nullptr, &text_bytes, &reliable, &valid_prefix);
        // CLD2 reports how many leading bytes are valid UTF-8. A shorter prefix than the text
        // means a broken sequence, and then no language is named.
        if (valid_prefix != static_cast<int>(text.size()) || text_bytes <= 0) return std::nullopt;
        for (int i = 0; i < 3; ++i) {
            // CLD2 orders its three guesses by share of the text and fills spare slots with the
            // unknown language.
            if (top[i] == CLD2::UNKNOWN_LANGUAGE || top[i] == CLD2::TG_UNKNOWN_LANGUAGE || percent[i] <= 0) continue;
            const std::string code = primary(CLD2::LanguageCode(top[i]));
            // An empty list here can only mean that the caller passed none, so the top known guess
            // wins.
            if (codes.empty()) return code;
            for (const std::string& c : codes)
                if (c == code) return code;
        }
        return std::nullopt;
    }
};

}  // namespace

const LanguageIdentifier& cld2_identifier() {
    static const Cld2Identifier identifier;
    return identifier;
}

}  // namespace audio_toolkit::text
