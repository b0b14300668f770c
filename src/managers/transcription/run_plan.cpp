/*
 * Decides how a model is run and how its text is cleaned, from the settings, the model's abilities
 * and the vocabulary. resolve_language picks a language the model knows, and build_run_plan takes
 * it together with the terms from vocabulary_source and produces the engine options. After a run,
 * language_source says where the text's language came from. clean_options_for separately turns the
 * text settings and an app kind into the clean-up record. Nothing is cached here, so settings,
 * environment and overrides count as they are at each call.
 */
#include "managers/transcription/run_plan.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include "audio_toolkit/text.h"
#include "cli/headless.h"
#include "engine_supervisor/protocol.h"
#include "managers/transcription/app_kind.h"
#include "managers/transcription/host.h"
#include "platform/base/log.h"
#include "settings/app_settings.h"
#include "sorvi_text/near.h"
#include "sorvi_text/pipeline.h"
#include "sorvi_text/unicode.h"
#include "utils/env_flag.h"

namespace managers::transcription {

namespace {

constexpr std::string_view kManagerTarget = "orvik_app_lib::managers::transcription";

// "nb-NO" gives "nb". Without a separator the search returns npos and substr keeps the whole code;
// case is left as it is.
std::string_view primary(std::string_view code) { return code.substr(0, code.find_first_of("-_")); }

std::string debug_list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
    return out + "]";
}

// Rates how much a term gains from being in the prompt; higher goes first. Each bonus counts once:
// "Oslo S" gets 4 for the later capital, 2 for the space and 1 for the first capital, 7 in all,
// less 3 if both words are known.
int score(const std::string& term) {
    using namespace sorvi_text;
    const std::vector<char32_t> cs = chars_of(term);
    int s = 0;
    bool marked = false;
    // A capital counts only after the first character, so "Oslo" is not marked by it, while a
    // digit or a dot counts anywhere.
    for (std::size_t i = 0; i < cs.size(); ++i)
        marked = marked || (i > 0 && is_uppercase(cs[i])) || (cs[i] >= '0' && cs[i] <= '9') || cs[i] == '.';
    if (marked) s += 4;
    const std::string lower = to_lower(term);
    static constexpr std::string_view kForeign[] = {"ph", "th", "ck", "ch", "gh"};
    bool foreign = lower.find_first_of("cqwxz") != std::string::npos;
    for (auto pair : kForeign) foreign = foreign || lower.find(pair) != std::string::npos;
    if (foreign) s += 3;
    if (term.find(' ') != std::string::npos) s += 2;
    if (!cs.empty() && is_uppercase(cs.front())) s += 1;
    const auto words = split_whitespace(lower);
    // One unknown word is enough to avoid the deduction. The check for empty is needed because
    // all_of is true for an empty list.
    if (!words.empty() && std::all_of(words.begin(), words.end(), [](std::string_view w) { return near::is_known_word(w); }))
        s -= 3;
    return s;
}

}  // namespace

// Returns the list's own spelling, not the caller's. The first entry with the same primary part
// wins, so "nb-NO" finds "nb"; normalised codes are compared only when no entry matches that way.
std::optional<std::string> find_supported_language(std::string_view code, const std::vector<std::string>& languages) {
    for (const auto& l : languages)
        if (primary(l) == primary(code)) return l;
    const std::string normal = audio_toolkit::text::normalize_language_code(code);
    for (const auto& l : languages)
        if (audio_toolkit::text::normalize_language_code(l) == normal) return l;
    return std::nullopt;
}

// Case and region don't matter: "nb-NO" and "NN" pass, "en" doesn't. An empty selection and "auto"
// pass as well.
bool norwegian_gate(std::string_view selected_language) {
    const std::string l = sorvi_text::to_lower(selected_language);
    const std::string base = l.substr(0, l.find_first_of("-_"));
    return base.empty() || base == "no" || base == "nb" || base == "nn" || base == "auto";
}

// Tries in turn the selected language, the model's own detection, a single spoken language,
// English and the model's first language. A selected language the model lacks is thus given up for
// "auto" where detection exists. With no language list to check against, the selection is passed
// on unchecked.
std::string resolve_language(const settings::AppSettings& settings, const ModelSource& models,
                             std::string_view model_id) {
    const auto info = models.get_model_info(model_id);
    if (!info || info->supported_languages.empty()) return settings.selected_language;
    const auto& langs = info->supported_languages;
    if (settings.selected_language != "auto")
        if (auto l = find_supported_language(settings.selected_language, langs)) return *l;
    if (info->supports_language_detection) return "auto";
    // Two or more spoken languages give no clear answer and are skipped.
    if (settings.spoken_languages.size() == 1)
        if (auto l = find_supported_language(settings.spoken_languages.front(), langs)) return *l;
    for (const auto& l : langs)
        if (primary(l) == "en") return l;
    const std::string& first = langs.front();
    return first == "zh-Hans" || first == "zh-Hant" ? std::string("zh") : first;
}

// Both Chinese scripts become one "zh" at the place of the first: "en", "zh-Hans", "zh-Hant" gives
// "en", "zh".
std::vector<std::string> collapse_languages(const std::vector<std::string>& languages) {
    std::vector<std::string> out;
    for (const auto& l : languages) {
        std::string code = l == "zh-Hans" || l == "zh-Hant" ? std::string("zh") : l;
        if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
    }
    return out;
}

// Blank terms go, and of terms that differ only in case or outer spaces the first spelling stays:
// " Oslo " and "oslo" leave "Oslo".
std::vector<std::string> rank_prompt_terms(const std::vector<std::string>& terms) {
    struct Kept {
        std::string term;
        int score;
    };
    std::vector<Kept> kept;
    std::unordered_set<std::string> seen;
    for (const auto& t : terms) {
        const std::string_view trimmed = sorvi_text::trim(t);
        if (trimmed.empty()) continue;
        if (!seen.insert(sorvi_text::to_lower(trimmed)).second) continue;
        std::string term(trimmed);
        kept.push_back({term, score(term)});
    }
    // Stable, so terms with equal scores keep the order they came in, which decides who survives
    // the cap in build_run_plan.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.score > b.score; });
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (auto& k : kept) out.push_back(std::move(k.term));
    return out;
}

// None means no cap, while "0" caps the list to nothing. "+12" gives 12; "-3", "12x" and a number
// too big for 64 bits count as unset.
std::optional<std::uint64_t> prompt_terms_cap() {
    const auto raw = utils::env_text("SORVI_PROMPT_TERMS");
    if (!raw) return std::nullopt;
    std::string_view v = sorvi_text::trim(*raw);
    // from_chars doesn't accept a leading plus. Only one is removed, so "++5" fails the digit
    // check.
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

// An override replaces the host's terms, even with an empty list, but the custom words are added
// in both cases. Duplicates are left for rank_prompt_terms.
std::vector<std::string> vocabulary_source(const settings::AppSettings& settings, const TranscriptionHost& host) {
    std::vector<std::string> terms;
    if (auto o = cli::prompt_terms_override()) {
        terms = std::move(*o);
    } else if (host.vocabulary_terms) {
        terms = host.vocabulary_terms();
    }
    terms.insert(terms.end(), settings.custom_words.begin(), settings.custom_words.end());
    return terms;
}

RunPlan build_run_plan(const LoadedInfo& info, const settings::AppSettings& settings, std::string_view language,
                       const std::vector<std::string>& vocabulary) {
    RunPlan plan;
    plan.model_languages = info.capabilities.languages;
    platform::log::debug(kManagerTarget,
                         "taleverk model '{}' on '{}': initial_prompt={}, vocabulary={}, translate={}, languages={}",
                         settings.selected_model, info.backend, info.supports_initial_prompt,
                         info.supports_vocabulary, info.capabilities.supports_translate,
                         debug_list(plan.model_languages));
    // An exact comparison: a language the loaded model doesn't list in the same spelling is left
    // unset instead of being sent to the engine.
    if (language != "auto" &&
        std::find(plan.model_languages.begin(), plan.model_languages.end(), language) != plan.model_languages.end())
        plan.requested_language = std::string(language);
    // An unset language differs from "en", so speech in an unknown language is translated too;
    // only a language known to be English turns it off.
    plan.to_english = info.capabilities.supports_translate && settings.translate_to_english &&
                      plan.requested_language != std::optional<std::string>("en");

    RunOptions& o = plan.options;
    o.task = plan.to_english ? taleverk::Task::Translate : taleverk::Task::Transcribe;
    o.timestamps = taleverk::TimestampKind::Auto;
    o.language = plan.requested_language;
    if (plan.to_english) o.target_language = "en";
    std::vector<std::string> ranked = rank_prompt_terms(vocabulary);
    // Cut after ranking, so the lowest scores are lost: a cap of 10 on 25 terms keeps the best 10.
    if (auto cap = prompt_terms_cap(); cap && *cap < ranked.size()) ranked.resize(*cap);
    // Without vocabulary support the list stays empty, and the log line below shows 0 terms.
    if (info.supports_vocabulary) o.vocabulary = std::move(ranked);
    platform::log::debug(kManagerTarget, "taleverk run: task={}, language={}, vocabulary_terms={}",
                         plan.to_english ? "Translate" : "Transcribe", o.language.value_or("none"),
                         o.vocabulary.size());
    return plan;
}

// ---- language source ---------------------------------------------------

std::optional<std::string> LanguageSource::language() const {
    // Translated text gets no code here, just like an unknown source, so callers must look at kind
    // to tell them apart.
    switch (kind) {
        case Kind::UserSelected:
        case Kind::ModelConstrained:
        case Kind::ModelDetected:
        case Kind::TextDetected: return code;
        default: return std::nullopt;
    }
}

std::string LanguageSource::debug() const {
    switch (kind) {
        case Kind::UserSelected: return "UserSelected(\"" + code + "\")";
        case Kind::ModelConstrained: return "ModelConstrained(\"" + code + "\")";
        case Kind::ModelDetected: return "ModelDetected(\"" + code + "\")";
        case Kind::TextDetected: return "TextDetected(\"" + code + "\")";
        case Kind::TranslatedToEnglish: return "TranslatedToEnglish";
        case Kind::Unknown: break;
    }
    return "Unknown";
}

LanguageSource language_source(bool translate_to_english, const std::vector<std::string>& model_languages,
                               const std::optional<std::string>& chosen, std::string_view ran_with,
                               const std::optional<std::string>& reported) {
    using K = LanguageSource::Kind;
    if (translate_to_english) return {K::TranslatedToEnglish, {}};
    if (!chosen || chosen->empty() || *chosen == "auto") {
        // A model with a single language settles the matter before its report is looked at; with
        // several, a report that is missing, empty or "auto" gives Unknown.
        if (model_languages.size() == 1) return {K::ModelConstrained, model_languages.front()};
        if (!reported || reported->empty() || *reported == "auto") return {K::Unknown, {}};
        return {K::ModelDetected, *reported};
    }
    using audio_toolkit::text::normalize_language_code;
    // Normalised on both sides, so a mere difference in spelling doesn't count as another
    // language.
    if (ran_with == "auto" || normalize_language_code(ran_with) != normalize_language_code(*chosen))
        return {K::ModelConstrained, *chosen};
    return {K::UserSelected, *chosen};
}

// ---- clean-up options ----------------------------------------------------

sorvi::text_settings::TextSettings builtin_text_settings() {
    sorvi::text_settings::TextSettings t;
    t.per_category = {};
    t.per_category.ki_og_terminal = {};
    t.message_layout = {};
    t.format = {};
    t.format.group_four_digits = true;
    t.format.small_numbers_as_words = true;
    return t;
}

// Per-app values come from the resolved row, the rest straight from the settings.
// small_numbers_as_words is one of the row's, so it can differ between apps while
// group_four_digits cannot.
CleanOptions clean_options_for(const sorvi::text_settings::TextSettings& t, AppKind kind) {
    using namespace sorvi::text_settings;
    const ResolvedRow row = resolve_row(t, kind);
    const bool layout = message_layout_on(t, kind);
    CleanOptions o;
    o.nynorsk = t.skriftform == Skriftform::Nynorsk;
    o.percent_as_word = t.format.percent == PercentFormat::Word;
    o.time_colon = t.format.time == TimeFormat::Colon;
    o.phone_three_two_three = t.format.phone == PhoneFormat::ThreeTwoThree;
    o.group_four_digits = t.format.group_four_digits;
    o.small_numbers_as_words = row.small_numbers_as_words;
    o.forget_command = t.format.forget_command;
    o.chat_lowercase = t.format.chat_lowercase;
    o.message_layout = kind == AppKind::ki_og_terminal ? 0 : layout;
    // The enumerator's number is passed on as it is, so reordering that enum would change the
    // clean-up; the same goes for level below.
    o.money_style = static_cast<std::uint8_t>(t.format.money);
    o.spoken_bokmal_forms = t.bokmalsform == Bokmalsform::SomDuSnakker;
    switch (row.style) {
        case TextStyle::Formell: o.style = 0; break;
        case TextStyle::Noytral: o.style = 1; break;
        // Both informal styles end up as 2, so style alone no longer tells them apart.
        case TextStyle::Uformell:
        case TextStyle::HeltUformell: o.style = 2; break;
    }
    o.level = static_cast<std::uint8_t>(row.level);
    // For epost, layout on gives 1 and off gives 4; for meldinger and jobbchat on gives 4 and off
    // gives 2. The other kinds have a fixed value.
    switch (kind) {
        case AppKind::ki_og_terminal: o.layout_kind = 0; break;
        case AppKind::epost: o.layout_kind = layout ? 1 : 4; break;
        case AppKind::meldinger:
        case AppKind::jobbchat: o.layout_kind = layout ? 4 : 2; break;
        case AppKind::dokument: o.layout_kind = 3; break;
        case AppKind::annet: o.layout_kind = 4; break;
    }
    return o;
}

CleanOptions TextCleanupOptions::from_current_settings(const TranscriptionHost& host) {
    // A host without a settings function gets the built-in record; the app kind is asked anew on
    // each call.
    const auto text = host.settings ? host.settings().sorvi.text : builtin_text_settings();
    return clean_options_for(text, current_app_kind());
}

}  // namespace managers::transcription
