#include "platform/system/preferred_languages.h"

#include <algorithm>

namespace platform::system {
namespace {

bool all_of(std::string_view s, bool (*ok)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), ok); }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool alnum(char c) { return alpha(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::string locale_to_tag(std::string_view locale) {
    if (locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.")) return {};
    std::string_view modifier;
    if (auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at + 1);
        locale = locale.substr(0, at);
    }
    locale = locale.substr(0, locale.find('.'));
    std::string_view lang = locale, territory;
    if (auto us = locale.find('_'); us != std::string_view::npos) {
        lang = locale.substr(0, us);
        territory = locale.substr(us + 1);
    }
    if (!all_of(lang, alpha) || lang.size() > 8) return {};
    std::string tag(lang);
    if (modifier == "latin") tag += "-Latn";
    if (modifier == "cyrillic") tag += "-Cyrl";
    if (all_of(territory, alnum)) {
        tag += "-";
        tag += territory;
    }
    return tag;
}

std::vector<std::string> EnvPreferredLanguages::preferred_languages() const {
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto v = env_.get(name); v && !v->empty()) {
            locale = *v;
            break;
        }
    }
    const std::string own = locale_to_tag(locale);
    if (own.empty()) return {};

    std::vector<std::string> tags;
    auto add = [&](std::string tag) {
        if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    };
    if (auto list = env_.get("LANGUAGE")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            add(locale_to_tag(rest.substr(0, colon)));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    add(own);
    return tags;
}

}  // namespace platform::system
