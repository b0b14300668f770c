#pragma once
// The settings of a fresh install, and the small language functions that the
// defaults, the migrations and the start-up share.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/preferred_languages.h"
#include "settings/app_settings.h"

namespace settings {

// The record of a fresh install: the per-field defaults plus the three
// default bindings, the built-in post-processing entries, the program's
// version and the Chinese script of the system's preferred languages.
AppSettings get_default_settings();

// The three default bindings by id: "transcribe", "transcribe_with_post_process", "cancel".
std::map<std::string, ShortcutBinding> default_bindings();
// The dictation key suggested to a desktop that binds the program's actions
// itself (the shortcuts portal of a Wayland session): right Ctrl held alone
// is no combination a desktop binds.
inline constexpr const char* kDesktopDictationKey = "alt+shift+d";

// The Chinese script a locale tag implies ("zh-Hant-TW" -> traditional_tw), or
// none when the tag is not Chinese.
std::optional<ChineseScript> chinese_script_for_locale(std::string_view tag);

// ASCII lower-case, the part before the first '-' or '_', and the legacy
// codes no -> nb, tl -> fil, iw -> he, jw -> jv.
std::string canonical_language_code(std::string_view code);

// Whether a speech model of the catalogue supports the canonical code.
bool is_supported_language(std::string_view canonical_code);

// The user's preferred languages as tags ("nb-NO", "zh-Hant-TW"), in order;
// read once per process.
std::vector<std::string> os_preferred_languages();

// Where the language facts come from: the operating system's preferred
// languages and the `languages` of every speech ("asr") model of the
// embedded catalogue.
class LanguageSource {
public:
    virtual ~LanguageSource() = default;
    virtual std::vector<std::string> preferred_languages() = 0;
    virtual std::vector<std::string> catalogue_asr_languages() = 0;
};

// The platform's preferred languages, and the speech models' languages as
// given (none until the model catalogue is built in).
class SystemLanguageSource final : public LanguageSource {
public:
    explicit SystemLanguageSource(std::shared_ptr<const platform::system::PreferredLanguages> system,
                                  std::vector<std::string> catalogue_asr = {});
    std::vector<std::string> preferred_languages() override;
    std::vector<std::string> catalogue_asr_languages() override;

private:
    std::shared_ptr<const platform::system::PreferredLanguages> system_;
    std::vector<std::string> catalogue_asr_;
};

// Replaces the source; the once-built lists are built again from it at their
// next use. Without one (or given null) the source is a SystemLanguageSource
// over the process environment, with no supported language.
void install_language_source(std::shared_ptr<LanguageSource> source);

}  // namespace settings
