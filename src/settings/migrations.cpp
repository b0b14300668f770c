/*
 * Repairs a loaded settings record in place, in two passes: one decides from the raw stored JSON,
 * the other from the record alone. The raw JSON is needed because the record has a value in every
 * field, so only the stored object shows whether a key was ever saved. Order matters in the first
 * pass, as later steps read what earlier ones settle: onboarding before spoken languages, those
 * before the Chinese script, and the device reset before the accelerator check. Both passes report
 * whether they changed something, which the caller uses to decide on a write.
 */
#include "settings/migrations.h"

#include <algorithm>

#include "platform/base/log.h"
#include "settings/defaults.h"

namespace settings {
namespace {
using strict_json::Value;
constexpr std::string_view kTarget = "orvik_app_lib::settings";

// The stored member, or null when `stored` is no object or lacks the key.
const Value* member(const Value& stored, std::string_view key) {
    if (!stored.is_object()) return nullptr;
    auto it = stored.find(key);
    return it == stored.end() ? nullptr : &*it;
}

// A key stored with the value null counts as present, since only a missing key gives a null
// pointer here.
bool lacks(const Value& stored, std::string_view key) { return member(stored, key) == nullptr; }

bool is_string(const Value* v, std::string_view text) {
    return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

bool contains(const std::vector<std::string>& list, std::string_view code) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

// Any stored value of the innermost key counts as a choice, whatever its type; a missing or
// non-object level on the way counts as none.
bool pill_choice_stored(const Value& stored) {
    const Value* sorvi = member(stored, "sorvi");
    const Value* pille = sorvi ? member(*sorvi, "pille") : nullptr;
    return pille && member(*pille, "valgt");
}

// Candidates run from the strongest hint to the weakest, because only the first three supported
// codes are kept. Duplicates are dropped after canonicalising, so two tags with the same code take
// one place. The result is never empty, as "en" is appended when absent, and holds at most four
// codes: three others plus "en".
std::vector<std::string> spoken_language_guess(const AppSettings& s, const Value& stored) {
    std::vector<std::string> candidates;
    if (s.selected_language != "auto") candidates.push_back(s.selected_language);
    const Value* stored_script = member(stored, "chinese_script");
    // A stored script hints at Chinese only when the selected language does not already imply a
    // script and the text is something other than "as_transcribed".
    if (!chinese_script_for_locale(s.selected_language) && stored_script && stored_script->is_string() &&
        !is_string(stored_script, "as_transcribed")) {
        candidates.push_back("zh");
    }
    candidates.push_back(s.app_language);
    for (const auto& tag : os_preferred_languages()) candidates.push_back(tag);

    std::vector<std::string> kept;
    for (const auto& c : candidates) {
        if (kept.size() == 3) break;
        std::string code = canonical_language_code(c);
        if (is_supported_language(code) && !contains(kept, code)) kept.push_back(std::move(code));
    }
    if (!contains(kept, "en")) kept.push_back("en");
    return kept;
}

// Settles which traditional script an undivided "traditional" meant. Cantonese among the spoken
// languages wins; otherwise the first system language with a traditional script decides, and
// Taiwan is the fallback. System languages giving Simplified, TraditionalHk and TraditionalTw in
// that order yield TraditionalHk.
ChineseScript traditional_script_for(const AppSettings& s) {
    if (contains(s.spoken_languages, "yue")) return ChineseScript::TraditionalHk;
    for (const auto& tag : os_preferred_languages()) {
        auto script = chinese_script_for_locale(tag);
        if (script == ChineseScript::TraditionalTw || script == ChineseScript::TraditionalHk) return *script;
    }
    return ChineseScript::TraditionalTw;
}

// The stored schema version; 0 when missing or not a whole number >= 0.
std::uint64_t stored_schema_version(const Value& stored) {
    // For example, 2 gives 2, while -1, 2.0 and the text "2" all give 0 and so count as the oldest
    // store.
    const Value* v = member(stored, "settings_schema_version");
    if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    return 0;
}

// Only whole numbers from 1 up count; 0, negative numbers, fractions and text do not.
bool is_old_device_index(const Value* v) {
    if (!v) return false;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>() >= 1;
    if (v->is_number_integer()) return v->get<std::int64_t>() >= 1;
    return false;
}

std::string_view api_format_debug_name(PostProcessApiFormat f) {
    return f == PostProcessApiFormat::Anthropic ? "Anthropic" : "OpenAi";
}

}  // namespace

bool apply_settings_migrations(AppSettings& s, const Value& stored) {
    bool changed = false;

    if (!pill_choice_stored(stored)) {
        s.sorvi.pille.alltid = true;
        changed = true;
    }
    if (lacks(stored, "onboarding_completed")) {
        // A store without this key that already names a model is taken as set up, so its user does
        // not go through onboarding again.
        s.onboarding_completed = !s.selected_model.empty();
        changed = true;
    }
    if (lacks(stored, "whats_new_last_seen_version")) {
        s.whats_new_last_seen_version.clear();
        changed = true;
    }
    if (lacks(stored, "shortcut_activation")) {
        // The older boolean is carried over only when it really is a boolean; otherwise the record
        // keeps the activation it was read with.
        const Value* ptt = member(stored, "push_to_talk");
        if (ptt && ptt->is_boolean()) {
            s.shortcut_activation = ptt->get<bool>() ? ShortcutActivation::PushToTalk : ShortcutActivation::Toggle;
            changed = true;
        }
    }
    // Must follow the onboarding step, which may just have set the flag, and precede the script
    // step, which rewrites "zh-Hans" and "zh-Hant" to "zh" and looks for Cantonese in this list.
    if (s.onboarding_completed && s.spoken_languages.empty()) {
        s.spoken_languages = spoken_language_guess(s, stored);
        changed = true;
    }

    const Value* stored_script = member(stored, "chinese_script");
    if (!stored_script) {
        // The script used to be part of the language code. "zh-Hant" becomes language "zh" with
        // script TraditionalTw; any other language, plain "zh" included, keeps its text as
        // transcribed.
        if (s.selected_language == "zh-Hans") {
            s.chinese_script = ChineseScript::Simplified;
            s.selected_language = "zh";
        } else if (s.selected_language == "zh-Hant") {
            s.chinese_script = ChineseScript::TraditionalTw;
            s.selected_language = "zh";
        } else {
            s.chinese_script = ChineseScript::AsTranscribed;
        }
        changed = true;
    } else if (is_string(stored_script, "traditional")) {
        s.chinese_script = traditional_script_for(s);
        changed = true;
    }

    const std::uint64_t version = stored_schema_version(stored);
    if (version == 0 && is_old_device_index(member(stored, "transcribe_gpu_device"))) {
        // No change is flagged here because version 0 also enters the next block, which flags it.
        s.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
    }
    // Stores of version 0 and 1 lose their device choice and are stamped with the current version,
    // so this runs once per store as long as the result is written back. Later versions keep their
    // device.
    if (version <= 1) {
        s.transcribe_gpu_device.reset();
        s.settings_schema_version = kCurrentSchemaVersion;
        changed = true;
    }
    // This check runs for every version. A version 1 store with Gpu and a device first loses the
    // device above and then ends here as Auto.
    if (s.transcribe_accelerator == TranscribeAcceleratorSetting::Gpu && !s.transcribe_gpu_device) {
        s.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
        changed = true;
    }

    if (lacks(stored, "overlay_style")) {
        s.overlay_style = is_string(member(stored, "overlay_position"), "none") ? OverlayStyle::NoOverlay
                                                                                 : OverlayStyle::Live;
        changed = true;
    }

    for (auto& [id, binding] : default_bindings()) {
        // A binding already in the record is left untouched, even if it differs from the default;
        // only missing ids are filled in.
        if (s.bindings.contains(id)) continue;
        platform::log::debug(kTarget, "Adding missing binding: {}", id);
        s.bindings.emplace(id, std::move(binding));
        changed = true;
    }
    return changed;
}

bool ensure_post_process_defaults(AppSettings& s) {
    const std::string builtin = "apple_intelligence";
    // Compared before the two fields are overwritten below, or the difference could no longer be
    // seen.
    bool changed = s.post_process_enabled || s.post_process_provider_id != builtin;
    const auto providers_before = s.post_process_providers.size();
    std::erase_if(s.post_process_providers, [&](const PostProcessProvider& p) { return p.id != builtin; });
    changed |= s.post_process_providers.size() != providers_before;
    changed |= std::erase_if(s.post_process_api_keys, [&](const auto& e) { return e.first != builtin; }) > 0;
    changed |= std::erase_if(s.post_process_models, [&](const auto& e) { return e.first != builtin; }) > 0;
    s.post_process_enabled = false;
    s.post_process_provider_id = builtin;

    for (const auto& p : default_post_process_providers()) {
        auto it = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                               [&](const PostProcessProvider& q) { return q.id == p.id; });
        if (it == s.post_process_providers.end()) {
            s.post_process_providers.push_back(p);
            changed = true;
        } else {
            // The built-in list decides this flag, so a stored value that differs does not survive
            // a load.
            if (it->supports_structured_output != p.supports_structured_output) {
                platform::log::debug(kTarget, "Updating supports_structured_output for provider '{}' from {} to {}",
                                     p.id, it->supports_structured_output, p.supports_structured_output);
                it->supports_structured_output = p.supports_structured_output;
                changed = true;
            }
            if (p.id != "custom" && it->api_format != p.api_format) {
                platform::log::debug(kTarget, "Updating api_format for provider '{}' from {} to {}", p.id,
                                     api_format_debug_name(it->api_format), api_format_debug_name(p.api_format));
                it->api_format = p.api_format;
                changed = true;
            }
        }
        // The store fills and saves API keys by walking these entries, so a provider needs one
        // even while its key is empty.
        if (!s.post_process_api_keys.contains(p.id)) {
            s.post_process_api_keys.emplace(p.id, "");
            changed = true;
        }
        const std::string default_model = p.id == builtin ? "Apple Intelligence" : "";
        auto model = s.post_process_models.find(p.id);
        if (model == s.post_process_models.end()) {
            s.post_process_models.emplace(p.id, default_model);
            // An empty model name is replaced only where a default exists; a model that is already
            // named stays.
            changed = true;
        } else if (model->second.empty() && !default_model.empty()) {
            model->second = default_model;
            changed = true;
        }
    }
    return changed;
}

}  // namespace settings
