#pragma once
// The user's preferred languages as language tags ("nb-NO", "zh-Hant-TW"),
// most preferred first.
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/environment.h"

namespace platform::system {

class PreferredLanguages {
public:
    virtual ~PreferredLanguages() = default;
    virtual std::vector<std::string> preferred_languages() const = 0;
};

// Linux: the entries of LANGUAGE (a ":" list), then the message locale
// (LC_ALL, else LC_MESSAGES, else LANG). A "C" or "POSIX" locale gives no
// list, as gettext then ignores LANGUAGE too.
class EnvPreferredLanguages final : public PreferredLanguages {
public:
    explicit EnvPreferredLanguages(const Environment& env) : env_(env) {}
    std::vector<std::string> preferred_languages() const override;

private:
    const Environment& env_;
};

// Test double: a fixed list.
class FixedPreferredLanguages final : public PreferredLanguages {
public:
    explicit FixedPreferredLanguages(std::vector<std::string> tags) : tags_(std::move(tags)) {}
    std::vector<std::string> preferred_languages() const override { return tags_; }

private:
    std::vector<std::string> tags_;
};

// "zh_TW.UTF-8" -> "zh-TW", "sr_RS@latin" -> "sr-Latn-RS"; empty for the
// "C" and "POSIX" locales and for text that is no locale name.
std::string locale_to_tag(std::string_view locale);

}  // namespace platform::system
