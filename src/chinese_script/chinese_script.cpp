/*
 * Converts transcript text between Chinese scripts through OpenCC, creating converters lazily and
 * falling back to the unchanged text when one cannot be made or used. The chosen script and the
 * Cantonese flag select a configuration index, get() builds that slot once through the factory,
 * and the slot's converter does the work. The free convert function shares one static Converters
 * across the process.
 */
#include "chinese_script/chinese_script.h"

#include <opencc/opencc.h>

#include "platform/base/log.h"

namespace chinese_script {
namespace {

constexpr std::string_view kTarget = "orvik_app_lib::chinese_script";
// The order must match the Config enum below, and the count must match the four slots in
// Converters.
constexpr std::array<std::string_view, 4> kConfigs{"s2tw.json", "s2hk.json", "hk2s.json", "tw2sp.json"};
enum Config : std::size_t { S2TW, S2HK, HK2S, TW2SP };

class OpenccConverter final : public Converter {
public:
    explicit OpenccConverter(opencc_t handle) : handle_(handle) {}
    ~OpenccConverter() override { opencc_close(handle_); }
    std::string convert(std::string_view text) const override {
        char* out = opencc_convert_utf8(handle_, text.data(), text.size());
        if (!out) return std::string(text);
        std::string result(out);
        opencc_convert_utf8_free(out);
        return result;
    }

private:
    opencc_t handle_;
};

}  // namespace

LanguageKind language_kind(std::string_view code) {
    // Without a hyphen find returns npos and the whole code is kept. "zh-Hant-TW" becomes "zh",
    // while "zh_TW" stays whole and is NotChinese.
    std::string primary(code.substr(0, code.find('-')));
    for (char& c : primary)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (primary == "zh") return LanguageKind::Mandarin;
    if (primary == "yue") return LanguageKind::Cantonese;
    return LanguageKind::NotChinese;
}

std::expected<std::unique_ptr<Converter>, std::string> open_opencc(std::string_view config) {
    opencc_t handle = opencc_open(std::string(config).c_str());
    // OpenCC signals a failed open with -1 cast to the handle type, so a null test would miss it.
    if (handle == reinterpret_cast<opencc_t>(-1)) {
        const char* err = opencc_error();
        return std::unexpected(std::string(err ? err : "unknown error"));
    }
    return std::make_unique<OpenccConverter>(handle);
}

const Converter* Converters::get(std::size_t index) {
    Slot& slot = slots_[index];
    // A failed creation still completes the call, so it is logged once and not retried; a factory
    // that throws leaves the flag unset and the next call tries again.
    std::call_once(slot.once, [&] {
        auto made = factory_(kConfigs[index]);
        if (made) {
            slot.converter = std::move(*made);
        } else {
            platform::log::error(kTarget, "Failed to create the {} Chinese script converter: {}", kConfigs[index],
                                 made.error());
        }
    });
    return slot.converter.get();
}

std::string Converters::convert(std::string_view text, bool cantonese, ChineseScript script) {
    std::size_t index = 0;
    switch (script) {
        case ChineseScript::AsTranscribed: return std::string(text);
        // Simplified is the one choice that depends on the spoken language: Cantonese text is read
        // as Hong Kong script, the rest as Taiwan script.
        case ChineseScript::Simplified: index = cantonese ? HK2S : TW2SP; break;
        case ChineseScript::TraditionalTw: index = S2TW; break;
        case ChineseScript::TraditionalHk: index = S2HK; break;
    }
    const Converter* c = get(index);
    return c ? c->convert(text) : std::string(text);
}

std::string convert(std::string_view text, bool cantonese, ChineseScript script) {
    static Converters converters;
    return converters.convert(text, cantonese, script);
}

}  // namespace chinese_script
